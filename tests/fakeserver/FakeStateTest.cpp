// The fake's state: how its commands change it, the notices they cause and the replies it gives.

#include "tests/fakeserver/FakeState.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

using namespace qxfake;

namespace {

// Every command in these tests is performed in this sender's name. It is not 0 because the clock's
// own notices carry 0 there, so an echoed sender can be told apart from it.
constexpr uint32_t kSender = 0xcafe0001;

// Keeps the order of the notices, so comparing the result checks their sequence as well as which
// ones came.
std::vector<int> types(const CommandResult& r)
{
    std::vector<int> out;
    for (auto& n : r.notices)
        out.push_back(n.type);
    return out;
}

// Empty fields are kept: "a\t\tb" gives three parts, a trailing separator gives a last empty part
// and empty text gives one empty part. The tests rely on this when they count rows and columns.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

// GoogleTest builds a new fixture for each test, so each starts from an unchanged demo. The
// members are public because the lambdas in the case tables reach them through a FakeStateTest&,
// which protected members would not allow.
class FakeStateTest : public ::testing::Test {
public:
    FakeState s = FakeState::demo("/srv/radio/library.db");
    // Reads the queue as it is at the moment of the call. After a command the same index can mean
    // another item, so tests that need the old one save its UID first.
    uint32_t q(size_t i) const { return s.queue.at(i); }
    CommandResult run(const std::string& line) { return s.perform(line, kSender); }
};

} // namespace

TEST_F(FakeStateTest, DemoIsASmallLivingServer)
{
    EXPECT_EQ(s.players.size(), 5u);
    // A dozen library items and, last, the library playlist "Morning Mix".
    EXPECT_EQ(std::count_if(s.queue.begin(), s.queue.end(), [&](uint32_t u) { return !s.item(u)->isStop(); }),
              13);
    EXPECT_EQ(s.item(s.queue.back())->meta.at("Name"), "Morning Mix");
    EXPECT_EQ(s.recorders.size(), 1u);
    EXPECT_EQ(s.delays.size(), 2u);
    const FakeItem& first = *s.item(q(0));
    EXPECT_EQ(first.status, kPlaying | kStarted);
    for (const char* key :
         {"Name", "Artist", "Album", "Duration", "SegIn", "SegOut", "FadeOut", "URL", "LogID"})
        EXPECT_TRUE(first.meta.count(key)) << key;
    EXPECT_EQ(first.meta.at("URL"), "item:///" + first.meta.at("ID"));
    const Meta& set = s.settings();
    // The library path given to demo() comes back split at its last slash, as directory and file
    // name.
    EXPECT_EQ(set.at("db_type"), "sqlite3");
    EXPECT_EQ(set.at("db_dir"), "/srv/radio");
    EXPECT_EQ(set.at("db_name"), "library.db");
    EXPECT_EQ(set.at("db_prefix"), "qx_"); // as the repository's demo library
    EXPECT_EQ(set.at("db_loc"), "1");
}

// Runs a table of commands, each on a new demo, and compares the notices, the list revision and
// the resulting queue.
TEST_F(FakeStateTest, QueueCommandsChangeTheListAsTheServerWould)
{
    struct Case {
        std::string name;
        // A function rather than a fixed string, because the UIDs in the command must come from
        // the demo that is built for this case just before it runs.
        std::function<std::string(FakeStateTest&)> command;
        std::vector<int> notices;
        // `before` is the queue as it was ahead of the command; the checks compare positions and
        // UIDs against it.
        std::function<void(FakeStateTest&, const std::vector<uint32_t>& before, const CommandResult&)> check;
    };
    const std::vector<Case> cases = {
        {"add at the end",
         [](auto&) { return "add -1 item:///7"; },
         {7, 5},
         [](auto& t, auto& before, auto& r) {
             // A failed ASSERT leaves only this lambda, so the loop still goes on to the next
             // case.
             ASSERT_EQ(t.s.queue.size(), before.size() + 1);
             const FakeItem& it = *t.s.item(t.s.queue.back());
             EXPECT_EQ(r.body, uid8(it.uid));
             EXPECT_EQ(it.meta.at("Name"), "Mañana");
             EXPECT_EQ(it.meta.at("Artist"), "Café Sonido");
             EXPECT_EQ(it.meta.at("URL"), "item:///7");
         }},
        {"add at the next place",
         [](auto&) { return "add -2 stop:///"; },
         {7, 5},
         [](auto& t, auto&, auto&) { EXPECT_TRUE(t.s.item(t.q(1))->isStop()); }},
        {"add before an item",
         [](auto& t) { return "add " + uid8(t.q(2)) + " input:///Studio Mic"; },
         {7, 5},
         [](auto& t, auto& before, auto&) {
             // Inserting before index 2 gives the new item that index and pushes the old one to 3.
             EXPECT_EQ(t.s.item(t.q(2))->meta.at("Name"), "Studio Mic");
             EXPECT_EQ(t.q(3), before[2]);
         }},
        {"add a player's item",
         [](auto&) { return "add -1 1"; },
         {5},
         [](auto& t, auto& before, auto&) {
             // Player 1 holds the second queue item, so the command moves that item to the end
             // instead of making a copy. The length stays the same and the notice 7 that comes
             // with a newly made item is absent.
             EXPECT_EQ(t.s.queue.size(), before.size());
             EXPECT_EQ(t.s.queue.back(), before[1]);
         }},
        {"add before an unknown item",
         [](auto&) { return "add 00abcdef item:///1"; },
         {},
         [](auto& t, auto& before, auto& r) {
             EXPECT_EQ(t.s.queue, before);
             EXPECT_EQ(r.body, "");
         }},
        {"move down",
         [](auto& t) { return "move " + uid8(t.q(0)) + " " + uid8(t.q(2)); },
         {5},
         [](auto& t, auto& before, auto&) {
             // The target is an item, not an index. With a, b, c, moving a before c gives b, a, c:
             // taking a out shifts c from index 2 to 1, and an index used unadjusted would put a
             // behind c.
             EXPECT_EQ(t.q(0), before[1]);
             EXPECT_EQ(t.q(1), before[0]);
             EXPECT_EQ(t.q(2), before[2]);
         }},
        {"move up",
         [](auto& t) { return "move " + uid8(t.q(2)) + " " + uid8(t.q(0)); },
         {5},
         [](auto& t, auto& before, auto&) {
             // Here a, b, c becomes c, a, b. The item taken out lies behind the target, so the
             // target's index does not shift.
             EXPECT_EQ(t.q(0), before[2]);
             EXPECT_EQ(t.q(1), before[0]);
         }},
        {"move to the end",
         [](auto& t) { return "move " + uid8(t.q(0)) + " -1"; },
         {5},
         [](auto& t, auto& before, auto&) { EXPECT_EQ(t.s.queue.back(), before[0]); }},
        {"move an unknown item",
         [](auto&) { return "move 00abcdef -1"; },
         {},
         [](auto& t, auto& before, auto&) { EXPECT_EQ(t.s.queue, before); }},
        {"delete a loaded queue item",
         [](auto& t) { return "delete " + uid8(t.q(1)); },
         {11, 5},
         [](auto& t, auto& before, auto& r) {
             // A deleted item must vanish in three places: the queue, the item store and the
             // player that had it loaded, where 0 means empty.
             EXPECT_EQ(t.s.queueIndex(before[1]), -1);
             EXPECT_EQ(t.s.item(before[1]), nullptr);
             EXPECT_EQ(t.s.players.at(1), 0u);
             // The notice names the deleted UID, which has to come from `before` since the queue
             // no longer holds it.
             EXPECT_EQ(r.notices[0].payload, be32(kSender) + be32(before[1]));
         }},
        {"move before an unknown item",
         [](auto& t) { return "move " + uid8(t.q(3)) + " 00abcdef"; },
         {},
         [](auto& t, auto& before, auto&) { EXPECT_EQ(t.s.queue, before); }},
        {"add from an empty player",
         [](auto&) { return "add -1 3"; },
         {},
         [](auto& t, auto& before, auto&) { EXPECT_EQ(t.s.queue, before); }},
        {"delete an unknown item",
         [](auto&) { return "delete 00abcdef"; },
         {},
         [](auto& t, auto& before, auto&) { EXPECT_EQ(t.s.queue, before); }},
        {"delete the settings",
         [](auto&) { return "delete 00000000"; },
         {},
         [](auto& t, auto&, auto&) { EXPECT_NE(t.s.item(0), nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s = FakeState::demo();
        // A copy, since the command edits the queue in place.
        const auto before = s.queue;
        const uint32_t rev = s.listRev;
        CommandResult r = run(c.command(*this));
        EXPECT_EQ(types(r), c.notices);
        // The list revision rises by exactly one when the last notice is a 5 and otherwise stays:
        // {11, 5} adds 1, no notices add 0. empty() is tested first because back() on an empty
        // vector is undefined.
        EXPECT_EQ(s.listRev, rev + (c.notices.empty() || c.notices.back() != 5 ? 0 : 1));
        c.check(*this, before, r);
    }
}

TEST_F(FakeStateTest, ExpandReplacesOnlyPlaylistItemsInPlace)
{
    const size_t length = s.queue.size();
    const uint32_t rev = s.listRev;
    // Not a playlist, not queued, malformed: an empty reply and no change.
    for (const std::string& line : {"expand " + uid8(q(0)), std::string("expand 0badf00d"), std::string("expand"),
                                   std::string("expand zz")}) {
        const CommandResult r = run(line);
        EXPECT_EQ(r.body, "") << line;
        EXPECT_TRUE(r.notices.empty()) << line;
    }
    EXPECT_EQ(s.queue.size(), length);
    EXPECT_EQ(s.listRev, rev);

    // The demo's last queue item is its playlist. Its UID is saved because expanding removes the
    // item.
    const uint32_t mix = s.queue.back();
    const CommandResult r = run("expand " + uid8(mix));
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(s.listRev, rev + 1);
    // One item goes and two come, so the length grows by one and the tracks stand at the old last
    // index, length - 1, and at length. The ASSERT guards the second of these.
    ASSERT_EQ(s.queue.size(), length + 1);
    EXPECT_EQ(s.item(mix), nullptr);
    EXPECT_EQ(s.item(s.queue[length - 1])->meta.at("Name"), "Lantern Light");
    EXPECT_EQ(s.item(s.queue[length])->meta.at("Name"), "Paper Boats");
    ASSERT_FALSE(r.notices.empty());
    EXPECT_EQ(r.notices.back().type, 5);
    // A file address ending in ".fpl" is a playlist file.
    EXPECT_EQ(s.metaForAddress("file:///shows/a.fpl").at("Type"), "filepl");
    EXPECT_EQ(s.metaForAddress("file:///shows/a.mp3").at("Type"), "file");
}

TEST_F(FakeStateTest, LoggingNeedsAKnownItemAndTheDemoHasTwoScripts)
{
    // "logmeta" of an unknown item changes nothing; of a held item, and "logsync", it moves the log time.
    s.logTime = 0;
    // With the log time at 0, any change by these commands would show.
    EXPECT_TRUE(run("logmeta 00abcdef").notices.empty());
    EXPECT_TRUE(run("logmeta").notices.empty());
    EXPECT_EQ(s.logTime, 0);
    EXPECT_EQ(types(run("logmeta " + uid8(q(4)))), std::vector<int>{5});
    EXPECT_NE(s.logTime, 0);
    // Back to 0, so that a non-zero value below can only come from "logsync".
    s.logTime = 0;
    EXPECT_EQ(types(run("logsync")), std::vector<int>{5});
    EXPECT_NE(s.logTime, 0);
    // "setmeta" of an unknown item changes nothing.
    EXPECT_TRUE(run("setmeta 00abcdef Name x").notices.empty());

    // One script with a target time, one without.
    std::vector<const FakeItem*> scripts;
    // Walks the queue in order, so scripts[0] is the one that comes first in the list.
    for (uint32_t uid : s.queue)
        if (s.item(uid)->meta.count("Script"))
            scripts.push_back(s.item(uid));
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_TRUE(scripts[0]->meta.count("TargetTime"));
    EXPECT_FALSE(scripts[1]->meta.count("TargetTime"));
}

TEST_F(FakeStateTest, MetadataChangesBumpTheRevisionAndShowInDumpmeta)
{
    const uint32_t uid = q(3);
    const uint32_t rev = s.item(uid)->rev;
    // Only the first word after the UID is the key. The rest of the line is the value, with its
    // blanks and "=" kept.
    CommandResult r = run("setmeta " + uid8(uid) + " Comment a=b and more");
    EXPECT_EQ(types(r), std::vector<int>{6});
    EXPECT_EQ(r.notices[0].payload, be32(kSender) + be32(uid));
    EXPECT_EQ(s.item(uid)->rev, rev + 1);

    auto reply = split(s.dumpmetaReply(uid), '\n');
    // The reply opens with a line that has an empty key and the revision as its value.
    EXPECT_EQ(reply[0], "=" + std::to_string(rev + 1));
    // The value holds a "=" of its own, so a reader of this reply has to split each line at the
    // first one.
    EXPECT_NE(std::find(reply.begin(), reply.end(), "Comment=a=b and more"), reply.end());

    EXPECT_EQ(types(run("delmeta " + uid8(uid) + " Comment")), std::vector<int>{6});
    // Deleting a key counts as a change too: one step for "setmeta", one for "delmeta".
    EXPECT_EQ(s.item(uid)->rev, rev + 2);
    EXPECT_TRUE(types(run("delmeta " + uid8(uid) + " Comment")).empty()); // nothing left to delete
    EXPECT_TRUE(types(run("setmeta 00abcdef Name x")).empty());
    // An unknown UID gives an empty reply, without even the revision line.
    EXPECT_EQ(s.dumpmetaReply(0xabcdef), "");

    // The settings are UID 0; a server-side change bumps their revision like any item's.
    s.setSetting("db_prefix", "qx_");
    // The leading line end ties the match to the start of a line, so a longer key ending in the
    // same text cannot satisfy it.
    EXPECT_NE(s.dumpmetaReply(0).find("\ndb_prefix=qx_"), std::string::npos);
}

TEST_F(FakeStateTest, PlayerCommandsChangeTheItemAndEchoTheSender)
{
    const uint32_t p1 = s.players.at(1);
    // The cases run in order on one shared state and build on each other. "ahead" expects 40.5
    // because "pos" left the player at 30.5 and it adds 10, so reordering them changes the
    // expected payloads.
    struct Case {
        std::string command;
        int8_t type;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"vol 1 0.25", 1, be32(kSender) + be32(1) + beFloat(0.25f)},
        {"bal 1 -1", 2, be32(kSender) + be32(1) + beFloat(-1.0f)},
        {"bus 1 00000006", 3, be32(kSender) + be32(1) + be32(6)},
        {"pos 1 30.5", 10, be32(kSender) + be32(1) + beFloat(30.5f)},
        {"play 1", 4, be32(kSender) + be32(1) + be32(kPlaying | kStarted)},
        {"stop 1", 4, be32(kSender) + be32(1) + be32(kReady | kStarted)},
        {"ahead 1", 10, be32(kSender) + be32(1) + beFloat(40.5f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        CommandResult r = run(c.command);
        // Stops the test here, since the next lines index the first notice.
        ASSERT_EQ(r.notices.size(), 1u);
        EXPECT_EQ(r.notices[0].type, c.type);
        EXPECT_EQ(r.notices[0].payload, c.payload);
    }
    const FakeItem& it = *s.item(p1);
    EXPECT_EQ(it.volume, 0.25f);
    EXPECT_EQ(it.balance, -1.0f);
    EXPECT_EQ(it.bus, 6u);
    EXPECT_EQ(it.position, 40.5f);

    // The pstat row shows it.
    auto rows = split(s.pstatReply(), '\n');
    // Row 0 is the header and row 1 is player 0, so player 1 is found at 2.
    auto row = split(rows.at(2), '\t');
    ASSERT_EQ(row.size(), 14u);
    EXPECT_EQ(row[0], "1");
    EXPECT_EQ(row[1], std::to_string(kReady | kStarted));
    EXPECT_EQ(row[2], uid8(p1));
    EXPECT_EQ(row[5], "0.25");
    EXPECT_EQ(row[6], "-1");
    EXPECT_EQ(row[7], "00000006");
    EXPECT_EQ(row[8], "40.5");

    // Empty or unknown players, bad numbers: nothing happens.
    for (const char* bad :
         {"vol 3 0.5", "vol 9 0.5", "vol 1 abc", "vol 1 nan", "bus 1 xyz", "play", "pos -1 3"})
        EXPECT_TRUE(run(bad).notices.empty()) << bad;
}

TEST_F(FakeStateTest, LoadCueAndUnloadManagePlayers)
{
    CommandResult r = run("cue item:///5");
    // The reply has the form key=UID=player, so the UID is the second part and the player the
    // third.
    auto parts = split(r.body, '=');
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2], "3"); // the one empty player
    // Dereferencing an empty optional is undefined, so this line counts on the reply holding a
    // well-formed UID.
    const uint32_t cued = *parseUID(parts[1]);
    EXPECT_EQ(s.players.at(3), cued);
    EXPECT_EQ(s.item(cued)->bus, 0x2u);
    // The extra parentheses are needed: without them the preprocessor would take the commas in the
    // braces as separators between macro arguments.
    EXPECT_EQ(types(r), (std::vector<int>{7, 3, 4}));

    // Unloading an item that is not queued forgets it; a queued one stays in the queue.
    EXPECT_EQ(types(run("unload 3")), std::vector<int>{11});
    EXPECT_EQ(s.item(cued), nullptr);
    const uint32_t queued = s.players.at(2);
    // No 11 this time, because the item is not forgotten while the queue still holds it.
    EXPECT_EQ(types(run("unload 2")), (std::vector<int>{4, 5}));
    EXPECT_EQ(s.players.at(2), 0u);
    EXPECT_GE(s.queueIndex(queued), 0);

    r = run("load 5 file:///music/a%20b.mp3");
    EXPECT_EQ(types(r), (std::vector<int>{7, 4}));
    // The demo's players are 0 to 4, so this load has added player 5. at() would throw if it had
    // not.
    const FakeItem& loaded = *s.item(s.players.at(5));
    EXPECT_EQ(loaded.status, kReady);
    // The name is the last part of the path, with its percent escape left as it is.
    EXPECT_EQ(loaded.meta.at("Name"), "a%20b.mp3");
}

TEST_F(FakeStateTest, AutomationListRecorderAndDelayCommands)
{
    CommandResult d = run("setdly 2 4.5");
    ASSERT_EQ(types(d), std::vector<int>{12});
    // The payload is the sender alone. It does not say which delay changed or to what, so that has
    // to be read from the delay table.
    EXPECT_EQ(d.notices[0].payload, be32(kSender));
    EXPECT_EQ(s.getdlyReply(), "ID\tName\tDelay\n1\tProgram delay\t7.5\n2\tStream delay\t4.5");
    EXPECT_TRUE(run("setdly 9 1").notices.empty());
    EXPECT_TRUE(run("setdly 1 soon").notices.empty());
    // Sets all delays to 0 at once and still sends a single notice.
    EXPECT_EQ(types(run("dump")), std::vector<int>{12});
    EXPECT_EQ(s.getdlyReply(), "ID\tName\tDelay\n1\tProgram delay\t0\n2\tStream delay\t0");

    EXPECT_EQ(types(run("autolive")), std::vector<int>{5});
    EXPECT_EQ(split(s.statReply(), '\n')[2], "auto=live Demo automation");
    // The status line ends with this message when there is one. Cleared, it leaves the bare mode
    // to compare.
    s.autoMessage.clear();
    run("autooff");
    EXPECT_EQ(split(s.statReply(), '\n')[2], "auto=off");
    run("halt");
    // The revision is read after the command, so this holds whether or not "halt" changes it.
    EXPECT_EQ(split(s.statReply(), '\n')[0], "ListRev=" + std::to_string(s.listRev) + " Halted");
    run("run");
    EXPECT_EQ(split(s.statReply(), '\n')[0], "ListRev=" + std::to_string(s.listRev) + " Running");

    // segnow: the playing item finishes, the next loaded one starts.
    const uint32_t a = q(0), b = q(1);
    EXPECT_EQ(types(run("segnow")), (std::vector<int>{4, 4, 5}));
    // The item has lost its playing flag but still exists; "segnow" by itself does not remove it.
    EXPECT_EQ(s.item(a)->status, kStarted | kFinished);
    EXPECT_EQ(s.item(b)->status, kPlaying | kStarted);

    const uint32_t rec = s.recorders.at(0);
    CommandResult r = run("recgain " + uid8(rec) + " 0.5");
    ASSERT_EQ(types(r), std::vector<int>{9});
    EXPECT_EQ(r.notices[0].payload, be32(kSender) + be32(rec) + beFloat(0.5f));
    run("initrec " + uid8(rec));
    run("startrec " + uid8(rec));
    EXPECT_EQ(split(split(s.rstatReply(), '\n').at(1), '\t').at(1), std::to_string(kRecRunning));
    // The reply is the new recorder's UID as text, ready to be put into the next command.
    const std::string made = run("newrec").body;
    EXPECT_EQ(s.recorders.size(), 2u);
    EXPECT_EQ(types(run("closerec " + made)), (std::vector<int>{11, 7}));
    EXPECT_EQ(s.recorders.size(), 1u);
    EXPECT_TRUE(run("recgain " + uid8(q(0)) + " 1").notices.empty()); // not a recorder
}

TEST_F(FakeStateTest, ListTimesCountFromTheSeguePointOfThePlayingItem)
{
    auto rows = split(s.listReply(), '\n');
    ASSERT_EQ(rows.size(), s.queue.size() + 1);
    const FakeItem& playing = *s.item(q(0));
    auto first = split(rows[1], '\t');
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first[2], "0"); // in player 0
    EXPECT_EQ(first[3], uid8(q(0)));
    // The position counts from the start of the audio and the play length from SegIn, so the segue
    // point lies at their sum. With SegIn 2, length 180 and position 60, 122 seconds are left.
    const float left = playing.playLength() + playing.metaFloat("SegIn") - playing.position;
    EXPECT_EQ(first[8], formatFloat(left));
    EXPECT_EQ(first[9], "0");
    // The last column is the time from the playing item's segue to the end of each row's item.
    // Lengths of 180 and 200 after it give 0, 180 and 380. It is summed as a float in queue order,
    // since the rounded texts are compared.
    float total = 0.0f;
    std::string stopTime;
    for (size_t i = 2; i < rows.size(); ++i) {
        auto row = split(rows[i], '\t');
        // Row 0 is the header, so row i belongs to queue item i - 1.
        const FakeItem& it = *s.item(q(i - 1));
        if (it.isStop()) {
            EXPECT_EQ(row[5], "stop");
            // A stop adds no time and repeats the total so far. The value is also kept as proof
            // that the loop met a stop at all.
            stopTime = row[9];
        } else {
            total += it.playLength();
        }
        EXPECT_EQ(row[9], formatFloat(total));
    }
    EXPECT_FALSE(stopTime.empty());
}

TEST_F(FakeStateTest, TheClockPlaysTheQueueThrough)
{
    // This reference must not be used after the first advance(), which removes the item.
    FakeItem& playing = *s.item(q(0));
    const uint32_t a = q(0), b = q(1);
    // A quarter second before the segue point, so the half-second step below crosses it.
    playing.position = playing.playLength() + playing.metaFloat("SegIn") - 0.25f;
    const size_t queued = s.queue.size();

    auto notices = s.advance(0.5f, 1);
    std::vector<int> got;
    for (auto& n : notices)
        got.push_back(n.type);
    // a finishes, b starts, a leaves, player 0 loads the next item, then the list changed.
    EXPECT_EQ(got, (std::vector<int>{4, 4, 11, 4, 5}));
    EXPECT_EQ(s.item(a), nullptr);
    EXPECT_EQ(s.item(b)->status, kPlaying | kStarted);
    // Index 2 counts after a has left, so this is the item that stood fourth before.
    EXPECT_EQ(s.players.at(0), q(2));
    EXPECT_EQ(s.queue.size(), queued - 1);

    notices = s.advance(1.0f, 2);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].type, 10);
    // The clock is no client, so the sender is 0. The position is exactly 1.0: the quarter second
    // left over from the step that started b is not credited to it.
    EXPECT_EQ(notices[0].payload, be32(0) + be32(1) + beFloat(1.0f));

    int records = 0;
    std::string vu = s.vuPayload(3, records);
    EXPECT_EQ(records, 2); // the playing player, then the mixer's 8 bus channels under UID 0
    // One byte for the record count, then per record a four-byte UID, a channel count and two
    // bytes per channel: 2 channels make 4 bytes, 8 make 16. The second record therefore starts at
    // offset 10.
    ASSERT_EQ(vu.size(), 1u + 5u + 4u + 5u + 16u);
    EXPECT_EQ(vu[0], 2);
    EXPECT_EQ(vu.substr(1, 4), be32(b));
    EXPECT_EQ(vu[5], 2);
    EXPECT_EQ(vu.substr(10, 4), be32(0));
    EXPECT_EQ(vu[14], 8);
}

TEST(FakeStateFormat, NumbersAndPacketsAsTheWireWantsThem)
{
    EXPECT_EQ(formatFloat(0.5f), "0.5");
    EXPECT_EQ(formatFloat(180.0f), "180");
    EXPECT_EQ(formatFloat(-1.0f), "-1");
    EXPECT_EQ(uid8(0x1a), "0000001a");
    EXPECT_EQ(parseUID("0000001A"), 0x1au);
    // Nine hex digits do not fit in 32 bits.
    EXPECT_FALSE(parseUID("123456789"));
    EXPECT_FALSE(parseUID("12 4"));
    EXPECT_FALSE(parseUID(""));
    // The explicit length 6 is needed because the text starts with a zero byte, which would end a
    // plain C string. The literal is split before "ab" since both are hex digits and would be read
    // into the escape. The type -3 fills one byte, fd, and is not sign-extended into the byte
    // before it.
    EXPECT_EQ(noticePacket(-3, "ab"), std::string("\x00\xfd\x00\x02"
                                                  "ab",
                                                  6));
    // 300 is 0x012c, so a length above 255 needs both bytes, high byte first.
    EXPECT_EQ(noticePacket(1, std::string(300, 'x')).substr(0, 4), std::string("\x00\x01\x01\x2c", 4));
    EXPECT_EQ(beFloat(1.0f), std::string("\x3f\x80\x00\x00", 4));
}

TEST_F(FakeStateTest, TelephoneLines)
{
    // A caller waits in player 4; the lines are registered; "iaxinit" starts them anew with an empty reply.
    const FakeItem* line = s.item(s.players.at(4));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->meta.at("Type"), "iax");
    EXPECT_EQ(line->meta.at("Name"), "Studio Line (5551234)");
    EXPECT_NE(run("stat").body.find("\niaxPhone=Registered"), std::string::npos);
    EXPECT_EQ(run("iaxinit").body, "");
    EXPECT_EQ(s.iaxInits, 1);
    const auto rows = split(s.pstatReply(), '\n');
    ASSERT_EQ(rows.size(), 6u);
    // The tab makes sure the whole first field is 4.
    EXPECT_EQ(rows[5].substr(0, 2), "4\t");
}
