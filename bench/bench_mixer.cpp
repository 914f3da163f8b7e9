// The mixer's two goals. 1: 64 visible strips of playing players, the fake's clock sending their levels
// and positions 10 times a second for 20 s, with the 0.5 s display tick: the main thread's CPU time
// (CLOCK_THREAD_CPUTIME_ID) as a share of wall time, beside the same run with the mirror and no mixer.
// 2: MIDI fader latency, from the port handing a CC 81 over to the fake qxserver reading "vol", beside
// a bare RT SendString from the same thread.
#include "bench/WidgetBench.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/mixer/ControlSurface.h"
#include "client/mixer/FakeMIDI.h"
#include "client/mixer/MixerController.h"
#include "client/mixer/PlayerController.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <ctime>
#include <thread>

using namespace std::chrono_literals;

namespace {

// This count ties the steps of the load run together: playingState puts this many playing items
// into the fake, Connected waits until the mirror lists them, and runLoad makes the window wide
// enough for them and waits for their strips.
constexpr int kPlayers = 64;

// The clock counts the calling thread alone, so work done on other threads of the process stays
// out. One value means nothing by itself; runLoad takes the difference of two calls made on the
// same thread.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

qxfake::FakeState playingState()
{
    qxfake::FakeState s = qxfake::FakeState::demo();
    s.running = false; // nothing starts or stops by itself
    s.setSetting("client_players_visible", std::to_string(kPlayers));
    for (int p = 0; p < kPlayers; ++p) {
        const uint32_t uid = s.addItem({{"Name", "Track " + std::to_string(p)}, {"Type", "file"},
                                        {"Duration", "3600"}, {"Controls", "3e"}},
                                       qxfake::kPlaying | qxfake::kStarted);
        s.players[p] = uid;
        s.item(uid)->bus = 0x4;
    }
    return s;
}

// A fake server with a session and a mirror joined to it, which both benchmarks start from.
// Callers must check ok first: when listen fails, session and image are still null.
struct Connected {
    qxfake::FakeServer server{playingState()};
    std::unique_ptr<QxSession> session;
    std::unique_ptr<ServerImage> image;
    bool ok = false;

    Connected()
    {
        if (!server.listen())
            return;
        session = std::make_unique<QxSession>();
        image = std::make_unique<ServerImage>();
        image->setSession(session.get());
        image->awakeFromNib();
        ok = session->connect("127.0.0.1", server.port(), "127.0.0.1", server.port(), QString());
        if (!ok)
            return;
        session->SendString(QStringLiteral("notify\n"), nullptr, 0);
        session->SendString(QStringLiteral("vuon\n"), nullptr, 0);
        image->checkMetaList();
        image->checkPlayers();
        image->checkRecorders();
        image->checkMetaData(0);
        QElapsedTimer t;
        t.start();
        // Replies arrive through the event loop, so it is turned until the player list is full or
        // 20 s are over. The lock is taken after processEvents has returned and released at the
        // end of the pass, so handlers run in the next pass do not find it held here.
        while (t.elapsed() < 20000) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            std::lock_guard g(image->getLock());
            if (image->getPlayerList().size() >= kPlayers)
                break;
        }
    }
    ~Connected()
    {
        // The clock stops first so that no more levels are sent during the teardown. The image
        // goes before the session because it was given a bare pointer to it, and the server stops
        // last, once its client is gone.
        server.startClock(0);
        image.reset();
        session.reset();
        server.stop();
    }
};

// Runs the event loop for `seconds` with the clock at 10 Hz and the 0.5 s tick; gives the main
// thread's CPU share.
double runLoad(double seconds, bool withMixer, int* strips)
{
    Connected c;
    // A negative share is the sign for no connection; BM_MainThreadShare turns it into a skipped
    // run.
    if (!c.ok)
        return -1;
    std::unique_ptr<MixerController> mixer;
    if (withMixer) {
        PlayerController::registerInterface();
        mixer = std::make_unique<MixerController>();
        mixer->session = c.session.get();
        mixer->image = c.image.get();
        mixer->awakeFromNib();
        // 64 pixels for each of 64 players plus 400 gives 4496 pixels.
        mixer->window->resize(64 * kPlayers + 400, 560);
        mixer->window->show();
        // Connected asked for these before the mixer existed; they are asked for again now that it
        // is there to build its strips.
        c.image->checkPlayers();
        c.image->checkMetaData(0);
        QElapsedTimer t;
        t.start();
        // After 20 s the run goes on with the strips there are, and the strips counter shows how
        // many that was.
        while (t.elapsed() < 20000 && mixer->playerNumbers().size() < kPlayers)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        *strips = int(mixer->playerNumbers().size());
    }
    QTimer tick;
    tick.setInterval(500);
    // The tick is posted with and without the mixer, so its cost to the mirror is in both runs and
    // the difference between them is the mixer's.
    QObject::connect(&tick, &QTimer::timeout, [] { qx::NotificationCenter::defaultCenter().post("updateTimers"); });
    tick.start();
    // A period of 100 ms gives the 10 updates a second; 0 stops the clock.
    c.server.startClock(100);
    // Taken after the window is built and the strips are in, so the set-up does not count towards
    // the share.
    const double cpu0 = threadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    // exec sleeps while nothing is due. A loop around processEvents, as used in the waits above,
    // would spin and count its own turns as load.
    QEventLoop loop; // idle between events, as the program's own loop is
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = threadCpuSeconds() - cpu0;
    // The wall time is in milliseconds, hence the division: 1 s of CPU time in a 20 s run gives
    // 0.05, reported as 5 percent.
    const double share = cpu / (double(wall.elapsed()) / 1000.0);
    c.server.startClock(0);
    // The mixer was given bare pointers to the session and the image, so it goes while c still
    // holds them.
    mixer.reset();
    return share;
}

void BM_MainThreadShare(benchmark::State& state)
{
    const bool withMixer = state.range(0) != 0;
    // An unset variable, or one that is not a number, reads as 0 and gives the 20 s run.
    const double seconds = qEnvironmentVariableIntValue("QX_BENCH_MIXER_SECONDS") > 0
                               ? qEnvironmentVariableIntValue("QX_BENCH_MIXER_SECONDS")
                               : 20.0;
    int strips = 0;
    double share = 0;
    for (auto _ : state)
        share = runLoad(seconds, withMixer, &strips);
    if (share < 0)
        state.SkipWithError("the fake qxserver could not be reached");
    state.counters["main_cpu_percent"] = share * 100.0;
    state.counters["strips"] = strips;
    state.SetLabel(withMixer ? "64 strips, levels at 10 Hz" : "mirror only, levels at 10 Hz");
}
// One iteration is enough, since each already spans the whole load run; the argument 0 is the
// mirror alone, 1 adds the mixer.
BENCHMARK(BM_MainThreadShare)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// Latency: the time from handing a message over to the fake reading its line.
struct LineClock {
    // Guards at and count, which the server's log callback writes and the measuring thread reads.
    std::mutex lock;
    std::condition_variable seen;
    std::chrono::steady_clock::time_point at;
    int count = 0;
};

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // With 2000 values and q = 0.5 this picks index 1000 of the sorted copy. The min keeps q = 1
    // on the last value instead of one past it.
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

void BM_MidiFaderLatency(benchmark::State& state)
{
    Connected c;
    if (!c.ok) {
        state.SkipWithError("the fake qxserver could not be reached");
        return;
    }
    auto midi = FakeMIDISystem::install();
    const quint32 src = midi->addSource("Bench desk"), dest = midi->addDestination("Bench desk");
    auto surface = ControlSurface::initWithMidiIn(qint32(src), qint32(dest), 1, c.session.get(), c.image.get());
    if (!surface) {
        state.SkipWithError("no surface");
        return;
    }
    c.server.setRecording(false);
    LineClock clock;
    // The callback stamps the time itself, so the waiting thread's wake-up is not part of the
    // latency. Lines without a vol command are passed over and wake nobody.
    c.server.setLog([&](const std::string& text) {
        if (text.find("] vol ") == std::string::npos)
            return;
        std::lock_guard g(clock.lock);
        clock.at = std::chrono::steady_clock::now();
        ++clock.count;
        clock.seen.notify_all();
    });
    const int samples = 2000;
    // Sends one message at a time and waits for its line before the next, so no queue builds up.
    // The main thread sits in join meanwhile, so nothing that needs its event loop can run while
    // samples are taken.
    auto measure = [&](const std::function<void(int)>& send) {
        std::vector<double> us;
        std::thread t([&] {
            for (int i = 0; i < samples; ++i) {
                int before;
                {
                    // The count is read before sending. A line that arrives before the wait begins
                    // has then already raised it, and the wait returns at once.
                    std::lock_guard g(clock.lock);
                    before = clock.count;
                }
                const auto t0 = std::chrono::steady_clock::now();
                send(i);
                std::unique_lock g(clock.lock);
                // A message whose line is not seen within 2 s gives no sample, so the samples
                // counter can end below 2000.
                if (!clock.seen.wait_for(g, 2s, [&] { return clock.count > before; }))
                    continue;
                us.push_back(std::chrono::duration<double, std::micro>(clock.at - t0).count());
            }
        });
        t.join();
        return us;
    };
    std::vector<double> port, bare;
    for (auto _ : state) {
        // A control change for controller 81. A MIDI data byte holds 0 to 127, so the value wraps:
        // i = 127 sends 127 and i = 128 sends 0.
        port = measure([&](int i) { midi->push({0xB0, 81, quint8(i % 128)}, 0.01); });
        bare = measure([&](int i) { c.session->SendString(QStringLiteral("vol 0 %1").arg(i % 128), 1); });
    }
    state.counters["port_p50_us"] = percentile(port, 0.5);
    state.counters["port_p99_us"] = percentile(port, 0.99);
    state.counters["bare_p50_us"] = percentile(bare, 0.5);
    state.counters["bare_p99_us"] = percentile(bare, 0.99);
    state.counters["samples"] = double(port.size());
    // The callback refers to the local clock, which is destroyed before the server in c, so it
    // must be taken out first.
    c.server.setLog(nullptr);
    surface.reset();
}
BENCHMARK(BM_MidiFaderLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qxbench::WidgetBenchApp app(argc, argv);
    return qxbench::WidgetBenchApp::run(argc, argv);
}
