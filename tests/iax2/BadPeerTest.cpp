// A live call with a peer that breaks the protocol, over UDP on loopback: frames whose content cannot be
// read, and a peer that never acknowledges what the engine sends. The call must go on past the first and
// end, with its unacknowledged frames bounded, under the second.

#include "tests/iax2/EngineSupport.h"
#include "tests/iax2/TestPeer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace iax2test;

namespace {

// An engine on a UDP port of 127.0.0.1 with a stepped clock, and the scripted peer on another; the peer
// pumps the engine while it waits.
class UdpCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        iax_timers t;
        t.retransmit_ms = 100;
        t.retransmit_max_ms = 400;
        t.hangup_keep_ms = 1000;
        iax_set_timers(m_e, t);
        iax_set_clock(m_e, m_clock.fn());
        iax_set_log(m_e, [this](const char* line) { m_log.emplace_back(line); });
        const int port = iax_init_bind(m_e, "127.0.0.1", 0);
        ASSERT_GT(port, 0) << iax_errstr(m_e);
        std::string error;
        auto t2 = iax2::openUdpTransport(0, error, "127.0.0.1");
        ASSERT_TRUE(t2) << error;
        m_peer = std::make_unique<TestPeer>(std::move(t2), iax2::loopbackAddress(uint16_t(port)));
        m_peer->pump = [this] { drain(); };
    }
    void TearDown() override { iax_engine_free(m_e); }

    void drain()
    {
        while (iax_event* e = iax_get_event(m_e, 0)) {
            m_events.push_back(copyEvent(e));
            iax_event_free(e);
        }
    }
    const Ev* find(int type) const
    {
        for (const Ev& e : m_events)
            if (e.type == type)
                return &e;
        return nullptr;
    }
    // The next datagram from the engine that is not a PING or LAGRQ of its own (the clock stands still, so
    // none should come, but a keep-alive is no answer to what a test sent).
    std::optional<Received> reply(int ms = 5000)
    {
        for (;;) {
            auto r = m_peer->next(ms);
            if (!r || !(r->isIax(iax2::cmd::Ping) || r->isIax(iax2::cmd::LagRq)))
                return r;
        }
    }

    // The peer calls the engine, which accepts and answers; the peer acknowledges all of it. Returns the
    // engine's session, or null.
    iax_session* liveCall()
    {
        m_peer->sendIax(iax2::cmd::New, Ies().u32(iax2::ie::Format, 0x4).str(iax2::ie::CalledNumber, "100"));
        auto ack = m_peer->next();
        if (!ack || !ack->isIax(iax2::cmd::Ack))
            return nullptr;
        m_peer->remoteCallno = ack->scallno;
        drain();
        const Ev* call = find(IAX_EVENT_CONNECT);
        if (!call)
            return nullptr;
        iax_session* s = call->session;
        if (iax_accept(s, 0x4, 1) != 0 || iax_answer(s) != 0)
            return nullptr;
        for (uint8_t want : {uint8_t(iax2::ftype::Iax), uint8_t(iax2::ftype::Control)}) {
            auto f = m_peer->nextFrame();
            if (!f || f->type != want)
                return nullptr;
            m_peer->ack(*f);
        }
        drain();
        return iax_session_unacknowledged(s) == 0 ? s : nullptr;
    }

    void sendBytes(uint8_t type, uint8_t subclassByte, const std::vector<uint8_t>& payload)
    {
        m_peer->sendFullBytes(type, subclassByte, payload);
    }

    ManualClock m_clock;
    iax_engine* m_e = iax_engine_new();
    std::unique_ptr<TestPeer> m_peer;
    std::vector<Ev> m_events;
    std::vector<std::string> m_log;
};

struct Unreadable {
    const char* what;
    uint8_t type;
    uint8_t subclassByte;
    std::vector<uint8_t> payload;
};

// Frames whose subclass cannot be decoded: nothing says what they would do.
const std::vector<Unreadable> kUnreadable = {
    {"an IAX frame whose subclass byte cannot be decoded", iax2::ftype::Iax, 0xFF, {}},
    {"a CONTROL frame whose subclass byte cannot be decoded", iax2::ftype::Control, 0xFF, {}},
    {"a VOICE frame whose subclass byte cannot be decoded", iax2::ftype::Voice, 0xFF, {1, 2, 3, 4}},
    {"a DTMF frame whose subclass byte cannot be decoded", iax2::ftype::DtmfEnd, 0xA5, {}},
};

TEST_F(UdpCall, EveryUnreadableFrameIsAcknowledgedAndTheCallGoesOn)
{
    iax_session* s = liveCall();
    ASSERT_NE(s, nullptr);
    for (const Unreadable& u : kUnreadable) {
        SCOPED_TRACE(u.what);
        const uint32_t ts = m_peer->ts;
        sendBytes(u.type, u.subclassByte, u.payload);
        // Acknowledged and counted: the ACK echoes its timestamp and expects the next frame.
        auto ack = reply();
        ASSERT_TRUE(ack);
        EXPECT_TRUE(ack->isIax(iax2::cmd::Ack)) << "type " << int(ack->type) << " subclass " << ack->subclass;
        EXPECT_EQ(ack->ts, ts);
        EXPECT_EQ(ack->iseqno, m_peer->oseqno);
        // The next frame is taken: a PING is answered with PONG, not VNAK.
        m_peer->sendIax(iax2::cmd::Ping);
        auto pong = m_peer->nextFrame();
        ASSERT_TRUE(pong);
        ASSERT_TRUE(pong->isIax(iax2::cmd::Pong))
            << "type " << int(pong->type) << " subclass " << pong->subclass;
        m_peer->ack(*pong);
    }
    // Nothing of it reached the application, and the call was never ended.
    drain();
    EXPECT_EQ(find(IAX_EVENT_HANGUP), nullptr);
    EXPECT_EQ(find(IAX_EVENT_TIMEOUT), nullptr);
    EXPECT_EQ(find(IAX_EVENT_VOICE), nullptr);
    EXPECT_EQ(find(IAX_EVENT_DTMF), nullptr);
    // One line for the call, however many frames it could not read.
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_NE(m_log[0].find("unreadable"), std::string::npos) << m_log[0];

    // Touch-tone digits and the caller's hang-up are taken.
    m_peer->send(iax2::ftype::DtmfEnd, '5');
    auto ack = reply();
    ASSERT_TRUE(ack && ack->isIax(iax2::cmd::Ack));
    m_peer->sendIax(iax2::cmd::Hangup, Ies().str(iax2::ie::Cause, "Normal clearing"));
    ack = reply();
    ASSERT_TRUE(ack && ack->isIax(iax2::cmd::Ack));
    drain();
    const Ev* digit = find(IAX_EVENT_DTMF);
    ASSERT_NE(digit, nullptr);
    EXPECT_EQ(digit->subclass, unsigned('5'));
    const Ev* hangup = find(IAX_EVENT_HANGUP);
    ASSERT_NE(hangup, nullptr);
    EXPECT_EQ(hangup->session, s);
    EXPECT_EQ(hangup->cause, "Normal clearing");
}

// A frame whose subclass is known and whose only fault is an element that cannot be read does what its
// subclass says, with the elements before that one: a HANGUP or REJECT ends the call.
struct BrokenElement {
    const char* name;
    uint8_t subclass;
    std::vector<uint8_t> payload;
    uint8_t reply;     // what answers the frame
    int event;         // what the application hears (-1: nothing)
    const char* cause; // the event's cause, from an element before the broken one (null: none)
};

void PrintTo(const BrokenElement& c, std::ostream* os)
{
    *os << c.name;
}

class BrokenElementCall : public UdpCall, public ::testing::WithParamInterface<BrokenElement> {};

TEST_P(BrokenElementCall, TheFrameStillDoesWhatItsSubclassSays)
{
    const BrokenElement& c = GetParam();
    iax_session* s = liveCall();
    ASSERT_NE(s, nullptr);
    sendBytes(iax2::ftype::Iax, c.subclass, c.payload);
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isIax(c.reply)) << "type " << int(r->type) << " subclass " << r->subclass;
    EXPECT_EQ(r->iseqno, m_peer->oseqno);
    if (c.reply != iax2::cmd::Ack)
        m_peer->ack(*r);
    drain();
    const bool ends = iax_event_ends_session(c.event);
    if (c.event >= 0) {
        const Ev* e = find(c.event);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->session, s);
        EXPECT_EQ(e->hasCause, c.cause != nullptr);
        if (c.cause)
            EXPECT_EQ(e->cause, c.cause);
    }
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_NE(m_log[0].find("unreadable frame ignored in part"), std::string::npos) << m_log[0];

    // The call goes on (a PING is answered), or it has ended (a PING is only acknowledged).
    m_peer->sendIax(iax2::cmd::Ping);
    auto after = reply();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->isIax(ends ? iax2::cmd::Ack : iax2::cmd::Pong)) << "subclass " << after->subclass;
    drain();
    for (int type : {IAX_EVENT_HANGUP, IAX_EVENT_REJECT, IAX_EVENT_TIMEOUT})
        if (type != c.event)
            EXPECT_EQ(find(type), nullptr) << type;
}

INSTANTIATE_TEST_SUITE_P(
    Elements, BrokenElementCall,
    ::testing::Values(BrokenElement{"HangupWhoseCauseRunsPastTheDatagram",
                                    iax2::cmd::Hangup,
                                    {iax2::ie::Cause, 200, 'b', 'y', 'e'},
                                    iax2::cmd::Ack,
                                    IAX_EVENT_HANGUP,
                                    nullptr},
                      BrokenElement{"HangupWithACauseThenABrokenElement",
                                    iax2::cmd::Hangup,
                                    {iax2::ie::Cause, 3, 'b', 'y', 'e', iax2::ie::CauseCode, 9, 16},
                                    iax2::cmd::Ack,
                                    IAX_EVENT_HANGUP,
                                    "bye"},
                      BrokenElement{"RejectWithAnElementCutAfterItsType",
                                    iax2::cmd::Reject,
                                    {iax2::ie::Cause},
                                    iax2::cmd::Ack,
                                    IAX_EVENT_REJECT,
                                    nullptr},
                      BrokenElement{"TransferWhoseNumberRunsPastTheDatagram",
                                    iax2::cmd::Transfer,
                                    {iax2::ie::CalledNumber, 40, '1', '2'},
                                    iax2::cmd::Ack,
                                    IAX_EVENT_TRANSFER,
                                    nullptr},
                      BrokenElement{"QuelchWithAnElementCutAfterItsType",
                                    iax2::cmd::Quelch,
                                    {iax2::ie::Cause},
                                    iax2::cmd::Ack,
                                    IAX_EVENT_QUELCH,
                                    nullptr},
                      BrokenElement{"AnUnsupportedCommandWithAGoodElementThenABrokenOne",
                                    iax2::cmd::Dial,
                                    {iax2::ie::CalledNumber, 2, '1', '2', iax2::ie::Cause, 9, 'x'},
                                    iax2::cmd::Unsupport,
                                    -1,
                                    nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A retransmission of an unreadable frame whose ACK was lost is acknowledged again and not counted twice.
TEST_F(UdpCall, AnUnreadableFrameSentAgainIsAcknowledgedOnce)
{
    ASSERT_NE(liveCall(), nullptr);
    iax2::FullFrame f;
    f.scallno = m_peer->callno;
    f.dcallno = m_peer->remoteCallno;
    f.ts = m_peer->ts++;
    f.oseqno = m_peer->oseqno++;
    f.iseqno = m_peer->iseqno;
    f.type = iax2::ftype::Iax;
    f.subclass = iax2::cmd::Transfer;
    f.payload = {iax2::ie::CalledNumber, 99, '7'};
    std::vector<uint8_t> bytes;
    iax2::encodeFull(f, bytes);
    m_peer->sendRaw(bytes);
    auto first = reply();
    ASSERT_TRUE(first && first->isIax(iax2::cmd::Ack));
    bytes[2] |= 0x80; // sent again, R bit set
    m_peer->sendRaw(bytes);
    auto again = reply();
    ASSERT_TRUE(again && again->isIax(iax2::cmd::Ack));
    EXPECT_EQ(again->iseqno, m_peer->oseqno);
    m_peer->sendIax(iax2::cmd::Ping);
    auto pong = m_peer->nextFrame();
    ASSERT_TRUE(pong && pong->isIax(iax2::cmd::Pong));
}

// Frames that a peer never acknowledges: the engine keeps no more of them than 8-bit sequence numbers tell
// apart, and a peer that goes past that loses its call. The peer sends its PINGs in sequence but leaves
// its iseqno where it was, so nothing of the engine's is ever acknowledged.
TEST_F(UdpCall, APeerThatNeverAcknowledgesLosesTheCallWithBoundedFramesPending)
{
    iax_session* s = liveCall();
    ASSERT_NE(s, nullptr);
    int pongs = 0, largest = 0;
    std::optional<Received> hangup;
    for (int i = 0; i < 1000 && !hangup; ++i) {
        m_peer->sendIax(iax2::cmd::Ping);
        auto r = reply();
        ASSERT_TRUE(r) << "no answer to PING " << i;
        if (r->isIax(iax2::cmd::Pong))
            ++pongs;
        else if (r->isIax(iax2::cmd::Hangup))
            hangup = r;
        else
            FAIL() << "PING " << i << " answered with type " << int(r->type) << " subclass " << r->subclass;
        largest = std::max(largest, iax_session_unacknowledged(s));
    }
    ASSERT_TRUE(hangup) << pongs << " PONGs, " << largest << " frames unacknowledged";
    EXPECT_EQ(pongs, 128);
    EXPECT_LE(largest, 128);
    EXPECT_TRUE(hangup->has(iax2::ie::Cause));
    drain();
    const Ev* ended = find(IAX_EVENT_TIMEOUT);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->session, s);
    EXPECT_EQ(m_log.size(), 1u);
    // What follows is acknowledged and answered no more; the hang-up alone waits for its acknowledgement.
    for (int i = 0; i < 20; ++i) {
        m_peer->sendIax(iax2::cmd::Ping);
        auto r = reply();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->isIax(iax2::cmd::Ack));
    }
    EXPECT_LE(iax_session_unacknowledged(s), 1);
    EXPECT_EQ(find(IAX_EVENT_PONG), nullptr);
}

// The bound ends no call whose peer acknowledges, however late in the window and however often the
// sequence numbers wrap: here only through the iseqno of its own frames, never with an ACK.
TEST_F(UdpCall, APeerThatAcknowledgesOnlyThroughItsFramesKeepsTheCall)
{
    iax_session* s = liveCall();
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 1000; ++i) {
        m_peer->sendIax(iax2::cmd::Ping);
        auto pong = m_peer->nextFrame(); // counts the PONG in the peer's iseqno; the next PING carries it
        ASSERT_TRUE(pong && pong->isIax(iax2::cmd::Pong)) << "PING " << i;
    }
    // And one that lets as many wait as the bound allows, then acknowledges them all at once.
    std::vector<Received> waiting;
    for (int i = 0; i < 128; ++i) {
        m_peer->sendIax(iax2::cmd::Ping);
        auto pong = reply();
        ASSERT_TRUE(pong && pong->isIax(iax2::cmd::Pong)) << "PING " << i;
        waiting.push_back(*pong);
    }
    EXPECT_EQ(iax_session_unacknowledged(s), 128);
    m_peer->iseqno = uint8_t(waiting.back().oseqno + 1);
    m_peer->ack(waiting.back());
    m_peer->sendIax(iax2::cmd::Ping);
    auto pong = reply();
    ASSERT_TRUE(pong && pong->isIax(iax2::cmd::Pong));
    EXPECT_EQ(iax_session_unacknowledged(s), 1);
    drain();
    EXPECT_EQ(find(IAX_EVENT_TIMEOUT), nullptr);
    EXPECT_EQ(find(IAX_EVENT_HANGUP), nullptr);
}

// An application that sends faster than a working peer acknowledges keeps its call: what it sends beyond
// the bound is refused, and sending goes on once the acknowledgements are in.
TEST(SendingBurst, FramesBeyondTheBoundAreRefusedAndTheCallStays)
{
    EnginePair p;
    auto [out, in] = p.connect();
    p.evA.clear();
    const std::vector<uint8_t> voice(160, 0x55);
    int sent = 0, refused = 0;
    for (int i = 0; i < 300; ++i) // the clock stands still: after the first few, every frame goes full
        (iax_send_voice(in, 0x8000, voice.data(), int(voice.size()), 160) == 0 ? sent : refused)++;
    EXPECT_GT(refused, 0);
    EXPECT_EQ(iax_session_unacknowledged(in), 120); // 8 short of the bound, kept for the engine's answers
    EXPECT_EQ(iax_send_dtmf(in, '9'), -1);
    EXPECT_EQ(iax_send_text(in, "late"), -1);
    EXPECT_EQ(iax_ring_announce(in), -1);
    p.drain();
    p.drain();
    EXPECT_EQ(iax_session_unacknowledged(in), 0);
    EXPECT_EQ(EnginePair::count(p.evA, IAX_EVENT_VOICE), sent);
    EXPECT_FALSE(p.hasA(IAX_EVENT_DTMF));
    for (int type : {IAX_EVENT_HANGUP, IAX_EVENT_TIMEOUT}) {
        EXPECT_FALSE(p.hasA(type)) << type;
        EXPECT_FALSE(p.hasB(type)) << type;
    }
    EXPECT_EQ(iax_send_voice(in, 0x8000, voice.data(), int(voice.size()), 160), 0);
    EXPECT_EQ(iax_send_dtmf(in, '1'), 0);
    ASSERT_TRUE(p.pumpUntil([&] { return p.hasA(IAX_EVENT_DTMF); }));
    EXPECT_EQ(EnginePair::find(p.evA, IAX_EVENT_DTMF)->subclass, unsigned('1'));
    // The application's hang-up still goes out.
    EXPECT_EQ(iax_hangup(in, "Shutdown..."), 0);
    EXPECT_TRUE(p.pumpUntil([&] { return p.hasA(IAX_EVENT_HANGUP); }));
    (void)out;
}

} // namespace
