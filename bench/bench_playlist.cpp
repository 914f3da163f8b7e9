// Saving a 1,000-item queue of demo-like items as a library playlist through saveLibPList (one
// transaction of 13 n + 1 statements, values quoted by the driver), beside libdbi alone running the same
// INSERTs and UPDATE in one transaction on one connection. SQLite always; PostgreSQL and MariaDB when
// QX_TEST_PGSQL / QX_TEST_MYSQL name a server. Each iteration empties the playlist table first (untimed).
#include "bench/WidgetBench.h"
#include "client/core/CommandArgs.h"
#include "client/core/ServerImage.h"
#include "client/core/database.h"
#include "client/queue/ListController.h"
#include "client/queue/QueueSnapshot.h"
#include "platform/Preferences.h"
#include "tests/fixtures/library/FixtureLibrary.h"

#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <dbi/dbi.h>
#include <memory>

namespace {

// The queue length links both benchmarks: Fixture fills the mirror with this many items once, and
// every backend's save and its libdbi counterpart then write that same queue.
constexpr int kQueue = 1000;
// Both benchmarks write their rows under this playlist ID, and the libdbi one updates the toc row
// that has it.
constexpr quint32 kPlaylist = 9;

// While ready is false, error holds the reason that the benchmark reports when it is skipped.
struct Backend {
    QVariantMap settings;
    bool ready = false;
    QString error;
};

// State shared by all benchmarks of the run: the mirror with its queue and the list controller for
// the save, a separate libdbi instance for the direct runs, and the libraries made so far.
struct Fixture {
    QTemporaryDir dir;
    dbi_inst direct = nullptr;
    std::unique_ptr<ServerImage> image;
    std::unique_ptr<ListController> list;
    std::map<QString, Backend> backends;

    Fixture()
    {
        databaseInitialize();
        dbi_initialize_r(nullptr, &direct);
        image = std::make_unique<ServerImage>();
        // The sink does nothing, so queue changes that reach it go no further.
        image->setQueueSink([](const QString&, const QVariant&, const QVariantMap&, bool) {});
        // The mirror's lock is held while the whole queue is built, as it is wherever this program
        // touches the mirror's items directly.
        std::lock_guard m(image->getLock());
        for (int i = 0; i < kQueue; ++i) {
            // The item numbers run from 256 to 1255 and so stay clear of item 0, which use() fills
            // with the server settings.
            qxItemPtr item = image->newItem(quint32(0x100 + i));
            qxMetaData& meta = item->getMetaData();
            // Cycles through 1 to 8: i = 7 gives 8 and i = 8 gives 1 again. URL, FileID and MD5
            // follow from it, so they repeat together.
            const int id = i % 8 + 1;
            meta["Name"] = QStringLiteral("Queue item %1").arg(i);
            meta["Artist"] = QStringLiteral("Artist %1").arg(i % 37);
            meta["Album"] = QStringLiteral("Album %1").arg(i % 11);
            meta["ArtistID"] = QString::number(i % 37);
            meta["AlbumID"] = QString::number(i % 11);
            // Lengths vary over 90 steps, with SegOut 5.5 before the end: i = 95 gives a Duration
            // of 185.5 and a SegOut of 180.
            meta["Duration"] = QString::number(180 + i % 90) + QStringLiteral(".5");
            meta["SegIn"] = QStringLiteral("0");
            meta["SegOut"] = QString::number(175 + i % 90);
            meta["FadeOut"] = QStringLiteral("0");
            meta["Owner"] = QStringLiteral("dj");
            meta["ID"] = QString::number(id);
            meta["Type"] = QStringLiteral("file");
            meta["NoLog"] = QStringLiteral("0");
            meta["URL"] = QStringLiteral("item:///%1").arg(id);
            meta["Mount"] = QStringLiteral("/srv/media/Music");
            meta["FileID"] = QString::number(1000 + id);
            meta["MD5"] = QStringLiteral("0c0b4bd6a5f1a4e1ab0f1b5f0c2e3d4%1").arg(id);
            meta["Intro"] = QString::number(i % 15);
            meta["LogID"] = QString::number(5000 + i);
            image->setIndex(item, i);
        }
        list = std::make_unique<ListController>();
        // A bare pointer, so the list must be gone before the image; main sees to that order.
        list->image = image.get();
    }

    // Makes the library on the first request and keeps the outcome, failures included, so a server
    // that cannot be reached is tried once and not again by the second benchmark. The reference
    // stays good when other backends are added, because std::map does not move its entries.
    Backend& backend(const QString& name)
    {
        auto it = backends.find(name);
        if (it != backends.end())
            return it->second;
        Backend b;
        QString why;
        const auto s = qxfixture::reachableBackend(name, dir.path(), &why);
        if (!s) {
            b.error = why;
        } else {
            b.settings = *s;
            b.ready = qxfixture::createLibrary(b.settings, &b.error);
        }
        return backends[name] = b;
    }

    // Points the mirror's server settings at a backend.
    void use(const Backend& b)
    {
        std::lock_guard m(image->getLock());
        // Item 0 carries the settings. It is reused when present and emptied first, so that keys
        // of the backend before, such as a server name or port, do not linger in the next one's
        // settings.
        qxItemPtr s = image->itemByUID(0) ? image->itemByUID(0) : image->newItem(0);
        s->getMetaData().clear();
        for (auto it = b.settings.cbegin(); it != b.settings.cend(); ++it)
            s->getMetaData()[it.key()] = it.value().toString();
    }

    ~Fixture()
    {
        // Libraries made on a database server would outlast the run, so they are dropped here.
        // SQLite needs no such step, as QTemporaryDir removes its folder with what is in it.
        for (auto& [name, b] : backends)
            if (b.ready && name != u"sqlite3")
                qxfixture::dropLibrary(b.settings);
        if (direct)
            dbi_shutdown_r(direct);
    }
};

Fixture& fixture()
{
    // Built on first use and destroyed after main has returned, which is why main lets go of the
    // list and the image itself.
    static Fixture f;
    return f;
}

// The fixture's backend `name`, or null when it is not ready (the benchmark is then skipped).
Backend* readyBackend(benchmark::State& state, const char* name)
{
    Backend& b = fixture().backend(QString::fromLatin1(name));
    if (!b.ready) {
        state.SkipWithError(b.error.toStdString().c_str());
        return nullptr;
    }
    return &b;
}

void emptyPlaylists(const Backend& b)
{
    // Only the playlist rows go, so each timed save inserts into an empty table; the toc table is
    // left as it is.
    QxLibrary(b.settings, nullptr).getQueryResults(QStringLiteral("DELETE FROM [prefix]playlist"));
}

void BM_SaveLibPList(benchmark::State& state, const char* name)
{
    Fixture& f = fixture();
    Backend* ready = readyBackend(state, name);
    if (!ready)
        return;
    Backend& b = *ready;
    // All backends share one mirror, so each benchmark must point it at its own library before
    // saving, or the rows would go to the one used before.
    f.use(b);
    for (auto _ : state) {
        state.PauseTiming();
        emptyPlaylists(b);
        state.ResumeTiming();
        if (!f.list->saveLibPList(kPlaylist)) {
            state.SkipWithError("the save failed");
            return;
        }
    }
    state.counters["items"] = kQueue;
}
BENCHMARK_CAPTURE(BM_SaveLibPList, sqlite3, "sqlite3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SaveLibPList, postgresql, "postgresql")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SaveLibPList, mysql, "mysql")->Unit(benchmark::kMillisecond);

// libdbi alone: one connection, BEGIN, the same INSERTs with values quoted by the driver, the UPDATE,
// COMMIT. The statements are built in the timed part, as the save builds them.
void BM_LibdbiAlone(benchmark::State& state, const char* name)
{
    Fixture& f = fixture();
    Backend* ready = readyBackend(state, name);
    if (!ready)
        return;
    Backend& b = *ready;
    QList<qxMetaData> snapshot;
    {
        // The metadata is copied out under the lock and before the timing starts, so the timed
        // loop neither waits for the mirror nor reads it.
        std::lock_guard m(f.image->getLock());
        for (const qxItemPtr& item : f.image->getByIndex())
            snapshot.append(item->getMetaData());
    }
    const QString type = b.settings.value("db_type").toString();
    const QByteArray prefix = b.settings.value("db_prefix").toString().toUtf8();
    // Returns a temporary array that lives to the end of the calling statement, long enough for
    // the constData pointers passed below.
    auto opt = [&](const char* key) {
        return b.settings.value(QString::fromLatin1(key)).toString().toUtf8();
    };
    for (auto _ : state) {
        state.PauseTiming();
        emptyPlaylists(b);
        state.ResumeTiming();
        // The settings say postgresql where libdbi's driver is called pgsql; the other two names
        // are the same in both. Opening and closing the connection are part of the timed work in
        // every iteration.
        dbi_conn conn = dbi_conn_new_r(type == u"postgresql" ? "pgsql" : type.toUtf8().constData(), f.direct);
        if (type == u"sqlite3") {
            dbi_conn_set_option(conn, "dbname", opt("db_name").constData());
            dbi_conn_set_option(conn, "sqlite3_dbdir", opt("db_dir").constData());
            dbi_conn_set_option_numeric(conn, "sqlite3_timeout", 5000);
        } else {
            dbi_conn_set_option(conn, "host", opt("db_server").constData());
            dbi_conn_set_option(conn, "dbname", opt("db_name").constData());
            dbi_conn_set_option(conn, "username", opt("db_user").constData());
            dbi_conn_set_option(conn, "password", opt("db_pw").constData());
            // Without a port in the settings the option stays unset and the driver uses its
            // default.
            if (!opt("db_port").isEmpty())
                dbi_conn_set_option_numeric(conn, "port", opt("db_port").toInt());
            dbi_conn_set_option(conn, "encoding", "UTF-8");
        }
        if (dbi_conn_connect(conn) < 0) {
            dbi_conn_close(conn);
            state.SkipWithError("no connection");
            return;
        }
        // Each result is freed as soon as its statement has run, so that thousands of them do not
        // pile up on the connection.
        auto run = [&](const QByteArray& sql) {
            if (dbi_result r = dbi_conn_query(conn, sql.constData()))
                dbi_result_free(r);
        };
        auto quoted = [&](const QString& text) {
            char* q = nullptr;
            const QByteArray raw = text.toUtf8();
            // The driver allocates q and returns the length with the quotes included, so the text
            // can go into the SQL as it is. The bytes are copied into out before q is freed.
            const size_t n = dbi_conn_quote_string_copy(conn, raw.constData(), &q);
            QByteArray out(q, qsizetype(n));
            free(q);
            return out;
        };
        // Without an open transaction every INSERT would be committed on its own, and the run
        // would mostly measure commits.
        run("BEGIN");
        float total = 0;
        for (qsizetype p = 0; p < snapshot.size(); ++p) {
            // One row for each saved entry, with the item's place in the queue as Position,
            // counted from 0. The play lengths are added up on the way for the UPDATE of the toc
            // row.
            for (const auto& [key, value] : qx::savedEntries(snapshot.at(p)))
                run("INSERT INTO " + prefix + "playlist (ID, Position, Property, Value) VALUES (" +
                    QByteArray::number(kPlaylist) + ", " + QByteArray::number(p) + ", " + quoted(key) + ", " +
                    quoted(value) + ")");
            total += qx::playLength(snapshot.at(p), 0);
        }
        run("UPDATE " + prefix + "toc SET Duration = " + qx::floatText(total).toUtf8() +
            " WHERE ID = " + QByteArray::number(kPlaylist));
        run("COMMIT");
        dbi_conn_close(conn);
    }
    state.counters["items"] = kQueue;
}
BENCHMARK_CAPTURE(BM_LibdbiAlone, sqlite3, "sqlite3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibdbiAlone, postgresql, "postgresql")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibdbiAlone, mysql, "mysql")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qxbench::WidgetBenchApp app(argc, argv);
    const int result = qxbench::WidgetBenchApp::run(argc, argv);
    // The fixture outlives main, but its image and list are released here while the application
    // object still exists, the list first because it points to the image. The fixture's destructor
    // then has only the databases left to clear up.
    fixture().list.reset();
    fixture().image.reset();
    return result;
}
