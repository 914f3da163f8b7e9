// The browser's column fills on the fixture library, alike on SQLite, PostgreSQL and MariaDB: what a
// click on a row opens, with its rows; the counts of the root for a search text; what a failed query, a
// missing context value or a hostile search text does; the date list in two time zones; the window
// title; and the inputs as the server mirror gets them from the fake qxserver.
#include "client/browser/ColumnFiller.h"
#include "client/browser/ColumnSource.h"
#include "client/browser/ColumnTypes.h"
#include "client/browser/ItemProperties.h"
#include "client/core/ServerImage.h"
#include "platform/NotificationCenter.h"
#include "tests/client/browser/TzGuard.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/FakeMirror.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <mutex>

using namespace browser;
using namespace std::chrono_literals;

// Lives in the global namespace beside QString, so GoogleTest finds it by argument-dependent
// lookup. A failed comparison of strings or string lists then prints quoted text instead of a
// sequence of character values.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Settings and inputs as the test sets them.
class FixedSource : public ColumnSource {
public:
    // Empty stands for "no settings have come"; WithoutSettingsOnlyTheChoosersAndInputsBuild
    // leaves it that way on purpose. The fixture fills it in SetUp, after m_filler has already
    // been built on this source.
    std::optional<QVariantMap> settings;
    QList<QVariantMap> inputs;

    // Answers with the value held at the time of the call, so a test can change the settings after
    // the filler was constructed and the next query sees them.
    std::optional<QVariantMap> getServerSettings() override { return settings; }
    sshTunnelController* tunnelController() override { return nullptr; }
    QList<QVariantMap> getInputs() override { return inputs; }
};

// The UID is derived from the name, "Line In" giving "iLine In", so it is unique as long as the
// names are.
QList<QVariantMap> namedInputs(const QStringList& names)
{
    QList<QVariantMap> out;
    for (const QString& n : names)
        out << QVariantMap{{"Name", n}, {"UID", "i" + n}};
    return out;
}

// A null item and an item without data both give an empty list, so a comparison fails with a
// message instead of crashing. An opened column without rows looks the same, which is why tests
// that care assert the pointer first.
QStringList displays(const browseItemPtr& item)
{
    QStringList out;
    if (item && item->getData())
        for (const QxRow& row : item->getData()->rows())
            out << rowDisplayText(row);
    return out;
}

// What the browser does on a click: the clicked column's item with the row selected and the row as
// parent goes to the dispatch; the new column goes right of it, unselected.
browseItemPtr click(ColumnFiller& filler, const browseItem& column, qint32 row)
{
    // Selection and parent are set on a copy: the caller's column stays unselected and can be
    // clicked again, as the stored query test does with one list for several rows.
    browseItemPtr selection = copyItem(column);
    selection->setRowSel(row);
    // The clicked row travels twice, as the selected row of the data and as the parent. Some
    // column types read their ID from one and some from the other, so both must describe the same
    // click.
    selection->setParent(rowAt(column.getData(), row));
    browseItemPtr next = filler.selectColumnData(*selection);
    if (next) {
        // With the root at column 0, a path of n clicks ends at column n. The path tests compare
        // the column number with the path length on that ground.
        next->setColumn(column.getColumn() + 1);
        // Nothing is selected in a column that has just opened; -1 is the row number for that. A
        // test that refills such a column from its own row has to select one first.
        next->setRowSel(-1);
        next->setSelKey(QStringLiteral(""));
        next->setSelValue(QStringLiteral(""));
    }
    return next;
}

// A click on the first row whose Display starts with `text`; null when there is none.
browseItemPtr clickOn(ColumnFiller& filler, const browseItem& column, const QString& text)
{
    // displays() takes a shared pointer while the caller has a reference, so a copy of the item is
    // wrapped for the call. Row numbers in the list equal those in the data, because displays()
    // adds one text per row.
    const QStringList shown = displays(std::make_shared<browseItem>(column));
    for (qsizetype i = 0; i < shown.size(); ++i)
        if (shown[i].startsWith(text))
            return click(filler, column, qint32(i));
    // ADD_FAILURE records the failure and lets the function go on to return null; an ASSERT macro
    // cannot be used in a function that returns a value. The message lists the rows that were
    // there.
    ADD_FAILURE() << "no row " << text.toStdString() << " in " << shown.join(" | ").toStdString();
    return nullptr;
}

// The root column for a search text, as the browser builds it when the settings arrive or the text
// changes.
browseItemPtr rootFor(ColumnFiller& filler, const QString& like)
{
    // A default item carrying nothing but the search text is enough to build the root. The result
    // is null when the source has no settings, so callers assert it before use.
    auto seed = std::make_shared<browseItem>();
    seed->setLikeStr(like);
    return filler.refreshColumnData(seed);
}

// Records the statements a filler or loader reports, so that a test can check their text and bound
// values, or that none was sent. Recording and reading share one lock, which lets the observer be
// called from a thread other than the test's.
class Statements {
public:
    // The callback keeps a pointer to this object, not a copy of the list, so the recorder has to
    // stay alive and in place while statements can still be reported to it.
    ColumnFiller::StatementObserver observer()
    {
        return [this](const QxSql& sql) {
            std::lock_guard g(m_lock);
            m_seen.push_back(sql);
        };
    }
    // Hands out a copy made under the lock. A caller can walk through it while further statements
    // are recorded, but has to call again to see those.
    std::vector<QxSql> seen() const
    {
        std::lock_guard g(m_lock);
        return m_seen;
    }
    // Called right before the action under test, so that what seen() returns afterwards belongs to
    // that action alone and not to the clicks that led up to it.
    void clear()
    {
        std::lock_guard g(m_lock);
        m_seen.clear();
    }

private:
    mutable std::mutex m_lock;
    std::vector<QxSql> m_seen;
};

// Gives each test its own fixture library on the database named by the parameter. Tests may
// therefore insert rows or drop tables without restoring them. SetUp finds the backend, creates
// the library and only then fills in the source that m_filler reads; TearDown drops the library
// again.
class BrowserColumns : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(databaseInitialize());
        ASSERT_TRUE(m_dir.isValid());
        QString why;
        // No value means that the backend cannot be used here, with the reason in `why`. The macro
        // below has to leave SetUp in that case, since the settings are dereferenced right after
        // it.
        const auto settings = qxfixture::reachableBackend(QLatin1String(GetParam()), m_dir.path(), &why);
        if (!settings)
            QX_SKIP_OR_FAIL(why);
        m_source.settings = *settings;
        QString error;
        // Remembered in a member because TearDown needs to know whether there is a library to
        // drop.
        m_created = qxfixture::createLibrary(*m_source.settings, &error);
        ASSERT_TRUE(m_created) << "fixture library: " << error.toStdString();
        m_source.inputs = namedInputs({"Studio A", "Line In"});
        m_filler.setStatementObserver(m_statements.observer());
    }

    // GoogleTest calls TearDown even when SetUp failed or skipped. The settings may then be empty,
    // so the flag must be checked before they are dereferenced.
    void TearDown() override
    {
        if (m_created)
            qxfixture::dropLibrary(*m_source.settings);
    }

    // Goes to the database past m_filler, so these statements do not show up in m_statements. A
    // failed query gives no value, while an INSERT or DROP that worked gives one even without
    // rows; ASSERT_TRUE(run(...)) relies on that.
    std::optional<QxRows> run(const QxSql& sql)
    {
        return QxLibrary(*m_source.settings, nullptr).getQueryResults(sql);
    }

    // The row count of every fixture table.
    std::map<QString, qint64> tableCounts()
    {
        // A count that fails is stored as -1, which keeps a table that has gone apart from an
        // empty one with 0. Comparing two of these maps thus notices dropped tables as well as
        // added or deleted rows.
        std::map<QString, qint64> out;
        for (const QString& t : qxfixture::tableNames()) {
            const auto rows = run(QxSql("SELECT COUNT(*) AS n FROM [prefix]" + t));
            out[t] = rows && !rows->isEmpty() ? rows->first().value("n").toLongLong() : -1;
        }
        return out;
    }

    QTemporaryDir m_dir;
    // Has to be declared before m_filler, whose initializer takes it: members are constructed in
    // the order of their declaration.
    FixedSource m_source;
    ColumnFiller m_filler{m_source};
    Statements m_statements;
    bool m_created = false;
};

} // namespace

// What a click opens ----------------------------------------------------------------------------------------

TEST_P(BrowserColumns, RootCountsForASearchText)
{
    // Matching ignores case: "DELTA" finds the artist Blue Delta and the item Delta Blues No. 5,
    // and "studio" finds the input Studio A but not Line In. A row without a match stays in place
    // with 0, so the positions of the rows do not depend on the text.
    const struct {
        const char* like;
        QStringList rows;
    } cases[] = {
        {"",
         {"Artist (4)", "Album (3)", "Category (3)", "Name (8)", "Added (3)", "Playlist (1)", "Task (1)",
          "Comment (4)", "Input (2)", "Custom (1)"}},
        {"DELTA",
         {"Artist (1)", "Album (0)", "Category (0)", "Name (1)", "Added (0)", "Playlist (0)", "Task (0)",
          "Comment (0)", "Input (0)", "Custom (0)"}},
        {"studio",
         {"Artist (0)", "Album (0)", "Category (0)", "Name (0)", "Added (0)", "Playlist (0)", "Task (0)",
          "Comment (0)", "Input (1)", "Custom (0)"}},
        {"2023-11-15", // a date for Added; a text in the names everywhere else
         {"Artist (0)", "Album (0)", "Category (0)", "Name (0)", "Added (1)", "Playlist (0)", "Task (0)",
          "Comment (0)", "Input (0)", "Custom (0)"}},
    };
    // A date typed as search text means a local day, so the zone is pinned. The add time
    // 1700000000 is 22:13:20 on 2023-11-14 in UTC, but already the 15th in a zone two hours
    // further east.
    TzGuard tz("UTC");
    for (const auto& c : cases) {
        const browseItemPtr root = rootFor(m_filler, c.like);
        ASSERT_TRUE(root) << c.like;
        EXPECT_EQ(displays(root), c.rows) << c.like;
        EXPECT_EQ(root->getType(), Root);
        EXPECT_TRUE(root->getLikeEnable());
        EXPECT_FALSE(root->getLeaf());
        EXPECT_EQ(root->getLikeStr(), c.like);
    }
}

TEST_P(BrowserColumns, ClicksOpenTheNextColumn)
{
    // A search text is used up by the list it filters: "DELTA" then Artist opens one row with an
    // empty like text. A chooser does not filter, so it passes the text on: "e" then Name keeps
    // "e", and By Name lists the 7 matches. With a count of 1 there is nothing to sort, so "DELTA"
    // then Name opens the item list directly.
    const struct {
        const char* like;      // the root's search text
        QStringList path;      // rows clicked, by the start of their Display text
        quint32 type;          // the column opened by the last click
        int rows;              // its row count
        const char* likeAfter; // its like text
        const char* first;     // its first row's Display, when the order is fixed
    } cases[] = {
        {"", {"Artist"}, Root_Artist, 4, "", "Ana Müller"},
        {"", {"Album"}, Root_Album, 3, "", "Night Shift"},
        {"", {"Category"}, Root_Category, 3, "", "Jazz"},
        {"", {"Name"}, Root_Title, 2, "", "By Name"},
        {"", {"Name", "By Name"}, Title_Name, 8, "", "5:01--Delta Blues No. 5"},
        {"", {"Name", "By Duration"}, Title_Time, 8, "", "0:09--Top of the Hour"},
        {"", {"Added"}, Root_Added, 3, "", nullptr},
        {"", {"Playlist"}, Playlist_Name, 1, "", "6:42--Morning Mix"},
        {"", {"Task"}, Task_Name, 1, "", "0:00--Hourly Log Rotate"},
        {"", {"Comment"}, Root_Tag, 3, "", nullptr},
        {"", {"Comment", "calm"}, Tag_Root, 2, "", "By Name"},
        {"", {"Comment", "calm", "By Duration"}, Tag_Time, 3, "", "3:07--Paper Boats"},
        {"", {"Comment", "id"}, Tag_Name, 1, "", "0:09--Top of the Hour"},
        {"", {"Input"}, Root_Input, 2, "", "Studio A"},
        {"", {"Custom"}, Root_Custom, 1, "", "Long items"},
        {"", {"Custom", "Long items"}, Custom_Root, 4, "", "Delta Blues No. 5"}, // as stored: no decoration
        {"DELTA", {"Artist"}, Root_Artist, 1, "", "Blue Delta"},
        {"DELTA", {"Album"}, Root_Album, 0, "", nullptr},
        {"DELTA", {"Name"}, Title_Name, 1, "", "5:01--Delta Blues No. 5"}, // the chooser is skipped
        {"e", {"Name"}, Root_Title, 2, "e", "By Name"},                    // and keeps the root's text
        {"e", {"Name", "By Name"}, Title_Name, 7, "e", "5:01--Delta Blues No. 5"},
        {"STUDIO", {"Input"}, Root_Input, 1, "", "Studio A"},
    };
    for (const auto& c : cases) {
        const QString what = QString::fromUtf8(c.like) + " / " + c.path.join(" / ");
        browseItemPtr column = rootFor(m_filler, c.like);
        ASSERT_TRUE(column) << what.toStdString();
        for (const QString& step : c.path) {
            column = clickOn(m_filler, *column, step);
            ASSERT_TRUE(column) << what.toStdString() << " at " << step.toStdString();
        }
        EXPECT_EQ(column->getType(), c.type) << what.toStdString();
        EXPECT_EQ(column->rowCount(), c.rows)
            << what.toStdString() << ": " << displays(column).join(" | ").toStdString();
        EXPECT_EQ(column->getLikeStr(), c.likeAfter) << what.toStdString();
        // kColumnTypes is indexed by the type number itself, so an entry inserted or moved in that
        // table would pair a type with another type's flags.
        EXPECT_EQ(column->getLeaf(), kColumnTypes[c.type].leaf) << what.toStdString();
        EXPECT_EQ(column->getLikeEnable(), kColumnTypes[c.type].like) << what.toStdString();
        // A skipped chooser leaves no gap: "DELTA" then Name opens the item list as column 1,
        // where the chooser would have stood.
        EXPECT_EQ(column->getColumn(), c.path.size()) << what.toStdString();
        if (c.first) {
            EXPECT_EQ(displays(column).value(0), c.first) << what.toStdString();
        }
    }
}

// The sub-trees of one artist, album, category or add time
// ---------------------------------------------------

// A click on the first row whose `key` entry is `value`; null when there is none.
browseItemPtr clickWhere(ColumnFiller& filler, const browseItem& column, const QString& key,
                         const QString& value)
{
    // Needed where the Display text is a poor handle. In the date list it depends on the local
    // zone, and two add times on the same day show the same date, whereas the Added value
    // identifies its row.
    if (column.getData())
        for (qsizetype i = 0; i < column.getData()->rowCount(); ++i)
            if (column.getData()->row(i).value(key).toString() == value)
                return click(filler, column, qint32(i));
    ADD_FAILURE() << "no row with " << key.toStdString() << " = " << value.toStdString();
    return nullptr;
}

// Follows a path of clicks from the root: a step "key=value" clicks the row with that entry, any other step
// the row whose Display starts with it.
browseItemPtr follow(ColumnFiller& filler, const QStringList& path, const QString& like = "")
{
    browseItemPtr column = rootFor(filler, like);
    for (const QString& step : path) {
        // A step that opened nothing ends the walk here, before its null result would be
        // dereferenced. The caller gets null and reports the whole path.
        if (!column)
            return nullptr;
        // Only the first "=" splits: "Added=1700000000" has it at 5, so the key is "Added" and the
        // rest is the value. Without one indexOf gives -1, and such a step, like one that begins
        // with "=", is matched as Display text.
        const qsizetype eq = step.indexOf('=');
        column = eq > 0 ? clickWhere(filler, *column, step.left(eq), step.mid(eq + 1))
                        : clickOn(filler, *column, step);
    }
    return column;
}

TEST_P(BrowserColumns, SubTreeCountColumns)
{
    // The counts are taken within the clicked row. Jingles shows Name (1) beside Artist (0)
    // because its single item has no artist; the zero row is still listed. The same tree hangs
    // under each kind of parent, less the kind that was clicked.
    const struct {
        QStringList path;
        quint32 type;
        QStringList rows;
        const char* key; // the key every count row carries, with the clicked row's ID
        const char* id;
    } cases[] = {
        {{"Artist", "The Quiet Hours"},
         Artist_Root,
         {"Name (2)", "Album (1)", "Category (1)"},
         "Artist",
         "1"},
        {{"Artist", "Blue Delta"}, Artist_Root, {"Name (2)", "Album (1)", "Category (1)"}, "Artist", "3"},
        {{"Album", "Night Shift"}, Album_Root, {"Name (3)", "Artist (2)", "Category (2)"}, "Album", "1"},
        {{"Category", "Jazz"}, Cat_Root, {"Name (3)", "Artist (2)", "Album (2)"}, "Category", "2"},
        {{"Category", "Jingles"}, Cat_Root, {"Name (1)", "Artist (0)", "Album (1)"}, "Category", "3"},
        {{"Added", "Added=1700000000"},
         Added_Root,
         {"Name (3)", "Artist (2)", "Album (2)", "Category (2)"},
         "Added",
         "1700000000"},
        {{"Added", "Added=1700172800"},
         Added_Root,
         {"Name (4)", "Artist (1)", "Album (2)", "Category (2)"},
         "Added",
         "1700172800"},
    };
    for (const auto& c : cases) {
        const std::string what = c.path.join(" / ").toStdString();
        const browseItemPtr column = follow(m_filler, c.path);
        ASSERT_TRUE(column) << what;
        EXPECT_EQ(column->getType(), c.type) << what;
        EXPECT_EQ(displays(column), c.rows) << what;
        EXPECT_TRUE(column->getLikeEnable()) << what;
        EXPECT_FALSE(column->getLeaf()) << what;
        // The next click sees only a count row, not the artist or album list to its left, so the
        // ID has to be handed down in every row of the column, including those with a count of 0.
        for (const QxRow& row : column->getData()->rows())
            EXPECT_EQ(row.value(c.key).toString(), c.id) << what;
    }
}

TEST_P(BrowserColumns, SubTreePathsEndInItemLists)
{
    // Each path fixes the order too: by name Lantern Light comes before Paper Boats, by duration
    // 3:07 comes before 3:35. Lists by track show the track number in place of the duration. By
    // Track is offered where an album is part of the path; the chooser for an artist's items has
    // just By Name and By Duration.
    const struct {
        QStringList path;
        quint32 type;
        QStringList rows; // in order
    } cases[] = {
        {{"Artist", "The Quiet Hours", "Name"}, Artist_Item, {"By Name", "By Duration"}},
        {{"Artist", "The Quiet Hours", "Name", "By Duration"},
         Artist_Item_Time,
         {"3:07--Paper Boats", "3:35--Lantern Light"}},
        {{"Artist", "The Quiet Hours", "Album"}, Artist_Albums, {"Night Shift"}},
        {{"Artist", "The Quiet Hours", "Album", "Night Shift"},
         Artist_Albums_Root,
         {"By Track", "By Name", "By Duration"}},
        {{"Artist", "The Quiet Hours", "Album", "Night Shift", "By Track"},
         Artist_Albums_Track,
         {"1--Lantern Light", "2--Paper Boats"}},
        {{"Artist", "The Quiet Hours", "Category", "Morning", "By Name"},
         Artist_Category_Name,
         {"3:35--Lantern Light", "3:07--Paper Boats"}},
        // One item: the chooser is skipped.
        {{"Artist", "Blue Delta", "Album", "Night Shift"}, Artist_Albums_Name, {"5:01--Delta Blues No. 5"}},
        {{"Album", "Night Shift", "Name", "By Track"},
         Album_Item_Track,
         {"1--Lantern Light", "2--Paper Boats", "3--Delta Blues No. 5"}},
        {{"Album", "Night Shift", "Artist"}, Album_Artists, {"Blue Delta", "The Quiet Hours"}},
        {{"Album", "Night Shift", "Artist", "Blue Delta"}, Album_Artist_Name, {"5:01--Delta Blues No. 5"}},
        {{"Album", "Night Shift", "Artist", "The Quiet Hours", "By Duration"},
         Album_Artist_Time,
         {"3:07--Paper Boats", "3:35--Lantern Light"}},
        {{"Album", "Night Shift", "Category"}, Album_Categories, {"Jazz", "Morning"}},
        {{"Album", "Night Shift", "Category", "Morning", "By Duration"},
         Album_Cat_Time,
         {"3:07--Paper Boats", "3:35--Lantern Light"}},
        {{"Category", "Jazz", "Name", "By Name"},
         Cat_Item_Name,
         {"5:01--Delta Blues No. 5", "4:03--Early Tram", "6:52--Slow River"}},
        {{"Category", "Jazz", "Artist"}, Cat_Artist, {"Ana Müller", "Blue Delta"}},
        {{"Category", "Jazz", "Artist", "Blue Delta", "By Duration"},
         Cat_Artist_Time,
         {"5:01--Delta Blues No. 5", "6:52--Slow River"}},
        {{"Category", "Jazz", "Album"}, Cat_Album, {"Night Shift", "Zürich Sessions"}},
        {{"Category", "Jazz", "Album", "Zürich Sessions"}, Cat_Album_Name, {"4:03--Early Tram"}},
        {{"Category", "Morning", "Album", "Night Shift", "By Track"},
         Cat_Album_Track,
         {"1--Lantern Light", "2--Paper Boats"}},
        {{"Added", "Added=1700000000", "Name", "By Name"},
         Added_Item_Name,
         {"4:03--Early Tram", "3:35--Lantern Light", "3:07--Paper Boats"}},
        {{"Added", "Added=1700000000", "Artist"}, Added_Artist, {"Ana Müller", "The Quiet Hours"}},
        {{"Added", "Added=1700000000", "Artist", "The Quiet Hours", "By Duration"},
         Added_Artist_Time,
         {"3:07--Paper Boats", "3:35--Lantern Light"}},
        {{"Added", "Added=1700000000", "Album", "Night Shift", "By Track"},
         Added_Album_Track,
         {"1--Lantern Light", "2--Paper Boats"}},
        {{"Added", "Added=1700000000", "Category"}, Added_Cat, {"Jazz", "Morning"}},
        {{"Added", "Added=1700000000", "Category", "Jazz"}, Added_Cat_Name, {"4:03--Early Tram"}},
        {{"Added", "Added=1700000000", "Category", "Morning", "By Name"},
         Added_Cat_Name,
         {"3:35--Lantern Light", "3:07--Paper Boats"}},
    };
    for (const auto& c : cases) {
        const std::string what = c.path.join(" / ").toStdString();
        const browseItemPtr column = follow(m_filler, c.path);
        ASSERT_TRUE(column) << what;
        EXPECT_EQ(column->getType(), c.type) << what;
        EXPECT_EQ(displays(column), c.rows) << what;
        EXPECT_EQ(column->getLeaf(), kColumnTypes[c.type].leaf) << what;
        // Unlike the count columns above them, the lists and choosers on these paths do not take a
        // search text of their own.
        EXPECT_FALSE(column->getLikeEnable()) << what;
        EXPECT_EQ(column->getColumn(), c.path.size()) << what;
    }
}

TEST_P(BrowserColumns, SubTreeSearchTextNarrowsCountsAndOneScopesItems)
{
    // The count column refilled for a search text, from its own selected row.
    browseItemPtr counts = follow(m_filler, {"Artist", "The Quiet Hours"});
    ASSERT_TRUE(counts);
    // follow() returns the column unselected. The refill takes the artist's ID from the selected
    // row, so one must be chosen; any would do, as the count rows all carry the same ID.
    counts->setRowSel(0);
    counts->setLikeStr("PAPER");
    const browseItemPtr refilled = m_filler.refreshColumnData(counts);
    ASSERT_TRUE(refilled);
    // Each count matches the text against its own names: Paper Boats contains it, while the album
    // Night Shift and the category Morning do not.
    EXPECT_EQ(displays(refilled), (QStringList{"Name (1)", "Album (0)", "Category (0)"}));
    // Its Name row now opens the one item at once, with the text gone from the column.
    const browseItemPtr items = click(m_filler, *refilled, 0);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->getType(), Artist_Item_Name);
    EXPECT_EQ(displays(items), (QStringList{"3:07--Paper Boats"}));
    EXPECT_EQ(items->getLikeStr(), "");
    // The lists of a pair list every item of the pair, whatever the text.
    browseItemPtr albums = follow(m_filler, {"Artist", "The Quiet Hours", "Album"});
    ASSERT_TRUE(albums);
    // Set directly on the list, since this column would not accept a typed text. click() copies
    // the item, so the text goes along to the chooser.
    albums->setLikeStr("zzz");
    const browseItemPtr chooser = click(m_filler, *albums, 0);
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->getLikeStr(), "zzz");
    // Row 1 of this chooser is By Name. Both of the artist's tracks on Night Shift appear although
    // "zzz" matches neither, so the text the chooser carried was not applied.
    EXPECT_EQ(displays(click(m_filler, *chooser, 1)).size(), 2);
    // The artist's items by name do use it.
    const browseItemPtr itemChooser = follow(m_filler, {"Artist", "The Quiet Hours", "Name"});
    ASSERT_TRUE(itemChooser);
    // The contrast to the pair above: here the same kind of leftover text does narrow the list,
    // leaving one of the artist's two items.
    itemChooser->setLikeStr("lantern");
    EXPECT_EQ(displays(click(m_filler, *itemChooser, 0)), (QStringList{"3:35--Lantern Light"}));
}

TEST_P(BrowserColumns, SubTreeGroupingAndDuplicates)
{
    // A second album named "Night Shift" with an item in Morning, and Lantern Light filed twice in Morning.
    ASSERT_TRUE(run(QxSql("INSERT INTO [prefix]album (Name) VALUES ('Night Shift')")));
    ASSERT_TRUE(run(QxSql("INSERT INTO [prefix]toc (Type, Name, Added, Duration, Tag) VALUES "
                          "('file', 'Night Owl', 1700000000, 100, '')")));
    // IDs are given out by the database, so the new rows are found as the highest ones. That holds
    // because nothing else writes to this library during the test.
    const auto ids = run(QxSql("SELECT MAX(ID) AS item FROM [prefix]toc"));
    const auto albumIds = run(QxSql("SELECT MAX(ID) AS album FROM [prefix]album"));
    ASSERT_TRUE(ids && albumIds);
    const qint64 item = ids->first().value("item").toLongLong();
    const qint64 album = albumIds->first().value("album").toLongLong();
    ASSERT_TRUE(
        run(std::move(QxSql("INSERT INTO [prefix]file (ID, Artist, Album, Track, Mount, URL, Missing, "
                            "FileID, MD5) VALUES (")
                          .number(item)
                          .sql(", 4, ")
                          .number(album)
                          .sql(", 5, '', '', 0, 0, '')"))));
    ASSERT_TRUE(run(std::move(
        QxSql("INSERT INTO [prefix]category_item (Category, Item) VALUES (1, ").number(item).sql(")"))));
    ASSERT_TRUE(run(QxSql("INSERT INTO [prefix]category_item (Category, Item) VALUES (1, 1)")));

    // One row for the name, counting the items of both albums (the duplicate filing included), under the
    // lower ID.
    const browseItemPtr albums = follow(m_filler, {"Category", "Morning", "Album"});
    ASSERT_TRUE(albums);
    EXPECT_EQ(displays(albums), (QStringList{"Night Shift", "Zürich Sessions"}));
    // Four is Lantern Light counted twice for its two filings, plus Paper Boats, plus Night Owl
    // from the second album. Filings are counted here, not distinct items.
    EXPECT_EQ(albums->getData()->row(0).value("rowCount").toString(), "4");
    EXPECT_EQ(albums->getData()->row(0).value("Album").toString(), "1");
    // The album lists of a category list each item once; the artist's list in it does not.
    EXPECT_EQ(displays(follow(m_filler, {"Category", "Morning", "Album", "Night Shift", "By Name"})),
              (QStringList{"3:35--Lantern Light", "3:07--Paper Boats"}));
    EXPECT_EQ(displays(follow(m_filler, {"Album", "Night Shift", "Category", "Morning", "By Track"})),
              (QStringList{"1--Lantern Light", "2--Paper Boats"}));
    // Three rows for two items: the second filing of Lantern Light gives it a second row in this
    // list. Night Owl belongs to another artist and does not appear.
    EXPECT_EQ(displays(follow(m_filler, {"Artist", "The Quiet Hours", "Category", "Morning", "By Name"})),
              (QStringList{"3:35--Lantern Light", "3:35--Lantern Light", "3:07--Paper Boats"}));
    // An item without a track number shows 0.
    ASSERT_TRUE(run(QxSql("UPDATE [prefix]file SET Album = 3 WHERE ID = 6")));
    // Moving item 6 also gives the album a second item. With just one the chooser would be
    // skipped, and the step By Track would have no row to click.
    EXPECT_EQ(displays(follow(m_filler, {"Album", "Station IDs", "Name", "By Track"})),
              (QStringList{"0--Slow River", "1--Top of the Hour"}));
}

TEST_P(BrowserColumns, SubTreeIDsAreWholeNumbersOrNothingOpens)
{
    // The same row serves as selected row and as parent, so the bad value is met wherever the
    // filler looks for the ID.
    const auto item = [](quint32 type, QxRow row) {
        auto i = std::make_shared<browseItem>();
        i->setType(type);
        i->setData(makeRows(QxRows{row}));
        i->setRowSel(0);
        i->setParent(std::make_shared<const QxRow>(row));
        return i;
    };
    // Refused are text after the digits, a leading blank, a fraction, an empty or absent value,
    // and 99999999999999999999, which exceeds the largest signed 64-bit number,
    // 9223372036854775807. The rowCount of 5 keeps the shortcut for a single item out of play.
    const struct {
        const char* what;
        quint32 type; // the column clicked in
        QxRow row;
    } cases[] = {
        {"artist list, Artist '1 OR 1=1'", Root_Artist, {{"Display", "x"}, {"Artist", "1 OR 1=1"}}},
        {"album list, Album ''", Root_Album, {{"Display", "x"}, {"Album", ""}}},
        {"category list, Category ' 2'", Root_Category, {{"Display", "x"}, {"Category", " 2"}}},
        {"date list, Added '1700000000.5'", Root_Added, {{"Display", "x"}, {"Added", "1700000000.5"}}},
        {"date list without Added", Root_Added, {{"Display", "x"}}},
        {"bare Album count row", Artist_Root, {{"Display", "Album"}}},
        {"bare Name count row", Album_Root, {{"Display", "Name"}}},
        {"bare Category count row", Added_Root, {{"Display", "Category"}}},
        {"chooser row with Artist '1;'", Artist_Item, {{"Display", "By Name"}, {"Artist", "1;"}}},
        {"album chooser without Album", Artist_Albums_Root, {{"Display", "By Track"}, {"Artist", "1"}}},
        {"artist albums row, Album 99999999999999999999",
         Artist_Albums,
         {{"Display", "x"}, {"Artist", "1"}, {"Album", "99999999999999999999"}, {"rowCount", "5"}}},
        {"category artists row, Category 2x",
         Cat_Artist,
         {{"Display", "x"}, {"Artist", "3"}, {"Category", "2x"}, {"rowCount", "5"}}},
    };
    for (const auto& c : cases) {
        m_statements.clear();
        EXPECT_EQ(m_filler.selectColumnData(*item(c.type, c.row)), nullptr) << c.what;
        // A null column alone could also mean that the database rejected the statement. An empty
        // record shows that the ID was turned down before any SQL was sent.
        EXPECT_TRUE(m_statements.seen().empty()) << c.what;
    }
    // The same rows with whole IDs open their columns, with the number in the statement.
    m_statements.clear();
    EXPECT_TRUE(m_filler.selectColumnData(*item(Root_Artist, {{"Display", "x"}, {"Artist", "-0"}})));
    ASSERT_FALSE(m_statements.seen().empty());
    // "-0" is accepted as a whole number and written back as 0, which shows that the parsed number
    // goes into the statement and not the typed text. The blank after the 0 rules out a longer
    // number.
    EXPECT_TRUE(m_statements.seen().front().text().contains("[prefix]file.Artist = 0 "));
    EXPECT_TRUE(m_filler.selectColumnData(
        *item(Cat_Artist, {{"Display", "x"}, {"Artist", "3"}, {"Category", "2"}, {"rowCount", "5"}})));
}

// The property pane ---------------------------------------------------------------------------------------

namespace {

// Gives the keys in pane order, so comparing the lists checks the order of the rows as well as
// their presence. A null list gives no keys.
QStringList keysOf(const RowListPtr& rows)
{
    QStringList out;
    if (rows)
        for (const QxRow& row : *rows)
            out << row.value("Key").toString();
    return out;
}

} // namespace

TEST_P(BrowserColumns, ItemPropertiesAndLastPlays)
{
    TzGuard tz("UTC");
    // A second, never played item of the name of item 1, by another artist.
    ASSERT_TRUE(run(QxSql("INSERT INTO [prefix]toc (Type, Name, Added, Duration, Tag) VALUES "
                          "('file', 'Lantern Light', 1700000000, 100, '')")));
    const auto ids = run(QxSql("SELECT MAX(ID) AS item FROM [prefix]toc"));
    ASSERT_TRUE(ids);
    const QString twin = ids->first().value("item").toString();
    ASSERT_TRUE(
        run(std::move(QxSql("INSERT INTO [prefix]file (ID, Artist, Album, Track, Mount, URL, Missing, "
                            "FileID, MD5) VALUES (")
                          .number(twin.toLongLong())
                          .sql(", 4, 2, 9, '', '', 0, 0, '')"))));
    ItemPropertyLoader loader(m_source);
    // "Item Played" and "Artist Played" appear independently: item 2 has the second without the
    // first, item 8 the first without the second. The twin has no "Item Played" although item 1 of
    // the same name was played, so a match by name alone would show up here.
    const struct {
        const char* what;
        QxRow clicked;
        QStringList keys; // with the look-up's rows last
        QStringList categories;
        bool file;
        // Tells two kinds of "no categories" apart. The twin and the playlist were asked about and
        // gave an empty list; for an input nothing is asked and the pointer stays null.
        bool asked = true; // whether the categories are asked for
    } cases[] = {
        {"item 1",
         {{"ItemID", "1"}, {"Display", "x"}},
         {"Name", "ItemID", "Duration", "Type", "Artist", "Album", "Track", "URL", "Mount", "Missing",
          "Added", "Item Played", "Artist Played"},
         {"Morning"},
         true},
        {"item 2, only logged as added",
         {{"ItemID", "2"}},
         {"Name", "ItemID", "Duration", "Type", "Artist", "Album", "Track", "URL", "Mount", "Missing",
          "Added", "Artist Played"},
         {"Morning"},
         true},
        {"item 6, played at the other location",
         {{"ItemID", "6"}},
         {"Name", "ItemID", "Duration", "Type", "Artist", "Album", "Track", "URL", "Mount", "Missing",
          "Added"},
         {"Jazz"},
         true},
        {"item 8, no artist",
         {{"ItemID", "8"}},
         {"Name", "ItemID", "Duration", "Type", "Artist", "Album", "Track", "URL", "Mount", "Missing",
          "Added", "Item Played"},
         {"Jingles"},
         true},
        {"the unplayed twin of item 1",
         {{"ItemID", twin}},
         {"Name", "ItemID", "Duration", "Type", "Artist", "Album", "Track", "URL", "Mount", "Missing",
          "Added", "Artist Played"},
         {},
         true},
        {"playlist 9", {{"ItemID", "9"}}, {"Name", "ItemID", "Duration", "Type", "Added"}, {}, false},
        {"an input", {{"Name", "Studio A"}, {"Type", "Input"}}, {"Name", "Type"}, {}, false, false},
    };
    for (const auto& c : cases) {
        const ItemProperties p = loader.load(c.clicked);
        ASSERT_TRUE(p.properties) << c.what;
        EXPECT_EQ(p.file, c.file) << c.what;
        // The loaded rows are shared and constant, so the look-up's rows are appended to a copy.
        // lastPlayed() is given the property rows themselves and works from those, which is why
        // load() has to come first; it is called for files only.
        QxRows rows = *p.properties;
        if (p.file)
            rows += loader.lastPlayed(rows);
        EXPECT_EQ(keysOf(std::make_shared<const QxRows>(rows)), c.keys) << c.what;
        QStringList categories;
        if (p.categories)
            for (const QxRow& row : *p.categories)
                categories << row.value("Name").toString();
        EXPECT_EQ(categories, c.categories) << c.what;
        EXPECT_EQ(bool(p.categories), c.asked) << c.what;
    }
    // Item 1's values, in order.
    const ItemProperties one = loader.load({{"ItemID", "1"}});
    ASSERT_TRUE(one.properties);
    QxRows rows = *one.properties;
    rows += loader.lastPlayed(rows);
    QStringList values;
    for (const QxRow& row : rows)
        values << row.value("Value").toString();
    // The pane keeps the fraction of the duration, 3:35.5, where item lists show 3:35. The play
    // times are local and depend on the zone set at the top of the test.
    EXPECT_EQ(values,
              (QStringList{"Lantern Light", "1", "3:35.5", "file", "The Quiet Hours", "Night Shift", "1",
                           "file:///srv/media/Music/Quiet/Lantern%20Light.mp3", "/srv/media/Music", "No",
                           "2023-11-14", "2023-11-17 05:46", "2023-11-17 05:46"}));
    // Rows 4 and 5 are Artist and Album. They carry the ID beside the name they show, as a name
    // alone would not identify the record.
    EXPECT_EQ(rows.at(4).value("ID").toString(), "1");
    EXPECT_EQ(rows.at(5).value("ID").toString(), "1");
    // A missing file says so.
    EXPECT_EQ(propertyValue(*loader.load({{"ItemID", "5"}}).properties, "Missing"), "Yes");
    // An item the library lacks, or an ID that is no number, builds no pane.
    EXPECT_FALSE(loader.load({{"ItemID", "999"}}).properties);
    m_statements.clear();
    // Attached this late because only the last call must send nothing. Item 999 above is a valid
    // number, so there the database is asked and finds no item.
    loader.setStatementObserver(m_statements.observer());
    EXPECT_FALSE(loader.load({{"ItemID", "1 OR 1=1"}}).properties);
    EXPECT_TRUE(m_statements.seen().empty());
}

TEST_P(BrowserColumns, TagListLeavesOutShortTags)
{
    // One-character tags, one of them two bytes long in UTF-8: counted in "Comment", not listed.
    for (const char* tag : {"x", "\xc3\xbc"})
        ASSERT_TRUE(run(std::move(QxSql("INSERT INTO [prefix]toc (Type, Name, Added, Duration, Tag) VALUES "
                                        "('file', 'Short tag', 1700000000, 10, ")
                                      .value(QString::fromUtf8(tag))
                                      .sql(")"))));
    const browseItemPtr root = rootFor(m_filler, "");
    ASSERT_TRUE(root);
    // The row counts tagged items, not tags: the two new items raise it from 4 to 6, while the
    // list below stays at three tags.
    EXPECT_EQ(displays(root).value(7), "Comment (6)");
    const browseItemPtr tags = clickOn(m_filler, *root, "Comment");
    ASSERT_TRUE(tags);
    QStringList shown = displays(tags);
    shown.sort();
    // The limit is in characters. Counted in bytes, as MySQL's LENGTH does, the two-byte tag would
    // pass for a longer one and be listed. The items add up to 7 with only 4 tagged in the
    // fixture, because an item can have several tags.
    EXPECT_EQ(shown, (QStringList{"calm (3)", "id (1)", "up (3)"}));
    // The bare tag is kept in its own entry because the Display text has the count appended; "calm
    // (3)" would be useless as a value to search for.
    for (const QxRow& row : tags->getData()->rows())
        EXPECT_TRUE(rowDisplayText(row).startsWith(row.value("Tag").toString() + " ("));
}

TEST_P(BrowserColumns, ListRowsCarryWhatTheNextColumnNeeds)
{
    const browseItemPtr root = rootFor(m_filler, "");
    const browseItemPtr artists = clickOn(m_filler, *root, "Artist");
    ASSERT_TRUE(artists);
    EXPECT_EQ(artists->getData()->row(0).value("Artist"), "2") << "Ana Müller";
    const browseItemPtr inputs = clickOn(m_filler, *root, "Input");
    ASSERT_TRUE(inputs);
    // The whole row is compared, so an extra or missing entry fails too. The URL holds the name as
    // it is, with its blank not encoded.
    EXPECT_EQ(
        inputs->getData()->row(1),
        (QxRow{{"Display", "Line In"}, {"Name", "Line In"}, {"Type", "Input"}, {"URL", "input:///Line In"}}));
    const browseItemPtr items = clickOn(m_filler, *clickOn(m_filler, *root, "Name"), "By Name");
    ASSERT_TRUE(items);
    EXPECT_EQ(items->getData()->row(0).value("ItemID"), "5");
    // The duration is handed on in seconds: 5:01 is 5 * 60 + 1 = 301.
    EXPECT_EQ(items->getData()->row(0).value("ItemDur").toDouble(), 301.0);

    // A click in an item list opens nothing: the window shows the item's properties.
    m_statements.clear();
    EXPECT_EQ(click(m_filler, *items, 0), nullptr);
    EXPECT_TRUE(m_statements.seen().empty());
}

TEST_P(BrowserColumns, SearchTextRefillsCountColumnsAndKeepsLists)
{
    browseItemPtr root = rootFor(m_filler, "");
    const browseItemPtr artists = clickOn(m_filler, *root, "Artist");
    ASSERT_TRUE(artists);
    // A new text while the artist list holds the click leaves the list as it is.
    browseItemPtr refresh = copyItem(*artists);
    refresh->setLikeStr("delta");
    // Compares pointers: the very item passed in comes back, not a rebuilt copy. That differs from
    // the null below, which an item list gives.
    EXPECT_EQ(m_filler.refreshColumnData(refresh), refresh);
    // Item lists are not refilled; the custom column is.
    const browseItemPtr custom = clickOn(m_filler, *clickOn(m_filler, *root, "Custom"), "Long items");
    ASSERT_TRUE(custom);
    const browseItemPtr refilled = m_filler.refreshColumnData(custom);
    ASSERT_TRUE(refilled);
    // A different object with the same rows shows that the query was run again and the old item
    // was not simply returned.
    EXPECT_NE(refilled, custom);
    EXPECT_EQ(displays(refilled), displays(custom));
    const browseItemPtr titles = clickOn(m_filler, *clickOn(m_filler, *root, "Name"), "By Name");
    EXPECT_EQ(m_filler.refreshColumnData(titles), nullptr);
    // The root refills from its own item: the text reaches its counts.
    refresh = copyItem(*root);
    refresh->setLikeStr("paper");
    root = m_filler.refreshColumnData(refresh);
    ASSERT_TRUE(root);
    EXPECT_EQ(displays(root).value(3), "Name (1)");
    EXPECT_EQ(root->getLikeStr(), "paper");
}

// Failures and missing values -------------------------------------------------------------------------------

TEST_P(BrowserColumns, AFailedCountKeepsItsBareLabelInPlace)
{
    // Breaks one count of the root on purpose. The other nine must keep their numbers and places,
    // because a row's position decides which column a click on it opens.
    ASSERT_TRUE(run(QxSql("DROP TABLE [prefix]category")));
    const browseItemPtr root = rootFor(m_filler, "");
    ASSERT_TRUE(root);
    EXPECT_EQ(displays(root),
              (QStringList{"Artist (4)", "Album (3)", "Category", "Name (8)", "Added (3)", "Playlist (1)",
                           "Task (1)", "Comment (4)", "Input (2)", "Custom (1)"}));
    // Looked up by position 2, the place of Category in the root. A missing rowCount differs from
    // "0": the count is unknown, not zero.
    EXPECT_TRUE(root->getData()->text(2, u"rowCount").isEmpty()) << "the bare label has no count";
    // Its list fails too: no column opens.
    EXPECT_EQ(clickOn(m_filler, *root, "Category"), nullptr);
}

TEST_P(BrowserColumns, MissingContextOrUnusedTypeSendsNoStatement)
{
    const auto rows = [](QxRows r) { return makeRows(r); };
    // Row data and parent are given separately, so that the two can disagree or the parent be left
    // out. That shows which of them a column type relies on.
    const auto item = [&](quint32 type, QxRows r, qint32 sel, std::optional<QxRow> parent) {
        auto i = std::make_shared<browseItem>();
        i->setType(type);
        i->setData(rows(std::move(r)));
        i->setRowSel(sel);
        if (parent)
            i->setParent(std::make_shared<const QxRow>(*parent));
        return i;
    };
    // A valid custom row. In the cases below it stays in the data while the parent holds the bad
    // Query, so falling back on the row's own "1" would open a column and fail the test.
    const QxRow custom{{"Display", "Long items"}, {"Query", "1"}};
    // The row numbers lie just past the end or beyond: the root has rows 0 to 9, so 10 is the
    // first one out, and the chooser has rows 0 and 1, so 2 is. Such a selection must open nothing
    // rather than read outside the list.
    const struct {
        const char* what;
        browseItemPtr item;
    } cases[] = {
        {"custom query without Query", item(Root_Custom, {{{"Display", "x"}}}, 0, QxRow{{"Display", "x"}})},
        {"custom query with Query 1x", item(Root_Custom, {custom}, 0, QxRow{{"Query", "1x"}})},
        {"custom query with Query ' 1'", item(Root_Custom, {custom}, 0, QxRow{{"Query", " 1"}})},
        {"custom query with Query 1;DROP",
         item(Root_Custom, {custom}, 0, QxRow{{"Query", "1; DROP TABLE x"}})},
        {"custom query without parent", item(Root_Custom, {custom}, 0, std::nullopt)},
        {"tag chooser row without Tag", item(Tag_Root, {{{"Display", "By Name"}}}, 0, std::nullopt)},
        {"tag chooser row out of range",
         item(Tag_Root, {{{"Display", "By Name"}, {"Tag", "calm"}}}, 3, std::nullopt)},
        {"tag list without rows", item(Root_Tag, {}, 0, std::nullopt)},
        {"type 44", item(44, {{{"Display", "x"}, {"Album", "1"}}}, 0, QxRow{{"Album", "1"}})},
        {"type 72", item(72, {{{"Display", "x"}, {"Added", "1"}}}, 0, QxRow{{"Added", "1"}})},
        {"type 81", item(81, {{{"Display", "x"}}}, 0, std::nullopt)},
        {"root row 10", item(Root, {{{"Display", "x"}}}, 10, std::nullopt)},
        {"chooser row 2",
         item(Root_Title, {{{"Display", "By Name"}}, {{"Display", "By Duration"}}}, 2, std::nullopt)},
    };
    for (const auto& c : cases) {
        m_statements.clear();
        EXPECT_EQ(m_filler.selectColumnData(*c.item), nullptr) << c.what;
        // The message is evaluated only when the expectation fails, which means that there is a
        // first statement to take; front() is not reached on an empty record.
        EXPECT_TRUE(m_statements.seen().empty())
            << c.what << ": " << m_statements.seen().front().text().toStdString();
    }
    // Refreshes of 44 and 72 give nothing as well.
    m_statements.clear();
    EXPECT_EQ(m_filler.refreshColumnData(item(44, {}, 0, std::nullopt)), nullptr);
    EXPECT_EQ(m_filler.refreshColumnData(item(72, {}, 0, std::nullopt)), nullptr);
    EXPECT_TRUE(m_statements.seen().empty());
    // A whole Query, for contrast, is read.
    EXPECT_TRUE(m_filler.selectColumnData(*item(Root_Custom, {custom}, 0, custom)));
    ASSERT_FALSE(m_statements.seen().empty());
    // The first statement fetches the stored query by its number; the query's own text can run
    // only after that.
    EXPECT_TRUE(m_statements.seen().front().text().endsWith("WHERE ID = 1"));
}

TEST_P(BrowserColumns, WithoutSettingsOnlyTheChoosersAndInputsBuild)
{
    FixedSource none;
    none.inputs = namedInputs({"Studio A"});
    ColumnFiller filler(none);
    EXPECT_EQ(rootFor(filler, ""), nullptr);
    EXPECT_EQ(filler.locationTitle(), "Library Browser");

    // Built by hand, because no root can be filled without settings. The count of 5 on the Name
    // row matters: with 1 the chooser would be skipped in favour of an item list, which needs the
    // database.
    browseItem root;
    root.setData(makeRows(
        QxRows{{{"Display", "Name (5)"}, {"rowCount", "5"}}, {{"Display", "Input (1)"}, {"rowCount", "1"}}}));
    root.setRowSel(0);
    const browseItemPtr chooser = filler.fillColumnType(Root_Title, root);
    ASSERT_TRUE(chooser);
    EXPECT_EQ(displays(chooser), (QStringList{"By Name", "By Duration"}));
    EXPECT_EQ(displays(filler.fillColumnType(Root_Input, root)), (QStringList{"Studio A"}));
    EXPECT_EQ(filler.fillColumnType(Title_Name, root), nullptr);
}

// Hostile search texts: each is a LIKE of that literal, and no table changes. One artist's name holds
// them all, and ends in "%" (where "\" escapes the "%" after it, the pattern asks for that).
TEST_P(BrowserColumns, HostileSearchTextsAreLiterals)
{
    // Contains each text tried below, so each of them finds exactly this artist when taken
    // literally. It is added before the table counts are read, so it is part of both sides of the
    // final comparison.
    const QString odd = QStringLiteral("O'Brien; C:\\ [encode] [prefix] x' OR '1'='1 _ 100%");
    ASSERT_TRUE(run(std::move(QxSql("INSERT INTO [prefix]artist (Name) VALUES (").value(odd).sql(")"))));
    const std::map<QString, qint64> before = tableCounts();

    m_statements.clear();
    // A harmless text supplies the reference: the statements of every later search are compared
    // with these, one by one and in the same order.
    rootFor(m_filler, "plain");
    std::vector<QString> plainTexts;
    for (const QxSql& s : m_statements.seen())
        plainTexts.push_back(s.text());

    for (const QString text : {"'", ";", "\\", "[encode]", "[prefix]", "x' OR '1'='1", "%"}) {
        m_statements.clear();
        const browseItemPtr root = rootFor(m_filler, text);
        ASSERT_TRUE(root) << text.toStdString();
        const QStringList shown = displays(root);
        // Wildcards are not escaped in the database search: the bound value becomes "%%%" and
        // matches every name, the added artist included. Added stays at 0 because "%" is no date.
        if (text == u"%") {
            EXPECT_EQ(shown.mid(0, 8), (QStringList{"Artist (5)", "Album (3)", "Category (3)", "Name (8)",
                                                    "Added (0)", "Playlist (1)", "Task (1)", "Comment (4)"}));
        } else {
            EXPECT_EQ(shown.mid(0, 8), (QStringList{"Artist (1)", "Album (0)", "Category (0)", "Name (0)",
                                                    "Added (0)", "Playlist (0)", "Task (0)", "Comment (0)"}))
                << text.toStdString();
        }
        EXPECT_EQ(shown.value(8), "Input (0)") << "input names are searched as text: " << text.toStdString();
        EXPECT_EQ(shown.value(9), text == u"%" ? "Custom (1)" : "Custom (0)") << text.toStdString();

        // The statements are the same whatever was typed, apart from the date range of Added.
        const std::vector<QxSql> seen = m_statements.seen();
        // Has to be an ASSERT: the loop below uses the same index in both lists and would run past
        // the end of the shorter one.
        ASSERT_EQ(seen.size(), plainTexts.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].text().contains("Added"))
                continue;
            EXPECT_EQ(seen[i].text(), plainTexts[i]) << text.toStdString();
            // The typed text appears only as the bound value. For "\\" that value is %\%: SQLite
            // finds a backslash followed by anything, while PostgreSQL and MariaDB read \% as a
            // percent sign at the end. The added name satisfies both.
            EXPECT_EQ(seen[i].values(), QStringList{"%" + text + "%"});
        }
        // The artist list the root's text filters.
        const browseItemPtr artists = clickOn(m_filler, *root, "Artist");
        ASSERT_TRUE(artists) << text.toStdString();
        if (text == u"%") {
            EXPECT_EQ(artists->rowCount(), 5);
        } else {
            EXPECT_EQ(displays(artists), QStringList{odd}) << text.toStdString();
        }
        EXPECT_EQ(artists->getLikeStr(), "");
    }
    EXPECT_EQ(tableCounts(), before);
}

// The fault of the custom row: ORDER BY on a one-row aggregate is refused by PostgreSQL (and MariaDB with
// ONLY_FULL_GROUP_BY), which left the row a bare "Custom" there.
TEST_P(BrowserColumns, CustomRowCountsOnEveryDatabase)
{
    const browseItemPtr root = rootFor(m_filler, "long");
    ASSERT_TRUE(root);
    EXPECT_EQ(displays(root).value(9), "Custom (1)");
    // Picks out the count of the custom row by its label. The record needs no clearing first,
    // since the root is the first thing this test fills.
    for (const QxSql& s : m_statements.seen())
        EXPECT_FALSE(s.text().contains("'Custom'") && s.text().contains("ORDER BY"))
            << s.text().toStdString();
}

// A stored query is library content: it runs as one statement that reads. A query that holds more is
// refused with a console line and opens no column, and nothing of its other statements happens.
TEST_P(BrowserColumns, StoredQueriesRunOnlyAsOneRead)
{
    const QString attached = m_dir.path() + "/attached.db";
    const QString select = "SELECT Name AS Display, ID AS ItemID FROM [prefix]toc WHERE ID = 1";
    // The DELETE has the words AS ItemID and AS Display inside a string literal, so a check that
    // merely looks for those column names would let it pass. The last case ends in a semicolon and
    // a line break and must still count as one statement.
    const struct {
        const char* name;
        QString text;
        bool opens;
    } cases[] = {
        {"Zz attach", select + "; ATTACH DATABASE '" + attached + "' AS p; CREATE TABLE p.t(a)", false},
        {"Zz create", select + "; CREATE TABLE [prefix]made (a INT)", false},
        {"Zz delete", "DELETE FROM [prefix]toc WHERE Name LIKE '% AS ItemID% AS Display%'", false},
        {"Zz read", select + ";\n", true},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(run(QxSql("INSERT INTO [prefix]queries (Name, SQLText) VALUES (")
                            .value(c.name)
                            .sql(", ")
                            .value(c.text)
                            .sql(")")));
    QStringList console;
    std::mutex consoleLock;
    const int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, QStringLiteral("databaseErr"), {}, [&](const qx::Notification& n) {
            std::lock_guard g(consoleLock);
            console << n.object.toString();
        });
    // Taken after the stored queries were inserted, so that those rows do not count as a change at
    // the end.
    const auto before = tableCounts();
    const browseItemPtr root = rootFor(m_filler, "");
    ASSERT_TRUE(root);
    const browseItemPtr list = clickOn(m_filler, *root, "Custom");
    ASSERT_TRUE(list);
    for (const auto& c : cases) {
        {
            // Locked in a block of its own so that the mutex is free again before the click. The
            // observer takes the same lock when a refusal is posted, and std::mutex must not be
            // locked twice by one thread.
            std::lock_guard g(consoleLock);
            console.clear();
        }
        const browseItemPtr column = clickOn(m_filler, *list, c.name);
        std::lock_guard g(consoleLock);
        if (c.opens) {
            ASSERT_TRUE(column) << c.name;
            EXPECT_EQ(displays(column), QStringList{"Lantern Light"}) << c.name;
            EXPECT_TRUE(console.isEmpty()) << console.join("\n").toStdString();
        } else {
            EXPECT_FALSE(column) << c.name;
            ASSERT_EQ(console.size(), 1) << c.name << ": " << console.join("\n").toStdString();
            EXPECT_TRUE(console.first().startsWith("stored query refused")) << console.first().toStdString();
        }
    }
    qx::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_FALSE(QFileInfo::exists(attached));
    // Needs its own check, as tableCounts() looks at the fixture's tables and would not notice an
    // additional one. The query fails when the table does not exist, and run() then has no value.
    EXPECT_FALSE(run(QxSql("SELECT COUNT(*) AS n FROM [prefix]made"))) << "no table was made";
    EXPECT_EQ(tableCounts(), before);
}

// The date list: one row per add time, shown as its local date, whatever the database's own zone. Items
// near midnight tell a date the database wrote in its zone from the local one.
TEST_P(BrowserColumns, DateListShowsLocalDates)
{
    for (const char* zone : {"UTC", "Europe/Berlin", "America/Los_Angeles"}) {
        TzGuard tz(zone);
        // Must come after the guard, since localSeconds() reads the zone in force. In Berlin 00:30
        // on January 1 is 23:30 UTC on December 31; in Los Angeles 23:30 on December 31 is 07:30
        // UTC on January 1. A date taken in UTC would be a day off in each.
        const qint64 noon = localSeconds(2005, 1, 1, 12, 0);
        const qint64 early = localSeconds(2005, 1, 1, 0, 30);
        const qint64 late = localSeconds(2004, 12, 31, 23, 30);
        for (const qint64 added : {noon, early, late}) {
            const QxSql insert =
                std::move(QxSql("INSERT INTO [prefix]toc (Type, Name, Added, Duration, Tag) VALUES "
                                "('file', 'New Year', ")
                              .number(added)
                              .sql(", 60, '')"));
            ASSERT_TRUE(run(insert)) << zone;
        }
        // Gives the root's "Added" text together with the list behind it, so both are checked for
        // the same search text. Row 4 is Added. The map is keyed by add time because several rows
        // can show the same date.
        const auto datesFor = [&](const char* like) {
            const browseItemPtr root = rootFor(m_filler, like);
            browseItemPtr selected = copyItem(*root);
            selected->setRowSel(4);
            const browseItemPtr dates = m_filler.fillColumnType(Root_Added, *selected);
            std::map<QString, QString> byAdded; // Added -> Display
            if (dates)
                for (const QxRow& row : dates->getData()->rows())
                    byAdded[row.value("Added").toString()] = row.value("Display").toString();
            return std::make_pair(displays(root).value(4), byAdded);
        };
        const std::map<QString, QString> newYear{{QString::number(noon), "2005-01-01"},
                                                 {QString::number(early), "2005-01-01"}};
        // A year, a month and a full day each stand for a range of local time, and all three take
        // in noon and 00:30 but not 23:30 of the evening before.
        for (const char* like : {"2005", "2005-01", "2005-01-01"}) {
            const auto [count, dates] = datesFor(like);
            EXPECT_EQ(count, "Added (2)") << zone << " " << like;
            EXPECT_EQ(dates, newYear) << zone << " " << like;
        }
        const auto [eveCount, eve] = datesFor("2004-12-31");
        EXPECT_EQ(eveCount, "Added (1)") << zone;
        EXPECT_EQ(eve, (std::map<QString, QString>{{QString::number(late), "2004-12-31"}})) << zone;
        EXPECT_EQ(datesFor("2005-01-02").first, "Added (0)") << zone;

        const auto [allCount, all] = datesFor("");
        // Six is the fixture's three add times plus the three inserted for this zone.
        EXPECT_EQ(allCount, "Added (6)") << zone;
        EXPECT_EQ(all.at(QString::number(early)), "2005-01-01") << zone;
        EXPECT_EQ(all.at(QString::number(late)), "2004-12-31") << zone;
        // The add times differ from zone to zone, so rows left behind would raise the counts in
        // the next round.
        ASSERT_TRUE(run(QxSql("DELETE FROM [prefix]toc WHERE Name = 'New Year'")));
    }
    TzGuard utc("UTC");
    QStringList fixtureDates = displays(clickOn(m_filler, *rootFor(m_filler, ""), "Added"));
    // The list has no fixed order for the test to rely on, so the dates are sorted before the
    // comparison.
    fixtureDates.sort();
    EXPECT_EQ(fixtureDates, (QStringList{"2023-11-14", "2023-11-15", "2023-11-16"}));
}

TEST_P(BrowserColumns, WindowTitleNamesTheLocation)
{
    EXPECT_EQ(m_filler.locationTitle(), "Library Browser (Studio A)");
    QVariantMap other = *m_source.settings;
    // With a location number that yields no name, the title has no brackets, just as it does when
    // there are no settings at all.
    other["db_loc"] = "7";
    FixedSource elsewhere;
    elsewhere.settings = other;
    EXPECT_EQ(ColumnFiller(elsewhere).locationTitle(), "Library Browser");
}

INSTANTIATE_TEST_SUITE_P(Databases, BrowserColumns, ::testing::Values("sqlite3", "postgresql", "mysql"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Makes the database name part of the test name, in place of a
                             // running index. GoogleTest accepts only letters, digits and
                             // underscores there, so a new parameter has to keep to those.
                             return std::string(info.param);
                         });

// The inputs as the server mirror asks the fake qxserver for them ("dumpin").
TEST(BrowserInputs, FromTheServerMirror)
{
    ASSERT_TRUE(databaseInitialize());
    qxfake::FakeState state;
    state.inputs = {{"Studio A", "i1", "00000004", "0", "1", "7", "3"},
                    {"studio B", "i2", "00000004", "2", "3", "8", "3"},
                    {"Line", "i3", "00000004", "4", "5", "9", "3"}};
    // Connected, but none of the first polls taken: no settings come.
    qxtest::FakeMirror fake;
    // The fake server has to be serving before the session connects to it.
    ASSERT_TRUE(fake.serve(std::move(state)));
    ASSERT_TRUE(fake.connectSession(false));

    // Gets a bare pointer to the mirror's image. The fake is declared earlier and so outlives both
    // the source and the filler built on it.
    ServerImageSource source(fake.image.get());
    ColumnFiller filler(source);
    browseItem root;
    root.setLikeStr("STUDIO");
    // The root is not needed for this: its search text is enough, and the names come from the
    // mirror instead of a database. "STUDIO" matches both studio inputs whatever their case, and
    // leaves out Line.
    const browseItemPtr inputs = filler.fillColumnType(Root_Input, root);
    ASSERT_TRUE(inputs);
    EXPECT_EQ(displays(inputs), (QStringList{"Studio A", "studio B"}));
    EXPECT_TRUE(inputs->getLeaf());
    // No settings have come: the root does not build.
    EXPECT_EQ(rootFor(filler, ""), nullptr);
    fake.stopMirror();
}
