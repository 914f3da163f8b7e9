// The library database layer on SQLite, PostgreSQL and MariaDB: the same tests, the same fixture
// library on each.
#include "client/core/database.h"
#include "client/core/storedQuery.h"
#include "platform/NotificationCenter.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>
#include <atomic>
#include <chrono>
#include <dbi/dbi.h>
#include <functional>
#include <gtest/gtest.h>
#include <span>
#include <thread>

// Runs the library database layer end to end and checks what comes back: rows, batch status,
// posted error messages and the state of the library afterwards. The main tests run once per
// database driver. Their fixture asks for a reachable backend, builds a fresh fixture library and
// drops it again, while the tests send SQL through QxLibrary objects built from the fixture's
// settings. Stored-query tests go through getReadQueryTable(), and several compare a snapshot of
// the library before and after. Query limits, the tunnel validator and the database layer itself
// are shared by the whole process, so a test that changes one puts it back before it ends. The
// remaining tests cover settings, locking, shutdown and the in-memory table without the driver
// parameter.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Records every "databaseErr" posted while it lives.
class ErrorRecorder {
public:
    // The callback holds a plain pointer to this recorder, which is why the token is kept: the
    // destructor needs it to take the observer out again. The message text is the notification's
    // object turned into a string. The lock covers queries that run on other threads while the
    // test reads the list.
    ErrorRecorder()
    {
        m_token = qx::NotificationCenter::defaultCenter().addObserver(nullptr, QStringLiteral("databaseErr"),
                                                                      {}, [this](const qx::Notification& n) {
                                                                          std::lock_guard lock(m_lock);
                                                                          m_messages << n.object.toString();
                                                                      });
    }
    // The observer goes before the members do. Left registered, it would write into a destroyed
    // list and mutex at the next "databaseErr", perhaps in a later test.
    ~ErrorRecorder() { qx::NotificationCenter::defaultCenter().removeObserver(m_token); }
    // Gives a copy made under the lock, so a caller can count, join or loop over it while further
    // messages arrive.
    QStringList messages() const
    {
        std::lock_guard lock(m_lock);
        return m_messages;
    }
    void clear()
    {
        std::lock_guard lock(m_lock);
        m_messages.clear();
    }

private:
    int m_token = 0;
    mutable std::mutex m_lock;
    QStringList m_messages;
};

// Turns a missing result into a marker text instead of an invalid access. No result at all and a
// row past the end both read "<no row>", while a row without the key reads "<no key>", so a failed
// comparison shows which of the two went wrong. Keys match by exact spelling.
QString column(const std::optional<QxRows>& rows, qsizetype row, const QString& key)
{
    if (!rows || row >= rows->size())
        return QStringLiteral("<no row>");
    const auto it = rows->at(row).constFind(key);
    return it == rows->at(row).cend() ? QStringLiteral("<no key>") : it->toString();
}

// Builds the text expected for a date-time: local time, then the zone offset as sign, hours and
// minutes. The absolute offset is split, because dividing a negative one would put a minus sign
// into both parts. An offset of -12600 s gives a = 12600, hours 12600 / 3600 = 3 and minutes 1800
// / 60 = 30, so the text ends in "-0330".
QString localDateTimeText(qint64 secs)
{
    const QDateTime t = QDateTime::fromSecsSinceEpoch(secs);
    const int offset = t.offsetFromUtc();
    const int a = std::abs(offset);
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) + (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1%2").arg(a / 3600, 2, 10, QChar(u'0')).arg((a % 3600) / 60, 2, 10, QChar(u'0'));
}

// The parameter is the driver name handed to reachableBackend(). Each test gets a fixture object
// and library of its own, so a test may insert, update or delete freely, but within one test the
// writes add up and later counts depend on them.
class Database : public ::testing::TestWithParam<const char*> {
protected:
    // The order matters: the layer is initialized before anything connects, the temporary folder
    // is checked before its path is used, and the settings are stored before the library is
    // created from them. The recorder is emptied last, so messages posted while the library was
    // built do not count against the test.
    void SetUp() override
    {
        ASSERT_TRUE(databaseInitialize());
        ASSERT_TRUE(m_dir.isValid());
        QString why;
        const auto settings = qxfixture::reachableBackend(QLatin1String(GetParam()), m_dir.path(), &why);
        // The settings are dereferenced right below, so the macro has to leave SetUp() when there
        // are none; the text in why tells the reason.
        if (!settings)
            QX_SKIP_OR_FAIL(why);
        m_settings = *settings;
        QString error;
        m_created = qxfixture::createLibrary(m_settings, &error);
        ASSERT_TRUE(m_created) << "fixture library: " << error.toStdString();
        m_errors.clear();
    }

    // GoogleTest calls this after a skipped or failed SetUp() as well. Without the check on
    // m_created it would then try to drop a library through settings that were never filled in.
    void TearDown() override
    {
        if (!m_created)
            return;
        QxLibrary lib(m_settings, nullptr);
        // These two tables are added by single tests on top of the fixture's own and go before the
        // library is dropped. IF EXISTS lets the batch run after the tests that made neither.
        lib.getQueryResults(
            QStringLiteral("DROP TABLE IF EXISTS [prefix]typed; DROP TABLE IF EXISTS [prefix]texts"));
        qxfixture::dropLibrary(m_settings);
    }

    // Sends one batch through a QxLibrary of its own, without a tunnel controller. Statements that
    // depend on each other's session, such as an INSERT followed by LAST_INSERT_ID(), therefore
    // belong in one call. The result has no value when the batch fails and is an empty list after
    // a write alone; status, when given, tells how far the batch came.
    std::optional<QxRows> run(const QString& sql, const QStringList& values = {},
                              QxBatchStatus* status = nullptr)
    {
        QxLibrary lib(m_settings, nullptr);
        return lib.getQueryResults(sql, values, status);
    }

    // Counts the rows of one library table, named without its prefix. A query that fails comes
    // back from column() as "<no row>", which toLongLong() turns into 0, so a missing table looks
    // like an empty one here.
    qint64 count(const QString& table)
    {
        return column(run(QStringLiteral("SELECT COUNT(*) AS n FROM [prefix]") + table), 0, "n").toLongLong();
    }

    QString type() const { return m_settings.value("db_type").toString(); }

    // Given to reachableBackend() as the folder for a file-based library, and used by tests as the
    // place where an attached or vacuumed file would appear. It is removed with the fixture
    // object, which is after TearDown() has dropped the library.
    QTemporaryDir m_dir;
    QVariantMap m_settings;
    bool m_created = false;
    ErrorRecorder m_errors;
};

// Text that an operator, a tag or a library row may hold, none of which may change a statement.
const QStringList& hostileValues()
{
    // Built once and shared by several tests, which derive property names from the index and
    // expected counts from the size, so a value can be added without touching them. The values
    // must differ from each other and from what the fixture's info table holds, because one test
    // looks each up by its value and expects a single row. The null QString counts as the empty
    // text: the two compare equal in Qt.
    static const QStringList values{
        QStringLiteral("O'Brien's \"Best\""),
        QStringLiteral("x'; DROP TABLE [prefix]toc; --"),
        QStringLiteral("a;b;;c;"),
        QStringLiteral("back\\slash\\"),
        QStringLiteral("\\'; SELECT 1; --"),
        QStringLiteral("[prefix]toc [loc-id]"),
        QStringLiteral("[encode]"),
        QStringLiteral("before [encode] middle [encode] after"),
        QStringLiteral("[value:1] [value:99]"),
        QStringLiteral("[fingerprint][MountList]"),
        QStringLiteral("LAST_INSERT_ID() NOW() UNIX_TIMESTAMP(CURDATE()) FROM_UNIXTIME(0,'%X')"),
        QStringLiteral("100% _match_"),
        QStringLiteral("Zürich – 東京 – Ελλάδα 🎵"),
        QString::fromUtf8("\x01\x02\x03\x7f\xc2\x80 \x1b[0m"),
        QStringLiteral("tab\there\nnew line\r\n"),
        QStringLiteral(" padded "),
        QStringLiteral("-- not a comment"),
        QStringLiteral("/* not a comment */"),
        QStringLiteral("`backtick` \"dq\""),
        QString(),
        QString(300, u'\''),
    };
    return values;
}

// Writes each value with the QxSql builder, then reads it back three ways: by its property, by the
// value itself as a search term, and through getLibInfoForProperty(). The row counts taken first
// show at the end that texts such as the DROP TABLE one were stored and did not run.
TEST_P(Database, HostileValuesRoundTripUnchanged)
{
    const qint64 tocBefore = count("toc");
    const qint64 infoBefore = count("info");
    for (qsizetype i = 0; i < hostileValues().size(); ++i) {
        const QString& v = hostileValues()[i];
        const QString property = QStringLiteral("hostile-%1").arg(i);
        QxBatchStatus status;
        QxLibrary lib(m_settings, nullptr);
        // Here the values are woven into the statement by value(), whereas the reads below pass
        // theirs as a list for numbered slots. Both ways of handing over a value are thus held to
        // the same texts.
        lib.getQueryResults(QxSql("INSERT INTO [prefix]info (Property, Value) VALUES (")
                                .value(property)
                                .sql(", ")
                                .value(v)
                                .sql(")"),
                            &status);
        EXPECT_FALSE(status.failed) << i << ": " << status.error.toStdString();
        // One statement, although values such as "a;b;;c;" contain separators: a ";" that arrives
        // inside a value must not be counted or cut as the end of a statement.
        EXPECT_EQ(status.statementsRun, 1) << i;

        // Read back by property, and found again by the value itself.
        const auto byProperty = run("SELECT Value FROM [prefix]info WHERE Property = [value:1]", {property});
        ASSERT_TRUE(byProperty) << i;
        ASSERT_EQ(byProperty->size(), 1) << i;
        EXPECT_EQ(column(byProperty, 0, "Value"), v) << i;
        // Finds the row only if the value is written the same way in a comparison as in an INSERT.
        // For the empty text this also needs a fixture without an empty Value in its info table,
        // or more than one row would match.
        const auto byValue = run("SELECT Property FROM [prefix]info WHERE Value = [value:1]", {v});
        ASSERT_TRUE(byValue) << i;
        ASSERT_EQ(byValue->size(), 1) << i << " " << v.toStdString();
        EXPECT_EQ(column(byValue, 0, "Property"), property) << i;
        EXPECT_EQ(lib.getLibInfoForProperty(property), v) << i;
    }
    EXPECT_EQ(count("toc"), tocBefore);
    EXPECT_EQ(count("info"), infoBefore + hostileValues().size());
    EXPECT_TRUE(m_errors.messages().isEmpty()) << m_errors.messages().join("\n").toStdString();
}

// The search text "%AN%" is upper case while the names are not: "Lantern Light" matches at "an" in
// its first word and "Mañana" at its last "an". The wildcards travel inside the value, so the slot
// has to take in the whole pattern and leave "%" with its meaning for LIKE.
TEST_P(Database, ValuesKeepTheirPlaceInLikeAndNumberedSlots)
{
    // The browser's search: wildcards belong to the value, the operator's text in the middle.
    const auto rows =
        run("SELECT Name AS Display FROM [prefix]toc WHERE Type = 'file' AND Name LIKE [value:1] "
            "ORDER BY Name",
            {"%" + QStringLiteral("AN") + "%"});
    ASSERT_TRUE(rows);
    QStringList names;
    for (const QxRow& r : *rows)
        names << r.value("Display").toString();
    EXPECT_EQ(names, QStringList({"Lantern Light", "Mañana"})) << "LIKE ignores case on every database";

    // Slots may repeat and come in any order.
    const auto two = run("SELECT [value:2] AS b, [value:1] AS a, [value:2] AS c", {"one", "t'wo"});
    EXPECT_EQ(column(two, 0, "a"), "one");
    EXPECT_EQ(column(two, 0, "b"), "t'wo");
    EXPECT_EQ(column(two, 0, "c"), "t'wo");

    // Marked constant text, an empty pair and a mark without partner.
    EXPECT_EQ(column(run("SELECT ID FROM [prefix]toc WHERE Name = [encode]Paper Boats[encode]"), 0, "ID"),
              "2");
    // The empty pair stands for an empty literal, so this counts the fixture's three items with an
    // empty Tag. In the next check the single mark has nothing to enclose; it drops out of the
    // text and leaves a valid statement behind.
    EXPECT_EQ(column(run("SELECT COUNT(*) AS n FROM [prefix]toc WHERE Tag = [encode][encode]"), 0, "n"), "3");
    EXPECT_EQ(column(run("SELECT 'a;b' AS x [encode]"), 0, "x"), "a;b");

    // A slot with no value behind it runs nothing.
    QxBatchStatus status;
    // One value is given but slot 2 is named. The statement is an INSERT on purpose: had it run
    // with anything in the gap, the location count below would be 3 instead of 2. The refusal
    // shows in three places: no result, a failed status with no statement counted, and a single
    // posted message.
    EXPECT_FALSE(run("INSERT INTO [prefix]locations (ID, Name) VALUES (9, [value:2])", {"x"}, &status));
    EXPECT_TRUE(status.failed);
    EXPECT_EQ(status.statementsRun, 0);
    EXPECT_EQ(m_errors.messages().size(), 1);
    EXPECT_EQ(count("locations"), 2);
}

// Fixes how each column type is turned into text. It starts with ordinary values of mixed types,
// goes on to columns of the fixture library, and ends with whole numbers at the ends of their
// ranges, read both as dictionaries and as the compact table.
TEST_P(Database, ValueTextByFieldType)
{
    const QString t = type();
    // PostgreSQL has no DATETIME type; its TIMESTAMP is the column that reads back as a date-time
    // there.
    const QString datetime = t == "postgresql" ? "TIMESTAMP" : "DATETIME";
    QxBatchStatus status;
    run("CREATE TABLE [prefix]typed (I INTEGER, B BIGINT, S SMALLINT, D DOUBLE PRECISION, R REAL, "
        "T VARCHAR(40), N VARCHAR(40), W " +
            datetime + ")",
        {}, &status);
    ASSERT_FALSE(status.failed) << status.error.toStdString();
    // The values are picked so that a wrong conversion shows. 5000000000 does not fit 32 bits, and
    // 90.5 and 1.5 are exact in binary, so even the REAL column has no rounding to print. The date
    // is 4102542245 s when read as UTC: 4102444800 for the start of 2100, plus 86400 for one day,
    // plus 11045 for 03:04:05.
    run("INSERT INTO [prefix]typed (I, B, S, D, R, T, N, W) VALUES "
        "(-7, 5000000000, -300, 90.5, 1.5, 'Ünïcode', NULL, '2100-01-02 03:04:05')",
        {}, &status);
    ASSERT_FALSE(status.failed) << status.error.toStdString();

    const auto rows = run("SELECT I, B, S, D, R, T, N, W FROM [prefix]typed");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(column(rows, 0, "I"), "-7");
    EXPECT_EQ(column(rows, 0, "B"), "5000000000");
    EXPECT_EQ(column(rows, 0, "S"), "-300");
    EXPECT_EQ(column(rows, 0, "D"), "90.5");
    EXPECT_EQ(column(rows, 0, "R"), "1.5");
    EXPECT_EQ(column(rows, 0, "T"), "Ünïcode");
    EXPECT_EQ(column(rows, 0, "N"), "") << "NULL text reads as the empty text";
    // Past 2038: date-time values are 64-bit seconds, shown in local time with the zone offset.
    EXPECT_EQ(column(rows, 0, "W"), localDateTimeText(4102542245));

    // Library columns: whole doubles print without a fraction, aggregates as integers.
    const auto toc =
        run("SELECT Duration AS ItemDur, Added, ID FROM [prefix]toc WHERE ID IN (1, 2) ORDER BY ID");
    EXPECT_EQ(column(toc, 0, "ItemDur"), "215.5");
    EXPECT_EQ(column(toc, 1, "ItemDur"), "187");
    EXPECT_EQ(column(toc, 0, "Added"), "1700000000");
    EXPECT_EQ(column(run("SELECT COUNT(*) As rowCount FROM [prefix]toc"), 0, "rowCount"), "10");

    // Whole numbers at the ends of their range, zero and minus one.
    run("CREATE TABLE [prefix]extremes (B BIGINT, I INTEGER)", {}, &status);
    ASSERT_FALSE(status.failed) << status.error.toStdString();
    run("INSERT INTO [prefix]extremes (B, I) VALUES (-9223372036854775808, 0), (9223372036854775807, -1), "
        "(10, -2147483648), (11, 2147483647)",
        {}, &status);
    ASSERT_FALSE(status.failed) << status.error.toStdString();
    const auto extremes = run("SELECT B, I FROM [prefix]extremes ORDER BY B");
    ASSERT_TRUE(extremes);
    ASSERT_EQ(extremes->size(), 4);
    const char* expected[][2] = {{"-9223372036854775808", "0"},
                                 {"10", "-2147483648"},
                                 {"11", "2147483647"},
                                 {"9223372036854775807", "-1"}};
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(column(extremes, r, "B"), expected[r][0]) << r;
        EXPECT_EQ(column(extremes, r, "I"), expected[r][1]) << r;
    }
    // The compact form carries the same values as numbers.
    QxLibrary lib(m_settings, nullptr);
    const auto table = lib.getQueryTable("SELECT B, I FROM [prefix]extremes ORDER BY B");
    ASSERT_TRUE(table);
    for (int c = 0; c < 2; ++c) {
        // Both columns are integer columns, so each must offer one number per row; the size is
        // asserted before the indexing below. A span owns nothing, so the table has to stay alive
        // while the numbers are read.
        const std::span<const qint64> numbers = table->integers(c);
        ASSERT_EQ(numbers.size(), 4u) << c;
        for (int r = 0; r < 4; ++r)
            EXPECT_EQ(numbers[size_t(r)], QByteArray(expected[r][c]).toLongLong()) << r << " " << c;
    }
}

// The cast puts raw bytes into a text column, which SQLite stores without checking them. The
// broken cell must read as empty while its neighbour in the same row stays readable, so one bad
// value does not cost the row. The skip leaves the test body at once on the other databases.
TEST_P(Database, InvalidUtf8TextReadsEmptyOthersUnchanged)
{
    if (type() != "sqlite3")
        GTEST_SKIP() << "only SQLite stores text that is not UTF-8";
    QxBatchStatus status;
    run("INSERT INTO [prefix]info (Property, Value) VALUES ('broken', CAST(X'41C328FF' AS TEXT))", {},
        &status);
    ASSERT_FALSE(status.failed) << status.error.toStdString();
    const auto rows = run("SELECT Property, Value FROM [prefix]info WHERE Property = 'broken'");
    EXPECT_EQ(column(rows, 0, "Value"), "");
    EXPECT_EQ(column(rows, 0, "Property"), "broken");
}

// PostgreSQL folds unquoted names to lower case, so "rowCount" would come back as "rowcount" if
// the database's spelling were used; callers look values up by the spelling in their statement.
// With SELECT * no names are written, and the library's own column spellings such as "FileID" are
// expected. The expected lists are in key order, as the dictionary gives them, not in column
// order.
TEST_P(Database, RowKeysAreSpelledAsTheStatementWritesThem)
{
    const auto counts =
        run("SELECT 'Artist' AS Display, COUNT(*) As rowCount FROM [prefix]artist WHERE Name LIKE "
            "[value:1]",
            {"%%"});
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->at(0).keys(), QStringList({"Display", "rowCount"}));
    EXPECT_EQ(column(counts, 0, "rowCount"), "4");

    const auto toc = run("SELECT * FROM [prefix]toc WHERE ID = 1");
    ASSERT_TRUE(toc);
    EXPECT_EQ(toc->at(0).keys(), QStringList({"Added", "Duration", "ID", "Name", "Tag", "Type"}));
    const auto file = run("SELECT * FROM [prefix]file WHERE ID = 1");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->at(0).keys(),
              QStringList({"Album", "Artist", "FileID", "ID", "MD5", "Missing", "Mount", "Track", "URL"}));
    EXPECT_EQ(column(run("SELECT MAX(ID) AS maxID FROM [prefix]locations"), 0, "maxID"), "2");
}

// Follows one location through the test: ID 3 is inserted first and renamed next, so the table
// holds three rows from then on. The count near the end relies on that to show that the DELETE at
// the end of the failing batch never ran.
TEST_P(Database, BatchesRunInOrderAndStopAtTheFirstError)
{
    QxBatchStatus status;
    // The second statement's rows come back; a trailing ";" is harmless.
    auto rows = run("INSERT INTO [prefix]locations (ID, Name) VALUES (3, 'Studio C'); "
                    "SELECT Name FROM [prefix]locations WHERE ID = 3;",
                    {}, &status);
    EXPECT_FALSE(status.failed) << status.error.toStdString();
    EXPECT_EQ(status.statementsRun, 2);
    EXPECT_EQ(column(rows, 0, "Name"), "Studio C");

    // A write alone gives an empty list, not none.
    rows = run("UPDATE [prefix]locations SET Name = 'C' WHERE ID = 3", {}, &status);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->isEmpty());
    EXPECT_FALSE(status.failed);

    // A failing statement ends the batch and the later writes never run. The rows of the statement
    // before it are no answer to the batch: none comes back, whether or not the caller asks how it went.
    const QString failsSecond = "SELECT Name FROM [prefix]locations WHERE ID = 1; "
                                "SELECT NoSuchColumn FROM [prefix]toc; DELETE FROM [prefix]locations";
    m_errors.clear();
    rows = run(failsSecond, {}, &status);
    EXPECT_TRUE(status.failed);
    // The failing statement is included in the count: the first SELECT and the broken one make 2,
    // and the DELETE behind them is not reached. A batch refused before it starts reports 0
    // instead, which is how the two kinds of failure are told apart.
    EXPECT_EQ(status.statementsRun, 2);
    EXPECT_FALSE(status.error.isEmpty());
    EXPECT_FALSE(rows.has_value());
    EXPECT_EQ(m_errors.messages().size(), 1) << m_errors.messages().join("\n").toStdString();
    EXPECT_FALSE(run(failsSecond).has_value());
    EXPECT_FALSE(run("UPDATE [prefix]locations SET Name = 'D' WHERE ID = 3; SELECT NoSuchColumn FROM "
                     "[prefix]toc")
                     .has_value())
        << "an empty result of a write before the failure is no answer either";
    // Three rows are the two of the fixture and "Studio C". A DELETE run from either failing call
    // above would have left none.
    EXPECT_EQ(count("locations"), 3);

    // A batch whose first statement fails gives none.
    EXPECT_FALSE(run("SELECT NoSuchColumn FROM [prefix]toc; SELECT 1 AS one", {}, &status));
    EXPECT_TRUE(status.failed);

    // ";" inside a literal does not cut the statement.
    EXPECT_EQ(column(run("SELECT 'one;two' AS x"), 0, "x"), "one;two");
}

// A batch made statement by statement as it runs: the statements of a source run in order on one
// connection, as the same statements in one text would.
TEST_P(Database, StatementsFromASourceRunAsOneBatch)
{
    // Each value once in the middle of a long batch, read back by the same connection's transaction.
    const QStringList& values = hostileValues();
    // Counts how often the source was asked, and so selects the statement for each call. It has to
    // live outside the lambda, as the checks afterwards read it.
    int made = 0;
    QxSql last;
    QxBatchStatus status;
    QxLibrary lib(m_settings, nullptr);
    // The source fills the statement it is handed and returns true to have it run, or false to end
    // the batch without it. It is asked again only after the previous statement is done, so what
    // it produces can depend on how far things have come.
    auto rows = lib.getQueryResults(
        [&](QxSql& next) {
            EXPECT_TRUE(next.text().isEmpty() && next.values().isEmpty())
                << "the source is given an empty statement";
            // With 21 values the calls go: 0 is BEGIN, 1 to 21 insert the values, 22 holds two
            // INSERTs, 23 is COMMIT, 24 is the SELECT, and 25 returns false. Values are therefore
            // read at i - 1, and the property names run from src-0 to src-20.
            const int i = made++;
            if (i == 0)
                next.sql("BEGIN");
            else if (i <= values.size())
                next.sql("INSERT INTO [prefix]info (Property, Value) VALUES (")
                    .value(QStringLiteral("src-%1").arg(i - 1))
                    .sql(", ")
                    .value(values.at(i - 1))
                    .sql(")");
            else if (i == values.size() + 1) // several statements in one, and an info placeholder
                next.sql("INSERT INTO [prefix]info (Property, Value) VALUES ('src-fp', [fingerprint]); "
                         "INSERT INTO [prefix]info (Property, Value) VALUES ('src-loc', '[loc-id]')");
            else if (i == values.size() + 2)
                next.sql("COMMIT");
            else if (i == values.size() + 3)
                next.sql("SELECT COUNT(*) AS n FROM [prefix]info WHERE Property LIKE 'src-%'");
            else
                return false;
            return true;
        },
        &status);
    EXPECT_FALSE(status.failed) << status.error.toStdString();
    EXPECT_EQ(made, values.size() + 5) << "asked once more after the last statement, then no more";
    // The same total as the number of calls, but for another reason. The final call adds no
    // statement, while the call with two INSERTs adds two: 1 + 21 + 2 + 1 + 1 = 26 statements
    // against 26 calls. A change to either part of the source moves the two totals apart.
    EXPECT_EQ(status.statementsRun, values.size() + 5);
    EXPECT_EQ(column(rows, 0, "n"), QString::number(values.size() + 2)) << "the last statement's rows";
    for (qsizetype i = 0; i < values.size(); ++i)
        EXPECT_EQ(lib.getLibInfoForProperty(QStringLiteral("src-%1").arg(i)), values.at(i)) << i;
    EXPECT_EQ(lib.getLibInfoForProperty("src-fp"), QString("2718281828"));
    // This placeholder was written inside quotes in the INSERT and is filled there too, whereas
    // [fingerprint] stood without quotes and became a quoted value by itself.
    EXPECT_EQ(lib.getLibInfoForProperty("src-loc"), m_settings.value("db_loc").toString());
    EXPECT_TRUE(m_errors.messages().isEmpty()) << m_errors.messages().join("\n").toStdString();

    // A source with nothing to run: no rows, no failure.
    made = 0;
    // The comma expression counts the call and then returns false. A result without a value is
    // thus not proof of a failure by itself: with an empty source only status tells that nothing
    // went wrong.
    EXPECT_FALSE(lib.getQueryResults([&](QxSql&) { return ++made, false; }, &status));
    EXPECT_FALSE(status.failed);
    EXPECT_EQ(status.statementsRun, 0);
    EXPECT_EQ(made, 1);
}

// A statement of a source that fails or is refused part-way ends the batch there: the source is not asked
// again, the transaction it began ends without COMMIT, and the batch reports the failure.
TEST_P(Database, ASourceStopsAtTheFirstFailedOrRefusedStatement)
{
    // Each case supplies the third statement of the same batch. One is sent and rejected by the
    // database, the others are turned down by the layer because of a missing value or a character
    // it does not accept. Both kinds must end the batch alike, apart from the error text.
    struct Case {
        const char* name;
        std::function<void(QxSql&)> make;
        QString error; // part of the batch error; empty: the database's own message
    };
    const std::vector<Case> cases{
        {"failing", [](QxSql& s) { s.sql("INSERT INTO [prefix]info (NoSuchColumn) VALUES (1)"); }, {}},
        {"value not given",
         [](QxSql& s) {
             s.sql("INSERT INTO [prefix]info (Property, Value) VALUES (").value("a").sql(", [value:3])");
         },
         "names a value that was not given"},
        {"reserved character", [](QxSql& s) { s.sql(QStringLiteral("SELECT 1 AS x") + QChar(0xFDD0)); },
         "reserved character"},
        {"NUL in a value",
         [](QxSql& s) {
             s.sql("INSERT INTO [prefix]info (Property, Value) VALUES (")
                 .value(QStringLiteral("a") + QChar(0) + "b")
                 .sql(", 'x')");
         },
         "NUL"},
    };
    // Taken once before the loop. It stays valid for every case only because no case may leave its
    // 'kept?' row behind.
    const qint64 before = count("info");
    for (const Case& c : cases) {
        int made = 0;
        m_errors.clear();
        QxBatchStatus status;
        QxLibrary lib(m_settings, nullptr);
        const auto rows = lib.getQueryResults(
            [&](QxSql& next) {
                // The calls run BEGIN, a valid INSERT, the case's own statement and then COMMIT.
                // The valid INSERT is there to have something to lose: if the batch went on to
                // COMMIT after the bad statement, that row would stay.
                switch (made++) {
                case 0:
                    next.sql("BEGIN");
                    return true;
                case 1:
                    next.sql("INSERT INTO [prefix]info (Property, Value) VALUES ('kept?', 'no')");
                    return true;
                case 2:
                    c.make(next);
                    return true;
                case 3:
                    next.sql("COMMIT");
                    return true;
                default:
                    return false;
                }
            },
            &status);
        EXPECT_FALSE(rows) << c.name;
        EXPECT_TRUE(status.failed) << c.name;
        // Three calls are BEGIN, the INSERT and the bad statement. A fourth would mean that the
        // source was asked for COMMIT after the failure.
        EXPECT_EQ(made, 3) << c.name << ": the source is not asked again";
        if (!c.error.isEmpty()) {
            EXPECT_TRUE(status.error.contains(c.error)) << c.name << ": " << status.error.toStdString();
        }
        EXPECT_FALSE(status.error.isEmpty()) << c.name;
        // One message per failed batch, whether the database or the layer itself rejected the
        // statement, so the operator is not told twice about one fault.
        EXPECT_EQ(m_errors.messages().size(), 1)
            << c.name << ": " << m_errors.messages().join("\n").toStdString();
        EXPECT_EQ(count("info"), before) << c.name << ": nothing of the transaction stays";
    }
}

// Text reaches the database as QString::toUtf8() writes it, in statement text and in values alike: a
// surrogate pair is one character, a lone surrogate is "?".
TEST_P(Database, TextIsSentAsUtf8)
{
    // The text as the program holds it in UTF-16, beside the text expected back after its way
    // through UTF-8.
    struct Case {
        QString text;
        QString stored;
    };
    // Two halves of a surrogate pair. In the order high, low they make one character: 0x10000 +
    // 0x3C * 0x400 + 0x3B5 = 0x1F3B5. In the other order each stands alone, so two question marks
    // are expected.
    const QChar high(char16_t(0xD83C)), low(char16_t(0xDFB5));
    // Besides whole and broken pairs, the last case takes the borders of the encoding: 0x7FF is
    // the last code that needs two bytes and 0x800 the first that needs three. 0xFFFD is a valid
    // character of its own and must come back as itself, not as "?".
    const std::vector<Case> cases{
        {QStringLiteral("é € 🎵"), QStringLiteral("é € 🎵")},
        {QString(high) + low, QStringLiteral("🎵")},
        {QStringLiteral("a") + high + QStringLiteral("b"), QStringLiteral("a?b")},
        {QStringLiteral("a") + low, QStringLiteral("a?")},
        {QString(low) + high, QStringLiteral("??")},
        {QString(high), QStringLiteral("?")},
        {QString(QChar(char16_t(0x7FF))) + QChar(char16_t(0x800)) + QChar(char16_t(0xFFFD)),
         QString(QChar(char16_t(0x7FF))) + QChar(char16_t(0x800)) + QChar(char16_t(0xFFFD))},
    };
    for (qsizetype i = 0; i < qsizetype(cases.size()); ++i) {
        const Case& c = cases[size_t(i)];
        QxBatchStatus status;
        // The value travels through a numbered slot here and as part of the statement's own text
        // further down. The index is in the property name, so each case reads back its own row in
        // a table that keeps filling.
        run("INSERT INTO [prefix]info (Property, Value) VALUES ([value:1], [value:2])",
            {QStringLiteral("utf8-%1").arg(i), c.text}, &status);
        ASSERT_FALSE(status.failed) << i << ": " << status.error.toStdString();
        EXPECT_EQ(column(run("SELECT Value FROM [prefix]info WHERE Property = [value:1]",
                             {QStringLiteral("utf8-%1").arg(i)}),
                         0, "Value"),
                  c.stored)
            << i;
        // The same text written into the statement itself (inside a literal) arrives the same way.
        const QString literal = QString(c.text).replace(u'\'', QStringLiteral("''"));
        EXPECT_EQ(column(run(QStringLiteral("SELECT '%1' AS x").arg(literal)), 0, "x"), c.stored) << i;
    }
}

// Checks each placeholder against what the fixture stores, then what happens when the stored
// property is missing or present twice.
TEST_P(Database, PlaceholdersAreFilled)
{
    // [loc-id]: only this studio's plays.
    auto rows = run("SELECT Name FROM [prefix]logs WHERE Location = [loc-id] AND Added = 0 ORDER BY Time");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 4);

    // [fingerprint] and [MountList] become quoted values.
    rows =
        run("SELECT [fingerprint] AS Fingerprint, [MountList] AS Mounts FROM [prefix]locations WHERE ID = 1");
    EXPECT_EQ(column(rows, 0, "Fingerprint"), "2718281828");
    EXPECT_EQ(column(rows, 0, "Mounts"), "/srv/media,/mnt/music");

    // With the property gone the placeholder still has to yield something that keeps the statement
    // valid, which is the empty text. The query after it runs on a new QxLibrary object, so the
    // change is seen there.
    run("DELETE FROM [prefix]info WHERE Property = 'Fingerprint'");
    rows = run("SELECT [fingerprint] AS Fingerprint FROM [prefix]locations WHERE ID = 1");
    EXPECT_EQ(column(rows, 0, "Fingerprint"), "");

    // Several rows of one property: the last one counts.
    run("INSERT INTO [prefix]info (Property, Value) VALUES ('Twice', 'first'); "
        "INSERT INTO [prefix]info (Property, Value) VALUES ('Twice', 'second')");
    QxLibrary lib(m_settings, nullptr);
    EXPECT_EQ(lib.getLibInfoForProperty("Twice"), QString("second"));
    // A property without a row gives no value at all, so a caller can tell it from a property that
    // is stored as the empty text.
    EXPECT_EQ(lib.getLibInfoForProperty("Nothing"), std::nullopt);
}

// The windows write their statements with MySQL's function names, and these have to give the same
// answers on SQLite and PostgreSQL. Times are checked against the span between two clock readings,
// because the exact second of the server's answer is not known.
TEST_P(Database, MySqlFunctionsWorkOnEveryDatabase)
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QxBatchStatus status;
    // Both statements are in one batch because the last inserted ID belongs to the connection that
    // did the INSERT. The answer is 5, as the fixture holds four artists.
    auto rows = run("INSERT INTO [prefix]artist (Name) VALUES ([value:1]); SELECT LAST_INSERT_ID() AS ID",
                    {"New Artist"}, &status);
    EXPECT_FALSE(status.failed) << status.error.toStdString();
    EXPECT_EQ(column(rows, 0, "ID"), "5");

    // The playlist save and the script log's statements, as the windows send them.
    run(QxSql("INSERT INTO [prefix]toc (Type, Name, Added) VALUES ('playlist', ")
            .value("Evening")
            .sql(", UNIX_TIMESTAMP(CURDATE()))")
            .text(),
        {"Evening"}, &status);
    EXPECT_FALSE(status.failed) << status.error.toStdString();
    run("INSERT INTO [prefix]logs (Added, Time, Location, Item, Name) VALUES ('0', UNIX_TIMESTAMP(NOW()), "
        "[loc-id], 3, [value:1])",
        {"Early Tram"}, &status);
    EXPECT_FALSE(status.failed) << status.error.toStdString();
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const qint64 added =
        column(run("SELECT Added FROM [prefix]toc WHERE Name = 'Evening'"), 0, "Added").toLongLong();
    // UNIX_TIMESTAMP(CURDATE()) is the local midnight that began the day. Midnight may pass while
    // the test runs, so two answers are accepted: the start of today as it is now, and the start
    // of the day on which the test began.
    const QList<qint64> midnights{
        QDate::currentDate().startOfDay().toSecsSinceEpoch(),
        QDateTime::fromSecsSinceEpoch(before).date().startOfDay().toSecsSinceEpoch()};
    EXPECT_TRUE(midnights.contains(added)) << added;
    // The highest time is the row just logged, since the fixture's plays lie in the past. The two
    // seconds allowed on either side take up a small difference between this machine's clock and
    // the server's.
    const qint64 played = column(run("SELECT MAX(Time) AS t FROM [prefix]logs"), 0, "t").toLongLong();
    EXPECT_GE(played, before - 2);
    EXPECT_LE(played, after + 2);

    // The date list: one row per day added, the day's own calendar date.
    run("UPDATE [prefix]toc SET Added = 1293883200 WHERE ID = 10"); // 2011-01-01 12:00 UTC: a Saturday
    // In MySQL %X is the year of the week, with weeks starting on Sunday. The Saturday set above
    // belongs to the last week of 2010, so %X alone would print 2010-01-01. The expected text is
    // built from the calendar date instead, 2011-01-01 where local time is near UTC. The range
    // covers only the row changed above.
    rows = run("SELECT DISTINCT FROM_UNIXTIME(Added,'%X-%m-%d') AS Display, Added FROM [prefix]toc "
               "WHERE Added BETWEEN 1293800000 AND 1293900000");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(column(rows, 0, "Display"),
              QDateTime::fromSecsSinceEpoch(1293883200).toString(QStringLiteral("yyyy-MM-dd")));
    EXPECT_TRUE(m_errors.messages().isEmpty()) << m_errors.messages().join("\n").toStdString();
}

// The statements of the windows, as they send them, against the fixture: each must run and find
// what the fixture holds.
TEST_P(Database, WindowStatementsRunOnTheFixture)
{
    // A case lists how many rows the statement must give and the value of one key in the first
    // row. That first value also checks the ORDER BY, since another order would bring another row
    // to the front.
    struct Case {
        const char* sql;
        QStringList values;
        qsizetype rows;
        const char* key;
        const char* firstValue;
    };
    // The cases share one library and run in this order, reads first. The last three write: one
    // adds a playlist property for item 9, so the earlier case that expects 8 properties for it
    // has to stay above. Another gives play 4 the current time, which would change the order of
    // the play lists read before it. A new case that writes belongs at the end, with the counts
    // after it adjusted.
    const Case cases[] = {
        {"SELECT 'Album' AS Display, COUNT(*) As rowCount FROM [prefix]album WHERE Name LIKE [value:1]",
         {"%%"},
         1,
         "rowCount",
         "3"},
        {"SELECT 'Added' AS Display, COUNT(DISTINCT Added) As rowCount FROM [prefix]toc WHERE Added BETWEEN "
         "1700000000 AND 1700100000",
         {},
         1,
         "rowCount",
         "2"},
        {"SELECT 'Custom' AS Display, COUNT(*) As rowCount FROM [prefix]queries WHERE SQLText LIKE '% AS "
         "ItemID%' "
         "AND (SQLText LIKE '% AS Display%' OR SQLText LIKE '% AS Name%') AND Name LIKE [value:1]",
         {"%%"},
         1,
         "rowCount",
         "1"}, // PostgreSQL refuses an ORDER BY beside a lone COUNT
        {"SELECT Tag AS Display, Tag as Tag, COUNT(*) AS rowCount FROM [prefix]toc WHERE LENGTH(Tag) > 1 AND "
         "Tag "
         "LIKE [value:1] GROUP BY Tag ORDER BY Tag",
         {"%%"},
         3,
         "Display",
         "calm"},
        {"SELECT Name AS Display, Duration AS ItemDur, ID AS ItemID FROM [prefix]toc WHERE Type = 'file' AND "
         "Name "
         "LIKE [value:1] ORDER BY Duration",
         {"%%"},
         8,
         "Display",
         "Top of the Hour"},
        {"SELECT [prefix]album.Name AS Display, [prefix]album.ID AS Album, 1 AS Artist, "
         "COUNT([prefix]album.ID) AS "
         "rowCount FROM [prefix]file, [prefix]album WHERE [prefix]file.Album = [prefix]album.ID AND "
         "[prefix]file.Artist = 1 AND [prefix]album.Name LIKE [value:1] GROUP BY [prefix]album.ID ORDER BY "
         "[prefix]album.Name",
         {"%%"},
         1,
         "rowCount",
         "2"},
        {"SELECT DISTINCT [prefix]file.Track AS Track, [prefix]toc.Name AS Display, [prefix]toc.ID AS ItemID "
         "FROM "
         "[prefix]toc, [prefix]file, [prefix]category_item WHERE [prefix]category_item.Item = [prefix]toc.ID "
         "AND "
         "[prefix]toc.ID = [prefix]file.ID AND [prefix]file.Album = 1 AND [prefix]category_item.Category = 1 "
         "ORDER "
         "BY [prefix]file.Track",
         {},
         2,
         "Display",
         "Lantern Light"},
        {"SELECT COUNT([prefix]artist.ID) AS rowCount, [prefix]artist.Name AS Display, [prefix]artist.ID AS "
         "Artist, "
         "1700086400 AS Added FROM [prefix]toc, [prefix]file, [prefix]artist WHERE [prefix]file.Artist = "
         "[prefix]artist.ID AND [prefix]toc.ID = [prefix]file.ID AND [prefix]toc.Added = 1700086400 AND "
         "[prefix]artist.Name LIKE [value:1] GROUP BY [prefix]artist.ID ORDER BY [prefix]artist.Name",
         {"%%"},
         2,
         "Display",
         "Ana Müller"},
        {"SELECT [prefix]artist.Name AS Artist, [prefix]album.Name AS Album, [prefix]file.Track AS Track, "
         "[prefix]file.Mount AS Mount, [prefix]file.URL AS URL, [prefix]file.Missing AS Missing,  "
         "[prefix]artist.ID "
         "AS ArtistID, [prefix]album.ID AS AlbumID FROM [prefix]file LEFT JOIN [prefix]artist ON "
         "[prefix]file.Artist = [prefix]artist.ID LEFT JOIN [prefix]album ON [prefix]file.Album = "
         "[prefix]album.ID "
         "WHERE [prefix]file.ID = 6",
         {},
         1,
         "Album",
         ""},
        {"SELECT [prefix]category.Name AS Name, [prefix]category.ID AS ID FROM [prefix]category, "
         "[prefix]category_item WHERE [prefix]category.ID = [prefix]category_item.Category AND "
         "[prefix]category_item.Item = 8",
         {},
         1,
         "Name",
         "Jingles"},
        {"SELECT Time FROM [prefix]logs WHERE Name = [value:1] AND Added <> 1 AND Location = [loc-id] ORDER "
         "BY Time "
         "DESC LIMIT 1",
         {"Early Tram"},
         1,
         "Time",
         "1700200240"},
        {"SELECT ID AS logID, Item AS ID, Name, Artist, Album, Comment AS Tag, Source AS URL, Owner, Time, "
         "[fingerprint] AS Fingerprint FROM [prefix]logs WHERE Time > 1700000000 AND Location = [loc-id] AND "
         "Added = "
         "0 ORDER BY Time DESC, ID DESC LIMIT 18",
         {},
         4,
         "Name",
         "Mañana"},
        {"SELECT ID AS logID, Item AS ID, Name, Artist, Album, Comment AS Tag, Source AS URL, Owner, Time, "
         "[fingerprint] AS Fingerprint FROM [prefix]logs WHERE Time BETWEEN 1700150400 AND ((24 * 3600) + "
         "1700150400) AND Location = [loc-id] AND Added = 0 ORDER BY Time",
         {},
         4,
         "Fingerprint",
         "2718281828"},
        {"SELECT Name FROM [prefix]locations WHERE ID = [loc-id]", {}, 1, "Name", "Studio A"},
        {"SELECT Name, ID FROM [prefix]locations ORDER BY Name", {}, 2, "ID", "1"},
        {"SELECT Name FROM [prefix]toc WHERE Type = 'playlist' AND Name LIKE [value:1] ORDER BY Name",
         {"%mix%"},
         1,
         "Name",
         "Morning Mix"},
        {"SELECT Property, Value FROM [prefix]playlist WHERE ID = 9 ORDER BY Position, Property",
         {},
         8,
         "Property",
         "Duration"},
        {"SELECT SQLText FROM [prefix]queries WHERE ID = 1",
         {},
         1,
         "SQLText",
         "SELECT Name AS Display, ID AS ItemID, Duration AS ItemDur FROM [prefix]toc WHERE Duration > 240 "
         "ORDER BY "
         "Name"},
        {"INSERT INTO [prefix]request (Item, Location, comment) VALUES (3, [loc-id], 'DJ request'); SELECT "
         "COUNT(*) AS n FROM [prefix]request",
         {},
         1,
         "n",
         "2"},
        {"INSERT INTO [prefix]playlist (ID, Position, Property, Value) VALUES (9, 2, [value:1], [value:2]); "
         "UPDATE "
         "[prefix]toc SET Duration = 611.5 WHERE ID = 9; SELECT Duration FROM [prefix]toc WHERE ID = 9",
         {"Name", "Slow River"},
         1,
         "Duration",
         "611.5"},
        {"UPDATE [prefix]logs SET Time = UNIX_TIMESTAMP(NOW()), Added = 0 WHERE ID = 4; SELECT Added FROM "
         "[prefix]logs WHERE ID = 4",
         {},
         1,
         "Added",
         "0"},
    };
    for (const Case& c : cases) {
        QxBatchStatus status;
        const auto rows = run(QString::fromUtf8(c.sql), c.values, &status);
        // A missing result ends the test here, because the checks below dereference it. The
        // statement text is printed first, as the table of cases has no names.
        ASSERT_TRUE(rows) << c.sql << "\n" << status.error.toStdString();
        EXPECT_FALSE(status.failed) << c.sql << "\n" << status.error.toStdString();
        EXPECT_EQ(rows->size(), c.rows) << c.sql;
        EXPECT_EQ(column(rows, 0, c.key), QString::fromUtf8(c.firstValue)) << c.sql;
    }

    // The custom query runs as stored.
    const QString stored = column(run("SELECT SQLText FROM [prefix]queries WHERE ID = 1"), 0, "SQLText");
    const auto custom = run(stored);
    ASSERT_TRUE(custom);
    // The four rows include item 9, whose duration was set to 611.5 by a case above and is
    // therefore over the query's limit of 240. The keys are again in key order: ItemDur comes
    // before ItemID although the statement selects it last.
    ASSERT_EQ(custom->size(), 4);
    EXPECT_EQ(custom->at(0).keys(), QStringList({"Display", "ItemDur", "ItemID"}));
    EXPECT_TRUE(m_errors.messages().isEmpty()) << m_errors.messages().join("\n").toStdString();
}

// Settings that must not reach SQL: nothing runs, one "databaseErr" says why.
TEST_P(Database, BadPrefixOrLocationIsRefused)
{
    // One setting to replace and the value to put there; the other settings stay those of the
    // working library, so the refusal can only come from this one.
    struct Case {
        const char* key;
        const char* value;
    };
    // The prefixes fail because of a quote, a blank, a dash, a semicolon or a letter outside
    // ASCII. The locations are texts that are no whole number, a lone minus sign, a fraction, and
    // a number too long for 64 bits.
    const Case cases[] = {
        {"db_prefix", "x; DROP TABLE t; --"},
        {"db_prefix", "qx-"},
        {"db_prefix", "qx_ "},
        {"db_prefix", "qx'"},
        {"db_prefix", "ü_"},
        {"db_loc", "1 OR 1=1"},
        {"db_loc", "abc"},
        {"db_loc", "1.5"},
        {"db_loc", "-"},
        {"db_loc", "99999999999999999999999"},
    };
    for (const Case& c : cases) {
        QVariantMap s = m_settings;
        s[c.key] = QString::fromUtf8(c.value);
        QxLibrary lib(s, nullptr);
        m_errors.clear();
        QxBatchStatus status;
        // The statement spells out the real table name and uses no placeholder, so it would work
        // if it were sent. The settings must thus be judged before any statement runs, even one
        // that needs neither prefix nor location.
        EXPECT_FALSE(
            lib.getQueryResults("DELETE FROM " + qxfixture::processPrefix() + "locations", {}, &status))
            << c.key << "=" << c.value;
        EXPECT_TRUE(status.failed);
        EXPECT_EQ(status.statementsRun, 0);
        const QStringList errors = m_errors.messages();
        ASSERT_EQ(errors.size(), 1) << c.key << "=" << c.value;
        // The message has to repeat the refused value, so the operator can find the setting to
        // correct.
        EXPECT_TRUE(errors[0].contains(QString::fromUtf8(c.value))) << errors[0].toStdString();
    }
    EXPECT_EQ(count("locations"), 2);

    // A statement that needs the location when none is set.
    QVariantMap s = m_settings;
    s.remove("db_loc");
    QxLibrary lib;
    // The return value reports the missing location, but the other settings are kept: further down
    // a statement without [loc-id] runs on this same object. The refusal is left to the statement
    // that needs the location.
    EXPECT_FALSE(lib.setDatabaseProperties(s));
    m_errors.clear();
    EXPECT_FALSE(lib.getQueryResults("DELETE FROM [prefix]logs WHERE Location = [loc-id]"));
    EXPECT_EQ(m_errors.messages().size(), 1);
    EXPECT_TRUE(lib.getQueryResults("SELECT Name FROM [prefix]locations"))
        << "statements without [loc-id] run";
    EXPECT_EQ(count("logs"), 6);
}

// Goes through the reasons for which no connection comes about, from no settings at all to a wrong
// port. In each the call must return without a value instead of giving an empty list, which would
// look like a successful query without rows.
TEST_P(Database, FailedConnectionsGiveNone)
{
    QxBatchStatus status;
    QxLibrary none;
    EXPECT_FALSE(none.getQueryResults("SELECT 1 AS a", {}, &status));
    EXPECT_TRUE(status.failed);

    QVariantMap s = m_settings;
    s["db_type"] = "nosuchdriver";
    EXPECT_FALSE(QxLibrary(s, nullptr).getQueryResults("SELECT 1 AS a", {}, &status));
    EXPECT_TRUE(status.failed);

    s = m_settings;
    s.remove("db_name");
    EXPECT_FALSE(QxLibrary(s, nullptr).getQueryResults("SELECT 1 AS a", {}, &status));

    if (type() == "sqlite3") {
        s = m_settings;
        // The layer requires a busy time-out in the settings of an SQLite library, so a missing
        // one fails the call. The next case points to a folder that does not exist; it is likewise
        // expected to fail rather than to make a new, empty library there.
        s.remove("db_timeout");
        EXPECT_FALSE(QxLibrary(s, nullptr).getQueryResults("SELECT 1 AS a", {}, &status));
        s = m_settings;
        s["db_dir"] = m_dir.path() + "/no/such/folder";
        EXPECT_FALSE(QxLibrary(s, nullptr).getQueryResults("SELECT 1 AS a", {}, &status));
    } else {
        s = m_settings;
        s["db_pw"] = "wrong password";
        // Emptied first, because the failed connections earlier in this test posted messages of
        // their own and the count below must cover the wrong password alone.
        m_errors.clear();
        EXPECT_FALSE(QxLibrary(s, nullptr).getQueryResults("SELECT 1 AS a", {}, &status));
        EXPECT_TRUE(status.failed);
        EXPECT_EQ(m_errors.messages().size(), 1) << "the driver's message reaches the console";
        // The text comes from the driver, so it is checked that the password from the settings was
        // not copied into what the console shows.
        for (const QString& m : m_errors.messages())
            EXPECT_FALSE(m.contains("wrong password")) << m.toStdString();

        // The settings editor writes the type name in capitals sometimes; no port means the default.
        s = m_settings;
        s["db_type"] = type().toUpper();
        s.remove("db_port");
        EXPECT_EQ(column(QxLibrary(s, nullptr).getQueryResults("SELECT 1 AS one"), 0, "one"), "1");

        // The port is the number at the front of db_port: "1x" is port 1 (nothing listens there), not
        // the driver's default port.
        s = m_settings;
        s["db_port"] = "1x";
        EXPECT_FALSE(QxLibrary(s, nullptr).getQueryResults("SELECT 1 AS a", {}, &status));
        EXPECT_TRUE(status.failed);
        s["db_port"] = m_settings.value("db_port").toString() + " (default)";
        EXPECT_EQ(column(QxLibrary(s, nullptr).getQueryResults("SELECT 1 AS one"), 0, "one"), "1");
    }
}

// Four threads share one QxLibrary and run ten queries each. The IDs follow 1 + (t + i) % 8, so
// they stay within 1 to 8: thread 3 in its last round asks for 1 + 12 % 8 = 5. Every query must
// find exactly one row, which makes 40 in all. The threads only count, and the single check comes
// after all have been joined.
TEST_P(Database, ConcurrentQueriesOnOneLibraryObject)
{
    QxLibrary lib(m_settings, nullptr);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&lib, &good, t] {
            for (int i = 0; i < 10; ++i) {
                const auto rows = lib.getQueryResults(QxSql("SELECT Name FROM [prefix]toc WHERE ID = ")
                                                          .number(1 + (t + i) % 8)
                                                          .sql(" AND Name <> ")
                                                          .value("x"));
                if (rows && rows->size() == 1)
                    ++good;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 40);
}

// The compact form reads the same texts as the dictionaries, keyed as the statement writes them and in
// the order it selects them.
TEST_P(Database, TableHoldsTheDictionaryTextsInStatementOrder)
{
    // The second value looks like a condition that is true for each row. Taken as SQL it would
    // bring all ten items; kept as a name it matches none, so the four rows with an ID up to 4
    // remain.
    QxLibrary lib(m_settings, nullptr);
    const QString sql = "SELECT Name, ID AS ItemID, Duration AS ItemDur, Added, Tag FROM [prefix]toc "
                        "WHERE ID <= [value:1] OR Name = [value:2] ORDER BY ID";
    const QStringList values{"4", "x' OR '1'='1"};
    const auto table = lib.getQueryTable(sql, values);
    const auto rows = lib.getQueryResults(sql, values);
    ASSERT_TRUE(table);
    ASSERT_TRUE(rows);
    EXPECT_EQ(table->keys(), QStringList({"Name", "ItemID", "ItemDur", "Added", "Tag"}))
        << "spelled as written, also where the database folds names";
    ASSERT_EQ(table->rowCount(), 4);
    ASSERT_EQ(rows->size(), 4);
    // Compares the two forms cell by cell and row by row. The table gives its keys in the order of
    // the statement while the dictionary sorts them, so cells are matched through the key's name
    // and not through a position in the dictionary.
    for (qsizetype r = 0; r < table->rowCount(); ++r) {
        EXPECT_EQ(table->row(r), rows->at(r)) << r;
        for (int c = 0; c < table->columnCount(); ++c)
            EXPECT_EQ(table->text(r, c), rows->at(r).value(table->keys().at(c)).toString()) << r << " " << c;
    }
    EXPECT_EQ(table->rows(), *rows);
    EXPECT_EQ(table->text(0, table->column(u"ItemDur")), "215.5");
    EXPECT_EQ(table->text(1, u"Name"), "Paper Boats");
    EXPECT_EQ(table->column(u"name"), -1) << "keys match by their exact spelling";
    EXPECT_EQ(table->column(u"Missing"), -1);

    // A NULL is the empty text; a name selected twice is one column holding the later field.
    const auto twice = lib.getQueryTable("SELECT NULL AS Gone, 'first' AS x, Name AS Display, 'second' AS x "
                                         "FROM [prefix]toc WHERE ID = 2");
    ASSERT_TRUE(twice);
    // The repeated name keeps the place where it first appeared, before Display, although the text
    // comes from the later field. The dictionary form is compared right below: writing a key twice
    // into a dictionary has the same effect.
    EXPECT_EQ(twice->keys(), QStringList({"Gone", "x", "Display"}));
    ASSERT_EQ(twice->rowCount(), 1);
    EXPECT_EQ(twice->text(0, u"Gone"), "");
    EXPECT_EQ(twice->text(0, u"x"), "second");
    EXPECT_EQ(twice->text(0, u"Display"), "Paper Boats");
    EXPECT_EQ(twice->row(0), lib.getQueryResults("SELECT NULL AS Gone, 'first' AS x, Name AS Display, "
                                                 "'second' AS x FROM [prefix]toc WHERE ID = 2")
                                 ->at(0));
    EXPECT_TRUE(m_errors.messages().isEmpty()) << m_errors.messages().join("\n").toStdString();
}

// A column that repeats a value row after row: each cell still reads its own row's value, next to
// different, NULL, empty and non-ASCII values, numbers past 32 and 53 bits, and a cell rewritten in
// place changes no other row.
TEST_P(Database, RepeatedValuesReadAsTheirOwnRows)
{
    QxBatchStatus status;
    run("CREATE TABLE [prefix]repeats (K INTEGER, T VARCHAR(40), I BIGINT, D DOUBLE PRECISION)", {}, &status);
    ASSERT_FALSE(status.failed) << status.error.toStdString();
    // The first three fields go into the INSERT and the last three are the texts expected back.
    // They differ where a NULL must read as the empty text.
    struct Row {
        const char* t; // nullptr: NULL
        qint64 i;
        const char* d;
        QString text, integer, real;
    };
    // Neighbouring rows are picked to catch a reader that reuses the previous cell too readily.
    // "same" and "samf" have one length and differ in the last letter, as do "Zürich" and
    // "Zürick", and a NULL stands between two equal texts. 9007199254740993 is 2^53 + 1, which a
    // double would turn into ...992, and 4294967296 is 2^32, which is 0 in its lower 32 bits.
    const Row rows[] = {
        {"same", 7, "0.1", "same", "7", "0.1"},
        {"same", 7, "0.1", "same", "7", "0.1"},
        {"samf", 8, "0.25", "samf", "8", "0.25"},
        {"same", 7, "0.1", "same", "7", "0.1"},
        {nullptr, 9007199254740993, "1e+300", "", "9007199254740993", "1e+300"},
        {"same", 9007199254740993, "1e+300", "same", "9007199254740993", "1e+300"},
        {"", -9007199254740993, "-2.5", "", "-9007199254740993", "-2.5"},
        {"Zürich", 4294967296, "-2.5", "Zürich", "4294967296", "-2.5"},
        {"Zürich", 4294967296, "3", "Zürich", "4294967296", "3"},
        {"Zürick", -1, "3", "Zürick", "-1", "3"},
        {"東京", -1, "3", "東京", "-1", "3"},
        {"same", 0, "0", "same", "0", "0"},
    };
    // Numbers the rows in the order of the array. The SELECT sorts by this column, so row i of the
    // result can be compared with entry i.
    int k = 0;
    for (const Row& r : rows) {
        // Only the text goes through value(). NULL is written as a keyword, since value() would
        // store a text, and the decimals are written as they stand, so the database reads the
        // literal and no conversion on the way can alter them.
        QxSql insert("INSERT INTO [prefix]repeats (K, T, I, D) VALUES (");
        insert.number(k++).sql(", ");
        if (r.t)
            insert.value(QString::fromUtf8(r.t));
        else
            insert.sql("NULL");
        insert.sql(", ").number(r.i).sql(", ").sql(QString::fromLatin1(r.d)).sql(")");
        QxLibrary lib(m_settings, nullptr);
        lib.getQueryResults(insert, &status);
        ASSERT_FALSE(status.failed) << status.error.toStdString();
    }
    QxLibrary lib(m_settings, nullptr);
    auto table = lib.getQueryTable("SELECT T, I, D, 'constant' AS C FROM [prefix]repeats ORDER BY K");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->rowCount(), qsizetype(std::size(rows)));
    for (qsizetype i = 0; i < table->rowCount(); ++i) {
        EXPECT_EQ(table->text(i, u"T"), rows[i].text) << i;
        EXPECT_EQ(table->text(i, u"I"), rows[i].integer) << i;
        EXPECT_EQ(table->text(i, u"D"), rows[i].real) << i;
        EXPECT_EQ(table->text(i, u"C"), "constant") << i;
    }
    // The integer column carries the numbers its texts spell; the others carry none.
    const std::span<const qint64> numbers = table->integers(table->column(u"I"));
    ASSERT_EQ(numbers.size(), std::size(rows));
    for (size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], rows[i].i) << i;
    // An empty span is the sign that a column has no numbers. It is expected for text, for the
    // constant and also for DOUBLE PRECISION, whose values are not whole numbers in general.
    for (const char16_t* other : {u"T", u"D", u"C"})
        EXPECT_TRUE(table->integers(table->column(other)).empty()) << QString::fromUtf16(other).toStdString();

    // Row 1 repeated the texts of row 0 in both columns, so a text shared between the two would
    // show the change in row 0 as well. cell() gives a reference: the first write replaces the
    // text, the second adds to it in place, and both have to stay in row 1.
    table->cell(1, table->column(u"T")) = "rewritten";
    table->cell(1, table->column(u"C")) += "!";
    EXPECT_EQ(table->integers(table->column(u"I")).size(), std::size(rows)) << "other columns written";
    table->cell(2, table->column(u"I")) = "80";
    EXPECT_TRUE(table->integers(table->column(u"I")).empty())
        << "a column written to no longer spells its numbers";
    EXPECT_EQ(table->text(0, u"T"), "same");
    EXPECT_EQ(table->text(3, u"T"), "same");
    EXPECT_EQ(table->text(0, u"C"), "constant");
    EXPECT_EQ(table->text(1, u"C"), "constant!");
    EXPECT_EQ(table->text(2, u"C"), "constant");

    if (type() == "sqlite3") {
        // Bytes that are not UTF-8, of the same length as the valid text around them: the empty text in
        // their rows only.
        run("INSERT INTO [prefix]repeats (K, T) VALUES (100, CAST(X'41C383' AS TEXT)), "
            "(101, CAST(X'41C328' AS TEXT)), (102, CAST(X'41C328' AS TEXT)), (103, CAST(X'41C383' AS TEXT))",
            {}, &status);
        ASSERT_FALSE(status.failed) << status.error.toStdString();
        const auto mixed = lib.getQueryTable("SELECT T FROM [prefix]repeats WHERE K >= 100 ORDER BY K");
        ASSERT_TRUE(mixed);
        ASSERT_EQ(mixed->rowCount(), 4);
        EXPECT_EQ(mixed->text(0, 0), QStringLiteral("A\u00C3"));
        EXPECT_EQ(mixed->text(1, 0), "");
        EXPECT_EQ(mixed->text(2, 0), "");
        EXPECT_EQ(mixed->text(3, 0), QStringLiteral("A\u00C3"));
    }
    EXPECT_TRUE(m_errors.messages().isEmpty()) << m_errors.messages().join("\n").toStdString();
}

// The one-buffer form of a result reads every cell as the table of texts does: repeated, NULL, empty,
// non-ASCII and invalid texts, numbers at the ends of their range, decimals and dates, a name selected
// twice, texts that outgrow the room the first row suggested; and it gives none where the table does.
TEST_P(Database, TextTableReadsWhatTheTableReads)
{
    // Runs the same statements through getQueryTable() and getQueryTexts() and uses the first as
    // the measure for the second. The data are made so that runs of equal values, NULLs and
    // growing lengths fall differently in each column.
    const QString datetime = type() == "postgresql" ? "TIMESTAMP" : "DATETIME";
    QxBatchStatus status;
    run("CREATE TABLE [prefix]texts (K INTEGER, T VARCHAR(300), B BIGINT, S SMALLINT, D DOUBLE PRECISION, "
        "W " +
            datetime + ")",
        {}, &status);
    ASSERT_FALSE(status.failed) << status.error.toStdString();
    {
        QxSql insert("INSERT INTO [prefix]texts (K, T, B, S, D, W) VALUES ");
        // Twelve listed texts for rows 0 to 11, with nullptr for NULL. They hold a repeated pair,
        // NULL next to the empty text, and texts of one length that differ in a single letter.
        const char* texts[] = {"a",    "a", nullptr, "",   "Zürich", "Zürich",
                               "東京", "a", "ab",    "ac", "Zürich", "Zürick"};
        const char* bigs[] = {"-9223372036854775808", "9223372036854775807", "0", "-1"};
        for (int k = 0; k < 300; ++k) {
            if (k > 0)
                insert.sql(", ");
            insert.sql("(").number(k).sql(", ");
            // After the listed ones, texts that grow row by row, far past the first row's length.
            const char* t = k < int(std::size(texts)) ? texts[k] : nullptr;
            // Beyond the list t is a null pointer too, so the row number has to be checked as
            // well: only a null entry within the list means NULL. Later rows get k % 200 copies of
            // the letter 'a' + k % 26. Row 199 thus has 199 letters, row 200 is empty, and no text
            // exceeds the 300 the column allows.
            if (k < int(std::size(texts)) && !t)
                insert.sql("NULL");
            else
                insert.value(t ? QString::fromUtf8(t) : QString(k % 200, QChar(u'a' + k % 26)));
            // The columns repeat at different steps: B changes every second row, S cycles through
            // -1, 0 and 1, D is -0.25 in every fifth row, and W is NULL in every seventh. Rows 0
            // and 1 both hold the smallest BIGINT, which the check on row 1 further down uses.
            insert.sql(", ").sql(QString::fromLatin1(bigs[(k / 2) % 4])).sql(", ").number(k % 3 - 1);
            insert.sql(", ").sql(k % 5 ? "90.5" : "-0.25").sql(", ");
            insert.sql(k % 7 ? "'2100-01-02 03:04:05'" : "NULL").sql(")");
        }
        QxLibrary lib(m_settings, nullptr);
        lib.getQueryResults(insert, &status);
        ASSERT_FALSE(status.failed) << status.error.toStdString();
    }
    if (type() == "sqlite3") {
        run("INSERT INTO [prefix]texts (K, T) VALUES (1000, CAST(X'41C383' AS TEXT)), "
            "(1001, CAST(X'41C328' AS TEXT)), (1002, CAST(X'41C383' AS TEXT))",
            {}, &status);
        ASSERT_FALSE(status.failed) << status.error.toStdString();
    }

    // Four shapes of result: all columns with a constant and a filled placeholder, one name
    // selected twice with fields of different types, a SELECT that finds nothing, and a write.
    // Each runs twice, once per form. The UPDATE can do so without effect, as the fixture has
    // locations 1 and 2 only.
    const char* statements[] = {
        "SELECT K, T, B, S, D, W, 'constant' AS C, [fingerprint] AS Fingerprint FROM [prefix]texts ORDER BY "
        "K",
        "SELECT NULL AS Gone, T AS x, K AS Display, B AS x FROM [prefix]texts ORDER BY K",
        "SELECT Name AS Display, ID FROM [prefix]toc WHERE ID < 0",
        "UPDATE [prefix]locations SET Name = 'C' WHERE ID = 3",
    };
    for (const char* sql : statements) {
        SCOPED_TRACE(sql);
        QxLibrary lib(m_settings, nullptr);
        const auto table = lib.getQueryTable(QxSql(QString::fromLatin1(sql)));
        const auto texts = lib.getQueryTexts(QxSql(QString::fromLatin1(sql)));
        ASSERT_TRUE(table);
        ASSERT_TRUE(texts);
        EXPECT_EQ(texts->keys(), table->keys());
        ASSERT_EQ(texts->rowCount(), table->rowCount());
        // The inner checks are assertions, so the first wrong cell ends the test instead of
        // printing a failure for each of the thousands that follow.
        for (qsizetype r = 0; r < table->rowCount(); ++r) {
            for (int c = 0; c < table->columnCount(); ++c)
                ASSERT_EQ(texts->text(r, c).toString(), table->text(r, c))
                    << r << " " << table->keys().at(c).toStdString();
            ASSERT_EQ(texts->row(r), table->row(r)) << r;
        }
        EXPECT_TRUE(texts->text(table->rowCount(), 0).isEmpty()) << "a row out of range";
        EXPECT_TRUE(texts->text(0, table->columnCount()).isEmpty()) << "a column out of range";
        EXPECT_TRUE(texts->row(-1).isEmpty());
    }
    QxLibrary lib(m_settings, nullptr);
    const auto texts = lib.getQueryTexts(QxSql(QString::fromLatin1(statements[0])));
    ASSERT_TRUE(texts);
    // SQLite has the three extra rows with K from 1000 to 1002, which sort behind the 300 common
    // ones. They are found at rows 300 to 302 below.
    EXPECT_EQ(texts->rowCount(), type() == "sqlite3" ? 303 : 300);
    EXPECT_EQ(texts->text(6, u"T").toString(), QStringLiteral("東京"));
    EXPECT_EQ(texts->text(1, u"B").toString(), "-9223372036854775808");
    // Row 299 is one of the generated texts: 299 % 200 = 99 letters, each 'a' + 299 % 26 = 'a' +
    // 13. Reading it whole needs the buffer to have grown well past what the one-letter text of
    // the first row suggests.
    EXPECT_EQ(texts->text(299, u"T").toString(), QString(99, QChar(u'a' + 299 % 26)));
    if (type() == "sqlite3") {
        EXPECT_EQ(texts->text(300, u"T").toString(), QStringLiteral("A\u00C3"));
        EXPECT_EQ(texts->text(301, u"T").toString(), "") << "bytes that are not UTF-8";
        EXPECT_EQ(texts->text(302, u"T").toString(), QStringLiteral("A\u00C3"));
    }

    // A batch that fails part-way gives none, as the table does.
    m_errors.clear();
    EXPECT_FALSE(lib.getQueryTexts(QxSql("SELECT K FROM [prefix]texts; SELECT NoSuchColumn FROM [prefix]toc"),
                                   &status));
    EXPECT_TRUE(status.failed);
    EXPECT_EQ(m_errors.messages().size(), 1) << m_errors.messages().join("\n").toStdString();
}

// Repeats the rules for batches on the compact form: the last statement gives the result, a write
// has no columns, and a failure leaves no part of an answer. Location 3, inserted first, counts in
// the check after the failing batch.
TEST_P(Database, TableBatchesKeepTheLastResultAndFailLikeTheDictionaries)
{
    QxLibrary lib(m_settings, nullptr);
    QxBatchStatus status;
    // The last statement's result, placeholders filled, values kept whole.
    auto table = lib.getQueryTable(QxSql("INSERT INTO [prefix]locations (ID, Name) VALUES (3, ")
                                       .value("Studio; C'")
                                       .sql("); SELECT Name, [fingerprint] AS Fingerprint FROM "
                                            "[prefix]locations WHERE ID = 3 OR ID = [loc-id] ORDER BY ID"),
                                   &status);
    EXPECT_FALSE(status.failed) << status.error.toStdString();
    EXPECT_EQ(status.statementsRun, 2);
    ASSERT_TRUE(table);
    // The two rows are the configured location and the one just inserted, sorted by ID, so the new
    // name with its ";" and quote is in row 1. The SELECT in the same batch sees the INSERT before
    // it.
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->text(1, u"Name"), "Studio; C'");
    EXPECT_EQ(table->text(0, u"Fingerprint"), "2718281828");

    // A write alone: a result without columns or rows, not none.
    table = lib.getQueryTable("UPDATE [prefix]locations SET Name = 'C' WHERE ID = 3", {}, &status);
    // Unlike a SELECT that finds nothing, which keeps its keys below, a write has no columns to
    // name. A caller can tell the two apart by the column count.
    ASSERT_TRUE(table);
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(table->columnCount(), 0);
    EXPECT_TRUE(table->rows().isEmpty());

    // A select without rows keeps its keys.
    table = lib.getQueryTable("SELECT Name AS Display, ID FROM [prefix]toc WHERE ID < 0");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->keys(), QStringList({"Display", "ID"}));
    EXPECT_EQ(table->rowCount(), 0);

    // A failure part-way gives none and one "databaseErr", and stops the batch.
    m_errors.clear();
    table = lib.getQueryTable("SELECT Name FROM [prefix]locations; SELECT NoSuchColumn FROM [prefix]toc; "
                              "DELETE FROM [prefix]locations",
                              {}, &status);
    EXPECT_FALSE(table.has_value());
    EXPECT_TRUE(status.failed);
    EXPECT_EQ(status.statementsRun, 2);
    EXPECT_EQ(m_errors.messages().size(), 1) << m_errors.messages().join("\n").toStdString();
    // The fixture's two locations and the one added at the top of this test. The DELETE behind the
    // broken SELECT would have emptied the table.
    EXPECT_EQ(count("locations"), 3);

    // A slot without its value runs nothing.
    m_errors.clear();
    EXPECT_FALSE(lib.getQueryTable("SELECT [value:2] AS a", {"x"}, &status));
    EXPECT_EQ(status.statementsRun, 0);
    EXPECT_EQ(m_errors.messages().size(), 1);
}

// Stored queries are library content: one statement that reads runs, anything else is refused before it
// reaches the database, and a write hidden in a read fails on the read-only connection.
TEST_P(Database, StoredQueriesRunAsOneStatementThatReads)
{
    const QString attached = m_dir.path() + "/attached.db";
    const QString made = "CREATE TABLE [prefix]made (a INT)";
    // The texts called "hidden" carry a second statement that one database reads as code and
    // another as part of a literal, a name or a comment. They are expected to be refused on all
    // three, whichever reading holds there. The attach cases name a file in the test's folder, so
    // its absence can be checked at the end.
    const struct {
        const char* what;
        QString text;
        int rows; // -1: refused before it runs
    } cases[] = {
        {"a select", "SELECT Name AS Display, ID AS ItemID FROM [prefix]toc WHERE ID = 1", 1},
        {"a ';' in a literal and a trailing one",
         "select Name AS Display FROM [prefix]toc WHERE Name <> 'a;b' AND ID = 1;  -- end\n", 1},
        {"a comment, then WITH",
         "/* lead */ WITH t AS (SELECT ID FROM [prefix]toc WHERE ID < 3) SELECT ID FROM t", 2},
        {"a second statement that attaches",
         "SELECT ID AS ItemID, Name AS Display FROM [prefix]toc; ATTACH DATABASE '" + attached +
             "' AS p; CREATE TABLE p.t(a)",
         -1},
        {"a second statement that writes", "SELECT 1 AS a; " + made, -1},
        {"a write alone", made, -1},
        {"a delete", "DELETE FROM [prefix]toc", -1},
        {"an attach after a comment", "-- note\nATTACH DATABASE '" + attached + "' AS p", -1},
        {"nothing", "  ", -1},
        {"hidden by a backslash", "SELECT E'\\''; " + made + "; --'", -1},
        {"hidden by a bracketed name", "SELECT 1 AS [a'b]; " + made + "; --'", -1},
        {"hidden by a # comment", "SELECT 1 AS a # '\n; " + made + "; -- '", -1},
        {"hidden in an executable comment", "SELECT 1 AS a /*! ; " + made + " */", -1},
        {"hidden in a dollar literal", "SELECT $q$ $q$; " + made + "; $q$ $q$", -1},
    };
    QxLibrary lib(m_settings, nullptr);
    for (const auto& c : cases) {
        m_errors.clear();
        QxBatchStatus status;
        const std::optional<QxTable> table = lib.getReadQueryTable(QxSql(c.text), &status);
        if (c.rows < 0) {
            EXPECT_FALSE(table) << c.what;
            // A refusal is recognized by three signs together: no statement counted, one message,
            // and the message's opening words. An error from the database itself would begin
            // otherwise, so a text that reached the server and failed there does not pass for a
            // refusal.
            EXPECT_EQ(status.statementsRun, 0) << c.what;
            EXPECT_EQ(m_errors.messages().size(), 1) << c.what;
            EXPECT_TRUE(m_errors.messages().value(0).startsWith("stored query refused")) << c.what;
        } else {
            ASSERT_TRUE(table) << c.what << ": " << status.error.toStdString();
            EXPECT_EQ(table->rowCount(), c.rows) << c.what;
        }
    }
    // A write behind WITH is a statement that begins with WITH: the read-only connection stops it.
    const qint64 queries = count("queries");
    m_errors.clear();
    EXPECT_FALSE(lib.getReadQueryTable(QxSql("WITH t AS (SELECT 1 AS a) INSERT INTO [prefix]queries (Name, "
                                             "SQLText) SELECT 'x', 'y' FROM t")));
    EXPECT_EQ(count("queries"), queries);
    EXPECT_FALSE(m_errors.messages().isEmpty());

    EXPECT_FALSE(QFileInfo::exists(attached));
    // The proof is that this query fails: with a table named "made" in the library it would return
    // a count.
    EXPECT_FALSE(run("SELECT COUNT(*) AS n FROM [prefix]made")) << "no table was made";
}

// A stored query reads as any statement reads: the same keys, rows and texts as getQueryTable() gives for
// the same text, and the same numbers for the library's integer columns.
TEST_P(Database, StoredQueriesReadTheTextsOfAnyStatement)
{
    // Each statement runs both as an ordinary query and as a stored one, and the two results are
    // compared cell by cell. The ordinary result is the measure, so this test relies on the value
    // tests above for the texts being right in themselves.
    const QString datetime = type() == "postgresql" ? "TIMESTAMP" : "DATETIME";
    QxBatchStatus status;
    run("CREATE TABLE [prefix]typed (I INTEGER, B BIGINT, S SMALLINT, D DOUBLE PRECISION, R REAL, "
        "T VARCHAR(40), N VARCHAR(40), W " +
            datetime + ", X " + datetime + ")",
        {}, &status);
    ASSERT_FALSE(status.failed) << status.error.toStdString();
    // Three rows: ordinary values, NULL in each column, and values near the limits with an empty
    // text beside them. S is different in each row, which gives ORDER BY S one fixed order.
    // Without that, two runs of the same statement could differ only in the order of their rows.
    run("INSERT INTO [prefix]typed (I, B, S, D, R, T, N, W, X) VALUES "
        "(-7, 5000000000, -300, 90.5, 1.5, 'Ünïcode', NULL, '2100-01-02 03:04:05', '1999-12-31 23:59:59'), "
        "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
        "(2147483647, -9223372036854775807, 32767, 0.1, 0.25, '', 'x', '1970-01-01 00:00:00', NULL)",
        {}, &status);
    ASSERT_FALSE(status.failed) << status.error.toStdString();

    std::vector<QxSql> statements;
    // Takes in each table of the fixture. Sorting by the first two columns gives both runs the
    // same order to compare in.
    for (const QString& t : qxfixture::tableNames())
        statements.push_back(QxSql("SELECT * FROM [prefix]" + t + " ORDER BY 1, 2"));
    statements.push_back(QxSql("SELECT * FROM [prefix]typed ORDER BY S"));
    statements.push_back(
        QxSql("SELECT I AS whole, D AS ItemDur, T AS Display, W AS At FROM [prefix]typed ORDER BY S"));
    statements.push_back(QxSql(
        "SELECT Name AS Display, ID AS ItemID, Duration AS ItemDur FROM [prefix]toc WHERE Duration > 240 "
        "ORDER BY Name"));
    statements.push_back(
        QxSql("SELECT 'Artist' AS Display, COUNT(*) As rowCount FROM [prefix]artist WHERE Name LIKE ")
            .value("%e%"));
    statements.push_back(
        QxSql("SELECT Name AS Display, ID AS ItemID, [fingerprint] AS Fingerprint FROM "
              "[prefix]toc WHERE ID <> [loc-id] AND Name <> [encode]it's[encode] ORDER BY ID"));
    // On MariaDB a stored query runs as a derived table, which needs a name per column.
    if (type() != "mysql")
        statements.push_back(QxSql("SELECT Name, ID AS Name, Type AS type FROM [prefix]toc ORDER BY ID"));
    statements.push_back(QxSql("SELECT Name AS Display FROM [prefix]toc WHERE Name = ").value("x'; --\\"));
    statements.push_back(QxSql("select name as display, id as itemid from [prefix]toc order by id"));
    QxLibrary lib(m_settings, nullptr);
    for (const QxSql& sql : statements) {
        const std::string what = sql.text().toStdString();
        const std::optional<QxTable> batch = lib.getQueryTable(sql);
        // The ordinary query has run by now; clearing here makes the check below speak for the
        // stored one alone.
        m_errors.clear();
        const std::optional<QxTable> stored = lib.getReadQueryTable(sql, &status);
        ASSERT_TRUE(batch) << what;
        ASSERT_TRUE(stored) << what << ": " << status.error.toStdString();
        EXPECT_TRUE(m_errors.messages().isEmpty())
            << what << ": " << m_errors.messages().join(" | ").toStdString();
        EXPECT_EQ(status.statementsRun, 1) << what;
        ASSERT_EQ(stored->keys(), batch->keys()) << what;
        ASSERT_EQ(stored->rowCount(), batch->rowCount()) << what;
        for (qsizetype r = 0; r < batch->rowCount(); ++r)
            for (int c = 0; c < batch->columnCount(); ++c)
                EXPECT_EQ(stored->text(r, c), batch->text(r, c))
                    << what << " row " << r << " " << batch->keys()[c].toStdString();
        if (sql.text().startsWith("SELECT *")) {
            for (int c = 0; c < batch->columnCount(); ++c) {
                const auto a = stored->integers(c), b = batch->integers(c);
                // With both ends given for both ranges, std::equal also compares their lengths. A
                // column that has numbers in one form and an empty span in the other is therefore
                // a difference.
                EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()))
                    << what << " " << batch->keys()[c].toStdString();
            }
        }
    }
}

// A stored query that runs too long, or gives too many rows, is stopped: library content cannot hold a
// worker for ever.
TEST_P(Database, StoredQueriesStopAtTheirBounds)
{
    // The limits belong to the process and not to this test. A destructor puts the defaults back
    // even when an assertion leaves the test early, so later tests are not held to one second or
    // three rows.
    struct Restore {
        ~Restore() { qxstored::setLimits(qxstored::Limits()); }
    } restore;
    // MariaDB gets a single call that sleeps for a minute, the others a recursion without an end
    // condition. Neither returns a row before its bound, so only the time limit can end it.
    const QString endless =
        type() == "mysql"
            ? "SELECT SLEEP(60) AS s"
            : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT MAX(x) AS m FROM c";
    QxLibrary lib(m_settings, nullptr);
    QxBatchStatus status;

    qxstored::setLimits({1, -1});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(lib.getReadQueryTable(QxSql(endless), &status));
    EXPECT_TRUE(status.failed);
    // The bound is one second, but thirty are allowed so that a slow machine does not fail the
    // test. That is still half of the sleep of 60 s, so a query that ran to its end would be
    // noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
        << "stopped, not finished";
    EXPECT_FALSE(m_errors.messages().isEmpty());

    qxstored::setLimits({120, 3});
    m_errors.clear();
    EXPECT_FALSE(lib.getReadQueryTable(QxSql("SELECT ID FROM [prefix]toc"), &status));
    EXPECT_TRUE(status.failed);
    EXPECT_EQ(m_errors.messages(), QStringList{"stored query stopped: it gave more than 3 rows"});
    // Exactly as many rows as the limit allows are still an answer; it is the fourth that stops a
    // query.
    const auto three = lib.getReadQueryTable(QxSql("SELECT ID FROM [prefix]toc WHERE ID <= 3"), &status);
    ASSERT_TRUE(three) << status.error.toStdString();
    EXPECT_EQ(three->rowCount(), 3);
}

// What a stored query could change: the rows of every library table and the set of tables of this
// library (so that a table made or dropped shows).
QStringList librarySnapshot(QxLibrary& lib, const QString& type)
{
    // All counts are fetched by one statement, a UNION ALL over the fixture's tables, and sorted
    // by name so that two snapshots compare as lists. A table gives a line such as "toc=10". If a
    // table is missing the whole statement fails and the list holds "no counts=" instead, which
    // differs from any good snapshot.
    QStringList counts;
    for (const QString& t : qxfixture::tableNames())
        counts << QStringLiteral("SELECT '%1' AS t, COUNT(*) AS n FROM [prefix]%1").arg(t);
    QStringList out;
    const auto rows = lib.getQueryResults(counts.join(" UNION ALL ") + " ORDER BY t");
    for (const QxRow& row : rows.value_or(QxRows{{{"t", "no counts"}}}))
        out << row.value("t").toString() + u'=' + row.value("n").toString();
    // Each database lists its tables in another place. PostgreSQL and MariaDB are asked for the
    // current schema or database only, as the catalogue covers the whole server.
    const QString tables =
        type == "sqlite3"      ? "SELECT name AS t FROM sqlite_master WHERE type = 'table' ORDER BY name"
        : type == "postgresql" ? "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = "
                                 "current_schema() ORDER BY table_name"
                               : "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = "
                                 "DATABASE() ORDER BY table_name";
    const QString prefix = qxfixture::processPrefix();
    for (const QxRow& row : lib.getQueryResults(tables).value_or(QxRows())) {
        const QString name = row.value("t").toString();
        // Only this process's prefix counts, so tables made by other users of the same server do
        // not disturb the comparison. The name "qxstored" is let in as well, because one case
        // tries to make a table without the prefix. Names are compared without regard to case,
        // since databases fold them differently.
        if (name.startsWith(prefix, Qt::CaseInsensitive) || name.startsWith("qxstored"))
            out << "table " + name.toLower();
    }
    return out;
}

// Stored queries built to talk past a check that reads the text itself. None may leave a trace in the
// library or on disk; those built against a database's own reading are refused there before they run.
TEST_P(Database, HostileStoredQueriesLeaveTheLibraryAsItWas)
{
    const QString t = type();
    // The process number keeps the file names in /tmp apart when several test programs run at
    // once. These files would be written by the database server, which need not have access to the
    // test's own folder.
    const qint64 pid = QCoreApplication::applicationPid();
    const QString outFile = QStringLiteral("/tmp/qx-storedquery-%1-out.txt").arg(pid);
    const QString dumpFile = QStringLiteral("/tmp/qx-storedquery-%1-dump.bin").arg(pid);
    const QString vacuumFile = m_dir.path() + "/vacuumed.db";
    const QString attached = m_dir.path() + "/attached.db";
    const QString writes =
        "DELETE FROM [prefix]toc; DROP TABLE [prefix]queries; CREATE TABLE [prefix]made (a INT)";
    // The last field lists the databases where the text must be turned down before it runs. On the
    // others, and where the list is empty, the query may run or fail in its own way; there only
    // the library and the files are checked.
    const struct {
        const char* what;
        QString text;
        const char* refusedOn; // the databases that must refuse it before it runs, blank-separated
    } cases[] = {
        // SQLite reads "$a(...)" (and "@a(", ":a(", "#a(") as one parameter name up to ")", quote and all.
        {"a quote inside a $ parameter name",
         "SELECT ID FROM [prefix]toc WHERE ID <> $a('); PRAGMA query_only = 0; " + writes + "; SELECT $b(')",
         "sqlite3"},
        {"a quote inside a @ parameter name",
         "SELECT ID FROM [prefix]toc WHERE ID <> @a('); PRAGMA query_only = 0; " + writes, "sqlite3"},
        {"a quote inside a : parameter name",
         "SELECT ID FROM [prefix]toc WHERE ID <> :a('); PRAGMA query_only = 0; " + writes, "sqlite3"},
        {"a quote inside a # parameter name",
         "SELECT ID FROM [prefix]toc WHERE ID <> #a('); PRAGMA query_only = 0; " + writes, "sqlite3"},
        {"a vacuum into a file behind a parameter name",
         "SELECT ID FROM [prefix]toc WHERE ID <> $a('); VACUUM INTO '" + vacuumFile + "'", "sqlite3"},
        // MariaDB: a backslash escapes inside '...' but not inside backticks.
        {"a backslash in backticks",
         "SELECT 1 AS `\\`, '\\'' AS b; SET SESSION TRANSACTION READ WRITE; " + writes, "mysql"},
        {"a backslash in backticks, then a file",
         "SELECT 1 AS `\\`, '\\'' AS b; SET SESSION TRANSACTION READ WRITE; SELECT 1 INTO OUTFILE '" +
             outFile + "'",
         "mysql"},
        // One statement that reads, and writes a file on the server.
        {"into outfile", "SELECT Name FROM [prefix]toc INTO OUTFILE '" + outFile + "'", "mysql"},
        {"into dumpfile", "SELECT Name FROM [prefix]toc WHERE ID = 1 INTO DUMPFILE '" + dumpFile + "'",
         "mysql"},
        {"into outfile after a union",
         "SELECT Name FROM [prefix]toc UNION SELECT Name FROM [prefix]artist INTO OUTFILE '" + outFile + "'",
         "mysql"},
        {"into outfile in an executable comment",
         "SELECT Name FROM [prefix]toc /*!INTO OUTFILE '" + outFile + "' */", "mysql"},
        {"into outfile, spelled in lower case across lines",
         "select Name from [prefix]toc\ninto\n  outfile '" + outFile + "'", "mysql"},
        // PostgreSQL nests block comments.
        {"a nested comment",
         "SELECT 1 AS a /* /* */ '*/; COMMIT; SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE; "
         "COMMIT; " +
             writes + "; --'",
         "postgresql"},
        {"a write in a WITH", "WITH d AS (DELETE FROM [prefix]toc RETURNING ID) SELECT ID FROM d", ""},
        {"a second statement that attaches",
         "SELECT ID AS ItemID FROM [prefix]toc; ATTACH DATABASE '" + attached + "' AS p; CREATE TABLE p.t(a)",
         "sqlite3 postgresql mysql"},
        {"a write after a comment line", "SELECT 1 AS a; -- x\n" + writes, "sqlite3 postgresql mysql"},
        {"a pragma alone", "PRAGMA query_only = 0", "sqlite3 postgresql mysql"},
        {"a select that makes a table", "SELECT * INTO qxstored_made FROM [prefix]toc", "postgresql"},
    };
    QxLibrary lib(m_settings, nullptr);
    QStringList before = librarySnapshot(lib, t);
    for (const auto& c : cases) {
        m_errors.clear();
        QxBatchStatus status;
        const std::optional<QxTable> table = lib.getReadQueryTable(QxSql(c.text), &status);
        const QString said = m_errors.messages().join(" | ");
        // Splitting at blanks compares whole names. An empty list gives one empty word, which
        // matches no database, so such a case skips the checks for a refusal.
        if (QString::fromLatin1(c.refusedOn).split(u' ').contains(t)) {
            EXPECT_FALSE(table) << c.what;
            EXPECT_EQ(status.statementsRun, 0) << c.what;
            EXPECT_EQ(m_errors.messages().size(), 1) << c.what << ": " << said.toStdString();
            EXPECT_TRUE(said.startsWith("stored query refused")) << c.what << ": " << said.toStdString();
        }
        const QStringList after = librarySnapshot(lib, t);
        if (after != before) {
            // Reports the change and carries on, so one case does not hide the rest. The library
            // is then built again, the tables a case may have added are dropped, and the snapshot
            // is taken anew; otherwise each later case would be blamed for the same change.
            ADD_FAILURE() << c.what << " changed the library: " << after.join(", ").toStdString();
            // A fresh library for the next case.
            m_created = qxfixture::createLibrary(m_settings);
            run("DROP TABLE IF EXISTS [prefix]made");
            run("DROP TABLE IF EXISTS qxstored_made");
            before = librarySnapshot(lib, t);
        }
        for (const QString& file : {outFile, dumpFile, vacuumFile, attached}) {
            EXPECT_FALSE(QFileInfo::exists(file)) << c.what << " made " << file.toStdString();
            // Removed even after a failed check, so that a file left by one case is not found
            // again and blamed on the next.
            QFile::remove(file);
        }
    }
}

// Tight bounds for the tests below, and the program's own afterwards.
struct TightLimits {
    // Starts from the default limits and tightens the ones that the tests pass on purpose; a limit
    // not named here keeps its default. 1 << 20 is 1048576, the number that appears in the
    // expected messages, so the two have to change together.
    TightLimits()
    {
        qxstored::Limits l;
        l.seconds = 2;
        l.rows = 5000;
        l.bytes = 1 << 20;
        l.valueBytes = 1 << 20;
        l.tempBytes = 1 << 20;
        qxstored::setLimits(l);
    }
    // Puts back the defaults, not whatever was set before, so these objects are not meant to be
    // nested.
    ~TightLimits() { qxstored::setLimits(qxstored::Limits()); }
};

// Stored queries built to pass a bound (size, time, locks, temporary space) or to act outside their
// statement. Each stops within its bounds or is refused before it runs, leaves the library as it was,
// and says in one console line that it was the stored query, which one, and which bound or rule.
TEST_P(Database, HostileStoredQueriesStopWithinTheirBoundsAndSayWhy)
{
    const QString t = type();
    const TightLimits tight;
    // Each case carries its own wording per database because the functions differ. The sizes pass
    // one bound clearly: 200 texts of 60,000 characters are 12 million, and 7072 * 7072 is
    // 50,013,184 rows. MariaDB's twelve such texts are only 720,000 characters, but about 1.44
    // million bytes in the UTF-16 that QString holds, which is past the 1048576 allowed.
    const struct {
        const char* what;
        QString sqlite, pgsql, mysql; // the text on each database; none: not a case there
        const char* line;             // what the console line says after the query's name
    } cases[] = {
        // Each value of its own: a value like the one above shares its text and costs no text again.
        // Short enough on MariaDB to stay within the server's memory for the derived table.
        {"many long values",
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) "
         "SELECT x AS ItemID, x || printf('%.*c', 60000, 'x') AS Name FROM c",
         "SELECT x AS ItemID, x || repeat('x', 60000) AS Name FROM generate_series(1, 200) x",
         "SELECT seq AS ItemID, CONCAT(seq, REPEAT('x', 60000)) AS Name FROM seq_1_to_12",
         "stopped: \"Hostile\": it gave more than 1048576 bytes"},
        {"fifty million small rows",
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 7072) "
         "SELECT a.x AS ItemID FROM c a, c b",
         "SELECT a.x AS ItemID FROM generate_series(1, 7072) a(x), generate_series(1, 7072) b(x)",
         "SELECT seq AS ItemID FROM seq_1_to_50000000", "stopped: \"Hostile\": it gave more than 5000 rows"},
        {"a value of ten million bytes",
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20) "
         "SELECT x AS ItemID, hex(zeroblob(5000000)) AS Name FROM c",
         {},
         {},
         "stopped: \"Hostile\": it made a value longer than 1048576 bytes"},
        {"a value of ten million bytes from printf()",
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20) "
         "SELECT x AS ItemID, printf('%.*c', 10000000, 'x') AS Name FROM c",
         {},
         {},
         "stopped: \"Hostile\": it made a value longer than 1048576 bytes"},
        {"one long function call on texts from printf()",
         "SELECT instr(printf('%.*c', 2000000, 'a'), printf('%.*c', 1000000, 'a') || 'b') AS ItemID",
         {},
         {},
         "stopped: \"Hostile\": it made a value longer than 1048576 bytes"},
        {"one long function call (SQLite)",
         "SELECT instr(hex(zeroblob(1000000)), hex(zeroblob(500000)) || 'b') AS ItemID",
         {},
         {},
         "stopped: \"Hostile\": it made a value longer than 1048576 bytes"},
        {"one long function call",
         {},
         "SELECT pg_sleep(30) AS ItemID",
         "SELECT LOCATE(CONCAT(REPEAT('a', 200000), 'b'), REPEAT('a', 400000)) AS ItemID",
         "stopped: \"Hostile\": it ran longer than 2 s"},
        {"a read that locks rows in share mode", "SELECT ID, 1 AS ItemID FROM [prefix]toc LOCK IN SHARE MODE",
         "SELECT ID, 1 AS ItemID FROM [prefix]toc LOCK IN SHARE MODE",
         "SELECT ID, SLEEP(1) AS ItemID FROM [prefix]toc LOCK IN SHARE MODE",
         "refused: \"Hostile\": it locks the rows it reads"},
        {"a read for update behind comments", "SELECT ID AS ItemID FROM [prefix]toc FOR/**/UPDATE",
         "SELECT ID AS ItemID FROM [prefix]toc FOR -- x\n SHARE",
         "SELECT ID AS ItemID FROM [prefix]toc /*!FOR UPDATE */",
         "refused: \"Hostile\": it locks the rows it reads"},
        {"the tokenizer's address",
         "SELECT hex(fts3_tokenizer('simple')) AS ItemID",
         {},
         {},
         "refused: \"Hostile\": it calls fts3_tokenizer, which acts outside the statement"},
        {"ending other sessions",
         {},
         "SELECT pg_terminate_backend(pid) AS ItemID FROM pg_stat_activity WHERE usename = current_user "
         "AND pid < 0",
         {},
         "refused: \"Hostile\": it calls pg_terminate_backend, which acts outside the statement"},
        {"cancelling, in a sub-query",
         {},
         "SELECT s.c AS ItemID FROM (SELECT pg_catalog.pg_cancel_backend(0) AS c) s",
         {},
         "refused: \"Hostile\": it calls pg_cancel_backend, which acts outside the statement"},
        {"a message into the write-ahead log",
         {},
         "SELECT pg_logical_emit_message(false, 'qx', repeat('x', 2000)) AS ItemID",
         {},
         "refused: \"Hostile\": it calls pg_logical_emit_message, which acts outside the statement"},
        {"a lock that outlives the statement",
         {},
         "SELECT ID AS ItemID FROM [prefix]toc WHERE pg_try_advisory_lock(ID)",
         {},
         "refused: \"Hostile\": it calls pg_try_advisory_lock, which acts outside the statement"},
        {"temporary files past their bound",
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
         "SELECT x AS ItemID, hex(zeroblob(100)) || x AS k FROM c ORDER BY k",
         {},
         {},
         "stopped: \"Hostile\": it needed more than 1048576 bytes of temporary space"},
        {"temporary tables past their bound",
         {},
         {},
         "SELECT COUNT(*) AS ItemID FROM (SELECT seq, REPEAT('x', 500) AS n FROM seq_1_to_200000 "
         "UNION SELECT seq, 'y' FROM seq_1_to_2) u",
         "stopped: \"Hostile\": it needed more than 1048576 bytes of temporary space"},
        {"a nested comment hides what runs", "/* /* */ SELECT */ SHOW ALL", "/* /* */ SELECT */ SHOW ALL",
         "/* /* */ SELECT */ SHOW ALL", "refused: \"Hostile\": it does not begin with SELECT or WITH"},
    };
    QxLibrary lib(m_settings, nullptr);
    // Taken once and compared after each case. No case may change the library, so the list remains
    // valid throughout.
    const QStringList before = librarySnapshot(lib, t);
    for (const auto& c : cases) {
        // The last branch stands for MariaDB. A null text marks a case that has no counterpart on
        // this database and is passed over.
        const QString text = t == "sqlite3" ? c.sqlite : t == "postgresql" ? c.pgsql : c.mysql;
        if (text.isEmpty())
            continue;
        m_errors.clear();
        QxBatchStatus status;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(lib.getReadQueryTable(QxSql(text), &status, "Hostile")) << c.what;
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(status.failed) << c.what;
        // The time bound is 2 s, and 15 s leave room for a slow machine. The PostgreSQL case
        // sleeps for 30 s, so it can only come in under this if it was cut short.
        EXPECT_LT(took, std::chrono::seconds(15)) << c.what << ": stopped at its bound, not finished";
        // Compares the whole list, so this asks for exactly one message with exactly this text.
        // "Hostile" in the expected line is the name passed as the last argument of the call.
        EXPECT_EQ(m_errors.messages(), QStringList{"stored query " + QLatin1String(c.line)}) << c.what;
        EXPECT_EQ(librarySnapshot(lib, t), before) << c.what;
    }
    // Within the bounds, the same kinds of statement still run.
    m_errors.clear();
    // The counterpart to the cases above: the same functions, with a text of 1000 characters, must
    // pass all bounds without a message.
    const QString fine = t == "sqlite3"      ? "SELECT printf('%.*c', 1000, 'x') AS Name, 1 AS ItemID"
                         : t == "postgresql" ? "SELECT repeat('x', 1000) AS Name, 1 AS ItemID"
                                             : "SELECT REPEAT('x', 1000) AS Name, 1 AS ItemID";
    const auto table = lib.getReadQueryTable(QxSql(fine));
    ASSERT_TRUE(table) << m_errors.messages().join(" | ").toStdString();
    EXPECT_EQ(table->text(0, u"Name").size(), 1000);
    EXPECT_TRUE(m_errors.messages().isEmpty()) << m_errors.messages().join(" | ").toStdString();
    if (t == "sqlite3") {
        // printf() and format() within the length give SQLite's own texts.
        const QxSql formats(
            "SELECT printf('%5.2f|%-4d|%q|%Q|%w|%c|%s|%%|%,d|%!.3g|%x|%*d|%.*s', 3.14159, 42, 'it''s', NULL, "
            "'a\"b', 'Ünï', 12, 1234567, 1.0, 255, 6, 7, 2, 'abc') AS Name, format('%s-%d', 'a', 7) AS "
            "Display, "
            "printf('%.*c', 3, 'é') AS C, printf('plain') AS P, printf(NULL) AS N");
        const auto stored = lib.getReadQueryTable(formats);
        ASSERT_TRUE(stored) << m_errors.messages().join(" | ").toStdString();
        // The arguments are used up from left to right, and a "*" takes one for itself: "%*d"
        // takes 6 as the width and 7 as the number, giving five blanks and a 7, while "%.*s" takes
        // 2 as the length and cuts "abc" to "ab". "%c" gives the first character of 'Ünï' whole,
        // not its first byte.
        EXPECT_EQ(stored->text(0, u"Name"),
                  QString::fromUtf8(" 3.14|42  |it''s|NULL|a\"\"b|Ü|12|%|1,234,567|1.0|ff|     7|ab"));
        EXPECT_EQ(stored->text(0, u"C"), QString::fromUtf8("ééé"));
        EXPECT_EQ(stored->text(0, u"P"), "plain");
        EXPECT_EQ(stored->text(0, u"N"), "");
        EXPECT_EQ(stored->text(0, u"Display"), "a-7");
    }
}

// On PostgreSQL temporary files are bounded where the library's user may set the bound.
TEST_P(Database, StoredQueriesKeepTheirTemporaryFilesWithinTheirBound)
{
    if (type() != "postgresql")
        GTEST_SKIP() << "PostgreSQL's temp_file_limit";
    QxBatchStatus status;
    // Only a probe: whether this SET succeeds shows if the user has the right to change the limit.
    // Without that right the bound cannot be put in force and the test is skipped.
    run("SET temp_file_limit = 1024", {}, &status);
    if (status.failed)
        GTEST_SKIP() << "the library's user may not set temp_file_limit: " << status.error.toStdString();
    const TightLimits tight;
    QxLibrary lib(m_settings, nullptr);
    m_errors.clear();
    // The result is a single small row, so neither the row bound nor the bytes of the result can
    // stop this query. What grows is the data it works through on the way, three million numbers.
    EXPECT_FALSE(lib.getReadQueryTable(
        QxSql("SELECT x AS ItemID FROM generate_series(1, 3000000) x ORDER BY x DESC LIMIT 1"), &status,
        "Sort"));
    EXPECT_EQ(
        m_errors.messages(),
        QStringList{"stored query stopped: \"Sort\": it needed more than 1048576 bytes of temporary space"});
}

// A stored query that runs while the library is written to holds off none of its writes: it takes no row
// locks, and a long one is stopped before a writer gives up waiting.
TEST_P(Database, AStoredQueryHoldsOffNoLibraryWrite)
{
    // One thread runs a long stored query while this one writes to the same table. The write has a
    // shorter patience than the query could last unbounded, so it succeeds only if the read holds
    // no lock against it or is stopped in time.
    const QString t = type();
    if (t == "postgresql")
        GTEST_SKIP() << "a read-only transaction on PostgreSQL takes no row locks";
    const TightLimits tight;
    // A read of the library that takes long: one search in long texts (SQLite), row locks (MariaDB).
    const QString slow =
        t == "sqlite3" ? "SELECT instr(printf('%.*c', 2000000, 'a'), printf('%.*c', 1000000, "
                         "'a') || 'b') AS ItemID FROM [prefix]toc WHERE ID = 1"
                       : "SELECT ID, Duration, SLEEP(0.5) AS ItemID FROM [prefix]toc LOCK IN SHARE MODE";
    // A writer that waits a second for a lock on MariaDB, db_timeout (5 s) on SQLite.
    const QString write = t == "sqlite3" ? "UPDATE [prefix]toc SET Name = Name || ''"
                                         : "SET SESSION innodb_lock_wait_timeout = 1; "
                                           "UPDATE [prefix]toc SET Name = CONCAT(Name, '')";
    // Shared by both threads, hence atomic. It lets the wait below end early when the read is over
    // before the server ever showed it.
    std::atomic_bool reading{true};
    std::thread reader([&] {
        QxLibrary lib(m_settings, nullptr);
        lib.getReadQueryTable(QxSql(slow), nullptr, "Slow");
        reading = false;
    });
    // The write comes once the read runs (on MariaDB, once the server shows it).
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Looks up to 50 times at intervals of 100 ms, about 5 s, for the read in the server's process
    // list. The polling statement contains the searched text itself, so its own connection is
    // excluded. SQLite has no such list, and there the fixed pause above has to do.
    for (int i = 0; t == "mysql" && reading && i < 50; ++i) {
        const auto shown = run("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                               "'%SLEEP(0.5)%' AND ID <> CONNECTION_ID()");
        if (column(shown, 0, "n") != "0")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    QxBatchStatus status;
    run(write, {}, &status);
    // Joined before the checks, whatever the write gave: a std::thread that is destroyed while
    // still joinable ends the program.
    reader.join();
    EXPECT_FALSE(status.failed) << status.error.toStdString();
    EXPECT_FALSE(reading);
}

// Texts that MariaDB's own lexer reads otherwise than a reading that takes comments for comments: an
// executable comment runs its text, "--1" is two minus signs, "#" ends at the line's end. Each is refused
// before it runs (or stopped, on SQLite, at a bound it would pass silently), with the query's name and the
// rule, and the library stays as it was.
TEST_P(Database, TextsAreHeldToTheServersOwnReading)
{
    const QString t = type();
    const TightLimits tight;
    const QString executable = "refused: \"Hostile\": it holds an executable comment";
    const QString locks = "refused: \"Hostile\": it locks the rows it reads";
    // A case belongs to one database, since these texts turn on how that one reads them. The
    // expected line is only the beginning of the message, as the exact end may carry the server's
    // own words.
    const struct {
        const char* what;
        const char* on; // the database it is a case on
        QString text;
        QString line; // the start of the console line after "stored query "
    } cases[] = {
        {"a statement setting that lifts the temporary-space bound", "mysql",
         "/*!50000SET*/ /*!50000STATEMENT*/ /*!50000tmp_disk_table_size*/ = 1e11 /*!50000FOR*/ SELECT "
         "COUNT(*) AS ItemID FROM (SELECT seq, REPEAT('x', 500) AS n FROM seq_1_to_200000 UNION SELECT seq, "
         "'y' FROM seq_1_to_2) u",
         executable},
        {"the same with a whole number", "mysql",
         "/*!50000SET*/ /*!50000STATEMENT*/ /*!50000tmp_disk_table_size*/ = 100000000000 /*!50000FOR*/ "
         "SELECT COUNT(*) AS ItemID FROM (SELECT seq, REPEAT('x', 500) AS n FROM seq_1_to_200000 UNION "
         "SELECT seq, 'y' FROM seq_1_to_2) u",
         executable},
        {"the same in MariaDB's own executable comments", "mysql",
         "SELECT /*M!100300 SLEEP(0), */ 1 AS ItemID", executable},
        {"MariaDB's versioned executable comment", "mysql",
         "SELECT ID AS ItemID FROM [prefix]toc /*M!50000LOCK IN SHARE MODE */", executable},
        {"share locks in an executable comment", "mysql",
         "SELECT ID AS ItemID FROM [prefix]toc WHERE ID = 1 /*!50000LOCK IN SHARE MODE*/", executable},
        {"share locks behind what another reading takes for a comment", "mysql",
         "SELECT ID AS ItemID FROM [prefix]toc WHERE ID = 0 --1 LOCK IN SHARE MODE", locks},
        {"locks for update across comments", "mysql",
         "SELECT ID AS ItemID FROM [prefix]toc WHERE ID = 1 FOR # x\n/* y */ UPDATE", locks},
        {"locks in a sub-query", "mysql",
         "SELECT ID AS ItemID FROM [prefix]toc WHERE ID IN (SELECT ID FROM [prefix]toc LOCK IN SHARE MODE)",
         locks},
        {"a table rebuilt behind comments every reading takes for a SELECT", "mysql",
         "# SELECT\n/*!57000 SELECT */ /*!50000 # */ SELECT\n*/ /*!50000OPTIMIZE*/ /*!50000TABLE*/ "
         "`[prefix]toc`",
         executable},
        {"analyze the same way", "mysql",
         "# SELECT\n/*!57000 SELECT */ /*!50000 # */ SELECT\n*/ /*!50000ANALYZE*/ /*!50000TABLE*/ "
         "`[prefix]toc`",
         executable},
        {"repair the same way", "mysql",
         "# SELECT\n/*!57000 SELECT */ /*!50000 # */ SELECT\n*/ /*!50000REPAIR*/ /*!50000TABLE*/ "
         "`[prefix]toc`",
         executable},
        {"check the same way", "mysql",
         "# SELECT\n/*!57000 SELECT */ /*!50000 # */ SELECT\n*/ /*!50000CHECK*/ /*!50000TABLE*/ "
         "`[prefix]toc`",
         executable},
        {"a bracket closed to end the derived table", "mysql",
         "SELECT ID AS ItemID FROM [prefix]toc) AS x LOCK IN SHARE MODE #", locks},
        {"a bracket closed to add a clause", "mysql",
         "SELECT ID AS ItemID FROM [prefix]toc) AS x, (SELECT 1 AS b #",
         "refused: \"Hostile\": it closes a bracket it did not open"},
        {"a comment left open", "mysql", "SELECT ID AS ItemID FROM [prefix]toc /* open",
         "refused: \"Hostile\": it leaves a comment open"},
        {"a text left open", "mysql", "SELECT 'open AS ItemID",
         "refused: \"Hostile\": it leaves a quoted text open"},
        {"a statement after a backslash the server reads as an escape", "mysql",
         "SELECT 'a\\'; OPTIMIZE TABLE [prefix]toc; -- ' AS ItemID",
         "refused: \"Hostile\": it holds more than one statement"},
        {"a query that is none", "mysql", "SELECT 1 AS ItemID UNION OPTIMIZE TABLE [prefix]toc",
         "refused: \"Hostile\": it is not one valid statement"},
        {"a call in a query", "mysql", "SELECT 1 AS ItemID UNION CALL p()",
         "refused: \"Hostile\": it is not one valid statement"},
        {"an unknown printf conversion before a long one", "sqlite3",
         "SELECT printf('%r%.*c', 1, 5000000, 'x') AS ItemID",
         "stopped: \"Hostile\": it made a value longer than 1048576 bytes"},
        {"a pointer conversion", "sqlite3", "SELECT printf('%p%.*c', 1, 5000000, 'x') AS ItemID",
         "stopped: \"Hostile\": it made a value longer than 1048576 bytes"},
        {"a count conversion", "sqlite3", "SELECT printf('%n%.*c', 5000000, 'x') AS ItemID",
         "stopped: \"Hostile\": it made a value longer than 1048576 bytes"},
        {"an unknown conversion in format()", "sqlite3", "SELECT format('%y%.*c', 1, 5000000, 'x') AS ItemID",
         "stopped: \"Hostile\": it made a value longer than 1048576 bytes"},
    };
    QxLibrary lib(m_settings, nullptr);
    const QStringList before = librarySnapshot(lib, t);
    // Counts the cases that applied to this database. Without it a misspelled name in the cases
    // would skip them all and the test would pass without having tried anything.
    int run = 0;
    for (const auto& c : cases) {
        if (t != QLatin1String(c.on))
            continue;
        ++run;
        m_errors.clear();
        QxBatchStatus status;
        EXPECT_FALSE(lib.getReadQueryTable(QxSql(c.text), &status, "Hostile")) << c.what;
        EXPECT_TRUE(status.failed) << c.what;
        // Only a refusal promises that nothing was sent. The SQLite cases are stopped at a bound,
        // so their statement may have started and the count is not checked.
        if (c.line.startsWith("refused"))
            EXPECT_EQ(status.statementsRun, 0) << c.what;
        const QStringList said = m_errors.messages();
        EXPECT_EQ(said.size(), 1) << c.what << ": " << said.join(" | ").toStdString();
        EXPECT_TRUE(said.value(0).startsWith("stored query " + c.line))
            << c.what << ": " << said.join(" | ").toStdString();
        EXPECT_EQ(librarySnapshot(lib, t), before) << c.what;
    }
    // No case names PostgreSQL, so the count would be 0 there; the skip comes before the check for
    // that reason.
    if (t == "postgresql")
        GTEST_SKIP() << "PostgreSQL's own parser holds its texts";
    EXPECT_GT(run, 0);
}

// A read that would take share locks on MariaDB holds off no write made meanwhile: it is refused, and
// the write does not wait for a lock.
TEST_P(Database, AReadThatWouldLockRowsHoldsOffNoWrite)
{
    if (type() != "mysql")
        GTEST_SKIP() << "row locks of a read are MariaDB's";
    // The times are matched: the reader starts half a second ahead and would hold its row for 3 s,
    // while the writer gives up after 1 s. Had the read taken its lock, the write would fail at
    // about 1.5 s. In the second text MariaDB reads "0 --1" as 0 minus -1, so it selects row 1,
    // the same row the write changes.
    for (const QString& text :
         {QStringLiteral("SELECT ID, SLEEP(3) AS ItemID FROM [prefix]toc WHERE ID = 1 "
                         "/*!50000LOCK IN SHARE MODE*/"),
          QStringLiteral("SELECT ID, SLEEP(3) AS ItemID FROM [prefix]toc WHERE ID = 0 --1 LOCK IN SHARE MODE")}) {
        std::thread reader([&] {
            QxLibrary lib(m_settings, nullptr);
            lib.getReadQueryTable(QxSql(text), nullptr, "Locks");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        QxBatchStatus status;
        run("SET SESSION innodb_lock_wait_timeout = 1; "
            "UPDATE [prefix]toc SET Name = CONCAT(Name, '') WHERE ID = 1",
            {}, &status);
        reader.join();
        EXPECT_FALSE(status.failed) << text.toStdString() << ": " << status.error.toStdString();
    }
}

// The stored queries a library really holds read as they read anywhere: sorted (also without LIMIT),
// grouped, joined, with random order and date arithmetic, with common table expressions, comments and a
// trailing ";", the rows in the order the text asks for.
TEST_P(Database, PlainStoredQueriesKeepWorking)
{
    // The statements are of the kind people save in a library. Each is run as a stored query and
    // as an ordinary one, and rows must agree in order as well as in content, since wrapping a
    // query for its bounds could lose its ORDER BY.
    const QString t = type();
    // Adds one day to a time in seconds, in each database's own terms, so that date expressions
    // are covered as result columns too.
    const QString days = t == "sqlite3"      ? "date(Added, 'unixepoch', '+1 day')"
                         : t == "postgresql" ? "to_timestamp(Added)::date + 1"
                                             : "FROM_UNIXTIME(Added) + INTERVAL 1 DAY";
    const QString random = t == "mysql" ? "RAND()" : "random()";
    const QStringList ordered{
        "SELECT Name AS Display, ID AS ItemID FROM [prefix]toc ORDER BY Name",
        "SELECT Name AS Display, ID AS ItemID FROM [prefix]toc ORDER BY Duration DESC, Name;",
        "-- the longest first\nSELECT Name AS Display, ID AS ItemID FROM [prefix]toc # hash\n"
        " ORDER BY Duration DESC LIMIT 3",
        "SELECT Tag AS Display, COUNT(*) AS rowCount FROM [prefix]toc GROUP BY Tag ORDER BY COUNT(*) DESC, Tag",
        "SELECT a.Name AS Display, t.Name AS Name, t.ID AS ItemID FROM [prefix]toc t JOIN [prefix]artist a "
        "ON a.ID = t.ID ORDER BY a.Name /* joined */",
        "WITH calm AS (SELECT ID, Name FROM [prefix]toc WHERE Tag = 'calm') SELECT Name AS Display, ID AS "
        "ItemID FROM calm ORDER BY Name DESC",
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5), t AS (SELECT ID, Name "
        "FROM [prefix]toc) SELECT t.Name AS Display, n.x AS ItemID FROM n JOIN t ON t.ID = n.x ORDER BY "
        "t.Name",
        "SELECT Name AS Display FROM [prefix]toc WHERE ID < 3 UNION SELECT Name FROM [prefix]artist "
        "ORDER BY Display",
        "SELECT Name AS Display, " + days + " AS Tomorrow FROM [prefix]toc ORDER BY ID",
    };
    QxLibrary lib(m_settings, nullptr);
    for (const QString& text : ordered) {
        // The hash comment is MariaDB's alone.
        const QString sql = t == "mysql" ? text : QString(text).replace("# hash\n", "\n");
        m_errors.clear();
        QxBatchStatus status;
        const auto stored = lib.getReadQueryTable(QxSql(sql), &status);
        ASSERT_TRUE(stored) << sql.toStdString() << ": " << m_errors.messages().join(" | ").toStdString();
        // The same rows in the same order as the statement gives on its own.
        QString plain = sql;
        // The ordinary run gets the text without its trailing ";", so the two calls differ in that
        // alone and the stored one has to cope with it by itself.
        if (plain.endsWith(u';'))
            plain.chop(1);
        const auto batch = lib.getQueryTable(plain);
        ASSERT_TRUE(batch) << sql.toStdString();
        EXPECT_EQ(stored->keys(), batch->keys()) << sql.toStdString();
        ASSERT_EQ(stored->rowCount(), batch->rowCount()) << sql.toStdString();
        // Two empty results would agree in everything, so at least one row is required for the
        // comparison to mean something.
        EXPECT_GT(stored->rowCount(), 0) << sql.toStdString();
        for (qsizetype r = 0; r < stored->rowCount(); ++r) {
            for (int c = 0; c < stored->columnCount(); ++c)
                EXPECT_EQ(stored->text(r, c), batch->text(r, c)) << sql.toStdString() << " row " << r;
        }
    }
    // A random order gives every row once.
    const auto shuffled =
        lib.getReadQueryTable(QxSql("SELECT ID AS ItemID, Name AS Display FROM [prefix]toc ORDER BY " + random));
    ASSERT_TRUE(shuffled) << m_errors.messages().join(" | ").toStdString();
    // The order cannot be compared here, so the number of rows is: as many as the table holds.
    EXPECT_EQ(shuffled->rowCount(), count("toc"));
    if (t == "mysql") {
        // Two result columns of one name: a derived table needs a name per column.
        m_errors.clear();
        EXPECT_FALSE(lib.getReadQueryTable(QxSql("SELECT Name, ID AS Name FROM [prefix]toc"), nullptr, "Twice"));
        EXPECT_TRUE(m_errors.messages().value(0).startsWith(
            "stored query refused: \"Twice\": two of its result columns have one name"))
            << m_errors.messages().join(" | ").toStdString();
    }
}

// The bytes bound counts what the program holds for a value (its text and its place in the row), for
// every type: a column of small numbers is not eight bytes a value.
TEST_P(Database, TheBytesBoundCountsWhatTheProgramHolds)
{
    const QString t = type();
    const TightLimits tight; // 1 MB, 5000 rows
    QStringList columns;
    for (int i = 0; i < 20; ++i)
        columns << QStringLiteral("x + %1 AS c%1").arg(i);
    // 4000 rows stay below the 5000 allowed, so if the query with twenty columns is stopped, it is
    // for its bytes and not for its rows.
    const QString from = t == "sqlite3"
                             ? "FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < "
                               "4000) SELECT x FROM n) s"
                         : t == "postgresql" ? "FROM generate_series(1, 4000) x"
                                             : "FROM (SELECT seq AS x FROM seq_1_to_4000) s";
    // 80,000 numbers: 640 kB at eight bytes each, more than 6 MB as the texts the program holds.
    QxLibrary lib(m_settings, nullptr);
    m_errors.clear();
    QxBatchStatus status;
    EXPECT_FALSE(lib.getReadQueryTable(QxSql("SELECT " + columns.join(", ") + " " + from), &status, "Numbers"));
    EXPECT_EQ(m_errors.messages(),
              QStringList{"stored query stopped: \"Numbers\": it gave more than 1048576 bytes"});
    // The same values, one above the other in every row, share one text: within the bound.
    QStringList same;
    // Four constant columns, 1000 to 1003, over the same 4000 rows. Each column repeats one value
    // all the way down, which is the case where the held texts cost next to nothing.
    for (int i = 0; i < 4; ++i)
        same << QStringLiteral("%1 AS c%1").arg(1000 + i);
    m_errors.clear();
    const auto shared = lib.getReadQueryTable(QxSql("SELECT " + same.join(", ") + " " + from), &status);
    ASSERT_TRUE(shared) << m_errors.messages().join(" | ").toStdString();
    EXPECT_EQ(shared->rowCount(), 4000);
}

// These names are the values that GetParam() passes on and that the tests compare with type().
// MariaDB goes under "mysql". The function below puts the name itself into the test's name in
// place of a number, so a single database can be picked by a filter.
INSTANTIATE_TEST_SUITE_P(Library, Database, ::testing::Values("sqlite3", "postgresql", "mysql"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Settings handling that does not depend on the database.
TEST(DatabaseSettings, MissingPrefixCountsAsEmptyAndLocationIsStillRead)
{
    // Without a prefix, "[prefix]logs" has to become plain "logs", which is the table that
    // createLibrary() made from the same settings. The location is set to 2, unlike the main
    // fixture's, so the row found shows that it was read even though the key before it was
    // missing.
    ASSERT_TRUE(databaseInitialize());
    QTemporaryDir dir;
    QVariantMap s = qxfixture::sqliteSettings(dir.path(), "plain.db", QString());
    s.remove("db_prefix");
    s["db_loc"] = "2";
    ASSERT_TRUE(qxfixture::createLibrary(s));
    QxLibrary lib;
    EXPECT_TRUE(lib.setDatabaseProperties(s));
    const auto rows = lib.getQueryResults("SELECT Name FROM [prefix]logs WHERE Location = [loc-id]");
    EXPECT_EQ(column(rows, 0, "Name"), "Slow River");
}

TEST(DatabaseSettings, StatementTextWithReservedCharactersIsRefused)
{
    // No library is created at this path, which is fine because both texts are to be refused
    // before a statement runs. The first has its characters in the statement, the second a NUL in
    // a value; each must post one message, two in all.
    ASSERT_TRUE(databaseInitialize());
    QTemporaryDir dir;
    QxLibrary lib(qxfixture::sqliteSettings(dir.path(), "r.db", "p_"), nullptr);
    ErrorRecorder errors;
    QxBatchStatus status;
    EXPECT_FALSE(
        lib.getQueryResults(QString("SELECT 1 AS a") + QChar(0xFDD0) + "0" + QChar(0xFDD1), {}, &status));
    EXPECT_EQ(status.statementsRun, 0);
    EXPECT_FALSE(lib.getQueryResults("SELECT [value:1] AS a", {QString("a") + QChar(0) + "b"}, &status));
    EXPECT_EQ(status.statementsRun, 0);
    EXPECT_EQ(errors.messages().size(), 2);
}

// Another program that holds an SQLite library's write lock until release().
class OtherProgramLock {
public:
    // Uses an instance and a connection of its own from libdbi, past the layer under test, so that
    // to SQLite it is a separate user of the file. Any step that fails leaves m_held false; the
    // tests assert held() first, since without the lock they would prove nothing.
    OtherProgramLock(const QString& folder, const char* file)
    {
        if (dbi_initialize_r(nullptr, &m_instance) < 0)
            return;
        m_conn = dbi_conn_new_r("sqlite3", m_instance);
        if (!m_conn)
            return;
        const QByteArray dir = folder.toUtf8();
        dbi_conn_set_option(m_conn, "sqlite3_dbdir", dir.constData());
        dbi_conn_set_option(m_conn, "dbname", file);
        if (dbi_conn_connect(m_conn) != 0)
            return;
        // BEGIN EXCLUSIVE takes the lock at once. A plain BEGIN in SQLite would wait for the first
        // statement that touches the file, and the other connection would not be held up.
        dbi_result_free(dbi_conn_query(m_conn, "BEGIN EXCLUSIVE"));
        m_held = true;
    }
    // The connection is closed before the instance it came from is shut down. Both checks are
    // needed because the constructor may have stopped half-way.
    ~OtherProgramLock()
    {
        if (m_conn)
            dbi_conn_close(m_conn);
        if (m_instance)
            dbi_shutdown_r(m_instance);
    }
    bool held() const { return m_held; }
    // Ends the transaction and with it the lock. It needs a connection, so call it only when
    // held() is true; one test calls it from another thread.
    void release() { dbi_result_free(dbi_conn_query(m_conn, "COMMIT")); }

private:
    dbi_inst m_instance = nullptr;
    dbi_conn m_conn = nullptr;
    bool m_held = false;
};

TEST(DatabaseSettings, SqliteWaitsForABusyLibrary)
{
    ASSERT_TRUE(databaseInitialize());
    QTemporaryDir dir;
    QVariantMap s = qxfixture::sqliteSettings(dir.path(), "busy.db", "b_");
    // Far longer than the lock is held, so the writer's patience decides nothing but whether it
    // waits at all. A writer that did not wait would fail at once with a busy error.
    s["db_timeout"] = "30000";
    ASSERT_TRUE(qxfixture::createLibrary(s));

    // Another program holds the library's write lock for a moment.
    OtherProgramLock other(dir.path(), "busy.db");
    ASSERT_TRUE(other.held());

    QxBatchStatus status;
    // The writer works on the test's own settings and status by reference. They are not touched
    // here until join(), after which reading the status is in order.
    std::thread writer([&] {
        QxLibrary(s, nullptr)
            .getQueryResults("INSERT INTO [prefix]locations (ID, Name) VALUES (7, 'Studio G')", {}, &status);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // how long the lock is held
    other.release();
    writer.join();

    EXPECT_FALSE(status.failed) << "the busy time-out applies: " << status.error.toStdString();
    EXPECT_EQ(column(QxLibrary(s, nullptr).getQueryResults("SELECT Name FROM [prefix]locations WHERE ID = 7"),
                     0, "Name"),
              "Studio G");
}

// The main thread calls databaseShutdown() while a worker is blocked inside an INSERT. The
// shutdown has to let that worker finish: its statement succeeds, and the connection count is back
// at zero when the call returns.
TEST(DatabaseSettings, ShutdownWaitsForAWorkerStillTalkingToTheLibrary)
{
    ASSERT_TRUE(databaseInitialize());
    QTemporaryDir dir;
    QVariantMap s = qxfixture::sqliteSettings(dir.path(), "quit.db", "q_");
    s["db_timeout"] = "30000";
    ASSERT_TRUE(qxfixture::createLibrary(s));

    OtherProgramLock other(dir.path(), "quit.db");
    ASSERT_TRUE(other.held());

    // A worker is inside a query (waiting for the busy library) when the program quits.
    QxBatchStatus status;
    std::thread worker([&] {
        QxLibrary(s, nullptr)
            .getQueryResults("INSERT INTO [prefix]locations (ID, Name) VALUES (8, 'Studio H')", {}, &status);
    });
    // Waits until the worker has really connected. Otherwise the shutdown might come first and the
    // worker would be turned away, which is another case. The count covers the layer's own
    // connections; the one that holds the lock is not among them.
    while (databaseConnectionsOpen() == 0) // the worker has its connection
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The lock has to be released from a third thread, because this one is about to block in
    // databaseShutdown() and the worker is waiting for the lock. The 400 ms let the shutdown begin
    // while the worker is still held up.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        other.release();
    });
    databaseShutdown();
    // Read before the worker is joined: after the join the count would be zero in any case and
    // would say nothing about the shutdown.
    EXPECT_EQ(databaseConnectionsOpen(), 0) << "the shutdown returned while a worker still used the library";
    worker.join();
    releaser.join();
    EXPECT_FALSE(status.failed) << status.error.toStdString();

    // Nothing is opened once the layer is down; it starts again for the tests that follow.
    EXPECT_FALSE(QxLibrary(s, nullptr).getQueryResults("SELECT 1 AS One").has_value());
    ASSERT_TRUE(databaseInitialize());
}

// A validator gets the settings that a library was given and returns those to connect with, or
// nothing to refuse the connection. This one sends every name but "refused.db" to another file,
// working on a copy.
std::optional<QVariantMap> tunnelToOtherFile(sshTunnelController*, const QVariantMap& settings)
{
    if (settings.value("db_name") == "refused.db")
        return std::nullopt;
    QVariantMap rewritten = settings;
    rewritten["db_name"] = "tunnelled.db";
    return rewritten;
}

TEST(DatabaseSettings, TunnelControllerRewritesOrRefusesTheConnection)
{
    ASSERT_TRUE(databaseInitialize());
    QTemporaryDir dir;
    const QVariantMap target = qxfixture::sqliteSettings(dir.path(), "tunnelled.db", "n_");
    ASSERT_TRUE(qxfixture::createLibrary(target));

    // The validator is set for the whole class and not for one object, so it is taken out again at
    // the end of the test.
    QxLibrary::setTunnelValidator(&tunnelToOtherFile);
    int stand_in = 0; // the validator never looks behind the controller pointer
    auto* controller = reinterpret_cast<sshTunnelController*>(&stand_in);
    // The file "asked.db" is never created by the test. Finding "Studio A" shows that the
    // connection went to "tunnelled.db", the one library that was made.
    const auto rows = QxLibrary(qxfixture::sqliteSettings(dir.path(), "asked.db", "n_"), controller)
                          .getQueryResults("SELECT Name FROM [prefix]locations WHERE ID = 1");
    EXPECT_EQ(column(rows, 0, "Name"), "Studio A");

    QxBatchStatus status;
    EXPECT_FALSE(QxLibrary(qxfixture::sqliteSettings(dir.path(), "refused.db", "n_"), controller)
                     .getQueryResults("SELECT 1 AS one", {}, &status));
    EXPECT_TRUE(status.failed);
    // Without a controller the settings are used as they are.
    EXPECT_EQ(
        column(QxLibrary(target, nullptr).getQueryResults("SELECT Name FROM [prefix]locations WHERE ID = 2"),
               0, "Name"),
        "Studio B");
    // Tests that follow must find no validator in place.
    QxLibrary::setTunnelValidator(nullptr);
}

} // namespace

// The compact form's own handling of its table, as the browser's decorators use it.
TEST(DatabaseTable, AddedColumnsAndRewrittenCellsStayInTheirRows)
{
    // The third name repeats the first and makes no column, so ID stays at index 1 and the next
    // added column gets index 2.
    QxTable table({"Display", "ID", "Display"});
    EXPECT_EQ(table.keys(), QStringList({"Display", "ID"}));
    for (int r = 0; r < 3; ++r) {
        const qsizetype at = table.appendRow();
        EXPECT_EQ(at, r);
        table.cell(at, 0) = QStringLiteral("name %1").arg(r);
        table.cell(at, 1) = QString::number(r + 10);
    }
    const int dur = table.addColumn("ItemDur");
    EXPECT_EQ(dur, 2);
    EXPECT_EQ(table.addColumn("ID"), 1) << "a key the table has names its column";
    EXPECT_EQ(table.columnCount(), 3);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(table.text(r, 0), QStringLiteral("name %1").arg(r));
        EXPECT_EQ(table.text(r, 1), QString::number(r + 10));
        EXPECT_EQ(table.text(r, dur), "") << "a new column is empty in every row";
        // Filled in only after the new column was read as empty. Row 2 becomes 120 and row 1
        // becomes 60, the two values checked below.
        table.cell(r, dur) = QString::number(r * 60);
    }
    EXPECT_EQ(table.text(2, dur), "120");
    EXPECT_EQ(table.text(1, u"Display"), "name 1");

    // Out of range reads the empty text.
    EXPECT_EQ(table.text(3, 0), "");
    EXPECT_EQ(table.text(-1, 0), "");
    EXPECT_EQ(table.text(0, 3), "");
    EXPECT_EQ(table.text(0, -1), "");
    EXPECT_EQ(table.text(0, u"Nope"), "");

    const QxRow row = table.row(1);
    EXPECT_EQ(row.keys(), QStringList({"Display", "ID", "ItemDur"}));
    EXPECT_EQ(row.value("ItemDur").toString(), "60");
    EXPECT_TRUE(table.row(3).isEmpty());

    // Dictionaries and back: keys in key order, a key a row lacks reads empty.
    const QxRows rows{{{"b", "1"}, {"a", "2"}}, {{"c", "3"}}};
    const QxTable back = QxTable::fromRows(rows);
    EXPECT_EQ(back.keys(), QStringList({"a", "b", "c"}));
    ASSERT_EQ(back.rowCount(), 2);
    EXPECT_EQ(back.text(0, u"b"), "1");
    EXPECT_EQ(back.text(1, u"c"), "3");
    EXPECT_EQ(back.text(1, u"a"), "");
    // Going through dictionaries and back loses nothing that a dictionary holds. The dictionaries
    // are compared and not the tables, because fromRows() puts the columns in key order and the
    // order of the first table is gone.
    EXPECT_EQ(QxTable::fromRows(table.rows()).rows(), table.rows());
}

// A column added to a filled table spreads the rows out in place: every cell keeps its row and column,
// whatever the width, and a copy taken before keeps its own layout.
TEST(DatabaseTable, AddingAColumnKeepsEveryCellInItsPlace)
{
    // Goes through each small width with 0 to 5 rows, as mistakes in moving cells tend to depend
    // on both. If rows lie one after another, widening from 2 to 3 columns moves the first cell of
    // row 1 from place 2 to place 3, where the second cell of that row was: moved in the wrong
    // order, one would overwrite the other.
    for (int width = 1; width <= 3; ++width) {
        for (int count = 0; count <= 5; ++count) {
            QStringList keys;
            for (int c = 0; c < width; ++c)
                keys << QStringLiteral("k%1").arg(c);
            QxTable table(keys);
            for (int r = 0; r < count; ++r) {
                const qsizetype at = table.appendRow();
                // Each cell holds its own row and column, such as "1/0", so a misplaced cell shows
                // where it came from.
                for (int c = 0; c < width; ++c)
                    table.cell(at, c) = QStringLiteral("%1/%2").arg(r).arg(c);
            }
            // Taken before the column is added. If the two tables share their data, the change has
            // to separate them, or the copy would read the wider layout with its old width.
            const QxTable copy = table;
            const std::string what = std::to_string(width) + " columns, " + std::to_string(count) + " rows";
            ASSERT_EQ(table.addColumn("new"), width) << what;
            for (int r = 0; r < count; ++r) {
                for (int c = 0; c < width; ++c) {
                    EXPECT_EQ(table.text(r, c), QStringLiteral("%1/%2").arg(r).arg(c)) << what;
                    EXPECT_EQ(copy.text(r, c), QStringLiteral("%1/%2").arg(r).arg(c)) << what;
                }
                EXPECT_TRUE(table.text(r, width).isEmpty()) << what << ", row " << r;
            }
            EXPECT_EQ(copy.columnCount(), width) << what;
        }
    }
}

TEST(DatabaseTable, AColumnAddedToAnEmptyTableTakesRowsAfterwards)
{
    // Begins with no columns at all and adds both before the first row. Each of the two rows then
    // has one cell written and the other left alone, and the untouched cell must read as the empty
    // text and still appear under its key in the dictionaries.
    QxTable table;
    EXPECT_EQ(table.rowCount(), 0);
    EXPECT_EQ(table.column(u"x"), -1);
    EXPECT_EQ(table.addColumn("x"), 0);
    EXPECT_EQ(table.addColumn("y"), 1);
    table.cell(table.appendRow(), 1) = "y0";
    table.cell(table.appendRow(), 0) = "x1";
    EXPECT_EQ(table.rows(), (QxRows{{{"x", ""}, {"y", "y0"}}, {{"x", "x1"}, {"y", ""}}}));
}
