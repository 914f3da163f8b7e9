// The parameter view under a live unit: a 100-parameter unit (50 meters) whose meter notices come at
// 10 Hz and whose revision changes once a second, through the fake qxserver, the session, the mirror and
// the session's main-thread queue into the view, painted offscreen. Each iteration is one second of that
// traffic; the figure is the main thread's CPU time for it. Beside it, in the same run, the same values
// written straight into the same widgets and painted the same way. The editor's window is shown on the
// offscreen platform, so every change is painted into its backing store.
#include "bench/WidgetBench.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/recorders/EffectsController.h"
#include "platform/NotificationCenter.h"
#include "tests/fakeserver/FakeServer.h"

#include <QApplication>
#include <QLineEdit>
#include <QTableView>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRecorder = 0x00000321;
constexpr int kParams = 100;
constexpr int kMeters = 50;

double threadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One second of the unit's traffic per iteration: ten meter updates at 10 Hz, `meters(base)` with the
// meters standing 0.1 apart below `base`, then the once-a-second change, `everySecond(second)`; either
// giving false ends the benchmark. The figures: the main thread's CPU time per second of traffic.
template <class Meters, class EverySecond>
void secondsOfTraffic(benchmark::State& state, Meters meters, EverySecond everySecond)
{
    double busy = 0;
    int second = 0;
    for (auto _ : state) {
        const double start = threadSeconds();
        for (int k = 0; k < 10; ++k)
            if (!meters(-1.0f - float((second * 10 + k) % 100) * 0.01f))
                return;
        if (!everySecond(second))
            return;
        busy += threadSeconds() - start;
        ++second;
    }
    state.counters["main_ms_per_s"] = benchmark::Counter(1000.0 * busy / double(second));
    state.counters["core_percent"] = benchmark::Counter(100.0 * busy / double(second));
}

qxfake::FakeState benchState()
{
    qxfake::FakeState s = qxfake::FakeState::demo();
    qxfake::FakeState::FxUnit unit{"big1", "QxBn", "Bench Unit", {}, {}};
    for (int i = 0; i < kParams; ++i) {
        qxfake::FakeState::FxParam p;
        p.id = i;
        p.name = "Parameter " + std::to_string(i);
        p.min = -60;
        p.max = 0;
        p.value = -20;
        p.unit = 13;
        p.flags = i % 2 ? 0x8000 : 0; // every other one a meter
        unit.params.push_back(p);
    }
    s.fxUnits.push_back(unit);
    auto& slot = s.fxChain(kRecorder, 0).slotList[0];
    slot.unit = int(s.fxUnits.size() - 1);
    slot.values.assign(kParams, -20.0f);
    return s;
}

// Runs the event loop until `done`, sleeping between looks so that waiting costs the main thread little.
bool waitFor(const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(200us);
    }
    return true;
}

std::string meterPayload(uint32_t aid, float base)
{
    std::string p = qxfake::be32(aid) + std::string(1, char(kMeters)) + std::string(3, '\0');
    for (int i = 0; i < kMeters; ++i)
        p += qxfake::beFloat(base - float(i) * 0.1f);
    return p;
}

struct Rig {
    qxfake::FakeServer server{benchState()};
    QxSession session;
    QxSession other; // another client that changes a parameter once a second
    ServerImage image;
    EffectsController fx;
    bool ok = false;

    Rig()
    {
        if (!server.listen())
            return;
        image.setSession(&session);
        image.awakeFromNib();
        image.getSyncTimer()->stop();
        fx.session = &session;
        fx.awakeFromNib();
        fx.syncTimer->stop();
        if (!session.connect("127.0.0.1", server.port(), "127.0.0.1", server.port(), QString()) ||
            !other.connect("127.0.0.1", server.port(), "127.0.0.1", server.port(), QString()))
            return;
        QString reply;
        session.SendString("notify", &reply, 0);
        qx::NotificationCenter::defaultCenter().post(
            "loadEffects", QVariant(),
            {{"Name", "Bench"}, {"BusList", QStringList{"Record"}}, {"UID", kRecorder}});
        if (!waitFor([&] { return fx.fxSlots && fx.fxSlots->size() == 8; }))
            return;
        fx.slotsTable->selectRow(0);
        ok = waitFor([&] { return fx.auRealTime.size() == kMeters; });
        paint();
    }
    // Draws what changed, as the window's own repaint does: the window stands on the offscreen screen.
    void paint()
    {
        fx.window->repaint();
        QCoreApplication::processEvents();
    }
};

void BM_ThroughTheMirror(benchmark::State& state)
{
    Rig rig;
    if (!rig.ok) {
        state.SkipWithError("the editor did not come up");
        return;
    }
    LevelIndicator* last = rig.fx.auRealTime.value(QString::number(kParams - 1));
    const std::string A = qxfake::uid8(rig.fx.aid);
    secondsOfTraffic(
        state,
        [&](float base) {
            rig.server.pushNotice(13, meterPayload(rig.fx.aid, base));
            const double expected = double(base - float(kMeters - 1) * 0.1f);
            if (!waitFor([&] { return last->value() == expected; })) {
                state.SkipWithError("a meter notice did not arrive");
                return false;
            }
            rig.paint();
            return true;
        },
        [&](int second) {
            // Once a second the revision changes: the notice polls, the listing comes, values go in place.
            const quint32 rev = rig.fx.selRev;
            rig.other.SendString(
                QString::fromStdString("fxparam " + A + " 0 " + std::to_string(-(second % 50))), nullptr, 0);
            if (!waitFor([&] { return rig.fx.selRev != rev; })) {
                state.SkipWithError("the revision change did not arrive");
                return false;
            }
            rig.paint();
            return true;
        });
}

void BM_StraightIntoTheWidgets(benchmark::State& state)
{
    Rig rig;
    if (!rig.ok) {
        state.SkipWithError("the editor did not come up");
        return;
    }
    QList<LevelIndicator*> meters;
    for (const QString& id : rig.fx.auRealTime.keys())
        meters.append(rig.fx.auRealTime.value(id));
    QMap<QString, qx::FxRow> params;
    for (int i = 0; i < kParams; ++i)
        params.insert(QString::number(i), {{"Value", QString::number(-(i % 50))}});
    const QStringList ids = params.keys();
    secondsOfTraffic(
        state,
        [&](float base) {
            for (int i = 0; i < meters.size(); ++i)
                meters[i]->setValue(base - float(i) * 0.1f);
            rig.paint();
            return true;
        },
        [&](int) {
            rig.fx.syncAUView(params, ids);
            rig.paint();
            return true;
        });
}

} // namespace

int main(int argc, char** argv)
{
    qxbench::WidgetBenchApp app(argc, argv);
    benchmark::RegisterBenchmark("Effects/ThroughTheMirror", BM_ThroughTheMirror)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    benchmark::RegisterBenchmark("Effects/StraightIntoTheWidgets", BM_StraightIntoTheWidgets)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    return qxbench::WidgetBenchApp::run(argc, argv);
}
