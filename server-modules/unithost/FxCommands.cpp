/*
 * Serves the text commands by which clients list, edit, cue and watch effect chains, and saves and
 * loads chains as text files. A handler splits its line into words, finds the chain through
 * ChainRef by UID and bus or by an AID that also names a slot, and calls the chain's methods while
 * the reference lives. Changes are then announced to clients with a notice. Loading a file parses
 * all of it before any chain is touched, and can be started by a command or by a task. The
 * handlers can be reached once registerFxCommands has run.
 */
#include "server-modules/unithost/FxCommands.h"

#include "server-modules/host/HostServices.h"
#include "server-modules/host/QxPlayer.h"
#include "server-modules/taskrun/TaskItem.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

// A chain entered by registerChainOwner rather than found through a player. The pointer is only
// borrowed: nothing here deletes the chain, and unregisterChainOwner takes the entry out.
struct OwnedChain {
    uint32_t uid;
    uint8_t bus;
    AUManager* chain;
};
std::mutex g_ownersMutex;
std::vector<OwnedChain> g_owners;

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
        const size_t end = line.find_first_of(" \t", at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // For the last word end is npos; the next search then starts past the text, finds nothing
        // and ends the loop.
        at = end;
    }
    return out;
}

bool parseHex(const std::string& text, uint32_t* out)
{
    if (text.empty() || text.size() > 8)
        return false;
    // The whole text must be digits: "1F" gives 31, while "0x1F" stops at the "x" and is refused.
    // A refused text may still have changed *out, so callers use it only on true.
    auto r = std::from_chars(text.data(), text.data() + text.size(), *out, 16);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool parseUnsigned(const std::string& text, uint32_t* out)
{
    auto r = std::from_chars(text.data(), text.data() + text.size(), *out, 10);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool parseFloat(const std::string& text, float* out)
{
    auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
    // from_chars also reads "inf" and "nan"; the isfinite test refuses them.
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(*out);
}

// A chain and the UID its notices name. Holds the locks that keep the chain alive until it goes.
class ChainRef {
public:
    ChainRef(uint32_t uid, uint8_t bus, bool byAid)
    {
        // An AID is a UID with the bus in bits 20 to 23 and the slot in bits 24 to 27. The mask
        // leaves those eight bits out of the comparison, so AID 12345678 finds the owner with UID
        // 10045678.
        const uint32_t mask = byAid ? 0xF00FFFFFu : 0xFFFFFFFFu;
        {
            std::lock_guard<std::mutex> g(g_ownersMutex);
            for (const OwnedChain& o : g_owners) {
                // Registered owners are searched before the players, and the first match wins, so
                // an entry here hides a player chain of the same UID and bus.
                if ((o.uid & mask) == (uid & mask) && o.bus == bus) {
                    m_chain = o.chain;
                    m_uid = o.uid;
                    return;
                }
            }
        }
        if ((uid >> 28) == 8) {
            // Player form: the low 8 bits are the player number.
            const int n = int(uid & 0xFF);
            // 80000003 names player 3. The lock is noted as soon as it is taken, so the destructor
            // releases it even if the player or its chain is missing. This form does not go on to
            // search the play list.
            if (n < kMaxPlayers && pLocks[n].readLock(true)) {
                m_playerLock = n;
                if (pList[n] && (m_chain = pList[n]->getAUManager(bus)))
                    m_uid = uid;
            }
            return;
        }
        // The list lock stays held after the loop, match or not, until the destructor releases it.
        // A player with the right UID but no chain on this bus does not end the search.
        lMutex.readLock(true);
        m_listLocked = true;
        for (QxPlayer* p : PlayList) {
            if (p && (p->UID & mask) == (uid & mask)) {
                if ((m_chain = p->getAUManager(bus))) {
                    m_uid = p->UID;
                    return;
                }
            }
        }
    }
    ~ChainRef()
    {
        if (m_listLocked)
            lMutex.readUnlock();
        if (m_playerLock >= 0)
            pLocks[m_playerLock].readUnlock();
    }
    ChainRef(const ChainRef&) = delete;
    ChainRef& operator=(const ChainRef&) = delete;

    AUManager* chain() const { return m_chain; }
    uint32_t uid() const { return m_uid; }

private:
    AUManager* m_chain = nullptr;
    uint32_t m_uid = 0;
    bool m_listLocked = false;
    int m_playerLock = -1;
};

void chainNotice(uint8_t type, uint32_t uid, uint32_t bus)
{
    // Twelve bytes: the sender as getSenderID returns it, then the UID and the bus, both turned to
    // big-endian order.
    uint8_t payload[12];
    const uint32_t sender = getSenderID();
    const uint32_t u = hostToBig32(uid);
    const uint32_t b = hostToBig32(bus);
    std::memcpy(payload, &sender, 4);
    std::memcpy(payload + 4, &u, 4);
    std::memcpy(payload + 8, &b, 4);
    Notifier.MakeEntry(type, payload, sizeof payload, -1);
}

struct Aid {
    uint32_t aid;
    uint8_t bus;
    uint8_t slot;
};

bool parseAid(const std::string& text, Aid* out)
{
    if (!parseHex(text, &out->aid))
        return false;
    // 12345678 gives bus 3 and slot 2. Four bits allow slots up to 15, so onUnit still has to
    // compare the slot with kChainSlots.
    out->bus = uint8_t((out->aid >> 20) & 0xF);
    out->slot = uint8_t((out->aid >> 24) & 0xF);
    return true;
}

std::string fxDir()
{
    std::string dir = GetMetaData(0, "file_fx_dir");
    // Callers append a file name directly, so the directory gets its closing slash here. An empty
    // result means that none is set.
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir;
}

// Sends an error line: the reply of a refused command.
bool refuseCommand(int socket, const char* line)
{
    my_send(socket, line);
    return false;
}

// The path of a chain file by its name, or "" after the error line where the name is not a file of the
// effect directory.
std::string chainPathOrRefuse(int socket, const std::string& name)
{
    const std::string path = resolveChainName(name);
    if (path.empty())
        refuseCommand(socket, "error: the name must be a file of the effect directory\n");
    return path;
}

bool cmdFxlist(int socket, const std::string&, uint32_t&, uint32_t&)
{
    my_send(socket, "Subtype\tMfg\tName\n");
    char buffer[320];
    DumpAUList(socket, buffer, sizeof buffer);
    return true;
}

// Runs a command on the chain that a UID and a bus number (0 to 15) name: step(chain, the UID its notices
// name, bus) with the chain held while it runs. False (the error reply) where either word is malformed or
// no such chain is found, else what step returns.
template <typename Step> bool onChain(const std::string& uidWord, const std::string& busWord, Step step)
{
    uint32_t uid, bus;
    if (!parseHex(uidWord, &uid) || !parseUnsigned(busWord, &bus) || bus > 15)
        return false;
    ChainRef ref(uid, uint8_t(bus), false);
    if (!ref.chain())
        return false;
    return step(*ref.chain(), ref.uid(), bus);
}

// What a command on one unit did: refused it (the error reply), did it (replied, or nothing to tell), or
// changed the chain (its clients are told).
enum class UnitOutcome { Refused, Done, Changed };

UnitOutcome replyDone(int socket, const std::string& text)
{
    my_send(socket, text);
    return UnitOutcome::Done;
}

// Runs a command that names one unit by the AID in its second word, for a line of one of the word counts
// given: step(chain, AID) with the unit's chain held while it runs; the chain's change notice follows a
// change. False (the error reply) where the count or the AID is wrong, no chain holds that AID or its slot
// lies outside the chain, or step refuses.
template <typename Step>
bool onUnit(const std::vector<std::string>& w, std::initializer_list<size_t> counts, Step step)
{
    Aid a;
    // The count is tested first, so that w[1] exists when the AID is read.
    if (std::find(counts.begin(), counts.end(), w.size()) == counts.end() || !parseAid(w[1], &a))
        return false;
    ChainRef ref(a.aid, a.bus, true);
    if (!ref.chain() || a.slot >= kChainSlots)
        return false;
    const UnitOutcome outcome = step(*ref.chain(), a);
    if (outcome == UnitOutcome::Changed)
        chainNotice(14, ref.uid(), a.bus);
    return outcome != UnitOutcome::Refused;
}

bool cmdFxslots(int socket, const std::string& line, uint32_t&, uint32_t&)
{
    const auto w = words(line);
    return w.size() == 3 && onChain(w[1], w[2], [&](AUManager& chain, uint32_t, uint32_t) {
               const bool cue = cueInsertPtr.load() == &chain;
               my_send(socket, std::string("cue=") + (cue ? "1" : "0") +
                                   "\nSlot\tRev\tBypass\tSubtype\tMfg\tName\n" + chain.list());
               return true;
           });
}

bool cmdFxinsert(int socket, const std::string& line, uint32_t&, uint32_t&)
{
    const auto w = words(line);
    uint32_t slot;
    // Four words (command, UID, slot, bus) empty the slot; six add the subtype and manufacturer
    // codes of the unit to put in.
    if ((w.size() != 4 && w.size() != 6) || !parseUnsigned(w[2], &slot))
        return false;
    return onChain(w[1], w[3], [&](AUManager& chain, uint32_t uid, uint32_t bus) {
        // Tested before the cast to eight bits, which would turn slot 256 into slot 0.
        if (slot >= kChainSlots)
            return false;
        const uint8_t r = w.size() == 6 ? chain.insert(uint8_t(slot), w[4].c_str(), w[5].c_str())
                                        : chain.insert(uint8_t(slot), nullptr, nullptr);
        // Sent for a failed insert too, because the slot has been emptied by then and clients must
        // see that.
        chainNotice(14, uid, bus);
        if (r == kInsertFailed)
            my_send(socket, "failed\n");
        return r != kInsertFailed;
    });
}

bool cmdFxbypass(int, const std::string& line, uint32_t&, uint32_t&)
{
    const auto w = words(line);
    return onUnit(w, {3}, [&](AUManager& chain, const Aid& a) {
        uint32_t value;
        if (!parseUnsigned(w[2], &value))
            return UnitOutcome::Refused;
        chain.bypass(a.slot, value ? 1 : 0);
        return UnitOutcome::Changed;
    });
}

bool cmdFxcue(int, const std::string& line, uint32_t&, uint32_t&)
{
    const auto w = words(line);
    if (w.size() == 1) {
        // The command alone switches the cue off and resets its position and offset; the notice
        // then carries UID 0 and bus 0.
        cueInsertPtr.store(nullptr);
        cueInsertTime.store(0);
        cueIOOffset.store(0);
        chainNotice(15, 0, 0);
        return true;
    }
    return w.size() == 3 && onChain(w[1], w[2], [](AUManager& chain, uint32_t uid, uint32_t bus) {
               cueInsertPtr.store(&chain);
               chainNotice(15, uid, bus);
               return true;
           });
}

bool cmdFxparam(int socket, const std::string& line, uint32_t&, uint32_t&)
{
    const auto w = words(line);
    return onUnit(w, {2, 4}, [&](AUManager& chain, const Aid& a) {
        // Two words list the parameters and send no notice; four set one. The chain holds the
        // value to the parameter's range, so the stored value can differ from the one sent.
        if (w.size() == 2)
            return replyDone(socket, "ID\tName\tValue\tMin\tMax\tDefault\tUnit\tClump\tFlags\tUnitName\n" +
                                         chain.dumpParam(a.slot));
        uint32_t id;
        float value;
        if (!parseUnsigned(w[2], &id) || !parseFloat(w[3], &value))
            return UnitOutcome::Refused;
        chain.setParam(a.slot, id, value);
        return UnitOutcome::Changed;
    });
}

bool cmdFxpreset(int socket, const std::string& line, uint32_t&, uint32_t&)
{
    const auto w = words(line);
    return onUnit(w, {2, 3}, [&](AUManager& chain, const Aid& a) {
        if (w.size() == 2)
            return replyDone(socket, "Number\tName\n" + chain.presets(a.slot));
        uint32_t index;
        // A larger index would not fit the int that load takes.
        if (!parseUnsigned(w[2], &index) || index > 0x7FFFFFFF)
            return UnitOutcome::Refused;
        chain.load(a.slot, int(index));
        return UnitOutcome::Changed;
    });
}

bool cmdFxvalstr(int socket, const std::string& line, uint32_t&, uint32_t&)
{
    const auto w = words(line);
    return onUnit(w, {3}, [&](AUManager& chain, const Aid& a) {
        uint32_t id;
        if (!parseUnsigned(w[2], &id))
            return UnitOutcome::Refused;
        return replyDone(socket, chain.getParamStrings(a.slot, id));
    });
}

bool cmdFxwatch(int socket, const std::string& line, uint32_t&, uint32_t&)
{
    const auto w = words(line);
    // The socket's earlier watch ends first, whatever follows: the command alone just stops
    // watching, and a line that is then refused does not bring the old watch back.
    fxWatchObject.cancelSocket(socket);
    if (w.size() == 1)
        return true;
    return onUnit(w, {2}, [&](AUManager& chain, const Aid& a) {
        return chain.setListen(a.slot, socket, a.aid) ? UnitOutcome::Done : UnitOutcome::Refused;
    });
}

bool cmdFxls(int socket, const std::string&, uint32_t&, uint32_t&)
{
    const std::string dir = fxDir();
    if (dir.empty())
        return refuseCommand(socket, "error: no effect directory\n");
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // The reply has one name per line, so a name with a line break cannot be listed. Names
            // that start with a dot are left out, "." and ".." among them.
            if (name.empty() || name[0] == '.' || name.find('\n') != std::string::npos)
                continue;
            struct stat st;
            // stat follows links, so a link to a regular file is listed and a subdirectory is not.
            if (::stat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string reply = dir + "\n";
    for (const std::string& n : names)
        reply += n + "\n";
    reply += "\n";
    my_send(socket, reply);
    return true;
}

bool cmdFxsave(int socket, const std::string& line, uint32_t&, uint32_t&)
{
    const auto w = words(line);
    uint32_t uid;
    if (w.size() != 3 || !parseHex(w[1], &uid))
        return refuseCommand(socket, "error: fxsave UID name\n");
    const std::string path = chainPathOrRefuse(socket, w[2]);
    if (path.empty())
        return false;
    if (!saveChainFile(uid, path))
        return refuseCommand(socket, "error: the chain file could not be written\n");
    return true;
}

bool cmdConfig(int socket, const std::string& line, uint32_t& uid, uint32_t&)
{
    // The name is the rest of the line, so it may contain spaces. Without an argument the inner
    // search gives npos, the outer one then finds nothing, and the empty name is refused below.
    const size_t start = line.find_first_not_of(" \t", line.find_first_of(" \t"));
    std::string name = start == std::string::npos ? std::string() : line.substr(start);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    // The editor sends the directory it was given by "fxls" in front of the name.
    const std::string dir = fxDir();
    // The directory has to come off before the name is resolved, since resolveChainName refuses
    // any slash: with "/fx/" set, "/fx/lead 1" becomes "lead 1".
    if (!dir.empty() && name.compare(0, dir.size(), dir) == 0)
        name = name.substr(dir.size());
    const std::string path = chainPathOrRefuse(socket, name);
    if (path.empty())
        return false;
    if (!loadChainFile(uid, path))
        return refuseCommand(socket, "error: the chain file could not be read\n");
    return true;
}

} // namespace

void registerFxCommands()
{
    registerCommand("fxlist", cmdFxlist);
    registerCommand("fxslots", cmdFxslots);
    registerCommand("fxinsert", cmdFxinsert);
    registerCommand("fxbypass", cmdFxbypass);
    registerCommand("fxcue", cmdFxcue);
    registerCommand("fxparam", cmdFxparam);
    registerCommand("fxpreset", cmdFxpreset);
    registerCommand("fxvalstr", cmdFxvalstr);
    registerCommand("fxwatch", cmdFxwatch);
    registerCommand("fxls", cmdFxls);
    registerCommand("fxsave", cmdFxsave);
    registerCommand("config", cmdConfig);
}

void registerChainOwner(uint32_t uid, uint8_t bus, AUManager* chain)
{
    std::lock_guard<std::mutex> g(g_ownersMutex);
    g_owners.push_back({uid, bus, chain});
}

void unregisterChainOwner(AUManager* chain)
{
    std::lock_guard<std::mutex> g(g_ownersMutex);
    // Removes all entries of the chain, so one registered under several buses needs a single call.
    g_owners.erase(std::remove_if(g_owners.begin(), g_owners.end(),
                                  [chain](const OwnedChain& o) { return o.chain == chain; }),
                   g_owners.end());
}

std::string resolveChainName(const std::string& name)
{
    const std::string dir = fxDir();
    // Without slashes the result names an entry directly in the effect directory. A NUL would end
    // the path early in C calls, and ".." is refused anywhere, so "a..b" fails too.
    if (dir.empty() || name.empty() || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos || name.find('\0') != std::string::npos ||
        name.find('\n') != std::string::npos)
        return {};
    return dir + name;
}

// Chain file: text lines, "#" comments.
//   qxfx 1
//   slot <bus> <slot> <URI>
//   param <bus> <slot> <parameter ID> <value>
//   bypass <bus> <slot> <0|1>
bool saveChainFile(uint32_t uid, const std::string& path)
{
    std::ostringstream out;
    out << "qxfx 1\n";
    for (uint8_t bus = 0; bus < 16; ++bus) {
        // Made anew for each bus, so its locks are released before the next bus is looked up. A
        // bus without a chain adds nothing to the file.
        ChainRef ref(uid, bus, false);
        AUManager* chain = ref.chain();
        if (!chain)
            continue;
        // Held while the slots are read directly, so no insert can delete a unit between its
        // "slot" line and its "bypass" line.
        chain->lock.readLock(true);
        for (uint8_t s = 0; s < kChainSlots; ++s) {
            EffectUnit* u = chain->slots[s].au;
            if (!u)
                continue;
            out << "slot " << unsigned(bus) << " " << unsigned(s) << " " << u->uri() << "\n";
            for (const ParamInfo& p : u->parameters()) {
                // A meter is a reading of the unit, not a setting to restore.
                if (!(p.flags & kParamFlag_Meter))
                    out << "param " << unsigned(bus) << " " << unsigned(s) << " " << p.id << " "
                        << cFloat(u->getParameter(p.id)) << "\n";
            }
            out << "bypass " << unsigned(bus) << " " << unsigned(s) << " " << unsigned(chain->slots[s].bypass)
                << "\n";
        }
        chain->lock.readUnlock();
    }
    const std::string tmp = path + ".tmp";
    {
        // The text goes to a temporary file first, and rename then puts it in place of the old
        // file, so a failed write leaves the old chain file as it was. The block closes the stream
        // before the rename.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f)
            return false;
        f << out.str();
        if (!f.flush())
            return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool loadChainText(uint32_t uid, const std::string& text)
{
    struct SlotLine {
        uint8_t bus, slot;
        std::string uri;
    };
    struct ParamLine {
        uint8_t bus, slot;
        uint32_t id;
        float value;
    };
    // Lines are only collected here and applied after the loop, so a text refused for its header
    // changes no chain, and "param" lines may stand before the "slot" line they belong to.
    std::vector<SlotLine> slotLines;
    std::vector<ParamLine> params;
    std::vector<std::tuple<uint8_t, uint8_t, uint8_t>> bypasses;
    std::istringstream in(text);
    std::string line;
    bool header = false;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto w = words(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        uint32_t bus, slot, id, flag;
        float value;
        if (w[0] == "qxfx" && w.size() == 2 && w[1] == "1") {
            header = true;
        } else if (header && w[0] == "slot" && w.size() == 4 && parseUnsigned(w[1], &bus) && bus < 16 &&
                   parseUnsigned(w[2], &slot) && slot < kChainSlots) {
            slotLines.push_back({uint8_t(bus), uint8_t(slot), w[3]});
        } else if (header && w[0] == "param" && w.size() == 5 && parseUnsigned(w[1], &bus) && bus < 16 &&
                   parseUnsigned(w[2], &slot) && slot < kChainSlots && parseUnsigned(w[3], &id) &&
                   parseFloat(w[4], &value)) {
            params.push_back({uint8_t(bus), uint8_t(slot), id, value});
        } else if (header && w[0] == "bypass" && w.size() == 4 && parseUnsigned(w[1], &bus) && bus < 16 &&
                   parseUnsigned(w[2], &slot) && slot < kChainSlots && parseUnsigned(w[3], &flag)) {
            bypasses.emplace_back(uint8_t(bus), uint8_t(slot), uint8_t(flag ? 1 : 0));
        } else {
            // After the header a line that does not parse is logged and skipped, and the rest
            // still loads. Before it, anything but a comment or blank line ends the load.
            ServerLoger.MakeEntry("chain file: line " + istr(number) + " not understood");
            if (!header)
                return false;
        }
    }
    if (!header)
        return false;
    // Every bus the file names is replaced as a whole.
    std::vector<uint8_t> buses;
    // Only "slot" lines count here: a bus that appears just in "param" or "bypass" lines is left
    // alone, and those lines have no effect.
    for (const SlotLine& s : slotLines)
        if (std::find(buses.begin(), buses.end(), s.bus) == buses.end())
            buses.push_back(s.bus);
    for (uint8_t bus : buses) {
        ChainRef ref(uid, bus, false);
        AUManager* chain = ref.chain();
        if (!chain)
            continue;
        for (uint8_t s = 0; s < kChainSlots; ++s) {
            // The first line for a slot wins. A slot without a line is emptied below.
            const auto it = std::find_if(slotLines.begin(), slotLines.end(),
                                         [&](const SlotLine& l) { return l.bus == bus && l.slot == s; });
            UnitEntry entry;
            if (it == slotLines.end()) {
                chain->insert(s, nullptr, nullptr);
            } else if (!findUnitByUri(it->uri, &entry)) {
                ServerLoger.MakeEntry("chain file: " + it->uri + " is not installed");
                chain->insert(s, nullptr, nullptr);
            } else {
                // If the slot already holds this unit, insert keeps it, and parameters the file
                // does not mention keep their present values.
                chain->insert(s, entry.subtype.c_str(), entry.mfg.c_str());
            }
        }
        // Values can only be set once the units are in place. They are applied in file order, so
        // the last line for a parameter wins.
        for (const ParamLine& p : params)
            if (p.bus == bus)
                chain->setParam(p.slot, p.id, p.value);
        for (const auto& [b, s, flag] : bypasses)
            if (b == bus)
                chain->bypass(s, flag);
        chainNotice(14, ref.uid(), bus);
    }
    return true;
}

bool loadChainFile(uint32_t uid, const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        ServerLoger.MakeEntry("chain file " + path + " could not be opened");
        return false;
    }
    std::ostringstream text;
    text << f.rdbuf();
    // The limit is 1048576 bytes, and a file of exactly that size still loads. An empty file
    // passes this test but is refused by loadChainText for its missing header.
    if (text.str().size() > (1u << 20)) {
        ServerLoger.MakeEntry("chain file " + path + " is too large");
        return false;
    }
    return loadChainText(uid, text.str());
}

// A task procedure: the task's name is the chain file's name and its UID selects the chains. There
// is no client to answer, so a refused name is logged and the result of the load is dropped.
void fxLoadConfigFromTask(TaskItem* task)
{
    const std::string path = resolveChainName(task->name);
    if (path.empty()) {
        ServerLoger.MakeEntry("chain file name " + task->name + " refused");
        return;
    }
    loadChainFile(task->UID, path);
}
