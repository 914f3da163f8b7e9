#pragma once

// The mixer's tests on the fake qxserver: a session and a mirror connected to it, the players polled.
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace qxmixertest {

using namespace std::chrono_literals;
constexpr int kWait = 20000; // generous: CI machines may be loaded

// The mirror's own poll lines and the session's source declarations, which tests of commands leave out.
inline bool isPollOrSender(const std::string& line)
{
    static const char* const polls[] = {"stat", "pstat", "metalist", "rstat", "getdly", "list", "notify",
                                        "dumpmeta ", "sender ", "vuon", "vuoff", "dumpout"};
    for (const char* p : polls) {
        const std::string w(p);
        if (line == w || (w.back() == ' ' && line.rfind(w, 0) == 0))
            return true;
    }
    return false;
}

inline void clearPreferences()
{
    auto s = qx::Preferences::open();
    s->clear();
    s->sync();
}

class MirrorFixture : public ::testing::Test {
protected:
    void TearDown() override { stopAll(); }
    virtual void beforeStop() {}

    void stopAll()
    {
        beforeStop();
        image.reset();
        session.reset();
        if (server)
            server->stop();
        server.reset();
        clearPreferences();
    }

    void start(qxfake::FakeState state = qxfake::FakeState::demo())
    {
        clearPreferences();
        server = std::make_unique<qxfake::FakeServer>(std::move(state));
        ASSERT_TRUE(server->listen());
        session = std::make_unique<QxSession>();
        session->setReplyTimeout(60s);
        session->setGreetingTimeout(15s);
        image = std::make_unique<ServerImage>();
        image->setSession(session.get());
        image->awakeFromNib();
        image->getSyncTimer()->stop();
        ASSERT_TRUE(session->connect("127.0.0.1", server->port(), "127.0.0.1", server->port(), QString()));
        // Notices, as the console asks for them.
        session->SendString(QStringLiteral("notify\n"), nullptr, 0);
        ASSERT_TRUE(server->waitForSubscribers(1, kWait));
        poll();
        server->clearReceived();
    }

    // Polls the players, the metadata and the state, and waits until the mirror has taken them in.
    void poll()
    {
        image->checkMetaList();
        image->checkPlayers();
        image->checkStat();
        settle();
        settle();
    }

    // Every reply asked for before now has come, and what it queued for the main thread has run.
    void settle()
    {
        QString reply;
        session->SendString("stat", &reply, 0);
        static int serial = 0;
        for (int round = 0; round < 3; ++round) {
            const QString tag = QString::number(++serial);
            bool seen = false;
            const int token = qx::NotificationCenter::defaultCenter().addObserver(
                nullptr, "mixerTestDrain", {}, [&](const qx::Notification& n) { seen = seen || n.value() == tag; });
            session->queueOnMainThreadNotificationName("mixerTestDrain", QVariant(), {{"Value", tag}}, true);
            EXPECT_TRUE(qxtest::waitFor([&] { return seen; }, kWait));
            qx::NotificationCenter::defaultCenter().removeObserver(token);
            QCoreApplication::processEvents();
        }
    }

    // Sets a player's item fields on the fake and polls them into the mirror.
    template <class Fn> void changePlayers(Fn&& fn)
    {
        server->withState(std::forward<Fn>(fn));
        poll();
        server->clearReceived();
    }

    // The lines received since the last clear, texts only.
    std::vector<std::string> lines() const { return server->receivedLines(); }
    bool received(const std::string& line, int timeoutMs = kWait) const { return server->waitForLine(line, timeoutMs); }

    std::unique_ptr<qxfake::FakeServer> server;
    std::unique_ptr<QxSession> session;
    std::unique_ptr<ServerImage> image;
};

} // namespace qxmixertest
