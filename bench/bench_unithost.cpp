// A stereo chain of the swh amplifier, the MDA Leslie and the fast lookahead limiter, rendered whole by
// renderAUSlot (512 frames at 44.1 kHz), beside the same plug-in instances run directly on the same
// buffers in the same run. While the chain renders, every malloc, operator new, mutex and rwlock call of
// the render thread is counted; the counts must stay 0.

#include "server-modules/host/HostServices.h"
#include "server-modules/unithost/AUManager.h"
#include "server-modules/unithost/Lv2Direct.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <lilv/lilv.h>
#include <new>
#include <pthread.h>
#include <vector>

namespace {
// Set on the thread that renders, while it renders.
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
std::atomic<long> g_lockCalls{0};
} // namespace

// ---- Counting allocations (not under the sanitizers, which own the allocator).

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

// A definition in the executable takes the place of the C library's for the whole process, so
// allocations made inside shared plug-ins are counted as well. Other threads pass through
// uncounted, as t_counting is false for them.
extern "C" void* malloc(size_t size)
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size)
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size)
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
// Releases are not counted. The replacement still has to stand beside malloc, so that both ends of
// a block's life go to the same allocator.
extern "C" void free(void* p)
{
    __libc_free(p);
}
// Calls glibc directly instead of malloc, so that one new adds 1 to the count and not 2. The
// library's default new[] ends up here too. A size of 0 asks for 1 byte, so that success never
// looks like a null pointer; a real failure throws.
void* operator new(size_t size)
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = __libc_malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, size_t) noexcept
{
    __libc_free(p);
}
#endif

// ---- Counting lock calls (wrapped at link time).

extern "C" {
// With the linker's wrap option, calls to a function go to its __wrap_ version and the __real_
// name reaches the original. It acts only on what is linked with that option, so calls inside
// separately built shared libraries are not seen.
int __real_pthread_mutex_lock(pthread_mutex_t*);
int __real_pthread_rwlock_rdlock(pthread_rwlock_t*);
int __real_pthread_rwlock_wrlock(pthread_rwlock_t*);
int __real_pthread_rwlock_tryrdlock(pthread_rwlock_t*);
int __real_pthread_rwlock_trywrlock(pthread_rwlock_t*);

int __wrap_pthread_mutex_lock(pthread_mutex_t* m)
{
    if (t_counting)
        g_lockCalls.fetch_add(1, std::memory_order_relaxed);
    return __real_pthread_mutex_lock(m);
}
int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
    if (t_counting)
        g_lockCalls.fetch_add(1, std::memory_order_relaxed);
    return __real_pthread_rwlock_rdlock(l);
}
int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
    if (t_counting)
        g_lockCalls.fetch_add(1, std::memory_order_relaxed);
    return __real_pthread_rwlock_wrlock(l);
}
int __wrap_pthread_rwlock_tryrdlock(pthread_rwlock_t* l)
{
    if (t_counting)
        g_lockCalls.fetch_add(1, std::memory_order_relaxed);
    return __real_pthread_rwlock_tryrdlock(l);
}
int __wrap_pthread_rwlock_trywrlock(pthread_rwlock_t* l)
{
    if (t_counting)
        g_lockCalls.fetch_add(1, std::memory_order_relaxed);
    return __real_pthread_rwlock_trywrlock(l);
}
}

namespace {

// One block lasts 512 / 44100 s, about 11.6 ms, which is the time a live render would have for it.
constexpr uint32_t kFrames = 512;
constexpr double kRate = 44100;

// The source copies one precomputed block, so that both paths spend their time in the plug-ins.
struct Source {
    static float table[2][kFrames];

    static void prepare()
    {
        // The frequencies are 5 and 6 times 44100 / 512 = 86.1328125 Hz, so channel 0 completes
        // exactly 5 periods in a block and channel 1 exactly 6. The same block can then be
        // repeated without a jump at the seam.
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < kFrames; ++i)
                table[c][i] = 0.5f * float(std::sin(2 * M_PI * (430.6640625 + 86.1328125 * c) * i / kRate));
    }
    static OSStatus render(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp* ts, uint32_t,
                           uint32_t frames, AudioBufferList* abl)
    {
        fill(abl, frames, ts->mSampleTime);
        return noErr;
    }
    // The time is ignored because the block is the same each time. frames must not exceed kFrames,
    // the length of a table row; c & 1 gives a third buffer row 0 again.
    static void fill(AudioBufferList* abl, uint32_t frames, double)
    {
        for (uint32_t c = 0; c < abl->mNumberBuffers; ++c)
            std::memcpy(abl->mBuffers[c].mData, table[c & 1], frames * sizeof(float));
    }
};
float Source::table[2][kFrames];

struct Setup {
    Setup()
    {
        hostInit(kRate, kFrames);
        Source::prepare();
        chain = new AUManager(nullptr, 0, &Source::render, floatFormat(kRate, 2), kFrames);
        const char* uris[] = {"http://plugin.org.uk/swh-plugins/amp",
                              "http://drobilla.net/plugins/mda/Leslie",
                              "http://plugin.org.uk/swh-plugins/fastLookaheadLimiter"};
        for (uint8_t s = 0; s < 3; ++s) {
            UnitEntry e;
            // insert reports the slot it used, so an answer other than s counts as a failure. When
            // the lookup fails, insert is skipped and e stays unread.
            if (!findUnitByUri(uris[s], &e) || chain->insert(s, e.subtype.c_str(), e.mfg.c_str()) != s)
                ok = false;
        }
        chain->setParam(0, 0, -3.0f);
        for (uint8_t s = 0; s < 3 && ok; ++s)
            direct[s] = lv2DirectRuns(chain->slots[s].au);
        a = allocateAudioBufferList(kFrames, 2, 4, &aSize);
        b = allocateAudioBufferList(kFrames, 2, 4, &bSize);
        // Each buffer becomes one mono channel of 512 * 4 = 2048 bytes; the data pointer is
        // written back unchanged.
        for (AudioBufferList* l : {a, b})
            for (uint32_t c = 0; c < 2; ++c)
                l->mBuffers[c] = {1, kFrames * 4, l->mBuffers[c].mData};
    }
    ~Setup()
    {
        delete chain;
        freeLockedBlock(a, aSize);
        freeLockedBlock(b, bSize);
        hostShutdown();
    }

    OSStatus renderChain(double t)
    {
        renderRecord whole{nullptr, &Source::render, 8, 0, chain};
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp ts;
        ts.mSampleTime = t;
        ts.mFlags = kAudioTimeStampSampleTimeValid;
        return AUManager::renderAUSlot(&whole, &flags, &ts, 0, kFrames, a);
    }

    // The same work without the host: the source into a, then each plug-in's instances from one buffer
    // list into the other.
    void runDirect(double t)
    {
        Source::fill(a, kFrames, t);
        AudioBufferList* in = a;
        AudioBufferList* out = b;
        for (uint8_t s = 0; s < 3; ++s) {
            for (const Lv2DirectRun& r : direct[s]) {
                auto* inst = static_cast<LilvInstance*>(r.instance);
                // A channel of 0 or more marks an instance that serves one channel through its
                // first ports. Otherwise port c goes to buffer c, which needs as many outputs as
                // inputs and no more than the two buffers there are.
                if (r.channel >= 0) {
                    lilv_instance_connect_port(inst, r.audioIns[0], in->mBuffers[r.channel].mData);
                    lilv_instance_connect_port(inst, r.audioOuts[0], out->mBuffers[r.channel].mData);
                } else {
                    for (size_t c = 0; c < r.audioIns.size(); ++c) {
                        lilv_instance_connect_port(inst, r.audioIns[c], in->mBuffers[c].mData);
                        lilv_instance_connect_port(inst, r.audioOuts[c], out->mBuffers[c].mData);
                    }
                }
                lilv_instance_run(inst, kFrames);
            }
            // The output of one plug-in feeds the next: a to b, b to a, a to b. With three slots
            // the result ends in b.
            std::swap(in, out);
        }
    }

    AUManager* chain = nullptr;
    std::vector<Lv2DirectRun> direct[3];
    AudioBufferList* a = nullptr;
    AudioBufferList* b = nullptr;
    uint32_t aSize = 0, bSize = 0;
    bool ok = true;
};

// Chain and direct alternate within each iteration, so that both meet the same machine load.
void BM_ChainBesideDirect(benchmark::State& state)
{
    Setup setup;
    if (!setup.ok) {
        state.SkipWithError("swh-lv2 and mda-lv2 must be installed");
        return;
    }
    double t = 0;
    // 50 blocks are about 0.58 s of sound; they keep first-run costs out of the figures.
    for (int i = 0; i < 50; ++i, t += kFrames) { // warm up
        setup.renderChain(t);
        setup.runDirect(t);
    }
    using clock = std::chrono::steady_clock;
    clock::duration chainTime{}, directTime{};
    // The library may call this function several times while it looks for an iteration count, so
    // the process-wide totals start again at 0 each time.
    g_allocations.store(0);
    g_lockCalls.store(0);
    long failures = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        t_counting = true;
        failures += setup.renderChain(t) != noErr;
        t_counting = false;
        const auto t1 = clock::now();
        setup.runDirect(t);
        const auto t2 = clock::now();
        chainTime += t1 - t0;
        directTime += t2 - t1;
        t += kFrames;
        benchmark::DoNotOptimize(setup.a->mBuffers[0].mData);
    }
    // The library's own time per iteration covers both paths together, so each path's mean is
    // reported as a counter. A chain of 30 us beside a direct run of 25 us gives a ratio of 1.2.
    const double n = double(state.iterations());
    state.counters["chain_us"] = std::chrono::duration<double, std::micro>(chainTime).count() / n;
    state.counters["direct_us"] = std::chrono::duration<double, std::micro>(directTime).count() / n;
    state.counters["ratio"] =
        std::chrono::duration<double>(chainTime).count() / std::chrono::duration<double>(directTime).count();
#if defined(__SANITIZE_ADDRESS__)
    state.counters["allocations"] = -1; // not counted under the sanitizers
#else
    state.counters["allocations"] = double(g_allocations.load());
#endif
    state.counters["lock_calls"] = double(g_lockCalls.load());
    state.counters["render_failures"] = double(failures);
}
BENCHMARK(BM_ChainBesideDirect)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The whole chain while a command holds its write lock: the source alone, at once.
void BM_ChainPassedByUnderWriter(benchmark::State& state)
{
    Setup setup;
    setup.chain->lock.writeLock(true, "bench");
    double t = 0;
    g_lockCalls.store(0);
    for (auto _ : state) {
        t_counting = true;
        setup.renderChain(t);
        t_counting = false;
        t += kFrames;
    }
    // Released before setup goes out of scope and deletes the chain that holds the lock.
    setup.chain->lock.writeUnlock();
    state.counters["lock_calls"] = double(g_lockCalls.load());
}
BENCHMARK(BM_ChainPassedByUnderWriter)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
