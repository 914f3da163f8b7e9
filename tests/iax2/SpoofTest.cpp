// Frames with a forged source address: what one of them gets back, what a flood of them can take, and how a
// real caller still gets through, with or without CALLTOKEN.

#include "tests/iax2/EngineSupport.h"
#include "tests/iax2/UdpSocket.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace iax2test;
namespace cmd = iax2::cmd;
namespace ie = iax2::ie;
namespace ftype = iax2::ftype;

namespace {

bool isControl(const std::optional<Received>& r, uint8_t sub)
{
    return r && r->kind == iax2::FrameKind::Full && r->type == ftype::Control && r->subclass == sub;
}

// ---- amplification over UDP ------------------------------------------------------------------------------

struct AmplificationCase {
    const char* name;
    std::vector<uint8_t> request; // sent from the address it claims, which never answers
    bool applicationAnswers;      // accepts, rings, answers and sends voice, as the line manager does
    bool connectReported;
    int maxDatagrams;
    std::size_t maxBytes;
};

void PrintTo(const AmplificationCase& c, std::ostream* os)
{
    *os << c.name;
}

class Amplification : public ::testing::TestWithParam<AmplificationCase> {};

// The engine runs with its real timers on a stepped clock for a minute: past every retransmission,
// keep-alive, time-out and keep time that one frame could set off.
TEST_P(Amplification, AFrameFromAnAddressThatNeverAnswersGetsLittleBack)
{
    const AmplificationCase& c = GetParam();
    ManualClock clock;
    iax_engine* e = iax_engine_new();
    iax_set_clock(e, clock.fn());
    const int port = iax_init_bind(e, "127.0.0.1", 0);
    ASSERT_GT(port, 0) << iax_errstr(e);
    UdpSocket victim;
    ASSERT_TRUE(victim.ok());
    ASSERT_TRUE(victim.sendTo(c.request, iax2::loopbackAddress(uint16_t(port))));

    int datagrams = 0;
    std::size_t bytes = 0;
    auto collect = [&](int ms) {
        while (auto d = victim.receive(ms)) {
            ++datagrams;
            bytes += d->size();
            ms = 0;
        }
    };
    bool connected = false;
    iax_session* call = nullptr;
    const std::vector<uint8_t> voice(330, 0x5a);
    auto pump = [&](int ms) {
        while (iax_event* ev = iax_get_event(e, ms)) {
            ms = 0;
            if (ev->etype == IAX_EVENT_CONNECT) {
                connected = true;
                if (c.applicationAnswers) {
                    call = ev->session;
                    EXPECT_EQ(iax_accept(call, 0x8000, 512), 0);
                    EXPECT_EQ(iax_ring_announce(call), 0);
                    EXPECT_EQ(iax_answer(call), 0);
                }
            } else if (ev->session == call &&
                       (ev->etype == IAX_EVENT_TIMEOUT || ev->etype == IAX_EVENT_HANGUP ||
                        ev->etype == IAX_EVENT_REJECT)) {
                call = nullptr; // ended: the handle is not used again
            }
            iax_event_free(ev);
        }
    };

    // The first answer shows that the engine has taken the frame.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (datagrams == 0 && std::chrono::steady_clock::now() < until) {
        pump(20);
        collect(0);
    }
    ASSERT_GT(datagrams, 0);
    for (int step = 0; step < 600; ++step) {
        clock.advance(100);
        pump(0);
        if (call)
            iax_send_voice(call, 0x8000, voice.data(), int(voice.size()), 1024);
        collect(0);
    }
    collect(300);
    EXPECT_EQ(connected, c.connectReported);
    EXPECT_LE(datagrams, c.maxDatagrams)
        << bytes << " bytes in " << datagrams << " datagrams for " << c.request.size() << " bytes";
    EXPECT_LE(bytes, c.maxBytes) << bytes << " bytes in " << datagrams << " datagrams for "
                                 << c.request.size() << " bytes";
    iax_engine_free(e);
}

INSTANTIATE_TEST_SUITE_P(
    OneForgedFrame, Amplification,
    ::testing::Values(
        // 12 bytes in, the ACK (12 bytes) out.
        AmplificationCase{"BareNew", openingFrame(0x1234, cmd::New), false, true, 1, 12},
        // The application's ACCEPT, RINGING and ANSWER go once each; no voice, no retransmission.
        AmplificationCase{"NewTheApplicationAnswers", openingFrame(0x1234, cmd::New), true, true, 4,
                          12 + 22 + 12 + 12},
        // The challenge alone: "<seconds>?<16 characters>" (at most 23) in one datagram, and no call.
        AmplificationCase{"NewOfferingACallToken",
                          openingFrame(0x1234, cmd::New, Ies().raw(ie::CallToken, {})), false, false, 1, 37},
        // One REGREJ "Registration not supported" (40 bytes), never sent again.
        AmplificationCase{"RegReq", openingFrame(0x1234, cmd::RegReq), false, false, 1, 40},
        AmplificationCase{"RegRel", openingFrame(0x1234, cmd::RegRel), false, false, 1, 40}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- forged floods over UDP -------------------------------------------------------------------------------

// NEWs without a token from 64 source addresses (127.0.1.1 to 127.0.1.64), each with a call number of its
// own, sent in batches of at most 64. After each the server is served until it has taken all of it: its PONG
// to a POKE sent after the batch comes after the batch, so no datagram is lost to a full socket buffer.
class ForgedFlood {
public:
    explicit ForgedFlood(int serverPort) : m_target(iax2::loopbackAddress(uint16_t(serverPort)))
    {
        for (uint32_t i = 1; i <= 64; ++i) {
            m_sources.push_back(std::make_unique<UdpSocket>((127u << 24) | (1u << 8) | i)); // 127.0.1.i
            EXPECT_TRUE(m_sources.back()->ok()) << i;
        }
        EXPECT_TRUE(m_control.ok());
    }

    bool batch(int count, const std::function<void(int ms)>& serve)
    {
        for (; count > kChunk; count -= kChunk)
            if (!batch(kChunk, serve))
                return false;
        for (int i = 0; i < count; ++i, ++m_sent)
            m_sources[std::size_t(m_sent) % m_sources.size()]->sendTo(
                openingFrame(uint16_t(m_sent % iax2::kMaxCallNumber + 1), cmd::New), m_target);
        m_poke = uint16_t(m_poke % 1000 + 1);
        m_control.sendTo(openingFrame(m_poke, cmd::Poke), m_target);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            serve(5);
            while (auto d = m_control.receive(0)) {
                const auto r = decodeOwned(d->data(), d->size());
                if (r.isIax(cmd::Pong) && r.dcallno == m_poke)
                    return true;
            }
        }
        return false;
    }

    int sent() const { return m_sent; }

private:
    static constexpr int kChunk = 64; // what the server's socket buffer takes at once
    iax2::PeerAddress m_target;
    std::vector<std::unique_ptr<UdpSocket>> m_sources;
    UdpSocket m_control;
    int m_sent = 0;
    uint16_t m_poke = 0;
};

// 32,767 NEWs from 64 source addresses, each with a call number of its own, would each take one of this
// side's 32,767 call numbers. The server's clock stands still, so nothing they open ends by time while the
// flood runs.
TEST(Spoofing, AFloodOfNewsLeavesCallNumbersAndARealCallerGetsThrough)
{
    ManualClock clock;
    iax_engine* server = iax_engine_new();
    iax_set_clock(server, clock.fn());
    const int sport = iax_init_bind(server, "127.0.0.1", 0);
    ASSERT_GT(sport, 0) << iax_errstr(server);
    const iax2::PeerAddress target = iax2::loopbackAddress(uint16_t(sport));
    ForgedFlood flood(sport);

    int floodCalls = 0;
    int floodLive = 0, floodMostLive = 0; // the flood's calls not ended, now and at most
    iax_session* realIn = nullptr;
    auto serve = [&](int ms) {
        while (iax_event* ev = iax_get_event(server, ms)) {
            ms = 0;
            if (ev->etype == IAX_EVENT_CONNECT) {
                if (ev->ies.calling_name && std::string(ev->ies.calling_name) == "QxStudio") {
                    realIn = ev->session;
                    EXPECT_EQ(iax_accept(realIn, 0x8000, 512), 0);
                } else {
                    ++floodCalls; // the flood's calls are left unanswered, the costliest case
                    floodMostLive = std::max(floodMostLive, ++floodLive);
                }
            } else if (ev->session != realIn && iax_event_ends_session(ev->etype)) {
                --floodLive;
            }
            iax_event_free(ev);
        }
    };
    auto floodBatch = [&](int count) { return flood.batch(count, serve); };

    while (flood.sent() < iax2::kMaxCallNumber)
        ASSERT_TRUE(floodBatch(std::min(64, iax2::kMaxCallNumber - flood.sent())))
            << "after " << flood.sent() << " NEWs";
    // Each newer NEW takes the place of an older one: no more of them are up at once than the bound.
    EXPECT_LE(floodMostLive, iax_limits().max_unverified) << floodCalls << " flood calls";
    iax_session* spare = iax_session_new(server);
    EXPECT_NE(spare, nullptr) << "every call number is taken";
    iax_destroy(spare);

    // A real caller (CALLTOKEN, as this library calls) while the flood goes on.
    iax_engine* client = iax_engine_new();
    ASSERT_GT(iax_init_bind(client, "127.0.0.1", 0), 0) << iax_errstr(client);
    iax_session* out = iax_session_new(client);
    ASSERT_EQ(iax_call(out, nullptr, "QxStudio", ("127.0.0.1:" + std::to_string(sport)).c_str(), nullptr, 0,
                       0x8000, 0x8000, 512),
              0);
    bool accepted = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepted && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(floodBatch(64));
        while (iax_event* ev = iax_get_event(client, 0)) {
            accepted |= ev->etype == IAX_EVENT_ACCEPT && ev->session == out;
            iax_event_free(ev);
        }
    }
    EXPECT_TRUE(accepted) << "the real caller did not get through; " << floodCalls << " flood calls";
    EXPECT_NE(realIn, nullptr);
    iax_engine_free(client);

    // The flood's calls end soon after it stops, and a caller without a token is taken again.
    const iax_timers defaults;
    clock.advance(defaults.unverified_ms + 100);
    serve(0);
    clock.advance(defaults.hangup_keep_ms + 100);
    serve(0);
    UdpSocket late((127u << 24) | (2u << 8) | 1u); // 127.0.2.1
    ASSERT_TRUE(late.ok());
    late.sendTo(openingFrame(4321, cmd::New), target);
    bool acked = false;
    const auto lateUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!acked && std::chrono::steady_clock::now() < lateUntil) {
        serve(5);
        if (auto d = late.receive(0))
            acked = decodeOwned(d->data(), d->size()).isIax(cmd::Ack);
    }
    EXPECT_TRUE(acked);
    iax_engine_free(server);
}

// Forged NEWs without a token, many times the places for callers without one, come before and after a real
// caller that does not know CALLTOKEN: it answers once as many newer NEWs have come as a round trip would let
// come (half the places), and keeps its call however many follow. The application answers every call, the
// flood's too, as the line manager does. The server's clock stands still, so nothing ends by time.
TEST(Spoofing, ACallerWithoutATokenThatAnswersGetsThroughAForgedFlood)
{
    ManualClock clock;
    iax_engine* server = iax_engine_new();
    iax_set_clock(server, clock.fn());
    iax_set_log(server, [](const char*) {});
    const int sport = iax_init_bind(server, "127.0.0.1", 0);
    ASSERT_GT(sport, 0) << iax_errstr(server);
    ForgedFlood flood(sport);
    const int places = iax_limits().max_unverified;

    iax_session* realIn = nullptr;
    bool realEnded = false;
    auto serve = [&](int ms) {
        while (iax_event* ev = iax_get_event(server, ms)) {
            ms = 0;
            if (ev->etype == IAX_EVENT_CONNECT) {
                EXPECT_EQ(iax_accept(ev->session, 0x4, 1), 0);
                EXPECT_EQ(iax_ring_announce(ev->session), 0);
                if (ev->ies.calling_name && std::string(ev->ies.calling_name) == "Real")
                    realIn = ev->session;
            } else if (ev->session == realIn && iax_event_ends_session(ev->etype)) {
                realEnded = true;
            }
            iax_event_free(ev);
        }
    };
    ASSERT_TRUE(flood.batch(3 * places, serve));

    UdpSocket real((127u << 24) | (3u << 8) | 1u); // 127.0.3.1
    ASSERT_TRUE(real.ok());
    const iax2::PeerAddress target = iax2::loopbackAddress(uint16_t(sport));
    constexpr uint16_t kRealCallno = 4000;
    real.sendTo(openingFrame(kRealCallno, cmd::New, Ies().str(ie::CallingName, "Real").u32(ie::Format, 0x4)),
                target);
    ASSERT_TRUE(flood.batch(places / 2, serve));
    ASSERT_NE(realIn, nullptr) << "the real caller's NEW opened no call";

    // The caller takes this side's ACCEPT and acknowledges it.
    std::optional<Received> accept;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accept && std::chrono::steady_clock::now() < until) {
        serve(5);
        while (auto d = real.receive(0)) {
            const Received r = decodeOwned(d->data(), d->size());
            if (r.isIax(cmd::Accept))
                accept = r;
        }
    }
    ASSERT_TRUE(accept) << "no ACCEPT came";
    iax2::FullFrame ack;
    ack.scallno = kRealCallno;
    ack.dcallno = accept->scallno;
    ack.ts = accept->ts;
    ack.oseqno = 1;
    ack.iseqno = uint8_t(accept->oseqno + 1);
    ack.type = iax2::ftype::Iax;
    ack.subclass = cmd::Ack;
    std::vector<uint8_t> bytes;
    iax2::encodeFull(ack, bytes);
    real.sendTo(bytes, target);
    ASSERT_TRUE(flood.batch(1, serve));
    EXPECT_TRUE(iax_session_verified(realIn));

    ASSERT_TRUE(flood.batch(4 * places, serve));
    EXPECT_FALSE(realEnded) << "the real caller lost its call to the flood";
    ASSERT_TRUE(iax_session_verified(realIn));
    const std::vector<uint8_t> voice(160, 0xff);
    EXPECT_EQ(iax_send_voice(realIn, 0x4, voice.data(), int(voice.size()), 160), 0);
    bool heard = false;
    const auto voiceUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!heard && std::chrono::steady_clock::now() < voiceUntil) {
        serve(5);
        while (auto d = real.receive(0)) {
            const Received r = decodeOwned(d->data(), d->size());
            heard |= r.type == ftype::Voice && r.kind == iax2::FrameKind::Full;
        }
    }
    EXPECT_TRUE(heard) << "no voice reached the real caller";
    iax_engine_free(server);
}

// ---- CALLTOKEN on the answering side -------------------------------------------------------------------

struct TokenCase {
    const char* name;
    std::string (*change)(const std::string& issued);
    int64_t waitMs; // between the challenge and the NEW that brings the token back
    bool accepted;
};

void PrintTo(const TokenCase& c, std::ostream* os)
{
    *os << c.name;
}

class CallTokenAnswer : public ::testing::TestWithParam<TokenCase> {};

TEST_P(CallTokenAnswer, ACallerThatOffersATokenIsChallengedFirst)
{
    const TokenCase& c = GetParam();
    EngineAndPeer ep;
    const std::vector<uint8_t> base =
        Ies().u16(ie::Version, 2).u32(ie::Format, 0x8000).str(ie::CallingName, "op");
    std::vector<uint8_t> offer = base;
    iax2::IeWriter(offer).addEmpty(ie::CallToken);
    ep.peer->sendIax(cmd::New, offer);
    auto challenge = ep.peer->next();
    ASSERT_TRUE(challenge && challenge->isIax(cmd::CallToken));
    EXPECT_EQ(challenge->dcallno, ep.peer->callno);
    EXPECT_EQ(challenge->iseqno, 1);
    const std::string token = challenge->str(ie::CallToken);
    EXPECT_FALSE(token.empty());
    ep.drain();
    EXPECT_FALSE(EnginePair::find(ep.events, IAX_EVENT_CONNECT));

    // Nothing is kept for the challenge: no keep-alive or retransmission follows it.
    ep.advance(c.waitMs, 100);
    EXPECT_FALSE(ep.peer->next(0));

    ep.peer->oseqno = ep.peer->iseqno = 0;
    std::vector<uint8_t> back = base;
    iax2::IeWriter(back).addString(ie::CallToken, c.change(token));
    ep.peer->sendIax(cmd::New, back);
    if (c.accepted) {
        const Ev* call = ep.waitEvent(IAX_EVENT_CONNECT);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->callingName, "op");
        auto ack = ep.peer->next();
        ASSERT_TRUE(ack && ack->isIax(cmd::Ack));
        // Its address is shown: voice may go there at once.
        ep.peer->remoteCallno = ack->scallno;
        ASSERT_EQ(iax_accept(call->session, 0x8000, 512), 0);
        const uint8_t packet[3] = {1, 2, 3};
        EXPECT_EQ(iax_send_voice(call->session, 0x8000, packet, 3, 1024), 0);
    } else {
        ep.drain();
        EXPECT_FALSE(EnginePair::find(ep.events, IAX_EVENT_CONNECT));
        EXPECT_FALSE(ep.peer->next(100));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, CallTokenAnswer,
    ::testing::Values(TokenCase{"AsIssued", [](const std::string& t) { return t; }, 0, true},
                      TokenCase{"WithinItsLifetime", [](const std::string& t) { return t; }, 9000, true},
                      TokenCase{"TooOld", [](const std::string& t) { return t; }, 11000, false},
                      TokenCase{"AnotherDigest",
                                [](const std::string& t) {
                                    std::string x = t;
                                    x.back() = x.back() == '0' ? '1' : '0';
                                    return x;
                                },
                                0, false},
                      TokenCase{"AnotherTime",
                                [](const std::string& t) {
                                    return std::to_string(std::stoul(t.substr(0, t.find('?'))) - 1) +
                                           t.substr(t.find('?'));
                                },
                                0, false},
                      TokenCase{"NotAToken", [](const std::string&) { return std::string("x"); }, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a challenge shows an outsider: its seconds do not count from the host's clock (two engines on one
// clock give different ones), its serial numbers do not count the challenges, and the reply is short. Across
// the point where its seconds go round, a token still opens its call.
TEST(CallTokenText, TellsNothingOfTheHostAndStillWorksWhereItsSecondsGoRound)
{
    EngineAndPeer ep, other;
    // The challenge to a NEW that offers CALLTOKEN from the peer's call number.
    auto challenge = [](EngineAndPeer& at, uint16_t callno) {
        at.peer->callno = callno;
        at.peer->remoteCallno = 0;
        at.peer->oseqno = at.peer->iseqno = 0;
        at.peer->sendIax(cmd::New, Ies().u32(ie::Format, 0x8000).raw(ie::CallToken, {}));
        std::optional<Received> r;
        while ((r = at.peer->next()) && r->dcallno != callno) {
            // frames of a call opened before
        }
        EXPECT_TRUE(r && r->isIax(cmd::CallToken));
        return r ? r->str(ie::CallToken) : std::string();
    };
    auto seconds = [](const std::string& token) { return std::stoul(token.substr(0, token.find('?'))); };
    const std::string first = challenge(ep, 100), fromOther = challenge(other, 100);
    ASSERT_NE(first.find('?'), std::string::npos) << first;
    EXPECT_LE(first.size(), 23u) << first;
    EXPECT_NE(seconds(first), seconds(fromOther)) << "two engines give the same seconds";
    const unsigned long clockSeconds = (unsigned long)(ep.clock.fn()() / 1000);
    EXPECT_NE(seconds(first), clockSeconds) << "the token shows the engine's clock";

    // Challenges in one second differ in everything after the seconds, and no character place counts up:
    // the serial is random.
    std::set<std::string> codes;
    std::vector<std::string> tokens;
    for (uint16_t c = 200; c < 232; ++c) {
        tokens.push_back(challenge(ep, c));
        EXPECT_EQ(seconds(tokens.back()), seconds(first));
        codes.insert(tokens.back().substr(tokens.back().find('?') + 1));
    }
    EXPECT_EQ(codes.size(), tokens.size());
    int samePrefix = 0; // consecutive tokens whose first four code characters (most of the serial) agree
    for (std::size_t i = 1; i < tokens.size(); ++i)
        samePrefix += tokens[i].substr(0, tokens[i].find('?') + 5) ==
                      tokens[i - 1].substr(0, tokens[i - 1].find('?') + 5);
    EXPECT_EQ(samePrefix, 0) << "the serials count";

    // Step the clock to the last second before the seconds go round, take a token there, and bring it back
    // five seconds later (its seconds now small): it opens the call; a token whose seconds are one round
    // older, or from the far side of the round, does not.
    const unsigned long now = seconds(challenge(ep, 300));
    ep.clock.advance(int64_t(999999 - now) * 1000);
    const std::string last = challenge(ep, 301);
    ASSERT_EQ(seconds(last), 999999u) << last;
    ep.clock.advance(5000);
    EXPECT_LT(seconds(challenge(ep, 302)), 10u);
    ep.peer->callno = 301;
    ep.peer->remoteCallno = 0;
    ep.peer->oseqno = ep.peer->iseqno = 0;
    ep.peer->sendIax(cmd::New, Ies().u32(ie::Format, 0x8000).str(ie::CallToken, last));
    ASSERT_NE(ep.waitEvent(IAX_EVENT_CONNECT, 2000), nullptr)
        << "the token from before the round was refused";
    ep.clock.advance(11000);
    const std::string stale = challenge(ep, 303);
    // A round and two seconds on, its seconds look two seconds old.
    ep.clock.advance(int64_t(1000000 + 2) * 1000);
    ep.peer->callno = 303;
    ep.peer->remoteCallno = 0;
    ep.peer->oseqno = ep.peer->iseqno = 0;
    ep.events.clear();
    ep.peer->sendIax(cmd::New, Ies().u32(ie::Format, 0x8000).str(ie::CallToken, stale));
    ep.drain();
    EXPECT_FALSE(EnginePair::find(ep.events, IAX_EVENT_CONNECT)) << "a token a round old opened a call";
    while (auto r = ep.peer->next(100))
        EXPECT_NE(r->dcallno, 303) << "the NEW with a token a round old was answered";
}

// ---- callers without CALLTOKEN
// -----------------------------------------------------------------------------

// A caller that sends no token is taken, but until it sends something to this side's call number nothing
// is sent to it twice, no keep-alive and no voice.
TEST(Spoofing, UnverifiedCallerGetsEachFrameOnceUntilItAnswers)
{
    EngineAndPeer ep; // retransmission after 100 ms, PING every 2 s
    const Ev* call = ep.callFromPeer(Ies().u16(ie::Version, 2).u32(ie::Format, 0x8000));
    ASSERT_NE(call, nullptr);
    iax_session* in = call->session;

    ASSERT_EQ(iax_accept(in, 0x8000, 512), 0);
    ASSERT_EQ(iax_ring_announce(in), 0);
    const std::vector<uint8_t> voice(330, 0x5a);
    EXPECT_EQ(iax_send_voice(in, 0x8000, voice.data(), int(voice.size()), 1024), -1);
    auto accept = ep.peer->next();
    ASSERT_TRUE(accept && accept->isIax(cmd::Accept));
    auto ringing = ep.peer->next();
    ASSERT_TRUE(isControl(ringing, iax2::ctrl::Ringing));
    ep.advance(3000, 50);
    EXPECT_FALSE(ep.peer->next(0)) << "sent again to a caller that has not answered";
    EXPECT_FALSE(iax_session_verified(in));

    // The caller acknowledges the ACCEPT: what it missed follows at once, then voice and keep-alives.
    ep.peer->iseqno = uint8_t(accept->oseqno + 1);
    ep.peer->ack(*accept);
    ep.drain();
    EXPECT_TRUE(iax_session_verified(in));
    auto again = ep.peer->next();
    ASSERT_TRUE(isControl(again, iax2::ctrl::Ringing));
    EXPECT_TRUE(again->retransmitted);
    ep.peer->iseqno = uint8_t(again->oseqno + 1);
    ep.peer->ack(*again);
    EXPECT_EQ(iax_send_voice(in, 0x8000, voice.data(), int(voice.size()), 1024), 0);
    auto v = ep.peer->next();
    ASSERT_TRUE(v && v->type == ftype::Voice);
    ep.peer->iseqno = uint8_t(v->oseqno + 1);
    ep.peer->ack(*v);
    ep.advance(2100, 50);
    bool pinged = false;
    while (auto r = ep.peer->next(0))
        pinged |= r->isIax(cmd::Ping);
    EXPECT_TRUE(pinged);
    EXPECT_FALSE(EnginePair::find(ep.events, IAX_EVENT_TIMEOUT));
}

// One that never answers ends after iax_timers::unverified_ms: with TIMEOUT when the application has
// seen its NEW, and without a word when that event still waits.
TEST(Spoofing, UnverifiedCallsEndQuickly)
{
    iax_timers t = fastTimers();
    t.unverified_ms = 2000;
    EngineAndPeer ep(t);
    ep.peer->pump = nullptr; // the engine runs only when the test asks it to
    for (uint16_t callno : {700, 701}) {
        ep.peer->callno = callno;
        ep.peer->oseqno = 0;
        ep.peer->sendIax(cmd::New, Ies().u32(ie::Format, 0x8000));
    }
    iax_event* first = iax_get_event(ep.e, 0);
    ASSERT_TRUE(first && first->etype == IAX_EVENT_CONNECT);
    iax_session* seen = first->session;
    iax_event_free(first);
    ASSERT_EQ(iax_accept(seen, 0x8000, 512), 0);

    ep.clock.advance(2010);
    iax_event* ended = iax_get_event(ep.e, 0);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->etype, IAX_EVENT_TIMEOUT);
    EXPECT_EQ(ended->session, seen);
    iax_event_free(ended);
    EXPECT_EQ(iax_get_event(ep.e, 0), nullptr); // the second NEW's event went with its call
    EXPECT_EQ(iax_send_dtmf(seen, '1'), -1);

    // Two ACKs and one ACCEPT went out, nothing more.
    int acks = 0, others = 0;
    while (auto r = ep.peer->next(0))
        (r->isIax(cmd::Ack) ? acks : others)++;
    EXPECT_EQ(acks, 2);
    EXPECT_EQ(others, 1);
}

struct CapCase {
    const char* name;
    iax_limits limits;
    int kept; // of five callers without a token from one address, how many (the newest) keep their places
};

void PrintTo(const CapCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnverifiedCap : public ::testing::TestWithParam<CapCase> {};

// Past the bounds the newest callers without a token take the places of the oldest, which end with TIMEOUT
// and hear nothing; a caller that has answered, or that brought a token, keeps its call however many come.
TEST_P(UnverifiedCap, TheNewestCallersWithoutATokenTakeTheOldestOnesPlaces)
{
    const CapCase& c = GetParam();
    EngineAndPeer ep;
    iax_set_limits(ep.e, c.limits);
    std::map<uint16_t, iax_session*> calls; // the caller's call number -> its session here
    std::map<uint16_t, uint16_t> ours;      // the caller's call number -> this side's
    std::map<iax_session*, uint16_t> up;    // the sessions not ended -> the caller's call number
    std::set<uint16_t> endedCalls;
    std::size_t seen = 0;
    // Events in their order: a session freed after its TIMEOUT may give its address to a later one.
    auto takeEvents = [&] {
        ep.drain();
        for (; seen < ep.events.size(); ++seen) {
            const Ev& e = ep.events[seen];
            if (e.type == IAX_EVENT_CONNECT)
                up[e.session] = ep.peer->callno;
            else if (e.type == IAX_EVENT_TIMEOUT && up.count(e.session)) {
                endedCalls.insert(up[e.session]);
                up.erase(e.session);
            }
        }
    };
    auto newCall = [&](uint16_t callno, const std::vector<uint8_t>& ies) {
        ep.peer->callno = callno;
        ep.peer->remoteCallno = 0;
        ep.peer->oseqno = ep.peer->iseqno = 0;
        ep.peer->sendIax(cmd::New, ies);
        takeEvents();
        for (auto& [session, number] : up)
            if (number == callno)
                calls[callno] = session;
        while (auto r = ep.peer->next(0)) {
            EXPECT_TRUE(r->isIax(cmd::Ack) || r->isIax(cmd::CallToken) || r->isIax(cmd::Pong))
                << "subclass " << r->subclass;
            if (r->isIax(cmd::Ack))
                ours[r->dcallno] = r->scallno;
        }
    };
    auto ended = [&](uint16_t callno) { return endedCalls.count(callno) > 0; };
    const std::vector<uint8_t> plain = Ies().u32(ie::Format, 0x8000);
    for (uint16_t i = 0; i < 5; ++i)
        newCall(uint16_t(800 + i), plain);
    EXPECT_EQ(EnginePair::count(ep.events, IAX_EVENT_CONNECT), 5);
    EXPECT_EQ(int(ours.size()), 5);
    for (uint16_t i = 0; i < 5; ++i)
        EXPECT_EQ(ended(uint16_t(800 + i)), i < 5 - c.kept) << 800 + i;
    EXPECT_EQ(EnginePair::count(ep.events, IAX_EVENT_TIMEOUT), 5 - c.kept);

    // A caller that shows its address with a token takes no one's place.
    std::vector<uint8_t> offer = plain;
    iax2::IeWriter(offer).addEmpty(ie::CallToken);
    ep.peer->callno = 900;
    ep.peer->oseqno = ep.peer->iseqno = 0;
    ep.peer->sendIax(cmd::New, offer);
    auto challenge = ep.peer->next();
    ASSERT_TRUE(challenge && challenge->isIax(cmd::CallToken));
    std::vector<uint8_t> back = plain;
    iax2::IeWriter(back).addString(ie::CallToken, challenge->str(ie::CallToken));
    newCall(900, back);
    EXPECT_EQ(EnginePair::count(ep.events, IAX_EVENT_CONNECT), 6);
    EXPECT_EQ(EnginePair::count(ep.events, IAX_EVENT_TIMEOUT), 5 - c.kept);

    // The oldest caller still up answers: from then on it keeps its call while newer ones come and go.
    const uint16_t answering = uint16_t(805 - c.kept);
    ep.peer->callno = answering;
    ep.peer->remoteCallno = ours[answering];
    ep.peer->oseqno = 1;
    ep.peer->iseqno = 0;
    ep.peer->sendIax(cmd::Ping);
    takeEvents();
    EXPECT_TRUE(iax_session_verified(calls[answering]));
    for (uint16_t i = 0; i < 10; ++i)
        newCall(uint16_t(1000 + i), plain);
    EXPECT_FALSE(ended(answering));
    EXPECT_TRUE(iax_session_verified(calls[answering]));
    EXPECT_TRUE(iax_session_verified(calls[900]));

    // A caller whose place went to a newer one is told so when it sends again: its call is gone here.
    ep.peer->callno = 800;
    ep.peer->remoteCallno = ours[800];
    ep.peer->oseqno = 1;
    ep.peer->iseqno = 0;
    ep.peer->sendIax(cmd::Ping);
    ep.drain();
    auto inval = ep.peer->next();
    ASSERT_TRUE(inval);
    EXPECT_TRUE(inval->isIax(cmd::Inval)) << "subclass " << inval->subclass;
}

INSTANTIATE_TEST_SUITE_P(Limits, UnverifiedCap,
                         ::testing::Values(CapCase{"PerAddress", iax_limits{100, 3}, 3},
                                           CapCase{"InTotal", iax_limits{2, 16}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
