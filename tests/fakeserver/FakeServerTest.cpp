// The fake qxserver, driven over real TCP by a raw socket client.

#include "tests/fakeserver/FakeServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qxfake;

namespace {

// Milliseconds, and the default limit of the waits below. A wait returns as soon as its condition
// holds, so only a failing test spends the whole time.
constexpr int kWait = 10000; // generous: CI machines may be slow
// Five bytes that end a reply. An empty reply is these bytes alone, so a "" from readReply() means
// that no reply came, not that the reply was empty.
const std::string kPrompt = "\nqxs>";

// A blocking client socket with a read buffer.
class RawClient {
public:
    // A failed connect is kept in m_connected instead of being asserted here; tests ask
    // connected() or notice the missing greeting.
    explicit RawClient(uint16_t port)
    {
        // Close-on-exec keeps the socket out of programs that the tests spawn. An inherited copy
        // would hold the connection open after this client closed its own.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool connected() const { return m_connected; }

    // Loops because one send() may take just part of the bytes. MSG_NOSIGNAL turns a write to a
    // closed connection into an error, where SIGPIPE would end the whole test program. The
    // assertion marks the test failed and leaves this method, but the caller goes on.
    void send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    // Sends what the peer takes; stops quietly when it closed.
    void sendLoose(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            // A close by the server in the middle of the data is an expected outcome here, so it
            // isn't a test failure as it is in send().
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    // Half-close: the server sees the end of input while its remaining replies can still be read
    // here.
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

    // Everything up to and including the next `marker`; "" when it did not come in time.
    std::string readUntil(const std::string& marker, int timeoutMs = kWait)
    {
        // Fixed once, so however many pieces the bytes come in, all fill() calls together share
        // the one limit.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The buffer is searched before the socket is read, since one recv() can bring several
            // replies. With "abc\nqxs>def" the prompt is found at 3, the first 8 bytes are
            // returned and "def" stays for the next call.
            size_t at = m_buffer.find(marker);
            if (at != std::string::npos) {
                std::string out = m_buffer.substr(0, at + marker.size());
                m_buffer.erase(0, at + marker.size());
                return out;
            }
            // On a time-out or a close, the bytes without a marker stay in m_buffer, where a later
            // read still finds them.
            if (!fill(deadline))
                return std::string();
        }
    }
    std::string readReply() { return readUntil(kPrompt); }
    // Exactly n bytes; "" when they did not come in time.
    std::string readBytes(size_t n, int timeoutMs = kWait)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_buffer.size() < n)
            if (!fill(deadline))
                return std::string();
        // For n = 0 the loop doesn't run and the result is "", the same as for a time-out. A
        // caller that must tell them apart has to look at n.
        std::string out = m_buffer.substr(0, n);
        m_buffer.erase(0, n);
        return out;
    }
    // A whole notice packet; "" when none came in time.
    std::string readPacket()
    {
        // The header is 0x00, the type and a 16-bit length. It must be read first, as it alone
        // tells how many payload bytes follow.
        std::string head = readBytes(4);
        if (head.size() < 4)
            return std::string();
        // The casts prevent sign extension where char is signed: length bytes 01 F0 give 0x100 |
        // 0xF0 = 496, while a negative F0 would set all the upper bits.
        size_t len = (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
        // If the payload doesn't come in time, the header is returned alone, so a comparison with
        // the whole packet fails. An empty payload needs no further read.
        return head + readBytes(len);
    }
    // True when the server closed the connection (after reading whatever was still pending).
    bool waitForEof(int timeoutMs = kWait)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (fill(deadline)) {
        }
        // fill() also gives false at the deadline; m_eof tells a closed connection from one that
        // merely stayed silent.
        return m_eof;
    }
    // Bytes that are readable right now, without waiting.
    size_t pendingNow()
    {
        // A single recv() that doesn't wait, added to what earlier reads left over. Zero shows
        // that nothing has arrived so far, so tests call this after an event by which unwanted
        // bytes would have been sent.
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            m_buffer.append(buf, static_cast<size_t>(n));
        return m_buffer.size();
    }

private:
    // Waits for input until the deadline and makes one recv(). True means that m_buffer grew, so
    // callers look at the buffer again after each true.
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        if (m_eof)
            return false;
        // Rounded down to whole milliseconds: with less than one left, the deadline counts as
        // reached.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        // An error ends the stream just as an orderly close does. A server that closes with unread
        // input can cause a connection reset, and that must count as closed too.
        if (n <= 0) {
            m_eof = true;
            return false;
        }
        m_buffer.append(buf, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    // Never cleared: from then on fill() refuses to read, and the read methods can serve only what
    // m_buffer still holds.
    bool m_eof = false;
    std::string m_buffer;
};

// A listening fake with its demo state.
class FakeServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so test programs running side by side don't
    // collide. connect() gets the chosen one from server.port().
    void SetUp() override { ASSERT_TRUE(server.listen(0)); }

    // A connected client whose greeting has been read.
    std::unique_ptr<RawClient> connect()
    {
        // Having the greeting proves that the server accepted this connection, so ids follow the
        // order of these calls: the first client of a test is 1, the second 2. The checks are
        // EXPECT because ASSERT can't be used in a function that returns a value.
        auto c = std::make_unique<RawClient>(server.port());
        EXPECT_TRUE(c->connected());
        EXPECT_FALSE(c->readReply().empty());
        return c;
    }
    // Sends one line and gives its reply body (without the prompt).
    static std::string ask(RawClient& c, const std::string& line)
    {
        // Takes everything up to the next prompt as the reply, so earlier replies must have been
        // read already. On a subscribed connection a notice caused by the line would come out in
        // front of the body; such tests use send() and readPacket().
        c.send(line + "\n");
        std::string reply = c.readReply();
        EXPECT_FALSE(reply.empty()) << "no reply to " << line;
        // With no reply the subtraction wraps to a huge count, which substr(0, ...) cuts to the
        // string's end, so the result is "" and nothing is thrown.
        return reply.substr(0, reply.size() - kPrompt.size());
    }

    // GoogleTest builds a new fixture for each test, so connection ids start at 1 and no state,
    // script or received line carries over.
    FakeServer server;
};

// Waits for a condition that no event announces (checked every millisecond).
bool waitUntil(const std::function<bool()>& done, int timeoutMs = kWait)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // The condition is checked once more after the deadline, since it may have come true while
        // this thread slept past it.
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Expected packets are built with the fake's own noticePacket(). The literal four-byte packet in
// the subscriber test checks the layout independently of it.
std::string packet(int8_t type, const std::string& payload)
{
    return noticePacket(type, payload);
}

// The result has one entry more than there are line ends: "" gives one empty entry, and "a\nb\n"
// gives "a", "b" and "".
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos)
            return out;
        start = nl + 1;
    }
}

// Empty fields are kept, so "a\t\tb" gives three. The row checks count on this, as a blank column
// must still count.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return out;
        start = tab + 1;
    }
}

} // namespace

// ---- greeting, replies and the record of received lines

TEST_F(FakeServerTest, GreetsEveryConnectionWithTheGreetingAndPrompt)
{
    // Uses RawClient directly because connect() would read the greeting away.
    RawClient a(server.port());
    EXPECT_EQ(a.readReply(), "Fake qxserver: control session ready" + kPrompt);
    server.setGreeting("hello there");
    RawClient b(server.port());
    EXPECT_EQ(b.readReply(), "hello there" + kPrompt);
    ASSERT_TRUE(server.waitForConnections(2, kWait));
    EXPECT_EQ(server.connections(), (std::vector<int>{1, 2}));
}

TEST_F(FakeServerTest, AnswersEveryLineOnceInOrderWhateverTheReadBoundaries)
{
    auto c = connect();
    // Three lines in one write, then three lines one byte at a time, CR LF included.
    c->send("sender 0000abcd\nnosuchcommand\nmetalist\n");
    // The "\r" must not reach the recorded line, which is compared below as "sender 00000001".
    const std::string slow = "sender 00000001\r\nfoo bar\nstat\n";
    for (char ch : slow)
        c->send(std::string(1, ch));
    EXPECT_EQ(c->readReply(), kPrompt);
    EXPECT_EQ(c->readReply(), kPrompt);
    EXPECT_EQ(c->readReply().substr(0, 7), "UID\tRev");
    EXPECT_EQ(c->readReply(), kPrompt);
    EXPECT_EQ(c->readReply(), kPrompt);
    EXPECT_EQ(c->readReply().substr(0, 8), "ListRev=");
    // Six lines, six replies: a reply given for a partial line would be left over here.
    EXPECT_EQ(c->pendingNow(), 0u);

    // No wait is needed: a line is recorded before its reply is written, and all six replies have
    // been read.
    auto got = server.received();
    ASSERT_EQ(got.size(), 6u);
    // A "sender" line is listed with the source it declares itself, so the new source already
    // counts on its own row.
    const std::vector<std::pair<std::string, uint32_t>> want = {{"sender 0000abcd", 0xabcd},
                                                                {"nosuchcommand", 0xabcd},
                                                                {"metalist", 0xabcd},
                                                                {"sender 00000001", 1},
                                                                {"foo bar", 1},
                                                                {"stat", 1}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].connection, 1);
        EXPECT_EQ(got[i].line, want[i].first);
        EXPECT_EQ(got[i].sender, want[i].second) << got[i].line;
    }
    EXPECT_EQ(server.senderOf(1), 1u);
    server.clearReceived();
    EXPECT_TRUE(server.received().empty());
}

TEST_F(FakeServerTest, KeepsTheSendersOfConnectionsApart)
{
    auto a = connect();
    auto b = connect();
    a->send("sender 000000aa\nstat\n");
    b->send("stat\n");
    // The replies aren't read here, and nothing orders the lines of two connections, so each
    // "stat" must be waited for.
    ASSERT_TRUE(
        server.waitForLine([](const ReceivedLine& r) { return r.connection == 1 && r.line == "stat"; }));
    ASSERT_TRUE(
        server.waitForLine([](const ReceivedLine& r) { return r.connection == 2 && r.line == "stat"; }));
    for (auto& r : server.received()) {
        if (r.line == "stat") {
            EXPECT_EQ(r.sender, r.connection == 1 ? 0xaau : 0u);
        }
    }
    EXPECT_EQ(server.receivedLines(2), std::vector<std::string>{"stat"});
}

// ---- notices

TEST_F(FakeServerTest, PushesNoticesOnlyToSubscribers)
{
    auto sub = connect();
    auto other = connect();
    EXPECT_EQ(ask(*sub, "notify"), "");
    ASSERT_TRUE(server.waitForSubscribers(1));
    EXPECT_EQ(server.subscribers(), std::vector<int>{1});

    // The explicit length is needed because the payload starts with a NUL byte, at which a plain C
    // string would end.
    const std::string payload("\x00\x00\x12\x34\x00\x00\x00\x02", 8);
    server.pushNotice(11, payload);
    server.pushNotice(7, std::string());
    EXPECT_EQ(sub->readPacket(), packet(11, payload));
    EXPECT_EQ(sub->readPacket(), std::string("\x00\x07\x00\x00", 4));
    // The other connection still gets its replies and nothing else.
    EXPECT_EQ(ask(*other, "nosuchcommand"), "");
    // A notice sent here by mistake would have come before the reply and spoiled the body checked
    // above; this check covers bytes after the reply.
    EXPECT_EQ(other->pendingNow(), 0u);
}

TEST_F(FakeServerTest, NoticesOfAChangeEchoTheDeclaredSenderBeforeTheReply)
{
    auto watcher = connect();
    ask(*watcher, "notify");
    auto actor = connect();
    ask(*actor, "sender 00001234");
    EXPECT_EQ(ask(*actor, "vol 1 0.5"), "");
    // The payload is the declared sender followed by the command's two arguments. 0.5 and -0.25
    // are exact in binary, so the packets can be compared byte for byte.
    EXPECT_EQ(watcher->readPacket(), packet(1, be32(0x1234) + be32(1) + beFloat(0.5f)));

    // The actor subscribes too: its own notice comes before its reply.
    ask(*actor, "notify");
    // Not ask(): the notice comes first and would be read as part of the reply.
    actor->send("bal 2 -0.25\n");
    EXPECT_EQ(actor->readPacket(), packet(2, be32(0x1234) + be32(2) + beFloat(-0.25f)));
    EXPECT_EQ(actor->readReply(), kPrompt);
    EXPECT_EQ(watcher->readPacket(), packet(2, be32(0x1234) + be32(2) + beFloat(-0.25f)));
}

// ---- scripted, split and held replies

TEST_F(FakeServerTest, ScriptedRepliesAreOneShotAndMatchTheCommandWord)
{
    auto c = connect();
    // The line end is dropped from the command, so this script matches a received "stat".
    server.scriptReply("stat\n", "ListRev=9 Running");
    server.scriptReply("dumpmeta", "=7\nName=x");
    server.scriptReply("dumpmeta", "=8");
    EXPECT_EQ(server.pendingScripts(), 3u);
    // A script matches the whole line or the command followed by a space, so this line uses up
    // neither "dumpmeta" script.
    EXPECT_EQ(ask(*c, "dumpmetax"), ""); // not the command word
    EXPECT_EQ(ask(*c, "stat"), "ListRev=9 Running");
    EXPECT_EQ(ask(*c, "dumpmeta 00000000"), "=7\nName=x");
    EXPECT_EQ(ask(*c, "dumpmeta 00000000"), "=8");
    EXPECT_EQ(ask(*c, "stat").substr(0, 8), "ListRev="); // back to the state
    EXPECT_EQ(server.pendingScripts(), 0u);
}

TEST_F(FakeServerTest, ScriptedChunksAreWrittenAsTheyStand)
{
    auto c = connect();
    // The first literal holds 9 text bytes and a 4-byte notice header, hence 13. The cuts at 5 and
    // 11 split the text and then the header, after its type byte.
    const std::string raw = std::string("line one\n\x00\x07\x00\x00", 13) + "line two\nqx" + "s>";
    server.scriptChunks("list", {raw.substr(0, 5), raw.substr(5, 6), raw.substr(11)}, 2);
    c->send("list\nstat\n");
    // Reads by count, so every raw byte is compared. The script brings its own prompt; the next
    // reply therefore starts right behind it.
    EXPECT_EQ(c->readBytes(raw.size()), raw);
    EXPECT_EQ(c->readReply().substr(0, 8), "ListRev=");
}

TEST_F(FakeServerTest, HeldRepliesComeInOrderOnRelease)
{
    auto a = connect();
    auto b = connect();
    server.holdReplies(true);
    a->send("nosuchcommand\n");
    b->send("metalist\n");
    a->send("stat\n");
    b->send("notify\n");
    // Once all four are held, every line has been handled, so the empty sockets below show holding
    // and not mere delay.
    ASSERT_TRUE(waitUntil([&] { return server.heldReplies() == 4; }));
    EXPECT_EQ(a->pendingNow(), 0u);
    EXPECT_EQ(b->pendingNow(), 0u);
    // Notices are not held.
    server.pushNotice(5, "");
    // The reply to "notify" is still held, yet the subscription is already in force.
    EXPECT_EQ(b->readPacket(), packet(5, ""));

    server.holdReplies(false);
    EXPECT_EQ(server.heldReplies(), 0u);
    // The four lines were sent alternately by two clients; on release each client gets its own two
    // replies, in the order it asked.
    EXPECT_EQ(a->readReply(), kPrompt);
    EXPECT_EQ(a->readReply().substr(0, 8), "ListRev=");
    EXPECT_EQ(b->readReply().substr(0, 7), "UID\tRev");
    EXPECT_EQ(b->readReply(), kPrompt);
    // Replies flow again at once.
    EXPECT_EQ(ask(*a, "nosuchcommand"), "");
}

// ---- closing

TEST_F(FakeServerTest, ClosesEitherSideOnDemandAndNeverReusesIds)
{
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(server.waitForConnections(2));
    server.closeConnection(1);
    EXPECT_TRUE(a->waitForEof());
    EXPECT_EQ(server.connections(), std::vector<int>{2});
    EXPECT_FALSE(server.pushRaw(1, "x"));

    // A client that shuts down its sending direction gets the connection closed.
    b->send("stat\n");
    b->shutdownWrite();
    // The reply to a line sent before the half-close still arrives ahead of the close.
    EXPECT_EQ(b->readReply().substr(0, 8), "ListRev=");
    EXPECT_TRUE(b->waitForEof());

    auto c = connect();
    ASSERT_TRUE(server.waitForConnections(1));
    // Ids 1 and 2 are both closed by now, yet the new connection gets 3. acceptedCount() includes
    // the closed ones.
    EXPECT_EQ(server.connections(), std::vector<int>{3});
    EXPECT_EQ(server.acceptedCount(), 3u);
    EXPECT_TRUE(server.pushRaw(3, "raw bytes"));
    EXPECT_EQ(c->readBytes(9), "raw bytes");
    server.closeAll();
    EXPECT_TRUE(c->waitForEof());
    EXPECT_TRUE(server.connections().empty());
}

TEST_F(FakeServerTest, StopsWhileClientsAreConnectedAndRepliesAreHeld)
{
    auto a = connect();
    server.holdReplies(true);
    a->send("stat\n");
    // Shows that the reader thread has taken the line, so stop() meets a connection with work
    // under way.
    ASSERT_TRUE(server.waitForLine("stat"));
    server.stop();
    EXPECT_TRUE(a->waitForEof());
    EXPECT_TRUE(server.connections().empty());
    server.stop(); // again: nothing happens
}

TEST_F(FakeServerTest, SurvivesBadInput)
{
    auto c = connect();
    // Binary junk, NUL bytes, an empty line and odd arguments each get exactly one empty or normal reply.
    c->send(std::string("\x01\x02\xff", 3) + std::string(1, '\0') +
            "zz\n\nsender\nsender zzzz\nvol\nvol x y\nmove\nadd -1\ndumpmeta 123456789\n");
    // Nine line ends were sent, the empty line included, so exactly nine prompts are due.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(c->readReply(), kPrompt) << i;
    // Neither "sender" without an argument nor "sender zzzz" declares a source.
    EXPECT_EQ(server.senderOf(1), 0u);
    // A line longer than the server takes without a line end closes the connection.
    c->sendLoose(std::string(2 << 20, 'a'));
    // 2 << 20 is 2097152 bytes with no line end. The close may come while part of them is unsent,
    // which is why sendLoose() was used.
    EXPECT_TRUE(c->waitForEof());
}

// ---- poll replies

TEST_F(FakeServerTest, PollRepliesHaveTheRowsAndFieldsTheClientReads)
{
    auto c = connect();
    struct Case {
        const char* command;
        size_t fieldsPerRow;
        // Data rows, without the heading row. For "pstat" at least 4 + 1 = 5 lines must come, and
        // each after the first must have 14 fields.
        size_t minRows;
    };
    for (const Case& k : {Case{"pstat", 14, 4}, Case{"list", 10, 12}, Case{"rstat", 6, 1},
                          Case{"metalist", 2, 14}, Case{"getdly", 3, 1}}) {
        auto rows = lines(ask(*c, k.command));
        ASSERT_GE(rows.size(), k.minRows + 1) << k.command;
        // A reply body must not end in a line end: lines() would add an empty last row, which has
        // one field and fails here.
        for (size_t i = 1; i < rows.size(); ++i)
            EXPECT_EQ(fields(rows[i]).size(), k.fieldsPerRow) << k.command << " row " << i << ": " << rows[i];
    }
    auto stat = lines(ask(*c, "stat"));
    ASSERT_EQ(stat.size(), 4u);
    // rfind() with position 0 can match only at the start, so this is a prefix test; the rest of
    // the line varies.
    EXPECT_EQ(stat[0].rfind("ListRev=", 0), 0u);
    EXPECT_EQ(stat[1].rfind("LogTime=", 0), 0u);
    EXPECT_EQ(stat[2], "auto=on Demo automation");
    EXPECT_EQ(stat[3], "iaxPhone=Registered");
    auto settings = lines(ask(*c, "dumpmeta 00000000"));
    EXPECT_EQ(settings[0], "=1");
    EXPECT_NE(std::find(settings.begin(), settings.end(), "db_type=sqlite3"), settings.end());
}

// ---- recorders

// The first recorder's row of "rstat": UID, status word, position, duration, segue, gain (empty when none).
std::vector<std::string> recorderRow(RawClient& c)
{
    c.send("rstat\n");
    std::string reply = c.readReply();
    auto rows = lines(reply.substr(0, reply.size() - kPrompt.size()));
    // Row 0 is the heading. Without a reply, lines() gives a single empty row, so this too ends in
    // an empty result.
    return rows.size() > 1 ? fields(rows[1]) : std::vector<std::string>();
}

std::string recorderStatus(RawClient& c)
{
    // "" equals no status number, so a missing row fails a comparison and keeps waitUntil()
    // polling.
    auto row = recorderRow(c);
    return row.size() > 1 ? row[1] : std::string();
}

TEST_F(FakeServerTest, ARecorderIsReadyAgainAfterEveryStopAndRecordsAgain)
{
    auto c = connect();
    const std::string rec = server.withState([](FakeState& s) { return uid8(s.recorders.at(0)); });
    struct Step {
        std::string line;
        uint32_t status; // the recorder's status word after the line
    };
    // All steps act on one recorder, each from the state the step before left, so their order
    // matters. Changed settings take effect at "initrec": the new Type leaves the recorder ready
    // until then.
    const Step steps[] = {
        {"startrec " + rec, 0},           // not set up yet: nothing to start
        {"stoprec " + rec, 0},            // nor to stop
        {"initrec " + rec, kRecReady},    // the set-up applied
        {"startrec " + rec, kRecRunning}, // records
        {"stoprec " + rec, kRecReady},    // stopped: ready again
        {"startrec " + rec, kRecRunning}, // records a second time
        {"stoprec " + rec, kRecReady},    //
        {"stoprec " + rec, kRecReady},    // a second stop changes nothing
        {"setmeta " + rec + " Type MP3 stream", kRecReady},
        {"initrec " + rec, kRecConnectFailed},  // a stream without a server cannot connect
        {"startrec " + rec, kRecConnectFailed}, // and so does not start
        {"stoprec " + rec, kRecConnectFailed},
    };
    for (const Step& step : steps) {
        ask(*c, step.line);
        EXPECT_EQ(recorderStatus(*c), std::to_string(step.status)) << "after " << step.line;
    }
}

TEST_F(FakeServerTest, ARecorderThatReachesItsTimeLimitStopsAndCanRecordAgain)
{
    auto c = connect();
    const std::string rec = server.withState([](FakeState& s) { return uid8(s.recorders.at(0)); });
    // Set before "initrec", which applies the settings.
    ask(*c, "setmeta " + rec + " Limit 0.1");
    ask(*c, "initrec " + rec);
    ask(*c, "startrec " + rec);
    // The clock runs the recorder to its limit; the limit's bit stays until the next start or stop.
    const std::string limited = std::to_string(kRecTimeLimit | kRecReady);
    server.startClock(10);
    EXPECT_TRUE(waitUntil([&] { return recorderStatus(*c) == limited; }));
    // With the clock stopped, the row read next can't change between the checks.
    server.startClock(0);
    auto row = recorderRow(*c);
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[2], "0.1"); // its position stopped at the limit
    EXPECT_EQ(row[3], "0.1"); // which is its duration

    ask(*c, "startrec " + rec);
    row = recorderRow(*c);
    ASSERT_EQ(row.size(), 6u);
    // An exact match, so the start has also cleared the time-limit bit. The clock stands still,
    // which keeps the position at 0 until it is read.
    EXPECT_EQ(row[1], std::to_string(kRecRunning));
    EXPECT_EQ(row[2], "0"); // a new recording
    server.startClock(10);
    EXPECT_TRUE(waitUntil([&] { return recorderStatus(*c) == limited; }));
    server.startClock(0);
    ask(*c, "stoprec " + rec);
    // The stop clears the time-limit bit and leaves the ready bit alone.
    EXPECT_EQ(recorderStatus(*c), std::to_string(kRecReady));
}

// ---- the program

namespace {

// Runs the program with `args`; its standard output is readable from `out`.
pid_t spawnProgram(const std::vector<std::string>& args, int& out)
{
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 makes as its
    // standard output doesn't inherit the flag and stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<std::string> all = {QX_FAKESERVER_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, so `all` must be complete before they are taken
    // and must live until posix_spawn() returns.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn() returns an error number, and pid can't be relied on after a failure, so it is
    // reset to -1 for the callers' check.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The caller owns this descriptor and closes it. The write end has been closed here, so a read
    // ends when the program exits instead of blocking.
    out = pipeFds[0];
    return pid;
}

// Reads byte by byte so that nothing after the line is consumed. At the end of output it returns
// what came so far, possibly "".
std::string readLine(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// Blocks until the program ends. A death by signal gives -1, so an expected 0 after SIGTERM proves
// that the program caught the signal and exited by itself.
int exitStatus(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST(FakeServerProgram, ServesTheDemoWithTheLibraryItIsGiven)
{
    int out = -1;
    pid_t pid = spawnProgram({"--port", "0", "--library", "/srv/radio/demo.db", "--no-clock"}, out);
    ASSERT_GT(pid, 0);
    // With port 0 the system chooses, and the program's first output line is the port. Reading it
    // also waits until the program is that far.
    const std::string portText = readLine(out);
    const long port = std::strtol(portText.c_str(), nullptr, 10);
    // strtol() gives 0 for text without a leading number, so empty or other output stops the test
    // here.
    ASSERT_GT(port, 0) << portText;

    RawClient c(static_cast<uint16_t>(port));
    ASSERT_TRUE(c.connected());
    EXPECT_FALSE(c.readReply().empty());
    c.send("dumpmeta 00000000\n");
    const std::string settings = c.readReply();
    // The library path is split at its last slash into directory and file name. The line ends
    // around the text make it match a whole line, not part of one.
    EXPECT_NE(settings.find("\ndb_dir=/srv/radio\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\ndb_name=demo.db\n"), std::string::npos) << settings;

    ::kill(pid, SIGTERM);
    EXPECT_EQ(exitStatus(pid), 0);
    EXPECT_TRUE(c.waitForEof());
    ::close(out);
}

TEST(FakeServerProgram, RefusesBadArguments)
{
    // 70000 is above the 16-bit limit of 65535, "12ab" has characters after its number, and
    // "--bogus" is no known option.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--port", "70000"}, std::vector<std::string>{"--port", "12ab"},
          std::vector<std::string>{"--bogus"}}) {
        int out = -1;
        pid_t pid = spawnProgram(args, out);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(exitStatus(pid), 2) << args[0];
        ::close(out);
    }
}
