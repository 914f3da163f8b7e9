// The library browser window: the root built when the server settings arrive, clicks that open columns on
// the workers, back and forward through the buttons, the large-result question, the double-click jump,
// rapid clicks and typing that collapse into the latest request, the preferences of frame and split, and
// the column widths and arrows.
//
// The window runs against the fake qxserver over TCP, with the real mirror and the fixture library on
// SQLite. A QAbstractItemModelTester watches every model the window makes.
#include "client/browser/BrowserController.h"
#include "client/browser/ColumnStrip.h"
#include "client/browser/ColumnTypes.h"
#include "client/core/QxPasteboard.h"
#include "platform/LockDiscipline.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/fixtures/library/LargeLibrary.h"
#include "tests/support/FakeManager.h"
#include "tests/support/FakeMirror.h"
#include "tests/support/LibraryHold.h"
#include "tests/support/NoLibraryManager.h"
#include "tests/support/NotificationRecorder.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <new>

using namespace std::chrono_literals;
using qxtest::waitFor;

void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

constexpr int kWait = 30000; // generous: CI machines may be loaded

using qxtest::clearPreferences;

// Holds the workers at their next statement while closed.
class Gate {
public:
    void close()
    {
        std::lock_guard g(m_lock);
        m_open = false;
    }
    void open()
    {
        {
            std::lock_guard g(m_lock);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Waits while closed; counts the statements that passed.
    void pass(const QxSql& sql)
    {
        std::unique_lock g(m_lock);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(g, [this] { return m_open; });
        --m_waiting;
        m_seen << sql.text();
    }
    bool someoneWaits(int timeoutMs)
    {
        std::unique_lock g(m_lock);
        return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return m_waiting > 0; });
    }
    QStringList seen()
    {
        std::lock_guard g(m_lock);
        return m_seen;
    }
    void forget()
    {
        std::lock_guard g(m_lock);
        m_seen.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_waiting = 0;
    QStringList m_seen;
};

QStringList texts(const QAbstractItemModel* model)
{
    QStringList out;
    if (model)
        for (int r = 0; r < model->rowCount(); ++r)
            out << model->index(r, 0).data().toString();
    return out;
}

browseItemPtr columnOf(quint32 type, const QxRows& rows)
{
    auto item = std::make_shared<browseItem>();
    item->setType(type);
    item->setData(makeRows(rows));
    return item;
}

// Watches every model the window makes.
void watchModels(BrowserController& b)
{
    b.theBrowser->setModelWatcher([](QAbstractItemModel* m) {
        new QAbstractItemModelTester(m, QAbstractItemModelTester::FailureReportingMode::Fatal, m);
    });
    for (QAbstractItemModel* m : {b.propList->model(), b.catList->model()})
        new QAbstractItemModelTester(m, QAbstractItemModelTester::FailureReportingMode::Fatal, m);
}

} // namespace

class BrowserWindowTest : public qxtest::MirrorTest {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(databaseInitialize()); }

    void SetUp() override
    {
        MirrorTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
        QString error;
        ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();
    }

    void closeWindows() override
    {
        gate.open();
        if (browser)
            browser->waitForWorkers(kWait);
        browser.reset();
    }

    // The fake on the fixture library with two inputs, the mirror and the window; waits for the root.
    void start()
    {
        qxfake::FakeState state = qxtest::withSettings(qxfake::FakeState(), settings);
        state.inputs = {{"Studio A", "i1", "00000004", "0", "1", "7", "3"},
                        {"Line In", "i2", "00000004", "2", "3", "8", "3"}};
        qxtest::MirrorStart how;
        how.beforeConnect = [&] {
            browser = std::make_unique<BrowserController>();
            browser->session = session.get();
            browser->image = image.get();
            browser->loadInterface();
            watchModels(*browser);
            browser->awakeFromNib();
            browser->setStatementObserver([this](const QxSql& sql) { gate.pass(sql); });
        };
        how.ready = [&] { return rootTexts().size() == 10; };
        ASSERT_NO_FATAL_FAILURE(FakeMirror::start(std::move(state), how))
            << (browser ? rootTexts().join(" | ").toStdString() : std::string());
        ASSERT_TRUE(browser->waitForWorkers(kWait));
        ASSERT_TRUE(image->waitForWorkers(kWait));
    }

    ColumnStrip* strip() const { return browser->theBrowser; }
    QStringList rootTexts() const { return texts(strip()->model(0)); }
    QStringList columnTexts(int column) const { return texts(strip()->model(column)); }

    // A mouse click on a row of a column, as the operator makes it.
    void click(int column, int row)
    {
        QListView* view = strip()->view(column);
        ASSERT_TRUE(view);
        const QModelIndex index = view->model()->index(row, 0);
        ASSERT_TRUE(index.isValid()) << "column " << column << " row " << row;
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
    }
    void doubleClick(int column, int row)
    {
        QListView* view = strip()->view(column);
        ASSERT_TRUE(view);
        const QModelIndex index = view->model()->index(row, 0);
        ASSERT_TRUE(index.isValid());
        const QPoint at = view->visualRect(index).center();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
    }
    // Clicks and waits until the workers are done.
    void clickAndSettle(int column, int row)
    {
        click(column, row);
        ASSERT_TRUE(browser->waitForWorkers(kWait));
    }

    QTemporaryDir dir;
    QVariantMap settings;
    Gate gate;
    std::unique_ptr<BrowserController> browser;
};

// The root and the title --------------------------------------------------------------------------------

TEST_F(BrowserWindowTest, RootAndTitleArriveWithTheSettings)
{
    start();
    EXPECT_EQ(rootTexts(),
              (QStringList{"Artist (4)", "Album (3)", "Category (3)", "Name (8)", "Added (3)", "Playlist (1)",
                           "Task (1)", "Comment (4)", "Input (2)", "Custom (1)"}));
    EXPECT_TRUE(
        waitFor([&] { return browser->window->windowTitle() == "Library Browser (Studio A)"; }, kWait))
        << browser->window->windowTitle().toStdString();
    EXPECT_FALSE(browser->backHistButton->isEnabled());
    EXPECT_FALSE(browser->forwardHistButton->isEnabled());
    EXPECT_GE(browser->getRequiredColumnWidth(0), 20.0 + 1.0);

    // A click, then the settings again: the history goes and the root is built anew.
    clickAndSettle(0, 0);
    EXPECT_EQ(browser->historyCount(), 1);
    EXPECT_EQ(columnTexts(1).size(), 4);
    const browseItemPtr before = browser->columns().at(0);
    qx::NotificationCenter::defaultCenter().post("metaChanged", QVariant(), {{"Value", 0u}});
    ASSERT_TRUE(waitFor([&] { return browser->historyCount() == 0 && strip()->columnCount() == 1; }, kWait));
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    EXPECT_NE(browser->columns().at(0), before);
    EXPECT_EQ(rootTexts().size(), 10);
    EXPECT_FALSE(browser->backHistButton->isEnabled());
    // Another item's change leaves the browser alone.
    qx::NotificationCenter::defaultCenter().post("metaChanged", QVariant(), {{"Value", 77u}});
    QCoreApplication::processEvents();
    EXPECT_TRUE(browser->waitForWorkers(kWait));
    EXPECT_EQ(strip()->columnCount(), 1);
}

// History --------------------------------------------------------------------------------------------------

// Three clicks give E0, E1, E2; back saves the live state and shows E2, back again E1, a third is refused;
// forward returns to E2, then to the live state. A click while E1 shows cuts the later entries.
TEST_F(BrowserWindowTest, HistoryWorkedExampleThroughTheButtons)
{
    start();
    clickAndSettle(0, 0); // artists
    clickAndSettle(0, 1); // albums
    clickAndSettle(0, 2); // categories
    EXPECT_EQ(browser->historyCount(), 3);
    EXPECT_EQ(browser->historyIndex(), 3);
    EXPECT_EQ(columnTexts(1), (QStringList{"Jazz", "Jingles", "Morning"}));
    EXPECT_TRUE(browser->backHistButton->isEnabled());
    EXPECT_FALSE(browser->forwardHistButton->isEnabled());

    BrowserColumnModel* root = strip()->model(0);
    QSignalSpy rootResets(root, &QAbstractItemModel::modelReset);

    QTest::mouseClick(browser->backHistButton, Qt::LeftButton);
    EXPECT_EQ(browser->historyCount(), 4);
    EXPECT_EQ(browser->historyIndex(), 2);
    EXPECT_EQ(columnTexts(1), (QStringList{"Night Shift", "Station IDs", "Zürich Sessions"}));
    EXPECT_EQ(strip()->selectedRowInColumn(0), 1);
    EXPECT_TRUE(browser->forwardHistButton->isEnabled());

    QTest::mouseClick(browser->backHistButton, Qt::LeftButton);
    EXPECT_EQ(browser->historyIndex(), 1);
    EXPECT_EQ(columnTexts(1).size(), 4); // artists
    EXPECT_EQ(strip()->selectedRowInColumn(0), 0);
    EXPECT_FALSE(browser->backHistButton->isEnabled());
    browser->backHistoryAction(); // refused
    EXPECT_EQ(browser->historyIndex(), 1);

    QTest::mouseClick(browser->forwardHistButton, Qt::LeftButton);
    EXPECT_EQ(browser->historyIndex(), 2);
    QTest::mouseClick(browser->forwardHistButton, Qt::LeftButton);
    EXPECT_EQ(browser->historyIndex(), 3);
    EXPECT_EQ(columnTexts(1), (QStringList{"Jazz", "Jingles", "Morning"}));
    EXPECT_FALSE(browser->forwardHistButton->isEnabled());
    // The root's rows were the same object all along: its model was never reset.
    EXPECT_EQ(rootResets.size(), 0);
    EXPECT_EQ(strip()->model(0), root);

    // Back twice to E1, then a click: E1, E2 and E3 go, the new snapshot is E1.
    QTest::mouseClick(browser->backHistButton, Qt::LeftButton);
    QTest::mouseClick(browser->backHistButton, Qt::LeftButton);
    EXPECT_EQ(browser->historyIndex(), 1);
    clickAndSettle(0, 3);
    EXPECT_EQ(browser->historyCount(), 2);
    EXPECT_EQ(browser->historyIndex(), 2);
    EXPECT_FALSE(browser->forwardHistButton->isEnabled());
    EXPECT_EQ(columnTexts(1), (QStringList{"By Name", "By Duration"}));
}

// Columns in view -------------------------------------------------------------------------------------------

namespace {

// Where a column stands in the strip's visible part, for the failure message.
std::string placeOf(const ColumnStrip* strip, int column)
{
    const QListView* v = strip->view(column);
    if (!v)
        return "no column " + std::to_string(column);
    const QPoint at = v->mapTo(strip->viewport(), QPoint(0, 0));
    return "column " + std::to_string(column) + " spans " + std::to_string(at.x()) + ".." +
           std::to_string(at.x() + v->width()) + " of a view " + std::to_string(strip->viewport()->width()) +
           " wide";
}

bool wholeInView(const ColumnStrip* strip, int column)
{
    const QListView* v = strip->view(column);
    if (!v || !v->isVisible())
        return false;
    const int left = v->mapTo(strip->viewport(), QPoint(0, 0)).x();
    return left >= 0 && left + v->width() <= strip->viewport()->width();
}

int rowStartingWith(const QStringList& texts, const QString& start)
{
    for (int r = 0; r < texts.size(); ++r)
        if (texts[r].startsWith(start))
            return r;
    return -1;
}

} // namespace

// In a window narrower than its columns, each selection scrolls the strip so that the column it opens is
// whole in view, also after the operator scrolled back to the left; a step back or forward in the history
// brings the selected column into view.
TEST_F(BrowserWindowTest, TheColumnASelectionOpensIsScrolledIntoView)
{
    start();
    browser->window->resize(480, 320);
    browser->mainSplit->setSizes({300, 180});
    QCoreApplication::processEvents();
    QScrollBar* bar = strip()->horizontalScrollBar();
    const auto settleView = [] {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    };
    // Artist > Ana Müller > Name > By Name, each opening a column to the right of the last.
    const auto open = [&](int column, const QString& start) {
        SCOPED_TRACE(start.toStdString());
        const int row = rowStartingWith(columnTexts(column), start);
        ASSERT_GE(row, 0) << columnTexts(column).join(" | ").toStdString();
        clickAndSettle(column, row);
        settleView();
        ASSERT_EQ(strip()->columnCount(), column + 2);
        ASSERT_LT(strip()->view(column + 1)->width(), strip()->viewport()->width());
        EXPECT_TRUE(wholeInView(strip(), column + 1)) << placeOf(strip(), column + 1);
    };
    open(0, "Artist");
    open(1, "Ana Müller");
    open(2, "Name");
    open(3, "By Name");
    ASSERT_EQ(columnTexts(4).size(), 2) << columnTexts(4).join(" | ").toStdString();
    EXPECT_GT(bar->value(), 0) << "the columns are wider than the window: the strip has scrolled";

    // Scrolled back to the root by hand, a selection there opens its column past the right edge.
    bar->setValue(0);
    open(1, "Blue Delta");
    open(2, "Name");
    EXPECT_FALSE(wholeInView(strip(), 0)) << "the root went out of view to the left";

    // The history: each step shows its selected column, from wherever the strip was scrolled to.
    struct Step {
        QToolButton* button;
        bool fromTheRight; // where the strip stands before the step
        int selected;
    };
    QToolButton* back = browser->backHistButton;
    QToolButton* forward = browser->forwardHistButton;
    for (const Step& step : {Step{back, true, 1}, Step{back, false, 3}, Step{back, false, 2},
                             Step{forward, false, 3}, Step{forward, true, 1}}) {
        SCOPED_TRACE((step.button == back ? "back to column " : "forward to column ") +
                     std::to_string(step.selected));
        bar->setValue(step.fromTheRight ? bar->maximum() : 0);
        QTest::mouseClick(step.button, Qt::LeftButton);
        settleView();
        ASSERT_EQ(strip()->selectedColumn(), step.selected);
        EXPECT_TRUE(wholeInView(strip(), step.selected)) << placeOf(strip(), step.selected);
    }
}

TEST_F(BrowserWindowTest, TwentySixNavigationsAllowTwentyThreeBacks)
{
    start();
    for (int i = 0; i < 26; ++i)
        clickAndSettle(0, i % 3);
    EXPECT_EQ(browser->historyCount(), 25);
    int backs = 0;
    while (browser->backHistButton->isEnabled() && backs < 100) {
        QTest::mouseClick(browser->backHistButton, Qt::LeftButton);
        ++backs;
    }
    EXPECT_EQ(backs, 23);
    EXPECT_EQ(browser->historyCount(), 25);
}

// The large-result question ---------------------------------------------------------------------------------

// A count of 50,001 asks first, 50,000 does not. Cancel leaves everything as it was; Continue navigates.
TEST_F(BrowserWindowTest, LargeResultQuestionAboveFiftyThousand)
{
    start();
    browser->attachNewColumnData(columnOf(browser::Root, {{{"Display", "Artist"}, {"rowCount", "50001"}},
                                                          {{"Display", "Album"}, {"rowCount", "50000"}}}),
                                 0);
    ASSERT_EQ(rootTexts(), (QStringList{"Artist", "Album"}));
    const int historyBefore = browser->historyCount();

    click(0, 0);
    QMessageBox* alert = browser->resultsAlert();
    ASSERT_TRUE(waitFor([&] { return alert->isVisible(); }, kWait));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->text(), "WARNING: More than 50,000 results to be displayed.");
    EXPECT_EQ(alert->informativeText(), "This may take a while if you choose to continue.  Try canceling and "
                                        "limiting your search scope for faster results.");
    EXPECT_EQ(browser->historyCount(), historyBefore);
    EXPECT_EQ(browser->lastSelect(), nullptr);
    // A second click while it is up does not stack a second question.
    click(0, 0);
    EXPECT_EQ(alert->parentWidget(), browser->window); // a sheet on the browser's window, made once
    EXPECT_EQ(browser->resultsAlert(), alert);
    QAbstractButton* cancel = nullptr;
    QAbstractButton* proceed = nullptr;
    for (QAbstractButton* b : alert->buttons())
        (b->text() == "Cancel" ? cancel : proceed) = b;
    ASSERT_TRUE(cancel && proceed);
    cancel->click();
    EXPECT_EQ(strip()->selectedRowInColumn(0), -1); // the highlight as before the click
    EXPECT_EQ(browser->historyCount(), historyBefore);
    EXPECT_EQ(strip()->columnCount(), 1);

    // Exactly 50,000: no question.
    clickAndSettle(0, 1);
    EXPECT_FALSE(alert->isVisible());
    EXPECT_EQ(browser->historyCount(), historyBefore + 1);
    EXPECT_EQ(columnTexts(1).size(), 3);

    // Continue goes on as a normal click.
    click(0, 0);
    ASSERT_TRUE(waitFor([&] { return alert->isVisible(); }, kWait));
    proceed->click();
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    EXPECT_EQ(browser->historyCount(), historyBefore + 2);
    EXPECT_EQ(columnTexts(1).size(), 4);
}

// The same on a generated library: 50,000 titles open without a question; one more asks first.
TEST_F(BrowserWindowTest, LargeResultQuestionOnAGeneratedLibrary)
{
    qxfixture::LargeLibrary shape;
    shape.items = 50000;
    shape.artists = 500;
    shape.albums = 800;
    QString error;
    ASSERT_TRUE(qxfixture::createLargeLibrary(settings, shape, &error)) << error.toStdString();
    start();
    ASSERT_EQ(rootTexts().value(3), "Name (50000)");
    strip()->selectRow(3, 0);
    browser->browserSingleClick(true);
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    EXPECT_FALSE(browser->resultsAlert()->isVisible());
    EXPECT_EQ(columnTexts(1), (QStringList{"By Name", "By Duration"}));

    QxBatchStatus status;
    QxLibrary(settings, nullptr)
        .getQueryResults(
            "INSERT INTO [prefix]toc (Type, Name, Added, Duration, Tag) VALUES ('file', 'One More', "
            "1500000000, 60, '')",
            {}, &status);
    ASSERT_FALSE(status.failed) << status.error.toStdString();
    qx::NotificationCenter::defaultCenter().post("metaChanged", QVariant(), {{"Value", 0u}});
    ASSERT_TRUE(waitFor([&] { return rootTexts().value(3) == "Name (50001)"; }, kWait));
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    const int historyBefore = browser->historyCount();
    click(0, 3);
    EXPECT_TRUE(waitFor([&] { return browser->resultsAlert()->isVisible(); }, kWait));
    EXPECT_EQ(browser->historyCount(), historyBefore);
    EXPECT_EQ(strip()->columnCount(), 1);
    for (QAbstractButton* b : browser->resultsAlert()->buttons())
        if (b->text() == "Cancel")
            b->click();
    EXPECT_FALSE(browser->resultsAlert()->isVisible());
}

// The jump -------------------------------------------------------------------------------------------------

// A double click on an album row of an artist's album list opens the album list from the root and selects
// that album there.
TEST_F(BrowserWindowTest, JumpAutoSelectsItsAlbum)
{
    start();
    clickAndSettle(0, 0);
    browser->attachNewColumnData(
        columnOf(browser::Artist_Albums, {{{"Display", "Zürich Sessions"}, {"Album", "2"}}}), 1);
    const int historyBefore = browser->historyCount();
    doubleClick(1, 0);
    ASSERT_TRUE(waitFor(
        [&] {
            return strip()->selectedRowInColumn(0) == 1 && strip()->columnCount() >= 2 &&
                   columnTexts(1).size() == 3 && strip()->selectedRowInColumn(1) >= 0;
        },
        kWait));
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    EXPECT_EQ(columnTexts(1).value(strip()->selectedRowInColumn(1)), "Zürich Sessions");
    EXPECT_GE(browser->historyCount(), historyBefore + 1);
    // Nothing is pending any more: a click works again.
    ASSERT_TRUE(browser->lastSelect());
    EXPECT_TRUE(browser->lastSelect()->getSelKey().isEmpty());
    clickAndSettle(0, 2);
    EXPECT_EQ(columnTexts(1), (QStringList{"Jazz", "Jingles", "Morning"}));
}

// A jump to a value the new list lacks leaves the list open without a selection.
TEST_F(BrowserWindowTest, JumpToAnAbsentValueSelectsNothing)
{
    start();
    clickAndSettle(0, 1);
    browser->attachNewColumnData(columnOf(browser::Cat_Artist, {{{"Display", "Nobody"}, {"Artist", "99"}}}),
                                 1);
    doubleClick(1, 0);
    ASSERT_TRUE(
        waitFor([&] { return strip()->selectedRowInColumn(0) == 0 && columnTexts(1).size() == 4; }, kWait));
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    EXPECT_EQ(strip()->selectedRowInColumn(1), -1);
    EXPECT_TRUE(browser->lastSelect()->getSelKey().isEmpty());
}

// A jump whose refill of the first column yields nothing (here a column that is never refilled) can never
// complete its auto-selection: it stops being pending, so clicks work again.
TEST_F(BrowserWindowTest, JumpWhoseRefillYieldsNothingEndsThePendingSelection)
{
    start();
    browser->attachNewColumnData(columnOf(browser::Tag_Root, {{{"Display", "By Name"}, {"Tag", "calm"}},
                                                              {{"Display", "By Duration"}, {"Tag", "calm"}}}),
                                 0);
    browser->attachNewColumnData(
        columnOf(browser::Artist_Albums, {{{"Display", "Zürich Sessions"}, {"Album", "2"}}}), 1);
    doubleClick(1, 0);
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    ASSERT_TRUE(browser->lastSelect());
    EXPECT_TRUE(browser->lastSelect()->getSelKey().isEmpty());
    const int before = browser->historyCount();
    clickAndSettle(0, 0);
    EXPECT_EQ(browser->historyCount(), before + 1);
    EXPECT_EQ(columnTexts(1).size(), 3); // the items tagged "calm"
}

// Workers -------------------------------------------------------------------------------------------------

// A stored query whose fill throws, or that the library layer refuses, opens no column: the console says
// what failed (naming the query), the program goes on, and the window still opens columns.
TEST_F(BrowserWindowTest, AStoredQueryThatFailsOrThrowsLeavesTheWindowUsable)
{
    start();
    qxtest::NotificationRecorder console(QStringLiteral("databaseErr"));
    auto said = [&] { return console.takeObjectTexts(); };
    // The fill of the stored query's column throws, as one that runs out of memory does.
    browser->setStatementObserver([](const QxSql& sql) {
        if (sql.text().contains("Duration > 240"))
            throw std::bad_alloc();
    });
    clickAndSettle(0, 9);
    ASSERT_EQ(columnTexts(1), QStringList{"Long items"});
    clickAndSettle(1, 0);
    EXPECT_EQ(strip()->columnCount(), 2);
    EXPECT_EQ(said(), QStringList{"the library browser's database work failed: out of memory"});

    // Library content the library layer refuses: no column, and a line that names the query.
    QxLibrary library(settings, nullptr);
    ASSERT_TRUE(library.getQueryResults("UPDATE [prefix]queries SET SQLText = 'SELECT Name AS Display, ID AS "
                                        "ItemID FROM [prefix]toc FOR UPDATE' "
                                        "WHERE Name = 'Long items'"));
    said();
    clickAndSettle(1, 0);
    EXPECT_EQ(strip()->columnCount(), 2);
    EXPECT_EQ(said(), QStringList{"stored query refused: \"Long items\": it locks the rows it reads"});

    // The window goes on: a click opens the artists.
    clickAndSettle(0, 0);
    EXPECT_EQ(columnTexts(1).size(), 4);
}

// Twenty clicks while the first query is held: the worker makes one more query, for the last click, and
// attaches that column alone.
TEST_F(BrowserWindowTest, TwentyQuickClicksAttachOneColumn)
{
    start();
    QSignalSpy attached(browser.get(), &BrowserController::columnAttached);
    gate.forget();
    gate.close();
    for (int i = 0; i < 20; ++i) {
        click(0, i % 2 == 0 ? 1 : 0); // albums, artists, ..., ending on artists
        if (i == 0)
            ASSERT_TRUE(gate.someoneWaits(kWait));
    }
    gate.open();
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    ASSERT_EQ(attached.size(), 1);
    EXPECT_EQ(attached.at(0).at(0).toInt(), 1);
    EXPECT_EQ(columnTexts(1).size(), 4); // the artists of the last click
    EXPECT_LE(gate.seen().size(), 2) << gate.seen().join("\n").toStdString();
    EXPECT_EQ(browser->historyCount(), 20);
}

// Typing while a selection query runs drops its result; the refresh refills the root for the text and
// selects its row again, which opens the narrowed list.
TEST_F(BrowserWindowTest, TypingDropsTheResultOfARunningSelection)
{
    start();
    std::vector<int> shownAtAttach;
    QObject::connect(browser.get(), &BrowserController::columnAttached, browser.get(),
                     [&](int column) { shownAtAttach.push_back(texts(strip()->model(column)).size()); });
    gate.close();
    click(0, 0);
    ASSERT_TRUE(gate.someoneWaits(kWait));
    ASSERT_TRUE(browser->searchField->isEnabled());
    browser->searchField->setFocus();
    QTest::keyClicks(browser->searchField, "DELTA");
    gate.open();
    ASSERT_TRUE(
        waitFor([&] { return rootTexts().value(0) == "Artist (1)" && columnTexts(1).size() == 1; }, kWait))
        << rootTexts().join(" | ").toStdString();
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    EXPECT_EQ(columnTexts(1), QStringList{"Blue Delta"});
    EXPECT_EQ(strip()->selectedRowInColumn(0), 0);
    // The four unfiltered artists were never shown.
    for (int n : shownAtAttach)
        EXPECT_EQ(n, 1);
    // A text the program sets starts no search.
    const ColumnList before = browser->columns();
    browser->searchField->setText("Jazz");
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    EXPECT_EQ(browser->columns().at(0), before.at(0));
}

// A replacement beyond the end of the list (cut back while a refill ran) changes nothing.
TEST_F(BrowserWindowTest, ReplaceBeyondTheEndIsHarmless)
{
    start();
    const ColumnList before = browser->columns();
    browser->reloadData(5, columnOf(browser::Root_Artist, {{{"Display", "x"}}}));
    EXPECT_EQ(browser->columns(), before);
    EXPECT_EQ(strip()->columnCount(), 1);
}

// Preferences, layout and widths, without a server ----------------------------------------------------------

class BrowserLayoutTest : public ::testing::Test {
protected:
    void SetUp() override { clearPreferences(); }
    void TearDown() override
    {
        browser.reset();
        clearPreferences();
    }
    BrowserController& make()
    {
        browser = std::make_unique<BrowserController>();
        browser->loadInterface();
        watchModels(*browser);
        browser->awakeFromNib();
        return *browser;
    }
    std::unique_ptr<BrowserController> browser;
};

TEST_F(BrowserLayoutTest, FrameNeedsAllFourNumbers)
{
    struct Case {
        bool withX;
        bool applied;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        clearPreferences();
        if (c.withX)
            qx::Preferences::setValue("BrowserViewX", 31);
        qx::Preferences::setValue("BrowserViewY", 42);
        qx::Preferences::setValue("BrowserViewWidth", 733);
        qx::Preferences::setValue("BrowserViewHeight", 411);
        BrowserController& b = make();
        const QRect g = b.window->geometry();
        if (c.applied)
            EXPECT_EQ(g, QRect(31, 42, 733, 411));
        else
            EXPECT_EQ(g.size(), QSize(900, 520)) << "as the interface file has it";
    }
}

TEST_F(BrowserLayoutTest, VisibilityFollowsThePreference)
{
    EXPECT_TRUE(make().window->isVisible());
    qx::Preferences::setValue("BrowserViewVisible", false);
    EXPECT_FALSE(make().window->isVisible());
}

// Each split gives its second pane the stored share of its room; a share above 1 keeps both splits as the
// interface file has them, and a negative one (a damaged preference) is taken as 0.
TEST_F(BrowserLayoutTest, SplitFractions)
{
    const auto shareOf = [](QSplitter* s) {
        const QList<int> sizes = s->sizes();
        const int room = (s->orientation() == Qt::Vertical ? s->height() : s->width()) - s->handleWidth();
        return room > 0 ? double(sizes.value(1)) / room : -1.0;
    };
    qx::Preferences::setValue("CategoriesWidth", 0.5);
    qx::Preferences::setValue("CategoriesHeight", 0.25);
    BrowserController& b = make();
    EXPECT_NEAR(shareOf(b.mainSplit), 0.5, 0.01);
    EXPECT_NEAR(shareOf(b.propSplit), 0.25, 0.01);

    clearPreferences();
    BrowserController& designed = make();
    const QList<int> main = designed.mainSplit->sizes(), prop = designed.propSplit->sizes();
    qx::Preferences::setValue("CategoriesWidth", 0.3);
    qx::Preferences::setValue("CategoriesHeight", 1.2);
    BrowserController& kept = make();
    EXPECT_EQ(kept.mainSplit->sizes(), main);
    EXPECT_EQ(kept.propSplit->sizes(), prop);

    // On the window as shown: exact shares of each split's room (its size less the divider).
    kept.resizeSubviewsWithHeight(0.25f, 0.5f);
    const int propRoom = kept.propSplit->height() - kept.propSplit->handleWidth();
    const int mainRoom = kept.mainSplit->width() - kept.mainSplit->handleWidth();
    EXPECT_EQ(kept.propSplit->sizes(),
              (QList<int>{propRoom - int(std::lround(propRoom * 0.25)), int(std::lround(propRoom * 0.25))}));
    EXPECT_EQ(kept.mainSplit->sizes(),
              (QList<int>{mainRoom - int(std::lround(mainRoom * 0.5)), int(std::lround(mainRoom * 0.5))}));

    kept.resizeSubviewsWithHeight(1.0f, -0.5f);
    EXPECT_EQ(kept.mainSplit->sizes().value(1), 0);
    EXPECT_EQ(kept.propSplit->sizes().value(0), 0);
    EXPECT_GT(kept.propSplit->sizes().value(1), 0);
}

TEST_F(BrowserLayoutTest, WidthsArrowsAndTexts)
{
    const QFont font = ColumnStrip::cellFont();
    const QString wide(200, u'W');
    ASSERT_GT(QFontMetricsF(font).horizontalAdvance(wide), 400.0);
    const QxTable longRows = QxTable::fromRows({{{"Display", "a"}}, {{"Display", wide}}});
    EXPECT_DOUBLE_EQ(BrowserController::measureContentWidth(&longRows, font), 270.0);
    const QxTable byName = QxTable::fromRows({{{"Name", wide}}});
    EXPECT_DOUBLE_EQ(BrowserController::measureContentWidth(&byName, font), 270.0) << "Name when no Display";
    const QxTable hidden = QxTable::fromRows({{{"Display", "a"}, {"Name", wide}}});
    EXPECT_LT(BrowserController::measureContentWidth(&hidden, font), 100.0) << "only the shown text counts";
    const QxTable empty;
    EXPECT_DOUBLE_EQ(BrowserController::measureContentWidth(&empty, font), 20.0);
    EXPECT_DOUBLE_EQ(BrowserController::measureContentWidth(nullptr, font), 20.0);

    BrowserController& b = make();
    // A column shows Display, else Name, else name; a row with a count of 0 opens nothing.
    b.attachNewColumnData(columnOf(browser::Root, {{{"Display", "Shown"}, {"Name", "Hidden"}},
                                                   {{"Display", "Zero"}, {"rowCount", "0"}},
                                                   {{"Display", "Three"}, {"rowCount", "3"}}}),
                          0);
    BrowserColumnModel* m = b.theBrowser->model(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(texts(m), (QStringList{"Shown", "Zero", "Three"}));
    EXPECT_EQ(m->index(0, 0).data(Qt::ToolTipRole).toString(), "Shown");
    EXPECT_TRUE(m->index(0, 0).data(BrowserColumnModel::OpensRole).toBool()) << "no count: opens";
    EXPECT_FALSE(m->index(1, 0).data(BrowserColumnModel::OpensRole).toBool()) << "a count of 0 is a leaf";
    EXPECT_TRUE(m->index(2, 0).data(BrowserColumnModel::OpensRole).toBool());
    b.attachNewColumnData(columnOf(browser::Root_Artist, {{{"Name", "Only a name"}, {"name", "lower"}}}), 1);
    EXPECT_EQ(texts(b.theBrowser->model(1)), QStringList{"Only a name"});
    b.attachNewColumnData(columnOf(browser::Root_Artist, {{{"name", "lower"}, {"ID", "1"}}}), 1);
    EXPECT_EQ(texts(b.theBrowser->model(1)), QStringList{"lower"});
    b.attachNewColumnData(columnOf(browser::Root_Artist, {{{"ID", "1"}}}), 1);
    EXPECT_EQ(texts(b.theBrowser->model(1)), QStringList{""});
    EXPECT_EQ(b.numberOfRowsInColumn(0), 3);
    EXPECT_EQ(b.numberOfRowsInColumn(4), 0);
    EXPECT_EQ(b.theBrowser->view(0)->width(),
              ColumnStrip::columnWidthForColumnContentWidth(b.getRequiredColumnWidth(0)));

    auto leaves = columnOf(browser::Title_Name, {{{"Display", "Song"}}});
    leaves->setLeaf(true);
    b.attachNewColumnData(leaves, 1);
    EXPECT_FALSE(b.theBrowser->model(1)->index(0, 0).data(BrowserColumnModel::OpensRole).toBool());

    // Attaching at column 2 of five leaves two and appends the third.
    for (int c = 2; c < 5; ++c)
        b.attachNewColumnData(columnOf(browser::Root_Artist, {{{"Display", QString::number(c)}}}), c);
    ASSERT_EQ(b.columns().size(), 5u);
    const browseItemPtr third = columnOf(browser::Root_Album, {{{"Display", "new"}}});
    b.attachNewColumnData(third, 2);
    ASSERT_EQ(b.columns().size(), 3u);
    EXPECT_EQ(b.columns().at(2), third);
    ASSERT_TRUE(waitFor([&] { return b.theBrowser->columnCount() == 3; }, kWait));
    EXPECT_EQ(texts(b.theBrowser->model(2)), QStringList{"new"});
}

// The rows of a replaced column are let go on another thread: a column of 100,000 rows is never freed on
// the main thread.
TEST_F(BrowserLayoutTest, ReplacedRowsAreFreedOffTheMainThread)
{
    BrowserController& b = make();
    std::atomic<bool> freed{false};
    std::atomic<bool> freedOnMain{false};
    {
        auto item = std::make_shared<browseItem>();
        item->setData(std::shared_ptr<const QxTable>(new QxTable(QxTable::fromRows({{{"Display", "old"}}})),
                                                     [&](const QxTable* rows) {
                                                         freedOnMain = qx::isMainThread();
                                                         delete rows;
                                                         freed = true;
                                                     }));
        b.attachNewColumnData(std::move(item), 0);
    }
    ASSERT_EQ(texts(b.theBrowser->model(0)), QStringList{"old"});
    b.attachNewColumnData(columnOf(browser::Root, {{{"Display", "new"}}}), 0);
    EXPECT_EQ(texts(b.theBrowser->model(0)), QStringList{"new"});
    ASSERT_TRUE(waitFor([&] { return freed.load(); }, kWait));
    EXPECT_FALSE(freedOnMain.load());
}

// The property pane, the actions and the cue player -------------------------------------------------------

namespace {

QStringList propertyKeys(const BrowserController& b)
{
    QStringList out;
    if (const RowListPtr rows = b.propertyRows())
        for (const QxRow& row : *rows)
            out << row.value("Key").toString();
    return out;
}

struct Buttons {
    bool end, next, info, request, cue;
    bool operator==(const Buttons&) const = default;
};
Buttons buttonsOf(const BrowserController& b)
{
    return {b.endButton->isEnabled(), b.nextButton->isEnabled(), b.infoButton->isEnabled(),
            b.requestButton->isEnabled(), b.cueButton->isEnabled()};
}
void PrintTo(const Buttons& b, std::ostream* os)
{
    *os << "end " << b.end << " next " << b.next << " info " << b.info << " request " << b.request << " cue "
        << b.cue;
}

bool hasLine(const qxfake::FakeServer& server, const std::string& prefix)
{
    for (const std::string& line : server.receivedLines())
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

class BrowserItemTest : public BrowserWindowTest {
protected:
    // The items by name (root row "Name", then "By Name"); `row` of that list is shown.
    void showItem(int row)
    {
        clickAndSettle(0, 3);
        clickAndSettle(1, 0);
        ASSERT_EQ(columnTexts(2).size(), 8);
        clickAndSettle(2, row);
    }
    void showInput(const QString& name)
    {
        clickAndSettle(0, 8);
        const int row = int(columnTexts(1).indexOf(name));
        ASSERT_GE(row, 0) << columnTexts(1).join(" | ").toStdString();
        clickAndSettle(1, row);
    }
    static constexpr int kLantern = 3, kDelta = 0; // rows of the list by name
};

TEST_F(BrowserItemTest, ALeafRowShowsItsPropertiesAndSetsTheButtons)
{
    start();
    // Nothing shown yet: every button off.
    EXPECT_EQ(buttonsOf(*browser), (Buttons{false, false, false, false, false}));
    showItem(kLantern);
    ASSERT_TRUE(waitFor([&] { return propertyKeys(*browser).contains("Artist Played"); }, kWait))
        << propertyKeys(*browser).join(" ").toStdString();
    EXPECT_EQ(propertyKeys(*browser),
              (QStringList{"Name", "ItemID", "Duration", "Type", "Artist", "Album", "Track", "URL", "Mount",
                           "Missing", "Added", "Item Played", "Artist Played"}));
    EXPECT_EQ(buttonsOf(*browser), (Buttons{true, true, true, true, true}));
    ASSERT_TRUE(browser->categoryRows());
    EXPECT_EQ(browser->catList->model()->rowCount(), 1);
    // Only the Artist and Album rows can be selected; every category row can; nothing drags or drops.
    QAbstractItemModel* props = browser->propList->model();
    ASSERT_TRUE(waitFor([&] { return props->rowCount() == 13; }, kWait));
    for (int r = 0; r < props->rowCount(); ++r) {
        const QString key = props->index(r, 0).data().toString();
        EXPECT_EQ(bool(props->flags(props->index(r, 1)) & Qt::ItemIsSelectable),
                  key == "Artist" || key == "Album")
            << key.toStdString();
        EXPECT_FALSE(props->flags(props->index(r, 0)) & (Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled));
    }
    EXPECT_TRUE(browser->catList->model()->flags(browser->catList->model()->index(0, 0)) &
                Qt::ItemIsSelectable);
    EXPECT_EQ(browser->propList->dragDropMode(), QAbstractItemView::NoDragDrop);

    // A missing file: Info only.
    clickAndSettle(2, kDelta);
    ASSERT_TRUE(waitFor([&] { return propertyKeys(*browser).contains("Missing"); }, kWait));
    EXPECT_EQ(buttonsOf(*browser), (Buttons{false, false, true, false, false}));
    // An input: its name and type; cue but no request.
    showInput("Line In");
    ASSERT_TRUE(waitFor([&] { return propertyKeys(*browser) == QStringList{"Name", "Type"}; }, kWait));
    EXPECT_EQ(buttonsOf(*browser), (Buttons{true, true, true, false, true}));
}

// The last plays of an item come from a look-up of their own: when the operator has moved on before they
// arrive, they still reach the item's list that the history keeps, so going back shows them; and the
// look-ups of items shown one after another all run, none replaced by the next.
TEST_F(BrowserItemTest, LastPlaysThatComeLateReachTheItemTheHistoryKeeps)
{
    start();
    std::mutex lock;
    std::condition_variable changed;
    bool hold = true;
    int held = 0;
    browser->setPropertyStatementObserver([&](const QxSql& sql) {
        if (!sql.text().contains(QStringLiteral("[prefix]logs")))
            return;
        std::unique_lock g(lock);
        ++held;
        changed.notify_all();
        changed.wait(g, [&] { return !hold; });
    });
    auto release = [&] {
        {
            std::lock_guard g(lock);
            hold = false;
        }
        changed.notify_all();
    };
    clickAndSettle(0, 3);
    clickAndSettle(1, 0);
    click(2, kLantern);
    // Its properties show while its last plays are still being looked up.
    ASSERT_TRUE(waitFor([&] { return propertyKeys(*browser).contains("Artist"); }, kWait));
    {
        std::unique_lock g(lock);
        ASSERT_TRUE(changed.wait_for(g, std::chrono::milliseconds(kWait), [&] { return held > 0; }));
    }
    EXPECT_FALSE(propertyKeys(*browser).contains("Item Played"));
    // On to another item before they arrive.
    click(2, kDelta);
    auto nameShown = [&] {
        if (const RowListPtr rows = browser->propertyRows())
            for (const QxRow& row : *rows)
                if (row.value("Key").toString() == "Name")
                    return row.value("Value").toString();
        return QString();
    };
    ASSERT_TRUE(waitFor([&] { return nameShown() == "Delta Blues No. 5"; }, kWait))
        << nameShown().toStdString();
    release();
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    // Back: the first item, with its last plays.
    QTest::mouseClick(browser->backHistButton, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return propertyKeys(*browser).contains("Item Played"); }, kWait))
        << nameShown().toStdString() << ": " << propertyKeys(*browser).join(" ").toStdString();
    EXPECT_EQ(nameShown(), "Lantern Light");
    EXPECT_TRUE(propertyKeys(*browser).contains("Artist Played"));
    browser->setPropertyStatementObserver({});
}

TEST_F(BrowserItemTest, EndAndNextAddTheShownItemOrInput)
{
    start();
    showItem(kLantern);
    ASSERT_TRUE(waitFor([&] { return browser->endButton->isEnabled(); }, kWait));
    server->clearReceived();
    QTest::mouseClick(browser->endButton, Qt::LeftButton);
    EXPECT_TRUE(server->waitForLine("add -1 item:///1", kWait));
    QTest::mouseClick(browser->nextButton, Qt::LeftButton);
    EXPECT_TRUE(server->waitForLine("add -2 item:///1", kWait));
    showInput("Line In");
    ASSERT_TRUE(waitFor([&] { return propertyKeys(*browser) == QStringList{"Name", "Type"}; }, kWait));
    QTest::mouseClick(browser->endButton, Qt::LeftButton);
    EXPECT_TRUE(server->waitForLine("add -1 input:///Line In", kWait));
    QTest::mouseClick(browser->nextButton, Qt::LeftButton);
    EXPECT_TRUE(server->waitForLine("add -2 input:///Line In", kWait));
}

TEST_F(BrowserItemTest, RequestInsertsOffTheMainThreadWhileTheLibraryIsLocked)
{
    start();
    showItem(kLantern);
    ASSERT_TRUE(waitFor([&] { return browser->requestButton->isEnabled(); }, kWait));
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    // Another program holds the library's write lock.
    qxtest::LibraryHold hold(settings);
    ASSERT_TRUE(hold.held());
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(browser->requestButton, Qt::LeftButton);
    // The main thread keeps turning: timers fire while the insert waits for the lock.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    ASSERT_TRUE(waitFor([&] { return ticks >= 10; }, kWait));
    hold.release();
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    const auto rows = QxLibrary(settings, nullptr)
                          .getQueryResults(QxSql("SELECT Item, Location, comment FROM [prefix]request WHERE "
                                                 "comment = 'DJ request'"));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(rows->first().value("Item").toString(), "1");
    EXPECT_EQ(rows->first().value("Location").toString(), "1");
}

TEST_F(BrowserItemTest, CuePlaysStopsAndFollowsTheSlider)
{
    start();
    showItem(kLantern);
    ASSERT_TRUE(waitFor([&] { return browser->cueButton->isEnabled(); }, kWait));
    server->clearReceived();
    QTest::mouseClick(browser->cueButton, Qt::LeftButton);
    EXPECT_EQ(browser->cueButton->text(), "Stop");
    const int player = browser->cuePlayerNumber();
    ASSERT_GE(player, 0);
    EXPECT_TRUE(server->waitForLine("cue item:///1", kWait));
    EXPECT_TRUE(server->waitForLine("play " + std::to_string(player), kWait));
    QTest::mouseClick(browser->cueButton, Qt::LeftButton);
    EXPECT_EQ(browser->cueButton->text(), "Play");
    EXPECT_TRUE(server->waitForLine("stop " + std::to_string(player), kWait));

    // The item's duration (180 s) arrives with its metadata: the slider scales to it.
    image->checkMetaList();
    ASSERT_TRUE(waitFor([&] { return browser->cuePos->isEnabled(); }, kWait));
    QVariantMap posted;
    // Owned by a local made after `posted`: the observer goes before what it writes to.
    QObject watcher;
    qx::NotificationCenter::defaultCenter().addObserver(
        &watcher, "setPosition", {}, [&](const qx::Notification& n) { posted = n.userInfo; });
    browser->cuePos->setValue(500);
    EXPECT_TRUE(server->waitForLine("pos " + std::to_string(player) + " 90", kWait));
    EXPECT_EQ(posted.value("Player").toInt(), player);
    EXPECT_FLOAT_EQ(posted.value("Value").toFloat(), 90.0f);

    // Cueing again lets the held player go first.
    server->clearReceived();
    browser->cueButton->setText("Cue");
    QTest::mouseClick(browser->cueButton, Qt::LeftButton);
    ASSERT_TRUE(server->waitForLine("cue item:///1", kWait));
    std::vector<std::string> lines = server->receivedLines();
    const auto unload = std::find(lines.begin(), lines.end(), "unload " + std::to_string(player));
    const auto cue = std::find(lines.begin(), lines.end(), "cue item:///1");
    EXPECT_LT(unload - lines.begin(), cue - lines.begin());
}

TEST_F(BrowserItemTest, OnlyAWholeThreeFieldCueReplyPlays)
{
    start();
    showItem(kLantern);
    ASSERT_TRUE(waitFor([&] { return browser->cueButton->isEnabled(); }, kWait));
    for (const char* reply : {"a=b", "a=b=c=d", "x=zz=3", "ok=1a2b=3\nstop 0", "cue=1a2b=", "cue=123456789=1",
                              "cue=1a2b=-1", ""}) {
        server->clearReceived();
        server->scriptReply("cue", reply);
        browser->cueButton->setText("Cue");
        QTest::mouseClick(browser->cueButton, Qt::LeftButton);
        ASSERT_TRUE(server->waitForLine("cue item:///1", kWait)) << reply;
        EXPECT_EQ(browser->cuePlayerNumber(), -1) << reply;
        EXPECT_EQ(browser->cueButton->text(), "Cue") << reply;
        QTest::qWait(50);
        EXPECT_FALSE(hasLine(*server, "play")) << reply;
        EXPECT_FALSE(hasLine(*server, "stop")) << reply;
    }
    // The uid is hexadecimal.
    server->scriptReply("cue", "cue=1a2b=7");
    browser->cueButton->setText("Cue");
    QTest::mouseClick(browser->cueButton, Qt::LeftButton);
    EXPECT_EQ(browser->cueItemUID(), 0x1a2bu);
    EXPECT_EQ(browser->cuePlayerNumber(), 7);
    EXPECT_TRUE(server->waitForLine("play 7", kWait));
}

TEST_F(BrowserItemTest, BusNoticesAndAVanishedItemLetTheCuePlayerGo)
{
    start();
    showItem(kLantern);
    ASSERT_TRUE(waitFor([&] { return browser->cueButton->isEnabled(); }, kWait));
    const auto bus = [&](int player, quint32 mask) {
        browser->busUpdate({"setBus", {}, {{"Player", player}, {"Value", mask}}});
    };
    // A scripted reply: the player is not really loaded, so no notice of the server's interferes.
    const auto cue = [&](const char* reply) {
        server->scriptReply("cue", reply);
        browser->cueButton->setText("Cue");
        QTest::mouseClick(browser->cueButton, Qt::LeftButton);
        ASSERT_EQ(browser->cuePlayerNumber(), 7);
    };
    cue("cue=0000abcd=7");
    bus(7, 0x1); // not yet seen on the cue bus: kept
    EXPECT_EQ(browser->cuePlayerNumber(), 7);
    bus(3, 0x2); // another player
    bus(7, 0x2);
    EXPECT_EQ(browser->cuePlayerNumber(), 7);
    server->clearReceived();
    bus(7, 0x1); // taken off the cue bus: let go without "unload"
    EXPECT_EQ(browser->cuePlayerNumber(), -1);
    EXPECT_EQ(browser->cueButton->text(), "Cue");
    // Status notices of the cue player set the title.
    cue("cue=0000abcd=7");
    browser->pstatUpdate({"pStatChanged", {}, {{"Player", 7}, {"Value", 0x2u}}});
    EXPECT_EQ(browser->cueButton->text(), "Play");
    browser->pstatUpdate({"pStatChanged", {}, {{"Player", 7}, {"Value", 0x4u}}});
    EXPECT_EQ(browser->cueButton->text(), "Stop");
    // The cued item vanished from the mirror: reset, nothing to unload.
    qx::NotificationCenter::defaultCenter().post("metaChanged", QVariant(), {{"Value", 0xabcdu}});
    ASSERT_TRUE(waitFor([&] { return browser->cuePlayerNumber() == -1; }, kWait));
    EXPECT_EQ(browser->cueButton->text(), "Cue");
    EXPECT_FALSE(browser->cuePos->isEnabled());
    QTest::qWait(50);
    EXPECT_FALSE(hasLine(*server, "unload"));
}

TEST(BrowserLockOrder, ThreadLockIsRefusedUnderTheMirrorLock)
{
    if (!qx::LockDiscipline::kEnforced)
        GTEST_SKIP() << "the lock order is checked in debug builds";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ServerImage mirror;
            BrowserController b;
            b.image = &mirror;
            b.loadInterface();
            std::lock_guard held(mirror.getLock());
            b.busUpdate({"setBus", {}, {{"Player", 1}, {"Value", 2u}}});
        },
        "threadLock taken while the mirror lock is held");
}

// Selection, Copy and drag ---------------------------------------------------------------------------------

namespace {

QList<int> selectedIn(const BrowserController& b, int column)
{
    return b.theBrowser->selectedRows(column);
}

void press(QListView* view, int row, Qt::KeyboardModifiers modifiers = {})
{
    const QModelIndex index = view->model()->index(row, 0);
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, view->visualRect(index).center());
}

} // namespace

TEST_F(BrowserItemTest, CtrlAddsShiftExtendsAndAPressOnTheSelectionKeepsIt)
{
    start();
    showItem(kLantern);
    QListView* items = strip()->view(2);
    EXPECT_EQ(selectedIn(*browser, 2), (QList<int>{3}));
    press(items, 5, Qt::ControlModifier);
    EXPECT_EQ(selectedIn(*browser, 2), (QList<int>{3, 5}));
    press(items, 3, Qt::ControlModifier); // never removes
    EXPECT_EQ(selectedIn(*browser, 2), (QList<int>{3, 5}));
    press(items, 5); // a press on a selected row keeps the selection (to drag it)
    EXPECT_EQ(selectedIn(*browser, 2), (QList<int>{3, 5}));
    press(items, 7, Qt::ShiftModifier);
    EXPECT_EQ(selectedIn(*browser, 2), (QList<int>{3, 5, 6, 7}));
    press(items, 0);
    EXPECT_EQ(selectedIn(*browser, 2), (QList<int>{0}));
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    // Copy and Get Info follow the selection: item rows allow both, a chooser row neither, an input
    // (a URL, no ItemID) only Copy.
    EXPECT_TRUE(browser->copyAction->isEnabled());
    EXPECT_TRUE(browser->getInfoAction->isEnabled());
    clickAndSettle(1, 0);
    EXPECT_FALSE(browser->copyAction->isEnabled());
    EXPECT_FALSE(browser->getInfoAction->isEnabled());
    showInput("Studio A");
    EXPECT_TRUE(browser->copyAction->isEnabled());
    EXPECT_FALSE(browser->getInfoAction->isEnabled());

    // A press below the rows and a move start no drag.
    QSignalSpy drags(strip(), &ColumnStrip::dragRequested);
    QListView* inputs = strip()->view(1);
    const QPoint empty(5, inputs->viewport()->height() - 3);
    QTest::mousePress(inputs->viewport(), Qt::LeftButton, {}, empty);
    QMouseEvent move(QEvent::MouseMove, QPointF(empty + QPoint(0, -40)),
                     inputs->viewport()->mapToGlobal(QPointF(empty)), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(inputs->viewport(), &move);
    QTest::mouseRelease(inputs->viewport(), Qt::LeftButton, {}, empty);
    EXPECT_EQ(drags.size(), 0);
}

TEST_F(BrowserItemTest, CopyPutsTheSelectedRowsOnTheClipboardWithoutSettings)
{
    start();
    showItem(kLantern);
    QListView* items = strip()->view(2);
    press(items, 5, Qt::ControlModifier); // Paper Boats
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    ASSERT_EQ(selectedIn(*browser, 2), (QList<int>{3, 5}));
    auto* before = new QMimeData;
    before->setUrls({QUrl::fromLocalFile("/tmp/copied-before.wav")});
    QGuiApplication::clipboard()->setMimeData(before);
    QSignalSpy copied(browser.get(), &BrowserController::copied);
    const QString fingerprint = QString::number(image->getDBFingerprint());
    {
        // The rows are on the clipboard when Copy returns, while the library is still held: the IDs, no
        // "item:///" address (another server's library would read it as another item).
        qxtest::LibraryHold hold(settings);
        ASSERT_TRUE(hold.held());
        browser->copyAction->trigger();
        const qx::PasteboardRows early = qx::readPasteboard(QGuiApplication::clipboard()->mimeData());
        hold.release();
        ASSERT_TRUE(early.data);
        EXPECT_EQ(*early.data, (QList<QVariantMap>{{{"ID", "1"}, {"Fingerprint", fingerprint}},
                                                   {{"ID", "2"}, {"Fingerprint", fingerprint}}}));
        EXPECT_FALSE(early.filenames && early.filenames->contains("/tmp/copied-before.wav"));
    }
    ASSERT_TRUE(waitFor([&] { return copied.size() == 1; }, kWait));
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(mime);
    const qx::PasteboardRows rows = qx::readPasteboard(mime);
    ASSERT_TRUE(rows.data && rows.filenames);
    ASSERT_EQ(rows.data->size(), 2);
    // Library rows carry their files' URLs, and their IDs under their own key.
    EXPECT_EQ(*rows.filenames, (QStringList{"/srv/media/Music/Quiet/Lantern Light.mp3",
                                            "/srv/media/Music/Quiet/Paper Boats.mp3"}));
    EXPECT_EQ(rows.data->at(0), (QVariantMap{{"ID", "1"},
                                             {"URL", "file:///srv/media/Music/Quiet/Lantern%20Light.mp3"},
                                             {"Fingerprint", fingerprint}}));
    EXPECT_EQ(rows.data->at(1), (QVariantMap{{"ID", "2"},
                                             {"URL", "file:///srv/media/Music/Quiet/Paper%20Boats.mp3"},
                                             {"Fingerprint", fingerprint}}));
    EXPECT_TRUE(mime->text().startsWith('\n')) << mime->text().toStdString();
    EXPECT_EQ(mime->text().count('\n'), 2);
    EXPECT_FALSE(mime->hasFormat(qx::kSettingsMimeType));
}

TEST_F(BrowserItemTest, DragDataComesOnlyFromTheSelectedColumnAndResolvesWhenRead)
{
    // The settings carry a password: a drag must not.
    settings.insert("db_pw", "secret");
    start();
    showItem(kLantern);
    EXPECT_EQ(browser->dragData(1), nullptr); // another column writes nothing
    std::unique_ptr<QMimeData> mime(browser->dragData(2));
    ASSERT_TRUE(mime);
    auto* lazy = qobject_cast<qx::LazyRowsMimeData*>(mime.get());
    ASSERT_TRUE(lazy);
    EXPECT_FALSE(lazy->resolved());
    const qx::PasteboardRows rows = qx::readPasteboard(mime.get());
    EXPECT_TRUE(lazy->resolved());
    ASSERT_TRUE(rows.settings);
    EXPECT_FALSE(rows.settings->isEmpty());
    for (auto it = rows.settings->cbegin(); it != rows.settings->cend(); ++it)
        EXPECT_FALSE(it.key().endsWith("_pw")) << it.key().toStdString();
    ASSERT_TRUE(rows.data);
    ASSERT_EQ(rows.data->size(), 1);
    // The library row carries its file's URL, its ID under its own key.
    EXPECT_EQ(rows.data->at(0).value("URL"), "file:///srv/media/Music/Quiet/Lantern%20Light.mp3");
    EXPECT_EQ(rows.data->at(0).value("ID"), "1");
}

// Get Info with no library manager to be found (none listens, none beside the program, none on the PATH):
// the console says that nothing was opened, and why.
TEST_F(BrowserItemTest, GetInfoWithoutALibraryManagerSaysSo)
{
    start();
    showItem(kLantern);
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    ASSERT_TRUE(browser->getInfoAction->isEnabled());

    qxtest::NoLibraryManager none(browser->managerOptions, dir.filePath("QxManagerConnection"));
    qxtest::NotificationRecorder console("sessionResponseRecd", qx::objectVariant(session.get()));
    browser->getInfoAction->trigger();
    ASSERT_TRUE(waitFor([&] { return !console.text().isEmpty(); }, kWait) && browser->waitForWorkers(kWait));
    EXPECT_EQ(console.text(), qxtest::kNoLibraryManagerLine);
}

TEST_F(BrowserItemTest, GetInfoSendsOnlyNonZeroItemIDsToTheManager)
{
    start();
    qxtest::FakeManager manager;
    ASSERT_TRUE(manager.listening());
    const QByteArray& request = manager.request();
    browser->managerOptions.socketPath = manager.path();
    browser->managerOptions.program = "/nonexistent/QxManager";
    // Items 1 and 2, and an input beside them (no ItemID) in a column of its own: only the items count.
    showItem(kLantern);
    press(strip()->view(2), 5, Qt::ControlModifier);
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    ASSERT_TRUE(browser->getInfoAction->isEnabled());
    browser->getInfoAction->trigger();
    ASSERT_TRUE(waitFor([&] { return request.endsWith('\n'); }, kWait));
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    const QJsonObject payload = QJsonDocument::fromJson(request).object().value("openItem").toObject();
    EXPECT_EQ(payload.value("IDs").toVariant().toStringList(), (QStringList{"1", "2"}));
    EXPECT_EQ(payload.value("Fingerprint").toString(), "2718281828");
    EXPECT_EQ(payload.value("Settings").toObject().value("db_name").toString(),
              settings.value("db_name").toString());
    // A row whose ItemID is 0 is left out; with none left nothing is sent.
    manager.clear();
    showInput("Studio A");
    EXPECT_FALSE(browser->getInfoAction->isEnabled());
    browser->getInfo();
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    QTest::qWait(100);
    EXPECT_TRUE(request.isEmpty());
}
