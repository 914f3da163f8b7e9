#include "server-modules/iaxline/LineManager.h"

#include "iax2/CallConventions.h"
#include "iax2/Transport.h"
#include "iax2/iax2.h"
#include "server-modules/host/HostServices.h"
#include "server-modules/iaxline/LineTable.h"
#include "server-modules/iaxline/iaxline.h"
#include "server-modules/taskrun/TaskItem.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace conv = iax2::conventions;

namespace {

// Manager state. The process thread and the tasks change it under iaxMutex; start-up and shutdown run
// while no process thread exists.
iax_engine* g_engine = nullptr;
std::thread g_processThread;
std::atomic<bool> g_quit{false};
std::mutex g_wakeMutex; // with g_wakeCond: the process thread's wait between passes
std::condition_variable g_wakeCond;
std::atomic<bool> g_running{false};
std::string g_user, g_pw, g_host;
int g_refresh = 60;
int g_regRetry = 0;
iax_session* g_registry = nullptr;
timeval g_regtime{0, 0};
std::atomic<int64_t> g_lastRegTime{0};
std::string g_contNum;
std::string g_autoXfr;
std::mutex g_configMutex; // the factory and engine set-up hooks
IaxTransportFactory g_transportFactory;
std::function<void(iax_engine*)> g_engineSetup;

constexpr int kVoiceFormats[] = {int(conv::kFormatAac), int(conv::kFormatUlaw), int(conv::kFormatAlaw),
                                 int(conv::kFormatSlinear)};

int readInt(const std::string& key)
{
    return std::atoi(GetMetaData(0, key).c_str());
}

// Caller texts: at most 255 characters, control characters as blanks.
void copyCallerText(char (&to)[256], const char* from)
{
    std::memset(to, 0, sizeof to);
    if (!from)
        return;
    size_t n = 0;
    for (; from[n] && n < sizeof to - 1; ++n) {
        const unsigned char c = static_cast<unsigned char>(from[n]);
        to[n] = (c < 0x20 || c == 0x7F) ? ' ' : char(c);
    }
}

// ---- Refusals in the server log
//
// A caller may send NEW after NEW, thousands a second: the first refusal of a kind is logged at once, the
// rest are counted and summed up in one line once that kind has been quiet for a while (or has gone on for a
// minute), so that a flood costs the log two lines rather than one a call.

using LogClock = std::chrono::steady_clock;
constexpr auto kRefusalQuiet = std::chrono::seconds(2);
constexpr auto kRefusalSummaryEvery = std::chrono::seconds(60);

struct RefusalNote {
    const char* line;    // the line of one refusal
    const char* summary; // what follows the count in the summary line
    bool open = false;   // the first line is logged; later ones are counted
    uint64_t more = 0;
    LogClock::time_point first{};
    LogClock::time_point last{};
};

RefusalNote g_noFreeLine{"IAX: Incomming call rejected - No free lines available.",
                         " more incoming calls rejected - No free lines available."};
RefusalNote g_noFormat{"IAX: Incomming call rejected - Can't handle audio formats.",
                       " more incoming calls rejected - Can't handle audio formats."};
RefusalNote g_authFailed{"IAX: Incomming call rejected - Authorization failed.",
                         " more incoming calls rejected - Authorization failed."};
RefusalNote g_displaced{"IAX: Unverified call ended - too many calls wait for their callers.",
                        " more unverified calls ended - too many calls wait for their callers."};
RefusalNote* const g_refusalNotes[] = {&g_noFreeLine, &g_noFormat, &g_authFailed, &g_displaced};

void flushRefusal(RefusalNote& n)
{
    if (n.more > 0) {
        const double seconds = std::chrono::duration<double>(n.last - n.first).count();
        char within[32];
        std::snprintf(within, sizeof within, " (within %.1f s)", seconds);
        ServerLoger.MakeEntry("IAX: " + std::to_string(n.more) + n.summary + within);
    }
    n.open = false;
    n.more = 0;
}

void noteRefusal(RefusalNote& n)
{
    const auto now = LogClock::now();
    if (n.open && (now - n.last >= kRefusalQuiet || now - n.first >= kRefusalSummaryEvery))
        flushRefusal(n);
    n.last = now;
    if (n.open) {
        ++n.more;
        return;
    }
    n.open = true;
    n.first = now;
    ServerLoger.MakeEntry(n.line);
}

// Each pass of the process thread, and at shutdown (`all`): sums up the kinds gone quiet.
void flushRefusals(bool all)
{
    const auto now = LogClock::now();
    for (RefusalNote* n : g_refusalNotes)
        if (n->open && (all || now - n->last >= kRefusalQuiet || now - n->first >= kRefusalSummaryEvery))
            flushRefusal(*n);
}

void iax_regtimeout(int seconds)
{
    if (seconds <= 0) {
        g_regtime = {0, 0};
        return;
    }
    gettimeofday(&g_regtime, nullptr);
    g_regtime.tv_sec += seconds;
}

// ---- The registration host's address
//
// Looking a name up may take seconds (a slow or unreachable DNS server), and the process thread feeds every
// line: the name is looked up on a thread of its own when the settings change and again after each
// registration, ready for the next refresh, and the process thread registers with the last address found.
// A numeric host needs no look-up and is taken at once.

struct HostLookup {
    std::mutex mutex;
    std::condition_variable cond;
    bool wanted = false;
    std::string name;    // the host part of "iax_reg_host"; "" none
    std::string port;    // ":port" or ""
    std::string address; // the last address found, with the port: "a.b.c.d[:port]"; "" none yet
    bool threadStarted = false;
};

HostLookup& hostLookup()
{
    // Never destroyed: a look-up still hanging when the process ends must find it in place.
    static HostLookup* lookup = new HostLookup;
    return *lookup;
}

std::atomic<bool> g_registerNow{false}; // a first address has been found: register on the next pass

void wakeProcessThread()
{
    {
        std::lock_guard<std::mutex> w(g_wakeMutex);
    }
    g_wakeCond.notify_all();
}

bool numericHost(const std::string& name)
{
    in_addr a;
    return inet_pton(AF_INET, name.c_str(), &a) == 1;
}

void lookupThread()
{
    HostLookup& l = hostLookup();
    std::unique_lock<std::mutex> g(l.mutex);
    for (;;) {
        l.cond.wait(g, [&] { return l.wanted; });
        l.wanted = false;
        const std::string name = l.name;
        if (name.empty())
            continue;
        g.unlock();
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* result = nullptr;
        std::string found;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &result) == 0 && result) {
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text,
                          sizeof text))
                found = text;
        }
        if (result)
            freeaddrinfo(result);
        if (found.empty())
            ServerLoger.MakeEntry("IAX: Failed to look up the registration host " + name + ".");
        g.lock();
        // Settings changed meanwhile: this answer is for a name no longer wanted.
        if (found.empty() || name != l.name)
            continue;
        const bool first = l.address.empty();
        l.address = found + l.port;
        if (first) {
            g_registerNow.store(true);
            wakeProcessThread();
        }
    }
}

// Any thread. Asks for a fresh look-up of the current name.
void requestLookup()
{
    HostLookup& l = hostLookup();
    std::lock_guard<std::mutex> g(l.mutex);
    if (l.name.empty() || numericHost(l.name))
        return;
    if (!l.threadStarted) {
        try {
            std::thread(&lookupThread).detach();
            l.threadStarted = true;
        } catch (const std::exception& e) {
            ServerLoger.MakeEntry(std::string("IAX: Failed to start the host look-up (") + e.what() + ").");
            return;
        }
    }
    l.wanted = true;
    l.cond.notify_all();
}

// The settings' host ("name[:port]"); the address is known at once when the name is numeric.
void setRegistrationHost(const std::string& host)
{
    HostLookup& l = hostLookup();
    {
        std::lock_guard<std::mutex> g(l.mutex);
        const size_t colon = host.find(':');
        l.name = host.substr(0, colon);
        l.port = colon == std::string::npos ? std::string() : host.substr(colon);
        l.address = numericHost(l.name) ? host : std::string();
    }
    g_registerNow.store(false);
    requestLookup();
}

std::string registrationAddress()
{
    HostLookup& l = hostLookup();
    std::lock_guard<std::mutex> g(l.mutex);
    return l.address;
}

void check_iax_register()
{
    if (g_user.empty() || g_host.empty()) {
        iax_regtimeout(g_regRetry);
        return;
    }
    const std::string address = registrationAddress();
    if (address.empty()) {
        // The look-up still runs (it starts the registration once it has an address) or failed.
        iax_regtimeout(g_regRetry);
        requestLookup();
        return;
    }
    // A registration still unanswered is given up before the next one.
    if (g_registry) {
        iax_destroy(g_registry);
        g_registry = nullptr;
    }
    g_registry = iax_session_new(g_engine);
    const int r =
        g_registry ? iax_register(g_registry, address.c_str(), g_user.c_str(), g_pw.c_str(), g_refresh) : -1;
    // The name is looked up anew for the next refresh.
    requestLookup();
    if (r > 0) {
        iax_regtimeout(g_refresh * 5 / 6);
        return;
    }
    if (g_registry)
        iax_destroy(g_registry);
    g_registry = nullptr;
    iax_regtimeout(g_regRetry);
    const char* error = g_engine ? iax_errstr(g_engine) : nullptr;
    if (error && *error)
        ServerLoger.MakeEntry(std::string("IAX: Failed registration (") + error + ")");
    else
        ServerLoger.MakeEntry("IAX: Failed registration.");
}

int64_t msUntil(const timeval& t)
{
    timeval now;
    gettimeofday(&now, nullptr);
    return (int64_t(t.tv_sec) - now.tv_sec) * 1000 + (int64_t(t.tv_usec) - now.tv_usec) / 1000;
}

int check_iax_timeout()
{
    if (g_registerNow.exchange(false))
        check_iax_register();
    else if (g_regtime.tv_sec == 0 && g_regtime.tv_usec == 0)
        return -1;
    else if (msUntil(g_regtime) <= 0)
        check_iax_register();
    if (g_regtime.tv_sec == 0 && g_regtime.tv_usec == 0)
        return -1;
    return int(std::max<int64_t>(0, msUntil(g_regtime)));
}

int iaxp_find_line(iax_session* session)
{
    for (int i = 0; i < lineCount; ++i) {
        if (session ? iaxlines[i].session == session : lineIsFree(iaxlines[i]))
            return i;
    }
    return -1;
}

// Each line runs one macro task at a time; digits that arrive while it runs wait in the line's queue, up to
// kMaxQueuedDigits, and the rest are dropped. The task takes the queued digits in turn and ends when the
// queue is empty. Under iaxMutex; the list only grows, so that a task outliving its line table (a restart)
// still finds its entry.
struct LineMacros {
    bool running = false;
    bool dropping = false; // the drop of this burst is logged
    std::deque<char> queued;
};
std::vector<LineMacros> g_macros;
constexpr size_t kMaxQueuedDigits = 8;

bool isMacroKey(char digit)
{
    return (digit >= '0' && digit <= '9') || digit == '*' || digit == '#' || (digit >= 'A' && digit <= 'D');
}

void clearLine(iaxlinerec& line)
{
    // Digits still queued were the leaving caller's.
    const ptrdiff_t index = &line - iaxlines;
    if (index >= 0 && size_t(index) < g_macros.size()) {
        g_macros[size_t(index)].queued.clear();
        g_macros[size_t(index)].dropping = false;
    }
    clearLineRecord(line);
}

// ---- Loading the player of an accepted call

void iaxp_load_player(TaskItem* task)
{
    const int index = int(reinterpret_cast<intptr_t>(task->userData));
    int num = -1;
    const std::string name = "iax:///" + std::to_string(index);
    const bool loaded = LoadPlayer(&num, name.c_str(), 0);
    std::lock_guard<std::mutex> g(iaxMutex);
    if (index < 0 || index >= lineCount) {
        if (num >= 0)
            pLocks[num].writeUnlock();
        return;
    }
    iaxlinerec& line = iaxlines[index];
    line.loading = 0;
    const char* cause = nullptr;
    if (!loaded) {
        if (num >= 0)
            pLocks[num].writeUnlock();
        cause = conv::kHangupMixerInput;
    } else if (num < 0) {
        cause = conv::kHangupLinesBusy;
    } else if (!pList[num]) {
        cause = conv::kHangupInternal;
        pLocks[num].writeUnlock();
    } else {
        QxPlayer* player = pList[num];
        if (line.session) {
            iax_answer(line.session);
            line.feed = 1;
        } else {
            // The caller hung up during the load: the player goes, and the line is free for the next call.
            auto* lp = static_cast<iaxline*>(player);
            if (line.player == lp)
                lp->lineNum = -1;
            player->status.fetch_or(status_delete);
            clearLine(line);
        }
        pLocks[num].writeUnlock();
        return;
    }
    if (line.session)
        iax_hangup(line.session, cause);
    clearLine(line);
}

// Under iaxMutex. False when the task could not start: the line is left as it was.
bool startLoadTask(int index)
{
    try {
        new TaskItem("Load IAX Player", &iaxp_load_player, reinterpret_cast<void*>(intptr_t(index)), 0, 0, 0);
        return true;
    } catch (const std::exception& e) {
        ServerLoger.MakeEntry(std::string("IAX: Failed to start loading a line player (") + e.what() + ").");
        return false;
    }
}

// ---- Touch-tone macros

// Plays a tone to the caller of the line: the player is looked up again under its read lock, so that a
// macro that unloaded it leaves nothing behind to write to.
void lineTone(int index, double frequency, double seconds, float amplitude)
{
    int num;
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        if (index < 0 || index >= lineCount)
            return;
        num = iaxlines[index].pNum;
    }
    if (num < 0 || num >= kMaxPlayers)
        return;
    pLocks[num].readLock(true);
    iaxline* player = nullptr;
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        if (index < lineCount && iaxlines[index].player && iaxlines[index].pNum == num &&
            pList[num] == iaxlines[index].player)
            player = iaxlines[index].player;
    }
    if (player)
        player->GenerateSideTone(coreRate, seconds, frequency, amplitude);
    pLocks[num].readUnlock();
}

void startTone(int line)
{
    lineTone(line, 880, 0.2, 0.33f);
}
void successTone(int line)
{
    lineTone(line, 1175, 0.2, 0.33f);
}
void failureTone(int line)
{
    lineTone(line, 440, 0.4, 0.5f);
}

void runMacro(int line, char digit)
{
    std::string macro = GetMetaData(0, std::string("iax_dtmf_macro_") + digit);
    if (macro.empty()) {
        failureTone(line);
        return;
    }
    int num;
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        if (line < 0 || line >= lineCount)
            return;
        num = iaxlines[line].pNum;
    }
    uint32_t uid = 0;
    if (num >= 0 && num < kMaxPlayers) {
        pLocks[num].readLock(true);
        {
            std::lock_guard<std::mutex> g(iaxMutex);
            if (line < lineCount && iaxlines[line].player && pList[num] == iaxlines[line].player) {
                ReplaceAll(macro, "[self]", std::to_string(num));
                uid = pList[num]->UID;
            }
        }
        pLocks[num].readUnlock();
    }
    startTone(line);
    uint32_t context = 0;
    bool success = false;
    processCommand(0, macro.c_str(), &uid, &context, 1, &success);
    if (success)
        successTone(line);
    else
        failureTone(line);
}

void iaxpDTMFcontrol(TaskItem* task)
{
    const int index = int(reinterpret_cast<intptr_t>(task->userData));
    for (;;) {
        char digit;
        {
            std::lock_guard<std::mutex> g(iaxMutex);
            LineMacros& m = g_macros[size_t(index)];
            if (m.queued.empty() || task->stopRequested()) {
                m.queued.clear();
                m.running = false;
                m.dropping = false;
                return;
            }
            digit = m.queued.front();
            m.queued.pop_front();
        }
        runMacro(index, digit);
    }
}

void iaxp_handle_dtmf(int index, char digit)
{
    iaxlinerec& line = iaxlines[index];
    // No control number: no macros (an empty called number is not a match).
    if (g_contNum.empty() || g_contNum != line.called_number)
        return;
    // Callers that must authorise run macros only once answered.
    if (!GetMetaData(0, "iax_auth_user").empty() && !line.feed)
        return;
    if (!isMacroKey(digit))
        return;
    if (g_macros.size() < size_t(lineCount))
        g_macros.resize(size_t(lineCount));
    LineMacros& m = g_macros[size_t(index)];
    if (m.queued.size() >= kMaxQueuedDigits) {
        if (!m.dropping)
            ServerLoger.MakeEntry("IAX: Touch-tone digits dropped - line " + std::to_string(index) +
                                  " still runs its macros.");
        m.dropping = true;
        return;
    }
    m.queued.push_back(digit);
    if (m.running)
        return;
    m.running = true;
    try {
        new TaskItem("iaxpDTMFcontrol", &iaxpDTMFcontrol, reinterpret_cast<void*>(intptr_t(index)), 0, 0, 0);
    } catch (const std::exception& e) {
        m.running = false;
        m.queued.clear();
        ServerLoger.MakeEntry(std::string("IAX: Failed to start a touch-tone macro (") + e.what() + ").");
    }
}

// ---- Events
//
// A caller takes a line only once it has shown who it is. Where the lines ask callers to authorise, that is
// a right answer to the challenge; elsewhere a caller that brings no call token may be a forged source
// address, and shows itself by answering what is sent to it (it acknowledges the accept). Until then its
// call waits beside the lines and holds none of them; it then takes a free line, or hears that all lines
// are busy. Callers that never answer hold no line, so every line stays open to the callers that do.

// The calls waiting for their callers, in order of arrival. Each holds a record like the lines', with no
// player, apart from the list, so that the list a flood churns through stays small.
struct WaitingCall {
    iax_session* session;
    uint32_t address; // the caller's IPv4 address
    bool accepted;    // accepted (and rung): waits for the caller's acknowledgement, not for its AUTHREP
    std::unique_ptr<iaxlinerec> call;
};
std::vector<WaitingCall> g_waiting;
// The calls that may wait, in all and from one address; past either bound the oldest (of that address, or
// of all) is let go. As many as the engine lets wait for their callers (iax_limits), so that callers who
// never answer push out, in the moment before it answers, no caller who does: a real caller answers within
// a round trip, long before as many newer calls have come.
constexpr size_t kMaxWaiting = size_t(iax_limits{}.max_unverified);
constexpr int kMaxWaitingPerAddress = iax_limits{}.max_unverified_per_address;

void loadLinePlayer(int index)
{
    iaxlinerec& line = iaxlines[index];
    line.loading = 1;
    if (!startLoadTask(index)) {
        line.loading = 0;
        iax_hangup(line.session, conv::kHangupInternal);
        clearLine(line);
    }
}

// Accepts the call of line `index`, or of a waiting record (-1), whose player is loaded once it takes a line.
void acceptCall(iaxlinerec& call, int index, unsigned short rateCode)
{
    iax_accept(call.session, unsigned(call.format), rateCode);
    iax_ring_announce(call.session);
    if (index >= 0) {
        ServerLoger.MakeEntry("IAX: Incomming call accepted.");
        loadLinePlayer(index);
    }
}

// A waiting call whose caller has shown its address takes the first free line: its index, or -1 when none
// is free (the call is then refused).
int seatWaitingCall(const iaxlinerec& call)
{
    const int index = iaxp_find_line(nullptr);
    if (index < 0)
        return -1;
    iaxlinerec& line = iaxlines[index];
    line.session = call.session;
    line.format = call.format;
    line.rate = call.rate;
    line.chan = call.chan;
    std::memcpy(line.calling_number, call.calling_number, sizeof line.calling_number);
    std::memcpy(line.calling_name, call.calling_name, sizeof line.calling_name);
    std::memcpy(line.called_number, call.called_number, sizeof line.called_number);
    std::memcpy(line.called_context, call.called_context, sizeof line.called_context);
    return index;
}

// Each pass: the accepted waiting callers that have sent a frame to this side's call number (the
// acknowledgement of the accept, say) have shown their address, as the engine tells, and take their lines.
void seatShownCallers()
{
    for (size_t i = 0; i < g_waiting.size();) {
        const iaxlinerec& call = *g_waiting[i].call;
        if (!g_waiting[i].accepted || !iax_session_verified(call.session)) {
            ++i;
            continue;
        }
        const int index = seatWaitingCall(call);
        if (index >= 0) {
            ServerLoger.MakeEntry("IAX: Incomming call accepted.");
            loadLinePlayer(index);
        } else {
            iax_hangup(call.session, conv::kHangupLinesBusy);
            noteRefusal(g_noFreeLine);
        }
        g_waiting.erase(g_waiting.begin() + long(i));
    }
}

int findWaiting(iax_session* session)
{
    for (size_t i = 0; i < g_waiting.size(); ++i)
        if (g_waiting[i].session == session)
            return int(i);
    return -1;
}

// Enters a NEW's caller and codec in a line or waiting record; false when the codec is refused (the record
// then holds no session).
bool takeNewCall(iaxlinerec& call, iax_event* e)
{
    call.session = e->session;
    copyCallerText(call.calling_number, e->ies.calling_number);
    copyCallerText(call.calling_name, e->ies.calling_name);
    copyCallerText(call.called_context, e->ies.called_context);
    copyCallerText(call.called_number, e->ies.called_number);
    const uint32_t codec = conv::chooseCodec(e->ies.format, e->ies.capability, e->ies.samprate);
    if (codec == 0) {
        iax_reject(e->session, conv::kRejectFormats);
        call.session = nullptr;
        noteRefusal(g_noFormat);
        return false;
    }
    call.format = int32_t(codec);
    const conv::RateAndChannels rc = conv::rateFromCode(e->ies.samprate);
    call.rate = uint16_t(rc.rate);
    call.chan = uint8_t(rc.channels);
    return true;
}

// Sends the authorisation request of a waiting call as the user of the settings.
void askAuthorisation(iaxlinerec& call, const std::string& authUser)
{
    char* user = session_get_user(call.session);
    const int size = session_get_user_size(call.session);
    if (user && size > 0) {
        std::memset(user, 0, size_t(size));
        std::strncpy(user, authUser.c_str(), size_t(size) - 1);
    }
    iax_auth_reqest(call.session);
}

// Lets the waiting call go: the caller hears that all lines are busy.
void dropWaiting(size_t waiting)
{
    const WaitingCall& w = g_waiting[waiting];
    if (w.accepted)
        iax_hangup(w.session, conv::kHangupLinesBusy);
    else
        iax_reject(w.session, "All lines are busy!");
    g_waiting.erase(g_waiting.begin() + long(waiting));
    noteRefusal(g_displaced);
}

// Makes room for one more waiting call from the address: its own oldest goes when it has its share, else
// the oldest of all when they fill their places.
void makeRoomToWait(uint32_t address)
{
    int fromAddress = 0;
    size_t oldestFromAddress = 0;
    for (size_t i = g_waiting.size(); i-- > 0;)
        if (g_waiting[i].address == address) {
            ++fromAddress;
            oldestFromAddress = i;
        }
    if (fromAddress >= kMaxWaitingPerAddress)
        dropWaiting(oldestFromAddress);
    else if (g_waiting.size() >= kMaxWaiting)
        dropWaiting(0);
}

void handleNewCall(iax_event* e)
{
    const int index = iaxp_find_line(nullptr);
    if (index < 0) {
        iax_reject(e->session, "All lines are busy!");
        noteRefusal(g_noFreeLine);
        return;
    }
    const std::string authUser = GetMetaData(0, "iax_auth_user");
    if (e->ies.calltoken_present && authUser.empty()) {
        // The caller received its call token and has nothing to prove: it takes the line at once.
        iaxlinerec& line = iaxlines[index];
        if (takeNewCall(line, e))
            acceptCall(line, index, e->ies.samprate);
        return;
    }
    WaitingCall waiting{e->session, 0, false, std::make_unique<iaxlinerec>()};
    std::memset(static_cast<void*>(waiting.call.get()), 0, sizeof(iaxlinerec));
    waiting.call->pNum = -1;
    if (!takeNewCall(*waiting.call, e))
        return;
    waiting.address = ntohl(iax_get_peer_addr(e->session).sin_addr.s_addr);
    makeRoomToWait(waiting.address);
    if (!authUser.empty()) {
        askAuthorisation(*waiting.call, authUser);
    } else {
        acceptCall(*waiting.call, -1, e->ies.samprate);
        waiting.accepted = true;
    }
    g_waiting.push_back(std::move(waiting));
}

// Compares a caller's MD5 answer with the expected one in a time that does not depend on where they differ.
bool sameAnswer(const char* received, const char (&expected)[33])
{
    const size_t length = std::strlen(received);
    unsigned char difference = length == 32 ? 0 : 1;
    for (size_t i = 0; i < 32; ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ (i < length ? received[i] : 0));
    return difference == 0;
}

// Whether an AUTHREP answers the call's challenge with the password of the settings.
bool authorised(iax_event* e, const iaxlinerec& call)
{
    const std::string pw = GetMetaData(0, "iax_auth_pw");
    const char* challenge = session_get_challenge(call.session);
    char expected[33] = {};
    iax_md5_response(challenge ? challenge : "", pw.c_str(), expected);
    return e->ies.md5_result && *e->ies.md5_result && sameAnswer(e->ies.md5_result, expected);
}

void iaxp_handle_event(iax_event* e, int index)
{
    iaxlinerec& line = iaxlines[index];
    // The engine has ended the session (the caller hung up or rejected, or stopped answering): the line
    // lets go of it at once, since the engine frees it a keep time later.
    if (iax_event_ends_session(e->etype)) {
        line.session = nullptr;
        if (line.player)
            line.player->status.fetch_or(status_delete);
        else
            clearLine(line);
        return;
    }
    switch (e->etype) {
    case IAX_EVENT_VOICE:
        if (e->subclass == conv::kFormatAacAux) {
            if (line.player && line.aux_audioRXproc) {
                line.aux_audioRXproc(line.player, e->data, e->datalen);
                line.player->auxEnabled = 1;
            }
        } else if (std::find(std::begin(kVoiceFormats), std::end(kVoiceFormats), int(e->subclass)) !=
                   std::end(kVoiceFormats)) {
            if (line.player && line.audioRXproc)
                line.audioRXproc(line.player, e->data, e->datalen);
        }
        break;
    case IAX_EVENT_DTMF:
        iaxp_handle_dtmf(index, char(e->subclass));
        break;
    default:
        // A line's caller has authorised before it took the line (AUTHREP comes to waiting calls only).
        break;
    }
}

// An event of a waiting call: its end, or the answer to its challenge (which only a caller that received the
// challenge can give: it then takes a line). Its digits and voice are dropped.
void handleWaitingEvent(iax_event* e, int waiting)
{
    const iaxlinerec& call = *g_waiting[size_t(waiting)].call;
    if (iax_event_ends_session(e->etype)) {
        g_waiting.erase(g_waiting.begin() + waiting);
        return;
    }
    if (e->etype != IAX_EVENT_AUTHRP)
        return;
    if (!authorised(e, call)) {
        iax_reject(call.session, conv::kRejectAuthorization);
        noteRefusal(g_authFailed);
    } else if (const int index = seatWaitingCall(call); index >= 0) {
        iaxlinerec& line = iaxlines[index];
        acceptCall(line, index, conv::codeFromRate(line.rate, line.chan));
    } else {
        iax_reject(call.session, "All lines are busy!");
        noteRefusal(g_noFreeLine);
    }
    g_waiting.erase(g_waiting.begin() + waiting);
}

void handleEvent(iax_event* e)
{
    const int index = e->session ? iaxp_find_line(e->session) : -1;
    const int waiting = index < 0 && e->session ? findWaiting(e->session) : -1;
    if (index >= 0) {
        iaxp_handle_event(e, index);
    } else if (waiting >= 0) {
        handleWaitingEvent(e, waiting);
    } else if (e->session && e->session == g_registry) {
        if (e->etype == IAX_EVENT_REGREJ) {
            ServerLoger.MakeEntry(std::string("IAX: Registration rejected by host: ") +
                                  (e->ies.cause && *e->ies.cause ? e->ies.cause : "unknown cause"));
        } else if (e->etype == IAX_EVENT_REGACK) {
            g_lastRegTime.store(int64_t(std::time(nullptr)));
        }
        iax_destroy(g_registry);
        g_registry = nullptr;
    } else if (e->etype == IAX_EVENT_NEW) {
        handleNewCall(e);
    }
}

// ---- The pumps

void iaxp_feed_audio(uint32_t frames)
{
    // Each line's memory comes cold from the mixer's core or from the time the thread slept. While a line
    // renders, the next fed line's buffers are asked for and the own state of the one after it.
    auto feeding = [](const iaxlinerec& line) {
        return line.session && line.feed && line.audioTXproc && line.player;
    };
    auto after = [&](int i) {
        for (++i; i < lineCount && !feeding(iaxlines[i]);)
            ++i;
        return i;
    };
    int next = after(-1);
    int second = after(next);
    if (next < lineCount)
        iaxlines[next].player->prefetchFeedState();
    while (next < lineCount) {
        iaxlinerec& line = iaxlines[next];
        next = second;
        second = after(second);
        if (next < lineCount)
            iaxlines[next].player->prefetchFeedBuffers();
        if (second < lineCount)
            iaxlines[second].player->prefetchFeedState();
        for (int guard = 0; guard < 64; ++guard) {
            int count = int(0.9 * frames);
            int length = 0;
            const uint8_t* frame = line.audioTXproc(line.player, &length, &count);
            if (!frame)
                break;
            iax_send_voice(line.session, unsigned(line.format), frame, length, count);
        }
        if (line.aux_audioTXproc && line.player->auxEnabled) {
            for (int guard = 0; guard < 64; ++guard) {
                int count = int(0.9 * frames);
                int length = 0;
                const uint8_t* frame = line.aux_audioTXproc(line.player, &length, &count);
                if (!frame)
                    break;
                iax_send_voice(line.session, conv::kFormatAacAux, frame, length, count);
            }
        }
    }
}

void iaxp_process_thread()
{
    // The thread runs once per mixer cycle (at most every 20 ms when the cycles are longer) and then takes
    // everything that waits: the datagrams of every line in one pass, the feed of the cycles the mixer ran
    // since, the registration timer. Waking for each datagram instead costs more than the work itself
    // when many lines are up; the callers' audio waits in the playout buffer anyway, which holds several
    // cycles, and signalling loses at most one cycle.
    const auto period =
        std::chrono::microseconds(std::clamp<int64_t>(int64_t(coreBufferSize * 1e6 / coreRate), 1000, 20000));
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
        ServerLoger.MakeEntry("IAX client failed to set thread priority.");
    double lastMaster = -1;
    // Under iaxMutex: the feed of the mixer cycles run since the last one.
    auto feedIfDue = [&lastMaster] {
        const double master = masterSampleTime();
        if (master != lastMaster) {
            iaxp_feed_audio(coreBufferSize);
            lastMaster = master;
        }
    };
    auto next = std::chrono::steady_clock::now();
    while (!g_quit.load()) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> g(iaxMutex);
            feedIfDue();
            seatShownCallers();
            flushRefusals(false);
            timeout = check_iax_timeout();
        }
        // Events are taken without the line-table lock and handled under it, so that tasks changing a
        // line never wait a whole pass. A caller flooding the lines keeps events coming: the feed still goes
        // out with each mixer cycle, and the events wait for the next pass after half a period, so that
        // tasks and players get the lock in between.
        if (iax_event* first = iax_get_event(g_engine, 0)) {
            std::lock_guard<std::mutex> g(iaxMutex);
            const auto passEnd = std::chrono::steady_clock::now() + period / 2;
            for (iax_event* e = first; e;) {
                handleEvent(e);
                iax_event_free(e);
                if (g_quit.load())
                    break;
                feedIfDue();
                if (std::chrono::steady_clock::now() >= passEnd)
                    break;
                e = iax_get_event(g_engine, 0);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        next += period;
        if (next < now)
            next = now; // behind (a long pass, a stopped clock): carry on from now
        auto until = next;
        if (timeout >= 0)
            until = std::min(until, now + std::chrono::milliseconds(timeout));
        std::unique_lock<std::mutex> w(g_wakeMutex);
        g_wakeCond.wait_until(w, until, [] { return g_quit.load() || g_registerNow.load(); });
    }
}

} // namespace

void iaxp_setTransportFactory(IaxTransportFactory factory)
{
    std::lock_guard<std::mutex> g(g_configMutex);
    g_transportFactory = std::move(factory);
}

void iaxp_setEngineSetup(std::function<void(iax_engine*)> setup)
{
    std::lock_guard<std::mutex> g(g_configMutex);
    g_engineSetup = std::move(setup);
}

int iaxp_shutdown()
{
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        // A line whose player still loads is taken too, also when its caller has hung up: the load
        // ends on that line (and removes the player), not on a line of the next table.
        for (int i = 0; i < lineCount; ++i)
            if (iaxlines[i].session || iaxlines[i].loading)
                return 0;
    }
    if (g_processThread.joinable()) {
        {
            std::lock_guard<std::mutex> w(g_wakeMutex);
            g_quit.store(true);
        }
        g_wakeCond.notify_all();
        g_processThread.join();
    }
    g_quit.store(false);
    g_running.store(false);
    flushRefusals(true);
    g_waiting.clear(); // the engine's shutdown below ends their sessions
    freeLineTable();
    if (g_registry)
        iax_destroy(g_registry);
    g_registry = nullptr;
    if (g_engine) {
        iax_shutdown(g_engine);
        iax_engine_free(g_engine);
    }
    g_engine = nullptr;
    g_lastRegTime.store(0);
    g_regtime = {0, 0};
    g_user.clear();
    g_pw.clear();
    g_host.clear();
    setRegistrationHost("");
    g_contNum.clear();
    g_autoXfr.clear();
    return 1;
}

int iaxp_initialize()
{
    g_lastRegTime.store(0);
    if (iaxp_shutdown() == 0)
        return 1;
    const int lines = readInt("iax_max_lines");
    if (lines <= 0 || !makeLineTable(lines))
        return 2;
    const int port = readInt("iax_port_number");
    g_engine = iax_engine_new();
    IaxTransportFactory factory;
    std::function<void(iax_engine*)> setup;
    {
        std::lock_guard<std::mutex> g(g_configMutex);
        factory = g_transportFactory;
        setup = g_engineSetup;
    }
    if (g_engine) {
        // What the engine has to say about a peer (unreadable frames, a peer that never acknowledges) goes
        // to the server's log.
        iax_set_log(g_engine, [](const char* line) { ServerLoger.MakeEntry(line); });
        // A PBX brings all its calls from one address: it may fill every line, and a few more calls are
        // turned away with a word rather than dropped.
        iax_limits limits;
        limits.max_calls_per_address = std::max(limits.max_calls_per_address, lines + 8);
        iax_set_limits(g_engine, limits);
    }
    if (g_engine && setup)
        setup(g_engine);
    int started = -1;
    if (g_engine) {
        if (factory) {
            std::unique_ptr<iax2::Transport> t = factory(port);
            started = t ? iax_init_transport(g_engine, std::move(t)) : -1;
        } else {
            started = iax_init(g_engine, port);
        }
    }
    if (started < 0) {
        ServerLoger.MakeEntry("IAX: Failed to initialize iax client system");
        if (g_engine)
            iax_engine_free(g_engine);
        g_engine = nullptr;
        freeLineTable();
        return 2;
    }
    g_contNum = GetMetaData(0, "iax_control_number");
    g_autoXfr = GetMetaData(0, "iax_auto_xfr");
    g_user = GetMetaData(0, "iax_reg_user");
    g_pw = GetMetaData(0, "iax_reg_pw");
    g_host = GetMetaData(0, "iax_reg_host");
    setRegistrationHost(g_host);
    g_refresh = readInt("iax_reg_refresh");
    if (g_refresh <= 0)
        g_refresh = 60;
    g_regRetry = std::max(0, readInt("iax_reg_retry"));
    check_iax_register();
    g_quit.store(false);
    try {
        g_processThread = std::thread(&iaxp_process_thread);
    } catch (const std::system_error&) {
        iax_engine_free(g_engine);
        g_engine = nullptr;
        freeLineTable();
        return 2;
    }
    g_running.store(true);
    return 0;
}

int iaxp_get_reg_state()
{
    std::lock_guard<std::mutex> g(iaxMutex);
    const int64_t last = g_lastRegTime.load();
    return last != 0 && int64_t(std::time(nullptr)) - last < g_refresh ? 1 : 0;
}

int iaxp_get_callerid(int line, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    std::memset(buffer, 0, size);
    std::string text;
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        if (line < 0 || line >= lineCount)
            return 0;
        text = std::string(iaxlines[line].calling_name) + " (" + iaxlines[line].calling_number + ")";
    }
    std::strncpy(buffer, text.c_str(), size - 1);
    return 1;
}

bool iaxp_is_QXS_codec(int line)
{
    std::lock_guard<std::mutex> g(iaxMutex);
    return line >= 0 && line < lineCount && uint32_t(iaxlines[line].format) == conv::kFormatAac;
}

bool iaxp_running()
{
    return g_running.load();
}

const char* iaxp_state_text()
{
    if (!g_running.load())
        return "Disabled";
    bool registering;
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        registering = !g_user.empty() && !g_host.empty();
    }
    if (!registering)
        return "Enabled";
    return iaxp_get_reg_state() ? "Registered" : "Unregistered";
}

int iaxp_registration_due_ms()
{
    std::lock_guard<std::mutex> g(iaxMutex);
    if (g_regtime.tv_sec == 0 && g_regtime.tv_usec == 0)
        return -1;
    return int(std::max<int64_t>(0, msUntil(g_regtime)));
}

void registerIaxCommands()
{
    registerCommand("iaxinit", [](int socket, const std::string&, uint32_t&, uint32_t&) {
        const int r = iaxp_initialize();
        if (socket > 0)
            my_send(socket, r == 0   ? "IAX lines started\n"
                            : r == 1 ? "IAX lines busy\n"
                                     : "IAX lines failed\n");
        return r == 0;
    });
    registerCommand("stat", [](int socket, const std::string&, uint32_t&, uint32_t&) {
        if (socket > 0)
            my_send(socket, std::string("iaxPhone=") + iaxp_state_text() + "\n");
        return true;
    });
}
