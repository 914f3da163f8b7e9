/*
 * Runs fx commands on real effect chains, fed by a generated tone instead of players. A command
 * line first passes through prepare, which makes the chain it names, and then goes to the chain
 * host, whose text becomes the reply. On each tick the same chains render about half a second of
 * tone, the watches are polled, and the notices are collected together with a made-up load report.
 * Commands and ticks share one Lv2Host, which owns the chains, the tone, the audio buffers and a
 * directory for effect files.
 */
#include "tests/fakeserver/FakeLv2.h"

#include "server-modules/host/TestHost.h"
#include "tests/fakeserver/FakeText.h"
#include "server-modules/unithost/AUManager.h"
#include "server-modules/unithost/FxCommands.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <unistd.h>

namespace qxfake {

namespace {

constexpr uint32_t kFrames = 512;
constexpr double kRate = 44100;

// A 440 Hz tone at a level that swings slowly, so that dynamics units have something to show.
struct ToneSource {
    double phase = 0;
    float level = 0.3f;
    static OSStatus render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                           AudioBufferList* abl)
    {
        // The reference is a renderRecord whose parent is the tone. Each channel starts from the
        // same phase, so all of them carry the same wave.
        auto* self = static_cast<ToneSource*>(static_cast<renderRecord*>(ref)->parent);
        for (uint32_t c = 0; c < abl->mNumberBuffers; ++c) {
            float* d = ablChannel(abl, c);
            double p = self->phase;
            for (uint32_t i = 0; i < frames; ++i, p += 2 * M_PI * 440.0 / kRate)
                d[i] = self->level * float(std::sin(p));
        }
        // Advanced once per call, not once per channel, so the next buffer goes on where this one
        // ended. The wrap at 2 pi keeps the phase from growing without end.
        self->phase = std::fmod(self->phase + frames * 2 * M_PI * 440.0 / kRate, 2 * M_PI);
        return noErr;
    }
};

struct Lv2Host {
    TestHost host;
    ToneSource source;
    std::map<std::pair<uint32_t, int>, std::unique_ptr<AUManager>> chains;
    AudioBufferList* buffers = nullptr;
    uint32_t bufferSize = 0;
    std::string dir;

    Lv2Host()
    {
        registerFxCommands();
        // The process id keeps two running programs out of each other's directory; the destructor
        // removes it.
        dir = (std::filesystem::temp_directory_path() / ("qxfakeserver-fx-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        SetMetaData(0, "file_fx_dir", dir);
        buffers = allocateAudioBufferList(kFrames, 2, 4, &bufferSize);
        for (uint32_t c = 0; c < 2; ++c)
            buffers->mBuffers[c].mNumberChannels = 1;
    }
    ~Lv2Host()
    {
        // The chains were registered by plain pointer, so they are unregistered before they are
        // destroyed.
        for (auto& [key, chain] : chains)
            unregisterChainOwner(chain.get());
        chains.clear();
        freeLockedBlock(buffers, bufferSize);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void ensure(uint32_t uid, int bus)
    {
        if (bus < 0 || bus > 15)
            return;
        // The mask clears bits 20 to 27, so an id with a bus number in it shares the entry of the
        // plain id: 0x10300005 and 0x10000005 both give 0x10000005. A new entry is null, which is
        // how a missing chain shows.
        auto& chain = chains[{uid & 0xF00FFFFF, bus}];
        if (chain)
            return;
        chain = std::make_unique<AUManager>(&source, uint8_t(bus), &ToneSource::render, floatFormat(kRate, 2), kFrames);
        registerChainOwner(uid, uint8_t(bus), chain.get());
    }

    // Makes the chain a command names before the chain host looks for it.
    void prepare(const std::string& line)
    {
        std::vector<std::string> w;
        std::string rest = line;
        for (std::string word; !(word = nextWordOf(rest)).empty();)
            w.push_back(word);
        if (w.size() < 2)
            return;
        auto id = parseUID(w[1]);
        if (!id)
            return;
        auto number = [&](size_t i) { return i < w.size() ? parseInt(w[i]) : std::nullopt; };
        // Where the bus stands depends on the command: the third word here, the fourth for
        // "fxinsert". A missing or unreadable number makes no chain.
        if (w[0] == "fxslots" || w[0] == "fxcue") {
            if (auto b = number(2))
                ensure(*id, int(*b));
        } else if (w[0] == "fxinsert") {
            if (auto b = number(3))
                ensure(*id, int(*b));
        } else if (w[0] == "fxbypass" || w[0] == "fxparam" || w[0] == "fxpreset" || w[0] == "fxvalstr" ||
                   w[0] == "fxwatch") {
            // These commands carry the bus in bits 20 to 23 of the id: 0x10300005 means bus 3.
            ensure(*id, int((*id >> 20) & 0xF));
        }
    }

    static std::string nextWordOf(std::string& rest)
    {
        const size_t start = rest.find_first_not_of(" \t");
        if (start == std::string::npos) {
            rest.clear();
            return {};
        }
        const size_t end = rest.find_first_of(" \t", start);
        std::string word = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        rest = end == std::string::npos ? std::string() : rest.substr(end);
        return word;
    }

    static std::vector<Notice> take()
    {
        std::vector<Notice> out;
        for (const NoticeRecord& n : Notifier.take())
            out.push_back({int8_t(n.type), std::string(n.payload.begin(), n.payload.end())});
        return out;
    }

    std::vector<Notice> tick(unsigned count)
    {
        // Half a second of audio through every chain, the level swinging so that the meters move.
        source.level = 0.05f + 0.3f * float(0.5 + 0.5 * std::sin(0.9 * count));
        for (auto& [key, chain] : chains) {
            renderRecord whole{&source, &ToneSource::render, 8, chain->bus, chain.get()};
            // 44100 / 2 / 512 is 43.07, cut to 43 buffers or 22016 frames, while the sample time
            // moves on by 22050 with each tick.
            for (int i = 0; i < int(kRate / 2 / kFrames); ++i) {
                AudioUnitRenderActionFlags flags = 0;
                AudioTimeStamp ts;
                ts.mSampleTime = double(count) * kRate / 2 + i * kFrames;
                ts.mFlags = kAudioTimeStampSampleTimeValid;
                AUManager::renderAUSlot(&whole, &flags, &ts, chain->bus, kFrames, buffers);
            }
        }
        // Polled after the rendering, so that the watches see this tick's audio.
        fxWatchObject.poll();
        std::vector<Notice> out = take();
        // Runs from 20 to 69: a count of 4 gives 20 + 52 % 50 = 22.
        const char load = char(20 + (count * 13) % 50);
        out.push_back({16, be32(0) + be32(0) + std::string(1, load) + std::string(1, load) + std::string(2, '\0')});
        return out;
    }
};

} // namespace

void useLv2ChainHost(FakeState& state)
{
    // Both closures hold this pointer, so the host lives until the last of them is gone.
    auto host = std::make_shared<Lv2Host>();
    state.fxBackend = [host](const std::string& line, uint32_t sender, CommandResult& r) {
        host->prepare(line);
        r.body = host->host.command(line, sender);
        // Taken right after the command, so that its notices leave with it and do not wait for the
        // next tick.
        std::vector<Notice> n = Lv2Host::take();
        r.notices.insert(r.notices.end(), n.begin(), n.end());
        return true;
    };
    state.fxTick = [host](unsigned tick) { return host->tick(tick); };
}

} // namespace qxfake
