#pragma once

// The rate and sample-format converter of an IAX line: line samples (G.711, 16-bit little-endian linear or
// float) on one side, the mixer's float channels on the other, variable-rate resampling between them
// (libsamplerate's callback interface) and a playback speed in cents that absorbs the clock drift of a
// caller. It pulls its input in fixed chunks from a source callback on its own input timeline; nothing on
// the render path allocates.
//
// libsamplerate runs from the input rate to the lower of the two rates, with the playback speed. Going up
// (the caller's 8000 Hz to the mixer's rate), a fixed linear interpolation then lifts its output to the
// output rate: the variable-rate converter works per output frame, and at the line rate it has five and a
// half times fewer of them (see bench/README.md).

#include "audio/AudioTypes.h"

#include <cstdint>

struct SRC_STATE_tag;

enum class SampleCoding : uint8_t { Float, Ulaw, Alaw, Slinear };

class LineResampler {
public:
    // Fills `frames` input frames at the input time into `input` (one buffer per input channel, in the
    // input coding). Returns 0, or non-zero when it could not: the chunk then counts as silence.
    using Source = OSStatus (*)(void* context, int64_t inputTime, uint32_t frames, AudioBufferList* input);

    LineResampler() = default;
    ~LineResampler();
    LineResampler(const LineResampler&) = delete;
    LineResampler& operator=(const LineResampler&) = delete;

    // channelMap: for each output channel, the input channel it takes (null: channel i from input i).
    bool open(SampleCoding inputCoding, uint32_t inputChannels, double inputRate, SampleCoding outputCoding,
              uint32_t outputChannels, double outputRate, const int32_t* channelMap, uint32_t chunkFrames,
              uint32_t maxOutputFrames, Source source, void* context);
    void close();
    bool isOpen() const { return m_state != nullptr; }

    // Renders `frames` output frames into `out` (one buffer per output channel, in the output coding).
    // Returns 0 when the source delivered the audio used, -1 when the latest chunk pulled failed, or when
    // nothing was pulled and the chunk before failed.
    OSStatus render(AudioBufferList* out, uint32_t frames);

    // Speed of playback: +100 cents plays a semitone faster (takes more input per output frame).
    bool setPlaybackCents(float cents);
    float playbackCents() const { return m_cents; }
    int64_t inputTime() const { return m_inputTime; }
    uint32_t chunkFrames() const { return m_chunk; }

private:
    static long srcCallback(void* self, float** data);
    // Pulls `frames` frames at the stage rate from libsamplerate into `out` (interleaved input channels);
    // returns how many it got.
    long pullStage(float* out, long frames);
    // The fixed interpolation from the stage rate up to the output rate, into m_interleavedOut.
    long renderUp(uint32_t frames);

    SRC_STATE_tag* m_state = nullptr;
    Source m_source = nullptr;
    void* m_context = nullptr;
    SampleCoding m_inCoding = SampleCoding::Float;
    SampleCoding m_outCoding = SampleCoding::Float;
    uint32_t m_inChannels = 0;
    uint32_t m_outChannels = 0;
    double m_baseRatio = 1.0;
    double m_ratio = 1.0;
    float m_cents = 0;
    uint32_t m_chunk = 0;
    uint32_t m_maxOut = 0;
    int32_t m_map[8] = {};
    int64_t m_inputTime = 0;
    bool m_lastOk = false;
    bool m_pulled = false;
    AudioBufferList* m_input = nullptr; // chunk in the input coding
    uint32_t m_inputSize = 0;
    float* m_interleavedIn = nullptr;
    float* m_interleavedOut = nullptr;
    // The fixed step up (m_upOut > m_upIn): output frame k lies at m_upRem / m_upOut past stage frame
    // m_stage[0]; m_stage holds that frame, then the m_stageHeld frames pulled beyond it.
    uint32_t m_upIn = 0;  // stage rate, whole Hz
    uint32_t m_upOut = 0; // output rate, whole Hz; 0: no step up
    uint32_t m_upRem = 0;
    uint32_t m_stageHeld = 0;
    float* m_stage = nullptr;
    void* m_block = nullptr;
    size_t m_blockSize = 0;
};

// Bytes one sample of a coding takes.
uint32_t codingBytes(SampleCoding coding);
