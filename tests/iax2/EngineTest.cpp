// The session engine: calls between two engines and against the scripted peer.

#include "tests/iax2/EngineSupport.h"

#include <gtest/gtest.h>
#include <set>

using namespace iax2test;
using iax2::LinkVerdict;
namespace cmd = iax2::cmd;
namespace ie = iax2::ie;
namespace ftype = iax2::ftype;

namespace {

// The link filters and taps below see raw bytes, so this decodes a datagram each time it is asked.
// A mini frame has no command and gives false, as does a full frame of another type whose subclass
// happens to have the same number.
bool isIax(const uint8_t* d, std::size_t n, uint8_t command)
{
    const auto v = iax2::decodeFrame(d, n);
    return v.kind == iax2::FrameKind::Full && v.type == ftype::Iax && v.subclass == command;
}

// ---- call set-up ---------------------------------------------------------------------------------------

struct Direction {
    bool fromA;
};

// The parameter is true when engine a places the call and false when engine b does, so both ends
// are exercised as caller and as callee.
class CallSetup : public ::testing::TestWithParam<bool> {};

// Runs one call from NEW to HANGUP. The references chosen first let one body serve both
// directions, and each stage waits for the other end's event before the next stage relies on it.
TEST_P(CallSetup, NewAcceptRingAnswerVoiceHangup)
{
    EnginePair p;
    const bool fromA = GetParam();
    iax_engine* caller = fromA ? p.a : p.b;
    auto& callerEv = fromA ? p.evA : p.evB;
    auto& calleeEv = fromA ? p.evB : p.evA;
    const uint16_t calleePort = fromA ? kPortB : kPortA;

    iax_session* out = iax_session_new(caller);
    ASSERT_EQ(iax_call(out, "555", "QxStudio", EnginePair::address("op", calleePort, "/100@studio").c_str(),
                       "en", 0, 0x8000, 0x8000, 1024),
              0);
    ASSERT_TRUE(p.pumpUntil([&] { return EnginePair::find(calleeEv, IAX_EVENT_CONNECT); }));
    const Ev newCall = *EnginePair::find(calleeEv, IAX_EVENT_CONNECT);
    EXPECT_EQ(newCall.callingName, "QxStudio");
    EXPECT_EQ(newCall.callingNumber, "555");
    EXPECT_EQ(newCall.calledNumber, "100");
    EXPECT_EQ(newCall.calledContext, "studio");
    EXPECT_EQ(newCall.username, "op");
    EXPECT_EQ(newCall.format, 0x8000u);
    EXPECT_EQ(newCall.capability, 0x8000u);
    EXPECT_EQ(newCall.samprate, 1024);
    EXPECT_EQ(newCall.version, 2);

    iax_session* in = newCall.session;
    // Accepts with 2048 although 1024 was offered, so the caller's ACCEPT event proves that the
    // rate came from the callee and is not an echo of the caller's own offer.
    ASSERT_EQ(iax_accept(in, 0x8000, 2048), 0);
    ASSERT_EQ(iax_ring_announce(in), 0);
    ASSERT_EQ(iax_answer(in), 0);
    // ANSWER is the last of the three frames sent, and full frames are delivered in order, so once
    // it is here the ACCEPT and RINGA events must already be in the list.
    ASSERT_TRUE(p.pumpUntil([&] { return EnginePair::find(callerEv, IAX_EVENT_ANSWER); }));
    const Ev* acc = EnginePair::find(callerEv, IAX_EVENT_ACCEPT);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->format, 0x8000u);
    EXPECT_EQ(acc->samprate, 2048);
    EXPECT_TRUE(EnginePair::find(callerEv, IAX_EVENT_RINGA));
    EXPECT_EQ(acc->session, out);

    const std::vector<uint8_t> packet = {1, 2, 3, 4, 5};
    ASSERT_EQ(iax_send_voice(out, 0x8000, packet.data(), int(packet.size()), 1024), 0);
    ASSERT_EQ(iax_send_voice(in, 0x8000, packet.data(), int(packet.size()), 1024), 0);
    // Waits for both directions in one condition, because either packet may be reported first.
    ASSERT_TRUE(p.pumpUntil([&] {
        return EnginePair::find(callerEv, IAX_EVENT_VOICE) && EnginePair::find(calleeEv, IAX_EVENT_VOICE);
    }));
    EXPECT_EQ(EnginePair::find(calleeEv, IAX_EVENT_VOICE)->data, packet);
    EXPECT_EQ(EnginePair::find(callerEv, IAX_EVENT_VOICE)->subclass, 0x8000u);

    ASSERT_EQ(iax_hangup(out, "Shutdown..."), 0);
    ASSERT_TRUE(p.pumpUntil([&] { return EnginePair::find(calleeEv, IAX_EVENT_HANGUP); }));
    EXPECT_EQ(EnginePair::find(calleeEv, IAX_EVENT_HANGUP)->cause, "Shutdown...");
    EXPECT_EQ(iax_hangup(out, "again"), -1); // the call is over
}

INSTANTIATE_TEST_SUITE_P(BothWays, CallSetup, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FromA" : "FromB"; });

// Checks the first NEW as it goes over the wire. The destination call number is 0 because the peer
// has not yet told its own, and the sequence starts at 0.
TEST(Call, NewCarriesTheElementsInOrderAndNeverThePassword)
{
    EngineAndPeer ep;
    iax_session* s = iax_session_new(ep.e);
    ASSERT_EQ(iax_call(s, nullptr, "QxStudio",
                       ("op:secret@127.0.0.1:" + std::to_string(kPortB) + "/42@ctx").c_str(), nullptr, 0,
                       0x8000, 0x8000, 256),
              0);
    auto f = ep.peer->nextFrame();
    ASSERT_TRUE(f && f->isIax(cmd::New));
    EXPECT_EQ(f->dcallno, 0);
    EXPECT_EQ(f->oseqno, 0);
    // The comparison covers the whole list, so an additional, absent or moved element fails the
    // test, not just a wrong value.
    const std::vector<uint8_t> order = {ie::Version,       ie::CallingName, ie::SamplingRate, ie::Format,
                                        ie::Capability,    ie::Username,    ie::CalledNumber, ie::Dnid,
                                        ie::CalledContext, ie::CallToken};
    EXPECT_EQ(f->ieTypes(), order);
    EXPECT_EQ(f->num(ie::SamplingRate), 256u);
    EXPECT_EQ(f->str(ie::Username), "op");
    EXPECT_EQ(f->str(ie::CalledNumber), "42");
    EXPECT_FALSE(f->has(ie::Password));
    // Searches the raw payload and not just the Password element, so the password would be found
    // in whatever element it had slipped into.
    const std::string wire(f->payload.begin(), f->payload.end());
    EXPECT_EQ(wire.find("secret"), std::string::npos);
}

// Three ways to fail on one session: no address, a name that does not resolve, and a port above
// 65535. The second error text shows that a failed call leaves the session ready for another
// attempt and that the newer message replaces the older.
TEST(Call, BadAddressesFail)
{
    EngineAndPeer ep;
    iax_session* s = iax_session_new(ep.e);
    EXPECT_EQ(iax_call(s, nullptr, nullptr, nullptr, nullptr, 0, 0x8000, 0x8000, 1), -1);
    EXPECT_STREQ(iax_errstr(ep.e), "Invalid IAX Call Handle\n");
    EXPECT_EQ(iax_call(s, nullptr, nullptr, "no-such-host.invalid", nullptr, 0, 0x8000, 0x8000, 1), -1);
    EXPECT_STREQ(iax_errstr(ep.e), "Invalid hostname: no-such-host.invalid");
    EXPECT_EQ(iax_call(s, nullptr, nullptr, "127.0.0.1:99999", nullptr, 0, 0x8000, 0x8000, 1), -1);
    iax_destroy(s);
}

TEST(Call, AcceptWithoutSamplingRateReportsCodeOne)
{
    EngineAndPeer ep;
    iax_session* s = iax_session_new(ep.e);
    // The call offers 512, callPeer's default, and this ACCEPT names only a format. The expected 1
    // therefore shows that the missing element is reported as such and not filled in from the
    // offer.
    const Ev* acc = ep.callPeer(s, Ies().u32(ie::Format, 0x8000));
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->samprate, 1);
}

// Every numeric element an event shows, at its width and at a width it does not have.
TEST(Call, NumericElementsAreTakenOnlyAtTheirWidth)
{
    EngineAndPeer ep;
    ASSERT_TRUE(ep.callFromPeer());

    const std::vector<uint8_t> apparent = {0, 2, 0x11, 0xD9, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    ep.peer->sendIax(cmd::Transfer, Ies()
                                        .u32(ie::Capability, 0x804C)
                                        .u32(ie::Format, 0x0040)
                                        .u16(ie::Version, 2)
                                        .u16(ie::AuthMethods, 3)
                                        .u16(ie::Refresh, 90)
                                        .u16(ie::CallNo, 1234)
                                        .u16(ie::MsgCount, 7)
                                        .u16(ie::SamplingRate, 2048)
                                        .u32(ie::DateTime, 0x12345678)
                                        .raw(ie::CauseCode, {34})
                                        .raw(ie::CallToken, {})
                                        .raw(ie::ApparentAddr, apparent));
    const Ev* got = ep.waitEvent(IAX_EVENT_TRANSFER);
    ASSERT_NE(got, nullptr);
    // Must be a copy: got points into ep.events, and the clear() that follows destroys that
    // element.
    const Ev atWidth = *got;

    // waitEvent() returns the first event of a type, so without emptying the list it would find
    // the first TRANSFER again.
    ep.events.clear();
    // Three bytes fit none of these elements, which are one, two or four bytes wide. A reader that
    // took whatever bytes were there would produce a non-zero value and be caught.
    const std::vector<uint8_t> three = {1, 2, 3};
    Ies wrong;
    for (uint8_t type : {ie::Capability, ie::Format, ie::Version, ie::AuthMethods, ie::Refresh, ie::CallNo,
                         ie::MsgCount, ie::SamplingRate, ie::DateTime, ie::CauseCode})
        wrong.raw(type, three);
    // Seven bytes end one short of the address's last byte, so neither the port nor the address
    // may be taken, although the port's two bytes are present. CallToken is left out of this
    // frame, which is why its expected flag falls from 1 to 0.
    wrong.raw(ie::ApparentAddr, {0, 2, 0x11, 0xD9, 10, 1, 2});
    ep.peer->sendIax(cmd::Transfer, wrong);
    got = ep.waitEvent(IAX_EVENT_TRANSFER);
    ASSERT_NE(got, nullptr);
    const Ev otherWidth = *got;

    struct Field {
        const char* name;
        // A lambda without captures converts to a plain function pointer, and int64_t is wide
        // enough for each field compared here, including the unsigned 32-bit ones and the -1 of an
        // absent cause code.
        int64_t (*get)(const Ev&);
        int64_t atWidth, otherWidth; // the other width leaves the field as an event without it has it
    };
    // Most fields fall back to 0. The exceptions are samprate, which falls back to 1, and
    // causecode, which falls back to -1 because 0 could be a real code.
    for (const Field& f : {
             Field{"capability", [](const Ev& e) -> int64_t { return e.capability; }, 0x804C, 0},
             Field{"format", [](const Ev& e) -> int64_t { return e.format; }, 0x0040, 0},
             Field{"version", [](const Ev& e) -> int64_t { return e.version; }, 2, 0},
             Field{"authmethods", [](const Ev& e) -> int64_t { return e.authmethods; }, 3, 0},
             Field{"refresh", [](const Ev& e) -> int64_t { return e.refresh; }, 90, 0},
             Field{"callno", [](const Ev& e) -> int64_t { return e.callno; }, 1234, 0},
             Field{"msgcount", [](const Ev& e) -> int64_t { return e.msgcount; }, 7, 0},
             Field{"samprate", [](const Ev& e) -> int64_t { return e.samprate; }, 2048, 1},
             Field{"datetime", [](const Ev& e) -> int64_t { return e.datetime; }, 0x12345678, 0},
             Field{"causecode", [](const Ev& e) -> int64_t { return e.causecode; }, 34, -1},
             Field{"calltoken", [](const Ev& e) -> int64_t { return e.callToken; }, 1, 0},
             Field{"apparent port", [](const Ev& e) -> int64_t { return e.apparentPort; }, 4569, 0},
             Field{"apparent address", [](const Ev& e) -> int64_t { return e.apparentIp; }, 0x0A010203, 0},
         }) {
        // The same two expectations run for each row, so a failure would not tell which field it
        // concerns without this trace.
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.get(atWidth), f.atWidth);
        EXPECT_EQ(f.get(otherWidth), f.otherWidth);
    }
}

// ---- authentication ------------------------------------------------------------------------------------

struct AuthCase {
    const char* name;
    std::string callerCredentials; // user[:password] in the call address
    std::string serverUser;
    std::string serverPassword;
    // IAX_EVENT_TIMEOUT picks the branch in which the caller gives no answer to the challenge.
    // There the TIMEOUT event appears on the server's side, while the caller gets a REJECT.
    int callerEnd; // what the caller sees
};

// gtest prints a parameter in test listings and failures; the case's name says it all.
void PrintTo(const AuthCase& c, std::ostream* os)
{
    *os << c.name;
}

class Md5Auth : public ::testing::TestWithParam<AuthCase> {};

// Engine b plays the server. The engine sends the challenge and hands over the reply; computing
// the expected digest and choosing between accept and reject is done here, by the application's
// side.
TEST_P(Md5Auth, ServerChallengesAndChecksTheAnswer)
{
    const AuthCase& c = GetParam();
    EnginePair p;
    iax_session* out = iax_session_new(p.a);
    ASSERT_EQ(iax_call(out, nullptr, "QxStudio", EnginePair::address(c.callerCredentials, kPortB).c_str(),
                       nullptr, 0, 0x8000, 0x8000, 512),
              0);
    ASSERT_TRUE(p.pumpUntil([&] { return p.hasB(IAX_EVENT_CONNECT); }));
    iax_session* in = EnginePair::find(p.evB, IAX_EVENT_CONNECT)->session;
    // The line manager's part: put the user on the session and ask for MD5.
    std::snprintf(session_get_user(in), size_t(session_get_user_size(in)), "%s", c.serverUser.c_str());
    ASSERT_EQ(iax_auth_reqest(in), 0);
    // Copied into a string because the expected digest is computed from it later, after more
    // frames have passed through the session.
    const std::string challenge = session_get_challenge(in);
    EXPECT_GE(challenge.size(), 1u);

    if (c.callerEnd == IAX_EVENT_TIMEOUT) {
        // The caller cannot answer: the library rejects once the pending authentication times out.
        ASSERT_TRUE(p.pumpUntil([&] { return p.hasA(IAX_EVENT_AUTHRQ); }));
        p.advance(9900, 100);
        // fastTimers() allows 10000 ms for authentication. After 9900 ms nothing may have happened
        // yet; the next 200 ms, taken in two steps, reach the limit and pass it.
        EXPECT_FALSE(p.hasB(IAX_EVENT_TIMEOUT));
        p.advance(200, 100);
        ASSERT_TRUE(p.pumpUntil([&] { return p.hasA(IAX_EVENT_REJECT) && p.hasB(IAX_EVENT_TIMEOUT); }));
        EXPECT_EQ(EnginePair::find(p.evA, IAX_EVENT_REJECT)->cause, "Authorization failed");
        return;
    }
    ASSERT_TRUE(p.pumpUntil([&] { return p.hasB(IAX_EVENT_AUTHRP); }));
    const Ev rep = *EnginePair::find(p.evB, IAX_EVENT_AUTHRP);
    // Room for 32 hexadecimal digits and the terminating zero.
    char expected[33];
    iax_md5_response(challenge.c_str(), c.serverPassword.c_str(), expected);
    // An absent or empty digest counts as a wrong answer, so a reply without one cannot lead to an
    // accept.
    if (rep.hasMd5 && !rep.md5.empty() && rep.md5 == expected)
        iax_accept(in, 0x8000, 512);
    else
        iax_reject(in, "Authorization failed");
    ASSERT_TRUE(p.pumpUntil([&] { return p.hasA(c.callerEnd); }));
    if (c.callerEnd == IAX_EVENT_REJECT)
        EXPECT_EQ(EnginePair::find(p.evA, IAX_EVENT_REJECT)->cause, "Authorization failed");
    else
        EXPECT_EQ(EnginePair::find(p.evA, IAX_EVENT_ACCEPT)->samprate, 512);
}

// In the first two cases the caller answers and the digest decides. In the third the password is
// right but the server asks for "op" while the caller was set up as "someone", and in the fourth
// there is no password to answer with, so both wait for the time-out.
INSTANTIATE_TEST_SUITE_P(
    Cases, Md5Auth,
    ::testing::Values(AuthCase{"RightPassword", "op:secret", "op", "secret", IAX_EVENT_ACCEPT},
                      AuthCase{"WrongPassword", "op:guess", "op", "secret", IAX_EVENT_REJECT},
                      AuthCase{"OtherUserNeverAnswered", "someone:secret", "op", "secret", IAX_EVENT_TIMEOUT},
                      AuthCase{"NoPasswordNeverAnswered", "op", "op", "secret", IAX_EVENT_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Auth, ChallengesAreRandomAndAnswersAreLowerCaseHex)
{
    EngineAndPeer ep;
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        // A new call number (800, 801, 802), no remote number and fresh sequence counters make
        // each NEW the start of a separate call and not a late frame of the previous one.
        ep.peer->callno = uint16_t(800 + i);
        ep.peer->remoteCallno = 0;
        ep.peer->oseqno = ep.peer->iseqno = 0;
        ep.peer->sendIax(cmd::New, Ies().u16(ie::Version, 2).u32(ie::Format, 0x8000));
        const Ev* ev = nullptr;
        ASSERT_TRUE(ep.waitEvent(IAX_EVENT_CONNECT));
        // The list is emptied at the end of each round, so what is taken here belongs to this
        // round's call and not to an earlier one.
        ev = &ep.events.back();
        ASSERT_EQ(iax_auth_reqest(ev->session), 0);
        auto f = ep.peer->nextFrame();
        ASSERT_TRUE(f && f->isIax(cmd::AuthReq));
        EXPECT_EQ(f->num(ie::AuthMethods), 2u);
        EXPECT_EQ(f->str(ie::Challenge), session_get_challenge(ev->session));
        // A set drops duplicates, so a size of 3 after three rounds means that no two challenges
        // were equal.
        seen.insert(f->str(ie::Challenge));
        ep.events.clear();
    }
    EXPECT_EQ(seen.size(), 3u);

    // MD5("1234" + "secret") written as 32 lower-case hexadecimal digits.
    char out[33];
    iax_md5_response("1234", "secret", out);
    EXPECT_STREQ(out, "10b168cd4f742410888c3c110f7a7e71");
    // Starts with 0x00 and 0x01 so that a conversion that loses leading zeros yields too short a
    // text, and includes 0xab to 0xff so that upper-case digits would show.
    const unsigned char digest[16] = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x30,
                                      0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xff};
    convert_reply(out, digest);
    EXPECT_STREQ(out, "0001abcdef102030405060708090a0ff");
}

// ---- reliability -----------------------------------------------------------------------------------------

TEST(Reliability, LostNewIsRetransmittedWithTheRBit)
{
    EnginePair p;
    int seen = 0;
    std::vector<bool> rbits;
    p.link.setFilterAtoB([&](const uint8_t* d, std::size_t n) {
        // Records the R bit of each NEW and drops the first. The test expects three: the lost one,
        // its retransmission after 100 ms with the bit set, and a new one carrying the token with
        // the bit clear.
        if (isIax(d, n, cmd::New)) {
            rbits.push_back(iax2::decodeFrame(d, n).retransmitted);
            if (seen++ == 0)
                return LinkVerdict::Drop;
        }
        return LinkVerdict::Deliver;
    });
    iax_session* s = iax_session_new(p.a);
    ASSERT_EQ(callPortB(s, 512), 0);
    p.drain();
    // The clock has not moved yet, so nothing is due to be sent again and the callee cannot know
    // of the call.
    EXPECT_FALSE(p.hasB(IAX_EVENT_CONNECT));
    p.advance(100);
    ASSERT_TRUE(p.pumpUntil([&] { return p.hasB(IAX_EVENT_CONNECT); }));
    // The retransmission is answered with the callee's CALLTOKEN challenge; the NEW that carries the token
    // starts the exchange afresh.
    EXPECT_EQ(rbits, (std::vector<bool>{false, true, false}));
    p.advance(2000);
    // The further 2000 ms are longer than a whole retry sequence, so a NEW still waiting for
    // acknowledgement would have been sent again and counted.
    EXPECT_EQ(EnginePair::count(p.evB, IAX_EVENT_CONNECT), 1);
    EXPECT_EQ(seen, 3); // acknowledged, so not sent again
}

TEST(Reliability, DuplicatesAreDeliveredOnceAndAcknowledgedAgain)
{
    // The call is set up before the tap and the filter are installed, so the ACKs of the set-up
    // are not counted and its frames are not doubled.
    EnginePair p;
    auto [out, in] = p.connect();
    int acksFromB = 0;
    p.link.setTap(
        [&](const iax2::PeerAddress& from, const iax2::PeerAddress&, const uint8_t* d, std::size_t n) {
            // The tap sees both directions. The source port keeps the ACKs that a sends out of the
            // count.
            if (from.port == kPortB && isIax(d, n, cmd::Ack))
                ++acksFromB;
        });
    p.link.setFilterAtoB([](const uint8_t*, std::size_t) { return LinkVerdict::Duplicate; });
    for (char digit : std::string("12#"))
        ASSERT_EQ(iax_send_dtmf(out, digit), 0);
    ASSERT_TRUE(p.pumpUntil([&] { return EnginePair::count(p.evB, IAX_EVENT_DTMF) == 3; }));
    // Gives a late copy time to appear as an extra event. 1000 ms is still short of the 2000 ms
    // ping interval, so no keep-alive adds an ACK to the count.
    p.advance(1000);
    EXPECT_EQ(EnginePair::count(p.evB, IAX_EVENT_DTMF), 3);
    // Three digits, two copies of each: 3 * 2 = 6. Acknowledging a copy matters because the sender
    // may be repeating the frame for want of the first ACK.
    EXPECT_EQ(acksFromB, 6); // every copy acknowledged
}

// The clock stands still throughout, so no retransmission can bring '1' in. The right order must
// come from the receiver keeping '2' back until the gap before it is filled.
TEST(Reliability, ReorderedFramesArriveInOrder)
{
    EnginePair p;
    auto [out, in] = p.connect();
    bool held = false;
    p.link.setFilterAtoB([&](const uint8_t* d, std::size_t n) {
        const auto v = iax2::decodeFrame(d, n);
        // The flag limits the hold to the first '1', so a later copy of the digit would pass.
        if (!held && v.kind == iax2::FrameKind::Full && v.type == ftype::DtmfEnd && v.subclass == '1') {
            held = true;
            return LinkVerdict::Hold; // '1' arrives after '2'
        }
        return LinkVerdict::Deliver;
    });
    ASSERT_EQ(iax_send_dtmf(out, '1'), 0);
    ASSERT_EQ(iax_send_dtmf(out, '2'), 0);
    ASSERT_TRUE(p.pumpUntil([&] { return EnginePair::count(p.evB, IAX_EVENT_DTMF) == 2; }));
    std::string digits;
    for (const Ev& e : p.evB)
        if (e.type == IAX_EVENT_DTMF)
            digits += char(e.subclass);
    EXPECT_EQ(digits, "12");
}

TEST(Reliability, SessionTimesOutAfterTheLastRetry)
{
    EnginePair p;
    auto [out, in] = p.connect();
    int dtmfSends = 0;
    // Counts the sends before dropping them. As everything from a is dropped, b sees nothing and
    // no acknowledgement can stop the retries.
    p.link.setFilterAtoB([&](const uint8_t* d, std::size_t n) {
        const auto v = iax2::decodeFrame(d, n);
        if (v.kind == iax2::FrameKind::Full && v.type == ftype::DtmfEnd)
            ++dtmfSends;
        return LinkVerdict::Drop;
    });
    ASSERT_EQ(iax_send_dtmf(out, '5'), 0);
    // Retries at 100, 300, 700 and 1100 ms (the interval doubles up to 400), time-out at 1500 ms.
    p.advance(1490);
    // The first send and the four retries that max_retries allows: 1 + 4 = 5.
    EXPECT_EQ(dtmfSends, 5);
    EXPECT_FALSE(p.hasA(IAX_EVENT_TIMEOUT));
    // 1490 + 20 = 1510 ms, just past the last interval, which began at 1100 ms and lasts 400 ms.
    p.advance(20);
    EXPECT_TRUE(p.hasA(IAX_EVENT_TIMEOUT));
    EXPECT_EQ(EnginePair::find(p.evA, IAX_EVENT_TIMEOUT)->session, out);
    // The time-out ended the session, so it refuses to send instead of queueing a digit for a peer
    // that is gone.
    EXPECT_EQ(iax_send_dtmf(out, '6'), -1);
}

// Every datagram may become an event; a peer that sends faster than the application reads must leave the
// surplus in the network's buffer rather than in the engine's queue, and nothing may be lost on the way.
TEST(Reliability, AFloodWaitsInTheNetworkNotInTheEventQueue)
{
    EngineAndPeer ep;
    ASSERT_TRUE(ep.callFromPeer());
    // While pump is set, the peer's work also drains the engine, which would empty the link as
    // fast as it is filled and leave no flood to test.
    ep.peer->pump = nullptr; // the engine runs only when the test asks it to

    // Well above the bound checked below. It also takes the 8-bit sequence number round more than
    // eleven times (3000 / 256), so the later order check covers the wraps too.
    constexpr int kFlood = 3000;
    for (int i = 0; i < kFlood; ++i)
        ep.peer->send(ftype::DtmfEnd, uint32_t('0' + i % 10));
    // Five single reads stand for a slow application. Using drain() here would take in the whole
    // flood at once.
    for (int i = 0; i < 5; ++i)
        if (iax_event* ev = iax_get_event(ep.e, 0)) {
            ep.events.push_back(copyEvent(ev));
            iax_event_free(ev);
        }
    int taken = 0; // every datagram taken in is acknowledged at once
    // next(0) does not wait, so the loop ends when the engine's replies so far are used up.
    // Counting them tells how many datagrams the engine has read.
    while (auto r = ep.peer->next(0))
        taken += r->isIax(cmd::Ack);
    // The engine may read ahead of the application, but far less than the 3000 sent; the surplus
    // must still be in the link.
    EXPECT_LT(taken, 1024);

    ep.drain();
    std::string digits;
    for (const Ev& e : ep.events)
        if (e.type == IAX_EVENT_DTMF)
            digits += char(e.subclass);
    // Checked before the loop, which indexes the string up to kFlood. As the digits cycle through
    // 0 to 9, a lost, repeated or swapped frame shows up as a wrong digit at its place.
    ASSERT_EQ(digits.size(), std::size_t(kFlood));
    for (int i = 0; i < kFlood; ++i)
        ASSERT_EQ(digits[std::size_t(i)], char('0' + i % 10)) << i;
}

// An application that takes one event per pass and always finds more waiting still gets its timers run
// as the clock moves: a lost NEW is sent again while voice keeps the event queue full.
TEST(Reliability, TimersRunWhileEventsKeepWaiting)
{
    EnginePair p;
    // The voice goes from b to a, so it is a's event queue that stays filled while a has a NEW to
    // retransmit.
    iax_session* in = p.connect().second;
    const std::vector<uint8_t> voice(160, 0x55);
    // Sent in one burst with the clock standing still, most go as full frames: no more than the 128 that
    // may wait for acknowledgement.
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(iax_send_voice(in, 0x8000, voice.data(), int(voice.size()), 160), 0);

    int news = 0;
    // Drops the first NEW and counts all that pass. Engine b is not run after this, so no token
    // challenge can trigger another NEW: a second one has to come from a's timer.
    p.link.setFilterAtoB([&](const uint8_t* d, std::size_t n) {
        if (isIax(d, n, cmd::New) && news++ == 0)
            return LinkVerdict::Drop;
        return LinkVerdict::Deliver;
    });
    iax_session* second = iax_session_new(p.a);
    ASSERT_EQ(callPortB(second, 512), 0);
    // iax_call() sends the NEW before it returns, so the filter has already seen and dropped it.
    ASSERT_EQ(news, 1);
    // Takes one event per pass and not drain(), which would empty the queue and hide the case. At
    // most 5 of the 120 voice packets are used, so there is still one waiting on each pass.
    for (int step = 0; step < 5 && news < 2; ++step) {
        p.clock.advance(100); // past the first retransmission
        iax_event* e = iax_get_event(p.a, 0);
        ASSERT_NE(e, nullptr);
        // Confirms that the queue was still busy with voice, so the retransmission did not merely
        // run because the engine had nothing else to do.
        EXPECT_EQ(e->etype, IAX_EVENT_VOICE);
        iax_event_free(e);
    }
    EXPECT_EQ(news, 2);
}

TEST(Reliability, SilentPeerTimesOutThroughPings)
{
    EnginePair p;
    p.connect(); // both ends' sessions are left to time out
    // Both directions are cut, so neither end hears the other and each has to find out by its own
    // ping.
    p.link.setFilterBtoA([](const uint8_t*, std::size_t) { return LinkVerdict::Drop; });
    p.link.setFilterAtoB([](const uint8_t*, std::size_t) { return LinkVerdict::Drop; });
    // The ping goes out at 2000 ms and its retries run out 1500 ms later, at 3500 ms. 3600 ms
    // leaves some margin for the 50 ms steps.
    p.advance(2000 + 1600, 50);
    EXPECT_TRUE(p.hasA(IAX_EVENT_TIMEOUT));
    EXPECT_TRUE(p.hasB(IAX_EVENT_TIMEOUT));
}

// ---- keep-alives, unknown calls, late frames -----------------------------------------------------------

TEST(Control, PingLagrqAndPokeAreAnswered)
{
    EngineAndPeer ep;
    ASSERT_TRUE(ep.callFromPeer(Ies().u16(ie::Version, 2).u32(ie::Format, 0x8000)));

    // The timestamp is given explicitly, as the reply must return the request's own timestamp and
    // not the engine's time; the sender measures the round trip from it.
    ep.peer->send(ftype::Iax, cmd::Ping, {}, 4242);
    auto pong = ep.peer->nextFrame();
    ASSERT_TRUE(pong && pong->isIax(cmd::Pong));
    EXPECT_EQ(pong->ts, 4242u);
    // The NEW had sequence number 0 and the PING 1, so the next one expected is 2.
    EXPECT_EQ(pong->iseqno, 2); // NEW and PING received

    ep.peer->send(ftype::Iax, cmd::LagRq, {}, 5000);
    auto lagrp = ep.peer->nextFrame();
    ASSERT_TRUE(lagrp && lagrp->isIax(cmd::LagRp));
    EXPECT_EQ(lagrp->ts, 5000u);

    // Built by hand and sent raw because a POKE belongs to no call: it bypasses the peer's own
    // call number and counters, and the reply must go to 900, the number given here.
    iax2::FullFrame poke;
    poke.scallno = 900;
    poke.ts = 77;
    poke.type = ftype::Iax;
    poke.subclass = cmd::Poke;
    std::vector<uint8_t> bytes;
    iax2::encodeFull(poke, bytes);
    ep.peer->sendRaw(bytes);
    auto reply = ep.peer->next();
    ASSERT_TRUE(reply && reply->isIax(cmd::Pong));
    EXPECT_EQ(reply->dcallno, 900);
    EXPECT_EQ(reply->ts, 77u);
}

TEST(Control, UnknownCallsGetInval)
{
    EngineAndPeer ep;
    ep.peer->remoteCallno = 1234; // no such call
    ep.peer->send(ftype::Control, iax2::ctrl::Answer);
    auto r = ep.peer->next();
    ASSERT_TRUE(r && r->isIax(cmd::Inval));
    // The reply swaps the two call numbers of the offending frame, so the sender can tell which of
    // its calls is unknown to the engine.
    EXPECT_EQ(r->scallno, 1234);
    EXPECT_EQ(r->dcallno, ep.peer->callno);
    // No INVAL in answer to an ACK or an INVAL.
    ep.peer->sendIax(cmd::Ack);
    // If these two were answered in kind, two ends that do not know each other's call could go on
    // replying to each other without end.
    ep.peer->sendIax(cmd::Inval);
    EXPECT_FALSE(ep.peer->next(100));
}

TEST(Control, InvalEndsTheCall)
{
    EngineAndPeer ep;
    iax_session* s = iax_session_new(ep.e);
    ASSERT_EQ(callPortB(s, 512), 0);
    ASSERT_TRUE(ep.peer->nextFrame());
    ep.peer->sendIax(cmd::Inval);
    // The application gets the same event as for a peer that stopped answering; no HANGUP is
    // expected here.
    EXPECT_TRUE(ep.waitEvent(IAX_EVENT_TIMEOUT));
}

TEST(Control, HungUpSessionAcknowledgesLateFramesThenGoes)
{
    EngineAndPeer ep;
    ASSERT_TRUE(ep.callFromPeer());
    ep.peer->sendIax(cmd::Hangup, Ies().str(ie::Cause, "Bye!"));
    const Ev* h = ep.waitEvent(IAX_EVENT_HANGUP);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->cause, "Bye!");
    ASSERT_TRUE(ep.peer->next()); // ACK of the hang-up

    // The peer did not get the ACK and sends the hang-up again: acknowledged, not reported again.
    ep.peer->oseqno--;
    // Sending moved the peer's counter on, so it was stepped back above. The same number makes
    // this a repetition of the first HANGUP and not a second one.
    ep.peer->sendIax(cmd::Hangup, Ies().str(ie::Cause, "Bye!"));
    ep.drain();
    auto again = ep.peer->next();
    ASSERT_TRUE(again && again->isIax(cmd::Ack));
    // The ended session still knows the sequence number, so the repetition earns an ACK but no
    // second event.
    EXPECT_EQ(EnginePair::count(ep.events, IAX_EVENT_HANGUP), 1);

    // After the keep time the call is unknown.
    ep.advance(1100);
    // 1100 ms is past the 1000 ms for which fastTimers() keeps an ended session. The same frame as
    // before now finds no session, so the answer changes from ACK to INVAL.
    ep.peer->oseqno--;
    ep.peer->sendIax(cmd::Hangup, Ies().str(ie::Cause, "Bye!"));
    ep.drain();
    auto inval = ep.peer->next();
    ASSERT_TRUE(inval && inval->isIax(cmd::Inval));
}

TEST(Control, UnknownCommandsAreAnsweredWithUnsupport)
{
    EngineAndPeer ep;
    ASSERT_TRUE(ep.callFromPeer());
    // A command the engine does not implement. The refusal carries its number back, so the peer
    // knows which command to stop using.
    ep.peer->sendIax(0x7e);
    auto r = ep.peer->nextFrame();
    ASSERT_TRUE(r && r->isIax(cmd::Unsupport));
    EXPECT_EQ(r->num(ie::IaxUnknown), 0x7eu);
}

// A registration request inside a call must not end the call behind the application's back (the session
// would later be freed while the application still holds it); one that opens an exchange is refused.
TEST(Control, RegistrationRequestsAreRefusedWithoutTouchingCalls)
{
    EngineAndPeer ep;
    const Ev* call = ep.callFromPeer();
    ASSERT_NE(call, nullptr);
    iax_session* in = call->session;
    ASSERT_EQ(iax_accept(in, 0x8000, 512), 0);
    auto acc = ep.peer->nextFrame();
    ASSERT_TRUE(acc && acc->isIax(cmd::Accept));

    // Both requests arrive on the call's own numbers, which is the case where treating them as a
    // registration would disturb the call.
    for (uint8_t command : {cmd::RegReq, cmd::RegRel}) {
        ep.peer->sendIax(command, Ies().str(ie::Username, "line1"));
        auto r = ep.peer->nextFrame();
        ASSERT_TRUE(r && r->isIax(cmd::Unsupport));
        EXPECT_EQ(r->num(ie::IaxUnknown), command);
        // Acknowledged so that the engine has no reason to send the refusal again while the clock
        // moves on below.
        ep.peer->ack(*r);
    }
    // Had a request ended the session, it would be gone after the 1000 ms keep time and the digit
    // below would be refused with -1.
    ep.advance(1100); // past the keep time of an ended session
    EXPECT_EQ(iax_send_dtmf(in, '1'), 0);
    EXPECT_FALSE(EnginePair::find(ep.events, IAX_EVENT_TIMEOUT));

    // Starts a separate exchange: a call number not used so far, no remote number, and both
    // counters at zero as for a first frame.
    ep.peer->callno = 701;
    ep.peer->remoteCallno = 0;
    ep.peer->oseqno = ep.peer->iseqno = 0;
    ep.peer->sendIax(cmd::RegReq, Ies().str(ie::Username, "line1"));
    std::optional<Received> rej;
    // Frames of the earlier call, such as the digit just sent, may come first. They are passed
    // over until one is addressed to 701, and the loop also ends when no frame comes.
    do
        rej = ep.peer->nextFrame();
    while (rej && rej->dcallno != 701);
    ASSERT_TRUE(rej && rej->isIax(cmd::RegRej));
    // The request had sequence number 0, so 1 is expected next: the refusal also acknowledges it.
    EXPECT_EQ(rej->iseqno, 1);
    EXPECT_EQ(rej->str(ie::Cause), "Registration not supported");
}

// An ANSWER where no call was offered (on a call not yet accepted here, or on a registration) changes
// nothing: the call can still be accepted and the registration still completes.
TEST(Control, AnswerWhereNoCallWasOfferedIsIgnored)
{
    EngineAndPeer ep;
    const Ev* call = ep.callFromPeer();
    ASSERT_NE(call, nullptr);
    iax_session* in = call->session;
    ep.peer->send(ftype::Control, iax2::ctrl::Answer);
    ep.drain();
    // The engine did not place this call, so an ANSWER from the peer has no meaning here;
    // accepting afterwards shows that the call's state was left as it was.
    EXPECT_FALSE(EnginePair::find(ep.events, IAX_EVENT_ANSWER));
    EXPECT_EQ(iax_accept(in, 0x8000, 512), 0);

    iax_session* reg = iax_session_new(ep.e);
    ASSERT_EQ(iax_register(reg, ("127.0.0.1:" + std::to_string(kPortB)).c_str(), "line1", "pw", 60), 1);
    ep.peer->callno = 701;
    ep.peer->remoteCallno = 0;
    ep.peer->oseqno = ep.peer->iseqno = 0;
    std::optional<Received> req;
    // The ACCEPT of the first call is on its way to the peer too, so frames are skipped until the
    // registration request appears.
    do
        req = ep.peer->nextFrame();
    while (req && !req->isIax(cmd::RegReq));
    ASSERT_TRUE(req);
    ep.peer->remoteCallno = req->scallno;
    // ANSWER and REGACK go out with consecutive sequence numbers. The engine must therefore take
    // the ANSWER into the sequence although it ignores its meaning, or the REGACK would be held
    // back behind a gap.
    ep.peer->send(ftype::Control, iax2::ctrl::Answer);
    ep.peer->sendIax(cmd::RegAck, Ies().str(ie::Username, "line1").u16(ie::Refresh, 60));
    EXPECT_TRUE(ep.waitEvent(IAX_EVENT_REGACK));
    EXPECT_FALSE(EnginePair::find(ep.events, IAX_EVENT_ANSWER));
    iax_destroy(reg);
}

// ---- voice, DTMF, transfer, hang-up causes ----------------------------------------------------------------

TEST(Voice, MiniFramesWithFullFramesAtFormatChangesAndTimestampWraps)
{
    EngineAndPeer ep;
    iax_session* s = iax_session_new(ep.e);
    ASSERT_TRUE(ep.callPeer(s, Ies().u32(ie::Format, 0x8000).u16(ie::SamplingRate, 512)));
    // Taken off the link here so that the loop below starts with the first voice frame.
    ASSERT_TRUE(ep.peer->next()); // ACK of the ACCEPT

    const uint8_t payload[3] = {9, 8, 7};
    struct Step {
        int64_t advanceMs;
        unsigned format;
        bool full;
    };
    // A mini frame names no format and holds just 16 bits of the timestamp, so a full frame is due
    // whenever either assumption breaks. The long step moves the clock by exactly 65536 ms, which
    // the low 16 bits alone could not show.
    const Step steps[] = {
        {20, 0x8000, true},                                            // the first voice frame
        {20, 0x8000, false}, {20, 0x8000, false},   {1, 0x4000, true}, // the aux stream
        {1, 0x8000, true},                          // and back: the streams alternate on one call
        {20, 0x8000, false}, {65536, 0x8000, true}, // the upper 16 bits of the timestamp changed
        {20, 0x8000, false},
    };
    uint32_t lastFull = 0;
    for (const Step& st : steps) {
        ep.clock.advance(st.advanceMs);
        ASSERT_EQ(iax_send_voice(s, st.format, payload, 3, 1024), 0);
        std::optional<Received> f;
        // The long step also makes keep-alives due, so IAX control frames are skipped to reach the
        // voice.
        do {
            f = ep.peer->next();
            ASSERT_TRUE(f);
        } while (f->kind == iax2::FrameKind::Full && f->type == ftype::Iax);
        if (st.full) {
            ASSERT_EQ(f->kind, iax2::FrameKind::Full);
            EXPECT_EQ(f->type, ftype::Voice);
            EXPECT_EQ(f->subclass, st.format);
            lastFull = f->ts;
            // Moves the peer's expected number past this frame before acknowledging it. Otherwise
            // the engine would keep the voice frame for retransmission and the copies would
            // disturb later steps.
            ep.peer->iseqno = uint8_t(f->oseqno + 1);
            ep.peer->ack(*f);
        } else {
            ASSERT_EQ(f->kind, iax2::FrameKind::Mini);
            EXPECT_EQ(f->scallno, iax_session_callno(s));
            EXPECT_EQ(f->ts >> 16, 0u);
            // After a wrap the full timestamp is above 65535 but the mini frame's is not, so the
            // two are compared on the low half.
            EXPECT_GT(f->ts, lastFull & 0xFFFF);
        }
        EXPECT_EQ(f->payload, std::vector<uint8_t>(payload, payload + 3));
    }
    const unsigned char big[8193] = {};
    EXPECT_EQ(iax_send_voice(s, 0x8000, big, 8193, 1024), -1);
    // 0x804C has four bits set (0x8000, 0x40, 0x08 and 0x04), and a voice frame must name exactly
    // one format.
    EXPECT_EQ(iax_send_voice(s, 0x804C, payload, 3, 1024), -1); // not one format
}

// A sender hands over whole frames as its audio arrives: one tick brings a tick's samples, and every frame
// that is complete goes out at once, so frames leave in bursts. Their timestamps must follow the samples
// they carry, not the moment they were sent, or a peer's jitter buffer drops the frames that repeat a time.
struct VoiceClockCase {
    const char* name;
    // The SAMPLINGRATE code sent in the NEW. The code in the ACCEPT may differ or be absent, so
    // each case gives both.
    unsigned short offered;
    int acceptedCode; // -1: the ACCEPT carries no SAMPLINGRATE
    unsigned format;
    // Samples per second that the timestamps must work out to for this format and these codes. The
    // test also uses it to decide when a frame is complete.
    int rate;
    // Samples in one frame. With the rate it gives the step between timestamps: 83 at 8000 is
    // 10.375 ms, not a whole number.
    int samples;
    int tickMs;
};

class VoiceTimestamps : public ::testing::TestWithParam<VoiceClockCase> {};

// Imitates a sender whose audio arrives in ticks, and compares each timestamp with the number of
// samples sent before it. A silence then follows, after which the clock must count again.
TEST_P(VoiceTimestamps, FollowTheSamplesAndComeBackToTheClockAfterSilence)
{
    const VoiceClockCase& c = GetParam();
    EngineAndPeer ep;
    iax_session* s = iax_session_new(ep.e);
    const int64_t start = *ep.clock.t;
    Ies accept;
    accept.u32(ie::Format, c.format);
    if (c.acceptedCode >= 0)
        accept.u16(ie::SamplingRate, uint16_t(c.acceptedCode));
    ASSERT_TRUE(ep.callPeer(s, accept, c.offered, c.format));

    const uint8_t payload[3] = {1, 2, 3};
    uint32_t lastFull = 0;
    // Sends one frame and gives its timestamp and whether it went as a full frame.
    auto sendOne = [&](uint32_t& ts, bool& full) {
        // The three payload bytes have nothing to do with the length of the audio; the sample
        // count tells the engine that. The results come back through references because gtest's
        // ASSERT macros need a function that returns void.
        ASSERT_EQ(iax_send_voice(s, c.format, payload, 3, c.samples), 0);
        std::optional<Received> f;
        do {
            f = ep.peer->nextFrame();
            ASSERT_TRUE(f);
        } while (f->kind == iax2::FrameKind::Full && f->type != ftype::Voice);
        full = f->kind == iax2::FrameKind::Full;
        if (full) {
            lastFull = f->ts;
            ep.peer->ack(*f);
            ts = f->ts;
        } else {
            // A mini frame brings the low 16 bits, so the upper half is taken from the last full
            // frame.
            ts = (lastFull & 0xFFFF0000u) | f->ts;
        }
    };

    // buffered counts samples times 1000, which keeps the sums exact in whole numbers: a tick adds
    // rate * tickMs and a frame costs samples * 1000.
    int64_t buffered = 0, sent = 0;
    uint32_t first = 0, previous = 0;
    int64_t firstClock = 0;
    int frames = 0, fulls = 0;
    for (int64_t ms = 0; ms < 3000; ms += c.tickMs) {
        ep.clock.advance(c.tickMs);
        buffered += int64_t(c.rate) * c.tickMs;
        // Can run more than once per tick. For the 8000 Hz case a tick adds 160000 and a frame
        // costs 83000: the first tick sends one frame and leaves 77000, the second has 237000 and
        // sends two at the same clock time.
        while (buffered >= int64_t(c.samples) * 1000) {
            buffered -= int64_t(c.samples) * 1000;
            uint32_t ts = 0;
            bool full = false;
            sendOne(ts, full);
            if (frames == 0) {
                first = ts;
                firstClock = *ep.clock.t - start;
            } else {
                // Strictly greater: two frames of one burst share a clock reading but may not
                // share a timestamp.
                ASSERT_GT(ts, previous) << "frame " << frames;
            }
            // Measured from the first frame and not from the previous one, so rounding errors
            // cannot add up unseen. With 83 samples at 8000 the expected offsets start 0, 10, 20,
            // 31, and 1 ms is allowed for rounding.
            EXPECT_NEAR(double(ts - first), double(sent * 1000 / c.rate), 1.0) << "frame " << frames;
            previous = ts;
            sent += c.samples;
            fulls += full;
            ++frames;
        }
    }
    EXPECT_EQ(fulls, 1);                    // one stream, one format, no wrap: mini frames after the first
    EXPECT_EQ(first, uint32_t(firstClock)); // the stream starts from the clock

    // After a silence the stream starts again from the clock, with a full frame.
    ep.clock.advance(1000);
    uint32_t ts = 0;
    bool full = false;
    sendOne(ts, full);
    // Counting samples would put this frame straight after the last one, a second in the past. The
    // jump has to be announced by a full frame.
    EXPECT_TRUE(full);
    EXPECT_EQ(ts, uint32_t(*ep.clock.t - start));
    iax_destroy(s);
}

// The frames last about 10.4, 32, 21.3 and 92.9 ms, so they are both shorter and longer than their
// ticks, and ticks occur that bring two frames, one or none. The first case also has no rate in
// the ACCEPT.
INSTANTIATE_TEST_SUITE_P(
    Streams, VoiceTimestamps,
    ::testing::Values(VoiceClockCase{"MuLawLineAt8000", 1, -1, 0x4, 8000, 83, 20},
                      VoiceClockCase{"AacMonoAt32000", 256, 256, 0x8000, 32000, 1024, 10},
                      VoiceClockCase{"AacStereoAt48000", 2048, 2048, 0x8000, 48000, 1024, 20},
                      VoiceClockCase{"AuxStreamAt11025", 512, 512, 0x4000, 11025, 1024, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Voice, ReceivedMiniFramesTakeTheFormatOfTheLastFullFrame)
{
    EngineAndPeer ep;
    ASSERT_TRUE(ep.callFromPeer());
    std::vector<uint8_t> mini;
    const uint8_t a[2] = {1, 2};
    iax2::encodeMini(ep.peer->callno, 10, a, 2, mini);
    ep.peer->sendRaw(mini); // before any full voice frame: the format is unknown, dropped
    // The low half of this timestamp is 0xfff0, close to the wrap, and it sets both the format and
    // the upper half for the mini frames that follow.
    ep.peer->send(ftype::Voice, 0x4000, {5, 5}, 0x1fff0);
    iax2::encodeMini(ep.peer->callno, 0x0005, a, 2, mini); // past the 16-bit wrap
    ep.peer->sendRaw(mini);
    ASSERT_TRUE(ep.waitEvent(IAX_EVENT_VOICE));
    // Time for a wrongly kept first mini frame to turn up as a third voice event.
    ep.advance(50);
    std::vector<const Ev*> voice;
    for (const Ev& e : ep.events)
        if (e.type == IAX_EVENT_VOICE)
            voice.push_back(&e);
    ASSERT_EQ(voice.size(), 2u);
    EXPECT_EQ(voice[0]->subclass, 0x4000u);
    EXPECT_EQ(voice[0]->data, (std::vector<uint8_t>{5, 5}));
    EXPECT_EQ(voice[1]->subclass, 0x4000u);
    EXPECT_EQ(voice[1]->data, (std::vector<uint8_t>{1, 2}));
    // The mini frame's 0x0005 is far below 0xfff0, so it is read as the next round: the upper half
    // goes from 1 to 2, giving 0x20005 and not 0x10005.
    EXPECT_EQ(voice[1]->ts, 0x20005u);
}

TEST(Features, DtmfTransferAndCauses)
{
    EnginePair p;
    auto [out, in] = p.connect();
    // Sent by the called side, so together with the other tests DTMF is covered in both
    // directions.
    for (char d : std::string("0123456789*#"))
        ASSERT_EQ(iax_send_dtmf(in, d), 0);
    ASSERT_EQ(iax_transfer(in, "200"), 0);
    // The TRANSFER was sent after the twelve digits and arrives in order, so no separate wait for
    // the digits is needed.
    ASSERT_TRUE(p.pumpUntil([&] { return p.hasA(IAX_EVENT_TRANSFER); }));
    std::string digits;
    for (const Ev& e : p.evA)
        if (e.type == IAX_EVENT_DTMF)
            digits += char(e.subclass);
    EXPECT_EQ(digits, "0123456789*#");
    EXPECT_EQ(EnginePair::find(p.evA, IAX_EVENT_TRANSFER)->calledNumber, "200");

    ASSERT_EQ(iax_hangup(in, "Failed to set up mixer input"), 0);
    ASSERT_TRUE(p.pumpUntil([&] { return p.hasA(IAX_EVENT_HANGUP); }));
    EXPECT_EQ(EnginePair::find(p.evA, IAX_EVENT_HANGUP)->cause, "Failed to set up mixer input");
}

TEST(Features, RejectCarriesItsText)
{
    EnginePair p;
    iax_session* s = iax_session_new(p.a);
    ASSERT_EQ(callPortB(s, 1, 0x0002), 0);
    ASSERT_TRUE(p.pumpUntil([&] { return p.hasB(IAX_EVENT_CONNECT); }));
    // Rejected straight from the CONNECT event, without accepting first. The text must reach the
    // caller unchanged, as it is the reason shown there.
    ASSERT_EQ(iax_reject(EnginePair::find(p.evB, IAX_EVENT_CONNECT)->session, "Can't handle audio formats"),
              0);
    ASSERT_TRUE(p.pumpUntil([&] { return p.hasA(IAX_EVENT_REJECT); }));
    EXPECT_EQ(EnginePair::find(p.evA, IAX_EVENT_REJECT)->cause, "Can't handle audio formats");
}

// ---- registration and CALLTOKEN ---------------------------------------------------------------------------

// The registrar's part, played by the scripted peer: CALLTOKEN, REGAUTH, then REGACK or REGREJ.
TEST(Registration, CallTokenRegAuthRegAckAndRefresh)
{
    EngineAndPeer ep;
    iax_session* reg = iax_session_new(ep.e);
    ASSERT_EQ(iax_register(reg, ("127.0.0.1:" + std::to_string(kPortB)).c_str(), "line1", "pw", 90), 1);

    // The first request carries an empty CALLTOKEN element, which tells the registrar that this
    // end can handle a token.
    auto first = ep.peer->next();
    ASSERT_TRUE(first && first->isIax(cmd::RegReq));
    EXPECT_EQ(first->str(ie::Username), "line1");
    EXPECT_EQ(first->num(ie::Refresh), 90u);
    ASSERT_TRUE(first->has(ie::CallToken));
    EXPECT_TRUE(first->find(ie::CallToken)->empty());

    ep.peer->sendCallToken(*first, "1700000000?abcdef");

    auto second = ep.peer->nextFrame();
    ASSERT_TRUE(second && second->isIax(cmd::RegReq));
    // The token step does not open an exchange, so the request starts over at sequence 0 with no
    // destination call number, this time with the token in it.
    EXPECT_EQ(second->oseqno, 0);
    EXPECT_EQ(second->dcallno, 0);
    EXPECT_EQ(second->str(ie::CallToken), "1700000000?abcdef");

    ep.peer->sendIax(cmd::RegAuth,
                     Ies().u16(ie::AuthMethods, 2).str(ie::Challenge, "98765").str(ie::Username, "line1"));
    auto third = ep.peer->nextFrame();
    ASSERT_TRUE(third && third->isIax(cmd::RegReq));
    char md5[33];
    iax_md5_response("98765", "pw", md5);
    // The answer is the MD5 of the challenge followed by the password, "98765pw", in hexadecimal.
    // The password itself is not sent.
    EXPECT_EQ(third->str(ie::Md5Result), md5);
    // REGAUTH came from a real exchange on the registrar's side, so from here on its call number
    // is used, unlike in the first two requests.
    EXPECT_EQ(third->dcallno, ep.peer->callno);

    ep.peer->sendIax(cmd::RegAck, Ies().str(ie::Username, "line1").u16(ie::Refresh, 90));
    const Ev* ack = ep.waitEvent(IAX_EVENT_REGACK);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->refresh, 90);
    auto ackFrame = ep.peer->next();
    ASSERT_TRUE(ackFrame && ackFrame->isIax(cmd::Ack));

    // Kept by the application: refreshed at five sixths of 90 s, with a new call number.
    ep.advance(74900, 100);
    // Five sixths of 90 s is 75 s. After 74.9 s the link must still be empty, which also shows
    // that an idle registration sends no keep-alives; 0.2 s later the refresh must be there.
    EXPECT_FALSE(ep.peer->next(0));
    ep.advance(200, 100);
    auto refresh = ep.peer->next();
    ASSERT_TRUE(refresh && refresh->isIax(cmd::RegReq));
    EXPECT_NE(refresh->scallno, first->scallno);
    EXPECT_EQ(refresh->oseqno, 0);
    // The refresh is a whole new exchange, so it offers the CALLTOKEN element again.
    EXPECT_TRUE(refresh->has(ie::CallToken));
    iax_destroy(reg);
}

TEST(Registration, RegRejAndASecondChallengeEndTheRegistration)
{
    // One round ends with the registrar's refusal, the other with a second challenge. Each builds
    // its own engine and peer so that nothing carries over.
    for (bool secondChallenge : {false, true}) {
        EngineAndPeer ep;
        iax_session* reg = iax_session_new(ep.e);
        ASSERT_EQ(iax_register(reg, ("127.0.0.1:" + std::to_string(kPortB)).c_str(), "line1", "bad", 60), 1);
        ASSERT_TRUE(ep.peer->nextFrame());
        ep.peer->sendIax(cmd::RegAuth, Ies().u16(ie::AuthMethods, 2).str(ie::Challenge, "1"));
        // The answer to the first challenge has to be out before the second challenge is sent, or
        // the second would not count as a refusal of that answer.
        ASSERT_TRUE(ep.peer->nextFrame());
        if (secondChallenge)
            ep.peer->sendIax(cmd::RegAuth, Ies().u16(ie::AuthMethods, 2).str(ie::Challenge, "2"));
        else
            ep.peer->sendIax(cmd::RegRej, Ies().str(ie::Cause, "Registration Refused"));
        const Ev* rej = ep.waitEvent(IAX_EVENT_REGREJ);
        ASSERT_NE(rej, nullptr);
        // On a refusal the cause is the registrar's text. On a second challenge the same password
        // could only fail again, so the engine gives up and supplies a text of its own.
        EXPECT_EQ(rej->cause, secondChallenge ? "Authentication failed" : "Registration Refused");
        iax_destroy(reg);
    }
}

TEST(Registration, UnansweredRegistrationTimesOut)
{
    EngineAndPeer ep;
    iax_session* reg = iax_session_new(ep.e);
    ASSERT_EQ(iax_register(reg, ("127.0.0.1:" + std::to_string(kPortB)).c_str(), "line1", "pw", 60), 1);
    // Nothing answers the request, so its retries run out at 1500 ms; 1600 ms in steps of 50
    // passes that point.
    ep.advance(1600, 50);
    const Ev* t = ep.waitEvent(IAX_EVENT_TIMEOUT, 100);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->session, reg);
    iax_destroy(reg);
    // A name that does not resolve is reported at once by the return value, not later by an event.
    EXPECT_EQ(iax_register(iax_session_new(ep.e), "bad host name!", "u", "p", 60), -1);
}

TEST(CallToken, NewIsResentWithTheToken)
{
    EngineAndPeer ep;
    iax_session* s = iax_session_new(ep.e);
    ASSERT_EQ(callPortB(s, 512, 0x8000, "QxStudio"), 0);
    auto first = ep.peer->next();
    ASSERT_TRUE(first && first->isIax(cmd::New));
    ep.peer->sendCallToken(*first, "T0K");
    auto second = ep.peer->nextFrame();
    ASSERT_TRUE(second && second->isIax(cmd::New));
    EXPECT_EQ(second->oseqno, 0);
    EXPECT_EQ(second->str(ie::CallToken), "T0K");
    // The elements of the first NEW must be sent again along with the token, since the callee kept
    // nothing of the first one.
    EXPECT_EQ(second->str(ie::CallingName), "QxStudio");
    // A second token for the same exchange is not followed.
    ep.peer->sendCallToken(*first, "T0K");
    // Sent right after the repeated token. If the engine followed that token, another NEW would
    // leave before the ACK of this ACCEPT, and the last check would find it.
    ep.peer->sendIax(cmd::Accept, Ies().u32(ie::Format, 0x8000).u16(ie::SamplingRate, 512));
    ASSERT_TRUE(ep.waitEvent(IAX_EVENT_ACCEPT));
    auto after = ep.peer->next();
    ASSERT_TRUE(after && after->isIax(cmd::Ack));
}

TEST(Engines, TwoEnginesInOneProcessAreIndependent)
{
    // Both pairs use the same two port numbers, each over its own link, so sessions or events kept
    // in common by the engines would get mixed up here.
    EnginePair p1, p2;
    auto c1 = p1.connect(512);
    auto c2 = p2.connect(2048);
    ASSERT_EQ(iax_hangup(c1.first, "Shutdown..."), 0);
    ASSERT_TRUE(p1.pumpUntil([&] { return p1.hasB(IAX_EVENT_HANGUP); }));
    // Fetches whatever may have reached the second pair before looking for a HANGUP; without it
    // the check would pass merely because nobody had looked.
    p2.drain();
    EXPECT_FALSE(p2.hasB(IAX_EVENT_HANGUP));
    EXPECT_EQ(iax_send_dtmf(c2.first, '1'), 0);
}

} // namespace
