#pragma once

// The statements of the browser's root column, root lists and the title, playlist, task, tag and
// custom-query columns, one builder per shape. Texts typed by the operator or read from the library
// go in only as values (QxSql::value), IDs only as numbers already parsed; the constant text around them
// is the same whatever was typed.

#include "client/browser/DateRange.h"
#include "client/core/database.h"

#include <optional>
#include <vector>

namespace browsersql {

enum class NamedTable { Artist, Album, Category };
enum class TocType { File, Playlist, Task };
enum class ItemOrder { Name, Duration, Track };

// "%" + like + "%": the like text matches anywhere; "%" and "_" typed keep their LIKE meaning.
QString likePattern(const QString& like);

// Count rows of the root column ---------------------------------------------------------------------------
// 'Artist', 'Album', 'Category': the names of that table that contain the like text.
QxSql namedCount(NamedTable table, const QString& like);
// 'Name', 'Playlist', 'Task': toc items of the type whose name contains the like text.
QxSql tocCount(TocType type, const QString& like);
// 'Added': distinct add times, within the range when there is one.
QxSql addedCount(const std::optional<DateRange>& range);
// 'Comment': distinct tag texts that contain the like text.
QxSql tagCount(const QString& like);
// 'Custom': stored queries usable as item lists whose name contains the like text.
QxSql customCount(const QString& like);

// Lists ----------------------------------------------------------------------------------------------------
// Name AS Display and ID AS Artist, Album or Category, ordered by name.
QxSql namedList(NamedTable table, const QString& like);
// The distinct add times, within the range when there is one (the rows get their Display text from the
// local date of Added afterwards).
QxSql dateList(const std::optional<DateRange>& range);
// Tags of two or more characters that contain the like text, with their item counts.
QxSql tagList(const QString& like);
// Stored queries usable as item lists, ordered by name.
QxSql customList(const QString& like);
// The text of the stored query `queryID`.
QxSql storedQueryText(qint64 queryID);

// Item lists -----------------------------------------------------------------------------------------------
// Toc items of the type whose name contains the like text.
QxSql tocItems(TocType type, ItemOrder order, const QString& like);
// Items of every type with exactly this tag.
QxSql tagItems(const QString& tag, ItemOrder order);

// The location name for the window title.
QxSql locationName();

// Sub-trees of one artist, album, category or add time ------------------------------------------------------
// A sub-tree narrows the library to the items of one artist, album or category, or of one add time (a
// scope); the scope's ID enters the statement only as a parsed number. Its columns count or list the names,
// artists, albums and categories of those items, and end in item lists of one scope or of a pair of scopes
// (an artist's items on one album, an album's items in one category...). A pair's list runs the same
// statement whichever sub-tree it is reached from.
enum class Scope { Artist, Album, Category, Added };
enum class Target { Name, Artist, Album, Category };
struct ScopeID {
    Scope scope;
    qint64 id;
};
// The row key a scope's ID travels under in the rows ("Artist", "Album", "Category", "Added").
QString scopeKey(Scope scope);
// The label of a count row ("Name", "Artist", "Album", "Category").
QString targetLabel(Target target);

// One count row: the scope's items whose name contains the like text (Name), or the distinct artists,
// albums or categories of the scope's items whose name contains it; the row carries the scope's ID.
QxSql scopeCount(Target target, ScopeID scope, const QString& like);
// The artists, albums or categories of the scope's items whose name contains the like text, by name, each
// with its own ID, the scope's ID and rowCount (the scope's items it holds). Albums of one category that
// share a name form one row, under the lowest of their IDs.
QxSql scopeList(Target target, ScopeID scope, const QString& like);
// The items of one scope (whose name contains the like text) or of a pair of scopes (every item of the
// pair; the like text is not used), in the order given. `distinct` lists an item once however often the
// joins meet it.
QxSql scopeItems(const std::vector<ScopeID>& scopes, ItemOrder order, const QString& like, bool distinct);

} // namespace browsersql
