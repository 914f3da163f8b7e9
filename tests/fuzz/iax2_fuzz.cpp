// IAX2 datagrams from a peer through the whole engine, on an in-memory link with a stepped clock (no
// sockets). The input is a list of records; each begins with an operation byte:
//   0  a datagram as it is: two bytes of length (big-endian, cut to what is left), then its bytes
//   1  the same, but a full frame's destination call number is set to the engine's current call (so that
//      frames reach a session although the engine picks its call numbers at random)
//   2  the clock moves on by the next byte times 16 ms
//   3  the application accepts and answers the current call
//   4  the application places a call to the peer, which becomes the current call
//   5  the application sends voice, a digit and a text on the current call
//   6  the application hangs the current call up
//   7  the application sends an authentication request on the current call, or registers with the peer
// (the operation byte is taken modulo 8). After each record the application takes every event, and the
// peer takes whatever the engine sent. Besides the sanitizers, the target checks that no session holds
// more unacknowledged frames than sequence numbers tell apart.

#include "iax2/Frame.h"
#include "iax2/Transport.h"
#include "iax2/iax2.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr uint16_t kEnginePort = 4569;
constexpr uint16_t kPeerPort = 4570;
constexpr int kMaxUnacknowledged = 128;

struct Harness {
    std::shared_ptr<int64_t> now = std::make_shared<int64_t>(100000);
    iax2::MemoryLink link{iax2::loopbackAddress(kPeerPort), iax2::loopbackAddress(kEnginePort)};
    std::unique_ptr<iax2::Transport> peer = link.takeA();
    iax_engine* engine = iax_engine_new();
    iax_session* current = nullptr;
    std::vector<uint8_t> buf = std::vector<uint8_t>(iax2::kMaxDatagram);

    Harness()
    {
        iax_timers t;
        t.retransmit_ms = 50;
        t.retransmit_max_ms = 200;
        t.hangup_keep_ms = 500;
        t.auth_timeout_ms = 1000;
        t.unverified_ms = 1000;
        iax_set_timers(engine, t);
        auto clock = now;
        iax_set_clock(engine, [clock] { return *clock; });
        iax_set_log(engine, [](const char*) {});
        iax_init_transport(engine, link.takeB());
    }
    ~Harness() { iax_engine_free(engine); }

    void send(std::vector<uint8_t> bytes, bool toCurrent)
    {
        if (toCurrent && current && bytes.size() >= iax2::kFullHeaderSize && (bytes[0] & 0x80)) {
            const uint16_t c = iax_session_callno(current);
            bytes[2] = uint8_t((bytes[2] & 0x80) | ((c >> 8) & 0x7F));
            bytes[3] = uint8_t(c);
        }
        peer->sendTo(bytes.data(), bytes.size(), iax2::loopbackAddress(kEnginePort));
    }

    // Takes every event as an application would: a new call becomes the current one, and a session that
    // ended is forgotten once its event is freed.
    void takeEvents()
    {
        while (iax_event* e = iax_get_event(engine, 0)) {
            switch (e->etype) {
            case IAX_EVENT_CONNECT:
                current = e->session;
                break;
            case IAX_EVENT_HANGUP:
            case IAX_EVENT_REJECT:
            case IAX_EVENT_TIMEOUT:
            case IAX_EVENT_REGREJ:
                if (e->session == current)
                    current = nullptr;
                break;
            default:
                break;
            }
            iax_event_free(e);
        }
        if (current && iax_session_unacknowledged(current) > kMaxUnacknowledged)
            std::abort();
        iax2::PeerAddress from;
        while (peer->receiveFrom(buf.data(), buf.size(), from) >= 0) {
        }
    }

    void application(int op, uint8_t arg)
    {
        static const unsigned char kVoice[24] = {0x7F, 0x7F, 0x7F, 0xFF};
        switch (op) {
        case 3:
            if (current) {
                iax_accept(current, (arg & 1) ? 0x8000 : 0x4, (arg & 2) ? 1024 : 1);
                iax_answer(current);
            }
            break;
        case 4: {
            iax_session* s = iax_session_new(engine);
            if (s && iax_call(s, "5551234", "Fuzz", "op:pw@127.0.0.1:4570/100", nullptr, 0, 0x8000, 0x8004,
                              1024) == 0)
                current = s;
            else if (s)
                iax_destroy(s);
            break;
        }
        case 5:
            if (current) {
                iax_send_voice(current, (arg & 1) ? 0x8000 : 0x4, kVoice, int(arg % sizeof kVoice),
                               160 * (1 + arg % 8));
                iax_send_dtmf(current, char('0' + arg % 10));
                iax_send_text(current, "fuzz");
            }
            break;
        case 6:
            if (current) {
                iax_hangup(current, "Shutdown...");
                current = nullptr;
            }
            break;
        case 7:
            if (current && (arg & 1)) {
                iax_auth_reqest(current);
            } else {
                iax_session* s = iax_session_new(engine);
                if (s && iax_register(s, "127.0.0.1:4570", "line", "secret", 60) == 1)
                    current = s;
                else if (s)
                    iax_destroy(s);
            }
            break;
        default:
            break;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Harness h;
    std::size_t pos = 0;
    while (pos < size) {
        const int op = data[pos++] % 8;
        if (op <= 1) {
            if (size - pos < 2)
                break;
            std::size_t len = std::size_t(data[pos] << 8 | data[pos + 1]);
            pos += 2;
            if (len > size - pos)
                len = size - pos;
            h.send(std::vector<uint8_t>(data + pos, data + pos + len), op == 1);
            pos += len;
        } else {
            const uint8_t arg = pos < size ? data[pos++] : 0;
            if (op == 2)
                *h.now += int64_t(arg) * 16;
            else
                h.application(op, arg);
        }
        h.takeEvents();
    }
    return 0;
}
