// Browser-sized queries on a 100,000-item SQLite library: through QxLibrary::getQueryResults(),
// getQueryTable() and, as a stored query, getReadQueryTable(), and beside them the same statement
// through libdbi directly (connect, run, read every field, close).
#include "client/core/database.h"
#include "platform/Memory.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <dbi/dbi.h>
#include <random>

namespace {

// Must stay a multiple of 1000: the set-up loop ends an INSERT only after rows 999, 1999 and so
// on, so with another count the last statement would run straight into COMMIT.
constexpr int kItems = 100000;

// Owns the temporary directory the database file lives in, which QTemporaryDir deletes on
// destruction, so this object has to outlive every query on it.
struct Library {
    QTemporaryDir dir;
    QVariantMap settings;
    dbi_inst direct = nullptr;

    Library()
    {
        databaseInitialize();
        dbi_initialize_r(nullptr, &direct);
        // The table name, file name and timeout are written out again in direct() (qx_toc,
        // bench.db, 5000), so a change here must be made there too.
        settings = {{"db_type", "sqlite3"}, {"db_dir", dir.path()}, {"db_name", "bench.db"},
                    {"db_timeout", "5000"}, {"db_prefix", "qx_"},   {"db_loc", "1"}};
        QxLibrary lib(settings, nullptr);
        QxBatchStatus status;
        lib.getQueryResults(
            "CREATE TABLE [prefix]toc (ID INTEGER PRIMARY KEY AUTOINCREMENT, Type VARCHAR(16) NOT "
            "NULL, Name VARCHAR(255) NOT NULL DEFAULT '', Added BIGINT NOT NULL DEFAULT 0, Duration "
            "DOUBLE PRECISION NOT NULL DEFAULT 0, Tag VARCHAR(255) NOT NULL DEFAULT '');"
            "CREATE INDEX [prefix]toc_name ON [prefix]toc (Name)",
            {}, &status);
        static const char* words[] = {"Lantern", "River", "Morning", "Blue",  "Paper", "Night",
                                      "Tram",    "Delta", "Summer",  "Radio", "Heart", "Light",
                                      "Road",    "City",  "Rain",    "Love"};
        // The fixed seed gives the same number sequence on each run, so the titles and the row
        // counts of the searches stay comparable between runs.
        std::mt19937 random(42);
        // One transaction around all the inserts spares SQLite a commit for each of the 100
        // statements.
        QString sql = "BEGIN;";
        for (int i = 0; i < kItems; ++i) {
            if (i % 1000 == 0)
                sql += "INSERT INTO [prefix]toc (Type, Name, Added, Duration, Tag) VALUES ";
            else
                sql += ',';
            // The running number makes each name unique, as in "Blue River 1234". Fifty items in a
            // row share one Added value: items 0 to 49 get 1600000000, items 50 to 99 get
            // 1600086400. Durations run from 120.0 to 419.9.
            sql += QStringLiteral("('file', '%1 %2 %3', %4, %5, 'tag')")
                       .arg(words[random() % 16], words[random() % 16])
                       .arg(i)
                       .arg(1600000000 + (i / 50) * 86400)
                       .arg(120.0 + (random() % 3000) / 10.0);
            if (i % 1000 == 999)
                sql += ';';
        }
        sql += "COMMIT";
        lib.getQueryResults(sql, {}, &status);
        // Stops the whole program, since figures taken on a library that was not filled would mean
        // nothing.
        if (status.failed) {
            std::fprintf(stderr, "library set-up failed: %s\n", qPrintable(status.error));
            std::abort();
        }
    }
};

Library& library()
{
    // Built on the first call and shared from then on. The benchmark bodies call this ahead of
    // their timing loops, so filling the table is not measured.
    static Library lib;
    return lib;
}

const QString kTitles =
    QStringLiteral("SELECT Name AS Display, Duration AS ItemDur, ID AS ItemID FROM [prefix]toc "
                   "WHERE Type = 'file' AND Name LIKE [value:1] ORDER BY Name");

void throughLibrary(benchmark::State& state, const QString& like)
{
    Library& lib = library();
    size_t rows = 0;
    for (auto _ : state) {
        // Made anew in each iteration, so that its construction and destruction are timed, as
        // direct() times its connect and close.
        QxLibrary q(lib.settings, nullptr);
        const std::optional<QxRows> result = q.getQueryResults(kTitles, {like});
        // A result without a value counts as 0 rows, so the rows counter is also the sign that a
        // query failed.
        rows = result ? size_t(result->size()) : 0;
        benchmark::DoNotOptimize(result);
    }
    state.counters["rows"] = double(rows);
}

// The same through getQueryTable(): one key list and a table of texts, no dictionaries.
void throughTable(benchmark::State& state, const QString& like)
{
    Library& lib = library();
    size_t rows = 0;
    for (auto _ : state) {
        QxLibrary q(lib.settings, nullptr);
        const std::optional<QxTable> result = q.getQueryTable(kTitles, {like});
        rows = result ? size_t(result->rowCount()) : 0;
        benchmark::DoNotOptimize(result);
    }
    state.counters["rows"] = double(rows);
}

// The same text as a stored query: getReadQueryTable() on a read-only connection of its own (SQLite's
// own client library, the authorizer, the bounds on rows, bytes and time counted row by row).
void throughStored(benchmark::State& state, const QString& like)
{
    Library& lib = library();
    size_t rows = 0;
    // Built once outside the loop, so only running the statement is timed, not putting it
    // together.
    const QxSql sql = std::move(QxSql("SELECT Name AS Display, Duration AS ItemDur, ID AS ItemID FROM "
                                      "[prefix]toc WHERE Type = 'file' AND Name LIKE ")
                                    .value(like)
                                    .sql(" ORDER BY Name"));
    for (auto _ : state) {
        QxLibrary q(lib.settings, nullptr);
        const std::optional<QxTable> result = q.getReadQueryTable(sql);
        rows = result ? size_t(result->rowCount()) : 0;
        benchmark::DoNotOptimize(result);
    }
    // A failed query and an empty answer both leave 0 here, and either marks the run as an error.
    if (rows == 0)
        state.SkipWithError("the stored query gave no rows");
    state.counters["rows"] = double(rows);
}

// The same statement as QxLibrary sends it, run and read with libdbi alone.
void direct(benchmark::State& state, const char* like)
{
    Library& lib = library();
    // Kept in a variable for the whole run because constData() below points into it.
    const QByteArray dir = lib.dir.path().toUtf8();
    size_t rows = 0;
    for (auto _ : state) {
        dbi_conn conn = dbi_conn_new_r("sqlite3", lib.direct);
        dbi_conn_set_option(conn, "dbname", "bench.db");
        dbi_conn_set_option(conn, "sqlite3_dbdir", dir.constData());
        dbi_conn_set_option_numeric(conn, "sqlite3_timeout", 5000);
        if (dbi_conn_connect(conn) < 0)
            state.SkipWithError("connect failed");
        char* quoted = nullptr;
        // The copy comes back with its quotation marks, so the format has a bare %s. It is
        // allocated for the caller, hence the free() below.
        dbi_conn_quote_string_copy(conn, like, &quoted);
        char* sql = nullptr;
        // The pattern goes in as an argument, so its own percent signs are not read as format
        // directives. After a failure asprintf() leaves the pointer undefined, and the reset to
        // null keeps free() valid.
        if (asprintf(&sql,
                     "SELECT Name AS Display, Duration AS ItemDur, ID AS ItemID FROM qx_toc WHERE Type = "
                     "'file' AND "
                     "Name LIKE %s ORDER BY Name",
                     quoted) < 0)
            sql = nullptr;
        free(quoted);
        dbi_result r = dbi_conn_query(conn, sql);
        free(sql);
        // Reset in each iteration so that the counter shows the rows of one query and not their
        // sum.
        rows = 0;
        while (r && dbi_result_has_next_row(r) && dbi_result_next_row(r)) {
            // Field numbers start at 1 in libdbi and follow the SELECT list: Name, Duration, ID.
            // Each getter has to fit its column's type.
            benchmark::DoNotOptimize(dbi_result_get_string_idx(r, 1));
            benchmark::DoNotOptimize(dbi_result_get_double_idx(r, 2));
            benchmark::DoNotOptimize(dbi_result_get_longlong_idx(r, 3));
            ++rows;
        }
        if (r)
            dbi_result_free(r);
        dbi_conn_close(conn);
    }
    state.counters["rows"] = double(rows);
}

void BM_AllTitles_QxLibrary(benchmark::State& state)
{
    throughLibrary(state, "%%");
}
void BM_AllTitles_Direct(benchmark::State& state)
{
    direct(state, "%%");
}
void BM_AllTitles_QxTable(benchmark::State& state)
{
    throughTable(state, "%%");
}
void BM_Search_QxTable(benchmark::State& state)
{
    // LIKE ignores ASCII case in SQLite, so this finds names whose second word is River and whose
    // number starts with 1. Of the numbers below 100,000, 11,111 start with 1, and one word in
    // sixteen is River, which gives about 700 rows.
    throughTable(state, "%river 1%");
}
void BM_Search_QxLibrary(benchmark::State& state)
{
    throughLibrary(state, "%river 1%");
}
void BM_AllTitles_Stored(benchmark::State& state)
{
    // One percent sign matches the same names as the two used in the other runs: all 100,000.
    throughStored(state, "%");
}
void BM_Search_Stored(benchmark::State& state)
{
    throughStored(state, "%river 1%");
}
void BM_Search_Direct(benchmark::State& state)
{
    direct(state, "%river 1%");
}

BENCHMARK(BM_AllTitles_Direct)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AllTitles_QxLibrary)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AllTitles_QxTable)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AllTitles_Stored)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Search_Direct)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Search_QxLibrary)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Search_QxTable)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Search_Stored)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    // As QxStudio itself starts.
    qx::keepFreedMemoryForReuse();
    QCoreApplication app(argc, argv);
    // Takes the benchmark library's own flags out of argc and argv before the run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
