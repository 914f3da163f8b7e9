// The fake qxserver's commands for saving the queue: expand.

#include "tests/fakeserver/FakeState.h"
#include "tests/fakeserver/FakeText.h"

#include <fstream>
#include <sstream>

namespace qxfake {

namespace {

// Turns "a%20b" into "a b". A percent sign without two hex digits after it is copied as it stands.
std::string percentDecoded(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const std::string hex = s.substr(i + 1, 2);
            char* end = nullptr;
            const long v = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

} // namespace

// Everything up to the first empty line is a header and is skipped. After it, each run of
// "key<tab>value" lines up to an empty line makes one block; a repeated key keeps its last value.
// A file that cannot be opened gives no blocks.
std::vector<Meta> FakeState::playlistFileBlocks(const std::string& path)
{
    std::vector<Meta> blocks;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return blocks;
    std::string line;
    bool header = true;
    Meta block;
    while (std::getline(in, line)) {
        if (line.empty()) {
            // Several empty lines in a row add nothing, because the block between them is empty.
            if (!header && !block.empty())
                blocks.push_back(block);
            header = false;
            block.clear();
            continue;
        }
        if (header)
            continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string key = line.substr(0, tab);
        if (key != "Offset")
            block[key] = line.substr(tab + 1);
    }
    // The last block counts even when no empty line follows it.
    if (!header && !block.empty())
        blocks.push_back(block);
    return blocks;
}

// Any "expand" returns true, as the command is known; one with a bad id, an item outside the queue
// or a type that cannot be expanded changes nothing and sends no notices.
bool FakeState::performPlaylists(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r)
{
    if (cmd != "expand")
        return false;
    const auto uid = parseUID(nextWord(args));
    const int at = uid ? queueIndex(*uid) : -1;
    if (at < 0)
        return true;
    const FakeItem& it = *item(*uid);
    const auto type = it.meta.find("Type");
    if (type == it.meta.end())
        return true;
    // Collected before the item is removed, because `it` and `type` refer into that item.
    std::vector<Meta> members;
    if (type->second == "playlist") {
        const auto id = it.meta.find("ID");
        const auto list = id == it.meta.end() ? playlistMembers.end() : playlistMembers.find(id->second);
        if (list == playlistMembers.end())
            return true;
        for (const std::string& member : list->second)
            members.push_back(metaForAddress("item:///" + member));
    } else if (type->second == "filepl") {
        const auto url = it.meta.find("URL");
        if (url == it.meta.end() || url->second.rfind("file://", 0) != 0)
            return true;
        members = playlistFileBlocks(percentDecoded(url->second.substr(7)));
    } else {
        return true;
    }
    // The item gives way to its members, in its place.
    removeItem(*uid);
    r.notices.push_back(Notice{11, be32(sender) + be32(*uid)});
    // The members take the removed item's index and the ones after it, in order: in A, P, B,
    // expanding P into x and y gives A, x, y, B. Without members the item just goes.
    size_t place = static_cast<size_t>(at);
    for (Meta& meta : members) {
        const uint32_t added = addItem(std::move(meta));
        queue.insert(queue.begin() + static_cast<long>(place++), added);
    }
    r.notices.push_back(Notice{7, std::string()});
    ++listRev;
    r.notices.push_back(Notice{5, std::string()});
    return true;
}

} // namespace qxfake
