#include "client/core/QxSession.h"

#include "client/core/CommandArgs.h"
#include "platform/LockDiscipline.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "client/core/sshTunnel.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QStringDecoder>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// Opens a TCP connection, giving up after `timeout`; -1 on failure.
int openStream(const sockaddr_in& addr, milliseconds timeout)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, int(timeout.count()));
        int err = 0;
        socklen_t len = sizeof err;
        if (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            rc = 0;
        else
            rc = -1;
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

bool queEntry::appendReply(QString& text)
{
    std::lock_guard g(m_lock);
    reply.append(text);
    // Only the new text and the few characters before it can hold a prompt not seen before.
    qsizetype from = std::max<qsizetype>(0, m_searched - (kPrompt.size() - 1));
    qsizetype p = reply.indexOf(kPrompt, from);
    qsizetype k = kPrompt.size();
    if (p < 0 && reply.startsWith(kShortPrompt)) {
        p = 0;
        k = kShortPrompt.size();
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

    bool operator==(const Message& o) const
    {
        return isCall == o.isCall && name == o.name && object == o.object && hasUserInfo == o.hasUserInfo &&
               userInfo == o.userInfo && arg == o.arg;
    }
};

QxSession::QxSession(QObject* parent) : QObject(parent)
{
    m_localServerPath = QString::fromLatin1(kDefaultLocalServer);
}

QxSession::~QxSession()
{
    m_stopping = true;
    // Every thread of the session (a connection attempt included) ends once its connection is shut
    // down; an attempt may still be opening a connection, so the shutting down repeats until all
    // have gone (bounded).
    const auto deadline = steady_clock::now() + 20s;
    std::unique_lock g(m_threadsLock);
    while (m_threads > 0 && steady_clock::now() < deadline) {
        g.unlock();
        disconnect();
        g.lock();
        m_threadsDone.wait_for(g, 50ms, [this] { return m_threads == 0; });
    }
}

template <typename Body> void QxSession::startDetached(Body&& body)
{
    {
        std::lock_guard g(m_threadsLock);
        ++m_threads;
    }
    std::thread([this, body = std::forward<Body>(body)]() mutable {
        body();
        std::lock_guard g(m_threadsLock);
        if (--m_threads == 0)
            m_threadsDone.notify_all();
    }).detach();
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

bool QxSession::connectUsePrefs()
{
    using namespace qx;
    emit connectingChanged(true);
    bool ok = false;
    if (Preferences::boolValue(QStringLiteral("serverRemote"))) {
        QString address = Preferences::stringValue(QStringLiteral("serverAddress"));
        QString gateway = Preferences::stringValue(QStringLiteral("sshGateway"));
        int serverPort = Preferences::intValue(QStringLiteral("serverPort"));
        int t = sshController ? sshController->validate() : -1;
        quint16 port = t < 0 ? quint16(serverPort) : quint16(t);
        if (port != 0) {
            QString host = gateway.isEmpty() ? address : QStringLiteral("localhost");
            ok = connect(host, port, address, quint16(serverPort), gateway);
        }
    } else {
        if (sshController)
            sshController->validate();
        const QString local = QStringLiteral("localhost");
        ok = connect(local, 9550, local, 9550, QString());
        if (!ok && Preferences::boolValue(QStringLiteral("runQxServer"))) {
            {
                std::lock_guard g(threadLock);
                StartLocalServer();
            }
            ok = connect(local, 9550, local, 9550, QString());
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
    {
        std::lock_guard g(m_linkLock);
        ServAddr = sockaddr_in{};
        ServAddr.sin_family = AF_INET;
        ServAddr.sin_port = htons(port);
        ServAddr.sin_addr = address;
    }
    return connectAttempt(host, port, destHost, destPort, via);
}

bool QxSession::connectAttempt(const QString&, quint16, const QString& destHost, quint16 destPort,
                               const QString& via)
{
    std::unique_lock lock(threadLock);
    auto fail = [&] {
        if (isConnected() || TCPsock >= 0 || RTsock >= 0)
            disconnect();
        return false;
    };
    const sockaddr_in addr = lastServerAddress();

    // An earlier control receive thread must be gone before a new one starts (bounded).
    {
        std::unique_lock g(m_linkLock);
        if (!m_listenerEnded.wait_for(g, m_greetingTimeout, [this] { return !listener; }))
            return fail();
    }

    int controlFd = openStream(addr, m_greetingTimeout);
    if (controlFd < 0)
        return fail();
    const quint64 generation = ++m_generation;
    auto control = std::make_shared<Link>();
    control->fd = controlFd;
    control->generation = generation;
    {
        std::lock_guard g(m_linkLock);
        m_control = control;
        TCPsock = controlFd;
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
        for (auto& e : replyQue) {
            e->clearReply();
            e->complete();
        }
        replyQue.clear();
        replyQue.push_back(greeting);
    }
    listener = true;
    startDetached([this, control] { TCPRecvThread(control); });

    QString greetingText;
    if (!greeting->waitUntil(steady_clock::now() + m_greetingTimeout, &greetingText))
        return fail();
    if (!listener || currentControl() != control || m_stopping)
        return fail(); // the connection ended before or during the greeting

    int rtFd = openStream(addr, m_greetingTimeout);
    if (rtFd < 0)
        return fail();
    auto rt = std::make_shared<Link>();
    rt->fd = rtFd;
    rt->generation = generation;
    {
        std::lock_guard g(m_linkLock);
        m_rt = rt;
        RTsock = rtFd;
    }
    startDetached([this, rt] { RTRecvThread(rt); });

    hostName = destHost + u':' + QString::number(destPort);
    if (!via.isEmpty())
        hostName += QStringLiteral(" via ") + via;
    m_hasHostName = true;
    lock.unlock();

    // What was queued while no connection was up is answered empty and never written, and messages
    // for the main thread left from before are dropped: done here, before the session counts as
    // connected, so nothing queued after this call returns is lost.
    flushCommandQueue();
    {
        std::lock_guard g(msgSemi);
        msgQue.clear();
    }
    sender = generation;
    startDetached([this, generation] { SendQueManager(generation); });
    startDetached([this, generation] { msgQueueThread(generation); });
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

// Receive threads ------------------------------------------------------------------------------------

void QxSession::TCPRecvThread(LinkPtr link)
{
    PacketSplitter splitter;
    StreamTextDecoder decoder;
    char buffer[kReadSize];
    for (;;) {
        ssize_t n = ::recv(link->fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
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
        postNotification(QStringLiteral("sessionResponseRecd"), {{QStringLiteral("Value"), text}});
        matchReplies(text);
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
}

void QxSession::RTRecvThread(LinkPtr link)
{
    char buffer[kReadSize];
    for (;;) {
        ssize_t n = ::recv(link->fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
    }
    bool current;
    {
        std::lock_guard g(m_linkLock);
        current = m_rt == link;
    }
    if (current && !m_stopping)
        qx::performOnMainThread(this, [this] { fail(); });
}

void QxSession::matchReplies(QString text)
{
    // Entries are cut off the queue under the lock and opened to their waiters after it, so that a
    // waiter that wakes and writes its next command at once does not meet the lock still held.
    std::vector<queEntryPtr> done;
    {
        std::lock_guard g(recvLock);
        while (!text.isEmpty() && !replyQue.empty()) {
            auto entry = replyQue.front();
            if (!entry->appendReply(text))
                break;
            replyQue.pop_front();
            done.push_back(std::move(entry));
        }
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
}

void QxSession::flushReplyQueue()
{
    std::lock_guard g(recvLock);
    for (auto& e : replyQue) {
        e->clearReply();
        e->complete();
    }
    replyQue.clear();
}

void QxSession::flushCommandQueue()
{
    std::lock_guard g(queSemi);
    for (auto& e : commandQue) {
        e->clearReply();
        e->complete();
    }
    commandQue.clear();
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
        {
            std::lock_guard g(queSemi);
            commandQue.push_back(entry);
        }
        m_queChanged.notify_all();
    }
    if (!reply)
        return true;
    if (!entry->waitUntil(steady_clock::now() + m_replyTimeout, reply)) {
        // The server stopped answering: the waiter gets nothing and the session fails.
        entry->clearReply();
        entry->complete();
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
    if (commandInReplyQueue(command))
        return false;
    auto entry = std::make_shared<queEntry>(command, source);
    if (!notifyName.isEmpty())
        entry->setNotifyName(notifyName);
    {
        std::lock_guard g(queSemi);
        commandQue.push_back(entry);
    }
    m_queChanged.notify_all();
    return true;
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
                entry = commandQue.front();
                commandQue.pop_front();
                m_writing = true;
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
        entry->clearReply();
        entry->complete();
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
        ok = sendAll(control->fd, line);
    }
    lock.unlock();
    if (!ok) {
        entry->clearReply();
        entry->complete();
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
    {
        std::lock_guard g(msgSemi);
        for (const auto& pending : msgQue)
            if (pending == m)
                return;
        msgQue.push_back(std::move(m));
    }
    m_msgChanged.notify_all();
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
    std::erase_if(msgQue, [&](const Message& m) { return m.object == key; });
}

unsigned QxSession::getMsgQueueSize()
{
    std::lock_guard g(msgSemi);
    return unsigned(msgQue.size());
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
            m_msgChanged.wait(g, [&] { return !msgQue.empty() || m_generation != generation || m_stopping; });
            if (!msgQue.empty() && !m_stopping) {
                m = std::move(msgQue.front());
                msgQue.pop_front();
                have = true;
            }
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
        msgQue.clear();
    }
}

// Local server ----------------------------------------------------------------------------------------

void QxSession::StartLocalServer()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        postNotification(QStringLiteral("sessionResponseRecd"),
                         {{QStringLiteral("Value"), QStringLiteral("Could not start qxserver: %1\n")
                                                        .arg(QString::fromLocal8Bit(strerror(errno)))}});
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
        postNotification(
            QStringLiteral("sessionResponseRecd"),
            {{QStringLiteral("Value"), QStringLiteral("Could not start qxserver (%1): %2\n")
                                           .arg(m_localServerPath, QString::fromLocal8Bit(strerror(rc)))}});
        return;
    }
    postNotification(QStringLiteral("sessionResponseRecd"),
                     {{QStringLiteral("Value"), QStringLiteral("Starting qxserver...\n")}});
    const auto deadline = steady_clock::now() + m_localServerTimeout;
    bool ended = false;
    int status = 0;
    while (steady_clock::now() < deadline) {
        pollfd p{ends[1], POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0 && (p.revents & (POLLIN | POLLHUP))) {
            char buffer[1024];
            ssize_t n = ::read(ends[1], buffer, sizeof buffer);
            if (n > 0) {
                QStringDecoder utf8(QStringDecoder::Utf8);
                QString text = utf8.decode(QByteArrayView(buffer, n));
                if (!utf8.hasError())
                    postNotification(QStringLiteral("sessionResponseRecd"),
                                     {{QStringLiteral("Value"), text}});
            }
        }
        pid_t w = ::waitpid(child, &status, WNOHANG);
        if (w == child || w < 0) {
            ended = true;
            break;
        }
    }
    ::close(ends[1]);
    if (!ended) {
        postNotification(
            QStringLiteral("sessionResponseRecd"),
            {{QStringLiteral("Value"), QStringLiteral("qxserver did not finish starting in time.\n")}});
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        postNotification(QStringLiteral("sessionResponseRecd"),
                         {{QStringLiteral("Value"),
                           QStringLiteral("Could not start qxserver (%1).\n").arg(m_localServerPath)}});
    }
    postNotification(QStringLiteral("sessionResponseRecd"),
                     {{QStringLiteral("Value"), QStringLiteral("\n\n")}});
}
