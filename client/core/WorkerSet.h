#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class QString;

namespace qx {

// Runs `work` on the calling thread and catches whatever it throws, so that a worker thread never ends
// the program: the failure goes to the console (a "databaseErr" line naming `what`, the work that
// failed) and false is returned. True when `work` returned.
bool runGuarded(const QString& what, const std::function<void()>& work);

// The threads a window starts (transfer workers, copy look-ups, get-info requests): each runs detached
// from the window's life but is known here, so that quitting stops them and waits for them before the
// session and the mirror go.
class WorkerSet {
public:
    WorkerSet() = default;
    ~WorkerSet();
    WorkerSet(const WorkerSet&) = delete;
    WorkerSet& operator=(const WorkerSet&) = delete;

    // Runs `work` on a new thread; `work` gets the stop flag to look at between steps. What `work` throws
    // is reported as runGuarded() reports it.
    void start(std::function<void(const std::atomic_bool& stop)> work);
    // Waits until none runs; false when the time ran out.
    bool waitIdle(std::chrono::milliseconds timeout);
    // Sets the stop flag and joins every thread. Nothing can be started afterwards.
    void stopAll();
    int running() const;

private:
    void reap(std::unique_lock<std::mutex>& lock);
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::atomic_bool m_stop{false};
    bool m_closed = false;
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    std::list<Worker> m_workers;
};

} // namespace qx
