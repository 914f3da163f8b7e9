// Item rows on their way between the windows of the whole program: every writer (the queue, the library
// browser, the stash, a mixer strip, a program log) and every reader (the queue's Paste, the stash's
// Paste and drop, a drop on the mixer) on rows of every kind; the server settings kept off the system
// clipboard by every writer; and a random sequence of Copy, Cut, Paste and drags between the queue, the
// browser and the stash, with library look-ups held at random, after which every item stands where the
// operations put it.
//
// The application controller makes every window, connected to the fake qxserver over TCP, on the
// fixture library in SQLite.
#include "client/app/MainApp.h"
#include "client/browser/BrowserController.h"
#include "client/browser/ColumnStrip.h"
#include "client/core/ClipboardCopy.h"
#include "client/core/QxPasteboard.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/database.h"
#include "client/mixer/MixerController.h"
#include "client/mixer/PlayerController.h"
#include "client/queue/ListController.h"
#include "client/queue/QueueModel.h"
#include "client/queue/StashController.h"
#include "client/settings/ProgramLogController.h"
#include "client/widgets/StripContainers.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/client/app/LogLibrary.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/LibraryHold.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDateEdit>
#include <QDropEvent>
#include <QItemSelectionModel>
#include <QListView>
#include <QMimeData>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>

using qxtest::waitFor;

namespace {

constexpr int kWait = 30000; // generous: CI machines may be loaded

// Marker values of the server settings that must never reach the system clipboard.
constexpr const char* kMarker = "qxmark";
constexpr const char* kControlNumber = "86420975";

const QString kPaperBoats = QStringLiteral("/srv/media/Music/Quiet/Paper Boats.mp3");

using qxtest::clearPreferences;
using qxtest::LibraryHold;

bool anyFormatHolds(const QMimeData* mime, const QByteArray& text)
{
    for (const QString& f : mime->formats())
        if (mime->data(f).contains(text))
            return true;
    return false;
}

// The queued posts of the workers (the clipboard completed on the main thread) are delivered.
void deliverPosted()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

} // namespace

class BetweenWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program's quit shuts the database layer down: each test starts it again.
        ASSERT_TRUE(databaseInitialize());
        clearPreferences();
        ASSERT_TRUE(dir.isValid());
        // The library's file name is a marker too: the settings name it.
        settings =
            qxfixture::sqliteSettings(dir.path(), QStringLiteral("qxmarkdb.db"), QStringLiteral("qx_"));
        // A held library is waited for, not given up on, while the test holds it.
        settings["db_timeout"] = "120000";
        QString error;
        ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();
        addLogRows();
        qx::Preferences::setValue("BrowserViewVisible", false);
        qx::Preferences::setValue("MixerViewVisible", false);
    }

    void TearDown() override
    {
        if (app) {
            for (const auto& log : app->pLogList)
                if (auto* c = log->getObjectOfClass<ProgramLogController>())
                    c->waitForWorkers(kWait);
            app->browserCont->waitForWorkers(kWait);
            app->applicationShouldTerminate();
        }
        app.reset();
        server.reset();
        QGuiApplication::clipboard()->clear();
        clearPreferences();
    }

    // The program log's day: a row of every kind.
    void addLogRows()
    {
        struct LogRow {
            int item;
            const char* name;
            const char* source;
        };
        const LogRow rows[] = {
            {0, "take.wav", "file:///m/take.wav"},
            {2, "Paper Boats", "file:///srv/media/Music/Quiet/Paper%20Boats.mp3"},
            {9, "Morning Mix", ""},
            {10, "Hourly Log Rotate", ""},
            {0, "Studio Mic", "input:///Studio Mic"},
            {0, "Station note", ""},
        };
        QxLibrary lib(settings, nullptr);
        const qint64 start = qxapptest::logDay().startOfDay().toSecsSinceEpoch();
        int offset = 10;
        for (const LogRow& r : rows) {
            QxSql s(
                QStringLiteral("INSERT INTO [prefix]logs (Added, Time, Location, Item, Name, Artist, Album, "
                               "Comment, Owner, Source) VALUES (0, "));
            s.number(start + (offset += 10))
                .sql(QStringLiteral(", 1, "))
                .number(r.item)
                .sql(QStringLiteral(", "));
            s.value(QString::fromUtf8(r.name)).sql(QStringLiteral(", '', '', '', 'dj', "));
            s.value(QString::fromUtf8(r.source)).sql(QStringLiteral(")"));
            QxBatchStatus status;
            lib.getQueryResults(s, &status);
            ASSERT_FALSE(status.failed) << status.error.toStdString();
        }
    }

    // The demo server on the library, with marker values in every server setting the clipboard must not
    // carry, an input named "Studio Mic", and neither automation nor anything playing.
    qxfake::FakeState baseState() const
    {
        qxfake::FakeState s = qxfake::FakeState::demo();
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            s.setSetting(it.key().toStdString(), it.value().toString().toStdString());
        const std::string m = kMarker;
        s.setSetting("db_server", m + "-db-host");
        s.setSetting("db_user", m + "-db-user");
        s.setSetting("db_pw", m + "-db-pass");
        s.setSetting("iax_control_number", kControlNumber);
        s.setSetting("iax_dtmf_macro_1", m + "-macro");
        s.setSetting("iax_auth_user", m + "-iax-auth-user");
        s.setSetting("iax_reg_user", m + "-iax-reg-user");
        s.setSetting("iax_auth_pw", m + "-iax-auth-pass");
        s.inputs.push_back({"Studio Mic", "dev-builtin", "00000006", "0", "1", "0", "0000000c"});
        s.running = false;
        s.autoMode = "off";
        return s;
    }

    void start(qxfake::FakeState state)
    {
        server = std::make_unique<qxfake::FakeServer>(std::move(state));
        ASSERT_TRUE(server->listen());
        qxapptest::useServer(server->port(), qxapptest::Launch::AutoApply);
        app = std::make_unique<MainApp>();
        ASSERT_TRUE(app->loadMainInterface());
        app->applicationDidFinishLaunching();
        ASSERT_TRUE(waitFor(
            [&] {
                const auto s = app->image->getServerSettings();
                return s && s->value("db_dir") == dir.path() && app->image->getDBFingerprint() != 0;
            },
            kWait));
        ASSERT_TRUE(waitFor([&] { return queueInStep(); }, kWait));
        app->browserAction->trigger();
        app->mixerAction->trigger();
        // The players now, rather than at the next poll: the mixer's strips come with them.
        app->image->checkPlayers();
        ASSERT_TRUE(waitFor([&] { return browserRoot().size() == 10; }, kWait));
        ASSERT_TRUE(app->browserCont->waitForWorkers(kWait));
        server->clearReceived();
    }

    std::vector<uint32_t> serverQueue()
    {
        return server->withState([](qxfake::FakeState& s) { return s.queue; });
    }
    // The addresses of the server's queue, in order.
    QStringList serverQueueAddresses()
    {
        return server->withState([](qxfake::FakeState& s) {
            QStringList out;
            for (uint32_t uid : s.queue)
                out << QString::fromStdString(s.item(uid) ? s.item(uid)->meta["URL"] : std::string("?"));
            return out;
        });
    }
    // Whether the queue window shows the server's queue as it is, every item with its metadata.
    bool queueInStep()
    {
        const std::vector<uint32_t> q = serverQueue();
        ServerImage* image = app->image;
        {
            std::lock_guard m(image->getLock());
            if (image->getByIndex().size() != qsizetype(q.size()))
                return false;
            for (size_t i = 0; i < q.size(); ++i) {
                const qxItemPtr item = image->itemByIndex(qint64(i));
                quint32 uid = 0;
                if (!item || !image->uidForItem(item, &uid) || uid != q[i] ||
                    item->getMetaData().value("Name").isEmpty())
                    return false;
            }
        }
        return app->listCont->model()->rowCount() == history() + int(q.size());
    }
    // How far the mirror and the window have come towards the server's queue: the positions where the
    // mirror holds the server's item with its metadata, and the rows the window shows.
    qsizetype queueProgress()
    {
        const std::vector<uint32_t> q = serverQueue();
        qsizetype matched = 0;
        {
            ServerImage* image = app->image;
            std::lock_guard m(image->getLock());
            for (size_t i = 0; i < q.size(); ++i) {
                const qxItemPtr item = image->itemByIndex(qint64(i));
                quint32 uid = 0;
                if (item && image->uidForItem(item, &uid) && uid == q[i] &&
                    !item->getMetaData().value("Name").isEmpty())
                    ++matched;
            }
        }
        return matched * 100000 + app->listCont->model()->rowCount();
    }
    // Waits until `done` holds for as long as the program keeps working towards it: `progress` changes,
    // or the mirror's news reach the main thread (each notification posted there but the display tick).
    // After a step that added many rows the mirror has a long way to go (a status, a list and the
    // metadata of every new item, each reply handled in turn on the main thread), and on a loaded machine
    // each turn of the main thread waits for a CPU. False once nothing has moved for kWait.
    bool waitWhileMoving(const std::function<bool()>& done, const std::function<qsizetype()>& progress)
    {
        std::atomic<quint64> news{0};
        QThread* const mainThread = QCoreApplication::instance()->thread();
        auto& center = qx::NotificationCenter::defaultCenter();
        const int token = center.addObserver(nullptr, QString(), {}, [&](const qx::Notification& n) {
            if (QThread::currentThread() == mainThread && n.name != QLatin1String("updateTimers"))
                ++news;
        });
        bool reached = false;
        for (;;) {
            const qsizetype before = progress();
            const quint64 newsBefore = news;
            if (!waitFor([&] { return done() || news != newsBefore || progress() != before; }, kWait))
                break;
            if ((reached = done()))
                break;
        }
        center.removeObserver(token);
        return reached;
    }

    // Where the queue window and the mirror stand against the server's queue, for a failure message.
    std::string queueStepReport()
    {
        const std::vector<uint32_t> q = serverQueue();
        std::string out = "server queue " + std::to_string(q.size()) + " items; mirror:";
        ServerImage* image = app->image;
        {
            std::lock_guard m(image->getLock());
            const qsizetype n = image->getByIndex().size();
            out += " " + std::to_string(n) + " items";
            for (qsizetype i = 0; i < std::max(n, qsizetype(q.size())); ++i) {
                const qxItemPtr item = i < n ? image->itemByIndex(qint64(i)) : nullptr;
                quint32 uid = 0;
                if (item)
                    image->uidForItem(item, &uid);
                const bool same = size_t(i) < q.size() && item && uid == q[size_t(i)];
                const bool named = item && !item->getMetaData().value("Name").isEmpty();
                if (!same || !named)
                    out += "\n  at " + std::to_string(i) + ": server " +
                           (size_t(i) < q.size() ? qxfake::uid8(q[size_t(i)]) : std::string("-")) +
                           ", mirror " + (item ? qxfake::uid8(uid) : std::string("-")) +
                           (named ? "" : " without a name");
            }
        }
        out += "\nwindow rows " + std::to_string(app->listCont->model()->rowCount()) + ", history " +
               std::to_string(history());
        out += "\nmessages waiting for the main thread " + std::to_string(app->session->getMsgQueueSize());
        return out;
    }
    int history() const { return int(app->listCont->getHistoryRows().size()); }

    QStringList browserRoot() const { return browserColumn(0); }
    QStringList browserColumn(int column) const
    {
        QStringList out;
        if (auto* m = app->browserCont->theBrowser->model(column))
            for (int r = 0; r < m->rowCount(); ++r)
                out << m->index(r, 0).data().toString();
        return out;
    }
    void browserClick(int column, int row)
    {
        QListView* view = app->browserCont->theBrowser->view(column);
        ASSERT_TRUE(view) << "column " << column;
        ASSERT_TRUE(waitFor([&] { return view->model() && view->model()->rowCount() > row; }, kWait))
            << "column " << column << " row " << row;
        const QModelIndex index = view->model()->index(row, 0);
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
        ASSERT_TRUE(app->browserCont->waitForWorkers(kWait));
    }
    int browserRowOf(int column, const QString& text)
    {
        if (auto* m = app->browserCont->theBrowser->model(column))
            for (int r = 0; r < m->rowCount(); ++r)
                // A list of items shows each item's length before its name.
                if (const QString t = m->index(r, 0).data().toString(); t == text || t.endsWith("--" + text))
                    return r;
        return -1;
    }
    // Shows a list of the browser and selects the row named `name` in it: root row `rootRow`, then the
    // list by name where there is a chooser.
    void browserSelect(int rootRow, bool chooser, const QString& name)
    {
        browserClick(0, rootRow);
        int column = 1;
        if (chooser) {
            browserClick(1, 0);
            column = 2;
        }
        int row = -1;
        ASSERT_TRUE(waitFor([&] { return (row = browserRowOf(column, name)) >= 0; }, kWait))
            << name.toStdString() << " in " << browserColumn(column).join(" | ").toStdString();
        browserClick(column, row);
        ASSERT_EQ(app->browserCont->theBrowser->selectedColumn(), column);
    }
    // A writer of the clipboard: the browser's Copy of the row that browserSelect() selects.
    std::function<void()> browserCopy(int rootRow, bool chooser, const char* name)
    {
        return [this, rootRow, chooser, name] {
            browserSelect(rootRow, chooser, QString::fromUtf8(name));
            app->browserCont->copy();
        };
    }

    void selectQueueRows(const std::vector<int>& queueIndexes)
    {
        QTableView* view = app->listCont->listView;
        QAbstractItemModel* model = view->model();
        const int h = history();
        QItemSelection s;
        for (int i : queueIndexes)
            s.select(model->index(h + i, 0), model->index(h + i, model->columnCount() - 1));
        view->selectionModel()->select(s, QItemSelectionModel::ClearAndSelect);
        if (!queueIndexes.empty())
            view->selectionModel()->setCurrentIndex(model->index(h + queueIndexes.back(), 0),
                                                    QItemSelectionModel::NoUpdate);
    }
    void selectStashRows(const std::vector<int>& rows)
    {
        QTableView* view = app->stashCont->listView;
        QItemSelection s;
        for (int r : rows)
            s.select(view->model()->index(r, 0), view->model()->index(r, 2));
        view->selectionModel()->select(s, QItemSelectionModel::ClearAndSelect);
    }

    void selectStrip(quint32 player)
    {
        ASSERT_TRUE(waitFor([&] { return app->mixerCont->playerStrip(player) != nullptr; }, kWait));
        app->mixerCont->playerStrip(player)->singleClickAction(nullptr);
        ASSERT_EQ(app->mixerCont->selectedPlayer(), qint32(player));
    }

    ProgramLogController* openProgramLog()
    {
        app->newProgramLog();
        auto* log = app->pLogList.back()->getObjectOfClass<ProgramLogController>();
        if (!log)
            return nullptr;
        log->theDate->setDate(qxapptest::logDay());
        log->okAction();
        if (!waitFor([&] { return !log->loading() && log->model()->rowCount() == 6; }, kWait))
            return nullptr;
        return log;
    }

    // Waits until the copy just made is complete on the clipboard: the look-ups of a copy in flight done,
    // and every writer's worker finished and its result delivered.
    void settleClipboard(ProgramLogController* log = nullptr)
    {
        if (const auto inFlight = qx::copyInFlightOf(QGuiApplication::clipboard()->mimeData())) {
            ASSERT_TRUE(waitFor([&] { return inFlight->finished(); }, kWait));
        }
        ASSERT_TRUE(app->listCont->waitForWorkers(kWait));
        ASSERT_TRUE(app->stashCont->waitForWorkers(kWait));
        ASSERT_TRUE(app->mixerCont->waitForWorkers(kWait));
        if (log) {
            ASSERT_TRUE(log->waitForWorkers(kWait));
        }
        deliverPosted();
    }

    // The transfer commands received since the last clearing.
    std::vector<std::string> transferCommands() const
    {
        std::vector<std::string> out;
        for (const std::string& l : server->receivedLines())
            for (const char* p : {"add ", "move ", "load "})
                if (l.rfind(p, 0) == 0)
                    out.push_back(l);
        return out;
    }

    void dropOnMixer(const QMimeData* mime, bool* accepted)
    {
        QWidget* base = app->mixerCont->baseView;
        const QPoint at(MixerBaseView::kSlotWidth * 5 + 3, 10);
        QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(base, &enter);
        QDropEvent drop(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(base, &drop);
        *accepted = drop.isAccepted();
    }

    QTemporaryDir dir;
    QVariantMap settings;
    std::unique_ptr<qxfake::FakeServer> server;
    std::unique_ptr<MainApp> app;
};

// Rows of every kind through every writer and every reader --------------------------------------------

namespace {

// A kind of row, and what each reader makes of it.
struct Kind {
    const char* kind;
    QStringList filenames; // the filenames entries a writer may give it (a library row without a file:
                           // its library address or nothing)
    std::string add;       // the queue's command for it, "" none
    QString id;            // the stash entry's library ID, or
    QString url;           // its URL, when it has no ID
    QString load;          // the address a drop on the mixer loads, "" refused
};

enum KindIndex { kFile, kItem, kPlaylist, kTask, kInput, kNoAddress };

const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> k{
        {"file",
         {"/m/take.wav"},
         "add -1 file:///m/take.wav",
         "",
         "file:///m/take.wav",
         "file:///m/take.wav"},
        {"library item", {kPaperBoats, "item:///2"}, "add -1 item:///2", "2", "", "item:///2"},
        {"library playlist", {"", "item:///9"}, "add -1 item:///9", "9", "", "item:///9"},
        {"task", {"", "item:///10"}, "add -1 item:///10", "10", "", "item:///10"},
        {"input",
         {"input:///Studio Mic"},
         "add -1 input:///Studio Mic",
         "",
         "input:///Studio Mic",
         "input:///Studio Mic"},
        {"no address", {""}, "", "", "", ""},
    };
    return k;
}

} // namespace

TEST_F(BetweenWindows, RowsOfEveryKindGoFromEveryWriterToEveryReaderWhole)
{
    qxfake::FakeState s = baseState();
    // The queue ends with a row of every kind.
    const size_t first = s.queue.size();
    s.queue.push_back(s.addItem(s.metaForAddress("file:///m/take.wav")));
    s.queue.push_back(s.addItem(s.catalogue["2"]));
    s.queue.push_back(s.addItem(s.catalogue["9"]));
    s.queue.push_back(
        s.addItem({{"Name", "Hourly Log Rotate"}, {"Type", "task"}, {"ID", "10"}, {"URL", "item:///10"}}));
    s.queue.push_back(s.addItem(s.metaForAddress("input:///Studio Mic")));
    s.queue.push_back(s.addItem({{"Name", "Station note"}}));
    // Player 3 holds a file that is not queued.
    const uint32_t loaded = s.addItem(s.metaForAddress("file:///m/take.wav"), qxfake::kReady);
    s.players[3] = loaded;
    start(std::move(s));
    ProgramLogController* log = openProgramLog();
    ASSERT_TRUE(log);
    StashController* stash = app->stashCont;

    struct Writer {
        std::string what;
        std::function<void()> copy;
        std::vector<int> rows;                        // the kinds of the rows written, in order
        std::optional<std::vector<std::string>> sent; // the queue's commands, when not those of the kinds
    };
    const int q0 = int(first);
    const std::vector<Writer> writers = {
        {"queue",
         [&] {
             selectQueueRows({q0, q0 + 1, q0 + 2, q0 + 3, q0 + 4, q0 + 5});
             app->listCont->copy();
         },
         {kFile, kItem, kPlaylist, kTask, kInput, kNoAddress},
         {}},
        // What the queue's rows became in the stash, out again.
        {"stash",
         [&] {
             const int n = stash->numberOfRowsInTableView();
             selectStashRows({n - 6, n - 5, n - 4, n - 3, n - 2, n - 1});
             stash->copy();
         },
         {kFile, kItem, kPlaylist, kTask, kInput, kNoAddress},
         {}},
        {"program log",
         [&] {
             log->listView->selectAll();
             log->copy();
         },
         {kFile, kItem, kPlaylist, kTask, kInput, kNoAddress},
         {}},
        {"browser library item", browserCopy(3, true, "Paper Boats"), {kItem}, {}},
        {"browser playlist", browserCopy(5, false, "Morning Mix"), {kPlaylist}, {}},
        {"browser task", browserCopy(6, false, "Hourly Log Rotate"), {kTask}, {}},
        {"browser input", browserCopy(8, false, "Studio Mic"), {kInput}, {}},
        // A strip's item is a player's: the queue adds it from the player.
        {"mixer strip",
         [&] {
             selectStrip(3);
             app->mixerCont->performAction("copy");
         },
         {kFile},
         std::vector<std::string>{"add -1 3"}},
    };

    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        ASSERT_TRUE(waitFor([&] { return queueInStep(); }, kWait));
        QGuiApplication::clipboard()->clear();
        w.copy();
        if (HasFatalFailure())
            return;
        settleClipboard(log);

        // One filenames entry per data row, in the rows' order.
        const qx::PasteboardRows rows = qx::readPasteboard(QGuiApplication::clipboard()->mimeData());
        ASSERT_TRUE(rows.data && rows.filenames);
        EXPECT_FALSE(rows.hasUnequalLists());
        ASSERT_EQ(rows.data->size(), qsizetype(w.rows.size()));
        ASSERT_EQ(rows.filenames->size(), qsizetype(w.rows.size()));
        std::vector<std::string> sent;
        for (size_t i = 0; i < w.rows.size(); ++i) {
            const Kind& k = kinds()[size_t(w.rows[i])];
            EXPECT_TRUE(k.filenames.contains(rows.filenames->at(qsizetype(i))))
                << k.kind << ": \"" << rows.filenames->at(qsizetype(i)).toStdString() << "\"";
            if (!k.add.empty())
                sent.push_back(k.add);
        }

        // The queue's Paste: a command for every row that has something to add, the last one included.
        server->clearReceived();
        app->listCont->listView->clearSelection();
        app->listCont->paste();
        ASSERT_TRUE(app->listCont->waitForWorkers(kWait));
        const std::vector<std::string> expected = w.sent.value_or(sent);
        EXPECT_TRUE(waitFor([&] { return transferCommands().size() >= expected.size(); }, kWait));
        EXPECT_EQ(transferCommands(), expected);

        // The stash's Paste and a drop of the same data, at the end: an entry for every row, each the row
        // it was.
        for (const bool byDrop : {false, true}) {
            SCOPED_TRACE(byDrop ? "stash drop" : "stash paste");
            const int before = stash->numberOfRowsInTableView();
            selectStashRows({});
            if (byDrop)
                ASSERT_TRUE(stash->acceptDrop(QGuiApplication::clipboard()->mimeData(), -1, false));
            else
                stash->paste();
            const QList<QVariantMap> entries = stash->entries().mid(before);
            ASSERT_EQ(entries.size(), qsizetype(w.rows.size()));
            for (size_t i = 0; i < w.rows.size(); ++i) {
                const Kind& k = kinds()[size_t(w.rows[i])];
                const QVariantMap& e = entries.at(qsizetype(i));
                if (!k.id.isEmpty())
                    EXPECT_EQ(e.value("ID").toString(), k.id) << k.kind;
                else if (!k.url.isEmpty())
                    EXPECT_EQ(e.value("URL").toString(), k.url) << k.kind;
                else
                    EXPECT_EQ(e.value("Name").toString(), "Station note") << k.kind;
            }
        }

        // A drop on the mixer takes one row: it loads the row's address.
        if (w.rows.size() == 1) {
            server->clearReceived();
            bool accepted = false;
            dropOnMixer(QGuiApplication::clipboard()->mimeData(), &accepted);
            const Kind& k = kinds()[size_t(w.rows[0])];
            EXPECT_EQ(accepted, !k.load.isEmpty());
            if (!k.load.isEmpty()) {
                EXPECT_TRUE(server->waitForLine(("load 5 " + k.load).toStdString(), kWait)) << k.kind;
            }
        }
    }
}

// No server settings on the system clipboard ------------------------------------------------------------

TEST_F(BetweenWindows, NoWriterPutsTheServerSettingsOnTheClipboard)
{
    start(baseState());
    ProgramLogController* log = openProgramLog();
    ASSERT_TRUE(log);
    StashController* stash = app->stashCont;

    const QByteArray markers[] = {QByteArray(kMarker),   QByteArray(kControlNumber), dir.path().toUtf8(),
                                  QByteArray("db_type"), QByteArray("db_server"),    QByteArray("iax_")};
    auto check = [&](const char* when) {
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
        ASSERT_TRUE(mime) << when;
        EXPECT_FALSE(mime->formats().isEmpty()) << when;
        EXPECT_FALSE(mime->hasFormat(qx::kSettingsMimeType)) << when;
        for (const QByteArray& marker : markers)
            EXPECT_FALSE(anyFormatHolds(mime, marker)) << when << ": " << marker.constData();
    };
    struct Writer {
        const char* what;
        std::function<void()> copy;
    };
    const Writer writers[] = {
        {"queue",
         [&] {
             selectQueueRows({0, 1, 3, 9});
             app->listCont->copy();
         }},
        {"browser", browserCopy(3, true, "Paper Boats")},
        {"stash",
         [&] {
             // Library rows from the browser, and the queue's, in the stash.
             stash->acceptDrop(QGuiApplication::clipboard()->mimeData(), -1, false);
             selectQueueRows({1, 2});
             app->listCont->copy();
             settleClipboard();
             selectStashRows({});
             stash->paste();
             selectStashRows({0, 1, 2});
             stash->copy();
         }},
        {"mixer strip",
         [&] {
             selectStrip(1);
             app->mixerCont->performAction("copy");
         }},
        {"program log",
         [&] {
             log->listView->selectAll();
             log->copy();
         }},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        w.copy();
        if (HasFatalFailure())
            return;
        check("at once");
        settleClipboard(log);
        check("with the addresses");
    }
}

// A random sequence between the queue, the browser and the stash -----------------------------------------

TEST_F(BetweenWindows, RandomTransfersLeaveEveryItemWhereTheOperationsPutIt)
{
    // A fixed seed; another one may be tried through QX_TRANSFER_SEED.
    const unsigned kSeed = qEnvironmentVariableIsSet("QX_TRANSFER_SEED")
                               ? unsigned(qEnvironmentVariableIntValue("QX_TRANSFER_SEED"))
                               : 20261217u;
    constexpr int kSteps = 48;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    qxfake::FakeState s = baseState();
    // A queue of our own; nothing in the players.
    for (auto& [number, uid] : s.players)
        uid = 0;
    for (uint32_t uid : std::vector<uint32_t>(s.queue))
        s.removeItem(uid);
    s.queue.push_back(s.addItem(s.metaForAddress("file:///m/q0.wav")));
    s.queue.push_back(s.addItem(s.metaForAddress("item:///1")));
    s.queue.push_back(s.addItem(s.metaForAddress("item:///6")));
    start(std::move(s));
    StashController* stash = app->stashCont;
    QGuiApplication::clipboard()->clear();
    std::mt19937 rng(kSeed);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };

    // The model: the addresses of the queue and of the stash, and of what the clipboard holds.
    QStringList queue = serverQueueAddresses();
    QStringList stashed;
    QStringList clipboard;
    bool clipboardFromBrowser = false;
    // The browser's items by name, and their library IDs.
    const std::pair<const char*, int> library[] = {{"Early Tram", 3}, {"Lantern Light", 1},
                                                   {"Mañana", 7},     {"Paper Boats", 2},
                                                   {"Slow River", 6}, {"Top of the Hour", 8}};

    auto stashAddresses = [&] {
        QStringList out;
        for (const QVariantMap& e : stash->entries()) {
            const qint64 id = e.value("ID").toLongLong();
            out << (id > 0 ? QStringLiteral("item:///%1").arg(id) : e.value("URL").toString());
        }
        return out;
    };
    // A random non-empty set of rows of `n`, in order.
    auto someRows = [&](int n) {
        std::vector<int> rows;
        for (int i = 0; i < n; ++i)
            if (pick(3) == 0)
                rows.push_back(i);
        if (rows.empty())
            rows.push_back(pick(n));
        return rows;
    };
    auto take = [](const QStringList& from, const std::vector<int>& rows) {
        QStringList out;
        for (int r : rows)
            out << from.at(r);
        return out;
    };
    auto removeRows = [](QStringList& from, const std::vector<int>& rows) {
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            from.removeAt(*it);
    };
    auto insertAt = [](QStringList& into, int at, const QStringList& what) {
        if (at < 0 || at >= into.size())
            into += what;
        else
            for (int i = 0; i < what.size(); ++i)
                into.insert(at + i, what.at(i));
    };
    auto browserItem = [&](int* id) {
        const auto& [name, libraryID] = library[pick(int(std::size(library)))];
        *id = libraryID;
        browserSelect(3, true, QString::fromUtf8(name));
    };

    std::string log;
    for (int step = 0; step < kSteps; ++step) {
        // The mirror and the window catch up with what the last step did to the server's queue.
        ASSERT_TRUE(waitWhileMoving([&] { return queueInStep(); }, [&] { return queueProgress(); }))
            << log << queueStepReport();
        // The library held through this step's operations, at random: their look-ups wait meanwhile.
        const bool held = pick(3) == 0;
        std::optional<LibraryHold> hold;
        auto holdIfDrawn = [&] {
            if (held)
                hold.emplace(settings);
        };
        std::string what;
        // At times a Paste into the queue, at its end, right after a Copy or Cut.
        auto pasteAtOnceAtTimes = [&] {
            if (pick(2) == 0) {
                app->listCont->listView->clearSelection();
                app->listCont->paste();
                queue += clipboard;
                what += " + queue paste";
            }
        };
        // The stash's drag data of `rows`.
        auto stashDrag = [&](const std::vector<int>& rows) {
            QModelIndexList indexes;
            for (int r : rows)
                indexes << stash->model()->index(r, 1);
            return std::unique_ptr<QMimeData>(stash->model()->mimeData(indexes));
        };
        const int op = pick(11);
        switch (op) {
        case 0:
        case 1: { // queue Copy or Cut, then at times a Paste at once
            if (queue.isEmpty())
                break;
            const std::vector<int> rows = someRows(int(queue.size()));
            const bool cut = op == 1;
            selectQueueRows(rows);
            holdIfDrawn();
            cut ? app->listCont->cut() : app->listCont->copy();
            clipboard = take(queue, rows);
            clipboardFromBrowser = false;
            if (cut)
                removeRows(queue, rows);
            what = cut ? "queue cut" : "queue copy";
            pasteAtOnceAtTimes();
            break;
        }
        case 2: { // browser Copy, then at times a Paste into the queue at once
            int id = 0;
            browserItem(&id);
            holdIfDrawn();
            app->browserCont->copy();
            clipboard = QStringList{QStringLiteral("item:///%1").arg(id)};
            clipboardFromBrowser = true;
            what = "browser copy " + std::to_string(id);
            pasteAtOnceAtTimes();
            break;
        }
        case 3:
        case 4: { // stash Copy or Cut
            if (stashed.isEmpty())
                break;
            const std::vector<int> rows = someRows(int(stashed.size()));
            const bool cut = op == 4;
            selectStashRows(rows);
            holdIfDrawn();
            cut ? stash->cut() : stash->copy();
            clipboard = take(stashed, rows);
            clipboardFromBrowser = false;
            if (cut)
                removeRows(stashed, rows);
            what = cut ? "stash cut" : "stash copy";
            break;
        }
        case 5: { // queue Paste, before a row or at the end
            holdIfDrawn();
            const int at = queue.isEmpty() || pick(2) == 0 ? -1 : pick(int(queue.size()));
            if (at < 0)
                app->listCont->listView->clearSelection();
            else
                selectQueueRows({at});
            app->listCont->paste();
            insertAt(queue, at, clipboard);
            what = "queue paste at " + std::to_string(at);
            break;
        }
        case 6: { // stash Paste, before the last selected row or at the end
            // A browser row without its name is looked up as the stash takes it: not while held.
            if (!clipboardFromBrowser)
                holdIfDrawn();
            const int at = stashed.isEmpty() || pick(2) == 0 ? -1 : pick(int(stashed.size()));
            selectStashRows(at < 0 ? std::vector<int>{} : std::vector<int>{at});
            stash->paste();
            insertAt(stashed, at, clipboard);
            what = "stash paste at " + std::to_string(at);
            break;
        }
        case 7: { // a drag from the queue into the stash
            if (queue.isEmpty())
                break;
            const std::vector<int> rows = someRows(int(queue.size()));
            QModelIndexList indexes;
            const int h = history();
            for (int r : rows)
                indexes << app->listCont->model()->index(h + r, 0);
            holdIfDrawn();
            std::unique_ptr<QMimeData> drag(app->listCont->model()->mimeData(indexes));
            const int at = stashed.isEmpty() || pick(2) == 0 ? -1 : pick(int(stashed.size()) + 1);
            ASSERT_TRUE(stash->acceptDrop(drag.get(), at, false));
            insertAt(stashed, at, take(queue, rows));
            what = "drag queue -> stash at " + std::to_string(at);
            break;
        }
        case 8: { // a drag from the stash into the queue, at the end
            if (stashed.isEmpty())
                break;
            const std::vector<int> rows = someRows(int(stashed.size()));
            holdIfDrawn();
            std::unique_ptr<QMimeData> drag = stashDrag(rows);
            ASSERT_TRUE(app->listCont->acceptDrop(drag.get(), -1, false));
            queue += take(stashed, rows);
            what = "drag stash -> queue";
            // The drag's data lives until the worker has read it.
            hold.reset();
            ASSERT_TRUE(app->listCont->waitForWorkers(kWait));
            break;
        }
        case 9: { // a drag from the browser into the queue or the stash
            int id = 0;
            browserItem(&id);
            std::unique_ptr<QMimeData> drag(
                app->browserCont->dragData(app->browserCont->theBrowser->selectedColumn()));
            ASSERT_TRUE(drag);
            const QString address = QStringLiteral("item:///%1").arg(id);
            if (pick(2) == 0) {
                holdIfDrawn();
                ASSERT_TRUE(app->listCont->acceptDrop(drag.get(), -1, false));
                queue << address;
                what = "drag browser -> queue " + std::to_string(id);
                hold.reset();
                ASSERT_TRUE(app->listCont->waitForWorkers(kWait));
            } else {
                const int at = stashed.isEmpty() ? -1 : pick(int(stashed.size()) + 1);
                ASSERT_TRUE(stash->acceptDrop(drag.get(), at, false));
                insertAt(stashed, at, {address});
                what = "drag browser -> stash " + std::to_string(id);
            }
            break;
        }
        case 10: { // a drag inside the stash: the rows move
            if (stashed.isEmpty())
                break;
            const std::vector<int> rows = someRows(int(stashed.size()));
            std::unique_ptr<QMimeData> drag = stashDrag(rows);
            const int at = pick(int(stashed.size()) + 1);
            ASSERT_TRUE(stash->acceptDrop(drag.get(), at, false));
            // Each moved row is taken out and put in before the row it was dropped before.
            QStringList moved = take(stashed, rows);
            int to = at;
            for (int r : rows)
                if (r < at)
                    --to;
            removeRows(stashed, rows);
            insertAt(stashed, to >= stashed.size() ? -1 : to, moved);
            what = "drag stash -> stash at " + std::to_string(at);
            break;
        }
        }
        if (hold)
            what += " (library held)";
        hold.reset();
        log += "step " + std::to_string(step) + ": " + (what.empty() ? "nothing" : what) + "\n";
        SCOPED_TRACE(log);
        // Every item where the operations put it: in the server's queue and in the stash.
        EXPECT_TRUE(waitFor([&] { return serverQueueAddresses() == queue; }, kWait))
            << "queue " << serverQueueAddresses().join(" ").toStdString() << "\nmodel "
            << queue.join(" ").toStdString();
        EXPECT_EQ(stashAddresses(), stashed);
        ASSERT_TRUE(app->listCont->waitForWorkers(kWait));
        if (HasFailure())
            return;
    }
}
