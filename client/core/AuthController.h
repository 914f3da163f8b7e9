#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace qx {

// Local services of this program (the password service, the library manager link) live as sockets in a
// folder that only this user can enter: $XDG_RUNTIME_DIR/qxstudio when the runtime folder is private,
// else /tmp/qxstudio-<uid>. The folder is created with mode 0700 and refused when it is a link, belongs
// to someone else or is open to others. Empty when no such folder can be had.
QString userServiceFolder();

// The user id of the process at the other end of a connected local socket, or -1 when unknown.
long long peerUserId(qintptr socketDescriptor);
// True when the peer of the socket runs as this process's user.
bool peerIsSameUser(qintptr socketDescriptor);
// The id of the process at the other end of a connected local socket, as the kernel recorded it when
// that process connected; -1 when unknown.
long long peerProcessId(qintptr socketDescriptor);
// The parent of a running process (from /proc); -1 when it cannot be read.
long long parentProcessId(long long pid);

} // namespace qx

// The operator's side of a password prompt: the password panel (AuthPanel in the interface layer), or
// a scripted stand-in in tests. Called on the main thread.
class AuthPrompter {
public:
    using Answer = std::function<void(bool ok, const QString& password)>;
    virtual ~AuthPrompter() = default;
    // Shows the prompt with an empty password field. `answer` is called once: ok with the typed text, or
    // not ok when the operator cancelled. It may be called later, from the main loop.
    virtual void askPassword(const QString& prompt, Answer answer) = 0;
    // The prompt shown last is no longer wanted (the tunnel opening that asked has ended): close it
    // without calling its answer.
    virtual void withdrawPrompt() = 0;
};

// The password service for ssh's askpass program (authAgent). It listens on a socket in the user's
// service folder; a request is answered only when
//   - its peer runs as this user,
//   - it carries the random token that this service hands to ssh (and through it to authAgent) in the
//     environment, and
//   - a tunnel is being opened ("enableAuthRequest" ... "disableAuthRequest").
// The last prompt answered with OK is remembered with its answer (`sshAuthPrompt`, `sshAuthResult`), so
// that the database tunnel right after the server tunnel does not ask again. The remembered answer is
// handed once to each ssh process, and dropped when ssh reports that authentication failed
// ("tunnelAuthFailed"), when the same ssh process asks the same prompt a second time (it refused the
// answer), and at quit (`clearCache`). Which ssh process asks is learnt from the kernel, never from the
// request: the parent of the askpass process at the other end of the socket (SO_PEERCRED).
//
// Wire format (one JSON object per line): request {"token", "prompt"} (a "session" member, which the
// askpass program still sends for services of older versions, is ignored); answer {"ok": bool, "password":
// text, "cancelled": bool}: ok with the operator's answer; not ok and cancelled when the operator cancelled
// (ssh then gets the empty answer); not ok alone when the request was refused.
//
// Lives on the main thread. One service per program; agentEnvironment() reads the live one.
class AuthController : public QObject {
    Q_OBJECT
public:
    explicit AuthController(QObject* parent = nullptr);
    ~AuthController() override;

    // Starts listening and observing "enableAuthRequest", "disableAuthRequest" and "tunnelAuthFailed".
    // False when no private service folder or socket could be had (tunnels then open without prompts).
    bool start();
    bool isListening() const;
    QString socketPath() const { return m_socketPath; }

    // The panel; not owned. Without one, every prompt is answered as cancelled.
    void setPrompter(AuthPrompter* prompter) { m_prompter = prompter; }

    // "SSH_ASKPASS"-side variables for ssh's environment ("QX_AUTH_SOCKET=...", "QX_AUTH_TOKEN=..."),
    // taken from the live service; empty when none listens. Any thread.
    static QStringList agentEnvironment();

    // Counted, so that two tunnels opening at once keep the service open until both are done. Any thread.
    void enableAuthRequest();
    void disableAuthRequest();
    bool isAnswering() const { return m_enabled.load() > 0; }

    // Answers one askpass prompt of the ssh process `session` (0 or less: unknown, never answered from
    // memory); `reply` gets the outcome. Main thread.
    void tunnelAuthRequest(const QString& prompt, qint64 session, AuthPrompter::Answer reply);

    // Forgets the remembered prompt and answer. Any thread.
    void forgetAnswer();
    void clearCache() { forgetAnswer(); }
    bool hasRememberedAnswer() const;

private:
    struct Pending {
        QString prompt;
        qint64 session = 0;
        AuthPrompter::Answer reply;
    };
    void newConnection();
    void readRequest(QLocalSocket* socket);
    void askNext();
    void withdrawAll();
    // Under m_cacheLock. The remembered answer when it is for this prompt and the ssh process `session`
    // has not had it yet (which it then has).
    std::optional<QString> rememberedAnswerLocked(const QString& prompt, qint64 session);
    void forgetAnswerLocked(); // under m_cacheLock

    QLocalServer* m_server = nullptr;
    QString m_socketPath;
    QByteArray m_token;
    AuthPrompter* m_prompter = nullptr;
    std::atomic<int> m_enabled{0};

    mutable std::mutex m_cacheLock;
    QString sshAuthPrompt;
    QString sshAuthResult;
    bool m_hasAnswer = false;
    QSet<qint64> m_servedSessions; // ssh processes that already got the remembered answer

    std::deque<Pending> m_pending; // main thread only; the front one is on the panel while m_asking
    bool m_asking = false;
    quint64 m_askSerial = 0;
};
