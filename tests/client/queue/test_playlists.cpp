// Saving the queue: the library playlist on every database (rows, times, replace, hostile text, a
// failure in the middle, cancel), the play length, the name dialog, expanding playlist items on the fake
// qxserver, and the playlist file with its media folder.
#include "client/core/CommandArgs.h"
#include "client/queue/ProgressController.h"
#include "client/queue/QueueSnapshot.h"
#include "tests/client/queue/PlaylistTestSupport.h"
#include "tests/client/queue/QueueTestFixture.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <set>
#include <tuple>

using namespace qxqueuetest;
using namespace qxplaylisttest;
using qxtest::waitFor;

namespace {

// Both halves of a pair are decoded as UTF-8, so a literal may hold non-ASCII names. Numbers stay
// text here, because the metadata keeps its values as strings.
qxMetaData meta(std::initializer_list<std::pair<const char*, const char*>> kv)
{
    qxMetaData m;
    for (const auto& [k, v] : kv)
        m.insert(QString::fromUtf8(k), QString::fromUtf8(v));
    return m;
}

// Each odd part aims at one step of building the SQL: the apostrophes could end a quoted literal,
// the semicolon could split the batch, and the bracketed word has the shape of the [prefix] and
// [value:1] tags used in the queries below.
const QString kHostileName = QStringLiteral("Rock'n'Roll; DROP TABLE toc [encode] %");
const QString kHostileValue = QStringLiteral("a'b;c");

} // namespace

// ---- play length and the saved keys

TEST(PlayLength, FollowsDurationSegueFadeAndSegIn)
{
    struct Case {
        qxMetaData item;
        // Seconds cut from the end of an item that has no SegOut of its own. The file text test
        // below shows the limit: with a default of 2, an item with SegOut 150.5 still counts
        // 150.5.
        float defSegout;
        float expected;
    };
    // The first row gives 200 - 5 - 2 = 193: a SegOut of 0 counts as not set, so the default cut
    // applies, and SegIn comes off the start. In the second row the fade at 180 comes before the
    // segue at 190 and wins. Points past the duration are ignored (250 of 200 gives 200), and 50 -
    // 80 is held at 0. Without a usable duration the result is 0, even where a SegOut or a default
    // cut is given.
    const Case cases[] = {
        {meta({{"Duration", "200"}, {"SegIn", "2"}, {"SegOut", "0"}, {"FadeOut", "0"}}), 5, 193},
        {meta({{"Duration", "200"}, {"SegOut", "190"}, {"FadeOut", "180"}, {"SegIn", "0"}}), 0, 180},
        {meta({{"Duration", "200"}, {"SegOut", "250"}}), 0, 200},
        {meta({{"Duration", "200"}, {"SegOut", "50"}, {"SegIn", "80"}}), 0, 0},
        {meta({{"Duration", "120"}}), 0, 120},
        {meta({{"Duration", "120"}}), 5, 115},
        {meta({{"Duration", "120"}, {"FadeOut", "200"}}), 0, 120},
        {meta({{"Name", "x"}, {"URL", "file:///a"}}), 5, 0},
        {meta({{"Duration", "0"}, {"SegIn", "3"}}), 0, 0},
        {meta({{"Duration", "-4"}}), 0, 0},
        {meta({{"Duration", "abc"}, {"SegOut", "7"}}), 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(qx::playLength(c.item, c.defSegout), c.expected)
            << c.item.value("Duration").toStdString() << " segout " << c.defSegout;
}

TEST(PlaylistKeys, OnlyTheThirteenInTheItemsOrder)
{
    // The pairs are deliberately unsorted, and mix saved keys with Owner, Intro and LogID, which
    // must be dropped. FadeOut is "0" to show that a zero value is still saved.
    const qxMetaData m = meta({{"Owner", "dj"},
                               {"URL", "item:///4"},
                               {"Name", "N"},
                               {"Intro", "7"},
                               {"MD5", "m"},
                               {"FadeOut", "0"},
                               {"LogID", "9"}});
    const auto saved = qx::savedEntries(m);
    QStringList keys;
    for (const auto& [k, v] : saved)
        keys << k;
    // The order is that of the metadata's own iteration, sorted by key, and not the order in which
    // the pairs were written above.
    EXPECT_EQ(keys, (QStringList{"FadeOut", "MD5", "Name", "URL"}));
    EXPECT_EQ(qx::kSavedPlaylistKeys.size(), 13);
}

TEST(PlaylistFileText, WorkedExample)
{
    // Offsets sum play lengths: the first item is cut by its SegOut, the second by def_segout.
    const QList<qxMetaData> items = {
        meta({{"Name", "One"}, {"URL", "file:///m/one.mp3"}, {"Duration", "200"}, {"SegOut", "150.5"},
              {"Owner", "dj"}}),
        meta({{"Name", "Two"}, {"ID", "7"}, {"Duration", "60"}}),
        meta({{"Name", "Break"}, {"URL", "input:///Studio Mic"}}),
    };
    // The header's Duration is the sum of the play lengths with a default cut of 2: 150.5 + (60 -
    // 2) + 0 = 208.5. Each Offset is the sum of the items before it, hence 0, 150.5 and 208.5. The
    // Break has no duration and adds nothing. Owner is left out, Offset follows the saved keys,
    // and an empty line closes the header and each item.
    const QString expected = QStringLiteral("Type\tfilepl\n"
                                            "Name\tMy Show\n"
                                            "Duration\t208.5\n"
                                            "Fingerprint\t2718281828\n"
                                            "Revision\t1.0\n"
                                            "\n"
                                            "Duration\t200\n"
                                            "Name\tOne\n"
                                            "SegOut\t150.5\n"
                                            "URL\tfile:///m/one.mp3\n"
                                            "Offset\t0\n"
                                            "\n"
                                            "Duration\t60\n"
                                            "ID\t7\n"
                                            "Name\tTwo\n"
                                            "Offset\t150.5\n"
                                            "\n"
                                            "Name\tBreak\n"
                                            "URL\tinput:///Studio Mic\n"
                                            "Offset\t208.5\n"
                                            "\n");
    EXPECT_EQ(qx::playlistFileText("My Show", items, 2, "2718281828"), expected);
}

// ---- library save on each database

class LibrarySave : public QueueFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        clearPreferences();
        ASSERT_TRUE(dir.isValid());
        QString why;
        const auto reached = qxfixture::reachableBackend(QLatin1String(GetParam()), dir.path(), &why);
        // A database that can't be reached ends the test here, before a library has been created.
        // GoogleTest still calls TearDown afterwards, so TearDown must cope with a half-finished
        // setup.
        if (!reached)
            QX_SKIP_OR_FAIL(why);
        settings = *reached;
        if (settings.value("db_type") == "sqlite3")
            settings.insert("db_prefix", "qx_");
        prepareLibrary(settings);
        // Set after the library has been prepared, so that TearDown doesn't try to drop one on a
        // database that was never reached.
        m_created = true;
    }
    void TearDown() override
    {
        // The base is torn down first and the tables are dropped last, so that the drop doesn't
        // pull the library away from under the fixture's own teardown.
        QueueFixture::TearDown();
        if (m_created && settings.value("db_type") != "sqlite3")
            qxfixture::dropLibrary(settings);
    }
    void beforeConnect() override
    {
        // The fixture owns the panel, while the list gets plain pointers to it and to the
        // prompter. They are set before the connection is made, so the list has them from its
        // first contact with the server.
        panel = std::make_unique<LibSavePLController>();
        panel->image = image.get();
        panel->session = session.get();
        list->libSavePanel = panel.get();
        list->prompter = &prompter;
    }
    void beforeStop() override
    {
        // The list's pointers are cleared before the panel is destroyed, or they would dangle. The
        // list itself can be null here.
        if (list) {
            list->libSavePanel = nullptr;
            list->prompter = nullptr;
        }
        panel.reset();
    }

    // Reads through a QxLibrary of its own, so the tests see what the database holds and not what
    // the window believes it wrote. The values fill the numbered [value:n] tags. A failing query
    // is recorded as a test failure and gives no rows, and the caller goes on.
    QxRows rows(const QString& sql, const QStringList& values = {})
    {
        QxLibrary lib(settings, nullptr);
        QxBatchStatus status;
        const auto r = lib.getQueryResults(sql, values, &status);
        EXPECT_FALSE(status.failed) << status.error.toStdString() << " in " << sql.toStdString();
        return r.value_or(QxRows());
    }
    std::optional<QxRow> tocRow(const QString& name)
    {
        const QxRows r = rows("SELECT ID, Name, Added, Duration FROM [prefix]toc WHERE Type = 'playlist' AND "
                              "Name = [value:1]",
                              {name});
        if (r.isEmpty())
            return std::nullopt;
        // Two playlists of one name would mean that a replace had added a second entry, so that
        // counts as a failure, though the first row is still returned.
        EXPECT_EQ(r.size(), 1);
        return r.first();
    }
    using RowSet = std::set<std::tuple<int, QString, QString>>;
    // A set makes the comparison independent of the order in which a database returns its rows.
    // The order of the queue isn't lost, since the position is part of each tuple.
    RowSet playlistRows(qint64 id)
    {
        RowSet out;
        for (const QxRow& r : rows(QStringLiteral("SELECT Position, Property, Value FROM [prefix]playlist WHERE "
                                                  "ID = %1")
                                       .arg(id)))
            out.insert({r.value("Position").toInt(), r.value("Property").toString(), r.value("Value").toString()});
        return out;
    }
    // The rows the queue now should give, and its total play length.
    std::pair<RowSet, float> expectedRows()
    {
        RowSet out;
        float total = 0;
        // The mirror's lock is held for the whole walk, so that a poll can't change the queue
        // between two items and mix two states in one expectation.
        std::lock_guard w(image->getLock());
        int p = 0;
        for (const qxItemPtr& item : image->getByIndex()) {
            for (const auto& [k, v] : qx::savedEntries(item->getMetaData()))
                out.insert({p, k, v});
            // The default cut is 0 here, unlike in the playlist file, so an item without SegOut or
            // FadeOut counts to its end. The position below goes up even for an item that gave no
            // saved entries.
            total += qx::playLength(item->getMetaData(), 0);
            ++p;
        }
        return {out, total};
    }
    void save(std::function<void(LibSavePLController&)> act)
    {
        // The action must be registered before the save starts, because it has to work the dialog
        // while saveInLibrary is running. The tests read the database as soon as this helper
        // returns.
        whenDialogShows(*panel, std::move(act));
        list->saveInLibrary();
    }
    int count(const QString& table)
    {
        const QxRows r = rows("SELECT COUNT(*) AS n FROM [prefix]" + table);
        // A failed query gives -1, which can't be mistaken for the 0 of an empty table.
        return r.isEmpty() ? -1 : r.first().value("n").toInt();
    }

    std::unique_ptr<LibSavePLController> panel;
    ScriptedPrompter prompter;
    bool m_created = false;
};

TEST_P(LibrarySave, NewPlaylistHoldsTheSavedKeysAtTheirPositions)
{
    start(demoState());
    // Taken before the save, so the expectation comes from the queue as it stood when the dialog
    // opened.
    const auto [expected, total] = expectedRows();
    ASSERT_FALSE(expected.empty());
    save(saveAs("Tuesday Show"));
    // The message is evaluated only when the check fails, and then there is at least one alert, so
    // front() is valid.
    EXPECT_TRUE(prompter.alerts.empty()) << prompter.alerts.front().informative.toStdString();

    const auto toc = tocRow("Tuesday Show");
    ASSERT_TRUE(toc);
    // Added holds the start of the current day in local time, in seconds since the epoch, and not
    // the moment of the save.
    EXPECT_EQ(toc->value("Added").toLongLong(), QDate::currentDate().startOfDay().toSecsSinceEpoch());
    EXPECT_NEAR(toc->value("Duration").toDouble(), total, 0.01);
    const RowSet saved = playlistRows(toc->value("ID").toLongLong());
    EXPECT_EQ(saved, expected);
    // Only the thirteen keys: the demo items also carry Owner, Intro, LogID and more.
    for (const auto& [p, key, value] : saved)
        EXPECT_TRUE(qx::isSavedPlaylistKey(key)) << key.toStdString();
    // The set is sorted by position first, so its first element shows that positions start at 0.
    EXPECT_EQ(std::get<0>(*saved.begin()), 0);
}

TEST_P(LibrarySave, ReplaceKeepsIdNameAndAdded)
{
    start(demoState());
    const auto before = tocRow("Morning Mix");
    ASSERT_TRUE(before);
    const qint64 id = before->value("ID").toLongLong();
    const auto [expected, total] = expectedRows();

    // Answers are button indexes in the order checked below: 0 is Replace, 1 is Cancel.
    prompter.answers = {0}; // Replace
    save(saveAs("Morning Mix"));
    ASSERT_EQ(prompter.messages(), std::vector<QString>{"A list with the specified name already exists!"});
    EXPECT_EQ(prompter.alerts[0].buttons, (QStringList{"Replace", "Cancel"}));

    const auto after = tocRow("Morning Mix");
    ASSERT_TRUE(after);
    // The ID must survive, because the rows in the playlist table are tied to their list by it.
    // Equality of the row sets at the end also shows that no row of the old content was left
    // behind.
    EXPECT_EQ(after->value("ID").toLongLong(), id);
    EXPECT_EQ(after->value("Name"), before->value("Name"));
    EXPECT_EQ(after->value("Added"), before->value("Added"));
    EXPECT_NEAR(after->value("Duration").toDouble(), total, 0.01);
    EXPECT_EQ(playlistRows(id), expected);
}

TEST_P(LibrarySave, CancelAnywhereChangesNothing)
{
    start(demoState());
    const int toc = count("toc"), pl = count("playlist");
    // The rows are compared as well as the counts, since a replacement with equally many rows
    // would leave both counts unchanged.
    const RowSet morning = playlistRows(9);

    save(cancelDialog); // the name dialog
    EXPECT_TRUE(prompter.alerts.empty());
    prompter.answers = {1}; // the replace alert
    save(saveAs("Morning Mix"));
    // One alert in total: cancelling the name dialog raised none, and cancelling the replace
    // question isn't followed by an error message.
    EXPECT_EQ(prompter.alerts.size(), 1u);

    EXPECT_EQ(count("toc"), toc);
    EXPECT_EQ(count("playlist"), pl);
    EXPECT_EQ(playlistRows(9), morning);
}

TEST_P(LibrarySave, HostileNameAndValuesAreStoredVerbatim)
{
    qxfake::FakeState state = demoState();
    // This is a reference into the state, so the edits must be made before the state is moved into
    // start(). Queue index 3 is also the position looked up in the saved rows further down.
    qxfake::FakeItem& first = *state.item(state.queue[3]);
    first.meta["Name"] = kHostileValue.toStdString();
    first.meta["Artist"] = kHostileName.toStdString();
    start(std::move(state));
    const auto [expected, total] = expectedRows();
    const int tables = int(rows("SELECT COUNT(*) AS n FROM [prefix]info").size());

    save(saveAs(kHostileName));
    EXPECT_TRUE(prompter.alerts.empty());
    const auto toc = tocRow(kHostileName);
    ASSERT_TRUE(toc);
    EXPECT_EQ(toc->value("Name").toString(), kHostileName);
    const RowSet saved = playlistRows(toc->value("ID").toLongLong());
    EXPECT_EQ(saved, expected);
    EXPECT_TRUE(saved.count({3, "Name", kHostileValue}));
    EXPECT_TRUE(saved.count({3, "Artist", kHostileName}));
    EXPECT_EQ(int(rows("SELECT COUNT(*) AS n FROM [prefix]info").size()), tables);
    EXPECT_GT(count("toc"), 0);
}

TEST_P(LibrarySave, AFailedRowLeavesTheLibraryAsItWas)
{
    start(demoState());
    const int toc = count("toc"), pl = count("playlist");
    const RowSet morning = playlistRows(9);
    const auto morningToc = tocRow("Morning Mix");
    // The hook adds one more statement to the save's batch, and its leading semicolon separates it
    // from the one before. The database is expected to refuse the row of NULLs, so the batch fails
    // although its other statements are valid.
    list->libraryBatchHook = [](QxSql& batch) {
        batch.sql("; INSERT INTO [prefix]playlist (ID, Position, Property, Value) VALUES (NULL, NULL, NULL, "
                  "NULL)");
    };

    prompter.answers = {0}; // Replace
    save(saveAs("Morning Mix"));
    save(saveAs("Brand New"));

    // The replace question appears once, for the existing name. Both saves then end in the same
    // error, so a failed replace and a failed new list are both covered.
    const std::vector<QString> errors{"A list with the specified name already exists!", "Error saving the queue!",
                                      "Error saving the queue!"};
    ASSERT_EQ(prompter.messages(), errors);
    EXPECT_EQ(prompter.alerts[1].informative,
              "There was a problem saving the que to library database.  For more information, check the Console "
              "window for database errors (shown in yellow).");
    EXPECT_EQ(playlistRows(9), morning);
    // Compares the whole row, so a changed Added or Duration would show too, not just a missing
    // entry.
    EXPECT_EQ(tocRow("Morning Mix"), morningToc);
    EXPECT_FALSE(tocRow("Brand New"));
    EXPECT_EQ(count("toc"), toc);
    EXPECT_EQ(count("playlist"), pl);
}

TEST_P(LibrarySave, AnEmptyQueueWritesNothing)
{
    qxfake::FakeState state = demoState();
    start(std::move(state));
    // Empty the queue as the server would.
    std::vector<uint32_t> uids = server->withState([](qxfake::FakeState& s) { return s.queue; });
    // Each removal raises the list revision, which tells the polling mirror that the queue has
    // changed.
    for (uint32_t uid : uids) {
        server->withState([&](qxfake::FakeState& s) {
            s.queue.erase(std::remove(s.queue.begin(), s.queue.end(), uid), s.queue.end());
            ++s.listRev;
            return 0;
        });
    }
    pollList();
    // The save reads the mirror and not the server, so the test has to wait until the mirror is
    // empty as well. Otherwise the old queue might still be saved.
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard m(image->getLock());
            return image->getByIndex().isEmpty();
        },
        kWait));
    const int toc = count("toc"), pl = count("playlist");
    const RowSet morning = playlistRows(9);

    save(saveAs("Nothing Yet"));
    prompter.answers = {0};
    save(saveAs("Morning Mix"));
    // A new name fails at once, while an existing one is still asked about first. Even after the
    // answer Replace, an empty queue must not wipe the rows of the old list.
    const std::vector<QString> errors{"Error saving the queue!", "A list with the specified name already exists!",
                                      "Error saving the queue!"};
    EXPECT_EQ(prompter.messages(), errors);
    EXPECT_EQ(count("toc"), toc);
    EXPECT_EQ(count("playlist"), pl);
    EXPECT_EQ(playlistRows(9), morning);
}

// The parameter is both the db_type asked for in SetUp and the suffix of the test's name, so one
// database can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Databases, LibrarySave, ::testing::Values("sqlite3", "postgresql", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

// ---- the name dialog and expanding, on SQLite

class SaveDialog : public LibrarySave {};

TEST_P(SaveDialog, TheNameListNarrowsWhileTypingAndAClickFillsTheField)
{
    start(demoState());
    {
        QxLibrary lib(settings, nullptr);
        QxBatchStatus st;
        // The entry of type 'file' matches the typed text "Morn" but must never be listed, as the
        // dialog offers playlists only.
        lib.getQueryResults("INSERT INTO [prefix]toc (Type, Name, Added) VALUES ('playlist', 'Evening Mix', 0); "
                            "INSERT INTO [prefix]toc (Type, Name, Added) VALUES ('playlist', 'Morning Talk', 0); "
                            "INSERT INTO [prefix]toc (Type, Name, Added) VALUES ('file', 'Morning Song', 0)",
                            {}, &st);
        ASSERT_FALSE(st.failed) << st.error.toStdString();
    }
    auto names = [&] {
        QStringList out;
        for (int i = 0; i < panel->plList->count(); ++i)
            out << panel->plList->item(i)->text();
        return out;
    };
    std::vector<QStringList> seen;
    bool enabledAtStart = true, enabledAfterClick = false;
    QString field;
    save([&](LibSavePLController& p) {
        enabledAtStart = p.saveButton->isEnabled();
        seen.push_back(names());
        // The text is matched anywhere in a name: "M" still keeps "Evening Mix" because of "Mix",
        // and "Morn" drops it. "zzz" leaves the list empty.
        for (const char* typed : {"M", "Morn", "Morning M", "zzz"}) {
            p.saveName->setText(typed);
            seen.push_back(names());
        }
        // Clearing the field must bring the full list back. After "zzz" there would be no row 1 to
        // click below.
        p.saveName->setText("");
        EXPECT_FALSE(p.saveButton->isEnabled());
        p.plList->setCurrentRow(1);
        // setCurrentRow doesn't emit itemClicked, which comes from the mouse, so the signal is
        // sent by hand.
        emit p.plList->itemClicked(p.plList->item(1));
        field = p.saveName->text();
        enabledAfterClick = p.saveButton->isEnabled();
        p.cancelButton->click();
    });
    EXPECT_FALSE(enabledAtStart);
    // One list for the dialog as it opens, then one for each of the four typed texts.
    const std::vector<QStringList> expected{
        {"Evening Mix", "Morning Mix", "Morning Talk"},
        {"Evening Mix", "Morning Mix", "Morning Talk"},
        {"Morning Mix", "Morning Talk"},
        {"Morning Mix"},
        {},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(field, "Morning Mix");
    EXPECT_TRUE(enabledAfterClick);
}

TEST_P(SaveDialog, ExpandGoesOnlyForPlaylistItems)
{
    qxfake::FakeState state = demoState();
    const std::string fpl = (dir.path() + "/show.fpl").toStdString();
    {
        // The file is closed at the end of this block, so its content is on disk before the server
        // is asked to expand it.
        QFile f(QString::fromStdString(fpl));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(qx::playlistFileText("show",
                                     {meta({{"Name", "From File A"}, {"URL", "file:///m/a.mp3"}, {"Duration", "30"}}),
                                      meta({{"Name", "From File B"}, {"URL", "file:///m/b.mp3"}})},
                                     0, "0")
                    .toUtf8());
    }
    state.queue.push_back(state.addItem(state.metaForAddress("file://" + fpl)));
    start(std::move(state));
    const int h = history();
    const int n = queueLength;
    // Guards the row arithmetic below: queue index i stands at row h + i, the library playlist is
    // second to last, and the file added above is last.
    ASSERT_EQ(list->objectValue("Value", h + n - 2).section('\n', 0, 0), "Morning Mix");

    // History rows, ordinary items and a stop marker: nothing.
    select({0, h, h + 1, h + 9});
    EXPECT_FALSE(list->validateUserInterfaceItem("expandPlaylist"));
    // Called although the menu item is disabled, to show that the method itself ignores such rows.
    // Had it sent something, the exact list of expand commands checked later would contain it.
    list->expandPlaylist();
    // Both kinds of playlist among other rows.
    const std::string playlistUID = uid8At(n - 2), fileUID = uid8At(n - 1);
    select({h + 2, h + n - 2, h + n - 1});
    EXPECT_TRUE(list->validateUserInterfaceItem("expandPlaylist"));
    list->expandPlaylist();
    ASSERT_TRUE(waitFor([&] { return commands({"expand "}).size() >= 2; }, kWait));
    // The wait above ends at two commands. Settling gives a surplus one time to arrive, so that
    // the exact comparison can catch it.
    settle();
    EXPECT_EQ(commands({"expand "}), (std::vector<std::string>{"expand " + playlistUID, "expand " + fileUID}));

    // The server put the members in their places.
    pollList();
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard m(image->getLock());
            // Two playlist items go and four members come: n - 2 + 4 = n + 2. The loop then waits
            // for the names too, because the list can be complete before the metadata of its new
            // items is.
            if (image->getByIndex().size() != n + 2)
                return false;
            for (const qxItemPtr& item : image->getByIndex())
                if (item->getMetaData().value("Name").isEmpty())
                    return false;
            return true;
        },
        kWait));
    QStringList tail;
    {
        std::lock_guard m(image->getLock());
        // The members take the places of their playlists, so they fill the last four indexes, n -
        // 2 to n + 1: first the two of the library list, then the two from the file.
        for (qsizetype i = n - 2; i < n + 2; ++i)
            tail << image->itemByIndex(i)->getMetaData().value("Name");
    }
    EXPECT_EQ(tail, (QStringList{"Lantern Light", "Paper Boats", "From File A", "From File B"}));
}

// SaveDialog is a suite of its own, so these tests run on SQLite alone while reusing the
// LibrarySave fixture. The tests of LibrarySave aren't run again with it.
INSTANTIATE_TEST_SUITE_P(SQLite, SaveDialog, ::testing::Values("sqlite3"),
                         [](const auto& info) { return std::string(info.param); });
