#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

// How tunnels run ssh. The defaults are the program's; tests point them at their own ssh configuration
// and at the authAgent of the build.
struct sshTunnelOptions {
    QString sshProgram = QStringLiteral("/usr/bin/ssh");
    // The askpass program; empty: "authAgent" in the program's own folder.
    QString agentPath;
    // More ssh options, placed before the destination (for example {"-F", configFile}).
    QStringList extraOptions;
    // ssh's own limit for reaching the gateway (ConnectTimeout).
    int connectTimeoutSeconds = 15;
    // The whole opening, the operator's typing of a password included; ssh is stopped after it.
    int openTimeoutMs = 120000;
    // How long a closed tunnel's ssh gets to end before it is killed.
    int closeTimeoutMs = 5000;
};

// One SSH tunnel: an ssh child process that forwards a local port through a gateway to a destination.
//
// Properties (equal properties = the same tunnel): "user", "gateway", "destination" (texts), "destPort",
// "port" (the gateway's ssh port), "locPort" (0: the first free port from 1024) (numbers).
//
// Each ssh process has a thread of its own that reads ssh's diagnostics ("-v") to learn when the tunnel is
// up or why it failed. When ssh ends without having been closed here, "tunnelAlert" is posted (object:
// this tunnel; "Value": the cause) for the interface to show; an authentication failure also posts
// "tunnelAuthFailed", so that the password service forgets a refused answer.
class sshTunnel : public QObject {
    Q_OBJECT
public:
    explicit sshTunnel(const sshTunnelOptions& options = {}, QObject* parent = nullptr);
    ~sshTunnel() override;

    void setOptions(const sshTunnelOptions& options);

    // Starts ssh and waits, at most openTimeoutMs, for the tunnel to come up: its local port, or 0 when it
    // could not be opened. Blocks; never call it on the main thread (the controller takes care of that).
    quint16 openTunnelToGateway(const QVariantMap& properties);
    // Stops a running ssh without an alert and waits (bounded) until it has ended and its port is free.
    void closeTunnel();
    // The properties of the tunnel that runs; empty when none runs.
    QVariantMap getProperties() const;
    quint16 getAssignedPort() const;
    // Held by the controller while it uses the tunnel.
    std::timed_mutex& getAccess() { return access; }

    // The first local TCP port from `base` on that can be bound (on 0.0.0.0); 0 when there is none.
    static quint16 findFreePortNumberFromBase(quint32 base);

    // ssh's argument list for these properties and local port; empty (with `error` set to the offending
    // key) when a property is missing, out of range, or could be taken for an option by ssh.
    static QStringList sshArguments(const QVariantMap& properties, quint16 localPort,
                                    const sshTunnelOptions& options, QString* error = nullptr);
    // True for a host or user name that is safe to hand to ssh: not empty, no leading "-", no blanks or
    // control characters, no ":" except inside a bracketed IPv6 address ("[::1]"), and for a user no "@".
    static bool isSafeHost(const QString& host);
    static bool isSafeUser(const QString& user);

    // The texts of the alerts.
    static const QString kAuthFailed;
    static const QString kBindFailed;
    static const QString kConnectionClosed;

private:
    struct Run;
    void tunnelThreadSelector(std::shared_ptr<Run> run);
    // Reacts to one line of ssh's diagnostics; false when reading should stop.
    bool stdErrReader(Run& run, const QByteArray& line);
    void tunnelAlert(const QString& text);
    int launchAndWatch(const std::shared_ptr<Run>& run, quint16 localPort, const QStringList& args);
    void terminate(Run& run, int signal, bool cancel = true);
    // The run's ssh has ended (or never started): no longer the running tunnel. Under m_status.
    void markEnded(Run& run);
    // The latest run while its ssh has been started and has not ended for good; else null. Under m_status.
    const Run* running() const;

    mutable std::mutex m_status; // guards everything below and every Run's state
    std::condition_variable m_statusChanged;
    std::shared_ptr<Run> m_run; // the latest ssh process, running or ended
    sshTunnelOptions m_options;

    std::timed_mutex access;
};

// The two tunnels of a session: one to the server's control port (`validate`), one to the library
// database (`dbValidate`). Both are made on first use and reuse a running tunnel whose properties are
// unchanged. The openings never run on the main thread: called there, the work runs on a worker while
// the main loop goes on (so the password panel can be answered), and the call returns when it is done.
class sshTunnelController : public QObject {
    Q_OBJECT
public:
    explicit sshTunnelController(QObject* parent = nullptr);
    ~sshTunnelController() override;

    void setOptions(const sshTunnelOptions& options);

    // The server tunnel from the preferences: its local port; 0 when it could not be opened; -1 when no
    // tunnel is wanted.
    int validate();
    // The database tunnel for these server settings: the settings to connect with (rewritten to
    // "127.0.0.1" and the tunnel's port when a tunnel is wanted), or none when it could not be opened.
    std::optional<QVariantMap> dbValidate(const QVariantMap& settings);
    // Closes both tunnels (at quit).
    void shutdown();

    sshTunnel* serverTunnel() { return qxsTunnel.get(); }
    sshTunnel* databaseTunnel() { return dbTunnel.get(); }

private:
    int validateHere();
    std::optional<QVariantMap> dbValidateHere(const QVariantMap& settings);
    // Takes the controller's access, then the tunnel's, each waited for at most an opening and a close;
    // false when either stays taken.
    bool takeAccess(sshTunnel& tunnel, std::unique_lock<std::timed_mutex>& controllerLock,
                    std::unique_lock<std::timed_mutex>& tunnelLock);
    quint16 useTunnel(sshTunnel& tunnel, const QVariantMap& wanted);
    void closeIfRunning(sshTunnel& tunnel);

    std::mutex m_optionsLock;
    sshTunnelOptions m_options;
    std::unique_ptr<sshTunnel> qxsTunnel;
    std::unique_ptr<sshTunnel> dbTunnel;
    std::timed_mutex access; // one validate or dbValidate at a time
};
