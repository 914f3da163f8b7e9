// Moving items into the queue: the row transfer format for 1,000 queue rows (encode into a QMimeData and
// decode again) beside a bare QJsonDocument round trip of the same maps; and a 500-row paste sent by the
// queue's transfer worker to the fake qxserver, one reply awaited per command, while the main thread runs a
// 1 ms timer (its longest gap is the window's stall), beside a bare thread sending the same commands.
#include "bench/WidgetBench.h"
#include "client/core/QxPasteboard.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/queue/ListController.h"
#include "platform/Memory.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <thread>

namespace {

constexpr int kRows = 1000;
constexpr int kPaste = 500;

QList<QVariantMap> queueRows()
{
    QList<QVariantMap> rows;
    for (int i = 0; i < kRows; ++i)
        rows.append(QVariantMap{
            {"Name", QStringLiteral("Queue item %1").arg(i)},
            {"Artist", QStringLiteral("Artist %1").arg(i % 37)},
            {"Album", QStringLiteral("Album %1").arg(i % 11)},
            {"Track", QString::number(i % 12 + 1)},
            {"Duration", QString::number(180 + i % 90)},
            {"SegIn", "0.5"},
            {"SegOut", QString::number(170 + i % 90)},
            {"FadeOut", "0"},
            {"Intro", QString::number(i % 15)},
            {"ID", QString::number(i + 1)},
            {"ArtistID", QString::number(i % 37)},
            {"AlbumID", QString::number(i % 11)},
            {"Fingerprint", "2718281828"},
            {"LogID", QString::number(5000 + i)},
            {"URL", QStringLiteral("file:///srv/media/Music/Artist%20%1/Item%20%2.mp3").arg(i % 37).arg(i)}});
    return rows;
}

// The format: D, U, F (from the rows' addresses) and the text, written into a QMimeData and read back.
void BM_EncodeDecode1000Rows(benchmark::State& state)
{
    const QList<QVariantMap> data = queueRows();
    QStringList uids;
    for (int i = 0; i < kRows; ++i)
        uids.append(QStringLiteral("%1").arg(0x100 + i, 8, 16, QLatin1Char('0')));
    // The rows as Copy puts them on the pasteboard; the rows written are returned.
    const auto write = [&](QMimeData& mime) {
        qx::PasteboardRows rows;
        rows.data = data;
        rows.uids = uids;
        qx::fillAddresses(rows, nullptr);
        qx::writePasteboard(&mime, rows);
        return rows;
    };
    // Once, untimed: the round trip gives back every list whole, so the loop times the real thing.
    {
        QMimeData mime;
        const qx::PasteboardRows rows = write(mime);
        const qx::PasteboardRows back = qx::readPasteboard(&mime);
        if (back.data != rows.data || back.uids != rows.uids || back.filenames != rows.filenames ||
            back.text != rows.text || mime.urls().size() != kRows) {
            state.SkipWithError("the round trip changed the rows");
            return;
        }
    }
    for (auto _ : state) {
        QMimeData mime;
        write(mime);
        const qx::PasteboardRows back = qx::readPasteboard(&mime);
        if (back.entryCount() != kRows)
            state.SkipWithError("rows lost");
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_EncodeDecode1000Rows)->Unit(benchmark::kMillisecond);

// The same maps through QJsonDocument alone: to JSON text and back to maps.
void BM_BareJsonRoundTrip1000Rows(benchmark::State& state)
{
    const QList<QVariantMap> data = queueRows();
    for (auto _ : state) {
        QJsonArray a;
        for (const QVariantMap& m : data)
            a.append(QJsonObject::fromVariantMap(m));
        const QByteArray bytes = QJsonDocument(a).toJson(QJsonDocument::Compact);
        const QJsonArray back = QJsonDocument::fromJson(bytes).array();
        QList<QVariantMap> maps;
        for (const QJsonValue& v : back)
            maps.append(v.toObject().toVariantMap());
        if (maps.size() != kRows)
            state.SkipWithError("rows lost");
        benchmark::DoNotOptimize(maps);
    }
}
BENCHMARK(BM_BareJsonRoundTrip1000Rows)->Unit(benchmark::kMillisecond);

struct Server {
    std::unique_ptr<qxfake::FakeServer> server;
    std::unique_ptr<QxSession> session;
    std::unique_ptr<ServerImage> image;
    std::unique_ptr<ListController> list;
    bool ready = false;

    Server()
    {
        server = std::make_unique<qxfake::FakeServer>(qxfake::FakeState::demo());
        if (!server->listen())
            return;
        session = std::make_unique<QxSession>();
        image = std::make_unique<ServerImage>();
        image->setSession(session.get());
        image->awakeFromNib();
        image->getSyncTimer()->stop();
        list = std::make_unique<ListController>();
        list->session = session.get();
        list->image = image.get();
        ready = session->connect("127.0.0.1", server->port(), "127.0.0.1", server->port(), QString());
    }
    ~Server()
    {
        if (list)
            list->stopWorkers();
        list.reset();
        image.reset();
        session.reset();
        if (server)
            server->stop();
    }
    // Back to the demo's queue length before each round: the rows added by the last are taken off.
    void trimQueue()
    {
        server->withState([](qxfake::FakeState& st) {
            while (st.queue.size() > 12)
                st.removeItem(st.queue.back());
        });
    }
};

std::unique_ptr<Server>& serverHolder()
{
    static std::unique_ptr<Server> s;
    return s;
}

Server& server()
{
    if (!serverHolder())
        serverHolder() = std::make_unique<Server>();
    return *serverHolder();
}

qx::PasteboardRows pasteRows()
{
    qx::PasteboardRows rows;
    QStringList files;
    for (int i = 0; i < kPaste; ++i)
        files.append(QStringLiteral("/srv/media/paste/take %1.wav").arg(i));
    rows.filenames = files;
    return rows;
}

// Runs the main loop with a 1 ms timer until `done`; gives the longest gap between two timer shots.
double runMainLoop(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    timer.start();
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    timer.stop();
    return double(longest) / 1e6;
}

// A 500-row paste through the queue's transfer worker (commands and waits on the worker); the main thread
// meanwhile only runs its timer.
void BM_Paste500RowsMainThreadGap(benchmark::State& state)
{
    Server& s = server();
    if (!s.ready) {
        state.SkipWithError("no connection to the fake qxserver");
        return;
    }
    double worstGap = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.trimQueue();
        state.ResumeTiming();
        qx::TransferJob job;
        job.rows = pasteRows();
        job.location = QStringLiteral("-1");
        s.list->startTransfer(std::move(job));
        const double gap = runMainLoop([&] { return s.list->waitForWorkers(0); });
        worstGap = std::max(worstGap, gap);
    }
    state.counters["max_gap_ms"] = worstGap;
}
BENCHMARK(BM_Paste500RowsMainThreadGap)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same 500 commands from a bare thread, each waiting for its reply.
void BM_BareThread500Commands(benchmark::State& state)
{
    Server& s = server();
    if (!s.ready) {
        state.SkipWithError("no connection to the fake qxserver");
        return;
    }
    QStringList commands;
    for (int i = 0; i < kPaste; ++i)
        commands.append(QStringLiteral("add -1 ") +
                        qx::fileURLForPath(QStringLiteral("/srv/media/paste/take %1.wav").arg(i)));
    for (auto _ : state) {
        state.PauseTiming();
        s.trimQueue();
        state.ResumeTiming();
        std::atomic_bool finished{false};
        std::thread t([&] {
            QString reply;
            for (const QString& c : commands)
                s.session->SendString(c, &reply, 1);
            finished = true;
        });
        runMainLoop([&] { return finished.load(); });
        t.join();
    }
}
BENCHMARK(BM_BareThread500Commands)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    // As QxStudio starts: freed heap is kept for reuse.
    qxbench::WidgetBenchApp app(argc, argv, qxbench::WidgetBenchApp::Heap::KeptForReuse);
    const int result = qxbench::WidgetBenchApp::run(argc, argv);
    // The session and the window go before the application object.
    serverHolder().reset();
    return result;
}
