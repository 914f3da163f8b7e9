#include "client/core/qxItem.h"

#include <atomic>
#include <ctime>

namespace {

qint64 systemClock()
{
    return qint64(std::time(nullptr));
}

std::atomic<qxItem::Clock> g_clock{&systemClock};

} // namespace

qxItem::qxItem()
{
    metaData.insert(QStringLiteral("Name"), QString(QLatin1String("")));
}

void qxItem::setClock(Clock clock)
{
    g_clock = clock ? clock : &systemClock;
}

qint64 qxItem::now()
{
    return g_clock.load()();
}

float qxItem::getPosition() const
{
    if (lastPosUpdate != 0 && status <= 0xFF && (status & qxStatus::Playing))
        return position + float(now() - lastPosUpdate);
    return position;
}

float qxItem::getRealListTime() const
{
    return listSegTime - getPosition() - listTime;
}

void qxItem::setStatus(quint32 value)
{
    if ((value ^ status) & qxStatus::Playing) {
        const qint64 t = now();
        if ((status & qxStatus::Playing) && lastPosUpdate != 0)
            position += float(t - lastPosUpdate);
        lastPosUpdate = t;
    }
    status = value;
}

void qxItem::setPosition(float seconds)
{
    position = seconds;
    lastPosUpdate = now();
}

void qxItem::setListSegTime(float seconds)
{
    listSegTime = seconds + getPosition();
}
