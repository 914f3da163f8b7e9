// The fake qxserver's commands for server settings, logs and device tables.

#include "tests/fakeserver/FakeState.h"
#include "tests/fakeserver/FakeText.h"

namespace qxfake {

bool FakeState::performSettings(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r)
{
    (void)cmd;
    (void)args;
    (void)sender;
    (void)r;
    return false;
}

} // namespace qxfake
