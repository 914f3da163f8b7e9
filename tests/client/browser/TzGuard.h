#pragma once

// Sets the process's local time zone (TZ) for a scope and puts the old one back.

#include <QByteArray>
#include <QtGlobal>
#include <cstdlib>
#include <ctime>

class TzGuard {
public:
    explicit TzGuard(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TzGuard()
    {
        if (m_had)
            ::setenv("TZ", m_old.constData(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TzGuard(const TzGuard&) = delete;
    TzGuard& operator=(const TzGuard&) = delete;

private:
    bool m_had = false;
    QByteArray m_old;
};

// Seconds since 1970 of a local date and time in the zone TZ names now.
inline qint64 localSeconds(int year, int month, int day, int hour, int minute)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return qint64(std::mktime(&tm));
}
