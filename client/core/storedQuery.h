#pragma once

// The one road by which text the library itself holds (a stored query) reaches the database: each
// database's own client library, on a connection of its own, so that the database holds the text to one
// statement that only reads. Our code never cuts such a text into statements: the database's parser
// decides where a statement ends, and what it may do is decided by the database too.
//
//   SQLite      the file opened read-only, an authorizer that allows reading only (no PRAGMA, ATTACH,
//               writes or transactions), one prepared statement whose tail the parser finds empty
//   PostgreSQL  the text read by the server's own grammar (storedQueryPgTree.h) as one query that only
//               reads, a read-only transaction (BEGIN READ ONLY ... ROLLBACK) and the extended
//               protocol, which takes one statement only
//   MariaDB     the text held to the server's own lexical rules (executable comments refused) and
//               prepared on the server as a derived table (storedQueryMyScan.h), so that the server's
//               grammar takes nothing but a query; a connection without multi-statements, in a
//               read-only transaction
//
// On every database a statement whose prepared form reports no result columns, or that the database
// does not take for a read, is refused before it runs, and so is one that calls a function acting
// outside the statement (SQLite: the authorizer sees each call, and the tokenizer registration is off;
// PostgreSQL: the catalogue decides every function, operator and cast the statement calls).
// Every statement runs within the bounds of Limits: rows and bytes are counted as they arrive (SQLite
// row by row, PostgreSQL in single-row mode, MariaDB unbuffered), the time on the database
// (SQLite's progress handler and its length limit, so that no one value costs more than seconds;
// PostgreSQL's statement_timeout; MariaDB's max_statement_time, and past it the client drops the
// connection), and temporary space where the database lets a client bound it (SQLite: a file system
// that counts what a statement writes to its temporary files; PostgreSQL's temp_file_limit where the
// library's user may set it; MariaDB's tmp_disk_table_size).
//
// Internal to the library layer (database.cpp), which fills placeholders, quotes values with quote()
// and turns the values read here into the texts of a QxTable.

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace qxstored {

enum class Engine { SQLite, PgSQL, MySQL };

// The type a field is read as: the type libdbi gives the same column, so that a stored query's texts are
// those of any other statement.
enum class FieldType { Integer, Decimal, String, Binary, DateTime };

struct Field {
    QByteArray name;
    FieldType type = FieldType::String;
    int size = 0;            // Integer: 1, 2, 3, 4 or 8 bytes; Decimal: 4 or 8
    bool isUnsigned = false; // Integer
};

// One value of the current row, as the field's type reads it.
struct Value {
    bool null = true;
    qint64 integer = 0;          // Integer (signed)
    quint64 unsignedInteger = 0; // Integer (unsigned)
    double decimal = 0;          // Decimal
    const char* bytes = nullptr; // String, Binary: valid until the next row
    std::size_t length = 0;      //
    qint64 seconds = 0;          // DateTime: Unix seconds
};

class RowSink {
public:
    virtual ~RowSink() = default;
    virtual void begin(const std::vector<Field>& fields) = 0;
    virtual void row(const std::vector<Value>& values) = 0;
    // The bytes the program holds for the rows taken so far: each text as it was allocated and the
    // place each value takes in its row. The bytes bound of Limits is counted in these.
    virtual qsizetype held() const = 0;
    // The most bytes row(values) can add to held(), known before any text of the row is made.
    virtual qsizetype cost(const std::vector<Value>& values) const = 0;
};

// Bounds on one stored query, so that library content cannot hold a worker, the program's memory, the
// library's locks or the database's disk for ever: a statement that passes one is stopped and fails.
struct Limits {
    int seconds = 120;                  // run time on the database
    qsizetype rows = 100000;            // rows read; -1: no bound
    qsizetype bytes = 64 << 20;         // bytes the program holds for the rows (RowSink::held()); -1: no bound
    int valueBytes = 1 << 20;           // SQLite: the longest text or blob the statement may make
    qint64 tempBytes = qint64(1) << 30; // temporary space on disk, where the database lets a client bound it
};
// Process-wide; set before queries run (the fuzz target and tests set tighter ones).
void setLimits(const Limits& limits);

struct Outcome {
    enum Kind { Done, Refused, Stopped, Failed } kind = Failed;
    // Refused: why, in the words of the refusal line ("it holds more than one statement"); Stopped: the
    // bound that stopped it, in the same words ("it ran longer than 120 s"); Failed: the database's
    // message.
    QString message;
    bool ran = false; // the statement was executed (not only prepared)
};

class ReadConnection {
public:
    virtual ~ReadConnection() = default;
    // Connects with the library settings (db_name, db_dir, db_timeout for SQLite; db_server, db_port,
    // db_user, db_pw for the servers). None, with the database's message in `error`, when it cannot.
    static std::unique_ptr<ReadConnection> open(Engine engine, const QVariantMap& settings, QString& error);
    // UTF-8 text as a quoted literal of this connection, or none when the client library cannot quote it.
    virtual std::optional<QByteArray> quote(const QByteArray& utf8) = 0;
    // Runs `sql` (UTF-8) as one statement that only reads, handing its fields and rows to `sink`.
    virtual Outcome run(const QByteArray& sql, RowSink& sink) = 0;
};

// Seconds of a date-time text as the databases write it ("YYYY-MM-DD HH:MM:SS[.frac][+HH[:MM]]", a date
// alone, or a time alone), read as UTC unless it names its offset; 0 for text that is none of these.
qint64 dateTimeSeconds(const char* text, std::size_t length);

// Once per process, before the first connection from any thread (the MariaDB client's own start).
void initialize();

} // namespace qxstored
