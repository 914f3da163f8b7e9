/*
 * Runs one voice call at a time on a process thread that owns the protocol engine and the call.
 * Other threads leave a request or a disconnect flag under m_requestLock; the loop picks it up,
 * opens a tunnel and relay if needed, places the call, then alternates between sending captured
 * audio and handling engine events. Acceptance builds the coders, and voice flows only after that.
 * The audio sessions and coder streams are shared with the caller's threads under m_audioLock, and
 * state changes go out through the status sink. initialize() has to come before a request can be
 * served.
 */
#include "client/link/IAXLink.h"

#include "audio/AudioSession.h"
#include "iax2/CallConventions.h"
#include "iax2/iax2.h"

#include <cstdio>

namespace qxlink {

namespace {
constexpr const char* kHangupCause = "Shutdown...";
// Without voice to send, the loop sleeps in the event wait, so a new request or a disconnect can
// wait about 200 ms before it is noticed.
constexpr int kIdleWaitMs = 200;
constexpr int kVoiceWaitMs = 10;
constexpr int kRelayDrainMs = 500;
} // namespace

IAXLink::IAXLink() = default;

IAXLink::~IAXLink()
{
    shutdown();
}

void IAXLink::setStatusSink(StatusSink sink)
{
    std::lock_guard<std::mutex> lock(m_sinkLock);
    m_sink = std::move(sink);
}

// The sink runs on the process thread with m_sinkLock held. Replacing the sink therefore waits for
// a running call to it, but a sink that itself calls setStatusSink() would deadlock, and one that
// calls shutdown() would make the thread join itself.
void IAXLink::post(Status status, const std::string& why)
{
    std::lock_guard<std::mutex> lock(m_sinkLock);
    if (m_sink)
        m_sink(status, why);
}

// Returns the local port the engine got, or 0 on failure, in which case no thread runs. A second
// call first ends whatever is running.
uint16_t IAXLink::initialize()
{
    shutdown();
    m_engine = iax_engine_new();
    const int port = m_engine ? iax_init(m_engine, 0) : -1;
    if (port <= 0) {
        if (m_engine)
            iax_engine_free(m_engine);
        m_engine = nullptr;
        return 0;
    }
    m_port = uint16_t(port);
    // Set before the thread starts, as the loop would otherwise see false and leave at once.
    m_run = true;
    m_thread = std::thread([this] { processThread(); });
    return m_port;
}

// The order matters: the thread uses the relay and the engine until its last hang-up, so it is
// joined first, then the relay stops, and the engine is freed last. Can be repeated, or called
// when nothing was started.
void IAXLink::shutdown()
{
    if (m_thread.joinable()) {
        m_run = false;
        m_thread.join(); // the thread hangs up a call on its way out
    }
    m_relay.stop(kRelayDrainMs);
    if (m_engine) {
        iax_shutdown(m_engine);
        iax_engine_free(m_engine);
        m_engine = nullptr;
    }
    m_port = 0;
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        // A request nobody took is dropped, so a later initialize() does not place an old call.
        m_request = {};
    }
    m_discon = false;
}

void IAXLink::connectViaServer(const sockaddr_in& server, const std::string& user, const std::string& password,
                               CallFormat format)
{
    Request r;
    r.kind = Request::Kind::Tunnel;
    r.server = server;
    r.user = user;
    r.password = password;
    r.format = format;
    request(std::move(r));
}

void IAXLink::connectDirect(const std::string& address, CallFormat format)
{
    connectDirect({}, {}, address, format);
}

void IAXLink::connectDirect(const std::string& user, const std::string& password, const std::string& server,
                            CallFormat format)
{
    Request r;
    r.kind = Request::Kind::Direct;
    r.user = user;
    r.password = password;
    r.address = server;
    r.format = format;
    request(std::move(r));
}

// Holds a single request: a newer one replaces one not yet taken. Clearing m_discon keeps an
// earlier disconnect from ending the new call.
void IAXLink::request(Request r)
{
    // The process thread takes it when no call runs.
    std::lock_guard<std::mutex> lock(m_requestLock);
    m_request = std::move(r);
    m_discon = false;
}

// Only raises the flag; the process thread does the hang-up. The reason is emptied so that
// Disconnected arrives without one, unlike when the relay raises the same flag.
void IAXLink::disconnect()
{
    std::lock_guard<std::mutex> lock(m_requestLock);
    m_disconWhy.clear();
    m_discon = true;
    m_sendVoice = false;
}

// Reads the separate copies that placeCall() stores, because m_format belongs to the process
// thread.
CallFormat IAXLink::callFormat() const
{
    return {m_formatRate.load(), m_formatChannels.load()};
}

// Hands back the previous session, which the process thread no longer uses once this returns,
// since it touches sessions only under the lock. The coders were built for the old session's
// sample rates, so they go too; they are built again only when a call is accepted.
AudioSessionRecord* IAXLink::setMainSession(AudioSessionRecord* session)
{
    std::lock_guard<std::mutex> lock(m_audioLock);
    AudioSessionRecord* old = m_main;
    m_mainStream.teardown();
    m_main = session;
    m_lastMainEnd = 0;
    return old;
}

AudioSessionRecord* IAXLink::setAuxSession(AudioSessionRecord* session)
{
    std::lock_guard<std::mutex> lock(m_audioLock);
    AudioSessionRecord* old = m_aux;
    m_auxStream.teardown();
    m_aux = session;
    m_lastAuxEnd = 0;
    return old;
}

// The flag outlives the stream: accepted() applies it again after building the coders, so a choice
// made before the call still holds.
void IAXLink::setTalkback(bool on)
{
    m_tbOn = on;
    m_auxStream.setTalkback(on);
}

void IAXLink::setCueMute(bool on)
{
    m_tbCueMute = on;
    m_auxStream.setCueMute(on);
}

bool IAXLink::mainStreamBuilt()
{
    std::lock_guard<std::mutex> lock(m_audioLock);
    return m_mainStream.isBuilt();
}

bool IAXLink::auxStreamBuilt()
{
    std::lock_guard<std::mutex> lock(m_audioLock);
    return m_auxStream.isBuilt();
}

// Any format other than the auxiliary one gives the main stream's count.
uint64_t IAXLink::packetsSent(uint32_t format) const
{
    return format == iax2::conventions::kFormatAacAux ? m_sentAux.load() : m_sentMain.load();
}

void IAXLink::placeCall(const std::string& user, const std::string& password, const std::string& destination,
                        CallFormat format)
{
    m_format = format;
    m_formatRate = format.callRate;
    m_formatChannels = format.chanCount;
    const uint16_t code = rateCodeFor(format.callRate, format.chanCount);
    // No code exists for this rate and channel count, so the call ends before a session is made; a
    // relay already started for it must stop as well.
    if (code == 0) {
        m_relay.stop();
        post(Status::Disconnected, "IAX link: no call at " + std::to_string(format.callRate) + " Hz");
        return;
    }
    m_call = iax_session_new(m_engine);
    // Credentials go apart from the destination: a password may hold a "/" that an address would split at.
    namespace conv = iax2::conventions;
    // With an empty user the password is ignored and the destination goes out as it stands.
    const int placed = !m_call         ? -1
                       : !user.empty() ? iax_call_as(m_call, nullptr, conv::kCallingName, user.c_str(),
                                                     password.c_str(), destination.c_str(), nullptr, 0,
                                                     conv::formatPref, conv::formats::client, code)
                                       : iax_call(m_call, nullptr, conv::kCallingName, destination.c_str(),
                                                  nullptr, 0, conv::formatPref, conv::formats::client, code);
    if (placed == -1) {
        const std::string why = std::string("IAX link: the call could not be placed: ") + iax_errstr(m_engine);
        if (m_call)
            iax_destroy(m_call);
        m_call = nullptr;
        m_relay.stop();
        post(Status::Disconnected, why);
        return;
    }
    m_hasCall = true;
    post(Status::Connecting);
}

// Clears the local state without telling the far end, which is enough when that side ended the
// call. Takes m_audioLock, so the caller must not hold it. Status is posted last, when the call is
// already cleared and the relay stopped.
void IAXLink::endCall(const std::string& why)
{
    m_call = nullptr;
    m_hasCall = false;
    m_sendVoice = false;
    {
        std::lock_guard<std::mutex> lock(m_audioLock);
        m_mainStream.teardown();
        m_auxStream.teardown();
        if (m_main)
            resetAudioSessionOutput(m_main);
    }
    m_relay.stop(kRelayDrainMs);
    post(Status::Disconnected, why);
}

void IAXLink::hangUp(const std::string& why)
{
    if (m_call)
        iax_hangup(m_call, kHangupCause);
    endCall(why);
}

// The answer must include the AAC format and the very rate that was asked for: a call placed at
// 48000 Hz and accepted at 44100 Hz is hung up, since the coders are built for the requested rate.
void IAXLink::accepted(iax_event* event)
{
    m_callFormat = event->ies.format;
    const uint32_t rate = acceptedRate(event->ies.samprate, m_format.chanCount);
    if (!(m_callFormat & iax2::conventions::kFormatAac) || rate == 0 || rate != m_format.callRate) {
        hangUp("IAX link: the server accepted with another format or rate; hung up");
        return;
    }
    post(Status::Accepted);
    // The result is carried out of the locked block because hangUp() takes m_audioLock again
    // through endCall(), and a std::mutex locked twice by one thread deadlocks.
    bool ok = false;
    bool haveMain = false; // m_main as the coders were built (the window replaces it under the lock)
    {
        std::lock_guard<std::mutex> lock(m_audioLock);
        haveMain = m_main != nullptr;
        if (m_main) {
            ok = m_mainStream.build(int(m_format.callRate), m_format.chanCount, m_main->inputFormat.mSampleRate,
                                    m_main->outputFormat.mSampleRate);
            // The auxiliary stream is optional: if its coders fail, the call goes on with main
            // audio alone.
            if (ok && m_aux) {
                if (m_auxStream.build(iax2::conventions::kAuxRate, iax2::conventions::kAuxChannels,
                                      m_aux->inputFormat.mSampleRate, m_aux->outputFormat.mSampleRate)) {
                    m_auxStream.setTalkback(m_tbOn.load());
                    m_auxStream.setCueMute(m_tbCueMute.load());
                }
            }
            if (!ok) {
                m_mainStream.teardown();
                m_auxStream.teardown();
            }
        }
        m_lastMainEnd = 0;
        m_lastAuxEnd = 0;
    }
    if (!ok) {
        hangUp(haveMain ? "IAX link: the call's coders could not be made; hung up"
                        : "IAX link: no audio device for the call; hung up");
        return;
    }
    m_sendVoice = true;
}

void IAXLink::handleEvent(iax_event* event)
{
    switch (event->etype) {
    case IAX_EVENT_ACCEPT:
        accepted(event);
        break;
    case IAX_EVENT_HANGUP:
    case IAX_EVENT_REJECT:
    case IAX_EVENT_TIMEOUT:
        endCall({});
        break;
    case IAX_EVENT_ANSWER:
        post(Status::Connected);
        break;
    case IAX_EVENT_VOICE: {
        std::lock_guard<std::mutex> lock(m_audioLock);
        if (event->subclass == iax2::conventions::kFormatAac && m_sendVoice && m_main && m_mainStream.isBuilt()) {
            // A negative length becomes 0 here; cast directly to size_t it would turn into a huge
            // one.
            if (!m_mainStream.fill(event->data, size_t(std::max(event->datalen, 0)), m_main->outputRing))
                ++m_undecodable;
        } else if (event->subclass == iax2::conventions::kFormatAacAux && m_aux && m_auxStream.isBuilt()) {
            if (!m_auxStream.fill(event->data, size_t(std::max(event->datalen, 0)), m_aux->outputRing))
                ++m_undecodable;
        }
        break;
    }
    default:
        break;
    }
}

void IAXLink::sendMain(void* self, const uint8_t* data, int size)
{
    auto* link = static_cast<IAXLink*>(self);
    if (iax_send_voice(link->m_call, link->m_callFormat, data, size, iax2::conventions::kAacFramesPerPacket) >= 0)
        ++link->m_sentMain;
}

void IAXLink::sendAux(void* self, const uint8_t* data, int size)
{
    auto* link = static_cast<IAXLink*>(self);
    if (iax_send_voice(link->m_call, iax2::conventions::kFormatAacAux, data, size,
                       iax2::conventions::kAacFramesPerPacket) >= 0)
        ++link->m_sentAux;
}

// Feeds a stream only when its input ring has moved on: if the end time is 9600 on two turns
// running, the second turn skips it.
void IAXLink::feedAudio()
{
    std::lock_guard<std::mutex> lock(m_audioLock);
    int64_t start = 0, end = 0;
    if (m_main && m_mainStream.isBuilt() && m_main->inputRing->GetTimeBounds(start, end) == kAudioRingBufferError_OK &&
        end != m_lastMainEnd) {
        m_mainStream.feed(m_main->inputRing, &IAXLink::sendMain, this);
        m_lastMainEnd = end;
    }
    if (m_aux && m_auxStream.isBuilt() && m_aux->inputRing->GetTimeBounds(start, end) == kAudioRingBufferError_OK &&
        end != m_lastAuxEnd) {
        m_auxStream.feed(m_aux->inputRing, &IAXLink::sendAux, this);
        m_lastAuxEnd = end;
    }
}

void IAXLink::processThread()
{
    if (!raiseThreadToRealtime()) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            std::fprintf(stderr, "IAX link: no realtime scheduling for the call; it runs at normal priority\n");
    }
    while (m_run) {
        Request request;
        {
            std::lock_guard<std::mutex> lock(m_requestLock);
            if (!m_call && m_request.kind != Request::Kind::None) {
                request = std::move(m_request);
                // Moving leaves the kind's value behind, so without this reset the same request
                // would be taken again after the call ends.
                m_request = {};
            }
        }
        if (request.kind == Request::Kind::Tunnel) {
            if (!callCredentialUsable(request.user) || !callCredentialUsable(request.password)) {
                post(Status::Disconnected, "IAX link: the server's IAX user or password holds \":\" or \"@\", "
                                           "which a call address cannot carry");
            } else {
                TunnelSockets sockets;
                std::string why;
                if (!openIAXTunnel(request.server, sockets, &why)) {
                    post(Status::Disconnected, "IAX link: the tunnel could not be opened: " + why);
                } else {
                    // The relay starts before the call because its port is the call's destination.
                    // If it fails, it leaves a reason and the disconnect flag for this loop to act
                    // on.
                    m_relay.start(sockets, m_port, [this](const std::string& text) {
                        std::lock_guard<std::mutex> lock(m_requestLock);
                        m_disconWhy = "IAX link: " + text;
                        m_discon = true;
                    });
                    if (!m_discon) {
                        // The address's rule: credentials only when both settings are non-empty.
                        const bool both = !request.user.empty() && !request.password.empty();
                        // A user "op" with an empty password gives two empty strings, so the call
                        // goes out without credentials.
                        placeCall(both ? request.user : std::string(),
                                  both ? request.password : std::string(),
                                  tunnelCallAddress({}, {}, m_relay.relayPort()), request.format);
                    }
                }
            }
        } else if (request.kind == Request::Kind::Direct) {
            placeCall(request.user, request.password, request.address, request.format);
        }
        // Also runs when no call was placed, for instance after a disconnect during tunnel setup;
        // hangUp() then just stops the relay and posts Disconnected.
        if (m_discon.exchange(false)) {
            std::string why;
            {
                std::lock_guard<std::mutex> lock(m_requestLock);
                why = std::move(m_disconWhy);
                m_disconWhy.clear();
            }
            hangUp(why);
        }
        int limit = kIdleWaitMs;
        if (m_sendVoice) {
            limit = kVoiceWaitMs;
            feedAudio();
        }
        // Only the first fetch waits; the rest use 0 to drain what is queued. The m_call test is
        // repeated per event because handling one may end the call, and later events of that
        // session are then just freed.
        for (iax_event* event = iax_get_event(m_engine, limit); event; event = iax_get_event(m_engine, 0)) {
            if (m_call && event->session == m_call)
                handleEvent(event);
            iax_event_free(event);
        }
    }
    if (m_call)
        hangUp({});
}

} // namespace qxlink
