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
    m_baseRatio = outputRate / inputRate;
    m_ratio = m_baseRatio;
    m_cents = 0;
    m_inputTime = 0;
    m_lastOk = false;
    m_pulled = false;

    m_input = allocateAudioBufferList(chunkFrames, inputChannels, 4, &m_inputSize);
    m_blockSize =
        (size_t(chunkFrames) * inputChannels + size_t(maxOutputFrames) * inputChannels) * sizeof(float);
    m_block = allocateLockedBlock(m_blockSize);
    if (!m_input || !m_block) {
        close();
        return false;
    }
    m_interleavedIn = static_cast<float*>(m_block);
    m_interleavedOut = m_interleavedIn + size_t(chunkFrames) * inputChannels;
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
    m_interleavedIn = m_interleavedOut = nullptr;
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
    long done = 0;
    while (done < long(frames)) {
        const long n = src_callback_read(m_state, m_ratio, long(frames) - done,
                                         m_interleavedOut + size_t(done) * m_inChannels);
        if (n <= 0)
            break;
        done += n;
    }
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

bool LineResampler::setPlaybackCents(float cents)
{
    if (!m_state || !(cents == cents))
        return false;
    m_cents = cents;
    m_ratio = m_baseRatio / std::pow(2.0, double(cents) / 1200.0);
    return src_is_valid_ratio(m_ratio) != 0;
}
