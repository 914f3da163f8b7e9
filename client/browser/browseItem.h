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

// A column's rows: the library's compact result form (one key list, a table of texts), shared and never
// changed once handed to an item.
using RowsPtr = std::shared_ptr<const QxTable>;
// Rows as dictionaries: the property pane's lists.
using RowListPtr = std::shared_ptr<const QxRows>;

// The rows of a column made from dictionaries (the keys of all rows; a key a row lacks reads empty).
RowsPtr makeRows(const QxRows& rows);

// One row: a row of a column's table (keeping the whole table alive) or a dictionary of its own. Two
// references to the same row of the same table compare equal ("the same row"); null when there is none.
// `*row` is the row's dictionary, made once when the reference is made.
class RowPtr {
public:
    RowPtr() = default;
    RowPtr(std::nullptr_t) {}
    RowPtr(std::shared_ptr<const QxRow> row) : m_row(std::move(row)) {}
    RowPtr(RowsPtr rows, qsizetype index);

    explicit operator bool() const { return bool(m_row); }
    const QxRow& operator*() const { return *m_row; }
    const QxRow* operator->() const { return m_row.get(); }
    const QxRow* get() const { return m_row.get(); }
    // The table the row belongs to and its index there; null and -1 for a dictionary of its own.
    const RowsPtr& rows() const { return m_rows; }
    qsizetype index() const { return m_index; }

    friend bool operator==(const RowPtr& a, const RowPtr& b)
    {
        if (a.m_rows || b.m_rows)
            return a.m_rows == b.m_rows && a.m_index == b.m_index;
        return a.m_row == b.m_row;
    }
    friend bool operator!=(const RowPtr& a, const RowPtr& b) { return !(a == b); }
    friend bool operator==(const RowPtr& a, std::nullptr_t) { return !a.m_row; }
    friend bool operator!=(const RowPtr& a, std::nullptr_t) { return bool(a.m_row); }

private:
    std::shared_ptr<const QxRow> m_row;
    RowsPtr m_rows;
    qsizetype m_index = -1;
};

// The row at `index` of `rows` (two calls for one row compare equal), or null when there is no such row.
RowPtr rowAt(const RowsPtr& rows, qint64 index);

// A row's text under `key`, or none when the row has no such key.
std::optional<QString> rowValue(const QxRow& row, const QString& key);

// A text that is wholly the decimal text of an integer (an optional "-", then digits, nothing else), as
// its value; none for any other text and for values beyond 64 bits. IDs read from rows go into
// statements only through this.
std::optional<qint64> wholeInteger(QStringView text);
// The row's entry under `key` read by wholeInteger(); none when it is missing or not such a text.
std::optional<qint64> rowInteger(const QxRow& row, const QString& key);
// The same for a row of a table (a column's key index, -1 for none).
inline std::optional<qint64> rowInteger(const QxTable& rows, qsizetype row, int column)
{
    if (column < 0)
        return std::nullopt;
    return wholeInteger(rows.text(row, column));
}

// The text a browser cell shows for a row: "Display", else "Name", else "name"; null when none is there.
QString rowDisplayText(const QxRow& row);
// The column of a table that rowDisplayText() reads, or -1.
int displayColumn(const QxTable& rows);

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
    qsizetype rowCount() const { return columnData ? columnData->rowCount() : 0; }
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
