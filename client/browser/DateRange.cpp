#include "client/browser/DateRange.h"

#include "client/core/NumberText.h"

#include <QStringList>
#include <algorithm>
#include <climits>
#include <ctime>
#include <optional>

namespace {

// Beyond this no field can name a date that mktime can hold; clamping here keeps the arithmetic below
// within 64 bits.
constexpr qint64 kFieldLimit = qint64(1) << 40;

qint64 field(const QString& part)
{
    return std::clamp<qint64>(qx::intValueOf(part), -kFieldLimit, kFieldLimit);
}

qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Local time of year-month-day h:m:s (month 0-11 after carrying whole years; day rolled over by mktime),
// or none when the calendar cannot hold it.
std::optional<qint64> localTime(qint64 year, qint64 month0, qint64 day, int h, int m, int s)
{
    year += floorDiv(month0, 12);
    month0 -= floorDiv(month0, 12) * 12;
    const qint64 tmYear = year - 1900;
    if (tmYear < INT_MIN || tmYear > INT_MAX || day < INT_MIN || day > INT_MAX)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = int(tmYear);
    tm.tm_mon = int(month0);
    tm.tm_mday = int(day);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    tm.tm_wday = -1; // mktime sets it on success; -1 is also a valid result time
    const std::time_t t = std::mktime(&tm);
    if (tm.tm_wday < 0)
        return std::nullopt;
    return qint64(t);
}

} // namespace

DateRange dateRangeFromText(const QString& text)
{
    if (text.isNull())
        return {0, qint64(std::time(nullptr))};
    const QStringList parts = text.split(u'-');
    const qint64 year = field(parts.value(0));
    std::optional<qint64> start, end;
    if (parts.size() >= 3) {
        const qint64 month0 = field(parts[1]) - 1, day = field(parts[2]);
        start = localTime(year, month0, day, 0, 0, 0);
        end = localTime(year, month0, day, 23, 59, 59);
    } else if (parts.size() == 2) {
        const qint64 month0 = field(parts[1]) - 1;
        start = localTime(year, month0, 1, 0, 0, 0);
        const std::optional<qint64> next = localTime(year, month0 + 1, 1, 0, 0, 0);
        if (next)
            end = *next - 1;
    } else {
        start = localTime(year, 0, 1, 0, 0, 0);
        const std::optional<qint64> next = localTime(year + 1, 0, 1, 0, 0, 0);
        if (next)
            end = *next - 1;
    }
    if (!start || !end)
        return kNoDateRange;
    // A zone whose clock jumps over the end of a day could put it before the start; the range is then
    // that one moment.
    return {*start, std::max(*start, *end)};
}

void getDateRangeFrom(qint64* from, qint64* to, const QString& text)
{
    if (!from || !to)
        return;
    const DateRange r = dateRangeFromText(text);
    *from = r.start;
    *to = r.end;
}

QString localDateText(qint64 secondsSince1970)
{
    const std::time_t t = std::time_t(secondsSince1970);
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return {};
    return localDateText(tm);
}

QString localDateText(const std::tm& tm)
{
    // Four-digit years, as the calendar gives them, are written here: strftime reads the locale each
    // time, and a date list writes thousands of dates. It writes the rest.
    const long year = long(tm.tm_year) + 1900;
    if (year >= 1000 && year <= 9999 && tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_mday >= 1 && tm.tm_mday <= 31) {
        const int month = tm.tm_mon + 1;
        const char16_t text[10] = {char16_t(u'0' + year / 1000),       char16_t(u'0' + year / 100 % 10),
                                   char16_t(u'0' + year / 10 % 10),    char16_t(u'0' + year % 10),
                                   u'-',                               char16_t(u'0' + month / 10),
                                   char16_t(u'0' + month % 10),        u'-',
                                   char16_t(u'0' + tm.tm_mday / 10),   char16_t(u'0' + tm.tm_mday % 10)};
        return QString(reinterpret_cast<const QChar*>(text), 10);
    }
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    if (n == 0)
        return {};
    return QString::fromLatin1(buffer, qsizetype(n));
}
