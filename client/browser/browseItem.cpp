/*
 * Builds shared column tables and hands out references to their rows, then reads display texts and
 * integers back from them. A row reference copies its row into a dictionary and also holds the
 * table, so lookups by key work on the dictionary while identity rests on table and index. Integer
 * entries pass through one strict parser, which gives none rather than a partial or wrapped value.
 */
#include "client/browser/browseItem.h"

#include <limits>

RowsPtr makeRows(const QxRows& rows)
{
    return std::make_shared<const QxTable>(QxTable::fromRows(rows));
}

RowPtr::RowPtr(RowsPtr rows, qsizetype index)
{
    if (!rows || index < 0 || index >= rows->rowCount())
        return;
    // The row must be read before the move below empties `rows`.
    m_row = std::make_shared<const QxRow>(rows->row(index));
    m_rows = std::move(rows);
    m_index = index;
}

RowPtr rowAt(const RowsPtr& rows, qint64 index)
{
    if (!rows || index < 0 || index >= rows->rowCount())
        return nullptr;
    return RowPtr(rows, qsizetype(index));
}

int displayColumn(const QxTable& rows)
{
    // Keep this key order equal to rowDisplayText()'s, or the column and the shown text disagree.
    for (const QStringView key : {u"Display", u"Name", u"name"}) {
        if (const int c = rows.column(key); c >= 0)
            return c;
    }
    return -1;
}

std::optional<QString> rowValue(const QxRow& row, const QString& key)
{
    const auto it = row.constFind(key);
    if (it == row.cend())
        return std::nullopt;
    return it->toString();
}

QString rowDisplayText(const QxRow& row)
{
    for (const QString& key : {QStringLiteral("Display"), QStringLiteral("Name"), QStringLiteral("name")}) {
        const auto it = row.constFind(key);
        if (it != row.cend())
            return it->toString();
    }
    return {};
}

std::optional<qint64> wholeInteger(QStringView text)
{
    qsizetype i = 0;
    const bool negative = !text.isEmpty() && text[0] == u'-';
    if (negative)
        i = 1;
    // Stops an empty text and a lone "-", which would otherwise read as 0.
    if (i >= text.size())
        return std::nullopt;
    if (text.size() - i <= 18) {
        // Too few digits to overflow: no range check (add times and IDs are read this way by the
        // hundred thousand).
        qint64 value = 0;
        const char16_t* p = text.utf16() + i;
        const char16_t* const end = text.utf16() + text.size();
        for (; p != end; ++p) {
            // A character below '0' wraps to a huge unsigned value, so one comparison rejects both
            // sides.
            const unsigned digit = unsigned(*p) - unsigned(u'0');
            if (digit > 9)
                return std::nullopt;
            value = value * 10 + qint64(digit);
        }
        return negative ? -value : value;
    }
    quint64 magnitude = 0;
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const quint64 digit = c - u'0';
        // Tested before multiplying, so magnitude never passes limit: after 922337203685477580 a
        // positive number may take 7 but not 8, a negative one also 8.
        if (magnitude > (limit - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // The minimum's magnitude doesn't fit qint64, so it can't be made by negation.
    if (negative)
        return magnitude == quint64(std::numeric_limits<qint64>::max()) + 1
                   ? std::numeric_limits<qint64>::min()
                   : -qint64(magnitude);
    return qint64(magnitude);
}

std::optional<qint64> rowInteger(const QxRow& row, const QString& key)
{
    const auto it = row.constFind(key);
    if (it == row.cend())
        return std::nullopt;
    return wholeInteger(it->toString());
}
