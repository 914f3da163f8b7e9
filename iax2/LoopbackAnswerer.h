#pragma once

// An IAX2 end that answers the studio link's calls and sends their audio straight back: for trying the link
// without a playout server, and for tests. It accepts each call with the rate code the caller sent (after an
// MD5 challenge when a user is set), answers it, and returns every main (0x8000) and aux (0x4000) VOICE
// payload unchanged, so it needs no codec.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct iax_engine;

namespace iax2 {

class LoopbackAnswerer {
public:
    struct Options {
        std::string user;     // when set, callers must answer an MD5 challenge for this user...
        std::string password; // ...with this password
        // Tests: a FORMAT other than the caller's (0: the caller's) and a rate code other than the caller's.
        uint32_t acceptFormat = 0;
        int acceptRateCode = -1;
        bool echo = true;
    };
    struct Stats {
        int calls = 0;
        int accepted = 0;
        int rejected = 0;
        int hangups = 0;
        std::string lastHangupCause;
        uint16_t lastRateCode = 0;
        uint32_t lastFormat = 0;
        std::string lastUser;
        std::string lastCallingName;
        uint64_t mainVoice = 0;
        uint64_t auxVoice = 0;
        std::vector<uint8_t> lastMainPayload;
    };

    LoopbackAnswerer();
    explicit LoopbackAnswerer(Options options);
    ~LoopbackAnswerer(); // stop()
    LoopbackAnswerer(const LoopbackAnswerer&) = delete;
    LoopbackAnswerer& operator=(const LoopbackAnswerer&) = delete;

    // Listens on 127.0.0.1 at port (0: a free one); the port, 0 on failure.
    uint16_t start(uint16_t port = 0);
    void stop();
    uint16_t port() const { return m_port; }
    Stats stats() const;
    // Hangs up every call it holds.
    void hangupAll(const char* cause = "Goodbye");
    // Sends one VOICE payload on every answered call (a far end that talks first).
    void sendVoice(uint32_t format, const std::vector<uint8_t>& payload);

private:
    void run();

    Options m_options;
    iax_engine* m_engine = nullptr;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_run{false};
    mutable std::mutex m_lock;
    Stats m_stats;
    struct Call {
        void* session = nullptr;
        uint16_t code = 0;
        bool answered = false;
    };
    std::vector<Call> m_calls;
    std::atomic<bool> m_hangupAll{false};
    std::string m_hangupCause;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> m_toSend;
};

} // namespace iax2
