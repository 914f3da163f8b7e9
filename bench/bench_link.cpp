// The IAX audio link's real-time side.
//
// CallbacksAllocateNothing: 10 s of a 48000 Hz stereo call through a JACK dummy server to an answerer that
// sends the audio back, with malloc, calloc, realloc and pthread_mutex_lock counted whenever a thread is
// inside one of the session's device callbacks. Goal: 0 of each.
//
// Playout / BareResampler: one second of stereo audio at 48000 Hz through the session's output path (the
// variable-speed stage pulling the drift-following playout callback out of the ring) beside libsamplerate
// alone on the same signal with the same converter. Goal: the playout at most 1.25 times the bare cost.

#include "audio/AudioSession.h"
#include "client/link/IAXLink.h"
#include "iax2/LoopbackAnswerer.h"
#include "tests/support/JackDummyServer.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {
thread_local bool t_inCallback = false;
std::atomic<uint64_t> g_mallocs{0};
std::atomic<uint64_t> g_locks{0};
std::atomic<uint64_t> g_callbacks{0};

void observe(bool entering)
{
    t_inCallback = entering;
    if (entering)
        g_callbacks.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

// Counting wrappers (not under the sanitizers, which bring their own allocator).
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
int __pthread_mutex_lock(pthread_mutex_t*);
__asm__(".symver __pthread_mutex_lock,__pthread_mutex_lock@GLIBC_2.2.5");

void* malloc(size_t n)
{
    if (t_inCallback)
        g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b)
{
    if (t_inCallback)
        g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n)
{
    if (t_inCallback)
        g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
int pthread_mutex_lock(pthread_mutex_t* m)
{
    if (t_inCallback)
        g_locks.fetch_add(1, std::memory_order_relaxed);
    return __pthread_mutex_lock(m);
}
}
constexpr bool kCounting = true;
#else
constexpr bool kCounting = false;
#endif

namespace {

void CallbacksAllocateNothing(benchmark::State& state)
{
    qxtest::JackDummyServer jack(48000, 256);
    if (!jack.running()) {
        state.SkipWithError(jack.error().c_str());
        return;
    }
    jack.makeDefault();
    iax2::LoopbackAnswerer answerer;
    answerer.start();
    for (auto _ : state) {
        const int32_t map[2] = {0, 1};
        AudioSessionRecord* session = nullptr;
        // The session's streams on this server (one that stops taking clients is replaced).
        if (!jack.withClients(
                [&] {
                    session = createAudioSession(0, 0, 2, 2, map, map);
                    return session && jack.ports("^QxStudio.*:outport").size() == 2;
                },
                [&] {
                    releaseAudioSession(session);
                    session = nullptr;
                })) {
            state.SkipWithError(jack.error().c_str());
            return;
        }
        session->targetFill = session->outputFormat.mSampleRate * 0.2;
        session->driftControlOn = 1;
        qxlink::IAXLink link;
        std::atomic<bool> connected{false};
        link.setStatusSink([&](qxlink::IAXLink::Status s, const std::string&) {
            if (s == qxlink::IAXLink::Status::Connected)
                connected = true;
        });
        link.setMainSession(session);
        link.initialize();
        link.connectDirect("127.0.0.1:" + std::to_string(answerer.port()), qxlink::formatForIndex(0));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!connected && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The wrappers count what they should: one allocation and one lock on a thread marked as inside.
        g_mallocs = 0;
        g_locks = 0;
        {
            pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
            t_inCallback = true;
            void* volatile p = std::malloc(16);
            pthread_mutex_lock(&m);
            t_inCallback = false;
            pthread_mutex_unlock(&m);
            std::free(p);
        }
        state.counters["wrappers_work"] = (g_mallocs == 1 && g_locks == 1) ? 1 : 0;
        g_mallocs = 0;
        g_locks = 0;
        g_callbacks = 0;
        setAudioCallbackObserver(observe);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        setAudioCallbackObserver(nullptr);
        state.counters["callbacks"] = double(g_callbacks.load());
        state.counters["mallocs"] = double(g_mallocs.load());
        state.counters["mutex_locks"] = double(g_locks.load());
        state.counters["packets_sent"] = double(link.packetsSent(0x8000));
        state.counters["counting"] = kCounting ? 1 : 0;
        state.counters["connected"] = connected ? 1 : 0;
        link.shutdown();
        releaseAudioSession(link.setMainSession(nullptr));
    }
}
BENCHMARK(CallbacksAllocateNothing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr double kRate = 48000;
constexpr uint32_t kPeriod = 256;
constexpr int kChannels = 2;

std::vector<float> tone(size_t frames, int channel)
{
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i)
        x[i] = 0.5f * float(std::sin(2 * M_PI * (440 + 110 * channel) * double(i) / kRate));
    return x;
}

// One second of audio through the session's output path, the writer keeping the ring ahead at a clock
// 0.1 % fast so that the speed correction works throughout.
void Playout(benchmark::State& state)
{
    AudioSessionRecord* s = createDevicelessAudioSession(kRate, kRate, kChannels, kChannels, kPeriod);
    s->targetFill = kRate * 0.2;
    s->driftControlOn = 1;
    const uint32_t block = 1024;
    std::vector<std::vector<float>> src = {tone(size_t(kRate) * 2, 0), tone(size_t(kRate) * 2, 1)};
    std::vector<uint8_t> storage(audioBufferListSize(kChannels));
    auto* abl = reinterpret_cast<AudioBufferList*>(storage.data());
    abl->mNumberBuffers = kChannels;
    std::vector<float> device(kPeriod * kChannels);
    int64_t written = 1;
    double owed = 0;
    for (auto _ : state) {
        for (int p = 0; p < int(kRate) / int(kPeriod); ++p) {
            owed += kPeriod * 1.001;
            while (owed >= block || written < int64_t(kRate * 0.3)) {
                const size_t at = size_t(written % int64_t(kRate));
                for (int c = 0; c < kChannels; ++c)
                    abl->mBuffers[c] = {1, block * 4, src[size_t(c)].data() + at};
                s->outputRing->Store(abl, block, written);
                written += block;
                owed -= block;
            }
            renderAudioSessionOutput(s, device.data(), kPeriod);
        }
        benchmark::DoNotOptimize(device.data());
    }
    state.counters["cents"] = s->playbackCents.load();
    releaseAudioSession(s);
}
BENCHMARK(Playout)->Unit(benchmark::kMicrosecond);

struct BareSource {
    std::vector<float> interleaved;
    size_t at = 0;
};

long bareInput(void* data, float** out)
{
    auto* b = static_cast<BareSource*>(data);
    const size_t frames = kPeriod;
    if (b->at + frames * kChannels > b->interleaved.size())
        b->at = 0;
    *out = b->interleaved.data() + b->at;
    b->at += frames * kChannels;
    return long(frames);
}

// The same converter on the same signal, fed straight from memory at a fixed ratio near the playout's.
void BareResampler(benchmark::State& state)
{
    BareSource b;
    const auto l = tone(size_t(kRate) * 2, 0), r = tone(size_t(kRate) * 2, 1);
    for (size_t i = 0; i < l.size(); ++i) {
        b.interleaved.push_back(l[i]);
        b.interleaved.push_back(r[i]);
    }
    int error = 0;
    SRC_STATE* src = src_callback_new(bareInput, SRC_SINC_FASTEST, kChannels, &error, &b);
    std::vector<float> out(kPeriod * 2 * kChannels);
    std::vector<float> device(kPeriod * kChannels);
    for (auto _ : state) {
        for (int p = 0; p < int(kRate) / int(kPeriod); ++p) {
            src_callback_read(src, varispeedRatio(1.7), kPeriod, out.data());
            // The same deinterleaving a device callback does.
            for (int c = 0; c < kChannels; ++c)
                for (uint32_t i = 0; i < kPeriod; ++i)
                    device[size_t(c) * kPeriod + i] = out[i * kChannels + size_t(c)];
        }
        benchmark::DoNotOptimize(device.data());
    }
    src_delete(src);
}
BENCHMARK(BareResampler)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
