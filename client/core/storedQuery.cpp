#include "client/core/storedQuery.h"

#include "client/core/NumberText.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libpq-fe.h>
#include <mutex>
#include <mysql.h>
#include <sqlite3.h>
#include <string>

namespace qxstored {

namespace {

std::mutex g_limitsLock;
Limits g_limits;

Limits limits()
{
    std::lock_guard lock(g_limitsLock);
    return g_limits;
}

QString tooManyRows(qsizetype rows)
{
    return QStringLiteral("the stored query gave more than %1 rows").arg(rows);
}

const QString kMoreThanOne = QStringLiteral("it holds more than one statement");
const QString kNotOnlyReading = QStringLiteral("it does not only read");
const QString kNoStatement = QStringLiteral("it holds no statement");
const QString kNotReadOnly = QStringLiteral("the connection could not be set to read only");

Outcome refused(const QString& why)
{
    return {Outcome::Refused, why, false};
}

Outcome failed(const QString& message, bool ran)
{
    return {Outcome::Failed, message, ran};
}

QByteArray setting(const QVariantMap& s, const char* key)
{
    return s.value(QLatin1String(key)).toString().toUtf8();
}

// ---- SQLite -------------------------------------------------------------------------------------

// The field type libdbi's SQLite driver gives a column declared as `declared`.
Field sqliteField(const char* name, const char* declared)
{
    Field f;
    f.name = name ? QByteArray(name) : QByteArray();
    QByteArray word = QByteArray(declared ? declared : "").trimmed().toUpper();
    for (qsizetype i = 0; i < word.size(); ++i) {
        if (word[i] == ' ' || word[i] == '(') {
            word.truncate(i);
            break;
        }
    }
    struct Kind {
        const char* word;
        FieldType type;
        int size;
    };
    static constexpr Kind kinds[] = {
        {"INTEGER", FieldType::Integer, 4},    {"INT", FieldType::Integer, 4},
        {"BIGINT", FieldType::Integer, 8},     {"SMALLINT", FieldType::Integer, 2},
        {"TINYINT", FieldType::Integer, 1},    {"MEDIUMINT", FieldType::Integer, 3},
        {"DOUBLE", FieldType::Decimal, 8},     {"REAL", FieldType::Decimal, 4},
        {"FLOAT", FieldType::Decimal, 4},      {"DATETIME", FieldType::DateTime, 0},
        {"TIMESTAMP", FieldType::DateTime, 0}, {"DATE", FieldType::DateTime, 0},
        {"TIME", FieldType::DateTime, 0},      {"BLOB", FieldType::Binary, 0},
    };
    for (const Kind& k : kinds) {
        if (word == k.word) {
            f.type = k.type;
            f.size = k.size;
            return f;
        }
    }
    f.type = FieldType::String; // text, numeric, boolean, an expression: the value's own text
    return f;
}

class SqliteConnection final : public ReadConnection {
public:
    explicit SqliteConnection(sqlite3* db) : m_db(db) {}
    ~SqliteConnection() override { sqlite3_close_v2(m_db); }

    static std::unique_ptr<ReadConnection> open(const QVariantMap& s, QString& error)
    {
        // The file as the libdbi driver names it: the folder, "/", the database name.
        const QByteArray path = setting(s, "db_dir") + '/' + setting(s, "db_name");
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        if (rc != SQLITE_OK) {
            error = QStringLiteral("%1: %2").arg(rc).arg(
                QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
            sqlite3_close_v2(db);
            return nullptr;
        }
        auto conn = std::make_unique<SqliteConnection>(db);
        sqlite3_busy_timeout(db, int(qx::intValueOf(s.value(QStringLiteral("db_timeout")))));
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_set_authorizer(db, &SqliteConnection::authorize, conn.get());
        sqlite3_progress_handler(db, 10000, &SqliteConnection::progress, conn.get());
        return conn;
    }

    std::optional<QByteArray> quote(const QByteArray& utf8) override
    {
        char* q = sqlite3_mprintf("%Q", utf8.constData());
        if (!q)
            return std::nullopt;
        QByteArray out(q);
        sqlite3_free(q);
        return out;
    }

    Outcome run(const QByteArray& sql, RowSink& sink) override
    {
        m_denied = false;
        const Limits bounds = limits();
        m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bounds.seconds);
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(m_db, sql.constData(), int(sql.size()), 0, &st, &tail);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(st);
            if (m_denied)
                return refused(kNotOnlyReading);
            return failed(message(rc), false);
        }
        if (!st)
            return refused(kNoStatement);
        // What follows the first statement must be nothing but blanks and comments, as SQLite reads
        // it: prepared, it gives no statement.
        const char* end = sql.constData() + sql.size();
        if (tail && tail < end) {
            sqlite3_stmt* more = nullptr;
            rc = sqlite3_prepare_v3(m_db, tail, int(end - tail), 0, &more, nullptr);
            sqlite3_finalize(more);
            if (rc != SQLITE_OK || more) {
                sqlite3_finalize(st);
                return refused(kMoreThanOne);
            }
        }
        const int columns = sqlite3_column_count(st);
        if (!sqlite3_stmt_readonly(st) || columns == 0) {
            sqlite3_finalize(st);
            return refused(kNotOnlyReading);
        }

        std::vector<Field> fields;
        fields.reserve(size_t(columns));
        for (int i = 0; i < columns; ++i)
            fields.push_back(sqliteField(sqlite3_column_name(st, i), sqlite3_column_decltype(st, i)));
        sink.begin(fields);
        std::vector<Value> values(static_cast<size_t>(columns));
        qsizetype rowsRead = 0;
        for (;;) {
            rc = sqlite3_step(st);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW) {
                const Outcome out = failed(message(rc), true);
                sqlite3_finalize(st);
                return out;
            }
            if (bounds.rows >= 0 && rowsRead++ == bounds.rows) {
                sqlite3_finalize(st);
                return failed(tooManyRows(bounds.rows), true);
            }
            for (int i = 0; i < columns; ++i)
                read(st, i, fields[size_t(i)], values[size_t(i)]);
            sink.row(values);
        }
        sqlite3_finalize(st);
        return {Outcome::Done, QString(), true};
    }

private:
    static void read(sqlite3_stmt* st, int i, const Field& f, Value& v)
    {
        v = Value();
        if (sqlite3_column_type(st, i) == SQLITE_NULL)
            return;
        v.null = false;
        switch (f.type) {
        case FieldType::Integer:
            v.integer = sqlite3_column_int64(st, i);
            v.unsignedInteger = quint64(v.integer);
            return;
        case FieldType::Decimal:
            v.decimal = sqlite3_column_double(st, i);
            return;
        case FieldType::DateTime: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            v.seconds = text ? dateTimeSeconds(text, size_t(sqlite3_column_bytes(st, i))) : 0;
            return;
        }
        case FieldType::Binary:
            v.bytes = static_cast<const char*>(sqlite3_column_blob(st, i));
            v.length = size_t(sqlite3_column_bytes(st, i));
            return;
        case FieldType::String:
            v.bytes = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            v.length = size_t(sqlite3_column_bytes(st, i));
            return;
        }
    }

    QString message(int rc) const
    {
        return QStringLiteral("%1: %2").arg(rc).arg(QString::fromUtf8(sqlite3_errmsg(m_db)));
    }

    // Reading only: the statement itself, the tables and columns it reads, the functions it calls
    // (none of SQLite's own writes anything, and extensions cannot be loaded), recursive WITH.
    static int authorize(void* self, int action, const char*, const char*, const char*, const char*)
    {
        switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        default:
            static_cast<SqliteConnection*>(self)->m_denied = true;
            return SQLITE_DENY;
        }
    }

    // Stops a statement that runs past its time.
    static int progress(void* self)
    {
        return std::chrono::steady_clock::now() > static_cast<SqliteConnection*>(self)->m_deadline ? 1 : 0;
    }

    sqlite3* m_db;
    bool m_denied = false;
    std::chrono::steady_clock::time_point m_deadline;
};

// ---- PostgreSQL ---------------------------------------------------------------------------------

// The field type libdbi's PostgreSQL driver gives a column of this type.
Field pgField(const char* name, Oid type)
{
    Field f;
    f.name = name ? QByteArray(name) : QByteArray();
    switch (type) {
    case 18: // "char"
        f.type = FieldType::Integer, f.size = 1;
        break;
    case 21: // int2
        f.type = FieldType::Integer, f.size = 2;
        break;
    case 23: // int4
        f.type = FieldType::Integer, f.size = 4;
        break;
    case 20: // int8
        f.type = FieldType::Integer, f.size = 8;
        break;
    case 26: // oid
        f.type = FieldType::Integer, f.size = 8, f.isUnsigned = true;
        break;
    case 700: // float4
        f.type = FieldType::Decimal, f.size = 4;
        break;
    case 701: // float8
        f.type = FieldType::Decimal, f.size = 8;
        break;
    case 1082: // date
    case 1083: // time
    case 1114: // timestamp
    case 1184: // timestamptz
    case 1266: // timetz
        f.type = FieldType::DateTime;
        break;
    case 17: // bytea
        f.type = FieldType::Binary;
        break;
    default:
        f.type = FieldType::String;
        break;
    }
    return f;
}

class PgConnection final : public ReadConnection {
public:
    explicit PgConnection(PGconn* conn) : m_conn(conn) {}
    ~PgConnection() override { PQfinish(m_conn); }

    static std::unique_ptr<ReadConnection> open(const QVariantMap& s, QString& error)
    {
        const QByteArray host = setting(s, "db_server"), dbname = setting(s, "db_name"),
                         user = setting(s, "db_user"), password = setting(s, "db_pw");
        const QByteArray port = setting(s, "db_port").trimmed();
        std::vector<const char*> keys{
            "host", "dbname", "user", "password", "connect_timeout", "client_encoding", "options"};
        const QByteArray options = "-c client_min_messages=warning -c statement_timeout=" +
                                   QByteArray::number(qint64(limits().seconds) * 1000);
        std::vector<const char*> values{
            host.constData(), dbname.constData(), user.constData(), password.constData(), "15",
            "UTF8",           options.constData()};
        QByteArray portText;
        if (!port.isEmpty()) {
            portText = QByteArray::number(qx::intValueOf(QString::fromUtf8(port)));
            keys.push_back("port");
            values.push_back(portText.constData());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
        if (!conn || PQstatus(conn) != CONNECTION_OK) {
            error = conn ? QString::fromUtf8(PQerrorMessage(conn)).trimmed()
                         : QStringLiteral("cannot connect to the library");
            PQfinish(conn);
            return nullptr;
        }
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        return std::make_unique<PgConnection>(conn);
    }

    std::optional<QByteArray> quote(const QByteArray& utf8) override
    {
        char* q = PQescapeLiteral(m_conn, utf8.constData(), size_t(utf8.size()));
        if (!q)
            return std::nullopt;
        QByteArray out(q);
        PQfreemem(q);
        return out;
    }

    Outcome run(const QByteArray& sql, RowSink& sink) override
    {
        if (!command("BEGIN READ ONLY"))
            return refused(kNotReadOnly);
        const Outcome out = runInTransaction(sql, sink);
        command("ROLLBACK");
        return out;
    }

private:
    struct Result {
        explicit Result(PGresult* r) : r(r) {}
        ~Result() { PQclear(r); }
        PGresult* r;
    };

    bool command(const char* text)
    {
        Result res(PQexec(m_conn, text));
        return PQresultStatus(res.r) == PGRES_COMMAND_OK;
    }

    QString message(const PGresult* r) const
    {
        const char* m = r ? PQresultErrorMessage(r) : PQerrorMessage(m_conn);
        return QString::fromUtf8(m && *m ? m : PQerrorMessage(m_conn)).trimmed();
    }

    Outcome runInTransaction(const QByteArray& sql, RowSink& sink)
    {
        // The extended protocol's parse step takes one statement: the server refuses more.
        {
            Result prepared(PQprepare(m_conn, "", sql.constData(), 0, nullptr));
            if (PQresultStatus(prepared.r) != PGRES_COMMAND_OK) {
                // Syntax errors carry the place in the text where they were found; the refusal of a
                // second statement has none.
                const char* state = PQresultErrorField(prepared.r, PG_DIAG_SQLSTATE);
                const char* where = PQresultErrorField(prepared.r, PG_DIAG_STATEMENT_POSITION);
                if (state && std::strcmp(state, "42601") == 0 && !where)
                    return refused(kMoreThanOne);
                return failed(message(prepared.r), false);
            }
        }
        {
            Result described(PQdescribePrepared(m_conn, ""));
            if (PQresultStatus(described.r) != PGRES_COMMAND_OK)
                return failed(message(described.r), false);
            if (PQnfields(described.r) == 0)
                return refused(kNotOnlyReading);
        }
        Result res(PQexecPrepared(m_conn, "", 0, nullptr, nullptr, nullptr, 0));
        if (PQresultStatus(res.r) != PGRES_TUPLES_OK)
            return failed(message(res.r), true);

        const int columns = PQnfields(res.r);
        std::vector<Field> fields;
        fields.reserve(size_t(columns));
        for (int i = 0; i < columns; ++i)
            fields.push_back(pgField(PQfname(res.r, i), PQftype(res.r, i)));
        sink.begin(fields);
        std::vector<Value> values(static_cast<size_t>(columns));
        const int rows = PQntuples(res.r);
        const qsizetype rowBound = limits().rows;
        if (rowBound >= 0 && rows > rowBound)
            return failed(tooManyRows(rowBound), true);
        std::vector<unsigned char*> unescaped;
        for (int r = 0; r < rows; ++r) {
            for (int i = 0; i < columns; ++i) {
                Value& v = values[size_t(i)];
                v = Value();
                if (PQgetisnull(res.r, r, i))
                    continue;
                v.null = false;
                const char* text = PQgetvalue(res.r, r, i);
                const size_t length = size_t(PQgetlength(res.r, r, i));
                const Field& f = fields[size_t(i)];
                switch (f.type) {
                case FieldType::Integer:
                    if (f.isUnsigned)
                        v.unsignedInteger = std::strtoull(text, nullptr, 10);
                    else
                        v.integer = std::strtoll(text, nullptr, 10);
                    break;
                case FieldType::Decimal:
                    v.decimal = std::strtod(text, nullptr);
                    break;
                case FieldType::DateTime:
                    v.seconds = dateTimeSeconds(text, length);
                    break;
                case FieldType::Binary: {
                    size_t n = 0;
                    unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
                    if (b) {
                        unescaped.push_back(b);
                        v.bytes = reinterpret_cast<const char*>(b);
                        v.length = n;
                    }
                    break;
                }
                case FieldType::String:
                    v.bytes = text;
                    v.length = length;
                    break;
                }
            }
            sink.row(values);
            for (unsigned char* b : unescaped)
                PQfreemem(b);
            unescaped.clear();
        }
        return {Outcome::Done, QString(), true};
    }

    PGconn* m_conn;
};

// ---- MariaDB ------------------------------------------------------------------------------------

constexpr unsigned kParseError = 1064; // the server's "error in your SQL syntax"
constexpr unsigned kPrivilegeNeeded =
    1227; // "Access denied; you need (at least one of) the ... privilege(s)"
constexpr unsigned kBinaryCharset = 63;

// The field type libdbi's MySQL driver gives a column of this type.
Field mysqlField(const MYSQL_FIELD& m)
{
    Field f;
    f.name = QByteArray(m.name, qsizetype(m.name_length));
    f.isUnsigned = m.flags & UNSIGNED_FLAG;
    switch (m.type) {
    case MYSQL_TYPE_TINY:
        f.type = FieldType::Integer, f.size = 1;
        break;
    case MYSQL_TYPE_SHORT:
        f.type = FieldType::Integer, f.size = 2;
        break;
    case MYSQL_TYPE_YEAR:
        f.type = FieldType::Integer, f.size = 2, f.isUnsigned = true;
        break;
    case MYSQL_TYPE_INT24:
        f.type = FieldType::Integer, f.size = 3;
        break;
    case MYSQL_TYPE_LONG:
        f.type = FieldType::Integer, f.size = 4;
        break;
    case MYSQL_TYPE_LONGLONG:
        f.type = FieldType::Integer, f.size = 8;
        break;
    case MYSQL_TYPE_BIT:
        f.type = FieldType::Integer, f.size = 8, f.isUnsigned = true;
        break;
    case MYSQL_TYPE_FLOAT:
        f.type = FieldType::Decimal, f.size = 4;
        break;
    case MYSQL_TYPE_DOUBLE:
        f.type = FieldType::Decimal, f.size = 8;
        break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
        f.type = FieldType::DateTime;
        break;
    case MYSQL_TYPE_NULL:
        f.type = FieldType::Binary;
        break;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
        f.type = m.charsetnr == kBinaryCharset ? FieldType::Binary : FieldType::String;
        break;
    default:
        f.type = FieldType::String;
        break;
    }
    return f;
}

qint64 mysqlTimeSeconds(const MYSQL_TIME& t)
{
    if (t.time_type == MYSQL_TIMESTAMP_TIME) {
        const qint64 s = qint64(t.hour) * 3600 + qint64(t.minute) * 60 + qint64(t.second);
        return t.neg ? -s : s;
    }
    if (t.time_type != MYSQL_TIMESTAMP_DATE && t.time_type != MYSQL_TIMESTAMP_DATETIME)
        return 0;
    struct tm tm = {};
    tm.tm_year = int(t.year) - 1900;
    tm.tm_mon = int(t.month) - 1;
    tm.tm_mday = int(t.day);
    if (t.time_type == MYSQL_TIMESTAMP_DATETIME) {
        tm.tm_hour = int(t.hour);
        tm.tm_min = int(t.minute);
        tm.tm_sec = int(t.second);
    }
    return qint64(timegm(&tm));
}

class MysqlConnection final : public ReadConnection {
public:
    explicit MysqlConnection(MYSQL* m) : m_mysql(m) {}
    ~MysqlConnection() override { mysql_close(m_mysql); }

    static std::unique_ptr<ReadConnection> open(const QVariantMap& s, QString& error)
    {
        MYSQL* m = mysql_init(nullptr);
        if (!m) {
            error = QStringLiteral("cannot connect to the library");
            return nullptr;
        }
        const unsigned int timeout = 15;
        mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        const my_bool noLocalFiles = 0;
        mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
        const QByteArray host = setting(s, "db_server"), dbname = setting(s, "db_name"),
                         user = setting(s, "db_user"), password = setting(s, "db_pw");
        const QString port = s.value(QStringLiteral("db_port")).toString().trimmed();
        const unsigned int portNumber = port.isEmpty() ? 0 : unsigned(qx::intValueOf(port));
        // No CLIENT_MULTI_STATEMENTS: the server takes one statement per request.
        if (!mysql_real_connect(m, host.constData(), user.constData(), password.constData(),
                                dbname.constData(), portNumber, nullptr, 0)) {
            error = QStringLiteral("%1: %2").arg(mysql_errno(m)).arg(QString::fromUtf8(mysql_error(m)));
            mysql_close(m);
            return nullptr;
        }
        const QByteArray bound = "SET SESSION max_statement_time = " + QByteArray::number(limits().seconds);
        mysql_query(m, bound.constData());
        return std::make_unique<MysqlConnection>(m);
    }

    std::optional<QByteArray> quote(const QByteArray& utf8) override
    {
        QByteArray out(2 * utf8.size() + 3, Qt::Uninitialized);
        out[0] = '\'';
        const unsigned long n =
            mysql_real_escape_string(m_mysql, out.data() + 1, utf8.constData(), (unsigned long)utf8.size());
        if (n == (unsigned long)-1)
            return std::nullopt;
        out[qsizetype(n) + 1] = '\'';
        out.truncate(qsizetype(n) + 2);
        return out;
    }

    Outcome run(const QByteArray& sql, RowSink& sink) override
    {
        if (mysql_query(m_mysql, "START TRANSACTION READ ONLY") != 0)
            return refused(kNotReadOnly);
        MYSQL_STMT* stmt = mysql_stmt_init(m_mysql);
        if (!stmt)
            return failed(message(), false);
        const Outcome out = runStatement(stmt, sql, sink);
        mysql_stmt_close(stmt);
        mysql_query(m_mysql, "ROLLBACK");
        return out;
    }

private:
    QString message() const
    {
        return QStringLiteral("%1: %2")
            .arg(mysql_errno(m_mysql))
            .arg(QString::fromUtf8(mysql_error(m_mysql)));
    }
    static QString message(MYSQL_STMT* stmt)
    {
        return QStringLiteral("%1: %2")
            .arg(mysql_stmt_errno(stmt))
            .arg(QString::fromUtf8(mysql_stmt_error(stmt)));
    }

    // One bound result column.
    struct Column {
        Field field;
        enum_field_types bound = MYSQL_TYPE_STRING;
        long long integer = 0;
        float single = 0;
        double dbl = 0;
        MYSQL_TIME time = {};
        std::string text = std::string(256, '\0');
        unsigned long length = 0;
        my_bool isNull = 0;
        my_bool error = 0;
    };

    static void bind(Column& c, MYSQL_BIND& b)
    {
        b = MYSQL_BIND();
        b.buffer_type = c.bound;
        b.length = &c.length;
        b.is_null = &c.isNull;
        b.error = &c.error;
        switch (c.bound) {
        case MYSQL_TYPE_LONGLONG:
            b.buffer = &c.integer;
            b.is_unsigned = c.field.isUnsigned;
            break;
        case MYSQL_TYPE_FLOAT:
            b.buffer = &c.single;
            break;
        case MYSQL_TYPE_DOUBLE:
            b.buffer = &c.dbl;
            break;
        case MYSQL_TYPE_DATETIME:
            b.buffer = &c.time;
            break;
        default:
            b.buffer = c.text.data();
            b.buffer_length = c.text.size();
            break;
        }
    }

    Outcome runStatement(MYSQL_STMT* stmt, const QByteArray& sql, RowSink& sink)
    {
        // Prepared on the server: one statement, read by the server's own parser. A second statement
        // is a syntax error there.
        if (mysql_stmt_prepare(stmt, sql.constData(), (unsigned long)sql.size()) != 0) {
            if (mysql_stmt_errno(stmt) == kParseError)
                return refused(QStringLiteral("it is not one valid statement: ") +
                               QString::fromUtf8(mysql_stmt_error(stmt)));
            // The server checks at this step the privileges beyond reading that a statement needs (FILE
            // for INTO OUTFILE and INTO DUMPFILE, for one).
            if (mysql_stmt_errno(stmt) == kPrivilegeNeeded)
                return refused(QStringLiteral("it needs more than the right to read: ") +
                               QString::fromUtf8(mysql_stmt_error(stmt)));
            return failed(message(stmt), false);
        }
        // A statement without result columns is no read: a write, or SELECT ... INTO OUTFILE, INTO
        // DUMPFILE or INTO a variable, which give their rows to a file or a variable.
        const unsigned int columns = mysql_stmt_field_count(stmt);
        if (columns == 0)
            return refused(kNotOnlyReading);
        MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
        if (!meta)
            return refused(kNotOnlyReading);
        const MYSQL_FIELD* described = mysql_fetch_fields(meta);
        std::vector<Column> cols(columns);
        std::vector<Field> fields;
        fields.reserve(columns);
        for (unsigned int i = 0; i < columns; ++i) {
            Column& c = cols[i];
            c.field = mysqlField(described[i]);
            fields.push_back(c.field);
            if (c.field.type == FieldType::Integer && described[i].type != MYSQL_TYPE_BIT)
                c.bound = MYSQL_TYPE_LONGLONG;
            else if (c.field.type == FieldType::Decimal)
                c.bound = c.field.size == 4 ? MYSQL_TYPE_FLOAT : MYSQL_TYPE_DOUBLE;
            else if (c.field.type == FieldType::DateTime)
                c.bound = MYSQL_TYPE_DATETIME;
        }
        mysql_free_result(meta);

        std::vector<MYSQL_BIND> binds(columns);
        auto bindAll = [&] {
            for (unsigned int i = 0; i < columns; ++i)
                bind(cols[i], binds[i]);
            return mysql_stmt_bind_result(stmt, binds.data()) == 0;
        };
        if (mysql_stmt_execute(stmt) != 0)
            return failed(message(stmt), true);
        if (!bindAll())
            return failed(message(stmt), true);
        sink.begin(fields);
        std::vector<Value> values(columns);
        const qsizetype rowBound = limits().rows;
        for (qsizetype rowsRead = 0;; ++rowsRead) {
            const int rc = mysql_stmt_fetch(stmt);
            if (rc == MYSQL_NO_DATA)
                break;
            if (rc == 1)
                return failed(message(stmt), true);
            if (rowBound >= 0 && rowsRead == rowBound)
                return failed(tooManyRows(rowBound), true);
            bool rebind = false;
            for (unsigned int i = 0; i < columns; ++i) {
                Column& c = cols[i];
                Value& v = values[i];
                v = Value();
                if (c.isNull)
                    continue;
                v.null = false;
                switch (c.bound) {
                case MYSQL_TYPE_LONGLONG:
                    v.integer = c.integer;
                    v.unsignedInteger = quint64(c.integer);
                    break;
                case MYSQL_TYPE_FLOAT:
                    v.decimal = double(c.single);
                    break;
                case MYSQL_TYPE_DOUBLE:
                    v.decimal = c.dbl;
                    break;
                case MYSQL_TYPE_DATETIME:
                    v.seconds = mysqlTimeSeconds(c.time);
                    break;
                default:
                    if (c.length > c.text.size()) {
                        // Longer than the buffer: fetched again whole, into a buffer that now fits.
                        c.text.resize(c.length);
                        bind(c, binds[i]);
                        if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0) != 0)
                            return failed(message(stmt), true);
                        rebind = true;
                    }
                    if (c.field.type == FieldType::Integer) { // BIT: big-endian bytes
                        quint64 n = 0;
                        for (unsigned long k = 0; k < c.length; ++k)
                            n = (n << 8) | static_cast<unsigned char>(c.text[k]);
                        v.unsignedInteger = n;
                        v.integer = qint64(n);
                    } else {
                        v.bytes = c.text.data();
                        v.length = c.length;
                    }
                    break;
                }
            }
            sink.row(values);
            if (rebind && !bindAll())
                return failed(message(stmt), true);
        }
        return {Outcome::Done, QString(), true};
    }

    MYSQL* m_mysql;
};

int digits(const char*& p, const char* end, int count)
{
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (p == end || *p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p++ - '0');
    }
    return n;
}

} // namespace

qint64 dateTimeSeconds(const char* text, std::size_t length)
{
    const char* p = text;
    const char* const end = text + length;
    struct tm tm = {};
    tm.tm_year = 70;
    tm.tm_mday = 1;
    bool date = false;
    // A date: YYYY-MM-DD.
    if (length >= 10 && text[4] == '-' && text[7] == '-') {
        const int y = digits(p, end, 4);
        ++p;
        const int m = digits(p, end, 2);
        ++p;
        const int d = digits(p, end, 2);
        if (y < 0 || m < 0 || d < 0)
            return 0;
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        date = true;
        if (p != end && (*p == ' ' || *p == 'T'))
            ++p;
    }
    qint64 offset = 0;
    if (end - p >= 8 && p[2] == ':' && p[5] == ':') {
        const int h = digits(p, end, 2);
        ++p;
        const int mi = digits(p, end, 2);
        ++p;
        const int s = digits(p, end, 2);
        if (h < 0 || mi < 0 || s < 0)
            return 0;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        if (p != end && *p == '.') {
            ++p;
            while (p != end && *p >= '0' && *p <= '9')
                ++p;
        }
        if (p != end && (*p == '+' || *p == '-')) {
            const int sign = *p++ == '-' ? -1 : 1;
            const int oh = digits(p, end, 2);
            int om = 0;
            if (p != end && *p == ':')
                ++p;
            if (p != end)
                om = digits(p, end, 2);
            if (oh >= 0 && om >= 0)
                offset = sign * (qint64(oh) * 3600 + qint64(om) * 60);
        }
    } else if (!date) {
        return 0;
    }
    if (!date)
        return qint64(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec - offset;
    return qint64(timegm(&tm)) - offset;
}

void setLimits(const Limits& bounds)
{
    std::lock_guard lock(g_limitsLock);
    g_limits = bounds;
}

void initialize()
{
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::unique_ptr<ReadConnection> ReadConnection::open(Engine engine, const QVariantMap& settings,
                                                     QString& error)
{
    initialize();
    switch (engine) {
    case Engine::SQLite:
        return SqliteConnection::open(settings, error);
    case Engine::PgSQL:
        return PgConnection::open(settings, error);
    case Engine::MySQL:
        return MysqlConnection::open(settings, error);
    }
    return nullptr;
}

} // namespace qxstored
