#pragma once
// The start-up every widget benchmark shares: windows without a screen, the application's identity, and
// preferences in a folder of their own that goes with the run. Then Google Benchmark runs what the
// command line names.

#include "platform/Memory.h"
#include "platform/Preferences.h"

#include <QApplication>
#include <QTemporaryDir>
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

} // namespace qxbench
