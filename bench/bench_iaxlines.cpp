// The cost of the IAX lines.
// - The audio paths alone: mu-law callers in mixer cycles of 512 frames at 44100 Hz. Each cycle every line
//   receives one frame of caller audio (the receive procedure), the mixer pulls every player (adaptive
//   playout, resampling, gains, own-feed capture) and every line codes its return feed (feed chain,
//   mix-minus, resampling, G.711), as the line manager's feed pump does. `core_share` is the CPU time of
//   one cycle over the cycle's own length: the share of one core the lines take.
// - The whole lines: the line manager with its process thread and real IAX2 calls from in-memory callers,
//   the mixer running at its own pace; beside it the bare IAX2 engine carrying the same calls' frames.
// - A flood of NEWs from one address against the lines over UDP on the loopback address, while a call is up:
//   the process thread's CPU time per NEW and the voice the call that is up still gets.
// - A caller without a call token against a flood of forged NEWs from many addresses: its chance of a line.

#include "iax2/CallConventions.h"
#include "iax2/Transport.h"
#include "iax2/iax2.h"
#include "server-modules/host/HostServices.h"
#include "server-modules/host/TestHost.h"
#include "server-modules/iaxline/LineManager.h"
#include "server-modules/iaxline/iaxline.h"
#include "server-modules/taskrun/TaskItem.h"
#include "tests/iax2/TestPeer.h"
#include "tests/support/IaxLinePeers.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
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

// ---- The whole lines, beside the bare engine

// The lines with players: the host has 32 player slots, so 32 calls stand for half of the 64 lines of the
// goal (`share_64` doubles the figure: every call costs the same).
constexpr int kCalls = 32;
constexpr uint16_t kCallerPort = 4570;
constexpr uint16_t kServerPort = 4569;
constexpr double kCycleSeconds = kCycle / kRate;
// Mixer cycles measured in one repetition: 4 s of audio, at the mixer's real pace.
constexpr int kMeasuredCycles = 345;

// The CPU clock of any thread of this process by its thread id (the clock pthread_getcpuclockid names).
double threadCpuSeconds(pid_t tid)
{
    const clockid_t clock = clockid_t((~unsigned(tid) << 3) | 6);
    timespec t{};
    if (clock_gettime(clock, &t) != 0)
        return 0;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// How often a thread of this process went to sleep and was woken (its voluntary context switches).
double threadWakes(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char line[256];
    double wakes = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "voluntary_ctxt_switches: %lf", &wakes) == 1)
            break;
    std::fclose(f);
    return wakes;
}

std::set<pid_t> threadIds()
{
    std::set<pid_t> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(pid_t(std::atoi(e->d_name)));
        closedir(d);
    }
    return ids;
}

// The callers: one engine on the bench thread, placing mu-law calls and sending each mixer cycle's worth of
// voice on each (the 8000 Hz samples of 512 frames at 44100 Hz, about 93 a cycle).
struct Callers {
    iax_engine* engine = nullptr;
    std::vector<iax_session*> calls;
    std::set<iax_session*> answered;
    std::vector<uint8_t> voice = std::vector<uint8_t>(160);
    double owed = 0;
    int64_t framesIn = 0; // voice frames the callers received

    explicit Callers(std::unique_ptr<iax2::Transport> t)
    {
        engine = iax_engine_new();
        iax_init_transport(engine, std::move(t));
        for (size_t i = 0; i < voice.size(); ++i)
            voice[i] = uint8_t(0x80 + int(40 * std::sin(double(i) / 3)));
    }
    ~Callers() { iax_engine_free(engine); }
    void call(int count, uint16_t port = kServerPort)
    {
        const std::string to = "127.0.0.1:" + std::to_string(port) + "/100";
        for (int i = 0; i < count; ++i) {
            iax_session* s = iax_session_new(engine);
            const std::string number = std::to_string(5550000 + i);
            iax_call(s, number.c_str(), "Caller", to.c_str(), nullptr, 0, iax2::conventions::kFormatUlaw,
                     iax2::conventions::kFormatUlaw, 1);
            calls.push_back(s);
        }
    }
    void pump()
    {
        while (iax_event* e = iax_get_event(engine, 0)) {
            if (e->etype == IAX_EVENT_ANSWER)
                answered.insert(e->session);
            framesIn += e->etype == IAX_EVENT_VOICE;
            iax_event_free(e);
        }
    }
    void send()
    {
        owed += kCycle * 8000.0 / kRate;
        const int n = int(owed);
        owed -= n;
        for (iax_session* s : calls)
            iax_send_voice(s, iax2::conventions::kFormatUlaw, voice.data(), n, n);
    }
    void hangUp()
    {
        for (iax_session* s : calls)
            iax_hangup(s, "bench over");
        calls.clear();
    }
};

// Runs cycles at the mixer's pace (each: the callers' voice, their events, `mixer`) until `done` holds or
// `limit` cycles have run; false when it did not hold.
// The answered lines on air: Main, the feed from bus 2.
void putLinesOnAir(int lineCount)
{
    std::lock_guard<std::mutex> g(iaxMutex);
    for (int i = 0; i < lineCount; ++i)
        if (iaxline* p = iaxlines[i].player) {
            p->busChange(bus_main);
            p->setFeed(2, 0.5f);
            p->start();
        }
}

template <typename Mixer, typename Done> bool paced(Callers& callers, Mixer mixer, Done done, int limit)
{
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < limit; ++i) {
        if (done())
            return true;
        callers.send();
        callers.pump();
        mixer();
        next += std::chrono::microseconds(int64_t(kCycleSeconds * 1e6));
        std::this_thread::sleep_until(next);
    }
    return done();
}

void reportShares(benchmark::State& state, double cpuSeconds, double audioSeconds, int calls)
{
    const double share = cpuSeconds / audioSeconds;
    state.counters["cpu_per_audio_s"] = share; // seconds of CPU per second of audio, all calls
    state.counters["share_64"] = share * 64.0 / calls;
    state.counters["calls"] = calls;
}

// The line manager's process thread (the IAX2 engine, the receive procedures, the feed pump) and the
// mixer's render of the line players, for 32 answered, playing mu-law calls.
void BM_LineManager32Calls(benchmark::State& state)
{
    TestHost host(kRate, kCycle, 0.01);
    registerIaxLineKind();
    registerIaxCommands();
    SetMetaData(0, "iax_max_lines", std::to_string(kCalls));
    SetMetaData(0, "iax_port_number", std::to_string(kServerPort));
    SetMetaData(0, "iax_control_number", "");
    SetMetaData(0, "iax_auth_user", "");
    iax2::MemoryLink link(iax2::loopbackAddress(kCallerPort), iax2::loopbackAddress(kServerPort));
    auto serverEnd = std::make_shared<std::unique_ptr<iax2::Transport>>(link.takeB());
    iaxp_setTransportFactory([serverEnd](int) { return std::move(*serverEnd); });
    Callers callers(link.takeA());

    const std::set<pid_t> before = threadIds();
    if (iaxp_initialize() != 0) {
        state.SkipWithError("the line manager did not start");
        return;
    }
    std::vector<pid_t> started;
    for (pid_t id : threadIds())
        if (!before.count(id))
            started.push_back(id);
    if (started.size() != 1) {
        state.SkipWithError("the manager's process thread was not told apart");
        iaxp_shutdown();
        return;
    }
    const pid_t processThread = started.front();

    callers.call(kCalls);
    auto cycle = [&] { host.runCycles(1); };
    const bool up = paced(
        callers, cycle, [&] { return int(callers.answered.size()) == kCalls; }, int(60 / kCycleSeconds));
    if (up)
        putLinesOnAir(lineCount);
    paced(
        callers, cycle, [] { return false; }, 100); // past the 0.2 s start of playout

    double mixerCpu = 0;
    const double wakesBegin = threadWakes(processThread);
    const double processBegin = threadCpuSeconds(processThread);
    const int64_t framesBegin = callers.framesIn;
    auto measured = [&] {
        const double t = threadCpuSeconds();
        host.runCycles(1);
        mixerCpu += threadCpuSeconds() - t;
    };
    int cycles = 0;
    for (auto _ : state) {
        paced(
            callers, measured, [] { return false; }, 1);
        ++cycles;
    }
    const double processCpu = threadCpuSeconds(processThread) - processBegin;
    const double wakes = threadWakes(processThread) - wakesBegin;
    const double audio = cycles * kCycleSeconds;
    if (!up)
        state.SkipWithError("not every call was answered");
    reportShares(state, processCpu + mixerCpu, audio, kCalls);
    state.counters["process_thread"] = processCpu / audio;
    state.counters["mixer_render"] = mixerCpu / audio;
    state.counters["wakes_per_cycle"] = wakes / std::max(cycles, 1);
    state.counters["feed_frames_per_s"] = double(callers.framesIn - framesBegin) / audio;

    callers.hangUp();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (iaxp_shutdown() != 1 && std::chrono::steady_clock::now() < until) {
        callers.pump();
        host.runCycles(1);
        hostHousekeeping();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 2000 && TaskItem::liveCount() > 0; ++i) {
        hostHousekeeping();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int n = 0; n < kMaxPlayers; ++n)
        if (pList[n])
            pList[n]->status.fetch_or(status_delete);
    hostHousekeeping();
    iaxp_setTransportFactory(nullptr);
}

// The same calls on a bare IAX2 engine: a thread like the manager's answers them, takes every frame the
// callers send and, once per mixer cycle, sends each call the frames a line's feed would (83 samples of
// 8000 Hz each, as the feed pump asks for 0.9 of a 512-frame cycle).
void BM_BareEngine32Calls(benchmark::State& state)
{
    iax2::MemoryLink link(iax2::loopbackAddress(kCallerPort), iax2::loopbackAddress(kServerPort));
    Callers callers(link.takeA());
    iax_engine* server = iax_engine_new();
    iax_init_transport(server, link.takeB());
    std::atomic<int64_t> mixerCycles{0};
    std::atomic<bool> quit{false};
    std::atomic<pid_t> tid{0};
    std::thread thread([&] {
        tid.store(pid_t(gettid()));
        std::vector<iax_session*> calls;
        const std::vector<uint8_t> feed(83, 0xFF);
        // Paced like the manager's process thread: once per cycle it sends the feed of the cycles the
        // mixer ran since and takes every event that waits.
        const auto period =
            std::chrono::microseconds(std::clamp<int64_t>(int64_t(kCycleSeconds * 1e6), 1000, 20000));
        auto next = std::chrono::steady_clock::now();
        int64_t seen = 0;
        double owed = 0;
        while (!quit.load()) {
            const int64_t now = mixerCycles.load();
            if (now != seen) {
                owed += double(now - seen) * kCycle * 8000.0 / kRate; // every cycle since the last pass
                seen = now;
                for (; owed >= double(feed.size()); owed -= double(feed.size()))
                    for (iax_session* s : calls)
                        iax_send_voice(s, iax2::conventions::kFormatUlaw, feed.data(), int(feed.size()),
                                       int(feed.size()));
            }
            for (iax_event* e = iax_get_event(server, 0); e; e = iax_get_event(server, 0)) {
                if (e->etype == IAX_EVENT_CONNECT) {
                    iax_accept(e->session, iax2::conventions::kFormatUlaw, 1);
                    iax_ring_announce(e->session);
                    iax_answer(e->session);
                    calls.push_back(e->session);
                }
                iax_event_free(e);
            }
            const auto t = std::chrono::steady_clock::now();
            next += period;
            if (next < t)
                next = t;
            std::this_thread::sleep_until(next);
        }
    });
    while (tid.load() == 0)
        std::this_thread::yield();

    callers.call(kCalls);
    auto cycle = [&] { mixerCycles.fetch_add(1); };
    const bool up = paced(
        callers, cycle, [&] { return int(callers.answered.size()) == kCalls; }, int(60 / kCycleSeconds));
    paced(
        callers, cycle, [] { return false; }, 100);
    const double wakesBegin = threadWakes(tid.load());
    const double begin = threadCpuSeconds(tid.load());
    const int64_t framesBegin = callers.framesIn;
    int cycles = 0;
    for (auto _ : state) {
        paced(
            callers, cycle, [] { return false; }, 1);
        ++cycles;
    }
    const double cpu = threadCpuSeconds(tid.load()) - begin;
    const double wakes = threadWakes(tid.load()) - wakesBegin;
    const double audio = cycles * kCycleSeconds;
    if (!up)
        state.SkipWithError("not every call was answered");
    reportShares(state, cpu, audio, kCalls);
    state.counters["wakes_per_cycle"] = wakes / std::max(cycles, 1);
    state.counters["feed_frames_per_s"] = double(callers.framesIn - framesBegin) / audio;
    callers.hangUp();
    quit.store(true);
    thread.join();
    iax_engine_free(server);
}

BENCHMARK(BM_LineManager32Calls)->Iterations(kMeasuredCycles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEngine32Calls)->Iterations(kMeasuredCycles)->Unit(benchmark::kMillisecond);

// ---- A flood of NEWs

// NEWs the flood sends per mixer cycle: about 2,600 a second, from one UDP socket.
constexpr int kFloodNewsPerCycle = 30;

std::vector<uint8_t> newIes(const char* token)
{
    iax2test::Ies ies;
    ies.u16(iax2::ie::Version, 2)
        .str(iax2::ie::CallingNumber, "5559999")
        .u32(iax2::ie::Format, iax2::conventions::kFormatUlaw)
        .u32(iax2::ie::Capability, iax2::conventions::kFormatUlaw)
        .str(iax2::ie::CalledNumber, "100");
    if (token)
        ies.str(iax2::ie::CallToken, token);
    return ies;
}

// Two lines served over UDP on 127.0.0.1, one answered mu-law call on air from a caller engine, then
// `kFloodNewsPerCycle` NEWs a mixer cycle from one other socket of the same address, never acknowledging
// anything: /0 every NEW brings the one call token the flood was given, /1 none (callers without
// CALLTOKEN). `us_per_new`: the process thread's CPU time per NEW beyond what it spends on the call without
// the flood (measured just before, as long); `voice_frames_per_s`: what the call that is up still receives
// (the feed sends about 96 a second).
void BM_LineManagerNewFlood(benchmark::State& state)
{
    const bool withToken = state.range(0) == 0;
    TestHost host(kRate, kCycle, 0.01);
    registerIaxLineKind();
    registerIaxCommands();
    SetMetaData(0, "iax_max_lines", "2");
    SetMetaData(0, "iax_port_number", "0");
    SetMetaData(0, "iax_control_number", "");
    SetMetaData(0, "iax_auth_user", "");
    std::atomic<uint16_t> port{0};
    qxtest::serveLinesOnLoopbackUdp(port);
    std::string error;
    auto callerEnd = iax2::openUdpTransport(0, error, "127.0.0.1");
    auto floodEnd = iax2::openUdpTransport(0, error, "127.0.0.1");
    if (!callerEnd || !floodEnd) {
        state.SkipWithError("no UDP socket on 127.0.0.1");
        return;
    }
    Callers callers(std::move(callerEnd));
    const std::set<pid_t> before = threadIds();
    if (iaxp_initialize() != 0 || port.load() == 0) {
        state.SkipWithError("the line manager did not start");
        return;
    }
    std::vector<pid_t> started;
    for (pid_t id : threadIds())
        if (!before.count(id))
            started.push_back(id);
    const pid_t processThread = started.size() == 1 ? started.front() : 0;
    iax2test::TestPeer flood(std::move(floodEnd), iax2::loopbackAddress(port.load()));

    callers.call(1, port.load());
    auto cycle = [&] { host.runCycles(1); };
    const bool up = paced(
        callers, cycle, [&] { return callers.answered.size() == 1; }, int(20 / kCycleSeconds));
    if (up)
        putLinesOnAir(lineCount);
    paced(
        callers, cycle, [] { return false; }, 100); // past the 0.2 s start of playout

    std::string token;
    if (withToken) {
        flood.callno = 1;
        flood.sendIax(iax2::cmd::New, newIes(""));
        for (int i = 0; i < 100 && token.empty(); ++i)
            if (auto r = flood.next(20); r && r->isIax(iax2::cmd::CallToken))
                token = r->str(iax2::ie::CallToken);
    }
    // Without the flood, as long as the flood will last.
    const double quietBegin = threadCpuSeconds(processThread);
    paced(
        callers, cycle, [] { return false; }, int(state.max_iterations));
    const double quietCpu = threadCpuSeconds(processThread) - quietBegin;

    uint16_t callno = 2;
    int64_t news = 0;
    auto flooded = [&] {
        for (int i = 0; i < kFloodNewsPerCycle; ++i) {
            flood.callno = callno;
            callno = uint16_t(callno % 32000 + 2);
            flood.oseqno = 0;
            flood.sendIax(iax2::cmd::New, newIes(withToken ? token.c_str() : nullptr));
            ++news;
        }
        host.runCycles(1);
    };
    const double floodBegin = threadCpuSeconds(processThread);
    const int64_t framesBegin = callers.framesIn;
    int cycles = 0;
    for (auto _ : state) {
        paced(
            callers, flooded, [] { return false; }, 1);
        ++cycles;
    }
    const double floodCpu = threadCpuSeconds(processThread) - floodBegin;
    const double audio = cycles * kCycleSeconds;
    if (!up || processThread == 0 || (withToken && token.empty()))
        state.SkipWithError("the call was not answered, or no token came");
    state.counters["us_per_new"] = news > 0 ? (floodCpu - quietCpu) / double(news) * 1e6 : 0;
    state.counters["news_per_s"] = double(news) / audio;
    state.counters["voice_frames_per_s"] = double(callers.framesIn - framesBegin) / audio;
    state.counters["process_thread_share"] = floodCpu / audio;

    callers.hangUp();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (iaxp_shutdown() != 1 && std::chrono::steady_clock::now() < until) {
        callers.pump();
        host.runCycles(1);
        hostHousekeeping();
        while (flood.next(0)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 2000 && TaskItem::liveCount() > 0; ++i) {
        hostHousekeeping();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int n = 0; n < kMaxPlayers; ++n)
        if (pList[n])
            pList[n]->status.fetch_or(status_delete);
    hostHousekeeping();
    iaxp_setTransportFactory(nullptr);
}

BENCHMARK(BM_LineManagerNewFlood)->Arg(0)->Arg(1)->Iterations(kMeasuredCycles)->Unit(benchmark::kMillisecond);

// ---- A caller without a call token under a forged flood

// Seconds a caller gives one attempt before it counts as without a line.
constexpr double kAttemptSeconds = 5;

// Two lines served over UDP on 127.0.0.1 with the engine's own timers, the host's mixer and housekeeping
// running, and range(0) forged NEWs a second without a call token from 64 addresses (127.0.1.1 to
// 127.0.1.64) that never answer, from 3 s before the first attempt on. One iteration is one attempt of a
// caller on 127.0.0.2 that does not know CALLTOKEN, as a modem calls: it sends its NEW, sends it again each
// second while nothing comes back, acknowledges what the lines send, calls anew when its call is ended
// before it is answered, and gives up after 5 s; answered, it hangs up and waits for its line to come free.
// `chance_of_line`: the attempts answered; `first_new_share`: those answered on their first NEW;
// `seconds_to_answer`: the mean time from the first NEW to the answer.
void BM_TokenlessCallerUnderForgedFlood(benchmark::State& state)
{
    const int newsPerSecond = int(state.range(0));
    TestHost host(kRate, kCycle, 0.01);
    registerIaxLineKind();
    registerIaxCommands();
    SetMetaData(0, "iax_max_lines", "2");
    SetMetaData(0, "iax_port_number", "0");
    SetMetaData(0, "iax_control_number", "");
    SetMetaData(0, "iax_auth_user", "");
    std::atomic<uint16_t> port{0};
    qxtest::serveLinesOnLoopbackUdp(port);
    std::string error;
    auto callerEnd = iax2::openUdpTransport(0, error, "127.0.0.2");
    std::vector<std::unique_ptr<iax2::Transport>> forgers;
    for (int i = 1; i <= 64 && callerEnd; ++i)
        if (auto t = iax2::openUdpTransport(0, error, ("127.0.1." + std::to_string(i)).c_str()))
            forgers.push_back(std::move(t));
    if (!callerEnd || forgers.size() != 64) {
        state.SkipWithError("no UDP sockets on 127.0.0.2 and 127.0.1.1 to 127.0.1.64");
        return;
    }
    host.startMixer();
    host.startHousekeeping();
    if (iaxp_initialize() != 0 || port.load() == 0) {
        state.SkipWithError("the line manager did not start");
        return;
    }
    const iax2::PeerAddress lines = iax2::loopbackAddress(port.load());
    iax2test::TestPeer caller(std::move(callerEnd), lines);

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::vector<uint8_t> ies = newIes(nullptr);
        uint16_t callno = 0;
        size_t from = 0;
        auto next = std::chrono::steady_clock::now();
        const auto step = std::chrono::nanoseconds(int64_t(1e9 / newsPerSecond));
        while (flooding) {
            iax2::FullFrame f;
            f.scallno = callno = uint16_t(callno % 32000 + 1);
            f.ts = 3;
            f.type = iax2::ftype::Iax;
            f.subclass = iax2::cmd::New;
            f.payload = ies;
            std::vector<uint8_t> bytes;
            iax2::encodeFull(f, bytes);
            forgers[from++ % forgers.size()]->sendTo(bytes.data(), bytes.size(), lines);
            next += step;
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));

    auto linesFree = [] {
        std::lock_guard<std::mutex> g(iaxMutex);
        for (int i = 0; i < lineCount; ++i)
            if (!lineIsFree(iaxlines[i]))
                return false;
        return true;
    };
    auto isAnswer = [](const iax2test::Received& r) {
        return r.kind == iax2::FrameKind::Full && r.type == iax2::ftype::Control &&
               r.subclass == iax2::ctrl::Answer;
    };
    auto ends = [](const iax2test::Received& r) {
        return r.isIax(iax2::cmd::Reject) || r.isIax(iax2::cmd::Hangup) || r.isIax(iax2::cmd::Inval) ||
               (r.kind == iax2::FrameKind::Full && r.type == iax2::ftype::Control &&
                r.subclass == iax2::ctrl::Hangup);
    };
    uint16_t callno = 1;
    int attempts = 0, answered = 0, firstNew = 0;
    double answerSeconds = 0;
    for (auto _ : state) {
        ++attempts;
        const auto start = std::chrono::steady_clock::now();
        const auto giveUp = start + std::chrono::duration<double>(kAttemptSeconds);
        auto resendAt = start;
        int news = 0;
        bool up = false;
        while (!up && std::chrono::steady_clock::now() < giveUp) {
            if (std::chrono::steady_clock::now() >= resendAt && caller.remoteCallno == 0) {
                caller.callno = callno;
                caller.oseqno = caller.iseqno = 0;
                caller.sendIax(iax2::cmd::New, newIes(nullptr));
                ++news;
                resendAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
            auto r = caller.next(20);
            if (!r)
                continue;
            caller.answerInSequence(*r);
            if (isAnswer(*r)) {
                up = true;
            } else if (ends(*r)) {
                callno = uint16_t(callno % 32000 + 1); // the call is gone: a new one at once
                caller.remoteCallno = 0;
                resendAt = std::chrono::steady_clock::now();
            }
        }
        if (up) {
            ++answered;
            firstNew += news == 1;
            answerSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            caller.sendIax(iax2::cmd::Hangup, iax2test::Ies().str(iax2::ie::Cause, "Normal clearing"));
        }
        const auto freeBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!linesFree() && std::chrono::steady_clock::now() < freeBy)
            while (caller.next(20)) {
            }
        callno = uint16_t(callno % 32000 + 1);
        caller.remoteCallno = 0;
    }
    flooding = false;
    flood.join();
    state.counters["chance_of_line"] = attempts ? double(answered) / attempts : 0;
    state.counters["first_new_share"] = attempts ? double(firstNew) / attempts : 0;
    state.counters["seconds_to_answer"] = answered ? answerSeconds / answered : 0;
    state.counters["forged_news_per_s"] = newsPerSecond;

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (iaxp_shutdown() != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 2000 && TaskItem::liveCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int n = 0; n < kMaxPlayers; ++n)
        if (pList[n])
            pList[n]->status.fetch_or(status_delete);
    hostHousekeeping();
    host.stopHousekeeping();
    host.stopMixer();
    iaxp_setTransportFactory(nullptr);
}

BENCHMARK(BM_TokenlessCallerUnderForgedFlood)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
