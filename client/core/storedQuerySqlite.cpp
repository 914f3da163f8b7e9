#include "client/core/NumberText.h"
#include "client/core/storedQuery.h"
#include "client/core/storedQueryEngine.h"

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
#include <limits>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <thread>

namespace qxstored {

namespace {

using namespace detail;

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
        Budget budget(bounds, sink);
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
                // A conversion not read here (%r, %p, %n, one of a later SQLite): its length is not
                // known, so it counts as unbounded and the call is stopped, never left to give NULL.
                return std::numeric_limits<qint64>::max();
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

} // namespace

std::unique_ptr<ReadConnection> detail::openSqlite(const QVariantMap& settings, QString& error)
{
    return SqliteConnection::open(settings, error);
}

} // namespace qxstored
