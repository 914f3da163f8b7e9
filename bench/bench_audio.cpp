// The audio link's hot paths beside their bare baselines: a ring Store and Fetch of one device buffer beside
// memcpy of the same bytes, and the link's AAC coding of one second of 48000 Hz stereo beside bare libavcodec
// on the same signal.

#include "audio/AacLinkStream.h"
#include "audio/AudioRingBuffer.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

// Every operator new of the process is counted; the real-time paths must make none. (GCC takes the
// replaced pair for a mismatch when it inlines them.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace {

static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

constexpr uint32_t kFrames = 512;
constexpr int kChannels = 2;

struct List {
    std::vector<std::vector<float>> data;
    std::vector<uint64_t> storage;
    AudioBufferList* abl;
    List(int channels, uint32_t frames) : data(channels, std::vector<float>(frames, 0.25f))
    {
        storage.resize(audioBufferListSize(uint32_t(channels)));
        abl = reinterpret_cast<AudioBufferList*>(storage.data());
        abl->mNumberBuffers = uint32_t(channels);
        for (int c = 0; c < channels; ++c)
            abl->mBuffers[c] = AudioBuffer{1, frames * 4, data[c].data()};
    }
};

void BM_RingStoreFetch512Stereo(benchmark::State& state)
{
    AudioRingBuffer* ring = ringBufferInit(48000 * 10, kChannels, sizeof(float));
    List in(kChannels, kFrames), out(kChannels, kFrames);
    int64_t t = 0;
    const long before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Store(ring, in.abl, kFrames, t));
        benchmark::DoNotOptimize(Fetch(ring, out.abl, kFrames, t, 0, nullptr));
        benchmark::ClobberMemory();
        t += kFrames;
    }
    state.counters["allocations"] = double(g_allocations.load() - before);
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kChannels * kFrames * 4);
    ringBufferRelease(ring);
}
BENCHMARK(BM_RingStoreFetch512Stereo);

// The baseline: the same bytes copied in and out with memcpy.
void BM_MemcpySameBytes(benchmark::State& state)
{
    std::vector<float> ring(size_t(48000) * 10 * kChannels);
    List in(kChannels, kFrames), out(kChannels, kFrames);
    size_t at = 0;
    for (auto _ : state) {
        for (int c = 0; c < kChannels; ++c)
            std::memcpy(ring.data() + size_t(c) * 480000 + at, in.data[c].data(), kFrames * 4);
        for (int c = 0; c < kChannels; ++c)
            std::memcpy(out.data[c].data(), ring.data() + size_t(c) * 480000 + at, kFrames * 4);
        benchmark::ClobberMemory();
        at = (at + kFrames) % (480000 - kFrames);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kChannels * kFrames * 4);
}
BENCHMARK(BM_MemcpySameBytes);

// One second of programme-like audio: two tones and some noise per channel.
std::vector<std::vector<float>> programme(double rate)
{
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<std::vector<float>> out(kChannels, std::vector<float>(size_t(rate)));
    for (int c = 0; c < kChannels; ++c)
        for (size_t i = 0; i < out[c].size(); ++i) {
            const double t = double(i) / rate;
            out[c][i] =
                float(0.3 * std::sin(2 * M_PI * (220 + 110 * c) * t) + 0.2 * std::sin(2 * M_PI * 1760 * t)) +
                noise(random);
        }
    return out;
}

// The link as the process thread runs it: capture at the device rate (44100 Hz: both rate converters run;
// 48000 Hz: neither does) arrives in 512-frame blocks, each followed by a
// feed; every packet is decoded at once into an output ring at the device rate. One iteration is one second
// of audio, so its CPU time is the share of one core the link's coding takes.
void BM_LinkCodingOneSecond(benchmark::State& state)
{
    const double deviceRate = double(state.range(0));
    AacLinkStream stream;
    if (!stream.build(48000, 2, deviceRate, deviceRate)) {
        state.SkipWithError("no stream");
        return;
    }
    AudioRingBuffer* input = ringBufferInit(uint32_t(deviceRate * 2), 2, sizeof(float));
    AudioRingBuffer* output = ringBufferInit(uint32_t(deviceRate * 10), 2, sizeof(float));
    const auto signal = programme(deviceRate);
    List block(kChannels, kFrames);
    struct Sink {
        AacLinkStream* stream;
        AudioRingBuffer* output;
        long packets = 0;
        long bytes = 0;
        void operator()(const uint8_t* data, int size)
        {
            ++packets;
            bytes += size;
            stream->fill(data, size_t(size), output);
        }
    } sink{&stream, output};
    int64_t t = 0;
    for (auto _ : state) {
        for (size_t at = 0; at + kFrames <= signal[0].size(); at += kFrames) {
            for (int c = 0; c < kChannels; ++c)
                std::memcpy(block.data[c].data(), signal[c].data() + at, kFrames * 4);
            Store(input, block.abl, kFrames, t);
            t += kFrames;
            stream.feed(input, sink);
        }
    }
    state.counters["packets/s"] = double(sink.packets) / double(state.iterations());
    state.counters["bytes/packet"] = sink.packets ? double(sink.bytes) / double(sink.packets) : 0;
    ringBufferRelease(input);
    ringBufferRelease(output);
}
BENCHMARK(BM_LinkCodingOneSecond)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

// The baseline: bare libavcodec encoding and decoding one second of the same signal, already at 48000 Hz,
// with the encoder's default options or the given coder.
void bareCoding(benchmark::State& state, const char* coder)
{
    const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_AAC);
    const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* e = avcodec_alloc_context3(enc);
    e->sample_fmt = AV_SAMPLE_FMT_FLTP;
    e->sample_rate = 48000;
    e->bit_rate = 196608;
    av_channel_layout_default(&e->ch_layout, 2);
    AVDictionary* options = nullptr;
    if (coder)
        av_dict_set(&options, "aac_coder", coder, 0);
    avcodec_open2(e, enc, &options);
    av_dict_free(&options);
    AVCodecContext* d = avcodec_alloc_context3(dec);
    d->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    d->extradata[0] = 0x11;
    d->extradata[1] = 0x90;
    d->extradata_size = 2;
    avcodec_open2(d, dec, nullptr);
    AVFrame* frame = av_frame_alloc();
    AVFrame* decoded = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    const auto signal = programme(48000);
    for (auto _ : state) {
        for (size_t at = 0; at + 1024 <= signal[0].size(); at += 1024) {
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->nb_samples = 1024;
            av_channel_layout_default(&frame->ch_layout, 2);
            av_frame_get_buffer(frame, 0);
            for (int c = 0; c < 2; ++c)
                std::memcpy(frame->extended_data[c], signal[c].data() + at, 1024 * 4);
            avcodec_send_frame(e, frame);
            av_frame_unref(frame);
            while (avcodec_receive_packet(e, packet) == 0) {
                avcodec_send_packet(d, packet);
                av_packet_unref(packet);
                while (avcodec_receive_frame(d, decoded) == 0) {
                    benchmark::DoNotOptimize(decoded->extended_data[0][0]);
                    av_frame_unref(decoded);
                }
            }
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    av_frame_free(&decoded);
    avcodec_free_context(&e);
    avcodec_free_context(&d);
}

void BM_BareLibavcodecOneSecond(benchmark::State& state)
{
    bareCoding(state, nullptr);
}
BENCHMARK(BM_BareLibavcodecOneSecond)->Unit(benchmark::kMillisecond);

void BM_BareLibavcodecFastCoderOneSecond(benchmark::State& state)
{
    bareCoding(state, "fast");
}
BENCHMARK(BM_BareLibavcodecFastCoderOneSecond)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
