/*
 * Edits one chain of effect units and renders audio through it. Inserting or removing a unit holds
 * the chain's write lock; using or listing units holds its read lock. A render pulls from the top:
 * it finds the highest filled slot, has the slots below fill that unit's input, down to the source
 * callback, and the units then process on the way back up. The row builders near the end turn
 * slots, parameters and presets into tab-separated lines for clients, cut to a length limit.
 */
#include "server-modules/unithost/AUManager.h"

#include "audio/LockedMemory.h"
#include "server-modules/host/HostServices.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

void* AUManager::operator new(size_t size)
{
    return allocateLockedObject(size);
}

void AUManager::operator delete(void* block, size_t size)
{
    freeLockedBlock(block, size);
}

AUManager::AUManager(void* owner, uint8_t ownerBus, AURenderCallback sourceCallback,
                     const AudioStreamBasicDescription& streamFormat, uint32_t maximumFrames)
    : parent(owner), source(sourceCallback), bus(ownerBus), maxFrames(maximumFrames), format(streamFormat)
{
    for (auRecord& s : slots) {
        s.rev.store(0);
        s.au = nullptr;
        s.callbackRecord = {};
        s.name[0] = s.subtype[0] = s.mfg[0] = 0;
        s.bypass = 0;
    }
}

AUManager::~AUManager()
{
    // Waits for renders and commands that hold the read lock, so no unit is deleted while in use.
    lock.writeLock(true, "AUManager::~AUManager");
    for (uint8_t s = 0; s < kChainSlots; ++s) {
        if (slots[s].au) {
            fxWatchObject.canceAUEntry(slots[s].au);
            delete slots[s].au;
            slots[s].au = nullptr;
        }
    }
    void* self = this;
    // Clears the cue only while it points here; another chain's cue keeps its time and offset. A
    // failed exchange overwrites its first argument, hence the local copy.
    if (cueInsertPtr.compare_exchange_strong(self, nullptr)) {
        cueInsertTime.store(0);
        cueIOOffset.store(0);
    }
    lock.writeUnlock();
}

// The caller holds the write lock. The watch entry goes before the unit whose pointer it was
// registered with. The revision goes up even if the slot was already empty.
void AUManager::emptySlot(uint8_t slot)
{
    auRecord& s = slots[slot];
    if (s.au) {
        fxWatchObject.canceAUEntry(s.au);
        delete s.au;
    }
    s.au = nullptr;
    m_filledSlots.fetch_and(uint8_t(~(1u << slot)), std::memory_order_relaxed);
    s.rev.fetch_add(1);
    s.name[0] = s.subtype[0] = s.mfg[0] = 0;
    s.bypass = 0;
}

// Returns the slot when the unit is in place, and also when the slot ends up empty because no
// codes were given or no unit has them. When makeUnit fails, the result is kInsertFailed and the
// old unit is already gone.
uint8_t AUManager::insert(uint8_t slot, const char* subtypeCode, const char* mfgCode)
{
    if (slot >= kChainSlots)
        return kInsertFailed;
    lock.writeLock(true, "AUManager::insert");
    auRecord& s = slots[slot];
    // The same unit again keeps its parameters, bypass state and revision.
    if (subtypeCode && mfgCode && s.au && std::strcmp(subtypeCode, s.subtype) == 0 &&
        std::strcmp(mfgCode, s.mfg) == 0) {
        lock.writeUnlock();
        return slot;
    }
    emptySlot(slot);
    UnitEntry entry;
    if (!subtypeCode || !mfgCode || !findUnit(subtypeCode, mfgCode, &entry)) {
        lock.writeUnlock();
        return slot;
    }
    // A quarter more than the chain's maximum, rounded up: 512 frames give 640. The render passes
    // the unit by for larger slices.
    const uint32_t maxSlice = uint32_t(std::ceil(1.25 * maxFrames));
    std::unique_ptr<EffectUnit> unit = makeUnit(entry, format, maxSlice);
    if (!unit) {
        lock.writeUnlock();
        return kInsertFailed;
    }
    // The index is the unit's own slot, so a pull through this record renders only the slots below
    // it.
    s.callbackRecord = {parent, source, slot, bus, this};
    s.bypass = 0;
    std::snprintf(s.subtype, sizeof s.subtype, "%s", entry.subtype.c_str());
    std::snprintf(s.mfg, sizeof s.mfg, "%s", entry.mfg.c_str());
    const std::string name = utf8Prefix(unit->name(), 255);
    std::memcpy(s.name, name.c_str(), name.size() + 1);
    s.au = unit.release();
    m_filledSlots.fetch_or(uint8_t(1u << slot), std::memory_order_relaxed);
    lock.writeUnlock();
    return slot;
}

namespace {
// A slot of a chain under the chain's read lock for as long as this lives; unit() is null where the slot
// lies outside the chain (nothing is locked then) or holds no unit.
class SlotUnit {
public:
    SlotUnit(AUManager& chain, uint8_t slot) : m_chain(chain)
    {
        if (slot >= kChainSlots)
            return;
        chain.lock.readLock(true);
        m_record = &chain.slots[slot];
    }
    ~SlotUnit()
    {
        if (m_record)
            m_chain.lock.readUnlock();
    }
    SlotUnit(const SlotUnit&) = delete;
    SlotUnit& operator=(const SlotUnit&) = delete;

    EffectUnit* unit() const { return m_record ? m_record->au : nullptr; }
    auRecord& record() const { return *m_record; }

private:
    AUManager& m_chain;
    auRecord* m_record = nullptr;
};
} // namespace

void AUManager::load(uint8_t slot, int preset)
{
    SlotUnit s(*this, slot);
    if (s.unit()) {
        s.unit()->loadPreset(preset);
        // Commands share the read lock, so two may raise the revision at once; it is atomic for
        // that.
        s.record().rev.fetch_add(1);
    }
}

void AUManager::bypass(uint8_t slot, uint8_t value)
{
    SlotUnit s(*this, slot);
    // The record follows only a change the unit accepted, so list() shows 0 for a unit that
    // refuses bypass.
    if (s.unit() && s.unit()->setBypass(value != 0))
        s.record().bypass = value != 0;
}

void AUManager::setParam(uint8_t slot, uint32_t id, float value)
{
    // Values come from clients and chain files: one the unit does not describe is refused (not a number) or
    // held to the parameter's range.
    if (slot >= kChainSlots || std::isnan(value))
        return;
    SlotUnit s(*this, slot);
    if (EffectUnit* au = s.unit()) {
        // std::clamp is undefined when the minimum exceeds the maximum, so such a range is not
        // applied. A range of 0 to 1 turns 1.5 into 1. An unknown ID reaches setParameter with its
        // value unchanged.
        if (const ParamInfo* info = au->parameter(id); info && info->minValue <= info->maxValue)
            value = std::clamp(value, info->minValue, info->maxValue);
        au->setParameter(id, value);
        s.record().rev.fetch_add(1);
    }
}

float AUManager::getParam(uint8_t slot, uint32_t id)
{
    SlotUnit s(*this, slot);
    return s.unit() ? s.unit()->getParameter(id) : 0.0f;
}

bool AUManager::setListen(uint8_t slot, int socket, uint32_t aid)
{
    // The read lock spans registerEntry, so the unit cannot be deleted before its entry exists;
    // emptySlot later cancels the entry by the same pointer. At most 255 meters are watched.
    SlotUnit s(*this, slot);
    EffectUnit* u = s.unit();
    if (!u)
        return false;
    std::vector<uint32_t> ids;
    for (const ParamInfo& p : u->parameters()) {
        if ((p.flags & kParamFlag_Meter) && ids.size() < 255)
            ids.push_back(p.id);
    }
    if (ids.empty())
        return false;
    fxWatchObject.registerEntry(u, aid, socket, int(ids.size()), ids.data());
    return true;
}

std::string AUManager::list()
{
    std::string out;
    lock.readLock(true);
    for (unsigned s = 0; s < kChainSlots; ++s) {
        const auRecord& r = slots[s];
        if (r.au)
            out += slotRow(s, r.rev.load(), r.bypass ? 1 : 0, r.subtype, r.mfg, r.name);
        else
            out += slotRow(s, r.rev.load(), 0, "", "", "");
    }
    lock.readUnlock();
    return out;
}

std::string AUManager::dumpParam(uint8_t slot)
{
    std::string out;
    SlotUnit s(*this, slot);
    if (EffectUnit* u = s.unit()) {
        for (const ParamInfo& p : u->parameters())
            out += paramRow(p, u->getParameter(p.id));
    }
    return out;
}

std::string AUManager::getParamStrings(uint8_t slot, uint32_t id)
{
    std::string out;
    SlotUnit s(*this, slot);
    if (EffectUnit* u = s.unit()) {
        if (const ParamInfo* p = u->parameter(id)) {
            for (const std::string& v : p->valueStrings) {
                if (v.size() <= 255)
                    out += v + "\n";
            }
        }
    }
    return out;
}

std::string AUManager::presets(uint8_t slot)
{
    std::string out;
    SlotUnit s(*this, slot);
    if (EffectUnit* u = s.unit()) {
        long n = 0;
        for (const std::string& name : u->presetNames())
            out += presetRow(n++, name);
    }
    return out;
}

std::string AUManager::unitUri(uint8_t slot)
{
    SlotUnit s(*this, slot);
    return s.unit() ? s.unit()->uri() : std::string();
}

OSStatus AUManager::renderAUSlot(void* inRefCon, AudioUnitRenderActionFlags* flags,
                                 const AudioTimeStamp* timeStamp, uint32_t busNumber, uint32_t frames,
                                 AudioBufferList* buffers)
{
    auto* record = static_cast<renderRecord*>(inRefCon);
    AUManager* chain = record->root;
    // Only the call for the whole chain takes the lock and feeds the cue. The nested calls below
    // have an index under 8 and run under the lock it holds.
    const bool whole = record->auIndex >= kChainSlots;
    if (whole && !chain->lock.readLock(false))
        return record->source(record, flags, timeStamp, busNumber, frames, buffers); // passed by this cycle

    // The highest slot below the record's index that holds a unit, -1 for none.
    const unsigned below = whole ? kChainSlots : record->auIndex;
    // Units in slots 0, 2 and 5 make the mask 37. Index 8 keeps all of it: bit_width is 6, so k is
    // 5. That slot's record has index 5, and 37 & 31 = 5 gives k = 2; then 37 & 3 = 1 gives k = 0.
    // Index 0 leaves no bits, so k is -1.
    const unsigned filled = chain->m_filledSlots.load(std::memory_order_relaxed) & ((1u << below) - 1);
    const int k = int(std::bit_width(filled)) - 1;
    OSStatus status;
    if (k < 0) {
        status = record->source(record, flags, timeStamp, busNumber, frames, buffers);
    } else {
        auRecord& slot = chain->slots[k];
        AudioBufferList* input = slot.au->inputFor(frames);
        if (!input) {
            // Larger than the unit's slice: the unit is passed by.
            status = renderAUSlot(&slot.callbackRecord, flags, timeStamp, busNumber, frames, buffers);
        } else {
            status = renderAUSlot(&slot.callbackRecord, flags, timeStamp, busNumber, frames, input);
            if (status == noErr) {
                // Silence may be flagged without the buffers being written, so they are zeroed
                // before the unit reads them. The flag is taken back because a unit can still
                // sound on silent input, as a reverb tail does.
                if (*flags & kAudioUnitRenderAction_OutputIsSilence) {
                    for (uint32_t c = 0; c < input->mNumberBuffers; ++c)
                        std::memset(input->mBuffers[c].mData, 0, frames * 4);
                    *flags &= ~kAudioUnitRenderAction_OutputIsSilence;
                }
                status = slot.au->process(buffers, frames);
            }
        }
    }

    if (whole) {
        // Runs after the last unit, so the cue gets the chain's output. The position advances only
        // if the store succeeded: 512 frames stored at 1024 make it 1536.
        if (status == noErr && cueInsertPtr.load(std::memory_order_acquire) == chain && cueInsertBuffer) {
            cueChanCount.store(buffers->mNumberBuffers, std::memory_order_relaxed);
            cueTargetLatency.store(chain->maxFrames + coreBufferSize, std::memory_order_relaxed);
            const int64_t at = cueInsertTime.load(std::memory_order_relaxed);
            if (cueInsertBuffer->Store(buffers, frames, at) == kAudioRingBufferError_OK)
                cueInsertTime.store(at + frames, std::memory_order_relaxed);
        }
        chain->lock.readUnlock();
    }
    return status;
}

// ---- Rows

std::string utf8Prefix(const std::string& text, size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    size_t n = bytes;
    // text[n] is the first byte dropped. If it continues a character, the cut moves back to that
    // character's lead byte: "aé" is 61 C3 A9, so a limit of 2 gives "a".
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

namespace {
// Tabs and line breaks inside a field would split the row.
std::string field(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return out;
}
} // namespace

std::string slotRow(unsigned slot, unsigned long rev, int bypass, const char* subtype, const char* mfg,
                    const char* name)
{
    std::string row = std::to_string(slot) + "\t" + std::to_string(rev) + "\t" + std::to_string(bypass) +
                      "\t" + field(subtype) + "\t" + field(mfg) + "\t";
    // The row may have 319 characters with its line break: a head of 16 leaves 302 for the name.
    const size_t room = row.size() + 1 < 319 ? 319 - row.size() - 1 : 0;
    return row + utf8Prefix(field(name), room) + "\n";
}

std::string paramRow(const ParamInfo& info, float value, size_t limit)
{
    const uint32_t clump = (info.flags & kParamFlag_HasClump) ? info.clump : 0;
    const std::string head = std::to_string(long(info.id)) + "\t";
    std::string tail;
    for (const std::string& f :
         {cFloat(value), cFloat(info.minValue), cFloat(info.maxValue), cFloat(info.defaultValue),
          std::to_string(info.unit), std::to_string(long(clump)), std::to_string(info.flags)}) {
        tail += '\t';
        tail += f;
    }
    tail += '\t';
    std::string unitName =
        info.unit == kParamUnit_Custom ? utf8Prefix(field(info.unitName), 63) : std::string();
    // The row always ends in "\n": a long row gives up its name first, then its unit name.
    const size_t fixed = head.size() + tail.size() + 1;
    // fixed counts all but the two names, line break included. With limit 255, fixed 80 and a unit
    // name of 10, the name may take 165 bytes.
    if (fixed + unitName.size() > limit)
        unitName = utf8Prefix(unitName, fixed < limit ? limit - fixed : 0);
    const size_t used = fixed + unitName.size();
    const std::string name = utf8Prefix(field(info.name), used < limit ? limit - used : 0);
    return head + name + tail + unitName + "\n";
}

std::string presetRow(long number, const std::string& name, size_t limit)
{
    const std::string head = std::to_string(number) + "\t";
    const size_t used = head.size() + 1;
    return head + utf8Prefix(field(name), used < limit ? limit - used : 0) + "\n";
}

void DumpAUList(int socket, char* buffer, size_t size)
{
    if (!buffer || size < 2)
        return;
    for (const UnitEntry& u : installedUnits()) {
        int n = std::snprintf(buffer, size, "%s\t%s\t%s\n", field(u.subtype).c_str(), field(u.mfg).c_str(),
                              utf8Prefix(field(u.name), 255).c_str());
        if (n < 0)
            continue;
        size_t len = size_t(n);
        // snprintf returns the length of the uncut row. In 320 bytes it stores at most 319, and
        // buffer[318] becomes the line break.
        if (len >= size) {
            // Cut to the buffer, keeping the row's end.
            len = size - 1;
            buffer[len - 1] = '\n';
        }
        my_send(socket, buffer, len);
    }
}
