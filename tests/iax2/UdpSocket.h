#pragma once

// A plain UDP socket for tests that stand where another host would: bound to any loopback address
// (127.0.0.0/8), so that one test can send from many source addresses.

#include "iax2/Frame.h"
#include "iax2/Transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace iax2test {

class UdpSocket {
public:
    // ip in host byte order; port 0: a free one.
    explicit UdpSocket(uint32_t ip = INADDR_LOOPBACK, uint16_t port = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(ip);
        sa.sin_port = htons(port);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            socklen_t len = sizeof sa;
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
            m_address = iax2::PeerAddress{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
        }
    }
    ~UdpSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool ok() const { return m_address.port != 0; }
    iax2::PeerAddress address() const { return m_address; }

    bool sendTo(const std::vector<uint8_t>& bytes, const iax2::PeerAddress& to)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(to.ip);
        sa.sin_port = htons(to.port);
        return ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
               ssize_t(bytes.size());
    }

    // The next datagram, waiting up to ms milliseconds (0: only one already waiting).
    std::optional<std::vector<uint8_t>> receive(int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<uint8_t> buf(iax2::kMaxDatagram);
        for (;;) {
            const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n >= 0) {
                buf.resize(std::size_t(n));
                return buf;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED)
                return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
        }
    }

private:
    int m_fd = -1;
    iax2::PeerAddress m_address;
};

// A full IAX frame that opens an exchange (call number 0 at the far end, sequence numbers 0).
inline std::vector<uint8_t> openingFrame(uint16_t scallno, uint8_t command,
                                         const std::vector<uint8_t>& ies = {}, uint32_t ts = 3)
{
    iax2::FullFrame f;
    f.scallno = scallno;
    f.ts = ts;
    f.type = iax2::ftype::Iax;
    f.subclass = command;
    f.payload = ies;
    std::vector<uint8_t> bytes;
    iax2::encodeFull(f, bytes);
    return bytes;
}

} // namespace iax2test
