/*
 * Keeps the state of a playout server in memory, changes it by text commands and by the passing of
 * time, and answers in text tables and binary notices. Items live in one map under their UID, with
 * UID 0 for the settings; the queue, the players and the recorder list hold UIDs that point into
 * that map. A command line goes through perform, which collects a reply body and notices for its
 * caller, while advance moves playing items and running recorders on and returns its notices in
 * the same form. The reply methods are const and read the state as it stands.
 */
#include "tests/fakeserver/FakeState.h"

#include "client/recorders/RecorderTypes.h"
#include "tests/fakeserver/FakeText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qxfake {


// ---- numbers and packets

std::string formatFloat(float value)
{
    // Infinity and NaN are written as 0, so that a reply column holds a plain number.
    if (!std::isfinite(value))
        value = 0.0f;
    char buf[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same float:
    // 215.5f becomes "215.5" and 180.0f becomes "180". It writes no terminating zero, so the
    // string is built from the end pointer.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, p);
}

// Eight lower-case hex digits padded with zeros, so 26 becomes "0000001a". The cast makes the
// argument match %lx, whatever type uint32_t is.
std::string uid8(uint32_t uid)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(uid));
    return buf;
}

// Accepts one to eight hex digits and nothing else: "1a" gives 26, while an empty text, "-1",
// "0x1a" and "12x" give no value. Eight digits at most also means that the value fits in 32 bits.
std::optional<uint32_t> parseUID(const std::string& text)
{
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    uint32_t value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The end pointer must reach the end of the text; from_chars alone would accept "12x" as 0x12
    // and leave the rest unread.
    if (ec != std::errc() || p != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Highest byte first, whatever the byte order of the machine: 0x01020304 becomes the bytes 01 02
// 03 04. Zero bytes are ordinary content here, so the result has to be handled by its size and not
// as a C string.
std::string be32(uint32_t value)
{
    std::string out(4, '\0');
    out[0] = static_cast<char>(value >> 24);
    out[1] = static_cast<char>(value >> 16);
    out[2] = static_cast<char>(value >> 8);
    out[3] = static_cast<char>(value);
    return out;
}

// Sends the bit pattern of the float in the byte order of be32: 1.0f becomes 3F 80 00 00. The bits
// are copied with memcpy because reading a float through an integer pointer is undefined
// behaviour.
std::string beFloat(float value)
{
    uint32_t bits;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    return be32(bits);
}

// Puts a four-byte header before the payload: a zero byte, the type, and the payload length as 16
// bits, high byte first. An 8-byte payload of type 6 thus starts with 00 06 00 08.
std::string noticePacket(int8_t type, const std::string& payload)
{
    // The length field has 16 bits, so a longer payload is cut at 65535 bytes; header and content
    // then still agree.
    const size_t len = std::min<size_t>(payload.size(), 0xFFFF);
    std::string out;
    out.reserve(4 + len);
    out += '\0';
    out += static_cast<char>(type);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xFF);
    out.append(payload, 0, len);
    return out;
}

// ---- items

float FakeItem::metaFloat(const std::string& key) const
{
    // A missing key, a text that starts with no number and a value that is not finite all read as
    // 0, so callers can't tell "unset" from "0". strtof stops at the first character it can't use:
    // "180s" reads as 180.
    auto it = meta.find(key);
    if (it == meta.end())
        return 0.0f;
    float v = std::strtof(it->second.c_str(), nullptr);
    return std::isfinite(v) ? v : 0.0f;
}

bool FakeItem::isStop() const
{
    // The URL decides, not the Type; rfind with position 0 is a test for the prefix.
    auto it = meta.find("URL");
    return it != meta.end() && it->second.rfind("stop:", 0) == 0;
}

// Seconds from SegIn to the point where the next item takes over. Duration 180 with no SegOut and
// a defSegout of 5 gives 175; with a SegIn of 10 it gives 165. Without a Duration the length is 0,
// whatever the other marks say.
float FakeItem::playLength(float defSegout) const
{
    const float duration = metaFloat("Duration");
    if (duration <= 0.0f)
        return 0.0f;
    // A SegOut of its own wins over the server's default, which is counted back from the end of
    // the item. Neither may lie beyond the Duration.
    float end = metaFloat("SegOut");
    if (end <= 0.0f)
        end = duration - defSegout;
    if (end > duration)
        end = duration;
    // A fade shortens the item only when it starts before the segue point; 0 means that no fade is
    // set.
    const float fade = metaFloat("FadeOut");
    if (fade > 0.0f && fade < end)
        end = fade;
    // A SegIn behind the end point would make the length negative, so it is held at 0.
    return std::max(0.0f, end - metaFloat("SegIn"));
}

// Gives nullptr for a UID that isn't in the map. UID 0 finds the settings once they exist, so
// callers that want something playable have to rule out 0 themselves.
FakeItem* FakeState::item(uint32_t uid)
{
    auto it = items.find(uid);
    return it == items.end() ? nullptr : &it->second;
}

const FakeItem* FakeState::item(uint32_t uid) const
{
    auto it = items.find(uid);
    return it == items.end() ? nullptr : &it->second;
}

// Stores the metadata under a fresh UID and returns that UID; putting the item in the queue or in
// a player is left to the caller.
uint32_t FakeState::addItem(Meta meta, uint32_t status)
{
    // UID 0 belongs to the settings and also marks an empty player, so it is passed over, as is a
    // UID still in use. This matters once the 32-bit counter has wrapped round.
    while (nextUID == 0 || items.count(nextUID))
        ++nextUID;
    const uint32_t uid = nextUID++;
    FakeItem& it = items[uid];
    it.uid = uid;
    it.meta = std::move(meta);
    // Adds an empty Name only where the metadata has none; an existing one is kept.
    it.meta.try_emplace("Name", "");
    it.status = status;
    return uid;
}

// Chooses the metadata by the prefix of the address. An address of no known kind still makes an
// item, named after the address itself but without a Duration, so its playLength is 0.
Meta FakeState::metaForAddress(const std::string& address) const
{
    Meta meta;
    if (address.rfind("item:///", 0) == 0) {
        const std::string id = address.substr(8);
        auto it = catalogue.find(id);
        if (it != catalogue.end())
            meta = it->second;
        else
            meta = {{"Name", "Library item " + id}, {"Type", "file"}, {"ID", id}, {"Duration", "180"}};
        // Set after the catalogue entry is copied, so that URL and ID agree with the address asked
        // for even where the entry says something else.
        meta["URL"] = address;
        meta["ID"] = id;
    } else if (address.rfind("input:///", 0) == 0) {
        meta = {{"Name", address.substr(9)}, {"Type", "input"}, {"URL", address}};
    } else if (address.rfind("stop:", 0) == 0) {
        // Whatever follows "stop:", the marker gets the same URL, and that URL is what isStop
        // looks for.
        meta = {{"Name", "STOP"}, {"URL", "stop:///"}};
    } else if (address.rfind("file://", 0) == 0) {
        std::string path = address.substr(7);
        size_t slash = path.rfind('/');
        // The ending is compared with its case, and the path must be longer than the ending
        // itself.
        const bool playlistFile = path.size() > 4 && path.compare(path.size() - 4, 4, ".fpl") == 0;
        meta = {{"Name", slash == std::string::npos ? path : path.substr(slash + 1)},
                {"Type", playlistFile ? "filepl" : "file"},
                {"URL", address},
                {"Duration", "180"}};
    } else {
        meta = {{"Name", address}, {"URL", address}, {"Type", "file"}};
    }
    return meta;
}

// Takes the UID out of the queue, the recorders and the players before the item is erased, so none
// of them points to an item that is gone. Returns false for the settings and for an unknown UID,
// which lets callers leave out the notice.
bool FakeState::removeItem(uint32_t uid)
{
    if (uid == 0 || !items.count(uid))
        return false;
    queue.erase(std::remove(queue.begin(), queue.end(), uid), queue.end());
    recorders.erase(std::remove(recorders.begin(), recorders.end(), uid), recorders.end());
    // The player itself stays in the map and holds 0, the mark of an empty player.
    for (auto& [number, held] : players)
        if (held == uid)
            held = 0;
    items.erase(uid);
    return true;
}

// Raises the item's rev even when the value is the same as before, and does nothing for an unknown
// UID. It sends no notice; that is up to the caller.
void FakeState::setMeta(uint32_t uid, const std::string& key, const std::string& value)
{
    FakeItem* it = item(uid);
    if (!it)
        return;
    it->meta[key] = value;
    ++it->rev;
}

// Makes the settings item on first use. Writing through the returned reference leaves the rev as
// it was, so a caller whose change should show in "metalist" has to raise it or use setSetting.
Meta& FakeState::settings()
{
    FakeItem& s = items[0];
    s.uid = 0;
    return s.meta;
}

void FakeState::setSetting(const std::string& key, const std::string& value)
{
    // Called for its side effect: setMeta ignores an item that doesn't exist, so the settings have
    // to be there first.
    settings();
    setMeta(0, key, value);
}

// Splits the path at its last slash: "/srv/a/library.db" gives the directory "/srv/a" and the name
// "library.db". Without a slash the directory is ".", and for "/library.db" it is "/" and not an
// empty text.
void FakeState::setLibrary(const std::string& path)
{
    const size_t slash = path.rfind('/');
    setSetting("db_type", "sqlite3");
    setSetting("db_dir", slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1));
    setSetting("db_name", slash == std::string::npos ? path : path.substr(slash + 1));
}

// The place of the UID in the queue counted from 0, or -1 when it isn't queued.
int FakeState::queueIndex(uint32_t uid) const
{
    auto it = std::find(queue.begin(), queue.end(), uid);
    return it == queue.end() ? -1 : static_cast<int>(it - queue.begin());
}

// The place just behind the last item that plays or has been started. With nothing started it is
// 0, the head of the queue; with only the first item playing it is 1.
size_t FakeState::nextPlace() const
{
    size_t place = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        const FakeItem* it = item(queue[i]);
        if (it && (it->status & (kPlaying | kStarted)))
            place = i + 1;
    }
    return place;
}

// Turns the position word of "add" and "move" into an index: "-1" is the end, "-2" the next place,
// and anything else is the hex UID of a queued item, meaning the place that item has now. A UID
// that can't be read or isn't queued gives no value, and the command then changes nothing.
std::optional<size_t> FakeState::queuePosition(const std::string& where) const
{
    if (where == "-1")
        return queue.size();
    if (where == "-2")
        return nextPlace();
    auto uid = parseUID(where);
    if (!uid)
        return std::nullopt;
    int index = queueIndex(*uid);
    if (index < 0)
        return std::nullopt;
    return static_cast<size_t>(index);
}

int FakeState::playerOf(uint32_t uid) const
{
    // Empty players hold 0, so without the test for 0 a search for UID 0 would find the first
    // empty player.
    for (auto& [number, held] : players)
        if (held == uid && uid != 0)
            return number;
    return -1;
}

// ---- poll replies

std::string FakeState::statReply() const
{
    // The running state is a bare word behind the list revision, as in "ListRev=3 Running"; the
    // values after it stand on lines of their own.
    std::string out = "ListRev=" + std::to_string(listRev) + (running ? " Running" : " Halted");
    out += "\nLogTime=" + std::to_string(logTime);
    out += "\nauto=" + autoMode;
    if (!autoMessage.empty())
        out += " " + field(autoMessage);
    out += "\niaxPhone=" + iaxPhone;
    return out;
}

// One row for each player the server has, loaded or not. Both kinds of row must keep the 14
// columns of the header in the same order.
std::string FakeState::pstatReply() const
{
    std::vector<Row> rows;
    for (auto& [number, uid] : players) {
        const FakeItem* it = uid ? item(uid) : nullptr;
        if (!it) {
            // An empty player, or one whose item can't be found, shows volume 1 and otherwise
            // neutral values. A feed set for it stays out of sight until the player holds an item.
            rows.push_back({std::to_string(number), "0", uid8(0), "0", "0", "1", "0", uid8(0), "0", "0", "-1",
                            "0", "0", "0"});
            continue;
        }
        // Looked up with find because the method is const, and a player without a feed entry
        // counts as 0.
        auto feed = feeds.find(number);
        rows.push_back({std::to_string(number), std::to_string(it->status), uid8(uid),
                        std::to_string(it->rev), "0", formatFloat(it->volume), formatFloat(it->balance),
                        uid8(it->bus), formatFloat(it->position), formatFloat(it->metaFloat("Duration")),
                        "-1", std::to_string(feed == feeds.end() ? 0 : feed->second),
                        formatFloat(it->metaFloat("SegOut")), formatFloat(it->metaFloat("FadeOut"))});
    }
    return table(
        "Player\tStatus\tUID\tRev\tType\tVolume\tBalance\tBus\tPosition\tDuration\tNext\tFeed\tSegOut"
        "\tFade",
        rows);
}

// The settings are listed too, as UID 00000000, so a changed setting shows up as a raised rev like
// a change to an ordinary item.
std::string FakeState::metalistReply() const
{
    std::vector<Row> rows;
    for (auto& [uid, it] : items)
        rows.push_back({uid8(uid), std::to_string(it.rev)});
    return table("UID\tRev", rows);
}

std::string FakeState::rstatReply() const
{
    std::vector<Row> rows;
    for (uint32_t uid : recorders) {
        const FakeItem* it = item(uid);
        if (!it)
            continue;
        // A recorder's duration is its time limit.
        const float duration = it->meta.count("Limit") ? it->metaFloat("Limit") : it->metaFloat("Duration");
        // The Gain column is the item's volume, the value that "recgain" writes. A Limit that is
        // present but 0 gives a duration of 0 and doesn't fall back to Duration.
        rows.push_back({uid8(uid), std::to_string(it->status), formatFloat(it->position),
                        formatFloat(duration), formatFloat(it->metaFloat("SegOut")),
                        formatFloat(it->volume)});
    }
    return table("UID\tStatus\tPosition\tDuration\tSegOut\tGain", rows);
}

std::string FakeState::getdlyReply() const
{
    return table("ID\tName\tDelay", delays);
}

// Example with the demo state as it starts: the first item has its segue at 212.5 and stands at
// 42, so its SegTime is 170.5. The second, 240.25 long, gets SegTime 170.5 and ListTime 240.25.
// The third, 9.5 long, gets SegTime 410.75 and ListTime 249.75.
std::string FakeState::listReply() const
{
    auto setting = items.find(0);
    const float defSegout = setting == items.end() ? 0.0f : setting->second.metaFloat("def_segout");
    // Times are counted from the segue point of the list-playing item (the started item latest in
    // the queue): its own row carries the time left to its segue as the segue time and 0 as its list time;
    // every later row carries the time to its own end as its list time.
    int playing = -1;
    // The loop runs to the end on purpose, because the latest started item counts and not the
    // first.
    for (size_t i = 0; i < queue.size(); ++i) {
        const FakeItem* it = item(queue[i]);
        if (it && (it->status & kStarted))
            playing = static_cast<int>(i);
    }
    float remaining = 0.0f;
    if (playing >= 0) {
        const FakeItem* it = item(queue[static_cast<size_t>(playing)]);
        // A finished item has nothing left. For others SegIn is added back to the length, because
        // position is counted from the start of the item and not from its SegIn. A position past
        // the segue gives 0.
        if (!(it->status & kFinished))
            remaining = std::max(0.0f, it->playLength(defSegout) + it->metaFloat("SegIn") - it->position);
    }
    std::vector<Row> rows;
    float total = 0.0f;
    for (size_t i = 0; i < queue.size(); ++i) {
        const FakeItem* it = item(queue[i]);
        if (!it)
            continue;
        float seg = 0.0f;
        float listTime = 0.0f;
        // The index is cast to int because playing may be -1; every row then counts as a later
        // one, and the times start from 0 at the head of the queue. Rows before the playing item
        // keep 0 in both columns.
        if (static_cast<int>(i) == playing) {
            seg = remaining;
        } else if (static_cast<int>(i) > playing) {
            // SegTime is taken before the item's own length is added, so it tells when the item
            // starts; ListTime, taken afterwards, includes that length. A stop marker adds
            // nothing.
            seg = remaining + total;
            if (!it->isStop())
                total += it->playLength(defSegout);
            listTime = total;
        }
        rows.push_back({std::to_string(i), std::to_string(it->status), std::to_string(playerOf(queue[i])),
                        uid8(queue[i]), std::to_string(it->rev), it->isStop() ? "stop" : "item",
                        it->meta.count("Name") ? it->meta.at("Name") : std::string(),
                        formatFloat(it->metaFloat("Duration")), formatFloat(seg), formatFloat(listTime)});
    }
    return table("Index\tStatus\tPlayer\tUID\tRev\tKind\tName\tDuration\tSegTime\tListTime", rows);
}

// The first line is "=" and the rev, then comes one key=value line per entry. An unknown UID gives
// an empty text, which differs from an item without entries, since that still has its first line.
std::string FakeState::dumpmetaReply(uint32_t uid) const
{
    const FakeItem* it = item(uid);
    if (!it)
        return std::string();
    std::string out = "=" + std::to_string(it->rev);
    for (auto& [key, value] : it->meta) {
        // A key that is empty or contains "=" would make a line that can't be split back into key
        // and value, so it is left out.
        if (key.empty() || key.find('=') != std::string::npos)
            continue;
        // Line breaks in a value become blanks in a copy, because a line break separates the
        // entries; the stored value is untouched.
        std::string v = value;
        std::replace(v.begin(), v.end(), '\n', ' ');
        std::replace(v.begin(), v.end(), '\r', ' ');
        out += "\n" + key + "=" + v;
    }
    return out;
}

// ---- commands

CommandResult FakeState::perform(const std::string& line, uint32_t sender)
{
    // Runs one command line. A command that is unknown, badly formed or aimed at something that
    // doesn't exist returns with an empty body and no notices, which is the only sign of a
    // refusal.
    CommandResult r;
    std::string rest = line;
    // Blanks and carriage returns at the end are cut before the line is split, so a value given
    // last in the line can't end in blanks.
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r'))
        rest.pop_back();
    // nextWord takes the word out of rest, so the words must be read in the order of the command;
    // what is left over is the last argument, which may contain blanks.
    const std::string cmd = nextWord(rest);
    // Notices are only collected here, in the order in which the changes are made. Those about a
    // player or a single item begin with the sender's number; the ones sent with an empty payload
    // carry none.
    auto notice = [&](int8_t type, std::string payload) {
        r.notices.push_back(Notice{type, std::move(payload)});
    };
    // For changes to the queue: the list revision has to rise together with the notice, as "stat"
    // reports it.
    auto listChanged = [&] {
        ++listRev;
        notice(5, std::string());
    };
    // A player command's player: "n" of a player the server has, holding an item.
    auto playerItem = [&](int& number) -> FakeItem* {
        // Reads the player number from rest, so it must be called before any further argument is
        // read. The number is set as soon as the player exists, even when the player is empty and
        // the result is nullptr.
        auto n = parseInt(nextWord(rest));
        if (!n || !players.count(static_cast<int>(*n)))
            return nullptr;
        number = static_cast<int>(*n);
        const uint32_t uid = players[number];
        return uid ? item(uid) : nullptr; // UID 0 is the settings, never a player's item
    };
    auto statusNotice = [&](int number, const FakeItem& it) {
        notice(4, be32(sender) + be32s(number) + be32(it.status));
    };

    // The windows' command sets first.
    if (performMixer(cmd, rest, sender, r) || performPlaylists(cmd, rest, sender, r) ||
        performBrowser(cmd, rest, sender, r) || performLines(cmd, rest, sender, r) ||
        performEffects(cmd, rest, sender, r) || performLink(cmd, rest, sender, r) ||
        performSettings(cmd, rest, sender, r))
        return r;

    // Poll commands.
    if (cmd == "stat")
        r.body = statReply();
    else if (cmd == "pstat")
        r.body = pstatReply();
    else if (cmd == "metalist")
        r.body = metalistReply();
    else if (cmd == "rstat")
        r.body = rstatReply();
    else if (cmd == "getdly")
        r.body = getdlyReply();
    else if (cmd == "list")
        r.body = listReply();
    else if (cmd == "dumpmeta") {
        // A UID that can't be read leaves the body empty, just as an unknown item does.
        if (auto uid = parseUID(nextWord(rest)))
            r.body = dumpmetaReply(*uid);
    }
    // On-demand queries.
    else if (cmd == "devlist")
        r.body = table("Dev\tName\tUID\tOutCount\tInCount", devices);
    else if (cmd == "dumpin")
        r.body = table("Name\tUID\tBus\tL-Chan\tR-Chan\tmmc-id\tcontrols", inputs);
    else if (cmd == "dumpout")
        r.body = table("Name\tUID\tOID\tType\tVolume\tMute\tMap", outputs);
    else if (cmd == "innames" || cmd == "outnames") {
        // The whole rest of the line is the device UID, blanks included. A device without names
        // gives a table without rows.
        auto& names = cmd == "innames" ? inNames : outNames;
        auto it = names.find(rest);
        r.body = table("Chan\tName", it == names.end() ? std::vector<Row>() : it->second);
    } else if (cmd == "getmm") {
        auto it = outMixes.find(rest);
        // This reply is no table: it has one name per line and no header, and an unknown group
        // gives an empty body.
        if (it != outMixes.end()) {
            for (size_t i = 0; i < it->second.size(); ++i)
                r.body += (i ? "\n" : "") + field(it->second[i]);
        }
    } else if (cmd == "getdm") {
        auto it = devDM.find(rest);
        r.body = table("Chan\tID\tName", it == devDM.end() ? std::vector<Row>() : it->second);
    } else if (cmd == "listdm") {
        // The key is the channel and the device UID with a blank between them, such as "0
        // dev-builtin", and so exactly what follows the command word.
        auto it = dmDest.find(rest);
        r.body = table("ID\tName", it == dmDest.end() ? std::vector<Row>() : it->second);
    } else if (cmd == "dblist")
        r.body = table("Name\tRev", databases);

    // The queue.
    else if (cmd == "add") {
        // "add position address" makes a new item; "add position number" queues the item that the
        // player of that number holds. The reply is the item's UID in both cases.
        const std::string where = nextWord(rest);
        auto at = queuePosition(where);
        if (!at || rest.empty())
            return r;
        uint32_t uid = 0;
        if (auto player = parseInt(rest)) { // an item loaded in a player
            auto p = players.find(static_cast<int>(*player));
            if (p == players.end() || p->second == 0)
                return r;
            uid = p->second;
            int old = queueIndex(uid);
            if (old >= 0) {
                queue.erase(queue.begin() + old);
                // An item queued already is moved instead of doubled. Taking it out shifts what
                // follows it by one place: from place 2 to position 5 the insertion has to go to
                // 4.
                if (static_cast<size_t>(old) < *at)
                    --*at;
            }
        } else {
            uid = addItem(metaForAddress(rest));
            // Sent only for a new item; an item taken from a player exists already.
            notice(7, std::string());
        }
        queue.insert(queue.begin() + static_cast<long>(std::min(*at, queue.size())), uid);
        listChanged();
        r.body = uid8(uid);
    } else if (cmd == "move") {
        auto uid = parseUID(nextWord(rest));
        if (!uid || queueIndex(*uid) < 0)
            return r;
        const std::string where = nextWord(rest);
        // Moving an item before itself changes nothing and is dropped here. The words "-1" and
        // "-2" are not UIDs, so they never equal the item's own UID.
        if (where.empty() || parseUID(where) == uid)
            return r;
        const auto target = queuePosition(where);
        if (!target)
            return r;
        // Before the named item, at the end or at the next place, whichever the position said.
        const uint32_t before = *target < queue.size() ? queue[*target] : 0;
        const bool atEnd = *target >= queue.size();
        // Taking the item out shifts the places behind it, so the target is remembered by UID and
        // looked up again. In A B C D, moving A before D finds D at place 3, then at 2 once A is
        // out, and gives B C A D.
        queue.erase(queue.begin() + queueIndex(*uid));
        size_t index = atEnd ? queue.size() : static_cast<size_t>(std::max(0, queueIndex(before)));
        queue.insert(queue.begin() + static_cast<long>(index), *uid);
        listChanged();
    } else if (cmd == "delete") {
        auto uid = parseUID(nextWord(rest));
        // Removal also empties a player that holds the item and takes a recorder off its list.
        // Nothing is announced unless an item was really removed.
        if (!uid || !removeItem(*uid))
            return r;
        notice(11, be32(sender) + be32(*uid));
        listChanged();
    } else if (cmd == "setmeta") {
        auto uid = parseUID(nextWord(rest));
        const std::string key = nextWord(rest);
        // UID 0 is allowed here, so the settings can be changed this way as well.
        if (!uid || key.empty() || !item(*uid))
            return r;
        setMeta(*uid, key, rest);
        notice(6, be32(sender) + be32(*uid));
    } else if (cmd == "delmeta") {
        auto uid = parseUID(nextWord(rest));
        const std::string key = nextWord(rest);
        FakeItem* it = uid ? item(*uid) : nullptr;
        // erase returns 0 for a key that isn't there; then neither the rev nor the clients are
        // troubled.
        if (!it || !it->meta.erase(key))
            return r;
        ++it->rev;
        notice(6, be32(sender) + be32(*uid));
    } else if (cmd == "logmeta") {
        // The item's play is logged: only for an item the server holds.
        auto uid = parseUID(nextWord(rest));
        if (!uid || *uid == 0 || !item(*uid))
            return r;
        logTime = now();
        notice(5, std::string());
    } else if (cmd == "logsync") {
        logTime = now();
        notice(5, std::string());
    }
    // Automation and the list.
    else if (cmd == "autoon" || cmd == "autolive" || cmd == "autooff") {
        // The mode is what follows the four letters "auto": "on", "live" or "off". advance fills
        // the queue only while it is "on".
        autoMode = cmd.substr(4);
        notice(5, std::string());
    } else if (cmd == "run" || cmd == "halt") {
        running = cmd == "run";
        notice(5, std::string());
    } else if (cmd == "segnow") {
        // The playing queue item ends; the next loaded item after it starts.
        int from = -1;
        // Ends only the first playing item in the queue. When none plays, from stays -1 and the
        // search below begins at the head of the queue.
        for (size_t i = 0; i < queue.size(); ++i) {
            FakeItem* it = item(queue[i]);
            if (it && (it->status & kPlaying)) {
                it->status = kStarted | kFinished;
                if (int p = playerOf(queue[i]); p >= 0)
                    statusNotice(p, *it);
                from = static_cast<int>(i);
                break;
            }
        }
        for (size_t i = static_cast<size_t>(from + 1); i < queue.size(); ++i) {
            FakeItem* it = item(queue[i]);
            // A stop marker ends the search, so nothing behind it is started; finished items are
            // passed over.
            if (!it || it->isStop())
                break;
            if (it->status & kFinished)
                continue;
            // Only the first unfinished item is considered. When no player holds it, nothing
            // starts, even if a later item is loaded.
            if (int p = playerOf(queue[i]); p >= 0) {
                it->status = kPlaying | kStarted;
                statusNotice(p, *it);
            }
            break;
        }
        listChanged();
    }
    // Players.
    else if (cmd == "vol" || cmd == "bal" || cmd == "pos") {
        int number = 0;
        FakeItem* it = playerItem(number);
        // Must come after playerItem, which takes the player number out of the line first.
        auto value = parseFloat(nextWord(rest));
        if (!it || !value)
            return r;
        if (cmd == "vol") {
            // Volume has a lower bound of 0 and no upper one, while balance is held between -1 and
            // 1. The notice carries the corrected value and not the one asked for.
            it->volume = std::max(0.0f, *value);
            notice(1, be32(sender) + be32s(number) + beFloat(it->volume));
        } else if (cmd == "bal") {
            it->balance = std::clamp(*value, -1.0f, 1.0f);
            notice(2, be32(sender) + be32s(number) + beFloat(it->balance));
        } else {
            // The Duration limits the position only when it is known: "pos 0 300" on an item of
            // 215.5 seconds goes to 215.5, but an item without a Duration takes any position from
            // 0 up.
            const float duration = it->metaFloat("Duration");
            it->position = std::max(0.0f, duration > 0.0f ? std::min(*value, duration) : *value);
            notice(10, be32(sender) + be32s(number) + beFloat(it->position));
        }
    } else if (cmd == "back" || cmd == "ahead") {
        int number = 0;
        FakeItem* it = playerItem(number);
        if (!it)
            return r;
        const float duration = it->metaFloat("Duration");
        // Steps of ten seconds, held inside the item: "back" at 4 seconds goes to 0.
        it->position = std::max(0.0f, it->position + (cmd == "back" ? -10.0f : 10.0f));
        if (duration > 0.0f)
            it->position = std::min(it->position, duration);
        notice(10, be32(sender) + be32s(number) + beFloat(it->position));
    } else if (cmd == "bus") {
        int number = 0;
        FakeItem* it = playerItem(number);
        // The bus mask is read as hex digits without a prefix, by the same rules as a UID, so "10"
        // means 0x10.
        auto mask = parseUID(nextWord(rest));
        if (!it || !mask)
            return r;
        it->bus = *mask;
        notice(3, be32(sender) + be32s(number) + be32(it->bus));
    } else if (cmd == "play" || cmd == "stop" || cmd == "fade") {
        int number = 0;
        FakeItem* it = playerItem(number);
        if (!it)
            return r;
        // Bits not named here survive. "stop" leaves the started bit, so nextPlace still counts
        // the item; "fade" ends the item at once and changes only one that is playing. The status
        // notice goes out even when nothing changed.
        if (cmd == "play")
            it->status = (it->status & ~(kReady | kFinished | kLoading)) | kPlaying | kStarted;
        else if (cmd == "stop")
            it->status = (it->status & ~kPlaying) | kReady;
        else if (it->status & kPlaying)
            it->status = (it->status & ~kPlaying) | kStarted | kFinished;
        statusNotice(number, *it);
    } else if (cmd == "feed") {
        // The two numbers are read in separate statements to fix their order. The value shows in
        // the next "pstat"; no notice is sent for it.
        auto n = parseInt(nextWord(rest));
        auto value = parseInt(nextWord(rest));
        if (n && value && players.count(static_cast<int>(*n)))
            feeds[static_cast<int>(*n)] = static_cast<uint32_t>(*value);
    } else if (cmd == "unload") {
        int number = 0;
        FakeItem* it = playerItem(number);
        if (!it)
            return r;
        // Kept in a local variable because the next line empties the player, and the UID is still
        // needed afterwards.
        const uint32_t uid = players[number];
        players[number] = 0;
        // A queued item stays in the queue with its status cleared. An item that only the player
        // held is deleted, after which the pointer to it must not be used.
        if (queueIndex(uid) >= 0) {
            it->status = 0;
            notice(4, be32(sender) + be32s(number) + be32(0));
            listChanged();
        } else {
            removeItem(uid);
            notice(11, be32(sender) + be32(uid));
        }
    } else if (cmd == "load" || cmd == "cue") {
        int number = -1;
        if (cmd == "load") {
            auto n = parseInt(nextWord(rest));
            if (!n || *n < 0)
                return r;
            // "load" takes any number from 0 up and so can create a player the server didn't have.
            number = static_cast<int>(*n);
        } else {
            for (auto& [n, held] : players)
                if (held == 0) {
                    // "cue" takes the first empty player, or a new one behind the highest number
                    // when all are taken: with players 0 to 3 full it becomes 4.
                    number = n;
                    break;
                }
            if (number < 0)
                number = players.empty() ? 0 : players.rbegin()->first + 1;
        }
        // Checked before the old item is taken out, so a command without an address leaves the
        // player as it was.
        if (rest.empty())
            return r;
        // Frees the player first. The item it held is deleted unless the queue still needs it, and
        // its removal is announced before the new item.
        if (auto old = players.find(number); old != players.end() && old->second != 0) {
            const uint32_t oldUID = old->second;
            old->second = 0;
            if (queueIndex(oldUID) < 0 && removeItem(oldUID))
                notice(11, be32(sender) + be32(oldUID));
        }
        const uint32_t uid = addItem(metaForAddress(rest), kReady);
        players[number] = uid;
        FakeItem& it = *item(uid);
        notice(7, std::string());
        if (cmd == "cue") {
            it.bus = 0x2;
            notice(3, be32(sender) + be32s(number) + be32(it.bus));
            // The reply names the player as well, as in "cue=0000001c=3", because the server chose
            // it and the sender can't know it.
            r.body = "cue=" + uid8(uid) + "=" + std::to_string(number);
        }
        statusNotice(number, it);
    }
    // Broadcast delay: one destination's delay, or every delay to zero at once.
    else if (cmd == "setdly") {
        const std::string id = nextWord(rest);
        const std::string delay = nextWord(rest);
        auto row = std::find_if(delays.begin(), delays.end(),
                                [&](const Row& d) { return !d.empty() && d[0] == id; });
        // The delay is only checked to be a number; it is stored as the text that was sent.
        if (row == delays.end() || !parseFloat(delay))
            return r;
        // Makes sure that the third column exists before it is written, for a row that came with
        // fewer.
        row->resize(3);
        (*row)[2] = delay;
        notice(12, be32(sender));
    } else if (cmd == "dump") {
        for (Row& d : delays) {
            d.resize(3);
            d[2] = "0";
        }
        // One notice covers all rows that were set to zero.
        notice(12, be32(sender));
    }
    // Recorders.
    else if (cmd == "newrec") {
        // The number in the name is the present count plus one, so after a recorder has been
        // closed a name can occur twice; the UID in the reply is what tells them apart.
        const uint32_t uid = addItem({{"Name", "Recorder " + std::to_string(recorders.size() + 1)},
                                      {"Type", qxrec::kRecorderTypes[0]},
                                      {"Path", "/tmp"}});
        recorders.push_back(uid);
        notice(7, std::string());
        r.body = uid8(uid);
    } else if (cmd == "recgain" || cmd == "startrec" || cmd == "stoprec" || cmd == "closerec") {
        auto uid = parseUID(nextWord(rest));
        // The UID must be in the recorder list; being an item is not enough, so a queue item can't
        // be changed through these commands.
        if (!uid || std::find(recorders.begin(), recorders.end(), *uid) == recorders.end())
            return r;
        FakeItem* it = item(*uid);
        if (!it)
            return r;
        if (cmd == "recgain") {
            auto gain = parseFloat(nextWord(rest));
            if (!gain)
                return r;
            it->volume = std::max(0.0f, *gain);
            notice(9, be32(sender) + be32(*uid) + beFloat(it->volume));
        } else if (cmd == "closerec") {
            // This erases the item and its place in the recorder list, so the notices below use
            // the UID and no longer the item.
            removeItem(*uid);
            notice(11, be32(sender) + be32(*uid));
            notice(7, std::string());
        } else if (cmd == "startrec") {
            // Only a ready recorder starts: one not set up, or one whose set-up failed, stays as it is.
            if (!(it->status & kRecReady))
                return r;
            // Replaces the whole status, which also drops the ready bit: a second "startrec" is
            // ignored until the recorder is stopped. The time starts again from 0.
            it->status = kRecRunning;
            it->position = 0.0f;
            notice(7, std::string());
        } else {
            // A running recorder, or one its time limit stopped, is ready to record again.
            if (!(it->status & (kRecReady | kRecRunning)))
                return r;
            // The position is left alone, so "rstat" still shows the length of the last recording
            // until the next start.
            it->status = kRecReady;
            notice(7, std::string());
        }
    }
    return r;
}

// ---- live play

std::vector<Notice> FakeState::advance(float seconds, unsigned tick)
{
    // Moves everything on by the given seconds and returns the notices in the order of the
    // changes. These carry sender 0, as no client caused them.
    std::vector<Notice> out;
    // The test with count keeps operator[] from creating a settings item as a side effect.
    const float defSegout = items.count(0) ? items[0].metaFloat("def_segout") : 0.0f;
    bool listChanged = false;
    // Only what played when the tick began moves on; an item started by this tick waits for the next.
    std::vector<int> playing;
    for (auto& [number, uid] : players) {
        const FakeItem* it = uid ? item(uid) : nullptr;
        if (it && (it->status & kPlaying))
            playing.push_back(number);
    }
    for (int number : playing) {
        const uint32_t uid = players[number];
        // Looked up again because an earlier turn of this loop may have removed the item and
        // emptied the player.
        FakeItem* it = uid ? item(uid) : nullptr;
        if (!it || !(it->status & kPlaying))
            continue;
        it->position += seconds;
        // The end as a position counted from the start of the item, since playLength is counted
        // from SegIn. An end of 0 means an unknown length, and such an item plays on until a
        // command stops it.
        const float end = it->playLength(defSegout) + it->metaFloat("SegIn");
        if (end > 0.0f && it->position >= end) {
            // Finished: the next loaded queue item starts while the list runs; the played item leaves.
            it->status = kStarted | kFinished;
            out.push_back({4, be32(0) + be32s(number) + be32(it->status)});
            const uint32_t done = uid;
            // The index has to be taken before the item is removed, as the search for the next
            // item starts behind it.
            int index = queueIndex(done);
            if (index >= 0 && running) {
                for (size_t i = static_cast<size_t>(index) + 1; i < queue.size(); ++i) {
                    FakeItem* next = item(queue[i]);
                    // A stop marker, or a queue entry without an item, halts the list. A next item
                    // that no player holds is merely not started, and the list stays running.
                    if (!next || next->isStop()) {
                        running = false;
                        break;
                    }
                    int p = playerOf(queue[i]);
                    if (p >= 0) {
                        next->status = kPlaying | kStarted;
                        out.push_back({4, be32(0) + be32s(p) + be32(next->status)});
                    }
                    break;
                }
            }
            // Only an item from the queue is removed. One that was loaded straight into a player
            // stays there with its finished status.
            if (index >= 0) {
                removeItem(done);
                out.push_back({11, be32(0) + be32(done)});
                logTime = std::time(nullptr);
                listChanged = true;
                // The freed player takes the first queue item not loaded yet.
                for (uint32_t q : queue) {
                    FakeItem* cand = item(q);
                    // Stop markers, items in another player and items already started are passed
                    // over; the first other one is loaded and made ready, not started.
                    if (cand && !cand->isStop() && playerOf(q) < 0 && !(cand->status & kStarted)) {
                        players[number] = q;
                        cand->status = kReady;
                        out.push_back({4, be32(0) + be32s(number) + be32(cand->status)});
                        break;
                    }
                }
                // Automation keeps the queue filled from the library.
                if (autoMode == "on" && queue.size() < 8 && !catalogue.empty()) {
                    auto c = catalogue.begin();
                    std::advance(c, static_cast<long>(tick % catalogue.size()));
                    Meta meta = c->second;
                    // Changes the copy and not the catalogue entry; tick 20 gives the LogID 2020.
                    meta["LogID"] = std::to_string(2000 + tick % 100000);
                    queue.push_back(addItem(std::move(meta)));
                    out.push_back({7, std::string()});
                }
            }
            continue;
        }
        // Reached only by items that go on playing, since a finished one leaves the loop turn
        // above.
        out.push_back({10, be32(0) + be32s(number) + beFloat(it->position)});
    }
    // The revision rises once per call, however many items have ended in it.
    if (listChanged) {
        ++listRev;
        out.push_back({5, std::string()});
    }
    // Running recorders count their time; one that reaches its limit ("Limit", seconds; 0 = none) stops.
    bool recordersChanged = false;
    for (uint32_t uid : recorders) {
        FakeItem* it = item(uid);
        if (!it || !(it->status & kRecRunning))
            continue;
        it->position += seconds;
        const float limit = it->metaFloat("Limit");
        // The position is set back to the limit, so a coarse step doesn't show more time than
        // allowed. The ready bit lets "startrec" begin again at once.
        if (limit > 0.0f && it->position >= limit) {
            it->position = limit;
            it->status = kRecTimeLimit | kRecReady;
            recordersChanged = true;
        }
    }
    if (recordersChanged)
        out.push_back({7, std::string()});
    return out;
}

// Builds a count byte followed by the records. Each record has a UID of four bytes, a channel
// count, and a peak and an average byte per channel. One playing item gives 1 + 9 + 21 = 31 bytes,
// the last 21 being the bus record.
std::string FakeState::vuPayload(unsigned tick, int& records) const
{
    std::string body;
    records = 0;
    for (auto& [number, uid] : players) {
        const FakeItem* it = uid ? item(uid) : nullptr;
        // The count has to fit into one byte, so no record is added after the 255th.
        if (!it || !(it->status & kPlaying) || records == 255)
            continue;
        body += be32(uid);
        body += static_cast<char>(2);
        for (int ch = 0; ch < 2; ++ch) {
            // Made-up levels that depend on tick, UID and channel alone, so the same call gives
            // the same bytes. The remainder runs from 0 to 95, which keeps peaks within 150 to 245
            // and averages 50 below them. Tick 1 and UID 1 give 48 on the first channel, so 198
            // and 148.
            const unsigned v = (tick * 37u + uid * 11u + static_cast<unsigned>(ch) * 23u) % 96u;
            body += static_cast<char>(150 + v); // peak
            body += static_cast<char>(100 + v); // average
        }
        ++records;
    }
    // The mixer's buses: a record of UID 0 with 8 channels (two per bus), while anything plays.
    if (records > 0 && records < 255) {
        body += be32(0);
        body += static_cast<char>(8);
        for (unsigned ch = 0; ch < 8; ++ch) {
            const unsigned v = (tick * 29u + ch * 17u) % 96u;
            body += static_cast<char>(150 + v);
            body += static_cast<char>(100 + v);
        }
        ++records;
    }
    // The count goes in front at the end, because it is known only after the records are built;
    // the caller also gets it through the parameter.
    return std::string(1, static_cast<char>(records)) + body;
}

// ---- the demo server

FakeState FakeState::demo(const std::string& libraryPath)
{
    // Builds a full state in an order that matters: the catalogue before the queue that copies
    // from it, the queue before the players that take its first items, and the effect units before
    // the chain that uses one.
    FakeState s;
    // A minute in the past, so that the first logged play moves the time visibly.
    s.logTime = now() - 60;
    s.running = true;
    s.autoMode = "on";
    s.autoMessage = "Demo automation";

    // Server settings.
    Meta& set = s.settings();
    // Replaces the whole settings map through the reference, so the library path has to be applied
    // afterwards or it would be overwritten.
    set = {{"db_type", "sqlite3"},
           {"db_name", "library.db"},
           {"db_dir", "."},
           {"db_timeout", "5000"},
           {"db_server", "localhost"},
           {"db_prefix", "qx_"},
           {"db_loc", "1"},
           {"db_mark_missing", "0"},
           {"def_segout", "0"},
           {"def_record_dir", "/tmp"},
           {"def_bus", "00000001"},
           {"sys_autoexit", "0"},
           {"sys_passthru", "0"},
           {"auto_thresh", "2"},
           {"auto_live_flags", "0"},
           {"auto_live_timeout", "0"},
           {"auto_startup", "1"},
           {"iax_max_lines", "2"},
           {"client_players_visible", "5"},
           {"file_log", "/tmp/qxfakeserver.log"}};
    s.items[0].rev = 1;
    if (!libraryPath.empty()) {
        s.setLibrary(libraryPath);
        // setLibrary raises the rev once for each of its three keys; setting it back lets the demo
        // begin at 1 with or without a path.
        s.items[0].rev = 1;
    }

    // The library the queue draws from: the items of the repository's demo and fixture library
    // (tests/fixtures/library), with their library IDs, so that history, get-info and drops agree.
    struct Track {
        int id;
        const char* type;
        const char* name;
        int artistID;
        const char* artist;
        int albumID;
        const char* album;
        int track;
        float duration;
        const char* tag;
        const char* mount;
        const char* file;
        int missing;
        int fileID;
        const char* md5;
    };
    // An empty text or a 0 in the optional columns means that the item has no such value. The id
    // is also the catalogue key and the end of the item's URL.
    static const Track tracks[] = {
        {1, "file", "Lantern Light", 1, "The Quiet Hours", 1, "Night Shift", 1, 215.5f, "calm",
         "/srv/media/Music", "Quiet/Lantern%20Light.mp3", 0, 1001, "0c0b4bd6a5f1a4e1ab0f1b5f0c2e3d41"},
        {2, "file", "Paper Boats", 1, "The Quiet Hours", 1, "Night Shift", 2, 187.0f, "calm",
         "/srv/media/Music", "Quiet/Paper%20Boats.mp3", 0, 1002, "1d1c5ce7b6025b5f2c102c6a1d3f4e52"},
        {3, "file", "Early Tram", 2, "Ana Müller", 2, "Zürich Sessions", 1, 243.25f, "up", "/srv/media/Music",
         "Mueller/Early%20Tram.mp3", 0, 1003, "2e2d6df8c7136c603d213d7b2e405f63"},
        {4, "file", "Grüne Wiese", 2, "Ana Müller", 2, "Zürich Sessions", 2, 199.0f, "up", "/srv/media/Music",
         "Mueller/Gr%C3%BCne%20Wiese.mp3", 0, 1004, "3f3e7e09d8247d714e324e8c3f516074"},
        {5, "file", "Delta Blues No. 5", 3, "Blue Delta", 1, "Night Shift", 3, 301.0f, "", "/srv/media/Music",
         "Delta/Delta%20Blues%20No.%205.mp3", 1, 1005, "404f8f1ae9358e825f435f9d40627185"},
        {6, "file", "Slow River", 3, "Blue Delta", 0, "", 0, 412.75f, "calm", "/srv/media/Music",
         "Delta/Slow%20River.mp3", 0, 1006, "515090abfa469f936054600e51738296"},
        {7, "file", "Mañana", 4, "Café Sonido", 2, "Zürich Sessions", 3, 176.0f, "up", "/srv/media/Music",
         "Sonido/Ma%C3%B1ana.mp3", 0, 1007, "6261a1bc0b57a0a47165711f628493a7"},
        {8, "file", "Top of the Hour", 0, "", 3, "Station IDs", 1, 9.5f, "id", "/srv/media/Jingles",
         "TopOfHour.wav", 0, 2001, "7372b2cd1c68b1b58276822073950ab8"},
        {9, "playlist", "Morning Mix", 0, "", 0, "", 0, 402.5f, "", "", "", 0, 0, ""},
    };
    for (const Track& t : tracks) {
        const std::string id = std::to_string(t.id);
        // Items longer than 20 seconds get their segue three seconds before the end, so 215.5
        // gives 212.5; shorter ones, like the 9.5 second one, play to the end.
        Meta meta = {
            {"Name", t.name}, {"Duration", formatFloat(t.duration)},
            {"SegIn", "0"},   {"SegOut", formatFloat(t.duration > 20.0f ? t.duration - 3.0f : t.duration)},
            {"FadeOut", "0"}, {"Owner", "dj"},
            {"ID", id},       {"Type", t.type},
            {"NoLog", "0"},   {"URL", "item:///" + id}};
        // Leaves out empty and zero values, so the item lacks the key instead of carrying a
        // meaningless one. Inside this loop the name hides the reference to the settings.
        auto set = [&](const char* key, const std::string& value) {
            if (!value.empty() && value != "0")
                meta[key] = value;
        };
        set("Artist", t.artist);
        set("ArtistID", std::to_string(t.artistID));
        set("Album", t.album);
        set("AlbumID", std::to_string(t.albumID));
        set("Track", std::to_string(t.track));
        set("Tag", t.tag);
        set("Intro", t.duration > 20.0f ? std::to_string(5 + t.id * 2) : std::string());
        // An entry without a file, here the playlist, gets none of these keys. Missing is written
        // directly because its "0" is to be kept, which the helper above would drop.
        if (*t.file) {
            meta["Mount"] = t.mount;
            meta["FileID"] = std::to_string(t.fileID);
            meta["MD5"] = t.md5;
            meta["Missing"] = std::to_string(t.missing);
        }
        s.catalogue[id] = std::move(meta);
    }

    // The queue: a dozen library items with a stop marker before the tenth; the first plays in player 0,
    // the next two stand ready in players 1 and 2, player 3 is empty. Every entry has a log row ID
    // ("Paper Boats" the queued row of the demo library's log).
    const int order[] = {1, 3, 8, 2, 7, 4, 8, 6, 1, 3, 5, 8};
    int logID = 101;
    for (int id : order) {
        // A copy, so that the LogID belongs to this queue entry alone; the same library item
        // stands in the queue several times.
        Meta meta = s.catalogue[std::to_string(id)];
        // The counter moves only when it is used: the first three entries get 101 to 103, "Paper
        // Boats" gets 4, and the next one gets 104.
        meta["LogID"] = id == 2 ? "4" : std::to_string(logID++);
        // True once, as the marker itself makes the queue longer; it ends up at index 9, before
        // the tenth library item.
        if (s.queue.size() == 9)
            s.queue.push_back(s.addItem(s.metaForAddress("stop:///")));
        s.queue.push_back(s.addItem(std::move(meta)));
    }
    // The queue ends with the library playlist "Morning Mix", which the server expands into its items.
    s.playlistMembers["9"] = {"1", "2"};
    s.queue.push_back(s.addItem(s.catalogue["9"]));
    FakeItem& news = *s.item(s.queue[5]);
    news.meta["Script"] = "Traffic: the ring road is clear in both directions.";
    // Fifteen minutes after the start, in seconds like now().
    news.meta["TargetTime"] = std::to_string(now() + 900);
    // A second script, to be read whenever it suits: it has no target time and lists last.
    FakeItem& promo = *s.item(s.queue[7]);
    promo.meta["Script"] = "Tonight%20at%20nine%3A%20the%20%22Late%20Ferry%22%20session%2C%20live.";

    // The players have to exist, even when empty, for "pstat" to list them and for player commands
    // to accept their numbers.
    for (int p = 0; p < 4; ++p)
        s.players[p] = 0;
    for (int p = 0; p < 3; ++p) {
        const uint32_t uid = s.queue[static_cast<size_t>(p)];
        s.players[p] = uid;
        FakeItem& it = *s.item(uid);
        it.status = p == 0 ? (kPlaying | kStarted) : kReady;
        it.bus = 0x1;
        it.volume = 1.0f;
    }
    // Part of the way into the item, so the list times start with a remaining time of 170.5
    // seconds.
    s.item(s.queue[0])->position = 42.0f;
    // A caller on the first telephone line, in player 4.
    s.addDemoLine();

    // A recorder and a delay row. The recorder takes the main mix bus for at most an hour, and carries the
    // whole set-up that its pane shows.
    const uint32_t rec = s.addItem({{"Name", "Air check"},
                                    {"Type", qxrec::kRecorderTypes[0]},
                                    {"Bus", "2"},
                                    {"Limit", "3600"},
                                    {"MakePL", "0"},
                                    {"Path", "/tmp/aircheck"},
                                    {"Mode", "1"},
                                    {"SampleSize", "16"},
                                    {"SampleRate", "44100"}});
    s.item(rec)->volume = 1.0f;
    s.recorders.push_back(rec);
    // Effect units, chain files, and the recorder's chain with the dynamics unit in its first slot.
    s.fxDemo();
    {
        FxSlot& slot = s.fxChain(rec, 0).slotList[0];
        // The slot starts with the unit's own parameter values, in the order in which the unit
        // lists them.
        slot.unit = 0;
        for (const FxParam& p : s.fxUnits[0].params)
            slot.values.push_back(p.value);
    }
    // The columns are those of "getdly"; "setdly" finds a row by the first and writes the third.
    s.delays = {{"1", "Program delay", "7.5"}, {"2", "Stream delay", "0"}};

    // Audio devices, groups and the database list.
    s.devices = {{"0", "Built-in Audio", "dev-builtin", "2", "2"},
                 {"1", "USB Interface", "dev-usb", "8", "8"}};
    // Groups name the demo devices; "controls" is hexadecimal, as "setin" writes it.
    s.inputs = {{"Mic", "dev-builtin", "00000005", "0", "1", "0", "0000000c"},
                {"Line-2", "dev-usb", "01000005", "2", "3", "12", "00000001"}};
    // The master output has an effect chain (an OID); the map keys device channels to mix-bus channels.
    s.outputs = {{"Main", "dev-builtin", "00a00001", "master", "1", "ffffffff", "0", "1"},
                 {"Monitor", "dev-usb", "0", "slave", "0.5", "10203040", "2", "3", "-1", "-1"},
                 {"Phones", "dev-usb", "0", "slave", "0.125", "0", "-1", "-1", "0", "1"}};
    // Keyed by the device UID, the third column of the device rows, because "innames" and
    // "outnames" look it up by that.
    s.inNames["dev-builtin"] = {{"0", "Left In"}, {"1", "Right In"}};
    s.outNames["dev-builtin"] = {{"0", "Left Out"}, {"1", "Right Out"}};
    s.inNames["dev-usb"] = {{"0", "Mic 1"}, {"1", "Mic 2"}, {"2", "Line 3"}, {"3", "Line 4"}};
    s.outNames["dev-usb"] = {{"0", "Out 1"}, {"1", "Out 2"}, {"2", "Out 3"}, {"3", "Out 4"}};
    // Group names are single words: the group commands take them blank-separated.
    s.outMixes["Main"] = {"Mic", "Line-2"};
    s.outMixes["Monitor"] = {"Mic"};
    s.devDM["dev-builtin"] = {{"0", "1", "Main L"}, {"1", "2", "Main R"}};
    // Keyed by channel and device UID. "setdm 0 2 dev-builtin" finds the name "Main R" here for
    // its new row, while destination 0 removes the channel's row instead.
    s.dmDest["0 dev-builtin"] = {{"1", "Main L"}, {"2", "Main R"}, {"0", "None"}};
    s.dmDest["1 dev-builtin"] = {{"1", "Main L"}, {"2", "Main R"}, {"0", "None"}};
    s.databases = {{"sqlite3", "3"}, {"mysql", "3"}, {"pgsql", "3"}};
    return s;
}

} // namespace qxfake
