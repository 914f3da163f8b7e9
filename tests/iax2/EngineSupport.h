#pragma once

// Two engines (or an engine and a test peer) joined by an in-memory link, with a stepped clock.

#include "tests/iax2/TestPeer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <gtest/gtest.h>

namespace iax2test {

inline iax_timers fastTimers()
{
    iax_timers t;
    t.retransmit_ms = 100;
    t.retransmit_max_ms = 400;
    t.max_retries = 4;
    t.ping_ms = 2000;
    t.lagrq_ms = 10000;
    t.hangup_keep_ms = 1000;
    t.auth_timeout_ms = 10000;
    return t;
}

constexpr uint16_t kPortA = 4570;
constexpr uint16_t kPortB = 4569;

// Moves an engine's next event into a list, waiting up to ms for one; false when none came.
inline bool takeEvent(iax_engine* engine, std::deque<Ev>& into, int ms = 0)
{
    iax_event* e = iax_get_event(engine, ms);
    if (!e)
        return false;
    into.push_back(copyEvent(e));
    iax_event_free(e);
    return true;
}

// Drains and checks until done() holds or ms of real time have passed, taking the engine's events into the
// list between checks.
template <typename Done, typename Drain>
bool waitFor(iax_engine* engine, std::deque<Ev>& into, Done done, int ms, Drain drain)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        drain();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        takeEvent(engine, into, 2);
    }
}

// Steps the clock in small increments, draining between steps.
template <typename Drain> void stepClock(ManualClock& clock, int64_t ms, int64_t step, Drain drain)
{
    for (int64_t done = 0; done < ms; done += step) {
        clock.advance(std::min(step, ms - done));
        drain();
    }
}

// A call from session s to port B (the second engine, or the test peer) offering one format.
inline int callPortB(iax_session* s, unsigned short rate = 512, unsigned format = 0x8000,
                     const char* name = nullptr);

struct EnginePair {
    ManualClock clock;
    iax2::MemoryLink link{iax2::loopbackAddress(kPortA), iax2::loopbackAddress(kPortB)};
    iax_engine* a = iax_engine_new();
    iax_engine* b = iax_engine_new();
    std::deque<Ev> evA, evB; // a deque: references stay valid while events are added

    explicit EnginePair(iax_timers timers = fastTimers())
    {
        for (iax_engine* e : {a, b}) {
            iax_set_timers(e, timers);
            iax_set_clock(e, clock.fn());
        }
        EXPECT_EQ(iax_init_transport(a, link.takeA()), kPortA);
        EXPECT_EQ(iax_init_transport(b, link.takeB()), kPortB);
    }
    ~EnginePair()
    {
        iax_engine_free(a);
        iax_engine_free(b);
    }

    static std::string address(const std::string& credentials, uint16_t port, const std::string& tail = "")
    {
        return (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port) + tail;
    }

    // Fetches every waiting event of both engines.
    void drain()
    {
        for (int round = 0; round < 4; ++round) {
            while (takeEvent(a, evA)) {
            }
            while (takeEvent(b, evB)) {
            }
        }
    }

    bool pumpUntil(const std::function<bool()>& done, int ms = 5000)
    {
        return waitFor(a, evA, done, ms, [this] { drain(); });
    }

    // Steps the clock in small increments, pumping between steps.
    void advance(int64_t ms, int64_t step = 10)
    {
        stepClock(clock, ms, step, [this] { drain(); });
    }

    static const Ev* find(const std::deque<Ev>& list, int type)
    {
        for (const Ev& e : list)
            if (e.type == type)
                return &e;
        return nullptr;
    }
    static int count(const std::deque<Ev>& list, int type)
    {
        int n = 0;
        for (const Ev& e : list)
            n += e.type == type;
        return n;
    }
    bool hasA(int type) const { return find(evA, type) != nullptr; }
    bool hasB(int type) const { return find(evB, type) != nullptr; }

    // Places a call from a to b and lets b accept it; returns the two sessions.
    std::pair<iax_session*, iax_session*> connect(unsigned short rate = 512)
    {
        iax_session* s = iax_session_new(a);
        EXPECT_EQ(callPortB(s, rate, 0x8000, "QxStudio"), 0);
        EXPECT_TRUE(pumpUntil([&] { return hasB(IAX_EVENT_CONNECT); }));
        iax_session* in = find(evB, IAX_EVENT_CONNECT)->session;
        EXPECT_EQ(iax_accept(in, 0x8000, rate), 0);
        EXPECT_EQ(iax_answer(in), 0);
        EXPECT_TRUE(pumpUntil([&] { return hasA(IAX_EVENT_ANSWER); }));
        return {s, in};
    }
};

inline int callPortB(iax_session* s, unsigned short rate, unsigned format, const char* name)
{
    return iax_call(s, nullptr, name, EnginePair::address("", kPortB).c_str(), nullptr, 0, format, format,
                    rate);
}

// An engine facing a test peer over an in-memory link.
struct EngineAndPeer {
    ManualClock clock;
    iax2::MemoryLink link{iax2::loopbackAddress(kPortA), iax2::loopbackAddress(kPortB)};
    iax_engine* e = iax_engine_new();
    std::unique_ptr<TestPeer> peer;
    std::deque<Ev> events;

    explicit EngineAndPeer(iax_timers timers = fastTimers())
    {
        iax_set_timers(e, timers);
        iax_set_clock(e, clock.fn());
        EXPECT_EQ(iax_init_transport(e, link.takeA()), kPortA);
        peer = std::make_unique<TestPeer>(link.takeB(), iax2::loopbackAddress(kPortA));
        peer->pump = [this] { drain(); };
    }
    ~EngineAndPeer() { iax_engine_free(e); }

    void drain()
    {
        while (takeEvent(e, events)) {
        }
    }
    const Ev* waitEvent(int type, int ms = 5000)
    {
        const Ev* found = nullptr;
        const auto seen = [&] { return (found = EnginePair::find(events, type)) != nullptr; };
        waitFor(e, events, seen, ms, [this] { drain(); });
        return found;
    }
    void advance(int64_t ms, int64_t step = 10)
    {
        stepClock(clock, ms, step, [this] { drain(); });
    }

    // The engine calls the peer from session s, and the peer accepts with these elements: the engine's
    // ACCEPT event, or nullptr when the call or the event does not come.
    const Ev* callPeer(iax_session* s, const std::vector<uint8_t>& accept, unsigned short rate = 512,
                       unsigned format = 0x8000)
    {
        if (callPortB(s, rate, format) != 0 || !peer->nextFrame())
            return nullptr;
        peer->sendIax(iax2::cmd::Accept, accept);
        return waitEvent(IAX_EVENT_ACCEPT);
    }

    // The peer calls the engine: its NEW, the engine's CONNECT event and ACK, whose call number the peer
    // sends to from then on. nullptr when any of them does not come.
    const Ev* callFromPeer(const std::vector<uint8_t>& ies = Ies().u32(iax2::ie::Format, 0x8000))
    {
        peer->sendIax(iax2::cmd::New, ies);
        const Ev* call = waitEvent(IAX_EVENT_CONNECT);
        if (!call)
            return nullptr;
        auto ack = peer->next();
        if (!ack || !ack->isIax(iax2::cmd::Ack))
            return nullptr;
        peer->remoteCallno = ack->scallno;
        return call;
    }
};

} // namespace iax2test
