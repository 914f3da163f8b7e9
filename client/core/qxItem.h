#pragma once

#include <QMap>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <memory>

// The metadata of one server item: texts keyed by names ("Name", "Artist", "Duration", "URL", ...).
using qxMetaData = QMap<QString, QString>;

// Status bits of an item as the server reports them.
namespace qxStatus {
enum : quint32 {
    Loading = 0x1,
    Ready = 0x2,
    Playing = 0x4,
    Started = 0x8,
    Finished = 0x10,
    Fed = 0x20,
    Waiting = 0x40,
    Running = 0x100,
    Deleted = 0x200,
    Deleted2 = 0x400,
};
}

// One item of the server mirror: a player's load, a queue entry, a recorder or a metadata record
// (UID 0 holds the server settings). Items are made only by ServerImage::newItem() and owned by the
// mirror's UID table; other holders keep a shared reference.
//
// No operation locks: callers hold the mirror lock (ServerImage::getLock()) around every call. The one
// exception is the display tick, which reads the position with its time stamp, the duration, the fade and
// the status without the lock when the lock is busy: those fields are relaxed atomics, so such a read
// gives a value that was stored (never a torn one), perhaps a moment old.
class qxItem {
public:
    qxItem();

    qxMetaData& getMetaData() { return metaData; }
    const qxMetaData& getMetaData() const { return metaData; }

    quint32 getStatus() const { return status.load(std::memory_order_relaxed); }
    quint32 getType() const { return type; }
    quint32 getRev() const { return rev; }
    quint32 getBus() const { return bus; }
    qint32 getNextP() const { return nextP; }
    float getVolume() const { return volume; }
    float getBalance() const { return balance; }
    float getDuration() const { return duration.load(std::memory_order_relaxed); }
    float getSegout() const { return segout; }
    float getFade() const { return fade.load(std::memory_order_relaxed); }
    float getListTime() const { return listTime; }
    qint64 getLastPosUpdate() const { return lastPosUpdate.load(std::memory_order_relaxed); }

    // The position, counted on by the whole seconds since it was stored while the item plays.
    float getPosition() const;
    // The list segue time less the play time since the last "list" reply and the list time.
    float getRealListTime() const;

    // Stores the status; when the playing bit changes, the play time so far is folded into the position
    // and the time stamp restarts.
    void setStatus(quint32 value);
    // Stores the position and stamps it with the current second.
    void setPosition(float seconds);
    // Stores the value plus the current position.
    void setListSegTime(float seconds);

    void setType(quint32 value) { type = value; }
    void setRev(quint32 value) { rev = value; }
    void setBus(quint32 value) { bus = value; }
    void setNextP(qint32 value) { nextP = value; }
    void setVolume(float value) { volume = value; }
    void setBalance(float value) { balance = value; }
    void setDuration(float value) { duration.store(value, std::memory_order_relaxed); }
    void setSegout(float value) { segout = value; }
    void setFade(float value) { fade.store(value, std::memory_order_relaxed); }
    void setListTime(float value) { listTime = value; }

    // The wall clock the items count with (Unix seconds). Tests may replace it; nullptr restores the
    // system clock.
    using Clock = qint64 (*)();
    static void setClock(Clock clock);
    static qint64 now();

private:
    friend class ServerImage;
    quint32 m_uid = 0; // the UID-table key the mirror made the item under

    qxMetaData metaData;
    std::atomic<quint32> status{0};
    quint32 type = 0;
    quint32 rev = 0;
    quint32 bus = 0;
    qint32 nextP = 0;
    float volume = 0;
    float balance = 0;
    std::atomic<float> position{0};
    std::atomic<qint64> lastPosUpdate{0}; // 0 = never stored
    std::atomic<float> duration{0};
    float segout = 0;
    std::atomic<float> fade{0};
    float listTime = 0;
    float listSegTime = 0;
};

using qxItemPtr = std::shared_ptr<qxItem>;
