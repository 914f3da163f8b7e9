#pragma once

// The reply of "cue": three fields separated by "=", an ignored first one, the new item's uid in
// hexadecimal and the player's number in decimal ("cue=0000002a=3").

#include <QString>
#include <optional>

struct CueReply {
    quint32 uid = 0;
    int player = -1;
    bool operator==(const CueReply&) const = default;
};

// The uid and player of a reply, each field read whole (a uid of at most eight hexadecimal digits, a player
// of decimal digits that fits an int); none for anything else, so that a reply carrying more than those
// digits can never become part of a command.
std::optional<CueReply> parseCueReply(const QString& reply);
