#include "server-modules/taskrun/TaskItem.h"

#include "server-modules/host/QxPlayer.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/wait.h>

// Runs the task's clean-up once when the thread body leaves, also when the procedure ends early.
class TaskCleanUpGuard {
public:
    explicit TaskCleanUpGuard(TaskItem* task) : m_task(task) {}
    ~TaskCleanUpGuard()
    {
        // Nothing of the task may be touched after taskCleanUp: the host may free it at once.
        if (!m_task->m_cleanedUp.exchange(true))
            m_task->taskCleanUp();
    }
    TaskCleanUpGuard(const TaskCleanUpGuard&) = delete;
    TaskCleanUpGuard& operator=(const TaskCleanUpGuard&) = delete;

private:
    TaskItem* m_task;
};

namespace {
std::atomic<int> g_liveTasks{0};
}

int TaskItem::liveCount()
{
    return g_liveTasks.load();
}

TaskItem::TaskItem(const char* taskName, Procedure proc, void* data, uint32_t uid, int lifetime,
                   uint8_t deleteUid)
    : UID(uid), name(taskName ? taskName : ""), userData(data), Proc(proc), timeOut(lifetime), delUID(0)
{
    g_liveTasks.fetch_add(1);
    if (UID != 0) {
        registerMetaUser(UID);
        delUID = deleteUid;
    }
    // Nothing of the task is touched here once the thread runs: it may finish and be destroyed at once.
    try {
        std::thread(&TaskItem::CallProcInThread, this).detach();
    } catch (...) {
        // No thread (task limits, memory): the claim and the count go back, and the caller sees the error
        // with nothing left of the task.
        if (UID != 0)
            deleteMetaRecord(UID);
        g_liveTasks.fetch_sub(1);
        throw;
    }
}

TaskItem::~TaskItem()
{
    // The host holds the task list's lock while it destroys tasks.
    TaskList.erase(std::remove(TaskList.begin(), TaskList.end(), static_cast<HostTask*>(this)),
                   TaskList.end());
    if (UID != 0)
        deleteMetaRecord(UID);
    g_liveTasks.fetch_sub(1);
}

void TaskItem::AddSelf()
{
    tMutex.writeLock(true, "TaskItem::AddSelf");
    started.store(int64_t(std::time(nullptr)));
    TaskList.push_front(this);
    tMutex.writeUnlock();
}

namespace {
void markRunning(uint32_t uid, bool running)
{
    lMutex.readLock(true);
    int index = -1;
    if (getListPos(uid, &index) && PlayList[size_t(index)]) {
        QxPlayer* p = PlayList[size_t(index)];
        if (running)
            p->status.fetch_or(status_running);
        else
            p->status.fetch_and(~uint32_t(status_running));
    }
    lMutex.readUnlock();
}
} // namespace

void TaskItem::CallProcInThread(TaskItem* task)
{
    task->thread = std::this_thread::get_id();
    registerMetaUser(task->UID);
    task->AddSelf();
    TaskCleanUpGuard guard(task);
    const uint32_t uid = task->UID;
    markRunning(uid, true);
    if (task->Proc && !task->stopRequested())
        task->Proc(task);
    markRunning(uid, false);
}

void TaskItem::taskCleanUp()
{
    // Give the claim back while the task is still ours; `finished` is the last access, after which the
    // host may destroy the task.
    deleteMetaRecord(UID);
    finished.store(1, std::memory_order_release);
}

void TaskItem::UnlockAdvancedReadLock(Lock* lock)
{
    if (lock)
        lock->readUnlock();
}

void TaskItem::cancel()
{
    {
        std::lock_guard<std::mutex> g(m_waitMutex);
        m_stop.store(true, std::memory_order_release);
    }
    m_waitCond.notify_all();
}

bool TaskItem::waitFor(double seconds)
{
    std::unique_lock<std::mutex> g(m_waitMutex);
    m_waitCond.wait_for(g, hostInterval(seconds), [this] { return stopRequested(); });
    return !stopRequested();
}

void ExecuteCommand(TaskItem* task)
{
    char* text = static_cast<char*>(task->userData);
    task->userData = nullptr;
    if (!text)
        return;
    std::string block(text);
    delete[] text;
    std::replace(block.begin(), block.end(), '\r', '\n');
    uint32_t uid = task->UID;
    uint32_t context = 0;
    size_t start = 0;
    while (start <= block.size() && !task->stopRequested()) {
        size_t end = block.find('\n', start);
        if (end == std::string::npos)
            end = block.size();
        if (end > start) {
            const std::string line = block.substr(start, end - start);
            processCommand(0, line.c_str(), &uid, &context, 1, nullptr);
        }
        start = end + 1;
    }
}

void WaitPID(TaskItem* task)
{
    auto* record = static_cast<WaitPIDRecord*>(task->userData);
    if (!record)
        return;
    task->pid.store(uint32_t(record->pid));
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(record->pid, &status, WNOHANG);
        if (r == 0) {
            if (!task->waitFor(5.0))
                break;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        break;
    }
    // Ended, no child, or the task was stopped: the record is done with. A stopped wait leaves the child
    // to the host's reaper.
    task->userData = nullptr;
    delete record;
}
