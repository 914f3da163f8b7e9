#include "client/browser/RowDecoration.h"

#include "client/browser/DateRange.h"
#include "client/browser/browseItem.h"
#include "client/core/NumberText.h"
#include "client/core/TimeFormatConverter.h"

#include <QHash>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>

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
    // The local days met so far, by their first second: each as [start, end) and its text. A library's add
    // times fall on a few thousand days, in whatever order the rows come, so the calendar is asked once
    // per day and every other row finds its day by a search.
    struct Day {
        qint64 end;
        QString text;
    };
    std::map<qint64, Day> days;
    const Day* last = nullptr; // the day of the row before: rows by add time need no search
    qint64 lastStart = 1;
    for (qsizetype r = 0; r < rows.rowCount(); ++r) {
        const QString& addedText = rows.text(r, added);
        const std::optional<qint64> time = wholeInteger(addedText);
        if (time && last && *time >= lastStart && *time < last->end) {
            rows.cell(r, display) = last->text;
            continue;
        }
        if (time) {
            auto it = days.upper_bound(*time);
            if (it != days.begin() && *time < std::prev(it)->second.end) {
                --it;
                lastStart = it->first;
                last = &it->second;
                rows.cell(r, display) = last->text;
                continue;
            }
        }
        const QString date = time ? localDateText(*time) : QString();
        rows.cell(r, display) = date.isNull() ? addedText : date;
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
            auto [it, inserted] = days.try_emplace(qint64(s), Day{qint64(e), date});
            if (inserted) {
                lastStart = it->first;
                last = &it->second;
            }
        }
    }
}
