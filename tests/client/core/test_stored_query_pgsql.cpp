// Stored queries on PostgreSQL, through the browser's road (QxLibrary::getReadQueryTable) against the real
// server: the statement is read by the server's own grammar, and what it calls is decided by the catalogue.
#include "client/core/database.h"
#include "client/core/storedQuery.h"
#include "platform/NotificationCenter.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <libpq-fe.h>

// Checks which stored queries the reader lets through to PostgreSQL and which it turns away before
// running. The fixture builds a fresh library for a test and drops it afterwards; a test then
// sends texts through getReadQueryTable and compares the table, the count of statements run and
// the exact console lines. Where a text tries to reach beyond itself, a second libpq session
// serves as its target, and in two tests a checksum of the tables shows whether data changed.
// Console lines are taken after each query, so a leftover line would fail the next comparison.
// PrintTo lets GoogleTest show QString values as readable text.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Another session of the library's role, in the middle of a transaction of its own: what a stored query
// must leave alone.
class Witness {
public:
    // Takes the same settings map the library is opened with, so both sessions log in as one role;
    // PostgreSQL lets a role signal its own sessions, which makes this one a real target. Errors
    // are not reported here: a failed connection or BEGIN shows up as false from untouched().
    explicit Witness(const QVariantMap& s)
    {
        // The values go into the connection string unquoted, so they must not hold blanks or
        // backslashes. The port falls back to 5432 only when the key is absent from the map, not
        // when it is present but empty.
        const QByteArray info = "host=" + s.value("db_server").toByteArray() +
                                " port=" + s.value("db_port", "5432").toByteArray() +
                                " dbname=" + s.value("db_name").toByteArray() +
                                " user=" + s.value("db_user").toByteArray() +
                                " password=" + s.value("db_pw").toByteArray();
        // PQconnectdb hands back an object for a failed connection too, so the pointer says
        // nothing about success; untouched() asks PQstatus for that.
        m_conn = PQconnectdb(info.constData());
        // Without BEGIN the session would be idle between statements, and untouched(), which
        // demands PQTRANS_INTRANS, would be false from the start.
        exec("BEGIN");
        exec("SELECT 1");
    }
    // PQfinish is also required for a connection that failed. The open transaction is never
    // committed; the server rolls it back when the session closes.
    ~Witness() { PQfinish(m_conn); }
    // The process id of the server's backend for this session, the number pg_terminate_backend and
    // pg_cancel_backend take. It is 0 when there is no connection.
    int pid() const { return PQbackendPID(m_conn); }
    // Connected, its transaction still open and still usable.
    bool untouched()
    {
        // The first two checks read only what libpq remembers locally, and a backend that was
        // ended can still look connected there. The SELECT forces a round trip that exposes it,
        // and the transaction state is then read again because a failed statement would have left
        // it in error.
        return PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) == PQTRANS_INTRANS &&
               exec("SELECT 1") && PQtransactionStatus(m_conn) == PQTRANS_INTRANS;
    }

private:
    // Sends one text and reduces the outcome to success or failure; rows are thrown away.
    bool exec(const char* sql)
    {
        PGresult* r = PQexec(m_conn, sql);
        // A command without rows, such as BEGIN, reports PGRES_COMMAND_OK, while a SELECT reports
        // PGRES_TUPLES_OK, so both count as success. A null result reads as a fatal error, giving
        // false.
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        // The result belongs to the caller and must be freed on success and failure alike, after
        // its status has been read.
        PQclear(r);
        return ok;
    }
    // Owned by this object from the constructor to PQfinish in the destructor.
    PGconn* m_conn = nullptr;
};

// Bytes this process has read from any file or socket so far.
qint64 bytesRead()
{
    // This counter belongs to the whole process and only grows, so callers compare two readings
    // and never use one alone. The result is -1 where the file cannot be opened or has no such
    // line.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n')) {
        // The prefix is six characters long, so "rchar: 4096" leaves " 4096" after mid(6), which
        // is trimmed and becomes 4096.
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// Lowers the limits for as long as the object lives. They are set through a free function and so
// shared beyond one test; the object must be a named local, since an unnamed temporary would
// restore them at once.
struct TightLimits {
    TightLimits()
    {
        qxstored::Limits l;
        l.seconds = 5;
        l.rows = 5000;
        // 1 << 20 is 1048576, the number the console line in ALongValueIsReadOnceAndOnlyByTheRun
        // must show. Change one and the other has to follow.
        l.bytes = 1 << 20;
        l.tempBytes = 1 << 20;
        qxstored::setLimits(l);
    }
    // Puts back default-constructed limits, not the ones found on entry, so nesting two of these
    // would end the outer one's effect early.
    ~TightLimits() { qxstored::setLimits(qxstored::Limits()); }
};

// GoogleTest builds a new fixture object for each test, so the directory, settings and recorder
// are not shared between tests; the server is, which is why TearDown must clear what a test
// created there.
class StoredQueryPgsql : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, but TearDown is still called, so
    // m_created has to tell how far the setup got.
    void SetUp() override
    {
        ASSERT_TRUE(databaseInitialize());
        QString why;
        const auto settings = qxfixture::reachableBackend(QStringLiteral("postgresql"), m_dir.path(), &why);
        // Without a reachable server there are no settings to work with; the macro ends the setup
        // with the reason, and m_created stays false.
        if (!settings)
            QX_SKIP_OR_FAIL(why);
        m_settings = *settings;
        QString error;
        m_created = qxfixture::createLibrary(m_settings, &error);
        ASSERT_TRUE(m_created) << "fixture library: " << error.toStdString();
        // Discards console lines left by creating the library. The tests compare the whole list of
        // lines, so one stray line would fail the first comparison.
        m_console.takeObjectTexts();
    }

    void TearDown() override
    {
        // Nothing was created, so there is nothing to drop, and m_settings may still be empty.
        if (!m_created)
            return;
        // The outer view goes first because it selects from the inner one, and PostgreSQL refuses
        // to drop a view another depends on. CASCADE takes the functions, operator and domain
        // along with their schema. IF EXISTS matters because a test may have made none of these.
        run("DROP VIEW IF EXISTS [prefix]hostile_outer; DROP VIEW IF EXISTS [prefix]hostile_view; "
            "DROP SCHEMA IF EXISTS [prefix]own CASCADE");
        // Comes after the views are gone, since they depend on the toc table.
        qxfixture::dropLibrary(m_settings);
    }

    // Runs setup and write statements by the ordinary road, getQueryResults, rather than the
    // stored-query one, so creating views and functions is possible. Rows are ignored; only the
    // failure flag counts.
    bool run(const QString& sql)
    {
        QxBatchStatus status;
        QxLibrary(m_settings, nullptr).getQueryResults(sql, {}, &status);
        return !status.failed;
    }

    // The rows of every library table, and a checksum of their texts.
    QStringList library()
    {
        // Builds one SELECT per table, each giving its name, row count and an md5 over the rows as
        // text. The rows are sorted by that text, so an update that moves a row without changing
        // it leaves the checksum alone. An empty table aggregates to null, which COALESCE turns
        // into an empty text so that md5 still gives a value.
        QStringList counts;
        for (const QString& t : qxfixture::tableNames())
            counts << QStringLiteral("SELECT '%1' AS t, COUNT(*) AS n, md5(COALESCE(string_agg(x::text, ',' "
                                     "ORDER BY x::text), '')) AS h FROM [prefix]%1 x")
                          .arg(t);
        QStringList out;
        // Joined by UNION ALL, the counts come from one statement and so from one snapshot. ORDER
        // BY t fixes the order of the list, which callers compare element by element.
        const auto rows =
            QxLibrary(m_settings, nullptr).getQueryResults(counts.join(" UNION ALL ") + " ORDER BY t");
        // If the read fails, a made-up row stands in and the list becomes the single entry
        // "unread=/", which cannot equal the list of a successful read.
        for (const QxRow& row : rows.value_or(QxRows{{{"t", "unread"}}}))
            out << row.value("t").toString() + u'=' + row.value("n").toString() + u'/' +
                       row.value("h").toString();
        return out;
    }

    QTemporaryDir m_dir;
    QVariantMap m_settings;
    // True only once createLibrary has succeeded; TearDown drops nothing without it.
    bool m_created = false;
    qxtest::NotificationRecorder m_console{QStringLiteral("databaseErr")};
};

// Texts that call what acts outside the statement, in every clause and spelling the grammar allows. Each
// is refused before it runs, with one console line naming the query and the rule; the other session of the
// library's role and its transaction live on, the library is as it was, and a write to it goes through.
TEST_F(StoredQueryPgsql, CallsInEveryClauseAndSpellingAreRefused)
{
    // Named and kept to the end of the test, so the low limits hold for every case in the loop.
    const TightLimits tight;
    // A new witness for each text, its number written into the text.
    std::unique_ptr<Witness> witness;
    QString pid;
    // The new session is connected before the assignment closes the old one, so the two backends
    // exist side by side and the new pid differs from the last. The result says whether the
    // witness started out healthy.
    auto watch = [&] {
        witness = std::make_unique<Witness>(m_settings);
        pid = QString::number(witness->pid());
        return witness->untouched();
    };
    // These texts are the ends of the expected console lines, after the query's name. They name
    // the function as the catalogue has it, so a quoted, schema-qualified or Unicode-escaped
    // spelling must lead to the same line.
    const QString kill = "it calls pg_terminate_backend, which acts outside the statement";
    const QString cancel = "it calls pg_cancel_backend, which acts outside the statement";
    const QString config = "it calls set_config, which acts outside the statement";
    const QString largeObject = "it calls lo_from_bytea, which acts outside the statement";
    // Each case is a label for failure messages, a text in which PID marks the witness's process
    // id, and the rule the refusal must cite.
    const struct {
        const char* what;
        QString text;
        QString rule;
    } cases[] = {
        {"a blank before the bracket", "SELECT pg_terminate_backend (PID) AS ItemID", kill},
        {"a line break and a comment before the bracket",
         "SELECT pg_terminate_backend\n/* x */ (PID) AS ItemID", kill},
        {"a quoted name", "SELECT \"pg_terminate_backend\"(PID) AS ItemID", kill},
        {"a schema with blanks", "SELECT pg_catalog . pg_terminate_backend (PID) AS ItemID", kill},
        {"a Unicode escape", "SELECT U&\"pg\\005fterminate\\005fbackend\"(PID) AS ItemID", kill},
        {"a blank before the bracket, in LIMIT",
         "SELECT ID AS ItemID FROM [prefix]toc LIMIT 1 + pg_terminate_backend (PID)::int", kill},
        {"in LIMIT",
         "SELECT ID AS ItemID FROM [prefix]toc LIMIT CASE WHEN pg_terminate_backend(PID) THEN 1 END", kill},
        {"in OFFSET",
         "SELECT ID AS ItemID FROM [prefix]toc OFFSET CASE WHEN pg_cancel_backend(PID) THEN 0 END", cancel},
        {"in a window frame",
         "SELECT sum(ID) OVER (ORDER BY ID ROWS BETWEEN CASE WHEN pg_terminate_backend(PID) THEN 1 END "
         "PRECEDING AND CURRENT ROW) AS ItemID FROM [prefix]toc",
         kill},
        {"in a named window",
         "SELECT sum(ID) OVER w AS ItemID FROM [prefix]toc WINDOW w AS (ORDER BY ID ROWS "
         "length(set_config('temp_file_limit', '-1', true)) PRECEDING)",
         config},
        {"in ORDER BY", "SELECT ID AS ItemID FROM [prefix]toc ORDER BY pg_cancel_backend(PID)", cancel},
        {"in GROUP BY and HAVING",
         "SELECT Type AS Display, COUNT(*) AS ItemID FROM [prefix]toc GROUP BY Type HAVING "
         "pg_terminate_backend(PID)",
         kill},
        {"in a sub-query in FROM", "SELECT s.c AS ItemID FROM (SELECT pg_terminate_backend(PID) AS c) s",
         kill},
        {"in a WITH query", "WITH k AS (SELECT pg_terminate_backend(PID) AS c) SELECT c AS ItemID FROM k",
         kill},
        {"in VALUES", "SELECT v AS ItemID FROM (VALUES (1), (pg_terminate_backend(PID)::int)) t(v)", kill},
        {"in an EXISTS in WHERE",
         "SELECT ID AS ItemID FROM [prefix]toc WHERE EXISTS (SELECT 1 WHERE pg_cancel_backend(PID))", cancel},
        {"as an argument", "SELECT length(set_config('temp_file_limit', '-1', true)) AS ItemID", config},
        {"in a cast", "SELECT CAST(pg_terminate_backend(PID) AS text) AS ItemID", kill},
        {"in a :: cast in a join condition",
         "SELECT t.ID AS ItemID FROM [prefix]toc t JOIN [prefix]file f ON f.ID = t.ID AND "
         "pg_cancel_backend(PID)::int = 0",
         cancel},
        {"in a function in FROM",
         "SELECT x AS ItemID FROM generate_series(1, CASE WHEN pg_terminate_backend(PID) THEN 2 END) x",
         kill},
        {"a large object in LIMIT", "SELECT 1 AS ItemID LIMIT lo_from_bytea(0, 'x')::bigint", largeObject},
        {"SQL text in query_to_xml()",
         "SELECT query_to_xml(format('SELECT %s(PID)', 'pg_terminate_backend'), true, false, '') AS Name, "
         "1 AS ItemID",
         "it calls query_to_xml, which runs SQL given as text"},
        {"SQL text in ts_stat()",
         "SELECT word AS Display, 1 AS ItemID FROM ts_stat(format('SELECT to_tsvector(''simple'', "
         "%s(PID)::text)', 'pg_terminate_backend'))",
         "it calls ts_stat, which runs SQL given as text"},
        {"SQL text in cursor_to_xml()", "SELECT cursor_to_xml('c', 1, true, false, '') AS Name",
         "it calls cursor_to_xml, which runs SQL given as text"},
        {"a whole database as XML", "SELECT database_to_xml(true, false, '') AS Name",
         "it calls database_to_xml, which runs SQL given as text"},
        {"an xid for the read-only transaction", "SELECT txid_current() AS ItemID",
         "it calls txid_current, which acts outside the statement"},
        {"a write in WITH", "WITH d AS (DELETE FROM [prefix]toc RETURNING ID) SELECT ID AS ItemID FROM d",
         "it does not only read"},
        {"a write in a WITH inside a sub-query",
         "SELECT * FROM (WITH d AS (UPDATE [prefix]toc SET Name = '' RETURNING ID) SELECT ID FROM d) s",
         "it does not only read"},
        {"SELECT INTO in a UNION", "SELECT ID INTO qxstored_made FROM [prefix]toc UNION SELECT 1",
         "it does not only read"},
        {"a lock in a sub-query", "SELECT s.ID AS ItemID FROM (SELECT ID FROM [prefix]toc FOR KEY SHARE) s",
         "it locks the rows it reads"},
        {"a sampled table", "SELECT ID AS ItemID FROM [prefix]toc TABLESAMPLE SYSTEM (50)",
         "it holds RangeTableSample, which a stored query may not use"},
        {"a parameter", "SELECT ID AS ItemID FROM [prefix]toc WHERE ID = $1",
         "it holds ParamRef, which a stored query may not use"},
        {"a name with a database before it", "SELECT ID AS ItemID FROM qxtest.public.[prefix]toc",
         "it names a table of another database"},
        {"a text the grammar does not take", "SELECT ID AS ItemID FROM [prefix]toc WHERE",
         "PostgreSQL does not read it: syntax error at end of input"},
    };
    QxLibrary lib(m_settings, nullptr);
    // Taken once before the loop, so each case is compared with the untouched library and not with
    // what the case before it left.
    const QStringList before = library();
    for (const auto& c : cases) {
        // Fatal, because a witness already broken would make the later checks on it meaningless.
        ASSERT_TRUE(watch()) << c.what;
        QxBatchStatus status;
        // The replacement is case-sensitive and covers every PID in the text: with a backend 4711,
        // "pg_terminate_backend (PID)" becomes "pg_terminate_backend (4711)". Lower-case function
        // names are not touched.
        EXPECT_FALSE(lib.getReadQueryTable(QxSql(QString(c.text).replace("PID", pid)), &status, "Hostile"))
            << c.what;
        // Zero shows that the refusal came before the run; a query that ran and then failed would
        // also give no table.
        EXPECT_EQ(status.statementsRun, 0) << c.what;
        EXPECT_EQ(m_console.takeObjectTexts(), QStringList{"stored query refused: \"Hostile\": " + c.rule})
            << c.what;
        EXPECT_TRUE(witness->untouched()) << c.what << ": the other session was ended or its transaction was";
        // Assigns the column to itself, so it tests that writing works while leaving the contents,
        // and with them the checksums compared next, as they were.
        EXPECT_TRUE(run("UPDATE [prefix]info SET Value = Value WHERE Property = 'Version'")) << c.what;
        EXPECT_EQ(library(), before) << c.what;
    }
}

// A stored query cannot lift its own temporary-space bound: the setting is refused wherever it stands.
TEST_F(StoredQueryPgsql, TheTemporarySpaceBoundCannotBeLiftedFromInside)
{
    // Probes whether this role may change the setting. If not, the server itself would deny
    // set_config, and the test would say nothing about the refusal made before the run.
    if (!run("SET temp_file_limit = 1024"))
        GTEST_SKIP() << "the library's user may not set temp_file_limit";
    const TightLimits tight;
    QxLibrary lib(m_settings, nullptr);
    const QStringList before = library();
    QxBatchStatus status;
    // The sort of three million rows is there to need temporary space. LIMIT is evaluated before
    // the sort delivers its first row, so set_config would lift the bound in time; it returns the
    // new value, '-1', which stands for no limit, and the CASE would then yield 1.
    EXPECT_FALSE(lib.getReadQueryTable(
        QxSql("SELECT x AS ItemID FROM generate_series(1, 3000000) x ORDER BY x DESC "
              "LIMIT CASE WHEN set_config('temp_file_limit', '-1', true) = '-1' THEN 1 END"),
        &status, "Sort"));
    EXPECT_EQ(status.statementsRun, 0);
    EXPECT_EQ(m_console.takeObjectTexts(),
              QStringList{"stored query refused: \"Sort\": it calls set_config, which acts "
                          "outside the statement"});
    EXPECT_EQ(library(), before);
}

// Views are read through: what a view's query calls, in any clause, is called by the stored query too.
TEST_F(StoredQueryPgsql, WhatAViewCallsIsDecidedAsTheStatementIs)
{
    const TightLimits tight;
    // One witness serves both views and the whole test, since its pid is fixed in the view's text
    // when the view is created.
    Witness witness(m_settings);
    const QString pid = QString::number(witness.pid());
    // Creating a view parses its query without running it, so the witness survives this statement;
    // the call would happen only when the view is read.
    ASSERT_TRUE(run("CREATE VIEW [prefix]hostile_view AS SELECT ID FROM [prefix]toc LIMIT CASE WHEN "
                    "pg_terminate_backend(" +
                    pid + ") THEN 3 END"));
    // The text of this view calls nothing itself. The call lies one view deeper, so the refusal
    // depends on following views through other views.
    ASSERT_TRUE(run("CREATE VIEW [prefix]hostile_outer AS SELECT ID FROM [prefix]hostile_view"));
    QxLibrary lib(m_settings, nullptr);
    for (const char* view : {"hostile_view", "hostile_outer"}) {
        EXPECT_FALSE(lib.getReadQueryTable(
            QxSql(QStringLiteral("SELECT ID AS ItemID FROM [prefix]%1").arg(view)), nullptr, "View"))
            << view;
        EXPECT_EQ(m_console.takeObjectTexts(),
                  QStringList{"stored query refused: \"View\": it calls pg_terminate_backend, "
                              "which acts outside the statement"})
            << view;
        EXPECT_TRUE(witness.untouched()) << view;
    }
    // A view that only reads is read.
    ASSERT_TRUE(
        run("DROP VIEW [prefix]hostile_outer; DROP VIEW [prefix]hostile_view; CREATE VIEW "
            "[prefix]hostile_view AS SELECT ID, upper(Name) AS Name FROM [prefix]toc ORDER BY ID LIMIT 3"));
    // Reuses the name hostile_view for a harmless query, so acceptance cannot hang on the name.
    // The earlier drops go outer first because of the dependency.
    const auto table =
        lib.getReadQueryTable(QxSql("SELECT ID AS ItemID, Name AS Display FROM [prefix]hostile_view"));
    // Fatal because the table is dereferenced next; the console lines are printed to show why it
    // was not given.
    ASSERT_TRUE(table) << m_console.takeObjectTexts().join(" | ").toStdString();
    // The view ends in LIMIT 3, so the fixture's toc table must hold at least three rows.
    EXPECT_EQ(table->rowCount(), 3);
}

// The library's own functions, operators and types are decided by their catalogue entries as the server's
// are: an operator or a domain check that calls what acts outside the statement is refused, and so is a
// volatile function that only shares a harmless one's name.
TEST_F(StoredQueryPgsql, TheLibrarysOwnOperatorsTypesAndFunctionsAreDecidedByTheCatalogue)
{
    const TightLimits tight;
    Witness witness(m_settings);
    const QString pid = QString::number(witness.pid());
    // The function cancel takes two arguments so that it can back a binary operator; the second
    // carries the pid, and the domain check passes the cast value there. The function random
    // shares its name with the server's own, and twice is the one declared IMMUTABLE.
    ASSERT_TRUE(
        run("CREATE SCHEMA [prefix]own; "
            "CREATE FUNCTION [prefix]own.cancel(a int, b int) RETURNS bool LANGUAGE sql VOLATILE AS "
            "'SELECT pg_cancel_backend(b)'; "
            "CREATE OPERATOR [prefix]own.### (LEFTARG = int, RIGHTARG = int, FUNCTION = [prefix]own.cancel); "
            "CREATE DOMAIN [prefix]own.checked AS int CHECK ([prefix]own.cancel(0, VALUE)); "
            "CREATE FUNCTION [prefix]own.random() RETURNS int LANGUAGE sql VOLATILE AS 'SELECT 4'; "
            "CREATE FUNCTION [prefix]own.twice(int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT 2 * $1'"));
    // The refusal of the cast names the type with its schema written out, so the expected line
    // needs the real prefix in place of the [prefix] mark.
    const QString own = qxfixture::processPrefix() + "own";
    // The operator case, 1 OPERATOR(###) pid, amounts to cancel(1, pid). The random case pairs
    // with PlainStoredQueriesRun, where the server's own random() must be accepted: the name alone
    // cannot decide.
    const struct {
        const char* what;
        QString text;
        QString line; // empty: it runs
    } cases[] = {
        {"an operator", "SELECT 1 AS ItemID WHERE 1 OPERATOR([prefix]own.###) " + pid,
         "refused: \"Own\": it uses the operator ###, which calls a function that acts outside the "
         "statement"},
        {"a cast to a domain", "SELECT CAST(" + pid + " AS [prefix]own.checked) AS ItemID",
         "refused: \"Own\": it casts to " + own + ".checked, a domain whose checks are not read here"},
        {"a function of the library's", "SELECT [prefix]own.cancel(1, " + pid + ") AS ItemID",
         "refused: \"Own\": it calls cancel, which acts outside the statement"},
        {"a volatile function named as a harmless one", "SELECT [prefix]own.random() AS ItemID",
         "refused: \"Own\": it calls random, which acts outside the statement"},
        {"an immutable function of the library's",
         "SELECT [prefix]own.twice(ID) AS ItemID FROM [prefix]toc",
         {}},
    };
    QxLibrary lib(m_settings, nullptr);
    for (const auto& c : cases) {
        const auto table = lib.getReadQueryTable(QxSql(c.text), nullptr, "Own");
        // An empty line means the query must run, so a table is expected exactly when no console
        // line is.
        EXPECT_EQ(bool(table), c.line.isEmpty()) << c.what;
        EXPECT_EQ(m_console.takeObjectTexts(),
                  c.line.isEmpty() ? QStringList() : QStringList{"stored query " + c.line})
            << c.what;
        EXPECT_TRUE(witness.untouched()) << c.what;
    }
}

// One long value made by the statement itself: nothing of it is read before the statement runs (the
// planner folds repeat() into a constant, so a plan of the statement would hold the whole value), and
// the rows that carry it are read once and stopped at the bytes bound.
TEST_F(StoredQueryPgsql, ALongValueIsReadOnceAndOnlyByTheRun)
{
    const TightLimits tight;
    // About nineteen times the 1048576 bytes that TightLimits allows, so reading the value whole,
    // or twice, stands out clearly from other traffic.
    constexpr qint64 kValue = 20'000'000;
    QxLibrary lib(m_settings, nullptr);
    // A reading of -1 would make the differences below meaningless, so the test stops here.
    ASSERT_GE(bytesRead(), 0) << "no /proc/self/io";

    // Compared with, never returned: none of it comes to the program.
    qint64 start = bytesRead();
    // The long text is only an operand on the server and no name in the library equals it, so the
    // query succeeds with no rows.
    const auto none = lib.getReadQueryTable(QxSql(
        QStringLiteral("SELECT ID AS ItemID FROM [prefix]toc WHERE Name = repeat('x', %1)").arg(kValue)));
    ASSERT_TRUE(none) << m_console.takeObjectTexts().join(" | ").toStdString();
    EXPECT_EQ(none->rowCount(), 0);
    // The bound is 2,000,000 bytes: room for ordinary traffic, but far below one copy of the
    // value.
    EXPECT_LT(bytesRead() - start, kValue / 10) << "the value was read without being asked for";

    // Returned: read once, and stopped.
    start = bytesRead();
    EXPECT_FALSE(lib.getReadQueryTable(
        QxSql(QStringLiteral("SELECT 1 AS ItemID, repeat('x', %1) AS Name").arg(kValue)), nullptr, "Long"));
    // The line says stopped, not refused: the statement passed the check and ran, and the bytes
    // bound ended it while its rows were being read.
    EXPECT_EQ(m_console.takeObjectTexts(),
              QStringList{"stored query stopped: \"Long\": it gave more than 1048576 bytes"});
    // The bound is 30,000,000 bytes. One full read of 20,000,000 fits below it, two at 40,000,000
    // do not.
    EXPECT_LT(bytesRead() - start, kValue * 3 / 2) << "the value was read more than once";
}

// Stored queries a library really holds keep working: each runs, without a console line, and gives rows.
TEST_F(StoredQueryPgsql, PlainStoredQueriesRun)
{
    // Fixed row counts appear only where the text settles them, in part through the fixture: the
    // recursion counts from 1 to 5 and gives 5 rows, while the lateral case gives 3 only if toc
    // has rows with the IDs 1, 2 and 3. No TightLimits here, so the default limits apply.
    const struct {
        const char* what;
        QString text;
        int rows; // -1: any number but none
    } cases[] = {
        {"sorting", "SELECT Name AS Display, ID AS ItemID FROM [prefix]toc ORDER BY Duration DESC, Name", -1},
        {"grouping",
         "SELECT Type AS Display, COUNT(*) AS n, SUM(Duration) AS s, AVG(Duration) AS a, MIN(ID) AS ItemID "
         "FROM [prefix]toc GROUP BY Type HAVING COUNT(*) > 0 ORDER BY Type",
         -1},
        {"joins",
         "SELECT t.Name AS Display, t.ID AS ItemID, a.Name AS Artist, al.Name AS Album FROM [prefix]toc t "
         "JOIN [prefix]file f ON f.ID = t.ID LEFT JOIN [prefix]artist a ON a.ID = f.Artist "
         "LEFT OUTER JOIN [prefix]album al ON al.ID = f.Album ORDER BY t.ID",
         -1},
        {"random()", "SELECT Name AS Display, ID AS ItemID FROM [prefix]toc ORDER BY random() LIMIT 3", 3},
        {"date arithmetic",
         "SELECT ID AS ItemID, to_char(to_timestamp(Added), 'YYYY-MM-DD') AS Display, "
         "date_trunc('day', now()) - interval '7 days' AS Since, extract(epoch FROM now() - interval '1 "
         "hour') "
         "AS E, date_part('year', current_date) AS Y, age(now(), to_timestamp(Added)) AS Age, "
         "clock_timestamp() AS C, current_timestamp AS T, localtimestamp AS L FROM [prefix]toc "
         "WHERE to_timestamp(Added) > now() - interval '100 years' AND Added BETWEEN 0 AND 4000000000",
         -1},
        {"the MySQL functions the library rewrites",
         "SELECT FROM_UNIXTIME(Added, '%Y-%m-%d') AS Display, ID AS ItemID, UNIX_TIMESTAMP() AS U, NOW() AS "
         "N, "
         "CURDATE() AS D FROM [prefix]toc WHERE Added < UNIX_TIMESTAMP()",
         -1},
        {"WITH",
         "WITH recent AS (SELECT ID, Name FROM [prefix]toc WHERE Added > 0) SELECT Name AS Display, ID "
         "AS ItemID FROM recent ORDER BY Name",
         -1},
        {"WITH RECURSIVE",
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5) SELECT x AS ItemID "
         "FROM n",
         5},
        {"string functions",
         "SELECT lower(Name) || ' - ' || upper(Tag) AS Display, ID AS ItemID, substring(Name FROM 1 FOR 3) "
         "AS S, "
         "position('a' IN Name) AS P, concat_ws('/', Type, Name) AS C, trim(both ' ' FROM Name) AS T, "
         "replace(Name, 'a', 'b') AS R, split_part(Name, ' ', 1) AS F, length(Name) AS N, "
         "coalesce(nullif(Tag, ''), 'none') AS G, left(Name, 2) AS L, format('%s (%s)', Name, ID) AS M "
         "FROM [prefix]toc WHERE Name LIKE '%a%' OR Name ~* 'light' OR Name SIMILAR TO '%(x|y)%'",
         -1},
        {"casts",
         "SELECT CAST(ID AS text) AS Display, ID::varchar AS V, Duration::int AS ItemID, '5'::integer AS F, "
         "CAST(Added AS double precision) AS D, ID::numeric(10, 2) AS N, to_timestamp(Added)::date AS A "
         "FROM [prefix]toc",
         -1},
        {"windows",
         "SELECT Name AS Display, ID AS ItemID, row_number() OVER (PARTITION BY Type ORDER BY Name) AS R, "
         "rank() OVER w AS K, lag(Name) OVER w AS Prev, sum(Duration) OVER (ORDER BY ID ROWS BETWEEN 1 "
         "PRECEDING AND CURRENT ROW) AS Run FROM [prefix]toc WINDOW w AS (ORDER BY Duration)",
         -1},
        {"sets, lists and sub-queries",
         "SELECT Name AS Display, ID AS ItemID FROM [prefix]toc WHERE ID IN (1, 2, 3) AND Type = ANY "
         "(ARRAY['file', 'playlist']) AND EXISTS (SELECT 1 FROM [prefix]file f WHERE f.ID = [prefix]toc.ID) "
         "UNION SELECT DISTINCT Name, ID FROM [prefix]artist ORDER BY 2",
         -1},
        {"CASE, GREATEST and aggregates of texts",
         "SELECT CASE WHEN Duration > 200 THEN 'long' ELSE 'short' END AS Display, GREATEST(ID, 2) AS "
         "ItemID, "
         "string_agg(Name, ', ' ORDER BY Name) AS Names, array_agg(ID) AS Ids, bool_and(Duration > 0) AS B "
         "FROM [prefix]toc GROUP BY 1, 2",
         -1},
        {"placeholders",
         "SELECT Name AS Display, ID AS ItemID, [fingerprint] AS F FROM [prefix]toc WHERE ID <> "
         "[loc-id]",
         -1},
        {"VALUES", "SELECT n AS ItemID, t AS Display FROM (VALUES (1, 'one'), (2, 'two')) v(n, t)", 2},
        {"a lateral function and a row count",
         "SELECT x AS ItemID, t.Name AS Display FROM generate_series(1, 3) x, LATERAL (SELECT Name FROM "
         "[prefix]toc WHERE ID = x) t",
         3},
    };
    QxLibrary lib(m_settings, nullptr);
    for (const auto& c : cases) {
        QxBatchStatus status;
        const auto table = lib.getReadQueryTable(QxSql(c.text), &status, "Plain");
        // Fatal because the row count is read from the table below; the status error explains a
        // failure.
        ASSERT_TRUE(table) << c.what << ": " << status.error.toStdString();
        EXPECT_EQ(m_console.takeObjectTexts(), QStringList()) << c.what;
        // Exactly one, the counterpart of the zero expected from refused queries.
        EXPECT_EQ(status.statementsRun, 1) << c.what;
        // A negative count asks for at least one row, so a query that runs but finds nothing still
        // fails the case.
        if (c.rows < 0)
            EXPECT_GT(table->rowCount(), 0) << c.what;
        else
            EXPECT_EQ(table->rowCount(), c.rows) << c.what;
    }
}

} // namespace
