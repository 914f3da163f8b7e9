#include "server-modules/host/Lock.h"

#include <chrono>

bool Lock::readLock(bool wait)
{
    int32_t s = m_state.load(std::memory_order_relaxed);
    if (!wait)
        return s >= 0 && m_state.compare_exchange_strong(s, s + 1, std::memory_order_acquire);
    for (;;) {
        s = m_state.load(std::memory_order_relaxed);
        // A waiting reader lets a waiting writer go first, so that a stream of readers cannot starve it.
        if (s >= 0 && m_writersWaiting.load(std::memory_order_relaxed) == 0 &&
            m_state.compare_exchange_weak(s, s + 1, std::memory_order_acquire))
            return true;
        waitTurn();
    }
}

void Lock::readUnlock()
{
    m_state.fetch_sub(1, std::memory_order_release);
}

bool Lock::writeLock(bool wait, const char* owner)
{
    int32_t expected = 0;
    if (m_state.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
        m_owner.store(owner, std::memory_order_relaxed);
        return true;
    }
    if (!wait)
        return false;
    m_writersWaiting.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        expected = 0;
        if (m_state.compare_exchange_weak(expected, -1, std::memory_order_acquire))
            break;
        waitTurn();
    }
    m_writersWaiting.fetch_sub(1, std::memory_order_relaxed);
    m_owner.store(owner, std::memory_order_relaxed);
    return true;
}

void Lock::writeUnlock()
{
    m_owner.store(nullptr, std::memory_order_relaxed);
    m_state.store(0, std::memory_order_release);
    {
        std::lock_guard<std::mutex> g(m_waitMutex);
    }
    m_waitCond.notify_all();
}

void Lock::waitTurn()
{
    // Readers leave without a wake-up (they may be on the render thread), so a waiter also looks again
    // after a short interval.
    std::unique_lock<std::mutex> g(m_waitMutex);
    m_waitCond.wait_for(g, std::chrono::microseconds(200));
}
