// Telephone lines against callers that break the rules: a caller that rejects its own call, callers that
// never answer what the line sends them (as forged source addresses would), and a caller that floods the
// lines with NEWs under one call token. After each, every line must come free and a plain caller must be
// answered with voice. The callers are scripted IAX2 peers on UDP sockets of the loopback address; the line
// manager serves two lines on another, with the host's mixer running.

#include "iax2/Frame.h"
#include "iax2/Transport.h"
#include "iax2/iax2.h"
#include "server-modules/host/HostServices.h"
#include "server-modules/host/TestHost.h"
#include "server-modules/iaxline/LineManager.h"
#include "server-modules/iaxline/LineTable.h"
#include "server-modules/iaxline/iaxline.h"
#include "tests/iax2/TestPeer.h"
#include "tests/support/IaxLinePeers.h"
#include "tests/support/PollFor.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using iax2test::Ies;
using iax2test::Received;
using qxtest::pollFor;
using qxtest::serverLogCount;

constexpr int kLines = 2;
constexpr const char* kAuthUser = "studio";
constexpr const char* kAuthPassword = "s3cret";
constexpr const char* kNoFreeLine = "IAX: Incomming call rejected - No free lines available.";

bool isAnswer(const Received& r)
{
    return r.kind == iax2::FrameKind::Full && r.type == iax2::ftype::Control &&
           r.subclass == iax2::ctrl::Answer;
}

bool isVoice(const Received& r)
{
    return r.kind == iax2::FrameKind::Mini ||
           (r.kind == iax2::FrameKind::Full && r.type == iax2::ftype::Voice);
}

bool endsCall(const Received& r)
{
    return r.isIax(iax2::cmd::Reject) || r.isIax(iax2::cmd::Hangup) ||
           (r.kind == iax2::FrameKind::Full && r.type == iax2::ftype::Control &&
            r.subclass == iax2::ctrl::Hangup);
}

bool isAuthReq(const Received& r)
{
    return r.isIax(iax2::cmd::AuthReq);
}

// One caller on a UDP socket of its own, on a loopback address (the lines' own by default).
class Caller {
public:
    Caller(uint16_t linesPort, uint16_t callno, const char* address = "127.0.0.1")
    {
        std::string error;
        auto t = iax2::openUdpTransport(0, error, address);
        EXPECT_TRUE(t) << error;
        if (t)
            peer = std::make_unique<iax2test::TestPeer>(std::move(t), iax2::loopbackAddress(linesPort));
        if (peer)
            peer->callno = callno;
    }

    static std::vector<uint8_t> newIes(const std::optional<std::string>& token)
    {
        Ies ies;
        ies.u16(iax2::ie::Version, 2)
            .str(iax2::ie::CallingNumber, "5551234")
            .str(iax2::ie::CallingName, "Ann")
            .u32(iax2::ie::Format, 0x4)
            .u32(iax2::ie::Capability, 0x4)
            .str(iax2::ie::CalledNumber, "100");
        if (token)
            ies.str(iax2::ie::CallToken, *token);
        return ies;
    }

    // Asks the lines for a call token: NEW with an empty token element, and the CALLTOKEN that answers it.
    std::string fetchToken()
    {
        peer->sendIax(iax2::cmd::New, newIes(std::string()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = peer->next(200);
            if (r && r->isIax(iax2::cmd::CallToken))
                return r->str(iax2::ie::CallToken);
        }
        ADD_FAILURE() << "no CALLTOKEN came";
        return {};
    }

    // A NEW in a fresh sequence: with a token fetched first, or (`withToken` false) without any, as
    // callers that do not know CALLTOKEN send it.
    void dial(bool withToken)
    {
        std::optional<std::string> token;
        if (withToken)
            token = fetchToken();
        peer->oseqno = peer->iseqno = 0;
        peer->remoteCallno = 0;
        peer->sendIax(iax2::cmd::New, newIes(token));
    }

    // Reads what the lines send until `want` holds for a frame, as a working caller does: each full frame
    // in sequence is counted and acknowledged, PINGs and LAGRQs are answered, an AUTHREQ is answered with
    // `password`. The frame that held, or nothing within `seconds`.
    std::optional<Received> until(const std::function<bool(const Received&)>& want, double seconds = 10)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = peer->next(50);
            if (!r)
                continue;
            if (isVoice(*r))
                ++voiceFrames;
            peer->answerInSequence(*r, [this](const Received& f) {
                if (!f.isIax(iax2::cmd::AuthReq) || !password)
                    return false;
                answerAuth(f);
                return true;
            });
            if (want(*r))
                return r;
        }
        return std::nullopt;
    }

    void answerAuth(const Received& authReq)
    {
        char md5[33];
        iax_md5_response(authReq.str(iax2::ie::Challenge).c_str(), password, md5);
        peer->sendIax(iax2::cmd::AuthRep, Ies().str(iax2::ie::Md5Result, md5));
    }

    // Calls without a call token as a caller that does not know CALLTOKEN: sends its NEW again each second
    // while nothing comes back, pings each second while its call is not answered, and calls anew from the
    // next call number when the lines end the call before answering it. Whether a line answered within
    // `seconds`.
    bool dialWithoutTokenUntilAnswered(double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        bool send = true;
        while (std::chrono::steady_clock::now() < deadline) {
            if (send) {
                peer->oseqno = peer->iseqno = 0;
                peer->remoteCallno = 0;
                peer->sendIax(iax2::cmd::New, newIes(std::nullopt));
            }
            auto r = until(
                [](const Received& f) { return isAnswer(f) || endsCall(f) || f.isIax(iax2::cmd::Inval); },
                1.0);
            if (r && isAnswer(*r))
                return true;
            if (r)
                ++peer->callno; // the call is gone: a new one
            send = r || peer->remoteCallno == 0;
            if (!send)
                peer->sendIax(iax2::cmd::Ping); // still there? (a frame of ours may have been lost)
        }
        return false;
    }

    // The call is answered and its voice comes.
    bool answeredWithVoice()
    {
        if (!until(isAnswer)) {
            ADD_FAILURE() << "the line did not answer";
            return false;
        }
        return voiceComes();
    }

    // Voice comes on the answered call.
    bool voiceComes()
    {
        const int before = voiceFrames;
        until([&](const Received&) { return voiceFrames >= before + 10; }, 10);
        EXPECT_GE(voiceFrames, before + 10) << "no voice came";
        return voiceFrames >= before + 10;
    }

    void hangup() { peer->sendIax(iax2::cmd::Hangup, Ies().str(iax2::ie::Cause, "Normal clearing")); }

    std::unique_ptr<iax2test::TestPeer> peer;
    const char* password = nullptr;
    int voiceFrames = 0;
};

class HostileCaller : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_host = std::make_unique<TestHost>(44100, 512, 0.01);
        registerIaxLineKind();
        registerIaxCommands();
        qxtest::serveLinesOnLoopbackUdp(m_port);
        iaxp_setEngineSetup([](iax_engine* e) {
            iax_timers t;
            t.retransmit_ms = 100;
            t.retransmit_max_ms = 400;
            t.hangup_keep_ms = 300;
            t.unverified_ms = 4000;
            iax_set_timers(e, t);
        });
        SetMetaData(0, "iax_max_lines", std::to_string(kLines));
        SetMetaData(0, "iax_port_number", "0");
        SetMetaData(0, "iax_auth_user", "");
        SetMetaData(0, "iax_auth_pw", "");
        m_host->startMixer();
        m_host->startHousekeeping();
    }
    void TearDown() override
    {
        qxtest::stopLineManager(30);
        qxtest::removeAllPlayers();
        iaxp_setTransportFactory(nullptr);
        iaxp_setEngineSetup(nullptr);
        SetMetaData(0, "iax_auth_user", "");
        SetMetaData(0, "iax_auth_pw", "");
        m_host.reset();
    }

    // Starts the lines anew; the port they serve.
    uint16_t startLines()
    {
        m_port = 0;
        EXPECT_EQ(iaxp_initialize(), 0);
        EXPECT_TRUE(pollFor([&] { return m_port.load() != 0; }, 20));
        return m_port.load();
    }

    static bool allLinesFree()
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        for (int i = 0; i < lineCount; ++i)
            if (!lineIsFree(iaxlines[i]))
                return false;
        return lineCount > 0;
    }
    static int playersLoaded()
    {
        int n = 0;
        for (int i = 0; i < kMaxPlayers; ++i)
            n += pList[i] != nullptr;
        return n;
    }

    // A plain caller is answered with voice, hangs up, and its line comes free again.
    void plainCallIsAnswered(uint16_t callno, bool withToken = true, const char* password = nullptr)
    {
        Caller plain(m_port.load(), callno);
        plain.password = password;
        plain.dial(withToken);
        EXPECT_TRUE(plain.answeredWithVoice());
        plain.hangup();
        EXPECT_TRUE(pollFor([] { return allLinesFree(); }, 10)) << "the plain caller's line stayed busy";
    }

    std::unique_ptr<TestHost> m_host;
    std::atomic<uint16_t> m_port{0};
};

// The caller ends its own call with REJECT, where it should have answered the challenge or hung up. The
// engine lets the session go a keep time later; the line must let go of it at once, so that it comes free
// (twice: both lines) and never sends to a session that is gone (AddressSanitizer watches the feed).
TEST_F(HostileCaller, ARejectFromTheCallerFreesItsLine)
{
    struct Case {
        const char* what;
        bool authorise;
    };
    for (const Case& c :
         {Case{"instead of the authorisation's answer", true}, Case{"in an answered call", false}}) {
        SCOPED_TRACE(c.what);
        SetMetaData(0, "iax_auth_user", c.authorise ? kAuthUser : "");
        SetMetaData(0, "iax_auth_pw", c.authorise ? kAuthPassword : "");
        const uint16_t port = startLines();
        for (int call = 0; call < kLines; ++call) {
            Caller hostile(port, uint16_t(0x100 + call));
            hostile.dial(true);
            if (c.authorise) {
                ASSERT_TRUE(hostile.until([](const Received& r) { return r.isIax(iax2::cmd::AuthReq); }));
            } else {
                ASSERT_TRUE(hostile.answeredWithVoice());
            }
            hostile.peer->sendIax(iax2::cmd::Reject, Ies().str(iax2::ie::Cause, "Call rejected"));
            EXPECT_TRUE(pollFor([] { return allLinesFree(); }, 5)) << "the line stayed busy after REJECT";
            // Past the engine's keep time: the session is gone, and the feed must not reach it.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            EXPECT_TRUE(allLinesFree());
        }
        plainCallIsAnswered(0x200, true, c.authorise ? kAuthPassword : nullptr);
        ASSERT_EQ(iaxp_shutdown(), 1);
    }
}

// Callers without CALLTOKEN that never answer what the lines send them (forged source addresses do not)
// hold no line: their calls are accepted and wait beside the lines for an acknowledgement that never comes,
// and every plain caller, with a call token or without, is answered meanwhile. No player is loaded for a
// caller that never answered.
TEST_F(HostileCaller, CallersThatNeverAnswerHoldNoLine)
{
    const uint16_t port = startLines();
    Caller silent(port, 0x300);
    uint16_t silentCallno = 0x300;
    struct Case {
        const char* what;
        bool withToken, authorise;
    };
    for (const Case& c :
         {Case{"a caller with a call token", true, false}, Case{"a caller without CALLTOKEN", false, false},
          Case{"a caller without CALLTOKEN that authorises", false, true}}) {
        SCOPED_TRACE(c.what);
        SetMetaData(0, "iax_auth_user", c.authorise ? kAuthUser : "");
        SetMetaData(0, "iax_auth_pw", c.authorise ? kAuthPassword : "");
        // Twice as many NEWs as there are lines; each is answered, and none is acknowledged.
        constexpr int kNews = 2 * kLines;
        for (int i = 0; i < kNews; ++i) {
            silent.peer->callno = ++silentCallno;
            silent.peer->oseqno = 0;
            silent.peer->sendIax(iax2::cmd::New, Caller::newIes(std::nullopt));
        }
        int answered = 0;
        while (answered < kNews) {
            auto r = silent.peer->next(2000);
            if (!r)
                break;
            answered += r->isIax(c.authorise ? iax2::cmd::AuthReq : iax2::cmd::Accept);
        }
        EXPECT_EQ(answered, kNews);
        EXPECT_TRUE(allLinesFree()) << "a caller that never answered holds a line";

        Caller plain(port, 0x400);
        plain.password = c.authorise ? kAuthPassword : nullptr;
        plain.dial(c.withToken);
        EXPECT_TRUE(plain.answeredWithVoice());
        EXPECT_EQ(playersLoaded(), 1) << "a player was loaded for a caller that never answered";
        plain.hangup();
        EXPECT_TRUE(pollFor([] { return allLinesFree(); }, 5));
    }
}

// A caller sends NEW after NEW under one call token, never acknowledging anything, while a call is up on
// the other line. The call keeps its voice, the server's log says once what was refused (not a line a NEW),
// and afterwards every line comes free and a plain caller is answered.
TEST_F(HostileCaller, ATokenFloodIsRefusedInFewLogLinesWhileTheCallUpKeepsItsVoice)
{
    const uint16_t port = startLines();
    Caller up(port, 0x600);
    up.dial(true);
    ASSERT_TRUE(up.answeredWithVoice());

    Caller flood(port, 0x700);
    const std::string token = flood.fetchToken();
    ASSERT_FALSE(token.empty());
    const size_t logBefore = ServerLoger.lines().size();
    constexpr int kNews = 400;
    std::atomic<bool> flooding{true};
    std::thread sender([&] {
        for (int i = 0; i < kNews; ++i) {
            flood.peer->callno = uint16_t(0x1000 + i);
            flood.peer->oseqno = 0;
            flood.peer->sendIax(iax2::cmd::New, Caller::newIes(token));
            if (i % 50 == 49)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        flooding = false;
    });
    // The call that is up is served all along: voice keeps coming and nothing ends it.
    const int voiceBefore = up.voiceFrames;
    auto ended = up.until([&](const Received& r) { return endsCall(r) || !flooding; }, 20);
    sender.join();
    EXPECT_FALSE(ended && endsCall(*ended)) << "the call that was up ended";
    ended = up.until([](const Received& r) { return endsCall(r); }, 1.0);
    EXPECT_FALSE(ended) << "the call that was up ended";
    EXPECT_GT(up.voiceFrames, voiceBefore) << "the call that was up lost its voice";
    const int voiceAfterFlood = up.voiceFrames;
    up.until([&](const Received&) { return up.voiceFrames >= voiceAfterFlood + 10; }, 5);
    EXPECT_GE(up.voiceFrames, voiceAfterFlood + 10) << "the call that was up lost its voice";

    // Once the flood has been quiet a while, its refusals are in the log in a few lines: the lines' first
    // refusal and their sum, the engine's first refusal.
    up.until([](const Received&) { return false; }, 2.5);
    int refusalLines = 0;
    const std::vector<std::string> log = ServerLoger.lines();
    for (size_t i = logBefore; i < log.size(); ++i)
        refusalLines +=
            log[i].find("rejected") != std::string::npos || log[i].find("refused") != std::string::npos;
    EXPECT_LE(refusalLines, 3) << "one log line per refused NEW";

    up.hangup();
    EXPECT_TRUE(pollFor([] { return allLinesFree(); }, 15)) << "a line stayed busy after the flood";
    plainCallIsAnswered(0x800);
}

// Where the lines ask callers to authorise, a caller takes a line only with the right answer. Callers of one
// address take call tokens, bring them back, acknowledge the challenge and never answer it: two sockets,
// then many ports. They hold no line, and callers of another address that authorise are answered with
// voice on both lines meanwhile.
TEST_F(HostileCaller, CallersThatNeverAuthoriseHoldNoLine)
{
    SetMetaData(0, "iax_auth_user", kAuthUser);
    SetMetaData(0, "iax_auth_pw", kAuthPassword);
    const uint16_t port = startLines();
    const int busyBefore = serverLogCount(kNoFreeLine);
    std::vector<std::unique_ptr<Caller>> silent; // kept open: their calls wait for an answer all along
    auto takeTokensAndNeverAnswer = [&](int callers, uint16_t firstCallno) {
        for (int i = 0; i < callers; ++i) {
            silent.push_back(std::make_unique<Caller>(port, uint16_t(firstCallno + i)));
            silent.back()->dial(true);
            // The challenge is acknowledged (the caller has no password) and never answered.
            ASSERT_TRUE(silent.back()->until(isAuthReq)) << "caller " << i;
        }
    };
    takeTokensAndNeverAnswer(2, 0x900);
    EXPECT_TRUE(allLinesFree()) << "a caller that has not authorised holds a line";
    takeTokensAndNeverAnswer(40, 0xA00);
    EXPECT_TRUE(allLinesFree()) << "a caller that has not authorised holds a line";

    // Both lines at once, for callers of another address.
    Caller first(port, 0xB00, "127.0.0.2"), second(port, 0xB01, "127.0.0.2");
    for (Caller* c : {&first, &second}) {
        c->password = kAuthPassword;
        c->dial(true);
    }
    EXPECT_TRUE(first.answeredWithVoice());
    EXPECT_TRUE(second.answeredWithVoice());
    EXPECT_EQ(playersLoaded(), kLines);
    first.hangup();
    second.hangup();
    EXPECT_TRUE(pollFor([] { return allLinesFree(); }, 10));
    EXPECT_EQ(serverLogCount(kNoFreeLine), busyBefore) << "a caller was turned away";
    silent.clear();
    plainCallIsAnswered(0xC00, true, kAuthPassword);
}

// More callers authorise than lines are free: the lines go to the first answers, and the caller whose right
// answer finds no free line hears that all lines are busy, as a caller does whose NEW finds none.
TEST_F(HostileCaller, ACallerThatAuthorisesWhenNoLineIsFreeHearsTheLinesAreBusy)
{
    SetMetaData(0, "iax_auth_user", kAuthUser);
    SetMetaData(0, "iax_auth_pw", kAuthPassword);
    const uint16_t port = startLines();
    const int busyBefore = serverLogCount(kNoFreeLine);
    std::vector<std::unique_ptr<Caller>> callers;
    std::vector<Received> challenges;
    for (int i = 0; i <= kLines; ++i) {
        callers.push_back(std::make_unique<Caller>(port, uint16_t(0xD00 + i)));
        callers.back()->dial(i % 2 == 0); // with a call token and without
        auto challenge = callers.back()->until(isAuthReq);
        ASSERT_TRUE(challenge) << "caller " << i << " was not asked to authorise";
        challenges.push_back(*challenge);
    }
    EXPECT_TRUE(allLinesFree());
    for (int i = 0; i <= kLines; ++i) {
        callers[size_t(i)]->password = kAuthPassword;
        callers[size_t(i)]->answerAuth(challenges[size_t(i)]);
        if (i < kLines)
            EXPECT_TRUE(callers[size_t(i)]->answeredWithVoice()) << "caller " << i;
    }
    auto refused = callers.back()->until([](const Received& r) { return endsCall(r) || isAnswer(r); });
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->isIax(iax2::cmd::Reject));
    EXPECT_EQ(refused->str(iax2::ie::Cause), "All lines are busy!");
    EXPECT_TRUE(pollFor([&] { return serverLogCount(kNoFreeLine) > busyBefore; }));
    for (int i = 0; i < kLines; ++i)
        callers[size_t(i)]->hangup();
    EXPECT_TRUE(pollFor([] { return allLinesFree(); }, 10));
    plainCallIsAnswered(0xE00, true, kAuthPassword);
}

// Forged NEWs without a call token from 64 addresses, about a thousand a second (far more than the callers
// without a token may wait at once), while callers of another address that do not know CALLTOKEN call one
// after another: each answers what the lines send it, resends its NEW each second while nothing comes back,
// and is answered with voice.
TEST_F(HostileCaller, ForgedNewsWithoutATokenCrowdOutNoCallerThatAnswers)
{
    const uint16_t port = startLines();
    std::vector<std::unique_ptr<iax2::Transport>> forgers;
    for (int i = 1; i <= 64; ++i) {
        std::string error;
        forgers.push_back(iax2::openUdpTransport(0, error, ("127.0.1." + std::to_string(i)).c_str()));
        ASSERT_TRUE(forgers.back()) << error;
    }
    std::atomic<bool> flooding{true};
    std::atomic<int> forged{0};
    std::thread flood([&] {
        const iax2::PeerAddress to = iax2::loopbackAddress(port);
        uint16_t callno = 0;
        auto next = std::chrono::steady_clock::now();
        while (flooding) {
            for (int i = 0; i < 10; ++i, ++forged) {
                iax2::FullFrame f;
                f.scallno = callno = uint16_t(callno % 30000 + 1);
                f.ts = 3;
                f.type = iax2::ftype::Iax;
                f.subclass = iax2::cmd::New;
                f.payload = Caller::newIes(std::nullopt);
                std::vector<uint8_t> bytes;
                iax2::encodeFull(f, bytes);
                forgers[size_t(forged) % forgers.size()]->sendTo(bytes.data(), bytes.size(), to);
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    // The waiting places fill first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    constexpr int kCallers = 6;
    int answered = 0;
    for (int i = 0; i < kCallers; ++i) {
        Caller real(port, uint16_t(0x2000 + 0x100 * i), "127.0.0.2");
        if (real.dialWithoutTokenUntilAnswered(6) && real.voiceComes())
            ++answered;
        real.hangup();
        EXPECT_TRUE(pollFor([] { return allLinesFree(); }, 10)) << "caller " << i << "'s line stayed busy";
    }
    flooding = false;
    flood.join();
    EXPECT_EQ(answered, kCallers) << "callers without a call token crowded out by " << forged
                                  << " forged NEWs";
    EXPECT_TRUE(allLinesFree());
    EXPECT_EQ(playersLoaded(), 0);
    plainCallIsAnswered(0x3000, false);
    plainCallIsAnswered(0x3001, true);
}

} // namespace
