/*
 * Keeps a playing item's position current without a timer: setters store it with a time stamp, and
 * getPosition() adds the seconds elapsed since.
 */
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
    constexpr auto relaxed = std::memory_order_relaxed;
    const quint32 s = status.load(relaxed);
    const qint64 stamp = lastPosUpdate.load(relaxed);
    const float pos = position.load(relaxed);
    // Status bits above 0xFF, such as Deleted, stop the count even with Playing set; 12.5 stamped
    // at second 100 reads 15.5 at 103.
    if (stamp != 0 && s <= 0xFF && (s & qxStatus::Playing))
        return pos + float(now() - stamp);
    return pos;
}

float qxItem::getRealListTime() const
{
    // listSegTime includes the position at its storing, so only later play counts: 60 set at
    // position 10 holds 70, and at position 15 with listTime 5 gives 50.
    return listSegTime - getPosition() - listTime;
}

// Writers hold the mirror lock, so only they change these fields; the tick may read them meanwhile.
void qxItem::setStatus(quint32 value)
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const quint32 old = status.load(relaxed);
    // Stopping at second 104 with 10 stamped at 100 stores 14; starting only restamps, so the
    // pause is not counted as play.
    if ((value ^ old) & qxStatus::Playing) {
        const qint64 t = now();
        const qint64 stamp = lastPosUpdate.load(relaxed);
        if ((old & qxStatus::Playing) && stamp != 0)
            position.store(position.load(relaxed) + float(t - stamp), relaxed);
        lastPosUpdate.store(t, relaxed);
    }
    status.store(value, relaxed);
}

void qxItem::setPosition(float seconds)
{
    position.store(seconds, std::memory_order_relaxed);
    lastPosUpdate.store(now(), std::memory_order_relaxed);
}

void qxItem::setListSegTime(float seconds)
{
    listSegTime = seconds + getPosition();
}
