#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qx {

// A lock with an integer condition: lock when the condition has a value, unlock setting a new one.
// Not recursive.
class ConditionLock {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConditionLock(int condition = 0) : m_condition(condition) {}
    ConditionLock(const ConditionLock&) = delete;
    ConditionLock& operator=(const ConditionLock&) = delete;

    void lock();
    void lockWhenCondition(int condition);
    // Gives false (and holds nothing) when the deadline passes first.
    bool lockWhenCondition(int condition, Clock::time_point deadline);
    bool tryLock();
    void unlock();
    void unlockWithCondition(int condition);

    // The condition as last set; meaningful while the lock is held.
    int condition() const { return m_condition; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    int m_condition;
};

} // namespace qx
