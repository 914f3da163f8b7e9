// The fake qxserver's commands for the mixer: outputs, feeds, bus levels.

#include "tests/fakeserver/FakeState.h"
#include "tests/fakeserver/FakeText.h"

#include <sstream>

namespace qxfake {

namespace {
// Rows of "dumpout": Name, UID, OID, Type, Volume, Mute, channel map...
Row* outputNamed(std::vector<Row>& outputs, const std::string& name)
{
    for (Row& r : outputs)
        if (!r.empty() && r[0] == name)
            return &r;
    return nullptr;
}
} // namespace

bool FakeState::performMixer(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r)
{
    if (cmd == "outvol") {
        // "outvol <name> <gain>": the group's level.
        std::istringstream in(args);
        std::string name, gain;
        in >> name >> gain;
        Row* row = outputNamed(outputs, name);
        if (row && row->size() > 4 && !gain.empty()) {
            try {
                (*row)[4] = formatFloat(std::stof(gain));
            } catch (...) {
            }
        }
        return true;
    }
    if (cmd == "setout") {
        // "setout <name> <type> <mute> <count> <chan>... <uid>": the group's routing.
        std::istringstream in(args);
        std::string name, type, mute;
        int count = -1;
        in >> name >> type >> mute >> count;
        if (name.empty() || !in || count < 0 || count > 64)
            return true;
        std::vector<std::string> map(static_cast<size_t>(count));
        for (auto& c : map)
            in >> c;
        std::string uid;
        in >> uid;
        if (!in && uid.empty())
            return true;
        Row* row = outputNamed(outputs, name);
        Row updated{name, uid, row && row->size() > 2 ? (*row)[2] : std::string(), type,
                    row && row->size() > 4 ? (*row)[4] : std::string("1"), mute};
        updated.insert(updated.end(), map.begin(), map.end());
        if (row)
            *row = updated;
        else
            outputs.push_back(updated);
        return true;
    }
    if (cmd == "feed") {
        // "feed <n> <value>": kept per player and as the item's "FeedBus", with its metadata notice.
        std::istringstream in(args);
        long long n = -1, value = -1;
        in >> n >> value;
        if (!in || n < 0 || value < 0 || !players.count(static_cast<int>(n)))
            return true;
        feeds[static_cast<int>(n)] = static_cast<uint32_t>(value);
        const uint32_t uid = players[static_cast<int>(n)];
        if (uid && item(uid)) {
            setMeta(uid, "FeedBus", std::to_string(value));
            r.notices.push_back(Notice{6, be32(sender) + be32(uid)});
        }
        return true;
    }
    return false;
}

} // namespace qxfake
