#pragma once

// What the window tests stand on: the fake qxserver on loopback, a session and a mirror on that session,
// made and connected the way the program makes and connects them, and one settled state every test begins
// in. Header-only: a test that includes it links the fake (qxfakeserver) and the client core (qxcore).
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "platform/NotificationCenter.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace qxtest {

constexpr int kFakeWait = 30000; // generous: CI machines may be loaded

// `state` with these settings set and those keys taken out of its settings.
inline qxfake::FakeState withSettings(qxfake::FakeState state, const QVariantMap& settings,
                                      const QStringList& without = {})
{
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        state.setSetting(it.key().toStdString(), it.value().toString().toStdString());
    for (const QString& key : without)
        state.settings().erase(key.toStdString());
    return state;
}

// The demo state with these settings set and those keys taken out.
inline qxfake::FakeState demoWithSettings(const QVariantMap& settings, const QStringList& without = {})
{
    return withSettings(qxfake::FakeState::demo(), settings, without);
}

// Connects the session straight to the fake on loopback.
inline bool connectToFake(QxSession& session, const qxfake::FakeServer& server)
{
    return session.connect(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("127.0.0.1"),
                           server.port(), QString());
}

// What a test changes in the start.
struct MirrorStart {
    // Makes the test's windows: after the mirror, before the connection, so that they see its first notices.
    std::function<void()> beforeConnect;
    // What the windows must show as well before the test begins; waited for within the settled state.
    std::function<bool()> ready;
    // Asks for notices as the console does on a connection.
    bool subscribe = true;
};

class FakeMirror {
public:
    std::unique_ptr<qxfake::FakeServer> server;
    std::unique_ptr<QxSession> session;
    std::unique_ptr<ServerImage> image;

    // Starts the fake with `state`, makes the session and the mirror, lets the test make its windows, and
    // connects as the program does: the connection is announced ("consoleConnected", on which the mirror
    // asks for the metadata list) and notices are asked for; the rest of the mirror's first poll cycle
    // follows at once (status, players, recorders, delays). Then waits for the settled state (see
    // settleFirstReplies) and clears what the fake received.
    void start(qxfake::FakeState state = qxfake::FakeState::demo(), const MirrorStart& how = {})
    {
        const bool withSettings = !state.settings().empty();
        ASSERT_TRUE(serve(std::move(state)));
        if (how.beforeConnect)
            how.beforeConnect();
        ASSERT_TRUE(connectToFake(*session, *server));
        qx::NotificationCenter::defaultCenter().post(QStringLiteral("consoleConnected"), QVariant());
        if (how.subscribe) {
            ASSERT_TRUE(subscribe());
        }
        image->checkStat();
        image->checkPlayers();
        image->checkRecorders();
        image->checkDelay();
        ASSERT_NO_FATAL_FAILURE(settleFirstReplies(withSettings, how.ready));
        server->clearReceived();
    }

    // The state every window test begins in: the replies to the first poll cycle (metadata list, status,
    // players, recorders, delays) and to the metadata queries they set off have come in and have been taken
    // in, the settings item is filled (when the state has settings), the mirror's workers are idle, `ready`
    // holds, and the main-thread queue is drained.
    void settleFirstReplies(bool withSettings, const std::function<bool()>& ready = {})
    {
        settle();
        // The settings item is made by the metadata list and filled by its metadata: wait for the latter.
        if (withSettings) {
            ASSERT_TRUE(waitFor(
                [&] {
                    const auto s = image->getServerSettings();
                    return s && !s->isEmpty();
                },
                kFakeWait));
        }
        // The settings' "metaChanged" may still be on its way to the mirror, which then reads the library
        // they name and asks for the status once more. That query and what its reply sets off must be over
        // before a test scripts a status reply of its own, or the mirror's query would take it; and a late
        // status reply would overwrite what a test's own showed in a window opened meanwhile.
        ASSERT_TRUE(image->waitForWorkers(kFakeWait));
        settle(); // "metaChanged" arrives: the library is read
        ASSERT_TRUE(image->waitForWorkers(kFakeWait));
        settle(); // the status query is sent
        settle(); // its reply comes in, and what it queued runs
        if (ready) {
            ASSERT_TRUE(waitFor(ready, kFakeWait));
        }
        ASSERT_TRUE(image->waitForWorkers(kFakeWait));
        settle();
    }

    // Starts the fake with `state` and makes the session and the mirror (its poll timer stopped: the tests
    // take the poll steps themselves), not connected yet. False when the fake cannot listen.
    bool serve(qxfake::FakeState state = qxfake::FakeState::demo())
    {
        server = std::make_unique<qxfake::FakeServer>(std::move(state));
        if (!server->listen())
            return false;
        session = std::make_unique<QxSession>();
        session->setReplyTimeout(std::chrono::seconds(60)); // generous: CI machines may be loaded
        session->setGreetingTimeout(std::chrono::seconds(15));
        image = std::make_unique<ServerImage>();
        image->setSession(session.get());
        image->awakeFromNib();
        image->getSyncTimer()->stop();
        return true;
    }

    // Connects the session to the fake, nothing more; with `subscribe`, asks for notices as well. For the
    // tests of the mirror itself, which take every step of the start themselves.
    bool connectSession(bool subscribe = true)
    {
        if (!connectToFake(*session, *server))
            return false;
        return !subscribe || this->subscribe();
    }

    // Asks for notices as the console does, and waits until the fake counts the subscriber.
    bool subscribe()
    {
        QString reply;
        session->SendString(QStringLiteral("notify"), &reply, 0);
        return server->waitForSubscribers(1, kFakeWait);
    }

    // What was queued for the main thread before now has run, and what that queued in turn (three rounds).
    void drain()
    {
        for (int round = 0; round < 3; ++round)
            EXPECT_TRUE(drainRound(kFakeWait))
                << "the main-thread queue stood still for " << kFakeWait << " ms";
    }

    // Queues a marker for the main thread behind everything queued before it and waits until it has run.
    // The messages before it are delivered one at a time, each a turn of the main thread, so a long
    // backlog on a loaded machine takes as long as the machine gives it: the wait lasts as long as the
    // queue keeps moving, and gives up (false) only when nothing has been delivered for `patienceMs`.
    bool drainRound(int patienceMs)
    {
        static int serial = 0;
        auto& center = qx::NotificationCenter::defaultCenter();
        const QString name = QStringLiteral("fakeMirrorDrain");
        const QString tag = QString::number(++serial);
        bool seen = false;
        // Deliveries show as notifications posted on the main thread; calls delivered there show only as
        // a shorter queue.
        std::atomic<quint64> delivered{0};
        QThread* const mainThread = QCoreApplication::instance()->thread();
        const int token = center.addObserver(nullptr, QString(), {}, [&](const qx::Notification& n) {
            if (QThread::currentThread() != mainThread)
                return;
            ++delivered;
            if (n.name == name && n.value() == tag)
                seen = true;
        });
        session->queueOnMainThreadNotificationName(name, QVariant(), {{QStringLiteral("Value"), tag}}, true);
        while (!seen) {
            const quint64 deliveredBefore = delivered;
            const unsigned queuedBefore = session->getMsgQueueSize();
            const bool moved = waitFor(
                [&] {
                    return seen || delivered != deliveredBefore || session->getMsgQueueSize() != queuedBefore;
                },
                patienceMs);
            if (!moved)
                break;
        }
        center.removeObserver(token);
        QCoreApplication::processEvents();
        return seen;
    }

    // Every reply asked for before now has come, and what it queued for the main thread has run (and what
    // that queued in turn, three rounds deep).
    void settle()
    {
        QString reply;
        session->SendString(QStringLiteral("stat"), &reply, 0);
        drain();
    }

    // Polls the metadata list, the players and the status, and waits until the mirror has taken them in.
    void poll()
    {
        image->checkMetaList();
        image->checkPlayers();
        image->checkStat();
        settle();
        settle();
    }

    // The lines received since the last clear that begin with one of the prefixes, in order.
    std::vector<std::string> linesStartingWith(std::initializer_list<std::string> prefixes) const
    {
        std::vector<std::string> out;
        for (const auto& l : server->received())
            for (const std::string& p : prefixes)
                if (l.line.rfind(p, 0) == 0) {
                    out.push_back(l.line);
                    break;
                }
        return out;
    }

    // How often the line was received since the last clear.
    size_t timesReceived(const std::string& line) const
    {
        size_t n = 0;
        for (const auto& l : server->receivedLines())
            n += l == line;
        return n;
    }

    // Waits, running the event loop, until the line has been received.
    bool waitSent(const std::string& line) const
    {
        return waitFor([&] { return server->waitForLine(line, 0); }, kFakeWait);
    }

    // The mirror, then the session, then the fake.
    void stopMirror()
    {
        image.reset();
        session.reset();
        if (server)
            server->stop();
        server.reset();
    }
};

// A test on the fake with a mirror: clean preferences before, and after it, in this order, the test's windows
// (their workers first), the mirror, the session, the fake and the preferences.
class MirrorTest : public ::testing::Test, protected FakeMirror {
protected:
    void SetUp() override { clearPreferences(); }
    void TearDown() override { stopAll(); }

    // Stops the windows' workers and closes the windows; before the mirror goes.
    virtual void closeWindows() {}

    void stopAll()
    {
        closeWindows();
        stopMirror();
        clearPreferences();
    }
};

} // namespace qxtest
