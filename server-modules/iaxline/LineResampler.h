#pragma once

// The rate and sample-format converter of an IAX line: line samples (G.711, 16-bit little-endian linear or
// float) on one side, the mixer's float channels on the other, resampling between them and, where asked
// for, a playback speed in cents that absorbs the clock drift of a caller. It pulls its input in fixed
// chunks from a source callback on its own input timeline; nothing on the render path allocates.
//
// Two stages, each only where it is needed:
// - The playback speed: libsamplerate's variable-rate converter (callback interface, linear). It runs
//   from the input rate to the lower of the two rates, so that it has as few output frames as it can:
//   it works per output frame, and the caller's 8000 Hz has five and a half times fewer than the mixer's.
// - The rest of the rate change between whole rates: a fixed linear interpolation, on the stage's frames
//   (libsamplerate's output, or the input chunks themselves when there is no playback speed).
// Both interpolate linearly between two neighbouring frames: telephone audio carries nothing above 4 kHz
// for a sinc filter to keep, and the sinc converters cost four times as much per line (see
// bench/README.md).

#include "audio/AudioTypes.h"

#include <cstdint>

struct SRC_STATE_tag;

enum class SampleCoding : uint8_t { Float, Ulaw, Alaw, Slinear };

// Each converter is used by one thread at a time: it keeps to cache lines of its own.
class alignas(kCacheLine) LineResampler {
public:
    // Fills `frames` input frames at the input time into `input` (one buffer per input channel, in the
    // input coding). Returns 0, or non-zero when it could not: the chunk then counts as silence.
    using Source = OSStatus (*)(void* context, int64_t inputTime, uint32_t frames, AudioBufferList* input);
    enum class Speed : uint8_t { Fixed, Variable };

    LineResampler() = default;
    ~LineResampler();
    LineResampler(const LineResampler&) = delete;
    LineResampler& operator=(const LineResampler&) = delete;

    // channelMap: for each output channel, the input channel it takes (null: channel i from input i).
    // A Fixed converter has no playback speed (setPlaybackCents fails).
    bool open(SampleCoding inputCoding, uint32_t inputChannels, double inputRate, SampleCoding outputCoding,
              uint32_t outputChannels, double outputRate, const int32_t* channelMap, uint32_t chunkFrames,
              uint32_t maxOutputFrames, Source source, void* context, Speed speed = Speed::Variable);
    void close();
    bool isOpen() const { return m_block != nullptr; }

    // Renders `frames` output frames into `out` (one buffer per output channel, in the output coding).
    // Returns 0 when the source delivered the audio used, -1 when the latest chunk pulled failed, or when
    // nothing was pulled and the chunk before failed.
    OSStatus render(AudioBufferList* out, uint32_t frames);

    // Ahead of a render, so that fetches from memory overlap other work: prefetchState asks for the
    // converter's own lines and reads nothing; prefetchBuffers reads its pointers (best once the state is
    // in the cache) and asks for the first lines of its buffers.
    void prefetchState() const;
    void prefetchBuffers() const;

    // Speed of playback: +100 cents plays a semitone faster (takes more input per output frame).
    bool setPlaybackCents(float cents);
    float playbackCents() const { return m_cents; }
    int64_t inputTime() const { return m_inputTime; }
    uint32_t chunkFrames() const { return m_chunk; }

private:
    static long srcCallback(void* self, float** data);
    // Pulls the next chunk from the source and decodes it into m_interleavedIn.
    void pullChunk();
    // Puts `frames` frames at the stage rate into `out` (interleaved input channels); returns how many.
    long pullStage(float* out, long frames);
    // The fixed step from the stage rate to the output rate, into `out` (interleaved input channels);
    // returns the frames made, 0 when the stage came short.
    long renderStep(float* out, uint32_t frames);

    SRC_STATE_tag* m_state = nullptr; // the playback speed; null for a Fixed converter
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
    uint32_t m_chunkUsed = 0; // frames of the chunk in m_interleavedIn already taken (Fixed)
    uint32_t m_maxOut = 0;
    int32_t m_map[8] = {};
    int64_t m_inputTime = 0;
    bool m_lastOk = false;
    bool m_pulled = false;
    AudioBufferList* m_input = nullptr; // chunk in the input coding
    const void* m_inputData = nullptr;  // its first buffer
    uint32_t m_inputSize = 0;
    float* m_interleavedIn = nullptr;
    const float* m_chunkData = nullptr; // the latest chunk as float frames: m_interleavedIn, or the input
    float* m_interleavedOut = nullptr;
    void* m_block = nullptr;
    size_t m_blockSize = 0;
    // The fixed step (m_stepOut != 0): output frame k lies at m_stepRem / m_stepOut past stage frame
    // m_stage[0], and each output frame moves m_stepWhole + m_stepFrac / m_stepOut stage frames on.
    // m_stage holds that frame, then the m_stageHeld frames taken beyond it.
    uint32_t m_stepOut = 0; // output rate, whole Hz; 0: no step
    uint32_t m_stepWhole = 0;
    uint32_t m_stepFrac = 0;
    uint32_t m_stepRem = 0;
    uint32_t m_stageHeld = 0;
    uint32_t m_stageSkip = 0; // stage frames to pass over before the next render
    float* m_stage = nullptr;
};

// Bytes one sample of a coding takes.
uint32_t codingBytes(SampleCoding coding);
