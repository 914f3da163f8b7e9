#pragma once
// The start-up every widget benchmark shares: windows without a screen, the application's identity, and
// preferences in a folder of their own that goes with the run. Then Google Benchmark runs what the
// command line names. Also the main thread's heartbeat and event-loop wait of the window benchmarks.

#include "platform/Memory.h"
#include "platform/Preferences.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>

namespace qxbench {

class WidgetBenchApp {
public:
    enum class Heap { AsAllocated, KeptForReuse };

    // KeptForReuse starts the heap as QxStudio itself does (freed memory is kept for reuse).
    WidgetBenchApp(int& argc, char** argv, Heap heap = Heap::AsAllocated)
        : m_ready(prepare(heap)), m_app(argc, argv)
    {
        qx::Preferences::setUpApplication();
        qx::Preferences::setLocation(m_preferences.path());
    }

    // Runs the benchmarks that the command line names; 0 when all ran.
    static int run(int& argc, char** argv)
    {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }

private:
    static bool prepare(Heap heap)
    {
        if (heap == Heap::KeptForReuse)
            qx::keepFreedMemoryForReuse();
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        return true;
    }

    bool m_ready;
    QApplication m_app;
    QTemporaryDir m_preferences;
};

// A main-thread QTimer every `intervalMs`, started at once; `gap` is the longest time in milliseconds
// between two of its shots so far (or since a benchmark set it back), `last` the time of the latest.
struct Heartbeat {
    explicit Heartbeat(int intervalMs = 1)
    {
        clock.start();
        last = clock.elapsed();
        beat.setInterval(intervalMs);
        QObject::connect(&beat, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            gap = std::max(gap, now - last);
            last = now;
        });
        beat.start();
    }
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 gap = 0;
    QTimer beat;
};

// Runs the event loop as the application does until `done` holds, at most two minutes.
template <class Done> void processEventsUntil(Done done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

} // namespace qxbench
