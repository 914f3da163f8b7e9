// The fake qxserver's commands for the IAX audio link: iaxstream.

#include "tests/fakeserver/FakeState.h"
#include "tests/fakeserver/FakeText.h"

namespace qxfake {

bool FakeState::performLink(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r)
{
    (void)cmd;
    (void)args;
    (void)sender;
    (void)r;
    return false;
}

} // namespace qxfake
