// The library browser on a generated 100,000-item library (tests/fixtures/library/LargeLibrary.h), on
// SQLite and, when QX_TEST_PGSQL / QX_TEST_MYSQL are set, on PostgreSQL and MariaDB:
//
//   Fill/<db>/<type>     a column fill as the workers run it: statement, rows, decoration
//   Direct/<db>/<type>   the same final SQL through libdbi alone: connect, run, read every field, close
//   RootFromMetaChanged  "metaChanged" for uid 0 posted on the main thread until the root's 10 rows are
//                        in the window's model (the window, the mirror and the fake qxserver, SQLite)
//   CopyHeartbeat        a 2 ms main-thread QTimer while Copy puts 1,000 selected title rows on the
//                        clipboard (their addresses looked up on a worker): the largest gap (ms)
//   Heartbeat            a 2 ms main-thread QTimer while the 100,000-title list is open, then dropped by a
//                        click on the root and 20 keystrokes that refill the root: the largest gap (ms)
//
// Run: build-*/bench/bench_browser [--benchmark_filter=...]. The libraries are made once per run, in a
// temporary folder and under a prefix of the process's own on the servers, and dropped at the end.
#include "bench/DirectDbi.h"
#include "bench/WidgetBench.h"
#include "client/browser/BrowserController.h"
#include "client/browser/ColumnFiller.h"
#include "client/browser/ColumnSource.h"
#include "client/browser/ColumnStrip.h"
#include "client/browser/ColumnTypes.h"
#include "client/browser/ItemProperties.h"
#include "client/browser/RowDecoration.h"
#include "client/core/QxPasteboard.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/fixtures/library/LargeLibrary.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <dbi/dbi.h>
#include <mutex>

using namespace browser;
using namespace std::chrono_literals;

namespace {

class FixedSource : public ColumnSource {
public:
    explicit FixedSource(QVariantMap s) : settings(std::move(s)) {}
    std::optional<QVariantMap> getServerSettings() override { return settings; }
    sshTunnelController* tunnelController() override { return nullptr; }
    QList<QVariantMap> getInputs() override { return {{{"Name", "Studio A"}}, {{"Name", "Line In"}}}; }
    QVariantMap settings;
};

struct Database {
    QString name;
    QVariantMap settings;
};

QTemporaryDir& tempDir()
{
    static QTemporaryDir dir;
    return dir;
}

std::vector<Database>& databases()
{
    static std::vector<Database> out;
    return out;
}

using qxbench::directInstance;

// A libdbi connection made as the library makes it.
dbi_conn directConnect(const QVariantMap& s)
{
    const QString type = s.value("db_type").toString();
    const QByteArray driver = type == "postgresql" ? "pgsql" : type.toUtf8();
    dbi_conn conn = dbi_conn_new_r(driver.constData(), directInstance());
    const auto set = [&](const char* option, const char* key) {
        dbi_conn_set_option(conn, option, s.value(key).toString().toUtf8().constData());
    };
    set("dbname", "db_name");
    if (type == "sqlite3") {
        set("sqlite3_dbdir", "db_dir");
        dbi_conn_set_option_numeric(conn, "sqlite3_timeout", 5000);
    } else {
        set("host", "db_server");
        if (!s.value("db_port").toString().isEmpty())
            dbi_conn_set_option_numeric(conn, "port", s.value("db_port").toInt());
        set("username", "db_user");
        set("password", "db_pw");
        dbi_conn_set_option(conn, "encoding", "UTF-8");
    }
    if (dbi_conn_connect(conn) < 0) {
        std::fprintf(stderr, "direct connection failed\n");
        std::abort();
    }
    if (type == "mysql")
        if (dbi_result r = dbi_conn_query(conn, "SET NAMES utf8mb4"))
            dbi_result_free(r);
    return conn;
}

// The statement as the library sends it: placeholders filled, values quoted by the driver.
QByteArray finalText(const QxSql& sql, const QVariantMap& s, dbi_conn conn)
{
    QString text = sql.text();
    text.replace("[prefix]", s.value("db_prefix").toString());
    text.replace("[loc-id]", s.value("db_loc").toString());
    for (qsizetype i = sql.values().size(); i >= 1; --i) {
        char* quoted = nullptr;
        dbi_conn_quote_string_copy(conn, sql.values().at(i - 1).toUtf8().constData(), &quoted);
        text.replace(QStringLiteral("[value:%1]").arg(i), QString::fromUtf8(quoted));
        std::free(quoted);
    }
    if (s.value("db_type").toString() == "postgresql")
        text.replace(" LIKE ", " ILIKE ");
    return text.toUtf8();
}

// Runs and reads every field of every row, by the field's type.
size_t readAll(dbi_conn conn, const QByteArray& text)
{
    size_t rows = 0;
    dbi_result r = dbi_conn_query(conn, text.constData());
    if (!r)
        return 0;
    const unsigned fields = dbi_result_get_numfields(r);
    while (dbi_result_next_row(r)) {
        ++rows;
        for (unsigned f = 1; f <= fields; ++f) {
            switch (dbi_result_get_field_type_idx(r, f)) {
            case DBI_TYPE_INTEGER:
                benchmark::DoNotOptimize(dbi_result_get_as_longlong_idx(r, f));
                break;
            case DBI_TYPE_DECIMAL:
                if (dbi_result_get_field_attribs_idx(r, f) & DBI_DECIMAL_SIZE4)
                    benchmark::DoNotOptimize(dbi_result_get_float_idx(r, f));
                else
                    benchmark::DoNotOptimize(dbi_result_get_double_idx(r, f));
                break;
            case DBI_TYPE_STRING:
                benchmark::DoNotOptimize(dbi_result_get_string_idx(r, f));
                break;
            default: {
                char* copy = dbi_result_get_as_string_copy_idx(r, f);
                benchmark::DoNotOptimize(copy);
                std::free(copy);
            }
            }
        }
    }
    dbi_result_free(r);
    return rows;
}

// The add time of item 1 (the generated library is the same on every database).
QString& addedOfFirstItem()
{
    static QString added = QStringLiteral("0");
    return added;
}

// The column item a fill of `type` starts from on the generated library: the row the type is opened
// from, as a click on the column before would give it.
browseItem inputFor(quint32 type)
{
    browseItem item;
    item.setColumn(1);
    auto row = std::make_shared<QxRow>();
    switch (type) {
    case Custom_Root:
        (*row)["Query"] = "1";
        break;
    case Tag_Name:
    case Tag_Time:
    case Tag_Root:
        (*row)["Tag"] = "calm";
        (*row)["rowCount"] = "30000";
        break;
    default:
        // The sub-trees: artist, album and category 1 and the add time of item 1, as a count row or a
        // list row carries them; a count above 1 so that choosers are not skipped.
        (*row)["Artist"] = "1";
        (*row)["Album"] = "1";
        (*row)["Category"] = "1";
        (*row)["Added"] = addedOfFirstItem();
        (*row)["rowCount"] = "2";
        break;
    }
    item.setData(makeRows(QxRows{*row}));
    item.setRowSel(0);
    item.setParent(std::shared_ptr<const QxRow>(std::move(row)));
    return item;
}

// Every column type that sends a statement: the count columns, the lists and the item lists (the choosers
// and the input list are built without one).
std::vector<quint32> queryTypes()
{
    std::vector<quint32> out;
    for (quint32 t = 0; t <= quint32(kLastColumnType); ++t) {
        const ColumnKind kind = kColumnTypes[t].kind;
        if (kind != ColumnKind::Unused && kind != ColumnKind::Chooser && t != Root_Input)
            out.push_back(t);
    }
    return out;
}

const char* typeName(quint32 t)
{
    return kColumnTypes[t].name;
}

// The statements one fill sends.
std::vector<QxSql> statementsOf(const QVariantMap& s, quint32 type)
{
    FixedSource source(s);
    ColumnFiller filler(source);
    std::mutex lock;
    std::vector<QxSql> seen;
    filler.setStatementObserver([&](const QxSql& sql) {
        std::lock_guard g(lock);
        seen.push_back(sql);
    });
    filler.fillColumnType(type, inputFor(type));
    return seen;
}

void fill(benchmark::State& state, QVariantMap s, quint32 type)
{
    FixedSource source(s);
    ColumnFiller filler(source);
    const browseItem input = inputFor(type);
    size_t rows = 0;
    for (auto _ : state) {
        browseItemPtr column = filler.fillColumnType(type, input);
        rows = column ? size_t(column->rowCount()) : 0;
        benchmark::DoNotOptimize(column);
        // The window lets replaced rows go on a thread of their own, off the workers' way: not part of
        // the fill.
        state.PauseTiming();
        column.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = double(rows);
}

void direct(benchmark::State& state, QVariantMap s, quint32 type)
{
    const std::vector<QxSql> statements = statementsOf(s, type);
    size_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        for (const QxSql& sql : statements) {
            // One connection per statement text batch, as the library opens one per call.
            dbi_conn conn = directConnect(s);
            rows += readAll(conn, finalText(sql, s, conn));
            dbi_conn_close(conn);
        }
    }
    state.counters["rows"] = double(rows);
    state.counters["statements"] = double(statements.size());
}

// The property pane of item 1 (toc, file and category rows, then the two last-played look-ups) beside the
// same statements through libdbi alone.
std::vector<QxSql> propertyStatements(const QVariantMap& s)
{
    FixedSource source(s);
    ItemPropertyLoader loader(source);
    std::vector<QxSql> seen;
    loader.setStatementObserver([&](const QxSql& sql) { seen.push_back(sql); });
    const ItemProperties p = loader.load({{"ItemID", "1"}});
    if (p.properties)
        loader.lastPlayed(*p.properties);
    return seen;
}

void properties(benchmark::State& state, QVariantMap s)
{
    FixedSource source(s);
    ItemPropertyLoader loader(source);
    size_t rows = 0;
    for (auto _ : state) {
        const ItemProperties p = loader.load({{"ItemID", "1"}});
        QxRows played = p.properties ? loader.lastPlayed(*p.properties) : QxRows();
        rows = (p.properties ? size_t(p.properties->size()) : 0) + size_t(played.size());
        benchmark::DoNotOptimize(played);
    }
    state.counters["rows"] = double(rows);
}

void propertiesDirect(benchmark::State& state, QVariantMap s)
{
    const std::vector<QxSql> statements = propertyStatements(s);
    for (auto _ : state) {
        for (const QxSql& sql : statements) {
            dbi_conn conn = directConnect(s);
            benchmark::DoNotOptimize(readAll(conn, finalText(sql, s, conn)));
            dbi_conn_close(conn);
        }
    }
    state.counters["statements"] = double(statements.size());
}

// The decoration alone: 100,000 title rows as the library hands them over, their durations put before
// their names (or their add dates written), without the query.
void decorate(benchmark::State& state, bool dates)
{
    for (auto _ : state) {
        state.PauseTiming();
        QxTable rows({"Display", "ItemDur", "ItemID", "Added"});
        rows.reserveRows(100000);
        for (int i = 0; i < 100000; ++i) {
            const qsizetype r = rows.appendRow();
            rows.cell(r, 0) = QStringLiteral("Lantern River %1").arg(i);
            rows.cell(r, 1) = QString::number(60.0 + (i % 4800) / 10.0);
            rows.cell(r, 2) = QString::number(i);
            rows.cell(r, 3) = QString::number(1500000000 + qint64(i / 50) * 86400 + i % 36000);
        }
        state.ResumeTiming();
        if (dates)
            displayAddedDate(rows);
        else
            prefixDuration(rows);
        benchmark::DoNotOptimize(rows);
    }
}

// ---- the window on the fake qxserver ----------------------------------------------------------------------

struct Window {
    std::unique_ptr<qxfake::FakeServer> server;
    std::unique_ptr<QxSession> session;
    std::unique_ptr<ServerImage> image;
    std::unique_ptr<BrowserController> browser;

    explicit Window(const QVariantMap& settings)
    {
        qxfake::FakeState state;
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            state.setSetting(it.key().toStdString(), it.value().toString().toStdString());
        state.inputs = {{"Studio A", "i1", "00000004", "0", "1", "7", "3"}};
        server = std::make_unique<qxfake::FakeServer>(std::move(state));
        server->listen();
        session = std::make_unique<QxSession>();
        session->setReplyTimeout(60s);
        image = std::make_unique<ServerImage>();
        image->setSession(session.get());
        image->awakeFromNib();
        image->getSyncTimer()->stop();
        browser = std::make_unique<BrowserController>();
        browser->session = session.get();
        browser->image = image.get();
        browser->awakeFromNib();
        session->connect("127.0.0.1", server->port(), "127.0.0.1", server->port(), QString());
        image->checkMetaList();
        qxbench::processEventsUntil([&] { return rootRows() == 10; });
        browser->waitForWorkers(60000);
        image->waitForWorkers(60000);
    }
    ~Window()
    {
        browser->waitForWorkers(60000);
        browser.reset();
        image.reset();
        session.reset();
        server->stop();
    }
    int rootRows() const
    {
        BrowserColumnModel* m = browser->theBrowser->model(0);
        return m ? m->rowCount() : 0;
    }
    // Name -> By Name: the 100,000 titles in column 2 (past the large-result question); false when the
    // list did not open.
    bool openTitles()
    {
        ColumnStrip* strip = browser->theBrowser;
        strip->selectRow(3, 0);
        browser->browserSingleClick(false);
        browser->waitForWorkers(120000);
        strip->selectRow(0, 1);
        browser->browserSingleClick(false);
        browser->waitForWorkers(120000);
        BrowserColumnModel* titles = strip->model(2);
        return titles && titles->rowCount() >= 100000;
    }
};

const QVariantMap& sqliteSettings()
{
    return databases().front().settings;
}

void BM_RootFromMetaChanged(benchmark::State& state)
{
    Window w(sqliteSettings());
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        qx::NotificationCenter::defaultCenter().post("metaChanged", QVariant(), {{"Value", 0u}});
        // The root column first shows empty, then its 10 rows.
        qxbench::processEventsUntil([&] { return w.rootRows() == 0; });
        qxbench::processEventsUntil([&] { return w.rootRows() == 10; });
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        state.PauseTiming();
        w.browser->waitForWorkers(60000);
        state.ResumeTiming();
    }
}

void BM_Heartbeat(benchmark::State& state)
{
    Window w(sqliteSettings());
    ColumnStrip* strip = w.browser->theBrowser;
    qint64 worst = 0;
    for (auto _ : state) {
        if (!w.openTitles()) {
            for (int c = 0; c < strip->columnCount(); ++c)
                std::fprintf(stderr, "column %d: %d rows, first %s\n", c, strip->model(c)->rowCount(),
                             qPrintable(strip->model(c)->index(0, 0).data().toString()));
            state.SkipWithError("the title list did not open");
            return;
        }
        qxbench::Heartbeat heartbeat(2);
        QElapsedTimer& clock = heartbeat.clock;
        qint64& gap = heartbeat.gap;
        QTimer& beat = heartbeat.beat;
        // A click on the root's "Name" row drops the list; then 20 keystrokes refill the root.
        QListView* rootView = strip->view(0);
        const QModelIndex nameRow = rootView->model()->index(3, 0);
        QTest::mouseClick(rootView->viewport(), Qt::LeftButton, {}, rootView->visualRect(nameRow).center());
        const QString typed = QStringLiteral("river light 12345678");
        for (const QChar c : typed) {
            QTest::keyClick(w.browser->searchField, c.toLatin1());
            const qint64 until = clock.elapsed() + 20; // an operator's typing pace, the events flowing
            while (clock.elapsed() < until)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        while (!w.browser->waitForWorkers(1))
            ;
        beat.stop();
        worst = std::max(worst, gap);
        state.counters["max_gap_ms"] = double(worst);
        // Back to the unfiltered root for the next round.
        w.browser->searchField->clear();
        qx::NotificationCenter::defaultCenter().post("metaChanged", QVariant(), {{"Value", 0u}});
        qxbench::processEventsUntil([&] { return w.rootRows() == 0; });
        qxbench::processEventsUntil([&] { return w.rootRows() == 10; });
        w.browser->waitForWorkers(60000);
    }
}

// Copy of 1,000 selected title rows: a 2 ms main-thread QTimer from the Copy until the clipboard holds the
// rows; `max_gap_ms` is the longest gap, `copy_ms` the time to the clipboard.
void BM_CopyHeartbeat(benchmark::State& state)
{
    Window w(sqliteSettings());
    ColumnStrip* strip = w.browser->theBrowser;
    if (!w.openTitles()) {
        state.SkipWithError("the title list did not open");
        return;
    }
    QListView* titles = strip->view(2);
    titles->selectionModel()->select(
        QItemSelection(titles->model()->index(0, 0), titles->model()->index(999, 0)),
        QItemSelectionModel::ClearAndSelect);
    if (strip->selectedRows(2).size() != 1000) {
        state.SkipWithError("the 1,000 rows are not selected");
        return;
    }
    qint64 worst = 0, idle = 0;
    for (auto _ : state) {
        QGuiApplication::clipboard()->clear();
        bool copied = false;
        const QMetaObject::Connection done =
            QObject::connect(w.browser.get(), &BrowserController::copied, [&] { copied = true; });
        qxbench::Heartbeat heartbeat(2);
        QElapsedTimer& clock = heartbeat.clock;
        qint64& last = heartbeat.last;
        qint64& gap = heartbeat.gap;
        QTimer& beat = heartbeat.beat;
        // The heartbeat alone first, the window idle, for as long as a Copy takes: the gaps the machine
        // itself makes (other processes' load) in this run.
        const qint64 idleFor =
            std::max<qint64>(state.counters.count("copy_ms") ? qint64(state.counters["copy_ms"]) : 0, 1000);
        qxbench::processEventsUntil([&] { return clock.elapsed() >= idleFor; });
        idle = std::max(idle, gap);
        gap = 0;
        const qint64 start = clock.elapsed();
        last = start;
        w.browser->copy();
        qxbench::processEventsUntil([&] { return copied; });
        const qint64 end = clock.elapsed();
        // One more beat after the clipboard is set: the setting itself is main-thread work.
        qxbench::processEventsUntil([&] { return clock.elapsed() >= end + 10; });
        beat.stop();
        QObject::disconnect(done);
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
        if (!copied || !mime || qx::readPasteboard(mime).data.value_or(QList<QVariantMap>()).size() != 1000) {
            state.SkipWithError("the clipboard does not hold the 1,000 rows");
            return;
        }
        worst = std::max(worst, gap);
        state.SetIterationTime(double(end - start) / 1000.0);
        state.counters["max_gap_ms"] = double(worst);
        state.counters["idle_gap_ms"] = double(idle);
        state.counters["copy_ms"] = double(end - start);
        w.browser->waitForWorkers(60000);
    }
}

void setUpDatabases()
{
    databaseInitialize();
    QVariantMap sqlite = qxfixture::sqliteSettings(tempDir().path(), "bench.db", "qx_");
    databases().push_back({"sqlite3", sqlite});
    const std::pair<const char*, const char*> servers[] = {{"QX_TEST_PGSQL", "postgresql"},
                                                           {"QX_TEST_MYSQL", "mysql"}};
    for (const auto& [variable, type] : servers)
        if (auto s = qxfixture::serverSettings(variable, type, qxfixture::processPrefix()))
            databases().push_back({type, *s});
    for (const Database& d : databases()) {
        QElapsedTimer t;
        t.start();
        QString error;
        if (!qxfixture::createLargeLibrary(d.settings, {}, &error)) {
            std::fprintf(stderr, "%s: library set-up failed: %s\n", qPrintable(d.name), qPrintable(error));
            std::abort();
        }
        std::fprintf(stderr, "%s: 100,000-item library made in %.1f s\n", qPrintable(d.name),
                     t.elapsed() / 1000.0);
    }
    if (const auto rows = QxLibrary(databases().front().settings, nullptr)
                              .getQueryResults(QxSql("SELECT Added FROM [prefix]toc WHERE ID = 1"));
        rows && !rows->isEmpty())
        addedOfFirstItem() = rows->first().value("Added").toString();
}

} // namespace

int main(int argc, char** argv)
{
    // As QxStudio itself starts; the window without a screen.
    qxbench::WidgetBenchApp app(argc, argv, qxbench::WidgetBenchApp::Heap::KeptForReuse);
    qx::Preferences::setValue("BrowserViewVisible", true);
    setUpDatabases();
    for (const Database& d : databases()) {
        for (const quint32 type : queryTypes()) {
            const std::string suffix = d.name.toStdString() + "/" + typeName(type);
            benchmark::RegisterBenchmark(("Direct/" + suffix).c_str(), direct, d.settings, type)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.2);
            benchmark::RegisterBenchmark(("Fill/" + suffix).c_str(), fill, d.settings, type)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.2);
        }
    }
    for (const Database& d : databases()) {
        benchmark::RegisterBenchmark(("Direct/" + d.name.toStdString() + "/Properties").c_str(),
                                     propertiesDirect, d.settings)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.2);
        benchmark::RegisterBenchmark(("Fill/" + d.name.toStdString() + "/Properties").c_str(), properties,
                                     d.settings)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.2);
    }
    benchmark::RegisterBenchmark("Decorate/prefixDuration/100k", decorate, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Decorate/displayAddedDate/100k", decorate, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RootFromMetaChanged/sqlite3", BM_RootFromMetaChanged)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(20);
    benchmark::RegisterBenchmark("CopyHeartbeat/sqlite3", BM_CopyHeartbeat)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark("Heartbeat/sqlite3", BM_Heartbeat)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    const int result = qxbench::WidgetBenchApp::run(argc, argv);
    for (const Database& d : databases())
        if (d.name != "sqlite3")
            qxfixture::dropLibrary(d.settings);
    return result;
}
