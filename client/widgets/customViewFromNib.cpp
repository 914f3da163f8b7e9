#include "client/widgets/customViewFromNib.h"

#include <QHash>
#include <QWidget>

namespace {
QHash<QString, customViewFromNib::Factory>& registry()
{
    static QHash<QString, customViewFromNib::Factory> r;
    return r;
}
} // namespace

void customViewFromNib::registerInterface(const QString& name, Factory factory)
{
    registry().insert(name, std::move(factory));
}

void customViewFromNib::unregisterInterface(const QString& name)
{
    registry().remove(name);
}

bool customViewFromNib::isRegistered(const QString& name)
{
    return registry().contains(name);
}

customViewFromNib::customViewFromNib(const QString& name) : m_name(name)
{
    const auto it = registry().constFind(name);
    if (it == registry().constEnd() || !*it)
        return;
    const QList<QObject*> made = (*it)();
    for (QObject* o : made)
        if (o)
            objs.append(QPointer<QObject>(o));
    m_loaded = !objs.isEmpty();
}

customViewFromNib::~customViewFromNib()
{
    // In the factory's order: the controller first, so it never outlives the widgets it points at;
    // an object that went with an earlier one is skipped.
    for (const auto& o : objs)
        delete o.data();
}

QWidget* customViewFromNib::getView() const
{
    return getObjectOfClass<QWidget>();
}
