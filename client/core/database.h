#pragma once

// Access to the server's library database over libdbi (drivers sqlite3, pgsql and mysql).
//
// Every read and write of the library goes through a QxLibrary made for that use: it is given the
// server settings (the metadata of UID 0) and the session's tunnel controller, runs statements with
// getQueryResults() (rows as dictionaries), getQueryTable() (one key list and a table of texts) or
// getQueryTexts() (the same, its texts in one buffer, for large results that are only read) and is
// thrown away. Each of those calls opens its own connection.
//
// Statement vocabulary:
//   [prefix]        the table-name prefix (db_prefix; only [A-Za-z0-9_] is accepted)
//   [loc-id]        this studio's location ID (db_loc; only the decimal text of an integer)
//   [fingerprint]   the library's info property "Fingerprint", as a quoted value ('' when absent)
//   [MountList]     the library's info property "MountList", as a quoted value ('' when absent)
//   [value:N]       the N-th (1-based) of the values handed beside the statement, quoted by the driver
//   [encode]x[encode]  the text x as one quoted value; for constant text only
//
// Outside text (typed by an operator, read from metadata or from the library) is never pasted into
// statement text: it is handed over as a value (QxSql::value(), or [value:N] with the values list), so
// that nothing in it (quotes, ";", backslashes, placeholder or mark text) can change what a statement
// does. Values reach the database only in the driver's quoted form.
//
// The MySQL functions UNIX_TIMESTAMP(), NOW(), CURDATE(), FROM_UNIXTIME() and LAST_INSERT_ID() are
// rewritten for SQLite and PostgreSQL (outside literals and values), and LIKE becomes ILIKE on
// PostgreSQL, so that one statement text serves all three databases. Row keys come back spelled as
// the statement (or, for "SELECT *", the library schema) spells them, also where PostgreSQL folds
// names to lower case.

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class sshTunnelController;

// Starts libdbi once for the process; false when it cannot start.
bool databaseInitialize();
// Stops libdbi at quit; no connection may be opened afterwards. Waits, bounded, for connections that
// workers still have open.
void databaseShutdown();
// Keeps the database drivers libdbi has loaded (and the client libraries they pull in) mapped until the
// process ends: databaseShutdown() then unloads none of them. Unloading them at quit gains nothing and runs
// their destructors in the middle of the program's own teardown, on the main thread, while a worker may
// still be returning from driver code. Call after databaseInitialize().
void databaseKeepDriversLoaded();
// How many library connections are open right now.
int databaseConnectionsOpen();
// The error callback registered on every connection: posts "databaseErr" with the connection's error
// message (a QString) as the notification's object, on the calling thread. `conn` is a libdbi dbi_conn.
void HandleDBerror(void* conn, void* userArgument);

// What the library asks of the tunnel controller before it connects: the settings rewritten to the
// local end of the database tunnel (opening the tunnel when one is needed), or none when no connection
// may be made. The tunnel controller installs its implementation with QxLibrary::setTunnelValidator().
using QxTunnelValidator = std::optional<QVariantMap> (*)(sshTunnelController* controller,
                                                         const QVariantMap& settings);

// One statement text with its values, built piece by piece:
//   QxSql("SELECT Name FROM [prefix]toc WHERE Name LIKE ").value("%" + text + "%").sql(" ORDER BY Name")
class QxSql {
public:
    QxSql() = default;
    explicit QxSql(const QString& constantText) : m_text(constantText) {}

    // Appends statement text written by the program itself (never outside text).
    QxSql& sql(const QString& constantText);
    // Appends outside text as one quoted value.
    QxSql& value(const QString& outsideText);
    // Appends a number as its decimal text.
    QxSql& number(qint64 n);
    QxSql& unsignedNumber(quint64 n);

    // Empties the statement, keeping its buffers for the next one.
    void clear();

    const QString& text() const { return m_text; }
    const QStringList& values() const { return m_values; }

private:
    QString m_text;
    QStringList m_values;
};

// How a batch of statements went, beside its rows.
struct QxBatchStatus {
    bool failed = false;   // no connection, a refused statement, or a statement that failed
    int statementsRun = 0; // statements sent to the database
    QString error;         // the first error's message, when there is one
};

// Makes the statements of a batch one at a time: fills `next` (given empty) with the next statement and
// returns true, or returns false when the batch has no more.
using QxStatementSource = std::function<bool(QxSql& next)>;

using QxRow = QVariantMap;
using QxRows = QList<QxRow>;

// One result in its compact form: the column keys as the statement spells them (in the order it
// selects them), and a row-major table of texts. Where a result names a column twice, the later
// column's texts are kept under the one key, as in the dictionary form. A cell holds the same text the
// dictionary form holds under that key (a NULL reads as the empty text).
class QxTable {
public:
    QxTable() = default;
    explicit QxTable(QStringList keys);

    const QStringList& keys() const { return m_keys; }
    int columnCount() const { return int(m_keys.size()); }
    qsizetype rowCount() const { return m_rows; }
    bool isEmpty() const { return m_rows == 0; }
    // -1 when the result has no such column.
    int column(QStringView key) const;
    // The empty text for a row or column out of range.
    const QString& text(qsizetype row, int column) const;
    // The text of the column with that key in the row; the empty text when there is none.
    const QString& text(qsizetype row, QStringView key) const { return text(row, column(key)); }
    // The numbers of a column read from an integer field, row by row, as its texts spell them: readers
    // that want the numbers need not parse the texts back. Empty for any other column, for a column with a
    // value beyond qint64, and for one written to through cell() since; it stops short of the rows
    // appended since the read.
    std::span<const qint64> integers(int column) const;
    // For decorators that rewrite a cell in place; row and column must be in range.
    QString& cell(qsizetype row, int column);
    // A new column, empty in every row; returns its index. A key the table has already names that
    // column, which keeps its texts.
    int addColumn(const QString& key);
    // Appends a row of empty texts; returns its index.
    qsizetype appendRow();
    // Makes room for that many rows in all.
    void reserveRows(qsizetype rows);
    // A dictionary of the row (every key with its text), for readers that need one.
    QxRow row(qsizetype row) const;
    QxRows rows() const;
    // The compact form of dictionary rows: the keys of all rows (in key order), a missing key read as
    // the empty text.
    static QxTable fromRows(const QxRows& rows);

private:
    friend class QxLibrary;
    friend class QxStoredRows;
    // The rows as dictionaries, the texts moved out of the table.
    static QxRows takeRows(QxTable&& table);
    QStringList m_keys;
    QList<QString> m_cells; // m_rows * m_keys.size() texts, row by row
    qsizetype m_rows = 0;
    std::vector<std::vector<qint64>> m_integers; // by column: see integers()
};

// A result that is only read, in its most compact form: the keys as in QxTable, and every text of the
// result in one buffer, so that a result of a hundred thousand cells costs one allocation (and one free)
// where a QxTable costs one for each cell that differs from the cell above. A cell reads as a view into
// that buffer, valid while the table lives; row() makes texts of their own.
class QxTextTable {
public:
    const QStringList& keys() const { return m_keys; }
    int columnCount() const { return int(m_keys.size()); }
    qsizetype rowCount() const { return m_rows; }
    bool isEmpty() const { return m_rows == 0; }
    // -1 when the result has no such column.
    int column(QStringView key) const;
    // The empty text for a row or column out of range.
    QStringView text(qsizetype row, int column) const;
    QStringView text(qsizetype row, QStringView key) const { return text(row, column(key)); }
    // A dictionary of the row (every key with its text).
    QxRow row(qsizetype row) const;

    // Where a cell's text lies in the buffer.
    struct Span {
        qsizetype start = 0;
        qsizetype length = 0;
    };

private:
    friend class QxLibrary;
    QStringList m_keys;
    std::vector<char16_t> m_text; // every text, one after the other
    std::vector<Span> m_cells;    // m_rows * m_keys.size() spans in m_text, row by row
    qsizetype m_rows = 0;
};

class QxLibrary {
public:
    QxLibrary();
    // Same as QxLibrary() followed by setDatabaseProperties(settings) and setTunnelController(tunnel).
    QxLibrary(const QVariantMap& settings, sshTunnelController* tunnel);
    ~QxLibrary();
    QxLibrary(const QxLibrary&) = delete;
    QxLibrary& operator=(const QxLibrary&) = delete;

    // Keeps a copy of the settings. A missing db_prefix counts as empty; false when db_loc is missing
    // (the copy is kept all the same).
    bool setDatabaseProperties(const QVariantMap& settings);
    // The session's tunnel controller; not owned, may be null.
    void setTunnelController(sshTunnelController* controller);

    // Runs the ";"-separated statements in order on one fresh connection and returns the rows of the
    // last statement that produced a result (an empty list for one without rows), or none when no
    // statement produced one. The sequence stops at the first failing statement, and a batch that
    // failed gives none, also when an earlier statement had rows.
    std::optional<QxRows> getQueryResults(const QString& statement, const QStringList& values = {},
                                          QxBatchStatus* status = nullptr);
    std::optional<QxRows> getQueryResults(const QxSql& statement, QxBatchStatus* status = nullptr);
    // Same as getQueryResults(), with the result in the compact form: cheaper where thousands of rows
    // are read, and where a column is rewritten in every row.
    std::optional<QxTable> getQueryTable(const QString& statement, const QStringList& values = {},
                                         QxBatchStatus* status = nullptr);
    std::optional<QxTable> getQueryTable(const QxSql& statement, QxBatchStatus* status = nullptr);
    // Same again, with the texts in one buffer: for a large result that is read and never written.
    std::optional<QxTextTable> getQueryTexts(const QxSql& statement, QxBatchStatus* status = nullptr);
    // The same for a batch whose statements `source` makes one at a time as the batch runs, so that a
    // batch of thousands of statements never stands in memory as a whole. Each statement the source
    // makes may itself hold several ";"-separated ones. A statement refused part-way (a value slot that
    // was not given, a reserved character) stops the batch like a failing one: what ran before it stays
    // unless the batch began a transaction, which then ends without COMMIT.
    std::optional<QxRows> getQueryResults(const QxStatementSource& source, QxBatchStatus* status = nullptr);
    // Runs text that the library itself holds (a stored query) as one statement that only reads, in the
    // compact form, with the texts getQueryTable() gives. Placeholders are filled and values quoted as
    // for getQueryTable(), but the text is never cut at ";": it goes whole to the database's own client
    // library, on a connection of its own where the database itself allows one statement and reading
    // only (storedQuery.h tells how on each database). Text that does not begin with SELECT or WITH,
    // that the database reads as more than one statement, or whose statement would write (a table, a
    // setting, a file on the server) is refused with one "databaseErr" line beginning "stored query
    // refused" and does not run (statementsRun 0). A statement that reads row locks (FOR UPDATE, LOCK IN
    // SHARE MODE), or calls a function that acts outside the statement, is refused too. One that passes
    // a bound of qxstored::Limits (time, rows, bytes, the length of a value, temporary space) is stopped
    // with one line beginning "stored query stopped"; one the database fails, "stored query failed".
    // Each line names the query (`name`, when given) and the bound or rule.
    std::optional<QxTable> getReadQueryTable(const QxSql& statement, QxBatchStatus* status = nullptr,
                                             const QString& name = QString());

    // The Value of the last row of the info table with that Property, or none.
    std::optional<QString> getLibInfoForProperty(const QString& property);

    // Installed once by the tunnel controller's implementation; without one, settings are used as given.
    static void setTunnelValidator(QxTunnelValidator validator);

private:
    struct Snapshot;
    void* connect(Snapshot& snapshot, QxBatchStatus& status);
    // The last result as a QxTable, or, with `texts`, as a QxTextTable there (the table returned then
    // only says that there was one).
    std::optional<QxTable> runBatch(const QString& statement, const QStringList& values,
                                    const QxStatementSource* more, QxBatchStatus* status,
                                    QxTextTable* texts = nullptr);
    bool snapshot(Snapshot& out) const;

    mutable std::mutex m_threadLock; // guards the settings fields
    std::optional<QVariantMap> server_settings;
    std::optional<QString> prefix;
    std::optional<QString> location;
    sshTunnelController* tunnelController = nullptr;
};
