// SSH tunnels and the password service: ssh's command line and its checks, the askpass program against
// the password service, and whole tunnels against a real sshd that the suite starts on loopback with its
// own configuration, host key and test user (when running as root; with CI=true a missing piece fails).
#include "client/app/AuthPanel.h"
#include "client/core/AuthController.h"
#include "client/core/database.h"
#include "client/core/sshTunnel.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/support/AuthService.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using qxtest::waitFor;

#ifndef QX_AUTH_AGENT
#error "QX_AUTH_AGENT names the authAgent program of the build"
#endif

namespace {

const QString kAgent = QStringLiteral(QX_AUTH_AGENT);

// The values of the notifications of one name, from any thread.
class Recorder : public qxtest::NotificationRecorder {
public:
    using NotificationRecorder::NotificationRecorder;
    QStringList values() const
    {
        QStringList values;
        for (const qx::Notification& n : seen())
            values.push_back(n.value().toString());
        return values;
    }
    int count() const { return int(NotificationRecorder::count()); }
};

// The operator, scripted: answers each prompt with the next planned answer (a password, or cancel), or
// leaves it on the panel when nothing is planned.
class ScriptedOperator : public AuthPrompter {
public:
    struct Plan {
        bool ok;
        QString password;
    };
    void plan(bool ok, const QString& password = {}) { m_plans.push_back({ok, password}); }
    void always(bool ok, const QString& password)
    {
        m_always = true;
        m_alwaysPlan = {ok, password};
    }
    void askPassword(const QString& prompt, Answer answer) override
    {
        prompts << prompt;
        if (m_always) {
            // Answered from the main loop, as a person would.
            QTimer::singleShot(0, [answer, p = m_alwaysPlan] { answer(p.ok, p.password); });
            return;
        }
        if (m_plans.empty()) {
            m_waiting = answer;
            return;
        }
        const Plan p = m_plans.front();
        m_plans.pop_front();
        QTimer::singleShot(0, [answer, p] { answer(p.ok, p.password); });
    }
    void withdrawPrompt() override
    {
        ++withdrawn;
        m_waiting = nullptr;
    }

    QStringList prompts;
    int withdrawn = 0;

private:
    std::deque<Plan> m_plans;
    bool m_always = false;
    Plan m_alwaysPlan{false, {}};
    Answer m_waiting;
};

// One password service for the whole binary (as in the program).
AuthController& service()
{
    return qxtest::authService();
}

struct AgentResult {
    int exitCode = -1;
    QByteArray out;
};

// Runs authAgent as ssh would, while the main loop serves the password service.
AgentResult runAgent(const QString& prompt, const QStringList& environment)
{
    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QX_AUTH_SOCKET"));
    env.remove(QStringLiteral("QX_AUTH_TOKEN"));
    for (const QString& e : environment)
        env.insert(e.section(u'=', 0, 0), e.section(u'=', 1));
    agent.setProcessEnvironment(env);
    agent.start(kAgent, {prompt});
    if (!agent.waitForStarted(10000))
        return {};
    waitFor([&] { return agent.state() == QProcess::NotRunning; }, 30000);
    return {agent.exitStatus() == QProcess::NormalExit ? agent.exitCode() : -1,
            agent.readAllStandardOutput()};
}

// Asks the password service from this very process, as an askpass program would, but with a request
// that names its own "session"; on a thread, while the main loop serves the service. The answer line.
QJsonObject askFromThisProcess(const QStringList& environment, const QString& prompt, double session)
{
    const QByteArray path = environment.value(0).section(u'=', 1).toLocal8Bit();
    const QString token = environment.value(1).section(u'=', 1);
    std::atomic<bool> done{false};
    QByteArray reply;
    std::thread asker([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(), size_t(qMin<qsizetype>(path.size(), 100)));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const QJsonObject request{{"token", token}, {"prompt", prompt}, {"session", session}};
            const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
            if (::write(fd, line.constData(), size_t(line.size())) == ssize_t(line.size())) {
                char buf[4096];
                pollfd p{fd, POLLIN, 0};
                while (!reply.contains('\n') && ::poll(&p, 1, 30000) > 0) {
                    const ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    reply.append(buf, n);
                }
            }
        }
        if (fd >= 0)
            ::close(fd);
        done = true;
    });
    waitFor([&] { return done.load(); }, 60000);
    asker.join();
    return QJsonDocument::fromJson(reply.left(reply.indexOf('\n'))).object();
}

// A stand-in for ssh: writes `lines` to its standard error as ssh's "-v" would, then runs `then` (by
// default it stays, as ssh does while its tunnel is up). Its own process id goes to "<script>.pid".
QString fakeSsh(const QTemporaryDir& dir, const QString& name, const QStringList& lines,
                const QString& then = QStringLiteral("exec sleep 60"))
{
    const QString path = dir.filePath(name);
    QString script = QStringLiteral("#!/bin/sh\necho $$ > '%1.pid'\n").arg(path);
    for (QString line : lines)
        script += QStringLiteral("printf '%s\\n' '%1' >&2\n").arg(line.replace("'", "'\\''"));
    script += then + u'\n';
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(script.toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QVariantMap someTunnel(quint16 localPort)
{
    return {{"user", "radio"}, {"gateway", "gw.example.org"}, {"destination", "db"}, {"destPort", 5432},
            {"port", 22},      {"locPort", localPort}};
}

quint16 someFreePort()
{
    return sshTunnel::findFreePortNumberFromBase(30000 + QRandomGenerator::global()->bounded(20000));
}

} // namespace

// ---- ssh's command line ----

TEST(SshArguments, CommandLineInOrder)
{
    sshTunnelOptions options;
    options.connectTimeoutSeconds = 7;
    options.extraOptions = {QStringLiteral("-F"), QStringLiteral("/tmp/cfg")};
    const QVariantMap p{{"user", "radio"},
                        {"gateway", "gw.example.org"},
                        {"destination", "10.0.0.5"},
                        {"destPort", 5010},
                        {"port", 2222},
                        {"locPort", 0}};
    EXPECT_EQ(sshTunnel::sshArguments(p, 3456, options),
              QStringList({"-2", "-v", "-o", "ServerAliveInterval=30", "-o", "ExitOnForwardFailure=yes", "-o",
                           "ConnectTimeout=7", "-F", "/tmp/cfg", "-p", "2222", "-L", "3456:10.0.0.5:5010",
                           "radio@gw.example.org", "cat", "-"}));

    // IPv6: bracketed in the forwarding, bare after "@".
    QVariantMap v6 = p;
    v6["gateway"] = "[fe80::1]";
    v6["destination"] = "[::1]";
    const QStringList args = sshTunnel::sshArguments(v6, 3456, {});
    EXPECT_TRUE(args.contains("3456:[::1]:5010"));
    EXPECT_TRUE(args.contains("radio@fe80::1"));
}

TEST(SshArguments, RefusesWhatSshCouldTakeForAnOption)
{
    const QVariantMap good{{"user", "radio"},  {"gateway", "gw"}, {"destination", "db"},
                           {"destPort", 5010}, {"port", 22},      {"locPort", 0}};
    struct Case {
        const char* key;
        QVariant value;
    };
    const std::vector<Case> cases = {
        {"user", "-oProxyCommand=touch /tmp/x"},
        {"user", "ra dio"},
        {"user", "radio@other"},
        {"user", ""},
        {"gateway", "-oProxyCommand=x"},
        {"gateway", "gw\tx"},
        {"gateway", "gw:22"},
        {"gateway", "::1"},
        {"gateway", "[not-an-address]"},
        {"gateway", "user@gw"},
        {"destination", "-R"},
        {"destination", "db:5432"},
        {"destination", "db\nx"},
        {"destination", QString()},
        {"port", 0},
        {"port", 70000},
        {"destPort", -1},
        {"destPort", "abc"},
    };
    for (const Case& c : cases) {
        QVariantMap p = good;
        p[c.key] = c.value;
        QString error;
        EXPECT_TRUE(sshTunnel::sshArguments(p, 3456, {}, &error).isEmpty())
            << c.key << " " << c.value.toString().toStdString();
        EXPECT_EQ(error, QString::fromLatin1(c.key));
    }
    EXPECT_FALSE(sshTunnel::sshArguments(good, 3456, {}).isEmpty());
}

TEST(SshTunnelPorts, FreePortSkipsPortsInUse)
{
    QTcpServer held;
    ASSERT_TRUE(held.listen(QHostAddress::AnyIPv4, 0));
    const quint16 busy = held.serverPort();
    const quint16 found = sshTunnel::findFreePortNumberFromBase(busy);
    EXPECT_GT(found, busy);
    EXPECT_EQ(sshTunnel::findFreePortNumberFromBase(65536), 0);
}

TEST(SshTunnelController, NoTunnelWantedLeavesSettingsAsTheyAre)
{
    using qx::Preferences::setValue;
    setValue("serverRemote", false);
    setValue("serverAddress", "10.1.1.1");
    setValue("serverPort", 5010);
    setValue("sshGateway", "gw");
    setValue("sshPort", 22);
    setValue("sshUser", "radio");
    sshTunnelController controller;
    EXPECT_EQ(controller.validate(), -1);
    const QVariantMap settings{{"db_type", "mysql"}, {"db_server", "localhost"}, {"db_name", "lib"}};
    EXPECT_EQ(controller.dbValidate(settings), std::optional<QVariantMap>(settings));

    // Remote, but an empty user: still none.
    setValue("serverRemote", true);
    setValue("sshUser", "");
    EXPECT_EQ(controller.validate(), -1);
    EXPECT_EQ(controller.dbValidate(settings), std::optional<QVariantMap>(settings));
    // A settings dictionary without a database server or port needs no tunnel either.
    setValue("sshUser", "radio");
    const QVariantMap sqlite{{"db_type", "sqlite3"}, {"db_name", "lib"}};
    EXPECT_EQ(controller.dbValidate(sqlite), std::optional<QVariantMap>(sqlite));
    qx::Preferences::remove("serverRemote");
}

TEST(SshTunnelController, UnsafeSettingsOpenNothing)
{
    using qx::Preferences::setValue;
    setValue("serverRemote", true);
    setValue("serverAddress", "10.1.1.1");
    setValue("serverPort", 5010);
    setValue("sshGateway", "-oProxyCommand=touch /tmp/qx-should-not-exist");
    setValue("sshPort", 22);
    setValue("sshUser", "radio");
    setValue("sshLocPort", 0);
    Recorder alerts("tunnelAlert");
    Recorder openings("enableAuthRequest");
    sshTunnelController controller;
    EXPECT_EQ(controller.validate(), 0);
    EXPECT_EQ(alerts.values(), QStringList{"Invalid tunnel setting: gateway."});
    EXPECT_FALSE(QFile::exists("/tmp/qx-should-not-exist"));
    qx::Preferences::remove("serverRemote");
    qx::Preferences::remove("sshGateway");
}

// ---- the password service and authAgent ----

class PasswordService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service().isListening());
        service().forgetAnswer();
        service().setPrompter(&op);
    }
    void TearDown() override
    {
        while (service().isAnswering())
            service().disableAuthRequest();
        service().setPrompter(nullptr);
        service().forgetAnswer();
    }
    ScriptedOperator op;
};

TEST_F(PasswordService, SocketIsPrivateToThisUser)
{
    const QFileInfo socket(service().socketPath());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(socket.absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(socket.absoluteFilePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // A runtime folder open to others is not used.
    QTemporaryDir open;
    ::chmod(QFile::encodeName(open.path()).constData(), 0755);
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open.path()));
    EXPECT_FALSE(qx::userServiceFolder().startsWith(open.path()));
    ::chmod(QFile::encodeName(open.path()).constData(), 0700);
    EXPECT_EQ(qx::userServiceFolder(), open.path() + "/qxstudio");
    if (saved.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", saved);
}

TEST_F(PasswordService, AnswersOnlyWithTheTokenAndWhileATunnelOpens)
{
    const QStringList env = AuthController::agentEnvironment();
    ASSERT_EQ(env.size(), 2);
    op.always(true, "pw");

    // Not opening a tunnel: refused, the operator is not asked.
    EXPECT_EQ(runAgent("Password:", env).exitCode, 1);
    EXPECT_TRUE(op.prompts.isEmpty());

    qx::NotificationCenter::defaultCenter().post("enableAuthRequest");
    QStringList forged = env;
    forged[1] = "QX_AUTH_TOKEN=" + QString(64, u'0');
    EXPECT_EQ(runAgent("Password:", forged).exitCode, 1);
    EXPECT_EQ(runAgent("Password:", {env[0]}).exitCode, 1);
    EXPECT_TRUE(op.prompts.isEmpty());

    const AgentResult ok = runAgent("Password:", env);
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_EQ(ok.out, "pw\n");
    EXPECT_EQ(op.prompts, QStringList{"Password:"});

    qx::NotificationCenter::defaultCenter().post("disableAuthRequest");
    EXPECT_EQ(runAgent("Other:", env).exitCode, 1);
}

TEST_F(PasswordService, RemembersTheLastAnswerUntilItFails)
{
    service().enableAuthRequest();
    std::vector<std::pair<bool, QString>> got;
    auto reply = [&](bool ok, const QString& pw) { got.emplace_back(ok, pw); };

    // Cancel remembers nothing: the next identical prompt asks again.
    op.plan(false);
    service().tunnelAuthRequest("p:", 100, reply);
    ASSERT_TRUE(waitFor([&] { return got.size() == 1; }));
    EXPECT_EQ(got[0], std::make_pair(false, QString()));

    op.plan(true, "secret");
    service().tunnelAuthRequest("p:", 100, reply);
    ASSERT_TRUE(waitFor([&] { return got.size() == 2; }));
    EXPECT_EQ(got[1], std::make_pair(true, QString("secret")));
    EXPECT_EQ(op.prompts.size(), 2);

    // Another ssh process (the database tunnel) gets it without the panel.
    service().tunnelAuthRequest("p:", 200, reply);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], std::make_pair(true, QString("secret")));
    EXPECT_EQ(op.prompts.size(), 2);

    // A different prompt asks.
    op.plan(true, "other");
    service().tunnelAuthRequest("q:", 200, reply);
    ASSERT_TRUE(waitFor([&] { return got.size() == 4; }));
    EXPECT_EQ(op.prompts.size(), 3);

    // The same ssh process asking the same prompt again refused the answer: the operator is asked.
    op.plan(true, "second");
    service().tunnelAuthRequest("q:", 200, reply);
    ASSERT_TRUE(waitFor([&] { return got.size() == 5; }));
    EXPECT_EQ(got[4].second, "second");
    EXPECT_EQ(op.prompts.size(), 4);

    // An authentication failure forgets the answer.
    EXPECT_TRUE(service().hasRememberedAnswer());
    qx::NotificationCenter::defaultCenter().post("tunnelAuthFailed");
    EXPECT_FALSE(service().hasRememberedAnswer());
    op.plan(true, "third");
    service().tunnelAuthRequest("q:", 300, reply);
    ASSERT_TRUE(waitFor([&] { return got.size() == 6; }));
    EXPECT_EQ(op.prompts.size(), 5);

    service().clearCache();
    EXPECT_FALSE(service().hasRememberedAnswer());
}

TEST_F(PasswordService, WhichSshAsksIsLearntFromTheSocketNotFromTheRequest)
{
    service().enableAuthRequest();
    const QStringList env = AuthController::agentEnvironment();
    ASSERT_EQ(env.size(), 2);

    op.plan(true, "secret");
    QJsonObject answer = askFromThisProcess(env, "p:", 1001);
    EXPECT_EQ(answer.value("password").toString(), "secret");
    EXPECT_EQ(op.prompts.size(), 1);

    // The same asker again, now claiming to be another ssh process: to the service it is the same ssh
    // asking the same prompt again (it refused the answer), so the operator is asked, not the memory.
    op.plan(true, "second");
    answer = askFromThisProcess(env, "p:", 1002);
    EXPECT_EQ(answer.value("password").toString(), "second");
    EXPECT_EQ(op.prompts.size(), 2);

    // A really different ssh process (here: this test, whose askpass program asks) gets it from memory.
    const AgentResult other = runAgent("p:", env);
    EXPECT_EQ(other.exitCode, 0);
    EXPECT_EQ(other.out, "second\n");
    EXPECT_EQ(op.prompts.size(), 2);
}

TEST_F(PasswordService, CancelHandsSshTheEmptyAnswer)
{
    const QStringList env = AuthController::agentEnvironment();
    service().enableAuthRequest();
    op.plan(false);
    const AgentResult cancelled = runAgent("Password:", env);
    EXPECT_EQ(cancelled.exitCode, 0);
    EXPECT_EQ(cancelled.out, "\n");
    EXPECT_EQ(op.prompts, QStringList{"Password:"});
    EXPECT_FALSE(service().hasRememberedAnswer());
}

TEST_F(PasswordService, PromptStillShownIsWithdrawnWhenTheOpeningEnds)
{
    service().enableAuthRequest();
    std::vector<bool> got;
    service().tunnelAuthRequest("p:", 1, [&](bool ok, const QString&) { got.push_back(ok); });
    service().tunnelAuthRequest("p:", 2, [&](bool ok, const QString&) { got.push_back(ok); });
    EXPECT_EQ(op.prompts.size(), 1);
    service().disableAuthRequest();
    ASSERT_TRUE(waitFor([&] { return got.size() == 2; }));
    EXPECT_EQ(got, std::vector<bool>({false, false}));
    EXPECT_EQ(op.withdrawn, 1);
    EXPECT_FALSE(service().hasRememberedAnswer());
}

TEST_F(PasswordService, PanelHandsTheTypedPasswordOver)
{
    AuthPanel panel;
    service().setPrompter(&panel);
    service().enableAuthRequest();
    std::vector<std::pair<bool, QString>> got;
    service().tunnelAuthRequest("radio@gw's password:", 1,
                                [&](bool ok, const QString& pw) { got.emplace_back(ok, pw); });
    ASSERT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.promptText(), "radio@gw's password:");
    auto* field = panel.findChild<QLineEdit*>("password");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    QTest::keyClicks(field, "s3cret");
    panel.findChild<QPushButton*>("okButton")->click();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(true, QString("s3cret")));
    EXPECT_FALSE(panel.isVisible());
    EXPECT_TRUE(panel.getPW().isEmpty());

    // Cancel, with a new prompt and an emptied field.
    service().forgetAnswer();
    service().tunnelAuthRequest("again:", 2, [&](bool ok, const QString& pw) { got.emplace_back(ok, pw); });
    EXPECT_TRUE(field->text().isEmpty());
    QTest::keyClicks(field, "typed");
    panel.findChild<QPushButton*>("cancelButton")->click();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], std::make_pair(false, QString()));
    service().setPrompter(&op);
}

TEST(TunnelAlert, ShowsOneReusedAlert)
{
    AuthPanel panel;
    panel.observeTunnelAlerts();
    qx::NotificationCenter::defaultCenter().post("tunnelAlert", {}, {{"Value", sshTunnel::kBindFailed}});
    ASSERT_TRUE(waitFor(
        [] { return AuthPanel::currentTunnelAlert() && AuthPanel::currentTunnelAlert()->isVisible(); }));
    QMessageBox* box = AuthPanel::currentTunnelAlert();
    EXPECT_EQ(box->text(), "SSH Tunnel Error!");
    EXPECT_EQ(box->informativeText(), sshTunnel::kBindFailed);
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    qx::NotificationCenter::defaultCenter().post("tunnelAlert", {}, {{"Value", sshTunnel::kAuthFailed}});
    ASSERT_TRUE(waitFor([&] { return box->informativeText() == sshTunnel::kAuthFailed; }));
    EXPECT_EQ(AuthPanel::currentTunnelAlert(), box);
    box->hide();
}

// ---- ssh's diagnostics, with a stand-in ssh ----

// Only ssh's own diagnostic lines count: the gateway's banner and the remote side's standard error come
// through the same pipe and may hold the same words.
TEST(SshDiagnostics, OnlySshsOwnLinesCount)
{
    QTemporaryDir dir;
    struct Case {
        const char* what;
        QStringList lines;
        bool up;
        QString alert; // when it does not come up
    };
    const QString up = "debug1: Entering interactive session.";
    const std::vector<Case> cases = {
        {"a banner with \"Exit\"", {"Exit through the studio door only.", "Exit", up}, true, {}},
        {"remote stderr with ssh's words",
         {"cat: Exit status 3", "note: connection closed by remote host", "bind: Address already in use!",
          "Connection to the studio closed by remote host.", "No more authentication methods to try",
          "   debug1: Exit status 0", up},
         true,
         {}},
        {"ssh's exit status", {"debug1: Exit status 255", up}, false, sshTunnel::kConnectionClosed},
        {"ssh's authentication failure",
         {"debug1: No more authentication methods to try."},
         false,
         sshTunnel::kAuthFailed},
        {"ssh's bind failure", {"bind: Address already in use"}, false, sshTunnel::kBindFailed},
        {"newer ssh's bind failure",
         {"bind [127.0.0.1]:4000: Address already in use", "bind [::1]:4000: Address already in use",
          "channel_setup_fwd_listener_tcpip: cannot listen to port: 4000",
          "Could not request local forwarding."},
         false,
         sshTunnel::kBindFailed},
        {"closed by the gateway",
         {"Connection to gw.example.org closed by remote host.\r"},
         false,
         sshTunnel::kConnectionClosed},
    };
    int n = 0;
    for (const Case& c : cases) {
        sshTunnelOptions options;
        options.sshProgram = fakeSsh(dir, QStringLiteral("ssh%1").arg(++n), c.lines);
        options.agentPath = kAgent;
        sshTunnel tunnel(options);
        Recorder alerts("tunnelAlert");
        const quint16 local = someFreePort();
        ASSERT_NE(local, 0);
        const quint16 port = tunnel.openTunnelToGateway(someTunnel(local));
        if (c.up) {
            EXPECT_EQ(port, local) << c.what;
            EXPECT_FALSE(tunnel.getProperties().isEmpty()) << c.what;
            EXPECT_TRUE(alerts.values().isEmpty()) << c.what;
        } else {
            EXPECT_EQ(port, 0) << c.what;
            EXPECT_EQ(alerts.values(), QStringList{c.alert}) << c.what;
        }
        tunnel.closeTunnel();
        EXPECT_TRUE(tunnel.getProperties().isEmpty()) << c.what;
    }
}

// The database port is the number at the front of "db_port"; ports out of range are refused, not cut.
TEST(SshTunnelController, PortsAreReadFromTheFrontAndRefusedOutOfRange)
{
    QTemporaryDir dir;
    using qx::Preferences::setValue;
    setValue("serverRemote", true);
    setValue("serverAddress", "10.1.1.1");
    setValue("sshGateway", "gw.example.org");
    setValue("sshPort", 22);
    setValue("sshUser", "radio");
    setValue("sshLocPort", 0);
    sshTunnelOptions options;
    options.sshProgram = fakeSsh(dir, "ssh", {"debug1: Entering interactive session."});
    options.agentPath = kAgent;
    sshTunnelController controller;
    controller.setOptions(options);
    Recorder alerts("tunnelAlert");

    const QVariantMap settings{{"db_type", "postgresql"}, {"db_server", "localhost"}, {"db_port", "5433x"}};
    const std::optional<QVariantMap> rewritten = controller.dbValidate(settings);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(controller.databaseTunnel()->getProperties().value("destPort"), 5433);
    EXPECT_EQ(rewritten->value("db_server"), "127.0.0.1");
    EXPECT_GT(rewritten->value("db_port").toInt(), 0);

    QVariantMap outOfRange = settings;
    outOfRange["db_port"] = "70000";
    EXPECT_FALSE(controller.dbValidate(outOfRange).has_value());
    setValue("serverPort", 65536 + 5010);
    EXPECT_EQ(controller.validate(), 0);
    EXPECT_EQ(alerts.values(),
              QStringList({"Invalid tunnel setting: destPort.", "Invalid tunnel setting: destPort."}));
    EXPECT_TRUE(controller.serverTunnel()->getProperties().isEmpty());
    controller.shutdown();
    qx::Preferences::remove("serverRemote");
    qx::Preferences::remove("serverPort");
}

// Closing a tunnel while its ssh ends by itself: close returns with the tunnel ended for good (no
// properties, no port), ssh reaped, and an alert only for an end that came before the close.
TEST(SshTunnelStress, CloseRacesTheTunnelEndingByItself)
{
    QTemporaryDir dir;
    const QString lifeFile = dir.filePath("life");
    sshTunnelOptions options;
    options.sshProgram =
        fakeSsh(dir, "ssh", {"debug1: Entering interactive session."},
                QStringLiteral("sleep \"$(cat '%1')\"\nprintf 'debug1: Exit status 0\\n' >&2").arg(lifeFile));
    options.agentPath = kAgent;
    sshTunnel tunnel(options);
    Recorder alerts("tunnelAlert");
    const quint16 local = someFreePort();
    ASSERT_NE(local, 0);
    QRandomGenerator random(20261216);
    for (int i = 0; i < 60; ++i) {
        {
            QFile life(lifeFile);
            ASSERT_TRUE(life.open(QIODevice::WriteOnly | QIODevice::Truncate));
            life.write(QByteArray::number(random.bounded(40) / 1000.0, 'f', 3));
        }
        QFile::remove(options.sshProgram + ".pid");
        tunnel.openTunnelToGateway(someTunnel(local)); // up, or ended already
        std::this_thread::sleep_for(std::chrono::milliseconds(random.bounded(40)));
        tunnel.closeTunnel();
        EXPECT_TRUE(tunnel.getProperties().isEmpty()) << i;
        EXPECT_EQ(tunnel.getAssignedPort(), 0) << i;
        QFile pidFile(options.sshProgram + ".pid");
        ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly)) << i;
        const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "ssh is gone and reaped, " << i;
    }
    for (const QString& alert : alerts.values())
        EXPECT_EQ(alert, sshTunnel::kConnectionClosed);
}

// ---- tunnels against a real sshd ----

namespace {

// The suite's sshd on loopback (tests/support).
using Sshd = qxtest::SshdServer;

Sshd* g_sshd = nullptr;

// The first bytes read from a local port: through a tunnel to the sshd, its banner.
QByteArray greeting(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray got;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            got = QByteArray(buf, n);
    }
    ::close(fd);
    return got;
}

} // namespace

class Tunnels : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_sshd = new Sshd;
        g_sshd->start();
    }
    static void TearDownTestSuite()
    {
        delete g_sshd;
        g_sshd = nullptr;
    }
    void SetUp() override
    {
        if (!g_sshd->why.isEmpty()) {
            if (qxtest::servicesRequired())
                FAIL() << g_sshd->why.toStdString();
            GTEST_SKIP() << g_sshd->why.toStdString();
        }
        ASSERT_TRUE(service().isListening());
        service().forgetAnswer();
        service().setPrompter(&op);
        using qx::Preferences::setValue;
        setValue("serverRemote", true);
        setValue("serverAddress", "127.0.0.1");
        setValue("serverPort", g_sshd->port); // the sshd's own port is the destination: its banner shows
        setValue("sshGateway", "127.0.0.1");
        setValue("sshPort", g_sshd->port);
        setValue("sshUser", g_sshd->user);
        setValue("sshLocPort", 0);
        options.agentPath = kAgent;
        options.extraOptions = {"-F", g_sshd->clientConfig};
        options.openTimeoutMs = 60000;
        controller.setOptions(options);
    }
    void TearDown() override
    {
        controller.shutdown();
        service().setPrompter(nullptr);
        service().forgetAnswer();
        qx::Preferences::remove("serverRemote");
    }

    ScriptedOperator op;
    sshTunnelOptions options;
    sshTunnelController controller;
};

TEST_F(Tunnels, PasswordTypedOnceServesBothTunnels)
{
    Recorder openings("enableAuthRequest");
    Recorder alerts("tunnelAlert");
    // The operator types the password into the panel when it shows (the main loop runs meanwhile).
    AuthPanel panel;
    service().setPrompter(&panel);
    QStringList shown;
    QTimer typist;
    QObject::connect(&typist, &QTimer::timeout, [&] {
        if (!panel.isVisible())
            return;
        shown << panel.promptText();
        QTest::keyClicks(panel.findChild<QLineEdit*>("password"), g_sshd->password);
        panel.findChild<QPushButton*>("okButton")->click();
    });
    typist.start(20);
    const int port = controller.validate();
    ASSERT_GT(port, 0) << alerts.values().join(" ").toStdString();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].contains(g_sshd->user + "@127.0.0.1's password")) << shown[0].toStdString();
    EXPECT_TRUE(greeting(quint16(port)).startsWith("SSH-2.0-"));

    // Unchanged preferences: the running tunnel, no new ssh.
    EXPECT_EQ(controller.validate(), port);
    EXPECT_EQ(openings.count(), 1);

    // The database tunnel: "localhost" as the server sees it is the server's address; the caller connects
    // to 127.0.0.1 at the tunnel's port. The remembered answer serves its prompt.
    const QVariantMap settings{{"db_type", "mysql"},
                               {"db_server", "localhost"},
                               {"db_port", QString::number(g_sshd->port)},
                               {"db_name", "lib"}};
    const std::optional<QVariantMap> rewritten = controller.dbValidate(settings);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->value("db_server"), "127.0.0.1");
    const int dbPort = rewritten->value("db_port").toString().toInt();
    EXPECT_GT(dbPort, 0);
    EXPECT_NE(dbPort, port);
    EXPECT_EQ(rewritten->value("db_name"), "lib");
    EXPECT_EQ(shown.size(), 1);
    EXPECT_EQ(controller.databaseTunnel()->getProperties().value("destination"), "127.0.0.1");
    EXPECT_TRUE(greeting(quint16(dbPort)).startsWith("SSH-2.0-"));
    EXPECT_EQ(controller.dbValidate(settings), rewritten);
    EXPECT_EQ(openings.count(), 2);

    // Closing is silent.
    service().setPrompter(&op);
    controller.shutdown();
    EXPECT_TRUE(controller.serverTunnel()->getProperties().isEmpty());
    EXPECT_TRUE(alerts.values().isEmpty());
}

TEST_F(Tunnels, WrongPasswordFailsAndIsAskedForAgain)
{
    Recorder alerts("tunnelAlert");
    op.always(true, "not-the-password");
    EXPECT_EQ(controller.validate(), 0);
    ASSERT_TRUE(waitFor([&] { return alerts.count() > 0; }));
    EXPECT_EQ(alerts.values(), QStringList{"Authentication failed."});
    // ssh asked again after each refusal, and each time the operator was asked, not the memory.
    EXPECT_GE(op.prompts.size(), 2);
    EXPECT_FALSE(service().hasRememberedAnswer());

    ScriptedOperator right;
    right.plan(true, g_sshd->password);
    service().setPrompter(&right);
    EXPECT_GT(controller.validate(), 0);
    EXPECT_EQ(right.prompts.size(), 1);
    service().setPrompter(&op);
}

TEST_F(Tunnels, LocalPortInUseIsReported)
{
    QTcpServer held; // both loopback addresses, as ssh binds both
    ASSERT_TRUE(held.listen(QHostAddress::Any, 0));
    qx::Preferences::setValue("sshLocPort", held.serverPort());
    Recorder alerts("tunnelAlert");
    op.always(true, g_sshd->password);
    EXPECT_EQ(controller.validate(), 0);
    ASSERT_TRUE(waitFor([&] { return alerts.count() > 0; }));
    EXPECT_EQ(alerts.values(), QStringList{"Bind to port failed: local port number may be in use."});
}

TEST_F(Tunnels, ChangedPropertiesRestartTheTunnel)
{
    Recorder openings("enableAuthRequest");
    Recorder alerts("tunnelAlert");
    op.always(true, g_sshd->password);
    const quint16 first =
        sshTunnel::findFreePortNumberFromBase(30000 + QRandomGenerator::global()->bounded(10000));
    qx::Preferences::setValue("sshLocPort", first);
    ASSERT_EQ(controller.validate(), first);
    // The same local port with another destination port: the old ssh must be gone before the new binds.
    qx::Preferences::setValue("serverPort", 1); // not reachable, but the tunnel itself comes up
    EXPECT_EQ(controller.validate(), first);
    EXPECT_EQ(controller.serverTunnel()->getProperties().value("destPort"), 1);
    EXPECT_EQ(openings.count(), 2);
    // The database tunnel takes the next local port.
    const auto db =
        controller.dbValidate({{"db_type", "postgresql"}, {"db_server", "127.0.0.1"}, {"db_name", "x"}});
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(db->value("db_port"), QString::number(first + 1));
    EXPECT_EQ(controller.databaseTunnel()->getProperties().value("destPort"), 5432);
    // No tunnel wanted any more: closed, -1.
    qx::Preferences::setValue("serverRemote", false);
    EXPECT_EQ(controller.validate(), -1);
    EXPECT_TRUE(controller.serverTunnel()->getProperties().isEmpty());
    EXPECT_TRUE(alerts.values().isEmpty());
}

TEST_F(Tunnels, UnansweredPromptEndsAtTheDeadline)
{
    options.openTimeoutMs = 3000;
    controller.setOptions(options);
    // Nothing planned: the prompt stays on the panel until the opening gives up.
    EXPECT_EQ(controller.validate(), 0);
    EXPECT_EQ(op.prompts.size(), 1);
    ASSERT_TRUE(waitFor([&] { return op.withdrawn == 1; }));
    EXPECT_TRUE(controller.serverTunnel()->getProperties().isEmpty());
}

TEST_F(Tunnels, OpensFromAWorkerThreadToo)
{
    op.always(true, g_sshd->password);
    std::atomic<int> port{-2};
    std::thread worker([&] { port = controller.validate(); });
    ASSERT_TRUE(waitFor([&] { return port != -2; }, 60000));
    worker.join();
    EXPECT_GT(port.load(), 0);
}

// The library layer connects through the database tunnel: settings naming "localhost" on the server's
// side reach PostgreSQL through ssh, and the password typed for the server tunnel serves it.
TEST_F(Tunnels, LibraryQueriesGoThroughTheDatabaseTunnel)
{
    const QString serverText = qEnvironmentVariable("QX_TEST_PGSQL");
    if (serverText.isEmpty()) {
        if (qxtest::servicesRequired())
            FAIL() << "QX_TEST_PGSQL is not set";
        GTEST_SKIP() << "QX_TEST_PGSQL is not set";
    }
    QVariantMap pg;
    for (const QString& pair : serverText.split(u' ', Qt::SkipEmptyParts))
        pg[pair.section(u'=', 0, 0)] = pair.section(u'=', 1);
    ASSERT_TRUE(pg.value("host") == "127.0.0.1" || pg.value("host") == "localhost");

    Recorder openings("enableAuthRequest");
    op.plan(true, g_sshd->password);
    ASSERT_GT(controller.validate(), 0);
    const QVariantMap settings{{"db_type", "postgresql"},
                               {"db_server", "localhost"},
                               {"db_port", pg.value("port")},
                               {"db_name", pg.value("dbname")},
                               {"db_user", pg.value("user")},
                               {"db_pw", pg.value("password")},
                               {"db_prefix", ""},
                               {"db_loc", "1"}};
    ASSERT_TRUE(databaseInitialize());
    QxLibrary library(settings, &controller);
    QxBatchStatus status;
    const std::optional<QxRows> rows =
        library.getQueryResults(QStringLiteral("SELECT 42 AS answer"), {}, &status);
    ASSERT_TRUE(rows.has_value()) << status.error.toStdString();
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(rows->at(0).value("answer").toString(), "42");
    EXPECT_EQ(openings.count(), 2);
    EXPECT_EQ(op.prompts.size(), 1);
    EXPECT_EQ(controller.databaseTunnel()->getProperties().value("destPort"), pg.value("port").toInt());

    // A tunnel that cannot be opened: no connection at all (never straight to the server's address).
    qx::Preferences::setValue("sshPort", 1);
    QxLibrary refused(settings, &controller);
    EXPECT_FALSE(refused.getQueryResults(QStringLiteral("SELECT 1 AS one")).has_value());
}
