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
                         Source source, void* context)
{
    close();
    if (inputChannels == 0 || inputChannels > 8 || outputChannels == 0 || outputChannels > 8 ||
        inputRate <= 0 || outputRate <= 0 || chunkFrames == 0 || maxOutputFrames == 0 || !source)
        return false;
    m_inCoding = inputCoding;
    m_outCoding = outputCoding;
    m_inChannels = inputChannels;
    m_outChannels = outputChannels;
    m_chunk = chunkFrames;
    m_maxOut = maxOutputFrames;
    m_source = source;
    m_context = context;
    for (uint32_t i = 0; i < outputChannels; ++i) {
        const int32_t c = channelMap ? channelMap[i] : int32_t(i);
        m_map[i] = std::clamp<int32_t>(c, 0, int32_t(inputChannels) - 1);
    }
    // Going up between whole rates, libsamplerate keeps the input rate and the fixed step does the rest.
    const bool whole = inputRate == std::floor(inputRate) && outputRate == std::floor(outputRate) &&
                       outputRate <= 4294967295.0;
    const bool up = whole && outputRate > inputRate;
    m_upIn = up ? uint32_t(inputRate) : 0;
    m_upOut = up ? uint32_t(outputRate) : 0;
    m_upRem = 0;
    m_stageHeld = 0;
    m_baseRatio = up ? 1.0 : outputRate / inputRate;
    m_ratio = m_baseRatio;
    m_cents = 0;
    m_inputTime = 0;
    m_lastOk = false;
    m_pulled = false;

    m_input = allocateAudioBufferList(chunkFrames, inputChannels, 4, &m_inputSize);
    // The stage frames one render can need: those its output spans, the one before and one pulled ahead.
    const size_t stageFrames =
        up ? size_t(std::ceil(double(maxOutputFrames) * inputRate / outputRate)) + 3 : 0;
    m_blockSize = (size_t(chunkFrames) + maxOutputFrames + stageFrames) * inputChannels * sizeof(float);
    m_block = allocateLockedBlock(m_blockSize);
    if (!m_input || !m_block) {
        close();
        return false;
    }
    m_interleavedIn = static_cast<float*>(m_block);
    m_interleavedOut = m_interleavedIn + size_t(chunkFrames) * inputChannels;
    m_stage = up ? m_interleavedOut + size_t(maxOutputFrames) * inputChannels : nullptr;
    if (m_stage)
        std::fill_n(m_stage, inputChannels, 0.0f); // silence before the first frame
    int error = 0;
    // Linear interpolation: telephone audio carries nothing above 4 kHz for a sinc filter to keep, and the
    // sinc converters cost four times as much per line (see bench/README.md).
    m_state = src_callback_new(&LineResampler::srcCallback, SRC_LINEAR, int(inputChannels), &error, this);
    if (!m_state) {
        close();
        return false;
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
    if (m_block)
        freeLockedBlock(m_block, m_blockSize);
    m_block = nullptr;
    m_interleavedIn = m_interleavedOut = m_stage = nullptr;
}

long LineResampler::srcCallback(void* selfPointer, float** data)
{
    auto* self = static_cast<LineResampler*>(selfPointer);
    const uint32_t frames = self->m_chunk;
    AudioBufferList* in = self->m_input;
    const uint32_t bytes = codingBytes(self->m_inCoding);
    for (uint32_t c = 0; c < in->mNumberBuffers; ++c)
        in->mBuffers[c].mDataByteSize = frames * bytes;
    const OSStatus status = self->m_source(self->m_context, self->m_inputTime, frames, in);
    self->m_inputTime += frames;
    self->m_pulled = true;
    self->m_lastOk = status == noErr;
    const uint32_t channels = self->m_inChannels;
    float* out = self->m_interleavedIn;
    if (status != noErr) {
        std::memset(out, 0, size_t(frames) * channels * sizeof(float));
    } else {
        for (uint32_t c = 0; c < channels; ++c) {
            const uint8_t* src = static_cast<const uint8_t*>(in->mBuffers[c].mData);
            switch (self->m_inCoding) {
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
    *data = out;
    return long(frames);
}

OSStatus LineResampler::render(AudioBufferList* out, uint32_t frames)
{
    if (!m_state || frames > m_maxOut || out->mNumberBuffers < m_outChannels) {
        for (uint32_t c = 0; c < out->mNumberBuffers; ++c)
            std::memset(out->mBuffers[c].mData, 0, size_t(frames) * codingBytes(m_outCoding));
        return -1;
    }
    m_pulled = false;
    const bool before = m_lastOk;
    const long done = m_upOut ? renderUp(frames) : pullStage(m_interleavedOut, long(frames));
    for (long i = done; i < long(frames); ++i)
        for (uint32_t c = 0; c < m_inChannels; ++c)
            m_interleavedOut[size_t(i) * m_inChannels + c] = 0;
    const uint32_t bytes = codingBytes(m_outCoding);
    for (uint32_t o = 0; o < m_outChannels; ++o) {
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
    long done = 0;
    while (done < frames) {
        const long n = src_callback_read(m_state, m_ratio, frames - done, out + size_t(done) * m_inChannels);
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

long LineResampler::renderUp(uint32_t frames)
{
    if (frames == 0)
        return 0;
    const uint32_t channels = m_inChannels;
    // Output frame k lies at (m_upRem + k * m_upIn) / m_upOut stage frames past m_stage[0]; the last one
    // needs the stage frame after its own.
    const uint32_t need = uint32_t((uint64_t(m_upRem) + uint64_t(frames - 1) * m_upIn) / m_upOut) + 1;
    bool full = true;
    if (need > m_stageHeld) {
        const long want = long(need - m_stageHeld);
        float* to = m_stage + size_t(1 + m_stageHeld) * channels;
        const long got = pullStage(to, want);
        if (got < want) {
            std::fill(to + size_t(std::max(0L, got)) * channels, to + size_t(want) * channels, 0.0f);
            full = false;
        }
        m_stageHeld = need;
    }
    const float* stage = m_stage;
    float* out = m_interleavedOut;
    const float scale = 1.0f / float(m_upOut);
    uint32_t at = 0;
    uint32_t rem = m_upRem;
    if (channels == 1) {
        for (uint32_t k = 0; k < frames; ++k) {
            const float a = stage[at];
            out[k] = a + float(rem) * scale * (stage[at + 1] - a);
            rem += m_upIn;
            if (rem >= m_upOut) {
                rem -= m_upOut;
                ++at;
            }
        }
    } else {
        for (uint32_t k = 0; k < frames; ++k) {
            const float f = float(rem) * scale;
            const float* a = stage + size_t(at) * channels;
            for (uint32_t c = 0; c < channels; ++c)
                out[size_t(k) * channels + c] = a[c] + f * (a[channels + c] - a[c]);
            rem += m_upIn;
            if (rem >= m_upOut) {
                rem -= m_upOut;
                ++at;
            }
        }
    }
    // The next output frame lies past stage frame `at`: keep it and what was pulled beyond it.
    m_upRem = rem;
    m_stageHeld -= at;
    std::memmove(m_stage, m_stage + size_t(at) * channels, size_t(1 + m_stageHeld) * channels * sizeof(float));
    return full ? long(frames) : 0;
}

bool LineResampler::setPlaybackCents(float cents)
{
    if (!m_state || !(cents == cents))
        return false;
    m_cents = cents;
    m_ratio = m_baseRatio / std::pow(2.0, double(cents) / 1200.0);
    return src_is_valid_ratio(m_ratio) != 0;
}
