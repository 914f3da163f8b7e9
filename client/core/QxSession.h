#pragma once

#include "platform/ConditionLock.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <vector>

class sshTunnelController;

// One command queued on the control connection, with the reply gathered for it.
class queEntry {
public:
    explicit queEntry(const QString& command = {}, quint32 sender = 0, bool hasCommand = true);

    quint32 getSender() const { return sender; }
    void setSender(quint32 s) { sender = s; }
    bool hasCommand() const { return m_hasCommand; }
    QString getCommand() const;
    void setCommand(const QString& c);
    QString getNotifyName() const;
    void setNotifyName(const QString& name);

    // A copy of the reply gathered so far.
    QString getReply() const;
    // The number of characters gathered so far.
    qsizetype replySize() const;
    // Appends text to the reply and looks for the prompt: a bare "qxs>" at the very start of the reply
    // (an empty reply), else the first "\nqxs>". Found: the reply is cut before it, `text` becomes what
    // follows it, and the result is true. Not found: `text` becomes empty.
    bool appendReply(QString& text);
    void clearReply();
    qx::ConditionLock& getReplyLock() { return replyLock; }

    // Opens the entry to its waiter (may happen more than once).
    void complete();
    // Waits until the entry is complete or the deadline passes; gives the reply in `reply`.
    bool waitUntil(std::chrono::steady_clock::time_point deadline, QString* reply);

private:
    mutable std::mutex m_lock; // guards the texts below
    QString command;
    QString notifyName;
    QString reply;
    qx::ConditionLock replyLock{0};
    quint32 sender = 0;
    bool m_hasCommand = true;
    qsizetype m_searched = 0; // reply characters already searched for the prompt
    std::atomic<bool> m_completed{false};
};

using queEntryPtr = std::shared_ptr<queEntry>;

// Hands text received on the control connection to the entries awaiting replies, in order: the front
// entry gathers it until its prompt, is then taken off `replies` and appended to `done`, and the text after
// the prompt goes to the next entry. Stops when the text is used up or no entry awaits a reply (text
// nobody awaits is dropped). False when the entry still gathering has grown past `limit` characters.
bool matchReplyText(std::deque<queEntryPtr>& replies, QString text, qsizetype limit,
                    std::vector<queEntryPtr>& done);

// Splits the control connection's byte stream into notice packets (a zero byte, a type byte, a 16-bit
// big-endian payload length, the payload) and the text between them. A packet may span any number of
// reads; each complete packet is handed on whole, header included.
class PacketSplitter {
public:
    // Splits one read in place; `onPacket` gets every packet completed by it, `text` the text bytes
    // left, in order.
    template <typename OnPacket>
    void split(const char* data, size_t n, QByteArray& text, OnPacket&& onPacket);
    void reset()
    {
        m_packet.clear();
        m_total = 0;
        m_assembling = false;
    }
    bool assembling() const { return m_assembling; }

private:
    QByteArray m_packet;
    size_t m_total = 0; // 4 + payload length once the header is complete
    bool m_assembling = false;
};

// Turns the text bytes of successive reads into text: UTF-8, completed across reads when a character
// is cut by a read boundary; a read whose bytes are not UTF-8 is taken as Latin-1.
class StreamTextDecoder {
public:
    QString decode(const QByteArray& bytes);
    void reset() { m_pending.clear(); }

private:
    QByteArray m_pending;
};

// The one session with qxserver: a control connection (commands with prompt-terminated replies and
// notice packets) and an RT connection (commands without replies), the command and reply queues, and
// the queue of messages for the main thread.
class QxSession : public QObject {
    Q_OBJECT
public:
    explicit QxSession(QObject* parent = nullptr);
    ~QxSession() override;

    // Connection ----------------------------------------------------------------------------------
    // Runs connectUsePrefs on a thread of its own, which the session waits for when it goes away.
    void startSession();
    // Chooses the target from the preferences; a port preference that is no port number (outside 1 to
    // 65535 for the server, 0 to 65535 for the tunnel's ports) gets a console line and no attempt.
    bool connectUsePrefs();
    bool connect(const QString& host, quint16 port, const QString& destHost, quint16 destPort,
                 const QString& via);
    void disconnect();
    Q_INVOKABLE void fail();
    bool isConnected() const;
    QString getHostName();
    sockaddr_in lastServerAddress() const;
    sshTunnelController* tunnelController() const { return sshController; }
    void setTunnelController(sshTunnelController* c) { sshController = c; }
    void StartLocalServer();

    // Commands ------------------------------------------------------------------------------------
    // Control connection; with `reply`, waits for the reply (NO and "" when not connected or empty).
    bool SendString(const QString& command, QString* reply, quint32 source);
    // Control connection; the reply comes later as notification `notifyName` on the main thread.
    bool SendStringReplyNotificationName(const QString& command, const QString& notifyName, quint32 source);
    // RT connection, nothing comes back.
    bool SendString(const QString& command, quint32 source);
    bool commandInReplyQueue(const QString& command);

    // Main-thread messages --------------------------------------------------------------------------
    void queueOnMainThreadNotificationName(const QString& name, const QVariant& object,
                                           const QVariantMap& userInfo = {}, bool hasUserInfo = false);
    // Makes `target` perform `selector` (a slot or Q_INVOKABLE taking one QVariant, or none when `arg`
    // is invalid) on the main thread, unless the target has died meanwhile.
    void queueOnMainThreadSelector(const char* selector, QObject* target, const QVariant& arg = {});
    void removeFromQueueForMainThreadObject(const QObject* object);
    unsigned getMsgQueueSize();

    // Settings for tests and special set-ups ------------------------------------------------------------
    void setGreetingTimeout(std::chrono::milliseconds t) { m_greetingTimeout = t; }
    void setReplyTimeout(std::chrono::milliseconds t) { m_replyTimeout = t; }
    void setLocalServerPath(const QString& path) { m_localServerPath = path; }
    // How long a started local server may take to hand over (default 30 s).
    void setLocalServerTimeout(std::chrono::milliseconds t) { m_localServerTimeout = t; }
    // The port of the local server (default 9550).
    void setLocalServerPort(quint16 port) { m_localServerPort = port; }
    // The longest reply taken, in characters: a reply that grows past it without its prompt fails the
    // session.
    void setReplyLimit(qsizetype characters) { m_replyLimit = characters; }

    static constexpr size_t kReadSize = 256;
    // Far above the longest real reply (a "list" of thousands of items is well under 1 MB).
    static constexpr qsizetype kReplyLimit = 8 * 1024 * 1024;
    // Bounds of the command queue and of the main-thread message queue; what comes while one is full
    // is dropped, with a console line.
    static constexpr size_t kCommandLimit = 10000;
    static constexpr size_t kMessageLimit = 10000;
    static const char* const kDefaultLocalServer;

signals:
    // A connection attempt began (true) or ended (false); the interface shows its panel on it.
    void connectingChanged(bool connecting);

private:
    struct Link;
    struct Message;
    struct MessageQueue;
    using LinkPtr = std::shared_ptr<Link>;

    bool connectAttempt(const sockaddr_in& addr, const QString& destHost, quint16 destPort,
                        const QString& via);
    // Waits for the entry until the deadline, giving up early when the session goes away.
    bool waitForEntry(queEntry& entry, std::chrono::steady_clock::time_point deadline, QString* reply);
    void endAttempt();
    void TCPRecvThread(LinkPtr link);
    void RTRecvThread(LinkPtr link);
    void SendQueManager(quint64 generation);
    void msgQueueThread(quint64 generation);
    // Writes one entry; with `onlyIfFree`, gives false without writing when another write holds the
    // connection.
    bool writeEntry(const queEntryPtr& entry, quint64 generation, bool onlyIfFree = false);
    bool writeDirectly(const queEntryPtr& entry);
    // False when the reply being gathered has grown past the limit.
    bool matchReplies(QString text);
    void flushReplyQueue();
    void flushCommandQueue();
    // Queues a command for the send thread; false (nothing queued) when the queue is full or, with
    // `refuseEqual`, when an equal command is already waiting in it or (`awaitingReply`) for its reply and
    // is still the latest of its kind (see kindOf): a query asked again brings nothing new, but a value set
    // again after another value of the same kind must reach the server.
    bool queueCommand(const queEntryPtr& entry, bool refuseEqual);
    queEntryPtr takeCommand(); // queSemi held
    void queueMessage(Message&& m);
    void consoleLine(const QString& text);
    // Fails the session from the main thread, unless a newer connection has been made meanwhile.
    void failLater(quint64 generation);
    void deliver(const Message& m);
    void postNotification(const QString& name, const QVariantMap& userInfo = {});
    LinkPtr currentControl() const;
    LinkPtr currentRT() const;
    // False (nothing started) once the session is going away.
    template <typename Body> bool startDetached(Body&& body);

    // Fields named as the session's own.
    sshTunnelController* sshController = nullptr;
    sockaddr_in ServAddr{};
    std::atomic<int> TCPsock{-1};
    std::atomic<int> RTsock{-1};
    std::mutex threadLock;
    std::mutex recvLock;
    std::mutex RTLock;
    QString hostName;
    bool m_hasHostName = false;
    std::deque<queEntryPtr> commandQue;
    QHash<QString, int> m_queuedCommands;   // commands in commandQue, counted
    QHash<QString, QString> m_latestOfKind; // the last command queued of each kind, by kind
    bool m_droppingCommands = false;        // the command queue was full; cleared once it empties
    std::deque<queEntryPtr> replyQue;
    std::mutex queSemi;
    std::condition_variable m_queChanged;
    bool m_writing = false;   // an entry taken off the queue (or about to bypass it) is being written
    QString m_writingCommand; // its command, while m_writing
    std::atomic<bool> listener{false};
    std::atomic<quint64> sender{0}; // generation of the current send thread, 0 = none
    std::unique_ptr<MessageQueue> msgQue;
    std::mutex msgSemi;
    std::condition_variable m_msgChanged;
    quint32 senderID = 0;
    quint32 rtsender = 0;

    // Connections are told apart by generation, never by descriptor.
    mutable std::mutex m_linkLock;
    LinkPtr m_control;
    LinkPtr m_rt;
    std::atomic<quint64> m_generation{0};
    std::condition_variable m_listenerEnded;

    // Threads still running; the destructor waits for them.
    std::mutex m_threadsLock;
    std::condition_variable m_threadsDone;
    int m_threads = 0;
    std::atomic<bool> m_stopping{false};

    std::chrono::milliseconds m_greetingTimeout{15000};
    std::chrono::milliseconds m_replyTimeout{60000};
    std::chrono::milliseconds m_localServerTimeout{30000};
    QString m_localServerPath;
    std::atomic<quint16> m_localServerPort{9550};
    std::atomic<qsizetype> m_replyLimit{kReplyLimit};
};

template <typename OnPacket>
void PacketSplitter::split(const char* data, size_t n, QByteArray& text, OnPacket&& onPacket)
{
    size_t pos = 0;
    while (pos < n) {
        if (!m_assembling) {
            const void* zero = memchr(data + pos, 0, n - pos);
            if (!zero) {
                text.append(data + pos, qsizetype(n - pos));
                return;
            }
            size_t start = static_cast<const char*>(zero) - data;
            text.append(data + pos, qsizetype(start - pos));
            pos = start;
            m_assembling = true;
            m_packet.clear();
            m_total = 0;
        }
        if (m_total == 0) {
            size_t want = 4 - size_t(m_packet.size());
            size_t take = std::min(want, n - pos);
            m_packet.append(data + pos, qsizetype(take));
            pos += take;
            if (m_packet.size() < 4)
                return;
            const auto* h = reinterpret_cast<const unsigned char*>(m_packet.constData());
            m_total = 4 + ((size_t(h[2]) << 8) | h[3]);
        }
        size_t take = std::min(m_total - size_t(m_packet.size()), n - pos);
        m_packet.append(data + pos, qsizetype(take));
        pos += take;
        if (size_t(m_packet.size()) == m_total) {
            QByteArray packet = m_packet;
            reset();
            onPacket(packet);
        }
    }
}
