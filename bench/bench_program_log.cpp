// The program-log window on a generated SQLite log table of 100,000 rows, 10,000 of them on one day:
//
//   Load            from okAction to the reloaded table, through the window, the mirror and the fake
//                   qxserver; counter max_gap_ms: the longest gap of a 1 ms main-thread timer
//   Idle            the heartbeat alone for 100 ms, the window shown: the machine's own longest gap
//   Scroll          then a scroll through every row: every cell asked for, the view moved a page at a
//                   time and painted; max_gap_ms as above
//   Query           the same statement through the library layer alone (QxLibrary::getQueryTexts)
//   Direct          the same statement through libdbi alone: connect, run, read every field, close
//   DirectOnWorker  the same libdbi run on a kept thread woken for it, its end handed to the main
//                   thread's event loop: the load's terms without the window and the library layer
//
// Run: build-*/bench/bench_program_log [--benchmark_filter=...]. The library is made once per run in a
// temporary folder.
#include "bench/DirectDbi.h"
#include "bench/WidgetBench.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/database.h"
#include "client/settings/ProgramLogController.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/fixtures/library/FixtureLibrary.h"

#include <QApplication>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdio>
#include <dbi/dbi.h>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr int kRows = 100000;
constexpr int kDayRows = 10000;
const QDate kDay(2024, 6, 12);

QTemporaryDir& tempDir()
{
    static QTemporaryDir dir;
    return dir;
}

QVariantMap settings()
{
    return qxfixture::sqliteSettings(tempDir().path(), "bench.db", "qx_");
}

void makeLibrary()
{
    QElapsedTimer t;
    t.start();
    const QVariantMap s = settings();
    QString error;
    if (!qxfixture::createLibrary(s, &error, false)) {
        std::fprintf(stderr, "library: %s\n", qPrintable(error));
        std::exit(1);
    }
    QxLibrary lib(s, nullptr);
    lib.getQueryResults(
        QStringLiteral("INSERT INTO [prefix]info (Property, Value) VALUES ('Fingerprint', '1234')"));
    const qint64 start = kDay.startOfDay().toSecsSinceEpoch();
    // 10,000 rows on the day, the rest spread over the year before it.
    for (int base = 0; base < kRows; base += 1000) {
        QString sql =
            QStringLiteral("INSERT INTO [prefix]logs (Added, Time, Location, Item, Name, Artist, Album, "
                           "Comment, Owner, Source) VALUES ");
        for (int i = base; i < base + 1000; ++i) {
            const qint64 time = i < kDayRows ? start + qint64(i) * 8 : start - 86400 - qint64(i) * 300;
            sql += QStringLiteral("%1(0, %2, 1, %3, 'Title %3', 'Artist %4', 'Album %5', 'tag', 'dj', "
                                  "'file:///srv/media/%3.mp3')")
                       .arg(i == base ? "" : ",")
                       .arg(time)
                       .arg(i + 1)
                       .arg(i % 997)
                       .arg(i % 331);
        }
        QxBatchStatus status;
        lib.getQueryResults(sql, {}, &status);
        if (status.failed) {
            std::fprintf(stderr, "insert: %s\n", qPrintable(status.error));
            std::exit(1);
        }
    }
    std::fprintf(stderr, "log table of %d rows made in %.1f s\n", kRows, t.elapsed() / 1000.0);
}

using qxbench::directInstance;

// The day's final statement, as the library layer sends it.
QByteArray directStatement()
{
    const qint64 start = kDay.startOfDay().toSecsSinceEpoch();
    return QStringLiteral("SELECT ID AS logID, Item AS ID, Name, Artist, Album, Comment AS Tag, "
                          "Source AS URL, Owner, Time, '1234' AS Fingerprint FROM qx_logs WHERE "
                          "Time BETWEEN %1 AND ((24 * 3600) + %1) AND Location = 1 AND Added = 0 "
                          "ORDER BY Time")
        .arg(start)
        .toUtf8();
}

// libdbi alone: connect, run, read every field, close. Returns the rows read, -1 when it cannot connect.
long directOnce(const QByteArray& dir, const QByteArray& sql)
{
    dbi_conn conn = dbi_conn_new_r("sqlite3", directInstance());
    dbi_conn_set_option(conn, "dbname", "bench.db");
    dbi_conn_set_option(conn, "sqlite3_dbdir", dir.constData());
    dbi_conn_set_option_numeric(conn, "sqlite3_timeout", 5000);
    if (dbi_conn_connect(conn) < 0) {
        dbi_conn_close(conn);
        return -1;
    }
    dbi_result r = dbi_conn_query(conn, sql.constData());
    long rows = 0;
    const unsigned fields = r ? dbi_result_get_numfields(r) : 0;
    while (r && dbi_result_has_next_row(r) && dbi_result_next_row(r)) {
        for (unsigned f = 1; f <= fields; ++f) {
            if (dbi_result_get_field_type_idx(r, f) == DBI_TYPE_STRING)
                benchmark::DoNotOptimize(dbi_result_get_string_idx(r, f));
            else
                benchmark::DoNotOptimize(dbi_result_get_longlong_idx(r, f));
        }
        ++rows;
    }
    if (r)
        dbi_result_free(r);
    dbi_conn_close(conn);
    return rows;
}

void BM_Direct(benchmark::State& state)
{
    const QByteArray dir = tempDir().path().toUtf8();
    const QByteArray sql = directStatement();
    long rows = 0;
    for (auto _ : state) {
        rows = directOnce(dir, sql);
        if (rows < 0)
            state.SkipWithError("connect failed");
    }
    state.counters["rows"] = double(rows);
}

// The day's statement through the library layer alone (the table as the window gets it).
void BM_Query(benchmark::State& state)
{
    const qint64 start = kDay.startOfDay().toSecsSinceEpoch();
    size_t rows = 0;
    for (auto _ : state) {
        QxLibrary lib(settings(), nullptr);
        const auto result = lib.getQueryTexts(ProgramLogController::dayStatement(start));
        rows = result ? size_t(result->rowCount()) : 0;
    }
    state.counters["rows"] = double(rows);
}

struct Window {
    qxfake::FakeServer server;
    QxSession session;
    ServerImage image;
    ProgramLogController controller;

    Window()
        : server([] {
              qxfake::FakeState s = qxfake::FakeState::demo();
              const QVariantMap set = settings();
              for (auto it = set.cbegin(); it != set.cend(); ++it)
                  s.setSetting(it.key().toStdString(), it.value().toString().toStdString());
              return s;
          }())
    {
        server.setRecording(false);
        server.listen();
        image.setSession(&session);
        image.awakeFromNib();
        image.getSyncTimer()->stop();
        session.connect("127.0.0.1", server.port(), "127.0.0.1", server.port(), QString());
        image.checkMetaList();
        qxbench::processEventsUntil([&] {
            const auto s = image.getServerSettings();
            return s && s->contains("db_type");
        });
        controller.loadInterface();
        controller.window->resize(520, 600);
        controller.window->show();
        controller.theDate->setDate(kDay);
    }
    // Runs the event loop as the application does (asleep between events) until the load is in.
    void waitForLoad()
    {
        QEventLoop loop;
        QObject::connect(&controller, &ProgramLogController::loadFinished, &loop, &QEventLoop::quit);
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        if (controller.loading())
            loop.exec();
    }
};

// The heartbeat alone for 100 ms with the day's window shown and nothing to do: the longest gap the
// machine itself gives the main thread in this run, the floor for the other max_gap_ms figures.
void BM_Idle(benchmark::State& state)
{
    Window w;
    w.controller.setImage(&w.image);
    w.waitForLoad();
    qint64 worst = 0;
    for (auto _ : state) {
        qxbench::Heartbeat heart;
        QElapsedTimer timer;
        timer.start();
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        worst = std::max(worst, heart.gap);
    }
    state.counters["max_gap_ms"] = double(worst);
}

// From okAction to the reloaded table.
void BM_Load(benchmark::State& state)
{
    Window w;
    w.controller.setImage(&w.image);
    qxbench::processEventsUntil([&] { return !w.controller.loading(); });
    qint64 worst = 0;
    for (auto _ : state) {
        qxbench::Heartbeat heart;
        QElapsedTimer timer;
        timer.start();
        w.controller.okAction();
        w.waitForLoad();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        // A stall at the very end counts too: one more turn of the loop after the reload.
        QCoreApplication::processEvents();
        worst = std::max(worst, heart.gap);
    }
    state.counters["rows"] = double(w.controller.model()->rowCount());
    state.counters["max_gap_ms"] = double(worst);
}

// libdbi alone on the terms of a load: run on a thread kept between runs and woken for each, its end
// handed to the main thread's event loop, with the same heartbeat. Beside `Load` it shows what the
// window and the library layer add; beside `Direct`, what the hand-over between threads costs this
// machine.
void BM_DirectOnWorker(benchmark::State& state)
{
    const QByteArray dir = tempDir().path().toUtf8();
    const QByteArray sql = directStatement();
    std::mutex lock;
    std::condition_variable wake;
    bool asked = false, quit = false;
    std::atomic<long> rows{0};
    QEventLoop* waiting = nullptr; // main thread only
    QObject receiver;
    std::thread worker([&] {
        std::unique_lock g(lock);
        for (;;) {
            wake.wait(g, [&] { return asked || quit; });
            if (quit)
                return;
            asked = false;
            g.unlock();
            rows = directOnce(dir, sql);
            QMetaObject::invokeMethod(
                &receiver,
                [&] {
                    if (waiting)
                        waiting->quit();
                },
                Qt::QueuedConnection);
            g.lock();
        }
    });
    qint64 worst = 0;
    for (auto _ : state) {
        qxbench::Heartbeat heart;
        QElapsedTimer timer;
        QEventLoop loop;
        waiting = &loop;
        timer.start();
        {
            std::lock_guard g(lock);
            asked = true;
        }
        wake.notify_one();
        loop.exec();
        waiting = nullptr;
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        QCoreApplication::processEvents();
        worst = std::max(worst, heart.gap);
    }
    {
        std::lock_guard g(lock);
        quit = true;
    }
    wake.notify_one();
    worker.join();
    state.counters["rows"] = double(rows.load());
    state.counters["max_gap_ms"] = double(worst);
}

// A scroll through every row of the loaded day: every cell asked for, the view moved a page at a time
// and painted.
void BM_Scroll(benchmark::State& state)
{
    Window w;
    w.controller.setImage(&w.image);
    qxbench::processEventsUntil([&] { return !w.controller.loading(); });
    ProgramLogModel* model = w.controller.model();
    QTableView* view = w.controller.listView;
    const int rows = model->rowCount();
    qint64 worst = 0;
    for (auto _ : state) {
        qxbench::Heartbeat heart;
        QElapsedTimer timer;
        timer.start();
        view->scrollToTop();
        int step = std::max(1, view->viewport()->height() / std::max(1, view->rowHeight(0)));
        for (int r = 0; r < rows; r += step) {
            for (int k = r; k < std::min(rows, r + step); ++k)
                for (int c = 0; c < ProgramLogModel::ColumnCount; ++c)
                    benchmark::DoNotOptimize(model->data(model->index(k, c), Qt::DisplayRole));
            view->scrollTo(model->index(r, 0), QAbstractItemView::PositionAtTop);
            QCoreApplication::processEvents();
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        worst = std::max(worst, heart.gap);
    }
    state.counters["rows"] = double(rows);
    state.counters["max_gap_ms"] = double(worst);
}

} // namespace

int main(int argc, char** argv)
{
    qxbench::WidgetBenchApp app(argc, argv, qxbench::WidgetBenchApp::Heap::KeptForReuse);
    databaseInitialize();
    makeLibrary();
    benchmark::RegisterBenchmark("Direct/sqlite3", BM_Direct)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    benchmark::RegisterBenchmark("Query/sqlite3", BM_Query)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    benchmark::RegisterBenchmark("Load/sqlite3", BM_Load)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(20);
    benchmark::RegisterBenchmark("DirectOnWorker/sqlite3", BM_DirectOnWorker)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(20);
    benchmark::RegisterBenchmark("Idle", BM_Idle)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(20);
    benchmark::RegisterBenchmark("Scroll/sqlite3", BM_Scroll)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
    const int result = qxbench::WidgetBenchApp::run(argc, argv);
    databaseShutdown();
    return result;
}
