/*
 * Gets a control connection to the server switched over to carrying datagrams, then moves them
 * between that TCP stream and a loopback UDP socket. openIAXTunnel does the blocking handshake
 * under deadlines and fills a TunnelSockets, which IAXRelay::start takes over and hands to one
 * thread. That thread loops in poll, framing datagrams towards the server and cutting frames back
 * into datagrams with TunnelFrameReader. It ends by itself through finish, or when stop sets the
 * drain time and wakes it. The descriptors are closed only after the join, so the thread can use
 * them without a lock.
 */
#include "client/link/IAXTunnel.h"

#include "audio/AudioSession.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qxlink {

namespace {

// The sizes leave out the terminating zero, which is not on the wire: 5 bytes for the prompt.
constexpr char kPrompt[] = "\nqxs>";
constexpr size_t kPromptSize = sizeof kPrompt - 1;
constexpr char kBegin[] = "[session begin]";
constexpr size_t kBeginSize = sizeof kBegin - 1;
constexpr size_t kMaxDatagram = 65535;
// A draining relay ends once no datagram has come for this long and all it took is written (or at the
// drain's deadline): a datagram the engine has sent may reach the relay's socket some time after the
// send returned, when the machine is busy.
constexpr int kDrainQuietMs = 50;

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // Resetting to -1 makes a second close harmless, so stop can run again from start and from the
    // destructor.
    fd = -1;
}

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Not below 0, because poll takes a negative timeout as "wait for ever".
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // The time left is worked out anew each round, so signals cannot stretch the wait. With
        // the deadline passed, poll still checks once without waiting.
        const int r = ::poll(&p, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 && (p.revents & events);
    }
}

// Reads up to n bytes before the deadline; 0 on end of stream, -1 on error or time-out.
ssize_t readSome(int fd, char* data, size_t n, std::chrono::steady_clock::time_point deadline)
{
    if (!waitFor(fd, POLLIN, deadline))
        return -1;
    for (;;) {
        const ssize_t r = ::recv(fd, data, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // The sockets are non-blocking, so a read may find nothing even after poll reported data;
        // it then waits again under the same deadline.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLIN, deadline))
                return -1;
            continue;
        }
        return r;
    }
}

bool writeAll(int fd, const char* data, size_t n, std::chrono::steady_clock::time_point deadline)
{
    while (n > 0) {
        if (!waitFor(fd, POLLOUT, deadline))
            return false;
        // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE could
        // end the process.
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

bool PromptScanner::took(size_t n)
{
    m_size += n;
    if (m_size >= kPromptSize) {
        // Searches the kept bytes together with the new ones: "ab\nq" is too short to search, and
        // once "xs>" follows, the 7 bytes match at i = 2.
        for (size_t i = 0; i + kPromptSize <= m_size; ++i)
            if (std::memcmp(m_window + i, kPrompt, kPromptSize) == 0)
                return true;
    }
    if (m_size == kWindow || m_size >= kPromptSize) {
        // At most 4 bytes stay after a miss, so room() is at least 28 for the next read and never
        // 0, which recv would answer like an end of stream.
        const size_t keep = std::min<size_t>(m_size, kPromptSize - 1);
        std::memmove(m_window, m_window + m_size - keep, keep);
        m_size = keep;
    }
    return false;
}

// m_have counts the length bytes and the payload together, so a frame may be split anywhere, even
// between its two length bytes. After Frame the caller must call next() before feeding again, else
// the same frame is returned once more with nothing consumed.
TunnelFrameReader::Result TunnelFrameReader::feed(const uint8_t* data, size_t size, size_t* used)
{
    size_t i = 0;
    while (i < size) {
        if (m_have < 2) {
            m_buf[m_have++] = data[i++];
            if (m_have == 2) {
                m_length = size_t(m_buf[0]) | (size_t(m_buf[1]) << 8);
                if (m_length == 0) {
                    *used = i;
                    return Result::End;
                }
            }
            continue;
        }
        // For length 3 with "ab" arriving first, want is 3 and take 2; the next call wants 1 and
        // completes the frame. Bytes after the frame are left to the caller through *used.
        const size_t want = 2 + m_length - m_have;
        const size_t take = std::min(want, size - i);
        std::memcpy(m_buf + m_have, data + i, take);
        m_have += take;
        i += take;
        if (m_have == 2 + m_length) {
            *used = i;
            return Result::Frame;
        }
    }
    *used = i;
    return Result::NeedMore;
}

bool openIAXTunnel(const sockaddr_in& server, TunnelSockets& out, std::string* why, int timeoutMs)
{
    auto fail = [&](const std::string& text) {
        closeFd(out.tcp);
        closeFd(out.udp);
        out.relayPort = 0;
        if (why)
            *why = text;
        return false;
    };
    // Descriptors already in `out` are forgotten here, not closed, so it must come in without open
    // sockets.
    out = {};
    out.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (out.udp < 0)
        return fail("no relay socket");
    const int sndbuf = 65536;
    ::setsockopt(out.udp, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    // The port stays 0, so the system picks a free one; getsockname then tells which.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    if (::bind(out.udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(out.udp, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return fail("the relay socket cannot be bound");
    out.relayPort = ntohs(local.sin_port);

    out.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (out.tcp < 0)
        return fail("no tunnel socket");
    const int tcpbuf = 65538;
    ::setsockopt(out.tcp, SOL_SOCKET, SO_SNDBUF, &tcpbuf, sizeof tcpbuf);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (::connect(out.tcp, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        if (errno != EINPROGRESS)
            return fail(std::string("the server cannot be reached: ") + std::strerror(errno));
        // A non-blocking connect becomes writable when the attempt is over, whether it worked or
        // not; SO_ERROR holds the outcome.
        if (!waitFor(out.tcp, POLLOUT, deadline))
            return fail("the server did not answer in time");
        int err = 0;
        socklen_t el = sizeof err;
        ::getsockopt(out.tcp, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err != 0)
            return fail(std::string("the server cannot be reached: ") + std::strerror(err));
    }

    // A fresh budget, shared by the prompt, the command and the reply. With 5000 ms the whole
    // opening can thus take about 10 s.
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    PromptScanner scanner;
    for (;;) {
        const ssize_t n = readSome(out.tcp, scanner.tail(), scanner.room(), deadline);
        if (n == 0)
            return fail("the server closed the connection before its prompt");
        if (n < 0)
            return fail("no prompt from the server");
        if (scanner.took(size_t(n)))
            break;
    }
    if (!writeAll(out.tcp, "iaxstream\n", 10, deadline))
        return fail("the tunnel command could not be sent");
    char begin[kBeginSize];
    size_t have = 0;
    // Asks for no more than the 15 bytes, so frames that follow at once stay in the socket for the
    // relay.
    while (have < kBeginSize) {
        const ssize_t n = readSome(out.tcp, begin + have, kBeginSize - have, deadline);
        if (n <= 0)
            return fail("the server did not begin the tunnel");
        have += size_t(n);
    }
    if (std::memcmp(begin, kBegin, kBeginSize) != 0)
        return fail("the server refused the tunnel: " + std::string(begin, kBeginSize));
    return true;
}

IAXRelay::~IAXRelay()
{
    // A std::thread destroyed while still joinable would terminate the process.
    stop();
}

bool IAXRelay::start(TunnelSockets sockets, uint16_t enginePort, std::function<void(const std::string&)> ended)
{
    // Ends an earlier relay first. As this joins the relay thread, neither start nor stop may be
    // called from `ended`, which runs on that thread.
    stop();
    m_sockets = sockets;
    m_engine = {};
    m_engine.sin_family = AF_INET;
    m_engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_engine.sin_port = htons(enginePort);
    m_ended = std::move(ended);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        closeFd(m_sockets.tcp);
        closeFd(m_sockets.udp);
        return false;
    }
    // Set before the thread exists, so it cannot see an old drain request and running() cannot
    // overwrite an end it has already reported.
    m_drainMs = -1;
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
}

void IAXRelay::stop(int drainMs)
{
    if (m_thread.joinable()) {
        // Stored before the wake-up, so the woken thread finds the request. A relay that ended by
        // itself is still joined here, and its sockets stay open until then.
        m_drainMs = drainMs;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    closeFd(m_wake);
    closeFd(m_sockets.tcp);
    closeFd(m_sockets.udp);
}

void IAXRelay::finish(const std::string& why)
{
    // The reason is given before the relay reads as stopped, so whoever sees it stopped finds the reason.
    if (m_drainMs.load() < 0 && m_ended)
        m_ended(why);
    m_running = false;
}

void IAXRelay::run()
{
    static std::atomic<bool> s_fifoLogged{false};
    if (!raiseThreadToRealtime() && !s_fifoLogged.exchange(true))
        std::fprintf(stderr, "IAX link: no realtime scheduling for the relay; it runs at normal priority\n");

    const int tcp = m_sockets.tcp;
    const int udp = m_sockets.udp;
    // To the tunnel: one frame being written.
    uint8_t* toTcp = m_toTcp;
    // toTcpSize is 0 while the buffer is free; otherwise it is the frame's full size, of which
    // toTcpDone bytes are sent.
    size_t toTcpSize = 0, toTcpDone = 0;
    // To the engine: one datagram waiting.
    TunnelFrameReader reader;
    bool datagramWaiting = false;
    uint8_t tcpIn[4096];
    size_t tcpInSize = 0, tcpInUsed = 0;
    std::chrono::steady_clock::time_point drainUntil{};
    bool draining = false;

    for (;;) {
        const int drain = m_drainMs.load();
        // The deadline is fixed once, on the first pass that sees the request; a drain of 0 leaves
        // at once.
        if (drain >= 0 && !draining) {
            if (drain == 0)
                break;
            draining = true;
            drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain);
        }
        pollfd p[3] = {};
        // POLLOUT is asked for only with something to send; an idle socket is nearly always
        // writable and would make the loop spin.
        p[0] = {udp, short(POLLIN | (datagramWaiting ? POLLOUT : 0)), 0};
        // The tunnel is not read while earlier bytes wait, which leaves holding back the server to
        // TCP.
        p[1] = {tcp, short((datagramWaiting || tcpInUsed < tcpInSize || draining ? 0 : POLLIN) |
                           (toTcpSize ? POLLOUT : 0)),
                0};
        // The wake-up stays readable once given: while draining, only the sockets are waited on.
        p[2] = {draining ? -1 : m_wake, POLLIN, 0};
        int timeout = -1;
        if (draining) {
            const int left = remainingMs(drainUntil);
            if (left == 0)
                break;
            timeout = toTcpSize ? left : std::min(left, kDrainQuietMs);
        }
        // Bytes already in tcpIn are invisible to poll, so a wait could leave a complete frame
        // lying there.
        if (tcpInUsed < tcpInSize && !datagramWaiting && !draining)
            timeout = 0;
        const int r = ::poll(p, 3, timeout);
        if (r < 0 && errno != EINTR)
            return finish("the relay cannot wait on its sockets");
        if (r < 0)
            continue;
        if (draining && r == 0 && toTcpSize == 0)
            break; // quiet, and everything taken is written
        // With POLLIN also set, the loop goes on so that the last bytes can be read.
        if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL) && !(p[1].revents & POLLIN))
            return finish("the tunnel was closed");

        // Written before the engine's socket is read, so a frame finished in this pass frees the
        // buffer for the next datagram.
        if (toTcpSize && (p[1].revents & POLLOUT)) {
            const ssize_t w = ::send(tcp, toTcp + toTcpDone, toTcpSize - toTcpDone, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                toTcpDone += size_t(w);
                if (toTcpDone == toTcpSize)
                    toTcpSize = toTcpDone = 0;
            } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return finish("the tunnel was closed");
            }
        }
        // One attempt only: a datagram the socket does not take is dropped, and next() readies the
        // reader for the following frame.
        if (datagramWaiting && (p[0].revents & POLLOUT)) {
            ::sendto(udp, reader.payload(), reader.length(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&m_engine),
                     sizeof m_engine);
            datagramWaiting = false;
            reader.next();
        }
        if (p[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            // Overwriting the first byte of tcpIn does no harm: feed has consumed it in the pass
            // that received it.
            uint8_t* into = toTcpSize ? tcpIn /* discarded */ : toTcp + 2;
            const size_t room = toTcpSize ? 1 : kMaxDatagram + 1;
            // MSG_TRUNC returns the datagram's real length even when it exceeds the room, so an
            // oversized one is noticed.
            const ssize_t n = ::recvfrom(udp, into, room, MSG_DONTWAIT | MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &fl);
            if (n >= 0) {
                const bool fromEngine = from.sin_addr.s_addr == m_engine.sin_addr.s_addr &&
                                        from.sin_port == m_engine.sin_port;
                if (!fromEngine)
                    ++m_droppedForeign;
                else if (toTcpSize)
                    ++m_droppedBusy;
                else if (size_t(n) > kMaxDatagram || n == 0)
                    ++m_droppedOversized;
                else {
                    // A datagram of 300 bytes gets the length bytes 44 and 1.
                    toTcp[0] = uint8_t(n & 0xff);
                    toTcp[1] = uint8_t((n >> 8) & 0xff);
                    toTcpSize = 2 + size_t(n);
                    toTcpDone = 0;
                }
            }
        }
        if (!datagramWaiting && !draining) {
            if (tcpInUsed == tcpInSize && (p[1].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = ::recv(tcp, tcpIn, sizeof tcpIn, MSG_DONTWAIT);
                if (n == 0)
                    return finish("the server closed the tunnel");
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return finish("the tunnel was closed");
                if (n > 0) {
                    tcpInSize = size_t(n);
                    tcpInUsed = 0;
                }
            }
            if (tcpInUsed < tcpInSize) {
                size_t used = 0;
                const auto res = reader.feed(tcpIn + tcpInUsed, tcpInSize - tcpInUsed, &used);
                tcpInUsed += used;
                if (res == TunnelFrameReader::Result::End)
                    return finish("the server ended the tunnel (a frame of length 0)");
                // Further frames in tcpIn wait until this datagram has been handed on.
                if (res == TunnelFrameReader::Result::Frame)
                    datagramWaiting = true;
            }
        }
    }
    // Reached only after a requested stop, so `ended` is not called.
    m_running = false;
}

} // namespace qxlink
