#pragma once

// The IAX tunnel on the server's control port: a TCP connection that the server turns into a carrier of
// IAX2 datagrams after the command "iaxstream", and the relay between it and the IAX2 engine's UDP port.
//
// Tunnel frames (both directions after "[session begin]"): the datagram's length as 16 bits, low byte
// first, then the datagram unchanged. A length of 0 ends the tunnel.
//
// The relay listens on 127.0.0.1 only and takes datagrams only from the engine's own port, so nothing else
// on the machine can put frames into the server's control port or hear the programme. It buffers at most
// one datagram in each direction and drops instead of queueing.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace qxlink {

// Finds the server's prompt "\nqxs>" in a byte stream read in pieces of at most 32 bytes; the last 4 bytes
// of a window that does not hold it are kept, so a prompt split over two reads is still found.
class PromptScanner {
public:
    static constexpr size_t kWindow = 32;
    // Room for the next read (at least 1 byte).
    size_t room() const { return kWindow - m_size; }
    char* tail() { return m_window + m_size; }
    // Takes n bytes just read into tail(); true once the prompt has been seen.
    bool took(size_t n);

private:
    char m_window[kWindow] = {};
    size_t m_size = 0;
};

// Cuts tunnel frames out of a TCP byte stream.
class TunnelFrameReader {
public:
    enum class Result { NeedMore, Frame, End };
    // Consumes bytes from data (advancing *used); Frame when a whole datagram is in payload()/length().
    Result feed(const uint8_t* data, size_t size, size_t* used);
    const uint8_t* payload() const { return m_buf + 2; }
    size_t length() const { return m_length; }
    void next() { m_have = 0; m_length = 0; }

private:
    uint8_t m_buf[2 + 65535];
    size_t m_have = 0;
    size_t m_length = 0;
};

struct TunnelSockets {
    int tcp = -1;
    int udp = -1;
    uint16_t relayPort = 0;
};

// Opens the tunnel: a UDP socket on 127.0.0.1 for the engine, a TCP connection to the server (at most
// timeoutMs), the prompt (at most timeoutMs), "iaxstream\n" and the 15 bytes "[session begin]". False with
// `why` set and both sockets closed on any failure.
bool openIAXTunnel(const sockaddr_in& server, TunnelSockets& out, std::string* why, int timeoutMs = 5000);

// The relay thread between the engine's UDP port and the tunnel.
class IAXRelay {
public:
    IAXRelay() = default;
    ~IAXRelay(); // stops and joins
    IAXRelay(const IAXRelay&) = delete;
    IAXRelay& operator=(const IAXRelay&) = delete;

    // Starts relaying between the sockets (taken over) and the engine at 127.0.0.1:enginePort; `ended` runs
    // on the relay thread when the relay ends by itself (the text says why).
    bool start(TunnelSockets sockets, uint16_t enginePort, std::function<void(const std::string&)> ended);
    // Ends the relay and joins it. With drainMs, datagrams the engine has already sent (a hang-up) still go
    // out first, for at most that long.
    void stop(int drainMs = 0);
    bool running() const { return m_running.load(); }
    uint16_t relayPort() const { return m_sockets.relayPort; }

    // What the relay dropped: datagrams from another sender, oversized datagrams, datagrams that came while
    // one was still being written to the tunnel.
    uint64_t droppedForeign() const { return m_droppedForeign.load(); }
    uint64_t droppedOversized() const { return m_droppedOversized.load(); }
    uint64_t droppedBusy() const { return m_droppedBusy.load(); }

private:
    void run();
    void finish(const std::string& why);

    TunnelSockets m_sockets;
    sockaddr_in m_engine{};
    int m_wake = -1; // eventfd
    std::atomic<bool> m_running{false};
    std::atomic<int> m_drainMs{-1}; // >= 0: a stop with draining was asked for
    std::thread m_thread;
    std::function<void(const std::string&)> m_ended;
    std::atomic<uint64_t> m_droppedForeign{0};
    std::atomic<uint64_t> m_droppedOversized{0};
    std::atomic<uint64_t> m_droppedBusy{0};
    uint8_t m_toTcp[2 + 65535 + 1]; // the frame being written to the tunnel
};

} // namespace qxlink
