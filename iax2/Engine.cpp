// The IAX2 session engine: call numbers, sequence numbers, acknowledgements, retransmission, keep-alives,
// time-outs, calls, registration and MD5 authentication over one datagram transport.

#include "iax2/CallConventions.h"
#include "iax2/Frame.h"
#include "iax2/Transport.h"
#include "iax2/iax2.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using iax2::PeerAddress;

namespace conv = iax2::conventions;

namespace {

constexpr int kUserSize = 80;
constexpr int kMaxVoicePayload = 8192;
constexpr int kMaxDrainPerRound = 512;
// Datagrams are taken from the network only while fewer events than this wait for the application, so a
// peer that sends faster than the application reads fills the socket's bounded buffer, not memory.
constexpr std::size_t kMaxQueuedEvents = 512;
// A CALLTOKEN challenge is good for this many seconds of the engine's clock.
constexpr uint32_t kTokenLifetimeS = 10;
// The token clock counts seconds from a random point chosen when the engine is made, so that a token tells
// nothing of the host's clock. A token shows its seconds modulo this many (11.5 days), to stay short; its
// digest covers the whole count, so that it is not taken again a round later.
constexpr uint32_t kTokenSecondsRound = 1000000;
// Bytes of the token's serial number (random, so that it counts nothing) and of its keyed digest; both are
// written together in 16 characters of the URL-safe base-64 alphabet.
constexpr std::size_t kTokenSerialBytes = 4;
constexpr std::size_t kTokenMacBytes = 8;
constexpr std::size_t kTokenCodeBytes = kTokenSerialBytes + kTokenMacBytes;
constexpr std::size_t kTokenCodeChars = kTokenCodeBytes / 3 * 4;
static_assert(kTokenCodeBytes % 3 == 0, "the token's code is written without padding");
// Tokens that opened a call are remembered until they expire, at most this many; while that many are
// remembered, a token opens no call (a valid one is no older than its lifetime, so this takes a caller
// opening thousands of calls a second).
constexpr std::size_t kMaxUsedTokens = 32768;
// NEWs refused from one address: a line when the first one comes, then a sum at most this often while more
// come, and a last one when none has come for as long.
constexpr int64_t kRefusalSummaryMs = 5000;
// Addresses whose refusals are summed up one by one; the rest are summed up together.
constexpr std::size_t kMaxRefusalAddresses = 256;
// Full frames of a session that may wait for the peer's acknowledgement: as many as 8-bit sequence numbers
// tell apart (an acknowledgement covers the frames up to 128 behind the peer's expected number).
constexpr std::size_t kMaxUnacknowledged = 128;
// Of those, the last few are kept for the answers the peer asks for (PONG, LAGRP, ...): what the application
// and the engine's timers send stops this many short of the bound, so an answer always has room unless the
// peer itself leaves frames unacknowledged.
constexpr std::size_t kReservedForAnswers = 8;

// Which frames a frame is, as to that bound.
enum class WindowFull {
    Refuse,  // what the application or the engine's timers send: refused short of the bound, the call goes on
    EndCall, // an answer the peer asked for: takes the reserve; past the bound the peer asks without
             // acknowledging, and loses the call
};

// A VNAK makes a frame go again unless a VNAK made it go again less than this share of the first
// retransmission interval before: the peer's VNAKs for one gap come in a burst (one for each frame after
// the gap), and each would draw every pending frame.
constexpr int kVnakIntervalShare = 4;

enum class State {
    Idle,        // made by the application, nothing sent yet
    Calling,     // NEW sent
    Incoming,    // NEW received
    Up,          // accepted
    Registering, // REGREQ sent
    Registered,  // REGACK received, refreshing by itself
    Ended,       // hung up, rejected or timed out; kept to acknowledge late frames
};

// Why a NEW opened no call.
enum class Refusal {
    AddressBound, // its address holds as many calls as it may
    UsedToken,    // its token has opened a call already
    BadToken,     // its token is forged, meant for another address or expired
    TooManyTokens,
    Unverified, // no token, and callers without one are not taken (iax_limits of 0)
    NoCallNumber,
    Count
};

const char* refusalText(Refusal r)
{
    switch (r) {
    case Refusal::AddressBound:
        return "the address holds as many calls as it may";
    case Refusal::UsedToken:
        return "a call token that has opened a call already";
    case Refusal::BadToken:
        return "a call token that is not valid or has expired";
    case Refusal::TooManyTokens:
        return "too many calls opened in the last seconds";
    case Refusal::Unverified:
        return "callers without a call token are not taken";
    case Refusal::NoCallNumber:
        return "no call number free";
    case Refusal::Count:
        break;
    }
    return "";
}

// The refused NEWs of one address (0: every address beyond kMaxRefusalAddresses) since its last line.
struct Refusals {
    int64_t lineAt = 0;   // when the last line was written
    int64_t lastSeen = 0; // when the last NEW was refused
    int since = 0;        // refused since that line
    int counts[int(Refusal::Count)] = {};
};

std::string dottedIp(uint32_t ip)
{
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

struct PendingFrame {
    std::vector<uint8_t> bytes;
    uint8_t oseqno = 0;
    int64_t due = 0;
    int64_t vnakAt = INT64_MIN; // when a VNAK last made it go again
    int interval = 0;
    int retries = 0; // by the engine's timer; what the peer asked for with VNAK is not counted
};

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint64_t peerKey(const PeerAddress& a, uint16_t callno)
{
    return (uint64_t(a.ip) << 32) | (uint64_t(a.port) << 16) | callno;
}

struct ParsedAddress {
    std::string user, password, host, extension, context;
    uint16_t port = iax2::kDefaultPort;
};

// [user[:password]@]host[:port][/extension[@context]]; user and password end at the first separator of
// their kind, so neither holds a colon or an at sign.
bool parseAddress(std::string text, ParsedAddress& out)
{
    if (text.size() > 255)
        text.resize(255);
    std::string left = text, right;
    if (auto slash = text.find('/'); slash != std::string::npos) {
        left = text.substr(0, slash);
        right = text.substr(slash + 1);
    }
    if (auto at = left.find('@'); at != std::string::npos) {
        std::string cred = left.substr(0, at);
        left = left.substr(at + 1);
        if (auto colon = cred.find(':'); colon != std::string::npos) {
            out.user = cred.substr(0, colon);
            out.password = cred.substr(colon + 1);
        } else {
            out.user = cred;
        }
    }
    if (auto colon = left.find(':'); colon != std::string::npos) {
        const std::string p = left.substr(colon + 1);
        left = left.substr(0, colon);
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const long v = std::stol(p);
        if (v < 1 || v > 65535)
            return false;
        out.port = uint16_t(v);
    }
    out.host = left;
    if (auto at = right.find('@'); at != std::string::npos) {
        out.extension = right.substr(0, at);
        out.context = right.substr(at + 1);
    } else {
        out.extension = right;
    }
    return !out.host.empty();
}

bool resolveHost(const std::string& host, uint32_t& ip)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
        return false;
    ip = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return true;
}

void copyText(char* dst, std::size_t size, const std::string& src)
{
    const std::size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// The text elements and where an event shows them.
struct TextIe {
    uint8_t type;
    const char* iax_ies::*field;
};

constexpr TextIe kTextIes[] = {
    {iax2::ie::CalledNumber, &iax_ies::called_number},
    {iax2::ie::CallingNumber, &iax_ies::calling_number},
    {iax2::ie::CallingAni, &iax_ies::calling_ani},
    {iax2::ie::CallingName, &iax_ies::calling_name},
    {iax2::ie::CalledContext, &iax_ies::called_context},
    {iax2::ie::Username, &iax_ies::username},
    {iax2::ie::Language, &iax_ies::language},
    {iax2::ie::Dnid, &iax_ies::dnid},
    {iax2::ie::Challenge, &iax_ies::challenge},
    {iax2::ie::Md5Result, &iax_ies::md5_result},
    {iax2::ie::Cause, &iax_ies::cause},
    {iax2::ie::Rdnis, &iax_ies::rdnis},
};

const TextIe* textIe(uint8_t type)
{
    for (const TextIe& t : kTextIes)
        if (t.type == type)
            return &t;
    return nullptr;
}

// The other elements an event shows: a number is taken only when the element's length is its width.
template <auto Field> void takeU16(const iax2::IeView& v, iax_ies& o)
{
    if (uint16_t n = 0; iax2::ieU16(v, n))
        o.*Field = n;
}

template <auto Field> void takeU32(const iax2::IeView& v, iax_ies& o)
{
    if (uint32_t n = 0; iax2::ieU32(v, n))
        o.*Field = n;
}

void takeCauseCode(const iax2::IeView& v, iax_ies& o)
{
    if (v.len == 1)
        o.causecode = v.data[0];
}

void takeCallToken(const iax2::IeView&, iax_ies& o)
{
    o.calltoken_present = true;
}

void takeApparentAddr(const iax2::IeView& v, iax_ies& o)
{
    if (v.len >= 8) {
        o.apparent_port = uint16_t((v.data[2] << 8) | v.data[3]);
        o.apparent_ip = (uint32_t(v.data[4]) << 24) | (uint32_t(v.data[5]) << 16) |
                        (uint32_t(v.data[6]) << 8) | uint32_t(v.data[7]);
    }
}

struct ValueIe {
    uint8_t type;
    void (*take)(const iax2::IeView&, iax_ies&);
};

constexpr ValueIe kValueIes[] = {
    {iax2::ie::Capability, takeU32<&iax_ies::capability>},
    {iax2::ie::Format, takeU32<&iax_ies::format>},
    {iax2::ie::Version, takeU16<&iax_ies::version>},
    {iax2::ie::AuthMethods, takeU16<&iax_ies::authmethods>},
    {iax2::ie::Refresh, takeU16<&iax_ies::refresh>},
    {iax2::ie::CallNo, takeU16<&iax_ies::callno>},
    {iax2::ie::MsgCount, takeU16<&iax_ies::msgcount>},
    {iax2::ie::SamplingRate, takeU16<&iax_ies::samprate>},
    {iax2::ie::DateTime, takeU32<&iax_ies::datetime>},
    {iax2::ie::CauseCode, takeCauseCode},
    {iax2::ie::CallToken, takeCallToken},
    {iax2::ie::ApparentAddr, takeApparentAddr},
};

const ValueIe* valueIe(uint8_t type)
{
    for (const ValueIe& n : kValueIes)
        if (n.type == type)
            return &n;
    return nullptr;
}

} // namespace

// The timestamps of a stream of voice frames follow the audio they carry: each frame's timestamp is the
// previous one's plus its samples at the stream's rate, so frames sent in a burst keep their spacing. The
// stream starts from the session's clock and comes back to it only when the two drift apart by more than a
// frame and a slack for a sender that runs late (after silence, or a sender whose audio runs at another
// speed than the clock); a peer's jitter buffer hears each such step as a break.
struct VoiceClock {
    bool valid = false;
    uint32_t anchor = 0;  // milliseconds of the session when the stream (re)started
    int64_t samples = 0;  // samples sent since then
    int rate = 8000;      // the rate the samples were counted at
    uint32_t lastTs = 0;  // the stream's last timestamp
    uint32_t frameMs = 0; // the last frame's length
};

constexpr uint32_t kVoiceSlackMs = 120;

struct iax_session {
    iax_engine* engine = nullptr;
    uint16_t callno = 0;
    uint16_t peerCallno = 0;
    PeerAddress peer;
    bool hasPeer = false;
    bool inPeerMap = false;
    uint8_t oseqno = 0;
    uint8_t iseqno = 0;
    int64_t start = 0;
    uint32_t lastTs = 0;
    State state = State::Idle;
    std::deque<PendingFrame> pending;

    // Voice.
    bool txVoiceValid = false;
    uint32_t txVoiceFormat = 0;
    uint32_t txLastFullTs = 0;
    uint16_t rateCode = IAX_RATE_8KHZ; // the call's SAMPLINGRATE: what was offered, then what was accepted
    VoiceClock txMain, txAux;          // the main stream at the call's rate, the aux stream at its own
    bool rxVoiceValid = false;
    uint32_t rxVoiceFormat = 0;
    uint32_t rxLastTs = 0;

    // Timed tasks (engine clock, -1 = off).
    int64_t pingDue = -1;
    int64_t lagrqDue = -1;
    int64_t authDue = -1;
    int64_t endDue = -1;
    int64_t refreshDue = -1;

    // Authentication.
    char username[kUserSize] = {};
    char password[kUserSize] = {};
    std::string challenge;

    // CALLTOKEN: the first frame of the exchange, resent once with the token the peer returns.
    bool tokenAllowed = false;
    uint8_t firstCmd = 0;
    std::vector<uint8_t> firstIes;

    // Registration.
    int regRefresh = 60;
    bool regAuthSent = false;

    // An incoming call whose caller has not yet sent anything to this side's call number: its address may
    // be forged, so nothing is retransmitted or pinged there, and it ends at verifyDue, or sooner when its
    // place goes to a newer one (unverifiedPos: its place in the engine's list of them, oldest first).
    bool unverified = false;
    int64_t verifyDue = -1;
    std::list<iax_session*>::iterator unverifiedPos;
    // An incoming call, counted against its address's bound until the session is let go.
    bool countedCall = false;

    unsigned int capability = 0;
    unsigned int format = 0;

    // A frame of the peer's could not be read (logged once per session).
    bool loggedUnreadable = false;

    ~iax_session() { OPENSSL_cleanse(password, sizeof password); }
};

struct iax_event::Storage {
    std::shared_ptr<iax_session> session;
    std::vector<char> text;
    std::vector<unsigned char> data;
};

iax_event::iax_event() = default;
iax_event::~iax_event() = default;

struct iax_engine {
    std::mutex mutex;
    std::shared_ptr<iax2::Transport> transport;
    iax_timers timers;
    iax_limits limits;
    std::function<int64_t()> clock = steadyMs;
    std::function<void(const char*)> log;
    std::unordered_map<uint16_t, std::shared_ptr<iax_session>> byCallno;
    std::unordered_map<uint64_t, iax_session*> byPeer;
    std::deque<std::unique_ptr<iax_event>> events;
    // Unverified incoming calls, oldest first, and their number by source address.
    std::list<iax_session*> unverifiedOrder;
    std::unordered_map<uint32_t, int> unverifiedByIp;
    // Incoming calls by source address.
    std::unordered_map<uint32_t, int> callsByIp;
    // Tokens that opened a call (their digest), with the engine clock's time after which they are expired,
    // in the order used.
    std::unordered_set<uint64_t> usedTokens;
    std::deque<std::pair<int64_t, uint64_t>> usedTokenOrder;
    // Refused NEWs by source address, for the log.
    std::unordered_map<uint32_t, Refusals> refusals;
    uint64_t tokenCounter = 0; // challenges issued; only for serials when the system has no random source
    // Random bytes for the tokens' serials, drawn from the system in blocks (a draw costs more than a
    // challenge's digest); serialPos: the next unused byte.
    unsigned char serialPool[1024] = {};
    std::size_t serialPos = sizeof serialPool;
    uint32_t tokenSeconds0 = 0; // where the tokens' seconds start
    unsigned char tokenKey[32] = {};
    std::mt19937 callnoRandom;
    std::string error;
    std::vector<uint8_t> rxbuf = std::vector<uint8_t>(iax2::kMaxDatagram);
    int64_t timersRunAt = INT64_MIN;                         // the clock at runTimers' last pass
    std::vector<std::shared_ptr<iax_session>> timerSessions; // runTimers' list, kept for its capacity
    std::vector<uint8_t> txbuf;
    std::vector<uint8_t> iebuf;
    std::vector<iax2::IeView> ies;

    iax_engine()
    {
        uint32_t seed[4];
        const bool random = RAND_bytes(tokenKey, sizeof tokenKey) == 1 &&
                            RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed) == 1;
        if (!random) {
            // No system random source: the clock still makes the key differ between engines and runs.
            std::seed_seq fallback{uint32_t(steadyMs()),
                                   uint32_t(std::chrono::system_clock::now().time_since_epoch().count()),
                                   uint32_t(reinterpret_cast<uintptr_t>(this))};
            fallback.generate(std::begin(seed), std::end(seed));
            std::mt19937 keyRandom(fallback);
            for (unsigned char& b : tokenKey)
                b = uint8_t(keyRandom());
        }
        std::seed_seq seq(std::begin(seed), std::end(seed));
        callnoRandom.seed(seq);
        tokenSeconds0 = std::uniform_int_distribution<uint32_t>(0, kTokenSecondsRound - 1)(callnoRandom);
    }
    ~iax_engine() { OPENSSL_cleanse(tokenKey, sizeof tokenKey); }

    int64_t now() const { return clock(); }

    // ---- call numbers and lookup ------------------------------------------------------------------

    // A free call number from a random starting point: a caller learns this side's number only from the
    // frames it receives here, which is what tells a real caller from a forged source address.
    uint16_t allocCallno()
    {
        uint16_t c = uint16_t(std::uniform_int_distribution<int>(1, iax2::kMaxCallNumber)(callnoRandom));
        for (int i = 0; i < iax2::kMaxCallNumber; ++i) {
            if (!byCallno.count(c))
                return c;
            c = uint16_t(c % iax2::kMaxCallNumber + 1);
        }
        return 0;
    }

    std::shared_ptr<iax_session> makeSession()
    {
        const uint16_t c = allocCallno();
        if (c == 0)
            return nullptr;
        auto s = std::make_shared<iax_session>();
        s->engine = this;
        s->callno = c;
        s->start = now();
        byCallno[c] = s;
        return s;
    }

    std::shared_ptr<iax_session> shared(iax_session* s)
    {
        auto it = byCallno.find(s->callno);
        if (it != byCallno.end() && it->second.get() == s)
            return it->second;
        return nullptr;
    }

    void setPeerCallno(iax_session* s, uint16_t peerCallno)
    {
        if (s->inPeerMap)
            byPeer.erase(peerKey(s->peer, s->peerCallno));
        s->peerCallno = peerCallno;
        s->inPeerMap = false;
        if (peerCallno != 0) {
            byPeer[peerKey(s->peer, peerCallno)] = s;
            s->inPeerMap = true;
        }
    }

    void forget(iax_session* s)
    {
        uncountUnverified(s);
        uncountCall(s);
        if (s->inPeerMap) {
            auto it = byPeer.find(peerKey(s->peer, s->peerCallno));
            if (it != byPeer.end() && it->second == s)
                byPeer.erase(it);
            s->inPeerMap = false;
        }
        auto it = byCallno.find(s->callno);
        if (it != byCallno.end() && it->second.get() == s)
            byCallno.erase(it);
    }

    // Drops every session (shutdown, a new transport); sessions that events still hold stay valid.
    void clearSessions()
    {
        for (auto& [c, s] : byCallno)
            s->unverified = s->countedCall = false;
        unverifiedOrder.clear();
        unverifiedByIp.clear();
        callsByIp.clear();
        events.clear();
        byPeer.clear();
        byCallno.clear();
    }

    // ---- callers that have not shown their address ---------------------------------------------------

    // Makes room for an unverified call from the address: when the address holds its share of them, its
    // oldest gives its place; else, when all places are taken, the oldest of all gives its place. A caller
    // that receives what it is sent answers within a round trip, long before as many newer NEWs have come, so
    // forged NEWs, however many, cannot keep it out: they only push out each other. False when no caller
    // without a token is taken at all.
    bool makeRoomForUnverified(const PeerAddress& from)
    {
        if (limits.max_unverified <= 0 || limits.max_unverified_per_address <= 0)
            return false;
        auto it = unverifiedByIp.find(from.ip);
        if (it != unverifiedByIp.end() && it->second >= limits.max_unverified_per_address) {
            for (iax_session* s : unverifiedOrder)
                if (s->peer.ip == from.ip) {
                    displaceUnverified(s);
                    break;
                }
        }
        while (!unverifiedOrder.empty() && int(unverifiedOrder.size()) >= limits.max_unverified)
            displaceUnverified(unverifiedOrder.front());
        return true;
    }

    // An unverified call gives its place to a newer one. Nothing is sent to its address (which may be
    // forged), and the session is let go at once rather than kept for late frames, so that a flood of them
    // holds no call numbers: one whose NEW event the application has not taken goes without a word, any
    // other with TIMEOUT, which keeps the session alive while the event lives.
    void displaceUnverified(iax_session* s)
    {
        s->pending.clear();
        if (hasEvent(s, IAX_EVENT_CONNECT))
            purgeEvents(s);
        else
            endSession(s, IAX_EVENT_TIMEOUT);
        forget(s);
    }

    void countUnverified(iax_session* s)
    {
        s->unverified = true;
        s->verifyDue = now() + std::max(1, timers.unverified_ms);
        s->unverifiedPos = unverifiedOrder.insert(unverifiedOrder.end(), s);
        ++unverifiedByIp[s->peer.ip];
    }

    void uncountUnverified(iax_session* s)
    {
        if (!s->unverified)
            return;
        s->unverified = false;
        s->verifyDue = -1;
        unverifiedOrder.erase(s->unverifiedPos);
        auto it = unverifiedByIp.find(s->peer.ip);
        if (it != unverifiedByIp.end() && --it->second <= 0)
            unverifiedByIp.erase(it);
    }

    bool roomForCall(const PeerAddress& from) const
    {
        auto it = callsByIp.find(from.ip);
        return (it == callsByIp.end() ? 0 : it->second) < limits.max_calls_per_address;
    }

    void countCall(iax_session* s)
    {
        s->countedCall = true;
        ++callsByIp[s->peer.ip];
    }

    void uncountCall(iax_session* s)
    {
        if (!s->countedCall)
            return;
        s->countedCall = false;
        auto it = callsByIp.find(s->peer.ip);
        if (it != callsByIp.end() && --it->second <= 0)
            callsByIp.erase(it);
    }

    // ---- refused NEWs in the log ----------------------------------------------------------------------

    void say(const std::string& line)
    {
        if (log)
            log(line.c_str());
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    }

    static std::string refusalsFrom(uint32_t ip)
    {
        return ip ? dottedIp(ip) : std::string("other addresses");
    }

    void sayRefusals(uint32_t ip, Refusals& r, const char* tail)
    {
        std::string why;
        for (int i = 0; i < int(Refusal::Count); ++i) {
            if (r.counts[i] == 0)
                continue;
            why +=
                (why.empty() ? "" : ", ") + std::to_string(r.counts[i]) + " for " + refusalText(Refusal(i));
            r.counts[i] = 0;
        }
        const int64_t secs = std::max<int64_t>((now() - r.lineAt + 999) / 1000, 1);
        say("IAX2: " + std::to_string(r.since) + " more NEWs from " + refusalsFrom(ip) + " refused in " +
            std::to_string(secs) + " s (" + why + ")" + tail);
        r.since = 0;
        r.lineAt = now();
    }

    // A NEW opened no call: the first from its address is written at once, the rest are summed up.
    void refuse(const PeerAddress& from, Refusal why)
    {
        uint32_t ip = from.ip;
        auto it = refusals.find(ip);
        if (it == refusals.end() && refusals.size() >= kMaxRefusalAddresses) {
            ip = 0;
            it = refusals.find(ip);
        }
        const int64_t t = now();
        if (it == refusals.end()) {
            Refusals& r = refusals[ip];
            r.lineAt = r.lastSeen = t;
            std::string line = "IAX2: NEW from " + (ip ? iax2::toString(from) : refusalsFrom(0)) +
                               " refused: " + refusalText(why);
            if (why == Refusal::AddressBound)
                line += " (" + std::to_string(limits.max_calls_per_address) + ")";
            say(line + "; more refusals from there are summed up");
            return;
        }
        Refusals& r = it->second;
        r.lastSeen = t;
        r.since++;
        r.counts[int(why)]++;
    }

    // Writes the sums that are due; an address refused nothing for kRefusalSummaryMs is done with.
    void runRefusals(int64_t t)
    {
        for (auto it = refusals.begin(); it != refusals.end();) {
            Refusals& r = it->second;
            if (t - r.lastSeen >= kRefusalSummaryMs) {
                if (r.since > 0)
                    sayRefusals(it->first, r, "; none since");
                it = refusals.erase(it);
                continue;
            }
            if (r.since > 0 && t - r.lineAt >= kRefusalSummaryMs)
                sayRefusals(it->first, r, "");
            ++it;
        }
    }

    int64_t nextRefusalLine() const
    {
        int64_t next = INT64_MAX;
        for (const auto& [ip, r] : refusals) {
            next = std::min(next, r.lastSeen + kRefusalSummaryMs);
            if (r.since > 0)
                next = std::min(next, r.lineAt + kRefusalSummaryMs);
        }
        return next;
    }

    // The caller sent a frame to this side's call number: it receives what is sent to it. What waits for
    // retransmission goes out on its schedule from now on, and the keep-alives start.
    void markVerified(iax_session* s)
    {
        if (!s->unverified)
            return;
        uncountUnverified(s);
        if (s->state != State::Ended)
            s->pingDue = now() + timers.ping_ms;
    }

    bool hasEvent(const iax_session* s, int type) const
    {
        for (const auto& e : events)
            if (e->session == s && e->etype == type)
                return true;
        return false;
    }

    // ---- call tokens ------------------------------------------------------------------------------

    // "<seconds>?<code>": the token clock's seconds when issued (decimal, modulo kTokenSecondsRound), then
    // the serial number and a keyed digest of the whole count, the serial and the address the token was sent
    // to, written in base 64, so that only a caller that received it can bring it back in time. The serial,
    // random, tells apart the tokens sent to one address within one second, each of which opens one call.
    // Peers hand a token back as they got it; its form is this engine's own.
    bool keyedHash(const unsigned char* data, std::size_t len, unsigned char* out, std::size_t outLen) const
    {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int macLen = 0;
        if (!HMAC(EVP_sha256(), tokenKey, int(sizeof tokenKey), data, len, mac, &macLen) || macLen < outLen)
            return false;
        std::memcpy(out, mac, outLen);
        return true;
    }

    bool tokenMac(const PeerAddress& a, uint32_t seconds, const unsigned char* serial,
                  unsigned char* mac) const
    {
        unsigned char data[10 + kTokenSerialBytes] = {
            uint8_t(a.ip >> 24),   uint8_t(a.ip >> 16), uint8_t(a.ip >> 8),     uint8_t(a.ip),
            uint8_t(a.port >> 8),  uint8_t(a.port),     uint8_t(seconds >> 24), uint8_t(seconds >> 16),
            uint8_t(seconds >> 8), uint8_t(seconds)};
        std::memcpy(data + 10, serial, kTokenSerialBytes);
        return keyedHash(data, sizeof data, mac, kTokenMacBytes);
    }

    static constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

    uint32_t tokenClock() const
    {
        return uint32_t(uint64_t(std::max<int64_t>(now(), 0)) / 1000 + tokenSeconds0);
    }

    // The challenge for a caller at the address; empty when no digest could be made.
    std::string makeToken(const PeerAddress& a)
    {
        const uint32_t t = tokenClock();
        unsigned char code[kTokenCodeBytes];
        if (serialPos + kTokenSerialBytes > sizeof serialPool &&
            RAND_bytes(serialPool, int(sizeof serialPool)) == 1)
            serialPos = 0;
        if (serialPos + kTokenSerialBytes <= sizeof serialPool) {
            std::memcpy(code, serialPool + serialPos, kTokenSerialBytes);
            serialPos += kTokenSerialBytes;
        } else {
            // No system random source: a keyed digest of the count, which tells an outsider no more.
            const uint64_t n = tokenCounter++;
            unsigned char count[9] = {'s'};
            for (int i = 0; i < 8; ++i)
                count[1 + i] = uint8_t(n >> (8 * i));
            if (!keyedHash(count, sizeof count, code, kTokenSerialBytes))
                return {};
        }
        if (!tokenMac(a, t, code, code + kTokenSerialBytes))
            return {};
        std::string out = std::to_string(t % kTokenSecondsRound) + "?";
        for (std::size_t i = 0; i < kTokenCodeBytes; i += 3) {
            const uint32_t v = uint32_t(code[i]) << 16 | uint32_t(code[i + 1]) << 8 | code[i + 2];
            for (int shift = 18; shift >= 0; shift -= 6)
                out.push_back(kBase64Url[(v >> shift) & 63]);
        }
        return out;
    }

    // A token as a caller brought it back: when it was issued (the token clock's whole count, as far as its
    // seconds tell within a lifetime of now), its serial number and its digest; the digest, read as a
    // number, tells the tokens that opened a call apart.
    struct TokenText {
        uint32_t issued = 0;
        unsigned char code[kTokenCodeBytes] = {};
        uint64_t key = 0;
    };

    static int base64Value(char c)
    {
        const char* p = c ? std::strchr(kBase64Url, c) : nullptr;
        return p ? int(p - kBase64Url) : -1;
    }

    // Reads a token's form and checks its age; the digest is checked by tokenValid.
    bool readToken(const iax2::IeView& v, TokenText& out) const
    {
        const std::string text = iax2::ieString(v);
        const auto q = text.find('?');
        if (q == std::string::npos || q == 0 || q > 6 || text.find_first_not_of("0123456789") != q ||
            text.size() != q + 1 + kTokenCodeChars)
            return false;
        const uint32_t shown = uint32_t(std::stoul(text.substr(0, q)));
        if (shown >= kTokenSecondsRound)
            return false;
        const uint32_t t = tokenClock();
        const uint32_t age = (t % kTokenSecondsRound + kTokenSecondsRound - shown) % kTokenSecondsRound;
        if (age > kTokenLifetimeS)
            return false;
        for (std::size_t i = 0; i < kTokenCodeChars; i += 4) {
            uint32_t value = 0;
            for (std::size_t j = 0; j < 4; ++j) {
                const int d = base64Value(text[q + 1 + i + j]);
                if (d < 0)
                    return false;
                value = value << 6 | uint32_t(d);
            }
            for (std::size_t j = 0; j < 3; ++j)
                out.code[i / 4 * 3 + j] = uint8_t(value >> (16 - 8 * j));
        }
        out.issued = t - age; // the whole count, which the digest covers
        out.key = 0;
        for (std::size_t i = 0; i < kTokenMacBytes; ++i)
            out.key = out.key << 8 | out.code[kTokenSerialBytes + i];
        return true;
    }

    bool tokenValid(const TokenText& tok, const PeerAddress& from) const
    {
        unsigned char want[kTokenMacBytes];
        return tokenMac(from, tok.issued, tok.code, want) &&
               CRYPTO_memcmp(tok.code + kTokenSerialBytes, want, kTokenMacBytes) == 0;
    }

    // Forgets the used tokens that have expired.
    void expireUsedTokens()
    {
        const int64_t t = now();
        while (!usedTokenOrder.empty() && usedTokenOrder.front().first < t) {
            usedTokens.erase(usedTokenOrder.front().second);
            usedTokenOrder.pop_front();
        }
    }

    void useToken(const TokenText& tok)
    {
        usedTokens.insert(tok.key);
        // Used no earlier than issued, and a token of whole seconds is taken up to a second past its
        // lifetime: expired by the time this entry goes.
        usedTokenOrder.emplace_back(now() + int64_t(kTokenLifetimeS + 1) * 1000, tok.key);
    }

    void purgeEvents(iax_session* s)
    {
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [s](const std::unique_ptr<iax_event>& e) { return e->session == s; }),
                     events.end());
    }

    // One line about a session's peer for the application's log.
    void note(const iax_session* s, const std::string& what)
    {
        say("IAX2: call " + std::to_string(s->callno) + " with " + iax2::toString(s->peer) + ": " + what);
    }

    // ---- sending ----------------------------------------------------------------------------------

    void sendRaw(const std::vector<uint8_t>& bytes, const PeerAddress& to)
    {
        if (transport)
            transport->sendTo(bytes.data(), bytes.size(), to);
    }

    // Milliseconds since the session started.
    uint32_t elapsed(const iax_session* s) const
    {
        const int64_t t = now() - s->start;
        return t < 0 ? 0 : uint32_t(t);
    }

    // Full frames carry strictly increasing timestamps, the first one above zero.
    static uint32_t claimTs(iax_session* s, uint32_t ts)
    {
        if (ts <= s->lastTs)
            ts = s->lastTs + 1;
        s->lastTs = ts;
        return ts;
    }

    uint32_t stamp(iax_session* s) { return claimTs(s, elapsed(s)); }

    // Sends a full frame in a session; advancing frames are kept for retransmission until acknowledged.
    bool sendFull(iax_session* s, uint8_t type, uint32_t subclass, const uint8_t* payload, std::size_t len,
                  int64_t tsEcho = -1, WindowFull onFull = WindowFull::Refuse)
    {
        if (!s->hasPeer)
            return false;
        const bool advancing = !iax2::isNonAdvancing(type, subclass);
        if (advancing && !roomFor(s, onFull)) {
            // The application may send faster than acknowledgements come back, and its frames leave room
            // for the answers; the peer's requests come no faster than it takes those answers in, unless
            // it never acknowledges them.
            if (onFull == WindowFull::EndCall)
                peerNeverAcknowledges(s);
            return false;
        }
        const uint32_t ts = tsEcho >= 0 ? uint32_t(tsEcho) : stamp(s);
        std::vector<uint8_t> bytes;
        if (!iax2::encodeFull(s->callno, s->peerCallno, false, ts, s->oseqno, s->iseqno, type, subclass,
                              payload, len, bytes))
            return false;
        const uint8_t oseq = s->oseqno;
        if (advancing)
            s->oseqno++;
        const bool ok = transport && transport->sendTo(bytes.data(), bytes.size(), s->peer);
        if (advancing) {
            PendingFrame p;
            p.bytes = std::move(bytes);
            p.oseqno = oseq;
            p.interval = std::max(1, timers.retransmit_ms);
            p.due = now() + p.interval;
            s->pending.push_back(std::move(p));
        }
        return ok;
    }

    // Whether a frame of the class may wait for acknowledgement beside those that wait.
    static bool roomFor(const iax_session* s, WindowFull cls)
    {
        const std::size_t bound =
            cls == WindowFull::EndCall ? kMaxUnacknowledged : kMaxUnacknowledged - kReservedForAnswers;
        return s->pending.size() < bound;
    }

    bool sendIax(iax_session* s, uint8_t command, const std::vector<uint8_t>& ies, int64_t tsEcho = -1,
                 WindowFull onFull = WindowFull::Refuse)
    {
        return sendFull(s, iax2::ftype::Iax, command, ies.data(), ies.size(), tsEcho, onFull);
    }

    void sendAck(iax_session* s, uint32_t ts)
    {
        sendFull(s, iax2::ftype::Iax, iax2::cmd::Ack, nullptr, 0, ts);
    }

    // A reply outside any session, sent once (INVAL to an unknown call, PONG to a POKE, REGREJ, CALLTOKEN).
    void sendStateless(const iax2::FrameView& f, const PeerAddress& to, uint16_t scallno, uint8_t command,
                       const std::vector<uint8_t>& ies = {})
    {
        std::vector<uint8_t> bytes;
        iax2::encodeFull(scallno, f.scallno, false, f.ts, f.iseqno, uint8_t(f.oseqno + 1), iax2::ftype::Iax,
                         command, ies.data(), ies.size(), bytes);
        sendRaw(bytes, to);
    }

    // ---- acknowledgement and ending -----------------------------------------------------------------

    void ackUpTo(iax_session* s, uint8_t iseqno)
    {
        // A frame is acknowledged when its sequence number lies before the peer's expected one. The list
        // holds consecutive sequence numbers in the order sent, so what is acknowledged is at its front.
        while (!s->pending.empty() && uint8_t(s->pending.front().oseqno - iseqno) >= 128)
            s->pending.pop_front();
    }

    // The session has as many frames waiting for acknowledgement as sequence numbers tell apart and owes
    // the peer another answer: the peer asks without acknowledging what it is sent. A call is hung up (the
    // HANGUP waits for its acknowledgement like any frame, then the session goes); the application hears
    // TIMEOUT.
    void peerNeverAcknowledges(iax_session* s)
    {
        if (s->state == State::Ended) {
            s->pending.clear();
            return;
        }
        note(s, std::to_string(kMaxUnacknowledged) + " frames left unacknowledged; call ended");
        endUnanswered(s);
    }

    // Ends a session whose peer does not acknowledge what it is sent: a call is hung up where the peer can
    // still hear it (the HANGUP waits for its acknowledgement like any frame, then the session goes); the
    // application hears TIMEOUT.
    void endUnanswered(iax_session* s)
    {
        s->pending.clear();
        if (s->peerCallno != 0 &&
            (s->state == State::Calling || s->state == State::Incoming || s->state == State::Up)) {
            std::vector<uint8_t> p;
            iax2::IeWriter(p).addString(iax2::ie::Cause, "Frames not acknowledged");
            sendIax(s, iax2::cmd::Hangup, p);
        }
        endSession(s, IAX_EVENT_TIMEOUT);
    }

    // Sends a waiting frame again, with the R bit and the current acknowledgement.
    void resend(iax_session* s, PendingFrame& p)
    {
        p.bytes[2] |= 0x80; // R bit
        p.bytes[9] = s->iseqno;
        sendRaw(p.bytes, s->peer);
    }

    void queueEvent(int type, iax_session* s, uint32_t subclass = 0, uint32_t ts = 0,
                    const std::vector<iax2::IeView>* ieList = nullptr, const uint8_t* data = nullptr,
                    std::size_t len = 0)
    {
        auto ev = std::make_unique<iax_event>();
        ev->etype = type;
        ev->subclass = subclass;
        ev->ts = ts;
        ev->session = s;
        ev->storage = std::make_unique<iax_event::Storage>();
        ev->storage->session = shared(s);
        if (len) {
            ev->storage->data.assign(data, data + len);
            ev->data = ev->storage->data.data();
            ev->datalen = int(len);
        }
        if (ieList)
            fillIes(*ieList, *ev);
        events.push_back(std::move(ev));
    }

    static void fillIes(const std::vector<iax2::IeView>& list, iax_event& ev)
    {
        std::size_t need = 0;
        for (const auto& v : list)
            if (textIe(v.type))
                need += std::size_t(v.len) + 1;
        auto& text = ev.storage->text;
        text.resize(need);
        std::size_t pos = 0;
        iax_ies& o = ev.ies;
        for (const auto& v : list) {
            if (const TextIe* t = textIe(v.type)) {
                char* p = text.data() + pos;
                if (v.len)
                    std::memcpy(p, v.data, v.len);
                p[v.len] = '\0';
                pos += std::size_t(v.len) + 1;
                o.*(t->field) = p;
                continue;
            }
            if (const ValueIe* n = valueIe(v.type))
                n->take(v, o);
        }
    }

    void endSession(iax_session* s, int eventType)
    {
        if (s->state == State::Ended)
            return;
        s->state = State::Ended;
        s->pingDue = s->lagrqDue = s->authDue = s->refreshDue = -1;
        s->endDue = now() + timers.hangup_keep_ms;
        if (eventType >= 0)
            queueEvent(eventType, s);
    }

    // ---- registration -----------------------------------------------------------------------------

    void sendRegReq(iax_session* s, const char* md5)
    {
        std::vector<uint8_t> ies;
        iax2::IeWriter w(ies);
        w.addString(iax2::ie::Username, s->username);
        if (md5)
            w.addString(iax2::ie::Md5Result, md5);
        w.addU16(iax2::ie::Refresh, uint16_t(s->regRefresh));
        if (!md5) {
            s->firstCmd = iax2::cmd::RegReq;
            s->firstIes = ies;
            s->tokenAllowed = true;
            w.addEmpty(iax2::ie::CallToken);
        }
        sendIax(s, iax2::cmd::RegReq, ies);
    }

    void startRegistration(iax_session* s)
    {
        s->state = State::Registering;
        s->regAuthSent = false;
        s->oseqno = s->iseqno = 0;
        s->lastTs = 0;
        s->start = now();
        s->pending.clear();
        sendRegReq(s, nullptr);
    }

    // A new exchange for the refresh: a fresh call number, sequence numbers from zero.
    void refreshRegistration(iax_session* s)
    {
        auto keep = shared(s);
        const uint16_t c = allocCallno();
        if (c == 0) {
            endSession(s, IAX_EVENT_TIMEOUT);
            return;
        }
        forget(s);
        s->callno = c;
        s->peerCallno = 0;
        byCallno[c] = keep;
        s->refreshDue = -1;
        startRegistration(s);
    }

    // ---- receiving --------------------------------------------------------------------------------

    void handleDatagram(const uint8_t* data, std::size_t len, const PeerAddress& from)
    {
        const iax2::FrameView f = iax2::decodeFrame(data, len);
        if (f.kind == iax2::FrameKind::Mini) {
            auto it = byPeer.find(peerKey(from, f.scallno));
            if (it == byPeer.end())
                return;
            iax_session* s = it->second;
            if (s->state == State::Ended || !s->rxVoiceValid)
                return;
            uint32_t ts = (s->rxLastTs & 0xFFFF0000u) | f.ts;
            if (ts < s->rxLastTs && s->rxLastTs - ts > 0x8000)
                ts += 0x10000;
            s->rxLastTs = ts;
            queueEvent(IAX_EVENT_VOICE, s, s->rxVoiceFormat, ts, nullptr, f.payload, f.payloadLen);
            return;
        }
        // Meta frames and malformed datagrams are dropped, except a full frame whose content cannot be
        // read: in a session it still takes its place in the peer's sequence. One whose subclass is known
        // and whose only fault is an element that runs past the frame still does what its subclass says,
        // with the elements before that one.
        const char* unreadable = nullptr;
        if (f.kind != iax2::FrameKind::Full) {
            if (!f.fullHeader)
                return;
            unreadable = "a subclass that cannot be decoded";
            ies.clear();
        } else if (f.type != iax2::ftype::Iax) {
            ies.clear();
        } else if (!iax2::splitIes(f.payload, f.payloadLen, ies)) {
            unreadable = "information elements that run past the frame";
        }

        iax_session* s = nullptr;
        if (f.dcallno != 0) {
            auto it = byCallno.find(f.dcallno);
            if (it != byCallno.end()) {
                iax_session* c = it->second.get();
                const bool token = f.type == iax2::ftype::Iax && f.subclass == iax2::cmd::CallToken;
                if (c->hasPeer && c->peer == from &&
                    (c->peerCallno == f.scallno || (c->peerCallno == 0 && f.scallno != 0) || token)) {
                    s = c;
                    if (c->peerCallno == 0 && !token)
                        setPeerCallno(c, f.scallno);
                    if (!token)
                        markVerified(c);
                }
            }
        } else {
            auto it = byPeer.find(peerKey(from, f.scallno));
            if (it != byPeer.end())
                s = it->second;
        }
        if (s) {
            handleInSession(s, f, unreadable);
            return;
        }
        if (f.scallno == 0 || unreadable)
            return;
        const bool iax = f.type == iax2::ftype::Iax;
        if (f.dcallno == 0 && iax &&
            (f.subclass == iax2::cmd::New || f.subclass == iax2::cmd::RegReq ||
             f.subclass == iax2::cmd::RegRel)) {
            if (f.oseqno != 0)
                return;
            if (f.subclass == iax2::cmd::New)
                openIncoming(f, from);
            else
                refuseRegistration(f, from);
            return;
        }
        if (f.dcallno == 0 && iax && f.subclass == iax2::cmd::Poke) {
            sendStateless(f, from, allocCallno(), iax2::cmd::Pong);
            return;
        }
        if (iax && (f.subclass == iax2::cmd::Ack || f.subclass == iax2::cmd::Inval ||
                    f.subclass == iax2::cmd::CallToken))
            return;
        sendStateless(f, from, f.dcallno, iax2::cmd::Inval);
    }

    // This engine is no registrar: a REGREQ or REGREL that opens an exchange is answered with one REGREJ
    // and nothing is kept, so a forged source address gets one datagram back and no more. Inside a call
    // such a request is an unknown command like any other and leaves the call alone.
    void refuseRegistration(const iax2::FrameView& f, const PeerAddress& from)
    {
        std::vector<uint8_t> p;
        iax2::IeWriter(p).addString(iax2::ie::Cause, "Registration not supported");
        sendStateless(f, from, allocCallno(), iax2::cmd::RegRej, p);
    }

    // A NEW that opens a call. A caller that offers CALLTOKEN gets the challenge and nothing is kept; one
    // that brings a valid token not used before has shown its address. One without any token is taken as
    // an unverified call, in the place of an older one when they fill their places. No address holds more
    // calls than its bound. The cheap checks come first, so that a flood of NEWs costs little each.
    void openIncoming(const iax2::FrameView& f, const PeerAddress& from)
    {
        bool verified = false;
        TokenText text;
        if (const iax2::IeView* tok = iax2::findIe(ies, iax2::ie::CallToken)) {
            if (!roomForCall(from))
                return refuse(from, Refusal::AddressBound);
            if (tok->len == 0) {
                const std::string token = makeToken(from);
                if (token.empty())
                    return;
                std::vector<uint8_t> p;
                iax2::IeWriter(p).addString(iax2::ie::CallToken, token);
                sendStateless(f, from, 1, iax2::cmd::CallToken, p);
                return;
            }
            if (!readToken(*tok, text))
                return refuse(from, Refusal::BadToken);
            expireUsedTokens();
            if (usedTokens.count(text.key))
                return refuse(from, Refusal::UsedToken);
            if (!tokenValid(text, from))
                return refuse(from, Refusal::BadToken);
            if (usedTokens.size() >= kMaxUsedTokens)
                return refuse(from, Refusal::TooManyTokens);
            verified = true;
        } else if (!roomForCall(from)) {
            return refuse(from, Refusal::AddressBound);
        } else if (!makeRoomForUnverified(from)) {
            return refuse(from, Refusal::Unverified);
        }
        auto ns = makeSession();
        if (!ns)
            return refuse(from, Refusal::NoCallNumber);
        if (verified)
            useToken(text);
        ns->peer = from;
        ns->hasPeer = true;
        setPeerCallno(ns.get(), f.scallno);
        ns->state = State::Incoming;
        countCall(ns.get());
        if (verified)
            ns->pingDue = now() + timers.ping_ms;
        else
            countUnverified(ns.get());
        handleInSession(ns.get(), f);
    }

    void handleCallToken(iax_session* s)
    {
        const iax2::IeView* tok = iax2::findIe(ies, iax2::ie::CallToken);
        if (!s->tokenAllowed || tok == nullptr || tok->len == 0 ||
            !(s->state == State::Calling || s->state == State::Registering))
            return;
        // The peer keeps no state before it sees its token: start the exchange again from zero.
        s->tokenAllowed = false;
        s->pending.clear();
        s->oseqno = s->iseqno = 0;
        std::vector<uint8_t> payload = s->firstIes;
        iax2::IeWriter(payload).addRaw(iax2::ie::CallToken, tok->data, tok->len);
        sendIax(s, s->firstCmd, payload);
    }

    // unreadable: why the frame's content cannot be read (null when it can). A frame that cannot be read
    // but whose subclass can still counts as that subclass in the sequence.
    void handleInSession(iax_session* s, const iax2::FrameView& f, const char* unreadable = nullptr)
    {
        using namespace iax2;
        const bool iax = f.kind == FrameKind::Full && f.type == ftype::Iax;
        if (iax && f.subclass == cmd::CallToken) {
            handleCallToken(s);
            return;
        }
        ackUpTo(s, f.iseqno);
        if (f.kind == FrameKind::Full && isNonAdvancing(f.type, f.subclass)) {
            if (f.subclass == cmd::Inval) {
                if (s->state == State::Ended)
                    s->endDue = now();
                else
                    endSession(s, IAX_EVENT_TIMEOUT);
                s->pending.clear();
            } else if (f.subclass == cmd::Vnak && !s->unverified) {
                // What the peer asks for goes again at once and counts as no retry: the peer answers. The
                // timer's schedule stays, so a peer that asks but never acknowledges still runs out of
                // retries.
                const int64_t t = now();
                const int64_t gap = std::max(1, timers.retransmit_ms / kVnakIntervalShare);
                for (auto& p : s->pending) {
                    if (p.vnakAt > t - gap)
                        continue;
                    p.vnakAt = t;
                    resend(s, p);
                }
            }
            return;
        }
        if (f.oseqno != s->iseqno) {
            const uint8_t behind = uint8_t(s->iseqno - f.oseqno);
            if (behind != 0 && behind < 128)
                sendAck(s, f.ts); // a duplicate: acknowledge it again
            else
                sendFull(s, ftype::Iax, cmd::Vnak, nullptr, 0); // a gap: ask for what is missing
            return;
        }
        s->iseqno++;
        s->tokenAllowed = false;
        if (s->state == State::Ended) {
            sendAck(s, f.ts);
            return;
        }
        if (unreadable) {
            const bool known = f.kind == FrameKind::Full;
            if (!s->loggedUnreadable) {
                s->loggedUnreadable = true;
                // One line for the call, worded alike for either kind.
                note(s, std::string(known ? "unreadable frame ignored in part ("
                                          : "unreadable frame ignored (") +
                            unreadable + (known ? "; taken with the elements before)" : ")"));
            }
            if (!known) {
                // Counted and acknowledged, so that the peer's later frames are taken; its content is
                // ignored.
                sendAck(s, f.ts);
                return;
            }
        }
        bool acked = false;
        auto reply = [&](uint8_t command, const std::vector<uint8_t>& p, int64_t ts = -1) {
            sendIax(s, command, p, ts, WindowFull::EndCall);
            acked = true;
        };
        auto event = [&](int type, uint32_t sub = 0) { queueEvent(type, s, sub, f.ts, &ies); };
        // HANGUP, REJECT and REGREJ: acknowledge, stop retransmitting, report and end.
        auto endedByPeer = [&](int type) {
            sendAck(s, f.ts);
            acked = true;
            s->pending.clear();
            event(type);
            endSession(s, -1);
        };

        switch (f.type) {
        case ftype::Iax:
            switch (f.subclass) {
            case cmd::New:
                if (s->state == State::Incoming)
                    event(IAX_EVENT_CONNECT);
                break;
            case cmd::Ping:
                reply(cmd::Pong, {}, f.ts);
                break;
            case cmd::LagRq:
                reply(cmd::LagRp, {}, f.ts);
                break;
            case cmd::Pong:
            case cmd::LagRp:
            case cmd::Unsupport:
            case cmd::Poke:
                break;
            case cmd::Hangup:
                endedByPeer(IAX_EVENT_HANGUP);
                break;
            case cmd::Reject:
                endedByPeer(IAX_EVENT_REJECT);
                break;
            case cmd::Accept:
                if (s->state == State::Calling) {
                    s->state = State::Up;
                    s->lagrqDue = now() + timers.lagrq_ms;
                    event(IAX_EVENT_ACCEPT);
                    s->rateCode = events.back()->ies.samprate; // 1 (8000 Hz) from an ACCEPT without one
                }
                break;
            case cmd::AuthReq:
                if (s->state == State::Calling)
                    acked = answerAuthReq(s, f);
                break;
            case cmd::AuthRep:
                if (s->authDue >= 0) {
                    s->authDue = -1;
                    event(IAX_EVENT_AUTHRP);
                }
                break;
            case cmd::RegAuth:
                if (s->state == State::Registering)
                    acked = answerRegAuth(s, f);
                break;
            case cmd::RegAck:
                if (s->state == State::Registering) {
                    sendAck(s, f.ts);
                    acked = true;
                    event(IAX_EVENT_REGACK);
                    s->state = State::Registered;
                    const iax_ies& got = events.back()->ies;
                    const int granted = got.refresh > 0 ? got.refresh : s->regRefresh;
                    s->refreshDue = now() + int64_t(granted) * 5 / 6 * 1000;
                }
                break;
            case cmd::RegRej:
                if (s->state == State::Registering)
                    endedByPeer(IAX_EVENT_REGREJ);
                break;
            case cmd::Transfer:
                event(IAX_EVENT_TRANSFER);
                break;
            case cmd::Quelch:
                event(IAX_EVENT_QUELCH);
                break;
            case cmd::Unquelch:
                event(IAX_EVENT_UNQUELCH);
                break;
            default: {
                std::vector<uint8_t> p;
                IeWriter(p).addU8(ie::IaxUnknown, uint8_t(f.subclass));
                reply(cmd::Unsupport, p);
                break;
            }
            }
            break;
        case ftype::Control:
            switch (f.subclass) {
            case ctrl::Hangup:
                endedByPeer(IAX_EVENT_HANGUP);
                break;
            case ctrl::Ringing:
                event(IAX_EVENT_RINGA);
                break;
            case ctrl::Answer:
                // Only the called side answers, and only a call it was offered.
                if (s->state == State::Calling || s->state == State::Up) {
                    s->state = State::Up;
                    event(IAX_EVENT_ANSWER);
                }
                break;
            case ctrl::Busy:
            case ctrl::Congestion:
                event(IAX_EVENT_BUSY);
                break;
            default:
                break;
            }
            break;
        case ftype::Voice:
            s->rxVoiceValid = true;
            s->rxVoiceFormat = f.subclass;
            s->rxLastTs = f.ts;
            queueEvent(IAX_EVENT_VOICE, s, f.subclass, f.ts, nullptr, f.payload, f.payloadLen);
            break;
        case ftype::DtmfEnd:
            queueEvent(IAX_EVENT_DTMF, s, f.subclass, f.ts);
            break;
        case ftype::Text:
            queueEvent(IAX_EVENT_TEXT, s, 0, f.ts, nullptr, f.payload, f.payloadLen);
            break;
        case ftype::Cng:
            queueEvent(IAX_EVENT_CNG, s, 0, f.ts, nullptr, f.payload, f.payloadLen);
            break;
        default:
            break;
        }
        if (!acked)
            sendAck(s, f.ts);
    }

    bool answerAuthReq(iax_session* s, const iax2::FrameView& f)
    {
        const iax2::IeView* methods = iax2::findIe(ies, iax2::ie::AuthMethods);
        const iax2::IeView* chal = iax2::findIe(ies, iax2::ie::Challenge);
        const iax2::IeView* user = iax2::findIe(ies, iax2::ie::Username);
        uint16_t m = 0;
        if (methods)
            iax2::ieU16(*methods, m);
        if (chal)
            s->challenge = iax2::ieString(*chal);
        const bool sameUser = user && iax2::ieString(*user) == s->username;
        if ((m & iax2::kAuthMd5) && chal && sameUser && s->password[0] != '\0') {
            char md5[33];
            iax_md5_response(s->challenge.c_str(), s->password, md5);
            std::vector<uint8_t> p;
            iax2::IeWriter(p).addString(iax2::ie::Md5Result, md5);
            sendIax(s, iax2::cmd::AuthRep, p);
            return true;
        }
        queueEvent(IAX_EVENT_AUTHRQ, s, 0, f.ts, &ies);
        return false;
    }

    bool answerRegAuth(iax_session* s, const iax2::FrameView& f)
    {
        const iax2::IeView* methods = iax2::findIe(ies, iax2::ie::AuthMethods);
        const iax2::IeView* chal = iax2::findIe(ies, iax2::ie::Challenge);
        uint16_t m = 0;
        if (methods)
            iax2::ieU16(*methods, m);
        if (s->regAuthSent || !(m & iax2::kAuthMd5) || !chal || s->password[0] == '\0') {
            // A second challenge (wrong password) or no method we answer: give up.
            sendAck(s, f.ts);
            s->pending.clear();
            endSession(s, -1);
            queueEvent(IAX_EVENT_REGREJ, s, 0, f.ts);
            static const char kCause[] = "Authentication failed";
            auto& e = *events.back();
            e.storage->text.assign(kCause, kCause + sizeof kCause);
            e.ies.cause = e.storage->text.data();
            return true;
        }
        s->challenge = iax2::ieString(*chal);
        char md5[33];
        iax_md5_response(s->challenge.c_str(), s->password, md5);
        s->regAuthSent = true;
        sendRegReq(s, md5);
        return true;
    }

    // ---- timed tasks ------------------------------------------------------------------------------

    // Runs what is due in one session; returns true when anything ran.
    bool runSessionTimers(iax_session* s, int64_t t)
    {
        bool ran = false;
        if (s->unverified && s->verifyDue >= 0 && t >= s->verifyDue) {
            s->verifyDue = -1;
            s->pending.clear();
            if (s->state != State::Ended) {
                if (hasEvent(s, IAX_EVENT_CONNECT)) {
                    // The application has not seen the call yet: it goes without a word.
                    purgeEvents(s);
                    forget(s);
                    return true;
                }
                endSession(s, IAX_EVENT_TIMEOUT);
            }
            ran = true;
        }
        // Nothing is retransmitted to a caller that has not shown its address; what waits goes out once it
        // has.
        for (std::size_t i = 0; !s->unverified && i < s->pending.size();) {
            PendingFrame& p = s->pending[i];
            if (p.due > t) {
                ++i;
                continue;
            }
            ran = true;
            if (p.retries >= timers.max_retries) {
                if (s->state == State::Ended) {
                    s->pending.erase(s->pending.begin() + long(i));
                    continue;
                }
                endUnanswered(s);
                return true;
            }
            resend(s, p);
            p.retries++;
            p.interval = std::min(p.interval * 2, std::max(timers.retransmit_max_ms, 1));
            p.due = t + p.interval;
            ++i;
        }
        if (s->endDue >= 0 && t >= s->endDue) {
            forget(s);
            return true;
        }
        if (s->state == State::Ended)
            return ran;
        if (s->authDue >= 0 && t >= s->authDue) {
            s->authDue = -1;
            std::vector<uint8_t> p;
            iax2::IeWriter(p).addString(iax2::ie::Cause, "Authorization failed");
            s->pending.clear();
            sendIax(s, iax2::cmd::Reject, p);
            endSession(s, IAX_EVENT_TIMEOUT);
            return true;
        }
        if (s->unverified)
            return ran; // no keep-alives to a forged address
        if (s->pingDue >= 0 && t >= s->pingDue) {
            s->pingDue = t + timers.ping_ms;
            if (s->peerCallno != 0) {
                sendIax(s, iax2::cmd::Ping, {});
                ran = true;
            }
        }
        if (s->lagrqDue >= 0 && t >= s->lagrqDue) {
            s->lagrqDue = t + timers.lagrq_ms;
            sendIax(s, iax2::cmd::LagRq, {});
            ran = true;
        }
        if (s->refreshDue >= 0 && t >= s->refreshDue) {
            refreshRegistration(s);
            ran = true;
        }
        return ran;
    }

    // Runs every session's due timers. While events wait to be taken, at most once per millisecond of
    // the clock: an application taking a pass's events one call at a time would otherwise look at every
    // session once per event.
    bool runTimers()
    {
        const int64_t t = now();
        if (t == timersRunAt && !events.empty())
            return false;
        timersRunAt = t;
        bool ran = false;
        timerSessions.clear();
        for (auto& [c, s] : byCallno)
            timerSessions.push_back(s);
        for (auto& s : timerSessions)
            ran |= runSessionTimers(s.get(), t);
        timerSessions.clear();
        if (!refusals.empty())
            runRefusals(t);
        return ran;
    }

    int64_t nextDeadline() const
    {
        int64_t next = nextRefusalLine();
        auto consider = [&next](int64_t v) {
            if (v >= 0 && v < next)
                next = v;
        };
        for (auto& [c, s] : byCallno) {
            consider(s->endDue);
            if (s->unverified) {
                consider(s->verifyDue);
                if (s->state != State::Ended)
                    consider(s->authDue);
                continue;
            }
            for (auto& p : s->pending)
                consider(p.due);
            if (s->state != State::Ended) {
                consider(s->pingDue);
                consider(s->lagrqDue);
                consider(s->authDue);
                consider(s->refreshDue);
            }
        }
        return next;
    }

    void drain()
    {
        if (!transport)
            return;
        PeerAddress from;
        for (int i = 0; i < kMaxDrainPerRound && events.size() < kMaxQueuedEvents; ++i) {
            const long n = transport->receiveFrom(rxbuf.data(), rxbuf.size(), from);
            if (n < 0)
                break;
            handleDatagram(rxbuf.data(), std::size_t(n), from);
        }
    }
};

// ---- engines ----------------------------------------------------------------------------------------

iax_engine* iax_engine_new()
{
    return new iax_engine;
}

void iax_engine_free(iax_engine* engine)
{
    if (!engine)
        return;
    iax_shutdown(engine);
    delete engine;
}

void iax_set_timers(iax_engine* engine, const iax_timers& timers)
{
    std::lock_guard lock(engine->mutex);
    engine->timers = timers;
}

void iax_set_limits(iax_engine* engine, const iax_limits& limits)
{
    std::lock_guard lock(engine->mutex);
    engine->limits = limits;
}

void iax_set_clock(iax_engine* engine, std::function<int64_t()> clock)
{
    std::lock_guard lock(engine->mutex);
    engine->clock = clock ? std::move(clock) : std::function<int64_t()>(steadyMs);
}

void iax_set_log(iax_engine* engine, std::function<void(const char* line)> log)
{
    std::lock_guard lock(engine->mutex);
    engine->log = std::move(log);
}

int iax_init_transport(iax_engine* engine, std::unique_ptr<iax2::Transport> transport)
{
    std::lock_guard lock(engine->mutex);
    if (!transport) {
        engine->error = "No transport";
        return -1;
    }
    engine->clearSessions();
    engine->transport = std::move(transport);
    return engine->transport->localAddress().port;
}

int iax_init(iax_engine* engine, int port)
{
    return iax_init_bind(engine, nullptr, port);
}

int iax_init_bind(iax_engine* engine, const char* address, int port)
{
    if (port < 0 || port > 65535) {
        std::lock_guard lock(engine->mutex);
        engine->error = "Invalid port";
        return -1;
    }
    std::string err;
    auto t = iax2::openUdpTransport(uint16_t(port), err, address);
    if (!t) {
        std::lock_guard lock(engine->mutex);
        engine->error = err;
        return -1;
    }
    return iax_init_transport(engine, std::move(t));
}

void iax_shutdown(iax_engine* engine)
{
    std::lock_guard lock(engine->mutex);
    engine->clearSessions();
    if (engine->transport)
        engine->transport->wake();
    engine->transport.reset();
}

const char* iax_errstr(iax_engine* engine)
{
    std::lock_guard lock(engine->mutex);
    return engine->error.c_str();
}

iax_event* iax_get_event(iax_engine* engine, int ms)
{
    const int64_t realDeadline = steadyMs() + std::max(ms, 0);
    std::unique_lock lock(engine->mutex);
    for (;;) {
        engine->drain();
        const bool ran = engine->runTimers();
        if (!engine->events.empty()) {
            iax_event* ev = engine->events.front().release();
            engine->events.pop_front();
            return ev;
        }
        const int64_t realNow = steadyMs();
        if (ran || realNow >= realDeadline)
            return nullptr;
        int64_t wait = realDeadline - realNow;
        const int64_t next = engine->nextDeadline();
        if (next != INT64_MAX)
            wait = std::min(wait, std::max<int64_t>(next - engine->now(), 0));
        std::shared_ptr<iax2::Transport> t = engine->transport;
        lock.unlock();
        if (!t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            return nullptr;
        }
        t->waitReadable(int(wait));
        lock.lock();
    }
}

void iax_event_free(iax_event* event)
{
    delete event;
}

// ---- sessions ---------------------------------------------------------------------------------------

iax_session* iax_session_new(iax_engine* engine)
{
    std::lock_guard lock(engine->mutex);
    auto s = engine->makeSession();
    if (!s) {
        engine->error = "No free call number";
        return nullptr;
    }
    return s.get();
}

void iax_destroy(iax_session* session)
{
    if (!session)
        return;
    iax_engine* e = session->engine;
    std::lock_guard lock(e->mutex);
    e->purgeEvents(session);
    session->pending.clear();
    e->forget(session); // frees the session unless an event still holds it
}

unsigned short iax_session_callno(iax_session* session)
{
    if (!session)
        return 0;
    std::lock_guard lock(session->engine->mutex); // a registration refresh changes it
    return session->callno;
}

int iax_session_unacknowledged(iax_session* session)
{
    if (!session)
        return 0;
    std::lock_guard lock(session->engine->mutex);
    return int(session->pending.size());
}

sockaddr_in iax_get_peer_addr(iax_session* session)
{
    sockaddr_in a{};
    if (!session)
        return a;
    std::lock_guard lock(session->engine->mutex);
    if (!session->hasPeer)
        return a;
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(session->peer.ip);
    a.sin_port = htons(session->peer.port);
    return a;
}

bool iax_session_verified(iax_session* session)
{
    if (!session)
        return false;
    std::lock_guard lock(session->engine->mutex);
    return session->state != State::Ended && !session->unverified;
}

namespace {

int placeCall(iax_session* session, const char* cidnum, const char* cidname, ParsedAddress& a, bool parsed,
              const char* lang, int wait, unsigned int format, unsigned int capability,
              unsigned short samplerate)
{
    iax_engine* e = session->engine;
    uint32_t ip = 0;
    const bool resolved = parsed && resolveHost(a.host, ip);
    std::lock_guard lock(e->mutex);
    if (!resolved) {
        e->error = "Invalid hostname: " + a.host;
        return -1;
    }
    if (session->state != State::Idle || !e->transport) {
        e->error = "Session already in use";
        return -1;
    }
    std::vector<uint8_t> ies;
    iax2::IeWriter w(ies);
    w.addU16(iax2::ie::Version, 2);
    if (cidnum)
        w.addString(iax2::ie::CallingNumber, cidnum);
    if (cidname)
        w.addString(iax2::ie::CallingName, cidname);
    session->capability = capability;
    session->format = format;
    session->rateCode = samplerate;
    w.addU16(iax2::ie::SamplingRate, samplerate);
    w.addU32(iax2::ie::Format, format);
    w.addU32(iax2::ie::Capability, capability);
    if (lang)
        w.addString(iax2::ie::Language, lang);
    copyText(session->username, sizeof session->username, a.user);
    copyText(session->password, sizeof session->password, a.password);
    OPENSSL_cleanse(a.password.data(), a.password.size());
    if (!a.user.empty())
        w.addString(iax2::ie::Username, a.user);
    if (!a.extension.empty()) {
        w.addString(iax2::ie::CalledNumber, a.extension);
        w.addString(iax2::ie::Dnid, a.extension);
    }
    if (!a.context.empty())
        w.addString(iax2::ie::CalledContext, a.context);

    session->peer = PeerAddress{ip, a.port};
    session->hasPeer = true;
    session->state = State::Calling;
    session->start = e->now();
    session->pingDue = session->start + e->timers.ping_ms;
    session->firstCmd = iax2::cmd::New;
    session->firstIes = ies;
    session->tokenAllowed = true;
    w.addEmpty(iax2::ie::CallToken);
    if (!e->sendIax(session, iax2::cmd::New, ies)) {
        e->error = "Failed to send NEW";
        return -1;
    }
    // Blocking call set-up is not offered.
    return wait ? -1 : 0;
}

} // namespace

int iax_call(iax_session* session, const char* cidnum, const char* cidname, const char* ich, const char* lang,
             int wait, unsigned int format, unsigned int capability, unsigned short samplerate)
{
    if (!session)
        return -1;
    if (!ich) {
        std::lock_guard lock(session->engine->mutex);
        session->engine->error = "Invalid IAX Call Handle\n";
        return -1;
    }
    ParsedAddress a;
    const bool parsed = parseAddress(ich, a);
    return placeCall(session, cidnum, cidname, a, parsed, lang, wait, format, capability, samplerate);
}

int iax_call_as(iax_session* session, const char* cidnum, const char* cidname, const char* user,
                const char* password, const char* destination, const char* lang, int wait,
                unsigned int format, unsigned int capability, unsigned short samplerate)
{
    if (!session)
        return -1;
    iax_engine* e = session->engine;
    ParsedAddress a;
    if (!destination || !parseAddress(destination, a) || !a.user.empty() || !a.password.empty()) {
        OPENSSL_cleanse(a.password.data(), a.password.size());
        std::lock_guard lock(e->mutex);
        e->error = std::string("Invalid IAX destination: ") + (destination ? destination : "") + "\n";
        return -1;
    }
    a.user = user ? user : "";
    a.password = user && *user && password ? password : "";
    return placeCall(session, cidnum, cidname, a, true, lang, wait, format, capability, samplerate);
}

namespace {

bool activeCall(const iax_session* s)
{
    return s && s->hasPeer &&
           (s->state == State::Calling || s->state == State::Incoming || s->state == State::Up);
}

int sendCommand(iax_session* s, uint8_t type, uint32_t subclass, const std::vector<uint8_t>& payload = {})
{
    if (!s)
        return -1;
    std::lock_guard lock(s->engine->mutex);
    if (!activeCall(s))
        return -1;
    return s->engine->sendFull(s, type, subclass, payload.data(), payload.size()) ? 0 : -1;
}

} // namespace

int iax_accept(iax_session* session, unsigned int format, unsigned short samplerate)
{
    if (!session)
        return -1;
    iax_engine* e = session->engine;
    std::lock_guard lock(e->mutex);
    if (session->state != State::Incoming)
        return -1;
    std::vector<uint8_t> ies;
    iax2::IeWriter w(ies);
    w.addU32(iax2::ie::Format, format);
    w.addU16(iax2::ie::SamplingRate, samplerate);
    session->rateCode = samplerate;
    session->authDue = -1;
    session->state = State::Up;
    session->lagrqDue = e->now() + e->timers.lagrq_ms;
    return e->sendIax(session, iax2::cmd::Accept, ies) ? 0 : -1;
}

static int endWith(iax_session* session, uint8_t command, const char* text)
{
    if (!session)
        return -1;
    iax_engine* e = session->engine;
    std::lock_guard lock(e->mutex);
    if (!activeCall(session))
        return -1;
    std::vector<uint8_t> ies;
    if (text)
        iax2::IeWriter(ies).addString(iax2::ie::Cause, text);
    session->pending.clear();
    e->purgeEvents(session);
    const bool ok = e->sendIax(session, command, ies);
    e->endSession(session, -1);
    return ok ? 0 : -1;
}

int iax_reject(iax_session* session, const char* reason)
{
    return endWith(session, iax2::cmd::Reject, reason);
}

int iax_hangup(iax_session* session, const char* cause)
{
    return endWith(session, iax2::cmd::Hangup, cause);
}

int iax_answer(iax_session* session)
{
    return sendCommand(session, iax2::ftype::Control, iax2::ctrl::Answer);
}

int iax_ring_announce(iax_session* session)
{
    return sendCommand(session, iax2::ftype::Control, iax2::ctrl::Ringing);
}

int iax_busy(iax_session* session)
{
    return sendCommand(session, iax2::ftype::Control, iax2::ctrl::Busy);
}

int iax_send_dtmf(iax_session* session, char digit)
{
    return sendCommand(session, iax2::ftype::DtmfEnd, uint8_t(digit) & 0x7F);
}

int iax_send_text(iax_session* session, const char* text)
{
    if (!text)
        return -1;
    const std::size_t n = std::min<std::size_t>(std::strlen(text), kMaxVoicePayload);
    std::vector<uint8_t> p(text, text + n);
    p.push_back(0);
    return sendCommand(session, iax2::ftype::Text, 0, p);
}

int iax_transfer(iax_session* session, const char* number)
{
    if (!number)
        return -1;
    std::vector<uint8_t> ies;
    iax2::IeWriter(ies).addString(iax2::ie::CalledNumber, number);
    return sendCommand(session, iax2::ftype::Iax, iax2::cmd::Transfer, ies);
}

int iax_send_voice(iax_session* session, unsigned int format, const unsigned char* data, int datalen,
                   int samples)
{
    if (!session || datalen < 0 || datalen > kMaxVoicePayload || (datalen > 0 && !data))
        return -1;
    uint8_t csub = 0;
    if (!iax2::compressSubclass(format, csub))
        return -1;
    iax_engine* e = session->engine;
    std::lock_guard lock(e->mutex);
    if (!activeCall(session) || session->peerCallno == 0 || session->unverified)
        return -1; // no media to an address that may be forged
    const uint32_t clock = e->elapsed(session);
    // The stream's clock as it will be after this frame; it and the session's voice state change only when
    // the frame goes, so that the frame after a refused one is full and carries its format.
    VoiceClock& stream = format == conv::kFormatAacAux ? session->txAux : session->txMain;
    VoiceClock vc = stream;
    const int rate =
        format == conv::kFormatAacAux ? conv::kAuxRate : conv::rateFromCode(session->rateCode).rate;
    uint32_t ts = clock;
    bool restarted = true;
    if (vc.valid && samples > 0 && rate == vc.rate) {
        const uint32_t audio = vc.anchor + uint32_t(vc.samples * 1000 / vc.rate);
        const uint32_t drift = audio > clock ? audio - clock : clock - audio;
        if (drift <= vc.frameMs + kVoiceSlackMs) {
            ts = audio;
            restarted = false;
        }
    }
    if (vc.valid && ts <= vc.lastTs)
        ts = vc.lastTs + 1;
    if (restarted) {
        vc.valid = samples > 0;
        vc.anchor = ts;
        vc.samples = 0;
        vc.rate = rate;
    }
    vc.samples += std::max(samples, 0);
    vc.frameMs = uint32_t(int64_t(std::max(samples, 0)) * 1000 / rate);
    const bool full = restarted || !session->txVoiceValid || format != session->txVoiceFormat ||
                      (ts >> 16) != (session->txLastFullTs >> 16);
    if (full) {
        if (!iax_engine::roomFor(session, WindowFull::Refuse))
            return -1;
        ts = iax_engine::claimTs(session, ts);
        vc.lastTs = ts;
        stream = vc;
        session->txVoiceValid = true;
        session->txVoiceFormat = format;
        session->txLastFullTs = ts;
        return e->sendFull(session, iax2::ftype::Voice, format, data, std::size_t(datalen), ts) ? 0 : -1;
    }
    vc.lastTs = ts;
    stream = vc;
    iax2::encodeMini(session->callno, uint16_t(ts), data, std::size_t(datalen), e->txbuf);
    return e->transport && e->transport->sendTo(e->txbuf.data(), e->txbuf.size(), session->peer) ? 0 : -1;
}

int iax_register(iax_session* session, const char* host, const char* user, const char* pass, int refresh)
{
    if (!session)
        return -1;
    iax_engine* e = session->engine;
    ParsedAddress a;
    uint32_t ip = 0;
    const bool resolved = host && parseAddress(host, a) && a.user.empty() && resolveHost(a.host, ip);
    std::lock_guard lock(e->mutex);
    if (!resolved) {
        e->error = std::string("Invalid hostname: ") + (host ? host : "");
        return -1;
    }
    if (!user || !*user) {
        e->error = "No user name";
        return -1;
    }
    if (session->state != State::Idle || !e->transport) {
        e->error = "Session already in use";
        return -1;
    }
    copyText(session->username, sizeof session->username, user);
    copyText(session->password, sizeof session->password, pass ? pass : "");
    session->regRefresh = refresh > 0 && refresh <= 65535 ? refresh : 60;
    session->peer = PeerAddress{ip, a.port};
    session->hasPeer = true;
    e->startRegistration(session);
    return 1;
}

int iax_auth_reqest(iax_session* session)
{
    if (!session)
        return -1;
    iax_engine* e = session->engine;
    std::lock_guard lock(e->mutex);
    if (session->state != State::Incoming)
        return -1;
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
        e->error = "No random source";
        return -1;
    }
    session->challenge = std::to_string(r);
    std::vector<uint8_t> ies;
    iax2::IeWriter w(ies);
    w.addU16(iax2::ie::AuthMethods, iax2::kAuthMd5);
    w.addString(iax2::ie::Challenge, session->challenge);
    if (session->username[0])
        w.addString(iax2::ie::Username, session->username);
    session->authDue = e->now() + e->timers.auth_timeout_ms;
    return e->sendIax(session, iax2::cmd::AuthReq, ies) ? 0 : -1;
}

int iax_auth_reply(iax_session* session, const char* password, const char* challenge, int methods)
{
    if (!session || !password || !challenge || !(methods & IAX_AUTH_MD5))
        return -1; // plain-text passwords are never sent
    char md5[33];
    iax_md5_response(challenge, password, md5);
    std::vector<uint8_t> ies;
    iax2::IeWriter(ies).addString(iax2::ie::Md5Result, md5);
    return sendCommand(session, iax2::ftype::Iax, iax2::cmd::AuthRep, ies);
}

char* session_get_user(iax_session* session)
{
    return session ? session->username : nullptr;
}

int session_get_user_size(iax_session*)
{
    return kUserSize;
}

const char* session_get_challenge(iax_session* session)
{
    return session ? session->challenge.c_str() : "";
}

void convert_reply(char* out, const unsigned char* digest)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xF];
    }
    out[32] = '\0';
}

void iax_md5_response(const char* challenge, const char* password, char out[33])
{
    challenge = challenge ? challenge : "";
    password = password ? password : "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, challenge, std::strlen(challenge)) == 1 &&
              EVP_DigestUpdate(ctx, password, std::strlen(password)) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 16;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        std::memset(out, 0, 33);
        return;
    }
    convert_reply(out, digest);
    OPENSSL_cleanse(digest, sizeof digest);
}
