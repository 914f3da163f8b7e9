#pragma once

// Audio sessions in tests: released when their holder goes, and a tone stored into a session's input as if
// its device had captured it.

#include "audio/AudioSession.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace qxtest {

struct AudioSessionDeleter {
    void operator()(AudioSessionRecord* s) const { releaseAudioSession(s); }
};
using AudioSessionPtr = std::unique_ptr<AudioSessionRecord, AudioSessionDeleter>;

// Stores `seconds` of a tone of `hz` at `amplitude` into a session's input ring, after what it holds: on
// every channel, or on the first only (the others silent).
enum class ToneOn { EveryChannel, FirstChannel };
inline void storeTone(AudioSessionRecord* s, double seconds, double hz, float amplitude, ToneOn on)
{
    const uint32_t channels = s->inputFormat.mChannelsPerFrame;
    const double rate = s->inputFormat.mSampleRate;
    const uint32_t frames = uint32_t(rate * seconds);
    std::vector<std::vector<float>> data(channels, std::vector<float>(frames, 0.0f));
    for (uint32_t c = 0; c < (on == ToneOn::EveryChannel ? channels : std::min(channels, 1u)); ++c)
        for (uint32_t i = 0; i < frames; ++i)
            data[c][i] = amplitude * float(std::sin(2 * M_PI * hz * i / rate));
    std::vector<uint8_t> storage(audioBufferListSize(channels));
    auto* abl = reinterpret_cast<AudioBufferList*>(storage.data());
    abl->mNumberBuffers = channels;
    for (uint32_t c = 0; c < channels; ++c)
        abl->mBuffers[c] = {1, frames * 4, data[c].data()};
    int64_t start = 0, end = 0;
    s->inputRing->GetTimeBounds(start, end);
    s->inputRing->Store(abl, frames, end);
}

} // namespace qxtest
