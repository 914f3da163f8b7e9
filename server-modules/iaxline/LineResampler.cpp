/*
 * Converts one line's audio between sample codings, channel counts and rates. open picks the
 * stages and allocates the buffers; render then drives the work through renderStep or pullStage,
 * which get their input from pullChunk, directly or from inside libsamplerate. Between decoding
 * and encoding, audio is interleaved float with the input's channel count, and the channel map is
 * applied last. Unused chunk frames, stage frames and the fractional position carry over between
 * renders, so output stays continuous whatever the render sizes. A render before a successful
 * open, or after close, returns -1.
 */
#include "server-modules/iaxline/LineResampler.h"

#include "audio/LockedMemory.h"
#include "iax2/CallConventions.h"
#include "server-modules/iaxline/G711.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <samplerate.h>

uint32_t codingBytes(SampleCoding coding)
{
    switch (coding) {
    case SampleCoding::Ulaw:
    case SampleCoding::Alaw:
        return 1;
    case SampleCoding::Slinear:
        return 2;
    case SampleCoding::Float:
        break;
    }
    return 4;
}

LineResampler::~LineResampler()
{
    close();
}

bool LineResampler::open(SampleCoding inputCoding, uint32_t inputChannels, double inputRate,
                         SampleCoding outputCoding, uint32_t outputChannels, double outputRate,
                         const int32_t* channelMap, uint32_t chunkFrames, uint32_t maxOutputFrames,
                         Source source, void* context, Speed speed)
{
    close();
    // Eight is the length of m_map, which output channels index. An output rate of zero would
    // divide by zero below. As close has already run, a refused open leaves the converter closed,
    // not in its former state.
    if (inputChannels == 0 || inputChannels > 8 || outputChannels == 0 || outputChannels > 8 ||
        inputRate <= 0 || outputRate <= 0 || chunkFrames == 0 || maxOutputFrames == 0 || !source)
        return false;
    m_inCoding = inputCoding;
    m_outCoding = outputCoding;
    m_inChannels = inputChannels;
    m_outChannels = outputChannels;
    m_chunk = chunkFrames;
    m_chunkUsed = chunkFrames; // none pulled yet
    m_maxOut = maxOutputFrames;
    m_source = source;
    m_context = context;
    for (uint32_t i = 0; i < outputChannels; ++i) {
        const int32_t c = channelMap ? channelMap[i] : int32_t(i);
        // Clamping keeps each entry a valid input channel: with two inputs, an entry of 3 takes
        // input 1. Mono input gives 0 for every output, which the direct path in render relies on.
        m_map[i] = std::clamp<int32_t>(c, 0, int32_t(inputChannels) - 1);
    }
    // Which stages: the fixed step needs whole rates; libsamplerate runs for a playback speed, and for a
    // rate change the step cannot make. Going up with a speed, libsamplerate keeps the input rate.
    const bool whole = inputRate == std::floor(inputRate) && outputRate == std::floor(outputRate) &&
                       inputRate <= 4294967295.0 && outputRate <= 4294967295.0;
    // For 8000 to 44100 Hz with a speed, both stages run; for 44100 to 8000 Hz with a speed,
    // libsamplerate does all. Whole rates without a speed use the step alone, even when equal, and
    // a fractional rate needs libsamplerate alone.
    const bool useSrc = speed == Speed::Variable || !whole;
    const bool step = whole && (speed == Speed::Fixed || outputRate > inputRate);
    m_stepOut = step ? uint32_t(outputRate) : 0;
    // Splits the input rate over the output rate into whole and remainder, so positions are exact
    // integers and never drift. 8000 to 44100 Hz gives 0 and 8000; 44100 to 8000 Hz gives 5 and
    // 4100.
    m_stepWhole = step ? uint32_t(inputRate) / m_stepOut : 0;
    m_stepFrac = step ? uint32_t(inputRate) % m_stepOut : 0;
    m_stepRem = 0;
    m_stageHeld = 0;
    m_stageSkip = 0;
    // Where the step makes the rate change, libsamplerate must not make it too, so its ratio
    // starts at 1.
    m_baseRatio = step ? 1.0 : outputRate / inputRate;
    m_ratio = m_baseRatio;
    m_cents = 0;
    m_inputTime = 0;
    m_lastOk = false;
    m_pulled = false;

    m_input = allocateAudioBufferList(chunkFrames, inputChannels, 4, &m_inputSize);
    // The stage frames one render can need: those its output spans, the one before, one taken ahead and
    // those skipped past the last render's end.
    const size_t stageFrames =
        step ? size_t(std::ceil(double(maxOutputFrames) * inputRate / outputRate)) + m_stepWhole + 4 : 0;
    // One block holds three areas in this order: the decoded chunk, the interleaved output and the
    // stage. For 441 output frames from 8000 to 44100 Hz the stage gets 80 + 0 + 4 = 84 frames; a
    // render touches at most 82.
    m_blockSize = (size_t(chunkFrames) + maxOutputFrames + stageFrames) * inputChannels * sizeof(float);
    m_block = allocateLockedBlock(m_blockSize);
    if (!m_input || !m_block) {
        close();
        return false;
    }
    m_inputData = m_input->mBuffers[0].mData;
    m_interleavedIn = static_cast<float*>(m_block);
    m_interleavedOut = m_interleavedIn + size_t(chunkFrames) * inputChannels;
    m_stage = step ? m_interleavedOut + size_t(maxOutputFrames) * inputChannels : nullptr;
    if (m_stage)
        std::fill_n(m_stage, inputChannels, 0.0f); // silence before the first frame
    if (useSrc) {
        int error = 0;
        // libsamplerate keeps this pointer for its callback, so the object must stay at its
        // address while open.
        m_state = src_callback_new(&LineResampler::srcCallback, SRC_LINEAR, int(inputChannels), &error, this);
        if (!m_state) {
            close();
            return false;
        }
    }
    return true;
}

void LineResampler::close()
{
    if (m_state)
        src_delete(m_state);
    m_state = nullptr;
    if (m_input)
        freeLockedBlock(m_input, m_inputSize);
    m_input = nullptr;
    m_inputData = nullptr;
    if (m_block)
        freeLockedBlock(m_block, m_blockSize);
    m_block = nullptr;
    m_interleavedIn = m_interleavedOut = m_stage = nullptr;
}

void LineResampler::pullChunk()
{
    const uint32_t frames = m_chunk;
    AudioBufferList* in = m_input;
    const uint32_t bytes = codingBytes(m_inCoding);
    // Each pull offers the source full buffers again, whatever sizes an earlier call left there.
    for (uint32_t c = 0; c < in->mNumberBuffers; ++c)
        in->mBuffers[c].mDataByteSize = frames * bytes;
    const OSStatus status = m_source(m_context, m_inputTime, frames, in);
    // The timeline moves on even when the source failed, so a lost chunk costs its own duration
    // and later audio keeps its place.
    m_inputTime += frames;
    m_pulled = true;
    m_lastOk = status == noErr;
    const uint32_t channels = m_inChannels;
    float* out = m_interleavedIn;
    m_chunkData = out;
    if (status != noErr) {
        std::memset(out, 0, size_t(frames) * channels * sizeof(float));
        return;
    }
    if (m_inCoding == SampleCoding::Float && channels == 1) {
        // Borrows the source's buffer instead of copying; the pointer holds good only until the
        // next pull overwrites it.
        m_chunkData = static_cast<const float*>(in->mBuffers[0].mData); // already as the stages take it
        return;
    }
    for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t* src = static_cast<const uint8_t*>(in->mBuffers[c].mData);
        switch (m_inCoding) {
        case SampleCoding::Float: {
            const float* f = reinterpret_cast<const float*>(src);
            for (uint32_t i = 0; i < frames; ++i)
                out[i * channels + c] = f[i];
            break;
        }
        case SampleCoding::Ulaw:
            for (uint32_t i = 0; i < frames; ++i)
                out[i * channels + c] = g711::ulawToFloat(src[i]);
            break;
        case SampleCoding::Alaw:
            for (uint32_t i = 0; i < frames; ++i)
                out[i * channels + c] = g711::alawToFloat(src[i]);
            break;
        case SampleCoding::Slinear:
            for (uint32_t i = 0; i < frames; ++i)
                out[i * channels + c] = float(iax2::conventions::readSlinear(src + 2 * i)) / 32768.0f;
            break;
        }
    }
}

// Runs inside src_callback_read. It hands over a full chunk even after a failed pull, as silence,
// because a count of 0 would tell libsamplerate that the input has ended.
long LineResampler::srcCallback(void* selfPointer, float** data)
{
    auto* self = static_cast<LineResampler*>(selfPointer);
    self->pullChunk();
    *data = const_cast<float*>(self->m_chunkData); // libsamplerate only reads it
    return long(self->m_chunk);
}

OSStatus LineResampler::render(AudioBufferList* out, uint32_t frames)
{
    // The buffers were sized for m_maxOut frames, so a larger request is refused before any input
    // is taken.
    if (!m_block || frames > m_maxOut || out->mNumberBuffers < m_outChannels) {
        for (uint32_t c = 0; c < out->mNumberBuffers; ++c)
            std::memset(out->mBuffers[c].mData, 0, size_t(frames) * codingBytes(m_outCoding));
        return -1;
    }
    m_pulled = false;
    const bool before = m_lastOk;
    // Float from one input channel goes straight into the first output buffer; the others copy it.
    const bool direct = m_outCoding == SampleCoding::Float && m_inChannels == 1;
    float* target = direct ? ablChannel(out, 0) : m_interleavedOut;
    const long done = m_stepOut ? renderStep(target, frames) : pullStage(target, long(frames));
    // Frames the stages could not make become float zeros before encoding, so each coding gets its
    // own form of silence.
    for (long i = done; i < long(frames); ++i)
        for (uint32_t c = 0; c < m_inChannels; ++c)
            target[size_t(i) * m_inChannels + c] = 0;
    const uint32_t bytes = codingBytes(m_outCoding);
    for (uint32_t o = 0; o < m_outChannels; ++o) {
        if (direct) {
            out->mBuffers[o].mDataByteSize = frames * bytes;
            if (o > 0)
                std::memcpy(out->mBuffers[o].mData, target, size_t(frames) * sizeof(float));
            continue;
        }
        const uint32_t c = uint32_t(m_map[o]);
        uint8_t* dst = static_cast<uint8_t*>(out->mBuffers[o].mData);
        out->mBuffers[o].mDataByteSize = frames * bytes;
        const float* src = m_interleavedOut + c;
        switch (m_outCoding) {
        case SampleCoding::Float: {
            float* f = reinterpret_cast<float*>(dst);
            for (uint32_t i = 0; i < frames; ++i)
                f[i] = src[size_t(i) * m_inChannels];
            break;
        }
        case SampleCoding::Ulaw:
            for (uint32_t i = 0; i < frames; ++i)
                dst[i] = g711::floatToUlaw(src[size_t(i) * m_inChannels]);
            break;
        case SampleCoding::Alaw:
            for (uint32_t i = 0; i < frames; ++i)
                dst[i] = g711::floatToAlaw(src[size_t(i) * m_inChannels]);
            break;
        case SampleCoding::Slinear:
            for (uint32_t i = 0; i < frames; ++i) {
                // The upper limit is 32767/32768 because 1.0 would scale to 32768, one more than
                // int16_t holds.
                const float s = std::clamp(src[size_t(i) * m_inChannels], -1.0f, 32767.0f / 32768.0f);
                iax2::conventions::writeSlinear(dst + 2 * i, int16_t(std::lrint(s * 32768.0f)));
            }
            break;
        }
    }
    const bool ok = m_pulled ? m_lastOk : before;
    return ok && done == long(frames) ? noErr : -1;
}

long LineResampler::pullStage(float* out, long frames)
{
    const uint32_t channels = m_inChannels;
    long done = 0;
    if (!m_state) {
        // No playback speed: the stage is the input itself.
        while (done < frames) {
            if (m_chunkUsed == m_chunk) {
                pullChunk();
                m_chunkUsed = 0;
            }
            // Takes what the chunk still has, then goes round again: with 160-frame chunks and 100
            // used, a request for 81 takes 60, pulls, and takes 21.
            const long n = std::min(frames - done, long(m_chunk - m_chunkUsed));
            std::memcpy(out + size_t(done) * channels, m_chunkData + size_t(m_chunkUsed) * channels,
                        size_t(n) * channels * sizeof(float));
            m_chunkUsed += uint32_t(n);
            done += n;
        }
        return done;
    }
    while (done < frames) {
        const long n = src_callback_read(m_state, m_ratio, frames - done, out + size_t(done) * channels);
        // Zero means an error or no output; leaving here prevents an endless loop and lets the
        // caller see the short count.
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

long LineResampler::renderStep(float* out, uint32_t frames)
{
    // Without this, frames - 1 below would wrap round to 4294967295.
    if (frames == 0)
        return 0;
    const uint32_t channels = m_inChannels;
    bool full = true;
    // Frames the last render stepped past without taking them: the last of them is the new m_stage[0].
    if (m_stageSkip > 0) {
        // The skipped frames still have to be pulled to advance the input. They land over m_stage,
        // which is free because nothing is held when a skip is set.
        const long got = pullStage(m_stage, long(m_stageSkip));
        if (got < long(m_stageSkip))
            full = false;
        if (got > 0)
            std::memmove(m_stage, m_stage + size_t(got - 1) * channels, channels * sizeof(float));
        else
            std::fill_n(m_stage, channels, 0.0f);
        m_stageSkip = 0;
    }
    // Output frame k lies at (m_stepRem + k * step) / m_stepOut stage frames past m_stage[0]; the last one
    // needs the stage frame after its own.
    const uint64_t step = uint64_t(m_stepWhole) * m_stepOut + m_stepFrac;
    // 8000 to 44100 Hz, 256 frames, m_stepRem 0: 255 * 8000 / 44100 is 46, so 47 frames beyond
    // m_stage[0] are needed. The product is taken in 64 bits because it can outgrow 32.
    const uint32_t need = uint32_t((uint64_t(m_stepRem) + uint64_t(frames - 1) * step) / m_stepOut) + 1;
    if (need > m_stageHeld) {
        const long want = long(need - m_stageHeld);
        float* to = m_stage + size_t(1 + m_stageHeld) * channels;
        const long got = pullStage(to, want);
        if (got < want) {
            // The gap is filled and still counted as held, so the position arithmetic goes on as
            // if the frames had come.
            std::fill(to + size_t(std::max(0L, got)) * channels, to + size_t(want) * channels, 0.0f);
            full = false;
        }
        m_stageHeld = need;
    }
    const float* stage = m_stage;
    const float scale = 1.0f / float(m_stepOut);
    const uint32_t whole = m_stepWhole;
    const uint32_t frac = m_stepFrac;
    const uint32_t den = m_stepOut;
    uint32_t at = 0;
    uint32_t rem = m_stepRem;
    // Both rem and frac are below den, so one subtraction brings rem back into range.
    auto advance = [&] {
        at += whole;
        rem += frac;
        if (rem >= den) {
            rem -= den;
            ++at;
        }
    };
    if (channels == 1) {
        for (uint32_t k = 0; k < frames; ++k, advance()) {
            const float a = stage[at];
            out[k] = a + float(rem) * scale * (stage[at + 1] - a);
        }
    } else {
        for (uint32_t k = 0; k < frames; ++k, advance()) {
            const float f = float(rem) * scale;
            const float* a = stage + size_t(at) * channels;
            for (uint32_t c = 0; c < channels; ++c)
                out[size_t(k) * channels + c] = a[c] + f * (a[channels + c] - a[c]);
        }
    }
    // The next output frame lies past stage frame `at`: keep it and what was taken beyond it, or note how
    // far past the frames taken it lies.
    m_stepRem = rem;
    if (at <= m_stageHeld) {
        m_stageHeld -= at;
        // Continuing the 256-frame example, at ends at 46 and rem at 19400: frame 46 moves to the
        // front and frame 47 stays held, so the next such render pulls only 46. The ranges can
        // overlap, hence memmove.
        std::memmove(m_stage, m_stage + size_t(at) * channels,
                     size_t(1 + m_stageHeld) * channels * sizeof(float));
    } else {
        // Happens when going down in rate: one frame from 44100 to 8000 Hz holds 1 stage frame but
        // moves 5 on, leaving 4 to skip.
        m_stageSkip = at - m_stageHeld;
        m_stageHeld = 0;
    }
    // A short stage reports 0, so render silences the whole block rather than play a partly filled
    // one.
    return full ? long(frames) : 0;
}

void LineResampler::prefetchState() const
{
    // The class is aligned to kCacheLine, so its size is an exact multiple and the division drops
    // nothing.
    prefetchLines(this, sizeof(LineResampler) / kCacheLine);
}

void LineResampler::prefetchBuffers() const
{
    if (!m_block)
        return;
    __builtin_prefetch(m_input);
    __builtin_prefetch(m_inputData);
    __builtin_prefetch(m_interleavedIn);
    __builtin_prefetch(m_interleavedOut);
    if (m_stage)
        __builtin_prefetch(m_stage);
    if (m_state)
        __builtin_prefetch(m_state);
}

bool LineResampler::setPlaybackCents(float cents)
{
    // Without libsamplerate no stage reads the ratio. The self-comparison is false only for NaN,
    // which would otherwise spread into it.
    if (!m_state || !(cents == cents))
        return false; // a Fixed converter has no speed
    m_cents = cents;
    // The ratio is output over input, so faster playback divides it: +1200 cents halves it and
    // each output frame takes twice the input.
    m_ratio = m_baseRatio / std::pow(2.0, double(cents) / 1200.0);
    return src_is_valid_ratio(m_ratio) != 0;
}
