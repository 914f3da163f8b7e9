// The platform layer: notification delivery and observer lifetime, the condition lock, identity
// numbers and the lock discipline checks.
#include "platform/ConditionLock.h"
#include "platform/IdentityRegistry.h"
#include "platform/LockDiscipline.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace std::chrono_literals;

// An empty object filter matches posts for any object and an empty name matches every name. The
// post for object 8 thus reaches "any" and "all" but not "seven", and the expected list also fixes
// delivery in order of registration.
TEST(NotificationCenter, ObserversFilterByNameAndObject)
{
    qx::NotificationCenter center;
    QObject owner;
    QStringList seen;
    center.addObserver(&owner, "listChanged", {},
                       [&](const qx::Notification& n) { seen << "any:" + n.value().toString(); });
    center.addObserver(&owner, "listChanged", 7u,
                       [&](const qx::Notification& n) { seen << "seven:" + n.value().toString(); });
    center.addObserver(&owner, QString(), {}, [&](const qx::Notification& n) { seen << "all:" + n.name; });
    center.post("listChanged", 7u, {{"Value", "a"}});
    center.post("listChanged", 8u, {{"Value", "b"}});
    center.post("other");
    EXPECT_EQ(seen,
              (QStringList{"any:a", "seven:a", "all:listChanged", "any:b", "all:listChanged", "all:other"}));
}

// The center outlives the owner here. The second post must neither call the lambda nor leave an
// entry behind, although nobody removed the observer explicitly.
TEST(NotificationCenter, ObserversGoWithTheirOwner)
{
    qx::NotificationCenter center;
    int calls = 0;
    {
        QObject owner;
        center.addObserver(&owner, "tick", {}, [&](const qx::Notification&) { ++calls; });
        center.post("tick");
    }
    center.post("tick");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(center.observerCount(), 0);
}

// The owner is on the heap so that the test can choose the moment of its destruction: in the
// middle of a callback on another thread.
TEST(NotificationCenter, RemovalWaitsForACallbackRunningElsewhere)
{
    qx::NotificationCenter center;
    auto* owner = new QObject;
    std::atomic<bool> inside{false}, finished{false};
    center.addObserver(owner, "slow", {}, [&](const qx::Notification&) {
        inside = true;
        // Keeps the callback running long enough for the delete below to begin while it is still
        // inside.
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    std::thread poster([&] { center.post("slow"); });
    // Without this wait the owner could be gone before the post, and the callback would never run.
    while (!inside)
        std::this_thread::yield();
    delete owner; // must not return while the callback still runs
    EXPECT_TRUE(finished);
    poster.join();
}

// Removal waits for callbacks running on other threads, but one made from inside the callback
// itself must not wait, or it would wait for its own end.
TEST(NotificationCenter, ACallbackMayRemoveItself)
{
    qx::NotificationCenter center;
    int token = 0, calls = 0;
    // With no owner, only removeObserver ends this observer. The token is captured by reference
    // because it is assigned after the lambda is made, yet before the first post.
    token = center.addObserver(nullptr, "once", {}, [&](const qx::Notification&) {
        ++calls;
        center.removeObserver(token);
    });
    center.post("once");
    center.post("once");
    EXPECT_EQ(calls, 1);
}

TEST(ConditionLock, WaitsForTheConditionAndTimesOut)
{
    qx::ConditionLock lock(0);
    // Nobody sets condition 1 yet, so the deadline passes. A false result leaves the lock free,
    // which the setter's lock() below relies on.
    EXPECT_FALSE(lock.lockWhenCondition(1, qx::ConditionLock::Clock::now() + 50ms));
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        lock.lock();
        lock.unlockWithCondition(1);
    });
    // Success returns with the lock held, so the condition can be read without a race and tryLock
    // fails even on this same thread. The 10 s are only a ceiling.
    EXPECT_TRUE(lock.lockWhenCondition(1, qx::ConditionLock::Clock::now() + 10s));
    EXPECT_EQ(lock.condition(), 1);
    EXPECT_FALSE(lock.tryLock());
    lock.unlock();
    setter.join();
}

// The objects stay alive in the vector while numbers are handed out, so each insert into the set
// must be new.
TEST(IdentityRegistry, NumbersAreUniqueNonZeroAndReleased)
{
    std::set<quint32> seen;
    std::vector<std::unique_ptr<QObject>> objects;
    for (int i = 0; i < 100; ++i) {
        objects.push_back(std::make_unique<QObject>());
        quint32 id = qx::identityOf(objects.back().get());
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(seen.insert(id).second);
        EXPECT_EQ(qx::identityOf(objects.back().get()), id); // stable
        EXPECT_EQ(qx::IdentityRegistry::objectFor(id), objects.back().get());
    }
    quint32 first = qx::identityOf(objects.front().get());
    objects.front().reset();
    EXPECT_EQ(qx::IdentityRegistry::objectFor(first), nullptr);
    // This object may or may not land at a freed address; either way it must not inherit the old
    // number.
    QObject fresh;
    EXPECT_NE(qx::identityOf(&fresh), first); // not reused at once
    EXPECT_EQ(qx::identityOf(nullptr), 0u);
}

// The first call is still queued when its target dies. The second serves as a marker queued behind
// it: once it has run, a total of 10 shows that the first was dropped, where 11 would mean that it
// ran.
TEST(MainThread, CallsForDeadTargetsAreDropped)
{
    auto* target = new QObject;
    int calls = 0;
    qx::performOnMainThread(target, [&] { ++calls; });
    delete target;
    QObject alive;
    qx::performOnMainThread(&alive, [&] { calls += 10; });
    qxtest::waitFor([&] { return calls >= 10; }, 2000);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 10);
}

// The lock discipline exists in debug builds only; elsewhere its checks compile away.
#define QX_SKIP_UNLESS_LOCK_DISCIPLINE()                                                              \
    if (!qx::LockDiscipline::kEnforced)                                                               \
    GTEST_SKIP() << "the lock discipline is checked in debug builds only"

// EXPECT_DEATH runs its block in a child process, so the lock marked as acquired there is never
// held in this one and the second block starts clean.
TEST(LockDisciplineDeathTest, WaitingForAReplyUnderTheMirrorLockStops)
{
    QX_SKIP_UNLESS_LOCK_DISCIPLINE();
    EXPECT_DEATH(
        {
            qx::LockDiscipline::acquired("mirror");
            qx::LockDiscipline::aboutToWaitForReply("stat");
        },
        "waiting for a server reply while holding");
    EXPECT_DEATH(
        {
            qx::LockDiscipline::acquired("mirror");
            qx::LockDiscipline::acquired("mirror");
        },
        "taken twice");
}

// This one runs in the test process itself, so the release is needed both for the wait to pass and
// to leave nothing held for later tests.
TEST(LockDiscipline, BalancedUseIsQuiet)
{
    QX_SKIP_UNLESS_LOCK_DISCIPLINE();
    qx::LockDiscipline::acquired("mirror");
    EXPECT_EQ(qx::LockDiscipline::held(), 1);
    qx::LockDiscipline::released("mirror");
    qx::LockDiscipline::aboutToWaitForReply("stat");
    EXPECT_EQ(qx::LockDiscipline::held(), 0);
}
