/*
 * Answers password prompts that arrive over a private local socket, one request per connection,
 * and remembers the last answer given with OK. A connection passes newConnection (same user),
 * readRequest (token, tunnel being opened) and tunnelAuthRequest, which replies from memory or
 * queues the prompt; askNext then puts queued prompts before the prompter one at a time. The queue
 * and the asking state belong to the main thread, while the remembered answer sits behind
 * m_cacheLock and the live socket and token behind g_liveLock. start() must succeed before
 * agentEnvironment() has anything to hand out.
 */
#include "client/core/AuthController.h"

#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QTimer>
#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {
namespace {

// A folder that exists (or is created) with mode 0700, is no link and belongs to this user.
bool privateFolder(const QByteArray& path)
{
    // An existing folder is accepted at this point; mkdir leaves its owner and mode as they are,
    // so the checks below decide.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    // lstat does not follow a link, so a link at this path fails S_ISDIR even when it leads to a
    // good folder.
    if (::lstat(path.constData(), &st) != 0)
        return false;
    // The mask 077 covers the group and other bits: 0700 passes, 0750 leaves 050 and is refused.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The credentials of the socket's peer; false when there is no socket or they cannot be read.
bool peerCredentials(qintptr socketDescriptor, ucred& cred)
{
    if (socketDescriptor < 0)
        return false;
    socklen_t len = sizeof cred;
    return ::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
           len == sizeof cred;
}

} // namespace

QString userServiceFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/')) {
        struct stat st {};
        if (::lstat(runtime.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
            (st.st_mode & 077) == 0) {
            const QByteArray folder = runtime + "/qxstudio";
            if (privateFolder(folder))
                return QString::fromLocal8Bit(folder);
        }
    }
    // /tmp is shared, so the uid keeps users apart (/tmp/qxstudio-1000 for uid 1000); a folder
    // that another user made first under this name is refused.
    const QByteArray folder = "/tmp/qxstudio-" + QByteArray::number(::getuid());
    if (privateFolder(folder))
        return QString::fromLocal8Bit(folder);
    return {};
}

long long peerUserId(qintptr socketDescriptor)
{
    struct ucred cred {};
    if (!peerCredentials(socketDescriptor, cred))
        return -1;
    return cred.uid;
}

bool peerIsSameUser(qintptr socketDescriptor)
{
    // An unreadable peer gives -1, which equals no uid because those are unsigned before widening,
    // so it counts as a stranger.
    return peerUserId(socketDescriptor) == static_cast<long long>(::getuid());
}

long long peerProcessId(qintptr socketDescriptor)
{
    struct ucred cred {};
    if (!peerCredentials(socketDescriptor, cred) || cred.pid <= 0)
        return -1;
    return cred.pid;
}

long long parentProcessId(long long pid)
{
    if (pid <= 0)
        return -1;
    // "pid (name) state ppid ...": the name may hold blanks and ")", so the fields follow its last ")".
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.read(4096);
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return -1;
    // For "42 (a) b) S 17 ..." the rest after the last ")" splits into "S", "17", ..., so field 1
    // is the parent. simplified() drops the leading blank, which would otherwise make an empty
    // first field and shift the others.
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    if (fields.size() < 2)
        return -1;
    bool ok = false;
    const long long parent = fields.at(1).toLongLong(&ok);
    return ok ? parent : -1;
}

} // namespace qx

namespace {

// Bounds both the unread bytes of a request without a line end and the length of the line read.
constexpr qint64 kMaxRequest = 64 * 1024;
constexpr int kRequestTimeoutMs = 10000;

// Guards the two values below. They change together under it, so that a reader on another thread
// gets a socket with its own token.
std::mutex g_liveLock;
QString g_liveSocket;
QByteArray g_liveToken;

// Goes through all bytes of equally long tokens instead of stopping at the first difference, so
// the time taken does not tell how many matched. Two empty tokens do not match.
bool sameToken(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size() || a.isEmpty())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

enum class Outcome { Refused, Cancelled, Answered };

void sendAnswer(QLocalSocket* socket, Outcome outcome, const QString& password = {})
{
    const bool ok = outcome == Outcome::Answered;
    QJsonObject o{{QStringLiteral("ok"), ok}, {QStringLiteral("password"), ok ? password : QString()}};
    if (outcome == Outcome::Cancelled)
        o.insert(QStringLiteral("cancelled"), true);
    QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    socket->write(line);
    line.fill('\0');
    socket->flush();
    // Lets bytes still unsent go out before the connection closes, where abort() would drop them.
    socket->disconnectFromServer();
}

} // namespace

AuthController::AuthController(QObject* parent) : QObject(parent)
{
    // 32 bytes are filled as eight 32-bit words; hex turns them into 64 plain characters that pass
    // unchanged through an environment variable and JSON.
    QByteArray raw(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(raw.data()),
                                         reinterpret_cast<quint32*>(raw.data() + raw.size()));
    m_token = raw.toHex();
}

AuthController::~AuthController()
{
    // Tunnels post from their own threads: stop observing before the members go, not only when the
    // QObject base is destroyed after them.
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    {
        std::lock_guard guard(g_liveLock);
        if (g_liveSocket == m_socketPath) {
            g_liveSocket.clear();
            g_liveToken.clear();
        }
    }
    // Waiting requests get their cancelled answer while the server, the parent of their sockets,
    // still exists.
    withdrawAll();
    forgetAnswer();
    if (m_server)
        m_server->close();
}

bool AuthController::start()
{
    // A repeated call only reports the state, so observers are not added twice; after a failed
    // first call it keeps returning false.
    if (m_server)
        return m_server->isListening();
    auto& center = qx::NotificationCenter::defaultCenter();
    center.addObserver(this, QStringLiteral("enableAuthRequest"), {},
                       [this](const qx::Notification&) { enableAuthRequest(); });
    center.addObserver(this, QStringLiteral("disableAuthRequest"), {},
                       [this](const qx::Notification&) { disableAuthRequest(); });
    center.addObserver(this, QStringLiteral("tunnelAuthFailed"), {},
                       [this](const qx::Notification&) { forgetAnswer(); });

    m_server = new QLocalServer(this);
    const QString folder = qx::userServiceFolder();
    if (folder.isEmpty())
        return false;
    m_socketPath = folder + QStringLiteral("/tunnelAuthQS-") + QString::number(::getpid());
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A process that ended abruptly leaves its socket file behind, and with a reused pid that file
    // would keep listen() from taking the name.
    QLocalServer::removeServer(m_socketPath);
    if (!m_server->listen(m_socketPath)) {
        m_socketPath.clear();
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &AuthController::newConnection);
    std::lock_guard guard(g_liveLock);
    // Published only once the socket listens, so that ssh is not handed a path that nobody serves.
    g_liveSocket = m_socketPath;
    g_liveToken = m_token;
    return true;
}

bool AuthController::isListening() const
{
    return m_server && m_server->isListening();
}

QStringList AuthController::agentEnvironment()
{
    std::lock_guard guard(g_liveLock);
    if (g_liveSocket.isEmpty())
        return {};
    return {QStringLiteral("QX_AUTH_SOCKET=") + g_liveSocket,
            QStringLiteral("QX_AUTH_TOKEN=") + QString::fromLatin1(g_liveToken)};
}

void AuthController::enableAuthRequest()
{
    ++m_enabled;
}

// With two tunnels opening, the first call takes the count from 2 to 1 and leaves the prompts
// alone; the second reaches 0 and withdraws them.
void AuthController::disableAuthRequest()
{
    if (--m_enabled > 0)
        return;
    // The opening that asked has ended: a prompt still on the panel is no longer wanted.
    QPointer<AuthController> self(this);
    // The queue and the panel belong to the main thread. The count is read again there, because
    // another tunnel may have started opening by then and its prompts must stay.
    qx::performOnMainThread(this, [self] {
        if (self && self->m_enabled.load() <= 0)
            self->withdrawAll();
    });
}

void AuthController::forgetAnswer()
{
    std::lock_guard guard(m_cacheLock);
    forgetAnswerLocked();
}

// For callers that already hold m_cacheLock, such as askNext: the mutex is not recursive, so
// forgetAnswer() would lock up there.
void AuthController::forgetAnswerLocked()
{
    sshAuthPrompt.fill(QChar(0));
    sshAuthResult.fill(QChar(0));
    sshAuthPrompt.clear();
    sshAuthResult.clear();
    m_hasAnswer = false;
    m_servedSessions.clear();
}

// Finding the answer and marking the process as served happen under one lock. If process 100 was
// answered by the operator, process 200 gets the same answer once for the same prompt; a second
// request from 200, or one with session 0, gets nothing.
std::optional<QString> AuthController::rememberedAnswerLocked(const QString& prompt, qint64 session)
{
    if (!m_hasAnswer || session <= 0 || prompt != sshAuthPrompt || m_servedSessions.contains(session))
        return std::nullopt;
    m_servedSessions.insert(session);
    return sshAuthResult;
}

bool AuthController::hasRememberedAnswer() const
{
    std::lock_guard guard(m_cacheLock);
    return m_hasAnswer;
}

void AuthController::newConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Checked before anything is read. The socket is deleted by hand here, as the connection
        // that does so on disconnect is made further down.
        if (!qx::peerIsSameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
        // The socket is the timer's context, so the call lapses if the socket is deleted first.
        // The limit covers sending the request, not the operator's typing.
        QTimer::singleShot(kRequestTimeoutMs, socket, [socket] {
            // A peer that has not sent a whole request in time is dropped.
            if (!socket->property("qxRequestRead").toBool())
                socket->abort();
        });
    }
}

void AuthController::readRequest(QLocalSocket* socket)
{
    if (socket->property("qxRequestRead").toBool())
        return;
    // A request may arrive in pieces: an unfinished line stays buffered until the next readyRead.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequest)
            socket->abort();
        return;
    }
    // Set before the request is handled: later readyRead signals are then ignored, and the timer
    // spares a peer that waits for the operator.
    socket->setProperty("qxRequestRead", true);
    QByteArray line = socket->readLine(kMaxRequest);
    // Text that is no JSON object gives an empty object, whose empty token sameToken refuses.
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    line.fill('\0');
    if (!sameToken(request.value(QStringLiteral("token")).toString().toLatin1(), m_token) || !isAnswering()) {
        sendAnswer(socket, Outcome::Refused);
        return;
    }
    // The ssh process that asks: the parent of the askpass process at the other end, as the kernel knows
    // them (the askpass program waits for this answer, so it is still there). What the request says of
    // itself does not count. Unknown (or an orphan, adopted by init): never served from memory.
    const long long parent = qx::parentProcessId(qx::peerProcessId(socket->socketDescriptor()));
    const qint64 session = parent > 1 ? qint64(parent) : 0;
    // The answer may come after the askpass process has gone and its socket was deleted; the
    // pointer is then null and the answer is dropped.
    QPointer<QLocalSocket> guard(socket);
    tunnelAuthRequest(request.value(QStringLiteral("prompt")).toString(), session,
                      [guard](bool ok, const QString& password) {
                          if (guard && guard->state() == QLocalSocket::ConnectedState)
                              sendAnswer(guard, ok ? Outcome::Answered : Outcome::Cancelled, password);
                      });
}

void AuthController::tunnelAuthRequest(const QString& prompt, qint64 session, AuthPrompter::Answer reply)
{
    if (!isAnswering()) {
        reply(false, {});
        return;
    }
    // Copied out so that reply runs without m_cacheLock and may call back into this class.
    std::optional<QString> remembered;
    {
        std::lock_guard guard(m_cacheLock);
        remembered = rememberedAnswerLocked(prompt, session);
    }
    if (remembered) {
        reply(true, *remembered);
        return;
    }
    m_pending.push_back({prompt, session, std::move(reply)});
    askNext();
}

// Works through the queue until a prompt is with the prompter or nothing is left. Memory is
// consulted again for each entry, as an answer may have come while it waited: when processes 100
// and 200 queue the same prompt and the operator answers 100, 200 is served without a second
// prompt.
void AuthController::askNext()
{
    while (!m_asking && !m_pending.empty()) {
        Pending& next = m_pending.front();
        bool fromCache = false;
        QString answer;
        {
            std::lock_guard guard(m_cacheLock);
            if (std::optional<QString> remembered = rememberedAnswerLocked(next.prompt, next.session)) {
                answer = std::move(*remembered);
                fromCache = true;
            } else if (m_hasAnswer && next.session > 0 && next.prompt == sshAuthPrompt) {
                // The same ssh process asks again: it refused the remembered answer.
                forgetAnswerLocked();
            }
        }
        if (fromCache || !m_prompter) {
            // Taken off the queue before its reply runs, since the reply may change the queue.
            // `next` refers to the front entry and must not be used after the pop.
            Pending done = std::move(next);
            m_pending.pop_front();
            done.reply(fromCache, answer);
            continue;
        }
        // Set before askPassword, because the callback ignores an answer that comes while m_asking
        // is false.
        m_asking = true;
        // Identifies this showing of a prompt. withdrawAll raises the counter, so a late answer
        // carrying 3 when the counter stands at 4 is dropped instead of going to another entry.
        const quint64 serial = ++m_askSerial;
        QPointer<AuthController> self(this);
        m_prompter->askPassword(next.prompt, [self, serial](bool ok, const QString& password) {
            if (!self || serial != self->m_askSerial || !self->m_asking || self->m_pending.empty())
                return;
            self->m_asking = false;
            Pending done = std::move(self->m_pending.front());
            self->m_pending.pop_front();
            if (ok) {
                std::lock_guard guard(self->m_cacheLock);
                self->sshAuthPrompt = done.prompt;
                self->sshAuthResult = password;
                self->m_hasAnswer = true;
                // The process just answered counts as served, so the same prompt from it again
                // means that it refused the answer.
                self->m_servedSessions = {done.session};
            }
            done.reply(ok, ok ? password : QString());
            self->askNext();
        });
    }
}

// Cancels every waiting request, including the one on the panel, which stays at the front of
// m_pending while it is asked. The flag and serial change before withdrawPrompt, so an answer that
// still arrives has no effect.
void AuthController::withdrawAll()
{
    if (m_asking) {
        m_asking = false;
        ++m_askSerial;
        if (m_prompter)
            m_prompter->withdrawPrompt();
    }
    while (!m_pending.empty()) {
        Pending done = std::move(m_pending.front());
        m_pending.pop_front();
        done.reply(false, {});
    }
}
