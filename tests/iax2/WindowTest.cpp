// The frames of a call that wait for the peer's acknowledgement: what the application may fill of that
// window, what a refused frame leaves behind, the room kept for the engine's answers, and how the peer's
// VNAKs and its silence end (or do not end) a call.

#include "tests/iax2/EngineSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace iax2test;
namespace cmd = iax2::cmd;
namespace ie = iax2::ie;
namespace ftype = iax2::ftype;

namespace {

constexpr unsigned kLinear16 = 0x8000;
constexpr unsigned kUlaw = 0x4;

// The engine calls the test peer, which accepts and then acknowledges only when a test says so.
class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        iax_set_log(ep.e, [](const char*) {});
        s = iax_session_new(ep.e);
        ASSERT_TRUE(ep.callPeer(s, Ies().u32(ie::Format, kLinear16).u16(ie::SamplingRate, 512)));
        auto ack = ep.peer->next(); // of the ACCEPT
        ASSERT_TRUE(ack && ack->isIax(cmd::Ack));
        ASSERT_EQ(iax_session_unacknowledged(s), 0);
    }

    // Everything the engine sent so far, in order; the frames that advance are counted in m_next, so that
    // acknowledgeAll covers them.
    std::vector<Received> take()
    {
        std::vector<Received> out;
        while (auto r = ep.peer->next(0)) {
            if (r->kind == iax2::FrameKind::Full && !iax2::isNonAdvancing(r->type, r->subclass) &&
                uint8_t(r->oseqno - m_next) < 128)
                m_next = uint8_t(r->oseqno + 1);
            out.push_back(*r);
        }
        return out;
    }

    void acknowledgeAll()
    {
        take();
        ep.peer->iseqno = m_next;
        Received last;
        last.ts = ep.peer->ts;
        ep.peer->ack(last);
        ep.drain();
        ASSERT_EQ(iax_session_unacknowledged(s), 0);
    }

    // The application sends digits until one is refused; returns how many went.
    int fillWithDigits()
    {
        int sent = 0;
        while (sent < 1000 && iax_send_dtmf(s, char('0' + sent % 10)) == 0)
            ++sent;
        return sent;
    }

    static int count(const std::vector<Received>& frames, uint8_t type, uint32_t subclass)
    {
        int n = 0;
        for (const Received& r : frames)
            n += r.kind == iax2::FrameKind::Full && r.type == type && r.subclass == subclass;
        return n;
    }

    EngineAndPeer ep;
    iax_session* s = nullptr;
    uint8_t m_next = 1; // after the NEW
};

// ---- a refused voice frame ------------------------------------------------------------------------------

struct RefusedVoiceCase {
    const char* name;
    unsigned before; // the format of the voice already sent (0: none)
    unsigned refused;
};

void PrintTo(const RefusedVoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedVoice : public Window, public ::testing::WithParamInterface<RefusedVoiceCase> {};

// A voice frame refused at the bound changes nothing: the next one goes as a full frame with its own
// format, and the peer, which drops mini frames until it has a full one, hears every frame after it.
TEST_P(RefusedVoice, TheNextFrameIsFullAndCarriesItsFormat)
{
    const RefusedVoiceCase& c = GetParam();
    const std::vector<uint8_t> packet(160, 0x55);
    if (c.before) {
        for (int i = 0; i < 5; ++i) {
            ep.clock.advance(20);
            ASSERT_EQ(iax_send_voice(s, c.before, packet.data(), int(packet.size()), 320), 0);
        }
        acknowledgeAll();
    }
    ASSERT_GT(fillWithDigits(), 0);
    ep.clock.advance(20);
    EXPECT_EQ(iax_send_voice(s, c.refused, packet.data(), int(packet.size()), 320), -1);
    acknowledgeAll();

    for (int i = 0; i < 50; ++i) {
        ep.clock.advance(20);
        ASSERT_EQ(iax_send_voice(s, c.refused, packet.data(), int(packet.size()), 320), 0) << i;
    }
    auto frames = take();
    int voice = 0;
    bool first = true;
    for (const Received& r : frames) {
        const bool full = r.kind == iax2::FrameKind::Full && r.type == ftype::Voice;
        if ((!full && r.kind != iax2::FrameKind::Mini) || r.retransmitted)
            continue;
        if (first) {
            ASSERT_TRUE(full) << "the first voice frame after the refused one is a mini frame";
            EXPECT_EQ(r.subclass, c.refused);
            first = false;
        }
        if (full)
            EXPECT_EQ(r.subclass, c.refused);
        ++voice;
    }
    EXPECT_EQ(voice, 50);
}

INSTANTIATE_TEST_SUITE_P(Voice, RefusedVoice,
                         ::testing::Values(RefusedVoiceCase{"TheFirstFrame", 0, kLinear16},
                                           RefusedVoiceCase{"AFormatSwitch", kLinear16, kUlaw}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- room for the engine's answers ---------------------------------------------------------------------

// The application's burst stops short of the bound; the peer's PINGs and LAGRQs that cross it are answered,
// and once the peer acknowledges, the call goes on as before.
TEST_F(Window, AnswersToAPeerThatAcknowledgesHaveRoomBesideTheApplicationsBurst)
{
    const int digits = fillWithDigits();
    EXPECT_GE(digits, 100);
    EXPECT_LT(digits, 128);
    EXPECT_EQ(iax_session_unacknowledged(s), digits);

    // The peer's requests were sent before it had the burst, so they acknowledge none of it. The
    // application's frames leave room for 8.
    for (int i = 0; i < 8; ++i)
        ep.peer->sendIax(i % 2 ? cmd::LagRq : cmd::Ping);
    ep.drain();
    auto frames = take();
    EXPECT_EQ(count(frames, ftype::Iax, cmd::Pong) + count(frames, ftype::Iax, cmd::LagRp), 8);
    EXPECT_EQ(count(frames, ftype::Iax, cmd::Hangup), 0);
    EXPECT_EQ(iax_session_unacknowledged(s), 128);
    EXPECT_FALSE(EnginePair::find(ep.events, IAX_EVENT_TIMEOUT));

    acknowledgeAll();
    EXPECT_EQ(fillWithDigits(), digits);
    EXPECT_FALSE(EnginePair::find(ep.events, IAX_EVENT_TIMEOUT));
}

// ---- VNAK and silence ------------------------------------------------------------------------------------

// What the peer asks for with VNAK goes again at once and is no retry; a burst of VNAKs for one gap draws
// each frame once.
TEST_F(Window, VnaksAreAnsweredAndNeverEndTheCall)
{
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(iax_send_dtmf(s, char('0' + i)), 0);
    auto sent = take();
    ASSERT_EQ(count(sent, ftype::DtmfEnd, '0'), 1);
    const uint8_t lost = sent.front().oseqno; // the peer "lost" the first digit
    auto vnak = [&] {
        ep.peer->iseqno = lost;
        ep.peer->send(ftype::Iax, cmd::Vnak);
        ep.drain();
        return take();
    };

    // Nine VNAKs at once, as a peer sends for each frame after a gap: the digits go once.
    ep.clock.advance(30);
    int first = 0;
    for (int i = 0; i < 9; ++i)
        first += count(vnak(), ftype::DtmfEnd, '0');
    EXPECT_EQ(first, 1);

    // Ten VNAKs 30 ms apart: each draws the ten digits again, and no time-out follows.
    for (int i = 0; i < 10; ++i) {
        ep.clock.advance(30);
        auto again = vnak();
        int digits = 0;
        for (const Received& r : again)
            if (r.kind == iax2::FrameKind::Full && r.type == ftype::DtmfEnd) {
                EXPECT_TRUE(r.retransmitted);
                ++digits;
            }
        EXPECT_GE(digits, 10) << "VNAK " << i; // the engine's timer may have sent some as well
    }
    EXPECT_FALSE(EnginePair::find(ep.events, IAX_EVENT_TIMEOUT));

    acknowledgeAll();
    EXPECT_FALSE(EnginePair::find(ep.events, IAX_EVENT_TIMEOUT));
    EXPECT_EQ(iax_send_dtmf(s, '#'), 0);
}

// A call whose peer stops answering ends after the last retry of the engine's own timer, with a HANGUP the
// peer hears, and the application hears TIMEOUT.
TEST_F(Window, ACallWhosePeerStopsAnsweringIsHungUp)
{
    ASSERT_EQ(iax_send_dtmf(s, '5'), 0);
    take();
    // Retries at 100, 300, 700 and 1100 ms, the end at 1500 ms.
    ep.advance(1600, 50);
    ASSERT_TRUE(EnginePair::find(ep.events, IAX_EVENT_TIMEOUT));
    auto frames = take();
    const Received* hangup = nullptr;
    for (const Received& r : frames)
        if (r.isIax(cmd::Hangup))
            hangup = &r;
    ASSERT_NE(hangup, nullptr);
    EXPECT_TRUE(hangup->has(ie::Cause));
    EXPECT_EQ(hangup->dcallno, ep.peer->callno);
    EXPECT_EQ(iax_send_dtmf(s, '6'), -1);
}

} // namespace
