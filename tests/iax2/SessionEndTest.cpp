// Every way the engine ends a call reaches the application as one event on that call, before the engine
// lets the session go: whatever the peer does (REJECT at any stage, HANGUP in either frame type, INVAL, an
// unreadable HANGUP, silence) and whatever runs out (retries, the authorisation's time).

#include "tests/iax2/EngineSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace iax2test;
namespace cmd = iax2::cmd;
namespace ie = iax2::ie;
namespace ftype = iax2::ftype;

namespace {

struct EndCase {
    const char* name;
    bool authorising; // the call waits for the caller's AUTHREP instead of being answered
    std::function<void(EngineAndPeer&)> end;
    int event;
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class SessionEnd : public ::testing::TestWithParam<EndCase> {};

// Reads what the engine sent and acknowledges all of it.
void acknowledge(EngineAndPeer& ep)
{
    std::optional<Received> last;
    while (auto r = ep.peer->nextFrame(0))
        last = r;
    if (last)
        ep.peer->ack(*last);
    ep.drain();
}

TEST_P(SessionEnd, TheCallEndsWithOneEventBeforeItsSessionGoes)
{
    const EndCase& c = GetParam();
    EngineAndPeer ep;
    iax_set_log(ep.e, [](const char*) {});
    const Ev* call = ep.callFromPeer();
    ASSERT_NE(call, nullptr);
    iax_session* s = call->session;
    ep.peer->sendIax(cmd::Ping); // the caller shows its address
    if (c.authorising) {
        ASSERT_EQ(iax_auth_reqest(s), 0);
    } else {
        ASSERT_EQ(iax_accept(s, 0x4, 1), 0);
        ASSERT_EQ(iax_answer(s), 0);
    }
    acknowledge(ep);
    ASSERT_EQ(iax_session_unacknowledged(s), 0);
    ep.events.clear();

    c.end(ep);
    ep.advance(20000, 100); // past every retry, time-out and the hung-up keep time
    int ends = 0;
    for (const Ev& e : ep.events)
        if (e.session == s && iax_event_ends_session(e.type)) {
            ++ends;
            EXPECT_EQ(e.type, c.event);
            EXPECT_EQ(&e, &ep.events.back()) << "an event after the end";
        }
    EXPECT_EQ(ends, 1);

    // The session is gone: a frame to it is answered with INVAL.
    while (ep.peer->next(0)) {
    }
    ep.peer->sendIax(cmd::Ping);
    auto r = ep.peer->next();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isIax(cmd::Inval)) << "subclass " << r->subclass;
}

void rejectWithCause(EngineAndPeer& ep)
{
    ep.peer->sendIax(cmd::Reject, Ies().str(ie::Cause, "No authority"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SessionEnd,
    ::testing::Values(
        EndCase{"RejectAtAuthorisation", true, rejectWithCause, IAX_EVENT_REJECT},
        EndCase{"RejectInAnAnsweredCall", false, rejectWithCause, IAX_EVENT_REJECT},
        EndCase{"Hangup", false, [](EngineAndPeer& ep) { ep.peer->sendIax(cmd::Hangup); }, IAX_EVENT_HANGUP},
        EndCase{"ControlHangup", false,
                [](EngineAndPeer& ep) { ep.peer->send(ftype::Control, iax2::ctrl::Hangup); },
                IAX_EVENT_HANGUP},
        EndCase{"UnreadableHangup", false,
                [](EngineAndPeer& ep) {
                    ep.peer->sendFullBytes(ftype::Iax, cmd::Hangup, {ie::Cause, 90, 'x'});
                },
                IAX_EVENT_HANGUP},
        EndCase{"Inval", false, [](EngineAndPeer& ep) { ep.peer->send(ftype::Iax, cmd::Inval); },
                IAX_EVENT_TIMEOUT},
        EndCase{"Silence", false, [](EngineAndPeer&) {}, IAX_EVENT_TIMEOUT},
        EndCase{"NoAuthRep", true, [](EngineAndPeer&) {}, IAX_EVENT_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
