/*
 * Gives the chain tests a signal to feed in, one call that pulls audio through a chain, and
 * splitters for the text replies. A test looks up a unit by URI, puts it in a chain built on the
 * sine source, and renders into buffers it owns. Samples depend on absolute sample time, so
 * consecutive renders join smoothly only if the caller advances the time by the frame count. The
 * locale lookup changes process-wide state while it probes, and restores LC_NUMERIC to "C" before
 * it hands over a name.
 */
#pragma once

// A chain on a sine source, with the units of the installed plug-ins found by URI.

#include "server-modules/unithost/AUManager.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace chaintest {

constexpr const char* kAmp = "http://plugin.org.uk/swh-plugins/amp";
constexpr const char* kLeslie = "http://drobilla.net/plugins/mda/Leslie";
constexpr const char* kLimiter = "http://plugin.org.uk/swh-plugins/fastLookaheadLimiter";

struct SineSource {
    float amplitude = 0.25f;
    double rate = 44100;
    int calls = 0;

    // A period is about 100.2 samples at the default rate, so t = 25 gives very nearly the full
    // amplitude, 0.25.
    float at(double t) const { return amplitude * float(std::sin(2 * M_PI * 440.0 * t / rate)); }

    static OSStatus render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp* ts, uint32_t,
                           uint32_t frames, AudioBufferList* abl)
    {
        // The callback receives a renderRecord, not the source itself, so the source is reached
        // through parent.
        auto* self = static_cast<SineSource*>(static_cast<renderRecord*>(ref)->parent);
        ++self->calls;
        for (uint32_t c = 0; c < abl->mNumberBuffers; ++c) {
            float* d = ablChannel(abl, c);
            for (uint32_t i = 0; i < frames; ++i)
                d[i] = self->at(ts->mSampleTime + i);
        }
        return noErr;
    }
};

inline UnitEntry unitFor(const char* uri)
{
    UnitEntry e;
    // A missing unit fails the test without stopping it: ASSERT macros need a void function, so
    // the caller still gets e.
    if (!findUnitByUri(uri, &e))
        ADD_FAILURE() << uri << " is not listed (install swh-lv2 and mda-lv2)";
    return e;
}

// Buffers for one render.
struct Buffers {
    Buffers(uint32_t channels, uint32_t frames)
    {
        list = allocateAudioBufferList(frames, channels, 4, &size);
        for (uint32_t c = 0; c < channels; ++c)
            list->mBuffers[c].mNumberChannels = 1;
    }
    ~Buffers() { freeLockedBlock(list, size); }
    AudioBufferList* list;
    uint32_t size;
};

// Renders the whole chain once at the sample time into b.
inline OSStatus renderChain(AUManager* chain, SineSource* source, Buffers& b, uint32_t frames, double time)
{
    // Index 8 is one past the last slot, 7.
    renderRecord whole{source, &SineSource::render, 8, chain->bus, chain};
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp ts;
    ts.mSampleTime = time;
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    return AUManager::renderAUSlot(&whole, &flags, &ts, chain->bus, frames, b.list);
}

// A closing newline yields one more, empty piece: "a\nb\n" gives "a", "b" and "", and empty text
// gives one empty string.
inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

inline std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = line.find('\t', start);
        out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

// Makes a comma-decimal locale in a temporary folder when the system has none; returns its name or "".
inline std::string commaLocale()
{
    static std::string name = [] {
        for (const char* n : {"de_DE.UTF-8", "fr_FR.UTF-8"})
            if (std::setlocale(LC_NUMERIC, n)) {
                std::setlocale(LC_NUMERIC, "C");
                return std::string(n);
            }
        // mkdtemp writes the final name into this array and the exit handler captures nothing, so
        // it must be writable and static.
        static char dir[] = "/tmp/qxlocaleXXXXXX";
        if (!mkdtemp(dir))
            return std::string();
        std::atexit([] { std::filesystem::remove_all(dir); });
        const std::string cmd =
            std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            return std::string();
        setenv("LOCPATH", dir, 1);
        if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
            return std::string();
        std::setlocale(LC_NUMERIC, "C");
        return std::string("de_DE.UTF-8");
    }();
    return name;
}

} // namespace chaintest
