/*
 * Builds planar float audio for tests, measures it, and turns it into AAC packets and back. Abl
 * wraps per-channel vectors as the AudioBufferList that ring buffers store from and fetch into.
 * FarEncoder makes raw access units without a header, so FarDecoder has to get rate and channel
 * count from farEndConfig before it opens. Both codec classes keep state between calls, so the
 * packets of one stream belong to one object, in order. Setup problems are recorded with EXPECT,
 * which marks the test failed but lets it run on.
 */
#pragma once

// Helpers of the audio tests: buffer lists over vectors, tone measurement, and a far end of the link made
// of plain libavcodec calls (its own AudioSpecificConfig, its own encoder), independent of the code under
// test.

#include "audio/AudioRingBuffer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace audiotest {

// A buffer list of `channels` float buffers over vectors.
class Abl {
public:
    // The list holds pointers into this object's own vectors. Write samples through ch(), but
    // don't resize those vectors, or mData and mDataByteSize no longer match them.
    Abl(int channels, uint32_t frames) : m_data(channels, std::vector<float>(frames, 0.0f))
    {
        m_storage.resize(audioBufferListSize(uint32_t(channels)));
        m_list = reinterpret_cast<AudioBufferList*>(m_storage.data());
        m_list->mNumberBuffers = uint32_t(channels);
        for (int c = 0; c < channels; ++c) {
            m_list->mBuffers[c].mNumberChannels = 1;
            m_list->mBuffers[c].mDataByteSize = frames * sizeof(float);
            m_list->mBuffers[c].mData = m_data[c].data();
        }
    }
    AudioBufferList* list() { return m_list; }
    std::vector<float>& ch(int c) { return m_data[c]; }
    void fill(float v)
    {
        for (auto& c : m_data)
            std::fill(c.begin(), c.end(), v);
    }

private:
    std::vector<std::vector<float>> m_data;
    std::vector<uint64_t> m_storage; // 8-byte aligned
    AudioBufferList* m_list;
};

// Asks the ring for both bounds and returns only the start; ringEnd does the same for the end.
inline int64_t ringStart(AudioRingBuffer* ring)
{
    int64_t s = 0, e = 0;
    EXPECT_EQ(GetTimeBounds(ring, &s, &e), 0);
    return s;
}
inline int64_t ringEnd(AudioRingBuffer* ring)
{
    int64_t s = 0, e = 0;
    EXPECT_EQ(GetTimeBounds(ring, &s, &e), 0);
    return e;
}

// Amplitude of the component at freq (Goertzel over whole periods as given).
inline double toneAmplitude(const float* x, size_t n, double freq, double rate)
{
    const double w = 2.0 * std::numbers::pi * freq / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // This is the squared magnitude of the component. A sine of amplitude 0.5 over 480 samples has
    // magnitude 0.5 * 480 / 2 = 120, and the 2 / n below turns that back into 0.5. Rounding can
    // push a power near zero slightly negative, hence the max before the root.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / double(n);
}

// A sine of amplitude 0.5 gives about 0.354; no samples give 0 instead of a division by zero.
inline double rms(const float* x, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += double(x[i]) * x[i];
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

// For amplitude ratios, not power: 0.5 gives about -6 dB, and 0 gives minus infinity.
inline double dB(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// `from` is the index of the first sample, so a block made with from = 1024 continues the phase of
// a 1024-frame block made with from = 0.
inline std::vector<float> tone(double freq, double amplitude, double rate, size_t frames, int64_t from = 0)
{
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i)
        out[i] =
            float(amplitude * std::sin(2.0 * std::numbers::pi * freq * double(from + int64_t(i)) / rate));
    return out;
}

// The far end's own AudioSpecificConfig for the rates the tests use.
inline std::vector<uint8_t> farEndConfig(int rate, int channels)
{
    int index = -1;
    switch (rate) {
    case 48000:
        index = 3;
        break;
    case 44100:
        index = 4;
        break;
    case 32000:
        index = 5;
        break;
    case 22050:
        index = 7;
        break;
    case 11025:
        index = 10;
        break;
    }
    // Five bits of object type (2, AAC-LC), four of rate index, four of channels, three zero bits.
    // 48000 Hz stereo is 0x1000 | 0x180 | 0x10 = 0x1190, sent as 0x11, 0x90.
    const unsigned v = (2u << 11) | (unsigned(index) << 7) | (unsigned(channels) << 3);
    return {uint8_t(v >> 8), uint8_t(v & 0xFF)};
}

// Bare libavcodec decoder: decodes whole packets, keeps every channel's samples.
class FarDecoder {
public:
    FarDecoder(int rate, int channels) : m_channels(channels), out(channels)
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        m_ctx = avcodec_alloc_context3(codec);
        auto config = farEndConfig(rate, channels);
        // The codec context frees extradata itself, so it must come from libav's allocator, with
        // zeroed padding because the bit reader may read past the end.
        m_ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(m_ctx->extradata, config.data(), config.size());
        m_ctx->extradata_size = int(config.size());
        EXPECT_EQ(avcodec_open2(m_ctx, codec, nullptr), 0);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    ~FarDecoder()
    {
        avcodec_free_context(&m_ctx);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
    }
    // Frames the packet decoded to, -1 on an error.
    int decode(const uint8_t* data, size_t size)
    {
        if (av_new_packet(m_packet, int(size)) < 0)
            return -1;
        std::memcpy(m_packet->data, data, size);
        int err = avcodec_send_packet(m_ctx, m_packet);
        av_packet_unref(m_packet);
        if (err < 0)
            return -1;
        int frames = 0;
        // One packet may give no frame or several. EAGAIN means the decoder wants more input and
        // is the normal way out; any other code is a failure.
        while ((err = avcodec_receive_frame(m_ctx, m_frame)) == 0) {
            if (m_frame->ch_layout.nb_channels != m_channels || m_frame->format != AV_SAMPLE_FMT_FLTP)
                return -1;
            for (int c = 0; c < m_channels; ++c) {
                const auto* p = reinterpret_cast<const float*>(m_frame->extended_data[c]);
                out[c].insert(out[c].end(), p, p + m_frame->nb_samples);
            }
            frames += m_frame->nb_samples;
            av_frame_unref(m_frame);
        }
        return err == AVERROR(EAGAIN) ? frames : -1;
    }

    int m_channels;
    // Grows with each decode() call, one vector per channel.
    std::vector<std::vector<float>> out;

private:
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

// Bare libavcodec encoder: planar float in, raw access units out.
class FarEncoder {
public:
    FarEncoder(int rate, int channels, int bitRate) : m_channels(channels)
    {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        m_ctx = avcodec_alloc_context3(codec);
        m_ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_ctx->sample_rate = rate;
        m_ctx->bit_rate = bitRate;
        av_channel_layout_default(&m_ctx->ch_layout, channels);
        EXPECT_EQ(avcodec_open2(m_ctx, codec, nullptr), 0);
        m_frame = av_frame_alloc();
        m_frame->format = AV_SAMPLE_FMT_FLTP;
        m_frame->nb_samples = 1024;
        av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout);
        m_packet = av_packet_alloc();
    }
    ~FarEncoder()
    {
        avcodec_free_context(&m_ctx);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
    }
    // Encodes whole 1024-frame blocks of the planar input; returns the packets made.
    std::vector<std::vector<uint8_t>> encode(const std::vector<std::vector<float>>& planes)
    {
        std::vector<std::vector<uint8_t>> packets;
        const size_t frames = planes[0].size();
        // A tail shorter than 1024 frames is left out: 2500 frames make two blocks and drop 452.
        for (size_t at = 0; at + 1024 <= frames; at += 1024) {
            // Needs format, nb_samples and ch_layout already set. Each block gets a fresh buffer,
            // since the encoder may still hold a reference to the last one.
            EXPECT_EQ(av_frame_get_buffer(m_frame, 0), 0);
            for (int c = 0; c < m_channels; ++c)
                std::memcpy(m_frame->extended_data[c], planes[c].data() + at, 1024 * sizeof(float));
            m_frame->pts = m_pts;
            m_pts += 1024;
            EXPECT_EQ(avcodec_send_frame(m_ctx, m_frame), 0);
            av_frame_unref(m_frame);
            // The unref reset these fields, so they are set again for the next block or the next
            // call.
            m_frame->format = AV_SAMPLE_FMT_FLTP;
            m_frame->nb_samples = 1024;
            av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout);
            // The encoder buffers, so a block may yield no packet yet. It is never drained here,
            // so audio it still holds comes out only when later blocks are sent.
            while (avcodec_receive_packet(m_ctx, m_packet) == 0) {
                packets.emplace_back(m_packet->data, m_packet->data + m_packet->size);
                av_packet_unref(m_packet);
            }
        }
        return packets;
    }

private:
    int m_channels;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    // Runs on across encode() calls, so timestamps keep rising over the whole stream.
    int64_t m_pts = 0;
};

} // namespace audiotest
