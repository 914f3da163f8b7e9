// The threads a window starts: what one throws ends neither the program nor the set.
#include "client/core/WorkerSet.h"
#include "tests/support/NotificationRecorder.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>

// Runs three failing tasks in turn on one shared set, each throwing a different kind of value, and
// compares the recorded console text with the expected message; a normal task then goes through
// the same set.
TEST(WorkerSet, AWorkerThatThrowsIsReportedAndTheOthersGoOn)
{
    qxtest::NotificationRecorder console(QStringLiteral("databaseErr"));
    const struct {
        std::function<void()> fail;
        const char* said;
    } cases[] = {
        {[] { throw std::runtime_error("no rows today"); }, "a background task failed: no rows today"},
        {[] { throw std::bad_alloc(); }, "a background task failed: out of memory"},
        {[] { throw 42; }, "a background task failed: an unknown error"},
    };
    qx::WorkerSet workers;
    for (const auto& c : cases) {
        console.clear();
        // The task holds c by reference, which works because cases outlives the loop and the wait
        // below comes before the next case.
        workers.start([&c](const std::atomic_bool&) { c.fail(); });
        ASSERT_TRUE(workers.waitIdle(std::chrono::seconds(10)));
        // Comparing the whole list means a missing, repeated or extra message fails too, not just
        // wrong wording.
        EXPECT_EQ(console.takeObjectTexts(), QStringList{QString::fromLatin1(c.said)});
    }
    // The set still runs work, and stops as before.
    std::atomic_bool ran{false};
    workers.start([&](const std::atomic_bool&) { ran = true; });
    ASSERT_TRUE(workers.waitIdle(std::chrono::seconds(10)));
    EXPECT_TRUE(ran);
    // Three throwing tasks and one normal one have gone through by now, so a count left raised by
    // a throw would show here.
    EXPECT_EQ(workers.running(), 0);
    workers.stopAll();
}
