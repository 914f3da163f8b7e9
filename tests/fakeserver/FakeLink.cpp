// The fake qxserver's commands for the IAX audio link: iaxstream (the tunnel itself is FakeServer's
// readLoop handing the connection to runIaxStreamBridge).

#include "tests/fakeserver/FakeLink.h"
#include "tests/fakeserver/FakeState.h"
#include "tests/fakeserver/FakeText.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qxfake {

// Refuses every command and leaves the reply as it is. A tunnel needs the connection itself, so
// FakeServer::handleLine answers "iaxstream" before the state is asked.
bool FakeState::performLink(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r)
{
    (void)cmd;
    (void)args;
    (void)sender;
    (void)r;
    return false;
}

// One thread serves both directions: each pass first empties `in` of whole frames, then waits on
// both sockets. The descriptor stays the caller's to close; only the UDP socket is closed here.
void runIaxStreamBridge(int fd, std::string pending, uint16_t targetPort, const std::atomic<bool>& open)
{
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (udp >= 0)
            ::close(udp);
        return;
    }
    // The local port was left at 0, so bind picked a free one; the target differs from it only in
    // the port.
    sockaddr_in target = local;
    target.sin_port = htons(targetPort);
    std::vector<uint8_t> in(pending.begin(), pending.end());
    std::vector<uint8_t> datagram(65536 + 2);
    auto sendAll = [&](const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    };
    bool running = true;
    while (running && open) {
        // Whole frames already read go out first.
        while (in.size() >= 2) {
            // The bytes 2C 01 give 0x2C + 0x01 * 256 = 300, so that frame takes 302 bytes. A frame
            // that is not complete stays in `in` until more arrives.
            const size_t len = size_t(in[0]) | (size_t(in[1]) << 8);
            if (len == 0) {
                running = false;
                break;
            }
            if (in.size() < 2 + len)
                break;
            if (targetPort)
                ::sendto(udp, in.data() + 2, len, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
            in.erase(in.begin(), in.begin() + long(2 + len));
        }
        if (!running)
            break;
        pollfd p[2] = {{fd, POLLIN, 0}, {udp, POLLIN, 0}};
        // The limit of 200 ms bounds how long a change of `open` goes unseen while both sockets
        // are quiet.
        const int r = ::poll(p, 2, 200);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        // A hang-up or an error is read as well, so that recv reports the end; otherwise poll
        // would return at once again and again.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t chunk[8192];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            in.insert(in.end(), chunk, chunk + n);
        }
        if (p[1].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            // Received two bytes in, so that the length fits in front and one send covers both.
            // The limit of 65535 keeps the length within 16 bits.
            const ssize_t n = ::recvfrom(udp, datagram.data() + 2, 65535, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // An empty datagram is dropped, because a length of 0 would mean the end of the
            // tunnel.
            if (n > 0 && from.sin_port == target.sin_port && from.sin_addr.s_addr == target.sin_addr.s_addr) {
                datagram[0] = uint8_t(n & 0xff);
                datagram[1] = uint8_t((n >> 8) & 0xff);
                if (!sendAll(datagram.data(), size_t(n) + 2))
                    break;
            }
        }
    }
    ::close(udp);
}

} // namespace qxfake
