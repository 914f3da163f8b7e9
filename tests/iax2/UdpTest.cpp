// Two engines over real UDP sockets on loopback, each pumped by its own thread as the link and the line
// manager do.

#include "tests/iax2/TestPeer.h"
#include "tests/iax2/UdpSocket.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace iax2test;

namespace {

// An engine with a process thread that collects its events.
class PumpedEngine {
public:
    // The timers are set while the engine has neither a socket nor a thread, so nothing is sent
    // under other values.
    PumpedEngine()
    {
        iax_timers t;
        t.retransmit_ms = 50;
        t.retransmit_max_ms = 200;
        t.hangup_keep_ms = 500;
        iax_set_timers(m_e, t);
    }
    // The thread must be joined before the engine is freed, since its loop calls into m_e. It
    // matters on early exits too: a failed ASSERT returns from the test without reaching stop(),
    // and destroying a joinable std::thread ends the process.
    ~PumpedEngine()
    {
        stop();
        iax_engine_free(m_e);
    }
    int init() { return iax_init_bind(m_e, "127.0.0.1", 0); }
    void start()
    {
        // Set before the thread starts; otherwise the loop could read false on its first check and
        // end at once.
        m_run = true;
        m_thread = std::thread([this] {
            while (m_run) {
                // A null return leads straight back to the check of m_run, which is how an idle
                // engine's thread notices stop().
                iax_event* e = iax_get_event(m_e, 20);
                if (!e)
                    continue;
                {
                    std::lock_guard lock(m_mutex);
                    // The event is copied before it is freed, because wait() hands out results
                    // long after this turn of the loop. The lock covers only the push, so a waiter
                    // is never held up by the engine call above.
                    m_events.push_back(copyEvent(e));
                }
                iax_event_free(e);
                m_cv.notify_all();
            }
        });
    }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's second call does nothing.
    void stop()
    {
        m_run = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    iax_engine* engine() { return m_e; }

    // Waits (generously) for an event of the type and returns a copy.
    std::optional<Ev> wait(int type, int ms = 10000)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Ev> found;
        // The predicate is tested before the first sleep, so an event that arrived before the call
        // is found as well. It runs with m_mutex held, as reading m_events requires.
        m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            // The search starts at the oldest event and removes nothing: a second wait for the
            // same type returns the same first event again, not the next one.
            for (const Ev& e : m_events)
                if (e.type == type) {
                    found = e;
                    return true;
                }
            return false;
        });
        // Empty after a time-out, so the caller's ASSERT_TRUE reports the missing event.
        return found;
    }

private:
    // Created by the member initialiser, so the engine exists before the constructor body sets its
    // timers.
    iax_engine* m_e = iax_engine_new();
    std::thread m_thread;
    std::atomic<bool> m_run{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Ev> m_events;
};

// The test thread acts as both applications: it calls into each engine while that engine's own
// thread pumps it, and moves on only when the expected event has been collected. Each step depends
// on the one before, from the connect through authentication, accept and answer to voice and
// hangup.
TEST(Udp, CallWithMd5VoiceAndHangupOnLoopback)
{
    PumpedEngine client, server;
    const int cport = client.init();
    const int sport = server.init();
    ASSERT_GT(cport, 0) << iax_errstr(client.engine());
    ASSERT_GT(sport, 0) << iax_errstr(server.engine());
    ASSERT_NE(cport, sport);
    client.start();
    server.start();

    iax_session* call = iax_session_new(client.engine());
    const std::string address = "op:secret@127.0.0.1:" + std::to_string(sport);
    ASSERT_EQ(iax_call(call, nullptr, "QxStudio", address.c_str(), nullptr, 0, 0x8000, 0x8000, 512), 0);

    auto connect = server.wait(IAX_EVENT_CONNECT);
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->samprate, 512);
    iax_session* in = connect->session;
    std::snprintf(session_get_user(in), size_t(session_get_user_size(in)), "op");
    ASSERT_EQ(iax_auth_reqest(in), 0);
    auto rep = server.wait(IAX_EVENT_AUTHRP);
    ASSERT_TRUE(rep);
    // 32 hexadecimal digits of an MD5 digest and the terminating zero.
    char expected[33];
    iax_md5_response(session_get_challenge(in), "secret", expected);
    EXPECT_EQ(rep->md5, expected);
    ASSERT_EQ(iax_accept(in, 0x8000, 512), 0);
    ASSERT_EQ(iax_ring_announce(in), 0);
    ASSERT_EQ(iax_answer(in), 0);
    ASSERT_TRUE(client.wait(IAX_EVENT_ANSWER));

    const std::vector<uint8_t> aac(300, 0x5a);
    for (int i = 0; i < 5; ++i) {
        // The client switches between two formats on every turn (0x8000 for i = 0, 2, 4 and 0x4000
        // for 1, 3), while the server keeps to one.
        ASSERT_EQ(iax_send_voice(call, i % 2 ? 0x4000 : 0x8000, aac.data(), int(aac.size()), 1024), 0);
        ASSERT_EQ(iax_send_voice(in, 0x8000, aac.data(), int(aac.size()), 1024), 0);
    }
    auto v = server.wait(IAX_EVENT_VOICE);
    ASSERT_TRUE(v);
    // Every frame carries the same 300 bytes, so the check holds whichever of the five arrives
    // first.
    EXPECT_EQ(v->data, aac);
    ASSERT_TRUE(client.wait(IAX_EVENT_VOICE));

    ASSERT_EQ(iax_hangup(call, "Shutdown..."), 0);
    auto h = server.wait(IAX_EVENT_HANGUP);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cause, "Shutdown...");
    client.stop();
    server.stop();
}

// Bound to one address, the engine is not reached on another, not even another loopback address.
TEST(Udp, BindsToTheGivenAddressOnly)
{
    iax_engine* e = iax_engine_new();
    const int port = iax_init_bind(e, "127.0.0.1", 0);
    ASSERT_GT(port, 0) << iax_errstr(e);
    UdpSocket probe;
    ASSERT_TRUE(probe.ok());
    // No thread pumps this engine, so the lambda does both sides in turn: it lets the engine work,
    // then looks for a reply. The first datagram decides the result, whatever it is.
    auto pongFrom = [&](uint32_t ip) {
        probe.sendTo(openingFrame(77, iax2::cmd::Poke), iax2::PeerAddress{ip, uint16_t(port)});
        // An expected answer ends the loop as soon as it comes, so 10 s is only a ceiling;
        // expected silence has to be sat out in full, hence 300 ms.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ip == INADDR_LOOPBACK ? 10000 : 300);
        while (std::chrono::steady_clock::now() < until) {
            if (iax_event* ev = iax_get_event(e, 5))
                iax_event_free(ev);
            if (auto d = probe.receive(0))
                return decodeOwned(d->data(), d->size()).isIax(iax2::cmd::Pong);
        }
        return false;
    };
    EXPECT_TRUE(pongFrom(INADDR_LOOPBACK));
    EXPECT_FALSE(pongFrom(INADDR_LOOPBACK + 1)); // 127.0.0.2
    iax_engine_free(e);

    iax_engine* bad = iax_engine_new();
    EXPECT_EQ(iax_init_bind(bad, "not an address", 0), -1);
    EXPECT_EQ(std::string(iax_errstr(bad)), "Invalid bind address: not an address");
    iax_engine_free(bad);
}

// The first engine reports the port it was given, and the second asks for that same port while the
// first still holds it.
TEST(Udp, InitOnABusyPortFails)
{
    iax_engine* a = iax_engine_new();
    iax_engine* b = iax_engine_new();
    const int port = iax_init(a, 0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(iax_init(b, port), -1);
    EXPECT_NE(std::string(iax_errstr(b)), "");
    iax_engine_free(a);
    iax_engine_free(b);
}

// Transports read what waits in batches and hand it out one datagram at a time: a burst longer than a
// batch arrives whole and in order, with its sizes and sources, and waiting returns at once while read
// datagrams are still to be taken.
TEST(Transports, ABurstIsHandedOutWholeInOrderAndHeldDatagramsAreNotWaitedFor)
{
    constexpr int kBurst = 75; // more than two batches
    // Sizes repeat every five datagrams, but the first byte moves on by 7 each time: datagrams 2
    // and 7 both have 160 bytes, starting with 14 and 49. A swap of two equally long ones
    // therefore shows.
    auto payload = [](int i) {
        const std::size_t sizes[] = {0, 1, 160, 1500, 61};
        std::vector<uint8_t> bytes(sizes[i % 5]);
        for (std::size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = uint8_t(i * 7 + int(k));
        return bytes;
    };
    auto takeAll = [&](iax2::Transport& t, const std::vector<iax2::PeerAddress>& from) {
        std::vector<uint8_t> buf(iax2::kMaxDatagram);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < kBurst;) {
            iax2::PeerAddress src;
            // Zero is a valid result here, the empty datagram of i = 0, 5, 10 and so on; only a
            // negative value means that nothing is waiting.
            const long n = t.receiveFrom(buf.data(), buf.size(), src);
            if (n < 0) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "only " << i << " datagrams arrived";
                t.waitReadable(100);
                continue;
            }
            const std::vector<uint8_t> want = payload(i);
            ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), want) << "datagram " << i;
            // With two sources the even datagrams come from the first and the odd ones from the
            // second; with one source the index is always 0.
            ASSERT_EQ(src, from[std::size_t(i) % from.size()]) << "datagram " << i;
            if (i == kBurst - 2) {
                // The last one is read but not yet taken: no wait.
                const auto t0 = std::chrono::steady_clock::now();
                t.waitReadable(60000);
                // The bound lies well below the 60 s a real wait would take, yet leaves a slow
                // machine plenty of time.
                EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
            }
            ++i;
        }
        iax2::PeerAddress src;
        EXPECT_EQ(t.receiveFrom(buf.data(), buf.size(), src), -1);
    };

    {
        std::string error;
        auto t = iax2::openUdpTransport(0, error, "127.0.0.1");
        ASSERT_TRUE(t) << error;
        UdpSocket a(INADDR_LOOPBACK), b(INADDR_LOOPBACK + 2); // 127.0.0.1 and 127.0.0.3
        ASSERT_TRUE(a.ok() && b.ok());
        // All 75 are sent before any is read, 15 rounds of 1722 bytes or 25830 in total, so the
        // receiving socket has to buffer the whole burst.
        for (int i = 0; i < kBurst; ++i)
            ASSERT_TRUE((i % 2 ? b : a).sendTo(payload(i), t->localAddress()));
        t->waitReadable(10000);
        takeAll(*t, {a.address(), b.address()});
    }
    {
        iax2::MemoryLink link(iax2::loopbackAddress(4570), iax2::loopbackAddress(4569));
        auto a = link.takeA();
        auto b = link.takeB();
        for (int i = 0; i < kBurst; ++i) {
            const std::vector<uint8_t> bytes = payload(i);
            ASSERT_TRUE(a->sendTo(bytes.data(), bytes.size(), b->localAddress()));
        }
        b->waitReadable(10000);
        takeAll(*b, {a->localAddress()});
    }
}

} // namespace
