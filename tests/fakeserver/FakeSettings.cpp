// The fake qxserver's commands for server settings, logs and device tables.

#include "tests/fakeserver/FakeState.h"
#include "tests/fakeserver/FakeText.h"

#include <algorithm>

namespace qxfake {

namespace {

void dropLeadingBlanks(std::string& text)
{
    text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
}

// The rows of `table` whose first field is `name` are removed; true when there was one.
bool eraseNamed(std::vector<Row>& table, const std::string& name)
{
    const auto before = table.size();
    table.erase(std::remove_if(table.begin(), table.end(),
                               [&](const Row& r) { return !r.empty() && r[0] == name; }),
                table.end());
    return table.size() != before;
}

// Puts `row` in place of the row with the same name, or at the end.
void putNamed(std::vector<Row>& table, Row row)
{
    for (Row& r : table)
        if (!r.empty() && r[0] == row[0]) {
            r = std::move(row);
            return;
        }
    table.push_back(std::move(row));
}

} // namespace

bool FakeState::performSettings(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r)
{
    auto changedSettings = [&] {
        ++items[0].rev;
        r.notices.push_back(Notice{6, be32(sender) + be32(0)});
    };
    if (cmd == "set") {
        // "set key value" and "set  key value": either form sets one key of the settings; an empty
        // value stays an empty value.
        dropLeadingBlanks(args);
        const std::string key = nextWord(args);
        if (key.empty())
            return true;
        settings()[key] = args;
        changedSettings();
        return true;
    }
    if (cmd == "saveset") {
        ++savesets;
        return true;
    }
    if (cmd == "iaxinit") {
        ++iaxinits;
        return true;
    }
    if (cmd == "dbinit") {
        r.body = dbinitResult;
        return true;
    }
    if (cmd == "setin") {
        // setin name bus L R mmc-id controls deviceUID
        Row row;
        for (int i = 0; i < 6; ++i)
            row.push_back(nextWord(args));
        row.insert(row.begin() + 1, args); // the device UID (the rest) goes second, as "dumpin" lists it
        if (row[0].empty())
            return true;
        putNamed(inputs, row);
        return true;
    }
    if (cmd == "delin" || cmd == "delout") {
        eraseNamed(cmd == "delin" ? inputs : outputs, args);
        if (cmd == "delout")
            outMixes.erase(args);
        return true;
    }
    if (cmd == "setdm") {
        // setdm channel destinationID deviceUID
        const std::string chan = nextWord(args);
        const std::string id = nextWord(args);
        auto& rows = devDM[args];
        rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Row& row) { return row[0] == chan; }),
                   rows.end());
        if (id != "0") {
            std::string name;
            for (const Row& d : dmDest[chan + " " + args])
                if (d[0] == id)
                    name = d[1];
            rows.push_back({chan, id, name});
        }
        return true;
    }
    if (cmd == "savein") {
        ++saveins;
        return true;
    }
    if (cmd == "setout") {
        // setout name master|slave mute count map... deviceUID
        const std::string name = nextWord(args);
        const std::string type = nextWord(args);
        const std::string mute = nextWord(args);
        const auto count = parseInt(nextWord(args));
        if (name.empty() || !count || *count < 0)
            return true;
        std::vector<std::string> map;
        for (long i = 0; i < *count; ++i)
            map.push_back(nextWord(args));
        std::string oid = "0", volume = "1";
        for (const Row& old : outputs)
            if (old[0] == name) {
                oid = old.size() > 2 ? old[2] : "0";
                volume = old.size() > 4 ? old[4] : "1";
            }
        if (oid == "0")
            oid = uid8(0x00b00000u + static_cast<uint32_t>(outputs.size() + 1));
        Row row{name, args, oid, type, volume, mute};
        row.insert(row.end(), map.begin(), map.end());
        if (type == "master")
            for (Row& other : outputs)
                if (other[0] != name && other.size() > 3)
                    other[3] = "slave";
        putNamed(outputs, row);
        return true;
    }
    if (cmd == "setmm") {
        // setmm name count names...
        const std::string name = nextWord(args);
        const auto count = parseInt(nextWord(args));
        if (name.empty() || !count)
            return true;
        std::vector<std::string> inputsOut;
        for (long i = 0; i < *count; ++i)
            inputsOut.push_back(nextWord(args));
        outMixes[name] = inputsOut;
        return true;
    }
    if (cmd == "saveout") {
        ++saveouts;
        return true;
    }
    return false;
}

} // namespace qxfake
