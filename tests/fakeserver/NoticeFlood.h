#pragma once

// A burst of notices as a busy server sends them: for many players in turn, volume, balance, bus, position,
// status and level notices, every value new. Tests and benchmarks push it through a session and check that
// the mirror ends with the last value of each.

#include "tests/fakeserver/FakeState.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qxfake {

struct NoticeFlood {
    struct Last {
        float volume = 0;
        float balance = 0;
        float position = 0;
        uint32_t bus = 0;
        uint32_t status = 0;
    };

    std::string bytes;      // the packets, one after the other
    std::vector<Last> last; // by player
    int count = 0;          // packets

    // `notices` packets for players 0 .. players-1, whose items are firstUID + player, as from `sender`. The
    // statuses never include playing, so positions stay as set.
    static NoticeFlood make(int notices, int players, uint32_t firstUID, uint32_t sender)
    {
        static const uint32_t statuses[] = {kReady, kReady | kStarted, kReady | kFed, kReady | kWaiting};
        NoticeFlood f;
        f.last.resize(size_t(players));
        for (int i = 0; f.count < notices; ++i) {
            const int player = i % players;
            const int kind = (i / players) % 6;
            const int step = i / (players * 6);
            Last& l = f.last[size_t(player)];
            const std::string head = be32(sender) + be32(uint32_t(player));
            switch (kind) {
            case 0:
                l.volume = float(step % 100) / 100.f;
                f.bytes += noticePacket(1, head + beFloat(l.volume));
                break;
            case 1:
                l.balance = float(step % 200 - 100) / 100.f;
                f.bytes += noticePacket(2, head + beFloat(l.balance));
                break;
            case 2:
                l.bus = uint32_t(step % 16);
                f.bytes += noticePacket(3, head + be32(l.bus));
                break;
            case 3:
                l.position = float(step) / 4.f;
                f.bytes += noticePacket(10, head + beFloat(l.position));
                break;
            case 4:
                l.status = statuses[step % 4];
                f.bytes += noticePacket(4, head + be32(l.status));
                break;
            default: {
                // Levels of two channels for this player's item.
                std::string payload(1, char(1));
                payload += be32(firstUID + uint32_t(player));
                payload += char(2);
                payload += std::string{char(step), char(step >> 8), char(player), char(step + player)};
                f.bytes += noticePacket(8, payload);
                break;
            }
            }
            ++f.count;
        }
        return f;
    }
};

} // namespace qxfake
