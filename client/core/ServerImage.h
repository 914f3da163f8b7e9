#pragma once

#include "client/core/QxSession.h"
#include "client/core/database.h"
#include "client/core/qxItem.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qx {
struct Notification;
}

// The mirror lock: a plain, non-recursive lock. Debug builds stop the program when one thread takes it
// twice or waits for a server reply while holding it. Usable with std::lock_guard / std::unique_lock.
class ServerImageLock {
public:
    void lock();
    void unlock();
    bool try_lock();

private:
    std::mutex m_mutex;
};

// Receives what one notice packet means; the mirror is the program's one implementation, tests and
// benchmarks bring their own.
class NoticeSink {
public:
    virtual ~NoticeSink() = default;
    // A notification for the main thread.
    virtual void queueNotice(const QString& name, const QVariant& object, const QVariantMap& userInfo,
                             bool hasUserInfo) = 0;
    // The object of notifications that name the decoder itself ("vuInstanceData", "fxParam").
    virtual QVariant selfObject() const = 0;
    // True when level notices are to be dropped because the main thread lags behind.
    virtual bool shedLevels() = 0;
    virtual void checkStat() = 0;                              // type 5
    virtual void checkMetaData(quint32 uid) = 0;               // type 6
    virtual void checkMetaListAndRecorders() = 0;              // type 7
    virtual void itemDeleted(quint32 sender, quint32 uid) = 0; // type 11
};

// Decodes one notice packet (0x00, type, 16-bit big-endian payload length, payload). Never reads past
// `size` or past the declared payload; a packet shorter than its type needs is ignored, a level notice is
// decoded up to its last whole record.
void decodeNoticePacket(const char* data, qsizetype size, NoticeSink& sink);

// The mirror of the server: items by UID, the players, the queue order, the recorders, the history, the
// automation and list state and the server settings (the metadata of UID 0). Filled by the poll cycle and
// its reply parsers, by notice packets and by the history and settings threads; every window draws from it
// under its lock (getLock()) and redraws on its notifications.
//
// Lookups and every qxItem operation take no lock: the caller holds getLock() for as long as it uses what
// they give. getServerSettings(), getRecListCopy(), getHistory() and emptyImage() take the lock themselves.
// A holder of the lock must never wait for a server reply.
class ServerImage : public QObject, private NoticeSink {
    Q_OBJECT
public:
    explicit ServerImage(QObject* parent = nullptr);
    ~ServerImage() override;

    // Outlets, then set-up: the 8 s poll timer and the observers.
    void setSession(QxSession* s) { session = s; }
    void awakeFromNib();

    // The lock ------------------------------------------------------------------------------------------
    ServerImageLock& getLock() { return ImageLock; }

    // Lookups (caller holds the lock) --------------------------------------------------------------------
    qxItemPtr itemByUID(quint32 uid) const;
    qxItemPtr itemByPlayer(quint32 player) const;
    qxItemPtr itemByIndex(qint64 index) const;
    const QList<qxItemPtr>& getByIndex() const { return byIndex; }
    QList<quint32> getPlayerList() const;
    qxItemPtr getListPlayingItem() const { return listPlayingItem; }
    bool uidForItem(const qxItemPtr& item, quint32* uidPtr) const;
    qint32 playerForItem(const qxItemPtr& item) const;
    qint64 indexForItem(const qxItemPtr& item) const;

    // Without the lock or taking it themselves ----------------------------------------------------------
    float getListTime() const { return listTime.load(); }
    QList<quint32> getRecListCopy();
    // The history rows of the last successful load (newest first), or nullptr.
    std::shared_ptr<const QxRows> getHistory();
    // A copy of the server settings (the metadata of UID 0), or none before they arrived.
    std::optional<QVariantMap> getServerSettings();
    QxSession* getSession() const { return session; }
    quint32 getDBFingerprint() const { return dbFingerprint.load(); }
    // False for an invalid value; else whether its integer value is this library's fingerprint.
    bool isLibraryEquivelent(const QVariant& fingerprint) const;
    // Forgets the whole server; replies of queries sent before are dropped when they come.
    void emptyImage();

    // State last announced by the server (read under the lock).
    quint32 getListRev() const { return ListRev; }
    qint64 getLogTime() const { return LogTime; }
    quint16 getAutoStat() const { return autoStat; }
    bool isRunning() const { return running; }
    QString getAutoMessage() const { return autoMessage; }
    bool isUpdatePending() const { return pUpdateFlag.load(); }

    // Operations of the parsers and the decoder (caller holds the lock) -----------------------------------
    qxItemPtr newItem(quint32 uid);
    // The item of that UID, made when there is none.
    qxItemPtr itemOrNewItem(quint32 uid);
    bool deleteItem(const qxItemPtr& item);
    bool setPlayer(const qxItemPtr& item, qint32 player);
    bool setIndex(const qxItemPtr& item, qint64 index);
    void refreshListPlaying(const qxItemPtr& item);

    // On-demand queries: they block the caller until the reply is there; empty when not connected.
    QList<QVariantMap> getDevList();
    QList<QVariantMap> getInputs();
    // Named keys, then the output's channel map under the keys "0", "1", ... (field 6 on).
    QList<QVariantMap> getOutputs();
    QStringList getInNames(const QString& deviceUID);
    QStringList getOutNames(const QString& deviceUID);
    QStringList getOutmm(const QString& outputName);
    QList<QVariantMap> getDevDM(const QString& deviceUID);
    QList<QVariantMap> getDMDest(const QString& deviceUID, qint32 channel);
    QList<QVariantMap> getDBList();

    // The reply parsers, as the reply notifications reach them (public for tests and benchmarks).
    void checkStatReply(const qx::Notification& n);
    void checkPlayersReply(const qx::Notification& n);
    void checkMetaListReply(const qx::Notification& n);
    void checkRecordersReply(const qx::Notification& n);
    void checkDelayReply(const qx::Notification& n);
    void checkListReply(const qx::Notification& n);
    void checkMetaDataReply(const qx::Notification& n);

    // The decoder of "notifyPacketRecd" (control receive thread).
    void notifyPacketObserver(const qx::Notification& n);

    // Where the mirror's queued notifications go: the session's main-thread queue unless replaced (for
    // benchmarks and random-input tests, which have no main thread to deliver to).
    using QueueSink = std::function<void(const QString& name, const QVariant& object,
                                         const QVariantMap& userInfo, bool hasUserInfo)>;
    void setQueueSink(QueueSink sink) { m_sink = std::move(sink); }

    // The mirror's own identity number, the object of most of its notifications.
    quint32 identity() const;

    // Waits until no history or settings thread of this mirror runs; false when the time ran out.
    bool waitForWorkers(int timeoutMs);
    // How many history and settings threads run now (at most one of each).
    int workerThreads() const;
    QTimer* getSyncTimer() const { return syncTimer; }

public slots:
    // The poll step of the 8 s timer.
    void syncEvent();
    // Queries (each queues one command with a reply notification; nothing while disconnected).
    void checkMetaList();
    void checkStat() override;
    void checkPlayers();
    void checkRecorders();
    void checkDelay();
    void checkList();
    void checkMetaData(quint32 uid) override;
    // For deferred calls that carry the UID as an argument.
    void checkMetaData(const QVariant& uid) { checkMetaData(uid.toUInt()); }

private:
    struct Workers;

    // NoticeSink
    void queueNotice(const QString& name, const QVariant& object, const QVariantMap& userInfo,
                     bool hasUserInfo) override;
    QVariant selfObject() const override;
    bool shedLevels() override;
    void checkMetaListAndRecorders() override;
    void itemDeleted(quint32 sender, quint32 uid) override;

    // Handlers of the mirror's own notifications (main thread).
    void positionUpdate(const qx::Notification& n);
    void volumeUpdate(const qx::Notification& n);
    void balanceUpdate(const qx::Notification& n);
    void busUpdate(const qx::Notification& n);
    void pstatUpdate(const qx::Notification& n);
    void gainUpdate(const qx::Notification& n);
    template <typename Apply> void updateItem(const qx::Notification& n, const QString& byKey, Apply&& apply);
    void consoleConnectedObserver(const qx::Notification& n);
    void updateLog(const qx::Notification& n);
    void didServerSettingsChange(const qx::Notification& n);
    // One refresh of the players ("checkPlayers") or the recorders ("checkRecorders") queued for the main
    // thread, unless one is pending.
    void refreshRequest(const char* query);

    // History and settings threads.
    void startSettingsReset();
    static void historyThread(std::shared_ptr<Workers> w);
    static void settingsThread(std::shared_ptr<Workers> w);

    // Queries with a reply notification, remembered so that replies sent for an emptied mirror are dropped.
    void sendQuery(const QString& command, const QString& replyName);
    // The text of a reply notification; empty when there is none or the reply was sent for an emptied mirror.
    QByteArray acceptedReply(const qx::Notification& n);
    QString blockingQuery(const QString& command);
    void queueIdentity(const QString& name, const QVariantMap& userInfo = {}, bool hasUserInfo = false);

    // Tables (guarded by ImageLock).
    std::map<quint32, qxItemPtr> byPnum;
    QHash<quint32, qxItemPtr> byUID;
    QList<qxItemPtr> byIndex;
    QList<quint32> recList;
    qxItemPtr listPlayingItem;
    std::shared_ptr<const QxRows> history;
    ServerImageLock ImageLock;
    QTimer* syncTimer = nullptr;
    QPointer<QxSession> session;
    qint64 LogTime = 0;
    quint32 ListRev = 0;
    quint16 autoStat = 0;
    bool running = false;
    std::atomic<bool> pUpdateFlag{false};
    quint16 iaxStat = 0;
    QString autoMessage = QStringLiteral("");
    std::atomic<float> listTime{0};
    std::atomic<quint32> dbFingerprint{0};

    qint8 sel = 0;                   // the poll cycle's step
    std::atomic<quint64> m_epoch{0}; // counts emptyImage() calls
    QueueSink m_sink;

    // Replies expected by command text: those of the current mirror and those sent before the last
    // emptyImage() (dropped when they come; forgotten on a new connection).
    std::mutex m_queryLock;
    QHash<QString, int> m_outstanding;
    QHash<QString, int> m_stale;

    std::shared_ptr<Workers> m_workers;
};
