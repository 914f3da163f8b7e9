#pragma once

// What the tests of the server's telephone lines share (the line and line-manager tests, the modem test
// and the link's call to the lines): the line manager on a UDP port of the loopback address, its orderly
// stop, the server log and the tone measure their checks read.

#include "iax2/Transport.h"
#include "server-modules/host/HostServices.h"
#include "server-modules/host/QxPlayer.h"
#include "server-modules/iaxline/LineManager.h"
#include "server-modules/taskrun/TaskItem.h"
#include "tests/support/PollFor.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

// The line manager opens its lines on a free UDP port of 127.0.0.1; `port` gets that port (0 until it has
// opened). `port` must outlive the manager's start.
inline void serveLinesOnLoopbackUdp(std::atomic<uint16_t>& port)
{
    iaxp_setTransportFactory([&port](int) {
        std::string error;
        auto t = iax2::openUdpTransport(0, error, "127.0.0.1");
        if (t)
            port = t->localAddress().port;
        return t;
    });
}

// Stops the line manager (waiting up to `seconds` for it) and runs the host's housekeeping until every
// task it left has ended.
inline void stopLineManager(double seconds = 30)
{
    pollFor([] { return iaxp_shutdown() == 1; }, seconds);
    pollFor([] {
        hostHousekeeping();
        return TaskItem::liveCount() == 0;
    });
}

// Marks every loaded player for deletion and lets the housekeeping remove them.
inline void removeAllPlayers()
{
    for (int n = 0; n < kMaxPlayers; ++n)
        if (pList[n])
            pList[n]->status.fetch_or(status_delete);
    hostHousekeeping();
}

// No player is loaded in any slot.
inline bool noPlayerLoaded()
{
    for (int n = 0; n < kMaxPlayers; ++n)
        if (pList[n])
            return false;
    return true;
}

// The server log holds `line` as a whole line.
inline bool serverLogHas(const std::string& line)
{
    for (auto& l : ServerLoger.lines())
        if (l == line)
            return true;
    return false;
}

// The server log's lines that begin with `prefix`.
inline int serverLogCount(const std::string& prefix)
{
    int n = 0;
    for (auto& l : ServerLoger.lines())
        n += l.rfind(prefix, 0) == 0;
    return n;
}

// Energy of one frequency in a block (Goertzel), relative to the block's.
inline double toneShare(const std::vector<float>& s, double frequency, double rate)
{
    const double k = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0, energy = 0;
    for (float x : s) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(x) * x;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return energy > 0 ? power / (energy * s.size() / 2) : 0;
}

} // namespace qxtest
