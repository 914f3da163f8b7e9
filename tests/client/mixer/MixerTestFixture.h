#pragma once

// The mixer's tests on the fake qxserver: a session and a mirror connected to it, the players polled.
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/FakeMirror.h"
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

class MirrorFixture : public ::testing::Test, protected qxtest::FakeMirror {
protected:
    void TearDown() override { stopAll(); }
    virtual void beforeStop() {}

    void stopAll()
    {
        beforeStop();
        stopMirror();
        clearPreferences();
    }

    void start(qxfake::FakeState state = qxfake::FakeState::demo())
    {
        clearPreferences();
        ASSERT_TRUE(serve(std::move(state)));
        ASSERT_TRUE(connectSession());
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
};

} // namespace qxmixertest
