/*
 * Holds the process-wide state that server modules share, with the functions that work on it. A
 * client line runs through runClientCommand and processCommand to a registered handler, whose
 * my_send replies are framed while it runs on that thread. LoadPlayer puts a player into a
 * numbered place, hostDisconnectPlayer detaches it from the mixer, and hostHousekeeping destroys
 * it once it is marked status_delete, along with finished tasks. hostInit must run before the bus
 * and cue buffers are used; it starts by calling hostShutdown, so it can be repeated.
 */
#include "server-modules/host/HostServices.h"

#include "server-modules/host/QxPlayer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <utility>

// ---- Host clock

namespace {
std::atomic<double> g_timeScale{1.0};
}

void setHostTimeScale(double scale)
{
    // Zero, negative and NaN scales all fail the comparison and fall back to 1.0. With a scale of
    // 0.01, hostSleep(2) lasts 20 ms.
    g_timeScale.store(scale > 0 ? scale : 1.0);
}

double hostTimeScale()
{
    return g_timeScale.load();
}

std::chrono::nanoseconds hostInterval(double seconds)
{
    return std::chrono::nanoseconds(int64_t(seconds * g_timeScale.load() * 1e9));
}

void hostSleep(double seconds)
{
    std::this_thread::sleep_for(hostInterval(seconds));
}

// ---- Metadata

namespace {
// The claims are only a count: a record whose claims drop to 0 keeps its values and stays in
// g_meta until resetMetaData.
struct MetaRecord {
    std::map<std::string, std::string> values;
    int claims = 0;
};
std::mutex g_metaMutex;
std::unordered_map<uint32_t, MetaRecord> g_meta;
} // namespace

std::string GetMetaData(uint32_t uid, const std::string& key)
{
    std::lock_guard<std::mutex> g(g_metaMutex);
    auto r = g_meta.find(uid);
    if (r == g_meta.end())
        return {};
    auto v = r->second.values.find(key);
    return v == r->second.values.end() ? std::string() : v->second;
}

void SetMetaData(uint32_t uid, const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> g(g_metaMutex);
    // Writing to an unknown UID creates its record with no claim on it.
    g_meta[uid].values[key] = value;
}

void registerMetaUser(uint32_t uid)
{
    std::lock_guard<std::mutex> g(g_metaMutex);
    ++g_meta[uid].claims;
}

namespace {
std::function<void(uint32_t)> g_metaReleaseHook;
uint32_t g_nextUid = 0x1000;
} // namespace

uint32_t newMetaUID()
{
    std::lock_guard<std::mutex> g(g_metaMutex);
    // Skips UIDs that already have a record, whoever created it, and 0 after a wrap, since 0 is
    // the server settings. If 0x1000 was already written by SetMetaData, the first UID given out
    // is 0x1001. Taking the claim under the same lock creates the record, so no other thread can
    // get the same UID.
    while (g_meta.count(g_nextUid) || g_nextUid == 0)
        ++g_nextUid;
    const uint32_t uid = g_nextUid++;
    ++g_meta[uid].claims;
    return uid;
}

void setMetaReleaseHook(std::function<void(uint32_t)> hook)
{
    std::lock_guard<std::mutex> g(g_metaMutex);
    g_metaReleaseHook = std::move(hook);
}

void deleteMetaRecord(uint32_t uid)
{
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::mutex> g(g_metaMutex);
        auto r = g_meta.find(uid);
        if (r != g_meta.end() && r->second.claims > 0)
            --r->second.claims;
        else
            ServerLoger.MakeEntry("metadata claim given back twice for UID " + ustr(uid));
        // The hook is copied under the lock and run after its release: g_metaMutex is not
        // recursive, so a hook that reads metadata would otherwise deadlock. It also runs when
        // there was no claim left to give back.
        hook = g_metaReleaseHook;
    }
    if (hook)
        hook(uid);
}

int metaClaimCount(uint32_t uid)
{
    std::lock_guard<std::mutex> g(g_metaMutex);
    auto r = g_meta.find(uid);
    return r == g_meta.end() ? 0 : r->second.claims;
}

void resetMetaData()
{
    std::lock_guard<std::mutex> g(g_metaMutex);
    // g_nextUid is left as it is, so UIDs given out after a reset go on from the earlier ones.
    g_meta.clear();
    g_metaReleaseHook = nullptr;
}

// ---- Sending and framing

namespace {
// The client command running on this thread: its socket and whether a "\n" is held back.
thread_local int t_framedSocket = -1;
thread_local bool t_heldNewline = false;

// send may accept only part of the text, so the loop goes on from the first unsent byte. An
// interrupted call is repeated; any other failure drops the rest. MSG_NOSIGNAL turns a closed
// connection into an error return instead of a SIGPIPE that would end the process.
void rawSend(int socket, const char* text, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::send(socket, text, length, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        text += n;
        length -= size_t(n);
    }
}
} // namespace

void my_send(int socket, const char* text, size_t length)
{
    if (socket <= 0 || length == 0)
        return;
    // Framing applies only to the command's own socket on its own thread. Text for another client,
    // or sent from another thread, goes out unchanged.
    if (socket != t_framedSocket) {
        rawSend(socket, text, length);
        return;
    }
    // Sending "a\n" and then "b\n" puts out "a", then "\n" and "b"; the second newline stays held,
    // and the prompt's "\nqxs>" completes the row. Without this the client would see an empty row
    // before each prompt.
    if (t_heldNewline)
        rawSend(socket, "\n", 1);
    t_heldNewline = text[length - 1] == '\n';
    rawSend(socket, text, t_heldNewline ? length - 1 : length);
}

void my_send(int socket, const std::string& text)
{
    my_send(socket, text.data(), text.size());
}

std::string istr(long value)
{
    return std::to_string(value);
}

std::string ustr(unsigned long value)
{
    return std::to_string(value);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // An empty search text matches at every position, so the loop below would not end.
    if (from.empty())
        return;
    // The search goes on behind the inserted text, so replacing "a" with "aa" ends and does not
    // replace its own output.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string cFloat(double value)
{
    // The largest double has 309 digits before the point; with sign, point and six decimals that
    // makes 317 characters, so the buffer holds any finite value.
    char buffer[400];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc())
        return "0.000000";
    return std::string(buffer, r.ptr);
}

// ---- Commands

namespace {
std::mutex g_commandMutex;
std::map<std::string, CommandHandler> g_commands;
} // namespace

void registerCommand(const std::string& word, CommandHandler handler)
{
    std::lock_guard<std::mutex> g(g_commandMutex);
    g_commands[word] = std::move(handler);
}

void processCommand(int socket, const char* line, uint32_t* uid, uint32_t* context, int flag, bool* success)
{
    std::string text(line ? line : "");
    // Handlers get the line without its line ending but with its blanks. For "lastuid 1F\r\n" the
    // text becomes "lastuid 1F", start is 0, end is 7 and the word is "lastuid". A blank line has
    // no word: it fails without an answer.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const size_t start = text.find_first_not_of(" \t");
    const size_t end = start == std::string::npos ? start : text.find_first_of(" \t", start);
    const std::string word = start == std::string::npos ? std::string() : text.substr(start, end - start);
    // The handler is copied so that it runs without g_commandMutex; it may then register commands
    // or call processCommand itself.
    CommandHandler handler;
    {
        std::lock_guard<std::mutex> g(g_commandMutex);
        auto h = g_commands.find(word);
        if (h != g_commands.end())
            handler = h->second;
    }
    // Handlers work on local copies, so a caller may pass null for the UID, the context or the
    // success flag.
    uint32_t localUid = uid ? *uid : 0;
    uint32_t localContext = context ? *context : 0;
    bool ok = false;
    if (handler) {
        ok = handler(socket, text, localUid, localContext);
    } else if (!word.empty()) {
        my_send(socket, "unknown command\n");
    }
    if (uid)
        *uid = localUid;
    if (context)
        *context = localContext;
    if (success)
        *success = ok;
}

namespace {
thread_local uint32_t t_senderId = 0;
}

void runClientCommand(int socket, const std::string& line, uint32_t senderId, uint32_t& uid,
                      uint32_t& context)
{
    // Sets up the thread's framing state and sender id before the handler runs. Framing must be
    // off again before other text is sent from this thread, and the prompt goes through rawSend so
    // that the held newline is not sent in addition to the prompt's own.
    t_framedSocket = socket;
    t_heldNewline = false;
    t_senderId = senderId;
    processCommand(socket, line.c_str(), &uid, &context, 0, nullptr);
    // The held "\n" of the last row is the prompt's own.
    t_framedSocket = -1;
    t_heldNewline = false;
    rawSend(socket, "\nqxs>", 5);
    t_senderId = 0;
}

uint32_t getSenderID()
{
    return t_senderId;
}

void setSenderID(uint32_t id)
{
    t_senderId = id;
}

uint32_t hostToBig32(uint32_t value)
{
    return htonl(value);
}

uint32_t EndianFloat_NtoB(float value)
{
    // The bit pattern is copied, not converted, so the byte swap works on the float's
    // representation: 1.0 becomes the bytes 3F 80 00 00.
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return htonl(bits);
}

// ---- Players

QxPlayer* pList[kMaxPlayers];
// LoadPlayer and hostTakePlayer change pList[n] while pLocks[n] is write-held. Where lMutex is
// needed as well, it is taken second; the reverse order could deadlock.
Lock pLocks[kMaxPlayers];
SourceRecord sourceList[kMaxPlayers];
std::atomic<bool> mixerRunning{false};

namespace {
std::mutex g_kindMutex;
std::vector<std::pair<std::string, PlayerFactory>> g_kinds;
} // namespace

void registerPlayerKind(const std::string& prefix, PlayerFactory factory)
{
    std::lock_guard<std::mutex> g(g_kindMutex);
    // A known prefix gets the new factory but keeps its position. Position matters because
    // LoadPlayer takes the first prefix that matches: "Au" registered before "Audio" catches every
    // "Audio" name.
    for (auto& k : g_kinds) {
        if (k.first == prefix) {
            k.second = std::move(factory);
            return;
        }
    }
    g_kinds.emplace_back(prefix, std::move(factory));
}

void clearPlayerKinds()
{
    std::lock_guard<std::mutex> g(g_kindMutex);
    g_kinds.clear();
}

bool LoadPlayer(int* num, const char* name, int flags)
{
    if (num)
        *num = -1;
    if (!name || !num)
        return false;
    PlayerFactory factory;
    {
        std::lock_guard<std::mutex> g(g_kindMutex);
        for (auto& k : g_kinds) {
            if (std::strncmp(name, k.first.c_str(), k.first.size()) == 0) {
                factory = k.second;
                break;
            }
        }
    }
    if (!factory)
        return false;
    for (int n = 0; n < kMaxPlayers; ++n) {
        // A place whose lock is not obtained counts as in use, and the search moves on.
        if (!pLocks[n].writeLock(false, "LoadPlayer"))
            continue;
        if (pList[n]) {
            pLocks[n].writeUnlock();
            continue;
        }
        // The factory runs with the place's lock held but without g_kindMutex, so it may register
        // kinds. If it returns null, the lock is released and the load fails without trying other
        // places.
        QxPlayer* player = factory(n, name);
        if (!player) {
            pLocks[n].writeUnlock();
            return false;
        }
        pList[n] = player;
        lMutex.writeLock(true, "LoadPlayer");
        PlayList.push_back(player);
        lMutex.writeUnlock();
        *num = n;
        // This is the only return that keeps pLocks[n] held; the caller must release it.
        return true;
    }
    return true;
}

void hostDisconnectPlayer(QxPlayer* player)
{
    if (!player)
        return;
    const int n = player->pNum;
    // Clears a source record's entry where it still names this player.
    const auto release = [player, n](std::atomic<QxPlayer*> SourceRecord::*entry) {
        if (n >= 0 && n < kMaxPlayers) {
            // The exchange writes the value it found into its first argument, hence the local
            // copy. An entry that already names another player stays untouched.
            QxPlayer* self = player;
            (sourceList[n].*entry).compare_exchange_strong(self, nullptr);
        }
    };
    release(&SourceRecord::requested);
    player->disconnect.store(1);
    std::unique_lock<std::mutex> g(pushMutex);
    while (player->connected.load()) {
        if (!mixerRunning.load()) {
            // No mixer runs cycles to notice the request: the host disconnects the player itself.
            release(&SourceRecord::connected);
            player->connected.store(0);
            break;
        }
        // The wait releases pushMutex and is bounded, so mixerRunning is checked again even if no
        // notification comes. The cap matters for scales above 1: a scale of 5 still waits 1 s,
        // while 0.01 waits 10 ms.
        pushSemaphore.wait_for(
            g, std::min<std::chrono::nanoseconds>(hostInterval(1.0), std::chrono::seconds(1)));
    }
}

// ---- Lists

Lock lMutex;
Lock tMutex;
std::vector<QxPlayer*> PlayList;
std::deque<HostTask*> TaskList;

// Takes no lock, so the caller has to hold lMutex for the scan and for as long as it relies on the
// index. On a miss, index is left unchanged.
bool getListPos(uint32_t uid, int* index)
{
    for (size_t i = 0; i < PlayList.size(); ++i) {
        if (PlayList[i] && PlayList[i]->UID == uid) {
            if (index)
                *index = int(i);
            return true;
        }
    }
    return false;
}

QxPlayer* hostTakePlayer(int n, const char* owner)
{
    QxPlayer* p = pList[n];
    pList[n] = nullptr;
    if (p) {
        lMutex.writeLock(true, owner);
        PlayList.erase(std::remove(PlayList.begin(), PlayList.end(), p), PlayList.end());
        lMutex.writeUnlock();
    }
    return p;
}

void hostHousekeeping()
{
    // Tasks: a finished task's thread no longer touches it.
    std::vector<HostTask*> done;
    tMutex.writeLock(true, "hostHousekeeping");
    const double now = double(std::time(nullptr));
    for (HostTask* t : TaskList) {
        if (t->isFinished()) {
            // A task that is listed twice must be deleted only once.
            if (std::find(done.begin(), done.end(), t) == done.end())
                done.push_back(t);
        } else if (t->lifetime() > 0 && now - t->startedAt() > t->lifetime()) {
            t->cancel();
        }
    }
    // The task's destructor removes it from the list; the host holds the list's lock meanwhile.
    for (HostTask* t : done)
        delete t;
    tMutex.writeUnlock();

    for (int n = 0; n < kMaxPlayers; ++n) {
        // A player whose place is locked elsewhere is left for a later pass instead of holding up
        // the others.
        if (!pLocks[n].writeLock(false, "hostHousekeeping"))
            continue;
        QxPlayer* p = pList[n];
        if (!p || !(p->status.load() & status_delete)) {
            pLocks[n].writeUnlock();
            continue;
        }
        hostTakePlayer(n, "hostHousekeeping");
        pLocks[n].writeUnlock();
        // The player is out of both lists by now, and its destructor runs without the place's
        // lock, so the place can already be loaded again.
        delete p;
    }
}

// ---- Notices and logs

NoticeQueue Notifier;

void NoticeQueue::MakeEntry(uint8_t type, const void* payload, size_t length, int client)
{
    NoticeRecord r{type, {}, client};
    const auto* p = static_cast<const uint8_t*>(payload);
    // The payload is copied, so the caller may reuse its buffer at once.
    r.payload.assign(p, p + length);
    std::lock_guard<std::mutex> g(m_mutex);
    m_notices.push_back(std::move(r));
}

std::vector<NoticeRecord> NoticeQueue::take()
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Moves the notices out and leaves the queue empty in one locked step, so each notice is
    // handed out by one take() only.
    return std::exchange(m_notices, {});
}

std::vector<NoticeRecord> NoticeQueue::snapshot()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_notices;
}

LogSink ServerLoger;
LogSink ProgramLoger;

void LogSink::MakeEntry(const std::string& text)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_lines.push_back(text);
}

void LogSink::UIDEntry(uint32_t uid, int a, int b)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_lines.push_back("UID " + ustr(uid) + " " + istr(a) + " " + istr(b));
}

std::vector<std::string> LogSink::lines()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_lines;
}

void LogSink::clear()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_lines.clear();
}

// ---- Meters

VuObject vuObject;
FxWatchObject fxWatchObject;

// The VuObject methods take no lock themselves: callers bracket them with lock() and unlock().
// Only the pointers are stored, so the level arrays must outlive the entry, until canceEntry for
// that UID.
void VuObject::registerEntry(const uint8_t* peaks, const uint8_t* averages, uint32_t uid, int channels)
{
    m_entries.push_back({peaks, averages, uid, channels});
}

void VuObject::canceEntry(uint32_t uid)
{
    m_entries.erase(
        std::remove_if(m_entries.begin(), m_entries.end(), [uid](const Entry& e) { return e.uid == uid; }),
        m_entries.end());
}

int VuObject::entryCount()
{
    return int(m_entries.size());
}

// Unlike VuObject, these methods lock m_mutex themselves, so calling them between lock() and
// unlock() on the same thread would deadlock.
void FxWatchObject::registerEntry(const WatchedUnit* unit, uint32_t aid, int socket, int count,
                                  const uint32_t* ids)
{
    if (!unit || count <= 0 || !ids)
        return;
    std::lock_guard<std::mutex> g(m_mutex);
    // One watch per client: a new one replaces the client's earlier watch.
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [socket](const Entry& e) { return e.socket == socket; }),
                    m_entries.end());
    // The ids are copied, at most 255 of them, because poll() sends the count in one byte; of 300
    // ids the first 255 are watched.
    m_entries.push_back({unit, aid, socket, std::vector<uint32_t>(ids, ids + std::min(count, 255))});
}

// Must be called before the unit is destroyed, because poll() reads through the stored pointer. As
// both hold m_mutex, no poll is still using the unit when this returns.
void FxWatchObject::canceAUEntry(const WatchedUnit* unit)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_entries.erase(
        std::remove_if(m_entries.begin(), m_entries.end(), [unit](const Entry& e) { return e.unit == unit; }),
        m_entries.end());
}

void FxWatchObject::cancelSocket(int socket)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [socket](const Entry& e) { return e.socket == socket; }),
                    m_entries.end());
}

void FxWatchObject::poll()
{
    std::lock_guard<std::mutex> g(m_mutex);
    for (const Entry& e : m_entries) {
        // Bytes 0 to 3 hold the AID, byte 4 the count, bytes 5 to 7 stay zero and the values start
        // at byte 8. Two ids give 16 bytes.
        std::vector<uint8_t> payload(8 + 4 * e.ids.size(), 0);
        const uint32_t aid = hostToBig32(e.aid);
        std::memcpy(payload.data(), &aid, 4);
        payload[4] = uint8_t(e.ids.size());
        for (size_t i = 0; i < e.ids.size(); ++i) {
            // meterValue runs under m_mutex, so it must not call back into this object.
            const uint32_t v = EndianFloat_NtoB(e.unit->meterValue(e.ids[i]));
            std::memcpy(payload.data() + 8 + 4 * i, &v, 4);
        }
        Notifier.MakeEntry(13, payload.data(), payload.size(), e.socket);
    }
}

int FxWatchObject::entryCount()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return int(m_entries.size());
}

// ---- Mixer globals

double coreRate = 44100;
uint32_t coreBufferSize = 512;
AudioStreamBasicDescription mixerInputFormat;
AudioStreamBasicDescription mixerOutputFormat;
bool multiProcessor = false;
std::atomic<uint32_t> busUse{0};
AudioTimeStamp MasterOutputTime[32];

void storeMasterTime(int slot, const AudioTimeStamp& stamp)
{
    // The mask wraps the slot number, so slot 32 lands in slot 0 and a writer can simply pass the
    // published index plus one.
    AudioTimeStamp& to = MasterOutputTime[slot & 31];
    // Only the sample time is atomic, since it is the one field masterSampleTime reads; the other
    // fields are plain writes and must not be read from other threads during a store.
    std::atomic_ref<double>(to.mSampleTime).store(stamp.mSampleTime, std::memory_order_relaxed);
    to.mHostTime = stamp.mHostTime;
    to.mRateScalar = stamp.mRateScalar;
    to.mWordClockTime = stamp.mWordClockTime;
    to.mFlags = stamp.mFlags;
    to.mReserved = stamp.mReserved;
}

double masterSampleTime()
{
    // The acquire load comes first, so a slot filled before a release store of its index is seen
    // with its new time.
    return std::atomic_ref<double>(MasterOutputTime[mtIndex.load(std::memory_order_acquire) & 31].mSampleTime)
        .load(std::memory_order_relaxed);
}
std::atomic<int> mtIndex{0};
AudioBufferList* BusBuffer = nullptr;
AudioRingBuffer* BusRing = nullptr;
void* gLockedMem = nullptr;

std::atomic<void*> cueInsertPtr{nullptr};
std::atomic<uint32_t> cueChanCount{0};
std::atomic<uint32_t> cueTargetLatency{0};
AudioRingBuffer* cueInsertBuffer = nullptr;
std::atomic<int64_t> cueInsertTime{0};
std::atomic<int64_t> cueIOOffset{0};

std::mutex pushMutex;
std::condition_variable pushSemaphore;

namespace {
uint32_t g_busBufferSize = 0;
}

AudioStreamBasicDescription floatFormat(double rate, uint32_t channels)
{
    return floatNonInterleavedFormat(rate, channels);
}

void hostInit(double rate, uint32_t bufferSize)
{
    // Frees the buffers of an earlier hostInit while g_busBufferSize still holds their size; the
    // allocation below overwrites it.
    hostShutdown();
    coreRate = rate;
    coreBufferSize = bufferSize;
    mixerInputFormat = floatFormat(rate, 2);
    mixerOutputFormat = floatFormat(rate, 2 * kBusCount);
    BusBuffer = allocateAudioBufferList(bufferSize, 2 * kBusCount, 4, &g_busBufferSize);
    cueInsertBuffer = new AudioRingBuffer;
    cueInsertBuffer->Allocate(2, 4, 8 * bufferSize);
    BusRing = new AudioRingBuffer;
    // Eight channels for two seconds plus one cycle: at 44100 and 512 that is 88200 + 512 = 88712
    // frames.
    BusRing->Allocate(2 * kBusCount, 4, uint32_t(2 * rate) + bufferSize);
    for (auto& t : MasterOutputTime)
        t = AudioTimeStamp{};
    mtIndex.store(0);
    // "lastuid U": the current UID of the connection becomes U (hexadecimal).
    registerCommand("lastuid", [](int socket, const std::string& line, uint32_t& uid, uint32_t&) {
        // In "lastuid 1F" the first blank is at 7 and the argument at 8, which sets the UID to 31.
        // Without an argument both searches give npos and the command fails. Text that is not
        // hexadecimal, or a value above 32 bits, fails too and leaves the UID unchanged.
        const size_t at = line.find_first_not_of(" \t", line.find_first_of(" \t"));
        if (at == std::string::npos)
            return false;
        uint32_t value = 0;
        auto r = std::from_chars(line.data() + at, line.data() + line.size(), value, 16);
        if (r.ec != std::errc())
            return false;
        uid = value;
        return true;
    });
}

void hostShutdown()
{
    // Takes no locks and drops the player and task pointers without deleting them, so the mixer
    // and other users must have stopped, and whoever still needs those objects destroyed must do
    // it separately. Registered commands, player kinds and metadata stay.
    for (int n = 0; n < kMaxPlayers; ++n) {
        pList[n] = nullptr;
        sourceList[n].connected.store(nullptr);
        sourceList[n].requested.store(nullptr);
    }
    PlayList.clear();
    TaskList.clear();
    // The null check and the resets to null below let this run before the first hostInit and twice
    // in a row.
    if (BusBuffer)
        freeLockedBlock(BusBuffer, g_busBufferSize);
    BusBuffer = nullptr;
    delete cueInsertBuffer;
    cueInsertBuffer = nullptr;
    delete BusRing;
    BusRing = nullptr;
    cueInsertPtr.store(nullptr);
    cueInsertTime.store(0);
    cueIOOffset.store(0);
    cueChanCount.store(0);
}
