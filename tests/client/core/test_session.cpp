// The session against the fake qxserver over real TCP: connecting, framing, reply matching, sender
// lines, notice packets, main-thread delivery, loss of either connection and the local server start.
#include "client/core/CommandArgs.h"
#include "client/core/QxSession.h"
#include "platform/IdentityRegistry.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/FakeMirror.h"
#include "tests/support/NotificationRecorder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using qxtest::waitFor;

namespace {

using Recorder = qxtest::NotificationRecorder;

// Ends the test program when its scope takes far too long, so that a hang fails the run instead of
// blocking it.
class Watchdog {
public:
    // Starts a thread that sleeps until the destructor sets m_finished or `limit` runs out. Only
    // the pointer `what` is kept, so the text must outlive the object; the callers pass string
    // literals.
    Watchdog(const char* what, std::chrono::seconds limit)
    {
        m_thread = std::thread([this, what, limit] {
            std::unique_lock g(m_lock);
            // The predicate form returns the flag's value, so an early wake-up goes back to
            // waiting, and a scope that ended before this thread got here is still noticed.
            if (!m_changed.wait_for(g, limit, [this] { return m_finished; })) {
                std::fprintf(stderr, "Watchdog: %s did not finish within %lld s\n", what,
                             static_cast<long long>(limit.count()));
                std::fflush(stderr);
                // _Exit runs no destructors and no exit handlers, which could block on the very
                // hang being reported. Buffered output is not certain to be written either, hence
                // the flush just before.
                std::_Exit(1);
            }
        });
    }
    ~Watchdog()
    {
        {
            // The flag changes under the lock, so the change cannot fall between the thread's
            // check of the predicate and its going to sleep, where the wake-up would be lost.
            std::lock_guard g(m_lock);
            m_finished = true;
        }
        m_changed.notify_all();
        // The thread uses the lock, the condition and the flag, so it has to end before these
        // members are destroyed.
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_finished = false;
    std::thread m_thread;
};

// A local port that refuses connections: bound, never listening.
class RefusingPort {
public:
    // Binds to port 0 of the loopback address, which lets the system pick a free port, and reads
    // the choice back with getsockname. If a step fails, m_port stays 0, so users check port()
    // first.
    RefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    quint16 port() const { return m_port; }

private:
    // Stays open for the object's lifetime: holding the bound socket keeps the port from being
    // given to a program that would listen on it.
    int m_fd = -1;
    quint16 m_port = 0;
};

// The remote-server preferences, pointing at `port` of 127.0.0.1 without a gateway; removed again at the end.
struct RemotePreferences {
    // Writes the four keys straight into the process-wide preferences, so two of these objects
    // must not overlap. Tests that need other values overwrite single keys afterwards.
    explicit RemotePreferences(quint16 port)
    {
        qx::Preferences::setValue("serverRemote", true);
        qx::Preferences::setValue("serverAddress", "127.0.0.1");
        qx::Preferences::setValue("serverPort", port);
        qx::Preferences::setValue("sshGateway", "");
    }
    // Also removes the ssh and runQxServer keys, which the constructor does not set but which
    // tests add on top, so that they do not reach the next test.
    ~RemotePreferences()
    {
        for (const char* key : {"serverRemote", "serverAddress", "serverPort", "sshGateway", "sshPort",
                                "sshLocPort", "runQxServer"})
            qx::Preferences::remove(key);
    }
};

// Counts the entries of /proc/self/fd. The result includes ".", ".." and the descriptor opendir
// itself holds, so 10 open descriptors give 13. Only differences between two calls mean anything.
// An unreadable directory gives 0.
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

// Gives each test a listening fake server and a session that is not yet connected. The tests call
// connectSession() themselves, so they can set greetings, limits and timeouts first.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs without a
        // listening server.
        ASSERT_TRUE(server.listen());
        session = std::make_unique<QxSession>();
        // Both waits are long enough for a slow machine; tests about running out of time shorten
        // them to 300 ms.
        session->setReplyTimeout(20s);
        session->setGreetingTimeout(10s);
    }
    void TearDown() override
    {
        // The session goes before the server stops, so that a live session does not see the stop
        // as a lost connection and react to it.
        session.reset();
        server.stop();
    }
    bool connectSession() { return qxtest::connectToFake(*session, server); }
    // Sends a command and waits for its reply. The success flag is dropped, so a failure looks
    // like an empty reply; tests that must tell the two apart call SendString themselves.
    QString ask(const QString& command, quint32 source = 0)
    {
        QString reply;
        session->SendString(command, &reply, source);
        return reply;
    }
    // The value the session's notifications carry as their object. It is made from the live
    // pointer, so tests that destroy the session listen without it.
    QVariant me() const { return qx::objectVariant(session.get()); }

    qxfake::FakeServer server;
    std::unique_ptr<QxSession> session;
};

} // namespace

// Splitting ---------------------------------------------------------------------------------------

TEST(PacketSplitter, StreamSplitAtEveryByteGivesTheSamePacketsAndText)
{
    QByteArray stream = "before";
    // A packet is a two-byte type, a two-byte payload length, high byte first, and the payload:
    // here type 5 with 4 bytes. The explicit sizes are needed because the literals contain zero
    // bytes, which would end a plain C string.
    const QByteArray p1("\x00\x05\x00\x04"
                        "\x00\x00\x00\x2a",
                        8);
    const QByteArray p2("\x00\x0b\x00\x00", 4); // empty payload
    const QByteArray p3("\x00\x01\x00\x0c"
                        "\x00\x00\x00\x01\x00\x00\x00\x02\x3f\x00\x00\x00",
                        16);
    stream += p1 + "mid" + p2 + p3 + "after\nqxs>";
    const QList<QByteArray> wantPackets{p1, p2, p3};

    // Cuts the 47-byte stream into three reads at `a` and `b`. With a = 0 or a = b a read is
    // empty, and a middle read of 3 bytes can lie wholly inside a 4-byte packet header.
    for (int a = 0; a <= stream.size(); ++a) {
        for (int b = a; b <= stream.size(); b += 3) {
            // The splitter carries an unfinished packet from one read to the next, so each pair of
            // cuts starts with a fresh one.
            PacketSplitter s;
            QList<QByteArray> packets;
            QByteArray text;
            // `text` is handed to all three calls and is added to, not replaced, which is why the
            // joined text can be compared in one go afterwards.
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
    // The 11 characters take 18 bytes, with é using two and the dash and the two last characters
    // three each, so many cuts fall inside a character. The cuts at 0 and at the end make one of
    // the two reads empty.
    for (int cut = 0; cut <= word.size(); ++cut) {
        StreamTextDecoder d;
        // The decoder has to keep back the bytes of an unfinished character here; turning them
        // into text at once would put replacement characters on both sides of the cut.
        QString text = d.decode(word.left(cut));
        text += d.decode(word.mid(cut));
        EXPECT_EQ(text, QStringLiteral("Chérie – 東京")) << "cut at " << cut;
    }
}

TEST(StreamTextDecoder, TextThatIsNotUtf8FallsBackToSingleBytes)
{
    StreamTextDecoder d;
    // 0xe9 opens a three-byte UTF-8 sequence, but a space follows, so the bytes cannot be UTF-8
    // and 0xe9 is taken as the single-byte é.
    EXPECT_EQ(d.decode(QByteArray("caf\xe9 ok")), QStringLiteral("café ok"));
    // The same decoder goes on to read ordinary text, so the fallback must leave no held-back
    // bytes behind.
    EXPECT_EQ(d.decode(QByteArray("plain")), QStringLiteral("plain"));
}

// A prompt ends a reply only at the start of a line, that is, at the very beginning or after a
// newline. The newline before it is not part of the reply, and what follows it belongs to the next
// reply.
TEST(QueEntry, PromptRules)
{
    // `reads` are the pieces in order of arrival; `complete` and `rest` describe the state after
    // the last of them.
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
        // An empty reply and the next one in one read: the bare prompt comes first.
        {{"qxs>two\nqxs>"}, true, "", "two\nqxs>"},
        {{"qx", "s>two\nqxs>"}, true, "", "two\nqxs>"},
    };
    for (const auto& c : cases) {
        queEntry e(QStringLiteral("x"));
        bool done = false;
        QString rest;
        // A copy on purpose: appendReply takes what it uses out of its argument and leaves the
        // remainder, which is then compared as `rest`. For "qxs>two\nqxs>" that remainder is
        // "two\nqxs>".
        for (QString t : c.reads) {
            done = e.appendReply(t);
            rest = t;
        }
        EXPECT_EQ(done, c.complete) << c.reads.join("|").toStdString();
        EXPECT_EQ(e.getReply(), c.reply) << c.reads.join("|").toStdString();
        EXPECT_EQ(rest, c.rest) << c.reads.join("|").toStdString();
    }
}

TEST(QueEntry, EmptyReplyAndTheNextOneCutAtEveryCharacterCompleteTwoEntriesInOrder)
{
    const QString stream = QStringLiteral("qxs>two\nqxs>");
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        std::vector<std::unique_ptr<queEntry>> entries;
        entries.push_back(std::make_unique<queEntry>(QStringLiteral("first")));
        entries.push_back(std::make_unique<queEntry>(QStringLiteral("second")));
        size_t completed = 0;
        // One read can finish both entries, so what is left goes on to the next entry until
        // nothing remains or an entry wants more. Cut at 2, "qx" waits in the first entry, then
        // "s>two\nqxs>" completes it and leaves "two\nqxs>" for the second.
        for (QString read : {stream.left(cut), stream.mid(cut)})
            while (!read.isEmpty() && completed < entries.size() && entries[completed]->appendReply(read))
                ++completed;
        EXPECT_EQ(completed, 2u) << "cut at " << cut;
        EXPECT_EQ(entries[0]->getReply(), QString()) << "cut at " << cut;
        EXPECT_EQ(entries[1]->getReply(), QStringLiteral("two")) << "cut at " << cut;
    }
}

TEST(CommandArgs, OutsideTextCannotBreakACommandLine)
{
    // The given length of 14 keeps the inner zero byte and takes in the literal's closing one too.
    // Both go, as do \r and \n, so "halt" stays part of the argument instead of becoming a command
    // line of its own.
    EXPECT_EQ(qx::commandArg(QString::fromUtf8("Song\r\nhalt\0 x", 14)), QStringLiteral("Songhalt x"));
    EXPECT_TRUE(qx::isSingleLine(QStringLiteral("add -1 item:///42")));
    EXPECT_FALSE(qx::isSingleLine(QStringLiteral("a\nb")));
    // Ids are written as eight lower-case hex digits, padded with zeros.
    EXPECT_EQ(qx::uid8(0x1f), QStringLiteral("0000001f"));
    EXPECT_EQ(qx::uid8(0xdeadbeef), QStringLiteral("deadbeef"));
}

// Connecting ---------------------------------------------------------------------------------------

TEST_F(SessionTest, ConnectsAndTheGreetingNeverAnswersACommand)
{
    // Any part of this greeting left in the stream would be taken for the reply to the first
    // command, so "hello" would not come back as "world".
    server.setGreeting("qxserver test greeting\nline two");
    ASSERT_TRUE(connectSession());
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(session->getHostName(), QStringLiteral("127.0.0.1:%1").arg(server.port()));
    // sin_port is in network byte order and must be converted before it is compared.
    EXPECT_EQ(ntohs(session->lastServerAddress().sin_port), server.port());
    server.scriptReply("hello", "world");
    EXPECT_EQ(ask(QStringLiteral("hello")), QStringLiteral("world"));
    // A session holds two connections: control, which the other tests find first in connections(),
    // and RT, which they find last.
    EXPECT_TRUE(server.waitForConnections(2));
}

TEST_F(SessionTest, DisplayNameNamesTheGatewayAndHostNamesAreLookedUp)
{
    // The first host and port are where the socket really goes; the second pair and the gateway
    // only make up the displayed name.
    ASSERT_TRUE(session->connect(QStringLiteral("localhost"), server.port(), QStringLiteral("studio.example"),
                                 9550, QStringLiteral("gw.example")));
    EXPECT_EQ(session->getHostName(), QStringLiteral("studio.example:9550 via gw.example"));
    // The .invalid domain is reserved and does not resolve, so the lookup fails. The session was
    // connected until now, and the failed attempt leaves it disconnected rather than on the old
    // server.
    EXPECT_FALSE(session->connect(QStringLiteral("no-such-host.invalid"), server.port(), {}, 0, {}));
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(session->getHostName(), QStringLiteral("disconnected"));
}

TEST_F(SessionTest, SilentServerFailsTheAttemptAfterTheGreetingWait)
{
    qxtest::SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    // Replaces the 10 s set in SetUp, so the attempt gives up quickly.
    session->setGreetingTimeout(300ms);
    EXPECT_FALSE(session->connect(QStringLiteral("127.0.0.1"), silent.port(), {}, 0, {}));
    EXPECT_FALSE(session->isConnected());
}

TEST_F(SessionTest, OverlappingConnectionAttemptsEndConnectedAndNeverHang)
{
    // Autoconnect, Apply and Retry each start an attempt; direct connects from threads overlap them too.
    RemotePreferences prefs(server.port());
    Recorder status(QStringLiteral("connStatusChanged"), me());
    // The joins below have no time limit of their own; if two attempts block each other, this is
    // what ends the run.
    Watchdog watchdog("overlapping connection attempts", 120s);
    // Counts across all rounds because the recorder does too: two notifications are needed after
    // the first round and twelve after the sixth. More may arrive, so the check is "at least".
    size_t started = 0;
    for (int round = 0; round < 6; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this] { connectSession(); });
        for (int i = 0; i < 2; ++i, ++started)
            session->startSession();
        // A window asking for the name meanwhile is answered.
        EXPECT_FALSE(session->getHostName().isEmpty());
        // Joined before the ASSERT below, which returns from the test when it fails; destroying a
        // thread that is still joinable would terminate the program.
        for (auto& t : threads)
            t.join();
        ASSERT_TRUE(waitFor([&] { return status.count() >= started; }, 60000)) << "round " << round;
    }
    ASSERT_TRUE(waitFor([&] { return session->isConnected(); }, 20000));
    EXPECT_EQ(session->getHostName(), QStringLiteral("127.0.0.1:%1").arg(server.port()));
    // Being connected is not enough after such an overlap: a reply shows that the surviving
    // connection still carries commands.
    EXPECT_FALSE(ask(QStringLiteral("stat")).isEmpty());
}

TEST_F(SessionTest, ReconnectingLeaksNoDescriptor)
{
    ASSERT_TRUE(connectSession());
    ask(QStringLiteral("stat"));
    // Taken while connected and after one full exchange, so the session's two sockets are part of
    // the count.
    const int before = openDescriptors();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(connectSession());
        EXPECT_FALSE(ask(QStringLiteral("stat")).isEmpty());
    }
    session->disconnect();
    server.closeAll();
    // The session's two sockets must be gone: from 20 at most 18 may remain. One descriptor lost
    // on each of the five reconnects would push the count above that. It is polled because closing
    // may lag behind the calls.
    EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before - 2; }, 10000))
        << "open descriptors: " << openDescriptors() << ", before: " << before;
}

// Commands and replies -------------------------------------------------------------------------------

TEST_F(SessionTest, SenderLinesDeclareChangingSourcesAndGetTheirOwnReplies)
{
    ASSERT_TRUE(connectSession());
    QObject a, b;
    // The ids must be non-zero and different: 0 stands for no source, and equal ids would need no
    // new sender line.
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
    // A sender line is written only when the source differs from the one before: "two" has none,
    // since its source is that of "one". Going back to source 0 has to be declared as well, or
    // "four" would count as coming from the second object.
    std::vector<std::string> want{hex(ida), "one", "two", hex(idb), "three", "sender 00000000", "four"};
    EXPECT_EQ(lines, want);
}

TEST_F(SessionTest, ANewConnectionDeclaresTheSourceAgain)
{
    QObject a;
    const quint32 id = qx::identityOf(&a);
    ASSERT_TRUE(connectSession());
    ask(QStringLiteral("stat"), id);
    // Replaces the connection while the source stays the same. A session that still remembered the
    // declared source would leave out the sender line, and the new connection would not know where
    // the command came from.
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
    // The first cut falls between the two bytes of é, the second inside the prompt, so both the
    // decoder and the prompt search have to carry something over to the next read.
    server.scriptChunks("split", {"part one\nCaf\xc3", "\xa9 two\nqx", "s>"});
    EXPECT_EQ(ask(QStringLiteral("split")), QStringLiteral("part one\nCafé two"));
    server.scriptChunks("bare", {"qxs>"});
    EXPECT_EQ(ask(QStringLiteral("bare")), QString());
    // The first prompt text stands in the middle of a line and is part of the reply; only the one
    // after the newline ends it.
    server.scriptChunks("inline", {"abc qxs> def\nqxs>"});
    EXPECT_EQ(ask(QStringLiteral("inline")), QStringLiteral("abc qxs> def"));
}

TEST_F(SessionTest, SeveralRepliesInOneReadCompleteEntriesInOrder)
{
    ASSERT_TRUE(connectSession());
    Recorder replies(QStringLiteral("replyArrived"));
    // Held back until all three commands have arrived, so that the replies can reach the session
    // together and one read can hold several of them.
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
    // Replies carry no mark of the command they belong to, so they are matched by order alone. The
    // notification's "Command" shows which entry each one was given to.
    for (int i = 0; i < 3; ++i) {
        const char* c = std::array{"first", "second", "third"}[i];
        EXPECT_EQ(seen[i].value().toString(), QStringLiteral("answer ") + c);
        EXPECT_EQ(seen[i].userInfo.value("Command").toString(), QString::fromLatin1(c));
        EXPECT_EQ(seen[i].object, me());
    }
}

TEST_F(SessionTest, MixedEmptyAndNonEmptyRepliesCutAnywhereReachTheirOwnCommands)
{
    ASSERT_TRUE(connectSession());
    ASSERT_TRUE(server.waitForConnections(2));
    const int control = server.connections().front();
    Recorder replies(QStringLiteral("mixedReply"));
    // A fixed seed makes mt19937 give the same numbers on each run, so the same stream and the
    // same cuts come back when a failure is looked into.
    std::mt19937 random(20261216);
    const int count = 300;
    std::string stream;
    QStringList commands, wanted;
    for (int i = 0; i < count; ++i) {
        // Numbered names, q1000 to q1299, keep the commands distinct; a repeated one would be
        // refused while the first still waits.
        const std::string command = "q" + std::to_string(1000 + i);
        server.scriptChunks(command, {}); // answered below, by the test itself
        std::string body;
        if (random() % 2)
            body = "reply " + std::to_string(i) + (random() % 3 == 0 ? "\nsecond line" : "");
        // An empty reply comes in two forms, a bare prompt or a newline and a prompt, and both
        // have to give an empty string. A body gets its newline and prompt added.
        stream += body.empty() ? (random() % 4 == 0 ? "\nqxs>" : "qxs>") : body + "\nqxs>";
        commands << QString::fromStdString(command);
        wanted << QString::fromStdString(body);
        ASSERT_TRUE(
            session->SendStringReplyNotificationName(commands.last(), QStringLiteral("mixedReply"), 0));
    }
    // The replies may start only when the last command has arrived; a prompt that came earlier
    // would find no waiting entry to complete.
    ASSERT_TRUE(server.waitForLine(commands.last().toStdString()));
    for (size_t at = 0; at < stream.size();) {
        // Pieces of 1 to 24 bytes cut prompts, bodies and newlines at changing places, and may
        // also hold several short replies at once.
        const size_t n = 1 + random() % 24;
        ASSERT_TRUE(server.pushRaw(control, stream.substr(at, n)));
        at += n;
        // A short pause now and then lets the session read what is there, while pieces pushed
        // without one may be joined into a larger read.
        if (random() % 8 == 0)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(waitFor([&] { return replies.count() == size_t(count); }, 20000))
        << replies.count() << " replies";
    auto seen = replies.seen();
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(seen[i].userInfo.value("Command").toString(), commands[i]);
        EXPECT_EQ(seen[i].value().toString(), wanted[i]) << commands[i].toStdString();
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
            // A null reply pointer queues the command without waiting, while ask() below waits.
            // Both kinds have to pass through the same order, or a waited command could overtake
            // the five before it.
            session->SendString(QString::fromStdString(c), nullptr, 0);
            want.push_back(c);
        }
        std::string w = "waited " + std::to_string(round);
        ask(QString::fromStdString(w));
        want.push_back(w);
    }
    // No waiting is needed: the last ask() has its reply, so that command and all written before
    // it have reached the server, 120 lines in total.
    EXPECT_EQ(server.receivedLines(), want);
}

TEST_F(SessionTest, SameCommandAwaitingItsReplyIsNotQueuedTwice)
{
    ASSERT_TRUE(connectSession());
    server.holdReplies(true);
    EXPECT_TRUE(
        session->SendStringReplyNotificationName(QStringLiteral("stat\n"), QStringLiteral("statReply"), 0));
    // Once the line has reached the server, the command is no longer in the send queue but among
    // those waiting for a reply, which is the state checked next.
    ASSERT_TRUE(server.waitForLine("stat"));
    EXPECT_TRUE(session->commandInReplyQueue(QStringLiteral("stat\n")));
    EXPECT_FALSE(
        session->SendStringReplyNotificationName(QStringLiteral("stat\n"), QStringLiteral("statReply"), 0));
    Recorder replies(QStringLiteral("statReply"));
    server.holdReplies(false);
    ASSERT_TRUE(waitFor([&] { return replies.count() == 1; }));
    // Polled, because the entry need not have left the reply queue at the moment its notification
    // is seen. Only after that is the same command accepted again.
    EXPECT_TRUE(waitFor([&] { return !session->commandInReplyQueue(QStringLiteral("stat\n")); }));
    EXPECT_TRUE(
        session->SendStringReplyNotificationName(QStringLiteral("stat\n"), QStringLiteral("statReply"), 0));
}

// The same command asked again and again while the send thread takes the first off the queue, writes it
// and files it for its reply: at every moment the queue, the write under way or the reply queue holds it,
// so it goes to the server once (a slow server's "dump" must not reach it twice).
TEST_F(SessionTest, SameCommandIsRefusedAllTheWayFromTheQueueToItsReply)
{
    ASSERT_TRUE(connectSession());
    server.clearReceived();
    server.holdReplies(true);
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        // A new command for each round, from "dumpmeta 00000001" on, because with replies held
        // those of earlier rounds are still waiting and would be refused.
        const QString command = QStringLiteral("dumpmeta %1\n").arg(round + 1, 8, 16, QLatin1Char('0'));
        int accepted = 0;
        // So many attempts in a row make it likely that some fall into the short moments when the
        // send thread moves the command from one place to the next.
        for (int i = 0; i < 4000; ++i)
            accepted +=
                session->SendStringReplyNotificationName(command, QStringLiteral("metaReply"), 0) ? 1 : 0;
        EXPECT_EQ(accepted, 1) << command.trimmed().toStdString();
    }
    session->SendString(QStringLiteral("devlist"), nullptr, 0); // written after anything the rounds queued
    ASSERT_TRUE(server.waitForLine("devlist"));
    const std::vector<std::string> lines = server.receivedLines();
    // rfind with position 0 can match only at the start, so this is a prefix test. One line is
    // expected for each round.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("dumpmeta", 0) == 0; }),
              kRounds);
    server.holdReplies(false);
}

// A value set again after another value of the same kind is not the same query asked twice: dropping it
// would leave the server on the middle value while the window shows the last one.
TEST_F(SessionTest, ValueSetAgainAfterAnotherOfItsKindIsSent)
{
    ASSERT_TRUE(connectSession());
    server.clearReceived();
    server.holdReplies(true);
    // The first and the last line are equal, and both still wait for a reply while replies are
    // held. The -60 between them is what makes the last one a new command.
    const QStringList sets{"fxparam 0000002a 0 0", "fxparam 0000002a 0 -60", "fxparam 0000002a 0 0"};
    // An empty notification name asks for no notification, but the commands still count as waiting
    // for their replies.
    for (const QString& c : sets)
        EXPECT_TRUE(session->SendStringReplyNotificationName(c, QString(), 0)) << c.toStdString();
    ASSERT_TRUE(waitFor([&] { return server.receivedLines().size() >= 3; }));
    // Asked again while the last one of its kind still waits for its reply: that one will do.
    EXPECT_FALSE(session->SendStringReplyNotificationName(sets.last(), QString(), 0));
    // Other kinds do not count as coming after it: a different unit, a different verb.
    EXPECT_TRUE(
        session->SendStringReplyNotificationName(QStringLiteral("fxparam 0000002b 0 -60"), QString(), 0));
    EXPECT_TRUE(
        session->SendStringReplyNotificationName(QStringLiteral("fxbypass 0000002a 1"), QString(), 0));
    // The two lines sent since then are of other kinds, so the zero is still the newest "fxparam
    // 0000002a" value and asking for it again remains a repeat.
    EXPECT_FALSE(session->SendStringReplyNotificationName(sets.last(), QString(), 0));
    server.holdReplies(false);
    std::vector<std::string> want;
    for (const QString& c : sets)
        want.push_back(c.toStdString());
    want.push_back("fxparam 0000002b 0 -60");
    want.push_back("fxbypass 0000002a 1");
    ASSERT_TRUE(waitFor([&] { return server.receivedLines().size() >= want.size(); }));
    // Five lines in the order given; either of the two refused repeats would show up here as an
    // extra line.
    EXPECT_EQ(server.receivedLines(), want);
}

TEST_F(SessionTest, BackedUpCommandQueueTakesEachQueryOnceAndIsBounded)
{
    ASSERT_TRUE(connectSession());
    ASSERT_TRUE(server.waitForConnections(2));
    const int control = server.connections().front();
    Recorder console(QStringLiteral("sessionResponseRecd"), me());
    auto dropLines = [&] {
        size_t n = 0;
        for (auto& seen : console.seen())
            n += seen.value().toString().contains(QStringLiteral("Too many commands"));
        return n;
    };
    // The server stops reading: the send thread waits on a full socket and the queue backs up.
    ASSERT_TRUE(server.pauseReading(control, true));
    // 4000 lines of about 10,000 characters make some 40 MB, far more than the socket buffers
    // usually hold, so most of it stays in the session's queue.
    const QString filler(10000, u'f');
    for (int i = 0; i < 4000; ++i)
        ASSERT_TRUE(session->SendString(QStringLiteral("filler %1 ").arg(i) + filler, nullptr, 0));

    // Notices ask for the same poll again and again meanwhile: one is queued.
    int accepted = 0;
    for (int i = 0; i < 50; ++i)
        accepted += session->SendStringReplyNotificationName(QStringLiteral("stat\n"),
                                                             QStringLiteral("statReply"), 0);
    EXPECT_EQ(accepted, 1);

    // The queue is bounded; what is dropped is said once.
    size_t refused = 0;
    // As many further commands as the queue holds in all, on top of what is already waiting, so
    // that some must be refused.
    for (size_t i = 0; i < QxSession::kCommandLimit; ++i)
        refused += !session->SendString(QStringLiteral("noop"), nullptr, 0);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(dropLines(), 1u);

    Recorder stats(QStringLiteral("statReply"));
    ASSERT_TRUE(server.pauseReading(control, false));
    // The single poll stands behind all the filler lines, which must be read first, hence the long
    // wait.
    ASSERT_TRUE(waitFor([&] { return stats.count() == 1; }, 60000));
    size_t statLines = 0;
    for (auto& line : server.receivedLines(control))
        statLines += line == "stat";
    EXPECT_EQ(statLines, 1u);
    // Once it has emptied, the queue takes commands again.
    ASSERT_TRUE(waitFor(
        [&] {
            // This condition sends a command each time it is tried and stops at the first one
            // accepted. That makes exactly one more poll, so the count below has to be 2.
            return session->SendStringReplyNotificationName(QStringLiteral("stat\n"),
                                                            QStringLiteral("statReply"), 0);
        },
        60000));
    EXPECT_TRUE(waitFor([&] { return stats.count() == 2; }, 60000));
}

TEST_F(SessionTest, AReplyThatNeverEndsFailsTheSessionAtTheLimit)
{
    session->setReplyLimit(100000);
    ASSERT_TRUE(connectSession());
    Recorder status(QStringLiteral("connStatusChanged"), me());
    Recorder console(QStringLiteral("sessionResponseRecd"), me());
    // Up to the limit a reply is taken whole.
    server.scriptReply("list", std::string(99000, 'l'));
    // 99,000 characters and the closing newline and prompt stay just under the limit of 100,000.
    EXPECT_EQ(ask(QStringLiteral("list")).size(), 99000);
    // Past it without a prompt: the session fails instead of gathering on.
    server.scriptChunks("dumpmeta", {std::string(150000, 'x')});
    // Filled beforehand, so that the check below shows the failed call clearing it and not just
    // leaving it alone.
    QString reply = QStringLiteral("stale");
    EXPECT_FALSE(session->SendString(QStringLiteral("dumpmeta 00000001"), &reply, 0));
    EXPECT_TRUE(reply.isEmpty());
    ASSERT_TRUE(waitFor([&] { return status.count() >= 1; }, 20000));
    EXPECT_FALSE(session->isConnected());
    EXPECT_TRUE(console.text().contains(QStringLiteral("grew past 100000 characters without its prompt")));
}

TEST_F(SessionTest, CommandsThatAreNotOneLineAreRefused)
{
    ASSERT_TRUE(connectSession());
    server.clearReceived();
    QString reply = QStringLiteral("stale");
    // Written as it stands, this would reach the server as two lines, the second being the command
    // "halt".
    EXPECT_FALSE(session->SendString(QStringLiteral("setmeta 00000001 Name x\nhalt"), &reply, 0));
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_FALSE(session->SendString(QStringLiteral("add -1 a\rb"), nullptr, 0));
    EXPECT_FALSE(session->SendStringReplyNotificationName(QStringLiteral("x\ny"), QStringLiteral("n"), 0));
    // The given length of 3 keeps the zero byte, which would otherwise end the string after "a".
    // This is the form of SendString that writes to the RT connection, so the rule holds there
    // too.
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
    // Nothing is left once the line end is taken off. An empty line on the wire could draw a
    // prompt that no entry is waiting for, and each later reply would then go to the wrong
    // command.
    EXPECT_FALSE(session->SendString(QStringLiteral("\n"), &reply, 0));
    EXPECT_TRUE(reply.isEmpty());
    // Sent afterwards as a marker: had the empty line been written, it would stand before "stat"
    // in the received lines.
    ask(QStringLiteral("stat"));
    EXPECT_EQ(server.receivedLines(), std::vector<std::string>{"stat"});
}

TEST_F(SessionTest, LongCommandArrivesWhole)
{
    ASSERT_TRUE(connectSession());
    // Can be more than the socket takes in one write, so the session has to carry on after a
    // partial write until the whole line is out.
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
    // Two lines go out, the sender line and "stat", but only the command is announced.
    ASSERT_EQ(sent.count(), 1u);
    EXPECT_EQ(sent.text(), QStringLiteral("stat\n"));
}

// Disconnected ---------------------------------------------------------------------------------------

TEST_F(SessionTest, WhileDisconnectedReplyWaitersGetNoAtOnceAndQueuedCommandsAreNeverWritten)
{
    QString reply = QStringLiteral("stale");
    EXPECT_FALSE(session->SendString(QStringLiteral("stat"), &reply, 0));
    EXPECT_TRUE(reply.isEmpty());
    // Without a reply pointer the call reports success even though the command is dropped, so the
    // result does not show that anything was written.
    EXPECT_TRUE(session->SendString(QStringLiteral("halt"), nullptr, 0));
    EXPECT_FALSE(session->SendString(QStringLiteral("vuon"), 0)); // RT needs a connection
    ASSERT_TRUE(connectSession());
    ask(QStringLiteral("stat"));
    // "stat" has been answered, so a "halt" kept from before the connection would already have
    // been written and would be found here.
    for (auto& l : server.received())
        EXPECT_NE(l.line, "halt");
}

TEST_F(SessionTest, LossOfTheRTConnectionFailsTheSession)
{
    ASSERT_TRUE(connectSession());
    Recorder status(QStringLiteral("connStatusChanged"), me());
    // Without this wait connections() might still hold only the control connection, and back()
    // would pick the wrong one.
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
    // SendString blocks this thread until it is answered, so the loss must come from another one.
    // It waits for the line to arrive, so that the connection goes while the caller is already
    // waiting.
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
    // Set after connecting. The connection stays open but silent, so nothing but this time limit
    // can end the wait.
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
    // The form without a reply pointer takes the source as its second argument and writes to the
    // RT connection; there is no reply to wait for.
    EXPECT_TRUE(session->SendString(QStringLiteral("setvol 0 0.5"), id));
    const int rt = server.connections().back();
    ASSERT_TRUE(server.waitForLine(
        [&](const qxfake::ReceivedLine& l) { return l.connection == rt && l.line == "setvol 0 0.5"; }));
    auto lines = server.receivedLines(rt);
    // The source is declared per connection, so the RT connection gets its own sender line before
    // the command.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], QStringLiteral("sender %1").arg(id, 8, 16, QLatin1Char('0')).toStdString());
}

// Notices ---------------------------------------------------------------------------------------------

TEST_F(SessionTest, NoticePacketsArePostedWholeAndTextAroundThemStaysText)
{
    ASSERT_TRUE(connectSession());
    Recorder packets(QStringLiteral("notifyPacketRecd"), me());
    Recorder texts(QStringLiteral("sessionResponseRecd"), me());
    // Notices go only to connections that have asked for them, so the subscription must be in
    // place before the first push.
    ask(QStringLiteral("notify"));
    ASSERT_TRUE(server.waitForSubscribers(1));
    const std::string payload("\x00\x00\x00\x07\x00\x00\x00\x02", 8);
    server.pushNotice(6, payload);
    server.pushNotice(12, std::string());
    ASSERT_TRUE(waitFor([&] { return packets.count() == 2; }));
    auto seen = packets.seen();
    // The posted value includes the four header bytes: type 6, length 8, then the payload. The
    // second notice shows that an empty payload still makes a packet.
    EXPECT_EQ(seen[0].value().toByteArray(),
              QByteArray("\x00\x06\x00\x08", 4) + QByteArray::fromStdString(payload));
    EXPECT_EQ(seen[1].value().toByteArray(), QByteArray("\x00\x0c\x00\x00", 4));

    // Text before and after a packet in one read: one text, in order.
    server.scriptChunks("mixed", {std::string("head ") + std::string("\x00\x05\x00\x00", 4) + "tail\nqxs>"});
    // The packet is taken out of the middle of the reply, which closes up to "head tail", and is
    // posted as the third notice.
    EXPECT_EQ(ask(QStringLiteral("mixed")), QStringLiteral("head tail"));
    EXPECT_EQ(packets.count(), 3u);
}

// Main-thread delivery --------------------------------------------------------------------------------

TEST_F(SessionTest, EqualPendingMessagesAreDeliveredOnceAndInOrder)
{
    ASSERT_TRUE(connectSession());
    Recorder a(QStringLiteral("msgA")), b(QStringLiteral("msgB"));
    std::vector<QString> order;
    // An empty name and no object match all notifications, so the callback picks out its own by
    // prefix and one list keeps the order across both names.
    int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, QString(), {}, [&](const qx::Notification& n) {
            if (n.name.startsWith(QLatin1String("msg")))
                order.push_back(n.name + n.value().toString());
        });
    // The first message is taken at once and waits for the main thread, which is busy here.
    session->queueOnMainThreadNotificationName(QStringLiteral("msgA"), 7u, {{"Value", "x"}});
    // An empty queue means the first message has been taken out and now waits for this thread.
    // From here on the messages stay queued and can be compared with each other.
    for (int i = 0; i < 500 && session->getMsgQueueSize() != 0; ++i)
        QTest::qSleep(10); // no event processing here: the main thread stays busy
    ASSERT_EQ(session->getMsgQueueSize(), 0u);
    for (int i = 0; i < 3; ++i)
        session->queueOnMainThreadNotificationName(QStringLiteral("msgB"), 7u, {{"Value", "same"}});
    session->queueOnMainThreadNotificationName(QStringLiteral("msgB"), 7u, {{"Value", "other"}});
    session->queueOnMainThreadNotificationName(QStringLiteral("msgB"), 7u, {{"Value", "same"}});
    // Five were queued but two remain: equal ones are joined while they wait, and the last "same"
    // is dropped although "other" came between. The first one keeps its place.
    EXPECT_EQ(session->getMsgQueueSize(), 2u);
    ASSERT_TRUE(waitFor([&] { return order.size() >= 3 && session->getMsgQueueSize() == 0; }));
    // Gives a surplus delivery time to arrive, which the wait above would not notice.
    QTest::qWait(50);
    EXPECT_EQ(order, (std::vector<QString>{"msgAx", "msgBsame", "msgBother"}));
    // The callback refers to the local `order`, so it has to go before that list does.
    qx::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(SessionTest, StateNoticesKeepOnlyTheLatestValueAndOtherMessagesTheirPlace)
{
    ASSERT_TRUE(connectSession());
    std::vector<QString> order;
    int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, QString(), {}, [&](const qx::Notification& n) {
            if (n.name == "setVolume")
                order.push_back(QStringLiteral("%1 %2/%3 %4")
                                    .arg(n.name)
                                    .arg(n.object.toUInt())
                                    .arg(n.userInfo.value("Player").toInt())
                                    .arg(n.value().toDouble()));
            else if (n.name == "metaChanged" || n.name == "marker")
                order.push_back(n.name + u' ' + n.value().toString());
        });
    // The first message is taken at once and waits for the main thread, which is busy here.
    session->queueOnMainThreadNotificationName(QStringLiteral("marker"), 1u, {{"Value", "first"}});
    for (int i = 0; i < 500 && session->getMsgQueueSize() != 0; ++i)
        QTest::qSleep(10);
    ASSERT_EQ(session->getMsgQueueSize(), 0u);
    // The last argument marks a state, of which only the newest value counts. Name, sender and
    // player together tell which state it is.
    auto volume = [&](quint32 sender, int player, double value) {
        session->queueOnMainThreadNotificationName(QStringLiteral("setVolume"), sender,
                                                   {{"Player", player}, {"Value", value}}, true);
    };
    // Marked as a state too, but here the value names the changed item, so two different values
    // are two separate messages.
    auto meta = [&](quint32 uid) {
        session->queueOnMainThreadNotificationName(QStringLiteral("metaChanged"), 7u, {{"Value", uid}}, true);
    };
    volume(7, 1, 0.1);
    volume(7, 2, 0.2);
    meta(5);
    meta(6); // another item's change: not a newer value of the one before
    volume(7, 1, 0.3);
    volume(8, 1, 0.4); // another sender's change
    volume(7, 1, 0.5);
    // A newer value removes the older one and goes to the end. After the 0.3 the queue is 7/2, 5,
    // 6, 7/1; sender 8 is added behind it; the 0.5 then takes out the 0.3 and comes last, which
    // leaves five.
    EXPECT_EQ(session->getMsgQueueSize(), 5u);
    ASSERT_TRUE(waitFor([&] { return order.size() >= 6 && session->getMsgQueueSize() == 0; }));
    QTest::qWait(50);
    EXPECT_EQ(order, (std::vector<QString>{"marker first", "setVolume 7/2 0.2", "metaChanged 5",
                                           "metaChanged 6", "setVolume 8/1 0.4", "setVolume 7/1 0.5"}));
    qx::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(SessionTest, MainThreadQueueIsBoundedAndSaysSoOnce)
{
    Recorder console(QStringLiteral("sessionResponseRecd"), me());
    auto position = [&](double value) {
        session->queueOnMainThreadNotificationName(QStringLiteral("setPosition"), 7u,
                                                   {{"Player", 1}, {"Value", value}}, true);
    };
    position(1.0);
    // The running number makes each message different, so none is joined with another. At least 50
    // more are offered than fit.
    for (unsigned i = 0; i < QxSession::kMessageLimit + 50; ++i)
        session->queueOnMainThreadNotificationName(QStringLiteral("marker"), QVariant(i));
    EXPECT_EQ(session->getMsgQueueSize(), unsigned(QxSession::kMessageLimit));
    // A newer value of a state already waiting still replaces it when the queue is full.
    position(2.0);
    // With the queue full, a new message would be dropped; this one replaces the waiting position
    // and the size stays the same.
    EXPECT_EQ(session->getMsgQueueSize(), unsigned(QxSession::kMessageLimit));
    // One line covers all the dropped messages, since a line for each would flood the console.
    EXPECT_EQ(console.count(), 1u);
    EXPECT_TRUE(console.text().contains(QStringLiteral("dropped")));
}

// Records the calls it receives. The session calls it by method name, so the methods must be
// invokable through Qt's meta-object, and Q_OBJECT in a .cpp file needs the .moc include at the
// end.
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
    // One target is taken out of the queue by hand before it is deleted, while `doomed` is simply
    // deleted, so the session has to find out by itself that it is gone.
    session->removeFromQueueForMainThreadObject(other);
    delete doomed; // dies before its call is due
    delete other;
    session->queueOnMainThreadSelector("reload", &live);
    // Calls are delivered only once this wait lets the main thread process events, so both
    // deletions come before any call is due.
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
    // Checked with no event processing in between: the status is posted before connectUsePrefs
    // returns.
    EXPECT_EQ(status.count(), 1u);
    EXPECT_EQ(session->getHostName(), QStringLiteral("127.0.0.1:%1").arg(server.port()));
    qx::Preferences::remove("serverRemote");
}

TEST_F(SessionTest, PortPreferencesThatAreNoPortNumbersAreRefusedNotCut)
{
    // A fake where a server port cut to 16 bits would land, when that port is free here.
    qxfake::FakeServer wrapped;
    // 70000 cut to 16 bits is 4464. The port may be taken on this machine, so the result is kept
    // and the check at the end is made only if listening worked.
    const bool wrappedListens = wrapped.listen(70000 & 0xffff);
    struct Case {
        const char* key;
        QVariant value;
        const char* gateway;
    };
    // The ssh ports matter only with a gateway, so those cases set one. 65536 is the smallest
    // value that no longer fits and would be cut to 0.
    const Case cases[] = {
        {"serverPort", 70000, ""},      {"serverPort", -1, ""},           {"serverPort", 0, ""},
        {"serverPort", "abc", ""},      {"sshPort", 70000, "gw.example"}, {"sshLocPort", 65536, "gw.example"},
        {"sshPort", -22, "gw.example"},
    };
    for (const Case& c : cases) {
        // Starts each case from working preferences, then spoils one of them, so that a refusal
        // can only come from that key. The destructor clears them before the next case.
        RemotePreferences prefs(server.port());
        qx::Preferences::setValue("sshGateway", c.gateway);
        qx::Preferences::setValue(c.key, c.value);
        Recorder console(QStringLiteral("sessionResponseRecd"), me());
        Recorder status(QStringLiteral("connStatusChanged"), me());
        const std::string what = std::string(c.key) + " " + c.value.toString().toStdString();
        EXPECT_FALSE(session->connectUsePrefs()) << what;
        EXPECT_FALSE(session->isConnected()) << what;
        EXPECT_EQ(status.count(), 1u) << what;
        // The message names the key and quotes the value as it was entered, "70000" and not 4464.
        EXPECT_TRUE(console.text().contains(QStringLiteral("the %1 preference \"%2\" is not a port number")
                                                .arg(QString::fromLatin1(c.key), c.value.toString())))
            << what << ": " << console.text().toStdString();
    }
    // Not one attempt may have reached a server, neither with the address given nor on the cut
    // port.
    EXPECT_EQ(server.acceptedCount(), 0u);
    if (wrappedListens) {
        EXPECT_EQ(wrapped.acceptedCount(), 0u);
    }
}

TEST_F(SessionTest, QuittingWhileASlowLocalServerStartsEndsEveryThreadAtOnce)
{
    RefusingPort refusing; // nothing answers at the local server's port
    ASSERT_NE(refusing.port(), 0);
    session->setLocalServerPort(refusing.port());
    QTemporaryDir dir;
    const QString script = dir.filePath("qxserver");
    const QString pidFile = dir.filePath("pid");
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script writes down its process id before it prints. exec replaces the shell with sleep
    // under the same id, so the number in the file belongs to the process that stays.
    f.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\necho 'starting slowly'\nexec sleep 120\n")
                .arg(pidFile)
                .toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    session->setLocalServerPath(script);
    // Used here for its cleanup at the end of the test; the two lines below turn the settings into
    // a local server start.
    RemotePreferences prefs(0);
    qx::Preferences::setValue("serverRemote", false);
    qx::Preferences::setValue("runQxServer", true);

    // Listens without naming an object, because the session is destroyed while the recorder is
    // still in use.
    Recorder out(QStringLiteral("sessionResponseRecd"));
    session->startSession();
    ASSERT_TRUE(waitFor([&] { return out.text().contains(QStringLiteral("starting slowly")); }, 20000));
    QFile pidText(pidFile);
    ASSERT_TRUE(waitFor([&] { return pidText.exists() && pidText.size() > 0; }, 20000));
    ASSERT_TRUE(pidText.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(pidText.readAll().trimmed().toInt());
    ASSERT_GT(pid, 0);
    {
        // 60 s is half of the program's sleep, so a destructor that waited for the program to end
        // would be caught.
        Watchdog watchdog("destroying a session during a local server start", 60s);
        session.reset();
    }
    // The session did not wait for the program, which goes on on its own.
    EXPECT_EQ(::kill(pid, 0), 0);
    // Noted before the program is killed, so that a line posted because of its end would raise the
    // count.
    const size_t posted = out.count();
    ::kill(pid, SIGKILL);
    // Nothing of the session is left to notice the program's end and report it on the freed session.
    QTest::qWait(2500);
    EXPECT_EQ(out.count(), posted);
}

TEST_F(SessionTest, ASessionGoingAwayEndsAnAttemptStillWaitingForTheGreeting)
{
    // A server that accepts and never greets keeps the attempt waiting; the session is destroyed meanwhile
    // and must neither hang for the whole greeting wait nor leave the attempt running on freed memory.
    qxtest::SilentServer silent;
    // A port of 0 would mean that the helper is not listening, and the attempt would then fail at
    // once instead of waiting.
    ASSERT_NE(silent.port(), 0);
    qx::Preferences::setValue("serverRemote", true);
    qx::Preferences::setValue("serverAddress", "127.0.0.1");
    qx::Preferences::setValue("serverPort", silent.port());
    qx::Preferences::setValue("sshGateway", "");
    // Much longer than the test should take, so a session that sat out the whole wait on its way
    // out would stand out.
    session->setGreetingTimeout(60s);
    Recorder status(QStringLiteral("connStatusChanged"));
    session->startSession();
    // The attempt has its connection once the listener holds it.
    pollfd p{silent.descriptor(), POLLIN, 0};
    // A listening socket becomes readable when a connection is waiting to be accepted, so no
    // accept is needed. Destroying the session earlier could end the attempt before it ever
    // connected.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    session.reset();
    // Read right after the reset without waiting: the destructor returns only when the attempt has
    // ended and its failure has been posted.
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
    // The script saves its arguments to a file and prints its working directory, so both can be
    // checked from outside.
    f.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\necho 'server started in' \"$PWD\"\nexit 0\n")
                .arg(marker)
                .toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    session->setLocalServerPath(script);
    Recorder out(QStringLiteral("sessionResponseRecd"), me());
    session->StartLocalServer();
    // StartLocalServer returns only after the program has ended and its output has been posted, so
    // the text can be checked at once.
    EXPECT_TRUE(out.text().startsWith(QStringLiteral("Starting qxserver...\n")));
    // The program runs in the user's home directory, whatever directory the client was started
    // from.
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
    // The starting line must not come before the program is known to be executable, or the console
    // would announce a start that did not happen.
    EXPECT_FALSE(out.text().contains(QStringLiteral("Starting qxserver...")));
}

#include "test_session.moc"
