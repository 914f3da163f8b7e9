#pragma once

#include "client/core/database.h"

#include <QString>
#include <QVariantMap>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace qxtest {

// Holds the library's write lock from another connection while it lives, so that every look-up in the
// library waits (up to the settings' db_timeout) until it is let go. Taking the lock waits for whoever
// reads or writes the library at that moment (a window's or the mirror's worker), within a generous limit
// of its own; a hold that could not take it in the end is a failure of the test, and held() says false.
class LibraryHold {
public:
    static constexpr int kTakeWaitMs = 120000; // generous: CI machines may be loaded

    explicit LibraryHold(const QVariantMap& on)
    {
        // The hold's own connection waits for the lock rather than taking a busy library for an error.
        QVariantMap mine = on;
        mine[QStringLiteral("db_timeout")] = QString::number(kTakeWaitMs);
        m_thread = std::thread([this, mine] {
            int step = 0;
            QxBatchStatus status;
            QxLibrary(mine, nullptr)
                .getQueryResults(
                    [&](QxSql& next) {
                        switch (step++) {
                        case 0:
                            next = QxSql(QStringLiteral("BEGIN EXCLUSIVE"));
                            return true;
                        case 1: {
                            std::unique_lock g(m_lock);
                            m_taken = true;
                            m_held = true;
                            m_changed.notify_all();
                            m_changed.wait(g, [this] { return m_release; });
                            next = QxSql(QStringLiteral("COMMIT"));
                            return true;
                        }
                        default:
                            return false;
                        }
                    },
                    &status);
            std::lock_guard g(m_lock);
            if (!m_taken)
                m_error = status.error;
            m_held = true; // also when the lock could not be taken: nobody waits for ever
            m_changed.notify_all();
        });
        std::unique_lock g(m_lock);
        m_changed.wait(g, [this] { return m_held; });
        if (!m_taken)
            ADD_FAILURE() << "the library hold could not take the library's write lock: "
                          << m_error.toStdString();
    }
    ~LibraryHold() { release(); }
    LibraryHold(const LibraryHold&) = delete;
    LibraryHold& operator=(const LibraryHold&) = delete;

    // Whether the hold took the lock (the test has already failed when not).
    bool held()
    {
        std::lock_guard g(m_lock);
        return m_taken;
    }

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
    bool m_held = false, m_taken = false, m_release = false;
    QString m_error;
    std::thread m_thread;
};

} // namespace qxtest
