/*
 * Builds the SELECT statements behind the browser's columns as QxSql objects and sends none
 * itself. Plain counts, lists and item queries read one table; scoped ones narrow to an artist,
 * album, category or add time and share scopedFrom for their joins. Fixed words are put in as
 * text, while search texts, tags and IDs are appended with value() or number(). The column aliases
 * are the names the values have in the result, so renaming one changes what a reader of the rows
 * must look up. The [prefix] and [loc-id] markers stay in the text; nothing here replaces them.
 */
#include "client/browser/ColumnSql.h"

namespace browsersql {
namespace {

// The last case breaks to the return after the switch, here and in the similar switches below. A
// new enum value without its own case would therefore silently get that last answer.
QString tableName(NamedTable t)
{
    switch (t) {
    case NamedTable::Artist:
        return QStringLiteral("artist");
    case NamedTable::Album:
        return QStringLiteral("album");
    case NamedTable::Category:
        break;
    }
    return QStringLiteral("category");
}

// Serves both as the text shown by namedCount and as the alias of the ID column in namedList, so a
// change here also renames a result column.
QString tableLabel(NamedTable t)
{
    switch (t) {
    case NamedTable::Artist:
        return QStringLiteral("Artist");
    case NamedTable::Album:
        return QStringLiteral("Album");
    case NamedTable::Category:
        break;
    }
    return QStringLiteral("Category");
}

QString tocTypeText(TocType t)
{
    switch (t) {
    case TocType::File:
        return QStringLiteral("file");
    case TocType::Playlist:
        return QStringLiteral("playlist");
    case TocType::Task:
        break;
    }
    return QStringLiteral("task");
}

// Plain files are shown as "Name", not "File"; the word compared with the Type column comes from
// tocTypeText instead.
QString tocLabel(TocType t)
{
    switch (t) {
    case TocType::File:
        return QStringLiteral("Name");
    case TocType::Playlist:
        return QStringLiteral("Playlist");
    case TocType::Task:
        break;
    }
    return QStringLiteral("Task");
}

// Track also ends up as Duration here, because the statements that use this read toc alone and
// scopeItems takes Track from the file table.
QString orderColumn(ItemOrder o)
{
    return o == ItemOrder::Name ? QStringLiteral("Name") : QStringLiteral("Duration");
}

// The table a count or list target names, and its prefixed name.
QString targetTable(Target t)
{
    switch (t) {
    case Target::Name:
        return QStringLiteral("[prefix]toc");
    case Target::Artist:
        return QStringLiteral("[prefix]artist");
    case Target::Album:
        return QStringLiteral("[prefix]album");
    case Target::Category:
        break;
    }
    return QStringLiteral("[prefix]category");
}

// FROM and WHERE of the items of some scopes, joined to `target`'s table (none for Target::Name). The
// file table joins in when a scope or the target needs it, category_item likewise; each scope's ID is
// compared as a number. Ends after the last condition, ready for " AND ...".
struct Joins {
    // Flags are only switched on, never off, so the needs of the caller, the scopes and the target
    // add up in whatever order they are checked.
    bool toc = false, file = false, categoryItem = false;
};
QxSql& scopedFrom(QxSql& sql, const std::vector<ScopeID>& scopes, std::optional<Target> target, bool tocNeeded,
                  bool fileNeeded = false)
{
    Joins j;
    j.toc = tocNeeded;
    j.file = fileNeeded;
    for (const ScopeID& s : scopes) {
        j.file |= s.scope == Scope::Artist || s.scope == Scope::Album;
        j.categoryItem |= s.scope == Scope::Category;
        j.toc |= s.scope == Scope::Added;
    }
    if (target) {
        j.toc |= *target == Target::Name;
        j.file |= *target == Target::Artist || *target == Target::Album;
        j.categoryItem |= *target == Target::Category;
    }
    // The table list and the conditions below follow the same flags: a table added here without
    // its join condition would multiply the rows by that table's size.
    QStringList from;
    if (j.toc)
        from << QStringLiteral("[prefix]toc");
    if (j.file)
        from << QStringLiteral("[prefix]file");
    if (j.categoryItem)
        from << QStringLiteral("[prefix]category_item");
    if (target && *target != Target::Name)
        from << targetTable(*target);
    QStringList where;
    // toc and file describe the same item under one ID. This join also drops toc entries that have
    // no file row.
    if (j.toc && j.file)
        where << QStringLiteral("[prefix]toc.ID = [prefix]file.ID");
    // Either table can carry the item's ID. With all three joined, linking to toc is enough, since
    // toc is already tied to file above.
    if (j.categoryItem)
        where << (j.toc ? QStringLiteral("[prefix]category_item.Item = [prefix]toc.ID")
                        : QStringLiteral("[prefix]category_item.Item = [prefix]file.ID"));
    // An empty optional compares unequal to each value, so no target simply adds no condition.
    if (target == Target::Artist)
        where << QStringLiteral("[prefix]file.Artist = [prefix]artist.ID");
    else if (target == Target::Album)
        where << QStringLiteral("[prefix]file.Album = [prefix]album.ID");
    else if (target == Target::Category)
        where << QStringLiteral("[prefix]category_item.Category = [prefix]category.ID");
    sql.sql(QStringLiteral(" FROM ") + from.join(QStringLiteral(", ")) + QStringLiteral(" WHERE ") +
            where.join(QStringLiteral(" AND ")));
    for (const ScopeID& s : scopes) {
        // Indexed by the number of the Scope value, so the strings must stay in the order of that
        // enum.
        static const char* const column[] = {"[prefix]file.Artist = ", "[prefix]file.Album = ",
                                             "[prefix]category_item.Category = ", "[prefix]toc.Added = "};
        // The first scope goes without AND when no join condition was written. Add time 5 alone
        // over toc gives "WHERE [prefix]toc.Added = 5"; with file joined it gives "WHERE
        // [prefix]toc.ID = [prefix]file.ID AND [prefix]toc.Added = 5".
        sql.sql((where.isEmpty() && &s == &scopes.front() ? QString() : QStringLiteral(" AND ")) +
                QLatin1String(column[int(s.scope)]))
            .number(s.id);
    }
    return sql;
}

// " WHERE Added BETWEEN start AND end", or nothing without a range.
QxSql& addedWhere(QxSql& sql, const std::optional<DateRange>& range)
{
    // BETWEEN takes in both ends: a range from 5 to 9 matches 5 and 9 too, and a start above the
    // end matches nothing.
    if (range)
        sql.sql(QStringLiteral(" WHERE Added BETWEEN "))
            .number(range->start)
            .sql(QStringLiteral(" AND "))
            .number(range->end);
    return sql;
}

// Ends open after "Name LIKE ", so a value must follow at once. The brackets around the OR are
// needed: AND binds tighter, and without them a query with ItemID and Display would pass whatever
// its name.
const QString kUsableQuery = QStringLiteral("WHERE SQLText LIKE '% AS ItemID%' AND "
                                            "(SQLText LIKE '% AS Display%' OR SQLText LIKE '% AS Name%') AND "
                                            "Name LIKE ");

const QString kItemColumns = QStringLiteral("SELECT Name AS Display, Duration AS ItemDur, ID AS ItemID ");

} // namespace

// Matches the text anywhere in the name: "ab" becomes "%ab%". An empty text becomes "%%", which
// lets through every name that is not NULL.
QString likePattern(const QString& like)
{
    return u'%' + like + u'%';
}

// The search text is appended after arg() has filled the placeholders, so a "%1" typed by the user
// is not replaced. The chained calls work on a temporary, and the move takes its contents into the
// result before it ends.
QxSql namedCount(NamedTable table, const QString& like)
{
    return std::move(
        QxSql(QStringLiteral("SELECT '%1' AS Display, COUNT(*) As rowCount FROM [prefix]%2 WHERE Name LIKE ")
                  .arg(tableLabel(table), tableName(table)))
            .value(likePattern(like)));
}

QxSql tocCount(TocType type, const QString& like)
{
    return std::move(
        QxSql(QStringLiteral("SELECT '%1' AS Display, COUNT(*) As rowCount FROM [prefix]toc WHERE "
                             "Type = '%2' AND Name LIKE ")
                  .arg(tocLabel(type), tocTypeText(type)))
            .value(likePattern(like)));
}

// Counts different add times, not items: three items added at 5, 5 and 9 give 2.
QxSql addedCount(const std::optional<DateRange>& range)
{
    QxSql sql(
        QStringLiteral("SELECT 'Added' AS Display, COUNT(DISTINCT Added) As rowCount FROM [prefix]toc"));
    return std::move(addedWhere(sql, range));
}

QxSql tagCount(const QString& like)
{
    return std::move(QxSql(QStringLiteral("SELECT 'Comment' AS Display, COUNT(DISTINCT Tag) As rowCount FROM "
                                          "[prefix]toc WHERE Tag LIKE "))
                         .value(likePattern(like)));
}

QxSql customCount(const QString& like)
{
    // One aggregate row: no ORDER BY, which PostgreSQL (and MariaDB with ONLY_FULL_GROUP_BY) refuse here.
    return std::move(
        QxSql(QStringLiteral("SELECT 'Custom' AS Display, COUNT(*) As rowCount FROM [prefix]queries ") +
              kUsableQuery)
            .value(likePattern(like)));
}

QxSql namedList(NamedTable table, const QString& like)
{
    return std::move(QxSql(QStringLiteral("SELECT Name AS Display, ID AS %1 FROM [prefix]%2 WHERE Name LIKE ")
                               .arg(tableLabel(table), tableName(table)))
                         .value(likePattern(like))
                         .sql(QStringLiteral(" ORDER BY Name")));
}

// Sets no order, so the rows come as the database delivers them.
QxSql dateList(const std::optional<DateRange>& range)
{
    QxSql sql(QStringLiteral("SELECT DISTINCT Added FROM [prefix]toc"));
    return std::move(addedWhere(sql, range));
}

QxSql tagList(const QString& like)
{
    // Two characters or more: "__%" counts characters alike everywhere, where LENGTH() counts bytes on
    // MariaDB and would list a one-letter tag such as "ü".
    return std::move(
        QxSql(QStringLiteral("SELECT Tag AS Display, Tag as Tag, COUNT(*) AS rowCount FROM [prefix]toc "
                             "WHERE Tag LIKE '__%' AND Tag LIKE "))
            .value(likePattern(like))
            .sql(QStringLiteral(" GROUP BY Tag")));
}

// Uses the same filter as customCount, so count and list agree for one search text. The Query
// column holds the ID that storedQueryText looks up.
QxSql customList(const QString& like)
{
    return std::move(
        QxSql(QStringLiteral("SELECT Name AS Display, ID AS Query FROM [prefix]queries ") + kUsableQuery)
            .value(likePattern(like))
            .sql(QStringLiteral(" ORDER BY Name")));
}

// Fetches only the text of the stored query and does not run it; an ID without a row gives an
// empty result.
QxSql storedQueryText(qint64 queryID)
{
    return std::move(
        QxSql(QStringLiteral("SELECT SQLText FROM [prefix]queries WHERE ID = ")).number(queryID));
}

QxSql tocItems(TocType type, ItemOrder order, const QString& like)
{
    return std::move(
        QxSql(kItemColumns +
              QStringLiteral("FROM [prefix]toc WHERE Type = '%1' AND Name LIKE ").arg(tocTypeText(type)))
            .value(likePattern(like))
            .sql(QStringLiteral(" ORDER BY ") + orderColumn(order)));
}

// Compares the whole tag with "=", not with a pattern, so "ab" does not bring in the items of
// "abc".
QxSql tagItems(const QString& tag, ItemOrder order)
{
    return std::move(QxSql(kItemColumns + QStringLiteral("FROM [prefix]toc WHERE Tag = "))
                         .value(tag)
                         .sql(QStringLiteral(" ORDER BY ") + orderColumn(order)));
}

// Names the column that carries the scope's ID in each row of scopeCount and scopeList, which lets
// a column opened from such a row narrow to the same scope.
QString scopeKey(Scope scope)
{
    switch (scope) {
    case Scope::Artist:
        return QStringLiteral("Artist");
    case Scope::Album:
        return QStringLiteral("Album");
    case Scope::Category:
        return QStringLiteral("Category");
    case Scope::Added:
        break;
    }
    return QStringLiteral("Added");
}

QString targetLabel(Target target)
{
    switch (target) {
    case Target::Name:
        return QStringLiteral("Name");
    case Target::Artist:
        return QStringLiteral("Artist");
    case Target::Album:
        return QStringLiteral("Album");
    case Target::Category:
        break;
    }
    return QStringLiteral("Category");
}

// The join gives a row for each item, hence DISTINCT: artist 7 with 12 files on 3 albums counts 3
// albums. An aggregate without GROUP BY returns one row even when nothing matches, so the scope's
// ID is there beside a count of 0.
QxSql scopeCount(Target target, ScopeID scope, const QString& like)
{
    const QString table = targetTable(target);
    QxSql sql(QStringLiteral("SELECT '%1' AS Display, COUNT(DISTINCT %2.ID) AS rowCount, ")
                  .arg(targetLabel(target), table));
    sql.number(scope.id).sql(QStringLiteral(" AS ") + scopeKey(scope.scope));
    scopedFrom(sql, {scope}, target, false);
    return std::move(sql.sql(QStringLiteral(" AND %1.Name LIKE ").arg(table)).value(likePattern(like)));
}

QxSql scopeList(Target target, ScopeID scope, const QString& like)
{
    const QString table = targetTable(target);
    // Albums of one category are listed by name: one row for a name however many albums share it.
    const bool byName = target == Target::Album && scope.scope == Scope::Category;
    // MIN picks one ID to stand for the shared name. If albums 4 and 9 are both "Live" with 3 and
    // 5 items in the category, the list has one "Live" row with Album 4 and rowCount 8.
    QxSql sql(QStringLiteral("SELECT %1.Name AS Display, %2 AS %3, ")
                  .arg(table, byName ? QStringLiteral("MIN(%1.ID)").arg(table) : table + QStringLiteral(".ID"),
                       targetLabel(target)));
    // rowCount is not DISTINCT here: within a group it counts the joined items. The scope's ID is
    // a constant and so needs no place in GROUP BY.
    sql.number(scope.id)
        .sql(QStringLiteral(" AS %1, COUNT(%2.ID) AS rowCount").arg(scopeKey(scope.scope), table));
    scopedFrom(sql, {scope}, target, false);
    sql.sql(QStringLiteral(" AND %1.Name LIKE ").arg(table)).value(likePattern(like));
    // Grouped by every column shown, as each of the three databases accepts.
    return std::move(sql.sql(byName ? QStringLiteral(" GROUP BY %1.Name ORDER BY %1.Name").arg(table)
                                    : QStringLiteral(" GROUP BY %1.ID, %1.Name ORDER BY %1.Name").arg(table)));
}

// Needs at least one scope, as otherwise WHERE could be left without a condition. `distinct` drops
// repeated rows, such as an item that the category join matches twice.
QxSql scopeItems(const std::vector<ScopeID>& scopes, ItemOrder order, const QString& like, bool distinct)
{
    // The sort column is always among the selected ones, Track or Duration as the order asks and
    // Name in both cases; PostgreSQL refuses a DISTINCT query sorted by an expression it does not
    // select.
    QxSql sql(QStringLiteral("SELECT ") + (distinct ? QStringLiteral("DISTINCT ") : QString()) +
              (order == ItemOrder::Track ? QStringLiteral("[prefix]file.Track AS Track, ")
                                         : QStringLiteral("[prefix]toc.Duration AS ItemDur, ")) +
              QStringLiteral("[prefix]toc.Name AS Display, [prefix]toc.ID AS ItemID"));
    // Track lives in the file table, which must join in even when the scope is a category or an
    // add time.
    scopedFrom(sql, scopes, std::nullopt, true, order == ItemOrder::Track);
    // The search text counts only for a single scope; with two or more, `like` is ignored and all
    // items of the combination are listed.
    if (scopes.size() == 1)
        sql.sql(QStringLiteral(" AND [prefix]toc.Name LIKE ")).value(likePattern(like));
    const QString by = order == ItemOrder::Track  ? QStringLiteral("[prefix]file.Track")
                       : order == ItemOrder::Name ? QStringLiteral("[prefix]toc.Name")
                                                  : QStringLiteral("[prefix]toc.Duration");
    return std::move(sql.sql(QStringLiteral(" ORDER BY ") + by));
}

QxSql locationName()
{
    return QxSql(QStringLiteral("SELECT Name FROM [prefix]locations WHERE ID = [loc-id]"));
}

} // namespace browsersql
