// A Copy in one window and a Paste in another right after it: the clipboard holds the copied rows from
// the moment Copy returns, and the queue's Paste adds exactly those rows, also while the copy's library
// look-ups are still held.
//
// The real library browser and queue window run against the fake qxserver over TCP and the fixture
// library in SQLite.
#include "client/browser/BrowserController.h"
#include "client/browser/ColumnStrip.h"
#include "client/core/ClipboardCopy.h"
#include "tests/client/queue/QueueTestFixture.h"

#include <QClipboard>
#include <QListView>
#include <QMimeData>
#include <QTest>
#include <atomic>
#include <thread>

using namespace qxqueuetest;
using qxtest::waitFor;

namespace {

class ClipboardCopyTest : public QueueFixture {
protected:
    void beforeConnect() override
    {
        browser = std::make_unique<BrowserController>();
        browser->session = session.get();
        browser->image = image.get();
        browser->loadInterface();
        browser->awakeFromNib();
    }
    void beforeStop() override
    {
        if (browser)
            browser->waitForWorkers(kWait);
        browser.reset();
    }
    void click(int column, int row, Qt::KeyboardModifiers modifiers = {})
    {
        QListView* view = browser->theBrowser->view(column);
        ASSERT_TRUE(view);
        const QModelIndex index = view->model()->index(row, 0);
        ASSERT_TRUE(index.isValid()) << "column " << column << " row " << row;
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, view->visualRect(index).center());
        ASSERT_TRUE(browser->waitForWorkers(kWait));
    }
    void putOldRowsOnTheClipboard()
    {
        auto* old = new QMimeData;
        old->setUrls({QUrl::fromLocalFile("/tmp/copied-before.wav")});
        QGuiApplication::clipboard()->setMimeData(old);
    }

    std::unique_ptr<BrowserController> browser;
};

} // namespace

TEST_F(ClipboardCopyTest, BrowserCopyThenQueuePasteAddsTheCopiedItemsWhileTheLookUpsAreHeld)
{
    start(demoState());
    ASSERT_TRUE(waitFor(
        [&] { return browser->theBrowser->model(0) && browser->theBrowser->model(0)->rowCount() == 10; },
        kWait));
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    // Items by name: Lantern Light, then Paper Boats with Ctrl.
    ASSERT_NO_FATAL_FAILURE(click(0, 3));
    ASSERT_NO_FATAL_FAILURE(click(1, 0));
    ASSERT_NO_FATAL_FAILURE(click(2, 3));
    ASSERT_NO_FATAL_FAILURE(click(2, 5, Qt::ControlModifier));
    ASSERT_EQ(browser->theBrowser->selectedRows(2), (QList<int>{3, 5}));

    putOldRowsOnTheClipboard();
    server->clearReceived();
    list->listView->clearSelection();
    {
        LibraryHold hold(settings);
        browser->copy();
        const auto inFlight = qx::copyInFlightOf(QGuiApplication::clipboard()->mimeData());
        ASSERT_TRUE(inFlight);
        EXPECT_FALSE(inFlight->finished()); // the look-ups wait for the library
        list->paste();
    }
    ASSERT_TRUE(list->waitForWorkers(kWait));
    ASSERT_TRUE(browser->waitForWorkers(kWait));
    settle();
    EXPECT_EQ(commands(), (std::vector<std::string>{"add -1 item:///1", "add -1 item:///2"}));
}

// The queue's Cut and the browser's Copy share one way onto the clipboard: a copy in flight that a reader
// of this program waits for, and that the main thread reads as it stands without looking anything up.
TEST(ClipboardCopy, ACopyInFlightIsReadAsItStandsAndWaitedForByWorkers)
{
    qx::PasteboardRows early;
    early.data = QList<QVariantMap>{{{"ID", "1"}, {"Fingerprint", "7"}}};
    auto copy = std::make_shared<qx::CopyInFlight>(early);
    auto* mime = new qx::CopyMimeData(copy);
    QGuiApplication::clipboard()->setMimeData(mime);
    const QMimeData* onBoard = QGuiApplication::clipboard()->mimeData();
    ASSERT_EQ(qx::copyInFlightOf(onBoard), copy);

    qx::PasteboardRows before = qx::readPasteboard(onBoard);
    ASSERT_TRUE(before.data);
    EXPECT_EQ(before.data->size(), 1);
    // Until the look-ups end each row offers only its own address: none for a row known by its ID.
    EXPECT_EQ(before.filenames, std::optional<QStringList>(QStringList{QString()}));
    EXPECT_FALSE(onBoard->hasText());

    std::atomic_bool stop{false};
    std::atomic_bool waited{false};
    std::thread reader([&] { waited = copy->waitFinished(&stop); });
    qx::PasteboardRows done = early;
    done.data = QList<QVariantMap>{{{"ID", "1"}, {"Fingerprint", "7"}, {"URL", "file:///srv/a.mp3"}}};
    qx::fillAddresses(done, {});
    copy->finish(done);
    reader.join();
    EXPECT_TRUE(waited);
    const qx::PasteboardRows after = qx::readPasteboard(onBoard);
    ASSERT_TRUE(after.filenames);
    EXPECT_EQ(*after.filenames, QStringList{"/srv/a.mp3"});
    EXPECT_EQ(onBoard->text(), "file:///srv/a.mp3\n");

    // A worker told to stop does not wait for a copy that never finishes.
    auto never = std::make_shared<qx::CopyInFlight>(early);
    stop = true;
    EXPECT_FALSE(never->waitFinished(&stop));
}

// Whichever way a copy finishes, its data rows come with one filenames entry each (the writer may give an
// empty list, as the stash does): readers match the lists by position and refuse lists of unequal length.
TEST(ClipboardCopy, EveryWayACopyFinishesGivesOneFilenamesEntryPerRow)
{
    using Lookup = std::function<qx::LibraryURLLookup()>;
    const QVariantMap file{{"Name", "a b.mp3"}, {"URL", "file:///m/a%20b.mp3"}};
    const QVariantMap input{{"Name", "Studio Mic"}, {"URL", "input:///Studio Mic"}};
    const QVariantMap note{{"Name", "Station note"}};
    const QVariantMap item{{"ID", "1"}, {"URL", "item:///1"}, {"Fingerprint", "7"}};
    const Lookup findsItemOne = [] {
        return qx::LibraryURLLookup([](quint32 id) -> std::optional<QString> {
            if (id == 1)
                return QStringLiteral("file:///srv/one.mp3");
            return std::nullopt;
        });
    };
    const Lookup libraryUnreachable = [] { return qx::LibraryURLLookup(); };
    struct Case {
        const char* how;
        QList<QVariantMap> data;
        Lookup makeLookup;
        bool stopWorkers;
        QStringList filenames;
    };
    const Case cases[] = {
        {"no look-up", {file, input, note}, {}, false, {"/m/a b.mp3", "input:///Studio Mic", ""}},
        {"look-up done", {item, file}, findsItemOne, false, {"/srv/one.mp3", "/m/a b.mp3"}},
        {"library unreachable", {item, file}, libraryUnreachable, false, {"item:///1", "/m/a b.mp3"}},
        {"worker stopped",
         {item, file, input},
         findsItemOne,
         true,
         {"item:///1", "/m/a b.mp3", "input:///Studio Mic"}},
        {"mixed rows",
         {file, item, note, input},
         findsItemOne,
         false,
         {"/m/a b.mp3", "/srv/one.mp3", "", "input:///Studio Mic"}},
    };
    for (const Case& c : cases) {
        qx::WorkerSet workers;
        if (c.stopWorkers)
            workers.stopAll();
        qx::PasteboardRows rows;
        rows.data = c.data;
        rows.filenames = QStringList(); // as the stash writes them before its look-ups
        std::unique_ptr<QMimeData> mime(qx::startCopy(rows, c.makeLookup, workers));
        const auto inFlight = qx::copyInFlightOf(mime.get());
        ASSERT_TRUE(inFlight) << c.how;
        EXPECT_EQ(inFlight->rows().filenames->size(), c.data.size()) << c.how << ": before it finished";
        ASSERT_TRUE(waitFor([&] { return inFlight->finished(); }, kWait)) << c.how << ": never finished";
        const qx::PasteboardRows done = inFlight->rows();
        EXPECT_FALSE(done.hasUnequalLists()) << c.how;
        EXPECT_EQ(done.filenames, std::optional<QStringList>(c.filenames)) << c.how;
        EXPECT_EQ(done.data, std::optional<QList<QVariantMap>>(c.data)) << c.how;
        EXPECT_EQ(done.entryCount(), c.data.size()) << c.how;
    }
}
