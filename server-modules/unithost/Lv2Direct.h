#pragma once

// The plug-in instances behind an LV2 unit, for running them directly beside the chain (measurements).

#include "server-modules/unithost/EffectUnit.h"

#include <cstdint>
#include <vector>

struct Lv2DirectRun {
    void* instance; // a LilvInstance
    std::vector<uint32_t> audioIns;
    std::vector<uint32_t> audioOuts;
    // Channel of the chain this instance processes, or -1 for all channels in order.
    int channel;
};

// Empty for a unit that is no LV2 plug-in. The control ports stay connected to the unit's values.
std::vector<Lv2DirectRun> lv2DirectRuns(EffectUnit* unit);
