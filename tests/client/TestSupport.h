#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

namespace qxtest {

// Runs the event loop until `done` holds or the time runs out; gives `done()` at the end.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(1);
    }
    return true;
}

// True when the CI run demands every external service (a missing one then fails the test).
inline bool servicesRequired()
{
    return qgetenv("CI") == "true";
}

} // namespace qxtest
