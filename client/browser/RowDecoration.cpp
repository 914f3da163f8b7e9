#include "client/browser/RowDecoration.h"

#include "client/browser/DateRange.h"
#include "client/browser/browseItem.h"
#include "client/core/NumberText.h"
#include "client/core/TimeFormatConverter.h"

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
    for (QxRow& row : rows) {
        const auto dur = row.constFind(key);
        if (dur == row.cend())
            continue;
        converter.setSeconds(qx::floatValueOf(dur->toString()));
        row.insert(kDisplay, converter.getTimeString(false) + QStringLiteral("--") + display(row));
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
    for (QxRow& row : rows) {
        const QString added = row.value(key).toString();
        const std::optional<qint64> time = wholeInteger(added);
        const QString date = time ? localDateText(*time) : QString();
        row.insert(kDisplay, date.isNull() ? added : date);
    }
}
