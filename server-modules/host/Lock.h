#pragma once

// The host's read/write lock. A reader that must not wait (the render thread) takes the lock with one
// atomic compare-exchange and passes by when a writer holds it; command threads may wait. Waiting is done
// by the waiters alone: releasing a read hold is a single atomic step, so the render thread never enters
// the kernel or a mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Lock {
public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Takes a read hold. Without wait: true only when the hold was taken at once (no writer). With wait:
    // waits for any writer to finish; always true.
    bool readLock(bool wait);
    void readUnlock();

    // Takes the write hold, waiting for readers and writers to leave; owner names the holder for
    // diagnostics. Without wait: true only when the lock was free.
    bool writeLock(bool wait, const char* owner);
    void writeUnlock();

    // The holder named by the last writeLock while the write hold is taken, else null.
    const char* writeOwner() const { return m_owner.load(std::memory_order_relaxed); }
    bool isWriteHeld() const { return m_state.load(std::memory_order_relaxed) < 0; }

private:
    void waitTurn();

    // Number of read holds, or -1 while written.
    std::atomic<int32_t> m_state{0};
    std::atomic<uint32_t> m_writersWaiting{0};
    std::atomic<const char*> m_owner{nullptr};
    std::mutex m_waitMutex;
    std::condition_variable m_waitCond;
};
