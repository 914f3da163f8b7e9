#pragma once

#include "platform/Preferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Empties the preferences store (every test binary has one of its own, in a temporary folder).
inline void clearPreferences()
{
    auto s = qx::Preferences::open();
    s->clear();
    s->sync();
}

// True when the CI run demands every external service (a missing one then fails the test).
inline bool servicesRequired()
{
    return qgetenv("CI") == "true";
}

// Skips the running test for `why` (a QString), or fails it when the CI run demands every service.
#define QX_SKIP_OR_FAIL(why)                                                                                 \
    do {                                                                                                     \
        if (qxtest::servicesRequired())                                                                      \
            FAIL() << (why).toStdString();                                                                   \
        GTEST_SKIP() << (why).toStdString();                                                                 \
    } while (false)

// A server on 127.0.0.1 that accepts connections (the kernel does, from its backlog) and never says
// anything: a connection attempt to it waits for a greeting that does not come.
class SilentServer {
public:
    SilentServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_fd, 4) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~SilentServer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // 0 when it could not listen.
    quint16 port() const { return m_port; }
    int descriptor() const { return m_fd; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

} // namespace qxtest
