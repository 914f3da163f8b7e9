// Task items: command blocks, child reaping, the running mark, claims and the clean-up order.

#include "server-modules/taskrun/TaskItem.h"

#include "server-modules/host/TestHost.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <latch>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls about once a millisecond on the calling thread, so the condition may itself do work. It is
// tested before the deadline, so one that already holds succeeds even with a zero limit.
template <typename F> bool waitUntil(F condition, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits for every listed task to finish and lets the host destroy them.
void drainTasks()
{
    // Housekeeping has to run inside the poll, since that is where finished tasks are destroyed. A
    // failed assertion here returns from this helper only, not from the calling test.
    ASSERT_TRUE(waitUntil([] {
        hostHousekeeping();
        return TaskItem::liveCount() == 0;
    }));
}

char* owned(const char* text)
{
    char* t = new char[std::strlen(text) + 1];
    std::strcpy(t, text);
    return t;
}

TEST(ExecuteCommand, RunsEachLineOnceAndCarriesTheUid)
{
    TestHost host;
    host.scriptCommand("a", true, 0x42);
    host.scriptCommand("b", true);
    // The carriage return and the empty last line must yield no command of their own. Line a runs
    // with the task's uid 0x10; its scripted result 0x42 becomes the uid of line b.
    new TaskItem("cmds", ExecuteCommand, owned("a\r\nb\n\n"), 0x10, 0, 0);
    drainTasks();
    auto c = host.commands();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].line, "a");
    EXPECT_EQ(c[0].uid, 0x10u);
    EXPECT_EQ(c[1].line, "b");
    EXPECT_EQ(c[1].uid, 0x42u);
    EXPECT_EQ(c[0].socket, 0);
    EXPECT_EQ(metaClaimCount(0x10), 0);
}

// Two one-shot gates: entered tells the test that the procedure is running, release keeps it
// there. The tests hold this on their stack, so they drain the task before returning.
struct LatchData {
    std::latch entered{1};
    std::latch release{1};
};

void latchProc(TaskItem* task)
{
    auto* d = static_cast<LatchData*>(task->userData);
    d->entered.count_down();
    d->release.wait();
}

TEST(TaskItem, MarksItsItemRunningWhileTheProcedureRunsAndBalancesClaims)
{
    TestHost host;
    int num = -1;
    ASSERT_TRUE(LoadPlayer(&num, "test://", 0));
    // LoadPlayer returns with the slot write-locked, so the UID is set before the unlock. Sharing
    // 0x77 with the task is what ties this player to the running mark.
    pList[num]->UID = 0x77;
    pLocks[num].writeUnlock();

    LatchData data;
    auto* task = new TaskItem("latch", latchProc, &data, 0x77, 0, 1);
    EXPECT_EQ(task->delUID, 1);
    data.entered.wait();
    EXPECT_TRUE(pList[num]->status & status_running);
    // Two claims are held here, against one for uid 0 in the next test; both must be gone after
    // the drain.
    EXPECT_EQ(metaClaimCount(0x77), 2);
    // A housekeeping pass while the procedure is blocked must leave the task listed; its lifetime
    // of 0 does not get it removed.
    hostHousekeeping();
    tMutex.readLock(true);
    EXPECT_EQ(TaskList.size(), 1u);
    EXPECT_EQ(TaskList.front()->lifetime(), 0);
    tMutex.readUnlock();
    data.release.count_down();
    drainTasks();
    EXPECT_FALSE(pList[num]->status & status_running);
    EXPECT_EQ(metaClaimCount(0x77), 0);
}

TEST(TaskItem, UidZeroStoresNoDeletionFlagAndStillBalancesItsThreadClaim)
{
    TestHost host;
    LatchData data;
    auto* task = new TaskItem("zero", latchProc, &data, 0, 0, 1);
    EXPECT_EQ(task->delUID, 0);
    data.entered.wait();
    EXPECT_EQ(metaClaimCount(0), 1);
    data.release.count_down();
    drainTasks();
    EXPECT_EQ(metaClaimCount(0), 0);
}

TEST(TaskItem, ClaimIsGivenBackBeforeTheTaskCanBeDestroyed)
{
    // The host may destroy a task as soon as it is finished. Run housekeeping right when the thread gives
    // its claim back: the task must still be listed then, not already destroyed under the thread.
    TestHost host;
    std::atomic<int> releases{0};
    std::atomic<bool> stillListedAtRelease{false};
    std::atomic<TaskItem*> watched{nullptr};
    setMetaReleaseHook([&](uint32_t uid) {
        TaskItem* t = watched.load();
        // The counter comes last in the test, so only releases of 0x55 with a watched task count,
        // and only the first goes on.
        if (uid != 0x55 || !t || releases.fetch_add(1) != 0)
            return;
        hostHousekeeping();
        tMutex.readLock(true);
        // Only the pointer's value is compared, so the search is valid even if housekeeping has
        // destroyed the task.
        stillListedAtRelease = std::find(TaskList.begin(), TaskList.end(), t) != TaskList.end();
        tMutex.readUnlock();
    });
    LatchData data;
    auto* task = new TaskItem("order", latchProc, &data, 0x55, 0, 0);
    // The procedure is still held at its release latch, so the thread cannot give its claim back
    // before the pointer is stored.
    watched = task;
    data.entered.wait();
    data.release.count_down();
    drainTasks();
    // The hook captures locals by reference, so it is removed before they go out of scope.
    setMetaReleaseHook(nullptr);
    EXPECT_TRUE(stillListedAtRelease.load());
    EXPECT_EQ(metaClaimCount(0x55), 0);
}

pid_t spawnSleeper(const char* seconds)
{
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(seconds), nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0)
        return -1;
    return pid;
}

TEST(WaitPID, NonChildEndsAtOnce)
{
    TestHost host(44100, 512, 1.0); // full 5 s intervals: ending at once must not need one
    // Process 1 is not a child of the test, so there is nothing to wait for.
    auto* r = new WaitPIDRecord{"a", "b", 1};
    const auto t0 = std::chrono::steady_clock::now();
    new TaskItem("wait", WaitPID, r, 0, 0, 0);
    drainTasks();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(WaitPID, ReapsAChildWithinOneShortenedInterval)
{
    TestHost host(44100, 512, 0.1); // 0.5 s intervals
    const pid_t pid = spawnSleeper("0.1");
    ASSERT_GT(pid, 0);
    new TaskItem("wait", WaitPID, new WaitPIDRecord{"a", "b", pid}, 0, 0, 0);
    drainTasks();
    // Reaped: no child of that id is left.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(WaitPID, StopFlagEndsTheWait)
{
    TestHost host(44100, 512, 1.0);
    const pid_t pid = spawnSleeper("30");
    ASSERT_GT(pid, 0);
    auto* task = new TaskItem("wait", WaitPID, new WaitPIDRecord{"a", "b", pid}, 0, 0, 0);
    // The published pid shows that the procedure has begun, so the cancel reaches a wait under
    // way.
    ASSERT_TRUE(waitUntil([task, pid] { return task->pid.load() == uint32_t(pid); }));
    const auto t0 = std::chrono::steady_clock::now();
    task->cancel();
    drainTasks();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(TaskItem, HostCancelsATaskPastItsLifetime)
{
    TestHost host(44100, 512, 1.0);
    const pid_t pid = spawnSleeper("30");
    ASSERT_GT(pid, 0);
    // The lifetime is 1 s and the child sleeps 30 s, while draining gives up after 20 s: only the
    // cancel can let this pass.
    auto* task = new TaskItem("wait", WaitPID, new WaitPIDRecord{"a", "b", pid}, 0, 1, 0);
    ASSERT_TRUE(waitUntil([task] { return task->started.load() != 0; }));
    drainTasks(); // housekeeping cancels it after its 1 s lifetime
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace
