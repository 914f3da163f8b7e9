// NEWs in a flood from one address: a call token opens one call, an address holds a bounded number of calls,
// and the log tells of the refusals once per flood instead of once per NEW.

#include "tests/iax2/EngineSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace iax2test;
namespace cmd = iax2::cmd;
namespace ie = iax2::ie;

namespace {

class Flood : public ::testing::Test {
protected:
    void SetUp() override
    {
        iax_set_log(ep.e, [this](const char* line) { log.emplace_back(line); });
    }

    // Starts a new exchange from the peer's call number callno.
    void from(uint16_t callno)
    {
        ep.peer->callno = callno;
        ep.peer->remoteCallno = 0;
        ep.peer->oseqno = ep.peer->iseqno = 0;
    }

    // A NEW offering CALLTOKEN from callno: the token the engine sends, or "" when nothing comes back.
    std::string challenge(uint16_t callno)
    {
        from(callno);
        ep.peer->sendIax(cmd::New, Ies().u32(ie::Format, 0x8000).raw(ie::CallToken, {}));
        std::optional<Received> r;
        while ((r = ep.peer->next(50)) && r->dcallno != callno) {
        }
        return r && r->isIax(cmd::CallToken) ? r->str(ie::CallToken) : std::string();
    }

    // A NEW from callno that brings the token (or none when empty): the session of the call it opened, or
    // null when it opened none. Nothing but the call's ACK may come back.
    iax_session* open(uint16_t callno, const std::string& token)
    {
        from(callno);
        ep.peer->sendIax(cmd::New, token.empty() ? Ies().u32(ie::Format, 0x8000)
                                                 : Ies().u32(ie::Format, 0x8000).str(ie::CallToken, token));
        std::optional<Received> r;
        while ((r = ep.peer->next(5)) && r->dcallno != callno) {
            // the earlier calls' keep-alives and hang-ups
        }
        ep.drain();
        // New calls are the CONNECT events not seen before (by their place: a session freed meanwhile may
        // give its address to a new one).
        const std::size_t before = calls.size();
        for (; scanned < ep.events.size(); ++scanned)
            if (ep.events[scanned].type == IAX_EVENT_CONNECT)
                calls.push_back(ep.events[scanned].session);
        if (calls.size() == before) {
            EXPECT_FALSE(r) << "NEW from " << callno << " answered with subclass " << r->subclass;
            return nullptr;
        }
        EXPECT_TRUE(r && r->isIax(cmd::Ack)) << callno;
        return calls.back();
    }

    // Log lines that tell of refused NEWs.
    std::vector<std::string> refusals() const
    {
        std::vector<std::string> out;
        for (const std::string& l : log)
            if (l.find("refused") != std::string::npos)
                out.push_back(l);
        return out;
    }

    EngineAndPeer ep;
    std::vector<std::string> log;
    std::vector<iax_session*> calls;
    std::size_t scanned = 0; // events of ep.events looked at for new calls
};

TEST_F(Flood, ACallTokenOpensOneCall)
{
    const std::string token = challenge(900);
    ASSERT_FALSE(token.empty());
    iax_session* first = open(900, token);
    ASSERT_NE(first, nullptr);

    // The same token from 200 other call numbers of the same address opens nothing and draws no answer.
    for (uint16_t c = 901; c <= 1100; ++c)
        EXPECT_EQ(open(c, token), nullptr) << c;
    EXPECT_EQ(calls.size(), 1u);

    // The caller's own NEW sent again (its ACK lost) is acknowledged again and opens nothing.
    from(900);
    ep.peer->remoteCallno = 0;
    ep.peer->sendIax(cmd::New, Ies().u32(ie::Format, 0x8000).str(ie::CallToken, token));
    auto again = ep.peer->next();
    ASSERT_TRUE(again && again->isIax(cmd::Ack));
    EXPECT_EQ(again->scallno, iax_session_callno(first));

    // One line when the first was refused, one sum a few seconds later, none after it.
    auto lines = refusals();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("call token that has opened a call already"), std::string::npos) << lines[0];
    ep.advance(6000, 500);
    lines = refusals();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("199 more NEWs from 127.0.0.1 refused"), std::string::npos) << lines[1];
    ep.advance(20000, 1000);
    EXPECT_EQ(refusals().size(), 2u);

    // A fresh token opens a call, while its address holds fewer than its bound.
    EXPECT_NE(open(1101, challenge(1101)), nullptr);
}

// An address holds no more calls than its bound, verified or not, ended ones too until they are let go;
// then it gets new ones.
TEST_F(Flood, AnAddressHoldsABoundedNumberOfCalls)
{
    iax_limits limits;
    limits.max_calls_per_address = 4;
    iax_set_limits(ep.e, limits);
    ASSERT_NE(open(800, ""), nullptr); // an unverified call counts too
    for (uint16_t c = 801; c <= 803; ++c)
        ASSERT_NE(open(c, challenge(c)), nullptr) << c;
    // The application ends two of them; their sessions are kept for late frames and still count.
    EXPECT_EQ(iax_reject(calls[1], "All lines are busy!"), 0);
    EXPECT_EQ(iax_hangup(calls[2], nullptr), 0);
    while (ep.peer->next(0)) {
    }

    // From now on: no challenge, no call with or without a token, nothing sent back.
    const std::string held = challenge(804);
    EXPECT_EQ(held, "");
    for (uint16_t c = 805; c < 850; ++c)
        EXPECT_EQ(open(c, ""), nullptr) << c;
    EXPECT_EQ(calls.size(), 4u);
    auto lines = refusals();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("as many calls as it may (4)"), std::string::npos) << lines[0];

    // Once the ended ones are let go (hung-up keep time 1 s), two calls may come again, and no third.
    ep.advance(1500, 50);
    while (ep.peer->next(0)) {
    }
    EXPECT_NE(open(900, challenge(900)), nullptr);
    EXPECT_NE(open(901, challenge(901)), nullptr);
    EXPECT_EQ(challenge(902), "");
    EXPECT_EQ(calls.size(), 6u);
    ep.advance(6000, 500);
    lines = refusals();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("46 more NEWs from 127.0.0.1 refused"), std::string::npos) << lines[1];
}

} // namespace
