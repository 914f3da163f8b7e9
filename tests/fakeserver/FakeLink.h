#pragma once

// The fake qxserver's end of the IAX tunnel: after "iaxstream" a connection carries IAX2 datagrams in
// frames of a 16-bit length (low byte first) and the datagram. The bridge sends each frame's datagram by
// UDP from 127.0.0.1 to an IAX2 end and frames every datagram that end sends back.

#include <atomic>
#include <cstdint>
#include <string>

namespace qxfake {

// Runs until the connection ends, a frame of length 0 comes, or `open` turns false (the caller shuts the
// descriptor down to wake it). `pending` holds tunnel bytes already read with the command. Without a
// target (port 0) the frames are read and dropped.
void runIaxStreamBridge(int fd, std::string pending, uint16_t targetPort, const std::atomic<bool>& open);

} // namespace qxfake
