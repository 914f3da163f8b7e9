#pragma once

// The property pane of the browser: what one clicked item of a leaf column is (its toc row, for a file its
// artist, album and file rows), the categories that hold it, and when it and its artist last played at this
// studio location. Qt Core only; the loads run on worker threads, each statement on its own connection.
//
// A property row has "Key" and "Value"; the "Artist" and "Album" rows also carry the library "ID". IDs enter
// the statements only as parsed numbers, names only as values.

#include "client/browser/browseItem.h"

#include <functional>

class ColumnSource;

struct ItemProperties {
    // The property rows; null when the item's toc row could not be read (the pane stays empty).
    RowListPtr properties;
    // The categories that hold the item ("Name", "ID"); null when not asked (no ItemID) or the query failed.
    RowListPtr categories;
    // A file item: its last plays are looked up next.
    bool file = false;
};

class ItemPropertyLoader {
public:
    explicit ItemPropertyLoader(ColumnSource& source) : m_source(source) {}

    using StatementObserver = std::function<void(const QxSql&)>;
    void setStatementObserver(StatementObserver observer) { m_observer = std::move(observer); }

    // The properties of a clicked leaf row: a library item (the row has a whole "ItemID") from the library,
    // anything else (a live input) from the row's own "Name" and "Type".
    ItemProperties load(const QxRow& clicked);

    // The "Item Played" and "Artist Played" rows for a file item's properties, as far as they apply: the
    // item's last play here found by its ItemID, the artist's by the Artist row's ID (by name only where the
    // ID is 0; no artist, no row). Plays logged as added ("Added" 1) do not count.
    QxRows lastPlayed(const QxRows& properties);

private:
    std::optional<QxRows> run(QxLibrary& library, const QxSql& sql);
    // The latest play time of a log query as local "%Y-%m-%d %H:%M", or a null text.
    QString lastTime(QxLibrary& library, const QxSql& sql);

    ColumnSource& m_source;
    StatementObserver m_observer;
};

// A property row.
QxRow propertyRow(const QString& key, const QString& value);
// The value of the first property row with `key`, or none.
std::optional<QString> propertyValue(const QxRows& rows, const QString& key);
