#pragma once

// One effect chain: eight slots rendered in order on an owner's audio path. The render thread never waits
// for a command: a chain that a writer holds is passed by for that cycle.

#include "audio/AudioTypes.h"
#include "server-modules/host/Lock.h"
#include "server-modules/unithost/EffectUnit.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class AUManager;

// A render callback; its first argument is the renderRecord it was called with.
using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* flags,
                                      const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                      AudioBufferList* buffers);

struct renderRecord {
    void* parent;
    AURenderCallback source;
    uint8_t auIndex; // render the slots below this index; 8 = the whole chain
    uint8_t bus;
    AUManager* root;
};

struct auRecord {
    std::atomic<uint32_t> rev;
    EffectUnit* au;
    renderRecord callbackRecord;
    char name[256];
    char subtype[8];
    char mfg[8];
    uint8_t bypass;
};

constexpr int kChainSlots = 8;
constexpr uint8_t kInsertFailed = 255;

class AUManager {
public:
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    AUManager(void* owner, uint8_t ownerBus, AURenderCallback sourceCallback,
              const AudioStreamBasicDescription& streamFormat, uint32_t maximumFrames);
    ~AUManager();
    AUManager(const AUManager&) = delete;
    AUManager& operator=(const AUManager&) = delete;

    uint8_t insert(uint8_t slot, const char* subtypeCode, const char* mfgCode);
    void load(uint8_t slot, int preset);
    void bypass(uint8_t slot, uint8_t value);
    void setParam(uint8_t slot, uint32_t id, float value);
    float getParam(uint8_t slot, uint32_t id);
    bool setListen(uint8_t slot, int socket, uint32_t aid);

    std::string list();
    std::string dumpParam(uint8_t slot);
    std::string getParamStrings(uint8_t slot, uint32_t id);
    std::string presets(uint8_t slot);

    // The URI of the unit in a slot ("" when empty), for chain files.
    std::string unitUri(uint8_t slot);

    static OSStatus renderAUSlot(void* inRefCon, AudioUnitRenderActionFlags* flags,
                                 const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                 AudioBufferList* buffers);

    // What a render reads comes first, on the same cache lines; the slots' names and texts come after.
    Lock lock;
    void* parent;
    AURenderCallback source;
    uint8_t bus;
    uint32_t maxFrames;
    AudioStreamBasicDescription format;
    auRecord slots[kChainSlots];

private:
    void emptySlot(uint8_t slot);

    // Bit k set while slots[k] holds a unit (changed under the write lock): a render finds the units of
    // its chain without reading each slot.
    std::atomic<uint8_t> m_filledSlots{0};
};

// Lists the installed units to a client: one "%s\t%s\t%s\n" row each (subtype, manufacturer, name),
// each formatted into the buffer (cut to its size, still ending in "\n") and sent at once.
void DumpAUList(int socket, char* buffer, size_t size);

// Row builders, shared by the chain and its tests. Each row ends in "\n" and holds at most `limit`
// characters; a row that would be longer gets a shorter name.
std::string slotRow(unsigned slot, unsigned long rev, int bypass, const char* subtype, const char* mfg,
                    const char* name);
std::string paramRow(const ParamInfo& info, float value, size_t limit = 255);
std::string presetRow(long number, const std::string& name, size_t limit = 255);
// Cuts UTF-8 text to at most `bytes` bytes without splitting a character.
std::string utf8Prefix(const std::string& text, size_t bytes);
