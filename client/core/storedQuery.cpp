#include "client/core/storedQuery.h"

#include "client/core/NumberText.h"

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
#include <ctime>
#include <libpq-fe.h>
#include <map>
#include <mutex>
#include <mysql.h>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace qxstored {

namespace {

std::mutex g_limitsLock;
Limits g_limits;

Limits limits()
{
    std::lock_guard lock(g_limitsLock);
    return g_limits;
}

const QString kMoreThanOne = QStringLiteral("it holds more than one statement");
const QString kNotOnlyReading = QStringLiteral("it does not only read");
const QString kNoStatement = QStringLiteral("it holds no statement");
const QString kNotReadOnly = QStringLiteral("the connection could not be set to read only");
const QString kNotAQuery = QStringLiteral("it is not a query");

QString tooManyRows(qsizetype rows)
{
    return QStringLiteral("it gave more than %1 rows").arg(rows);
}

QString tooManyBytes(qsizetype bytes)
{
    return QStringLiteral("it gave more than %1 bytes").arg(bytes);
}

QString tooLong(int seconds)
{
    return QStringLiteral("it ran longer than %1 s").arg(seconds);
}

QString valueTooLong(int bytes)
{
    return QStringLiteral("it made a value longer than %1 bytes").arg(bytes);
}

QString tooMuchTemporarySpace(qint64 bytes)
{
    return QStringLiteral("it needed more than %1 bytes of temporary space").arg(bytes);
}

QString callsOutside(const QString& function)
{
    return QStringLiteral("it calls %1, which acts outside the statement").arg(function);
}

// The rows and bytes read so far, against their bounds.
class Budget {
public:
    explicit Budget(const Limits& bounds) : m_bounds(bounds) {}

    // Counts one row; an empty text while it is within the bounds, or the bound it passes.
    QString take(const std::vector<Value>& values)
    {
        if (m_bounds.rows >= 0 && m_rows++ == m_bounds.rows)
            return tooManyRows(m_bounds.rows);
        for (const Value& v : values)
            m_bytes += qsizetype(v.length) + 8;
        if (m_bounds.bytes >= 0 && m_bytes > m_bounds.bytes)
            return tooManyBytes(m_bounds.bytes);
        return QString();
    }

private:
    const Limits m_bounds;
    qsizetype m_rows = 0;
    qsizetype m_bytes = 0;
};

Outcome refused(const QString& why)
{
    return {Outcome::Refused, why, false};
}

Outcome failed(const QString& message, bool ran)
{
    return {Outcome::Failed, message, ran};
}

Outcome stopped(const QString& why)
{
    return {Outcome::Stopped, why, true};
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

// Temporary files of a stored query (sorts, groupings, materialised sub-queries): a file system over the
// default one that counts the bytes each statement keeps in them, against the budget of the thread that
// runs it, and refuses a write past it ("database or disk is full").
struct TempBudget {
    qint64 limit = -1; // -1: no bound
    qint64 used = 0;
    bool exceeded = false;
};
thread_local TempBudget* t_tempBudget = nullptr;

struct CountedFile {
    sqlite3_file base;
    sqlite3_file* real; // follows this struct in the same block
    TempBudget* budget; // none: a file that is not counted
    qint64 extent;      // the bytes of this file counted in the budget
};

sqlite3_vfs* g_realVfs = nullptr;

CountedFile* counted(sqlite3_file* f)
{
    return reinterpret_cast<CountedFile*>(f);
}

int countedClose(sqlite3_file* f)
{
    CountedFile* c = counted(f);
    if (c->budget && c->budget == t_tempBudget)
        c->budget->used -= c->extent;
    return c->real->pMethods ? c->real->pMethods->xClose(c->real) : SQLITE_OK;
}
int countedRead(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset)
{
    return counted(f)->real->pMethods->xRead(counted(f)->real, out, amount, offset);
}
int countedWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset)
{
    CountedFile* c = counted(f);
    if (c->budget && c->budget == t_tempBudget && offset + amount > c->extent) {
        const qint64 grown = offset + amount - c->extent;
        if (c->budget->limit >= 0 && c->budget->used + grown > c->budget->limit) {
            c->budget->exceeded = true;
            return SQLITE_FULL;
        }
        c->budget->used += grown;
        c->extent = offset + amount;
    }
    return c->real->pMethods->xWrite(c->real, data, amount, offset);
}
int countedTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    CountedFile* c = counted(f);
    if (c->budget && c->budget == t_tempBudget && size < c->extent) {
        c->budget->used -= c->extent - size;
        c->extent = size;
    }
    return c->real->pMethods->xTruncate(c->real, size);
}
int countedSync(sqlite3_file* f, int flags)
{
    return counted(f)->real->pMethods->xSync(counted(f)->real, flags);
}
int countedFileSize(sqlite3_file* f, sqlite3_int64* size)
{
    return counted(f)->real->pMethods->xFileSize(counted(f)->real, size);
}
int countedLock(sqlite3_file* f, int level)
{
    return counted(f)->real->pMethods->xLock(counted(f)->real, level);
}
int countedUnlock(sqlite3_file* f, int level)
{
    return counted(f)->real->pMethods->xUnlock(counted(f)->real, level);
}
int countedCheckReservedLock(sqlite3_file* f, int* out)
{
    return counted(f)->real->pMethods->xCheckReservedLock(counted(f)->real, out);
}
int countedFileControl(sqlite3_file* f, int op, void* arg)
{
    return counted(f)->real->pMethods->xFileControl(counted(f)->real, op, arg);
}
int countedSectorSize(sqlite3_file* f)
{
    return counted(f)->real->pMethods->xSectorSize(counted(f)->real);
}
int countedDeviceCharacteristics(sqlite3_file* f)
{
    return counted(f)->real->pMethods->xDeviceCharacteristics(counted(f)->real);
}

int countedShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    sqlite3_file* r = counted(f)->real;
    return r->pMethods->iVersion >= 2 ? r->pMethods->xShmMap(r, region, size, extend, out) : SQLITE_IOERR;
}
int countedShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    sqlite3_file* r = counted(f)->real;
    return r->pMethods->iVersion >= 2 ? r->pMethods->xShmLock(r, offset, n, flags) : SQLITE_IOERR;
}
void countedShmBarrier(sqlite3_file* f)
{
    sqlite3_file* r = counted(f)->real;
    if (r->pMethods->iVersion >= 2)
        r->pMethods->xShmBarrier(r);
}
int countedShmUnmap(sqlite3_file* f, int deleteFlag)
{
    sqlite3_file* r = counted(f)->real;
    return r->pMethods->iVersion >= 2 ? r->pMethods->xShmUnmap(r, deleteFlag) : SQLITE_OK;
}
int countedFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out)
{
    sqlite3_file* r = counted(f)->real;
    if (r->pMethods->iVersion >= 3)
        return r->pMethods->xFetch(r, offset, amount, out);
    *out = nullptr;
    return SQLITE_OK;
}
int countedUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p)
{
    sqlite3_file* r = counted(f)->real;
    return r->pMethods->iVersion >= 3 ? r->pMethods->xUnfetch(r, offset, p) : SQLITE_OK;
}

// Every call goes to the real file (the library file in write-ahead-log mode needs the shared memory).
const sqlite3_io_methods kCountedMethods = {
    3,
    countedClose,
    countedRead,
    countedWrite,
    countedTruncate,
    countedSync,
    countedFileSize,
    countedLock,
    countedUnlock,
    countedCheckReservedLock,
    countedFileControl,
    countedSectorSize,
    countedDeviceCharacteristics,
    countedShmMap,
    countedShmLock,
    countedShmBarrier,
    countedShmUnmap,
    countedFetch,
    countedUnfetch,
};

int countedOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags)
{
    CountedFile* c = counted(f);
    c->base.pMethods = nullptr;
    c->real = reinterpret_cast<sqlite3_file*>(c + 1);
    c->extent = 0;
    // The files a statement opens and closes while it runs (the connection's own temporary database,
    // which lives as long as the connection, takes no writes: the authorizer refuses them).
    constexpr int kTemporary = SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;
    c->budget = (flags & kTemporary) ? t_tempBudget : nullptr;
    const int rc = g_realVfs->xOpen(g_realVfs, name, c->real, flags, outFlags);
    if (rc == SQLITE_OK)
        c->base.pMethods = &kCountedMethods;
    return rc;
}

// The name of the counting file system, registered once.
const char* countedVfs()
{
    static const char* name = [] {
        g_realVfs = sqlite3_vfs_find(nullptr);
        if (!g_realVfs)
            return static_cast<const char*>(nullptr);
        static sqlite3_vfs vfs = *g_realVfs;
        vfs.iVersion = std::min(g_realVfs->iVersion, 2);
        vfs.szOsFile = int(sizeof(CountedFile)) + g_realVfs->szOsFile;
        vfs.zName = "qxstored";
        vfs.pNext = nullptr;
        vfs.xOpen = countedOpen;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : static_cast<const char*>(nullptr);
    }();
    return name;
}

class SqliteConnection final : public ReadConnection {
public:
    explicit SqliteConnection(sqlite3* db) : m_db(db) {}
    ~SqliteConnection() override
    {
        for (auto& [arguments, st] : m_formats)
            sqlite3_finalize(st);
        sqlite3_close_v2(m_formatter);
        sqlite3_close_v2(m_db);
    }

    static std::unique_ptr<ReadConnection> open(const QVariantMap& s, QString& error)
    {
        // The file as the libdbi driver names it: the folder, "/", the database name.
        const QByteArray path = setting(s, "db_dir") + '/' + setting(s, "db_name");
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, countedVfs());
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
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        // The progress handler is not called inside one function: no value may be long enough for one
        // call (a search in a text, say, that grows with the square of its lengths) to cost more than
        // seconds; and a LIKE pattern stays short for the same reason.
        conn->m_valueBytes = std::max(limits().valueBytes, 1024);
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, conn->m_valueBytes);
        sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000);
        // printf() and format() give an empty text where their result would pass that length; here
        // such a call fails as any other over-long value does.
        if (sqlite3_open_v2(":memory:", &conn->m_formatter, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY,
                            nullptr) == SQLITE_OK) {
            sqlite3_limit(conn->m_formatter, SQLITE_LIMIT_LENGTH, conn->m_valueBytes);
            for (const char* name : {"printf", "format"})
                sqlite3_create_function_v2(db, name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, conn.get(),
                                           &SqliteConnection::format, nullptr, nullptr, nullptr);
        }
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
        m_deniedFunction.clear();
        m_timedOut = false;
        const Limits bounds = limits();
        // The statement's temporary files are opened on this thread, while it steps.
        TempBudget temp;
        temp.limit = bounds.tempBytes;
        struct Budgeted {
            explicit Budgeted(TempBudget* b) : before(std::exchange(t_tempBudget, b)) {}
            ~Budgeted() { t_tempBudget = before; }
            TempBudget* before;
        } budgeted(&temp);
        m_temp = &temp;
        m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bounds.seconds);
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(m_db, sql.constData(), int(sql.size()), 0, &st, &tail);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(st);
            if (!m_deniedFunction.isEmpty())
                return refused(callsOutside(m_deniedFunction));
            if (m_denied)
                return refused(kNotOnlyReading);
            if (const std::optional<Outcome> stop = bound(rc, bounds))
                return {stop->kind, stop->message, false};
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
        Budget budget(bounds);
        struct Finalize {
            ~Finalize() { sqlite3_finalize(st); }
            sqlite3_stmt* st;
        } finalize{st};
        for (;;) {
            rc = sqlite3_step(st);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW) {
                if (const std::optional<Outcome> stop = bound(rc, bounds))
                    return *stop;
                return failed(message(rc), true);
            }
            for (int i = 0; i < columns; ++i)
                read(st, i, fields[size_t(i)], values[size_t(i)]);
            if (const QString passed = budget.take(values); !passed.isEmpty())
                return stopped(passed);
            sink.row(values);
        }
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

    // The bound a failing step passed, if it was one.
    std::optional<Outcome> bound(int rc, const Limits& bounds) const
    {
        if ((rc & 0xff) == SQLITE_INTERRUPT && m_timedOut)
            return stopped(tooLong(bounds.seconds));
        if ((rc & 0xff) == SQLITE_TOOBIG)
            return stopped(valueTooLong(m_valueBytes));
        if ((rc & 0xff) == SQLITE_FULL && m_temp && m_temp->exceeded)
            return stopped(tooMuchTemporarySpace(bounds.tempBytes));
        return std::nullopt;
    }

    // The most bytes printf(format, ...) can make of these arguments: each conversion at the widest
    // its width, precision and argument allow.
    static qint64 formatBound(int argc, sqlite3_value** argv)
    {
        if (argc < 1)
            return 0;
        const auto* f = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        if (!f)
            return 0;
        int next = 1;
        auto number = [&]() -> qint64 {
            const qint64 n = next < argc ? sqlite3_value_int64(argv[next]) : 0;
            ++next;
            return n < 0 ? -n : n;
        };
        auto textLength = [&]() -> qint64 {
            const qint64 n = next < argc ? sqlite3_value_bytes(argv[next]) : 0;
            ++next;
            return n;
        };
        qint64 bound = 0;
        for (const char* p = f; *p; ++p) {
            if (*p != '%') {
                ++bound;
                continue;
            }
            ++p;
            while (*p && std::strchr("-+ 0#!,", *p))
                ++p;
            qint64 width = 0, precision = 0;
            if (*p == '*') {
                width = number();
                ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    width = std::min<qint64>(width * 10 + (*p++ - '0'), qint64(1) << 40);
            }
            if (*p == '.') {
                ++p;
                if (*p == '*') {
                    precision = number();
                    ++p;
                } else {
                    while (*p >= '0' && *p <= '9')
                        precision = std::min<qint64>(precision * 10 + (*p++ - '0'), qint64(1) << 40);
                }
            }
            while (*p == 'l')
                ++p;
            if (!*p)
                break;
            switch (*p) {
            case '%':
                bound += 1;
                break;
            case 'c':
                textLength();
                bound += std::max(width, std::max<qint64>(precision, 1) * 4);
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                ++next;
                bound += std::max(width, precision) + 32;
                break;
            case 'f':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
                ++next;
                bound += width + precision + 340;
                break;
            case 's':
            case 'z':
                bound += std::max(width, textLength());
                break;
            case 'q':
            case 'Q':
            case 'w':
                bound += std::max(width, 2 * textLength() + 4);
                break;
            default:
                return bound; // the formatter stops here too
            }
        }
        return bound;
    }

    // printf() and format(): SQLite's own, on a connection of their own, unless the result could pass
    // the length of a value.
    static void format(sqlite3_context* ctx, int argc, sqlite3_value** argv)
    {
        auto* self = static_cast<SqliteConnection*>(sqlite3_user_data(ctx));
        if (formatBound(argc, argv) > self->m_valueBytes) {
            sqlite3_result_error_toobig(ctx);
            return;
        }
        sqlite3_stmt*& st = self->m_formats[argc];
        if (!st) {
            QByteArray sql = "SELECT printf(";
            for (int i = 1; i <= argc; ++i)
                sql += (i > 1 ? ",?" : "?") + QByteArray::number(i);
            sql += ')';
            if (sqlite3_prepare_v2(self->m_formatter, sql.constData(), -1, &st, nullptr) != SQLITE_OK) {
                sqlite3_result_error(ctx, sqlite3_errmsg(self->m_formatter), -1);
                return;
            }
        }
        for (int i = 0; i < argc; ++i)
            sqlite3_bind_value(st, i + 1, argv[i]);
        if (sqlite3_step(st) == SQLITE_ROW)
            sqlite3_result_value(ctx, sqlite3_column_value(st, 0));
        else
            sqlite3_result_error(ctx, sqlite3_errmsg(self->m_formatter), -1);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }

    // Functions that act outside the statement: on the connection's registry of tokenizers (a pointer
    // given as a number), or on files and code outside the library.
    static bool actsOutside(const char* function)
    {
        static constexpr const char* outside[] = {"fts3_tokenizer", "load_extension", "readfile", "writefile",
                                                  "edit"};
        if (!function)
            return false;
        for (const char* name : outside) {
            if (sqlite3_stricmp(function, name) == 0)
                return true;
        }
        return false;
    }

    // Reading only: the statement itself, the tables and columns it reads, the functions it calls
    // that only compute (extensions cannot be loaded), recursive WITH.
    static int authorize(void* self, int action, const char*, const char* function, const char*, const char*)
    {
        auto* conn = static_cast<SqliteConnection*>(self);
        switch (action) {
        case SQLITE_FUNCTION:
            if (actsOutside(function)) {
                conn->m_deniedFunction = QString::fromUtf8(function);
                return SQLITE_DENY;
            }
            return SQLITE_OK;
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        default:
            conn->m_denied = true;
            return SQLITE_DENY;
        }
    }

    // Stops a statement that runs past its time.
    static int progress(void* self)
    {
        auto* conn = static_cast<SqliteConnection*>(self);
        if (std::chrono::steady_clock::now() <= conn->m_deadline)
            return 0;
        conn->m_timedOut = true;
        return 1;
    }

    sqlite3* m_db;
    bool m_denied = false;
    QString m_deniedFunction;
    bool m_timedOut = false;
    int m_valueBytes = 0;
    const TempBudget* m_temp = nullptr;     // the running statement's
    sqlite3* m_formatter = nullptr;         // printf() and format() as SQLite makes them
    std::map<int, sqlite3_stmt*> m_formats; // by the number of arguments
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
        auto out = std::make_unique<PgConnection>(conn);
        // Temporary files: bounded where the library's user may set the bound (a superuser, or one
        // granted the setting); elsewhere the time bound alone limits them.
        if (out->m_bounds.tempBytes >= 0) {
            const QByteArray temp = "SET temp_file_limit = " +
                                    QByteArray::number(std::max<qint64>(out->m_bounds.tempBytes / 1024, 1));
            out->m_tempBounded = out->command(temp.constData());
        }
        return out;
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
        command("DEALLOCATE qx_stored");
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

    // Named: the plan's look at the same text below goes through the unnamed statement.
    static constexpr const char* kStatement = "qx_stored";

    Outcome runInTransaction(const QByteArray& sql, RowSink& sink)
    {
        // The extended protocol's parse step takes one statement: the server refuses more.
        {
            Result prepared(PQprepare(m_conn, kStatement, sql.constData(), 0, nullptr));
            if (PQresultStatus(prepared.r) != PGRES_COMMAND_OK) {
                // Syntax errors carry the place in the text where they were found; the refusal of a
                // second statement has none.
                const char* state = PQresultErrorField(prepared.r, PG_DIAG_SQLSTATE);
                const char* where = PQresultErrorField(prepared.r, PG_DIAG_STATEMENT_POSITION);
                if (state && std::strcmp(state, "42601") == 0 && !where)
                    return refused(kMoreThanOne);
                if (const std::optional<Outcome> stop = bound(prepared.r))
                    return {stop->kind, stop->message, false};
                return failed(message(prepared.r), false);
            }
        }
        {
            Result described(PQdescribePrepared(m_conn, kStatement));
            if (PQresultStatus(described.r) != PGRES_COMMAND_OK)
                return failed(message(described.r), false);
            if (PQnfields(described.r) == 0)
                return refused(kNotOnlyReading);
        }
        if (const std::optional<Outcome> refusal = checkPlan(sql))
            return *refusal;

        if (!PQsendQueryPrepared(m_conn, kStatement, 0, nullptr, nullptr, nullptr, 0))
            return failed(message(nullptr), false);
        // Row by row: the bounds apply while rows arrive, not after libpq has read them all.
        PQsetSingleRowMode(m_conn);
        Budget budget(limits());
        std::optional<Outcome> out;
        std::vector<Field> fields;
        std::vector<Value> values;
        std::vector<unsigned char*> unescaped;
        bool begun = false;
        while (PGresult* next = PQgetResult(m_conn)) {
            Result res(next);
            if (out)
                continue; // what is left after a stop: read and dropped
            const ExecStatusType status = PQresultStatus(res.r);
            if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) {
                const std::optional<Outcome> stop = bound(res.r);
                out = stop ? *stop : failed(message(res.r), true);
                continue;
            }
            if (!begun) {
                begun = true;
                const int columns = PQnfields(res.r);
                fields.reserve(size_t(columns));
                for (int i = 0; i < columns; ++i)
                    fields.push_back(pgField(PQfname(res.r, i), PQftype(res.r, i)));
                values.resize(fields.size());
                sink.begin(fields);
            }
            for (int r = 0; r < PQntuples(res.r); ++r) {
                readRow(res.r, r, fields, values, unescaped);
                const QString passed = budget.take(values);
                if (passed.isEmpty())
                    sink.row(values);
                for (unsigned char* b : unescaped)
                    PQfreemem(b);
                unescaped.clear();
                if (!passed.isEmpty()) {
                    out = stopped(passed);
                    cancel();
                    break;
                }
            }
        }
        return out.value_or(Outcome{Outcome::Done, QString(), true});
    }

    static void readRow(const PGresult* res, int r, const std::vector<Field>& fields,
                        std::vector<Value>& values, std::vector<unsigned char*>& unescaped)
    {
        for (size_t i = 0; i < fields.size(); ++i) {
            Value& v = values[i];
            v = Value();
            if (PQgetisnull(res, r, int(i)))
                continue;
            v.null = false;
            const char* text = PQgetvalue(res, r, int(i));
            const size_t length = size_t(PQgetlength(res, r, int(i)));
            const Field& f = fields[i];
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
    }

    // Asks the server to stop the running statement (its remaining rows are then read and dropped).
    void cancel()
    {
        if (PGcancel* c = PQgetCancel(m_conn)) {
            char error[256];
            PQcancel(c, error, int(sizeof error));
            PQfreeCancel(c);
        }
    }

    // The bound a failure passed, if it was one: the statement's time, or its temporary space.
    std::optional<Outcome> bound(const PGresult* r) const
    {
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        if (!state)
            return std::nullopt;
        if (std::strcmp(state, "57014") == 0) // query_canceled: here, only by statement_timeout
            return stopped(tooLong(m_bounds.seconds));
        if (std::strcmp(state, "53400") == 0 && m_tempBounded) // configuration_limit_exceeded
            return stopped(tooMuchTemporarySpace(m_bounds.tempBytes));
        return std::nullopt;
    }

    // Functions that act outside the statement: on other sessions (signals), on the server's log and
    // write-ahead log, on locks that outlive a statement, on the server's files and settings, on other
    // servers. Names, or the beginnings of names, as the server's catalogue spells them.
    static bool actsOutside(const QString& function)
    {
        static const QStringList exact{
            QStringLiteral("pg_terminate_backend"),
            QStringLiteral("pg_cancel_backend"),
            QStringLiteral("pg_reload_conf"),
            QStringLiteral("pg_rotate_logfile"),
            QStringLiteral("pg_log_backend_memory_contexts"),
            QStringLiteral("pg_logical_emit_message"),
            QStringLiteral("pg_notify"),
            QStringLiteral("pg_switch_wal"),
            QStringLiteral("pg_promote"),
            QStringLiteral("pg_stat_file"),
            QStringLiteral("pg_read_file"),
            QStringLiteral("pg_read_binary_file"),
            QStringLiteral("pg_export_snapshot"),
            QStringLiteral("pg_import_system_collations"),
            QStringLiteral("set_config"),
            QStringLiteral("txid_current"),
            QStringLiteral("pg_current_xact_id"),
            QStringLiteral("nextval"),
            QStringLiteral("setval"),
        };
        static const QStringList prefixes{
            QStringLiteral("pg_advisory_"),
            QStringLiteral("pg_try_advisory_"),
            QStringLiteral("pg_create_"),
            QStringLiteral("pg_drop_replication_slot"),
            QStringLiteral("pg_replication_"),
            QStringLiteral("pg_logical_slot_"),
            QStringLiteral("pg_copy_"),
            QStringLiteral("pg_stat_reset"),
            QStringLiteral("pg_ls_"),
            QStringLiteral("pg_file_"),
            QStringLiteral("pg_wal_replay_"),
            QStringLiteral("pg_backup_"),
            QStringLiteral("pg_start_backup"),
            QStringLiteral("pg_stop_backup"),
            QStringLiteral("lo_"),
            QStringLiteral("dblink"),
        };
        if (exact.contains(function))
            return true;
        for (const QString& p : prefixes) {
            if (function.startsWith(p))
                return true;
        }
        return false;
    }

    // Every name written before "(" in the texts of a plan: the functions it calls, as the server
    // writes them back (its own reading of the statement, views and inlined functions expanded).
    static void calls(const QJsonValue& v, QSet<QString>& out)
    {
        if (v.isArray()) {
            for (const QJsonValue& e : v.toArray())
                calls(e, out);
        } else if (v.isObject()) {
            const QJsonObject o = v.toObject();
            for (auto it = o.begin(); it != o.end(); ++it)
                calls(it.value(), out);
        } else if (v.isString()) {
            const QString text = v.toString();
            for (qsizetype open = text.indexOf(u'('); open >= 0; open = text.indexOf(u'(', open + 1)) {
                qsizetype begin = open;
                while (begin > 0 && (text[begin - 1].isLetterOrNumber() || text[begin - 1] == u'_' ||
                                     text[begin - 1] == u'$'))
                    --begin;
                if (begin < open)
                    out.insert(text.mid(begin, open - begin).toLower());
            }
        }
    }

    // The server's plan of the statement (not run): a text that is no query has none, and one that
    // calls a function acting outside the statement is refused.
    std::optional<Outcome> checkPlan(const QByteArray& sql)
    {
        const QByteArray explain = "EXPLAIN (VERBOSE, COSTS OFF, FORMAT JSON) " + sql;
        Result plan(PQexecParams(m_conn, explain.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0));
        if (PQresultStatus(plan.r) != PGRES_TUPLES_OK) {
            const char* state = PQresultErrorField(plan.r, PG_DIAG_SQLSTATE);
            if (state && std::strcmp(state, "42601") == 0)
                return refused(kNotAQuery);
            if (const std::optional<Outcome> stop = bound(plan.r))
                return Outcome{stop->kind, stop->message, false};
            return failed(message(plan.r), false);
        }
        QByteArray json;
        for (int r = 0; r < PQntuples(plan.r); ++r)
            json += QByteArray(PQgetvalue(plan.r, r, 0), PQgetlength(plan.r, r, 0));
        QSet<QString> called;
        calls(QJsonDocument::fromJson(json).array(), called);
        QStringList outside;
        for (const QString& f : std::as_const(called)) {
            if (actsOutside(f))
                outside << f;
        }
        if (outside.isEmpty())
            return std::nullopt;
        outside.sort();
        return refused(callsOutside(outside.join(QStringLiteral(", "))));
    }

    PGconn* m_conn;
    Limits m_bounds = limits();
    bool m_tempBounded = false;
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
                out = runStatement(stmt, sql, sink);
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
        Budget budget(m_bounds);
        qsizetype bytes = 0;
        for (;;) {
            const int rc = mysql_stmt_fetch(stmt);
            if (rc == MYSQL_NO_DATA)
                break;
            if (rc == 1)
                return failure(stmt, true);
            bool rebind = false;
            // Counted before a long value is fetched whole.
            bytes = 0;
            for (const Column& c : cols)
                bytes += c.isNull ? 0 : qsizetype(c.length);
            if (m_bounds.bytes >= 0 && bytes > m_bounds.bytes)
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
    bool m_dropped = false;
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
