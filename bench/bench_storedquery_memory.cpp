// Peak memory of one stored query at the program's own bounds (100,000 rows, 64 MB held): for each
// database and each shape of result, a child process reads its resident size once idle (the database
// layer started, QxStudio's heap settings), runs the query through QxLibrary::getReadQueryTable() and
// reads its peak resident size (VmHWM, reset once idle). The figure is the peak above idle.
//
//   bench_storedquery_memory                  every database reachable and every shape, a table
//   bench_storedquery_memory <db> <shape>     one measurement (what the table runs in each child)
//
// The servers come from QX_TEST_PGSQL and QX_TEST_MYSQL, as for the tests.
#include "client/core/database.h"
#include "platform/Memory.h"
#include "tests/fixtures/library/FixtureLibrary.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kShapes[] = {"datetime",  "integer",   "onechar",  "null",
                               "longvalue", "pastbound", "computed", "titles"};
const char* const kDatabases[] = {"sqlite3", "postgresql", "mysql"};

// A line of /proc/self/status in kB.
long statusKb(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// The statement of a shape on a database: 100,000 rows of many columns, each value differing from the
// one above it (values alike share one text), or one long value.
QString statement(const QString& db, const QString& shape)
{
    const bool lite = db == u"sqlite3", pg = db == u"postgresql";
    const QString from = lite ? "FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                                "WHERE x < 100000) SELECT x FROM n) s"
                         : pg ? "FROM generate_series(1, 100000) x"
                              : "FROM (SELECT seq AS x FROM seq_1_to_100000) s";
    auto columns = [&](int count, auto column) {
        QStringList out;
        for (int i = 0; i < count; ++i)
            out << column(i) + QStringLiteral(" AS c%1").arg(i);
        return "SELECT " + out.join(", ") + " " + from;
    };
    if (shape == u"datetime")
        return columns(83, [&](int i) {
            return lite ? QStringLiteral("datetime(1700000000 + x * 83 + %1, 'unixepoch')").arg(i)
                   : pg ? QStringLiteral("timestamp '2023-11-14 22:13:20' + (x * 83 + %1) * interval '1 s'")
                              .arg(i)
                        : QStringLiteral("TIMESTAMP '2023-11-14 22:13:20' + INTERVAL (x * 83 + %1) SECOND").arg(i);
        });
    if (shape == u"integer")
        return columns(80, [&](int i) { return QStringLiteral("x * 80 + %1").arg(i); });
    if (shape == u"onechar")
        return columns(74, [&](int i) {
            return QString::fromLatin1(lite ? "char(65 + (x + %1) % 26)"
                                       : pg ? "chr(65 + (x + %1) % 26)"
                                            : "CHAR(65 + (x + %1) % 26)")
                .arg(i);
        });
    // A title list within the bounds, for the time a row takes beside the plain statement.
    if (shape == u"titles")
        return lite ? "SELECT x AS ItemID, 'Title ' || x AS Display, x * 1.5 AS ItemDur " + from + " ORDER BY x DESC"
               : pg ? "SELECT x AS ItemID, 'Title ' || x AS Display, x * 1.5 AS ItemDur " + from + " ORDER BY x DESC"
                    : "SELECT x AS ItemID, CONCAT('Title ', x) AS Display, x * 1.5 AS ItemDur " + from +
                          " ORDER BY x DESC";
    if (shape == u"null")
        return columns(83, [&](int) { return QStringLiteral("NULL"); });
    // The long value made from a row (PostgreSQL's planner cannot fold it into the plan).
    if (shape == u"computed")
        return pg ? "SELECT repeat('x', n) AS Name FROM generate_series(30000000, 30000000) n"
                  : statement(db, QStringLiteral("longvalue"));
    // One value near the bound (a text of N characters is held as 2N bytes), and one past it. SQLite's
    // values stop at their own length bound (1 MB); MariaDB's server gives none longer than its packet.
    const bool past = shape == u"pastbound";
    const int n = lite ? 1000000 : pg ? (past ? 60000000 : 30000000) : (past ? 16000000 : 15000000);
    return QString::fromLatin1(lite ? "SELECT printf('%.*c', %1, 'x') AS Name"
                               : pg ? "SELECT repeat('x', %1) AS Name"
                                    : "SELECT REPEAT('x', %1) AS Name")
        .arg(n);
}

int measure(const QString& db, const QString& shape)
{
    int argc = 1;
    char name[] = "bench_storedquery_memory";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    qx::keepFreedMemoryForReuse();
    databaseInitialize();
    QTemporaryDir dir;
    QString why;
    const std::optional<QVariantMap> settings = qxfixture::reachableBackend(db, dir.path(), &why);
    if (!settings) {
        std::printf("%s %s: %s\n", qPrintable(db), qPrintable(shape), qPrintable(why));
        return 2;
    }
    QxLibrary lib(*settings, nullptr);
    if (db == u"sqlite3") // the read connection opens an existing file only
        lib.getQueryResults(QStringLiteral("CREATE TABLE [prefix]made (a INTEGER)"));
    lib.getReadQueryTable(QxSql("SELECT 1 AS warm")); // the client libraries' first-use set-up
    const QString sql = statement(db, shape);
    const long idle = statusKb("VmRSS:");
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5"); // resets VmHWM to the resident size now
    const auto started = std::chrono::steady_clock::now();
    QxBatchStatus status;
    const std::optional<QxTable> table = lib.getReadQueryTable(QxSql(sql), &status);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peak = statusKb("VmHWM:");
    QString plain;
    if (shape == u"titles") {
        const auto again = std::chrono::steady_clock::now();
        const std::optional<QxTable> rows = lib.getQueryTable(sql);
        plain = QStringLiteral("  (plain statement %1 s, %2 rows)")
                    .arg(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), 0, 'f',
                         2)
                    .arg(rows ? rows->rowCount() : -1);
    }
    std::printf("%-10s %-9s idle %6ld kB  peak above idle %7.1f MB  %6.2f s  %s%s\n", qPrintable(db),
                qPrintable(shape), idle, double(peak - idle) / 1024.0, seconds,
                table ? qPrintable(QStringLiteral("%1 rows").arg(table->rowCount()))
                      : qPrintable(status.error.left(70)),
                qPrintable(plain));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3)
        return measure(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    // Each measurement in a process of its own, so that no peak carries over.
    for (const char* db : kDatabases) {
        for (const char* shape : kShapes) {
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                execl("/proc/self/exe", argv[0], db, shape, static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            waitpid(child, &status, 0);
        }
    }
    return 0;
}
