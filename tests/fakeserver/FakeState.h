#pragma once

// The small picture of a playout server that the fake qxserver answers its poll commands and queries from:
// items with metadata and revisions (UID 0 holds the server settings), players, the play queue, recorders,
// the broadcast-delay rows, automation and list state, and the tables of the device and database queries.
//
// FakeState is a plain value: no locks and no threads. The fake server guards its one instance with its
// state lock; tests change it under that lock (FakeServer::stateLock, FakeServer::withState).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qxfake {

using Meta = std::map<std::string, std::string>;
using Row = std::vector<std::string>;

// One notice packet to be pushed: its type and payload (the header is added when it is written).
struct Notice {
    int8_t type = 0;
    std::string payload;
};

// What a command does: the reply text (before the prompt) and the notices the change causes.
struct CommandResult {
    std::string body;
    std::vector<Notice> notices;
};

// Status bits of an item, as the server reports them.
enum : uint32_t {
    kLoading = 0x1,
    kReady = 0x2,
    kPlaying = 0x4,
    kStarted = 0x8,
    kFinished = 0x10,
    kFed = 0x20,
    kWaiting = 0x40,
    kRunning = 0x100,
};

// Status bits of a recorder ("rstat"): a word of its own, not the players' one. "initrec" makes a recorder
// ready (a stream without a server fails to connect); "startrec" runs a ready one; "stoprec", or the time
// limit running out, makes it ready again, the latter with the limit's bit until the next start or stop.
enum : uint32_t {
    kRecReady = 0x1,
    kRecRunning = 0x4,
    kRecTimeLimit = 0x20,
    kRecConnectFailed = 0x400,
};

struct FakeItem {
    uint32_t uid = 0;
    uint32_t rev = 1; // metadata revision: "metalist", "pstat", "list" and "dumpmeta" report it
    Meta meta;        // "dumpmeta" lists it in key order
    uint32_t status = 0;
    float volume = 1.0f; // players: linear gain; recorders: recording gain
    float balance = 0.0f;
    uint32_t bus = 0;
    float position = 0.0f; // seconds

    float metaFloat(const std::string& key) const;
    bool isStop() const;
    // The item's play length: Duration cut to SegOut and FadeOut, minus SegIn; never negative.
    float playLength(float defSegout = 0.0f) const;
};

struct FakeState {
    std::map<uint32_t, FakeItem> items;    // every item the server holds metadata for; UID 0 = settings
    std::map<int, uint32_t> players;       // player number -> UID of its item, 0 = empty player
    std::vector<uint32_t> queue;           // the play list, index 0 first
    std::vector<uint32_t> recorders;       // recorder item UIDs in "rstat" order
    std::vector<Row> delays;               // "getdly" rows: ID, Name, Delay
    std::map<std::string, Meta> catalogue; // library items by ID: metadata "add ... item:///ID" gives

    uint32_t listRev = 1;
    bool running = false;
    std::string autoMode = "off"; // "off", "live" or "on"
    std::string autoMessage;
    int64_t logTime = 0;
    uint32_t nextUID = 0x100;
    std::map<int, uint32_t> feeds; // player number -> last "feed" value

    // Tables of the on-demand queries (header line aside, one reply row per entry).
    std::vector<Row> devices; // "devlist": Dev, Name, UID, OutCount, InCount
    std::vector<Row> inputs;  // "dumpin": Name, UID, Bus, L-Chan, R-Chan, mmc-id, controls
    std::vector<Row> outputs; // "dumpout": Name, UID, OID, Type, Volume, Mute, channel map...
    std::map<std::string, std::vector<Row>> inNames;          // device UID -> "innames" rows (index, name)
    std::map<std::string, std::vector<Row>> outNames;         // device UID -> "outnames" rows (index, name)
    std::map<std::string, std::vector<std::string>> outMixes; // output name -> "getmm" lines (first included)
    std::map<std::string, std::vector<Row>> devDM;            // device UID -> "getdm" rows: Chan, ID, Name
    std::map<std::string, std::vector<Row>> dmDest; // "<chan> <device UID>" -> "listdm" rows: ID, Name
    std::vector<Row> databases;                     // "dblist": Name, Rev

    // State of the window command sets, one block each (kept apart so that each set grows on its own).
    // - mixer (FakeMixer.cpp)

    // - playlists (FakePlaylists.cpp)
    std::map<std::string, std::vector<std::string>> playlistMembers; // library playlist ID -> item IDs
    // The item blocks of a playlist file (header and "Offset" lines left out); none when unreadable.
    static std::vector<Meta> playlistFileBlocks(const std::string& path);

    // - browser (FakeBrowser.cpp)

    // - lines (FakeLines.cpp)
    std::string iaxPhone = "Registered"; // the VoIP state "stat" reports as "iaxPhone=<state>"
    int iaxInits = 0;                    // "iaxinit" commands received
    // Puts a caller on line 0 into the next free player number (the demo's player 4).
    void addDemoLine();

    // - effects (FakeEffects.cpp)
    struct FxParam {
        long id = 0;
        std::string name;
        float value = 0, min = 0, max = 1, def = 0;
        unsigned unit = 0; // the parameter unit code (1 indexed, 2 on/off, 26 custom, ...)
        long clump = 0;
        unsigned flags = 0; // 0x8000 meter, 0x100000 clumped
        std::string unitName;
        std::vector<std::string> valueStrings;
    };
    struct FxUnit {
        std::string subtype, mfg, name;
        std::vector<FxParam> params;
        std::vector<std::pair<std::string, std::vector<float>>> presets; // name, values in parameter order
    };
    struct FxSlot {
        uint32_t rev = 0;
        int unit = -1; // index into fxUnits, -1 empty
        bool bypass = false;
        std::vector<float> values;
    };
    struct FxChain {
        uint32_t uid = 0; // the owner's UID as the notices name it
        std::array<FxSlot, 8> slotList; // "slots" is a Qt keyword in client tests
    };
    std::vector<FxUnit> fxUnits;                            // "fxlist", in order
    std::map<std::pair<uint32_t, int>, FxChain> fxChains;   // (UID & 0xF00FFFFF, bus); made when first named
    std::pair<uint32_t, int> fxCue{0, -1};                  // the chain on cue, bus -1 none
    std::string fxDirectory = "/srv/qxserver/effects/";     // "fxls" line 0
    std::map<std::string, std::string> fxFiles;             // chain files by name (the fake's own store)
    uint32_t fxLastUid = 0;                                 // named by "lastuid"
    uint32_t fxWatch = 0;                                   // the AID whose meters are sent, 0 none
    uint32_t fxWatchSender = 0;
    uint32_t fxLoad = 40;                                   // processor load, 0-255
    // When set, the fx commands go to this instead (the program's --lv2 chain host); it answers like
    // perform() and gives the notices of each clock tick through fxTick.
    std::function<bool(const std::string& line, uint32_t sender, CommandResult& r)> fxBackend;
    std::function<std::vector<Notice>(unsigned tick)> fxTick;

    FxChain& fxChain(uint32_t uid, int bus);
    // The slot an AID names; nullptr when its bus chain has not been made.
    FxSlot* fxSlot(uint32_t aid, FxChain** chain = nullptr);
    std::string fxSlotsReply(uint32_t uid, int bus);
    std::string fxParamReply(const FxSlot& slot) const;
    // The notices of one clock tick: meter values of the watched unit (13) and the processor load (16).
    std::vector<Notice> effectsTick(unsigned tick);
    // Demo units of every parameter kind, with clumps and presets, and two chain files.
    void fxDemo();

    // - link (FakeLink.cpp)

    // - settings (FakeSettings.cpp)
    int savesets = 0;             // "saveset" commands taken
    int saveins = 0, saveouts = 0; // "savein", "saveout" commands taken
    int iaxinits = 0;             // "iaxinit" commands taken
    std::string dbinitResult = "Database is up to date (version 3)."; // the text "dbinit" answers

    // The demo server: five players (the fifth a caller on a telephone line), a queue of a dozen library
    // items, one recorder, a delay row, automation on and settings that point at the SQLite library file
    // `libraryPath` (may be empty).
    static FakeState demo(const std::string& libraryPath = std::string());

    // --- items
    FakeItem* item(uint32_t uid);
    const FakeItem* item(uint32_t uid) const;
    // Makes a new item with a fresh UID and the given metadata (revision 1).
    uint32_t addItem(Meta meta, uint32_t status = 0);
    // Makes the metadata an address stands for: "item:///ID" (from the catalogue), "input:///Name",
    // "file://path", "stop:///" or anything else (taken as a URL).
    Meta metaForAddress(const std::string& address) const;
    // Removes an item from the queue, the players and the recorders, and forgets it. False when unknown.
    bool removeItem(uint32_t uid);
    void setMeta(uint32_t uid, const std::string& key, const std::string& value); // bumps the revision

    // --- settings (the metadata of UID 0)
    Meta& settings();
    void setSetting(const std::string& key, const std::string& value);
    // Points the settings at an SQLite library file: db_type "sqlite3", db_dir and db_name from the path.
    void setLibrary(const std::string& path);

    // --- queue
    int queueIndex(uint32_t uid) const; // -1 when not queued
    // Resolves a queue position text: "-1" the end, "-2" the next place, a uid8 the place of that item.
    // Gives the index to insert at, or nothing when the text names no queued item.
    std::optional<size_t> queuePosition(const std::string& where) const;
    size_t nextPlace() const;         // after the last started entry of the queue
    int playerOf(uint32_t uid) const; // first player holding it, -1 when none

    // Carries out one command line as the server would (poll commands, queries and the commands that
    // change the state); `sender` is the source the connection declared last, echoed in the notices.
    // Unknown commands change nothing and answer an empty reply.
    CommandResult perform(const std::string& line, uint32_t sender);

    // Command sets of the windows, each in its own file (Fake<Set>.cpp), tried before the common commands
    // above. Each gets the command word and the rest of the line (its own copy); true when it carried out
    // the command (`r` then holds the reply and the notices).
    bool performMixer(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r); // the mixer: outputs, feeds, bus levels
    bool performPlaylists(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r); // saving the queue: expand
    bool performBrowser(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r); // the library browser: cue and audition
    bool performLines(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r); // IAX telephone lines
    bool performEffects(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r); // recorders, broadcast delay and effect chains
    bool performLink(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r); // the IAX audio link: iaxstream
    bool performSettings(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r); // server settings, logs and device tables

    // Live play (the program's clock): playing players and running recorders advance by `seconds`; an item
    // that reaches its play length finishes and, while the list runs, the next loaded queue item starts; a
    // recorder that reaches its time limit stops. Gives the notices.
    std::vector<Notice> advance(float seconds, unsigned tick);
    // A level notice payload (type 8) for the playing players; `records` gets the record count.
    std::string vuPayload(unsigned tick, int& records) const;

    // --- poll replies (the text before the prompt)
    std::string statReply() const;
    std::string pstatReply() const;
    std::string metalistReply() const;
    std::string rstatReply() const;
    std::string getdlyReply() const;
    std::string listReply() const;
    std::string dumpmetaReply(uint32_t uid) const; // "" when there is no such item
};

// Notice payload fields, big-endian.
std::string be32(uint32_t value);
std::string beFloat(float value);
// A whole notice packet: 0x00, type, payload length (16-bit big-endian), payload.
std::string noticePacket(int8_t type, const std::string& payload);

// Numbers as the server writes them: floats in their shortest form ("0.5", "180", "-1"), UIDs as uid8.
std::string formatFloat(float value);
std::string uid8(uint32_t uid);
// Reads a uid8 (or any hexadecimal text); nothing when the text is not a hexadecimal number.
std::optional<uint32_t> parseUID(const std::string& text);

} // namespace qxfake
