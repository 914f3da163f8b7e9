// The host services, the player base and the mixer handshake of the test host.

#include "server-modules/host/HostServices.h"
#include "server-modules/host/TestHost.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Writes two hex digits per byte with a bar after every fourth. Twelve bytes become 26 characters,
// and the third group starts at character 18.
std::string hexPayload(const NoticeRecord& n)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < n.payload.size(); ++i) {
        if (i && i % 4 == 0)
            out += "|";
        std::snprintf(b, sizeof b, "%02X", n.payload[i]);
        out += b;
    }
    return out;
}

// An unknown kind gives false and num = -1. A known kind gives true and a player whose slot is
// locked for writing, so even a read that does not wait is refused until the caller unlocks it.
TEST(LoadPlayer, UnknownKindFailsKnownKindFillsASlotWriteHeld)
{
    TestHost host;
    int num = 7;
    EXPECT_FALSE(LoadPlayer(&num, "file:///x.mp3", 0));
    EXPECT_EQ(num, -1);

    ASSERT_TRUE(LoadPlayer(&num, "test://a", 0));
    ASSERT_EQ(num, 0);
    ASSERT_NE(pList[0], nullptr);
    EXPECT_EQ(pList[0]->pNum, 0);
    EXPECT_TRUE(pLocks[0].isWriteHeld());
    EXPECT_FALSE(pLocks[0].readLock(false));
    EXPECT_EQ(PlayList.size(), 1u);
    pLocks[0].writeUnlock();
    EXPECT_TRUE(pLocks[0].readLock(false));
    pLocks[0].readUnlock();
}

// Once all slots are taken the result is still true, because the kind is known, and only num = -1
// tells that there is no player. Callers have to check both.
TEST(LoadPlayer, NoFreePlayerGivesTrueAndMinusOne)
{
    TestHost host;
    for (int n = 0; n < kMaxPlayers; ++n) {
        int num = -1;
        ASSERT_TRUE(LoadPlayer(&num, "test://", 0));
        ASSERT_EQ(num, n);
        pLocks[n].writeUnlock();
    }
    int num = 0;
    EXPECT_TRUE(LoadPlayer(&num, "test://", 0));
    EXPECT_EQ(num, -1);
}

TEST(HostLock, NonWaitingReadPassesByAWriterAndWaitingWriterGetsIn)
{
    Lock lock;
    ASSERT_TRUE(lock.writeLock(true, "test"));
    EXPECT_STREQ(lock.writeOwner(), "test");
    EXPECT_FALSE(lock.readLock(false));
    EXPECT_FALSE(lock.writeLock(false, "other"));
    lock.writeUnlock();

    ASSERT_TRUE(lock.readLock(false));
    // A second read hold joins the first, and the writer has to wait until both are given back.
    ASSERT_TRUE(lock.readLock(true));
    std::atomic<bool> got{false};
    std::thread writer([&] {
        lock.writeLock(true, "writer");
        got = true;
        lock.writeUnlock();
    });
    // The pause gives the writer time to reach the lock. If it starts late, got is still false, so
    // a slow machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    lock.readUnlock();
    lock.readUnlock();
    writer.join();
    EXPECT_TRUE(got.load());
}

// One operation with the notice it must send; what names the case in a failure message.
struct NoticeCase {
    const char* what;
    std::function<void(QxPlayer&)> act;
    uint8_t type;
    std::string payload;
};

// Each payload is sender, player number and value. Number and value have the high byte first, so
// 0.5 reads 3F000000 and -1 reads BF800000. The sender is copied as it lies in memory, so
// 0x0D0C0B0A reads 0A0B0C0D on a little-endian machine.
TEST(PlayerNotice, OperationsSendTheirTwelveByteNotice)
{
    const std::vector<NoticeCase> cases = {
        {"volume", [](QxPlayer& p) { p.volChange(0.5f); }, 1, "0A0B0C0D|00000003|3F000000"},
        {"balance", [](QxPlayer& p) { p.balChange(-1.0f); }, 2, "0A0B0C0D|00000003|BF800000"},
        {"bus", [](QxPlayer& p) { p.busChange(6); }, 3, "0A0B0C0D|00000003|00000006"},
        {"status", [](QxPlayer& p) { p.setStatus(0x12345); }, 4, "0A0B0C0D|00000003|00012345"},
    };
    for (const auto& c : cases) {
        TestHost host;
        TestPlayer player(3, 0.25f);
        setSenderID(0x0D0C0B0A);
        c.act(player);
        // The sender ID outlasts the call, so it is cleared before the next case.
        setSenderID(0);
        auto n = host.notices();
        ASSERT_EQ(n.size(), 1u) << c.what;
        EXPECT_EQ(n[0].type, c.type) << c.what;
        EXPECT_EQ(n[0].client, -1) << c.what;
        EXPECT_EQ(hexPayload(n[0]), c.payload) << c.what;
    }
}

TEST(PlayerContract, BusChangeKeepsCueingInStepStartAndStopReport)
{
    TestHost host;
    TestPlayer player(1, 0.25f);
    // 6 and 4 differ only in the bit of value 2; with it the cueing flag is set, and without it
    // the flag is cleared.
    player.busChange(6);
    EXPECT_TRUE(player.status & status_cueing);
    EXPECT_EQ(player.bus_assignment, 6u);
    player.busChange(4);
    EXPECT_FALSE(player.status & status_cueing);
    host.notices();

    // Both flags are set by hand so that their clearing can be seen: start() takes finished away
    // and stop() takes logged away.
    player.status |= status_finished | status_logged;
    player.start();
    EXPECT_EQ(player.status & (status_playing | status_finished), uint32_t(status_playing));
    auto n = host.notices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].type, 4);
    EXPECT_EQ(n[1].type, 10);
    // Skips sender and player number and compares the last four bytes alone.
    EXPECT_EQ(hexPayload(n[1]).substr(18), "00000000");
    player.stop();
    EXPECT_EQ(player.status & (status_playing | status_logged), 0u);
    EXPECT_EQ(player.segout.load(), -1.0f);
}

TEST(PlayerContract, SetFeedKeepsVolumeOnNegativeAndRecordsFeedBus)
{
    TestHost host;
    TestPlayer player(2, 0.25f);
    player.UID = 0x1234;
    player.feedVolume = 0.7f;
    // A negative volume means "leave it as it is", so 0.7 stays; 0 is a real volume and is stored.
    player.setFeed(2, -1.0f);
    EXPECT_EQ(player.FeedBus, 2u);
    EXPECT_EQ(player.feedVolume, 0.7f);
    EXPECT_EQ(GetMetaData(0x1234, "FeedBus"), "2");
    player.setFeed(0x40000001, 0.0f);
    EXPECT_EQ(player.feedVolume, 0.0f);
    // The metadata holds the whole 32-bit value in decimal: 0x40000001 is 2^30 + 1.
    EXPECT_EQ(GetMetaData(0x1234, "FeedBus"), "1073741825");
    EXPECT_TRUE(host.notices().empty());
}

// A player joins the mixer only after ready(), and the next cycle connects and renders it at once.
// It is on the heap because its destructor, run while the mixer is going, is part of the handshake
// under test.
TEST(HostMixer, HandshakeConnectsRendersBothPassesAndDisconnects)
{
    TestHost host(44100, 64);
    auto* player = new TestPlayer(4, 0.25f);
    player->status |= status_playing;
    player->bus_assignment = bus_main;
    player->secondPassBuses = bus_cue;
    host.runCycles(1);
    EXPECT_EQ(player->connected.load(), 0);
    player->ready();
    host.runCycles(1);
    EXPECT_EQ(player->connected.load(), 1);
    EXPECT_EQ(sourceList[4].connected.load(), player);
    // One cycle renders the player twice, first for Main and then for the Cue bus named in
    // secondPassBuses.
    EXPECT_EQ(player->renders.load(), 2u);
    EXPECT_FLOAT_EQ(TestHost::busSample(2, 0, 10), 0.25f); // Main
    EXPECT_FLOAT_EQ(TestHost::busSample(1, 1, 63), 0.25f); // Cue, second pass
    EXPECT_FLOAT_EQ(TestHost::busSample(0, 0, 0), 0.0f);
    // The time is the start of the latest cycle: the second one starts at 1 * 64, and after two
    // more the fourth starts at 3 * 64 = 192.
    EXPECT_EQ(MasterOutputTime[mtIndex.load()].mSampleTime, 64.0);
    host.runCycles(2);
    EXPECT_EQ(MasterOutputTime[mtIndex.load()].mSampleTime, 192.0);

    // The mixer has to be running before the delete, so that the destructor disconnects from a
    // live one.
    host.startMixer();
    std::thread destroyer([player] { delete player; });
    destroyer.join();
    EXPECT_EQ(sourceList[4].connected.load(), nullptr);
    host.stopMixer();
}

TEST(HostMixer, StoppedMixersHostClearsConnectedItself)
{
    TestHost host(44100, 64);
    auto* player = new TestPlayer(5, 0.25f);
    player->ready();
    // This runs a single cycle on request and leaves no mixer running, so the destructor has to
    // clear the connection alone.
    host.runCycles(1);
    ASSERT_EQ(player->connected.load(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    delete player; // no mixer runs: must not wait for one
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(sourceList[5].connected.load(), nullptr);
}

TEST(HostHousekeeping, DeletesPlayersMarkedDelete)
{
    TestHost host;
    int num = -1;
    ASSERT_TRUE(LoadPlayer(&num, "test://", 0));
    pLocks[num].writeUnlock();
    // An unmarked player must survive housekeeping; only the delete flag, set next, makes it
    // remove the player from both pList and PlayList.
    hostHousekeeping();
    ASSERT_NE(pList[num], nullptr);
    pList[num]->status |= status_delete;
    hostHousekeeping();
    EXPECT_EQ(pList[num], nullptr);
    EXPECT_TRUE(PlayList.empty());
}

TEST(FxWatch, PollSendsNoticeThirteenToTheWatchingClient)
{
    // Answers 0.5 for meter 3 and -1 for other ids, so the order of the values in the notice can
    // be checked.
    struct Unit : WatchedUnit {
        float meterValue(uint32_t id) const override { return id == 3 ? 0.5f : -1.0f; }
    } unit;
    TestHost host;
    const uint32_t ids[] = {3, 7};
    fxWatchObject.registerEntry(&unit, 0x80120003, 9, 2, ids);
    fxWatchObject.poll();
    auto n = host.notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, 13);
    EXPECT_EQ(n[0].client, 9);
    // AID, then the meter count in the first byte of the second group, then one float for each id
    // in the order registered.
    EXPECT_EQ(hexPayload(n[0]), "80120003|02000000|3F000000|BF800000");
    // The entry was registered with the address of a local object, so it is cancelled before that
    // object goes away.
    fxWatchObject.canceAUEntry(&unit);
    fxWatchObject.poll();
    EXPECT_TRUE(host.notices().empty());
}

TEST(HostFraming, PromptEndsTheLastRowAndScriptedCommandsAreRecorded)
{
    TestHost host;
    // The script matches on the command word, so "rows 1" gets this reply. Its last newline is
    // dropped, because the prompt already ends the row.
    host.scriptCommand("rows", true, -1, "a\nb\n");
    EXPECT_EQ(host.command("rows 1"), "a\nb");
    EXPECT_EQ(host.command("nothing"), "unknown command");
    // Only the scripted command is recorded; the unknown one leaves no entry.
    ASSERT_EQ(host.commands().size(), 1u);
    EXPECT_EQ(host.commands()[0].line, "rows 1");
}

} // namespace
