#pragma once

#include "client/core/database.h"

#include <QString>
#include <QVariantMap>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qxtest {

// Holds the library's write lock from another connection while it lives, so that every look-up in the
// library waits (up to the settings' db_timeout) until it is let go.
class LibraryHold {
public:
    explicit LibraryHold(const QVariantMap& on)
    {
        m_thread = std::thread([this, on] {
            int step = 0;
            QxLibrary(on, nullptr).getQueryResults([&](QxSql& next) {
                switch (step++) {
                case 0:
                    next = QxSql(QStringLiteral("BEGIN EXCLUSIVE"));
                    return true;
                case 1: {
                    std::unique_lock g(m_lock);
                    m_held = true;
                    m_changed.notify_all();
                    m_changed.wait(g, [this] { return m_release; });
                    next = QxSql(QStringLiteral("COMMIT"));
                    return true;
                }
                default:
                    return false;
                }
            });
            std::lock_guard g(m_lock);
            m_held = true; // also when the library could not be reached: nobody waits for ever
            m_changed.notify_all();
        });
        std::unique_lock g(m_lock);
        m_changed.wait(g, [this] { return m_held; });
    }
    ~LibraryHold() { release(); }
    void release()
    {
        {
            std::lock_guard g(m_lock);
            m_release = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false, m_release = false;
    std::thread m_thread;
};

} // namespace qxtest
