// The browser's model without a database: the back/forward history, what the window redisplays after a
// step, the action buttons, the column type table, the row decoration, the reading of IDs and the date
// ranges of a search text.
#include "client/browser/BrowserHistory.h"
#include "client/browser/ColumnTypes.h"
#include "client/browser/DateRange.h"
#include "client/browser/RowDecoration.h"
#include "client/browser/browseItem.h"
#include "client/core/NumberText.h"
#include "client/core/TimeFormatConverter.h"
#include "tests/client/browser/TzGuard.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <random>

using namespace browser;

namespace {

// A browser state whose single column is marked by its type number `mark`.
BrowserState stateMarked(quint32 mark)
{
    // One item serves as the sole column, the last selection and the last refresh. All three
    // pointers share it, so a change made through one shows through the others.
    auto item = std::make_shared<browseItem>();
    item->setType(mark);
    item->setData(makeRows(QxRows{{{"Display", QString::number(mark)}}}));
    BrowserState s;
    s.columns = std::make_shared<ColumnList>(ColumnList{item});
    s.lastSelect = s.lastRefresh = item;
    return s;
}

// Reads the mark back from the first column. A state without a list or with an empty one gives
// 9999, a number far from the marks used here, so a lost column list fails the comparison instead
// of crashing the run.
quint32 markOf(const BrowserState& s)
{
    return s.columns && !s.columns->empty() ? s.columns->front()->getType() : 9999;
}

// Runs n navigations from the state marked 0: each saves the live state, then shows the next mark.
BrowserState navigate(BrowserHistory& h, BrowserState live, int n)
{
    for (int i = 0; i < n; ++i) {
        // The save must come before the live state is replaced. Starting from mark m, the n saves
        // hold m to m+n-1, and the state returned, mark m+n, is not in the history yet.
        h.saveColumnInHistory(live);
        live = stateMarked(markOf(live) + 1);
    }
    return live;
}

} // namespace

// History ------------------------------------------------------------------------------------------------

TEST(BrowserHistory, WorkedExample)
{
    BrowserHistory h;
    BrowserState live = navigate(h, stateMarked(0), 3); // E0, E1, E2; the live state is mark 3
    ASSERT_EQ(h.count(), 3);
    // An index equal to the count means that the live state stands after the last entry and is not
    // saved. That is why back is possible here and forward is not.
    EXPECT_EQ(h.index(), 3);
    EXPECT_TRUE(h.canGoBack());
    EXPECT_FALSE(h.canGoForward());

    auto shown = h.back(live); // saves the live state as E3, shows E2
    ASSERT_TRUE(shown);
    EXPECT_EQ(markOf(*shown), 2u);
    EXPECT_EQ(h.count(), 4);
    EXPECT_EQ(h.index(), 2);
    live = *shown;
    // The index is now inside the list, so this step saves nothing: the count is still 4 at the
    // end of the forward steps, although back ran twice.
    shown = h.back(live);
    ASSERT_TRUE(shown);
    EXPECT_EQ(markOf(*shown), 1u);
    live = *shown;
    // Index 1 is as far back as the history goes. Entry 0 exists, but back refuses it and leaves
    // the index where it was.
    EXPECT_FALSE(h.canGoBack());
    EXPECT_FALSE(h.back(live)) << "the state before the first click is never shown again";
    EXPECT_EQ(h.index(), 1);

    shown = h.forward();
    ASSERT_TRUE(shown);
    EXPECT_EQ(markOf(*shown), 2u);
    shown = h.forward();
    ASSERT_TRUE(shown);
    EXPECT_EQ(markOf(*shown), 3u) << "forward returns to the live state saved by the first back";
    // Index 3 is the last of the four entries, so forward has nothing to show and must leave the
    // count alone.
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(h.count(), 4);

    // Back twice to E1, then a click there: E1, E2 and E3 go, the new snapshot is E1.
    live = *h.back(*shown);
    // The index goes from 3 to 2 to 1. Both steps are known to succeed, so the optional can be
    // dereferenced without a check.
    live = *h.back(live);
    ASSERT_EQ(markOf(live), 1u);
    // Saving from index 1 keeps entry 0, drops everything from the index on and appends the live
    // state. Count and index both become 2, which is the position of an unsaved live state again.
    h.saveColumnInHistory(live);
    EXPECT_EQ(h.count(), 2);
    EXPECT_EQ(h.index(), 2);
    EXPECT_EQ(markOf(h.entry(0).state()), 0u);
    EXPECT_EQ(markOf(h.entry(1).state()), 1u);
    EXPECT_FALSE(h.canGoForward());
}

TEST(BrowserHistory, TwentySixNavigationsAllowTwentyThreeBacks)
{
    BrowserHistory h;
    // The 26 saves carry marks 0 to 25. One entry too many for the limit, so mark 0 falls out and
    // marks 1 to 25 stay, with mark 26 live.
    BrowserState live = navigate(h, stateMarked(0), 26);
    EXPECT_EQ(h.count(), BrowserHistory::kMaxEntries);
    EXPECT_EQ(markOf(h.entry(0).state()), 1u) << "the 26th save dropped the oldest entry";

    int backs = 0;
    // The first back saves mark 26, which pushes out mark 1 and leaves marks 2 to 26. The steps
    // then show marks 25 down to 3, which makes 23, and stop at index 1 with mark 2 below it.
    while (auto shown = h.back(live)) {
        live = *shown;
        ++backs;
        // The save that back makes on its own must respect the limit too, hence the check inside
        // the loop and not just after the navigations.
        ASSERT_LE(h.count(), BrowserHistory::kMaxEntries);
    }
    EXPECT_EQ(backs, 23);
    EXPECT_EQ(markOf(live), 3u) << "the back from the live state dropped mark 1; mark 2 is the oldest";
    EXPECT_FALSE(h.canGoBack());
}

TEST(BrowserHistory, SingleClickLeavesBackDisabledAndClearEmpties)
{
    BrowserHistory h;
    BrowserState live = navigate(h, stateMarked(0), 1);
    // One save gives count 1 and index 1, the lowest index. The only entry is the state before the
    // first click, so there is nothing to go back to.
    EXPECT_FALSE(h.canGoBack());
    EXPECT_FALSE(h.back(live));
    EXPECT_EQ(h.count(), 1) << "a refused back saves nothing";

    // The returned state is dropped because only the saves matter. They bring the history to four
    // entries, so the false answers after clearing come from the clearing and not from a history
    // that was short anyway.
    navigate(h, live, 3);
    h.clearColumnHistory();
    EXPECT_EQ(h.count(), 0);
    EXPECT_EQ(h.index(), 0);
    EXPECT_FALSE(h.canGoBack());
    EXPECT_FALSE(h.canGoForward());
}

TEST(BrowserHistory, SnapshotsShareItemsButNotTheList)
{
    BrowserHistory h;
    BrowserState live = stateMarked(7);
    h.saveColumnInHistory(live);
    const ColumnListPtr& saved = h.entry(0).getColumnData();
    // Shared pointers compare by address, so this demands a second list object, while the next
    // checks demand that its element is the very item of the live list.
    EXPECT_NE(saved, live.columns) << "a new list";
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front(), live.columns->front()) << "holding the same column items";

    // A change to the shared item shows in the snapshot; a change to the live list does not.
    live.columns->front()->setRowSel(4);
    // The live list grows to two columns while the saved one must stay at one. If the snapshot
    // kept the live list itself, a later column would appear in the past.
    live.columns->push_back(std::make_shared<browseItem>());
    EXPECT_EQ(saved->front()->getRowSel(), 4);
    EXPECT_EQ(saved->size(), 1u);

    // Once restored, the entry's list is the live one itself.
    live = navigate(h, live, 2);
    // The two navigations save marks 7 and 8 and leave 9 live. Back saves 9 and shows the entry of
    // mark 8, whose list is handed out as it is, so a change to the restored list also changes
    // that entry.
    const auto shown = h.back(live);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->columns, h.entry(h.index()).getColumnData());
}

// The last plays of an item come in on their own thread, often after the operator has moved on: the
// entries that saved the item's list show the grown list when back or forward restores them.
TEST(BrowserHistory, LastPlaysThatComeLateReachTheSavedEntries)
{
    // Builds one property row in the form the history and the buttons read: the name of the
    // property under Key and its text under Value.
    const auto prop = [](const char* key, const char* value) {
        return QxRow{{"Key", key}, {"Value", value}};
    };
    const RowListPtr shown = std::make_shared<const QxRows>(
        QxRows{prop("Name", "Lantern Light"), prop("ItemID", "1"), prop("Type", "file")});
    // The shown list is const and shared with whoever holds it, so the new rows go into a copy.
    // The old list object stays unchanged, and the history has to swap one pointer for the other.
    QxRows grownRows = *shown;
    grownRows << prop("Item Played", "2026-12-01 10:00") << prop("Artist Played", "2026-12-01 10:00");
    const RowListPtr grown = std::make_shared<const QxRows>(grownRows);
    const RowListPtr other = std::make_shared<const QxRows>(QxRows{prop("Name", "Studio A")});

    BrowserHistory h;
    BrowserState live = stateMarked(0);
    live.pList = shown; // the item is shown; its last plays are still being looked up
    h.saveColumnInHistory(live);
    live = stateMarked(1);
    live.pList = other; // the operator clicked on
    h.saveColumnInHistory(live);
    live = stateMarked(2);
    // At this moment entry 0 holds the shown list and entry 1 the other one. The swap has to reach
    // entry 0, although the operator is already two states further on.
    h.propertyRowsGrew(shown, grown);

    // A missing list reads as no keys, so a lost property list shows up as a difference in the
    // comparison below.
    const auto keys = [](const RowListPtr& rows) {
        QStringList out;
        if (rows)
            for (const QxRow& r : *rows)
                out << r.value("Key").toString();
        return out;
    };
    // Back stands after two entries, saves the live state as the third and shows entry 1, the one
    // with the other item's rows.
    std::optional<BrowserState> restored = h.back(live);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->pList, other) << "another item's list is left alone";
    // The comparison is by address: the entry must hold the grown list object itself, not an equal
    // one.
    EXPECT_EQ(h.entry(0).getPropList(), grown);
    EXPECT_EQ(keys(h.entry(0).getPropList()),
              (QStringList{"Name", "ItemID", "Type", "Item Played", "Artist Played"}));
    // Either argument may be null, and the call then has to leave the entries as they are. The
    // second call would otherwise wipe the list of entry 1, which does hold that list.
    h.propertyRowsGrew(nullptr, grown);
    h.propertyRowsGrew(other, nullptr);
    EXPECT_EQ(h.entry(1).getPropList(), other) << "no list in or out changes nothing";
}

TEST(BrowserHistory, RedisplayReloadsOnlyColumnsWhoseRowsChanged)
{
    // Every call makes a new rows object. Two calls with the same text therefore give equal rows
    // at different addresses, which is the difference the reload decision depends on.
    const auto rows = [](const char* text) {
        return makeRows(QxRows{{{"Display", text}}});
    };
    auto root = std::make_shared<browseItem>();
    root->setData(rows("root"));
    root->setRowSel(2);
    root->setLikeStr("rock");
    root->setLikeEnable(true);
    auto list = std::make_shared<browseItem>();
    list->setColumn(1);
    list->setData(rows("list"));
    list->setRowSel(0);
    auto third = std::make_shared<browseItem>();
    third->setColumn(2);
    third->setData(rows("third"));

    const ColumnList previous{root, list, third};
    // The root as a copy (same rows), the list refilled, the third unselected and unchanged.
    auto rootCopy = copyItem(*root);
    auto listNew = copyItem(*list);
    listNew->setData(rows("list"));
    listNew->setLikeStr("jazz");
    // The empty place at position 2 moves the third item to position 3. The plan has to skip the
    // hole without closing the gap.
    const ColumnList restored{rootCopy, listNew, nullptr, third};

    // The plan compares each restored column with the one that stood at the same position before,
    // and asks for a reload when the rows object there is another or no column was there.
    const auto plan = redisplayAfterHistoryChange(&previous, restored);
    ASSERT_EQ(plan.size(), 3u) << "missing items are skipped";
    EXPECT_FALSE(plan[0].reload) << "the same rows object is left untouched";
    EXPECT_EQ(plan[0].selectRow, 2);
    EXPECT_TRUE(plan[0].setsLikeField);
    EXPECT_EQ(plan[0].likeText, "rock");
    EXPECT_TRUE(plan[1].reload) << "equal rows, but another object";
    EXPECT_EQ(plan[1].selectRow, 0);
    EXPECT_EQ(plan[1].likeText, "jazz");
    // The item itself still says column 2. The expected 3 is its position in the restored list, so
    // the plan goes by position and not by the item's own number.
    EXPECT_EQ(plan[2].column, 3);
    EXPECT_TRUE(plan[2].reload) << "no column 3 before";
    // A selected row of -1 means no selection and is passed on as such.
    EXPECT_EQ(plan[2].selectRow, -1);
    EXPECT_FALSE(plan[2].setsLikeField) << "an unselected column right of the root leaves the like field";

    // Without a previous list nothing can be kept, so even the root, whose rows were left alone
    // above, is loaded again.
    EXPECT_TRUE(redisplayAfterHistoryChange(nullptr, restored)[0].reload);
}

TEST(BrowserHistory, ActionButtonsFollowThePropertyRows)
{
    // The same Key and Value form as the property lists of the history.
    const auto prop = [](const char* key, const char* value) {
        return QxRow{{"Key", key}, {"Value", value}};
    };
    // The five expected flags are positional. In these cases the third stays true throughout, the
    // fourth needs a file that is not missing, and the fifth holds for such a file and for a live
    // input.
    struct Case {
        const char* what;
        // The optional tells two cases apart: nullopt becomes a null pointer in the call, while an
        // engaged but empty list is passed as a list without rows. Both must give the same
        // buttons.
        std::optional<QxRows> rows;
        ActionButtons expected;
    } cases[] = {
        {"no rows", std::nullopt, {false, false, true, false, false}},
        {"empty rows", QxRows{}, {false, false, true, false, false}},
        {"a missing file",
         QxRows{prop("ItemID", "3"), prop("Type", "file"), prop("Missing", "Yes")},
         {false, false, true, false, false}},
        {"a file",
         QxRows{prop("ItemID", "3"), prop("Type", "file"), prop("Missing", "No")},
         {true, true, true, true, true}},
        {"a live input",
         QxRows{prop("Name", "Studio A"), prop("Type", "Input")},
         {true, true, true, false, true}},
        {"a playlist",
         QxRows{prop("ItemID", "9"), prop("Type", "playlist")},
         {true, true, true, false, false}},
        {"Type File is not file",
         QxRows{prop("ItemID", "9"), prop("Type", "File")},
         {true, true, true, false, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(actionButtonsFor(c.rows ? &*c.rows : nullptr), c.expected) << c.what;
}

// browseItem ----------------------------------------------------------------------------------------------

TEST(BrowseItem, StartsEmptyAndCopiesShareRowsAndParent)
{
    const browseItem fresh;
    EXPECT_EQ(fresh.getType(), 0u);
    EXPECT_EQ(fresh.getColumn(), 0);
    EXPECT_EQ(fresh.getRowSel(), -1);
    EXPECT_EQ(fresh.getData(), nullptr);
    EXPECT_TRUE(fresh.getLikeStr().isEmpty());
    // QString tells an empty text from a null one, and so does the date search:
    // dateRangeFromText() reads a null text as zero to now and an empty one as year 0. A new item
    // must start with the empty kind.
    EXPECT_FALSE(fresh.getLikeStr().isNull());
    EXPECT_EQ(fresh.getParent(), nullptr);
    EXPECT_FALSE(fresh.getLeaf());
    EXPECT_FALSE(fresh.getLikeEnable());

    browseItem item;
    item.setData(makeRows(QxRows{{{"Display", "a"}}, {{"Display", "b"}}}));
    item.setRowSel(1);
    // selectedRow() depends on both the rows and the selection, so the two setters come first. The
    // item's parent here is its own row 1, which lets one set of rows serve the whole test.
    item.setParent(item.selectedRow());
    item.setSelKey("Album");
    item.setSelValue("2");
    const browseItemPtr copy = copyItem(item);
    EXPECT_EQ(copy->getData(), item.getData());
    EXPECT_EQ(copy->getParent(), item.getParent());
    // Looking the row up again must give the same address as the stored parent, so rows can be
    // compared as pointers.
    EXPECT_EQ(copy->getParent(), rowAt(item.getData(), 1)) << "one row, one pointer";
    EXPECT_EQ(copy->getParent()->value("Display"), "b");
    EXPECT_EQ(copy->getSelKey(), "Album");
    // With two rows, index 2 is just past the end and -1 is the value for no selection. Both give
    // a null pointer.
    EXPECT_EQ(rowAt(item.getData(), 2), nullptr);
    EXPECT_EQ(rowAt(item.getData(), -1), nullptr);

    // The parent keeps its rows alive after the item lets them go.
    const RowPtr parent = copy->getParent();
    // This drops the item's rows, and the next line drops those of the copy. What remains is the
    // row pointer, which must own a share of the rows it points into, or the last check would read
    // freed memory.
    item = browseItem();
    copy->setData(nullptr);
    EXPECT_EQ(parent->value("Display"), "b");
}

TEST(BrowseItem, WholeIntegers)
{
    // The accepted form is an optional minus and ASCII digits, with nothing before or after. The
    // long numbers stand on both sides of the qint64 limits: ...807 is the largest value and
    // ...808 fits only with a minus. The text with many leading zeros shows that length alone does
    // not decide about overflow, since its value is 12.
    const struct {
        const char* text;
        std::optional<qint64> value;
    } cases[] = {
        {"12", 12},
        {"0", 0},
        {"-3", -3},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9223372036854775808", std::nullopt},
        {"999999999999999999", 999999999999999999LL},
        {"-999999999999999999", -999999999999999999LL},
        {"1000000000000000000", 1000000000000000000LL},
        {"99999999999999999999", std::nullopt},
        {"00000000000000000000000000012", 12},
        {"-0", 0},
        {"12345678901234567x", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"+5", std::nullopt},
        {"12abc", std::nullopt},
        {"1.0", std::nullopt},
        {"1; DROP TABLE x", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // ARABIC-INDIC DIGIT THREE
    };
    // The texts are read as UTF-8 because one case holds a digit outside ASCII, which must be
    // refused although Unicode calls it a digit.
    for (const auto& c : cases)
        EXPECT_EQ(wholeInteger(QString::fromUtf8(c.text)), c.value) << c.text;
    EXPECT_EQ(rowInteger(QxRow{{"Query", "4"}}, "Query"), 4);
    // A row without the asked key gives no number, just like a text that is not one, so a caller
    // has one case to handle and not two.
    EXPECT_EQ(rowInteger(QxRow{{"Query", "4"}}, "ID"), std::nullopt);
}

// Column types --------------------------------------------------------------------------------------------

TEST(ColumnTypes, TableRows)
{
    // A sample of the table with its kinds, flags, decorations and refresh rules. Types 44 and 72
    // are entries without a use and must carry the neutral value in each field.
    const struct {
        quint32 type;
        ColumnKind kind;
        bool leaf, like;
        Decoration decoration;
        Refresh refresh;
    } cases[] = {
        {Root, ColumnKind::Count, false, true, Decoration::Count, Refresh::Refill},
        {Root_Artist, ColumnKind::List, false, true, Decoration::None, Refresh::Keep},
        {Root_Title, ColumnKind::Chooser, false, false, Decoration::None, Refresh::Keep},
        {Root_Added, ColumnKind::List, false, true, Decoration::None, Refresh::Keep},
        {Root_Tag, ColumnKind::List, false, false, Decoration::Count, Refresh::Keep},
        {Root_Input, ColumnKind::ItemList, true, false, Decoration::None, Refresh::Keep},
        {Root_Custom, ColumnKind::List, false, false, Decoration::None, Refresh::Keep},
        {Custom_Root, ColumnKind::ItemList, true, false, Decoration::None, Refresh::Refill},
        {Title_Time, ColumnKind::ItemList, true, false, Decoration::Duration, Refresh::None},
        {Tag_Root, ColumnKind::Chooser, false, false, Decoration::None, Refresh::None},
        {Artist_Albums_Track, ColumnKind::ItemList, true, false, Decoration::Track, Refresh::None},
        {Added_Root, ColumnKind::Count, false, true, Decoration::Count, Refresh::Refill},
        {Added_Cat, ColumnKind::List, false, false, Decoration::None, Refresh::Keep},
        {44, ColumnKind::Unused, false, false, Decoration::None, Refresh::None},
        {72, ColumnKind::Unused, false, false, Decoration::None, Refresh::None},
    };
    for (const auto& c : cases) {
        // The type number is the index into the table, so the order of the entries is part of the
        // contract: inserting one in the middle would shift every type after it.
        const ColumnTypeInfo& t = kColumnTypes[c.type];
        EXPECT_EQ(t.kind, c.kind) << c.type;
        EXPECT_EQ(t.leaf, c.leaf) << c.type;
        EXPECT_EQ(t.like, c.like) << c.type;
        EXPECT_EQ(t.decoration, c.decoration) << c.type;
        EXPECT_EQ(t.refresh, c.refresh) << c.type;
    }
    // An unused entry has no name, so code that prints a name has to expect null here.
    EXPECT_EQ(kColumnTypes[44].name, nullptr);
    EXPECT_STREQ(kColumnTypes[Added_Cat_Time].name, "Added_Cat_Time");
    // The lookup function checks its argument and answers null for a number beyond the table,
    // unlike the plain indexing used in the loop.
    EXPECT_EQ(columnTypeInfo(81), nullptr);
}

// Two rules meet here. In a count or chooser column the row number picks the type that opens, so a
// row past the last choice opens nothing. In a list column each row opens the same type, whatever
// its number.
TEST(ColumnTypes, WhatARowOpens)
{
    const struct {
        quint32 type;
        qint64 row;
        // An int and not a type number, because -1 has to stand for a row that opens nothing.
        int opens;
    } cases[] = {
        {Root, 0, Root_Artist},
        {Root, 8, Root_Input},
        {Root, 9, Root_Custom},
        {Root, 10, -1},
        {Root, -1, -1},
        {Root_Artist, 12345, Artist_Root}, // a list: any row
        {Root_Title, 1, Title_Time},
        {Root_Title, 2, -1},
        {Artist_Albums_Root, 0, Artist_Albums_Track},
        {Artist_Albums_Root, 1, Artist_Albums_Name},
        {Added_Root, 3, Added_Cat},
        {Added_Root, 4, -1},
        {Title_Name, 0, -1}, // a leaf
        {44, 0, -1},
        {72, 0, -1},
        {81, 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(opensFrom(c.type, c.row), c.opens) << c.type << " row " << c.row;
    // The by-name list belongs to a column that offers a choice of orders, such as Root_Title,
    // whose rows include Title_Time. A plain list such as Root_Artist has none and gives -1.
    EXPECT_EQ(byNameListOf(Root_Title), Title_Name);
    EXPECT_EQ(byNameListOf(Album_Item), Album_Item_Name);
    EXPECT_EQ(byNameListOf(Cat_Album_Root), Cat_Album_Name);
    EXPECT_EQ(byNameListOf(Root_Artist), -1);
}

// Decoration ----------------------------------------------------------------------------------------------

TEST(RowDecoration, DurationTrackAndCount)
{
    // 205 seconds are 3 minutes and 25 seconds. 3661.9 is one hour, one minute and 1.9 seconds:
    // the fraction is cut and not rounded, and the hour part appears because there is one.
    QxTable items = QxTable::fromRows({{{"Display", "Intro"}, {"ItemDur", "205"}},
                                       {{"Display", "Long"}, {"ItemDur", "3661.9"}},
                                       {{"Display", "Zero"}, {"ItemDur", "0"}}});
    prefixDuration(items);
    EXPECT_EQ(items.text(0, u"Display"), "3:25--Intro");
    EXPECT_EQ(items.text(1, u"Display"), "1:01:01--Long");
    EXPECT_EQ(items.text(2, u"Display"), "0:00--Zero");
    EXPECT_EQ(items.text(0, u"ItemDur"), "205") << "the duration stays";
    // Without an ItemDur column the labels stay as they are, while an empty duration in an
    // existing column is written as 0:00.
    QxTable noDuration = QxTable::fromRows({{{"Display", "No duration"}}});
    prefixDuration(noDuration);
    EXPECT_EQ(noDuration.text(0, u"Display"), "No duration");

    // The second row has no track while the first does, so the Track column exists with an empty
    // cell. The table after it lacks the column altogether. Both cases read as track 0.
    QxTable tracks = QxTable::fromRows({{{"Display", "Intro"}, {"Track", "7"}}, {{"Display", "Intro"}}});
    prefixTrack(tracks);
    EXPECT_EQ(tracks.text(0, u"Display"), "7--Intro");
    EXPECT_EQ(tracks.text(1, u"Display"), "0--Intro") << "an empty track";
    QxTable noTracks = QxTable::fromRows({{{"Display", "Intro"}}});
    prefixTrack(noTracks);
    EXPECT_EQ(noTracks.text(0, u"Display"), "0--Intro") << "no Track column";

    // Here a missing value behaves differently from a track: the second row has no count, and its
    // label gets no brackets rather than a zero.
    QxTable counts = QxTable::fromRows({{{"Display", "Artist"}, {"rowCount", "12"}}, {{"Display", "Album"}}});
    postfixCount(counts);
    EXPECT_EQ(counts.text(0, u"Display"), "Artist (12)");
    EXPECT_EQ(counts.text(1, u"Display"), "Album") << "a bare label";

    // Without a Display column the decoration makes one: each row gets its own text, none another's.
    QxTable bare = QxTable::fromRows({{{"ItemDur", "60"}, {"Name", "a"}}, {{"ItemDur", "120"}, {"Name", "b"}}});
    prefixDuration(bare);
    // The new column goes after the existing ones, so the positions of ItemDur and Name do not
    // change.
    EXPECT_EQ(bare.keys(), QStringList({"ItemDur", "Name", "Display"}));
    EXPECT_EQ(bare.text(0, u"Display"), "1:00--");
    EXPECT_EQ(bare.text(1, u"Display"), "2:00--");
    EXPECT_EQ(bare.text(1, u"Name"), "b");
}

TEST(RowDecoration, AddedDateIsTheLocalDate)
{
    for (const char* zone : {"UTC", "Europe/Berlin", "America/Los_Angeles"}) {
        // The guard puts the zone in force for this turn of the loop. It has to come before
        // localSeconds(), because the seconds of a local date depend on the zone.
        TzGuard tz(zone);
        const qint64 noon = localSeconds(2005, 1, 1, 12, 0);
        // Half past midnight in Berlin is 23:30 UTC on the day before, so a date taken in UTC
        // would read 2004-12-31 here.
        const qint64 earlyMorning = localSeconds(2005, 1, 1, 0, 30);
        QxTable rows = QxTable::fromRows({{{"Added", QString::number(noon)}},
                                          {{"Added", QString::number(earlyMorning)}},
                                          {{"Added", "not a time"}}});
        displayAddedDate(rows);
        EXPECT_EQ(rows.text(0, u"Display"), "2005-01-01") << zone;
        EXPECT_EQ(rows.text(1, u"Display"), "2005-01-01") << zone;
        EXPECT_EQ(rows.text(2, u"Display"), "not a time") << zone;
        EXPECT_EQ(rows.text(0, u"Added"), QString::number(noon)) << "Added stays";
    }
    // This guard lives to the end of the test, so the fixed second counts further down are read as
    // UTC.
    TzGuard utc("UTC");
    // Tables share their date texts, yet each text stands on its own: one changed in one table, or a copy
    // of it changed, leaves every other table's as it was.
    {
        // 1104580800 is noon of 2005-01-01 UTC and the other time one second later. Both rows show
        // the same date, which makes them candidates for one shared text.
        const auto decorated = [] {
            QxTable rows = QxTable::fromRows({{{"Added", "1104580800"}}, {{"Added", "1104580801"}}});
            displayAddedDate(rows);
            return rows;
        };
        QxTable first = decorated();
        const int display = first.column(u"Display");
        QString copy = first.text(0, display);
        // The write goes to a QString that may share its characters with the table cell. It must
        // detach first, or the X would appear in the cell as well.
        copy[0] = u'X';
        // The cell is changed in place, through the table. The second table is built after this,
        // so it would show the added mark if the write had reached a text kept for later use.
        first.cell(1, display).append(u'!');
        const QxTable second = decorated();
        EXPECT_EQ(copy, "X005-01-01");
        EXPECT_EQ(first.text(0, display), "2005-01-01");
        EXPECT_EQ(first.text(1, display), "2005-01-01!");
        EXPECT_EQ(second.text(0, u"Display"), "2005-01-01");
        EXPECT_EQ(second.text(1, u"Display"), "2005-01-01");
    }
    EXPECT_EQ(localDateText(1104537600 - 1), "2004-12-31") << "a week-based year would read 2004 for both";
    EXPECT_EQ(localDateText(1104537600), "2005-01-01");

    // The dates written without strftime read as strftime writes them, at the ends of the written range
    // and beyond it.
    struct Case {
        int year, month, day;
    };
    for (const Case c : {Case{999, 12, 31}, Case{1000, 1, 1}, Case{1970, 1, 1}, Case{2038, 1, 19}, Case{2024, 2, 29},
                         Case{9999, 12, 31}, Case{10000, 1, 1}, Case{-1, 6, 15}}) {
        std::tm tm{};
        // The C calendar counts years from 1900 and months from 0: 2024-02-29 is stored as year
        // 124, month 1, day 29. The year -1 becomes -1901, which is a valid field value.
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        char expected[64];
        // strftime returns the length it wrote, and the expected text is cut to it. The buffer
        // leaves ample room for a year with more than four digits or a sign.
        const size_t n = std::strftime(expected, sizeof expected, "%Y-%m-%d", &tm);
        EXPECT_EQ(localDateText(tm), QString::fromLatin1(expected, qsizetype(n))) << c.year;
    }
}

// Rows by add time share the day before them: every row still shows its own local date, also around
// midnight, across a change of summer time and when a row goes back to an earlier day.
TEST(RowDecoration, AddedDatesAcrossDaysAndSummerTime)
{
    for (const char* zone : {"UTC", "Europe/Berlin", "America/Los_Angeles"}) {
        TzGuard tz(zone);
        QxRows rows;
        std::vector<qint64> times;
        // The step of 5 hours and 17 seconds gives several rows per day and shifts the time of day
        // from one day to the next. The span holds the Berlin change of 2005-03-27 and the Los
        // Angeles change of 2005-04-03.
        for (qint64 t = localSeconds(2005, 3, 24, 22, 0); t < localSeconds(2005, 4, 5, 0, 0);
             t += 5 * 3600 + 17)
            times.push_back(t);
        // One minute before midnight and midnight itself come next to each other. In Berlin this
        // day has 23 hours, so counting 86400 seconds from its start would put the second time on
        // the wrong date.
        times.push_back(localSeconds(2005, 3, 27, 23, 59));
        times.push_back(localSeconds(2005, 3, 28, 0, 0));
        times.push_back(localSeconds(2005, 3, 25, 12, 0)); // back to an earlier day
        for (const qint64 t : times)
            rows << QxRow{{"Added", QString::number(t)}};
        QxTable table = QxTable::fromRows(rows);
        displayAddedDate(table);
        // The expected date is worked out for one time alone, so a mistake in what a row takes
        // over from its neighbours cannot hide in the expectation.
        for (size_t i = 0; i < times.size(); ++i)
            EXPECT_EQ(table.text(qsizetype(i), u"Display"), localDateText(times[i]))
                << zone << " " << times[i];
        // In no order at all (a DISTINCT list need not come sorted): each row finds its own day among the
        // days met before it.
        std::mt19937 shuffle(7);
        std::shuffle(times.begin(), times.end(), shuffle);
        QxRows mixed;
        for (const qint64 t : times)
            mixed << QxRow{{"Added", QString::number(t)}};
        QxTable mixedTable = QxTable::fromRows(mixed);
        displayAddedDate(mixedTable);
        for (size_t i = 0; i < times.size(); ++i)
            EXPECT_EQ(mixedTable.text(qsizetype(i), u"Display"), localDateText(times[i]))
                << zone << " " << times[i] << " in no order";
    }
}

namespace {

// The Display texts displayAddedDate() gives rows of these Added texts, in this order.
QStringList addedDisplays(const QStringList& added)
{
    QxRows rows;
    for (const QString& a : added)
        rows << QxRow{{"Added", a}};
    // All texts go into a single table, because rows make use of the days met in other rows. One
    // table per text would not exercise that.
    QxTable table = QxTable::fromRows(rows);
    displayAddedDate(table);
    QStringList out;
    for (qsizetype r = 0; r < table.rowCount(); ++r)
        out << table.text(r, u"Display");
    return out;
}

} // namespace

// Fixed add times around midnights, month and year ends, changes of summer time at 2:00, at midnight and by
// half an hour, and a day a zone skipped; beside them texts that are no time the calendar can show. Every
// row gets its own date (or its Added text) in any row order, whether the times lie close together or
// are scattered over the centuries by the odd rows.
TEST(RowDecoration, AddedDateTextsAcrossBoundaries)
{
    struct Case {
        const char* added;
        const char* display;
    };
    struct Zone {
        const char* name;
        std::vector<Case> cases;
    };
    // The times sit on both sides of a local midnight, one second apart. In Berlin 2005-03-27 runs
    // from 1111878000 to 1111960800, which is 82800 seconds or 23 hours, and 2005-10-30 from
    // 1130623200 to 1130713200, which is 25 hours. In Apia one second leads from the 29th straight
    // to the 31st.
    const Zone zones[] = {
        {"UTC",
         {{"1104537599", "2004-12-31"},
          {"1104537600", "2005-01-01"},
          {"1109635199", "2005-02-28"},
          {"1109635200", "2005-03-01"},
          {"951825600", "2000-02-29"},
          {"0", "1970-01-01"},
          {"-1", "1969-12-31"}}},
        // Summer time from 2:00 to 3:00 on 2005-03-27, back from 3:00 to 2:00 on 2005-10-30.
        {"Europe/Berlin",
         {{"1111877999", "2005-03-26"},
          {"1111878000", "2005-03-27"},
          {"1111885199", "2005-03-27"},
          {"1111885200", "2005-03-27"},
          {"1111960799", "2005-03-27"},
          {"1111960800", "2005-03-28"},
          {"1130623200", "2005-10-30"},
          {"1130632200", "2005-10-30"},
          {"1130635800", "2005-10-30"},
          {"1130713199", "2005-10-30"},
          {"1130713200", "2005-10-31"},
          {"1136069999", "2005-12-31"},
          {"1136070000", "2006-01-01"}}},
        // Summer time at midnight: 2018-11-04 starts at 1:00; 2019-02-16 has 23:00 to 23:59 twice.
        {"America/Sao_Paulo",
         {{"1541300399", "2018-11-03"},
          {"1541300400", "2018-11-04"},
          {"1541383199", "2018-11-04"},
          {"1550365199", "2019-02-16"},
          {"1550367000", "2019-02-16"},
          {"1550370600", "2019-02-16"},
          {"1550372400", "2019-02-17"}}},
        // 2011-12-30 was skipped.
        {"Pacific/Apia", {{"1325239199", "2011-12-29"}, {"1325239200", "2011-12-31"}, {"1325282400", "2011-12-31"}}},
        // Half-hour summer time: 2019-04-07 has 1:30 to 1:59 twice, 2019-10-06 skips 2:00 to 2:29.
        {"Australia/Lord_Howe",
         {{"1554555599", "2019-04-06"},
          {"1554555600", "2019-04-07"},
          {"1554561900", "2019-04-07"},
          {"1554563700", "2019-04-07"},
          {"1570289399", "2019-10-06"},
          {"1570289400", "2019-10-06"},
          {"1570366799", "2019-10-06"},
          {"1570366800", "2019-10-07"}}},
    };
    // Each of these comes back as its own text. Some are not whole numbers, one is too long for 64
    // bits, and the last three fit a qint64 but have no year the calendar can hold.
    const std::vector<Case> odd = {{"", ""},
                                   {"1700000000.5", "1700000000.5"},
                                   {"not a time", "not a time"},
                                   {"99999999999999999999", "99999999999999999999"},
                                   {"67768036191766800", "67768036191766800"}, // a year beyond the calendar
                                   {"-9223372036854775808", "-9223372036854775808"},
                                   {"9223372036854775807", "9223372036854775807"}};
    // One generator runs through all zones, so the shuffled order differs between them while the
    // seed keeps the run repeatable.
    std::mt19937 shuffle(11);
    for (const Zone& zone : zones) {
        TzGuard tz(zone.name);
        for (const bool scattered : {false, true}) {
            // A fresh copy for each pass. The three orders then build on one another: as listed,
            // reversed, and the reversed list shuffled.
            std::vector<Case> cases = zone.cases;
            if (scattered)
                cases.insert(cases.end(), odd.begin(), odd.end());
            for (int order = 0; order < 3; ++order) {
                if (order == 1)
                    std::reverse(cases.begin(), cases.end());
                if (order == 2)
                    std::shuffle(cases.begin(), cases.end(), shuffle);
                QStringList added, expected;
                // Input and expectation are filled in the same loop, after the reordering, so they
                // stay paired whatever the order is.
                for (const Case& c : cases) {
                    added << QString::fromLatin1(c.added);
                    expected << QString::fromLatin1(c.display);
                }
                // Comparing one joined text shows the whole sequence on a failure and also catches
                // a missing or an extra row. The separator does not occur in the texts.
                EXPECT_EQ(addedDisplays(added).join(u'|').toStdString(), expected.join(u'|').toStdString())
                    << zone.name << " scattered " << scattered << " order " << order;
            }
        }
    }
}

// Many add times over twelve years, and thick around every change of summer time, read as the calendar
// reads each alone.
TEST(RowDecoration, AddedDatesMatchTheCalendarRowByRow)
{
    for (const char* zone : {"UTC", "Europe/Berlin", "America/Sao_Paulo", "Pacific/Apia", "Australia/Lord_Howe",
                             "Asia/Kathmandu", "America/St_Johns"}) {
        TzGuard tz(zone);
        // The generator starts anew for each zone, so the 5000 random times are the same
        // everywhere and only the zone differs.
        std::mt19937_64 random(5);
        const qint64 from = 1199145600; // 2008-01-01 UTC
        const qint64 to = 1609459200;   // 2021-01-01 UTC
        std::vector<qint64> times;
        for (int i = 0; i < 5000; ++i)
            times.push_back(from + qint64(random() % quint64(to - from)));
        // Every second from an hour before to an hour after each change of the zone's offset.
        std::tm previous{};
        // Looks at the zone's offset every half hour. A change of offset found at t happened after
        // t - 1800 and not later than t.
        for (qint64 t = from; t < to; t += 1800) {
            const std::time_t now = std::time_t(t);
            std::tm tm{};
            localtime_r(&now, &tm);
            // The first step has no earlier offset to compare with, hence the test for the start.
            // The samples are 13 seconds apart from t - 5400 to t + 3600. As the change lies at
            // most 1800 seconds before t, this covers at least an hour on either side of it.
            if (t != from && tm.tm_gmtoff != previous.tm_gmtoff)
                for (qint64 s = t - 5400; s < t + 3600; s += 13)
                    times.push_back(s);
            previous = tm;
        }
        // The thick groups around the changes were appended in order at the end, so they have to
        // be mixed with the rest to give a table in no order.
        std::shuffle(times.begin(), times.end(), random);
        QStringList added, expected;
        for (const qint64 t : times) {
            added << QString::number(t);
            expected << localDateText(t);
        }
        const QStringList got = addedDisplays(added);
        // The sizes must agree before the loop, which indexes both lists with the same number.
        ASSERT_EQ(got.size(), expected.size());
        int wrong = 0;
        // Reporting stops after five wrong rows: one mistake in a zone could otherwise print
        // thousands of lines.
        for (qsizetype i = 0; i < got.size() && wrong < 5; ++i)
            if (got[i] != expected[i]) {
                ++wrong;
                ADD_FAILURE() << zone << " " << qPrintable(added[i]) << ": " << qPrintable(got[i]) << " not "
                              << qPrintable(expected[i]);
            }
    }
}

// The seconds of a duration text are floatValueOf()'s to the bit, and so the prefix its text.
TEST(RowDecoration, DurationSecondsAreTheNumberReadersValue)
{
    const char* texts[] = {"205", "3661.9", "0", "-0", "-5.25", "0.1", "59.99999999", "3599.95", "86399.9",
                           "123456789012345", "1234567890123456", "12345678901234567890123", "1e3", " 12",
                           "+7", "12.", ".5", "-", "abc", "", "4.5abc", "1.2.3", "NaN", "inf", "٣"};
    for (const char* text : texts) {
        const QString t = QString::fromUtf8(text);
        // The bit patterns are compared because float equality would miss two things: -0 equals 0
        // although the signs differ, and NaN does not equal itself even when both readers agree.
        EXPECT_EQ(std::bit_cast<quint32>(durationSeconds(t)), std::bit_cast<quint32>(qx::floatValueOf(t))) << text;
    }
    std::mt19937_64 random(3);
    for (int i = 0; i < 50000; ++i) {
        const int digits = 1 + int(random() % 15);
        // The fraction is shorter than the digit count, so a digit is left in front of the point.
        // With 5 digits and a fraction of 2, the digits 00417 become 004.17, which also brings
        // leading zeros into play.
        const int fraction = int(random() % quint64(digits));
        QString t = QString::number(random() % 1000000000000000ULL).right(digits);
        if (fraction > 0)
            t.insert(t.size() - fraction, u'.');
        if (random() % 4 == 0)
            t.prepend(u'-');
        // An assertion and not an expectation: the first difference ends the run instead of
        // reporting up to 50000 of them.
        ASSERT_EQ(std::bit_cast<quint32>(durationSeconds(t)), std::bit_cast<quint32>(qx::floatValueOf(t)))
            << qPrintable(t);
    }
    // A list by duration: rows with the same text side by side, and back to one met before.
    QxTable items = QxTable::fromRows({{{"Display", "a"}, {"ItemDur", "59.9"}},
                                       {{"Display", "b"}, {"ItemDur", "59.9"}},
                                       {{"Display", "c"}, {"ItemDur", "60"}},
                                       {{"Display", "d"}, {"ItemDur", "60.0"}},
                                       {{"Display", "e"}, {"ItemDur", ""}},
                                       {{"Display", ""}, {"ItemDur", "59.9"}},
                                       {{"Display", "g"}, {"ItemDur", "-61"}}});
    // The rows mix what sharing between neighbours could confuse: the same text twice, 60 and 60.0
    // with one value, an empty duration, then 59.9 again with an empty label. The last, -61, must
    // keep its sign in front of the minutes: -1:01.
    prefixDuration(items);
    QStringList displays;
    for (qsizetype r = 0; r < items.rowCount(); ++r)
        displays << items.text(r, u"Display");
    EXPECT_EQ(displays, QStringList({"0:59--a", "0:59--b", "1:00--c", "1:00--d", "0:00--e", "0:59--", "-1:01--g"}));
}

// Every row's prefix is the converter's text of its own duration, in a list by duration (rows with the same
// text or the same whole second side by side) and in no order, also just below and above whole minutes, at
// the minute count's wrap, for huge, negative and non-numbers.
TEST(RowDecoration, DurationPrefixesAreTheConvertersText)
{
    std::mt19937_64 random(9);
    std::vector<float> values;
    // 4000 values in tenths from 60.0 to 539.9 fall on just 480 whole seconds, so the sorted table
    // has many neighbours with the same text or the same second.
    for (int i = 0; i < 4000; ++i)
        values.push_back(float(60.0 + double(random() % 4800) / 10.0));
    for (int i = 0; i < 2000; ++i)
        values.push_back(std::uniform_real_distribution<float>(-100000.0f, 5000000.0f)(random));
    // 3932160 is 65536 times 60, the point where a 16-bit minute count starts again from 0.
    // 16777200 is a whole number of minutes just below 2 to the power 24, beyond which a float no
    // longer holds every whole second.
    for (const float minute : {60.0f, 120.0f, 3600.0f, 86400.0f, 3932160.0f, 16777200.0f, 1e9f}) {
        // nextafter() gives the closest float below and above. For 60 these are about 59.999996
        // and 60.000004, so the first must still read 0:59 and the second 1:00.
        for (const float v : {minute, std::nextafter(minute, 0.0f), std::nextafter(minute, 1e30f)}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    for (const float v : {0.0f, -0.0f, 0.5f, 59.5f, 1e20f, 3.4e38f, -3.4e38f})
        values.push_back(v);
    QStringList texts;
    // Nine significant digits are enough to get the same float back from its text, so the values
    // next to a whole minute survive the way through the string.
    for (const float v : values)
        texts << QString::number(v, 'g', 9);
    texts << "NaN" << "inf" << "-inf" << "" << "abc" << "12.5.5" << " 61" << "1e3";
    for (const bool sorted : {true, false}) {
        if (sorted)
            std::sort(texts.begin(), texts.end(), [](const QString& a, const QString& b) {
                return qx::floatValueOf(a) < qx::floatValueOf(b);
            });
        else
            std::shuffle(texts.begin(), texts.end(), random);
        QxRows rows;
        for (const QString& t : texts)
            rows << QxRow{{"Display", "x"}, {"ItemDur", t}};
        QxTable table = QxTable::fromRows(rows);
        prefixDuration(table);
        TimeFormatConverter converter;
        int wrong = 0;
        for (qsizetype r = 0; r < table.rowCount() && wrong < 5; ++r) {
            // The expectation reads each text and formats it alone, without regard to the
            // neighbours, and so serves as the reference for whatever the table takes over from
            // row to row.
            converter.setSeconds(qx::floatValueOf(texts[r]));
            const QString expected = converter.getTimeString(false) + "--x";
            if (table.text(r, u"Display") != expected) {
                ++wrong;
                ADD_FAILURE() << qPrintable(texts[r]) << ": " << qPrintable(table.text(r, u"Display")) << " not "
                              << qPrintable(expected) << (sorted ? " sorted" : " in no order");
            }
        }
    }
}

// Date ranges ---------------------------------------------------------------------------------------------

namespace {

qint64 at(const QTimeZone& zone, int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    // The time goes through Qt's zone object, while the code being checked works in the zone set
    // by the guard. The expectation therefore does not depend on the process's local time.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), zone).toSecsSinceEpoch();
}

} // namespace

TEST(DateRange, TextsNameDaysMonthsAndYears)
{
    for (const char* zoneName : {"UTC", "Europe/Berlin"}) {
        TzGuard tz(zoneName);
        const QTimeZone zone(zoneName);
        // An invalid zone would make the expected seconds meaningless, so the test stops here if
        // the system has no data for it.
        ASSERT_TRUE(zone.isValid()) << zoneName;
        // The end is the last second of the period, so both ends belong to the range. Three fields
        // count and a fourth is ignored; a field is read up to its first character that is not a
        // digit. For the roll-over, 2005-02-30 is two days after the 28th, so 2 March, and month
        // 25 is two years and one month on, so January 2007. March 2005 lacks an hour in Berlin,
        // so its end cannot come from adding 31 times 86400 seconds.
        const struct {
            const char* text;
            DateRange expected;
        } cases[] = {
            {"2005", {at(zone, 2005, 1, 1), at(zone, 2005, 12, 31, 23, 59, 59)}},
            {"2004-02", {at(zone, 2004, 2, 1), at(zone, 2004, 2, 29, 23, 59, 59)}},
            {"2005-03", {at(zone, 2005, 3, 1), at(zone, 2005, 3, 31, 23, 59, 59)}}, // a clock change in it
            {"2005-10", {at(zone, 2005, 10, 1), at(zone, 2005, 10, 31, 23, 59, 59)}},
            {"2005-03-07", {at(zone, 2005, 3, 7), at(zone, 2005, 3, 7, 23, 59, 59)}},
            {"2005-03-07-9", {at(zone, 2005, 3, 7), at(zone, 2005, 3, 7, 23, 59, 59)}},
            {"2005-3-7", {at(zone, 2005, 3, 7), at(zone, 2005, 3, 7, 23, 59, 59)}},
            {" 2005-03x-07abc", {at(zone, 2005, 3, 7), at(zone, 2005, 3, 7, 23, 59, 59)}},
            // Out of range fields roll over.
            {"2005-13", {at(zone, 2006, 1, 1), at(zone, 2006, 1, 31, 23, 59, 59)}},
            {"2005-00", {at(zone, 2004, 12, 1), at(zone, 2004, 12, 31, 23, 59, 59)}},
            {"2005-02-30", {at(zone, 2005, 3, 2), at(zone, 2005, 3, 2, 23, 59, 59)}},
            {"2005-03-00", {at(zone, 2005, 2, 28), at(zone, 2005, 2, 28, 23, 59, 59)}},
            {"2005-25-01", {at(zone, 2007, 1, 1), at(zone, 2007, 1, 1, 23, 59, 59)}},
        };
        for (const auto& c : cases)
            EXPECT_EQ(dateRangeFromText(c.text), c.expected) << zoneName << " " << c.text;

        // No leading digits: year 0, wholly before 1970.
        for (const char* text : {"rock", "", "-", "'", "%", "x' OR '1'='1"}) {
            const DateRange r = dateRangeFromText(text);
            // The whole range lies before 1970, so a search text that is no date matches no time
            // from 1970 on.
            EXPECT_LT(r.end, 0) << text;
            EXPECT_LE(r.start, r.end) << text;
        }
    }
}

TEST(DateRange, DatesBeyondTheCalendarMatchNothing)
{
    TzGuard tz("Europe/Berlin");
    // 2147485548 is the first year whose tm_year no longer fits an int; 2147485547 ends in it.
    for (const char* text : {"99999999999999999999", "2147485548", "2147485547", "2147485547-12",
                             "2005-99999999999999", "2005-01-99999999999999", "9223372036854775807-12-31"}) {
        // A number that does not fit has to give the fixed empty answer, not a wrapped or clamped
        // date that could match something. The same holds for the month and the day, and for a
        // period whose own start fits but whose end is computed from the following year.
        EXPECT_EQ(dateRangeFromText(text), kNoDateRange) << text;
    }
    // A year past 2038 is still a date.
    const DateRange far = dateRangeFromText("3000");
    // 32503676400 is midnight of 3000-01-01 in Berlin winter time. The check leaves a day of slack
    // below it, so it does not hang on the offset the zone data gives for so distant a year.
    EXPECT_GT(far.start, qint64(32503676400) - 86400);
    // 3000 is divisible by 100 but not by 400, so it has 365 days. One second less, because the
    // end is the last second inside the year.
    EXPECT_EQ(far.end - far.start, 365 * 86400 - 1);
}

TEST(DateRange, NoTextIsZeroToNowAndMissingOutputsAreLeftAlone)
{
    // The clock is read before and after the call, which brackets the end of the range without
    // assuming that all three readings fall in the same second.
    const qint64 before = std::time(nullptr);
    // A null text, unlike the empty one that reads as year 0, stands for no restriction by date:
    // from 0 up to the present.
    const DateRange r = dateRangeFromText(QString());
    EXPECT_EQ(r.start, 0);
    EXPECT_GE(r.end, before);
    EXPECT_LE(r.end, std::time(nullptr));

    qint64 from = 7, to = 8;
    // If one of the two outputs is null, the other must not be written either. The values 7 and 8
    // would show a half-finished result.
    getDateRangeFrom(&from, nullptr, "2005");
    getDateRangeFrom(nullptr, &to, "2005");
    EXPECT_EQ(from, 7);
    EXPECT_EQ(to, 8);
    TzGuard tz("UTC");
    getDateRangeFrom(&from, &to, "2005");
    // 2005-01-01 00:00:00 to 2005-12-31 23:59:59 in UTC. The two numbers differ by 31535999, which
    // is 365 times 86400 less one.
    EXPECT_EQ(from, 1104537600);
    EXPECT_EQ(to, 1136073599);
}

// Random texts from a fixed seed: every one gives a range whose start is not after its end, and the
// sanitizer build sees no undefined behaviour on the way.
TEST(DateRange, RandomCorpusNeverEndsBeforeItStarts)
{
    std::mt19937_64 random(20050101);
    // Pieces chosen to collide when joined: field separators, signs, numbers around the limits of
    // 32 and 64 bits and months or days out of range. Digits next to digits form still longer
    // numbers.
    const QString pieces[] = {"0",
                              "1",
                              "9",
                              "12",
                              "31",
                              "2005",
                              "-",
                              "--",
                              " ",
                              "+",
                              "x",
                              "%",
                              "'",
                              "00",
                              "13",
                              "366",
                              "1969",
                              "2038",
                              "999999999",
                              "2147483647",
                              "2147483648",
                              "9223372036854775807",
                              "99999999999999999999999"};
    for (const char* zone : {"UTC", "Europe/Berlin", "Australia/Lord_Howe"}) {
        TzGuard tz(zone);
        for (int i = 0; i < 4000; ++i) {
            QString text;
            // Between 0 and 6 pieces. With none the text stays a null QString, so the range from
            // zero to now is drawn as well.
            const int n = int(random() % 7);
            for (int k = 0; k < n; ++k)
                text += pieces[random() % std::size(pieces)];
            const DateRange r = dateRangeFromText(text);
            // The order of the ends must hold for each answer, including the one for dates beyond
            // the calendar, so a caller can rely on it without a check of its own.
            ASSERT_LE(r.start, r.end) << zone << " \"" << text.toStdString() << '"';
        }
    }
}

// The cue reply ------------------------------------------------------------------------------------------------

#include "client/browser/CueReply.h"

#include <random>

TEST(CueReply, OnlyThreeWholeFieldsAreTaken)
{
    // The first field may hold anything, even nothing. The second is a hexadecimal number without
    // sign or prefix of at most 32 bits: 100000000 is one more than ffffffff. The third is a
    // decimal number of up to nine digits, a length that fits an int whatever the digits are.
    // Spaces, a further field or text after the number make the whole reply invalid.
    const struct {
        const char* reply;
        std::optional<CueReply> parsed;
    } cases[] = {
        {"cue=1a2b=3", CueReply{0x1a2b, 3}},
        {"=FFFFFFFF=0", CueReply{0xffffffffu, 0}},
        {"cue=00000001=123456789", CueReply{1, 123456789}},
        {"a=b", std::nullopt},
        {"a=b=c=d", std::nullopt},
        {"x=zz=3", std::nullopt},
        {"ok=1a2b=3\nstop 0", std::nullopt},
        {"cue=1a2b=3 ", std::nullopt},
        {"cue= 1a2b=3", std::nullopt},
        {"cue=1a2b=+3", std::nullopt},
        {"cue=1a2b=-3", std::nullopt},
        {"cue=0x1a=3", std::nullopt},
        {"cue=100000000=3", std::nullopt},   // more than 32 bits
        {"cue=1a2b=1234567890", std::nullopt}, // more digits than a player number has
        {"cue==3", std::nullopt},
        {"cue=1a2b=", std::nullopt},
        {"cue=\xd9\xa1=3", std::nullopt}, // a digit of another script
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseCueReply(QString::fromUtf8(c.reply)), c.parsed) << c.reply;
}

// Any text: a result or none, never undefined behaviour; what is taken, formatted again, reads the same.
TEST(CueReply, RandomRepliesAreSafe)
{
    std::mt19937 random(20261216);
    // The alphabet favours characters of a proper reply and adds what must be refused: spaces,
    // line breaks, signs, an accented letter and a digit of another script.
    const QString alphabet = QStringLiteral("=0123456789abcdefABCDEFxz-+ \n\r\t\u00e9\u0661");
    for (int i = 0; i < 5000; ++i) {
        QString reply;
        const int length = int(random() % 24);
        for (int k = 0; k < length; ++k)
            reply += alphabet.at(qsizetype(random() % quint32(alphabet.size())));
        // Characters drawn at random seldom form a valid reply, so about one in four is built in
        // the right form. Its second field has at most eight hexadecimal digits and its player
        // number is from 0 to 99, so these reach the checks below.
        if (random() % 4 == 0)
            reply = QStringLiteral("cue=%1=%2").arg(random(), 0, 16).arg(random() % 100);
        const std::optional<CueReply> parsed = parseCueReply(reply);
        // No result is a proper answer for a random text. The checks that follow apply to the
        // replies that were taken.
        if (!parsed)
            continue;
        EXPECT_GE(parsed->player, 0) << reply.toStdString();
        // A line break can only have been in the ignored first field.
        EXPECT_FALSE(reply.section(u'=', 1).contains(u'\n')) << reply.toStdString();
        // Qt's own number reader serves as the second opinion. The section runs from the third
        // field to the end of the reply, so trailing text would make the two readings differ for a
        // player other than 0.
        EXPECT_EQ(reply.section(u'=', 2).toInt(), parsed->player) << reply.toStdString();
    }
}
