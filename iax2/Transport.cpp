/*
 * Provides two ways to carry datagrams behind the one Transport interface: a non-blocking IPv4 UDP
 * socket, and a pair of in-memory endpoints whose traffic can be filtered and tapped. Both take
 * waiting datagrams in batches and hand them out singly through receiveFrom(), which returns -1
 * when none is left. Since a batch already taken no longer shows in the socket or inbox, an atomic
 * flag tells waitReadable() to return at once. wake() ends a wait early and is remembered if it
 * comes before the wait begins.
 */
#include "iax2/Transport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace iax2 {

// Addresses and ports in PeerAddress are in host byte order, as INADDR_LOOPBACK is; conversion
// happens only at the socket calls.
PeerAddress loopbackAddress(uint16_t port)
{
    return PeerAddress{INADDR_LOOPBACK, port};
}

std::string toString(const PeerAddress& a)
{
    return std::to_string((a.ip >> 24) & 0xFF) + "." + std::to_string((a.ip >> 16) & 0xFF) + "." +
           std::to_string((a.ip >> 8) & 0xFF) + "." + std::to_string(a.ip & 0xFF) + ":" +
           std::to_string(a.port);
}

namespace {

// Owns both descriptors and closes them. The batch fields have no lock, so only one thread at a
// time may receive; m_held is the only one of them that is atomic.
class UdpTransport final : public Transport {
public:
    UdpTransport(int fd, int wakeFd, PeerAddress local) : m_fd(fd), m_wakeFd(wakeFd), m_local(local) {}
    ~UdpTransport() override
    {
        ::close(m_fd);
        ::close(m_wakeFd);
    }

    bool sendTo(const uint8_t* data, std::size_t len, const PeerAddress& to) override
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(to.ip);
        sa.sin_port = htons(to.port);
        for (;;) {
            const ssize_t n = ::sendto(m_fd, data, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            if (n >= 0)
                return std::size_t(n) == len;
            // Only an interrupted call is repeated. The socket does not block, so a full send
            // buffer also gives false and the datagram is not sent.
            if (errno != EINTR)
                return false;
        }
    }

    // Datagrams are read in batches of up to kBatch with one system call and handed out one by one.
    long receiveFrom(uint8_t* buf, std::size_t cap, PeerAddress& from) override
    {
        for (;;) {
            if (m_next >= m_count && !fill())
                return -1;
            const std::size_t i = m_next++;
            // Updated before the address family check, so the flag stays right even when this
            // datagram is skipped. With a batch of three it reads true, true, false.
            m_held.store(m_next < m_count, std::memory_order_relaxed);
            const sockaddr_in& sa = m_addrs[i];
            if (sa.sin_family != AF_INET)
                continue;
            from.ip = ntohl(sa.sin_addr.s_addr);
            from.port = ntohs(sa.sin_port);
            // A datagram longer than cap is cut and its rest is lost. An empty one returns 0,
            // which callers must tell apart from -1 for nothing waiting.
            const std::size_t n = std::min<std::size_t>(cap, m_msgs[i].msg_len);
            if (n)
                std::memcpy(buf, m_slots.get() + i * kSlotBytes, n);
            return long(n);
        }
    }

    void waitReadable(int ms) override
    {
        if (m_held.load(std::memory_order_relaxed))
            return; // read, not yet taken
        // A negative timeout would make poll wait without end, so it is turned into 0.
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int r = ::poll(p, 2, ms < 0 ? 0 : ms);
        if (r > 0 && (p[1].revents & POLLIN)) {
            // Reading resets the eventfd counter to 0, so several wakes merge into one. Left
            // unread, it would make each later poll return at once.
            uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &v, sizeof v);
        }
    }

    // The counter stays set until it is read, so a wake sent just before the other thread enters
    // poll is not lost.
    void wake() override
    {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    }

    PeerAddress localAddress() const override { return m_local; }

private:
    static constexpr std::size_t kBatch = 32;
    static constexpr std::size_t kSlotBytes = 65536; // any UDP datagram

    // Reads the next batch; false when none waits.
    bool fill()
    {
        // Emptied first, so a failed read leaves no stale entries and receiveFrom() comes back
        // here next time.
        m_next = m_count = 0;
        if (!m_slots)
            m_slots.reset(new uint8_t[kBatch * kSlotBytes]); // pages are touched only as datagrams fill them
        // The headers are rebuilt for each read because recvmmsg writes into them, among others
        // the address length, which must hold the full size of the buffer again.
        for (std::size_t i = 0; i < kBatch; ++i) {
            m_iov[i] = iovec{m_slots.get() + i * kSlotBytes, kSlotBytes};
            m_msgs[i] = mmsghdr{};
            m_msgs[i].msg_hdr.msg_name = &m_addrs[i];
            m_msgs[i].msg_hdr.msg_namelen = sizeof m_addrs[i];
            m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
            m_msgs[i].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            // Takes what is there, up to kBatch, without waiting for the batch to fill: 40 waiting
            // datagrams come as 32 and then 8.
            const int n = ::recvmmsg(m_fd, m_msgs, unsigned(kBatch), MSG_DONTWAIT, nullptr);
            if (n > 0) {
                m_count = std::size_t(n);
                return true;
            }
            if (n == 0)
                return false;
            if (errno == EINTR)
                continue;
            // Errors such as ICMP port unreachable are reported on the next receive; skip them.
            if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)
                continue;
            return false; // EAGAIN: nothing waits
        }
    }

    int m_fd;
    int m_wakeFd;
    PeerAddress m_local;
    // 32 slots of 65536 bytes make 2 MiB of address space per transport.
    std::unique_ptr<uint8_t[]> m_slots; // kBatch datagrams of kSlotBytes, made on the first read
    mmsghdr m_msgs[kBatch];
    iovec m_iov[kBatch];
    sockaddr_in m_addrs[kBatch];
    std::size_t m_count = 0;
    std::size_t m_next = 0;
    std::atomic<bool> m_held{false}; // the batch holds datagrams not yet taken
};

} // namespace

// Returns null with error filled in on failure. A null or empty bindAddress means every interface;
// otherwise it must be a dotted IPv4 address, as inet_pton resolves no host names.
std::unique_ptr<Transport> openUdpTransport(uint16_t port, std::string& error, const char* bindAddress)
{
    in_addr bindIp{};
    bindIp.s_addr = htonl(INADDR_ANY);
    if (bindAddress && *bindAddress && ::inet_pton(AF_INET, bindAddress, &bindIp) != 1) {
        error = std::string("Invalid bind address: ") + bindAddress;
        return nullptr;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = bindIp;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // The text is built before close(), which may change errno.
        error = std::string("bind: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // Asks the socket for its real address: with port 0 the system picks the port, and only this
    // call reveals it.
    socklen_t slen = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &slen) != 0) {
        error = std::string("getsockname: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // A socket on every address is reached on loopback too.
    const uint32_t localIp =
        sa.sin_addr.s_addr == htonl(INADDR_ANY) ? INADDR_LOOPBACK : ntohl(sa.sin_addr.s_addr);
    // From here on the transport owns both descriptors.
    return std::make_unique<UdpTransport>(fd, wakeFd, PeerAddress{localIp, ntohs(sa.sin_port)});
}

// ---------------------------------------------------------------------------------------------------------

struct Datagram {
    PeerAddress from;
    std::vector<uint8_t> bytes;
};

// What one end has yet to receive, guarded by the mutex in Shared. woken keeps a wake() until the
// next wait uses it up.
struct Inbox {
    std::deque<Datagram> queue;
    bool woken = false;
    std::condition_variable cv;
};

// State common to both ends, held by shared_ptr so that endpoints remain usable after the
// MemoryLink is gone. Index 0 is A and 1 is B; held is indexed by the sending side, inbox by the
// receiving one.
struct MemoryLink::Shared {
    std::mutex mutex;
    PeerAddress addr[2];
    Inbox inbox[2];
    Filter filter[2]; // [0]: A to B, [1]: B to A
    std::deque<Datagram> held[2];
    Tap tap;

    // Called with the mutex held. side: the sending end (0 = A).
    void deliver(int side, const PeerAddress& to, const uint8_t* data, std::size_t len)
    {
        // The tap sees each datagram sent, including ones that are then dropped, held or addressed
        // to nobody. Tap and filter both run under the mutex, so neither may call back into the
        // link or its endpoints, which would lock it again.
        if (tap)
            tap(addr[side], to, data, len);
        const int other = 1 - side;
        if (!(to == addr[other]))
            return; // nobody listens there
        LinkVerdict verdict = filter[side] ? filter[side](data, len) : LinkVerdict::Deliver;
        Datagram d{addr[side], std::vector<uint8_t>(data, data + len)};
        Inbox& in = inbox[other];
        switch (verdict) {
        case LinkVerdict::Drop:
            return;
        case LinkVerdict::Hold:
            held[side].push_back(std::move(d));
            return;
        case LinkVerdict::Duplicate:
            in.queue.push_back(d);
            in.queue.push_back(std::move(d));
            break;
        case LinkVerdict::Deliver:
            in.queue.push_back(std::move(d));
            break;
        }
        // Held datagrams follow the one that got through, which is how a filter reorders traffic:
        // hold 1, hold 2, deliver 3 arrives as 3, 1, 2. Drop and Hold return earlier and release
        // nothing.
        while (!held[side].empty()) {
            in.queue.push_back(std::move(held[side].front()));
            held[side].pop_front();
        }
        in.cv.notify_all();
    }
};

namespace {

class MemoryEndpoint final : public Transport {
public:
    MemoryEndpoint(std::shared_ptr<MemoryLink::Shared> s, int side) : m_s(std::move(s)), m_side(side) {}

    // Reports success even when the datagram is dropped or has no receiver, since a sender over
    // UDP would not learn of that either.
    bool sendTo(const uint8_t* data, std::size_t len, const PeerAddress& to) override
    {
        std::lock_guard lock(m_s->mutex);
        m_s->deliver(m_side, to, data, len);
        return true;
    }

    // Takes every waiting datagram under one lock and hands them out one by one.
    long receiveFrom(uint8_t* buf, std::size_t cap, PeerAddress& from) override
    {
        // The inbox is taken only when the previous batch is used up, which keeps the order of
        // arrival. m_taken itself needs no lock as long as one thread receives.
        if (m_taken.empty()) {
            std::lock_guard lock(m_s->mutex);
            m_taken.swap(m_s->inbox[m_side].queue);
        }
        if (m_taken.empty())
            return -1;
        Datagram d = std::move(m_taken.front());
        m_taken.pop_front();
        m_held.store(!m_taken.empty(), std::memory_order_relaxed);
        const std::size_t n = std::min(cap, d.bytes.size());
        if (n)
            std::memcpy(buf, d.bytes.data(), n);
        from = d.from;
        return long(n);
    }

    void waitReadable(int ms) override
    {
        std::unique_lock lock(m_s->mutex);
        Inbox& in = m_s->inbox[m_side];
        // The datagrams in m_taken are no longer in the inbox, so the wait below would not notice
        // them and could sleep through its full timeout.
        if (m_held.load(std::memory_order_relaxed)) {
            in.woken = false;
            return; // taken, not yet handed out
        }
        // The condition is checked before sleeping and after each wakeup, so earlier datagrams or
        // wakes end the wait at once and spurious wakeups do not.
        in.cv.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                       [&] { return !in.queue.empty() || in.woken; });
        in.woken = false;
    }

    void wake() override
    {
        std::lock_guard lock(m_s->mutex);
        m_s->inbox[m_side].woken = true;
        m_s->inbox[m_side].cv.notify_all();
    }

    // Read without the mutex, because the addresses are set in the MemoryLink constructor and not
    // changed afterwards.
    PeerAddress localAddress() const override { return m_s->addr[m_side]; }

private:
    std::shared_ptr<MemoryLink::Shared> m_s;
    int m_side;
    std::deque<Datagram> m_taken;    // taken from the inbox, handed out by receiveFrom
    std::atomic<bool> m_held{false}; // m_taken is not empty
};

} // namespace

MemoryLink::MemoryLink(PeerAddress a, PeerAddress b) : m_shared(std::make_shared<Shared>())
{
    m_shared->addr[0] = a;
    m_shared->addr[1] = b;
}

MemoryLink::~MemoryLink() = default;

// Each call makes a new endpoint on the same side. Two of them would compete for one inbox, each
// datagram reaching only one, so call it once per link.
std::unique_ptr<Transport> MemoryLink::takeA()
{
    return std::make_unique<MemoryEndpoint>(m_shared, 0);
}

std::unique_ptr<Transport> MemoryLink::takeB()
{
    return std::make_unique<MemoryEndpoint>(m_shared, 1);
}

// Applies to later sends only; datagrams already held stay held. An empty filter delivers
// everything.
void MemoryLink::setFilterAtoB(Filter f)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->filter[0] = std::move(f);
}

void MemoryLink::setFilterBtoA(Filter f)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->filter[1] = std::move(f);
}

void MemoryLink::setTap(Tap t)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->tap = std::move(t);
}

// Moves held datagrams of both directions into the receivers' inboxes in the order they were held.
// They pass neither filter nor tap again, so a filter that still answers Hold cannot catch them a
// second time.
void MemoryLink::releaseHeld()
{
    std::lock_guard lock(m_shared->mutex);
    for (int side = 0; side < 2; ++side) {
        Inbox& in = m_shared->inbox[1 - side];
        while (!m_shared->held[side].empty()) {
            in.queue.push_back(std::move(m_shared->held[side].front()));
            m_shared->held[side].pop_front();
        }
        in.cv.notify_all();
    }
}

} // namespace iax2
