#pragma once

// The browser's column fills and their dispatch: what a click on a row, or a new search text, opens or
// refills. Each fill builds a new column item from the clicked column's item (a copy, so that the like
// text, the auto-select key and value and the parent row travel on), gives it its type, flags and rows,
// and returns it; null means no new column. A fill that queries makes its own QxLibrary, so two workers
// may fill at the same time; the filler keeps no state between calls and never changes the item it is
// given. Fills run on worker threads, never on the main thread.
//
// Built here: the root column, the root lists, the title, playlist, task, tag, input and custom-query
// columns (types 0 to 20), and the sub-trees of one artist, album, category or add time (21 to 80): their
// count columns, choosers, lists and item lists. A sub-tree column reads the IDs (and the add time) it
// narrows to from the clicked row as whole integers; a row without them (a count row whose query failed)
// opens no column.

#include "client/browser/browseItem.h"

#include <functional>
#include <memory>

class ColumnSource;

class ColumnFiller {
public:
    explicit ColumnFiller(ColumnSource& source) : m_source(source) {}

    // Sees every statement before it is sent, on the thread that fills (the root sends its counts side by
    // side after showing them all, in order). Set before the filler is used.
    using StatementObserver = std::function<void(const QxSql&)>;
    void setStatementObserver(StatementObserver observer) { m_observer = std::move(observer); }

    // The column that a click on the item's selected row opens (the item's parent is that row), or null:
    // for a leaf type the caller shows the row's properties instead; 44, 72, a type above 80 and a row
    // the type names nothing for open nothing.
    browseItemPtr selectColumnData(const browseItem& item);
    // The item's own column for its new like text: refilled (count columns and the custom column), the
    // item itself (kept: its rows stay, the text reaches the next column), or null.
    browseItemPtr refreshColumnData(const browseItemPtr& item);
    // The fill of one type, or null for a type without one.
    browseItemPtr fillColumnType(quint32 type, const browseItem& item);

    // The window title: "Library Browser", with " (" + this studio's location + ")" when the library
    // names it.
    QString locationTitle();

    browseItemPtr fillColumnTypeRoot(const browseItem& item);
    browseItemPtr fillColumnTypeRoot_Named(const browseItem& item, quint32 type);   // Artist, Album, Category
    browseItemPtr fillColumnTypeRoot_Chooser(const browseItem& item, quint32 type); // Title, Playlist, Task
    browseItemPtr fillColumnTypeRoot_Added(const browseItem& item);
    browseItemPtr fillColumnTypeRoot_Tag(const browseItem& item);
    browseItemPtr fillColumnTypeRoot_Input(const browseItem& item);
    browseItemPtr fillColumnTypeRoot_Custom(const browseItem& item);
    browseItemPtr fillColumnTypeCustom_Root(const browseItem& item);
    browseItemPtr fillColumnTypeTocItems(const browseItem& item, quint32 type); // Title_Name .. Task_Time
    browseItemPtr fillColumnTypeTag_Root(const browseItem& item);
    browseItemPtr fillColumnTypeTag_Items(const browseItem& item, quint32 type); // Tag_Name, Tag_Time
    // The sub-trees (21 to 80), by the shape of the column.
    browseItemPtr fillColumnTypeScopeCounts(const browseItem& item, quint32 type);  // 21, 34, 50, 63
    browseItemPtr fillColumnTypeScopeChooser(const browseItem& item, quint32 type); // 22, 26, 31, 35, ...
    browseItemPtr fillColumnTypeScopeList(const browseItem& item, quint32 type);    // 25, 30, 39, 45, ...
    browseItemPtr fillColumnTypeScopeItems(const browseItem& item, quint32 type);   // the leaves

private:
    std::unique_ptr<QxLibrary> openLibrary();
    std::optional<QxTable> run(QxLibrary& library, const QxSql& sql);
    std::optional<QxTable> runStored(QxLibrary& library, const QString& storedText, const QString& name);
    // The new column's item: a copy of `given` with the type and the table's flags.
    static browseItemPtr newColumn(const browseItem& given, quint32 type);
    // One query, the rows decorated as the table says (`finish` first, when given); null when the query
    // failed or there are no settings.
    browseItemPtr queryColumn(const browseItem& given, quint32 type, const QxSql& sql,
                              const std::function<void(QxTable&)>& finish = {});
    // A chooser's rows: "By Name", "By Duration" (or "By Track" first), each with the context keys.
    static browseItemPtr chooser(const browseItem& given, quint32 type, const QxRow& context,
                                 const QStringList& contextKeys);

    ColumnSource& m_source;
    StatementObserver m_observer;
};
