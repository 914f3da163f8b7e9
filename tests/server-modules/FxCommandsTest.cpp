// The effects editor's commands over real chains, read back the way the editor splits the replies:
// the unit list, slots, parameters, presets, value strings, file list; notices; chain files.

#include "server-modules/unithost/FxCommands.h"

#include "ChainSupport.h"
#include "server-modules/host/TestHost.h"
#include "server-modules/taskrun/TaskItem.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <unistd.h>

using namespace chaintest;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kUid = 0x12345678;

std::string hex8(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// AID of a slot of the item's chain on a bus.
std::string aid(int bus, int slot)
{
    return hex8((kUid & 0xF00FFFFF) | uint32_t(bus) << 20 | uint32_t(slot) << 24);
}

// Each test gets a stereo chain on bus 0 and a mono chain on bus 1, both owned by kUid, and a
// folder of its own for chain files. Commands go through the host as text, and the tests then
// check the reply, the chain objects and the queued notices against each other.
class FxCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerFakeUnit();
        registerFxCommands();
        stereo.reset(new AUManager(&source, 0, &SineSource::render, floatFormat(44100, 2), 512));
        mono.reset(new AUManager(&source, 1, &SineSource::render, floatFormat(44100, 1), 512));
        registerChainOwner(kUid, 0, stereo.get());
        registerChainOwner(kUid, 1, mono.get());
        // Process id and test name together keep test processes that run side by side out of each
        // other's files.
        dir = fs::temp_directory_path() / ("qxfx-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        // This entry is what points the file commands at the test's folder; fxls later reports the
        // same path.
        SetMetaData(0, "file_fx_dir", dir.string());
        // Reading the notices also empties the queue, so whatever the setup caused is dropped and
        // a test counts only its own.
        host.notices();
    }
    void TearDown() override
    {
        unregisterChainOwner(stereo.get());
        unregisterChainOwner(mono.get());
        // The cue pointer is global and may still point at one of these chains, which die with the
        // fixture; the next test must not find it.
        cueInsertPtr.store(nullptr);
        fs::remove_all(dir);
    }

    // The command takes the slot before the bus, the reverse of this function's arguments. The
    // reply is empty on success and "failed" when the chain refuses the unit. Sent without subtype
    // and maker, the same command empties the slot.
    std::string insert(int bus, int slot, const char* uri)
    {
        const UnitEntry u = unitFor(uri);
        return host.command("fxinsert " + hex8(kUid) + " " + std::to_string(slot) + " " +
                            std::to_string(bus) + " " + u.subtype + " " + u.mfg + "\n");
    }

    // Members are destroyed in reverse order, so the chains go before the source they pull from
    // and before the host.
    TestHost host;
    SineSource source;
    std::unique_ptr<AUManager> stereo, mono;
    fs::path dir;
};

TEST_F(FxCommands, UnitListGivesOneEntryPerUnitAfterTheHeader)
{
    const auto lines = splitLines(host.command("fxlist"));
    const auto units = installedUnits();
    ASSERT_EQ(lines.size(), units.size() + 1);
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto f = splitTabs(lines[i]);
        ASSERT_EQ(f.size(), 3u) << lines[i];
        EXPECT_EQ(f[0], units[i - 1].subtype);
        EXPECT_EQ(f[1], units[i - 1].mfg);
        EXPECT_EQ(f[2], units[i - 1].name);
    }
}

TEST_F(FxCommands, SlotsReplyHasCueLineHeaderAndEightRows)
{
    auto lines = splitLines(host.command("fxslots " + hex8(kUid) + " 0\n"));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "cue=0");
    for (int s = 0; s < 8; ++s) {
        const auto f = splitTabs(lines[size_t(2 + s)]);
        ASSERT_EQ(f.size(), 6u);
        EXPECT_EQ(f[0], std::to_string(s));
        EXPECT_EQ(f[1], "0");
    }
    EXPECT_EQ(host.command("fxslots 99999999 0"), ""); // no such chain: nothing to apply
}

TEST_F(FxCommands, ChangesSendNoticeFourteenAndCueNoticeFifteen)
{
    EXPECT_EQ(insert(0, 1, kLeslie), "");
    auto n = host.notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, 14);
    EXPECT_EQ(n[0].client, -1);
    // The first four bytes are skipped; then come the UID and the bus, four bytes each with the
    // high byte first. Byte 7 is thus the UID's low byte, 0x78, and byte 11 the bus number.
    EXPECT_EQ(std::vector<uint8_t>(n[0].payload.begin() + 4, n[0].payload.end()),
              (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}));
    EXPECT_EQ(splitTabs(splitLines(host.command("fxslots " + hex8(kUid) + " 0"))[3])[5], "MDA Leslie");

    EXPECT_EQ(insert(1, 0, kLeslie), "failed"); // stereo into the mono chain
    // Drops anything the refused insert may have queued, so that the count below covers the cue
    // command alone.
    host.notices();

    host.command("fxcue " + hex8(kUid) + " 1\n");
    n = host.notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, 15);
    EXPECT_EQ(n[0].payload[7], 0x78);
    EXPECT_EQ(n[0].payload[11], 1);
    EXPECT_EQ(splitLines(host.command("fxslots " + hex8(kUid) + " 1"))[0], "cue=1");
    EXPECT_EQ(splitLines(host.command("fxslots " + hex8(kUid) + " 0"))[0], "cue=0");
    // Without arguments the command clears the cue: the notice carries eight zero bytes for UID
    // and bus, and the global pointer becomes null.
    host.command("fxcue\n");
    n = host.notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, 15);
    EXPECT_EQ(std::vector<uint8_t>(n[0].payload.begin() + 4, n[0].payload.end()), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(cueInsertPtr.load(), nullptr);
}

TEST_F(FxCommands, ParameterPresetAndValueStringRepliesSplitExactly)
{
    insert(0, 2, kLeslie);
    const auto params = splitLines(host.command("fxparam " + aid(0, 2) + "\n"));
    const size_t count = stereo->slots[2].au->parameters().size();
    // One header line comes before the parameters, and likewise before the presets, where four
    // lines mean three presets.
    ASSERT_EQ(params.size(), count + 1);
    for (size_t i = 1; i < params.size(); ++i)
        EXPECT_EQ(splitTabs(params[i]).size(), 10u) << params[i];

    const auto presets = splitLines(host.command("fxpreset " + aid(0, 2)));
    ASSERT_EQ(presets.size(), 4u);
    EXPECT_EQ(splitTabs(presets[1])[1], "Default");

    // Runs of spaces and tabs between the arguments count as one separator. Parameter 0 has named
    // values, while parameter 1 has none and answers with an empty reply.
    EXPECT_EQ(host.command("fxvalstr " + aid(0, 2) + "  0"), "Stop\nSlow\nFast");
    EXPECT_EQ(host.command("fxvalstr " + aid(0, 2) + " \t   0\n"), "Stop\nSlow\nFast");
    EXPECT_EQ(host.command("fxvalstr " + aid(0, 2) + " 1"), "");

    host.notices();
    // The revision is read before the change because setting one parameter must raise it by
    // exactly one.
    const uint32_t rev = stereo->slots[2].rev.load();
    host.command("fxparam " + aid(0, 2) + " 0 2");
    EXPECT_EQ(stereo->getParam(2, 0), 2.0f);
    EXPECT_EQ(stereo->slots[2].rev.load(), rev + 1);
    host.command("fxpreset " + aid(0, 2) + " 2");
    // Preset 2 moves parameter 0 from 2 to 1, which shows that the preset was applied over the
    // value set by hand. The two changes queue one notice each.
    EXPECT_EQ(stereo->getParam(2, 0), 1.0f);
    EXPECT_EQ(host.notices().size(), 2u);

    host.command("fxbypass " + aid(0, 2) + " 1");
    EXPECT_EQ(stereo->slots[2].bypass, 1);
}

TEST_F(FxCommands, WatchStartsMeterNoticesForItsClientAndStops)
{
    insert(0, 0, kLimiter);
    host.notices();
    host.command("fxwatch " + aid(0, 0));
    EXPECT_EQ(fxWatchObject.entryCount(), 1);
    // The test calls poll() itself, so one call gives exactly one notice and no timing is
    // involved.
    fxWatchObject.poll();
    const auto n = host.notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, 13);
    EXPECT_EQ(n[0].payload[4], 1); // the attenuation meter
    // Without an AID the command ends the watch, which leaves no entry to poll.
    host.command("fxwatch");
    EXPECT_EQ(fxWatchObject.entryCount(), 0);
}

TEST_F(FxCommands, FileListHasTheFolderTheNamesAndAnEmptyLine)
{
    // b.fx is created first, so the order in the reply cannot simply follow creation.
    std::ofstream(dir / "b.fx") << "qxfx 1\n";
    std::ofstream(dir / "a.fx") << "qxfx 1\n";
    const auto lines = splitLines(host.command("fxls"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], dir.string() + "/");
    EXPECT_EQ(lines[1], "a.fx");
    EXPECT_EQ(lines[2], "b.fx");
    // The reply keeps an empty line after the last name. With no chain files left, the folder line
    // and this empty line remain, hence the count of two at the end.
    EXPECT_EQ(lines[3], "");
    fs::remove(dir / "a.fx");
    fs::remove(dir / "b.fx");
    EXPECT_EQ(splitLines(host.command("fxls")).size(), 2u);
}

TEST_F(FxCommands, SaveAndLoadRestoreUnitsValuesAndBypass)
{
    // Units sit in both chains with gaps between them, so the file has to keep the bus and slot of
    // each one. The values 0, 0.125 and -12.5 are exact in binary and can be compared with ==
    // after the trip through text.
    insert(0, 0, kLeslie);
    insert(0, 3, kLimiter);
    insert(1, 1, kAmp);
    host.command("fxparam " + aid(0, 0) + " 0 0");
    host.command("fxparam " + aid(0, 0) + " 3 0.125");
    host.command("fxparam " + aid(1, 1) + " 0 -12.5");
    host.command("fxbypass " + aid(1, 1) + " 1");
    EXPECT_EQ(host.command("fxsave " + hex8(kUid) + " show.fx"), "");
    ASSERT_TRUE(fs::exists(dir / "show.fx"));
    const std::string before0 = stereo->list(), before1 = mono->list();

    // The saved slots are emptied first; otherwise the checks after the load would pass even if
    // the file were never applied.
    for (int s : {0, 3})
        host.command("fxinsert " + hex8(kUid) + " " + std::to_string(s) + " 0");
    host.command("fxinsert " + hex8(kUid) + " 1 1");
    insert(0, 5, kAmp); // not in the file: emptied by the load
    ASSERT_EQ(stereo->slots[0].au, nullptr);

    // config names a file but no item, so lastuid has to come first to choose whose chains are
    // loaded.
    host.command("lastuid " + hex8(kUid) + "\n");
    EXPECT_EQ(host.command("config " + dir.string() + "/show.fx"), "");
    ASSERT_NE(stereo->slots[0].au, nullptr);
    EXPECT_EQ(stereo->slots[0].au->uri(), kLeslie);
    EXPECT_EQ(stereo->slots[3].au->uri(), kLimiter);
    EXPECT_EQ(stereo->slots[5].au, nullptr);
    EXPECT_EQ(mono->slots[1].au->uri(), kAmp);
    EXPECT_EQ(stereo->getParam(0, 0), 0.0f);
    EXPECT_EQ(stereo->getParam(0, 3), 0.125f);
    EXPECT_EQ(mono->getParam(1, 0), -12.5f);
    EXPECT_EQ(mono->slots[1].bypass, 1);
    EXPECT_EQ(stereo->slots[0].bypass, 0);
    // Same units and bypass as saved (revisions moved on).
    auto strip = [](const std::string& list) {
        std::string out;
        for (const auto& l : splitLines(list))
            if (!l.empty()) {
                auto f = splitTabs(l);
                out += f[0] + f[2] + f[3] + f[4] + f[5] + ";";
            }
        return out;
    };
    EXPECT_EQ(strip(stereo->list()), strip(before0));
    EXPECT_EQ(strip(mono->list()), strip(before1));
}

TEST_F(FxCommands, NamesOutsideTheEffectFolderAreRefused)
{
    insert(0, 0, kAmp);
    fs::create_directories(dir / "sub");
    // Both targets really exist, so these names are refused for where they lead and not because a
    // file is missing.
    std::ofstream(dir / "sub" / "x") << "qxfx 1\n";
    std::ofstream(dir.parent_path() / "x") << "qxfx 1\n";
    host.command("lastuid " + hex8(kUid));
    for (const std::string& name : {std::string("../x"), std::string("sub/x"), std::string("/etc/passwd"),
                                    dir.string() + "/../x", std::string("..")}) {
        EXPECT_EQ(host.command("config " + name).substr(0, 6), "error:") << name;
        // The unit must survive each refusal: a load may empty slots only once the file has been
        // accepted.
        EXPECT_NE(stereo->slots[0].au, nullptr) << name;
        EXPECT_EQ(host.command("fxsave " + hex8(kUid) + " " + name).substr(0, 6), "error:") << name;
    }
    // This file lies beside the test folder, so TearDown would not remove it.
    fs::remove(dir.parent_path() / "x");
    EXPECT_EQ(host.command("config missing.fx").substr(0, 6), "error:");
    EXPECT_NE(stereo->slots[0].au, nullptr);
}

TEST_F(FxCommands, ChainFileLoadsAsATask)
{
    insert(1, 0, kAmp);
    host.command("fxparam " + aid(1, 0) + " 0 3");
    host.command("fxsave " + hex8(kUid) + " task.fx");
    host.command("fxinsert " + hex8(kUid) + " 0 1");
    ASSERT_EQ(mono->slots[0].au, nullptr);
    new TaskItem("task.fx", fxLoadConfigFromTask, nullptr, kUid, 0, 0);
    // The task's end shows only in the live count, so the loop runs housekeeping and watches that
    // number. The deadline turns a task that never ends into a failed assertion rather than a
    // hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TaskItem::liveCount() > 0 && std::chrono::steady_clock::now() < end) {
        hostHousekeeping();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(TaskItem::liveCount(), 0);
    ASSERT_NE(mono->slots[0].au, nullptr);
    EXPECT_EQ(mono->getParam(0, 0), 3.0f);
}

TEST_F(FxCommands, PlayerChainsAreFoundByItemUidAndByPlayerForm)
{
    int num = -1;
    ASSERT_TRUE(LoadPlayer(&num, "test://", 0));
    auto* player = static_cast<TestPlayer*>(pList[num]);
    player->UID = 0xABC00001;
    std::unique_ptr<AUManager> feed(
        new AUManager(player, 1, &SineSource::render, floatFormat(44100, 1), 512));
    player->chains[1] = feed.get();
    // LoadPlayer returns with the slot's lock held for writing, so UID and chain are set before
    // anyone else can read the player.
    pLocks[num].writeUnlock();

    const UnitEntry amp = unitFor(kAmp);
    host.command("fxinsert abc00001 4 1 " + amp.subtype + " " + amp.mfg);
    ASSERT_NE(feed->slots[4].au, nullptr);
    // The player form is the top bit plus the player number, so player 0 is "80000000". It reaches
    // the same chain as the item's UID.
    const std::string playerForm = hex8(0x80000000u | uint32_t(num));
    EXPECT_EQ(splitTabs(splitLines(host.command("fxslots " + playerForm + " 1"))[6])[3], amp.subtype);
    EXPECT_EQ(host.command("fxslots " + playerForm + " 0"), ""); // the player has no chain there
    // An AID keeps the UID's bits 0-19 and 28-31.
    host.command("fxparam " + hex8((0xABC00001u & 0xF00FFFFF) | 1u << 20 | 4u << 24) + " 0 -6");
    EXPECT_EQ(feed->getParam(4, 0), -6.0f);
    // The player outlives feed, which is destroyed at the end of this test, so the pointer is
    // taken back first.
    player->chains[1] = nullptr;
}

// A fixed-seed corpus of malformed commands and chain files: every one ends in a reply or a refusal,
// never a crash, and the chains keep their eight slots.
TEST_F(FxCommands, RandomCorpusOfCommandsAndChainFiles)
{
    // The fixed seed repeats the sequence from run to run, so a failing line can be found again.
    std::mt19937 rng(20261216);
    // Valid words are mixed with values at or past a limit: slot 8 and AID slot 9 where slots end
    // at 7, 4294967296 which is one more than 32 bits hold, and 1e40 which is too large for a
    // float.
    const std::vector<std::string> words = {
        "fxlist",  "fxslots", "fxinsert", "fxbypass", "fxcue",   "fxparam",  "fxpreset", "fxvalstr",
        "fxwatch", "fxls",    "fxsave",   "config",   "lastuid", hex8(kUid), aid(0, 0),  aid(1, 3),
        aid(0, 9), "0",       "1",        "7",        "8",       "255",      "-1",       "4294967296",
        "nan",     "inf",     "1e40",     "0.5",      "gain",    "QxFk",     "\t",       "  ",
        "..",      "/",       "x.fx",     "\x01",     "\xff",    "ffffffff", "80000003", "slot",
        "param",   "bypass",  "qxfx"};
    const UnitEntry amp = unitFor(kAmp);
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    for (int i = 0; i < 3000; ++i) {
        std::string line = pick(words);
        const int n = int(rng() % 7);
        // About one word in five is joined to the text before it without a space, which gives
        // broken names and numbers too.
        for (int k = 0; k < n; ++k)
            line += (rng() % 5 ? " " : "") + pick(words);
        // Random words seldom form a valid insert, so about one line in ten is built as one. Slots
        // 0-7 on buses 0 and 1 exist, while slots 8 and 9 and bus 2 do not.
        if (rng() % 10 == 0)
            line = "fxinsert " + hex8(kUid) + " " + std::to_string(rng() % 10) + " " +
                   std::to_string(rng() % 3) + " " + amp.subtype + " " + amp.mfg;
        // Fresh values for every line keep a random lastuid from steering the lines after it.
        uint32_t uid = kUid, context = 0;
        bool ok = false;
        processCommand(0, line.c_str(), &uid, &context, 1, &ok);
    }
    const std::vector<std::string> fileWords = {"qxfx 1", "slot", "param", "bypass", "0",     "1",
                                                "7",      "8",    "99",    kAmp,     kLeslie, "urn:none",
                                                "-0.5",   "1e39", "abc",   "\r",     "#"};
    for (int i = 0; i < 300; ++i) {
        // Three texts in four start with the header, so most of them get as far as the line parser
        // and the rest test its absence.
        std::string text = rng() % 4 ? "qxfx 1\n" : "";
        const int lines = int(rng() % 8);
        for (int l = 0; l < lines; ++l) {
            const int n = 1 + int(rng() % 6);
            for (int k = 0; k < n; ++k)
                text += pick(fileWords) + (rng() % 6 ? " " : "");
            text += "\n";
        }
        loadChainText(kUid, text);
    }
    // The chains must still list in full, and the stereo one must still render with whatever units
    // the corpus left in it.
    EXPECT_EQ(splitLines(stereo->list()).size(), 9u);
    EXPECT_EQ(splitLines(mono->list()).size(), 9u);
    Buffers b(2, 512);
    EXPECT_EQ(renderChain(stereo.get(), &source, b, 512, 0), noErr);
}

} // namespace
