#include "client/core/NumberText.h"
#include "client/core/storedQuery.h"
#include "client/core/storedQueryEngine.h"
#include "client/core/storedQueryMyScan.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <mysql.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace qxstored {

namespace {

using namespace detail;

// ---- MariaDB ------------------------------------------------------------------------------------

constexpr unsigned kParseError = 1064; // the server's "error in your SQL syntax"
constexpr unsigned kPrivilegeNeeded =
    1227; // "Access denied; you need (at least one of) the ... privilege(s)"
constexpr unsigned kBinaryCharset = 63;
constexpr unsigned kDuplicateColumn = 1060; // "Duplicate column name"

// The SQL modes that change how the server reads a text (quotes that name, backslashes that do not
// escape, another dialect's grammar): the read connection runs without them, so that the lexical rules
// the text is held to are the ones the server applies.
constexpr const char* kLexicalModes[] = {"ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ORACLE", "MSSQL", "ANSI",
                                         "DB2", "POSTGRESQL", "MAXDB"};

// The session's SQL mode without the lexical ones; false when it cannot be read, set and read back so.
bool setPlainSqlMode(MYSQL* m)
{
    auto current = [m]() -> std::optional<QList<QByteArray>> {
        if (mysql_query(m, "SELECT @@SESSION.sql_mode") != 0)
            return std::nullopt;
        MYSQL_RES* r = mysql_store_result(m);
        if (!r)
            return std::nullopt;
        std::optional<QList<QByteArray>> modes;
        if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0])
            modes = QByteArray(row[0]).split(',');
        mysql_free_result(r);
        return modes;
    };
    auto lexical = [](const QByteArray& mode) {
        return std::any_of(std::begin(kLexicalModes), std::end(kLexicalModes),
                           [&](const char* l) { return mode.compare(l, Qt::CaseInsensitive) == 0; });
    };
    const std::optional<QList<QByteArray>> before = current();
    if (!before)
        return false;
    QByteArray kept;
    for (const QByteArray& mode : *before) {
        if (mode.isEmpty() || lexical(mode))
            continue;
        for (char c : mode) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
                return false;
        }
        kept += (kept.isEmpty() ? "" : ",") + mode;
    }
    if (mysql_query(m, ("SET SESSION sql_mode = '" + kept + "'").constData()) != 0)
        return false;
    const std::optional<QList<QByteArray>> after = current();
    return after && std::none_of(after->begin(), after->end(), lexical);
}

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
        const unsigned long packet = (unsigned long)std::clamp<qsizetype>(limits().bytes, 16 << 20, 1 << 30);
        mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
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
        const Limits bounds = limits();
        const QByteArray time = "SET SESSION max_statement_time = " + QByteArray::number(bounds.seconds);
        mysql_query(m, time.constData());
        // Consistent reads, which take no row locks, whatever the server's own isolation level.
        mysql_query(m, "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
        auto out = std::make_unique<MysqlConnection>(m);
        out->m_plainSqlMode = setPlainSqlMode(m);
        if (bounds.tempBytes >= 0) {
            const QByteArray temp =
                "SET SESSION tmp_disk_table_size = " + QByteArray::number(bounds.tempBytes);
            out->m_tempBounded = mysql_query(m, temp.constData()) == 0;
        }
        return out;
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
        m_bounds = limits();
        m_dropped = false;
        if (!m_plainSqlMode)
            return refused(QStringLiteral("the connection's SQL mode could not be set to the plain one"));
        const mysql::Held held = mysql::holdAsQuery(sql, m_bounds.rows);
        if (!held.refusal.isEmpty())
            return refused(held.refusal);
        if (mysql_query(m_mysql, "START TRANSACTION READ ONLY") != 0)
            return refused(kNotReadOnly);
        MYSQL_STMT* stmt = mysql_stmt_init(m_mysql);
        if (!stmt)
            return failed(message(), false);
        Outcome out;
        {
            // The server's own bound may not stop a statement busy in one function: a moment past it
            // the client stops waiting and drops the connection.
            Watchdog watchdog(std::chrono::seconds(m_bounds.seconds) + std::chrono::milliseconds(1500),
                              [this] { drop(); });
            try {
                out = runStatement(stmt, held.sql, sink);
            } catch (...) {
                drop();
                mysql_stmt_close(stmt);
                throw;
            }
            if (watchdog.fired())
                out = stopped(tooLong(m_bounds.seconds));
        }
        // Rows left unread after a stop would be read to their end here: the connection goes instead.
        if (out.kind == Outcome::Stopped)
            drop();
        mysql_stmt_close(stmt);
        if (!m_dropped)
            mysql_query(m_mysql, "ROLLBACK");
        return out;
    }

private:
    // Calls `fire` once at `after`, unless it is destroyed first.
    class Watchdog {
    public:
        template <typename F>
        Watchdog(std::chrono::steady_clock::duration after, F fire)
            : m_thread([this, after, fire] {
                  std::unique_lock g(m_lock);
                  if (!m_changed.wait_for(g, after, [this] { return m_done; })) {
                      m_fired = true;
                      fire();
                  }
              })
        {
        }
        ~Watchdog()
        {
            {
                std::lock_guard g(m_lock);
                m_done = true;
            }
            m_changed.notify_all();
            m_thread.join();
        }
        bool fired()
        {
            std::lock_guard g(m_lock);
            return m_fired;
        }

    private:
        std::mutex m_lock;
        std::condition_variable m_changed;
        bool m_done = false;
        bool m_fired = false;
        std::thread m_thread;
    };

    // Ends the connection under the statement: whatever waits on it returns at once, and the server
    // drops the statement when it next writes to it.
    void drop()
    {
        m_dropped = true;
        const my_socket fd = mysql_get_socket(m_mysql);
        if (fd != my_socket(-1))
            ::shutdown(fd, SHUT_RDWR);
    }

    QString message() const
    {
        return QStringLiteral("%1: %2")
            .arg(mysql_errno(m_mysql))
            .arg(QString::fromUtf8(mysql_error(m_mysql)));
    }
    // The statement's error, or the connection's when the statement has none (a statement stopped by
    // its time bound leaves the error on the connection).
    QString message(MYSQL_STMT* stmt) const
    {
        if (mysql_stmt_errno(stmt) == 0)
            return message();
        return QStringLiteral("%1: %2")
            .arg(mysql_stmt_errno(stmt))
            .arg(QString::fromUtf8(mysql_stmt_error(stmt)));
    }

    // How a statement that failed ended: at a bound, or with the server's message.
    Outcome failure(MYSQL_STMT* stmt, bool ran) const
    {
        unsigned error = mysql_stmt_errno(stmt);
        if (error == 0)
            error = mysql_errno(m_mysql);
        constexpr unsigned kStatementTimeout = 1969, kTableFull = 1114;
        if (error == kStatementTimeout)
            return stopped(tooLong(m_bounds.seconds));
        if (error == kTableFull && m_tempBounded)
            return stopped(tooMuchTemporarySpace(m_bounds.tempBytes));
        return failed(message(stmt), ran);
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
            // The query runs as a derived table, which needs a name of its own for each column.
            if (mysql_stmt_errno(stmt) == kDuplicateColumn)
                return refused(QStringLiteral("two of its result columns have one name: ") +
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
            return failure(stmt, true);
        if (!bindAll())
            return failed(message(stmt), true);
        sink.begin(fields);
        std::vector<Value> values(columns);
        Budget budget(m_bounds, sink);
        qsizetype bytes = 0;
        for (;;) {
            const int rc = mysql_stmt_fetch(stmt);
            if (rc == MYSQL_NO_DATA)
                break;
            if (rc == 1)
                return failure(stmt, true);
            bool rebind = false;
            // Counted before a long value is fetched whole: its text takes at least two bytes for
            // every three of UTF-8.
            bytes = 0;
            for (const Column& c : cols)
                bytes += c.isNull ? 0 : qsizetype(c.length) / 3 * 2;
            if (!budget.within(bytes))
                return stopped(tooManyBytes(m_bounds.bytes));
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
                            return failure(stmt, true);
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
            if (const QString passed = budget.take(values); !passed.isEmpty())
                return stopped(passed);
            sink.row(values);
            if (rebind && !bindAll())
                return failed(message(stmt), true);
        }
        return {Outcome::Done, QString(), true};
    }

    MYSQL* m_mysql;
    Limits m_bounds = limits();
    bool m_tempBounded = false;
    bool m_plainSqlMode = false;
    bool m_dropped = false;
};

} // namespace

std::unique_ptr<ReadConnection> detail::openMysql(const QVariantMap& settings, QString& error)
{
    return MysqlConnection::open(settings, error);
}

} // namespace qxstored
