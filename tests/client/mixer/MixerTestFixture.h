#pragma once

// The mixer's tests on the fake qxserver: a session and a mirror connected to it, the players polled.
#include "tests/support/FakeMirror.h"

#include <gtest/gtest.h>

namespace qxmixertest {

using namespace std::chrono_literals;
using qxtest::clearPreferences;
constexpr int kWait = 20000; // generous: CI machines may be loaded

// The mirror's own poll lines and the session's source declarations, which tests of commands leave out.
inline bool isPollOrSender(const std::string& line)
{
    static const char* const polls[] = {"stat",   "pstat",     "metalist", "rstat", "getdly", "list",
                                        "notify", "dumpmeta ", "sender ",  "vuon",  "vuoff",  "dumpout"};
    for (const char* p : polls) {
        const std::string w(p);
        if (line == w || (w.back() == ' ' && line.rfind(w, 0) == 0))
            return true;
    }
    return false;
}

class MirrorFixture : public qxtest::MirrorTest {
protected:
    // The test's surfaces, strips and windows go (before the mirror).
    virtual void beforeStop() {}
    void closeWindows() override { beforeStop(); }

    // Sets a player's item fields on the fake and polls them into the mirror.
    template <class Fn> void changePlayers(Fn&& fn)
    {
        server->withState(std::forward<Fn>(fn));
        poll();
        server->clearReceived();
    }

    // The lines received since the last clear, texts only.
    std::vector<std::string> lines() const { return server->receivedLines(); }
    bool received(const std::string& line, int timeoutMs = kWait) const
    {
        return server->waitForLine(line, timeoutMs);
    }
};

} // namespace qxmixertest
