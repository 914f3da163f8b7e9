#include "client/core/QxSession.h"

#include "client/core/CommandArgs.h"
#include "client/core/sshTunnel.h"
#include "platform/LockDiscipline.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QStringDecoder>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

extern char** environ;

using namespace std::chrono;
using namespace std::chrono_literals;

const char* const QxSession::kDefaultLocalServer = "/usr/local/qxserver/qxserver";

namespace {

const QString kPrompt = QStringLiteral("\nqxs>");
const QString kShortPrompt = QStringLiteral("qxs>");

// Writes every byte or fails; never raises SIGPIPE.
bool sendAll(int fd, const QByteArray& bytes)
{
    const char* p = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

// Reads what has come, up to `size` bytes, waiting for it; 0 at the end of the stream, -1 on an error.
ssize_t receiveSome(int fd, char* buffer, size_t size)
{
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// The command's bytes as written: UTF-8, a newline appended unless it already ends with one.
QByteArray wireLine(const QString& command)
{
    QByteArray bytes = command.toUtf8();
    if (!bytes.contains('\n'))
        bytes.append('\n');
    return bytes;
}

// The line that declares the source of the commands after it.
QByteArray senderLine(quint32 source)
{
    return QByteArrayLiteral("sender ") + qx::uid8(source).toLatin1() + '\n';
}

// A command holds one line: nothing but a final newline may break it.
bool isOneLine(const QString& command)
{
    QString body = command;
    if (body.endsWith(u'\n'))
        body.chop(1);
    if (body.endsWith(u'\r'))
        body.chop(1);
    return qx::isSingleLine(body);
}

bool resolveIPv4(const QString& host, in_addr* out)
{
    QByteArray h = host.toUtf8();
    if (inet_pton(AF_INET, h.constData(), out) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(h.constData(), nullptr, &hints, &res) != 0 || !res)
        return false;
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Opens a TCP connection, giving up after `timeout` or as soon as `stop` is set; -1 on failure.
int openStream(const sockaddr_in& addr, milliseconds timeout, const std::atomic<bool>& stop)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc < 0 && errno == EINPROGRESS) {
        const auto deadline = steady_clock::now() + timeout;
        rc = -1;
        while (!stop) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, int(std::min<milliseconds::rep>(left.count(), 100)));
            if (ready < 0 && errno != EINTR)
                break;
            if (ready == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                    rc = 0;
                break;
            }
        }
    }
    if (rc < 0) {
        ::close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Bytes at the end of `b` that begin a UTF-8 character not yet complete.
qsizetype incompleteUtf8Tail(const QByteArray& b)
{
    const qsizetype n = b.size();
    for (qsizetype back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(b[n - back]);
        if ((c & 0xC0) == 0x80)
            continue; // continuation byte: look further back
        int need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

// The entry's waiter gets an empty reply.
void answerEmpty(queEntry& entry)
{
    entry.clearReply();
    entry.complete();
}

// Every entry of the queue is answered empty and the queue emptied (its lock held).
void answerAllEmpty(std::deque<queEntryPtr>& queue)
{
    for (auto& e : queue)
        answerEmpty(*e);
    queue.clear();
}

} // namespace

// queEntry ---------------------------------------------------------------------------------------

queEntry::queEntry(const QString& c, quint32 s, bool has) : command(c), sender(s), m_hasCommand(has) {}

QString queEntry::getCommand() const
{
    std::lock_guard g(m_lock);
    return command;
}

void queEntry::setCommand(const QString& c)
{
    std::lock_guard g(m_lock);
    command = c;
    m_hasCommand = true;
}

QString queEntry::getNotifyName() const
{
    std::lock_guard g(m_lock);
    return notifyName;
}

void queEntry::setNotifyName(const QString& name)
{
    std::lock_guard g(m_lock);
    notifyName = name;
}

QString queEntry::getReply() const
{
    std::lock_guard g(m_lock);
    return reply;
}

qsizetype queEntry::replySize() const
{
    std::lock_guard g(m_lock);
    return reply.size();
}

bool queEntry::appendReply(QString& text)
{
    std::lock_guard g(m_lock);
    reply.append(text);
    // A bare prompt at the start is an empty reply: what follows it belongs to the next entry, which
    // may itself end with "\nqxs>" in this same text. So it is looked for before any "\nqxs>".
    qsizetype p = -1;
    qsizetype k = kPrompt.size();
    if (reply.startsWith(kShortPrompt)) {
        p = 0;
        k = kShortPrompt.size();
    } else {
        // Only the new text and the few characters before it can hold a prompt not seen before.
        const qsizetype from = std::max<qsizetype>(0, m_searched - (kPrompt.size() - 1));
        p = reply.indexOf(kPrompt, from);
    }
    if (p < 0) {
        m_searched = reply.size();
        text.clear();
        return false;
    }
    text = reply.mid(p + k);
    reply.truncate(p);
    m_searched = 0;
    return true;
}

void queEntry::clearReply()
{
    std::lock_guard g(m_lock);
    reply.clear();
    m_searched = 0;
}

void queEntry::complete()
{
    replyLock.lock();
    m_completed.store(true, std::memory_order_release);
    replyLock.unlockWithCondition(1);
}

bool queEntry::waitUntil(steady_clock::time_point deadline, QString* out)
{
    // A reply on the local network comes within tens of microseconds: watch for it briefly before
    // going to sleep, which saves the waiter a wake-up on most round trips.
    const auto spinEnd = steady_clock::now() + microseconds(40);
    while (!m_completed.load(std::memory_order_acquire) && steady_clock::now() < spinEnd)
        std::this_thread::yield();
    if (!replyLock.lockWhenCondition(1, deadline))
        return false;
    if (out)
        *out = getReply();
    replyLock.unlock();
    return true;
}

// Text decoding ------------------------------------------------------------------------------------

QString StreamTextDecoder::decode(const QByteArray& bytes)
{
    QByteArray all = m_pending + bytes;
    m_pending.clear();
    qsizetype tail = incompleteUtf8Tail(all);
    QByteArray body = all.left(all.size() - tail);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(body);
    if (utf8.hasError()) {
        // Not UTF-8: the whole read in the single-byte fallback, nothing held back.
        return QString::fromLatin1(all);
    }
    m_pending = all.right(tail);
    return text;
}

// Session ----------------------------------------------------------------------------------------

struct QxSession::Link {
    int fd = -1;
    quint64 generation = 0;
    // A connection to `addr` (see openStream), or none.
    static LinkPtr open(const sockaddr_in& addr, milliseconds timeout, const std::atomic<bool>& stop)
    {
        const int fd = openStream(addr, timeout, stop);
        if (fd < 0)
            return nullptr;
        auto link = std::make_shared<Link>();
        link->fd = fd;
        return link;
    }
    ~Link()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void shutdownBoth() const
    {
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
};

struct QxSession::Message {
    bool isCall = false;
    QString name;    // notification name, or the selector of a call
    QVariant object; // notification object; for a call, the target's address (identity)
    QPointer<QObject> target;
    QVariantMap userInfo; // notification
    bool hasUserInfo = false;
    QVariant arg; // call

    // Set when queued: `hash` agrees with operator==; a state notice (`state`) also has `key`, which
    // agrees with sameState().
    size_t hash = 0;
    size_t key = 0;
    bool state = false;

    bool operator==(const Message& o) const
    {
        return isCall == o.isCall && name == o.name && object == o.object && hasUserInfo == o.hasUserInfo &&
               userInfo == o.userInfo && arg == o.arg;
    }

    // Notices of a state of the server, where only the latest value counts: for each name, the
    // userInfo keys that tell what the value belongs to (the value keys are the rest).
    static const QStringList* stateKeys(const QString& name)
    {
        static const QHash<QString, QStringList> table{
            {QStringLiteral("setVolume"), {QStringLiteral("Player")}},
            {QStringLiteral("setBalance"), {QStringLiteral("Player")}},
            {QStringLiteral("setBus"), {QStringLiteral("Player")}},
            {QStringLiteral("pStatChanged"), {QStringLiteral("Player")}},
            {QStringLiteral("setPosition"), {QStringLiteral("Player")}},
            {QStringLiteral("setRecGain"), {QStringLiteral("UID")}},
            {QStringLiteral("vuInstanceData"), {QStringLiteral("UID")}},
            {QStringLiteral("fxParam"), {QStringLiteral("AID")}},
            {QStringLiteral("procLoadStats"), {}},
        };
        auto it = table.constFind(name);
        return it == table.cend() ? nullptr : &it.value();
    }

    // The same state: same name and object, equal values under the name's state keys.
    bool sameState(const Message& o) const
    {
        if (!state || !o.state || name != o.name || object != o.object)
            return false;
        for (const QString& k : *stateKeys(name))
            if (userInfo.value(k) != o.userInfo.value(k))
                return false;
        return true;
    }

    void prepare()
    {
        hash = hashOf(name, qHash(isCall));
        hash = hashOf(object, hash);
        hash = qHashMulti(hash, hasUserInfo);
        hash = hashOf(QVariant(userInfo), hash);
        hash = hashOf(arg, hash);
        const QStringList* keys = isCall || !hasUserInfo ? nullptr : stateKeys(name);
        state = keys && std::all_of(keys->begin(), keys->end(),
                                    [&](const QString& k) { return userInfo.contains(k); });
        if (state) {
            key = hashOf(name, 0);
            key = hashOf(object, key);
            for (const QString& k : *keys)
                key = hashOf(userInfo.value(k), key);
        }
    }

    // A hash of a value that agrees with QVariant's equality: numbers (and texts that are numbers) by
    // value, texts and bytes by their start and length, objects by address; other types only by type.
    static size_t hashOf(const QVariant& v, size_t seed)
    {
        switch (v.typeId()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
            return qHash(v.toDouble(), seed);
        case QMetaType::QString:
            return hashOf(v.toString(), seed);
        case QMetaType::QByteArray: {
            const QByteArray b = v.toByteArray();
            return qHashMulti(seed, b.size(), QByteArrayView(b).first(std::min<qsizetype>(b.size(), 64)));
        }
        case QMetaType::QVariantMap: {
            const QVariantMap map = v.toMap();
            size_t h = qHashMulti(seed, map.size());
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                h = hashOf(it.value(), hashOf(it.key(), h));
            return h;
        }
        case QMetaType::QObjectStar:
            return qHash(reinterpret_cast<quintptr>(v.value<QObject*>()), seed);
        default:
            return qHashMulti(seed, v.typeId());
        }
    }
    static size_t hashOf(const QString& text, size_t seed)
    {
        if (text.size() <= 24) {
            bool number = false;
            const double d = text.toDouble(&number);
            if (number)
                return qHash(d, seed);
        }
        return qHashMulti(seed, text.size(), QStringView(text).first(std::min<qsizetype>(text.size(), 64)));
    }
};

// The messages waiting for the main thread, in order, indexed by hash so that finding an equal (or,
// for a state notice, the same state's) pending message costs the same however long the queue is.
struct QxSession::MessageQueue {
    using List = std::list<Message>;
    using Index = std::unordered_multimap<size_t, List::iterator>;

    List items;
    Index byHash;
    Index byState;
    bool dropping = false; // a message was dropped since the queue was last empty

    enum class Added { Queued, Equal, Merged, Dropped, DroppedAgain };

    Added add(Message&& m, size_t limit)
    {
        for (auto [it, end] = byHash.equal_range(m.hash); it != end; ++it)
            if (*it->second == m)
                return Added::Equal;
        bool merged = false;
        if (m.state) {
            for (auto [it, end] = byState.equal_range(m.key); it != end; ++it) {
                if (it->second->sameState(m)) {
                    // The older value is of no use any more; the newer one goes to the end, after
                    // everything that was queued before it.
                    erase(it->second);
                    merged = true;
                    break;
                }
            }
        }
        if (!merged && items.size() >= limit) {
            const bool first = !dropping;
            dropping = true;
            return first ? Added::Dropped : Added::DroppedAgain;
        }
        items.push_back(std::move(m));
        auto last = std::prev(items.end());
        byHash.emplace(last->hash, last);
        if (last->state)
            byState.emplace(last->key, last);
        return merged ? Added::Merged : Added::Queued;
    }

    bool takeFirst(Message& out)
    {
        if (items.empty())
            return false;
        auto first = items.begin();
        unindex(first);
        out = std::move(*first);
        items.erase(first);
        if (items.empty())
            dropping = false;
        return true;
    }

    template <typename Pred> void removeIf(Pred&& pred)
    {
        for (auto it = items.begin(); it != items.end();) {
            auto next = std::next(it);
            if (pred(*it))
                erase(it);
            it = next;
        }
    }

    void clear()
    {
        items.clear();
        byHash.clear();
        byState.clear();
        dropping = false;
    }

private:
    static void unindexFrom(Index& index, size_t h, List::iterator which)
    {
        for (auto [it, end] = index.equal_range(h); it != end; ++it) {
            if (it->second == which) {
                index.erase(it);
                return;
            }
        }
    }
    void unindex(List::iterator it)
    {
        unindexFrom(byHash, it->hash, it);
        if (it->state)
            unindexFrom(byState, it->key, it);
    }
    void erase(List::iterator it)
    {
        unindex(it);
        items.erase(it);
    }
};

QxSession::QxSession(QObject* parent) : QObject(parent), msgQue(std::make_unique<MessageQueue>())
{
    m_localServerPath = QString::fromLatin1(kDefaultLocalServer);
}

QxSession::~QxSession()
{
    m_stopping = true;
    // Every thread of the session (a connection attempt and a local server start included) ends once
    // its connection is shut down or, while it waits, as soon as it sees the session going away. An
    // attempt may still be opening a connection, so the shutting down repeats until all have gone;
    // none may outlive the session.
    std::unique_lock g(m_threadsLock);
    while (m_threads > 0) {
        g.unlock();
        disconnect();
        m_listenerEnded.notify_all();
        g.lock();
        m_threadsDone.wait_for(g, 50ms, [this] { return m_threads == 0; });
    }
}

template <typename Body> bool QxSession::startDetached(Body&& body)
{
    {
        // Checked under the lock the destructor counts the threads under: a thread is either counted
        // before the destructor's last look, or never started.
        std::lock_guard g(m_threadsLock);
        if (m_stopping)
            return false;
        ++m_threads;
    }
    std::thread([this, body = std::forward<Body>(body)]() mutable {
        body();
        std::lock_guard g(m_threadsLock);
        if (--m_threads == 0)
            m_threadsDone.notify_all();
    }).detach();
    return true;
}

QxSession::LinkPtr QxSession::currentControl() const
{
    std::lock_guard g(m_linkLock);
    return m_control;
}

QxSession::LinkPtr QxSession::currentRT() const
{
    std::lock_guard g(m_linkLock);
    return m_rt;
}

void QxSession::postNotification(const QString& name, const QVariantMap& userInfo)
{
    qx::NotificationCenter::defaultCenter().post(name, qx::objectVariant(this), userInfo);
}

bool QxSession::isConnected() const
{
    return listener && sender != 0 && TCPsock >= 0 && RTsock >= 0;
}

QString QxSession::getHostName()
{
    std::lock_guard g(threadLock);
    if (isConnected() && m_hasHostName)
        return hostName;
    return QStringLiteral("disconnected");
}

sockaddr_in QxSession::lastServerAddress() const
{
    std::lock_guard g(m_linkLock);
    return ServAddr;
}

// Target choice -------------------------------------------------------------------------------------

void QxSession::startSession()
{
    if (!m_stopping)
        startDetached([this] { connectUsePrefs(); });
}

namespace {

// A port preference as a number, when it is one from `lowest` to 65535 (absent = 0).
std::optional<quint16> portPreference(const QString& key, int lowest)
{
    const QVariant v = qx::Preferences::value(key, 0);
    bool number = false;
    const qlonglong port = v.toLongLong(&number);
    if (!number || port < lowest || port > 65535)
        return std::nullopt;
    return quint16(port);
}

} // namespace

bool QxSession::connectUsePrefs()
{
    using namespace qx;
    emit connectingChanged(true);
    bool ok = false;
    if (Preferences::boolValue(QStringLiteral("serverRemote"))) {
        QString address = Preferences::stringValue(QStringLiteral("serverAddress"));
        QString gateway = Preferences::stringValue(QStringLiteral("sshGateway"));
        // A number that is no port is refused here rather than cut to 16 bits, which would reach some
        // other port.
        const std::optional<quint16> serverPort = portPreference(QStringLiteral("serverPort"), 1);
        QString badPort;
        if (!serverPort)
            badPort = QStringLiteral("serverPort");
        else if (!gateway.isEmpty() && !portPreference(QStringLiteral("sshPort"), 0))
            badPort = QStringLiteral("sshPort");
        else if (!gateway.isEmpty() && !portPreference(QStringLiteral("sshLocPort"), 0))
            badPort = QStringLiteral("sshLocPort");
        if (!badPort.isEmpty()) {
            consoleLine(
                QStringLiteral("Not connecting: the %1 preference \"%2\" is not a port number (%3 "
                               "to 65535).\n")
                    .arg(badPort, Preferences::value(badPort, 0).toString(),
                         badPort == QLatin1String("serverPort") ? QStringLiteral("1") : QStringLiteral("0")));
        } else {
            const int t = sshController ? sshController->validate() : -1;
            const quint16 port = t < 0 ? *serverPort : t <= 65535 ? quint16(t) : quint16(0);
            if (port != 0) {
                QString host = gateway.isEmpty() ? address : QStringLiteral("localhost");
                ok = connect(host, port, address, *serverPort, gateway);
            }
        }
    } else {
        if (sshController)
            sshController->validate();
        const QString local = QStringLiteral("localhost");
        const quint16 localPort = m_localServerPort;
        ok = connect(local, localPort, local, localPort, QString());
        if (!ok && !m_stopping && Preferences::boolValue(QStringLiteral("runQxServer"))) {
            {
                std::lock_guard g(threadLock);
                StartLocalServer();
            }
            ok = connect(local, localPort, local, localPort, QString());
        }
    }
    emit connectingChanged(false);
    postNotification(QStringLiteral("connStatusChanged"));
    return ok;
}

// Connect ---------------------------------------------------------------------------------------

bool QxSession::connect(const QString& host, quint16 port, const QString& destHost, quint16 destPort,
                        const QString& via)
{
    if (host.isEmpty() || m_stopping)
        return false;
    // From here on the session is not connected.
    sender = 0;
    if (TCPsock >= 0 || RTsock >= 0) {
        std::lock_guard g(threadLock);
        disconnect();
    }
    in_addr address{};
    if (!resolveIPv4(host, &address))
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = address;
    return connectAttempt(addr, destHost, destPort, via);
}

bool QxSession::waitForEntry(queEntry& entry, steady_clock::time_point deadline, QString* reply)
{
    while (!m_stopping) {
        const auto now = steady_clock::now();
        if (now >= deadline)
            return false;
        if (entry.waitUntil(std::min(deadline, now + 100ms), reply))
            return true;
    }
    return false;
}

bool QxSession::connectAttempt(const sockaddr_in& addr, const QString& destHost, quint16 destPort,
                               const QString& via)
{
    // Attempts that overlap (autoconnect, Apply, Retry) run one after the other: each replaces the
    // connection the one before it made.
    std::unique_lock lock(threadLock);
    auto fail = [&] {
        // Never called with m_linkLock held: disconnect() takes it.
        if (isConnected() || TCPsock >= 0 || RTsock >= 0)
            disconnect();
        return false;
    };
    if (m_stopping)
        return false;
    {
        std::lock_guard g(m_linkLock);
        ServAddr = addr;
    }

    // The current connection (an earlier attempt's may have come up since this one began) is shut
    // down, so that its control receive thread ends; it must be gone before a new one starts.
    disconnect();
    bool listenerGone;
    {
        std::unique_lock g(m_linkLock);
        const auto deadline = steady_clock::now() + m_greetingTimeout;
        while (listener && !m_stopping && steady_clock::now() < deadline)
            m_listenerEnded.wait_for(g, 100ms);
        listenerGone = !listener;
    }
    if (!listenerGone || m_stopping)
        return fail();

    const LinkPtr control = Link::open(addr, m_greetingTimeout, m_stopping);
    if (!control)
        return fail();
    const quint64 generation = ++m_generation;
    control->generation = generation;
    {
        std::lock_guard g(m_linkLock);
        m_control = control;
        TCPsock = control->fd;
    }
    // A new connection knows no source yet: the first command on it declares its own again.
    senderID = 0;
    {
        std::lock_guard g(RTLock);
        rtsender = 0;
    }

    // The greeting entry is in the reply queue before the receive thread starts, so a greeting that
    // comes at once is never read with no entry to take it.
    auto greeting = std::make_shared<queEntry>(QString(), 0, false);
    {
        std::lock_guard g(recvLock);
        answerAllEmpty(replyQue);
        replyQue.push_back(greeting);
    }
    listener = true;
    if (!startDetached([this, control] { TCPRecvThread(control); })) {
        listener = false;
        return fail();
    }

    QString greetingText;
    if (!waitForEntry(*greeting, steady_clock::now() + m_greetingTimeout, &greetingText))
        return fail();
    if (!listener || currentControl() != control || m_stopping)
        return fail(); // the connection ended before or during the greeting

    const LinkPtr rt = Link::open(addr, m_greetingTimeout, m_stopping);
    if (!rt)
        return fail();
    rt->generation = generation;
    {
        std::lock_guard g(m_linkLock);
        m_rt = rt;
        RTsock = rt->fd;
    }
    if (!startDetached([this, rt] { RTRecvThread(rt); }))
        return fail();

    hostName = destHost + u':' + QString::number(destPort);
    if (!via.isEmpty())
        hostName += QStringLiteral(" via ") + via;
    m_hasHostName = true;

    // What was queued while no connection was up is answered empty and never written, and messages
    // for the main thread left from before are dropped: done here, before the session counts as
    // connected, so nothing queued after this call returns is lost. Still under threadLock, so that
    // an attempt waiting for it cannot shut this connection down before it counts as connected.
    flushCommandQueue();
    {
        std::lock_guard g(msgSemi);
        msgQue->clear();
    }
    sender = generation;
    if (!startDetached([this, generation] { SendQueManager(generation); }) ||
        !startDetached([this, generation] { msgQueueThread(generation); }))
        return fail();
    return true;
}

void QxSession::disconnect()
{
    sender = 0;
    LinkPtr control, rt;
    {
        std::lock_guard g(m_linkLock);
        control = std::move(m_control);
        rt = std::move(m_rt);
        m_control.reset();
        m_rt.reset();
        TCPsock = -1;
        RTsock = -1;
    }
    // Both directions: the receive threads see the end at once and close the descriptors when the
    // last holder lets go.
    if (control)
        control->shutdownBoth();
    if (rt)
        rt->shutdownBoth();
    m_queChanged.notify_all();
    m_msgChanged.notify_all();
}

void QxSession::fail()
{
    {
        std::lock_guard g(threadLock);
        disconnect();
    }
    postNotification(QStringLiteral("connStatusChanged"));
}

void QxSession::failLater(quint64 generation)
{
    qx::performOnMainThread(this, [this, generation] {
        if (m_generation == generation)
            fail();
    });
}

void QxSession::consoleLine(const QString& text)
{
    postNotification(QStringLiteral("sessionResponseRecd"), {{QStringLiteral("Value"), text}});
}

// Receive threads ------------------------------------------------------------------------------------

void QxSession::TCPRecvThread(LinkPtr link)
{
    bool overflow = false;
    PacketSplitter splitter;
    StreamTextDecoder decoder;
    char buffer[kReadSize];
    for (;;) {
        const ssize_t n = receiveSome(link->fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        QByteArray textBytes;
        splitter.split(buffer, size_t(n), textBytes, [this](const QByteArray& packet) {
            postNotification(QStringLiteral("notifyPacketRecd"), {{QStringLiteral("Value"), packet}});
        });
        if (textBytes.isEmpty())
            continue;
        QString text = decoder.decode(textBytes);
        if (text.isEmpty())
            continue;
        consoleLine(text);
        if (!matchReplies(text)) {
            // A server that never ends its reply would take all memory.
            consoleLine(QStringLiteral("A reply from qxserver grew past %1 characters without its prompt; "
                                       "the connection is closed.\n")
                            .arg(m_replyLimit.load()));
            overflow = true;
            break;
        }
    }
    flushReplyQueue();
    {
        std::lock_guard g(m_linkLock);
        // Only this connection's end makes the session's control connection gone.
        if (m_control == link) {
            m_control.reset();
            TCPsock = -1;
        }
        listener = false;
    }
    m_listenerEnded.notify_all();
    if (overflow && !m_stopping)
        failLater(link->generation);
}

void QxSession::RTRecvThread(LinkPtr link)
{
    // Nothing this connection brings is used: it is read until it ends.
    char buffer[kReadSize];
    while (receiveSome(link->fd, buffer, sizeof buffer) > 0) {
    }
    bool current;
    {
        std::lock_guard g(m_linkLock);
        current = m_rt == link;
    }
    if (current && !m_stopping)
        qx::performOnMainThread(this, [this] { fail(); });
}

bool matchReplyText(std::deque<queEntryPtr>& replies, QString text, qsizetype limit,
                    std::vector<queEntryPtr>& done)
{
    while (!text.isEmpty() && !replies.empty()) {
        auto entry = replies.front();
        if (!entry->appendReply(text))
            return entry->replySize() <= limit;
        replies.pop_front();
        done.push_back(std::move(entry));
    }
    return true;
}

bool QxSession::matchReplies(QString text)
{
    // Entries are cut off the queue under the lock and opened to their waiters after it, so that a
    // waiter that wakes and writes its next command at once does not meet the lock still held.
    std::vector<queEntryPtr> done;
    bool withinLimit;
    {
        std::lock_guard g(recvLock);
        withinLimit = matchReplyText(replyQue, std::move(text), m_replyLimit, done);
    }
    for (const auto& entry : done) {
        entry->complete();
        const QString name = entry->getNotifyName();
        if (!name.isEmpty()) {
            queueOnMainThreadNotificationName(name, qx::objectVariant(this),
                                              {{QStringLiteral("Value"), entry->getReply()},
                                               {QStringLiteral("Command"), entry->getCommand()}},
                                              true);
        }
    }
    return withinLimit;
}

void QxSession::flushReplyQueue()
{
    std::lock_guard g(recvLock);
    answerAllEmpty(replyQue);
}

void QxSession::flushCommandQueue()
{
    std::lock_guard g(queSemi);
    answerAllEmpty(commandQue);
    m_queuedCommands.clear();
    m_latestOfKind.clear();
    m_droppingCommands = false;
}

namespace {

// Commands of one kind act on the same thing: the verb and its first argument ("fxparam 0000002a" for
// "fxparam 0000002a 3 0.5"), or the whole command when it has no argument.
QStringView kindOf(QStringView command)
{
    const qsizetype verbEnd = command.indexOf(QLatin1Char(' '));
    if (verbEnd < 0)
        return command;
    const qsizetype argEnd = command.indexOf(QLatin1Char(' '), verbEnd + 1);
    return argEnd < 0 ? command : command.first(argEnd);
}

} // namespace

bool QxSession::queueCommand(const queEntryPtr& entry, bool refuseEqual)
{
    const QString command = entry->getCommand();
    const QString kind = kindOf(command).toString();
    // Whether an equal command is still on its way: queued, being written, or awaiting its reply. A
    // command leaves the queue's side only once it stands in the reply queue, so looking at the queue's
    // side first and at the reply queue second never misses one that moves between them meanwhile.
    bool pending = false;
    if (refuseEqual) {
        {
            std::lock_guard g(queSemi);
            pending = m_queuedCommands.contains(command) || (m_writing && m_writingCommand == command);
        }
        if (!pending)
            pending = commandInReplyQueue(command);
    }
    bool queued = false;
    bool firstDrop = false;
    {
        std::lock_guard g(queSemi);
        if (pending && m_latestOfKind.value(kind) == command)
            return false;
        if (commandQue.size() >= kCommandLimit) {
            firstDrop = !m_droppingCommands;
            m_droppingCommands = true;
        } else {
            commandQue.push_back(entry);
            ++m_queuedCommands[command];
            m_latestOfKind.insert(kind, command);
            queued = true;
        }
    }
    if (firstDrop)
        consoleLine(
            QStringLiteral("Too many commands are waiting to be sent to qxserver; new ones are dropped "
                           "until the queue empties.\n"));
    if (queued)
        m_queChanged.notify_all();
    return queued;
}

queEntryPtr QxSession::takeCommand()
{
    queEntryPtr entry = commandQue.front();
    commandQue.pop_front();
    const QString command = entry->getCommand();
    auto it = m_queuedCommands.find(command);
    if (it != m_queuedCommands.end() && --it.value() <= 0)
        m_queuedCommands.erase(it);
    if (commandQue.empty())
        m_droppingCommands = false;
    return entry;
}

// Sending ---------------------------------------------------------------------------------------

bool QxSession::SendString(const QString& command, QString* reply, quint32 source)
{
    if (reply) {
        qx::LockDiscipline::aboutToWaitForReply("SendString");
        reply->clear();
    }
    if (command.isNull() || !isOneLine(command))
        return false;
    if (reply && !isConnected())
        return false;
    auto entry = std::make_shared<queEntry>(command, source);
    if (!reply || !writeDirectly(entry)) {
        if (!queueCommand(entry, false)) {
            if (reply)
                reply->clear();
            return false;
        }
    }
    if (!reply)
        return true;
    if (!entry->waitUntil(steady_clock::now() + m_replyTimeout, reply)) {
        // The server stopped answering: the waiter gets nothing and the session fails.
        answerEmpty(*entry);
        qx::performOnMainThread(this, [this] { fail(); });
        reply->clear();
        return false;
    }
    return !reply->isEmpty();
}

bool QxSession::SendStringReplyNotificationName(const QString& command, const QString& notifyName,
                                                quint32 source)
{
    if (command.isNull() || !isOneLine(command))
        return false;
    // The same query waiting to be written or waiting for its reply will bring what this one would, unless
    // another command of its kind came after it (then this one's value is the one that must stand).
    auto entry = std::make_shared<queEntry>(command, source);
    if (!notifyName.isEmpty())
        entry->setNotifyName(notifyName);
    return queueCommand(entry, true);
}

bool QxSession::commandInReplyQueue(const QString& command)
{
    std::lock_guard g(recvLock);
    for (auto& e : replyQue)
        if (e->hasCommand() && e->getCommand() == command)
            return true;
    return false;
}

bool QxSession::SendString(const QString& command, quint32 source)
{
    if (!isConnected() || command.isNull() || !isOneLine(command))
        return false;
    bool failed = false;
    {
        std::lock_guard g(RTLock);
        LinkPtr rt = currentRT();
        if (!rt)
            return false;
        if (source != rtsender) {
            rtsender = source;
            if (!sendAll(rt->fd, senderLine(source)))
                failed = true;
        }
        if (!failed && !sendAll(rt->fd, wireLine(command)))
            failed = true;
    }
    if (failed) {
        fail();
        return false;
    }
    return true;
}

void QxSession::SendQueManager(quint64 generation)
{
    for (;;) {
        queEntryPtr entry;
        {
            std::unique_lock g(queSemi);
            m_queChanged.wait(g, [&] {
                return (!commandQue.empty() && !m_writing) || m_generation != generation ||
                       sender != generation || m_stopping;
            });
            if (!commandQue.empty() && !m_writing && !m_stopping) {
                entry = takeCommand();
                m_writing = true;
                m_writingCommand = entry->getCommand();
            }
        }
        if (entry) {
            writeEntry(entry, generation);
            {
                std::lock_guard g(queSemi);
                m_writing = false;
            }
            m_queChanged.notify_all();
        }
        if (m_generation != generation || sender != generation || m_stopping)
            break;
    }
    // Only the last send thread of the session clears what is left.
    if (m_generation == generation || m_stopping)
        flushCommandQueue();
}

bool QxSession::writeEntry(const queEntryPtr& entry, quint64 generation, bool onlyIfFree)
{
    QString command = entry->getCommand();
    if (!isConnected() || command.size() < 2) {
        answerEmpty(*entry);
        return true;
    }
    std::unique_lock lock(threadLock, std::defer_lock);
    if (onlyIfFree) {
        if (!lock.try_lock())
            return false;
    } else {
        lock.lock();
    }
    LinkPtr control = currentControl();
    bool ok = control != nullptr;
    if (ok && entry->getSender() != senderID) {
        senderID = entry->getSender();
        {
            std::lock_guard g(recvLock);
            replyQue.push_back(std::make_shared<queEntry>(QString(), 0, false));
        }
        ok = sendAll(control->fd, senderLine(senderID));
    }
    if (ok) {
        QByteArray line = wireLine(command);
        postNotification(QStringLiteral("sessionCommandSent"),
                         {{QStringLiteral("Value"), QString::fromUtf8(line)}});
        {
            std::lock_guard g(recvLock);
            replyQue.push_back(entry);
        }
        {
            // From here the reply queue holds it: an equal command is refused by that until its reply.
            std::lock_guard g(queSemi);
            m_writingCommand.clear();
        }
        ok = sendAll(control->fd, line);
    }
    lock.unlock();
    if (!ok) {
        answerEmpty(*entry);
        if (sender == generation)
            qx::performOnMainThread(this, [this] { fail(); });
    }
    return true;
}

// A caller that is going to wait for its reply anyway writes its command itself when nothing is queued
// before it and the connection is free: one thread hop less on every round trip. The queue's order is
// kept, since nothing can be taken off the queue while this write is under way.
bool QxSession::writeDirectly(const queEntryPtr& entry)
{
    {
        std::lock_guard g(queSemi);
        if (!commandQue.empty() || m_writing)
            return false;
        m_writing = true;
        // Written now, it is the latest of its kind as if it had gone through the queue.
        const QString command = entry->getCommand();
        m_writingCommand = command;
        m_latestOfKind.insert(kindOf(command).toString(), command);
    }
    const bool written = writeEntry(entry, sender, true);
    bool queued;
    {
        std::lock_guard g(queSemi);
        m_writing = false;
        queued = !commandQue.empty();
    }
    // The send thread needs waking only for what was queued meanwhile.
    if (queued)
        m_queChanged.notify_all();
    return written;
}

// Main-thread messages ----------------------------------------------------------------------------

void QxSession::queueMessage(Message&& m)
{
    m.prepare(); // hashed before the lock is taken
    MessageQueue::Added added;
    {
        std::lock_guard g(msgSemi);
        added = msgQue->add(std::move(m), kMessageLimit);
    }
    switch (added) {
    case MessageQueue::Added::Queued:
    case MessageQueue::Added::Merged:
        m_msgChanged.notify_all();
        break;
    case MessageQueue::Added::Dropped:
        consoleLine(
            QStringLiteral("The display is falling behind qxserver's notices; updates are dropped until "
                           "it catches up.\n"));
        break;
    case MessageQueue::Added::Equal:
    case MessageQueue::Added::DroppedAgain:
        break;
    }
}

void QxSession::queueOnMainThreadNotificationName(const QString& name, const QVariant& object,
                                                  const QVariantMap& userInfo, bool hasUserInfo)
{
    Message m;
    m.name = name;
    m.object = object;
    m.userInfo = userInfo;
    m.hasUserInfo = hasUserInfo || !userInfo.isEmpty();
    queueMessage(std::move(m));
}

void QxSession::queueOnMainThreadSelector(const char* selector, QObject* target, const QVariant& arg)
{
    if (!target || !selector)
        return;
    Message m;
    m.isCall = true;
    m.name = QString::fromLatin1(selector);
    m.object = QVariant::fromValue(target);
    m.target = target;
    m.arg = arg;
    queueMessage(std::move(m));
}

void QxSession::removeFromQueueForMainThreadObject(const QObject* object)
{
    const QVariant key = qx::objectVariant(object);
    std::lock_guard g(msgSemi);
    msgQue->removeIf([&](const Message& m) { return m.object == key; });
}

unsigned QxSession::getMsgQueueSize()
{
    std::lock_guard g(msgSemi);
    return unsigned(msgQue->items.size());
}

void QxSession::deliver(const Message& m)
{
    if (m.isCall) {
        QObject* target = m.target.data();
        if (!target)
            return; // the target died while the call waited
        QByteArray selector = m.name.toLatin1();
        if (m.arg.isValid())
            QMetaObject::invokeMethod(target, selector.constData(), Qt::DirectConnection,
                                      Q_ARG(QVariant, m.arg));
        else
            QMetaObject::invokeMethod(target, selector.constData(), Qt::DirectConnection);
        return;
    }
    qx::NotificationCenter::defaultCenter().post(m.name, m.object,
                                                 m.hasUserInfo ? m.userInfo : QVariantMap());
}

void QxSession::msgQueueThread(quint64 generation)
{
    struct Delivery {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
    };
    for (;;) {
        Message m;
        bool have = false;
        {
            std::unique_lock g(msgSemi);
            m_msgChanged.wait(
                g, [&] { return !msgQue->items.empty() || m_generation != generation || m_stopping; });
            if (!m_stopping)
                have = msgQue->takeFirst(m);
        }
        if (have) {
            // Performed on the main thread; this thread waits for it, unless the session is going away.
            auto d = std::make_shared<Delivery>();
            QPointer<QxSession> self(this);
            auto* app = QCoreApplication::instance();
            if (app) {
                QMetaObject::invokeMethod(
                    app,
                    [self, d, m] {
                        if (self)
                            self->deliver(m);
                        std::lock_guard g(d->lock);
                        d->finished = true;
                        d->done.notify_all();
                    },
                    Qt::QueuedConnection);
                std::unique_lock g(d->lock);
                while (!d->finished && !m_stopping)
                    d->done.wait_for(g, 50ms);
            }
        }
        if (m_generation != generation || m_stopping)
            break;
    }
    if (m_generation == generation || m_stopping) {
        std::lock_guard g(msgSemi);
        msgQue->clear();
    }
}

// Local server ----------------------------------------------------------------------------------------

void QxSession::StartLocalServer()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        consoleLine(
            QStringLiteral("Could not start qxserver: %1\n").arg(QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir)
        posix_spawn_file_actions_addchdir_np(&actions, pw->pw_dir);
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDOUT_FILENO);

    QByteArray path = m_localServerPath.toLocal8Bit();
    char arg1[] = "-k";
    char* argv[] = {path.data(), arg1, nullptr};
    pid_t child = -1;
    int rc = posix_spawn(&child, path.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    if (rc != 0) {
        ::close(ends[1]);
        consoleLine(QStringLiteral("Could not start qxserver (%1): %2\n")
                        .arg(m_localServerPath, QString::fromLocal8Bit(strerror(rc))));
        return;
    }
    consoleLine(QStringLiteral("Starting qxserver...\n"));
    const auto deadline = steady_clock::now() + m_localServerTimeout;
    bool ended = false;
    int status = 0;
    // Looked at in short waits, so that a session going away (the program quitting) is not held up.
    bool outputOpen = true;
    while (steady_clock::now() < deadline && !m_stopping) {
        // Once the program has closed its output, only its end is waited for.
        pollfd p{outputOpen ? ends[1] : -1, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLIN | POLLHUP))) {
            char buffer[1024];
            ssize_t n = ::read(ends[1], buffer, sizeof buffer);
            if (n == 0)
                outputOpen = false;
            if (n > 0) {
                QStringDecoder utf8(QStringDecoder::Utf8);
                QString text = utf8.decode(QByteArrayView(buffer, n));
                if (!utf8.hasError())
                    consoleLine(text);
            }
        }
        pid_t w = ::waitpid(child, &status, WNOHANG);
        if (w == child || w < 0) {
            ended = true;
            break;
        }
    }
    ::close(ends[1]);
    if (m_stopping && !ended)
        return; // the started program goes on on its own
    if (!ended) {
        consoleLine(QStringLiteral("qxserver did not finish starting in time.\n"));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        consoleLine(QStringLiteral("Could not start qxserver (%1).\n").arg(m_localServerPath));
    }
    consoleLine(QStringLiteral("\n\n"));
}
