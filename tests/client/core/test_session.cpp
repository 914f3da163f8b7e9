// The session against the fake qxserver over real TCP: connecting, framing, reply matching, sender
// lines, notice packets, main-thread delivery, loss of either connection and the local server start.
#include "client/core/CommandArgs.h"
#include "client/core/QxSession.h"
#include "platform/IdentityRegistry.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/support/TestSupport.h"
#include "tests/fakeserver/FakeServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using qxtest::waitFor;

namespace {

// Records notifications of one name posted by one object, from any thread.
class Recorder {
public:
    Recorder(const QString& name, const QVariant& object = {})
    {
        m_token = qx::NotificationCenter::defaultCenter().addObserver(nullptr, name, object,
                                                                      [this](const qx::Notification& n) {
                                                                          std::lock_guard g(m_lock);
                                                                          m_seen.push_back(n);
                                                                      });
    }
    ~Recorder() { qx::NotificationCenter::defaultCenter().removeObserver(m_token); }
    std::vector<qx::Notification> seen() const
    {
        std::lock_guard g(m_lock);
        return m_seen;
    }
    size_t count() const { return seen().size(); }
    QString text() const
    {
        QString all;
        for (auto& n : seen())
            all += n.value().toString();
        return all;
    }

private:
    int m_token;
    mutable std::mutex m_lock;
    std::vector<qx::Notification> m_seen;
};

int openDescriptors()
{
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++count;
        closedir(d);
    }
    return count;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        session = std::make_unique<QxSession>();
        session->setReplyTimeout(20s);
        session->setGreetingTimeout(10s);
    }
    void TearDown() override
    {
        session.reset();
        server.stop();
    }
    bool connectSession()
    {
        return session->connect(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("127.0.0.1"),
                                server.port(), QString());
    }
    QString ask(const QString& command, quint32 source = 0)
    {
        QString reply;
        session->SendString(command, &reply, source);
        return reply;
    }
    QVariant me() const { return qx::objectVariant(session.get()); }

    qxfake::FakeServer server;
    std::unique_ptr<QxSession> session;
};

} // namespace

// Splitting ---------------------------------------------------------------------------------------

TEST(PacketSplitter, StreamSplitAtEveryByteGivesTheSamePacketsAndText)
{
    QByteArray stream = "before";
    const QByteArray p1("\x00\x05\x00\x04"
                        "\x00\x00\x00\x2a",
                        8);
    const QByteArray p2("\x00\x0b\x00\x00", 4); // empty payload
    const QByteArray p3("\x00\x01\x00\x0c"
                        "\x00\x00\x00\x01\x00\x00\x00\x02\x3f\x00\x00\x00",
                        16);
    stream += p1 + "mid" + p2 + p3 + "after\nqxs>";
    const QList<QByteArray> wantPackets{p1, p2, p3};

    for (int a = 0; a <= stream.size(); ++a) {
        for (int b = a; b <= stream.size(); b += 3) {
            PacketSplitter s;
            QList<QByteArray> packets;
            QByteArray text;
            for (auto [from, to] : {std::pair{0, a}, std::pair{a, b}, std::pair{b, int(stream.size())}}) {
                s.split(stream.constData() + from, size_t(to - from), text,
                        [&](const QByteArray& p) { packets.append(p); });
            }
            ASSERT_EQ(packets, wantPackets) << "cut at " << a << "," << b;
            ASSERT_EQ(text, QByteArray("beforemidafter\nqxs>")) << "cut at " << a << "," << b;
        }
    }
}

TEST(PacketSplitter, ReadOfOnlyPacketBytesLeavesNoText)
{
    PacketSplitter s;
    QByteArray text;
    int packets = 0;
    const QByteArray p("\x00\x0c\x00\x04"
                       "\x00\x00\x00\x00",
                       8);
    s.split(p.constData(), size_t(p.size()), text, [&](const QByteArray&) { ++packets; });
    EXPECT_EQ(packets, 1);
    EXPECT_TRUE(text.isEmpty());
}

TEST(StreamTextDecoder, CharacterCutByAReadIsCompletedByTheNext)
{
    const QByteArray word = QStringLiteral("Chérie – 東京").toUtf8();
    for (int cut = 0; cut <= word.size(); ++cut) {
        StreamTextDecoder d;
        QString text = d.decode(word.left(cut));
        text += d.decode(word.mid(cut));
        EXPECT_EQ(text, QStringLiteral("Chérie – 東京")) << "cut at " << cut;
    }
}

TEST(StreamTextDecoder, TextThatIsNotUtf8FallsBackToSingleBytes)
{
    StreamTextDecoder d;
    EXPECT_EQ(d.decode(QByteArray("caf\xe9 ok")), QStringLiteral("café ok"));
    EXPECT_EQ(d.decode(QByteArray("plain")), QStringLiteral("plain"));
}

TEST(QueEntry, PromptRules)
{
    struct Case {
        QStringList reads;
        bool complete;
        QString reply;
        QString rest;
    };
    const Case cases[] = {
        {{"hello\nqxs>"}, true, "hello", ""},
        {{"hello\nqx", "s>"}, true, "hello", ""},
        {{"hello\n", "qxs>tail"}, true, "hello", "tail"},
        {{"qxs>"}, true, "", ""},
        {{"abc qxs>"}, false, "abc qxs>", ""},
        {{"one\nqxs>two\nqxs>"}, true, "one", "two\nqxs>"},
    };
    for (const auto& c : cases) {
        queEntry e(QStringLiteral("x"));
        bool done = false;
        QString rest;
        for (QString t : c.reads) {
            done = e.appendReply(t);
            rest = t;
        }
        EXPECT_EQ(done, c.complete) << c.reads.join("|").toStdString();
        EXPECT_EQ(e.getReply(), c.reply) << c.reads.join("|").toStdString();
        EXPECT_EQ(rest, c.rest) << c.reads.join("|").toStdString();
    }
}

TEST(CommandArgs, OutsideTextCannotBreakACommandLine)
{
    EXPECT_EQ(qx::commandArg(QString::fromUtf8("Song\r\nhalt\0 x", 14)), QStringLiteral("Songhalt x"));
    EXPECT_TRUE(qx::isSingleLine(QStringLiteral("add -1 item:///42")));
    EXPECT_FALSE(qx::isSingleLine(QStringLiteral("a\nb")));
    EXPECT_EQ(qx::uid8(0x1f), QStringLiteral("0000001f"));
    EXPECT_EQ(qx::uid8(0xdeadbeef), QStringLiteral("deadbeef"));
}

// Connecting ---------------------------------------------------------------------------------------

TEST_F(SessionTest, ConnectsAndTheGreetingNeverAnswersACommand)
{
    server.setGreeting("qxserver test greeting\nline two");
    ASSERT_TRUE(connectSession());
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(session->getHostName(), QStringLiteral("127.0.0.1:%1").arg(server.port()));
    EXPECT_EQ(ntohs(session->lastServerAddress().sin_port), server.port());
    server.scriptReply("hello", "world");
    EXPECT_EQ(ask(QStringLiteral("hello")), QStringLiteral("world"));
    EXPECT_TRUE(server.waitForConnections(2));
}

TEST_F(SessionTest, DisplayNameNamesTheGatewayAndHostNamesAreLookedUp)
{
    ASSERT_TRUE(session->connect(QStringLiteral("localhost"), server.port(), QStringLiteral("studio.example"),
                                 9550, QStringLiteral("gw.example")));
    EXPECT_EQ(session->getHostName(), QStringLiteral("studio.example:9550 via gw.example"));
    EXPECT_FALSE(session->connect(QStringLiteral("no-such-host.invalid"), server.port(), {}, 0, {}));
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(session->getHostName(), QStringLiteral("disconnected"));
}

TEST_F(SessionTest, SilentServerFailsTheAttemptAfterTheGreetingWait)
{
    qxtest::SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    session->setGreetingTimeout(300ms);
    EXPECT_FALSE(session->connect(QStringLiteral("127.0.0.1"), silent.port(), {}, 0, {}));
    EXPECT_FALSE(session->isConnected());
}

TEST_F(SessionTest, ReconnectingLeaksNoDescriptor)
{
    ASSERT_TRUE(connectSession());
    ask(QStringLiteral("stat"));
    const int before = openDescriptors();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(connectSession());
        EXPECT_FALSE(ask(QStringLiteral("stat")).isEmpty());
    }
    session->disconnect();
    server.closeAll();
    EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before - 2; }, 10000))
        << "open descriptors: " << openDescriptors() << ", before: " << before;
}

// Commands and replies -------------------------------------------------------------------------------

TEST_F(SessionTest, SenderLinesDeclareChangingSourcesAndGetTheirOwnReplies)
{
    ASSERT_TRUE(connectSession());
    QObject a, b;
    const quint32 ida = qx::identityOf(&a), idb = qx::identityOf(&b);
    ASSERT_NE(ida, 0u);
    ASSERT_NE(ida, idb);
    server.scriptReply("one", "1");
    server.scriptReply("two", "2");
    server.scriptReply("three", "3");
    server.scriptReply("four", "4");
    EXPECT_EQ(ask(QStringLiteral("one"), ida), "1");
    EXPECT_EQ(ask(QStringLiteral("two"), ida), "2");
    EXPECT_EQ(ask(QStringLiteral("three"), idb), "3");
    EXPECT_EQ(ask(QStringLiteral("four"), 0), "4");

    std::vector<std::string> lines = server.receivedLines(server.connections().front());
    auto hex = [](quint32 v) {
        return QStringLiteral("sender %1").arg(v, 8, 16, QLatin1Char('0')).toStdString();
    };
    std::vector<std::string> want{hex(ida), "one", "two", hex(idb), "three", "sender 00000000", "four"};
    EXPECT_EQ(lines, want);
}

TEST_F(SessionTest, ANewConnectionDeclaresTheSourceAgain)
{
    QObject a;
    const quint32 id = qx::identityOf(&a);
    ASSERT_TRUE(connectSession());
    ask(QStringLiteral("stat"), id);
    ASSERT_TRUE(connectSession());
    server.clearReceived();
    ask(QStringLiteral("stat"), id);
    auto lines = server.received();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].line, QStringLiteral("sender %1").arg(id, 8, 16, QLatin1Char('0')).toStdString());
}

TEST_F(SessionTest, ReplySplitAcrossReadsAndCharactersCutByReads)
{
    ASSERT_TRUE(connectSession());
    const std::string accented = "Caf\xc3\xa9";
    server.scriptChunks("split", {"part one\nCaf\xc3", "\xa9 two\nqx", "s>"});
    EXPECT_EQ(ask(QStringLiteral("split")), QStringLiteral("part one\nCafé two"));
    server.scriptChunks("bare", {"qxs>"});
    EXPECT_EQ(ask(QStringLiteral("bare")), QString());
    server.scriptChunks("inline", {"abc qxs> def\nqxs>"});
    EXPECT_EQ(ask(QStringLiteral("inline")), QStringLiteral("abc qxs> def"));
}

TEST_F(SessionTest, SeveralRepliesInOneReadCompleteEntriesInOrder)
{
    ASSERT_TRUE(connectSession());
    Recorder replies(QStringLiteral("replyArrived"));
    server.holdReplies(true);
    for (const char* c : {"first", "second", "third"}) {
        server.scriptReply(c, std::string("answer ") + c);
        ASSERT_TRUE(session->SendStringReplyNotificationName(QString::fromLatin1(c),
                                                             QStringLiteral("replyArrived"), 0));
    }
    ASSERT_TRUE(server.waitForLine("third"));
    server.holdReplies(false);
    ASSERT_TRUE(waitFor([&] { return replies.count() == 3; }));
    auto seen = replies.seen();
    for (int i = 0; i < 3; ++i) {
        const char* c = std::array{"first", "second", "third"}[i];
        EXPECT_EQ(seen[i].value().toString(), QStringLiteral("answer ") + c);
        EXPECT_EQ(seen[i].userInfo.value("Command").toString(), QString::fromLatin1(c));
        EXPECT_EQ(seen[i].object, me());
    }
}

TEST_F(SessionTest, CommandsOfOneThreadAreWrittenInTheOrderTheyWereGiven)
{
    ASSERT_TRUE(connectSession());
    server.clearReceived();
    std::vector<std::string> want;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 5; ++i) {
            std::string c = "queued " + std::to_string(round) + "." + std::to_string(i);
            session->SendString(QString::fromStdString(c), nullptr, 0);
            want.push_back(c);
        }
        std::string w = "waited " + std::to_string(round);
        ask(QString::fromStdString(w));
        want.push_back(w);
    }
    EXPECT_EQ(server.receivedLines(), want);
}

TEST_F(SessionTest, SameCommandAwaitingItsReplyIsNotQueuedTwice)
{
    ASSERT_TRUE(connectSession());
    server.holdReplies(true);
    EXPECT_TRUE(
        session->SendStringReplyNotificationName(QStringLiteral("stat\n"), QStringLiteral("statReply"), 0));
    ASSERT_TRUE(server.waitForLine("stat"));
    EXPECT_TRUE(session->commandInReplyQueue(QStringLiteral("stat\n")));
    EXPECT_FALSE(
        session->SendStringReplyNotificationName(QStringLiteral("stat\n"), QStringLiteral("statReply"), 0));
    Recorder replies(QStringLiteral("statReply"));
    server.holdReplies(false);
    ASSERT_TRUE(waitFor([&] { return replies.count() == 1; }));
    EXPECT_TRUE(waitFor([&] { return !session->commandInReplyQueue(QStringLiteral("stat\n")); }));
    EXPECT_TRUE(
        session->SendStringReplyNotificationName(QStringLiteral("stat\n"), QStringLiteral("statReply"), 0));
}

TEST_F(SessionTest, CommandsThatAreNotOneLineAreRefused)
{
    ASSERT_TRUE(connectSession());
    server.clearReceived();
    QString reply = QStringLiteral("stale");
    EXPECT_FALSE(session->SendString(QStringLiteral("setmeta 00000001 Name x\nhalt"), &reply, 0));
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_FALSE(session->SendString(QStringLiteral("add -1 a\rb"), nullptr, 0));
    EXPECT_FALSE(session->SendStringReplyNotificationName(QStringLiteral("x\ny"), QStringLiteral("n"), 0));
    EXPECT_FALSE(session->SendString(QString::fromUtf8("a\0b", 3), 0));
    // A final newline is the line end, not a break.
    EXPECT_FALSE(ask(QStringLiteral("stat\n")).isEmpty());
    auto lines = server.receivedLines();
    EXPECT_EQ(lines, std::vector<std::string>{"stat"});
}

TEST_F(SessionTest, ShortCommandIsNotWrittenAndAnsweredEmpty)
{
    ASSERT_TRUE(connectSession());
    server.clearReceived();
    QString reply;
    EXPECT_FALSE(session->SendString(QStringLiteral("\n"), &reply, 0));
    EXPECT_TRUE(reply.isEmpty());
    ask(QStringLiteral("stat"));
    EXPECT_EQ(server.receivedLines(), std::vector<std::string>{"stat"});
}

TEST_F(SessionTest, LongCommandArrivesWhole)
{
    ASSERT_TRUE(connectSession());
    const std::string value(300000, 'x');
    server.scriptReply("setmeta", "ok");
    EXPECT_EQ(ask(QString::fromStdString("setmeta 00000001 Comment " + value)), "ok");
    EXPECT_TRUE(server.waitForLine("setmeta 00000001 Comment " + value));
}

TEST_F(SessionTest, CommandSentNotificationCarriesTheLineButNotSenderLines)
{
    ASSERT_TRUE(connectSession());
    Recorder sent(QStringLiteral("sessionCommandSent"), me());
    QObject source;
    ask(QStringLiteral("stat"), qx::identityOf(&source));
    ASSERT_EQ(sent.count(), 1u);
    EXPECT_EQ(sent.text(), QStringLiteral("stat\n"));
}

// Disconnected ---------------------------------------------------------------------------------------

TEST_F(SessionTest, WhileDisconnectedReplyWaitersGetNoAtOnceAndQueuedCommandsAreNeverWritten)
{
    QString reply = QStringLiteral("stale");
    EXPECT_FALSE(session->SendString(QStringLiteral("stat"), &reply, 0));
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_TRUE(session->SendString(QStringLiteral("halt"), nullptr, 0));
    EXPECT_FALSE(session->SendString(QStringLiteral("vuon"), 0)); // RT needs a connection
    ASSERT_TRUE(connectSession());
    ask(QStringLiteral("stat"));
    for (auto& l : server.received())
        EXPECT_NE(l.line, "halt");
}

TEST_F(SessionTest, LossOfTheRTConnectionFailsTheSession)
{
    ASSERT_TRUE(connectSession());
    Recorder status(QStringLiteral("connStatusChanged"), me());
    ASSERT_TRUE(server.waitForConnections(2));
    server.closeConnection(server.connections().back());
    ASSERT_TRUE(waitFor([&] { return status.count() >= 1; }, 10000));
    EXPECT_FALSE(session->isConnected());
}

TEST_F(SessionTest, LossOfTheControlConnectionWakesEveryWaiterEmpty)
{
    ASSERT_TRUE(connectSession());
    server.holdReplies(true);
    QString reply = QStringLiteral("stale");
    std::thread closer([&] {
        server.waitForLine("stat");
        server.closeConnection(server.connections().front());
    });
    EXPECT_FALSE(session->SendString(QStringLiteral("stat"), &reply, 0));
    closer.join();
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_TRUE(waitFor([&] { return !session->isConnected(); }));
}

TEST_F(SessionTest, ServerThatStopsAnsweringFailsTheSessionInsteadOfFreezing)
{
    ASSERT_TRUE(connectSession());
    Recorder status(QStringLiteral("connStatusChanged"), me());
    session->setReplyTimeout(300ms);
    server.holdReplies(true);
    QString reply;
    EXPECT_FALSE(session->SendString(QStringLiteral("stat"), &reply, 0));
    EXPECT_TRUE(reply.isEmpty());
    ASSERT_TRUE(waitFor([&] { return status.count() >= 1; }));
    EXPECT_FALSE(session->isConnected());
}

TEST_F(SessionTest, RTCommandsDeclareTheirSourceOnTheRTConnection)
{
    ASSERT_TRUE(connectSession());
    ASSERT_TRUE(server.waitForConnections(2));
    QObject strip;
    const quint32 id = qx::identityOf(&strip);
    EXPECT_TRUE(session->SendString(QStringLiteral("setvol 0 0.5"), id));
    const int rt = server.connections().back();
    ASSERT_TRUE(server.waitForLine(
        [&](const qxfake::ReceivedLine& l) { return l.connection == rt && l.line == "setvol 0 0.5"; }));
    auto lines = server.receivedLines(rt);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], QStringLiteral("sender %1").arg(id, 8, 16, QLatin1Char('0')).toStdString());
}

// Notices ---------------------------------------------------------------------------------------------

TEST_F(SessionTest, NoticePacketsArePostedWholeAndTextAroundThemStaysText)
{
    ASSERT_TRUE(connectSession());
    Recorder packets(QStringLiteral("notifyPacketRecd"), me());
    Recorder texts(QStringLiteral("sessionResponseRecd"), me());
    ask(QStringLiteral("notify"));
    ASSERT_TRUE(server.waitForSubscribers(1));
    const std::string payload("\x00\x00\x00\x07\x00\x00\x00\x02", 8);
    server.pushNotice(6, payload);
    server.pushNotice(12, std::string());
    ASSERT_TRUE(waitFor([&] { return packets.count() == 2; }));
    auto seen = packets.seen();
    EXPECT_EQ(seen[0].value().toByteArray(),
              QByteArray("\x00\x06\x00\x08", 4) + QByteArray::fromStdString(payload));
    EXPECT_EQ(seen[1].value().toByteArray(), QByteArray("\x00\x0c\x00\x00", 4));

    // Text before and after a packet in one read: one text, in order.
    server.scriptChunks("mixed", {std::string("head ") + std::string("\x00\x05\x00\x00", 4) + "tail\nqxs>"});
    EXPECT_EQ(ask(QStringLiteral("mixed")), QStringLiteral("head tail"));
    EXPECT_EQ(packets.count(), 3u);
}

// Main-thread delivery --------------------------------------------------------------------------------

TEST_F(SessionTest, EqualPendingMessagesAreDeliveredOnceAndInOrder)
{
    ASSERT_TRUE(connectSession());
    Recorder a(QStringLiteral("msgA")), b(QStringLiteral("msgB"));
    std::vector<QString> order;
    int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, QString(), {}, [&](const qx::Notification& n) {
            if (n.name.startsWith(QLatin1String("msg")))
                order.push_back(n.name + n.value().toString());
        });
    // The first message is taken at once and waits for the main thread, which is busy here.
    session->queueOnMainThreadNotificationName(QStringLiteral("msgA"), 7u, {{"Value", "x"}});
    for (int i = 0; i < 500 && session->getMsgQueueSize() != 0; ++i)
        QTest::qSleep(10); // no event processing here: the main thread stays busy
    ASSERT_EQ(session->getMsgQueueSize(), 0u);
    for (int i = 0; i < 3; ++i)
        session->queueOnMainThreadNotificationName(QStringLiteral("msgB"), 7u, {{"Value", "same"}});
    session->queueOnMainThreadNotificationName(QStringLiteral("msgB"), 7u, {{"Value", "other"}});
    session->queueOnMainThreadNotificationName(QStringLiteral("msgB"), 7u, {{"Value", "same"}});
    EXPECT_EQ(session->getMsgQueueSize(), 2u);
    ASSERT_TRUE(waitFor([&] { return order.size() >= 3 && session->getMsgQueueSize() == 0; }));
    QTest::qWait(50);
    EXPECT_EQ(order, (std::vector<QString>{"msgAx", "msgBsame", "msgBother"}));
    qx::NotificationCenter::defaultCenter().removeObserver(token);
}

class CallTarget : public QObject {
    Q_OBJECT
public:
    QStringList calls;
    Q_INVOKABLE void reload() { calls << QStringLiteral("reload"); }
    Q_INVOKABLE void setValue(const QVariant& v) { calls << v.toString(); }
};

TEST_F(SessionTest, DeferredCallsReachLiveTargetsAndAreDroppedForDeadOnes)
{
    ASSERT_TRUE(connectSession());
    CallTarget live;
    auto* doomed = new CallTarget;
    auto* other = new CallTarget;
    session->queueOnMainThreadSelector("setValue", &live, QStringLiteral("one"));
    session->queueOnMainThreadSelector("reload", doomed);
    session->queueOnMainThreadSelector("reload", other);
    session->removeFromQueueForMainThreadObject(other);
    delete doomed; // dies before its call is due
    delete other;
    session->queueOnMainThreadSelector("reload", &live);
    ASSERT_TRUE(waitFor([&] { return live.calls.size() == 2; }));
    EXPECT_EQ(live.calls, (QStringList{"one", "reload"}));
}

// Target choice and local server ----------------------------------------------------------------------

TEST_F(SessionTest, RemotePreferencesWithoutGatewayConnectToTheServerAddress)
{
    qx::Preferences::setValue("serverRemote", true);
    qx::Preferences::setValue("serverAddress", "127.0.0.1");
    qx::Preferences::setValue("serverPort", server.port());
    qx::Preferences::setValue("sshGateway", "");
    Recorder status(QStringLiteral("connStatusChanged"), me());
    EXPECT_TRUE(session->connectUsePrefs());
    EXPECT_EQ(status.count(), 1u);
    EXPECT_EQ(session->getHostName(), QStringLiteral("127.0.0.1:%1").arg(server.port()));
    qx::Preferences::remove("serverRemote");
}

TEST_F(SessionTest, ASessionGoingAwayEndsAnAttemptStillWaitingForTheGreeting)
{
    // A server that accepts and never greets keeps the attempt waiting; the session is destroyed meanwhile
    // and must neither hang for the whole greeting wait nor leave the attempt running on freed memory.
    qxtest::SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    qx::Preferences::setValue("serverRemote", true);
    qx::Preferences::setValue("serverAddress", "127.0.0.1");
    qx::Preferences::setValue("serverPort", silent.port());
    qx::Preferences::setValue("sshGateway", "");
    session->setGreetingTimeout(60s);
    Recorder status(QStringLiteral("connStatusChanged"));
    session->startSession();
    // The attempt has its connection once the listener holds it.
    pollfd p{silent.descriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    session.reset();
    EXPECT_EQ(status.count(), 1u); // the attempt ended, reporting its failure
    qx::Preferences::remove("serverRemote");
}

TEST_F(SessionTest, LocalServerStartRelaysTheProgramsOutput)
{
    QTemporaryDir dir;
    const QString script = dir.filePath("qxserver");
    const QString marker = dir.filePath("args");
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\necho 'server started in' \"$PWD\"\nexit 0\n")
                .arg(marker)
                .toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    session->setLocalServerPath(script);
    Recorder out(QStringLiteral("sessionResponseRecd"), me());
    session->StartLocalServer();
    EXPECT_TRUE(out.text().startsWith(QStringLiteral("Starting qxserver...\n")));
    EXPECT_TRUE(out.text().contains(QStringLiteral("server started in ") + QDir::homePath()));
    EXPECT_TRUE(out.text().endsWith(QStringLiteral("\n\n")));
    QFile args(marker);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(args.readAll().trimmed(), QByteArray("-k"));
}

TEST_F(SessionTest, LocalServerThatCannotBeExecutedIsReportedNotStarted)
{
    session->setLocalServerPath(QStringLiteral("/nonexistent/qxserver"));
    Recorder out(QStringLiteral("sessionResponseRecd"), me());
    session->StartLocalServer();
    EXPECT_TRUE(out.text().contains(QStringLiteral("Could not start qxserver")));
    EXPECT_FALSE(out.text().contains(QStringLiteral("Starting qxserver...")));
}

#include "test_session.moc"
