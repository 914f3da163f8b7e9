// The fake qxserver's commands for the library browser: cue and audition.

#include "tests/fakeserver/FakeState.h"
#include "tests/fakeserver/FakeText.h"

namespace qxfake {

bool FakeState::performBrowser(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r)
{
    (void)cmd;
    (void)args;
    (void)sender;
    (void)r;
    return false;
}

} // namespace qxfake
