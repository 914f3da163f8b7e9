// Moving items into and within the queue: copy and drag of history and queue rows (the lists stay
// matched, no password leaves the program), the transfer worker's commands (hostile pasteboard text
// included, one reply awaited before the next command), drops between rows, delete, cut, paste, get
// info, and the item edit sheet.
//
// Every test runs the real window against the fake qxserver over TCP and the fixture library in SQLite.
#include "client/core/ClipboardCopy.h"
#include "client/core/CommandArgs.h"
#include "client/core/QxPasteboard.h"
#include "client/queue/EditListingController.h"
#include "client/queue/QueueTransfer.h"
#include "platform/IdentityRegistry.h"
#include "tests/client/queue/QueueTestFixture.h"
#include "tests/support/FakeManager.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDropEvent>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMimeData>
#include <QTimer>
#include <random>
#include <regex>

using namespace qxqueuetest;
using qxtest::waitFor;

namespace {

bool anyFormatHolds(const QMimeData* mime, const QByteArray& text)
{
    for (const QString& f : mime->formats())
        if (mime->data(f).contains(text))
            return true;
    return false;
}

// The shapes a transfer command may have: one line, numbers and uid8s only where they stand.
bool wellFormed(const std::string& line)
{
    static const std::regex forms(
        R"(^(move [0-9a-f]{8} (-1|-2|[0-9a-f]{8})|add (-1|-2|[0-9a-f]{8}) ([0-9]+|item:///-?[0-9]+|[^\r\n\x00]+))$)");
    return std::regex_match(line, forms);
}

} // namespace

class TransferTest : public QueueFixture {
protected:
    // The clipboard's rows once the copy's worker has put them there.
    qx::PasteboardRows clipboardAfterCopy()
    {
        EXPECT_TRUE(list->waitForWorkers(kWait));
        EXPECT_TRUE(waitFor(
            [] {
                const QMimeData* m = QGuiApplication::clipboard()->mimeData();
                return m && m->hasFormat(qx::kMetaDataMimeType);
            },
            kWait));
        return qx::readPasteboard(QGuiApplication::clipboard()->mimeData());
    }
    void transfer(qx::PasteboardRows rows, const QString& location = "-1")
    {
        qx::TransferJob job;
        job.rows = std::move(rows);
        job.location = location;
        list->startTransfer(std::move(job));
    }
};

// Copy and drag ---------------------------------------------------------------------------------------------

TEST_F(TransferTest, CopyPutsMatchedListsAndNoPasswordOnTheClipboard)
{
    qxfake::FakeState s = demoState();
    // Queue index 4 has no address and no library ID.
    s.item(s.queue[4])->meta.erase("URL");
    s.item(s.queue[4])->meta.erase("ID");
    start(std::move(s));
    QGuiApplication::clipboard()->clear();
    const int h = history();
    ASSERT_EQ(h, 4);
    // The newest history row, the playing item, the row without address, the stop marker, the last item
    // before the playlist that ends the demo queue.
    select({h - 1, h + 0, h + 4, h + 9, h + queueLength - 2});
    list->copy();
    const qx::PasteboardRows r = clipboardAfterCopy();
    ASSERT_TRUE(r.data && r.filenames);
    ASSERT_EQ(r.data->size(), 5);
    EXPECT_EQ(r.data->at(0).value("Name"), "Mañana");
    EXPECT_EQ(r.data->at(1).value("Name"), "Lantern Light");
    // One filenames entry per row: the row without address keeps its place with "".
    EXPECT_EQ(*r.filenames,
              (QStringList{"/srv/media/Music/Sonido/Mañana.mp3", "/srv/media/Music/Quiet/Lantern Light.mp3",
                           "", "stop:///", "/srv/media/Jingles/TopOfHour.wav"}));
    EXPECT_EQ(
        r.text,
        "file:///srv/media/Music/Sonido/Ma%C3%B1ana.mp3\nfile:///srv/media/Music/Quiet/Lantern%20Light.mp3\n"
        "stop:///\nfile:///srv/media/Jingles/TopOfHour.wav\n");
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    EXPECT_EQ(mime->urls().size(), 3);
    EXPECT_FALSE(mime->hasFormat(qx::kSettingsMimeType));
    EXPECT_FALSE(mime->hasFormat(qx::kMetaUIDMimeType));
    EXPECT_FALSE(anyFormatHolds(mime, kSecret));
}

TEST_F(TransferTest, DragCarriesUIDsOfMovableItemsAndSettingsWithoutPasswordsAndLooksUpOnlyWhenRead)
{
    start(demoState());
    const int h = history();
    std::unique_ptr<QMimeData> drag(model()->mimeData({model()->index(h - 1, 0), model()->index(h - 1, 3),
                                                       model()->index(h, 0), model()->index(h + 3, 0)}));
    auto* lazy = qobject_cast<qx::LazyRowsMimeData*>(drag.get());
    ASSERT_TRUE(lazy);
    EXPECT_FALSE(lazy->resolved());
    // The UIDs are read without looking anything up.
    const QStringList uids =
        QJsonDocument::fromJson(drag->data(qx::kMetaUIDMimeType)).toVariant().toStringList();
    EXPECT_FALSE(lazy->resolved());
    // History row "0", the playing item "0", another queue item its uid8.
    EXPECT_EQ(uids, (QStringList{"0", "0", QString::fromStdString(uid8At(3))}));
    const qx::PasteboardRows r = qx::readPasteboard(drag.get());
    EXPECT_TRUE(lazy->resolved());
    ASSERT_TRUE(r.settings);
    EXPECT_EQ(r.settings->value("db_name"), settings.value("db_name"));
    EXPECT_FALSE(r.settings->contains("db_pw"));
    EXPECT_FALSE(anyFormatHolds(drag.get(), kSecret));
    EXPECT_EQ(r.filenames->size(), 3);
    EXPECT_EQ(r.data->at(2).value("ID"), "2");
    // Dragged out as copies or links only; never removed by the view.
    EXPECT_EQ(model()->supportedDragActions(), Qt::CopyAction | Qt::LinkAction);
    EXPECT_FALSE(model()->supportedDragActions() & Qt::MoveAction);
    EXPECT_FALSE(model()->removeRows(h, 1));
    EXPECT_FALSE(model()->flags(model()->index(h, 0)) & Qt::ItemIsDropEnabled);
}

// The transfer worker ---------------------------------------------------------------------------------------

TEST_F(TransferTest, WorkerSendsTheCommandOfTheFirstRuleThatApplies)
{
    qxfake::FakeState s = demoState();
    // Player 3 holds an item that is not queued.
    const uint32_t loaded = s.addItem(s.metaForAddress("item:///6"));
    s.players[3] = loaded;
    start(std::move(s));
    const std::string queued = uid8At(4);
    const std::string target = uid8At(6);

    qx::PasteboardRows rows;
    rows.uids = QStringList{QString::fromStdString(queued),
                            QString::fromStdString(qxfake::uid8(loaded)),
                            "0",
                            "0",
                            "0",
                            "0",
                            "7fffffff"};
    rows.data =
        QList<QVariantMap>{{},
                           {},
                           row({{"ID", "5"}, {"Fingerprint", kFixtureFingerprint}, {"URL", "file:///a.mp3"}}),
                           row({{"ID", "5"}, {"Fingerprint", "99"}, {"URL", "file:///other.mp3"}}),
                           row({{"ID", "0"}, {"URL", "input:///Studio Mic"}}),
                           {},
                           {}};
    rows.filenames = QStringList{"", "", "", "", "", "/tmp/new take.wav", ""};
    transfer(rows, QString::fromStdString(target));
    ASSERT_TRUE(list->waitForWorkers(kWait));
    const std::string L = target;
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "move " + queued + " " + L, "add " + L + " 3", "add " + L + " item:///5",
                              "add " + L + " file:///other.mp3", "add " + L + " input:///Studio Mic",
                              "add " + L + " file:///tmp/new%20take.wav"}));
    // Each came from the controller.
    for (const auto& l : server->received()) {
        if (l.line.rfind("add ", 0) == 0 || l.line.rfind("move ", 0) == 0) {
            EXPECT_EQ(l.sender, qx::identityOf(list.get()));
        }
    }
}

TEST_F(TransferTest, HostilePasteboardTextNeverBecomesAnotherCommand)
{
    start(demoState());
    const std::string queued = uid8At(5);
    QString note;
    const int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, "sessionResponseRecd", {}, [&](const qx::Notification& n) {
            if (n.value().toString().contains("skipped"))
                note = n.value().toString();
        });
    qx::PasteboardRows rows;
    rows.uids = QStringList{QString::fromStdString(queued) + "\nhalt", "2a\nhalt", "0", "0", "0", "0"};
    rows.data =
        QList<QVariantMap>{{},
                           {},
                           row({{"ID", "7\nhalt"}, {"Fingerprint", kFixtureFingerprint}}),
                           row({{"URL", "file:///x.mp3\nhalt"}}),
                           row({{"URL", QStringLiteral("file:///y.mp3\r\nautooff").toUtf8().constData()}}),
                           {}};
    rows.filenames = QStringList{"", "", "", "", ""};
    rows.filenames->append("/tmp/a\nhalt.wav");
    transfer(rows);
    ASSERT_TRUE(list->waitForWorkers(kWait));
    settle();
    qx::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(commands(), (std::vector<std::string>{"move " + queued + " -1", "add -1 item:///7",
                                                    "add -1 file:///tmp/a%0Ahalt.wav"}));
    for (const auto& l : server->received()) {
        EXPECT_NE(l.line, "halt");
        EXPECT_NE(l.line, "autooff");
    }
    EXPECT_FALSE(note.isEmpty());
}

TEST_F(TransferTest, EachCommandWaitsForTheReplyOfTheOneBefore)
{
    start(demoState());
    qx::PasteboardRows rows;
    rows.filenames = QStringList{"/tmp/one.wav", "/tmp/two.wav", "/tmp/three.wav"};
    server->holdReplies(true);
    transfer(rows);
    ASSERT_TRUE(waitForCommands(1));
    // While the first reply is held, the worker sends nothing more (and the window stays live).
    for (int i = 0; i < 30; ++i) {
        QCoreApplication::processEvents();
        QTest::qSleep(10);
    }
    EXPECT_EQ(commands().size(), 1u);
    EXPECT_EQ(list->numberOfRowsInTableView(), history() + queueLength);
    server->holdReplies(false);
    ASSERT_TRUE(waitForCommands(3));
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"add -1 file:///tmp/one.wav", "add -1 file:///tmp/two.wav",
                                        "add -1 file:///tmp/three.wav"}));
    EXPECT_TRUE(list->waitForWorkers(kWait));
}

// Lists of unequal length cannot be matched by position: the paste is refused as a whole, with a
// console line, whether it comes from the clipboard or from a drop.
TEST_F(TransferTest, UnequalListsAreRefusedWithAConsoleLine)
{
    start(demoState());
    QStringList notes;
    const int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, "sessionResponseRecd", {}, [&](const qx::Notification& n) {
            if (n.value().toString().contains("differ in length"))
                notes << n.value().toString();
        });
    const QByteArray three = R"([{"URL":"file:///p.mp3"},{"URL":"file:///a.mp3"},{"URL":"file:///b.mp3"}])";
    struct Case {
        const char* what;
        std::optional<QByteArray> filenames, uids, data;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"a filename short", R"(["/a.mp3","/b.mp3"])", std::nullopt, three, {}},
        {"a UID short", std::nullopt, R"(["0","0"])", three, {}},
        {"a data row short",
         R"(["/p.mp3","/a.mp3","/b.mp3"])",
         std::nullopt,
         R"([{"URL":"file:///p.mp3"}])",
         {}},
        {"matched",
         R"(["","",""])",
         R"(["0","0","0"])",
         three,
         {"add -1 file:///p.mp3", "add -1 file:///a.mp3", "add -1 file:///b.mp3"}},
    };
    for (const bool viaDrop : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (viaDrop ? " (drop)" : " (paste)"));
            server->clearReceived();
            notes.clear();
            auto* mime = new QMimeData;
            if (c.filenames)
                mime->setData(qx::kFilenamesMimeType, *c.filenames);
            if (c.uids)
                mime->setData(qx::kMetaUIDMimeType, *c.uids);
            if (c.data)
                mime->setData(qx::kMetaDataMimeType, *c.data);
            list->listView->clearSelection();
            if (viaDrop) {
                std::unique_ptr<QMimeData> owned(mime);
                ASSERT_TRUE(list->acceptDrop(owned.get(), -1, false));
            } else {
                QGuiApplication::clipboard()->setMimeData(mime);
                list->paste();
            }
            ASSERT_TRUE(list->waitForWorkers(kWait));
            settle();
            EXPECT_EQ(commands(), c.sent);
            EXPECT_EQ(notes.size(), c.sent.empty() ? 1 : 0) << notes.join(" | ").toStdString();
        }
    }
    qx::NotificationCenter::defaultCenter().removeObserver(token);
}

// Random bytes in every custom type reach the worker: whatever it sends is one command of the known forms.
TEST_F(TransferTest, RandomPasteboardsGiveOnlyWellFormedCommands)
{
    start(demoState());
    std::mt19937 rng(4242);
    const std::string queued = uid8At(7);
    const QByteArray pieces[] = {"[",
                                 "]",
                                 "{",
                                 "}",
                                 "\"",
                                 ",",
                                 ":",
                                 "\"ID\"",
                                 "\"URL\"",
                                 "\"Fingerprint\"",
                                 "\"2718281828\"",
                                 "\"\\n\"",
                                 "\"\\r\"",
                                 "\"\\u0000\"",
                                 "\"halt\"",
                                 "\"0\"",
                                 "\"7\"",
                                 QByteArray("\"") + queued.c_str() + "\"",
                                 "\"/tmp/f\"",
                                 "\"file:///z\""};
    for (int round = 0; round < 60; ++round) {
        QMimeData m;
        // Mostly lists of one length (a pasteboard of unequal lists is refused as a whole).
        const int rowCount = int(rng() % 5);
        for (const QString& t : {qx::kFilenamesMimeType, qx::kMetaUIDMimeType, qx::kMetaDataMimeType}) {
            QByteArray b = "[";
            const int n = rng() % 4 == 0 ? int(rng() % 5) : rowCount;
            for (int i = 0; i < n; ++i) {
                if (i)
                    b += ",";
                if (t == qx::kMetaDataMimeType) {
                    b += "{";
                    b += pieces[rng() % std::size(pieces)] + ":" + pieces[rng() % std::size(pieces)];
                    b += "}";
                } else {
                    b += pieces[rng() % std::size(pieces)];
                }
            }
            b += (rng() % 5 == 0) ? "" : "]";
            m.setData(t, b);
        }
        transfer(qx::readPasteboard(&m));
    }
    ASSERT_TRUE(list->waitForWorkers(60000));
    settle();
    for (const auto& l : server->received()) {
        if (l.line.rfind("add ", 0) == 0 || l.line.rfind("move ", 0) == 0) {
            EXPECT_TRUE(wellFormed(l.line)) << l.line;
        }
        EXPECT_NE(l.line, "halt");
    }
}

// Drops -----------------------------------------------------------------------------------------------------

TEST_F(TransferTest, DropsBetweenRowsFollowTheValidationTable)
{
    start(demoState());
    const int h = history();
    list->window->resize(700, 2000);
    list->window->show();
    QTableView* view = list->listView;
    QApplication::processEvents();
    auto mimeWithFile = [] {
        auto* m = new QMimeData;
        m->setUrls({QUrl::fromLocalFile("/tmp/dropped.wav")});
        return m;
    };
    // y inside a row: its top edge, its bottom edge.
    auto edge = [&](int r, bool top) {
        const QRect rect = view->visualRect(model()->index(r, 3));
        return QPoint(rect.center().x(), top ? rect.top() + 1 : rect.bottom() - 1);
    };
    // Each case is computed when it runs: the drops before it have made the queue longer.
    struct Case {
        const char* what;
        std::function<QPoint()> at;
        std::optional<int> before; // queue index of the item the drop goes before, -1 the end; none refused
    };
    auto below = [&] {
        const QRect last = view->visualRect(model()->index(model()->rowCount() - 1, 3));
        return QPoint(last.center().x(), last.bottom() + 20);
    };
    const std::vector<Case> cases = {
        {"between two history rows", [&] { return edge(1, true); }, std::nullopt},
        {"above the playing (started) first queue item", [&] { return edge(h, true); }, std::nullopt},
        {"above the fourth queue item", [&] { return edge(h + 3, true); }, 3},
        {"below the fourth queue item", [&] { return edge(h + 3, false); }, 4},
        {"below the last row", below, -1},
    };
    for (const Case& c0 : cases) {
        server->clearReceived();
        struct {
            const char* what;
            QPoint at;
            std::optional<std::string> location;
        } c{c0.what, c0.at(), std::nullopt};
        if (c0.before)
            c.location = *c0.before < 0 ? std::string("-1") : uid8At(*c0.before);
        std::unique_ptr<QMimeData> mime(mimeWithFile());
        // Qt sends moves and the drop to the widget that accepted the drag's entry.
        QDragEnterEvent enter(c.at, Qt::CopyAction | Qt::LinkAction, mime.get(), Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &enter);
        ASSERT_TRUE(enter.isAccepted()) << c.what;
        QDragMoveEvent move(c.at, Qt::CopyAction | Qt::LinkAction, mime.get(), Qt::LeftButton,
                            Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
        EXPECT_EQ(move.isAccepted(), c.location.has_value()) << c.what;
        QDropEvent drop(c.at, Qt::CopyAction | Qt::LinkAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &drop);
        ASSERT_TRUE(list->waitForWorkers(kWait));
        if (c.location) {
            ASSERT_TRUE(waitForCommands(1)) << c.what;
            EXPECT_EQ(commands().front(), "add " + *c.location + " file:///tmp/dropped.wav") << c.what;
        } else {
            settle();
            EXPECT_TRUE(commands().empty()) << c.what;
        }
        pollList();
    }
    // Onto a row: refused whatever the row.
    std::unique_ptr<QMimeData> mime(mimeWithFile());
    EXPECT_FALSE(model()->canDropMimeData(mime.get(), Qt::CopyAction, -1, -1, model()->index(h + 3, 0)));
    EXPECT_TRUE(model()->canDropMimeData(mime.get(), Qt::CopyAction, -1, -1, QModelIndex()));
}

TEST_F(TransferTest, DragWithinTheQueueMovesAndAPlayingItemIsCopied)
{
    start(demoState());
    const int h = history();
    const std::string playing = uid8At(0);
    const std::string moved = uid8At(5);
    const std::string before = uid8At(2);
    std::unique_ptr<QMimeData> drag(model()->mimeData({model()->index(h + 0, 0), model()->index(h + 5, 0)}));
    ASSERT_TRUE(model()->canDropMimeData(drag.get(), Qt::CopyAction, h + 2, 0, QModelIndex()));
    ASSERT_TRUE(model()->dropMimeData(drag.get(), Qt::CopyAction, h + 2, 0, QModelIndex()));
    ASSERT_TRUE(list->waitForWorkers(kWait));
    ASSERT_TRUE(waitForCommands(2));
    // The playing item's UID entry is "0": it is added again from the server's library.
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"add " + before + " item:///1", "move " + moved + " " + before}));
    (void)playing;
}

// Delete, cut, paste, get info
// -------------------------------------------------------------------------------

TEST_F(TransferTest, DeleteAndCutSkipThePlayingItemAndHistoryRows)
{
    start(demoState());
    const int h = history();
    const std::string a = uid8At(3), b = uid8At(6);
    select({1, h, h + 3, h + 6});
    EXPECT_TRUE(list->validateUserInterfaceItem("delete"));
    list->deleteAction();
    ASSERT_TRUE(waitForCommands(2));
    settle();
    EXPECT_EQ(commands(), (std::vector<std::string>{"delete " + a, "delete " + b}));

    // Cut copies every selected row, then deletes as Delete does.
    pollList();
    server->clearReceived();
    QGuiApplication::clipboard()->clear();
    const std::string c = uid8At(3);
    select({1, h, h + 3});
    list->cut();
    const qx::PasteboardRows r = clipboardAfterCopy();
    EXPECT_EQ(r.data->size(), 3);
    ASSERT_TRUE(waitForCommands(1));
    settle();
    EXPECT_EQ(commands(), (std::vector<std::string>{"delete " + c}));
}

// The session takes notices, as the program's does: the notice of each deletion comes back while Delete
// may still be on its way through the selection. Every command names an item of a selected row as the
// queue stood when Delete was chosen, never the item that moved up into a row after a deletion. Another
// reader of the mirror keeps its lock from each "delete" the session writes to the next (for a while at
// most), so that a Delete that went on looking rows up between its commands would meet the notices of
// its first deletions on its way through the long selection.
TEST_F(TransferTest, DeleteNamesTheSelectedItemsWhileItsOwnDeletionNoticesComeBack)
{
    qxfake::FakeState state = demoState();
    for (int i = 0; i < 200; ++i)
        state.queue.push_back(
            state.addItem(state.metaForAddress("file:///m/more" + std::to_string(i) + ".mp3")));
    start(std::move(state));
    const int h = history();
    std::vector<int> rows;
    std::vector<std::string> expected;
    {
        std::lock_guard m(image->getLock());
        for (int i = 1; i < queueLength; i += 2) {
            rows.push_back(h + i);
            const qxItemPtr item = image->itemByIndex(i);
            quint32 uid = 0;
            ASSERT_TRUE(item && image->uidForItem(item, &uid));
            if (!(item->getStatus() & qxStatus::Playing) && uid != 0)
                expected.push_back("delete " + qxfake::uid8(uid));
        }
    }
    ASSERT_GT(expected.size(), 50u);
    select(rows);

    std::mutex lock;
    std::condition_variable changed;
    int written = 0;
    bool done = false;
    auto& center = qx::NotificationCenter::defaultCenter();
    const int token =
        center.addObserver(nullptr, QStringLiteral("sessionCommandSent"), {}, [&](const qx::Notification& n) {
            if (!n.userInfo.value("Value").toString().startsWith("delete "))
                return;
            std::lock_guard g(lock);
            ++written;
            changed.notify_all();
        });
    std::thread reader([&] {
        std::unique_lock g(lock);
        while (!done) {
            {
                const int before = written;
                std::lock_guard m(image->getLock());
                changed.wait_for(g, 50ms, [&] { return done || written > before; });
            }
            g.unlock();
            std::this_thread::yield(); // Delete's turn
            g.lock();
        }
    });
    list->deleteAction();
    {
        std::lock_guard g(lock);
        done = true;
    }
    changed.notify_all();
    reader.join();
    settle(); // every command sent before is in by the reply to a later one
    center.removeObserver(token);
    EXPECT_EQ(commands({"delete "}), expected);
}

// Copy and Cut put their rows on the clipboard before they return: a Paste right after them, while the
// library look-ups of the copy are held, adds the rows just cut, never what the clipboard held before.
// Cut removes exactly the rows it copied.
TEST_F(TransferTest, CutThenPasteAtOnceAddsTheCutRowsWhileTheLookUpsAreHeld)
{
    start(demoState());
    const int h = history();
    auto* old = new QMimeData;
    old->setUrls({QUrl::fromLocalFile("/tmp/copied-before.wav")});
    QGuiApplication::clipboard()->setMimeData(old);
    struct Case {
        const char* what;
        bool cut;
    };
    for (const Case c : {Case{"cut", true}, Case{"copy", false}}) {
        SCOPED_TRACE(c.what);
        server->clearReceived();
        const std::string a = uid8At(3), b = uid8At(6);
        QString idA, idB;
        {
            std::lock_guard m(image->getLock());
            idA = image->itemByIndex(3)->getMetaData().value("ID");
            idB = image->itemByIndex(6)->getMetaData().value("ID");
        }
        ASSERT_GT(idA.toInt(), 0);
        ASSERT_GT(idB.toInt(), 0);
        {
            LibraryHold hold(settings);
            select({h + 3, h + 6});
            c.cut ? list->cut() : list->copy();
            const auto inFlight = qx::copyInFlightOf(QGuiApplication::clipboard()->mimeData());
            ASSERT_TRUE(inFlight);
            EXPECT_FALSE(inFlight->finished()); // the look-ups wait for the library
            // Another reader on the main thread meanwhile: the new rows, without looking anything up.
            const qx::PasteboardRows early = qx::readPasteboard(QGuiApplication::clipboard()->mimeData());
            ASSERT_TRUE(early.data);
            EXPECT_EQ(early.data->size(), 2);
            EXPECT_FALSE(early.filenames && early.filenames->contains("/tmp/copied-before.wav"));
            list->listView->clearSelection();
            list->paste();
        }
        ASSERT_TRUE(list->waitForWorkers(kWait));
        settle();
        EXPECT_EQ(commands({"add "}), (std::vector<std::string>{"add -1 item:///" + idA.toStdString(),
                                                                "add -1 item:///" + idB.toStdString()}));
        const std::vector<std::string> deleted =
            c.cut ? std::vector<std::string>{"delete " + a, "delete " + b} : std::vector<std::string>{};
        EXPECT_EQ(commands({"delete "}), deleted);
        // Once the look-ups are done, the clipboard holds the rows with their addresses.
        const qx::PasteboardRows r = qx::readPasteboard(QGuiApplication::clipboard()->mimeData());
        ASSERT_TRUE(r.filenames);
        EXPECT_EQ(r.filenames->size(), 2);
        EXPECT_FALSE(r.filenames->contains("/tmp/copied-before.wav"));
        pollList();
    }
}

TEST_F(TransferTest, PasteGoesBeforeTheQueueItemSelectedLastOrAtTheEnd)
{
    start(demoState());
    const int h = history();
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile("/tmp/pasted.wav")});
    QGuiApplication::clipboard()->setMimeData(mime);

    struct Case {
        std::vector<int> rows;
        std::optional<int> before; // queue index of the item the paste goes before; -1 the end
    };
    const std::vector<Case> cases = {
        {{}, -1},
        {{h + 2, h + 7}, 7},
        {{h + 7, h + 2}, 2},        // the row selected last, not the highest
        {{1, h + 7}, 7},            // a history row, then a queue row
        {{h + 7, 1}, std::nullopt}, // a queue row, then a history row: nothing at all
        {{0, 2}, std::nullopt},     // a history row last: nothing at all
    };
    for (const Case& c : cases) {
        server->clearReceived();
        select(c.rows);
        if (c.rows.empty())
            list->listView->clearSelection();
        const std::string location = !c.before ? "" : *c.before < 0 ? "-1" : uid8At(*c.before);
        list->paste();
        ASSERT_TRUE(list->waitForWorkers(kWait));
        settle();
        if (c.before)
            EXPECT_EQ(commands(), (std::vector<std::string>{"add " + location + " file:///tmp/pasted.wav"}));
        else
            EXPECT_TRUE(commands().empty());
        pollList();
    }
}

TEST_F(TransferTest, GetInfoSendsTheSelectedLibraryIDsToTheManager)
{
    start(demoState());
    const int h = history();
    qxtest::FakeManager manager;
    ASSERT_TRUE(manager.listening());
    const QByteArray& request = manager.request();
    list->managerOptions.socketPath = manager.path();
    list->managerOptions.program = "/nonexistent/QxManager";
    // A history row (library item 1), the stop marker (no ID), a queue item (library item 8).
    select({0, h + 9, h + 2});
    ASSERT_TRUE(list->validateUserInterfaceItem("getInfo"));
    list->getInfo();
    ASSERT_TRUE(waitFor([&] { return request.endsWith('\n'); }, kWait));
    ASSERT_TRUE(list->waitForWorkers(kWait));
    const QJsonObject payload = QJsonDocument::fromJson(request).object().value("openItem").toObject();
    EXPECT_EQ(payload.value("IDs").toVariant().toStringList(), (QStringList{"1", "8"}));
    EXPECT_EQ(payload.value("Fingerprint").toString(), kFixtureFingerprint);
    EXPECT_EQ(payload.value("Settings").toObject().value("db_name").toString(),
              settings.value("db_name").toString());
}

// The item edit sheet
// -----------------------------------------------------------------------------------------

TEST(EditSheet, FillsItsFieldsFromTheMetadata)
{
    EditListingController sheet;
    struct Case {
        QVariantMap meta;
        const char *dur, *segin, *segout;
        bool fade, noLog;
    };
    const Case cases[] = {
        {{{"Duration", "180.25"}, {"SegIn", "0.5"}, {"SegOut", "176"}, {"FadeOut", "0"}, {"NoLog", "0"}},
         "3:00.2",
         "0:00.5",
         "2:56.0",
         false,
         false},
        {{{"Duration", "200"}, {"SegOut", "10"}, {"FadeOut", "4.5"}, {"NoLog", "1"}},
         "3:20.0",
         "MM:SS",
         "0:04.5",
         true,
         true},
        {{}, "HH:MM:SS", "MM:SS", "MM:SS", false, false},
    };
    for (const Case& c : cases) {
        sheet.fill(c.meta);
        EXPECT_EQ(sheet.getDuration(), c.dur);
        EXPECT_EQ(sheet.getSegIn(), c.segin);
        EXPECT_EQ(sheet.getSegOut(), c.segout);
        EXPECT_EQ(sheet.getFadeState(), c.fade ? 1 : 0);
        EXPECT_EQ(sheet.getLogState(), c.noLog ? 1 : 0);
        EXPECT_EQ(sheet.getName(), c.meta.value("Name").toString());
    }
}

TEST(EditSheet, NineLinesForEveryFadeStateTimeAndFiller)
{
    struct Case {
        EditSheetValues v;
        QStringList values; // Duration, SegIn, SegOut, FadeOut, NoLog
    };
    const Case cases[] = {
        {{"3:00.2", "0:00.5", "2:56.0", "N", "A", "B", 0, 0}, {"180.2", "0.5", "176", "0.0", "0"}},
        {{"3:20.0", "MM:SS", "0:04.5", "N", "A", "B", 1, 1}, {"200", "0", "4.5", "4.5", "1"}},
        {{"-1:30", "-0:05", "HH:MM:SS", "N", "A", "B", 0, 0}, {"-90", "5", "0", "0.0", "0"}},
        {{"HH:MM:SS", "abc", "MM:SS", "N", "A", "B", 1, 0}, {"0", "0", "0", "0", "0"}},
    };
    for (const Case& c : cases) {
        const QStringList lines = editListingCommands(0x1a2b, c.v);
        ASSERT_EQ(lines.size(), 9);
        EXPECT_EQ(
            lines,
            (QStringList{"setmeta 00001a2b Duration " + c.values[0], "setmeta 00001a2b SegIn " + c.values[1],
                         "setmeta 00001a2b SegOut " + c.values[2], "setmeta 00001a2b FadeOut " + c.values[3],
                         "setmeta 00001a2b NoLog " + c.values[4], "setmeta 00001a2b Name N",
                         "setmeta 00001a2b Artist A", "setmeta 00001a2b Album B", "logmeta 00001a2b"}));
    }
    // Line breaks typed or pasted into the texts never make another command.
    const QStringList lines = editListingCommands(
        7, {"1:00", "0", "0", "Name\nhalt", "Art\r\nautooff", QString("Al") + QChar(0) + "bum", 0, 0});
    EXPECT_EQ(lines.mid(5, 3),
              (QStringList{"setmeta 00000007 Name Namehalt", "setmeta 00000007 Artist Artautooff",
                           "setmeta 00000007 Album Album"}));
    for (const QString& l : lines)
        EXPECT_TRUE(qx::isSingleLine(l));
}

TEST_F(TransferTest, DoubleClickOpensTheSheetAndOKSendsTheNineLines)
{
    start(demoState());
    const int h = history();
    EditListingController sheet;
    list->editPanel = &sheet;
    const std::string uid = uid8At(4);
    int opened = 0;
    // Scripted operator: the first opening types a name with a line break and presses OK; the next cancels.
    auto operate = [&] {
        QTimer::singleShot(0, [&] {
            if (!sheet.window->isVisible())
                return;
            ++opened;
            if (opened == 1) {
                sheet.nameField->setText("New\nname");
                sheet.okAction();
            } else {
                sheet.cancelAction();
            }
        });
    };
    operate();
    list->doubleClickAction(h + 4);
    ASSERT_TRUE(waitForCommands(9));
    settle();
    const std::vector<std::string> sent = commands();
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[0], "setmeta " + uid + " Duration 176");
    EXPECT_EQ(sent[5], "setmeta " + uid + " Name Newname");
    EXPECT_EQ(sent[8], "logmeta " + uid);

    // Cancel sends nothing; a history row or a row below the queue does not open the sheet.
    server->clearReceived();
    operate();
    list->doubleClickAction(h + 4);
    EXPECT_EQ(opened, 2);
    list->doubleClickAction(1);
    list->doubleClickAction(h + queueLength + 3);
    EXPECT_EQ(opened, 2);
    settle();
    EXPECT_TRUE(commands().empty());
}
