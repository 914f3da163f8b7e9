// The fake qxserver's commands for recorders, broadcast delay and effect chains.
//
// Replies are framed as the server's chain host frames them: the text of its rows without the final
// newline (the host holds a command's last "\n" back and the prompt's own newline takes its place).

#include "client/recorders/RecorderTypes.h"
#include "tests/fakeserver/FakeState.h"
#include "tests/fakeserver/FakeText.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace qxfake {

namespace {

// Clears bits 20-23, which hold the bus, and bits 24-27, which hold the slot. What remains is the
// part of an id that names the chain's owner: 0x03200123 is slot 3 on bus 2 of 0x123.
constexpr uint32_t kAidMask = 0xF00FFFFF;

// The host's framing: one final newline is the prompt's.
std::string framed(std::string text)
{
    // Removes one newline only, so text ending in two keeps one. The "fxls" reply relies on this.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...)
{
    // vsnprintf limits a formatted row to 511 characters plus the terminator.
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// A chain file name the fake keeps: no folder part, no leading ".", one line.
bool safeName(const std::string& name)
{
    // Blanks are allowed, as in "Morning show.fx". Both "fxsave" and "config" refuse a name that
    // fails this test.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\n') == std::string::npos && name.find('\r') == std::string::npos;
}

// performEffects returns false for a word missing from this list before it reaches its effect
// branches, so a new effect command must be added here too. "initrec" is handled earlier and does
// not need to be.
bool isFxCommand(const std::string& cmd)
{
    static const char* const words[] = {"fxlist",   "fxslots", "fxinsert", "fxbypass", "fxcue",
                                        "fxparam",  "fxpreset", "fxvalstr", "fxwatch", "fxls",
                                        "fxsave",   "lastuid", "config"};
    for (const char* w : words)
        if (cmd == w)
            return true;
    return false;
}

} // namespace

// Finds the chain for an owner and bus, or makes it on first use. The key uses the masked uid, so
// ids that differ only in their bus and slot bits share a chain.
FakeState::FxChain& FakeState::fxChain(uint32_t uid, int bus)
{
    auto [it, made] = fxChains.try_emplace({uid & kAidMask, bus});
    // The full uid is kept from the call that made the chain, and later notices carry that one.
    if (made)
        it->second.uid = uid;
    return it->second;
}

// Splits the id into owner, bus and slot and looks the slot up without creating anything. It
// returns null when the chain does not exist yet. The chain pointer is optional, and callers use
// it only after a non-null result.
FakeState::FxSlot* FakeState::fxSlot(uint32_t aid, FxChain** chain)
{
    auto it = fxChains.find({aid & kAidMask, int((aid >> 20) & 0xF)});
    if (it == fxChains.end())
        return nullptr;
    if (chain)
        *chain = &it->second;
    const uint32_t slot = (aid >> 24) & 0xF;
    // Four bits can name slots up to 15, but a chain has eight.
    if (slot > 7)
        return nullptr;
    return &it->second.slotList[slot];
}

std::string FakeState::fxSlotsReply(uint32_t uid, int bus)
{
    FxChain& chain = fxChain(uid, bus);
    // fxCue holds a masked uid, so the asked one is masked before comparing. The cleared cue has
    // bus -1 and matches no bus from 0 to 15.
    const bool cue = fxCue.second == bus && fxCue.first == (uid & kAidMask);
    std::string out = std::string("cue=") + (cue ? "1" : "0") + "\nSlot\tRev\tBypass\tSubtype\tMfg\tName\n";
    // Empty slots get a row too, with blank unit fields, so the reply has eight rows whatever is
    // loaded.
    for (unsigned s = 0; s < 8; ++s) {
        const FxSlot& slot = chain.slotList[s];
        const FxUnit* unit = slot.unit >= 0 ? &fxUnits[size_t(slot.unit)] : nullptr;
        out += printed("%u\t%lu\t%d\t%s\t%s\t%s\n", s, static_cast<unsigned long>(slot.rev),
                       slot.bypass ? 1 : 0, unit ? unit->subtype.c_str() : "", unit ? unit->mfg.c_str() : "",
                       unit ? unit->name.c_str() : "");
    }
    return framed(out);
}

std::string FakeState::fxParamReply(const FxSlot& slot) const
{
    std::string out = "ID\tName\tValue\tMin\tMax\tDefault\tUnit\tClump\tFlags\tUnitName\n";
    if (slot.unit < 0)
        return framed(out);
    const FxUnit& unit = fxUnits[size_t(slot.unit)];
    // values[i] belongs to params[i]. Code that loads a unit or sets its values has to keep the
    // two lists the same length and order.
    for (size_t i = 0; i < unit.params.size(); ++i) {
        const FxParam& p = unit.params[i];
        // The clump is printed only with flag 0x100000 set, else 0, and the unit name only for
        // unit 26. In the demo data "Character" meets both conditions, with clump 2 and "grit".
        out += printed("%ld\t%s\t%f\t%f\t%f\t%f\t%lu\t%ld\t%lu\t%s\n", p.id, p.name.c_str(), double(slot.values[i]),
                       double(p.min), double(p.max), double(p.def), static_cast<unsigned long>(p.unit),
                       (p.flags & 0x100000) ? p.clump : 0L, static_cast<unsigned long>(p.flags),
                       p.unit == 26 ? p.unitName.c_str() : "");
    }
    return framed(out);
}

// When fxTick is set it supplies all the notices. Otherwise a tick gives the meter values of the
// watched slot, if it has any, and then a load notice.
std::vector<Notice> FakeState::effectsTick(unsigned tick)
{
    if (fxTick)
        return fxTick(tick);
    std::vector<Notice> out;
    if (fxWatch) {
        // The slot is looked up again on each tick, because it may have been emptied or given
        // another unit since "fxwatch". A watch id of 0 means none.
        FxSlot* slot = fxSlot(fxWatch);
        if (slot && slot->unit >= 0) {
            const FxUnit& unit = fxUnits[size_t(slot->unit)];
            std::string values;
            int count = 0;
            for (size_t i = 0; i < unit.params.size(); ++i) {
                const FxParam& p = unit.params[i];
                if (!(p.flags & 0x8000))
                    continue;
                // A slow swing through the meter's range, each meter on its own phase.
                const float phase = 0.5f + 0.5f * std::sin(0.7f * float(tick) + 1.3f * float(count));
                // The phase runs from 0 to 1, so the value stays between min and max. At tick 0
                // the first meter has phase 0.5: a range of -40 to 0 gives -20.
                const float v = p.min + (p.max - p.min) * phase;
                // Stored as well as sent, so a later "fxparam" listing shows the same reading as
                // the notice.
                slot->values[i] = v;
                values += beFloat(v);
                ++count;
            }
            // The payload is the watched id, a one-byte count, three zero bytes and then the
            // values in parameter order. A unit without meters sends nothing here.
            if (count > 0)
                out.push_back({13, be32(fxWatch) + std::string(1, char(count)) + std::string(3, '\0') + values});
        }
    }
    // Moves between 30 and 89, so it fits in one byte. At tick 9 it is 30 + 63 % 60 = 33.
    fxLoad = 30 + (tick * 7) % 60;
    out.push_back({16, be32(0) + be32(0) + std::string(1, char(fxLoad)) + std::string(1, char(fxLoad / 2)) +
                           std::string(1, char(fxLoad / 3)) + std::string(1, '\0')});
    return out;
}

// Returns true when the command belongs here, even if bad arguments made it do nothing, and false
// to leave it to others. Replies go into r.body and r.notices. args is taken by value because
// nextWord consumes it from the front.
bool FakeState::performEffects(const std::string& cmd, std::string args, uint32_t sender, CommandResult& r)
{
    auto notice = [&](int8_t type, std::string payload) { r.notices.push_back(Notice{type, std::move(payload)}); };
    auto chainNotice = [&](int8_t type, uint32_t uid, int bus) {
        notice(type, be32(sender) + be32(uid) + be32s(bus));
    };

    // Recorders: "initrec" applies the set-up; a stream without a server cannot connect.
    if (cmd == "initrec") {
        auto uid = parseUID(nextWord(args));
        FakeItem* it = uid ? item(*uid) : nullptr;
        // An unknown item, or one that is not a recorder, is ignored without a reply. The null
        // test comes first, so *uid is read only when it parsed.
        if (!it || std::find(recorders.begin(), recorders.end(), *uid) == recorders.end())
            return true;
        // count() is asked before operator[], which would otherwise insert an empty "Type" into
        // the item's metadata.
        const bool stream = it->meta.count("Type") && it->meta["Type"] == qxrec::kRecorderTypes[qxrec::kStreamType];
        const bool noServer = !it->meta.count("Server") || it->meta["Server"].empty();
        it->status = stream && noServer ? kRecConnectFailed : kRecReady;
        it->position = 0.0f;
        // Sent for both outcomes, ready or failed, with an empty payload.
        notice(7, std::string());
        return true;
    }

    if (!isFxCommand(cmd))
        return false;
    // A backend takes over all effect commands but not "initrec". It gets the command line put
    // together again, which works because no word of args has been consumed yet.
    if (fxBackend) {
        const std::string line = args.empty() ? cmd : cmd + " " + args;
        return fxBackend(line, sender, r);
    }

    if (cmd == "fxlist") {
        std::string out = "Subtype\tMfg\tName\n";
        for (const FxUnit& u : fxUnits)
            out += u.subtype + "\t" + u.mfg + "\t" + u.name + "\n";
        r.body = framed(out);
    } else if (cmd == "fxslots") {
        auto uid = parseUID(nextWord(args));
        auto bus = parseInt(nextWord(args));
        if (uid && bus && *bus >= 0 && *bus <= 15)
            r.body = fxSlotsReply(*uid, int(*bus));
    } else if (cmd == "fxinsert") {
        auto uid = parseUID(nextWord(args));
        auto slotNo = parseInt(nextWord(args));
        auto bus = parseInt(nextWord(args));
        const std::string subtype = nextWord(args);
        const std::string mfg = nextWord(args);
        if (!uid || !slotNo || !bus || *slotNo < 0 || *slotNo > 7 || *bus < 0 || *bus > 15)
            return true;
        FxChain& chain = fxChain(*uid, int(*bus));
        FxSlot& slot = chain.slotList[size_t(*slotNo)];
        const FxUnit* current = slot.unit >= 0 ? &fxUnits[size_t(slot.unit)] : nullptr;
        // Inserting the unit that is already there keeps its values, bypass and revision; only the
        // notice is sent.
        if (!(current && current->subtype == subtype && current->mfg == mfg)) {
            // The slot is emptied before the search, so a subtype and maker that match no unit, or
            // are left out, clear it.
            slot.unit = -1;
            slot.bypass = false;
            slot.values.clear();
            ++slot.rev;
            for (size_t u = 0; u < fxUnits.size(); ++u)
                if (fxUnits[u].subtype == subtype && fxUnits[u].mfg == mfg) {
                    slot.unit = int(u);
                    for (const FxParam& p : fxUnits[u].params)
                        slot.values.push_back(p.value);
                }
        }
        chainNotice(14, chain.uid, int(*bus));
    } else if (cmd == "fxbypass" || cmd == "fxparam" || cmd == "fxpreset" || cmd == "fxvalstr") {
        auto aid = parseUID(nextWord(args));
        FxChain* chain = nullptr;
        // The chain must already exist, made by an earlier "fxslots", "fxinsert", "fxcue" or
        // "config". Otherwise the command is ignored.
        FxSlot* slot = aid ? fxSlot(*aid, &chain) : nullptr;
        if (!slot)
            return true;
        const int bus = int((*aid >> 20) & 0xF);
        const FxUnit* unit = slot->unit >= 0 ? &fxUnits[size_t(slot->unit)] : nullptr;
        const std::string a = nextWord(args);
        const std::string b = nextWord(args);
        if (cmd == "fxbypass") {
            // Takes effect only with a unit loaded and a number given, but the notice below goes
            // out either way.
            if (unit && parseInt(a))
                slot->bypass = *parseInt(a) != 0;
            chainNotice(14, chain->uid, bus);
        } else if (cmd == "fxparam" && a.empty()) {
            r.body = fxParamReply(*slot);
        } else if (cmd == "fxparam") {
            auto id = parseInt(a);
            auto value = parseFloat(b);
            if (!unit || !id || !value)
                return true;
            for (size_t i = 0; i < unit->params.size(); ++i)
                if (unit->params[i].id == *id)
                    slot->values[i] = *value;
            // The revision rises and the notice is sent even when no parameter has the given id.
            ++slot->rev;
            chainNotice(14, chain->uid, bus);
        } else if (cmd == "fxpreset" && a.empty()) {
            std::string out = "Number\tName\n";
            if (unit)
                for (size_t k = 0; k < unit->presets.size(); ++k)
                    out += std::to_string(k) + "\t" + unit->presets[k].first + "\n";
            r.body = framed(out);
        } else if (cmd == "fxpreset") {
            auto k = parseInt(a);
            if (!unit || !k)
                return true;
            // A preset replaces the whole value list, so it needs one value per parameter in the
            // same order. A number outside the list changes no value but still raises the
            // revision.
            if (*k >= 0 && size_t(*k) < unit->presets.size())
                slot->values = unit->presets[size_t(*k)].second;
            ++slot->rev;
            chainNotice(14, chain->uid, bus);
        } else { // fxvalstr A  ID: the blanks between are one separator
            auto id = parseInt(a);
            if (!unit || !id)
                return true;
            std::string out;
            // For the demo dynamics unit, id 2 gives "Hard", "Medium" and "Soft". A parameter
            // without value strings gives an empty body.
            for (const FxParam& p : unit->params)
                if (p.id == *id)
                    for (const std::string& s : p.valueStrings)
                        out += s + "\n";
            r.body = framed(out);
        }
    } else if (cmd == "fxcue") {
        const std::string u = nextWord(args);
        if (u.empty()) {
            // "fxcue" without a uid switches the cue off and reports it with a zero uid and bus.
            fxCue = {0, -1};
            notice(15, be32(sender) + be32(0) + be32(0));
            return true;
        }
        auto uid = parseUID(u);
        auto bus = parseInt(nextWord(args));
        if (!uid || !bus || *bus < 0 || *bus > 15)
            return true;
        FxChain& chain = fxChain(*uid, int(*bus));
        fxCue = {*uid & kAidMask, int(*bus)};
        chainNotice(15, chain.uid, int(*bus));
    } else if (cmd == "fxwatch") {
        auto aid = parseUID(nextWord(args));
        // A missing or unreadable id stops the watch. The slot need not exist yet, as effectsTick
        // looks it up each time.
        fxWatch = aid ? *aid : 0;
        fxWatchSender = sender;
    } else if (cmd == "fxls") {
        std::string out = fxDirectory + "\n";
        for (auto& [name, content] : fxFiles)
            out += name + "\n";
        // The added newline is the one framed() removes, so the last row keeps its own.
        r.body = framed(out + "\n");
    } else if (cmd == "fxsave") {
        auto uid = parseUID(nextWord(args));
        // After the uid is taken off, the rest of args is the file name, blanks included.
        if (!uid || !safeName(args)) {
            r.body = "error: the name must be a file of the effect directory";
            return true;
        }
        // A chain file: one line per filled slot, "bus slot unit-index bypass value...".
        std::string content;
        for (auto& [key, chain] : fxChains) {
            // Only the owner part is compared, so the chains of this uid on all its buses go into
            // one file.
            if (key.first != (*uid & kAidMask))
                continue;
            for (size_t s = 0; s < 8; ++s) {
                const FxSlot& slot = chain.slotList[s];
                if (slot.unit < 0)
                    continue;
                content += std::to_string(key.second) + " " + std::to_string(s) + " " + std::to_string(slot.unit) +
                           " " + (slot.bypass ? "1" : "0");
                for (float v : slot.values)
                    content += " " + formatFloat(v);
                content += "\n";
            }
        }
        fxFiles[args] = content;
    } else if (cmd == "lastuid") {
        // Selects the owner that "config" loads into, so it has to be sent first. An unreadable
        // uid leaves the previous choice in place.
        if (auto uid = parseUID(nextWord(args)))
            fxLastUid = *uid;
    } else if (cmd == "config") {
        std::string name = args;
        // The name may come with or without the directory in front. What is left must hold no "/",
        // so the directory text has to include its closing slash.
        if (name.compare(0, fxDirectory.size(), fxDirectory) == 0)
            name = name.substr(fxDirectory.size());
        auto file = fxFiles.find(name);
        if (!safeName(name) || file == fxFiles.end() || !fxLastUid) {
            r.body = "error: the name must be a file of the effect directory";
            return true;
        }
        // Collects the buses that were cleared or filled, so each gets a single notice at the end.
        std::map<int, bool> buses;
        for (auto& [key, chain] : fxChains)
            if (key.first == (fxLastUid & kAidMask))
                for (FxSlot& slot : chain.slotList) {
                    // All slots of the owner's chains are emptied before the file is read, so a
                    // slot the file does not mention ends up empty. The revision carries on from
                    // the old one and does not restart.
                    slot = FxSlot{slot.rev + 1, -1, false, {}};
                    buses[key.second] = true;
                }
        std::string rest = file->second;
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            std::string line = rest.substr(0, end);
            // A last line without a newline is still read, and the loop then ends.
            rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
            auto bus = parseInt(nextWord(line));
            auto s = parseInt(nextWord(line));
            auto unit = parseInt(nextWord(line));
            auto bypass = parseInt(nextWord(line));
            // A line with a missing number, a slot outside 0 to 7 or an unknown unit index is
            // skipped, and the remaining lines still load.
            if (!bus || !s || !unit || !bypass || *s < 0 || *s > 7 || *unit < 0 || size_t(*unit) >= fxUnits.size())
                continue;
            FxSlot& slot = fxChain(fxLastUid, int(*bus)).slotList[size_t(*s)];
            slot.unit = int(*unit);
            slot.bypass = *bypass != 0;
            slot.values.clear();
            // Reads as many values as the unit has parameters and fills missing ones with the
            // starting value, so the values match the parameters even for a short line.
            for (const FxParam& p : fxUnits[size_t(*unit)].params) {
                auto v = parseFloat(nextWord(line));
                slot.values.push_back(v ? *v : p.value);
            }
            buses[int(*bus)] = true;
        }
        // Notices are added after the whole file is applied, so they announce finished chains.
        for (auto& [bus, on] : buses)
            chainNotice(14, fxChain(fxLastUid, bus).uid, bus);
    }
    return true;
}

void FakeState::fxDemo()
{
    using P = FxParam;
    FxUnit dyn{"dyn1", "QxDm", "Demo Dynamics", {}, {}};
    dyn.params = {
        P{0, "Threshold", -12, -60, 0, -12, 13, 0, 0, "", {}},
        P{1, "Ratio", 4, 1, 20, 4, 25, 0, 0, "", {}},
        P{2, "Knee", 1, 0, 2, 1, 1, 0, 0, "", {"Hard", "Medium", "Soft"}},
        P{3, "Auto Gain", 1, 0, 1, 1, 2, 0, 0, "", {}},
        P{4, "Attack", 10, 0.1f, 100, 10, 24, 1, 0x100000, "", {}},
        P{5, "Release", 200, 10, 2000, 200, 24, 1, 0x100000, "", {}},
        P{6, "Gain Reduction", 0, -40, 0, 0, 13, 0, 0x8000, "", {}},
        P{7, "Output Level", -20, -60, 6, -20, 13, 0, 0x8000, "", {}},
        P{8, "Character", 3, 0, 10, 3, 26, 2, 0x100000, "grit", {}},
        P{9, "Side Chain", 120, 20, 500, 120, 8, 2, 0x100000, "", {}},
    };
    // Values go by position: "Gentle" sets Threshold to -18, Ratio to 2 and so on. The seventh and
    // eighth belong to the two meters, which the ticks overwrite while the slot is watched.
    dyn.presets = {{"Gentle", {-18, 2, 2, 1, 30, 400, 0, -20, 1, 80}},
                   {"Broadcast", {-12, 4, 1, 1, 10, 200, 0, -20, 3, 120}},
                   {"Brickwall", {-3, 20, 0, 0, 0.1f, 50, 0, -20, 8, 200}}};
    FxUnit eq{"eq3b", "QxDm", "Demo Three-Band EQ", {}, {}};
    eq.params = {P{0, "Low", 0, -12, 12, 0, 13, 0, 0, "", {}}, P{1, "Mid", 0, -12, 12, 0, 13, 0, 0, "", {}},
                 P{2, "High", 0, -12, 12, 0, 13, 0, 0, "", {}},
                 P{3, "Crossover", 1000, 200, 5000, 1000, 8, 0, 0, "", {}}};
    eq.presets = {{"Flat", {0, 0, 0, 1000}}, {"Voice", {-3, 2, 1, 1500}}};
    FxUnit meter{"mtr2", "QxDm", "Demo Stereo Meter", {}, {}};
    meter.params = {P{0, "Left", -60, -60, 0, -60, 13, 0, 0x8000, "", {}},
                    P{1, "Right", -60, -60, 0, -60, 13, 0, 0x8000, "", {}},
                    P{2, "Hold", 0, 0, 1, 0, 2, 0, 0, "", {}}};
    // Slots and chain files refer to units by their index here: 0 dynamics, 1 equalizer, 2 meter.
    // Reordering them would change what the files below load.
    fxUnits = {dyn, eq, meter};
    // The second line, "0 1 1 0 -3 2 1 1500", reads as bus 0, slot 1, unit 1, not bypassed, then
    // Low -3, Mid 2, High 1 and Crossover 1500.
    fxFiles["Morning show.fx"] = "0 0 0 0 -12 4 1 1 10 200 0 -20 3 120\n0 1 1 0 -3 2 1 1500\n";
    fxFiles["Talk.fx"] = "0 0 1 0 -3 2 1 1500\n";
}

} // namespace qxfake
