// The queue window: history and queue rows with their texts, colours and tool tips, shown properties, history
// rows dropped while their item is still queued, the selection kept by log-row ID across reloads, the
// countdown, the automation and list controls, stop markers, menu validation and selection by UID.
//
// Every test runs the real window against the fake qxserver over TCP, with the real mirror polling it and a
// real SQLite library for the history. A QAbstractItemModelTester watches the table's model throughout.
#include "client/app/MainApp.h"
#include "client/core/CommandArgs.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/TimeFormatConverter.h"
#include "client/queue/ListController.h"
#include "client/queue/QueueModel.h"
#include "platform/IdentityRegistry.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/FakeMirror.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <ctime>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qxtest::waitFor;

namespace {

constexpr int kWait = 20000; // generous: CI machines may be loaded

qint64 g_now = 1'700'000'000;
qint64 frozenClock()
{
    return g_now;
}

QString timeText(float seconds)
{
    TimeFormatConverter c;
    c.setSeconds(seconds);
    return c.getTimeString(false);
}

// Log rows of the test library usable as history (location 1, not "added"), by log-row ID: the fixture's
// four and eight more. Item 0 marks a play without a library item.
struct LogRow {
    int id;
    int item;
    const char* name;
    const char* artist;
};
const LogRow kExtraLogs[] = {{7, 11, "Harbour Bells", "The Quiet Hours"},
                             {8, 12, "Drift", "Blue Delta"},
                             {9, 0, "Station ID", ""},
                             {10, 13, "Long Way", "Ana Müller"},
                             {11, 14, "Sea Glass", "Café Sonido"},
                             {12, 15, "Paper Moon", "Blue Delta"},
                             {13, 16, "Late Ferry", "The Quiet Hours"},
                             {14, 17, "Blue Line", "Ana Müller"}};
// The test queue's items.
struct Track {
    const char* name;
    const char* artist;
    const char* album;
    int track;
    int duration;
};
const Track kTracks[] = {
    {"Morning Light", "The Harbour Lamps", "Tide Tables", 1, 214},
    {"Paper Boats", "The Harbour Lamps", "Tide Tables", 2, 187},
    {"Northbound", "Elsa Varga", "Long Roads", 3, 243},
    {"Copper Sky", "Elsa Varga", "Long Roads", 4, 201},
    {"Slow Engines", "Mill Street Band", "Workshop", 5, 276},
    {"Half Past Nine", "Mill Street Band", "Workshop", 6, 192},
    {"Glass Garden", "Nora Quill", "Greenhouse", 7, 228},
    {"Weathervane", "Nora Quill", "Greenhouse", 8, 205},
    {"Lantern Walk", "The Quiet Ferries", "Night Crossing", 1, 259},
    {"Salt and Cedar", "The Quiet Ferries", "Night Crossing", 2, 233},
    {"Station Clock", "Jonah Reed", "Timetable", 3, 178},
    {"Open Water", "Jonah Reed", "Timetable", 4, 265},
};
// Newest first, as the history query orders them.
const std::vector<int> kHistoryIDs = {14, 13, 12, 11, 10, 9, 8, 7, 5, 3, 2, 1};

} // namespace

class QueueWindowTest : public qxtest::MirrorTest {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(databaseInitialize()); }

    void SetUp() override
    {
        MirrorTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        makeLibrary();
    }

    void TearDown() override
    {
        qxItem::setClock(nullptr);
        MirrorTest::TearDown();
    }
    void closeWindows() override
    {
        tester.reset();
        list.reset();
    }

    // The fixture library with every play moved into the last hours, newest = highest log-row ID.
    void makeLibrary()
    {
        settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
        QString error;
        ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();
        QxLibrary lib(settings, nullptr);
        QString sql;
        for (const LogRow& r : kExtraLogs)
            sql += QStringLiteral(
                       "INSERT INTO [prefix]logs (ID, Added, Time, Location, Item, Name, Artist, Album, "
                       "Comment, Owner, Source) VALUES (%1, 0, 0, 1, %2, '%3', '%4', 'Log Album', "
                       "'log', 'dj', 'item:///%2');")
                       .arg(r.id)
                       .arg(r.item)
                       .arg(QString::fromUtf8(r.name), QString::fromUtf8(r.artist));
        sql += QStringLiteral("UPDATE [prefix]logs SET Time = %1 - 60 * (100 - ID)")
                   .arg(QDateTime::currentSecsSinceEpoch());
        QxBatchStatus status;
        lib.getQueryResults(sql, {}, &status);
        ASSERT_FALSE(status.failed) << status.error.toStdString();
    }

    // The demo server on the test library, with a queue of its own: twelve items and a stop marker before
    // the tenth; the first plays in player 0, the next two stand ready in players 1 and 2.
    qxfake::FakeState demoState() const
    {
        qxfake::FakeState s = qxtest::demoWithSettings(settings);
        for (const uint32_t uid : std::vector<uint32_t>(s.queue))
            s.removeItem(uid);
        s.queue.clear();
        for (auto& p : s.players)
            p.second = 0;
        int n = 0;
        for (const Track& t : kTracks) {
            ++n;
            const std::string id = std::to_string(n);
            if (n == 10)
                s.queue.push_back(s.addItem(s.metaForAddress("stop:///")));
            s.queue.push_back(s.addItem({{"Name", t.name},
                                         {"Artist", t.artist},
                                         {"Album", t.album},
                                         {"Track", std::to_string(t.track)},
                                         {"Duration", std::to_string(t.duration)},
                                         {"SegIn", "0.5"},
                                         {"SegOut", std::to_string(t.duration - 4)},
                                         {"FadeOut", "0"},
                                         {"Intro", std::to_string(8 + n)},
                                         {"Tag", "demo"},
                                         {"Owner", "music"},
                                         {"ID", id},
                                         {"Type", "file"},
                                         {"URL", "item:///" + id},
                                         {"LogID", std::to_string(1000 + n)}}));
        }
        s.setMeta(s.queue[5], "Script", "Traffic: the ring road is clear in both directions.");
        s.setMeta(s.queue[5], "TargetTime", std::to_string(std::time(nullptr) + 900));
        for (int p = 0; p < 3; ++p) {
            s.players[p] = s.queue[size_t(p)];
            qxfake::FakeItem& it = *s.item(s.queue[size_t(p)]);
            it.status = p == 0 ? (qxfake::kPlaying | qxfake::kStarted) : qxfake::kReady;
            it.bus = 0x1;
        }
        s.item(s.queue[0])->position = 42.0f;
        return s;
    }

    // The fake with `state`, the window, a connected session and the mirror (its timer stopped: tests poll
    // themselves), in the settled state with the window showing `historyRows` history rows and the queue.
    void start(qxfake::FakeState state, int historyRows = 4)
    {
        queueLength = int(state.queue.size());
        qxtest::MirrorStart how; // notices taken, as the program does
        how.beforeConnect = [&] {
            list = std::make_unique<ListController>();
            list->session = session.get();
            list->image = image.get();
            list->awakeFromNib();
            tester = std::make_unique<QAbstractItemModelTester>(
                list->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        };
        how.ready = [&] {
            return model()->rowCount() == historyRows + queueLength &&
                   int(list->getHistoryRows().size()) == historyRows && allNamesLoaded();
        };
        ASSERT_NO_FATAL_FAILURE(FakeMirror::start(std::move(state), how))
            << "rows " << (list ? model()->rowCount() : -1) << ", history "
            << (list ? list->getHistoryRows().size() : 0);
    }

    bool allNamesLoaded()
    {
        std::lock_guard m(image->getLock());
        if (image->getByIndex().size() != queueLength)
            return false;
        for (const qxItemPtr& item : image->getByIndex())
            if (item->getMetaData().value("URL").isEmpty())
                return false;
        return true;
    }

    // Polls the list again and waits until the window has reloaded it.
    void pollList()
    {
        image->checkStat();
        settle();
        QString reply;
        session->SendString("stat", &reply, 0);
        settle();
    }

    QueueModel* model() const { return list->model(); }
    int historyCount() const { return int(list->getHistoryRows().size()); }
    QString cell(const QString& column, int row) const
    {
        const int c = int(QueueModel::columnIdentifiers().indexOf(column));
        return model()->data(model()->index(row, c), Qt::DisplayRole).toString();
    }
    QString tip(int row) const { return model()->data(model()->index(row, 3), Qt::ToolTipRole).toString(); }
    QColor textColor(int row) const
    {
        return model()->data(model()->index(row, 0), Qt::ForegroundRole).value<QBrush>().color();
    }
    QColor backColor(int row) const
    {
        return model()->data(model()->index(row, 0), Qt::BackgroundRole).value<QBrush>().color();
    }
    void select(const std::vector<int>& rows)
    {
        QItemSelection s;
        for (int r : rows)
            s.select(model()->index(r, 0), model()->index(r, model()->columnCount() - 1));
        list->listView->selectionModel()->select(s, QItemSelectionModel::ClearAndSelect);
    }
    std::vector<int> selectedRows() const
    {
        std::vector<int> out;
        for (const QModelIndex& i : list->listView->selectionModel()->selectedRows())
            out.push_back(i.row());
        std::sort(out.begin(), out.end());
        return out;
    }
    quint32 uidAt(qint64 index)
    {
        std::lock_guard m(image->getLock());
        quint32 uid = 0;
        image->uidForItem(image->itemByIndex(index), &uid);
        return uid;
    }
    void withItem(qint64 index, const std::function<void(qxItem&)>& fn)
    {
        std::lock_guard m(image->getLock());
        qxItemPtr item = image->itemByIndex(index);
        ASSERT_TRUE(item);
        fn(*item);
    }
    // The connection the polls come on.
    int controlConnection()
    {
        QString reply;
        session->SendString("stat", &reply, 0);
        for (const auto& l : server->received())
            if (l.line == "stat")
                return l.connection;
        return 0;
    }
    std::vector<qxfake::ReceivedLine> linesStartingWith(const std::string& prefix) const
    {
        std::vector<qxfake::ReceivedLine> out;
        for (const auto& l : server->received())
            if (l.line.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }

    QTemporaryDir dir;
    QVariantMap settings;
    int queueLength = 0;
    std::unique_ptr<ListController> list;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// Rows, texts and colours
// ------------------------------------------------------------------------------------

TEST_F(QueueWindowTest, HistoryRowsStandOldestFirstAboveTheQueue)
{
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    const int h = historyCount();
    ASSERT_EQ(h, 4);
    // The newest four plays, the newest directly above the first queue item.
    for (int r = 0; r < h; ++r) {
        const int id = kHistoryIDs[size_t(h - r - 1)];
        const LogRow* log = nullptr;
        for (const LogRow& l : kExtraLogs)
            if (l.id == id)
                log = &l;
        ASSERT_TRUE(log);
        EXPECT_EQ(cell("Value", r), QString::fromUtf8(log->name) + '\n' + QString::fromUtf8(log->artist))
            << r;
        EXPECT_EQ(cell("Property", r), "Name\nArtist");
        EXPECT_EQ(cell("Player", r), "");
        const qint64 time = list->getHistoryRows().at(h - r - 1).value("Time").toLongLong();
        EXPECT_EQ(cell("Status", r), QDateTime::fromSecsSinceEpoch(time).toString("HH:mm:ss"));
        EXPECT_EQ(textColor(r), ListController::defaultColor("listColorHistText"));
    }
    EXPECT_EQ(cell("Value", h), "Morning Light\nThe Harbour Lamps");
    EXPECT_EQ(cell("Value", h + 1), "Paper Boats\nThe Harbour Lamps");
    EXPECT_EQ(model()->rowCount(), h + queueLength);
}

TEST_F(QueueWindowTest, StatusWordPlayerAndColoursFollowTheStatusBits)
{
    struct Case {
        int index; // queue index (0-2 are the demo's players 0-2)
        uint32_t status;
        const char* word;
        const char* player;
        const char* colours; // "play", "stdby", "un"
    };
    const Case cases[] = {
        {0, 0x4 | 0x8, "Playing", "", "play"}, // the player shows only for a ready item
        {1, 0x2, "Ready", "2", "stdby"},
        {2, 0x2 | 0x8, "Paused", "3", "stdby"},
        {3, 0x1 | 0x4, "Loading", "", "play"}, // loading wins the word, playing the colours
        {4, 0x8 | 0x10, "Done", "", "un"},
        {5, 0x40 | 0x2, "Waiting", "0", "stdby"}, // ready without a player shows player 0
        {6, 0x200, "Deleted", "", "un"},
        {7, 0x400, "Deleted", "", "un"},
        {8, 0x100, "Running", "", "un"},
        {9, 0x100 | 0x40, "Waiting", "", "un"},
        {10, 0x8, "", "", "un"}, // started alone: no word
        {11, 0x200 | 0x100, "Deleted", "", "un"},
        {12, 0, "", "", "un"},
    };
    qxfake::FakeState s = demoState();
    for (const Case& c : cases)
        s.item(s.queue[size_t(c.index)])->status = c.status;
    ASSERT_NO_FATAL_FAILURE(start(s));
    const int h = historyCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const int row = h + c.index;
        EXPECT_EQ(cell("Status", row).section('\n', 0, 0), c.word);
        EXPECT_EQ(cell("Player", row), c.player);
        const std::string which = c.colours;
        const QString key = which == "play" ? "Play" : which == "stdby" ? "Stdby" : "Unload";
        EXPECT_EQ(textColor(row), ListController::defaultColor("listColor" + key + "Text"));
        const QColor base = ListController::defaultColor("listColor" + key + "Back");
        if (row % 2 == 0)
            EXPECT_EQ(backColor(row), base);
        else
            EXPECT_NEAR(backColor(row).valueF(), base.valueF() - 0.07, 0.01); // light grounds darken
    }
}

TEST_F(QueueWindowTest, StatusCellAddsDurationAndScriptLines)
{
    qxfake::FakeState s = demoState();
    s.setMeta(s.queue[3], "Duration", "0");
    s.setMeta(s.queue[4], "Script", "");
    s.item(s.queue[6])->meta.erase("Duration");
    ASSERT_NO_FATAL_FAILURE(start(s));
    const int h = historyCount();
    EXPECT_EQ(cell("Status", h + 3), "\n(0:00)");           // present though 0
    EXPECT_EQ(cell("Status", h + 4), "\n(4:36)");           // empty script: no line
    EXPECT_EQ(cell("Status", h + 5), "\n(3:12)\n[script]"); // the demo's news item
    EXPECT_EQ(cell("Status", h + 6), "");                   // no duration at all
    EXPECT_EQ(cell("Status", h + 0), "Playing\n(3:34)");
}

// Every cell's lines fit the row's height at the window's font, with no shown properties (the status cell's
// word, duration and script lines are then the tallest) and with one.
TEST_F(QueueWindowTest, EveryCellFitsItsRow)
{
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    const QFontMetrics fm(list->listView->font());
    for (const QStringList& shown : {QStringList(), QStringList{"Intro"}}) {
        qx::NotificationCenter::defaultCenter().post("setShowProp", {}, {{"Value", shown}});
        const int height = list->listView->verticalHeader()->defaultSectionSize();
        for (int row = 0; row < model()->rowCount(); ++row)
            for (const QString& column : QueueModel::columnIdentifiers()) {
                const QString text = cell(column, row);
                const int lines = int(text.count('\n')) + 1;
                EXPECT_LE(lines * fm.lineSpacing(), height)
                    << column.toStdString() << " of row " << row << ": " << text.toStdString();
            }
    }
}

TEST_F(QueueWindowTest, OddRowsShadeTheGroundTowardsTheMiddle)
{
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    // The default history ground (brightness 0.25) lightens, the standby ground (0.9) darkens.
    ASSERT_EQ(historyCount(), 4);
    EXPECT_NEAR(backColor(0).valueF(), 0.25, 0.01);
    EXPECT_NEAR(backColor(1).valueF(), 0.32, 0.01);
    EXPECT_NEAR(backColor(1).hsvSaturationF(), 0.0, 0.01);
    EXPECT_NEAR(backColor(4 + 1).valueF(), 0.83, 0.01); // standby, odd
    EXPECT_NEAR(backColor(4 + 2).valueF(), 0.9, 0.01);  // standby, even
    EXPECT_NEAR(backColor(4 + 1).hsvHueF(), backColor(4 + 2).hsvHueF(), 0.01);
    EXPECT_NEAR(backColor(4 + 3).valueF(), 0.83, 0.01); // unloaded, odd
    EXPECT_NEAR(backColor(4 + 3).hsvHueF(), ListController::defaultColor("listColorUnloadBack").hsvHueF(),
                0.01);
}

TEST_F(QueueWindowTest, ShownPropertiesAddOneLevelLinePerKey)
{
    const QStringList keys{"Album", "Intro", "Owner", "Tag", "Type", "Target"};
    qx::Preferences::setValue("showProperties", keys);
    qxfake::FakeState s = demoState();
    const std::string target = s.item(s.queue[5])->meta["TargetTime"];
    s.setMeta(s.queue[4], "TargetTime", "0");
    ASSERT_NO_FATAL_FAILURE(start(s));
    const int h = historyCount();
    EXPECT_EQ(list->getShowProperties(), keys);
    EXPECT_EQ(cell("Property", h), "Name\nArtist\nAlbum\nIntro\nOwner\nTag\nType\nTarget");
    EXPECT_EQ(list->listView->verticalHeader()->defaultSectionSize(), list->rowHeightFor(6));

    // Queue rows: the track before the album, the intro as time text, the target time as a calendar line that
    // ends without a line end, so every value stays level with its label.
    time_t t = time_t(std::stoll(target));
    char buffer[64];
    ASSERT_TRUE(ctime_r(&t, buffer));
    QString calendar = QString::fromLatin1(buffer).trimmed();
    ASSERT_EQ(calendar.size(), 24);
    const QString news = cell("Value", h + 5);
    EXPECT_EQ(news, "Half Past Nine\nMill Street Band\n(6) Workshop\n0:14.0\nmusic\ndemo\nfile\n" + calendar);
    EXPECT_EQ(news.count('\n'), cell("Property", h + 5).count('\n'));
    EXPECT_EQ(cell("Value", h + 4),
              "Slow Engines\nMill Street Band\n(5) Workshop\n0:13.0\nmusic\ndemo\nfile\n");
    // Tool tips: the intro as time text, the target from a "Target" key (queue items have none).
    EXPECT_EQ(tip(h + 5), "Half Past Nine\nMill Street Band\n(6) Workshop\n0:14.0\nmusic\ndemo\nfile\n");
    EXPECT_EQ(model()->data(model()->index(h + 5, 0), Qt::ToolTipRole), QVariant());
    // Any other column identifier is filled like the value, without a tool tip.
    EXPECT_EQ(list->objectValue("Comment", h + 5), news);
    EXPECT_EQ(list->toolTip("Comment", h + 5), "");

    // History rows: stored values as they are; no target.
    const QxRow newest = list->getHistoryRows().first();
    EXPECT_EQ(cell("Value", h - 1), newest.value("Name").toString() + '\n' +
                                        newest.value("Artist").toString() + "\nLog Album\n\ndj\nlog\n\n");

    // A change from the preferences window: fewer keys, lower rows; a notice without keys changes nothing.
    auto& center = qx::NotificationCenter::defaultCenter();
    center.post("setShowProp", {}, {{"Value", QStringList{"Intro"}}});
    EXPECT_EQ(cell("Property", h), "Name\nArtist\nIntro");
    EXPECT_EQ(cell("Value", h), "Morning Light\nThe Harbour Lamps\n0:09.0");
    EXPECT_EQ(list->listView->verticalHeader()->defaultSectionSize(), list->rowHeightFor(1));
    center.post("setShowProp", {}, {});
    EXPECT_EQ(list->getShowProperties(), QStringList{"Intro"});
    center.post("setShowProp", {}, {{"Value", QStringList()}});
    EXPECT_EQ(cell("Property", h), "Name\nArtist");
    EXPECT_EQ(list->listView->verticalHeader()->defaultSectionSize(), list->rowHeightFor(0));
}

TEST_F(QueueWindowTest, RowsWhoseItemVanishedStayUntilTheNextResetAndReadEmpty)
{
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    const int rows = model()->rowCount();
    const int h = historyCount();
    // The mirror loses its last two queue entries; the window has not been told yet.
    {
        std::lock_guard m(image->getLock());
        image->setIndex(image->itemByIndex(queueLength - 1), -1);
        image->setIndex(image->itemByIndex(queueLength - 2), -1);
    }
    EXPECT_EQ(model()->rowCount(), rows);
    for (int r : {rows - 2, rows - 1}) {
        EXPECT_EQ(cell("Value", r), "");
        EXPECT_EQ(cell("Status", r), "");
        EXPECT_EQ(cell("Property", r), "");
        EXPECT_EQ(tip(r), "");
        EXPECT_EQ(textColor(r), ListController::defaultColor("listColorUnloadText"));
    }
    EXPECT_EQ(backColor(rows % 2 ? rows - 1 : rows - 2).rgb(),
              ListController::defaultColor("listColorUnloadBack").rgb());
    EXPECT_EQ(cell("Value", h), "Morning Light\nThe Harbour Lamps");
    // The next reload takes the new count: one reload for several notices, in a later turn of the main loop.
    QSignalSpy resets(model(), &QAbstractItemModel::modelReset);
    auto& center = qx::NotificationCenter::defaultCenter();
    center.post("listChanged", image->identity());
    center.post("pStatChanged", image->identity());
    EXPECT_EQ(model()->rowCount(), rows);
    ASSERT_TRUE(waitFor([&] { return model()->rowCount() == rows - 2; }, kWait));
    QCoreApplication::processEvents();
    EXPECT_EQ(resets.count(), 1);
    // A status change alone reloads too.
    center.post("pStatChanged", image->identity());
    EXPECT_TRUE(waitFor([&] { return resets.count() == 2; }, kWait));
}

// History rows
// -------------------------------------------------------------------------------------------------

TEST_F(QueueWindowTest, HistoryRowsOfItemsAmongTheFirstEightQueueItemsAreDropped)
{
    qxfake::FakeState s = demoState();
    // Two adjacent newest plays are queue items 1 and 2; play 12 is the ninth queue item (index 8).
    s.setMeta(s.queue[1], "LogID", "14");
    s.setMeta(s.queue[2], "LogID", "13");
    s.setMeta(s.queue[8], "LogID", "12");
    ASSERT_NO_FATAL_FAILURE(start(s));
    QList<int> ids;
    for (const QxRow& r : list->getHistoryRows())
        ids.append(r.value("logID").toInt());
    EXPECT_EQ(ids, (QList<int>{12, 11, 10, 9}));

    // A log-row ID both in the history and beyond the eighth queue item selects the history row only.
    const int h = historyCount();
    select({h - 1});
    EXPECT_EQ(list->getSelectedLogIDs(), QList<qint64>{12});
    list->myReloadData();
    EXPECT_EQ(selectedRows(), std::vector<int>{h - 1});

    // More history rows on demand, none at all with 0.
    list->setHistoryCount(7);
    ids.clear();
    for (const QxRow& r : list->getHistoryRows())
        ids.append(r.value("logID").toInt());
    EXPECT_EQ(ids, (QList<int>{12, 11, 10, 9, 8, 7, 5}));
    EXPECT_EQ(model()->rowCount(), 7 + queueLength);
    list->setHistoryCount(0);
    EXPECT_EQ(historyCount(), 0);
    EXPECT_EQ(model()->rowCount(), queueLength);
}

TEST_F(QueueWindowTest, HistoryCountPreferenceOfZeroKeepsFour)
{
    qx::Preferences::setValue("historyCount", 0);
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    EXPECT_EQ(list->getHistoryCount(), 4u);
    EXPECT_EQ(historyCount(), 4);
}

TEST_F(QueueWindowTest, EmptiedMirrorDropsTheHistoryAndReloadsLater)
{
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    image->emptyImage();
    EXPECT_EQ(historyCount(), 0);
    ASSERT_TRUE(waitFor([&] { return model()->rowCount() == 0; }, kWait));
}

// Selection
// --------------------------------------------------------------------------------------------------

TEST_F(QueueWindowTest, SelectionFollowsLogRowIDsThroughReloadAndReorder)
{
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    const int h = historyCount();
    // A history row, queue item 3 and the stop marker (index 9, without a log-row ID).
    select({h - 2, h + 3, h + 9});
    EXPECT_EQ(list->getSelectedLogIDs(), (QList<qint64>{13, 1004}));
    const quint32 moved = uidAt(3);

    // The server moves item 3 to the end of the queue.
    QString reply;
    session->SendString("move " + qx::uid8(moved) + " -1", &reply, 0);
    pollList();
    ASSERT_TRUE(waitFor(
        [&] {
            return selectedRows() == std::vector<int>{h - 2, h + queueLength - 1};
        },
        kWait));
    EXPECT_EQ(uidAt(queueLength - 1), moved);
    EXPECT_EQ(list->getSelectedLogIDs(), (QList<qint64>{13, 1004}));
    EXPECT_EQ(cell("Value", h + queueLength - 1), "Copper Sky\nElsa Varga");

    // Deselect All from the Edit menu's action.
    list->clear();
    EXPECT_TRUE(selectedRows().empty());
    EXPECT_TRUE(list->getSelectedLogIDs().isEmpty());
}

TEST_F(QueueWindowTest, SelectUIDSelectsThatQueueRowAlone)
{
    qx::Preferences::setValue("historyCount", 3);
    ASSERT_NO_FATAL_FAILURE(start(demoState(), 3));
    select({0, 5});
    auto& center = qx::NotificationCenter::defaultCenter();
    center.post("selectUID", {}, {{"Value", uidAt(3)}});
    EXPECT_EQ(selectedRows(), std::vector<int>{6});
    // Unknown, zero or missing UIDs change nothing.
    for (const QVariantMap& info :
         {QVariantMap{{"Value", 0x7fffffffu}}, QVariantMap{{"Value", 0u}}, QVariantMap{}})
        center.post("selectUID", {}, info);
    EXPECT_EQ(selectedRows(), std::vector<int>{6});
}

// Countdown
// --------------------------------------------------------------------------------------------------

TEST_F(QueueWindowTest, CountdownRunsToTheSeguePointAndTotalsTheQueue)
{
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    qxItem::setClock(&frozenClock);
    struct Case {
        const char* what;
        float intro, position, segout, fade, duration;
        const char* countdown;
        bool addsOwnTime; // the item's remaining time is part of the total
    };
    const Case cases[] = {
        {"intro still running", 10, 4, 170, 0, 180, "-0:06", false},
        {"intro over", 10, 12, 170, 0, 180, "2:38", true},
        {"fade before segue", 0, 0, 170, 160, 180, "2:40", true},
        {"fade after segue", 0, 0, 170, 175, 180, "2:50", true},
        {"fade without segue", 0, 0, 0, 150, 180, "2:30", true},
        {"duration alone", 0, 0, 0, 0, 180, "3:00", true},
        {"nothing known: time played", 0, 30, 0, 0, 0, "-0:30", false},
        {"past the segue point", 0, 200, 170, 0, 180, "0:00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float realListTime = 0;
        {
            std::lock_guard m(image->getLock());
            qxItemPtr item = image->getListPlayingItem();
            ASSERT_TRUE(item);
            item->getMetaData()["Intro"] = QString::number(c.intro);
            if (c.duration)
                item->getMetaData()["Duration"] = QString::number(c.duration);
            else
                item->getMetaData().remove("Duration");
            item->setSegout(c.segout);
            item->setFade(c.fade);
            item->setPosition(c.position);
            realListTime = item->getRealListTime();
        }
        list->counterEvent();
        EXPECT_EQ(list->curTime->text(), c.countdown);
        const float total = std::max(0.0f, image->getListTime() + (c.addsOwnTime ? realListTime : 0.0f));
        EXPECT_EQ(list->listTime->text(), timeText(total) + " Total");
    }

    // A negative total shows as 0.
    {
        std::lock_guard m(image->getLock());
        qxItemPtr item = image->getListPlayingItem();
        item->setPosition(0);
        item->setSegout(170);
        item->setListSegTime(-1e6f);
    }
    list->counterEvent();
    EXPECT_EQ(list->listTime->text(), "0:00 Total");

    // The tick never waits for a busy mirror.
    std::thread holder;
    std::atomic<bool> held{false}, release{false};
    holder = std::thread([&] {
        std::lock_guard m(image->getLock());
        held = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    while (!held)
        std::this_thread::sleep_for(1ms);
    list->counterEvent();
    release = true;
    holder.join();
    EXPECT_EQ(list->listTime->text(), "0:00 Total");
}

TEST_F(QueueWindowTest, BusyMirrorCountsOnWithThePreviousTicksItem)
{
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    const qint64 startTime = g_now;
    qxItem::setClock(&frozenClock);
    float realListTime = 0;
    qxItemPtr playing;
    {
        std::lock_guard m(image->getLock());
        playing = image->getListPlayingItem();
        ASSERT_TRUE(playing);
        ASSERT_TRUE(playing->getStatus() & qxStatus::Playing);
        playing->getMetaData()["Intro"] = "0";
        playing->getMetaData()["Duration"] = "180";
        playing->setSegout(170);
        playing->setFade(0);
        playing->setPosition(12);
        realListTime = playing->getRealListTime();
    }
    list->counterEvent();
    EXPECT_EQ(list->curTime->text(), "2:38");
    const float listTotal = image->getListTime();
    EXPECT_EQ(list->listTime->text(), timeText(std::max(0.0f, listTotal + realListTime)) + " Total");

    // A worker holds the mirror while the item plays on for five seconds: the ticks meanwhile count on
    // from the item of the tick before, without waiting.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard m(image->getLock());
        held = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    while (!held)
        std::this_thread::sleep_for(1ms);
    g_now += 5;
    list->counterEvent();
    const std::string busyCountdown = list->curTime->text().toStdString();
    const std::string busyTotal = list->listTime->text().toStdString();
    g_now += 5;
    list->counterEvent();
    const std::string laterCountdown = list->curTime->text().toStdString();
    release = true;
    holder.join();
    EXPECT_EQ(busyCountdown, "2:33");
    EXPECT_EQ(busyTotal, (timeText(std::max(0.0f, listTotal + realListTime - 5)) + " Total").toStdString());
    EXPECT_EQ(laterCountdown, "2:28");

    // Once the lock is free again the item itself is read: what changed meanwhile shows at once.
    {
        std::lock_guard m(image->getLock());
        playing->setPosition(100);
    }
    list->counterEvent();
    EXPECT_EQ(list->curTime->text(), "1:10");
    g_now = startTime;
}

// Automation and list controls
// ---------------------------------------------------------------------------------

TEST_F(QueueWindowTest, SwitchesSendOnTheRTConnectionAndLampsFollowOnlyTheServer)
{
    qxfake::FakeState s = demoState();
    s.running = false;
    s.autoMode = "on";
    ASSERT_NO_FATAL_FAILURE(start(s));
    auto* on = list->autoControl->button(0);
    auto* live = list->autoControl->button(1);
    auto* off = list->autoControl->button(2);
    auto* run = list->listControl->button(0);
    auto* halt = list->listControl->button(1);
    auto lamps = [](std::initializer_list<QAbstractButton*> segments) {
        QStringList out;
        for (auto* b : segments)
            out << ListController::lampOf(b);
        return out.join(' ');
    };
    EXPECT_EQ(lamps({on, live, off}), "LightOn LightOff LightOff");
    EXPECT_EQ(lamps({run, halt}), "LightOff LightOn");
    EXPECT_FALSE(list->addBreakButton->isEnabled());
    EXPECT_FALSE(list->segButton->isEnabled());
    EXPECT_EQ(list->autoMSG->text(), "Demo automation");

    const quint32 me = qx::identityOf(list.get());
    const int control = controlConnection();
    ASSERT_NE(control, 0);
    struct Step {
        QAbstractButton* button;
        const char* command;
        const char* autoLamps;
        const char* listLamps;
        bool addBreak, segue;
    };
    const Step steps[] = {
        {live, "autolive", "LightOff LightOn LightOff", "LightOff LightOn", true, false},
        {off, "autooff", "LightOff LightOff LightOn", "LightOff LightOn", true, false},
        {run, "run", "LightOff LightOff LightOn", "LightOn LightOff", true, true},
        {on, "autoon", "LightOn LightOff LightOff", "LightOn LightOff", false, true},
        {halt, "halt", "LightOn LightOff LightOff", "LightOff LightOn", false, false},
    };
    QString before = lamps({on, live, off}) + " / " + lamps({run, halt});
    for (const Step& st : steps) {
        SCOPED_TRACE(st.command);
        QTest::mouseClick(st.button, Qt::LeftButton);
        ASSERT_TRUE(server->waitForLine(st.command));
        const auto sent = linesStartingWith(st.command);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].connection, control);
        EXPECT_EQ(sent[0].sender, me);
        // The click alone moves no lamp.
        QCoreApplication::processEvents();
        EXPECT_EQ(lamps({on, live, off}) + " / " + lamps({run, halt}), before);
        // The fake takes the switch on the RT connection's thread; a poll on the control connection
        // may come before it has carried it out, so polling goes on until the server reports it.
        bool followed = false;
        for (int i = 0; i < 100 && !followed; ++i) {
            pollList();
            followed = waitFor(
                [&] {
                    return lamps({on, live, off}) == st.autoLamps && lamps({run, halt}) == st.listLamps;
                },
                200);
        }
        ASSERT_TRUE(followed);
        EXPECT_EQ(list->addBreakButton->isEnabled(), st.addBreak);
        EXPECT_EQ(list->segButton->isEnabled(), st.segue);
        before = lamps({on, live, off}) + " / " + lamps({run, halt});
    }
    // A stat that reports nothing new moves nothing.
    pollList();
    EXPECT_EQ(lamps({on, live, off}) + " / " + lamps({run, halt}), before);

    list->segButton->setEnabled(true);
    QTest::mouseClick(list->segButton, Qt::LeftButton);
    ASSERT_TRUE(server->waitForLine("segnow"));
    EXPECT_NE(linesStartingWith("segnow").at(0).connection, control);
}

TEST_F(QueueWindowTest, StopMarkersGoBeforeEachSelectedQueueItemInRowOrder)
{
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    const int h = historyCount();
    const quint32 me = qx::identityOf(list.get());
    const int control = controlConnection();
    auto markers = [&] {
        QString reply;
        session->SendString("stat", &reply, 0); // every marker sent before is in by its reply
        std::vector<std::string> out;
        for (const auto& l : linesStartingWith("add ")) {
            EXPECT_EQ(l.connection, control);
            EXPECT_EQ(l.sender, me);
            out.push_back(l.line);
        }
        server->clearReceived();
        return out;
    };

    // Nothing selected: one marker at the end.
    list->clear();
    list->addBreakAction();
    EXPECT_EQ(markers(), std::vector<std::string>{"add -1 stop:///"});

    // Queue items 1 to 3 with the middle one playing, and a history row: markers before items 1 and 3.
    withItem(2, [](qxItem& i) { i.setStatus(0x4 | 0x8); });
    const std::string first = qx::uid8(uidAt(1)).toStdString(), third = qx::uid8(uidAt(3)).toStdString();
    select({h - 1, h + 1, h + 2, h + 3});
    list->addBreakAction();
    EXPECT_EQ(markers(),
              (std::vector<std::string>{"add " + first + " stop:///", "add " + third + " stop:///"}));

    // History rows only: nothing.
    select({0, 1});
    list->addBreakAction();
    EXPECT_TRUE(markers().empty());
}

// Menu validation
// ---------------------------------------------------------------------------------------------

TEST_F(QueueWindowTest, MenuItemsAreEnabledByTheSelection)
{
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    // Six history rows: the oldest of them (row 0) is log 9, a play without a library item.
    list->setHistoryCount(6);
    const int h6 = historyCount();
    ASSERT_EQ(h6, 6);
    withItem(2, [](qxItem& i) { i.setStatus(0x4 | 0x8); });
    withItem(4, [](qxItem& i) { i.getMetaData()["Type"] = "playlist"; });
    withItem(5, [](qxItem& i) { i.getMetaData()["ID"] = "0"; });
    int rowOfLog9 = -1;
    {
        const QxRows rows = list->getHistoryRows();
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].value("logID").toInt() == 9)
                rowOfLog9 = h6 - i - 1;
    }
    ASSERT_EQ(rowOfLog9, 0);
    const int q = h6; // first queue row

    struct Case {
        const char* what;
        std::vector<int> rows;
        // getInfo copy cut paste delete clear save saveInLibrary saveWithFolder saveAsFile expandPlaylist
        const char* enabled;
    };
    const Case cases[] = {
        {"nothing selected", {}, "0 0 0 1 0 0 1 1 1 1 0"},
        {"history rows only", {0, 1}, "1 1 0 0 0 1 1 1 1 1 0"},
        {"a history play without an item", {rowOfLog9}, "0 1 0 0 0 1 1 1 1 1 0"},
        {"a queue item and the playing one below it", {q + 1, q + 2}, "1 1 0 1 0 1 1 1 1 1 0"},
        {"the playing item and one below it", {q + 2, q + 3}, "1 1 1 1 1 1 1 1 1 1 0"},
        {"only the playing item", {q + 2}, "1 1 0 0 0 1 1 1 1 1 0"},
        {"a playlist item", {q + 4}, "1 1 1 1 1 1 1 1 1 1 1"},
        {"a queue item without library ID", {q + 5}, "0 1 1 1 1 1 1 1 1 1 0"},
        {"a history row last", {q + 1, 0}, "1 1 1 1 1 1 1 1 1 1 0"},
    };
    const QStringList actions{
        "getInfo:",       "copy:",           "cut:",        "paste:",         "delete:", "clear:", "save:",
        "saveInLibrary:", "saveWithFolder:", "saveAsFile:", "expandPlaylist:"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        select(c.rows);
        QStringList got;
        for (const QString& a : actions)
            got << (list->validateUserInterfaceItem(a) ? "1" : "0");
        EXPECT_EQ(got.join(' ').toStdString(), c.enabled);
    }
    EXPECT_FALSE(list->validateUserInterfaceItem("orderFrontColorPanel:"));
    QAction named;
    named.setObjectName("copy");
    select({0});
    EXPECT_TRUE(list->validateUserInterfaceItem(&named));

    // An empty queue: nothing to save, even with history rows shown.
    {
        std::lock_guard m(image->getLock());
        while (qxItemPtr item = image->itemByIndex(0))
            image->setIndex(item, -1);
    }
    list->myReloadData();
    EXPECT_EQ(model()->rowCount(), h6);
    for (const char* a : {"save:", "saveInLibrary:", "saveWithFolder:", "saveAsFile:"})
        EXPECT_FALSE(list->validateUserInterfaceItem(QString::fromLatin1(a))) << a;
}

// Preferences
// ------------------------------------------------------------------------------------------------

TEST_F(QueueWindowTest, ColoursComeFromThePreferencesAndTheSetters)
{
    qx::Preferences::setValue("listColorHistBack", ListController::colorToPreference(QColor(10, 20, 30)));
    qx::Preferences::setValue("listColorPlayBack", "not a colour");
    qx::Preferences::setValue("listColorStdbyBack", QByteArray("\x04\x0bstreamtyped", 13));
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    const int h = historyCount();
    EXPECT_EQ(backColor(0), QColor(10, 20, 30));
    EXPECT_EQ(backColor(h), ListController::defaultColor("listColorPlayBack")); // undecodable: the default
    EXPECT_EQ(backColor(h + 2).rgb(), ListController::defaultColor("listColorStdbyBack").rgb());

    list->setPlayingBackColor(QColor(0, 0, 200));
    list->setPlayingTextColor(QColor(255, 255, 0));
    list->setHistoryTextColor(QColor(1, 2, 3));
    list->setStandbyBackColor(QColor(0, 100, 0));
    EXPECT_EQ(backColor(h), QColor(0, 0, 200));
    EXPECT_EQ(textColor(h), QColor(255, 255, 0));
    EXPECT_EQ(textColor(0), QColor(1, 2, 3));
    EXPECT_EQ(backColor(h + 2), QColor(0, 100, 0));
    list->setUnloadedBackColor(QColor(50, 0, 0));
    list->setUnloadedTextColor(QColor(0, 50, 0));
    list->setHistoryBackColor(QColor(9, 9, 9));
    list->setStandbyTextColor(QColor(7, 7, 7));
    EXPECT_EQ(backColor(h + 4), QColor(50, 0, 0));
    EXPECT_EQ(textColor(h + 4), QColor(0, 50, 0));
    EXPECT_EQ(backColor(2), QColor(9, 9, 9));
    EXPECT_EQ(textColor(h + 2), QColor(7, 7, 7));
}

TEST(QueueColourPreference, TextFormRoundTripsAndRefusesOtherValues)
{
    const QColor c = QColor::fromRgbF(0.18f, 0.9f, 0.18f, 0.5f);
    const QString text = ListController::colorToPreference(c);
    EXPECT_TRUE(text.startsWith('#'));
    EXPECT_EQ(text.size(), 9);
    EXPECT_EQ(ListController::colorFromPreference(text, Qt::red).rgba(), c.rgba());
    EXPECT_EQ(ListController::colorFromPreference(QString("#336699"), Qt::red), QColor(0x33, 0x66, 0x99));
    for (const QVariant& bad : {QVariant(), QVariant(""), QVariant("red"), QVariant("#12345"), QVariant(42),
                                QVariant(QByteArray("\x00\x01", 2))})
        EXPECT_EQ(ListController::colorFromPreference(bad, Qt::red), QColor(Qt::red))
            << bad.toString().toStdString();
    for (const char* key :
         {"listColorHistText", "listColorHistBack", "listColorPlayText", "listColorPlayBack",
          "listColorStdbyText", "listColorStdbyBack", "listColorUnloadText", "listColorUnloadBack"})
        EXPECT_TRUE(ListController::defaultColor(key).isValid()) << key;
    EXPECT_NEAR(ListController::defaultColor("listColorStdbyBack").redF(), 0.9, 0.01);
    EXPECT_NEAR(ListController::defaultColor("listColorStdbyBack").greenF(), 0.828, 0.01);
    EXPECT_NEAR(ListController::defaultColor("listColorStdbyBack").blueF(), 0.18, 0.01);
}

TEST_F(QueueWindowTest, FrameIsAppliedOnlyWithAllFourNumbers)
{
    qx::Preferences::setValue("ListViewX", 40);
    qx::Preferences::setValue("ListViewY", 50);
    qx::Preferences::setValue("ListViewVisible", false);
    ASSERT_NO_FATAL_FAILURE(start(demoState()));
    EXPECT_FALSE(list->window->isVisible());
    EXPECT_NE(list->window->geometry().topLeft(), QPoint(40, 50));
    tester.reset();
    list.reset();
    // A size that fits the screen (the offscreen one is 800 x 600): a larger one is brought onto it.
    qx::Preferences::setValue("ListViewWidth", 700);
    qx::Preferences::setValue("ListViewHeight", 300);
    qx::Preferences::setValue("ListViewVisible", true);
    list = std::make_unique<ListController>();
    list->image = image.get();
    list->awakeFromNib();
    tester = std::make_unique<QAbstractItemModelTester>(
        list->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_TRUE(list->window->isVisible());
    EXPECT_EQ(list->window->geometry().size(), QSize(700, 300));
}

// The program
// -----------------------------------------------------------------------------------------------------

TEST_F(QueueWindowTest, TheProgramOpensTheQueueWindowFilledFromTheServer)
{
    server = std::make_unique<qxfake::FakeServer>(demoState());
    ASSERT_TRUE(server->listen());
    qx::Preferences::setValue("autoApply", true);
    qx::Preferences::setValue("serverRemote", true);
    qx::Preferences::setValue("serverAddress", "127.0.0.1");
    qx::Preferences::setValue("serverPort", server->port());
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    ASSERT_TRUE(app.listCont);
    QAbstractItemModelTester watch(app.listCont->model(),
                                   QAbstractItemModelTester::FailureReportingMode::Fatal);
    app.applicationDidFinishLaunching();
    EXPECT_TRUE(app.list->isVisible());
    const int queued = int(server->withState([](qxfake::FakeState& s) { return s.queue.size(); }));
    QueueModel* m = app.listCont->model();
    // The four newest plays above the queue, the playing item first in the queue.
    ASSERT_TRUE(waitFor(
        [&] {
            return m->rowCount() == 4 + queued &&
                   m->data(m->index(4, 3)).toString() == "Morning Light\nThe Harbour Lamps";
        },
        kWait))
        << m->rowCount();
    EXPECT_EQ(m->data(m->index(4, 0)).toString(), "Playing\n(3:34)");
    EXPECT_EQ(m->data(m->index(3, 3)).toString(), "Blue Line\nAna Müller");
    // Its menu bar carries the window's Edit menu.
    auto* bar = qobject_cast<QMenuBar*>(app.list->layout()->menuBar());
    ASSERT_TRUE(bar);
    QStringList titles;
    for (QAction* a : bar->actions())
        titles << a->text().remove('&');
    EXPECT_TRUE(titles.contains("Edit")) << titles.join(',').toStdString();
    // No quit here: it would shut the database layer down under the other tests of this binary.
}

TEST_F(QueueWindowTest, EditActionsGoToTheActiveQueueWindowAndTheWindowMenuOpensTheScripts)
{
    server = std::make_unique<qxfake::FakeServer>(demoState());
    ASSERT_TRUE(server->listen());
    qx::Preferences::setValue("autoApply", true);
    qx::Preferences::setValue("serverRemote", true);
    qx::Preferences::setValue("serverAddress", "127.0.0.1");
    qx::Preferences::setValue("serverPort", server->port());
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.applicationDidFinishLaunching();
    QueueModel* m = app.listCont->model();
    ASSERT_TRUE(waitFor([&] { return m->rowCount() > 10 && app.image->getDBFingerprint() != 0; }, kWait));

    // One Edit menu: the application's actions, then the window's own.
    auto* bar = qobject_cast<QMenuBar*>(app.list->layout()->menuBar());
    ASSERT_TRUE(bar);
    QStringList titles, edit, windows;
    for (QAction* a : bar->actions()) {
        titles << a->text().remove('&');
        if (a->menu() && a->text().remove('&') == "Edit")
            for (QAction* e : a->menu()->actions())
                if (!e->isSeparator())
                    edit << e->text();
        if (a->menu() && a->text().remove('&') == "Window")
            for (QAction* e : a->menu()->actions())
                windows << e->text();
    }
    EXPECT_EQ(titles.count("Edit"), 1) << titles.join(',').toStdString();
    EXPECT_EQ(edit, (QStringList{"Cut", "Copy", "Paste", "Delete", "Get Info", "Deselect All"}));
    EXPECT_TRUE(windows.contains("Scripts"));
    ASSERT_TRUE(app.script);
    app.scriptAction->trigger();
    EXPECT_TRUE(app.script->isVisible());

    // Delete while the queue window is the active one: the selected queue item goes.
    app.list->show();
    app.list->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == app.list.data(); }, kWait));
    const int h = int(app.listCont->getHistoryRows().size());
    quint32 uid = 0;
    {
        std::lock_guard lock(app.image->getLock());
        app.image->uidForItem(app.image->itemByIndex(3), &uid);
    }
    app.listCont->listView->selectionModel()->select(
        QItemSelection(m->index(h + 3, 0), m->index(h + 3, m->columnCount() - 1)),
        QItemSelectionModel::ClearAndSelect);
    app.deleteAction->trigger();
    EXPECT_TRUE(server->waitForLine("delete " + qxfake::uid8(uid), kWait));
    // Another window active: the actions reach no queue.
    app.script->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == app.script.data(); }, kWait));
    EXPECT_EQ(app.editTarget(), nullptr);
}
