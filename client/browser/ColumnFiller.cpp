/*
 * Builds the rows of a browser column from the library database, its stored custom queries or the
 * server's inputs. A click enters through selectColumnData, which asks the type table what the
 * clicked row opens, and a new search text through refreshColumnData; both hand over to
 * fillColumnType, which picks the fill for the type. A fill works on a copy of the given item,
 * gives it the new type and attaches a finished, read-only table. A null result means that no
 * column could be made, for example without server settings, with a key missing from the row or
 * after a failed query.
 */
#include "client/browser/ColumnFiller.h"

#include "client/browser/ColumnSource.h"
#include "client/browser/ColumnSql.h"
#include "client/browser/ColumnTypes.h"
#include "client/browser/DateRange.h"
#include "client/browser/RowDecoration.h"
#include "client/core/NumberText.h"

#include <algorithm>
#include <future>
#include <vector>

using namespace browser;
using namespace browsersql;

namespace {

const QString kDisplay = QStringLiteral("Display");
// Count rows carry their number under this key. skipsChooser reads it back, so the rows built by
// hand must use the same key as those that come from a query.
const QString kRowCount = QStringLiteral("rowCount");

// The range a non-empty like text names; none (every add time) for the empty text.
std::optional<DateRange> likeRange(const QString& like)
{
    if (like.isEmpty())
        return std::nullopt;
    return dateRangeFromText(like);
}

void decorate(QxTable& rows, Decoration decoration)
{
    switch (decoration) {
    case Decoration::None:
        break;
    case Decoration::Count:
        postfixCount(rows);
        break;
    case Decoration::Duration:
        prefixDuration(rows);
        break;
    case Decoration::Track:
        prefixTrack(rows);
        break;
    }
}

// A count of 1 or less skips a chooser; no count (a failed count query: no or an empty rowCount) does not.
bool skipsChooser(const QxRow& row)
{
    const auto count = row.constFind(kRowCount);
    return count != row.cend() && !count->toString().isEmpty() && qx::intValueOf(*count) <= 1;
}

// A column's rows from rows built one by one (the count columns, the choosers, the inputs: a few rows).
RowsPtr tableOf(const QxRows& rows, Decoration decoration = Decoration::None)
{
    // Decoration changes the table in place, so it has to happen before the table is wrapped as
    // const and shared with the column item.
    QxTable table = QxTable::fromRows(rows);
    decorate(table, decoration);
    return std::make_shared<const QxTable>(std::move(table));
}

bool inputMatches(const QVariantMap& input, const QString& like)
{
    // The root's Input count and the input list both test with this, so they agree for the same
    // text. "mic" matches an input named "Studio Mic 1", and an empty text matches every input.
    return input.value(QStringLiteral("Name")).toString().contains(like, Qt::CaseInsensitive);
}

// The scopes a sub-tree column narrows to, in the order its rows carry their keys; empty for other types.
std::vector<Scope> scopesOf(quint32 type)
{
    switch (type) {
    case Artist_Root:
    case Artist_Item:
    case Artist_Item_Name:
    case Artist_Item_Time:
    case Artist_Albums:
    case Artist_Categories:
        return {Scope::Artist};
    case Artist_Albums_Root:
    case Artist_Albums_Name:
    case Artist_Albums_Track:
    case Artist_Albums_Time:
    case Album_Artist_Root:
    case Album_Artist_Name:
    case Album_Artist_Track:
    case Album_Artist_Time:
        return {Scope::Artist, Scope::Album};
    case Artist_Category_Root:
    case Artist_Category_Name:
    case Artist_Category_Time:
    case Cat_Artist_Root:
    case Cat_Artist_Name:
    case Cat_Artist_Time:
        return {Scope::Artist, Scope::Category};
    case Album_Root:
    case Album_Item:
    case Album_Item_Name:
    case Album_Item_Track:
    case Album_Item_Time:
    case Album_Artists:
    case Album_Categories:
        return {Scope::Album};
    case Album_Cat_Root:
    case Album_Cat_Name:
    case Album_Cat_Track:
    case Album_Cat_Time:
    case Cat_Album_Root:
    case Cat_Album_Track:
    case Cat_Album_Name:
    case Cat_Album_Time:
        return {Scope::Album, Scope::Category};
    case Cat_Root:
    case Cat_Item:
    case Cat_Item_Name:
    case Cat_Item_Time:
    case Cat_Artist:
    case Cat_Album:
        return {Scope::Category};
    case Added_Root:
    case Added_Item:
    case Added_Item_Name:
    case Added_Item_Time:
    case Added_Artist:
    case Added_Album:
    case Added_Cat:
        return {Scope::Added};
    case Added_Artist_Root:
    case Added_Artist_Name:
    case Added_Artist_Time:
        return {Scope::Added, Scope::Artist};
    case Added_Album_Root:
    case Added_Album_Track:
    case Added_Album_Name:
    case Added_Album_Time:
        // The album comes first here, unlike in the artist and category cases above. scopeIDs
        // keeps this order, and scopeItems and the chooser's keys receive it unchanged.
        return {Scope::Album, Scope::Added};
    case Added_Cat_Root:
    case Added_Cat_Name:
    case Added_Cat_Time:
        return {Scope::Added, Scope::Category};
    default:
        // An empty list is also how fillColumnType recognises a type that has no sub-tree fill.
        return {};
    }
}

// What a sub-tree list lists.
Target listTarget(quint32 type)
{
    switch (type) {
    case Album_Artists:
    case Cat_Artist:
    case Added_Artist:
        return Target::Artist;
    case Artist_Albums:
    case Cat_Album:
    case Added_Album:
        return Target::Album;
    default:
        return Target::Category;
    }
}

// The count rows of a sub-tree's count column, in order.
std::vector<Target> countTargets(quint32 type)
{
    // A sub-tree leaves out a count of its own kind: an artist's column has no Artist row. Only
    // the add time, which falls to the default, has all four. The order decides which row number
    // opens which column, so it must agree with the type table.
    switch (type) {
    case Artist_Root:
        return {Target::Name, Target::Album, Target::Category};
    case Album_Root:
        return {Target::Name, Target::Artist, Target::Category};
    case Cat_Root:
        return {Target::Name, Target::Artist, Target::Album};
    default:
        return {Target::Name, Target::Artist, Target::Album, Target::Category};
    }
}

ItemOrder itemOrder(quint32 type)
{
    // The index is not checked here; fillColumnType has already looked the type up with
    // columnTypeInfo. Taking the track order from the decoration keeps the sorting in step with
    // the track prefix shown in the rows.
    if (kColumnTypes[type].decoration == Decoration::Track)
        return ItemOrder::Track;
    switch (type) {
    case Artist_Item_Name:
    case Artist_Albums_Name:
    case Artist_Category_Name:
    case Album_Item_Name:
    case Album_Artist_Name:
    case Album_Cat_Name:
    case Cat_Item_Name:
    case Cat_Artist_Name:
    case Cat_Album_Name:
    case Added_Item_Name:
    case Added_Artist_Name:
    case Added_Album_Name:
    case Added_Cat_Name:
        return ItemOrder::Name;
    default:
        return ItemOrder::Duration;
    }
}

// The scope IDs a row carries, each a whole integer; none when one is missing or not a number.
std::optional<std::vector<ScopeID>> scopeIDs(const RowPtr& row, const std::vector<Scope>& scopes)
{
    // With no scopes the answer is none rather than an empty list, so a list that is returned has
    // at least one entry and the callers may use front() without a test.
    if (!row || scopes.empty())
        return std::nullopt;
    std::vector<ScopeID> out;
    for (Scope scope : scopes) {
        const std::optional<qint64> id = rowInteger(*row, scopeKey(scope));
        // One missing ID fails the whole look-up, because a query narrowed by only some of its
        // scopes would list too much.
        if (!id)
            return std::nullopt;
        out.push_back({scope, *id});
    }
    return out;
}

} // namespace

// ---- dispatch -------------------------------------------------------------------------------------------

browseItemPtr ColumnFiller::selectColumnData(const browseItem& item)
{
    const quint32 t = item.getType();
    const ColumnTypeInfo* info = columnTypeInfo(t);
    // Leaves and unused types open nothing, so they are turned away before the row is looked at.
    if (!info || info->leaf || info->kind == ColumnKind::Unused)
        return nullptr;
    const int next = opensFrom(t, item.getRowSel());
    if (next < 0)
        return nullptr;
    // This fill still uses the clicked column's like text; the clearing below changes only the
    // text stored in the result. A later refill of that column therefore starts from the cleared
    // text and not from the root's.
    browseItemPtr result = fillColumnType(quint32(next), item);
    // The root's lists start unfiltered; its title, playlist and task choosers hand its text down.
    if (result && t == Root && next != Root_Title && next != Root_Playlist && next != Root_Task)
        result->setLikeStr(QStringLiteral(""));
    return result;
}

browseItemPtr ColumnFiller::refreshColumnData(const browseItemPtr& item)
{
    if (!item)
        return nullptr;
    const ColumnTypeInfo* info = columnTypeInfo(item->getType());
    if (!info)
        return nullptr;
    switch (info->refresh) {
    case Refresh::Refill:
        // The column serves as its own source here: its selected row and parent row supply the
        // keys again, and its like text narrows the new rows.
        return fillColumnType(item->getType(), *item);
    case Refresh::Keep:
        // The same item comes back, not a copy, so its rows keep their identity and a comparison
        // of row pointers sees no change.
        return item;
    case Refresh::None:
        break;
    }
    return nullptr;
}

browseItemPtr ColumnFiller::fillColumnType(quint32 type, const browseItem& item)
{
    switch (type) {
    case Root:
        return fillColumnTypeRoot(item);
    case Root_Artist:
    case Root_Album:
    case Root_Category:
        return fillColumnTypeRoot_Named(item, type);
    case Root_Title:
    case Root_Playlist:
    case Root_Task:
        return fillColumnTypeRoot_Chooser(item, type);
    case Root_Added:
        return fillColumnTypeRoot_Added(item);
    case Root_Tag:
        return fillColumnTypeRoot_Tag(item);
    case Root_Input:
        return fillColumnTypeRoot_Input(item);
    case Root_Custom:
        return fillColumnTypeRoot_Custom(item);
    case Custom_Root:
        return fillColumnTypeCustom_Root(item);
    case Title_Name:
    case Title_Time:
    case Playlist_Name:
    case Playlist_Time:
    case Task_Name:
    case Task_Time:
        return fillColumnTypeTocItems(item, type);
    case Tag_Root:
        return fillColumnTypeTag_Root(item);
    case Tag_Name:
    case Tag_Time:
        return fillColumnTypeTag_Items(item, type);
    default:
        break;
    }
    const ColumnTypeInfo* info = columnTypeInfo(type);
    // Types that are neither named in the switch above nor part of a sub-tree end here with null;
    // the sub-tree types are told apart by their kind alone.
    if (!info || scopesOf(type).empty())
        return nullptr;
    switch (info->kind) {
    case ColumnKind::Count:
        return fillColumnTypeScopeCounts(item, type);
    case ColumnKind::Chooser:
        return fillColumnTypeScopeChooser(item, type);
    case ColumnKind::List:
        return fillColumnTypeScopeList(item, type);
    case ColumnKind::ItemList:
        return fillColumnTypeScopeItems(item, type);
    case ColumnKind::Unused:
        break;
    }
    return nullptr;
}

// ---- shared steps ---------------------------------------------------------------------------------------

std::unique_ptr<QxLibrary> ColumnFiller::openLibrary()
{
    // The settings are asked for on each call, so every fill works with the current ones. The
    // caller owns the library object and must keep it until its last statement is done.
    std::optional<QVariantMap> settings = m_source.getServerSettings();
    if (!settings)
        return nullptr;
    return std::make_unique<QxLibrary>(*settings, m_source.tunnelController());
}

std::optional<QxTable> ColumnFiller::run(QxLibrary& library, const QxSql& sql)
{
    // The observer runs on the calling thread, before the statement is sent.
    if (m_observer)
        m_observer(sql);
    return library.getQueryTable(sql);
}

std::optional<QxTable> ColumnFiller::runStored(QxLibrary& library, const QString& storedText,
                                               const QString& name)
{
    // The stored text is library content: it runs as one statement that reads, never as a batch (the
    // library layer refuses anything else, or stops it at its bounds, with a console line that names
    // the query).
    const QxSql sql(storedText);
    if (m_observer)
        m_observer(sql);
    return library.getReadQueryTable(sql, nullptr, name);
}

browseItemPtr ColumnFiller::newColumn(const browseItem& given, quint32 type)
{
    const ColumnTypeInfo* info = columnTypeInfo(type);
    // Starting from a copy carries the like text on to the new column. Leaf and like-enable belong
    // to the type and are set again, since those of the given column describe a different one.
    browseItemPtr item = copyItem(given);
    item->setType(type);
    item->setLeaf(info && info->leaf);
    item->setLikeEnable(info && info->like);
    return item;
}

browseItemPtr ColumnFiller::queryColumn(const browseItem& given, quint32 type, const QxSql& sql,
                                        const std::function<void(QxTable&)>& finish)
{
    const std::unique_ptr<QxLibrary> library = openLibrary();
    if (!library)
        return nullptr;
    browseItemPtr item = newColumn(given, type);
    std::optional<QxTable> rows = run(*library, sql);
    // A failed query gives null, while a query that finds nothing gives a column with an empty
    // table; the two must stay distinct for the caller.
    if (!rows)
        return nullptr;
    // The finishing step sees the raw query values because it runs before the decoration. Both
    // need the table while it can still be changed, so they come before it is shared as const.
    if (finish)
        finish(*rows);
    decorate(*rows, kColumnTypes[type].decoration);
    item->setData(std::make_shared<const QxTable>(std::move(*rows)));
    return item;
}

browseItemPtr ColumnFiller::chooser(const browseItem& given, quint32 type, const QxRow& context,
                                    const QStringList& contextKeys)
{
    browseItemPtr item = newColumn(given, type);
    QStringList labels{QStringLiteral("By Name"), QStringLiteral("By Duration")};
    // The type table decides whether there is a track order. With three targets, rows 0, 1 and 2
    // are By Track, By Name and By Duration; otherwise By Name is row 0. opensFrom is given only
    // the row number, so the labels must stay in the order of the targets.
    if (kColumnTypes[type].openCount == 3)
        labels.prepend(QStringLiteral("By Track"));
    QxRows rows;
    for (const QString& label : labels) {
        QxRow row{{kDisplay, label}};
        for (const QString& key : contextKeys) {
            const auto it = context.constFind(key);
            // A key the context row lacks is left out rather than stored empty, so a later look-up
            // of it finds nothing.
            if (it != context.cend())
                row.insert(key, *it);
        }
        rows << row;
    }
    item->setData(tableOf(rows));
    return item;
}

// ---- the root column ------------------------------------------------------------------------------------

browseItemPtr ColumnFiller::fillColumnTypeRoot(const browseItem& given)
{
    const std::unique_ptr<QxLibrary> library = openLibrary();
    if (!library)
        return nullptr;
    const QString& like = given.getLikeStr();
    browseItemPtr item = newColumn(given, Root);

    struct CountRow {
        QString label;
        std::optional<QxSql> sql; // none: the input row, counted without a query
    };
    // The position of each entry matters: opensFrom is given the row's number and not its label,
    // so reordering this array without the type table would make rows open the wrong columns.
    const CountRow counts[] = {
        {QStringLiteral("Artist"), namedCount(NamedTable::Artist, like)},
        {QStringLiteral("Album"), namedCount(NamedTable::Album, like)},
        {QStringLiteral("Category"), namedCount(NamedTable::Category, like)},
        {QStringLiteral("Name"), tocCount(TocType::File, like)},
        {QStringLiteral("Added"), addedCount(likeRange(like))},
        {QStringLiteral("Playlist"), tocCount(TocType::Playlist, like)},
        {QStringLiteral("Task"), tocCount(TocType::Task, like)},
        {QStringLiteral("Comment"), tagCount(like)},
        {QStringLiteral("Input"), std::nullopt},
        {QStringLiteral("Custom"), customCount(like)},
    };
    // The counts run side by side, each on its own connection (the library opens one per statement):
    // the root waits for the slowest count, not for their sum. The inputs are asked for meanwhile.
    // The observer sees them in order, on this thread, before any is sent.
    if (m_observer)
        for (const CountRow& c : counts)
            if (c.sql)
                m_observer(*c.sql);
    // The tasks hold references to `library` and to entries of `counts`. This vector is declared
    // after both and so is destroyed first, and the future of a std::async task waits for it in
    // its destructor; even an early exit cannot leave a task with dangling references.
    std::vector<std::future<std::optional<QxTable>>> running;
    for (const CountRow& c : counts)
        running.push_back(c.sql ? std::async(std::launch::async,
                                             [&library, &c] { return library->getQueryTable(*c.sql); })
                                : std::future<std::optional<QxTable>>());
    QxRows rows;
    for (size_t i = 0; i < std::size(counts); ++i) {
        const CountRow& c = counts[i];
        // The input row's future is an empty placeholder that keeps the indexes of `running` and
        // `counts` aligned. Calling get() on it is not allowed, so this branch must leave the loop
        // pass before that.
        if (!c.sql) {
            const QList<QVariantMap> inputs = m_source.getInputs();
            const qsizetype n = std::count_if(inputs.cbegin(), inputs.cend(),
                                              [&](const QVariantMap& in) { return inputMatches(in, like); });
            rows << QxRow{{kDisplay, c.label}, {kRowCount, QString::number(n)}};
            continue;
        }
        const std::optional<QxTable> result = running[i].get();
        // A failed count still yields a row, because dropping it would shift the rows below to
        // other numbers. The root thus appears with all its rows even when every count fails.
        if (result && !result->isEmpty())
            rows << result->row(result->rowCount() - 1);
        else
            rows << QxRow{{kDisplay, c.label}}; // the bare label: no count, no shortcut below it
    }
    item->setData(tableOf(rows, Decoration::Count));
    return item;
}

// ---- root lists -----------------------------------------------------------------------------------------

browseItemPtr ColumnFiller::fillColumnTypeRoot_Named(const browseItem& given, quint32 type)
{
    const NamedTable table = type == Root_Artist  ? NamedTable::Artist
                             : type == Root_Album ? NamedTable::Album
                                                  : NamedTable::Category;
    return queryColumn(given, type, namedList(table, given.getLikeStr()));
}

browseItemPtr ColumnFiller::fillColumnTypeRoot_Chooser(const browseItem& given, quint32 type)
{
    // A clicked root row that counts 1 or less goes straight to the list by name, unfiltered from then on.
    if (const RowPtr row = given.selectedRow(); row && skipsChooser(*row)) {
        // The result has the by-name list's type, not the requested one, so callers must go by the
        // type in the returned item. A root row Playlist with a count of 1 gives a Playlist_Name
        // column.
        browseItemPtr list = fillColumnType(quint32(byNameListOf(type)), given);
        if (list)
            list->setLikeStr(QStringLiteral(""));
        return list;
    }
    return chooser(given, type, {}, {});
}

browseItemPtr ColumnFiller::fillColumnTypeRoot_Added(const browseItem& given)
{
    // The list runs over add times, so the like text is turned into a date range instead of being
    // matched as text; displayAddedDate then works on the rows before they are shared.
    return queryColumn(given, Root_Added, dateList(likeRange(given.getLikeStr())), displayAddedDate);
}

browseItemPtr ColumnFiller::fillColumnTypeRoot_Tag(const browseItem& given)
{
    return queryColumn(given, Root_Tag, tagList(given.getLikeStr()));
}

browseItemPtr ColumnFiller::fillColumnTypeRoot_Input(const browseItem& given)
{
    browseItemPtr item = newColumn(given, Root_Input);
    QxRows rows;
    for (const QVariantMap& input : m_source.getInputs()) {
        if (!inputMatches(input, given.getLikeStr()))
            continue;
        const QString name = input.value(QStringLiteral("Name")).toString();
        rows << QxRow{{kDisplay, name},
                      {QStringLiteral("Name"), name},
                      {QStringLiteral("Type"), QStringLiteral("Input")},
                      {QStringLiteral("URL"), QStringLiteral("input:///") + name}};
    }
    item->setData(tableOf(rows));
    return item;
}

browseItemPtr ColumnFiller::fillColumnTypeRoot_Custom(const browseItem& given)
{
    return queryColumn(given, Root_Custom, customList(given.getLikeStr()));
}

browseItemPtr ColumnFiller::fillColumnTypeCustom_Root(const browseItem& given)
{
    const RowPtr& parent = given.getParent();
    const std::optional<qint64> queryID =
        parent ? rowInteger(*parent, QStringLiteral("Query")) : std::nullopt;
    // The query's number must be a whole integer in the parent row; without it no connection is
    // opened.
    if (!queryID)
        return nullptr;
    const std::unique_ptr<QxLibrary> library = openLibrary();
    if (!library)
        return nullptr;
    browseItemPtr item = newColumn(given, Custom_Root);
    // Two statements run in turn: the first fetches the stored SQL text by its number, the second
    // runs that text. The like text takes part in neither.
    const std::optional<QxTable> stored = run(*library, storedQueryText(*queryID));
    // The column is checked as well as the row, since the text is read from row 0 by column name
    // just below.
    if (!stored || stored->isEmpty() || stored->column(u"SQLText") < 0)
        return nullptr;
    // The custom-query list row shows the query's name.
    const QString name = parent->value(QStringLiteral("Display")).toString();
    std::optional<QxTable> rows = runStored(*library, stored->text(0, u"SQLText"), name);
    if (!rows)
        return nullptr;
    item->setData(std::make_shared<const QxTable>(std::move(*rows)));
    return item;
}

// ---- item lists and the tag chooser ---------------------------------------------------------------------

browseItemPtr ColumnFiller::fillColumnTypeTocItems(const browseItem& given, quint32 type)
{
    // The comparisons rely on the order of the type numbers: the title types come first, then the
    // playlist types, then the task types. Playlist_Name lies above Title_Time and not above
    // Playlist_Time, so it gives Playlist. A type inserted between them has to respect these
    // ranges.
    const TocType toc = type <= Title_Time      ? TocType::File
                        : type <= Playlist_Time ? TocType::Playlist
                                                : TocType::Task;
    const ItemOrder order = (type == Title_Name || type == Playlist_Name || type == Task_Name)
                                ? ItemOrder::Name
                                : ItemOrder::Duration;
    return queryColumn(given, type, tocItems(toc, order, given.getLikeStr()));
}

browseItemPtr ColumnFiller::fillColumnTypeTag_Root(const browseItem& given)
{
    const RowPtr row = given.selectedRow();
    if (!row)
        return nullptr;
    if (skipsChooser(*row)) {
        // The clicked row already holds the tag, so the list can be filled from the same item
        // without going through a chooser row.
        browseItemPtr list = fillColumnTypeTag_Items(given, Tag_Name);
        if (list)
            list->setLikeStr(QStringLiteral(""));
        return list;
    }
    // Each chooser row repeats the tag, because fillColumnTypeTag_Items reads it from the selected
    // row, whichever of them is clicked.
    return chooser(given, Tag_Root, *row, {QStringLiteral("Tag")});
}

browseItemPtr ColumnFiller::fillColumnTypeTag_Items(const browseItem& given, quint32 type)
{
    const RowPtr row = given.selectedRow();
    const std::optional<QString> tag = row ? rowValue(*row, QStringLiteral("Tag")) : std::nullopt;
    // Without a tag there is nothing to narrow by, so no column is made rather than a list of all
    // items.
    if (!tag)
        return nullptr;
    return queryColumn(given, type, tagItems(*tag, type == Tag_Name ? ItemOrder::Name : ItemOrder::Duration));
}

// ---- sub-trees of one artist, album, category or add time -----------------------------------------------

browseItemPtr ColumnFiller::fillColumnTypeScopeCounts(const browseItem& given, quint32 type)
{
    // The clicked list row, or on a refresh this column's own selected count row: both carry the ID.
    const std::optional<std::vector<ScopeID>> scope = scopeIDs(given.selectedRow(), scopesOf(type));
    if (!scope)
        return nullptr;
    const std::unique_ptr<QxLibrary> library = openLibrary();
    if (!library)
        return nullptr;
    browseItemPtr item = newColumn(given, type);
    QxRows rows;
    // One statement per row, sent one after another on this thread, unlike the root's counts. A
    // single scope is enough here because the types with their own count list each narrow to one.
    for (Target target : countTargets(type)) {
        const std::optional<QxTable> result = run(*library, scopeCount(target, scope->front(), given.getLikeStr()));
        // As in the root, a failed count keeps its place in the column, so the rows after it still
        // open the right columns.
        if (result && !result->isEmpty())
            rows << result->row(result->rowCount() - 1);
        else
            rows << QxRow{{kDisplay, targetLabel(target)}}; // the bare label: it opens nothing
    }
    item->setData(tableOf(rows, Decoration::Count));
    return item;
}

browseItemPtr ColumnFiller::fillColumnTypeScopeChooser(const browseItem& given, quint32 type)
{
    const RowPtr row = given.selectedRow();
    const std::vector<Scope> scopes = scopesOf(type);
    // Two rows are needed: the selected one for its count, the parent for the scope IDs. The IDs
    // are only tested here; the fills further down read them again for their queries.
    if (!row || !scopeIDs(given.getParent(), scopes))
        return nullptr;
    if (skipsChooser(*row)) {
        // The same item is passed on, so the by-name list takes its scope IDs from the parent row
        // just tested. A count of 0 also comes this way and leads to an empty list instead of a
        // chooser.
        browseItemPtr list = fillColumnType(quint32(byNameListOf(type)), given);
        if (list)
            list->setLikeStr(QStringLiteral(""));
        return list;
    }
    QStringList keys;
    for (Scope scope : scopes)
        keys << scopeKey(scope);
    // The scope keys are copied into every chooser row, so the IDs travel on with whichever order
    // is picked.
    return chooser(given, type, *given.getParent(), keys);
}

browseItemPtr ColumnFiller::fillColumnTypeScopeList(const browseItem& given, quint32 type)
{
    const std::optional<std::vector<ScopeID>> scope = scopeIDs(given.getParent(), scopesOf(type));
    if (!scope)
        return nullptr;
    // The types listTarget tells apart narrow to one scope each, so the first ID is the whole
    // condition.
    return queryColumn(given, type, scopeList(listTarget(type), scope->front(), given.getLikeStr()));
}

browseItemPtr ColumnFiller::fillColumnTypeScopeItems(const browseItem& given, quint32 type)
{
    const std::optional<std::vector<ScopeID>> scopes = scopeIDs(given.getParent(), scopesOf(type));
    if (!scopes)
        return nullptr;
    // An album's items within a category or an add time are listed once each, however often the item was
    // filed in the category.
    const bool album = std::any_of(scopes->begin(), scopes->end(), [](auto s) { return s.scope == Scope::Album; });
    // Album with Category or with Added gives true. Artist with Album gives false because of the
    // artist, Artist with Category because there is no album, and an album alone because it is a
    // single scope.
    const bool distinct = album && scopes->size() > 1 && std::none_of(scopes->begin(), scopes->end(), [](auto s) {
                              return s.scope == Scope::Artist;
                          });
    return queryColumn(given, type, scopeItems(*scopes, itemOrder(type), given.getLikeStr(), distinct));
}

// ---- the window title -----------------------------------------------------------------------------------

QString ColumnFiller::locationTitle()
{
    // This plain title is also the answer when there are no settings, the query fails or it finds
    // no name, so the caller always gets something to show. With the name Studio A the result is
    // "Library Browser (Studio A)".
    QString title = QStringLiteral("Library Browser");
    const std::unique_ptr<QxLibrary> library = openLibrary();
    if (!library)
        return title;
    const std::optional<QxTable> rows = run(*library, locationName());
    // The order of the tests matters: the row and the column must both exist before the text is
    // read.
    if (rows && !rows->isEmpty() && rows->column(u"Name") >= 0)
        title += QStringLiteral(" (") + rows->text(0, u"Name") + u')';
    return title;
}
