#pragma once

// Datagram transports of the IAX2 engine: a UDP socket, or one end of an in-memory pair that lets both
// ends of a call run in one process (with loss, duplication and reordering for tests).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace iax2 {

// An IPv4 address and port, both in host byte order.
struct PeerAddress {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const PeerAddress&) const = default;
};

PeerAddress loopbackAddress(uint16_t port);
std::string toString(const PeerAddress& a);

class Transport {
public:
    virtual ~Transport() = default;
    // Sends one datagram; false when it could not be handed to the network.
    virtual bool sendTo(const uint8_t* data, std::size_t len, const PeerAddress& to) = 0;
    // Takes one waiting datagram without blocking; returns its length, or -1 when none waits.
    virtual long receiveFrom(uint8_t* buf, std::size_t cap, PeerAddress& from) = 0;
    // Waits until a datagram may be read, wake() is called, or ms milliseconds have passed.
    virtual void waitReadable(int ms) = 0;
    virtual void wake() = 0;
    virtual PeerAddress localAddress() const = 0;
};

// A UDP socket bound to the given port (0: a free port) on one local IPv4 address given in dotted form
// ("127.0.0.1"), or on every local address when bindAddress is null or empty.
std::unique_ptr<Transport> openUdpTransport(uint16_t port, std::string& error,
                                            const char* bindAddress = nullptr);

// What an in-memory link does with one datagram.
enum class LinkVerdict {
    Deliver,
    Drop,
    Duplicate, // delivered twice
    Hold,      // delivered after the next datagram in the same direction (reordering)
};

// Two connected in-memory endpoints. Each endpoint only accepts datagrams addressed to its own address.
class MemoryLink {
public:
    using Filter = std::function<LinkVerdict(const uint8_t* data, std::size_t len)>;
    // Observes every datagram handed to the link, before the filter, with its source and destination.
    using Tap = std::function<void(const PeerAddress& from, const PeerAddress& to, const uint8_t* data,
                                   std::size_t len)>;

    MemoryLink(PeerAddress a, PeerAddress b);
    ~MemoryLink();
    MemoryLink(const MemoryLink&) = delete;
    MemoryLink& operator=(const MemoryLink&) = delete;

    // The two ends; each may be taken once and may outlive the link object.
    std::unique_ptr<Transport> takeA();
    std::unique_ptr<Transport> takeB();
    // Filters of the direction A to B and B to A (none: deliver everything).
    void setFilterAtoB(Filter f);
    void setFilterBtoA(Filter f);
    void setTap(Tap t);
    // Delivers any datagrams held for reordering.
    void releaseHeld();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace iax2
