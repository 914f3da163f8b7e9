// The fake qxserver's commands for IAX telephone lines.

#include "tests/fakeserver/FakeState.h"
#include "tests/fakeserver/FakeText.h"

namespace qxfake {

bool FakeState::performLines(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r)
{
    (void)args;
    (void)sender;
    if (cmd == "iaxinit") {
        // The lines start anew; the reply is empty.
        ++iaxInits;
        r.body.clear();
        return true;
    }
    return false;
}

void FakeState::addDemoLine()
{
    const uint32_t uid = addItem({{"Name", "Studio Line (5551234)"}, {"Type", "iax"}, {"URL", "iax:///0"}});
    const int number = players.empty() ? 0 : players.rbegin()->first + 1;
    players[number] = uid;
    FakeItem& it = *item(uid);
    it.status = kReady;
    it.bus = 0x1;
    it.volume = 1.0f;
    feeds[number] = 0;
}

} // namespace qxfake
