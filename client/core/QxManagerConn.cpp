/*
 * Delivers one request to a local socket and, when nobody listens there, starts the program and
 * tries again. openItemInQxManager() runs openItemInQxManagerHere() on a thread of its own; that
 * one drives lookUpAndSend() for each attempt and a StartedManager for the waits in between. Only
 * a look-up that finds no listener leads to a start or another try; a refusal is final. What
 * happened is gathered in an Outcome, whose problem() text goes to the report or the log. The
 * static payload makers may wait for the library and the tunnel before anything is sent.
 */
#include "client/core/QxManagerConn.h"

#include "client/core/AuthController.h"
#include "client/core/ChildProcess.h"
#include "client/core/database.h"
#include "client/core/sshTunnel.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStandardPaths>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// NotFound means that no connection was made, so trying again is harmless. Refused covers
// everything that goes wrong after connecting, when the request may already have arrived and a
// second one could open the items twice.
enum class Lookup { NotFound, Taken, Refused };

// One look-up of QxManager and, when found, the request.
Lookup lookUpAndSend(const QString& path, const QByteArray& request, int replyTimeoutMs)
{
    if (path.isEmpty())
        return Lookup::NotFound;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(2000))
        return Lookup::NotFound;
    // The payload carries the database password: only a QxManager of this user may have it.
    if (!qx::peerIsSameUser(socket.socketDescriptor())) {
        socket.abort();
        return Lookup::Refused;
    }
    socket.write(request);
    if (!socket.waitForBytesWritten(replyTimeoutMs))
        return Lookup::Refused;
    // The answer may come in pieces, so reading goes on until a whole line is there. The timeout
    // applies to each wait, not to the whole answer, and more than 64 KiB buffered after a wait
    // ends the attempt.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(replyTimeoutMs))
            return Lookup::Refused;
        if (socket.bytesAvailable() > 64 * 1024)
            return Lookup::Refused;
    }
    // An answer that is not a JSON object gives an empty object here, so "ok" reads as false and
    // the request counts as refused.
    const QJsonObject answer = QJsonDocument::fromJson(socket.readLine()).object();
    socket.disconnectFromServer();
    return answer.value(QStringLiteral("ok")).toBool() ? Lookup::Taken : Lookup::Refused;
}

// The started QxManager: a child of this program in a session of its own, so that this program learns
// when it ends at once, and the manager outlives the request all the same.
class StartedManager {
public:
    // Starts the program; false when it cannot be started (missing, not executable).
    bool start(const QString& program, const QStringList& arguments)
    {
        qx::ExecTexts args = qx::execArguments(program, arguments);
        char** const argv = args.pointers();

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child gets an empty standard input instead of sharing this program's.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const qx::OwnSessionSpawnAttributes attributes;
        // The C library reports a program that cannot be executed as the spawn's error. A bare name is
        // looked for on the PATH.
        const int error = ::posix_spawnp(&m_pid, argv[0], &actions, attributes.get(), argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // After a failed spawn the pid has no defined value; 0 keeps waitAndCheckFailed() and the
        // destructor from waiting for a process that is not ours.
        if (error != 0)
            m_pid = 0;
        return m_pid > 0;
    }

    // Waits `interval`, or less when the manager ends meanwhile; true when it has ended in failure.
    bool waitAndCheckFailed(std::chrono::milliseconds interval)
    {
        // The deadline is fixed once, so the time spent in polls does not lengthen the interval.
        const auto until = std::chrono::steady_clock::now() + interval;
        for (;;) {
            if (m_pid > 0) {
                int status = 0;
                const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
                if (got == m_pid) {
                    // Once reaped, the pid may be given to another process, so it is forgotten at
                    // once. Later calls then just sleep out their interval.
                    m_pid = 0;
                    // Status 0: it handed the work on (to a QxManager that runs already, say); keep looking.
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                        return true;
                } else if (got < 0 && errno == ECHILD) {
                    m_pid = 0; // reaped elsewhere: how it ended is unknown; keep looking
                }
            }
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return false;
            // Sleeps 20 ms at a time, or what is left if that is less: with 5 ms to go it sleeps
            // 5.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kPoll));
        }
    }

    // A manager that still runs is reaped when it ends, by a thread that waits for it.
    ~StartedManager()
    {
        // The thread takes the pid by value because this object is gone by the time the wait ends.
        // Without the wait, an ended manager would stay a zombie while this program runs.
        if (m_pid > 0)
            std::thread([pid = m_pid] { ::waitpid(pid, nullptr, 0); }).detach();
    }

private:
    static constexpr std::chrono::milliseconds kPoll{20};
    // The child still to be reaped; 0 when there is none.
    pid_t m_pid = 0;
};

} // namespace

QString QxManagerConn::defaultSocketPath()
{
    // Without a service folder the path stays empty, which lookUpAndSend() answers with NotFound
    // without connecting.
    const QString folder = qx::userServiceFolder();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/QxManagerConnection");
}

QString QxManagerConn::defaultProgram()
{
    const QString sibling = QCoreApplication::applicationDirPath() + QStringLiteral("/QxManager");
    if (QFileInfo(sibling).isExecutable())
        return sibling;
    return QStandardPaths::findExecutable(QStringLiteral("QxManager"));
}

QxManagerConn::Outcome QxManagerConn::openItemInQxManagerHere(const QVariantMap& payload) const
{
    Outcome outcome;
    const QString path = m_options.socketPath.isEmpty() ? defaultSocketPath() : m_options.socketPath;
    QJsonObject message{{QStringLiteral("openItem"), QJsonObject::fromVariantMap(payload)}};
    // Compact JSON contains no line breaks, so the added newline is the only one and marks the end
    // of the request.
    QByteArray request = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';

    auto attempt = [&] {
        ++outcome.lookups;
        return lookUpAndSend(path, request, m_options.replyTimeoutMs);
    };
    Lookup found = attempt();
    if (found == Lookup::NotFound) {
        const QString program = m_options.program.isEmpty() ? defaultProgram() : m_options.program;
        StartedManager manager;
        outcome.program = program;
        outcome.launched = !program.isEmpty() && manager.start(program, m_options.arguments);
        outcome.noProgram = program.isEmpty();
        outcome.startFailed = !program.isEmpty() && !outcome.launched;
        // Looks first and waits afterwards, so a manager that listens quickly is found without a
        // full interval. With the defaults, a manager that never listens costs nine look-ups, the
        // first one included, and eight waits of two seconds.
        for (int i = 0; outcome.launched && i < m_options.lookups; ++i) {
            found = attempt();
            if (found != Lookup::NotFound)
                break;
            // A manager that fails to start will not come: no more look-ups.
            if (manager.waitAndCheckFailed(std::chrono::milliseconds(qMax(0, m_options.retryIntervalMs)))) {
                outcome.launchFailed = true;
                break;
            }
        }
    }
    // Overwrites the buffer that holds the password. This has to come after the last attempt, as
    // each attempt sends these same bytes.
    request.fill('\0');
    // At most one of the two is set; both stay false when no look-up found a listener.
    outcome.taken = found == Lookup::Taken;
    outcome.refused = found == Lookup::Refused;
    if (!outcome.taken) {
        if (m_options.report)
            m_options.report(outcome.problem());
        else
            qWarning("%s", qPrintable(outcome.problem()));
    }
    return outcome;
}

QString QxManagerConn::Outcome::problem() const
{
    if (taken)
        return {};
    if (refused)
        return QStringLiteral("Get Info: the library manager QxManager did not take the request; nothing was "
                              "opened.");
    if (noProgram)
        return QStringLiteral(
            "Get Info: the library manager QxManager is not running and was not found beside "
            "QxStudio or on the PATH; nothing was opened.");
    if (startFailed)
        return QStringLiteral("Get Info: the library manager could not be started (%1); nothing was opened.")
            .arg(program);
    if (launchFailed)
        return QStringLiteral("Get Info: the library manager (%1) ended as it started; nothing was opened.")
            .arg(program);
    // Left over for a manager that was started and did not fail, but was not found by any look-up.
    return QStringLiteral("Get Info: the library manager QxManager did not answer; nothing was opened.");
}

std::function<void(const QString& line)> QxManagerConn::consoleReport(const QObject* session)
{
    // The sender is wrapped here, when the report is made; the report itself runs later on the
    // request's thread and uses only its copy.
    const QVariant from = qx::objectVariant(session);
    return [from](const QString& line) {
        qx::NotificationCenter::defaultCenter().post(QStringLiteral("sessionResponseRecd"), from,
                                                     {{QStringLiteral("Value"), line + u'\n'}});
    };
}

std::shared_future<QxManagerConn::Outcome>
QxManagerConn::openItemInQxManager(const QVariantMap& payload) const
{
    // The task holds copies of this object and the payload, since the detached thread may outlive
    // both. A future from a packaged task, unlike one from std::async, does not block when
    // dropped, so callers may ignore the result.
    std::packaged_task<Outcome()> task(
        [self = *this, payload] { return self.openItemInQxManagerHere(payload); });
    std::shared_future<Outcome> result = task.get_future().share();
    std::thread(std::move(task)).detach();
    return result;
}

QVariantMap QxManagerConn::itemsPayload(const QStringList& ids, const QVariantMap& settings,
                                        sshTunnelController* tunnel, const QString& fingerprint)
{
    std::optional<QVariantMap> handOn;
    if (tunnel)
        handOn = tunnel->dbValidate(settings);
    if (!handOn)
        handOn = settings;
    return {{QStringLiteral("IDs"), ids},
            {QStringLiteral("Settings"), *handOn},
            {QStringLiteral("Fingerprint"), fingerprint}};
}

std::optional<QVariantMap> QxManagerConn::libraryItemsPayload(const QStringList& ids,
                                                              const QVariantMap& settings,
                                                              sshTunnelController* tunnel,
                                                              const std::atomic_bool* stop)
{
    std::optional<QString> fingerprint;
    {
        // The block ends the library object's life before itemsPayload() turns to the tunnel
        // again.
        QxLibrary library(settings, tunnel);
        fingerprint = library.getLibInfoForProperty(QStringLiteral("Fingerprint"));
    }
    // The stop flag is read after the library's answer, the slow part, so a request cancelled
    // during that wait gives no payload.
    if (!fingerprint || (stop && *stop))
        return std::nullopt;
    return itemsPayload(ids, settings, tunnel, *fingerprint);
}

std::optional<QVariantMap> QxManagerConn::openLibraryItems(const QStringList& ids,
                                                           const QVariantMap& settings,
                                                           sshTunnelController* tunnel,
                                                           const Options& options,
                                                           const std::atomic_bool& stop)
{
    std::optional<QVariantMap> payload = libraryItemsPayload(ids, settings, tunnel, &stop);
    // The outcome is not passed on: a returned payload means that sending was tried, and a failure
    // shows only through the options' report or the log.
    if (payload)
        QxManagerConn(options).openItemInQxManagerHere(*payload);
    return payload;
}
