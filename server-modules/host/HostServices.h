#pragma once

// The services of the playout server that its modules stand on: item metadata, the command layer, the
// player slots and their locks, the play and task lists, notices to clients, logs, meter watching, the
// mixer's globals and the cue tap. This stand-in host keeps everything in process; TestHost drives it.

#include "audio/AudioRingBuffer.h"
#include "audio/AudioTypes.h"
#include "audio/LockedMemory.h"
#include "server-modules/host/Lock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class QxPlayer;

// ---- Host clock: every wait of the modules goes through it, so that tests can shorten them.

// Seconds of host time are multiplied by this factor (1.0 in service).
void setHostTimeScale(double scale);
double hostTimeScale();
std::chrono::nanoseconds hostInterval(double seconds);
void hostSleep(double seconds);

// ---- Metadata. UID 0 is the server settings; an absent key reads as "".

std::string GetMetaData(uint32_t uid, const std::string& key);
void SetMetaData(uint32_t uid, const std::string& key, const std::string& value);
// Take and give back one claim on a UID's metadata record.
void registerMetaUser(uint32_t uid);
// A UID no item has had yet, with one claim on its (empty) metadata record.
uint32_t newMetaUID();
void deleteMetaRecord(uint32_t uid);
int metaClaimCount(uint32_t uid);
// Runs after every claim is given back (tests watch the order of a task's last steps with it).
void setMetaReleaseHook(std::function<void(uint32_t)> hook);
void resetMetaData();

// ---- Commands.

// A command handler: the socket (0 = none), the whole line, the current UID and context (in/out).
// Returns success.
using CommandHandler =
    std::function<bool(int socket, const std::string& line, uint32_t& uid, uint32_t& context)>;
void registerCommand(const std::string& word, CommandHandler handler);
// Runs one server command line. Unknown commands fail (and answer "unknown command" on a socket).
void processCommand(int socket, const char* line, uint32_t* uid, uint32_t* context, int flag, bool* success);
// Runs a command as the connection loop does: the reply framed and followed by the prompt "\nqxs>". The
// connection's current UID and context carry from command to command.
void runClientCommand(int socket, const std::string& line, uint32_t senderId, uint32_t& uid,
                      uint32_t& context);

// ---- Sending to clients.

// Sends text to a client socket. Inside a client command the last "\n" sent is held back until more
// text follows: the prompt's own "\n" ends the last row.
void my_send(int socket, const char* text, size_t length);
void my_send(int socket, const std::string& text);
std::string istr(long value);
std::string ustr(unsigned long value);
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);
// Writes a float in the C locale ("%f", six decimals), whatever the process locale is.
std::string cFloat(double value);

// ---- Players.

constexpr int kMaxPlayers = 32;
constexpr int kBusCount = 4;

// Player kinds: a name that begins with the prefix is loaded by the factory.
using PlayerFactory = std::function<QxPlayer*(int pNum, const char* name)>;
void registerPlayerKind(const std::string& prefix, PlayerFactory factory);
void clearPlayerKinds();

// false: not loaded. true and *num >= 0: pList[*num] holds the player and pLocks[*num] is write-held for
// the caller. true and *num < 0: no free player.
bool LoadPlayer(int* num, const char* name, int flags);

extern QxPlayer* pList[kMaxPlayers];
extern Lock pLocks[kMaxPlayers];

// The mixer's source records: the connected and the requested player of each number.
struct SourceRecord {
    std::atomic<QxPlayer*> connected{nullptr};
    std::atomic<QxPlayer*> requested{nullptr};
};
extern SourceRecord sourceList[kMaxPlayers];

// Asks the mixer to disconnect the player and waits, in waits of at most 1 s, until it has.
void hostDisconnectPlayer(QxPlayer* player);
// Whether a mixer runs cycles; a host without one clears `connected` itself.
extern std::atomic<bool> mixerRunning;

// ---- Lists.

class HostTask;
extern Lock lMutex;
extern Lock tMutex;
extern std::vector<QxPlayer*> PlayList;
extern std::deque<HostTask*> TaskList;
bool getListPos(uint32_t uid, int* index);
// With pLocks[n] held for writing: empties player place n and takes its player off PlayList (lMutex is
// write-held for `owner` meanwhile). Returns the player, for the caller to delete after pLocks[n] is
// released, or null where the place was empty.
QxPlayer* hostTakePlayer(int n, const char* owner);

// The part of a task that the host sees: it destroys finished tasks and cancels overdue ones.
class HostTask {
public:
    virtual ~HostTask() = default;
    virtual void cancel() = 0;
    virtual bool isFinished() const = 0;
    virtual int lifetime() const = 0;
    virtual double startedAt() const = 0;
};

// Destroys players marked status_delete and finished tasks; cancels tasks past their lifetime.
void hostHousekeeping();

// ---- Notices and logs.

struct NoticeRecord {
    uint8_t type;
    std::vector<uint8_t> payload;
    int client;
};

class NoticeQueue {
public:
    // client -1: every client.
    void MakeEntry(uint8_t type, const void* payload, size_t length, int client);
    std::vector<NoticeRecord> take();
    std::vector<NoticeRecord> snapshot();

private:
    std::mutex m_mutex;
    std::vector<NoticeRecord> m_notices;
};
extern NoticeQueue Notifier;

// The sender id of the command being served, in wire byte order.
uint32_t getSenderID();
void setSenderID(uint32_t id);
uint32_t EndianFloat_NtoB(float value);
uint32_t hostToBig32(uint32_t value);

class LogSink {
public:
    void MakeEntry(const std::string& text);
    void UIDEntry(uint32_t uid, int a, int b);
    std::vector<std::string> lines();
    void clear();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};
extern LogSink ServerLoger;
extern LogSink ProgramLoger;

// ---- Meters.

class VuObject {
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    void registerEntry(const uint8_t* peaks, const uint8_t* averages, uint32_t uid, int channels);
    void canceEntry(uint32_t uid);
    int entryCount();

private:
    struct Entry {
        const uint8_t* peaks;
        const uint8_t* averages;
        uint32_t uid;
        int channels;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};
extern VuObject vuObject;

// What the parameter watcher reads from a watched unit.
class WatchedUnit {
public:
    virtual ~WatchedUnit() = default;
    virtual float meterValue(uint32_t id) const = 0;
};

class FxWatchObject {
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    void registerEntry(const WatchedUnit* unit, uint32_t aid, int socket, int count, const uint32_t* ids);
    void canceAUEntry(const WatchedUnit* unit);
    // Ends every watch of a client (its "fxwatch" without an AID, or its connection closing).
    void cancelSocket(int socket);
    // Sends notice 13 for every entry to its client: AID, count, then the values as big-endian floats.
    void poll();
    int entryCount();

private:
    struct Entry {
        const WatchedUnit* unit;
        uint32_t aid;
        int socket;
        std::vector<uint32_t> ids;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};
extern FxWatchObject fxWatchObject;

// ---- Mixer globals and the cue tap.

extern double coreRate;
extern uint32_t coreBufferSize;
extern AudioStreamBasicDescription mixerInputFormat;
extern AudioStreamBasicDescription mixerOutputFormat;
extern bool multiProcessor;
extern std::atomic<uint32_t> busUse;
extern AudioTimeStamp MasterOutputTime[32];
extern std::atomic<int> mtIndex;
// The mixer fills the slot after the published one with storeMasterTime and then publishes it through
// mtIndex; readers on other threads take the published sample time with masterSampleTime. The sample time
// is accessed atomically: a reader a whole turn of the slots late reads an old time, never a torn one.
void storeMasterTime(int slot, const AudioTimeStamp& stamp);
double masterSampleTime();
// Bus n is channels 2n and 2n+1; made by hostInit.
extern AudioBufferList* BusBuffer;
// The same channels kept for two seconds, stamped with mixer time: the mixer stores each cycle's bus sums
// here, and the IAX lines read their return feeds from it.
extern AudioRingBuffer* BusRing;
extern void* gLockedMem;

extern std::atomic<void*> cueInsertPtr;
extern std::atomic<uint32_t> cueChanCount;
extern std::atomic<uint32_t> cueTargetLatency;
extern AudioRingBuffer* cueInsertBuffer;
extern std::atomic<int64_t> cueInsertTime;
extern std::atomic<int64_t> cueIOOffset;

extern std::mutex pushMutex;
extern std::condition_variable pushSemaphore;

// Sets up the mixer globals (rate, cycle size, formats, bus buffers, cue ring); hostShutdown undoes it
// and empties every list.
void hostInit(double rate, uint32_t bufferSize);
void hostShutdown();

// A stereo float non-interleaved format at the rate.
AudioStreamBasicDescription floatFormat(double rate, uint32_t channels);
