#pragma once

// One effect unit of a chain slot, whatever hosts it: the LV2 plug-in host, or a built-in unit. A unit
// renders from its own input buffers (which the chain fills by pulling the slots below) into the
// buffers it is given; it never allocates or locks while it renders.

#include "audio/AudioTypes.h"
#include "server-modules/host/HostServices.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Parameter flags and unit codes as the effects editor reads them.
enum : uint32_t {
    kParamFlag_Meter = 0x8000,
    kParamFlag_HasClump = 0x100000,
    kParamFlag_ValuesHaveStrings = 0x200000,
    kParamFlag_Logarithmic = 0x400000,
    kParamFlag_IsReadable = 0x40000000,
    kParamFlag_IsWritable = 0x80000000,
};
enum : uint32_t {
    kParamUnit_Generic = 0,
    kParamUnit_Indexed = 1,
    kParamUnit_Boolean = 2,
    kParamUnit_Custom = 26,
};

struct ParamInfo {
    uint32_t id = 0;
    std::string name;
    float minValue = 0;
    float maxValue = 1;
    float defaultValue = 0;
    uint32_t unit = kParamUnit_Generic;
    uint32_t clump = 0;
    uint32_t flags = 0;
    std::string unitName;
    std::vector<std::string> valueStrings;
};

class EffectUnit : public WatchedUnit {
public:
    ~EffectUnit() override = default;

    virtual std::string uri() const = 0;
    virtual std::string name() const = 0;
    // In the unit's parameter-list order.
    virtual const std::vector<ParamInfo>& parameters() const = 0;
    const ParamInfo* parameter(uint32_t id) const;
    virtual bool setParameter(uint32_t id, float value) = 0;
    // 0 for an unknown parameter.
    virtual float getParameter(uint32_t id) const = 0;
    float meterValue(uint32_t id) const override { return getParameter(id); }
    // False when the unit refuses bypass.
    virtual bool setBypass(bool on) = 0;
    virtual std::vector<std::string> presetNames() const = 0;
    virtual bool loadPreset(int index) = 0;

    // The buffers the chain fills with this unit's input for `frames` frames; null when frames exceed the
    // unit's maximum slice.
    virtual AudioBufferList* inputFor(uint32_t frames) = 0;
    // Renders the input taken by inputFor into out.
    virtual OSStatus process(AudioBufferList* out, uint32_t frames) = 0;
};

// Units known to the host: the listed LV2 plug-ins and any unit registered in process.
struct UnitEntry {
    std::string subtype;
    std::string mfg;
    std::string name;
    std::string uri;
};

// Makes a unit for a chain of the format; null when it cannot run there (channel counts, a failed
// instantiation).
using UnitFactory = std::unique_ptr<EffectUnit> (*)(const UnitEntry& entry,
                                                    const AudioStreamBasicDescription& format,
                                                    uint32_t maxSlice);

// The installed units in listing order. Loads the LV2 world on first use.
std::vector<UnitEntry> installedUnits();
bool findUnit(const std::string& subtype, const std::string& mfg, UnitEntry* out);
bool findUnitByUri(const std::string& uri, UnitEntry* out);
std::unique_ptr<EffectUnit> makeUnit(const UnitEntry& entry, const AudioStreamBasicDescription& format,
                                     uint32_t maxSlice);
// Adds a unit kind made in process (listed after the plug-ins).
void registerUnitKind(const UnitEntry& entry, UnitFactory factory);

// The four-character code of a text: [A-Za-z0-9], from a hash, with a salt for settling collisions.
std::string unitCode(const std::string& text, uint32_t salt);
// Gives every unit its codes from its URI: the manufacturer from the URI's namespace (up to the last "/"
// or "#"), the subtype from the whole URI. Units are taken in URI order (the vector is sorted); a pair
// already taken gets the subtype of the next salt, so the outcome depends only on the set of URIs.
void assignUnitCodes(std::vector<UnitEntry>& units);

// A built-in unit: a linear gain on every channel, which refuses bypass. Registered as "gain"/"QxFk".
void registerFakeUnit();
