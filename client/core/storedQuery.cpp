/*
 * Keeps the process-wide bounds and the wording and outcome builders that the engines draw on,
 * turns database date-time texts into Unix seconds, and picks the engine that opens a connection.
 * The bounds sit behind one mutex and are handed out as copies, so a caller's copy stays as it was
 * when setLimits() replaces them. ReadConnection::open() runs the client library's start before it
 * goes to an engine's factory, which either returns a connection or fills the error text.
 */
#include "client/core/storedQuery.h"

#include "client/core/storedQueryEngine.h"

#include <ctime>
#include <mutex>
#include <mysql.h>

// What the engines share; each engine's rules stand in a file of its own (storedQuerySqlite.cpp,
// storedQueryPgsql.cpp, storedQueryMysql.cpp).

namespace qxstored {

namespace {

std::mutex g_limitsLock;
Limits g_limits;

} // namespace

namespace detail {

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

// The number is the bound, not a count of rows seen: with a bound of 100000, Budget::take()
// returns this text at row 100001.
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

// A missing key and an empty value both come back as an empty array, so callers cannot tell them
// apart; numbers become their decimal text.
QByteArray setting(const QVariantMap& s, const char* key)
{
    return s.value(QLatin1String(key)).toString().toUtf8();
}

} // namespace detail

namespace {

// Reads exactly `count` digits and moves p past them. On a non-digit or the end it returns -1,
// which no digits can produce, and leaves p at the offending place.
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
        // struct tm counts years from 1900 and months from 0: 2024-03-05 is stored as 124, 2, 5.
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        date = true;
        if (p != end && (*p == ' ' || *p == 'T'))
            ++p;
    }
    qint64 offset = 0;
    // The length test comes first, so that p[2] and p[5] stay inside the text.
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
        // Fractions are dropped, not rounded: 12:00:00.9 counts as 12:00:00.
        if (p != end && *p == '.') {
            ++p;
            while (p != end && *p >= '0' && *p <= '9')
                ++p;
        }
        // An offset is taken off the result: 12:00:00+02 gives 10:00:00 UTC. The colon is
        // optional, so +0530 and +05:30 both give 19800 seconds.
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
    // A time alone counts from midnight, so 01:02:03 gives 3723.
    if (!date)
        return qint64(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec - offset;
    // timegm() reads the fields as UTC; mktime() would apply the machine's time zone.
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
    // mysql_library_init() is not thread-safe; call_once makes concurrent callers wait until the
    // first has finished it.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::unique_ptr<ReadConnection> ReadConnection::open(Engine engine, const QVariantMap& settings,
                                                     QString& error)
{
    initialize();
    switch (engine) {
    case Engine::SQLite:
        return detail::openSqlite(settings, error);
    case Engine::PgSQL:
        return detail::openPgsql(settings, error);
    case Engine::MySQL:
        return detail::openMysql(settings, error);
    }
    return nullptr;
}

} // namespace qxstored
