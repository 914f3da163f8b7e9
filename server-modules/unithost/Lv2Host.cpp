// The LV2 side of the chain host: the catalogue of installed plug-ins (which ones can run in a chain and
// under which codes) and the unit that runs one plug-in in a slot.

#include "server-modules/unithost/EffectUnit.h"
#include "server-modules/unithost/Lv2Direct.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>
#include <map>
#include <mutex>
#include <set>

// Searches linearly and returns a pointer into the unit's own parameter list, or null for an
// unknown id. The pointer holds only as long as that list is neither changed nor destroyed with
// its unit.
const ParamInfo* EffectUnit::parameter(uint32_t id) const
{
    for (const ParamInfo& p : parameters())
        if (p.id == id)
            return &p;
    return nullptr;
}

// Hashes the bytes of the text and then the salt (xor, then multiply, wrapping at 64 bits), and
// spells the result as four characters out of 62. The same text and salt give the same code on
// every run. With 62^4, about 14.8 million, possible codes two texts can meet, which is why
// assignUnitCodes tries further salts.
std::string unitCode(const std::string& text, uint32_t salt)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    for (unsigned char c : text)
        mix(c);
    // The salt goes in byte by byte from the low end, by shifts, so the code does not depend on
    // the machine's byte order. A salt of 0 is mixed in as well, as four zero bytes.
    for (int i = 0; i < 4; ++i)
        mix(uint8_t(salt >> (8 * i)));
    std::string code(4, 'A');
    // Takes base-62 digits from the low end of the hash: a remainder of 0 gives 'A', 26 gives 'a',
    // 52 gives '0' and 61 gives '9'.
    for (int i = 0; i < 4; ++i) {
        code[size_t(i)] = digits[h % 62];
        h /= 62;
    }
    return code;
}

// Gives each unit a maker code from the front part of its URI and a subtype from the whole URI.
// The list is left sorted by URI: when two codes collide, the unit that comes first keeps the
// unsalted one, so a fixed order makes the result independent of the order in which plug-ins were
// found.
void assignUnitCodes(std::vector<UnitEntry>& units)
{
    std::sort(units.begin(), units.end(),
              [](const UnitEntry& a, const UnitEntry& b) { return a.uri < b.uri; });
    std::set<std::string> taken;
    for (UnitEntry& u : units) {
        // The maker part runs up to and including the last '/' or '#': "x/y#amp" gives "x/y#", so
        // "x/y#amp" and "x/y#eq" share a maker code. A URI with neither character is hashed whole.
        const size_t cut = u.uri.find_last_of("/#");
        u.mfg = unitCode(cut == std::string::npos ? u.uri : u.uri.substr(0, cut + 1), 0);
        uint32_t salt = 0;
        // Salt 0 is tried first, then 1, 2 and so on until the pair is free. Only the pair of
        // maker and subtype has to be unique; the same subtype may occur under two makers.
        do {
            u.subtype = unitCode(u.uri, salt++);
        } while (taken.count(u.mfg + u.subtype));
        taken.insert(u.mfg + u.subtype);
    }
}

namespace {

// ---- URIs to numbers, for the plug-ins' urid:map.

class UridMap {
public:
    // The feature handed to plug-ins carries this object's address as its handle, so the map has
    // to stay in place while a plug-in can call it. The mutex is there because plug-ins may map
    // URIs from threads of their own.
    UridMap()
    {
        m_map.handle = this;
        m_map.map = [](LV2_URID_Map_Handle handle, const char* uri) -> LV2_URID {
            return static_cast<UridMap*>(handle)->map(uri);
        };
    }
    LV2_URID map(const char* uri)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_ids.find(uri);
        if (it != m_ids.end())
            return it->second;
        // Numbers start at 1 because LV2 reserves 0 for "no URID". Entries are not erased, so the
        // size plus one is a number not given out before, and a URI keeps its number for the life
        // of the map.
        const LV2_URID id = LV2_URID(m_ids.size() + 1);
        m_ids.emplace(uri, id);
        return id;
    }
    LV2_URID_Map* feature() { return &m_map; }

private:
    std::mutex m_mutex;
    std::map<std::string, LV2_URID> m_ids;
    LV2_URID_Map m_map;
};

// ---- The catalogue.

struct CatalogEntry {
    UnitEntry entry;
    // Belongs to the lilv world, not to the entry. It stays null for kinds added through
    // registerUnitKind.
    const LilvPlugin* plugin = nullptr;
    UnitFactory factory = nullptr;
};

// The URIs that port and plug-in queries compare against, built once as lilv nodes in Catalog's
// constructor so that the queries need not create and free them each time.
struct Nodes {
    LilvNode* audioPort;
    LilvNode* controlPort;
    LilvNode* inputPort;
    LilvNode* outputPort;
    LilvNode* connectionOptional;
    LilvNode* enumeration;
    LilvNode* toggled;
    LilvNode* logarithmic;
    LilvNode* reportsLatency;
    LilvNode* designation;
    LilvNode* latency;
    LilvNode* unit;
    LilvNode* unitSymbol;
    LilvNode* group;
    LilvNode* preset;
    LilvNode* label;
};

std::unique_ptr<EffectUnit> makeLv2Unit(const UnitEntry& entry, const AudioStreamBasicDescription& format,
                                        uint32_t maxSlice);

// Scans the installed plug-ins once, in its constructor, and keeps those that can run in a chain.
// The entries do not change after that, so installedUnits and findEntry read them without the
// mutex; code that altered them later would have to lock in those places too.
class Catalog {
public:
    // The first call does the whole plug-in scan and can take long. Other threads calling
    // meanwhile wait until the static object is complete.
    static Catalog& instance()
    {
        static Catalog catalog;
        return catalog;
    }

    // Recursive because makeLv2Unit holds it while building: when build fails, the half-built unit
    // is destroyed before the lock is released, and its destructor locks again on the same thread.
    std::recursive_mutex mutex; // lilv is not thread-safe: every call into it holds this
    LilvWorld* world = nullptr;
    Nodes n{};
    UridMap urids;
    std::vector<CatalogEntry> entries;

    const LilvPlugin* pluginFor(const std::string& uri)
    {
        for (const CatalogEntry& e : entries)
            if (e.entry.uri == uri)
                return e.plugin;
        return nullptr;
    }

    // Audio inputs equal to outputs and at least one, every other port kind optional, every required
    // feature one that the host provides.
    bool listable(const LilvPlugin* p, uint32_t* audioChannels)
    {
        // A plug-in that requires any feature outside this set is left out of the catalogue. A new
        // name whose feature carries data also needs an entry in the m_features array filled by
        // build, which has room for three features and the closing null.
        static const std::set<std::string> provided = {
            LV2_URID__map,           LV2_OPTIONS__options,    LV2_BUF_SIZE__boundedBlockLength,
            LV2_CORE__inPlaceBroken, LV2_CORE__hardRTCapable, LV2_CORE__isLive};
        bool ok = true;
        LilvNodes* required = lilv_plugin_get_required_features(p);
        LILV_FOREACH(nodes, i, required)
        {
            // Notes the failure instead of returning at once, since the node collection still has
            // to be freed below.
            if (!provided.count(lilv_node_as_uri(lilv_nodes_get(required, i))))
                ok = false;
        }
        lilv_nodes_free(required);
        if (!ok)
            return false;
        uint32_t ins = 0, outs = 0;
        const uint32_t count = lilv_plugin_get_num_ports(p);
        for (uint32_t i = 0; i < count; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
            const bool in = lilv_port_is_a(p, port, n.inputPort);
            const bool out = lilv_port_is_a(p, port, n.outputPort);
            if (lilv_port_is_a(p, port, n.audioPort)) {
                (in ? ins : outs) += 1;
                // A port that is neither input nor output was just counted as an output; leaving
                // here keeps that count from being used.
                if (!in && !out)
                    return false;
            } else if (!lilv_port_is_a(p, port, n.controlPort) &&
                       !lilv_port_has_property(p, port, n.connectionOptional)) {
                return false;
            }
        }
        *audioChannels = ins;
        // Two audio inputs and two outputs give 2 channels; a plug-in with a side chain, say three
        // inputs and two outputs, is refused. The channel count means something only when the
        // result is true.
        return ins >= 1 && ins == outs;
    }

private:
    Catalog()
    {
        // The world stays in the catalogue because the plug-in pointers kept in the entries, and
        // used later by units, belong to it.
        world = lilv_world_new();
        lilv_world_load_all(world);
        // The nodes have to exist before the scan below, as listable compares ports with them.
        n.audioPort = lilv_new_uri(world, LV2_CORE__AudioPort);
        n.controlPort = lilv_new_uri(world, LV2_CORE__ControlPort);
        n.inputPort = lilv_new_uri(world, LV2_CORE__InputPort);
        n.outputPort = lilv_new_uri(world, LV2_CORE__OutputPort);
        n.connectionOptional = lilv_new_uri(world, LV2_CORE__connectionOptional);
        n.enumeration = lilv_new_uri(world, LV2_CORE__enumeration);
        n.toggled = lilv_new_uri(world, LV2_CORE__toggled);
        n.logarithmic = lilv_new_uri(world, "http://lv2plug.in/ns/ext/port-props#logarithmic");
        n.reportsLatency = lilv_new_uri(world, LV2_CORE__reportsLatency);
        n.designation = lilv_new_uri(world, LV2_CORE__designation);
        n.latency = lilv_new_uri(world, LV2_CORE__latency);
        n.unit = lilv_new_uri(world, LV2_UNITS__unit);
        n.unitSymbol = lilv_new_uri(world, LV2_UNITS__symbol);
        n.group = lilv_new_uri(world, LV2_PORT_GROUPS__group);
        n.preset = lilv_new_uri(world, LV2_PRESETS__Preset);
        n.label = lilv_new_uri(world, "http://www.w3.org/2000/01/rdf-schema#label");

        std::vector<CatalogEntry> found;
        const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
        LILV_FOREACH(plugins, i, plugins)
        {
            const LilvPlugin* p = lilv_plugins_get(plugins, i);
            uint32_t channels = 0;
            if (!listable(p, &channels))
                continue;
            CatalogEntry e;
            e.plugin = p;
            e.factory = makeLv2Unit;
            e.entry.uri = lilv_node_as_uri(lilv_plugin_get_uri(p));
            if (LilvNode* name = lilv_plugin_get_name(p)) {
                e.entry.name = lilv_node_as_string(name);
                lilv_node_free(name);
            }
            found.push_back(std::move(e));
        }
        // The codes are worked out on a copy of the entries, which assignUnitCodes sorts by URI.
        // Sorting the found plug-ins by the same key makes index i mean the same plug-in in both
        // lists, so the finished entries can be copied back one by one. This relies on lilv
        // listing each plug-in URI once.
        std::vector<UnitEntry> units;
        for (const CatalogEntry& e : found)
            units.push_back(e.entry);
        assignUnitCodes(units);
        std::sort(found.begin(), found.end(),
                  [](const CatalogEntry& a, const CatalogEntry& b) { return a.entry.uri < b.entry.uri; });
        for (size_t i = 0; i < found.size(); ++i)
            found[i].entry = units[i];
        entries = std::move(found);
    }
};

// ---- The input and output of a unit, the same for every kind.

// A unit's input list for `frames` frames (EffectUnit::inputFor): null past the unit's slice.
AudioBufferList* inputSlice(AudioBufferList* input, uint32_t maxSlice, uint32_t frames)
{
    // The channel buffers are laid out for maxSlice frames, so a longer request would run past
    // them.
    if (frames > maxSlice)
        return nullptr;
    // Set anew on each call because the frame count may differ from one render to the next.
    // Samples are 4-byte floats, one buffer per channel: 512 frames make 2048 bytes.
    for (uint32_t ch = 0; ch < input->mNumberBuffers; ++ch)
        input->mBuffers[ch].mDataByteSize = frames * 4;
    return input;
}

// Whether a unit of `channels` channels and slice `maxSlice` can render `frames` frames into out.
bool fitsOutput(const AudioBufferList* out, uint32_t channels, uint32_t maxSlice, uint32_t frames)
{
    // The output may have more buffers than the unit has channels; the units then write the first
    // ones and leave the rest alone.
    return frames <= maxSlice && out->mNumberBuffers >= channels;
}

// ---- One plug-in in a slot.

struct Control {
    // The plug-in's port index, which also serves as the parameter id.
    uint32_t port = 0;
    bool output = false;
    std::vector<float> scaleValues; // enumerations: the values in ascending order
    // Shared between the threads that set or read parameters and the one that renders. For
    // enumerations it holds the plug-in's own value, not the index that callers see.
    std::atomic<float> value{0};
};

// Runs one LV2 plug-in: one instance for all channels, or one per channel when the plug-in is
// mono. Parameter changes and presets only store into the atomic control values; process copies
// these into each instance's control buffers before a run and reads the output controls back
// afterwards. build has to succeed before the unit is used, and a unit whose build failed can only
// be destroyed.
class Lv2Unit : public EffectUnit {
public:
    Lv2Unit(const UnitEntry& entry, const LilvPlugin* plugin, uint32_t channels, uint32_t maxSlice)
        : m_entry(entry), m_plugin(plugin), m_channels(channels), m_maxSlice(maxSlice)
    {
    }

    ~Lv2Unit() override
    {
        // The instances go before the block, since their ports point into it. Every instance in
        // the list has been activated, even after a build that stopped halfway, so deactivating
        // each one is right. The block is null when its allocation failed or was not reached.
        std::lock_guard<std::recursive_mutex> g(Catalog::instance().mutex);
        for (LilvInstance* i : m_instances) {
            lilv_instance_deactivate(i);
            lilv_instance_free(i);
        }
        if (m_block)
            freeLockedBlock(m_block, m_blockSize);
    }

    // Called with the catalogue's lock held.
    bool build(double rate, uint32_t pluginChannels)
    {
        Catalog& c = Catalog::instance();
        const LilvPlugin* p = m_plugin;
        m_ports = lilv_plugin_get_num_ports(p);
        std::vector<float> mins(m_ports), maxs(m_ports), defs(m_ports);
        lilv_plugin_get_port_ranges_float(p, mins.data(), maxs.data(), defs.data());

        // Counts the controls first because a Control holds an atomic and cannot be moved, which
        // rules out a growing vector. The same pass collects the audio ports in port order, and
        // that order decides which port gets which channel.
        size_t controlCount = 0;
        for (uint32_t i = 0; i < m_ports; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
            if (lilv_port_is_a(p, port, c.n.audioPort))
                (lilv_port_is_a(p, port, c.n.inputPort) ? m_audioIns : m_audioOuts).push_back(i);
            else if (lilv_port_is_a(p, port, c.n.controlPort))
                ++controlCount;
        }
        m_controls = std::make_unique<Control[]>(controlCount);
        std::map<std::string, uint32_t> groups;
        size_t k = 0;
        for (uint32_t i = 0; i < m_ports; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
            if (!lilv_port_is_a(p, port, c.n.controlPort))
                continue;
            // The slot is taken before the latency test below, so a latency port still gets a
            // buffer, a connection and a value, though it does not show up among the parameters.
            Control& ctl = m_controls[k++];
            ctl.port = i;
            ctl.output = lilv_port_is_a(p, port, c.n.outputPort);
            // lilv reports a missing limit as NaN. A port that states only a maximum of 10 gets
            // the range 0 to 10 and the default 0.
            const float lo = std::isnan(mins[i]) ? 0.0f : mins[i];
            const float hi = std::isnan(maxs[i]) ? 1.0f : maxs[i];
            const float def = std::isnan(defs[i]) ? lo : defs[i];
            ctl.value.store(def);
            bool latency = lilv_port_has_property(p, port, c.n.reportsLatency);
            if (LilvNodes* d = lilv_port_get_value(p, port, c.n.designation)) {
                latency = latency || lilv_nodes_contains(d, c.n.latency);
                lilv_nodes_free(d);
            }
            if (latency)
                continue; // the latency report is no parameter
            ParamInfo info;
            // Port indexes count audio ports too, so ids can start above 0 and have gaps: with
            // audio on ports 0 and 1, the first control has id 2.
            info.id = i;
            if (LilvNode* name = lilv_port_get_name(p, port)) {
                info.name = lilv_node_as_string(name);
                lilv_node_free(name);
            }
            info.minValue = lo;
            info.maxValue = hi;
            info.defaultValue = def;
            info.flags = kParamFlag_IsReadable | (ctl.output ? kParamFlag_Meter : kParamFlag_IsWritable);
            if (lilv_port_has_property(p, port, c.n.logarithmic))
                info.flags |= kParamFlag_Logarithmic;
            if (!ctl.output && lilv_port_has_property(p, port, c.n.enumeration)) {
                if (LilvScalePoints* points = lilv_port_get_scale_points(p, port)) {
                    std::vector<std::pair<float, std::string>> list;
                    LILV_FOREACH(scale_points, s, points)
                    {
                        const LilvScalePoint* sp = lilv_scale_points_get(points, s);
                        list.emplace_back(lilv_node_as_float(lilv_scale_point_get_value(sp)),
                                          lilv_node_as_string(lilv_scale_point_get_label(sp)));
                    }
                    lilv_scale_points_free(points);
                    // Callers address the choices by position, so their order has to be fixed.
                    // Points with equal values keep the order lilv gave them.
                    std::stable_sort(list.begin(), list.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
                    // From here on the parameter is an index into the scale points. Values 0.5, 1
                    // and 4 with a default of 1 become the range 0 to 2 with default 1, and
                    // setParameter turns index 2 back into 4. An enumeration without scale points
                    // stays a plain number in its own range.
                    if (!list.empty()) {
                        info.unit = kParamUnit_Indexed;
                        info.flags |= kParamFlag_ValuesHaveStrings;
                        for (auto& [v, label] : list) {
                            ctl.scaleValues.push_back(v);
                            info.valueStrings.push_back(label);
                        }
                        info.minValue = 0;
                        info.maxValue = float(list.size() - 1);
                        // Needs ctl.scaleValues filled, which the loop above has done.
                        info.defaultValue = float(nearestIndex(ctl, def));
                    }
                }
            } else if (lilv_port_has_property(p, port, c.n.toggled)) {
                info.unit = kParamUnit_Boolean;
            }
            // Enumerations and switches already have their unit and keep it.
            if (info.unit == kParamUnit_Generic)
                unitOf(p, port, info);
            if (LilvNodes* g = lilv_port_get_value(p, port, c.n.group)) {
                const LilvNode* first = lilv_nodes_get_first(g);
                if (first && lilv_node_is_uri(first)) {
                    // Groups are numbered from 1 in the order they first appear: ports in groups
                    // A, B, A get 1, 2, 1, because emplace returns the existing entry for a known
                    // group. The numbers mean something only within this unit.
                    auto it = groups.emplace(lilv_node_as_uri(first), uint32_t(groups.size() + 1)).first;
                    info.clump = it->second;
                    info.flags |= kParamFlag_HasClump;
                }
                lilv_nodes_free(g);
            }
            m_params.push_back(std::move(info));
        }
        m_controlCount = controlCount;

        // Presets, by label.
        if (LilvNodes* presets = lilv_plugin_get_related(p, c.n.preset)) {
            LILV_FOREACH(nodes, i, presets)
            {
                const LilvNode* preset = lilv_nodes_get(presets, i);
                // A preset's label often sits in a file of its own that the plug-in's data only
                // points to, so the file is loaded before the label is asked for. A preset without
                // a label is listed under an empty name.
                lilv_world_load_resource(c.world, preset);
                std::string label;
                if (LilvNode* l = lilv_world_get(c.world, preset, c.n.label, nullptr)) {
                    label = lilv_node_as_string(l);
                    lilv_node_free(l);
                }
                m_presets.emplace_back(label, lilv_node_as_uri(preset));
            }
            lilv_nodes_free(presets);
            // Sorts by label and then by URI, so an index from presetNames picks the same preset
            // in loadPreset, whatever order lilv returned.
            std::stable_sort(m_presets.begin(), m_presets.end());
        }

        // One locked block: the control buffers of every instance, the input channels and their list.
        const uint32_t instances = pluginChannels == 1 ? m_channels : 1;
        // Each instance gets one float per port, audio ports included, so that a port index can be
        // used directly as an offset.
        const size_t controlBytes = sizeof(float) * m_ports * instances;
        const size_t inputBytes = sizeof(float) * size_t(m_maxSlice) * m_channels;
        // The list and the control area are rounded up to 64 bytes so that each following part
        // starts on a multiple of 64 within the block. Ten ports and two instances need 80 bytes
        // of controls and take 128.
        const size_t listBytes = (audioBufferListSize(m_channels) + 63) & ~size_t(63);
        const size_t controlArea = (controlBytes + 63) & ~size_t(63);
        m_blockSize = listBytes + controlArea + inputBytes;
        m_block = static_cast<uint8_t*>(allocateLockedBlock(m_blockSize));
        if (!m_block)
            return false;
        m_input = reinterpret_cast<AudioBufferList*>(m_block);
        m_controlBuffers = reinterpret_cast<float*>(m_block + listBytes);
        m_inputBuffers = reinterpret_cast<float*>(m_block + listBytes + controlArea);
        layAudioBufferList(m_input, m_inputBuffers, m_channels, m_maxSlice * 4);

        // The options point at these members instead of locals, because an instance may keep the
        // pointers after it was created. The unit therefore must not move in memory. The smallest
        // block is 0 because process takes any length up to the slice.
        m_maxBlock = int32_t(m_maxSlice);
        m_minBlock = 0;
        m_nominalBlock = int32_t(m_maxSlice);
        m_sampleRate = float(rate);
        const LV2_URID atomInt = c.urids.map(LV2_ATOM__Int);
        const LV2_URID atomFloat = c.urids.map(LV2_ATOM__Float);
        m_options[0] = {LV2_OPTIONS_INSTANCE, 0, c.urids.map(LV2_BUF_SIZE__maxBlockLength), 4, atomInt,
                        &m_maxBlock};
        m_options[1] = {LV2_OPTIONS_INSTANCE, 0, c.urids.map(LV2_BUF_SIZE__minBlockLength), 4, atomInt,
                        &m_minBlock};
        m_options[2] = {LV2_OPTIONS_INSTANCE, 0, c.urids.map(LV2_BUF_SIZE__nominalBlockLength), 4, atomInt,
                        &m_nominalBlock};
        m_options[3] = {LV2_OPTIONS_INSTANCE, 0, c.urids.map(LV2_CORE__sampleRate), 4, atomFloat,
                        &m_sampleRate};
        // An option with key 0 ends the list, just as the null pointer below ends the features.
        m_options[4] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        m_featureMap = {LV2_URID__map, c.urids.feature()};
        m_featureOptions = {LV2_OPTIONS__options, m_options};
        m_featureBounded = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
        m_features[0] = &m_featureMap;
        m_features[1] = &m_featureOptions;
        m_features[2] = &m_featureBounded;
        m_features[3] = nullptr;

        keepResident(p);
        for (uint32_t i = 0; i < instances; ++i) {
            LilvInstance* inst = lilv_plugin_instantiate(p, rate, m_features);
            // The instances made so far are already in m_instances, so the destructor cleans them
            // up.
            if (!inst)
                return false;
            m_instances.push_back(inst);
            float* controls = m_controlBuffers + size_t(i) * m_ports;
            // Control ports are connected once, here, and stay on this memory for the life of the
            // instance; process only changes the values in it. They are filled first so that the
            // plug-in finds its defaults when it is activated.
            for (size_t k2 = 0; k2 < m_controlCount; ++k2) {
                controls[m_controls[k2].port] = m_controls[k2].value.load();
                lilv_instance_connect_port(inst, m_controls[k2].port, &controls[m_controls[k2].port]);
            }
            for (uint32_t port = 0; port < m_ports; ++port) {
                const LilvPort* lp = lilv_plugin_get_port_by_index(p, port);
                // Ports that are neither control nor audio passed listable only by being optional
                // to connect, which is what allows null here. Audio ports are left out since
                // process connects them before each run.
                if (!lilv_port_is_a(p, lp, c.n.controlPort) && !lilv_port_is_a(p, lp, c.n.audioPort))
                    lilv_instance_connect_port(inst, port, nullptr);
            }
            lilv_instance_activate(inst);
        }
        return true;
    }

    std::string uri() const override { return m_entry.uri; }
    std::string name() const override { return m_entry.name; }
    const std::vector<ParamInfo>& parameters() const override { return m_params; }

    bool setParameter(uint32_t id, float value) override
    {
        // Refuses unknown ids and output controls. The new value reaches the plug-in with the next
        // process call that is not bypassed.
        Control* c = control(id);
        if (!c || c->output)
            return false;
        if (!c->scaleValues.empty()) {
            // Callers pass an index for enumerations: with three scale values 1.6 is rounded to 2
            // and takes the last one, while 3 is refused.
            const long k = std::lround(value);
            if (k < 0 || size_t(k) >= c->scaleValues.size())
                return false;
            value = c->scaleValues[size_t(k)];
        }
        // Relaxed order is enough, as each control stands alone and no other data is published
        // through it.
        c->value.store(value, std::memory_order_relaxed);
        return true;
    }

    float getParameter(uint32_t id) const override
    {
        // The inverse of setParameter: an enumeration's stored value is turned back into an index.
        // A preset may have stored a value between the points, so the nearest one counts: 3.6
        // among 0.5, 1 and 4 gives 2. An unknown id gives 0, which looks the same as a real value
        // of 0.
        const Control* c = control(id);
        if (!c)
            return 0;
        const float v = c->value.load(std::memory_order_relaxed);
        return c->scaleValues.empty() ? v : float(nearestIndex(*c, v));
    }

    bool setBypass(bool on) override
    {
        m_bypass.store(on, std::memory_order_relaxed);
        return true;
    }

    std::vector<std::string> presetNames() const override
    {
        std::vector<std::string> names;
        for (const auto& p : m_presets)
            names.push_back(p.first);
        return names;
    }

    bool loadPreset(int index) override
    {
        if (index < 0 || size_t(index) >= m_presets.size())
            return false;
        Catalog& c = Catalog::instance();
        std::lock_guard<std::recursive_mutex> g(c.mutex);
        LilvNode* node = lilv_new_uri(c.world, m_presets[size_t(index)].second.c_str());
        LilvState* state = lilv_state_new_from_world(c.world, c.urids.feature(), node);
        lilv_node_free(node);
        if (!state)
            return false;
        // Calls setPortValue for the preset's port values on this thread before it returns, so the
        // lock taken above covers the lilv calls made there. No instance is passed, so only port
        // values are restored. They land in the atomics like any other parameter change, and
        // process hands them on.
        lilv_state_restore(state, nullptr, &Lv2Unit::setPortValue, this, 0, nullptr);
        lilv_state_free(state);
        return true;
    }

    // process reads from this same list, so the caller fills it first and then asks process for
    // the same number of frames.
    AudioBufferList* inputFor(uint32_t frames) override { return inputSlice(m_input, m_maxSlice, frames); }

    OSStatus process(AudioBufferList* out, uint32_t frames) override
    {
        // Takes no lock: connecting ports and running an instance go straight to the plug-in and
        // do not touch the lilv world.
        if (!fitsOutput(out, m_channels, m_maxSlice, frames))
            return -50;
        // The plug-in does not run while bypassed. Its internal state stands still, and output
        // controls keep their last values.
        if (m_bypass.load(std::memory_order_relaxed)) {
            for (uint32_t ch = 0; ch < m_channels; ++ch) {
                std::memcpy(out->mBuffers[ch].mData, m_input->mBuffers[ch].mData, frames * 4);
                out->mBuffers[ch].mDataByteSize = frames * 4;
            }
            return noErr;
        }
        // With one instance per channel, instance i handles channel i through its single input and
        // output. Otherwise the one instance has as many audio ports as the chain has channels,
        // which makeLv2Unit has checked.
        const bool perChannel = m_instances.size() > 1 || (m_audioIns.size() == 1 && m_channels == 1);
        for (size_t i = 0; i < m_instances.size(); ++i) {
            LilvInstance* inst = m_instances[i];
            float* controls = m_controlBuffers + i * m_ports;
            for (size_t k = 0; k < m_controlCount; ++k) {
                // Every instance gets the same settings, so all channels of a mono plug-in sound
                // alike. Output controls are skipped because the plug-in writes those buffers.
                if (!m_controls[k].output)
                    controls[m_controls[k].port] = m_controls[k].value.load(std::memory_order_relaxed);
            }
            if (perChannel) {
                // Connected again on every run because each call may bring a different output
                // list. LV2 allows this between runs.
                lilv_instance_connect_port(inst, m_audioIns[0], m_input->mBuffers[i].mData);
                lilv_instance_connect_port(inst, m_audioOuts[0], out->mBuffers[i].mData);
            } else {
                for (uint32_t ch = 0; ch < m_channels; ++ch) {
                    lilv_instance_connect_port(inst, m_audioIns[ch], m_input->mBuffers[ch].mData);
                    lilv_instance_connect_port(inst, m_audioOuts[ch], out->mBuffers[ch].mData);
                }
            }
            lilv_instance_run(inst, frames);
        }
        for (uint32_t ch = 0; ch < m_channels; ++ch)
            out->mBuffers[ch].mDataByteSize = frames * 4;
        for (size_t k = 0; k < m_controlCount; ++k) {
            // Read from the first instance's buffers only: with one instance per channel, a meter
            // shows the first channel.
            if (m_controls[k].output)
                m_controls[k].value.store(m_controlBuffers[m_controls[k].port], std::memory_order_relaxed);
        }
        return noErr;
    }

    // The plug-in instances, for measuring the host against running them directly.
    std::vector<Lv2DirectRun> directRuns() const
    {
        // The instances still belong to the unit, so the result is usable only while the unit
        // lives. Their control buffers hold what build or the last process call without bypass put
        // there; a parameter set since then is not in them yet. A single instance is reported as
        // -1, also for a mono plug-in on a mono chain.
        std::vector<Lv2DirectRun> runs;
        const bool perChannel = m_instances.size() > 1;
        for (size_t i = 0; i < m_instances.size(); ++i)
            runs.push_back({m_instances[i], m_audioIns, m_audioOuts, perChannel ? int(i) : -1});
        return runs;
    }

private:
    // A plug-in's library stays loaded once used: loading it again for every insert costs time on the
    // command thread, and some plug-ins keep state in their library that must outlive an instance.
    static void keepResident(const LilvPlugin* p)
    {
        // Has no lock of its own; build runs with the catalogue's lock held, and that protects the
        // set.
        static std::set<std::string> resident;
        const LilvNode* binary = lilv_plugin_get_library_uri(p);
        if (!binary)
            return;
        char* path = lilv_file_uri_parse(lilv_node_as_uri(binary), nullptr);
        if (!path)
            return;
        // Each library is opened once. The handle is dropped on purpose: RTLD_NODELETE keeps the
        // library mapped even when lilv closes its own handle.
        if (resident.insert(path).second)
            dlopen(path, RTLD_NOW | RTLD_NODELETE);
        lilv_free(path);
    }

    static size_t nearestIndex(const Control& c, float v)
    {
        // A tie goes to the lower index, because only a strictly smaller distance wins: 0.5
        // between 0 and 1 gives 0. Without scale values the result is 0 and nothing is read.
        size_t best = 0;
        for (size_t i = 1; i < c.scaleValues.size(); ++i)
            if (std::fabs(c.scaleValues[i] - v) < std::fabs(c.scaleValues[best] - v))
                best = i;
        return best;
    }

    Control* control(uint32_t port) const
    {
        // Compares port indexes, not positions in the array, since the controls of a plug-in need
        // not be its first ports.
        for (size_t k = 0; k < m_controlCount; ++k)
            if (m_controls[k].port == port)
                return &m_controls[k];
        return nullptr;
    }

    static void setPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t type)
    {
        // Receives one port value of a preset from lilv_state_restore. Types other than float,
        // double and int are skipped, as are symbols the plug-in does not have and output ports.
        // The type numbers can be compared because loadPreset gave lilv the same URID map.
        auto* self = static_cast<Lv2Unit*>(user);
        Catalog& c = Catalog::instance();
        if (size != sizeof(float) && size != sizeof(double))
            return;
        float v;
        if (type == c.urids.map(LV2_ATOM__Float) && size == 4)
            std::memcpy(&v, value, 4);
        else if (type == c.urids.map(LV2_ATOM__Double) && size == 8) {
            double d;
            std::memcpy(&d, value, 8);
            v = float(d);
        } else if (type == c.urids.map(LV2_ATOM__Int) && size == 4) {
            int32_t i;
            std::memcpy(&i, value, 4);
            v = float(i);
        } else
            return;
        const LilvPort* port = nullptr;
        if (LilvNode* s = lilv_new_string(c.world, symbol)) {
            port = lilv_plugin_get_port_by_symbol(self->m_plugin, s);
            lilv_node_free(s);
        }
        if (!port)
            return;
        if (Control* ctl = self->control(lilv_port_get_index(self->m_plugin, port)))
            if (!ctl->output)
                ctl->value.store(v, std::memory_order_relaxed);
    }

    void unitOf(const LilvPlugin* p, const LilvPort* port, ParamInfo& info)
    {
        Catalog& c = Catalog::instance();
        LilvNodes* units = lilv_port_get_value(p, port, c.n.unit);
        if (!units)
            return;
        // Only the first unit of a port counts. A unit in the table gets its code; any other with
        // a symbol becomes a custom unit under that symbol; without either, info stays as it was.
        const LilvNode* u = lilv_nodes_get_first(units);
        static const std::map<std::string, uint32_t> codes = {
            {LV2_UNITS__pc, 3},
            {LV2_UNITS__s, 4},
            {LV2_UNITS__frame, 5},
            {LV2_UNITS__degree, 15},
            {LV2_UNITS__hz, 8},
            {LV2_UNITS__cent, 9},
            {LV2_UNITS__semitone12TET, 10},
            {LV2_UNITS__midiNote, 11},
            {LV2_UNITS__db, 13},
            {LV2_UNITS__coef, 14},
            {LV2_UNITS__oct, 21},
            {LV2_UNITS__bpm, 22},
            {LV2_UNITS__beat, 23},
            {LV2_UNITS__ms, 24},
        };
        if (u && lilv_node_is_uri(u)) {
            auto it = codes.find(lilv_node_as_uri(u));
            if (it != codes.end()) {
                info.unit = it->second;
                lilv_nodes_free(units);
                return;
            }
        }
        if (u) {
            if (LilvNode* symbol = lilv_world_get(c.world, u, c.n.unitSymbol, nullptr)) {
                info.unit = kParamUnit_Custom;
                info.unitName = lilv_node_as_string(symbol);
                lilv_node_free(symbol);
            }
        }
        lilv_nodes_free(units);
    }

    UnitEntry m_entry;
    const LilvPlugin* m_plugin;
    uint32_t m_channels;
    uint32_t m_maxSlice;
    uint32_t m_ports = 0;
    std::vector<uint32_t> m_audioIns, m_audioOuts;
    std::unique_ptr<Control[]> m_controls;
    size_t m_controlCount = 0;
    std::vector<ParamInfo> m_params;
    // Label and URI of each preset; the position is the index used by loadPreset.
    std::vector<std::pair<std::string, std::string>> m_presets;
    std::vector<LilvInstance*> m_instances;
    std::atomic<bool> m_bypass{false};
    // The one allocation behind m_controlBuffers, m_inputBuffers and m_input, which only point
    // into it and are not freed themselves.
    uint8_t* m_block = nullptr;
    size_t m_blockSize = 0;
    float* m_controlBuffers = nullptr;
    float* m_inputBuffers = nullptr;
    AudioBufferList* m_input = nullptr;
    int32_t m_maxBlock = 0, m_minBlock = 0, m_nominalBlock = 0;
    float m_sampleRate = 0;
    // Four options and the closing entry; m_features likewise holds three features and the closing
    // null.
    LV2_Options_Option m_options[5];
    LV2_Feature m_featureMap, m_featureOptions, m_featureBounded;
    const LV2_Feature* m_features[4];
};

std::unique_ptr<EffectUnit> makeLv2Unit(const UnitEntry& entry, const AudioStreamBasicDescription& format,
                                        uint32_t maxSlice)
{
    Catalog& c = Catalog::instance();
    std::lock_guard<std::recursive_mutex> g(c.mutex);
    const LilvPlugin* p = c.pluginFor(entry.uri);
    uint32_t pluginChannels = 0;
    // listable is asked again for the plug-in's channel count, which the catalogue entry does not
    // keep.
    if (!p || !c.listable(p, &pluginChannels))
        return nullptr;
    // On a chain of six channels a mono plug-in gets six instances and a six-channel one gets a
    // single instance, while a stereo plug-in is refused.
    const uint32_t channels = format.mChannelsPerFrame;
    // A mono plug-in runs once per channel; any other must match the chain's width.
    if (channels == 0 || (pluginChannels != 1 && pluginChannels != channels))
        return nullptr;
    auto unit = std::make_unique<Lv2Unit>(entry, p, channels, maxSlice);
    if (!unit->build(format.mSampleRate, pluginChannels))
        return nullptr;
    return unit;
}

// ---- The built-in unit.

class FakeUnit : public EffectUnit {
public:
    // A gain that needs no installed plug-in, with the same input handling as an LV2 unit. At the
    // default of 1 the samples pass unchanged.
    FakeUnit(const UnitEntry& entry, uint32_t channels, uint32_t maxSlice)
        : m_entry(entry), m_channels(channels), m_maxSlice(maxSlice)
    {
        ParamInfo gain;
        gain.id = 0;
        gain.name = "Gain";
        gain.minValue = 0;
        gain.maxValue = 4;
        gain.defaultValue = 1;
        gain.unit = 14;
        gain.flags = kParamFlag_IsReadable | kParamFlag_IsWritable;
        m_params.push_back(gain);
        // Also fills in m_inputSize, which the destructor needs to release the block.
        m_input = allocateAudioBufferList(maxSlice, channels, 4, &m_inputSize);
    }
    ~FakeUnit() override { freeLockedBlock(m_input, m_inputSize); }

    std::string uri() const override { return m_entry.uri; }
    std::string name() const override { return m_entry.name; }
    const std::vector<ParamInfo>& parameters() const override { return m_params; }
    bool setParameter(uint32_t id, float value) override
    {
        if (id != 0)
            return false;
        m_gain.store(value);
        return true;
    }
    float getParameter(uint32_t id) const override { return id == 0 ? m_gain.load() : 0.0f; }
    // There is no bypass here: process applies the gain in any case, and the false result says so.
    bool setBypass(bool) override { return false; }
    std::vector<std::string> presetNames() const override { return {}; }
    bool loadPreset(int) override { return false; }
    AudioBufferList* inputFor(uint32_t frames) override { return inputSlice(m_input, m_maxSlice, frames); }
    OSStatus process(AudioBufferList* out, uint32_t frames) override
    {
        if (!fitsOutput(out, m_channels, m_maxSlice, frames))
            return -50;
        // Read once per call, so a change during rendering cannot give two channels or two halves
        // of a block different gains.
        const float g = m_gain.load(std::memory_order_relaxed);
        for (uint32_t ch = 0; ch < m_channels; ++ch) {
            const float* in = ablChannel(m_input, ch);
            float* o = ablChannel(out, ch);
            for (uint32_t i = 0; i < frames; ++i)
                o[i] = in[i] * g;
        }
        return noErr;
    }

private:
    UnitEntry m_entry;
    uint32_t m_channels;
    uint32_t m_maxSlice;
    std::vector<ParamInfo> m_params;
    std::atomic<float> m_gain{1.0f};
    AudioBufferList* m_input;
    uint32_t m_inputSize;
};

std::unique_ptr<EffectUnit> makeFakeUnit(const UnitEntry& entry, const AudioStreamBasicDescription& format,
                                         uint32_t maxSlice)
{
    if (format.mChannelsPerFrame == 0)
        return nullptr;
    return std::make_unique<FakeUnit>(entry, format.mChannelsPerFrame, maxSlice);
}

// Guards g_kinds, which can grow or change at any time through registerUnitKind, unlike the
// catalogue's entries.
std::mutex g_kindsMutex;
std::vector<CatalogEntry> g_kinds;

} // namespace

std::vector<Lv2DirectRun> lv2DirectRuns(EffectUnit* unit)
{
    // The cast gives null for other kinds of unit, and for a null pointer too, so both end in the
    // empty list.
    if (auto* lv2 = dynamic_cast<Lv2Unit*>(unit))
        return lv2->directRuns();
    return {};
}

std::vector<UnitEntry> installedUnits()
{
    // The plug-ins come first, in URI order, followed by the registered kinds in the order they
    // were added.
    std::vector<UnitEntry> out;
    {
        Catalog& c = Catalog::instance();
        for (const CatalogEntry& e : c.entries)
            out.push_back(e.entry);
    }
    std::lock_guard<std::mutex> g(g_kindsMutex);
    for (const CatalogEntry& e : g_kinds)
        out.push_back(e.entry);
    return out;
}

namespace {
// Looks through the catalogue before the registered kinds, so an installed plug-in wins over a
// kind that matches equally. The entry is copied out because g_kinds may move its elements once
// the lock is gone. The match function runs with g_kindsMutex held and must not call anything that
// takes it again.
template <typename Match> bool findEntry(Match match, CatalogEntry* out)
{
    for (const CatalogEntry& e : Catalog::instance().entries) {
        if (match(e.entry)) {
            *out = e;
            return true;
        }
    }
    std::lock_guard<std::mutex> g(g_kindsMutex);
    for (const CatalogEntry& e : g_kinds) {
        if (match(e.entry)) {
            *out = e;
            return true;
        }
    }
    return false;
}
} // namespace

bool findUnit(const std::string& subtype, const std::string& mfg, UnitEntry* out)
{
    // The caller's entry is written only on success; findUnitByUri below keeps to the same rule.
    CatalogEntry e;
    if (!findEntry([&](const UnitEntry& u) { return u.subtype == subtype && u.mfg == mfg; }, &e))
        return false;
    *out = e.entry;
    return true;
}

bool findUnitByUri(const std::string& uri, UnitEntry* out)
{
    CatalogEntry e;
    if (!findEntry([&](const UnitEntry& u) { return u.uri == uri; }, &e))
        return false;
    *out = e.entry;
    return true;
}

std::unique_ptr<EffectUnit> makeUnit(const UnitEntry& entry, const AudioStreamBasicDescription& format,
                                     uint32_t maxSlice)
{
    // Looks the unit up by its two codes alone and passes on the stored entry, so the URI and name
    // in the caller's entry do not matter. The factory runs after findEntry has released its lock
    // and may take the catalogue's lock itself.
    CatalogEntry e;
    if (!findEntry([&](const UnitEntry& u) { return u.subtype == entry.subtype && u.mfg == entry.mfg; },
                   &e) ||
        !e.factory)
        return nullptr;
    return e.factory(e.entry, format, maxSlice);
}

void registerUnitKind(const UnitEntry& entry, UnitFactory factory)
{
    // A kind with the same two codes is replaced where it stands and keeps its place in
    // installedUnits. Units of these kinds made earlier are not affected, as they hold their own
    // copy of the entry.
    std::lock_guard<std::mutex> g(g_kindsMutex);
    for (CatalogEntry& e : g_kinds) {
        if (e.entry.subtype == entry.subtype && e.entry.mfg == entry.mfg) {
            e.entry = entry;
            e.factory = factory;
            return;
        }
    }
    CatalogEntry e;
    e.entry = entry;
    e.factory = factory;
    g_kinds.push_back(e);
}

void registerFakeUnit()
{
    // Calling this again finds the same codes and replaces the entry instead of adding a second
    // one.
    registerUnitKind({"gain", "QxFk", "Test gain", "urn:qx:unit:test-gain"}, makeFakeUnit);
}
