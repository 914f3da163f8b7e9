/*
 * Reads and writes settings through a QSettings object that each accessor opens for itself and
 * drops on return. open() picks the backing store from g_folder under g_lock, so a changed
 * location applies from the next call on. The lock covers only that choice; the reads and writes
 * run after it is released.
 */
#include "platform/Preferences.h"

#include <QCoreApplication>
#include <mutex>

namespace qx::Preferences {
namespace {
std::mutex g_lock;
QString g_folder; // empty: the platform's default location
} // namespace

void setUpApplication()
{
    QCoreApplication::setOrganizationName(kOrganisation);
    QCoreApplication::setApplicationName(kApplication);
}

void setLocation(const QString& folder)
{
    std::lock_guard guard(g_lock);
    g_folder = folder;
}

std::unique_ptr<QSettings> open()
{
    std::lock_guard guard(g_lock);
    if (g_folder.isEmpty())
        return std::make_unique<QSettings>(kOrganisation, kApplication);
    return std::make_unique<QSettings>(g_folder + QStringLiteral("/QxStudio.conf"), QSettings::IniFormat);
}

bool contains(const QString& key)
{
    return open()->contains(key);
}

QVariant value(const QString& key, const QVariant& fallback)
{
    return open()->value(key, fallback);
}

bool boolValue(const QString& key, bool fallback)
{
    auto s = open();
    // A key that is present wins over the fallback, even when its value converts to false.
    return s->contains(key) ? s->value(key).toBool() : fallback;
}

int intValue(const QString& key, int fallback)
{
    auto s = open();
    if (!s->contains(key))
        return fallback;
    // toInt clears ok when the stored value is no integer, so text such as "abc" yields the
    // fallback instead of 0.
    bool ok = false;
    int v = s->value(key).toInt(&ok);
    return ok ? v : fallback;
}

QString stringValue(const QString& key, const QString& fallback)
{
    auto s = open();
    return s->contains(key) ? s->value(key).toString() : fallback;
}

void setValue(const QString& key, const QVariant& v)
{
    auto s = open();
    s->setValue(key, v);
    s->sync();
}

void remove(const QString& key)
{
    auto s = open();
    s->remove(key);
    s->sync();
}

void synchronize()
{
    open()->sync();
}

} // namespace qx::Preferences
