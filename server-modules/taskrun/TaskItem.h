#pragma once

// A task item runs one procedure on a detached thread of its own. While it runs it is in the host's task
// list, holds a claim on its item's metadata record and marks the item running in the play list. It is
// cancelled by a stop flag that every wait of a procedure checks; a guard runs the clean-up exactly once,
// however the procedure ends.

#include "server-modules/host/HostServices.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class TaskItem : public HostTask {
public:
    using Procedure = void (*)(TaskItem* task);

    // Throws std::system_error when no thread can be made; nothing of the task is left then (the user data
    // stays the caller's).
    TaskItem(const char* taskName, Procedure proc, void* data, uint32_t uid, int lifetime, uint8_t deleteUid);
    ~TaskItem() override;
    TaskItem(const TaskItem&) = delete;
    TaskItem& operator=(const TaskItem&) = delete;

    void AddSelf();
    static void CallProcInThread(TaskItem* task);
    void taskCleanUp();
    // Releases one read hold of a host lock; for procedures that hold one where they may be stopped.
    static void UnlockAdvancedReadLock(Lock* lock);

    // Cancellation: sets the stop flag and wakes the task's wait.
    void cancel() override;
    bool stopRequested() const { return m_stop.load(std::memory_order_acquire); }
    // Waits `seconds` of host time; false when the task was stopped before or during the wait.
    bool waitFor(double seconds);

    // Tasks made and not yet destroyed.
    static int liveCount();

    bool isFinished() const override { return finished.load(std::memory_order_acquire) != 0; }
    int lifetime() const override { return timeOut; }
    double startedAt() const override { return double(started); }

    uint32_t UID;
    std::string name;
    void* userData;
    Procedure Proc;
    std::atomic<uint8_t> finished{0};
    std::thread::id thread;
    std::atomic<int64_t> started{0};
    int32_t timeOut;
    uint8_t delUID;
    std::atomic<uint32_t> pid{0};

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cleanedUp{false};
    std::mutex m_waitMutex;
    std::condition_variable m_waitCond;
    friend class TaskCleanUpGuard;
};

// Procedures.

// userData: a NUL-terminated text (new char[]) that the procedure frees; one command per line.
void ExecuteCommand(TaskItem* task);

// userData: a WaitPIDRecord (new) that the procedure frees once the child has ended or is no child.
struct WaitPIDRecord {
    std::string first;
    std::string second;
    pid_t pid;
};
void WaitPID(TaskItem* task);
