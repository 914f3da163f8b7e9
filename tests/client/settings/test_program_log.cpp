// The program-log window on the fixture library (SQLite, PostgreSQL, MariaDB) through a mirror connected to
// the fake qxserver: which rows a day shows, days with a clock change, overlapping loads, the cells and
// what copy puts on the clipboard (rows at once, addresses after, no server settings).

#include "client/core/QxPasteboard.h"
#include "client/settings/ProgramLogController.h"
#include "platform/NotificationCenter.h"
#include "tests/client/browser/TzGuard.h"
#include "tests/client/settings/SettingsTestFixture.h"
#include "tests/support/NoLibraryManager.h"
#include "tests/support/NotificationRecorder.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDateEdit>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <condition_variable>

using namespace qxsettingstest;

namespace {

struct LogEntry {
    qint64 offset; // seconds from the day's start
    int location;
    int added;
    int item;
    const char* name;
};

void fillLogs(const QVariantMap& settings, qint64 start, const std::vector<LogEntry>& entries)
{
    QxLibrary lib(settings, nullptr);
    QxBatchStatus status;
    lib.getQueryResults(QStringLiteral("DELETE FROM [prefix]logs"), {}, &status);
    ASSERT_FALSE(status.failed) << status.error.toStdString();
    for (const LogEntry& e : entries) {
        QxSql s(QStringLiteral("INSERT INTO [prefix]logs (Added, Time, Location, Item, Name, Artist, Album, "
                               "Comment, Owner, Source) VALUES ("));
        s.number(e.added).sql(", ").number(start + e.offset).sql(", ").number(e.location).sql(", ");
        s.number(e.item).sql(", ").value(QString::fromUtf8(e.name)).sql(", ").value("Artist of " + QString::fromUtf8(e.name));
        s.sql(", ").value("Album").sql(", ").value("tag").sql(", ").value("dj").sql(", ");
        s.value(QStringLiteral("file:///srv/media/%1.mp3").arg(QString::fromUtf8(e.name))).sql(")");
        QxBatchStatus st;
        lib.getQueryResults(s, &st);
        ASSERT_FALSE(st.failed) << st.error.toStdString();
    }
}

class ProgramLogTest : public MirrorFixture {
protected:
    void TearDown() override
    {
        if (controller)
            waitIdle();
        tester.reset();
        controller.reset();
        MirrorFixture::TearDown();
    }

    void openWindow()
    {
        controller = std::make_unique<ProgramLogController>();
        controller->loadInterface();
        tester = std::make_unique<QAbstractItemModelTester>(controller->model(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    }

    void waitIdle() { ASSERT_TRUE(qxtest::waitFor([&] { return !controller->loading(); }, kWait)); }

    // A new library in the test's folder, the mirror on it and the window open on its first load.
    void openOnNewLibrary(QVariantMap& settings)
    {
        settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
        QString error;
        ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();
        startMirror(settings);
        openWindow();
        controller->setImage(image.get());
        waitIdle();
    }

    void showDay(const QDate& day)
    {
        controller->theDate->setDate(day);
        controller->okAction();
        waitIdle();
    }

    QStringList names() const
    {
        QStringList out;
        for (int r = 0; r < controller->model()->rowCount(); ++r)
            out << controller->model()->valueText(r, false).section(u'\n', 0, 0);
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<ProgramLogController> controller;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// The day covers 86,400 seconds from local midnight, both ends included, of this location only, and
// only entries that went to air (Added 0); on every database.
TEST_F(ProgramLogTest, DayShowsTheLocationsAiredEntriesOnEveryDatabase)
{
    const QDate day(2024, 3, 5);
    const qint64 start = ProgramLogController::dayStart(day);
    const std::vector<LogEntry> entries = {
        {0, 1, 0, 1, "midnight"},        {-1, 1, 0, 2, "day before"},    {86400, 1, 0, 3, "next midnight"},
        {86401, 1, 0, 4, "too late"},    {3600, 2, 0, 5, "other studio"}, {7200, 1, 1, 6, "added not aired"},
        {43200, 1, 0, 0, "noon, no item"},
    };
    for (const char* backend : {"sqlite3", "postgresql", "mysql"}) {
        SCOPED_TRACE(backend);
        QString why;
        const auto settings = qxfixture::reachableBackend(QString::fromLatin1(backend), dir.path(), &why);
        if (!settings) {
            if (qxtest::servicesRequired())
                ADD_FAILURE() << why.toStdString();
            continue;
        }
        QString error;
        ASSERT_TRUE(qxfixture::createLibrary(*settings, &error)) << error.toStdString();
        fillLogs(*settings, start, entries);
        startMirror(*settings);
        openWindow();
        controller->theDate->setDate(day);
        controller->setImage(image.get());
        waitIdle();
        EXPECT_EQ(names(), (QStringList{"midnight", "noon, no item", "next midnight"}));
        EXPECT_EQ(controller->window->windowTitle(), "Program Log [Tue March 05, 2024]");
        EXPECT_EQ(controller->model()->timeText(0), "00:00:00");
        EXPECT_EQ(controller->model()->timeText(1), "12:00:00");
        tester.reset();
        controller.reset();
        stopMirror();
        qxfixture::dropLibrary(*settings);
    }
}

// A clock change does not stretch or shrink the day: it is 86,400 seconds from local midnight.
TEST_F(ProgramLogTest, ClockChangeDaysSpanExactly86400Seconds)
{
    TzGuard berlin("Europe/Berlin");
    struct Case {
        QDate day;
        qint64 midnight;            // the local midnight, independently computed
        QStringList shown;
    };
    const Case cases[] = {
        // 23 hours: 00:30 of the next day is still within 86,400 seconds.
        {QDate(2024, 3, 31), localSeconds(2024, 3, 31, 0, 0), {"early", "next day 00:30"}},
        // 25 hours: 23:30 lies beyond 86,400 seconds.
        {QDate(2024, 10, 27), localSeconds(2024, 10, 27, 0, 0), {"early"}},
    };
    QVariantMap settings;
    ASSERT_NO_FATAL_FAILURE(openOnNewLibrary(settings));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day.toString(Qt::ISODate).toStdString());
        ASSERT_EQ(ProgramLogController::dayStart(c.day), c.midnight);
        const qint64 nextDay = c.day == QDate(2024, 3, 31) ? localSeconds(2024, 4, 1, 0, 30) - c.midnight
                                                            : localSeconds(2024, 10, 27, 23, 30) - c.midnight;
        fillLogs(settings, c.midnight, {{60, 1, 0, 1, "early"},
                                        {nextDay, 1, 0, 2, c.day.month() == 3 ? "next day 00:30" : "late 23:30"}});
        showDay(c.day);
        EXPECT_EQ(names(), c.shown);
    }
}

// The time column reads the local clock, also on both sides of a clock change and past the end of a
// day of 23 or 25 hours; a day read after another keeps its own offset.
TEST_F(ProgramLogTest, TimesReadTheLocalClockAcrossClockChanges)
{
    TzGuard berlin("Europe/Berlin");
    struct Case {
        QDate day;
        std::vector<std::pair<qint64, const char*>> rows; // seconds from local midnight, the clock shown
    };
    const Case cases[] = {
        {QDate(2024, 3, 31), // 02:00 CET becomes 03:00 CEST
         {{60, "00:01:00"}, {7199, "01:59:59"}, {7200, "03:00:00"}, {82799, "23:59:59"}, {82800, "00:00:00"},
          {84600, "00:30:00"}}},
        {QDate(2024, 6, 12), {{0, "00:00:00"}, {45296, "12:34:56"}, {86399, "23:59:59"}, {86400, "00:00:00"}}},
        {QDate(2024, 10, 27), // 03:00 CEST becomes 02:00 CET
         {{7199, "01:59:59"}, {7200, "02:00:00"}, {10799, "02:59:59"}, {10800, "02:00:00"}, {14400, "03:00:00"},
          {86399, "22:59:59"}, {86400, "23:00:00"}}},
        {QDate(2024, 1, 15), {{1, "00:00:01"}, {86399, "23:59:59"}}},
    };
    QVariantMap settings;
    ASSERT_NO_FATAL_FAILURE(openOnNewLibrary(settings));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day.toString(Qt::ISODate).toStdString());
        const qint64 midnight = ProgramLogController::dayStart(c.day);
        std::vector<LogEntry> entries;
        for (const auto& [offset, clock] : c.rows)
            entries.push_back({offset, 1, 0, 1, clock});
        fillLogs(settings, midnight, entries);
        showDay(c.day);
        ASSERT_EQ(controller->model()->rowCount(), int(c.rows.size()));
        // Last row first, then in order: the answer must not depend on which row was read before.
        for (int r : {int(c.rows.size()) - 1, 0})
            EXPECT_EQ(controller->model()->timeText(r), c.rows[size_t(r)].second) << r;
        for (size_t r = 0; r < c.rows.size(); ++r)
            EXPECT_EQ(controller->model()->index(int(r), ProgramLogModel::TimeColumn).data().toString(),
                      c.rows[r].second)
                << r;
    }
}

// Pressing the load button again before the earlier day arrived: the list belongs to the day in the
// title, whichever load ends last.
TEST_F(ProgramLogTest, OverlappingLoadsKeepTheLastRequestedDay)
{
    const auto settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
    QString error;
    ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();
    const QDate first(2024, 5, 1), second(2024, 5, 2);
    {
        QxLibrary lib(settings, nullptr);
        lib.getQueryResults(QStringLiteral("DELETE FROM [prefix]logs"));
    }
    for (const auto& [day, name] : {std::pair{first, "first day"}, std::pair{second, "second day"}}) {
        QxLibrary lib(settings, nullptr);
        QxSql s(QStringLiteral("INSERT INTO [prefix]logs (Added, Time, Location, Item, Name) VALUES (0, "));
        s.number(ProgramLogController::dayStart(day) + 100).sql(", 1, 1, ").value(name).sql(")");
        lib.getQueryResults(s);
    }
    startMirror(settings);
    openWindow();
    // The first day's load is held back until the second day's rows are in the table.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    const qint64 firstStart = ProgramLogController::dayStart(first);
    controller->loadHook = [&](qint64 start) {
        if (start != firstStart)
            return;
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::seconds(30), [&] { return release; });
    };
    controller->theDate->setDate(first);
    controller->setImage(image.get());
    controller->theDate->setDate(second);
    controller->okAction();
    QSignalSpy finished(controller.get(), &ProgramLogController::loadFinished);
    ASSERT_TRUE(qxtest::waitFor([&] { return finished.count() >= 1; }, kWait));
    EXPECT_EQ(names(), QStringList{"second day"});
    {
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    // Give the held load time to end; it must change nothing.
    QTest::qWait(300);
    ASSERT_TRUE(qxtest::waitFor([&] { return !controller->loading(); }, kWait));
    EXPECT_EQ(names(), QStringList{"second day"});
    EXPECT_EQ(controller->window->windowTitle(), "Program Log [Thu May 02, 2024]");
    EXPECT_EQ(finished.count(), 1);
    controller->loadHook = nullptr;
}

// The cells: labels and values line up, a property a row lacks leaves an empty line, rows keep a fixed
// height that follows the number of shown properties.
TEST_F(ProgramLogTest, CellsFollowTheShownProperties)
{
    const auto settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
    QString error;
    ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();
    const QDate day(2024, 6, 1);
    fillLogs(settings, ProgramLogController::dayStart(day), {{10, 1, 0, 1, "Song"}});
    startMirror(settings);
    openWindow();
    controller->theDate->setDate(day);
    controller->setImage(image.get());
    waitIdle();
    ASSERT_EQ(controller->model()->rowCount(), 1);
    EXPECT_EQ(controller->model()->propertyText(), "Name\nArtist");
    EXPECT_EQ(controller->model()->valueText(0, false), "Song\nArtist of Song");

    struct Case {
        QStringList shown;
        QString labels, values;
    };
    const Case cases[] = {
        {{"Album", "Tag"}, "Name\nArtist\nAlbum\nTag", "Song\nArtist of Song\nAlbum\ntag"},
        {{"Intro", "Owner"}, "Name\nArtist\nIntro\nOwner", "Song\nArtist of Song\n\ndj"},
        {{}, "Name\nArtist", "Song\nArtist of Song"},
    };
    for (const Case& c : cases) {
        qx::NotificationCenter::defaultCenter().post("setShowProp", {}, {{"Value", c.shown}});
        ASSERT_TRUE(qxtest::waitFor([&] { return controller->model()->showProperties() == c.shown; }, kWait));
        EXPECT_EQ(controller->model()->propertyText(), c.labels);
        EXPECT_EQ(controller->model()->valueText(0, false), c.values);
        EXPECT_EQ(controller->listView->verticalHeader()->defaultSectionSize(), 13 * c.shown.size() + 26);
        EXPECT_EQ(controller->listView->verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    }
    // A notification without a value changes nothing.
    qx::NotificationCenter::defaultCenter().post("setShowProp", {}, {});
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller->model()->showProperties().isEmpty());
}

// The row height at opening holds every line of a row (name, artist and each stored property) in the
// table's font as the screen draws it.
TEST_F(ProgramLogTest, OpeningRowHeightHoldsEveryLine)
{
    const QStringList stored[] = {{}, {"Album"}, {"Album", "Tag", "Owner"}};
    for (const QStringList& shown : stored) {
        SCOPED_TRACE(shown.join(',').toStdString());
        if (shown.isEmpty())
            qx::Preferences::remove("showProperties");
        else
            qx::Preferences::setValue("showProperties", shown);
        openWindow();
        const QFontMetrics metrics(controller->listView->font());
        EXPECT_GE(controller->listView->verticalHeader()->defaultSectionSize(),
                  (shown.size() + 2) * metrics.lineSpacing());
        tester.reset();
        controller.reset();
    }
}

// Copy: the row dictionaries at once, then the library's address of a row with an item and the logged
// address of one without, one path per row ("" for a row without address), and no server settings: any
// program may read the clipboard.
TEST_F(ProgramLogTest, CopyPutsRowsAndAddressesButNoSettings)
{
    auto settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
    settings["db_pw"] = "not-for-the-clipboard";
    QString error;
    ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();
    const QDate day(2024, 6, 2);
    fillLogs(settings, ProgramLogController::dayStart(day),
             {{10, 1, 0, 1, "library item"}, {20, 1, 0, 0, "stream"}, {30, 1, 0, 2, "third"}});
    {
        // A row without item and without address.
        QxLibrary lib(settings, nullptr);
        QxBatchStatus st;
        lib.getQueryResults(QxSql("UPDATE [prefix]logs SET Source = '' WHERE Name = 'third'"), &st);
        ASSERT_FALSE(st.failed) << st.error.toStdString();
        lib.getQueryResults(QxSql("UPDATE [prefix]logs SET Item = 0 WHERE Name = 'third'"), &st);
        ASSERT_FALSE(st.failed) << st.error.toStdString();
    }
    startMirror(settings);
    openWindow();
    controller->theDate->setDate(day);
    controller->setImage(image.get());
    waitIdle();
    ASSERT_EQ(controller->model()->rowCount(), 3);
    EXPECT_FALSE(controller->canCopy());
    auto* sel = controller->listView->selectionModel();
    sel->select(controller->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_TRUE(controller->canCopy());
    EXPECT_FALSE(controller->canGetInfo()); // only a row without a library item
    sel->select(controller->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    sel->select(controller->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_TRUE(controller->canGetInfo());
    QApplication::clipboard()->clear();
    controller->copy();
    // From the moment copy returns, the clipboard holds these rows.
    {
        const qx::PasteboardRows now = qx::readPasteboard(QApplication::clipboard()->mimeData());
        ASSERT_TRUE(now.data);
        ASSERT_EQ(now.data->size(), 3);
        EXPECT_EQ(now.data->at(1).value("Name").toString(), "stream");
    }
    ASSERT_TRUE(controller->waitForWorkers(kWait));
    ASSERT_TRUE(qxtest::waitFor(
        [] { return QApplication::clipboard()->mimeData()->hasFormat(qx::kFilenamesMimeType); }, kWait));
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    const qx::PasteboardRows rows = qx::readPasteboard(mime);
    ASSERT_TRUE(rows.data);
    ASSERT_EQ(rows.data->size(), 3);
    EXPECT_EQ(rows.data->at(0).value("Name").toString(), "library item");
    EXPECT_EQ(rows.data->at(1).value("Name").toString(), "stream");
    EXPECT_EQ(rows.data->at(0).value("Fingerprint").toString(), "2718281828");
    ASSERT_TRUE(rows.filenames);
    ASSERT_EQ(rows.filenames->size(), 3);
    // Item 1 of the library lies under /srv/media; the second row keeps its logged address; the third
    // has none and keeps its place with "".
    EXPECT_TRUE(rows.filenames->at(0).startsWith("/")) << rows.filenames->at(0).toStdString();
    EXPECT_EQ(rows.filenames->at(1), "/srv/media/stream.mp3");
    EXPECT_EQ(rows.filenames->at(2), "");
    EXPECT_TRUE(rows.text.endsWith("file:///srv/media/stream.mp3\n")) << rows.text.toStdString();
    EXPECT_EQ(rows.text.count(u'\n'), 2);
    // No server settings in any form.
    EXPECT_FALSE(rows.settings);
    EXPECT_FALSE(mime->hasFormat(qx::kSettingsMimeType));
    for (const QString& f : mime->formats()) {
        EXPECT_FALSE(mime->data(f).contains("not-for-the-clipboard")) << f.toStdString();
        EXPECT_FALSE(mime->data(f).contains("db_type")) << f.toStdString();
    }
    controller->clear();
    EXPECT_FALSE(controller->canCopy());
}

// Get Info with no library manager to be found (none listens, none beside the program, none on the PATH):
// the console says that nothing was opened, and why.
TEST_F(ProgramLogTest, GetInfoWithoutALibraryManagerSaysSo)
{
    QVariantMap settings;
    ASSERT_NO_FATAL_FAILURE(openOnNewLibrary(settings));
    const QDate day(2024, 6, 2);
    fillLogs(settings, ProgramLogController::dayStart(day), {{10, 1, 0, 1, "library item"}});
    showDay(day);
    ASSERT_EQ(controller->model()->rowCount(), 1);
    controller->listView->selectRow(0);
    ASSERT_TRUE(controller->canGetInfo());

    qxtest::NoLibraryManager none(controller->managerOptions, dir.filePath("QxManagerConnection"));
    qxtest::NotificationRecorder console("sessionResponseRecd", qx::objectVariant(session.get()));
    controller->getInfo();
    ASSERT_TRUE(controller->waitForWorkers(kWait));
    EXPECT_EQ(console.text(), qxtest::kNoLibraryManagerLine);
}

// No settings in the mirror: an empty list, the spinner stops, nothing is reported.
TEST_F(ProgramLogTest, NoMirrorGivesAnEmptyDay)
{
    openWindow();
    controller->setImage(nullptr);
    waitIdle();
    EXPECT_EQ(controller->model()->rowCount(), 0);
}

} // namespace
