#pragma once

// Dates in the browser: a search text read as a range of add times, and an add time written as a date.
// Both work in the local time zone of the process (the C library's, as TZ sets it).

#include <QString>
#include <QtGlobal>
#include <ctime>

struct DateRange {
    qint64 start = 0; // seconds since 1970, inclusive
    qint64 end = 0;   // inclusive; never before start

    bool operator==(const DateRange&) const = default;
};

// The range that a date beyond the calendar gives: one second before 1970, when no library item was
// added.
constexpr DateRange kNoDateRange{-1, -1};

// The range of add times that a search text names, in local time:
//   "2005"        2005-01-01 00:00:00 to 2005-12-31 23:59:59
//   "2005-03"     the month: 2005-03-01 00:00:00 to 2005-03-31 23:59:59
//   "2005-03-07"  the day, 00:00:00 to 23:59:59 (parts after the third are ignored)
// Each part is read as a text field reads an integer (leading blanks, sign, digits; none gives 0), so a
// text with no leading digits names year 0, wholly before 1970. Fields out of range roll over as mktime
// rolls them (month 13 is January of the next year, day 0 the last day of the month before). A date the
// calendar cannot hold gives kNoDateRange. A null text gives 0 to now.
DateRange dateRangeFromText(const QString& text);

// The same as the two outputs the root and date lists read; nothing happens when either is null.
void getDateRangeFrom(qint64* from, qint64* to, const QString& text);

// The local date of an add time as "%Y-%m-%d", or a null text when the time is beyond the calendar.
QString localDateText(qint64 secondsSince1970);
// The same for a time already broken down by localtime_r: its date as "%Y-%m-%d", or a null text when
// the year cannot be written.
QString localDateText(const std::tm& local);
