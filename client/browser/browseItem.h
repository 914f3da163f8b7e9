#pragma once

// One browser column, or one selection in a column.
//
// The same class plays four parts: the column item (an entry of the browser's column list: its type, its
// rows, the row selected in it, the like text it was filled with), the selection item (a copy of the
// clicked column's item whose row and parent name the clicked row), the refresh item (a copy carrying a
// new like text) and the select request (a column and a row to select).
//
// Rows are shared, never copied: a copy of an item holds the very same rows object, and that identity
// ("the same rows") is what the redisplay after a history step compares. Rows are immutable once they
// are handed to an item, so any thread may read them without a lock.

#include "client/core/database.h"

#include <QString>
#include <memory>
#include <optional>
#include <vector>

using RowsPtr = std::shared_ptr<const QxRows>;
using RowPtr = std::shared_ptr<const QxRow>;

// The row at `index` of `rows`, sharing the ownership of the rows object (so two calls for one row give
// the same pointer), or null when there is no such row.
RowPtr rowAt(const RowsPtr& rows, qint64 index);

// A row's text under `key`, or none when the row has no such key.
std::optional<QString> rowValue(const QxRow& row, const QString& key);

// A text that is wholly the decimal text of an integer (an optional "-", then digits, nothing else), as
// its value; none for any other text and for values beyond 64 bits. IDs read from rows go into
// statements only through this.
std::optional<qint64> wholeInteger(QStringView text);
// The row's entry under `key` read by wholeInteger(); none when it is missing or not such a text.
std::optional<qint64> rowInteger(const QxRow& row, const QString& key);

// The text a browser cell shows for a row: "Display", else "Name", else "name"; null when none is there.
QString rowDisplayText(const QxRow& row);

class browseItem {
public:
    browseItem() = default;
    // The copy takes over every field; the rows, the texts and the parent row are shared.
    browseItem(const browseItem&) = default;
    browseItem& operator=(const browseItem&) = default;

    quint32 getType() const { return searchType; }
    void setType(quint32 type) { searchType = type; }
    qint32 getColumn() const { return column; }
    void setColumn(qint32 c) { column = c; }
    // The selected row; -1 for none.
    qint32 getRowSel() const { return sel; }
    void setRowSel(qint32 row) { sel = row; }
    const RowsPtr& getData() const { return columnData; }
    // New rows drop the width measured for the old ones.
    void setData(RowsPtr rows)
    {
        if (rows != columnData)
            contentWidth = -1.0;
        columnData = std::move(rows);
    }
    const QString& getLikeStr() const { return likeStr; }
    void setLikeStr(const QString& text) { likeStr = text; }
    // The auto-select key and value: select, in the next column, the first row whose entry under the key
    // equals the value. An empty key means none.
    const QString& getSelKey() const { return selKey; }
    void setSelKey(const QString& key) { selKey = key; }
    const QString& getSelValue() const { return selVal; }
    void setSelValue(const QString& value) { selVal = value; }
    // On a selection item the selected row; on a column item the row it was built from.
    const RowPtr& getParent() const { return parent; }
    void setParent(RowPtr row) { parent = std::move(row); }
    bool getLeaf() const { return leafState; }
    void setLeaf(bool leaf) { leafState = leaf; }
    bool getLikeEnable() const { return likeEnable; }
    void setLikeEnable(bool enable) { likeEnable = enable; }

    // The width the rows' texts want on screen, measured off the main thread once the rows are set; -1
    // while not measured. Copies carry it with the rows.
    double getContentWidth() const { return contentWidth; }
    void setContentWidth(double width) { contentWidth = width; }

    // Convenience for readers of the rows.
    qsizetype rowCount() const { return columnData ? columnData->size() : 0; }
    // The row at the selected row, or null.
    RowPtr selectedRow() const { return rowAt(columnData, sel); }

private:
    quint32 searchType = 0;
    qint32 column = 0;
    qint32 sel = -1;
    RowsPtr columnData;
    QString likeStr{QLatin1String("")};
    QString selKey{QLatin1String("")};
    QString selVal{QLatin1String("")};
    RowPtr parent;
    bool leafState = false;
    bool likeEnable = false;
    double contentWidth = -1.0;
};

using browseItemPtr = std::shared_ptr<browseItem>;
// A new item holding the same fields as `source` (rows and parent shared).
inline browseItemPtr copyItem(const browseItem& source)
{
    return std::make_shared<browseItem>(source);
}

// The browser's column list: index = browser column. Column items are shared between the live list and
// the history's snapshots.
using ColumnList = std::vector<browseItemPtr>;
using ColumnListPtr = std::shared_ptr<ColumnList>;
