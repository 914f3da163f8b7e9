/*
 * Runs a small IAX2 answering end on its own thread, which takes calls, checks an optional MD5
 * challenge and echoes voice back. start() binds an engine and launches the worker; from then on
 * only run() touches m_calls, until stop() has joined the thread. Other threads reach the worker
 * through m_toSend and the hangup flag with its cause, which it picks up once per pass, and read
 * results through m_stats. m_lock guards the shared strings, queue and counters, and is not held
 * during calls into the IAX library.
 */
#include "iax2/LoopbackAnswerer.h"

#include "iax2/CallConventions.h"
#include "iax2/iax2.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>

namespace iax2 {

LoopbackAnswerer::LoopbackAnswerer() = default;

LoopbackAnswerer::LoopbackAnswerer(Options options) : m_options(std::move(options)) {}

// Destroying a std::thread that is still joinable ends the program, so the worker has to be joined
// here.
LoopbackAnswerer::~LoopbackAnswerer()
{
    stop();
}

// Stops an earlier run first, so it can be called again to restart. Counters in m_stats are not
// reset and carry over from one run to the next.
uint16_t LoopbackAnswerer::start(uint16_t port)
{
    stop();
    m_engine = iax_engine_new();
    const int p = iax_init_bind(m_engine, "127.0.0.1", port);
    if (p <= 0) {
        iax_engine_free(m_engine);
        m_engine = nullptr;
        return 0;
    }
    m_port = uint16_t(p);
    // Set before the thread exists; otherwise run() could see false and leave its loop at once.
    m_run = true;
    m_thread = std::thread([this] { run(); });
    return m_port;
}

// The order matters: the worker uses the engine up to its last line, where it hangs up the
// remaining calls, so it is joined before the engine is shut down and freed. After the join
// m_calls has no other user and needs no lock. Calling this twice, or without a start, does
// nothing harmful because each step checks its own state.
void LoopbackAnswerer::stop()
{
    if (m_thread.joinable()) {
        m_run = false;
        m_thread.join();
    }
    if (m_engine) {
        iax_shutdown(m_engine);
        iax_engine_free(m_engine);
        m_engine = nullptr;
    }
    m_calls.clear();
    m_port = 0;
}

LoopbackAnswerer::Stats LoopbackAnswerer::stats() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stats;
}

// Only leaves a request; the worker carries it out on its next pass. The cause is stored before
// the flag is raised, so a worker that sees the flag also finds the cause. A null cause becomes an
// empty string.
void LoopbackAnswerer::hangupAll(const char* cause)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_hangupCause = cause ? cause : "";
    m_hangupAll = true;
}

void LoopbackAnswerer::sendVoice(uint32_t format, const std::vector<uint8_t>& payload)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_toSend.emplace_back(format, payload);
}

void LoopbackAnswerer::run()
{
    namespace conv = iax2::conventions;
    // Takes m_lock itself, and std::mutex is not recursive, so callers must not hold it. An
    // acceptRateCode of 0 already counts as an override; only negative values keep the caller's
    // code.
    auto accept = [&](Call& call) {
        const uint32_t format = m_options.acceptFormat ? m_options.acceptFormat : conv::kFormatAac;
        const uint16_t code = m_options.acceptRateCode >= 0 ? uint16_t(m_options.acceptRateCode) : call.code;
        auto* s = static_cast<iax_session*>(call.session);
        iax_accept(s, format, code);
        iax_answer(s);
        call.answered = true;
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_stats.accepted;
    };
    // Looks a call up by session pointer. It gives end() for sessions that were rejected or
    // already dropped from the list, so each user checks for that.
    auto find = [&](iax_session* s) {
        return std::find_if(m_calls.begin(), m_calls.end(), [&](const Call& c) { return c.session == s; });
    };
    while (m_run) {
        // exchange clears the flag in the same step, so one request is served once. Hangups come
        // before queued voice: if both are pending, the voice finds no calls left.
        if (m_hangupAll.exchange(false)) {
            std::string cause;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                cause = m_hangupCause;
            }
            for (Call& c : m_calls)
                iax_hangup(static_cast<iax_session*>(c.session), cause.c_str());
            m_calls.clear();
        }
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> toSend;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Swapping keeps the lock short and lets sendVoice() go on queueing while the sends
            // run. Payloads that find no answered call are discarded with the local vector, not
            // kept for a later one.
            toSend.swap(m_toSend);
        }
        for (auto& [format, payload] : toSend)
            for (Call& c : m_calls)
                if (c.answered)
                    iax_send_voice(static_cast<iax_session*>(c.session), format, payload.data(),
                                   int(payload.size()), conv::kAacFramesPerPacket);

        // The first fetch passes 50 and the following ones 0, so a burst of events is worked off
        // before the outer loop looks at m_run and the requests again.
        for (iax_event* e = iax_get_event(m_engine, 50); e; e = iax_get_event(m_engine, 0)) {
            switch (e->etype) {
            case IAX_EVENT_CONNECT: {
                Call call;
                call.session = e->session;
                call.code = e->ies.samprate;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    // Counted before the format check, so calls includes the ones rejected below.
                    ++m_stats.calls;
                    m_stats.lastRateCode = e->ies.samprate;
                    m_stats.lastFormat = e->ies.format;
                    m_stats.lastUser = e->ies.username ? e->ies.username : "";
                    m_stats.lastCallingName = e->ies.calling_name ? e->ies.calling_name : "";
                }
                // A bit test, not a comparison: a caller may offer several formats as long as this
                // one is among them. A rejected call never enters m_calls, and the break leaves
                // only the switch, so the event is still freed.
                if (!(e->ies.format & conv::kFormatAac)) {
                    iax_reject(e->session, conv::kRejectFormats);
                    std::lock_guard<std::mutex> lock(m_lock);
                    ++m_stats.rejected;
                    break;
                }
                m_calls.push_back(call);
                if (!m_options.user.empty()) {
                    char* user = session_get_user(e->session);
                    const int size = session_get_user_size(e->session);
                    if (user && size > 0) {
                        // Zero filling and copying at most size - 1 bytes keeps the name
                        // terminated: with a size of 8, a longer name is cut to 7 characters and
                        // the last byte stays 0.
                        std::memset(user, 0, size_t(size));
                        std::strncpy(user, m_options.user.c_str(), size_t(size) - 1);
                    }
                    iax_auth_reqest(e->session);
                } else {
                    accept(m_calls.back());
                }
                break;
            }
            case IAX_EVENT_AUTHRP: {
                auto it = find(e->session);
                if (it == m_calls.end())
                    break;
                // The answer expected is worked out from this session's own challenge and the
                // configured password: 32 characters plus the terminator. The received one must be
                // present and exactly 32 long before the comparison, which reads 32 bytes from
                // both sides.
                const char* challenge = session_get_challenge(e->session);
                char expected[33] = {};
                iax_md5_response(challenge ? challenge : "", m_options.password.c_str(), expected);
                // Compared in constant time, so the time taken tells nothing of how much of an answer was
                // right.
                const bool right = e->ies.md5_result && std::strlen(e->ies.md5_result) == 32 &&
                                   CRYPTO_memcmp(e->ies.md5_result, expected, 32) == 0;
                // Unlike a plain memset, this is not optimised away when the buffer is not read
                // again.
                OPENSSL_cleanse(expected, sizeof expected);
                if (right) {
                    accept(*it);
                } else {
                    iax_reject(e->session, "Authorization failed");
                    m_calls.erase(it);
                    std::lock_guard<std::mutex> lock(m_lock);
                    ++m_stats.rejected;
                }
                break;
            }
            case IAX_EVENT_VOICE: {
                auto it = find(e->session);
                if (it == m_calls.end())
                    break;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    // Whatever is not the aux format counts as main voice, though only the two AAC
                    // formats are echoed below. The payload is copied because the event is freed
                    // at the end of the pass; a negative length is taken as 0.
                    if (e->subclass == conv::kFormatAacAux) {
                        ++m_stats.auxVoice;
                    } else {
                        ++m_stats.mainVoice;
                        m_stats.lastMainPayload.assign(e->data, e->data + std::max(e->datalen, 0));
                    }
                }
                if (m_options.echo && (e->subclass == conv::kFormatAac || e->subclass == conv::kFormatAacAux))
                    iax_send_voice(e->session, e->subclass, e->data, e->datalen, conv::kAacFramesPerPacket);
                break;
            }
            case IAX_EVENT_HANGUP:
            case IAX_EVENT_TIMEOUT:
            case IAX_EVENT_REJECT: {
                // The session may already be gone from the list, for instance after hangupAll();
                // the event is counted either way.
                auto it = find(e->session);
                if (it != m_calls.end())
                    m_calls.erase(it);
                std::lock_guard<std::mutex> lock(m_lock);
                ++m_stats.hangups;
                m_stats.lastHangupCause = e->ies.cause ? e->ies.cause : "";
                break;
            }
            default:
                break;
            }
            iax_event_free(e);
        }
    }
    // Reached once m_run is false. The engine still exists here, since stop() frees it only after
    // joining this thread.
    for (Call& c : m_calls)
        iax_hangup(static_cast<iax_session*>(c.session), "Shutdown...");
    m_calls.clear();
}

} // namespace iax2
