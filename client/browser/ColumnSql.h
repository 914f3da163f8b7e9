#pragma once

// The statements of the browser's root column, root lists and the title, playlist, task, tag and
// custom-query columns, one builder per shape. Texts typed by the operator or read from the library
// go in only as values (QxSql::value), IDs only as numbers already parsed; the constant text around them
// is the same whatever was typed.

#include "client/browser/DateRange.h"
#include "client/core/database.h"

#include <optional>

namespace browsersql {

enum class NamedTable { Artist, Album, Category };
enum class TocType { File, Playlist, Task };
enum class ItemOrder { Name, Duration };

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

} // namespace browsersql
