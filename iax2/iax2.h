#pragma once

// The IAX2 endpoint library: sessions (calls and registrations), events, and the calls the IAX link and
// the line manager make. Everything lives in one engine object; two engines in one process are
// independent. All functions are thread-safe; one thread at a time should pump events with iax_get_event.
//
// Session handles belong to their engine. Every way the engine ends a session by itself reaches the
// application as one event on that session, queued before the session is let go: HANGUP, REJECT, TIMEOUT or
// REGREJ (iax_event_ends_session tells which event types end a session). The only session that goes without
// such an event is an unverified incoming call whose NEW event the application has not taken (see below);
// the application's own iax_hangup, iax_reject and iax_destroy and iax_shutdown report nothing. A session
// ended by the peer or by the library stays valid while its event is alive and for the hung-up keep time
// after that (an unverified call that gave its place to a newer one: only while its event is alive); after
// it the application forgets the handle. iax_destroy releases a session at once.
//
// Datagrams can carry a forged source address, so the engine answers a first frame from an address it has
// not heard back from with no more than that frame was worth:
// - a REGREQ or REGREL that opens an exchange (this engine is no registrar) gets one REGREJ, kept nowhere;
// - a NEW that offers CALLTOKEN (an empty token element) gets one CALLTOKEN challenge, kept nowhere; the
//   NEW sent again with that token opens a call whose caller has shown that it receives what is sent to it;
// - a NEW without any token (callers that do not know CALLTOKEN) opens an unverified call: the library sends
//   its acknowledgement and each frame the application sends once, but retransmits nothing, pings nothing and
//   sends no voice until the caller sends a frame to this side's call number (which only a caller that
//   receives this side's frames knows). Unverified calls are limited in number, in total and per source
//   address (iax_limits), and end with TIMEOUT after iax_timers::unverified_ms. When their places are taken,
//   a new one takes the place of the oldest (of its own address when that address holds its share, else of
//   all): a real caller answers within a round trip, so forged NEWs, however many, push out only each other.
//   A call that gives its place is let go at once and hears nothing; the application hears TIMEOUT, and the
//   session stays valid only while that event lives. One whose NEW event the application has not yet taken
//   (whether it ends by time or gives its place) goes without an event.
// A call token serves one call: a NEW that brings a token which has already opened a call is dropped. And one
// IPv4 address holds at most iax_limits::max_calls_per_address incoming calls at once, verified or not, ended
// ones included until the engine lets them go (iax_timers::hangup_keep_ms after their end); NEWs beyond that
// are dropped without a session, and so are CALLTOKEN requests from an address at that bound. The log
// (iax_set_log) tells of refused NEWs once per flood: one line when an address is first refused, then a sum
// at most every few seconds while refusals go on and when they stop.
//
// A frame of a call that arrives in sequence but whose content cannot be read is acknowledged and counted
// like any other, so the call goes on, with one line to the log (iax_set_log) per call. One whose subclass
// cannot be decoded is ignored; one whose subclass is known and whose only fault is an information element
// that runs past the datagram does what its subclass says with the elements before that one (a HANGUP or
// REJECT ends the call with its event, without the cause when the cause is what cannot be read).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>

namespace iax2 {
class Transport;
}

struct iax_engine;
struct iax_session;

// Event types.
enum : int {
    IAX_EVENT_CONNECT = 0, // NEW: an incoming call
    IAX_EVENT_ACCEPT = 1,
    IAX_EVENT_HANGUP = 2,
    IAX_EVENT_REJECT = 3,
    IAX_EVENT_VOICE = 4,
    IAX_EVENT_DTMF = 5,
    IAX_EVENT_TIMEOUT = 6,
    IAX_EVENT_LAGRP = 8,
    IAX_EVENT_RINGA = 9,
    IAX_EVENT_PONG = 11,
    IAX_EVENT_BUSY = 12,
    IAX_EVENT_ANSWER = 13,
    IAX_EVENT_AUTHRQ = 15, // an authentication request the library did not answer by itself
    IAX_EVENT_AUTHRP = 16,
    IAX_EVENT_REGACK = 18,
    IAX_EVENT_TRANSFER = 21,
    IAX_EVENT_QUELCH = 25,
    IAX_EVENT_UNQUELCH = 26,
    IAX_EVENT_TEXT = 29,
    IAX_EVENT_REGREJ = 30,
    IAX_EVENT_CNG = 32,
};
constexpr int IAX_EVENT_NEW = IAX_EVENT_CONNECT;

// True for the event types that end their session: the peer hung up (HANGUP) or rejected the call at any
// stage (REJECT), the call or registration timed out or was ended for the peer's silence (TIMEOUT), the
// registration was refused (REGREJ). The application hears nothing more of the session after one of them.
inline bool iax_event_ends_session(int etype)
{
    return etype == IAX_EVENT_HANGUP || etype == IAX_EVENT_REJECT || etype == IAX_EVENT_TIMEOUT ||
           etype == IAX_EVENT_REGREJ;
}

// Sampling-rate flags of the SAMPLINGRATE element.
constexpr unsigned short IAX_RATE_8KHZ = 1;
constexpr unsigned short IAX_RATE_11KHZ = 2;
constexpr unsigned short IAX_RATE_16KHZ = 4;
constexpr unsigned short IAX_RATE_22KHZ = 8;
constexpr unsigned short IAX_RATE_44KHZ = 16;
constexpr unsigned short IAX_RATE_48KHZ = 32;

constexpr int IAX_AUTH_PLAINTEXT = 1;
constexpr int IAX_AUTH_MD5 = 2;

// Information elements of a received frame. Texts are NUL-terminated and null when absent.
struct iax_ies {
    const char* called_number = nullptr;
    const char* calling_number = nullptr;
    const char* calling_ani = nullptr;
    const char* calling_name = nullptr;
    const char* called_context = nullptr;
    const char* username = nullptr;
    const char* language = nullptr;
    const char* dnid = nullptr;
    const char* challenge = nullptr;
    const char* md5_result = nullptr;
    const char* cause = nullptr;
    const char* rdnis = nullptr;
    unsigned int capability = 0;
    unsigned int format = 0;
    int version = 0;
    int authmethods = 0;
    int refresh = 0;
    int callno = 0;
    int causecode = -1;
    unsigned int datetime = 0;
    int msgcount = 0;
    unsigned short samprate = IAX_RATE_8KHZ; // 1 when the element is absent
    bool calltoken_present = false;
    unsigned int apparent_ip = 0; // host byte order; 0 when absent
    unsigned short apparent_port = 0;
};

struct iax_event {
    int etype = 0;
    unsigned int subclass = 0; // voice format of VOICE events, the digit of DTMF events
    unsigned int ts = 0;
    iax_session* session = nullptr;
    int datalen = 0;
    unsigned char* data = nullptr;
    iax_ies ies;

    // Keeps the session and the texts alive while the event lives.
    struct Storage;
    std::unique_ptr<Storage> storage;
    iax_event();
    ~iax_event();
};

// Timers of an engine, in milliseconds. Tests shorten them.
struct iax_timers {
    int retransmit_ms = 1000;     // first retransmission of an unacknowledged full frame
    int retransmit_max_ms = 8000; // the interval doubles up to this
    int max_retries = 4;          // timed retransmissions of a frame before the session times out
    int ping_ms = 2000;           // PING on every call
    int lagrq_ms = 10000;         // LAGRQ on every answered call
    int hangup_keep_ms = 10000;   // an ended session is kept this long to acknowledge late frames
    int auth_timeout_ms = 10000;  // AUTHREQ unanswered this long: REJECT "Authorization failed"
    int unverified_ms = 5000;     // an incoming call whose caller has not answered this long ends (TIMEOUT)
};

// Bounds on incoming calls whose caller has not yet shown that it receives this side's frames (see above):
// past them the oldest gives its place to the newest; 0 refuses every caller that brings no CALLTOKEN.
struct iax_limits {
    int max_unverified = 256;            // in total
    int max_unverified_per_address = 16; // from one IPv4 address, whatever the port
    // Incoming calls, verified or not, that one IPv4 address may hold at once (see above): room for a
    // trunk's calls from one exchange, and more than max_unverified_per_address, so that forged NEWs alone
    // never take a real caller's place. An application with few lines may keep it closer to their number.
    int max_calls_per_address = 256;
};

// Engines.
iax_engine* iax_engine_new();
void iax_engine_free(iax_engine* engine);
void iax_set_timers(iax_engine* engine, const iax_timers& timers);
void iax_set_limits(iax_engine* engine, const iax_limits& limits);
// Replaces the engine's clock (milliseconds, monotonic). Tests use it to step time.
void iax_set_clock(iax_engine* engine, std::function<int64_t()> clock);
// Where the engine writes a line about a peer that broke the protocol in a call (a frame it could not read,
// frames it never acknowledged) and about NEWs it refused; null: standard error. Called with the engine's
// lock held, so the function must not call the engine.
void iax_set_log(iax_engine* engine, std::function<void(const char* line)> log);

// Opens a UDP socket on the port (0: a free one) on every local address; returns the bound port, or -1 with
// iax_errstr set.
int iax_init(iax_engine* engine, int port);
// The same on one local IPv4 address in dotted form ("127.0.0.1"); null or empty: every local address.
int iax_init_bind(iax_engine* engine, const char* address, int port);
// Runs the engine on a transport of the caller's (an in-memory link end in tests); returns its port.
int iax_init_transport(iax_engine* engine, std::unique_ptr<iax2::Transport> transport);
// Ends every session and closes the transport.
void iax_shutdown(iax_engine* engine);
const char* iax_errstr(iax_engine* engine);

// Returns the next event, waiting at most ms milliseconds for network input; returns null when that time
// passes or the engine's next timed task comes first without an event.
iax_event* iax_get_event(iax_engine* engine, int ms);
void iax_event_free(iax_event* event);

// Sessions.
iax_session* iax_session_new(iax_engine* engine);
void iax_destroy(iax_session* session);

// Places a call to [user[:password]@]host[:port][/extension[@context]] with NEW. samplerate is the code
// sent as SAMPLINGRATE. Returns 0 when NEW was sent, -1 on failure (iax_errstr tells why).
int iax_call(iax_session* session, const char* cidnum, const char* cidname, const char* ich, const char* lang,
             int wait, unsigned int format, unsigned int capability, unsigned short samplerate);
// The same with the user and password apart, so that they may hold any character: destination is
// host[:port][/extension[@context]] and carries no credentials. The password is used only with a user.
int iax_call_as(iax_session* session, const char* cidnum, const char* cidname, const char* user,
                const char* password, const char* destination, const char* lang, int wait,
                unsigned int format, unsigned int capability, unsigned short samplerate);
int iax_accept(iax_session* session, unsigned int format, unsigned short samplerate);
int iax_reject(iax_session* session, const char* reason);
int iax_hangup(iax_session* session, const char* cause);
int iax_answer(iax_session* session);
int iax_ring_announce(iax_session* session);
int iax_busy(iax_session* session);
int iax_send_voice(iax_session* session, unsigned int format, const unsigned char* data, int datalen,
                   int samples);
int iax_send_dtmf(iax_session* session, char digit);
int iax_send_text(iax_session* session, const char* text);
int iax_transfer(iax_session* session, const char* number);
// Registers user at host[:port] for refresh seconds. Returns 1 when REGREQ was sent, -1 on failure.
// While the application keeps the session after REGACK, the library refreshes the registration at five
// sixths of the granted period and reports each REGACK.
int iax_register(iax_session* session, const char* host, const char* user, const char* pass, int refresh);

// Caller authentication (answering side): sends AUTHREQ (MD5) with a random challenge and the user name
// held in session_get_user. Without AUTHREP within the time-out the library rejects the call with
// "Authorization failed" and reports TIMEOUT.
int iax_auth_reqest(iax_session* session);
char* session_get_user(iax_session* session);
int session_get_user_size(iax_session* session);
const char* session_get_challenge(iax_session* session);
// Writes a 16-byte digest as 32 lower-case hexadecimal digits and a NUL (out holds 33 bytes).
void convert_reply(char* out, const unsigned char* digest);
// Answers an authentication request by hand (MD5 of challenge and password).
int iax_auth_reply(iax_session* session, const char* password, const char* challenge, int methods);

// Small helpers beside the protocol.
// The MD5 answer to a challenge: 32 lower-case hexadecimal digits.
void iax_md5_response(const char* challenge, const char* password, char out[33]);
unsigned short iax_session_callno(iax_session* session);
// Full frames sent in the session that the peer has not acknowledged yet: at most 128, as many as 8-bit
// sequence numbers tell apart. What the application (and the engine's own PING and LAGRQ) sends stops 8
// frames short of that: a frame beyond 120 is not sent, changes nothing (a refused voice frame leaves the
// next one to go as a full frame with its format) and the send gives -1; the call goes on. The last 8 are
// kept for the answers the peer asks for (PONG, LAGRP, ...), so that a peer that acknowledges is always
// answered; an answer beyond 128 ends the call: the peer asks without acknowledging, so HANGUP is sent and
// the application hears TIMEOUT.
//
// Full frames are sent again on the engine's timer (iax_timers::retransmit_ms, doubling) and at once when the
// peer asks with VNAK (a burst of VNAKs draws each frame once). Only the timer's retransmissions count
// toward iax_timers::max_retries; past it a call is ended with HANGUP "Frames not acknowledged" (which the
// peer still may hear) and the application hears TIMEOUT.
int iax_session_unacknowledged(iax_session* session);
// The session's peer: its IPv4 address and port in network byte order (AF_INET); all zero when it has none.
struct sockaddr_in iax_get_peer_addr(iax_session* session);
// Whether the session's peer has shown that it receives this side's frames: a valid CALLTOKEN in its NEW,
// or any frame sent to this side's call number. Always true for a call this side placed; false for a null
// or ended session.
bool iax_session_verified(iax_session* session);
