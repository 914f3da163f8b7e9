/*
 * Runs each task on its own thread inside an exception guard and keeps an entry for it until the
 * thread is joined. A finishing task marks its entry done under the lock and wakes waiters; later
 * starts and waits join and erase such entries. Stopping closes the set first, so no entry is
 * added while the remaining threads are joined.
 */
#include "client/core/WorkerSet.h"

#include "platform/NotificationCenter.h"

#include <QString>
#include <exception>
#include <new>

namespace qx {

bool runGuarded(const QString& what, const std::function<void()>& work)
{
    QString why;
    try {
        work();
        return true;
    } catch (const std::bad_alloc&) {
        why = QStringLiteral("out of memory");
    } catch (const std::exception& e) {
        why = QString::fromLocal8Bit(e.what());
    } catch (...) {
        why = QStringLiteral("an unknown error");
    }
    // Reporting must not throw in turn: a second failure is dropped.
    try {
        NotificationCenter::defaultCenter().post(QStringLiteral("databaseErr"),
                                                 QVariant(QStringLiteral("%1 failed: %2").arg(what, why)));
    } catch (...) {
    }
    return false;
}

// WorkerSet -------------------------------------------------------------------------------------------------

WorkerSet::~WorkerSet()
{
    stopAll();
}

void WorkerSet::start(std::function<void(const std::atomic_bool& stop)> work)
{
    std::unique_lock g(m_lock);
    if (m_closed)
        return;
    reap(g);
    m_workers.emplace_back();
    Worker* w = &m_workers.back();
    // The lock is still held, so even a task that ends at once cannot set `done` before its thread
    // handle is stored for reap() to join.
    w->thread = std::thread([this, w, work = std::move(work)] {
        runGuarded(QStringLiteral("a background task"), [&] { work(m_stop); });
        std::lock_guard done(m_lock);
        w->done = true;
        m_changed.notify_all();
    });
}

void WorkerSet::reap(std::unique_lock<std::mutex>&)
{
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->done) {
            // Joining under the lock cannot deadlock: a worker seen as done has already released
            // it and takes it no more.
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

bool WorkerSet::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock g(m_lock);
    const bool idle = m_changed.wait_for(g, timeout, [this] {
        for (const Worker& w : m_workers)
            if (!w.done)
                return false;
        return true;
    });
    // After a timeout too, the workers that did finish are joined here.
    reap(g);
    return idle;
}

void WorkerSet::stopAll()
{
    std::list<Worker> workers;
    {
        std::lock_guard g(m_lock);
        m_closed = true;
        m_stop = true;
    }
    // Joined without the lock: a finishing worker takes it to say so.
    for (;;) {
        std::thread t;
        {
            std::lock_guard g(m_lock);
            if (m_workers.empty())
                break;
            t = std::move(m_workers.front().thread);
            // Spliced, not erased: the node keeps its address, and its worker still writes `done`
            // there until joined.
            workers.splice(workers.end(), m_workers, m_workers.begin());
        }
        if (t.joinable())
            t.join();
    }
}

int WorkerSet::running() const
{
    std::lock_guard g(m_lock);
    int n = 0;
    for (const Worker& w : m_workers)
        if (!w.done)
            ++n;
    return n;
}

} // namespace qx
