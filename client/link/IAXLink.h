#pragma once

// The call of the IAX link window: an IAX2 engine with its process thread, the tunnel relay, and the two AAC
// streams between the audio sessions and the call. Qt-free; the window drives it and shows what it reports.
//
// All engine calls come from the process thread. It places the call that connect asks for (opening the
// tunnel first for a call via the server), hangs up on request, feeds captured audio to the encoders while
// the call sends voice, decodes each received VOICE payload into an output ring, and reports every change
// of the call through the status sink (on the process thread; the window hands it to its own thread).
//
// The sessions belong to the window; it hands them over with setMainSession/setAuxSession and gets the old
// one back to release. The streams are built at ACCEPT and used only by the process thread, under a lock
// that the hand-over takes too, so a session is never replaced during a feed or a decode.

#include "audio/AacLinkStream.h"
#include "client/link/IAXTunnel.h"
#include "client/link/LinkFormats.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct AudioSessionRecord;
struct iax_engine;
struct iax_event;
struct iax_session;

namespace qxlink {

class IAXLink {
public:
    enum class Status { Connecting, Accepted, Connected, Disconnected };
    // Called on the process thread. `why` is empty for a normal change, else a line for the console.
    using StatusSink = std::function<void(Status status, const std::string& why)>;

    IAXLink();
    ~IAXLink(); // shutdown()
    IAXLink(const IAXLink&) = delete;
    IAXLink& operator=(const IAXLink&) = delete;

    void setStatusSink(StatusSink sink);

    // Starts the engine on a free UDP port and the process thread: the port, 0 on failure.
    uint16_t initialize();
    // Hangs up a call ("Shutdown..."), ends the process thread and the relay (by join), closes the engine.
    void shutdown();
    uint16_t port() const { return m_port; }
    bool running() const { return m_thread.joinable(); }

    // A call via the server: the process thread opens the tunnel to `server` (bounded), starts the relay
    // and calls the relay's port. user and password are the server's "iax_auth_user"/"iax_auth_pw".
    void connectViaServer(const sockaddr_in& server, const std::string& user, const std::string& password,
                          CallFormat format);
    // A direct call to an address [user[:password]@]host[:port][/exten[@context]].
    void connectDirect(const std::string& address, CallFormat format);
    // A direct call to server (host[:port][/exten[@context]]) with the user and password carried apart, so
    // that they may hold a "/"; the password counts only with a user.
    void connectDirect(const std::string& user, const std::string& password, const std::string& server,
                       CallFormat format);
    // Hangs the call up ("Shutdown..."); also cancels a call not yet placed.
    void disconnect();
    bool hasCall() const { return m_hasCall.load(); }
    bool sendVoice() const { return m_sendVoice.load(); }
    CallFormat callFormat() const;

    // Hands a session over; returns the one it replaces (the caller releases it). Tears down the coders
    // that used the old one.
    AudioSessionRecord* setMainSession(AudioSessionRecord* session);
    AudioSessionRecord* setAuxSession(AudioSessionRecord* session);

    void setTalkback(bool on);
    void setCueMute(bool on);
    bool talkback() const { return m_tbOn.load(); }

    // Inspection for the window's meters and for tests.
    IAXRelay& relay() { return m_relay; }
    bool mainStreamBuilt();
    bool auxStreamBuilt();
    uint64_t undecodablePayloads() const { return m_undecodable.load(); }
    uint64_t packetsSent(uint32_t format) const;

private:
    struct Request {
        enum class Kind { None, Tunnel, Direct } kind = Kind::None;
        sockaddr_in server{};
        std::string user, password, address;
        CallFormat format;
    };

    void request(Request r);
    void processThread();
    void post(Status status, const std::string& why = {});
    void placeCall(const std::string& user, const std::string& password, const std::string& destination,
                   CallFormat format);
    void hangUp(const std::string& why);
    void endCall(const std::string& why);
    void handleEvent(iax_event* event);
    void accepted(iax_event* event);
    void feedAudio();
    static void sendMain(void* self, const uint8_t* data, int size);
    static void sendAux(void* self, const uint8_t* data, int size);

    iax_engine* m_engine = nullptr;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_run{false};

    std::mutex m_requestLock;
    Request m_request;
    std::atomic<bool> m_discon{false};
    std::string m_disconWhy; // under m_requestLock

    // Process thread only.
    iax_session* m_call = nullptr;
    CallFormat m_format;
    uint32_t m_callFormat = 0;
    int64_t m_lastMainEnd = 0;
    int64_t m_lastAuxEnd = 0;

    std::atomic<bool> m_hasCall{false};
    std::atomic<bool> m_sendVoice{false};
    std::atomic<uint32_t> m_formatRate{32000};
    std::atomic<uint8_t> m_formatChannels{1};

    std::mutex m_audioLock; // sessions and streams
    AudioSessionRecord* m_main = nullptr;
    AudioSessionRecord* m_aux = nullptr;
    AacLinkStream m_mainStream{AacLinkStream::Kind::Main};
    AacLinkStream m_auxStream{AacLinkStream::Kind::Aux};
    std::atomic<bool> m_tbOn{false};
    std::atomic<bool> m_tbCueMute{false};

    IAXRelay m_relay;
    std::mutex m_sinkLock;
    StatusSink m_sink;
    std::atomic<uint64_t> m_undecodable{0};
    std::atomic<uint64_t> m_sentMain{0};
    std::atomic<uint64_t> m_sentAux{0};
};

} // namespace qxlink
