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

} // namespace

void prefixDuration(QxTable& rows)
{
    const int dur = rows.column(u"ItemDur");
    if (dur < 0)
        return;
    const int display = rows.addColumn(kDisplay);
    TimeFormatConverter converter;
    // Durations repeat across a list (and a list by duration has them side by side): each one's text is
    // written once.
    QHash<quint32, QString> texts;
    for (qsizetype r = 0; r < rows.rowCount(); ++r) {
        const float seconds = qx::floatValueOf(rows.text(r, dur));
        quint32 bits = 0;
        std::memcpy(&bits, &seconds, sizeof bits);
        auto text = texts.constFind(bits);
        if (text == texts.cend()) {
            converter.setSeconds(seconds);
            text = texts.insert(bits, converter.getTimeString(false) + QStringLiteral("--"));
        }
        QString& cell = rows.cell(r, display);
        cell.prepend(*text);
    }
}

void prefixTrack(QxTable& rows)
{
    const int track = rows.column(u"Track");
    const int display = rows.addColumn(kDisplay);
    const QString none = QStringLiteral("0--");
    for (qsizetype r = 0; r < rows.rowCount(); ++r) {
        const QString& text = rows.text(r, track);
        QString& cell = rows.cell(r, display);
        cell.prepend(text.isEmpty() ? none : text + QStringLiteral("--"));
    }
}

void postfixCount(QxTable& rows)
{
    const int count = rows.column(u"rowCount");
    if (count < 0)
        return;
    const int display = rows.addColumn(kDisplay);
    for (qsizetype r = 0; r < rows.rowCount(); ++r) {
        const QString& text = rows.text(r, count);
        if (text.isEmpty())
            continue;
        QString& cell = rows.cell(r, display);
        cell += QStringLiteral(" (") + text + u')';
    }
}

void displayAddedDate(QxTable& rows)
{
    const int added = rows.column(u"Added");
    const int display = rows.addColumn(kDisplay);
    tzset(); // the zone as it is now, once for all rows
    // The local day of the last row, as [start, end) in seconds: rows come by add time, so most rows fall
    // in the day before them and need no calendar work of their own.
    qint64 dayStart = 1, dayEnd = 0;
    QString dayText;
    for (qsizetype r = 0; r < rows.rowCount(); ++r) {
        const QString& addedText = rows.text(r, added);
        const std::optional<qint64> time = wholeInteger(addedText);
        if (time && *time >= dayStart && *time < dayEnd) {
            rows.cell(r, display) = dayText;
            continue;
        }
        const QString date = time ? localDateText(*time) : QString();
        rows.cell(r, display) = date.isNull() ? addedText : date;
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
