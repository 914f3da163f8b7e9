// The queue window's reload: a 500-item queue in the mirror and 18 history rows (loaded by the mirror's own
// history thread from an SQLite library), from the mirror to the painted table. Also the history rebuild
// (which reloads too), one pass over every cell of every row, and the half-second countdown tick.
#include "bench/WidgetBench.h"
#include "client/queue/ListController.h"
#include "client/queue/QueueModel.h"
#include "client/core/ServerImage.h"
#include "client/core/database.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fixtures/library/FixtureLibrary.h"

#include <QApplication>
#include <QDateTime>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

namespace {

constexpr int kQueue = 500;
constexpr int kHistory = 18;

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<ServerImage> image;
    std::unique_ptr<ListController> list;
    bool ready = false;
    QString error;

    Fixture()
    {
        databaseInitialize();
        const QVariantMap settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
        if (!qxfixture::createLibrary(settings, &error, false))
            return;
        // Twenty recent plays; the newest 18 are the history.
        QString sql;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (int i = 1; i <= 20; ++i)
            sql +=
                QStringLiteral("INSERT INTO [prefix]logs (Added, Time, Location, Item, Name, Artist, Album, "
                               "Comment, Owner, Source) VALUES (0, %1, 1, %2, 'Played %2', 'Artist %2', "
                               "'Album', 'music', 'dj', 'item:///%2');")
                    .arg(now - 200 * (21 - i))
                    .arg(i);
        QxBatchStatus status;
        QxLibrary(settings, nullptr).getQueryResults(sql, {}, &status);
        if (status.failed) {
            error = status.error;
            return;
        }

        image = std::make_unique<ServerImage>();
        image->setQueueSink([](const QString&, const QVariant&, const QVariantMap&, bool) {});
        image->awakeFromNib();
        image->getSyncTimer()->stop();
        {
            std::lock_guard m(image->getLock());
            qxItemPtr s = image->newItem(0);
            for (auto it = settings.cbegin(); it != settings.cend(); ++it)
                s->getMetaData()[it.key()] = it.value().toString();
            for (int i = 0; i < kQueue; ++i) {
                qxItemPtr item = image->newItem(quint32(0x100 + i));
                qxMetaData& meta = item->getMetaData();
                meta["Name"] = QStringLiteral("Queue item %1").arg(i);
                meta["Artist"] = QStringLiteral("Artist %1").arg(i % 37);
                meta["Album"] = QStringLiteral("Album %1").arg(i % 11);
                meta["Track"] = QString::number(i % 12 + 1);
                meta["Duration"] = QString::number(180 + i % 90);
                meta["Intro"] = QString::number(i % 15);
                meta["LogID"] = QString::number(5000 + i);
                meta["URL"] = QStringLiteral("item:///%1").arg(i + 1);
                if (i % 50 == 7)
                    meta["Script"] = QStringLiteral("Read this on air.");
                item->setStatus(i == 0 ? 0xC : i < 3 ? 0x2 : 0);
                image->setIndex(item, i);
                if (i < 3)
                    image->setPlayer(item, i);
            }
        }
        // The history the way the program loads it: settings thread, then the history thread.
        auto& center = qx::NotificationCenter::defaultCenter();
        center.post(QStringLiteral("metaChanged"), {}, {{QStringLiteral("Value"), 0u}});
        image->waitForWorkers(20000);
        center.post(QStringLiteral("updateLog"), {}, {{QStringLiteral("Value"), now}});
        image->waitForWorkers(20000);
        const auto rows = image->getHistory();
        if (!rows || rows->size() != kHistory) {
            error = QStringLiteral("the history did not load");
            return;
        }

        qx::Preferences::setValue(QStringLiteral("showProperties"),
                                  QStringList{QStringLiteral("Album"), QStringLiteral("Intro")});
        qx::Preferences::setValue(QStringLiteral("ListViewX"), 0);
        qx::Preferences::setValue(QStringLiteral("ListViewY"), 0);
        qx::Preferences::setValue(QStringLiteral("ListViewWidth"), 640);
        qx::Preferences::setValue(QStringLiteral("ListViewHeight"), 900);
        list = std::make_unique<ListController>();
        list->image = image.get();
        list->awakeFromNib();
        list->setHistoryCount(kHistory);
        if (list->model()->rowCount() != kQueue + kHistory) {
            error = QStringLiteral("the table has %1 rows").arg(list->model()->rowCount());
            return;
        }
        // Three selected rows to find again on every reload: a history row and two queue items.
        QItemSelection sel;
        QueueModel* m = list->model();
        for (int r : {kHistory - 2, kHistory + 5, kHistory + 40})
            sel.select(m->index(r, 0), m->index(r, m->columnCount() - 1));
        list->listView->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
        QApplication::processEvents();
        ready = true;
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void paint(ListController& list)
{
    list.listView->viewport()->repaint();
}

// myReloadData (the reload of every "listChanged": model reset, selection found again by log-row ID) and
// the synchronous repaint of the visible rows.
void BM_ReloadAndPaint(benchmark::State& state)
{
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError(f.error.toStdString().c_str());
        return;
    }
    for (auto _ : state) {
        f.list->myReloadData();
        paint(*f.list);
    }
    if (f.list->getSelectedLogIDs().size() != 3)
        state.SkipWithError("the selection was lost");
}
BENCHMARK(BM_ReloadAndPaint)->Unit(benchmark::kMillisecond);

// refreshHistory (every "logChanged"/"metaChanged": history copied from the mirror, rows of the first eight
// queue items dropped, trimmed), its reload, and the repaint.
void BM_HistoryRebuildAndPaint(benchmark::State& state)
{
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError(f.error.toStdString().c_str());
        return;
    }
    for (auto _ : state) {
        f.list->refreshHistory();
        paint(*f.list);
    }
}
BENCHMARK(BM_HistoryRebuildAndPaint)->Unit(benchmark::kMillisecond);

// Every cell's text, tool tip and colours of all 518 rows (what a full scroll through the table asks).
void BM_EveryCellOnce(benchmark::State& state)
{
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError(f.error.toStdString().c_str());
        return;
    }
    QueueModel* m = f.list->model();
    for (auto _ : state) {
        for (int r = 0; r < m->rowCount(); ++r)
            for (int c = 0; c < m->columnCount(); ++c) {
                const QModelIndex i = m->index(r, c);
                benchmark::DoNotOptimize(m->data(i, Qt::DisplayRole));
                benchmark::DoNotOptimize(m->data(i, Qt::BackgroundRole));
                benchmark::DoNotOptimize(m->data(i, Qt::ForegroundRole));
                benchmark::DoNotOptimize(m->data(i, Qt::ToolTipRole));
            }
    }
}
BENCHMARK(BM_EveryCellOnce)->Unit(benchmark::kMillisecond);

// The half-second tick with nothing changed (the usual case between seconds).
void BM_CountdownTick(benchmark::State& state)
{
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError(f.error.toStdString().c_str());
        return;
    }
    for (auto _ : state)
        f.list->counterEvent();
}
BENCHMARK(BM_CountdownTick);

} // namespace

int main(int argc, char** argv)
{
    qxbench::WidgetBenchApp app(argc, argv);
    const int result = qxbench::WidgetBenchApp::run(argc, argv);
    // The window and the mirror go before the application object.
    fixture().list.reset();
    fixture().image.reset();
    return result;
}
