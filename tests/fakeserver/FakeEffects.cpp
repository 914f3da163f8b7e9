// The fake qxserver's commands for recorders, broadcast delay and effect chains.

#include "tests/fakeserver/FakeState.h"
#include "tests/fakeserver/FakeText.h"

namespace qxfake {

bool FakeState::performEffects(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r)
{
    (void)cmd;
    (void)args;
    (void)sender;
    (void)r;
    return false;
}

} // namespace qxfake
