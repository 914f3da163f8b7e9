#include "client/core/sshTunnel.h"

#include "client/core/AuthController.h"
#include "client/core/ChildProcess.h"
#include "client/core/NumberText.h"
#include "client/core/database.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

const QString sshTunnel::kAuthFailed = QStringLiteral("Authentication failed.");
const QString sshTunnel::kBindFailed =
    QStringLiteral("Bind to port failed: local port number may be in use.");
const QString sshTunnel::kConnectionClosed = QStringLiteral("Connection to gateway closed.");

// One ssh process from its start to its end. Guarded by the tunnel's m_status, except `thread`, which
// `joinLock` guards.
struct sshTunnel::Run {
    QVariantMap properties;
    sshTunnelOptions options;
    // Set while the process exists and has not been reaped. Written under m_status only, and signalled
    // and reaped under it too, so that the id cannot name another process by then; atomic so that a
    // look at it outside the lock is never a data race either.
    std::atomic<pid_t> pid{0};
    bool cancelled = false; // closed before ssh was launched
    bool outcomeKnown = false;
    bool up = false;
    bool ended = false;
    bool displayAlert = true;
    bool authFail = false;
    bool bindFail = false;
    quint16 port = 0;

    std::mutex joinLock;
    std::thread thread;

    void join()
    {
        std::lock_guard guard(joinLock);
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    }
};

namespace {

using Clock = std::chrono::steady_clock;

bool hasBlankOrControl(const QString& s)
{
    for (QChar c : s) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// "[...]" holding a valid IPv6 address.
bool isBracketedIPv6(const QString& host)
{
    if (host.size() < 4 || !host.startsWith(u'[') || !host.endsWith(u']'))
        return false;
    QHostAddress address;
    return address.setAddress(host.mid(1, host.size() - 2)) &&
           address.protocol() == QAbstractSocket::IPv6Protocol;
}

// A number property in 1..65535 (or 0..65535 with `zeroAllowed`); -1 when absent or out of range.
int portProperty(const QVariantMap& p, const char* key, bool zeroAllowed)
{
    const QVariant v = p.value(QLatin1String(key));
    if (!v.isValid())
        return -1;
    bool ok = false;
    const qlonglong n = v.toLongLong(&ok);
    if (!ok || n < (zeroAllowed ? 0 : 1) || n > 65535)
        return -1;
    return int(n);
}

QString agentProgram(const sshTunnelOptions& options)
{
    if (!options.agentPath.isEmpty())
        return options.agentPath;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/authAgent");
}

void post(const QString& name, const QObject* object, const QVariantMap& info = {})
{
    qx::NotificationCenter::defaultCenter().post(name, qx::objectVariant(object), info);
}

} // namespace

// ---- checks and the command line ----

bool sshTunnel::isSafeHost(const QString& host)
{
    if (host.isEmpty() || host.startsWith(u'-') || hasBlankOrControl(host))
        return false;
    if (host.contains(u':'))
        return isBracketedIPv6(host);
    return !host.contains(u'[') && !host.contains(u']') && !host.contains(u'@') && !host.contains(u'/');
}

bool sshTunnel::isSafeUser(const QString& user)
{
    return !user.isEmpty() && !user.startsWith(u'-') && !hasBlankOrControl(user) && !user.contains(u':') &&
           !user.contains(u'@');
}

QStringList sshTunnel::sshArguments(const QVariantMap& p, quint16 localPort, const sshTunnelOptions& options,
                                    QString* error)
{
    auto refuse = [error](const char* key) {
        if (error)
            *error = QLatin1String(key);
        return QStringList();
    };
    const QString user = p.value(QStringLiteral("user")).toString();
    const QString gateway = p.value(QStringLiteral("gateway")).toString();
    const QString destination = p.value(QStringLiteral("destination")).toString();
    if (!isSafeUser(user))
        return refuse("user");
    if (!isSafeHost(gateway))
        return refuse("gateway");
    if (!isSafeHost(destination))
        return refuse("destination");
    const int port = portProperty(p, "port", false);
    if (port < 0)
        return refuse("port");
    const int destPort = portProperty(p, "destPort", false);
    if (destPort < 0)
        return refuse("destPort");
    if (localPort == 0)
        return refuse("locPort");

    // ssh takes a bare IPv6 address after "@", and a bracketed one inside the forwarding.
    const QString gatewayHost = gateway.startsWith(u'[') ? gateway.mid(1, gateway.size() - 2) : gateway;
    QStringList args{QStringLiteral("-2"),
                     QStringLiteral("-v"),
                     QStringLiteral("-o"),
                     QStringLiteral("ServerAliveInterval=30"),
                     QStringLiteral("-o"),
                     QStringLiteral("ExitOnForwardFailure=yes"),
                     QStringLiteral("-o"),
                     QStringLiteral("ConnectTimeout=%1").arg(qMax(1, options.connectTimeoutSeconds))};
    args += options.extraOptions;
    args +=
        {QStringLiteral("-p"),      QString::number(port),
         QStringLiteral("-L"),      QStringLiteral("%1:%2:%3").arg(localPort).arg(destination).arg(destPort),
         user + u'@' + gatewayHost, QStringLiteral("cat"),
         QStringLiteral("-")};
    return args;
}

quint16 sshTunnel::findFreePortNumberFromBase(quint32 base)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    quint16 found = 0;
    for (quint32 port = base; port <= 65535; ++port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(quint16(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            continue;
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
            found = ntohs(bound.sin_port);
        break;
    }
    ::close(fd);
    return found;
}

// ---- the tunnel ----

sshTunnel::sshTunnel(const sshTunnelOptions& options, QObject* parent) : QObject(parent), m_options(options)
{
}

sshTunnel::~sshTunnel()
{
    closeTunnel();
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(m_status);
        run = m_run;
    }
    if (run)
        run->join();
}

void sshTunnel::setOptions(const sshTunnelOptions& options)
{
    std::lock_guard guard(m_status);
    m_options = options;
}

const sshTunnel::Run* sshTunnel::running() const
{
    // Under m_status. A run counts from the start of its ssh until it has ended for good (between the
    // attempts at a free port it keeps the last one).
    return (m_run && m_run->port != 0 && !m_run->ended) ? m_run.get() : nullptr;
}

QVariantMap sshTunnel::getProperties() const
{
    std::lock_guard guard(m_status);
    const Run* run = running();
    return run ? run->properties : QVariantMap();
}

quint16 sshTunnel::getAssignedPort() const
{
    std::lock_guard guard(m_status);
    const Run* run = running();
    return run ? run->port : 0;
}

void sshTunnel::terminate(Run& run, int signal, bool cancel)
{
    // Under m_status. The process is reaped under the same lock, so its id cannot name another process.
    if (cancel)
        run.cancelled = true;
    if (const pid_t pid = run.pid.load(); pid > 0)
        ::kill(pid, signal);
}

quint16 sshTunnel::openTunnelToGateway(const QVariantMap& wanted)
{
    std::shared_ptr<Run> previous;
    {
        std::lock_guard guard(m_status);
        previous = m_run;
    }
    if (previous) {
        closeTunnel(); // a no-op unless the caller left the old ssh running
        previous->join();
    }

    auto run = std::make_shared<Run>();
    run->properties = wanted;
    Clock::time_point deadline;
    {
        std::lock_guard guard(m_status);
        run->options = m_options;
        deadline = Clock::now() + std::chrono::milliseconds(qMax(1, m_options.openTimeoutMs));
    }

    // The password service answers while the tunnel opens.
    post(QStringLiteral("enableAuthRequest"), nullptr);
    {
        std::lock_guard joinGuard(run->joinLock);
        {
            std::lock_guard guard(m_status);
            m_run = run;
        }
        run->thread = std::thread(&sshTunnel::tunnelThreadSelector, this, run);
    }

    bool timedOut;
    {
        std::unique_lock lock(m_status);
        timedOut = !m_statusChanged.wait_until(lock, deadline, [&] { return run->outcomeKnown; });
    }
    if (timedOut) {
        // No outcome in time: stop ssh; the alert tells the operator that the gateway connection ended.
        std::unique_lock lock(m_status);
        const auto grace = std::chrono::milliseconds(qMax(1, run->options.closeTimeoutMs));
        terminate(*run, SIGTERM);
        if (!m_statusChanged.wait_for(lock, grace, [&] { return run->ended; })) {
            terminate(*run, SIGKILL);
            m_statusChanged.wait_for(lock, grace, [&] { return run->ended; });
        }
    }
    post(QStringLiteral("disableAuthRequest"), nullptr);

    std::lock_guard guard(m_status);
    return (run->up && !run->ended && m_run == run) ? run->port : 0;
}

void sshTunnel::closeTunnel()
{
    std::unique_lock lock(m_status);
    std::shared_ptr<Run> run = m_run;
    if (!run || run->ended)
        return;
    run->displayAlert = false;
    terminate(*run, SIGTERM);
    // Wait until the run has ended for good (ssh reaped, the run marked ended by its thread), so that
    // its local port is free for a tunnel opened next and no caller sees the closed tunnel as running.
    // ssh may be ending by itself meanwhile: either way the run's thread marks the end under m_status.
    const auto grace = std::chrono::milliseconds(qMax(1, run->options.closeTimeoutMs));
    if (!m_statusChanged.wait_for(lock, grace, [&] { return run->ended; })) {
        terminate(*run, SIGKILL);
        m_statusChanged.wait_for(lock, grace, [&] { return run->ended; });
    }
}

namespace {

// What ssh's diagnostics say. Only ssh's own lines count, matched whole: its standard error also carries
// the gateway's banner and the remote side's standard error, which may hold any of these words.
enum class SshSays { Other, Up, AuthFailed, BindFailed, BindFailedOneAddress, Ended };

// True when `text` is an optional "-" followed by one or more decimal digits (`sign` allowing the "-").
bool isNumber(QByteArrayView text, bool sign)
{
    if (sign && text.startsWith('-'))
        text = text.sliced(1);
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

SshSays sshDiagnostic(QByteArrayView line)
{
    while (line.endsWith('\r'))
        line.chop(1);
    if (line == "debug1: Entering interactive session.")
        return SshSays::Up;
    if (line == "debug1: No more authentication methods to try.")
        return SshSays::AuthFailed;
    if (line == "bind: Address already in use")
        return SshSays::BindFailed;
    if (line == "Could not request local forwarding." || line == "Connection closed by remote host")
        return SshSays::Ended;
    // "debug1: Exit status N"
    constexpr QByteArrayView exitStatus("debug1: Exit status ");
    if (line.startsWith(exitStatus) && isNumber(line.sliced(exitStatus.size()), true))
        return SshSays::Ended;
    // "Connection to HOST closed by remote host."
    constexpr QByteArrayView connectionTo("Connection to "), closedByRemote(" closed by remote host.");
    if (line.size() > connectionTo.size() + closedByRemote.size() && line.startsWith(connectionTo) &&
        line.endsWith(closedByRemote) &&
        !line.sliced(connectionTo.size(), line.size() - connectionTo.size() - closedByRemote.size())
             .contains(' '))
        return SshSays::Ended;
    // "bind [ADDRESS]:PORT: Address already in use", one of the local addresses ssh tries.
    constexpr QByteArrayView bindOpen("bind ["), inUse(": Address already in use");
    if (line.startsWith(bindOpen) && line.endsWith(inUse)) {
        const QByteArrayView where =
            line.sliced(bindOpen.size(), line.size() - bindOpen.size() - inUse.size());
        const qsizetype close = where.lastIndexOf("]:");
        if (close > 0 && isNumber(where.sliced(close + 2), false) &&
            std::all_of(where.begin(), where.begin() + close, [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                       c == ':' || c == '.' || c == '%';
            }))
            return SshSays::BindFailedOneAddress;
    }
    return SshSays::Other;
}

} // namespace

bool sshTunnel::stdErrReader(Run& run, const QByteArray& line)
{
    // Under m_status. ssh runs with "-v", so these come from its diagnostic lines.
    switch (sshDiagnostic(line)) {
    case SshSays::Up:
        run.up = true;
        run.bindFail = false; // another local address was bound
        run.outcomeKnown = true;
        m_statusChanged.notify_all();
        return true;
    case SshSays::AuthFailed:
        run.authFail = true;
        terminate(run, SIGTERM, false);
        return false;
    case SshSays::BindFailed:
        run.bindFail = true;
        terminate(run, SIGTERM, false);
        return false;
    case SshSays::BindFailedOneAddress:
        // Newer ssh names each address it tries and goes on with the next one; with
        // ExitOnForwardFailure it gives up only when no address could be bound.
        run.bindFail = true;
        return true;
    case SshSays::Ended:
        terminate(run, SIGTERM, false);
        return false;
    case SshSays::Other:
        break;
    }
    return true;
}

void sshTunnel::tunnelAlert(const QString& text)
{
    post(QStringLiteral("tunnelAlert"), this, {{QStringLiteral("Value"), text}});
}

void sshTunnel::markEnded(Run& run)
{
    // Under m_status.
    run.ended = true;
    m_statusChanged.notify_all();
}

void sshTunnel::tunnelThreadSelector(std::shared_ptr<Run> run)
{
    auto finishWithoutProcess = [&](const QString& alert) {
        if (!alert.isEmpty())
            tunnelAlert(alert);
        std::lock_guard guard(m_status);
        run->outcomeKnown = true;
        markEnded(*run);
    };

    const QVariantMap& p = run->properties;
    for (const char* key : {"user", "gateway", "destination", "locPort"}) {
        if (!p.contains(QLatin1String(key)))
            return finishWithoutProcess({});
    }
    if (p.value(QStringLiteral("port")).toLongLong() == 0 ||
        p.value(QStringLiteral("destPort")).toLongLong() == 0)
        return finishWithoutProcess({});
    const int requested = portProperty(p, "locPort", true);
    if (requested < 0)
        return finishWithoutProcess(QStringLiteral("Invalid tunnel setting: locPort."));
    // A port chosen here may be taken by another program before ssh binds it: then the next free one.
    quint32 base = 1024;
    for (int attempt = 0;; ++attempt) {
        const quint16 localPort = requested ? quint16(requested) : findFreePortNumberFromBase(base);
        if (localPort == 0)
            return finishWithoutProcess({});
        QString refused;
        const QStringList args = sshArguments(p, localPort, run->options, &refused);
        if (args.isEmpty())
            return finishWithoutProcess(QStringLiteral("Invalid tunnel setting: %1.").arg(refused));
        const int error = launchAndWatch(run, localPort, args);
        if (error != 0)
            return finishWithoutProcess(error == ECANCELED ? QString() : kConnectionClosed);
        std::lock_guard guard(m_status);
        if (requested || !run->bindFail || run->up || run->cancelled || attempt >= 4)
            break;
        run->bindFail = false;
        base = quint32(localPort) + 1;
    }

    QString alert;
    bool authFailed;
    {
        std::lock_guard guard(m_status);
        authFailed = run->authFail;
        if (run->displayAlert)
            alert = run->authFail ? kAuthFailed : run->bindFail ? kBindFailed : kConnectionClosed;
        markEnded(*run);
    }
    if (authFailed)
        post(QStringLiteral("tunnelAuthFailed"), this);
    if (!alert.isEmpty())
        tunnelAlert(alert);
    std::lock_guard guard(m_status);
    run->outcomeKnown = true;
    m_statusChanged.notify_all();
}

// Starts one ssh process for the run and follows its diagnostics until it has ended and is reaped. 0, or
// the error that kept ssh from starting (ECANCELED: the tunnel was closed first).
int sshTunnel::launchAndWatch(const std::shared_ptr<Run>& run, quint16 localPort, const QStringList& args)
{

    // argv and envp for the child.
    qx::ExecTexts argStore = qx::execArguments(run->options.sshProgram, args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QX_AUTH_SOCKET"));
    env.remove(QStringLiteral("QX_AUTH_TOKEN"));
    env.insert(QStringLiteral("SSH_ASKPASS"), agentProgram(run->options));
    env.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
    qx::ExecTexts envStore;
    for (const QString& e : env.toStringList())
        envStore.append(e.toLocal8Bit());
    for (const QString& e : AuthController::agentEnvironment())
        envStore.append(e.toLocal8Bit());
    char** const argv = argStore.pointers();
    char** const envp = envStore.pointers();

    // Standard input: a pipe never written, so that the remote "cat -" keeps the session open. Standard
    // error: ssh's diagnostics.
    int inPipe[2], errPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0)
        return EMFILE;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return EMFILE;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // A session of its own: no terminal to read a password from, only the askpass program.
    const qx::OwnSessionSpawnAttributes attributes;

    pid_t pid = 0;
    int spawnError = 0;
    {
        std::lock_guard guard(m_status);
        if (run->cancelled) {
            spawnError = ECANCELED;
        } else {
            spawnError = ::posix_spawn(&pid, argv[0], &actions, attributes.get(), argv, envp);
            if (spawnError == 0) {
                run->pid = pid;
                run->port = localPort;
            }
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(errPipe[1]);
    if (spawnError != 0) {
        ::close(inPipe[1]);
        ::close(errPipe[0]);
        return spawnError;
    }

    // Read ssh's diagnostics until it has ended.
    int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    const int errFd = errPipe[0];
    bool errOpen = true;
    bool reading = true;
    QByteArray partial;
    auto takeLines = [&](bool all) {
        qsizetype nl;
        while (reading && (nl = partial.indexOf('\n')) >= 0) {
            const QByteArray line = partial.left(nl);
            partial.remove(0, nl + 1);
            std::lock_guard guard(m_status);
            reading = stdErrReader(*run, line);
        }
        if (reading && all && !partial.isEmpty()) {
            std::lock_guard guard(m_status);
            reading = stdErrReader(*run, partial);
        }
        if (!reading || all || partial.size() > 65536)
            partial.clear();
    };
    auto exited = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    };
    char buffer[4096];
    for (;;) {
        pollfd fds[2];
        nfds_t n = 0;
        if (errOpen)
            fds[n++] = {errFd, POLLIN, 0};
        if (pidfd >= 0)
            fds[n++] = {pidfd, POLLIN, 0};
        const int timeout = (pidfd >= 0) ? -1 : 100;
        if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
            // Watching fails: stop ssh, so that reaping it below (under m_status) cannot wait for ever.
            std::lock_guard guard(m_status);
            terminate(*run, SIGKILL, false);
            break;
        }
        if (errOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::read(errFd, buffer, sizeof buffer);
            if (got > 0) {
                partial.append(buffer, got);
                takeLines(false);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                errOpen = false;
            }
        }
        if (exited())
            break;
    }
    // What ssh wrote before it ended (a child of ssh may still hold the pipe: read without waiting).
    ::fcntl(errFd, F_SETFL, ::fcntl(errFd, F_GETFL) | O_NONBLOCK);
    while (errOpen) {
        const ssize_t got = ::read(errFd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        partial.append(buffer, got);
    }
    takeLines(true);
    if (pidfd >= 0)
        ::close(pidfd);
    ::close(errFd);
    ::close(inPipe[1]);

    std::lock_guard guard(m_status);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run->pid = 0;
    return 0;
}

// ---- the controller ----

namespace {

// Runs `work` off the main thread. Called on the main thread, the main loop goes on while it runs (the
// password panel is served there) and the call returns with its result.
template <typename Work> auto offMainThread(Work work) -> decltype(work())
{
    if (!qx::isMainThread())
        return work();
    using Result = decltype(work());
    std::optional<Result> result;
    QEventLoop loop;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result.emplace(work());
        done = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    if (!done)
        loop.exec();
    worker.join();
    return std::move(*result);
}

QVariantMap tunnelProperties(const QString& user, const QString& gateway, const QString& destination,
                             int destPort, int port, int locPort)
{
    return {{QStringLiteral("user"), user},
            {QStringLiteral("gateway"), gateway},
            {QStringLiteral("destination"), destination},
            {QStringLiteral("destPort"), destPort},
            {QStringLiteral("port"), port},
            {QStringLiteral("locPort"), locPort}};
}

} // namespace

namespace {

// What the library layer asks before it connects: the settings for the database tunnel.
std::optional<QVariantMap> validateForLibrary(sshTunnelController* controller, const QVariantMap& settings)
{
    if (!controller)
        return settings;
    return controller->dbValidate(settings);
}

} // namespace

sshTunnelController::sshTunnelController(QObject* parent)
    : QObject(parent), qxsTunnel(std::make_unique<sshTunnel>()), dbTunnel(std::make_unique<sshTunnel>())
{
    static std::once_flag installed;
    std::call_once(installed, [] { QxLibrary::setTunnelValidator(&validateForLibrary); });
}

sshTunnelController::~sshTunnelController()
{
    shutdown();
}

void sshTunnelController::setOptions(const sshTunnelOptions& options)
{
    std::lock_guard guard(m_optionsLock);
    m_options = options;
    qxsTunnel->setOptions(options);
    dbTunnel->setOptions(options);
}

void sshTunnelController::shutdown()
{
    qxsTunnel->closeTunnel();
    dbTunnel->closeTunnel();
}

void sshTunnelController::closeIfRunning(sshTunnel& tunnel)
{
    if (!tunnel.getProperties().isEmpty())
        tunnel.closeTunnel();
}

quint16 sshTunnelController::useTunnel(sshTunnel& tunnel, const QVariantMap& wanted)
{
    const QVariantMap running = tunnel.getProperties();
    if (!running.isEmpty()) {
        if (running == wanted)
            return tunnel.getAssignedPort();
        tunnel.closeTunnel();
    }
    return tunnel.openTunnelToGateway(wanted);
}

int sshTunnelController::validate()
{
    return offMainThread([this] { return validateHere(); });
}

std::optional<QVariantMap> sshTunnelController::dbValidate(const QVariantMap& settings)
{
    return offMainThread([this, &settings] { return dbValidateHere(settings); });
}

namespace {

// How long a caller waits for the other tunnel user before it gives up: an opening and a close.
std::chrono::milliseconds accessWait(const sshTunnelOptions& o)
{
    return std::chrono::milliseconds(qint64(o.openTimeoutMs) + 3 * qint64(o.closeTimeoutMs) + 1000);
}

// The gateway preferences that both tunnels go through.
struct GatewayPreferences {
    bool remote;
    QString address; // the server's host
    QString gateway;
    int sshPort;
    QString user;
    int locPort;

    static GatewayPreferences read()
    {
        namespace Preferences = qx::Preferences;
        return {Preferences::boolValue(QStringLiteral("serverRemote")),
                Preferences::stringValue(QStringLiteral("serverAddress")),
                Preferences::stringValue(QStringLiteral("sshGateway")),
                Preferences::intValue(QStringLiteral("sshPort")),
                Preferences::stringValue(QStringLiteral("sshUser")),
                Preferences::intValue(QStringLiteral("sshLocPort"))};
    }
    // A tunnel is wanted and the gateway is named completely.
    bool wanted() const { return remote && !gateway.isEmpty() && sshPort > 0 && !user.isEmpty(); }
};

} // namespace

bool sshTunnelController::takeAccess(sshTunnel& tunnel, std::unique_lock<std::timed_mutex>& controllerLock,
                                     std::unique_lock<std::timed_mutex>& tunnelLock)
{
    sshTunnelOptions options;
    {
        std::lock_guard guard(m_optionsLock);
        options = m_options;
    }
    const auto wait = accessWait(options);
    controllerLock = std::unique_lock(access, wait);
    if (!controllerLock.owns_lock())
        return false;
    tunnelLock = std::unique_lock(tunnel.getAccess(), wait);
    return tunnelLock.owns_lock();
}

int sshTunnelController::validateHere()
{
    std::unique_lock<std::timed_mutex> controllerLock, tunnelLock;
    if (!takeAccess(*qxsTunnel, controllerLock, tunnelLock))
        return 0;

    const GatewayPreferences g = GatewayPreferences::read();
    const int serverPort = qx::Preferences::intValue(QStringLiteral("serverPort"));
    if (g.wanted() && !g.address.isEmpty() && serverPort > 0)
        return useTunnel(*qxsTunnel,
                         tunnelProperties(g.user, g.gateway, g.address, serverPort, g.sshPort, g.locPort));
    closeIfRunning(*qxsTunnel);
    return -1;
}

std::optional<QVariantMap> sshTunnelController::dbValidateHere(const QVariantMap& settings)
{
    std::unique_lock<std::timed_mutex> controllerLock, tunnelLock;
    if (!takeAccess(*dbTunnel, controllerLock, tunnelLock))
        return std::nullopt;

    QVariantMap result = settings;
    const GatewayPreferences g = GatewayPreferences::read();
    const QString dbServer = settings.value(QStringLiteral("db_server")).toString();
    // The integer value of "db_port", read from the front as the server writes it.
    const qint64 dbPortValue = qx::intValueOf(settings.value(QStringLiteral("db_port")));
    int dbPort = int(std::clamp<qint64>(dbPortValue, -1, 65536));
    if (dbPort == 0) {
        const QString type = settings.value(QStringLiteral("db_type")).toString();
        if (type == QLatin1String("mysql"))
            dbPort = 3306;
        else if (type == QLatin1String("postgresql") || type == QLatin1String("pgsql"))
            dbPort = 5432;
    }
    if (!g.wanted() || dbServer.isEmpty() || dbPort <= 0) {
        closeIfRunning(*dbTunnel);
        return result;
    }
    const QString destination =
        (dbServer == QLatin1String("localhost") || dbServer == QLatin1String("127.0.0.1")) ? g.address
                                                                                           : dbServer;
    const int locPort = g.locPort != 0 ? g.locPort + 1 : 0;
    const quint16 port =
        useTunnel(*dbTunnel, tunnelProperties(g.user, g.gateway, destination, dbPort, g.sshPort, locPort));
    if (port == 0)
        return std::nullopt;
    result.insert(QStringLiteral("db_server"), QStringLiteral("127.0.0.1"));
    result.insert(QStringLiteral("db_port"), QString::number(port));
    return result;
}
