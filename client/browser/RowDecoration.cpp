#include "client/browser/RowDecoration.h"

#include "client/browser/DateRange.h"
#include "client/browser/browseItem.h"
#include "client/core/NumberText.h"
#include "client/core/TimeFormatConverter.h"

#include <QHash>
#include <cstring>
#include <ctime>

namespace {

const QString kDisplay = QStringLiteral("Display");

QString display(const QxRow& row)
{
    return row.value(kDisplay).toString();
}

} // namespace

void prefixDuration(QxRows& rows)
{
    const QString key = QStringLiteral("ItemDur");
    TimeFormatConverter converter;
    // Durations repeat across a list (and a list by duration has them side by side): each one's text is
    // written once.
    QHash<quint32, QString> texts;
    for (QxRow& row : rows) {
        const auto dur = row.constFind(key);
        if (dur == row.cend())
            continue;
        const float seconds = qx::floatValueOf(dur->toString());
        quint32 bits = 0;
        std::memcpy(&bits, &seconds, sizeof bits);
        auto text = texts.constFind(bits);
        if (text == texts.cend()) {
            converter.setSeconds(seconds);
            text = texts.insert(bits, converter.getTimeString(false) + QStringLiteral("--"));
        }
        row.insert(kDisplay, *text + display(row));
    }
}

void prefixTrack(QxRows& rows)
{
    const QString key = QStringLiteral("Track");
    for (QxRow& row : rows) {
        const auto track = row.constFind(key);
        const QString text = track == row.cend() ? QStringLiteral("0") : track->toString();
        row.insert(kDisplay, text + QStringLiteral("--") + display(row));
    }
}

void postfixCount(QxRows& rows)
{
    const QString key = QStringLiteral("rowCount");
    for (QxRow& row : rows) {
        const auto count = row.constFind(key);
        if (count == row.cend())
            continue;
        row.insert(kDisplay, display(row) + QStringLiteral(" (") + count->toString() + u')');
    }
}

void displayAddedDate(QxRows& rows)
{
    const QString key = QStringLiteral("Added");
    tzset(); // the zone as it is now, once for all rows
    // The local day of the last row, as [start, end) in seconds: rows come by add time, so most rows fall
    // in the day before them and need no calendar work of their own.
    qint64 dayStart = 1, dayEnd = 0;
    QString dayText;
    for (QxRow& row : rows) {
        const QString added = row.value(key).toString();
        const std::optional<qint64> time = wholeInteger(added);
        if (time && *time >= dayStart && *time < dayEnd) {
            row.insert(kDisplay, dayText);
            continue;
        }
        const QString date = time ? localDateText(*time) : QString();
        row.insert(kDisplay, date.isNull() ? added : date);
        dayStart = 1;
        dayEnd = 0;
        const std::time_t t = time ? std::time_t(*time) : 0;
        std::tm tm{};
        if (date.isNull() || !localtime_r(&t, &tm))
            continue;
        std::tm start = tm;
        start.tm_hour = start.tm_min = start.tm_sec = 0;
        start.tm_isdst = -1;
        std::tm end = start;
        end.tm_mday += 1;
        const std::time_t s = std::mktime(&start), e = std::mktime(&end);
        // Only a day that holds this time and nothing of another date is kept.
        if (s != std::time_t(-1) && e != std::time_t(-1) && qint64(s) <= *time && *time < qint64(e)) {
            dayStart = qint64(s);
            dayEnd = qint64(e);
            dayText = date;
        }
    }
}
