// The cost of the IAX lines' audio paths: 64 mu-law callers in mixer cycles of 512 frames at 44100 Hz.
// Each cycle every line receives one frame of caller audio (the receive procedure), the mixer pulls every
// player (adaptive playout, resampling, gains, own-feed capture) and every line codes its return feed
// (feed chain, mix-minus, resampling, G.711), as the line manager's feed pump does. `core_share` is the
// time of one cycle over the cycle's own length: the share of one core the lines take.

#include "iax2/CallConventions.h"
#include "server-modules/host/HostServices.h"
#include "server-modules/host/TestHost.h"
#include "server-modules/iaxline/iaxline.h"
#include "server-modules/taskrun/TaskItem.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr int kLines = 64;
constexpr double kRate = 44100;
constexpr uint32_t kCycle = 512;

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void runLines(benchmark::State& state, bool withPaths)
{
    TestHost host(kRate, kCycle, 0.001);
    registerIaxLineKind();
    makeLineTable(kLines);
    std::vector<iaxline*> players;
    if (withPaths) {
        for (int i = 0; i < kLines && i < kMaxPlayers; ++i) {
            {
                std::lock_guard<std::mutex> g(iaxMutex);
                iaxlines[i].format = int32_t(iax2::conventions::kFormatUlaw);
                iaxlines[i].rate = 8000;
                iaxlines[i].chan = 1;
            }
            int num = -1;
            const std::string name = "iax:///" + std::to_string(i);
            if (!LoadPlayer(&num, name.c_str(), 0) || num < 0)
                break;
            pLocks[num].writeUnlock();
            auto* p = static_cast<iaxline*>(pList[num]);
            p->busChange(bus_main);
            p->setFeed(2, 0.5f);
            p->start();
            players.push_back(p);
        }
    }
    std::vector<uint8_t> frame(160);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint8_t(0x80 + int(40 * std::sin(double(i) / 3)));
    double owed = 0;
    auto cycle = [&] {
        owed += kCycle * 8000.0 / kRate;
        const int n = int(owed);
        owed -= n;
        for (iaxline* p : players)
            iaxline::FillSourceBuffer(p, frame.data(), n);
        host.runCycles(1);
        for (iaxline* p : players) {
            int length = 0;
            int samples = int(0.9 * kCycle);
            benchmark::DoNotOptimize(iaxline::IAXFeedGetBuffer(p, &length, &samples));
        }
    };
    for (int i = 0; i < 100; ++i) // past the 0.2 s start of playout
        cycle();
    // The share of a core is the thread's own CPU time: on a shared machine the wall time also counts the
    // time the thread waited for a core.
    const double begin = threadCpuSeconds();
    for (auto _ : state)
        cycle();
    const double spent = threadCpuSeconds() - begin;
    const double cycleSeconds = kCycle / kRate;
    state.counters["core_share"] =
        benchmark::Counter(spent / cycleSeconds, benchmark::Counter::kAvgIterations);
    state.counters["lines"] = double(players.size());
    for (iaxline* p : players)
        p->status.fetch_or(status_delete);
    for (int i = 0; i < 200 && TaskItem::liveCount() > 0; ++i) {
        hostHousekeeping();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    hostHousekeeping();
    freeLineTable();
}

// Up to 32 players can exist (the host's player slots), so two runs of 32 lines make the 64.
void BM_IaxLines32Cycle(benchmark::State& state)
{
    runLines(state, true);
}
void BM_BareMixerCycle(benchmark::State& state)
{
    runLines(state, false);
}

BENCHMARK(BM_IaxLines32Cycle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareMixerCycle)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
