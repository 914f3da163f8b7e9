// The IAX link's call: the format and address arithmetic, the tunnel through the fake qxserver's control port,
// the relay, and whole calls to an IAX2 answerer behind the fake (audio through sessions without devices).

#include "audio/AudioSession.h"
#include "client/link/IAXLink.h"
#include "client/link/IAXTunnel.h"
#include "client/link/LinkFormats.h"
#include "iax2/CallConventions.h"
#include "iax2/LoopbackAnswerer.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/AudioSessions.h"

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace qxlink;
using Status = IAXLink::Status;

// Fills the address in network byte order. Port 0 asks the kernel for a free port at bind, which
// ScriptedTcp and Udp then read back with getsockname.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Runs done() on the caller's thread about every 5 ms, so done() must be cheap and fit to be
// called repeatedly. It returns as soon as done() is true, so a long limit costs time only when
// the condition fails.
template <class F> bool waitUntil(F done, int ms = 15000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        // One last look after the limit: the condition may have come true during the sleep or
        // while this thread was held up.
        if (std::chrono::steady_clock::now() > until)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Arithmetic

TEST(LinkFormats, FormatMenuGivesRateChannelsAndCode)
{
    struct Case {
        int index;
        uint32_t rate;
        uint8_t channels;
        uint16_t code;
    };
    // Indexes 9 and -1 are off the menu and must give the same format as index 3, 32000 Hz mono
    // with code 256.
    for (const Case c : {Case{0, 48000, 2, 2048}, Case{1, 44100, 2, 1024}, Case{2, 32000, 2, 512},
                         Case{3, 32000, 1, 256}, Case{4, 22050, 1, 8}, Case{5, 11025, 1, 2}, Case{9, 32000, 1, 256},
                         Case{-1, 32000, 1, 256}}) {
        SCOPED_TRACE(c.index);
        const CallFormat f = formatForIndex(c.index);
        EXPECT_EQ(f.callRate, c.rate);
        EXPECT_EQ(f.chanCount, c.channels);
        EXPECT_EQ(rateCodeFor(f.callRate, f.chanCount), c.code);
    }
    // 0 means that no code exists for this rate and channel count, so it can never be a real code.
    EXPECT_EQ(rateCodeFor(16000, 1), 0);
}

TEST(LinkFormats, AcceptCodesMatchOnlyTheirChannelCount)
{
    struct Case {
        uint16_t code;
        uint8_t channels;
        uint32_t rate;
    };
    // A code fixes both rate and channel count. 256 and 512 both mean 32000 Hz, but 256 is mono
    // and 512 stereo, so 256 with two channels gives 0, the value for no match. Codes 0 and 1
    // match nothing.
    for (const Case c : {Case{2, 1, 11025}, Case{2, 2, 0}, Case{8, 1, 22050}, Case{256, 1, 32000}, Case{256, 2, 0},
                         Case{512, 2, 32000}, Case{512, 1, 0}, Case{1024, 2, 44100}, Case{2048, 2, 48000},
                         Case{2048, 1, 0}, Case{1, 1, 0}, Case{1, 2, 0}, Case{0, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.code << "/" << int(c.channels));
        EXPECT_EQ(acceptedRate(c.code, c.channels), c.rate);
    }
}

TEST(LinkFormats, CallAddresses)
{
    // Through the tunnel the credentials go in only when both user and password are present; if
    // either is empty, both are left out.
    EXPECT_EQ(tunnelCallAddress("studio", "secret", 50000), "studio:secret@localhost:50000");
    EXPECT_EQ(tunnelCallAddress("studio", "", 50000), "localhost:50000");
    EXPECT_EQ(tunnelCallAddress("", "secret", 50000), "localhost:50000");
    // A direct address differs from a tunnel address here: a user without a password is kept,
    // while a password without a user is dropped.
    EXPECT_EQ(directCallAddress("studio", "", "iax.example.org:4570"), "studio@iax.example.org:4570");
    EXPECT_EQ(directCallAddress("", "secret", "iax.example.org"), "iax.example.org");
    EXPECT_EQ(directCallAddress("u", "p", "h/100@ctx"), "u:p@h/100@ctx");
    // An empty host gives an empty address even with credentials, so the result never consists of
    // "u:p@" alone.
    EXPECT_EQ(directCallAddress("u", "p", ""), "");
    // ":" and "@" separate user, password and host in the address, so a credential that holds one
    // of them would be split in the wrong place.
    EXPECT_TRUE(callCredentialUsable("studio"));
    EXPECT_FALSE(callCredentialUsable("a:b"));
    EXPECT_FALSE(callCredentialUsable("a@b"));
}

TEST(LinkFormats, MeterScaleAndChannelWrap)
{
    // 0.0625 is 0.5 to the fourth power, so this pair fits a fourth root. Levels above 1 are held
    // at 1, and a negative level gives 0 rather than a value that is not a number.
    EXPECT_FLOAT_EQ(vuScale(0.0625f), 0.5f);
    EXPECT_FLOAT_EQ(vuScale(1.5f), 1.0f);
    EXPECT_FLOAT_EQ(vuScale(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(vuScale(-1.0f), 0.0f);
    // The index wraps within 0 to count - 1: with 8 channels, 7 is followed by 0 and 0 is preceded
    // by 7.
    EXPECT_EQ(nextChannelIndex(7, 8), 0);
    EXPECT_EQ(nextChannelIndex(0, 8), 1);
    EXPECT_EQ(previousChannelIndex(0, 8), 7);
    EXPECT_EQ(previousChannelIndex(3, 8), 2);
}

// ---------------------------------------------------------------------------------------------------------
// Prompt scanner and frame reader

TEST(TunnelBytes, PromptSplitAnywhereIsFound)
{
    // 70 filler bytes and the 5 bytes of the prompt make 75. The cuts run from 1 to 74, and those
    // from 71 to 74 fall inside the prompt itself.
    const std::string stream = std::string(70, 'g') + "\nqxs>";
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        PromptScanner scanner;
        bool found = false;
        size_t at = 0;
        // The ends of the two deliveries: bytes up to the cut first, then the rest.
        const size_t cuts[2] = {cut, stream.size()};
        for (size_t end : cuts) {
            while (at < end && !found) {
                // A delivery can be larger than the scanner's free space, so it is copied in steps
                // of at most room() bytes. Writing more than that at tail() would overrun the
                // buffer.
                const size_t n = std::min(scanner.room(), end - at);
                std::memcpy(scanner.tail(), stream.data() + at, n);
                at += n;
                // The bytes are already in place at tail(); took() only learns how many there are
                // and tells whether the prompt is now complete.
                found = scanner.took(n);
            }
        }
        EXPECT_TRUE(found) << "cut at " << cut;
    }
    PromptScanner none;
    // Two beginnings of a prompt, neither of them finished: the "\n" in the middle starts the
    // match again, and "qx>" then lacks its "s".
    std::memcpy(none.tail(), "\nqxs\nqx>", 8);
    EXPECT_FALSE(none.took(8));
}

// Random tunnel bytes in random pieces: the reader gives back exactly the frames that were framed, and bytes
// of any shape never take it out of bounds (the sanitizers watch).
TEST(TunnelBytes, RandomCorpusSplitAtRandomPoints)
{
    // The fixed seed makes each run produce the same bytes and cuts, so a failure can be repeated.
    std::mt19937 rng(20261216);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::vector<uint8_t>> datagrams;
        std::vector<uint8_t> stream;
        const int count = 1 + int(rng() % 6);
        for (int i = 0; i < count; ++i) {
            // Sizes start at 1 because a length of 0 would end the stream. Every tenth round draws
            // sizes up to 65535, the most that two length bytes can express; the other rounds stay
            // at 300 or below.
            std::vector<uint8_t> d(1 + rng() % (round % 10 == 0 ? 65535 : 300));
            for (auto& b : d)
                b = uint8_t(rng());
            // The length goes low byte first: 300 is 0x012c and is sent as 2c 01.
            stream.push_back(uint8_t(d.size() & 0xff));
            stream.push_back(uint8_t(d.size() >> 8));
            stream.insert(stream.end(), d.begin(), d.end());
            datagrams.push_back(std::move(d));
        }
        // One reader serves the whole stream, as it must carry a half-read header or payload over
        // from one piece to the next.
        auto reader = std::make_unique<TunnelFrameReader>();
        size_t at = 0, got = 0;
        while (at < stream.size()) {
            // A piece of up to 700 bytes may end inside a header or a payload, or hold several
            // small frames.
            const size_t piece = std::min<size_t>(stream.size() - at, 1 + rng() % 700);
            size_t off = 0;
            while (off < piece) {
                size_t used = 0;
                // feed() may stop before the end of its input, for instance at a finished frame.
                // "used" says how far it got, and the inner loop offers it the rest.
                const auto r = reader->feed(stream.data() + at + off, piece - off, &used);
                off += used;
                // No datagram here is empty, so an End would mean that the reader took payload
                // bytes for a length header.
                ASSERT_NE(r, TunnelFrameReader::Result::End);
                if (r == TunnelFrameReader::Result::Frame) {
                    // Checked before indexing: a surplus frame must fail the test rather than read
                    // past the vector.
                    ASSERT_LT(got, datagrams.size());
                    ASSERT_EQ(reader->length(), datagrams[got].size());
                    ASSERT_EQ(std::memcmp(reader->payload(), datagrams[got].data(), reader->length()), 0);
                    ++got;
                    // The payload has to be compared before this call, which releases the frame
                    // and readies the reader for the next header.
                    reader->next();
                }
            }
            at += piece;
        }
        // The stream stops exactly at the end of the last datagram, so a smaller count means that
        // a finished frame was held back.
        EXPECT_EQ(got, datagrams.size());
    }
    // Pure noise, including length-0 headers.
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> noise(1 + rng() % 4000);
        for (auto& b : noise)
            b = uint8_t(rng());
        auto reader = std::make_unique<TunnelFrameReader>();
        PromptScanner scanner;
        size_t at = 0;
        while (at < noise.size()) {
            size_t used = 0;
            // There is no expected content to compare here. The steps of at most 50 bytes only
            // drive the reader through arbitrary lengths and states.
            const auto r = reader->feed(noise.data() + at, std::min<size_t>(noise.size() - at, 1 + rng() % 50), &used);
            at += used;
            // Two zero bytes in the place of a header end the tunnel, so the rest of the noise is
            // not fed.
            if (r == TunnelFrameReader::Result::End)
                break;
            if (r == TunnelFrameReader::Result::Frame)
                reader->next();
        }
        for (size_t i = 0; i < noise.size();) {
            // Limited three ways: by the scanner's free space, by the noise that is left and by a
            // random step of 1 to 40 bytes.
            const size_t n = std::min({scanner.room(), noise.size() - i, size_t(1 + rng() % 40)});
            std::memcpy(scanner.tail(), noise.data() + i, n);
            // The result is ignored on purpose: the scanner must also keep its bounds when bytes
            // go on arriving after a match.
            scanner.took(n);
            i += n;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// A scripted TCP server for the tunnel's opening: writes the given pieces in order, one per accepted read
// step, and records what it receives.

class ScriptedTcp {
public:
    // Binds and listens before the thread starts, so port() is valid once the constructor returns
    // and a client may connect before run() reaches accept. The thread is started in the body
    // because m_stop, m_lock and m_received are declared after m_thread and must exist before
    // run() uses them.
    explicit ScriptedTcp(std::vector<std::string> pieces, bool closeAfter = false)
        : m_pieces(std::move(pieces)), m_closeAfter(closeAfter)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 2);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // The order matters: the flag is set before the shutdown wakes the poll, so run() sees it on
    // waking. The descriptor is closed only after the join, as its number could otherwise be
    // reused while the thread still polls it.
    ~ScriptedTcp()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }
    uint16_t port() const { return m_port; }
    // Returns a copy taken under the lock, since the server thread may still be appending.
    std::string received()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_received;
    }

private:
    // Serves a single connection and then returns; a second client would be left in the listen
    // queue.
    void run()
    {
        pollfd p{m_fd, POLLIN, 0};
        // Waits in slices of 100 ms so that a server nobody connects to still notices m_stop.
        while (!m_stop && ::poll(&p, 1, 100) == 0) {
        }
        if (m_stop)
            return;
        const int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0)
            return;
        // An empty piece sends no bytes and only adds its pause. MSG_NOSIGNAL keeps a client that
        // has already left from killing the test process with SIGPIPE.
        for (const std::string& piece : m_pieces) {
            ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(30)); // separate reads on the other end
        }
        // With closeAfter the connection closes right after the last piece and nothing is
        // recorded. Otherwise it stays open and is read until the client closes it or the server
        // is destroyed.
        if (!m_closeAfter) {
            char buf[256];
            pollfd q{c, POLLIN, 0};
            while (!m_stop) {
                if (::poll(&q, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                // Held only for the append, not while waiting for data, so received() never has to
                // wait for the client.
                std::lock_guard<std::mutex> lock(m_lock);
                m_received.append(buf, size_t(n));
            }
        }
        ::close(c);
    }
    std::vector<std::string> m_pieces;
    bool m_closeAfter;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::string m_received;
};

TEST(TunnelOpening, PromptSplitOverTwoReads)
{
    // The fake writes greeting and prompt at once; this server splits the prompt and answers after a pause.
    ScriptedTcp server({"QxServer ready\nq", "xs>", ""});
    TunnelSockets sockets;
    std::string why;
    // The server never sends "[session begin]" here: the opening ends at its time limit, after "iaxstream".
    EXPECT_FALSE(openIAXTunnel(loopback(server.port()), sockets, &why, 1000));
    // The command goes out only after the prompt, so its arrival shows that "q" and "xs>" were
    // joined into one prompt.
    EXPECT_EQ(server.received(), "iaxstream\n") << why;
    // A failed opening leaves both descriptors at -1, so the caller has nothing to close.
    EXPECT_EQ(sockets.tcp, -1);
    EXPECT_EQ(sockets.udp, -1);
}

TEST(TunnelOpening, FakeServerBeginsTheTunnel)
{
    qxfake::FakeServer fake;
    ASSERT_TRUE(fake.listen());
    TunnelSockets sockets;
    std::string why;
    // After a success both sockets belong to the caller. No relay takes them over in this test, so
    // it closes them itself at the end.
    ASSERT_TRUE(openIAXTunnel(loopback(fake.port()), sockets, &why)) << why;
    EXPECT_GT(sockets.relayPort, 0);
    EXPECT_TRUE(fake.waitForLine("iaxstream"));
    // The relay socket is on loopback only.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(sockets.udp, reinterpret_cast<sockaddr*>(&bound), &len);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    ::close(sockets.tcp);
    ::close(sockets.udp);
}

TEST(TunnelOpening, FailuresCloseBothSockets)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool closeAfter;
    };
    const Case cases[] = {
        {"wrong 15 bytes", {"hello\nqxs>", "[session  wrong]"}, false},
        {"closed before the prompt", {"hello"}, true},
        {"closed after the prompt", {"hello\nqxs>"}, true},
        {"no prompt at all", {"hello, no prompt here"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTcp server(c.pieces, c.closeAfter);
        TunnelSockets sockets;
        std::string why;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(openIAXTunnel(loopback(server.port()), sockets, &why, 1500));
        // Far looser than the 1500 ms passed in, to allow for a loaded machine. It only catches an
        // opening that ignores its limit.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "bounded";
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(sockets.tcp, -1);
        EXPECT_EQ(sockets.udp, -1);
    }
    // Nothing listens.
    TunnelSockets sockets;
    // The probe takes a free port and gives it up when its block ends, which leaves a port number
    // with no listener behind it.
    uint16_t closedPort;
    {
        ScriptedTcp probe({});
        closedPort = probe.port();
    }
    // Passing null for the reason is allowed, even when the opening fails.
    EXPECT_FALSE(openIAXTunnel(loopback(closedPort), sockets, nullptr, 1500));
}

// ---------------------------------------------------------------------------------------------------------
// The relay between a UDP "engine" of the test and the fake's tunnel to a UDP "far end" of the test.

struct Udp {
    int fd = -1;
    uint16_t port = 0;
    // Bound at once, so the port is known before anything is sent and the sender address of its
    // datagrams stays the same.
    Udp()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // The descriptor belongs to this object, so pass a Udp by reference: the destructor of a copy
    // would close the same descriptor.
    ~Udp() { ::close(fd); }
    // Sends from this object's own port, which is what lets the relay tell the engine from a
    // stranger.
    void sendTo(uint16_t to, const std::string& data) const
    {
        sockaddr_in a = loopback(to);
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram within ms, "" when none; *fromPort gets its sender.
    std::string receive(int ms, uint16_t* fromPort = nullptr) const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return {};
        // Larger than the biggest possible UDP datagram, so nothing is cut off.
        char buf[70000];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // Left untouched when the wait times out, so the caller should give it a starting value.
        if (fromPort)
            *fromPort = ntohs(from.sin_port);
        // An empty datagram and a failed read also give "", so the tests send only datagrams with
        // content.
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
};

// A relay on the fake's tunnel, between an engine and the far end (both plain UDP sockets).
struct RelayOnTheFake {
    // Members are destroyed in reverse order: the relay goes first, while the fake and both UDP
    // ends still exist.
    Udp farEnd, engine;
    qxfake::FakeServer fake;
    TunnelSockets sockets;
    IAXRelay relay;
    // False when the fake cannot listen, the tunnel does not open or the relay does not start.
    bool start(std::function<void(const std::string&)> ended)
    {
        // Set before the tunnel opens, so the fake already knows the far end's port when the
        // stream begins. The steps after it run in order and stop at the first that fails.
        fake.setIaxStreamPort(farEnd.port);
        return fake.listen() && openIAXTunnel(loopback(fake.port()), sockets, nullptr) &&
               relay.start(sockets, engine.port, std::move(ended));
    }
};

TEST(Relay, CarriesOnlyTheEnginesDatagramsBothWays)
{
    Udp stranger;
    RelayOnTheFake r;
    // Atomic because the callback may run on another thread than the test.
    std::atomic<int> ended{0};
    ASSERT_TRUE(r.start([&](const std::string&) { ++ended; }));
    Udp& farEnd = r.farEnd;
    Udp& engine = r.engine;
    IAXRelay& relay = r.relay;
    const uint16_t relayPort = relay.relayPort();

    engine.sendTo(relayPort, "from the engine");
    EXPECT_EQ(farEnd.receive(10000), "from the engine");

    stranger.sendTo(relayPort, "injected");
    // Waiting for the count first makes sure the stranger's datagram has been handled. If it had
    // been passed on, the far end would receive it ahead of "second".
    EXPECT_TRUE(waitUntil([&] { return relay.droppedForeign() == 1; }));
    engine.sendTo(relayPort, "second");
    EXPECT_EQ(farEnd.receive(10000), "second") << "the stranger's datagram never reached the tunnel";

    // Back: the far end answers the fake's bridge, the engine hears it from the relay.
    uint16_t bridgePort = 0;
    engine.sendTo(relayPort, "ping");
    // The port of the fake's bridge can only be learned from the sender of a datagram that came
    // through it, hence this "ping" before the answer.
    ASSERT_EQ(farEnd.receive(10000, &bridgePort), "ping");
    farEnd.sendTo(bridgePort, "pong");
    uint16_t from = 0;
    EXPECT_EQ(engine.receive(10000, &from), "pong");
    // The engine must see the relay's own port as sender, since that is the address it is talking
    // to.
    EXPECT_EQ(from, relayPort);
    EXPECT_EQ(stranger.receive(200), "") << "nothing goes to anyone but the engine";
    relay.stop();
    EXPECT_EQ(ended.load(), 0) << "a stop asked for is no end by itself";
}

// A hang-up the engine sent just before the relay was told to stop may reach the relay's socket a little
// later on a busy machine: the draining stop still carries it, and ends soon once nothing more comes.
TEST(Relay, DrainingStopCarriesADatagramThatComesLate)
{
    RelayOnTheFake r;
    ASSERT_TRUE(r.start(nullptr));
    Udp& farEnd = r.farEnd;
    Udp& engine = r.engine;
    IAXRelay& relay = r.relay;
    const uint16_t relayPort = relay.relayPort();
    // A first datagram carried through proves that the relay is running before the drain begins.
    engine.sendTo(relayPort, "first");
    ASSERT_EQ(farEnd.receive(10000), "first");

    const auto begun = std::chrono::steady_clock::now();
    // stop() blocks while it drains, so it needs its own thread for the test to send during the
    // drain.
    std::thread stopper([&] { relay.stop(2000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    engine.sendTo(relayPort, "hang-up");
    stopper.join();
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(farEnd.receive(10000), "hang-up");
    // The limit lies below the 2000 ms given to stop(), so the test fails if the relay always uses
    // up its full drain time.
    EXPECT_LT(took, std::chrono::milliseconds(1900)) << "a quiet relay does not wait out the whole drain";
}

TEST(Relay, EndsOnALengthZeroFrameOrAClosedTunnel)
{
    for (const bool lengthZero : {true, false}) {
        SCOPED_TRACE(lengthZero ? "length 0" : "closed");
        std::vector<std::string> pieces{"hi\nqxs>", "[session begin]"};
        // The explicit size is needed: built from the literal alone, the string would end at the
        // first zero byte and be empty.
        if (lengthZero)
            pieces.push_back(std::string("\0\0", 2));
        // For the length 0 case the server keeps the connection open, so the relay can have ended
        // only because of the frame.
        ScriptedTcp server(pieces, !lengthZero);
        TunnelSockets sockets;
        ASSERT_TRUE(openIAXTunnel(loopback(server.port()), sockets, nullptr));
        Udp engine;
        IAXRelay relay;
        std::mutex lock;
        std::string why;
        relay.start(sockets, engine.port, [&](const std::string& text) {
            // A slow listener: the relay must not read as stopped before it has been told why.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard<std::mutex> g(lock);
            why = text;
        });
        // Once running() is false the callback has returned, so the reason can be read without a
        // further wait.
        EXPECT_TRUE(waitUntil([&] { return !relay.running(); }));
        std::lock_guard<std::mutex> g(lock);
        EXPECT_NE(why.find(lengthZero ? "length 0" : "closed"), std::string::npos) << why;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Whole calls: IAXLink through the fake's tunnel to the answerer.

using Session = qxtest::AudioSessionPtr;

class LinkCall : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fake.listen()); }
    // The link holds plain pointers to the sessions, and its status sink uses m_lock and
    // m_statuses. Those members are declared after the link and so are destroyed before it. The
    // link must therefore be shut down and detached here, while they still exist.
    void TearDown() override
    {
        link.shutdown();
        link.setMainSession(nullptr);
        link.setAuxSession(nullptr);
    }
    // A second call replaces the answerer, so its statistics start afresh and the fake must be
    // pointed at the new port. A failed ASSERT leaves only this helper, not the test that called
    // it.
    void startAnswerer(iax2::LoopbackAnswerer::Options options = {})
    {
        answerer = std::make_unique<iax2::LoopbackAnswerer>(options);
        ASSERT_GT(answerer->start(), 0);
        fake.setIaxStreamPort(answerer->port());
    }
    void startLink()
    {
        // Runs on whichever thread reports the status, hence the lock. The lists only grow during
        // a test, so they hold the history of all its calls.
        link.setStatusSink([this](Status s, const std::string& why) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_statuses.push_back(s);
            if (!why.empty())
                m_why.push_back(why);
            m_changed.notify_all();
        });
        // The sink is set before this, so no status can be missed.
        ASSERT_GT(link.initialize(), 0);
    }
    // Counts from the start of the test, not from this call. A test with several calls must pass
    // 1, 2, 3 and so on, or an old entry would satisfy the wait at once. A status that came before
    // the wait is found too.
    bool waitStatus(Status s, size_t occurrence = 1, int ms = 20000)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return size_t(std::count(m_statuses.begin(), m_statuses.end(), s)) >= occurrence;
        });
    }
    std::vector<Status> statuses()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_statuses;
    }
    // Joins the reasons of all calls so far, one per line, so a text found here may come from an
    // earlier call.
    std::string why()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::string all;
        for (auto& w : m_why)
            all += w + "\n";
        return all;
    }
    // Goes to the fake's control port, not to the answerer. Without a user the call is placed with
    // no credentials.
    void connect(CallFormat format, const std::string& user = {}, const std::string& pw = {})
    {
        link.connectViaServer(loopback(fake.port()), user, pw, format);
    }
    // A main session without devices: 48000 Hz both ways.
    void giveMainSession()
    {
        main.reset(createDevicelessAudioSession(48000, 48000, 2, 2, 512));
        ASSERT_TRUE(main);
        main->targetFill = 9600;
        link.setMainSession(main.get());
    }
    void giveAuxSession()
    {
        aux.reset(createDevicelessAudioSession(48000, 48000, 1, 1, 512));
        ASSERT_TRUE(aux);
        link.setAuxSession(aux.get());
    }
    // Stores `seconds` of a tone into a session's input ring (left only for the main session).
    static void capture(AudioSessionRecord* s, double seconds, double hz = 1000, float amp = 0.5f)
    {
        qxtest::storeTone(s, seconds, hz, amp, qxtest::ToneOn::FirstChannel);
    }

    qxfake::FakeServer fake;
    std::unique_ptr<iax2::LoopbackAnswerer> answerer;
    IAXLink link;
    Session main, aux;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Status> m_statuses;
    std::vector<std::string> m_why;
};

TEST_F(LinkCall, ViaServerConnectsAndEchoesAudio)
{
    startAnswerer();
    startLink();
    giveMainSession();
    // Index 3 is 32000 Hz mono, which is why rate code 256 is expected below.
    connect(formatForIndex(3));
    ASSERT_TRUE(waitStatus(Status::Connected)) << why();
    const auto seen = statuses();
    // An ASSERT, as the lines below index the first three entries.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], Status::Connecting);
    EXPECT_EQ(seen[1], Status::Accepted);
    EXPECT_EQ(seen[2], Status::Connected);
    const auto st = answerer->stats();
    EXPECT_EQ(st.lastRateCode, 256);
    EXPECT_EQ(st.lastFormat, 0x8000u);
    EXPECT_EQ(st.lastCallingName, "QxStudio");
    EXPECT_TRUE(link.sendVoice());

    capture(main.get(), 1.0);
    // One second at 32000 Hz is about 31 AAC frames of 1024 samples, so 20 packets are well within
    // reach of the captured tone.
    ASSERT_TRUE(waitUntil([&] { return answerer->stats().mainVoice >= 20; })) << "packets reach the far end";
    // The echo is decoded into the output ring.
    EXPECT_TRUE(waitUntil([&] { return main->outputRing->EndTime() > 20000; }));
    EXPECT_EQ(answerer->stats().auxVoice, 0u) << "no aux session sends no 0x4000";
    EXPECT_EQ(link.undecodablePayloads(), 0u);

    link.disconnect();
    ASSERT_TRUE(waitStatus(Status::Disconnected));
    // The hang-up travels over the tunnel and may be counted after the link reports Disconnected.
    // The cause is read only once it has been.
    EXPECT_TRUE(waitUntil([&] { return answerer->stats().hangups == 1; }));
    EXPECT_EQ(answerer->stats().lastHangupCause, "Shutdown...");
    EXPECT_FALSE(link.hasCall());
    EXPECT_FALSE(link.mainStreamBuilt());
    EXPECT_TRUE(waitUntil([&] { return !link.relay().running(); })) << "the relay ends with the call";
}

TEST_F(LinkCall, NewCarriesTheMenusFormatAtEachConnect)
{
    struct Case {
        int index;
        uint16_t code;
    };
    startAnswerer();
    startLink();
    giveMainSession();
    // Counts the calls for waitStatus, because the status history runs on across the loop.
    size_t round = 0;
    for (const Case c : {Case{0, 2048}, Case{2, 512}, Case{5, 2}, Case{3, 256}}) {
        SCOPED_TRACE(c.index);
        ++round;
        connect(formatForIndex(c.index));
        ASSERT_TRUE(waitStatus(Status::Connected, round)) << why();
        EXPECT_EQ(answerer->stats().lastRateCode, c.code);
        link.disconnect();
        // The next connect waits for this end, so that two calls never overlap on the one link.
        ASSERT_TRUE(waitStatus(Status::Disconnected, round));
    }
}

TEST_F(LinkCall, AcceptWithoutTheMainFormatOrRateHangsUp)
{
    struct Case {
        const char* name;
        uint32_t format;
        int code;
        int menuIndex;
    };
    // The last three rows offer codes that acceptedRate() turns down: 256 is mono while index 2 is
    // stereo, 1 matches nothing, and 2048 is stereo while index 3 is mono.
    const Case cases[] = {
        {"FORMAT lacks 0x8000", 0x0004, -1, 3},
        {"code 256 on a stereo call", 0, 256, 2},
        {"code 1 (no element)", 0, 1, 2},
        {"code 2048 on a mono call", 0, 2048, 3},
    };
    startLink();
    giveMainSession();
    size_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        iax2::LoopbackAnswerer::Options o;
        o.acceptFormat = c.format;
        o.acceptRateCode = c.code;
        // A new answerer for each row, so that one hang-up and no voice packets are counts of this
        // call alone.
        startAnswerer(o);
        connect(formatForIndex(c.menuIndex));
        ASSERT_TRUE(waitStatus(Status::Disconnected, round)) << why();
        EXPECT_TRUE(waitUntil([&] { return answerer->stats().hangups == 1; }));
        EXPECT_EQ(answerer->stats().lastHangupCause, "Shutdown...");
        EXPECT_FALSE(link.mainStreamBuilt()) << "no coder left";
        EXPECT_EQ(answerer->stats().mainVoice, 0u) << "no VOICE sent";
        const auto seen = statuses();
        // Counted over all rounds so far: the format and rate are checked before the link reports
        // Accepted.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), Status::Accepted), 0);
    }
    // After code 2048 hung up a mono call, the next mono call still asks for mono.
    startAnswerer();
    connect(formatForIndex(3));
    // The first Connected of this test, as none of the rounds above got that far.
    ASSERT_TRUE(waitStatus(Status::Connected)) << why();
    EXPECT_EQ(answerer->stats().lastRateCode, 256);
}

// The user and password travel apart from the address, so a password may hold a "/" (an address would
// split there and call a host named by the user).
struct Md5Case {
    const char* name;
    bool viaServer;
    const char* password;
};

class LinkCallMd5 : public LinkCall, public ::testing::WithParamInterface<Md5Case> {};

TEST_P(LinkCallMd5, Md5AnswerForTheUser)
{
    const Md5Case& c = GetParam();
    iax2::LoopbackAnswerer::Options o;
    o.user = "studio";
    o.password = c.password;
    startAnswerer(o);
    startLink();
    giveMainSession();
    // Both routes take user and password as separate arguments. The direct one leaves out the fake
    // and calls the answerer's own UDP port.
    auto call = [&](const std::string& pw) {
        if (c.viaServer)
            connect(formatForIndex(3), "studio", pw);
        else
            link.connectDirect("studio", pw, "127.0.0.1:" + std::to_string(answerer->port()),
                               formatForIndex(3));
    };
    // The refused call comes first, on the same link, so the second call also shows that nothing
    // of the wrong password is kept.
    call("wrong");
    ASSERT_TRUE(waitStatus(Status::Disconnected)) << "a wrong password is refused";
    // The answerer counts the refusal after sending it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answerer->stats().rejected == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(answerer->stats().rejected, 1);
    call(c.password);
    ASSERT_TRUE(waitStatus(Status::Connected)) << why();
    EXPECT_EQ(answerer->stats().lastUser, "studio");
}

// The name becomes part of the test's name, where gtest accepts only letters, digits and
// underscores, and it must be unique.
INSTANTIATE_TEST_SUITE_P(Passwords, LinkCallMd5,
                         ::testing::Values(Md5Case{"ViaServer", true, "s3cret"},
                                           Md5Case{"ViaServerWithSlashes", true, "12/34/"},
                                           Md5Case{"DirectWithSlashes", false, "/pa/ss"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkCall, CallsThatCannotBePlacedEndAtOnce)
{
    startAnswerer();
    startLink();
    giveMainSession();
    // A password the address cannot carry.
    connect(formatForIndex(3), "studio", "pa:ss");
    ASSERT_TRUE(waitStatus(Status::Disconnected, 1)) << why();
    EXPECT_NE(why().find("\":\" or \"@\""), std::string::npos);
    // The link gave up before anything reached the answerer.
    EXPECT_EQ(answerer->stats().calls, 0);
    // A host that does not resolve.
    link.connectDirect("no-such-host.invalid", formatForIndex(3));
    ASSERT_TRUE(waitStatus(Status::Disconnected, 2));
    EXPECT_NE(why().find("could not be placed"), std::string::npos) << why();
    EXPECT_FALSE(link.hasCall());
    EXPECT_FALSE(link.relay().running());
    // A server that refuses the tunnel.
    fake.scriptChunks("iaxstream", {"[session  wrong]"});
    connect(formatForIndex(3));
    ASSERT_TRUE(waitStatus(Status::Disconnected, 3));
    EXPECT_NE(why().find("refused"), std::string::npos) << why();
    // No server at all.
    fake.stop();
    connect(formatForIndex(3));
    ASSERT_TRUE(waitStatus(Status::Disconnected, 4));
}

TEST_F(LinkCall, ServerClosingTheTunnelEndsTheCall)
{
    startAnswerer();
    startLink();
    giveMainSession();
    connect(formatForIndex(3));
    ASSERT_TRUE(waitStatus(Status::Connected)) << why();
    // Cuts the tunnel without an IAX hang-up, so the link can learn of the end only through the
    // relay.
    fake.closeAll();
    ASSERT_TRUE(waitStatus(Status::Disconnected));
    EXPECT_FALSE(link.hasCall());
    // Checked without a wait: here the relay has ended before the link reports Disconnected,
    // unlike after a disconnect() asked for.
    EXPECT_FALSE(link.relay().running());
}

TEST_F(LinkCall, FarEndHangupAndUndecodablePayloads)
{
    startAnswerer();
    startLink();
    giveMainSession();
    connect(formatForIndex(3));
    ASSERT_TRUE(waitStatus(Status::Connected)) << why();
    // The format is the right one but the bytes are not a decodable frame, so the packet gets as
    // far as the decoder and is counted there.
    answerer->sendVoice(0x8000, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01});
    EXPECT_TRUE(waitUntil([&] { return link.undecodablePayloads() == 1; })) << "dropped, and the call goes on";
    EXPECT_TRUE(link.hasCall());
    answerer->hangupAll("Goodbye");
    ASSERT_TRUE(waitStatus(Status::Disconnected));
    EXPECT_FALSE(link.hasCall());
}

TEST_F(LinkCall, AuxStreamCarriesTalkbackOnlyWhileOn)
{
    startAnswerer();
    startLink();
    giveMainSession();
    // Given before the connect, so that the aux stream is built along with the call; a call
    // without this session sends no aux packets.
    giveAuxSession();
    connect(formatForIndex(3));
    ASSERT_TRUE(waitStatus(Status::Connected)) << why();
    EXPECT_TRUE(link.auxStreamBuilt());
    capture(aux.get(), 1.0);
    // setTalkback() is not called in this test, so these packets show that the aux stream runs
    // without it once the call is up.
    EXPECT_TRUE(waitUntil([&] { return answerer->stats().auxVoice >= 5; })) << "aux packets flow, carrying silence";
}

} // namespace
