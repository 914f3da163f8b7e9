/*
 * Keeps the lock as a flag, m_held, with m_mutex taken only while the flag is tested or changed.
 * Lockers sleep on m_changed until the flag, and the condition if one was asked for, suits them.
 * Both unlocks clear the flag and wake them.
 */
#include "platform/ConditionLock.h"

namespace qx {

void ConditionLock::lock()
{
    std::unique_lock guard(m_mutex);
    m_changed.wait(guard, [this] { return !m_held; });
    m_held = true;
}

void ConditionLock::lockWhenCondition(int condition)
{
    std::unique_lock guard(m_mutex);
    m_changed.wait(guard, [&] { return !m_held && m_condition == condition; });
    m_held = true;
}

bool ConditionLock::lockWhenCondition(int condition, Clock::time_point deadline)
{
    std::unique_lock guard(m_mutex);
    if (!m_changed.wait_until(guard, deadline, [&] { return !m_held && m_condition == condition; }))
        return false;
    m_held = true;
    return true;
}

bool ConditionLock::tryLock()
{
    std::lock_guard guard(m_mutex);
    if (m_held)
        return false;
    m_held = true;
    return true;
}

void ConditionLock::unlock()
{
    {
        std::lock_guard guard(m_mutex);
        m_held = false;
    }
    // Waiters may want different conditions, so waking just one could pick a thread that cannot
    // proceed and leave the matching one asleep.
    m_changed.notify_all();
}

void ConditionLock::unlockWithCondition(int condition)
{
    {
        std::lock_guard guard(m_mutex);
        m_held = false;
        m_condition = condition;
    }
    m_changed.notify_all();
}

} // namespace qx
