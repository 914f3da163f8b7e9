// The stash: drops of files and entries between rows, moves inside the stash that keep the note, Copy
// and Paste, delete by identity, library look-ups of browser entries, entries from another program's
// stash, rows of every kind leaving whole (into the queue and back into the stash), lists of unequal
// length refused, no server settings on the clipboard, Copy and drag that never wait on the library,
// cell texts, the save stubs, and random drops that must neither crash nor lose an entry.
#include "client/core/QxPasteboard.h"
#include "client/core/TimeFormatConverter.h"
#include "client/core/sshTunnel.h"
#include "client/queue/StashController.h"
#include "tests/client/queue/PlaylistTestSupport.h"
#include "tests/client/queue/QueueTestFixture.h"
#include "tests/support/NotificationRecorder.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMimeData>
#include <QTableView>
#include <condition_variable>
#include <mutex>
#include <random>

using namespace qxqueuetest;
using namespace qxplaylisttest;
using qxtest::waitFor;

namespace {

std::unique_ptr<QMimeData> filesMime(const QStringList& paths)
{
    auto mime = std::make_unique<QMimeData>();
    qx::PasteboardRows rows;
    rows.filenames = paths;
    qx::writePasteboard(mime.get(), rows);
    return mime;
}

std::unique_ptr<QMimeData> dataMime(const QList<QVariantMap>& data)
{
    auto mime = std::make_unique<QMimeData>();
    qx::PasteboardRows rows;
    rows.data = data;
    qx::writePasteboard(mime.get(), rows);
    return mime;
}

QStringList names(const QList<QVariantMap>& entries)
{
    QStringList out;
    for (const QVariantMap& e : entries)
        out << e.value("Name").toString();
    return out;
}

bool anyFormatHolds(const QMimeData* mime, const QByteArray& text)
{
    for (const QString& f : mime->formats())
        if (mime->data(f).contains(text))
            return true;
    return false;
}

// A library that answers only when the test lets it: every connection made with a tunnel controller
// waits here first. Should the code under test wait for it, the gate opens by itself after a generous
// time and says so.
struct LibraryGate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = true;
    bool waitedOut = false;

    void close()
    {
        std::lock_guard g(lock);
        open = false;
        waitedOut = false;
    }
    void release()
    {
        std::lock_guard g(lock);
        open = true;
        changed.notify_all();
    }
    bool heldThroughout()
    {
        std::lock_guard g(lock);
        return !waitedOut;
    }
    static std::optional<QVariantMap> validate(sshTunnelController*, const QVariantMap& settings)
    {
        LibraryGate& gate = instance();
        std::unique_lock g(gate.lock);
        if (!gate.changed.wait_for(g, std::chrono::milliseconds(kWait), [&] { return gate.open; })) {
            gate.waitedOut = true;
            gate.open = true;
        }
        return settings;
    }
    static LibraryGate& instance()
    {
        static LibraryGate gate;
        return gate;
    }
};

} // namespace

class Stash : public QueueFixture {
protected:
    void beforeConnect() override { makeStash(); }
    void beforeStop() override
    {
        stash.reset();
        panel.reset();
    }
    void makeStash()
    {
        panel = std::make_unique<LibSavePLController>();
        panel->image = image.get();
        panel->session = session.get();
        stash = std::make_unique<StashController>();
        stash->image = image.get();
        stash->session = session.get();
        stash->libSavePanel = panel.get();
        stash->prompter = &prompter;
        stash->awakeFromNib();
        stashTester = std::make_unique<QAbstractItemModelTester>(
            stash->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    void selectStash(const std::vector<int>& rows)
    {
        QItemSelection s;
        for (int r : rows)
            s.select(stash->model()->index(r, 0), stash->model()->index(r, 2));
        stash->listView->selectionModel()->select(s, QItemSelectionModel::ClearAndSelect);
    }
    // A drag of these rows dropped back into the stash before `row`.
    void dragWithin(const std::vector<int>& rows, int row)
    {
        QModelIndexList indexes;
        for (int r : rows)
            indexes << stash->model()->index(r, 1);
        std::unique_ptr<QMimeData> mime(stash->model()->mimeData(indexes));
        ASSERT_TRUE(stash->model()->canDropMimeData(mime.get(), Qt::CopyAction, row, 0, {}));
        ASSERT_TRUE(stash->model()->dropMimeData(mime.get(), Qt::CopyAction, row, 0, {}));
    }
    void dropFiles(const QStringList& paths, int row)
    {
        ASSERT_TRUE(stash->acceptDrop(filesMime(paths).get(), row, false));
    }

    // The rows of the clipboard once the stash's copy has put them with the library's addresses.
    qx::PasteboardRows clipboardWhen(const std::function<bool(const qx::PasteboardRows&)>& done)
    {
        EXPECT_TRUE(stash->waitForWorkers(kWait));
        EXPECT_TRUE(waitFor(
            [&] { return done(qx::readPasteboard(QGuiApplication::clipboard()->mimeData())); }, kWait));
        return qx::readPasteboard(QGuiApplication::clipboard()->mimeData());
    }
    // The stash's session gets a tunnel controller whose library connections wait at the gate.
    void gateTheLibrary()
    {
        tunnel = std::make_unique<sshTunnelController>();
        QxLibrary::setTunnelValidator(&LibraryGate::validate);
        session->setTunnelController(tunnel.get());
    }

    std::unique_ptr<sshTunnelController> tunnel; // outlives the session's library users
    std::unique_ptr<LibSavePLController> panel;
    std::unique_ptr<StashController> stash;
    std::unique_ptr<QAbstractItemModelTester> stashTester;
    ScriptedPrompter prompter;
};

TEST_F(Stash, FileDropsLandBetweenRowsInTheirOrder)
{
    start(demoState());
    dropFiles({"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"}, -1);
    EXPECT_EQ(names(stash->entries()), (QStringList{"a.mp3", "b.mp3", "c.mp3"}));
    EXPECT_EQ(stash->entries()[0].value("URL"), "file:///m/a.mp3");
    dropFiles({"/m/x y.wav", "", "/m/z.wav"}, 1);
    EXPECT_EQ(names(stash->entries()), (QStringList{"a.mp3", "x y.wav", "z.wav", "b.mp3", "c.mp3"}));
    EXPECT_EQ(stash->entries()[1].value("URL"), "file:///m/x%20y.wav");
    // A drop onto a row is refused.
    const auto mime = filesMime({"/m/q.mp3"});
    EXPECT_FALSE(
        stash->model()->canDropMimeData(mime.get(), Qt::CopyAction, -1, 0, stash->model()->index(0, 0)));
    EXPECT_FALSE(stash->acceptDrop(mime.get(), 0, true));
    EXPECT_EQ(stash->entries().size(), 5);
}

TEST_F(Stash, MovesInsideTheStashKeepTheNote)
{
    start(demoState());
    dropFiles({"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"}, -1);
    ASSERT_TRUE(stash->model()->setData(stash->model()->index(0, 2), "intro over the bed", Qt::EditRole));
    EXPECT_TRUE(stash->model()->flags(stash->model()->index(0, 2)) & Qt::ItemIsEditable);
    EXPECT_FALSE(stash->model()->flags(stash->model()->index(0, 1)) & Qt::ItemIsEditable);

    dragWithin({0}, 3);
    EXPECT_EQ(names(stash->entries()), (QStringList{"b.mp3", "c.mp3", "a.mp3"}));
    EXPECT_EQ(stash->objectValue("Comment", 2), "intro over the bed");
    dragWithin({2}, 0);
    EXPECT_EQ(names(stash->entries()), (QStringList{"a.mp3", "b.mp3", "c.mp3"}));
    EXPECT_EQ(stash->objectValue("Comment", 0), "intro over the bed");
    dragWithin({0, 2}, 2);
    EXPECT_EQ(names(stash->entries()), (QStringList{"b.mp3", "a.mp3", "c.mp3"}));
    // Qt's own removal of source rows never happens.
    EXPECT_FALSE(stash->model()->supportedDragActions() & Qt::MoveAction);
    EXPECT_FALSE(stash->model()->removeRows(0, 1, {}));
    EXPECT_EQ(stash->entries().size(), 3);
}

TEST_F(Stash, CopyAndPasteDuplicateAndDeleteGoesByIdentity)
{
    start(demoState());
    dropFiles({"/m/a.mp3", "/m/b.mp3"}, -1);
    selectStash({0});
    EXPECT_TRUE(stash->validateUserInterfaceItem("copy:"));
    stash->copy();
    const qx::PasteboardRows copied = qx::readPasteboard(QGuiApplication::clipboard()->mimeData());
    ASSERT_TRUE(copied.data);
    ASSERT_EQ(copied.data->size(), 1);
    EXPECT_FALSE(copied.data->at(0).contains("Instance"));
    EXPECT_EQ(copied.filenames, QStringList{"/m/a.mp3"});
    EXPECT_EQ(copied.text, "file:///m/a.mp3\n");

    selectStash({});
    stash->paste(); // nothing selected: at the end
    selectStash({1});
    stash->paste(); // before the last selected row
    EXPECT_EQ(names(stash->entries()), (QStringList{"a.mp3", "a.mp3", "b.mp3", "a.mp3"}));
    const QList<quint64> ids = stash->identities();
    EXPECT_EQ(QSet<quint64>(ids.begin(), ids.end()).size(), 4);

    // Equal contents, different entries: only the selected one goes.
    selectStash({1, 3});
    stash->deleteAction();
    EXPECT_EQ(stash->identities(), (QList<quint64>{ids[0], ids[2]}));
    selectStash({0});
    stash->cut();
    EXPECT_EQ(stash->identities(), QList<quint64>{ids[2]});
    EXPECT_EQ(qx::readPasteboard(QGuiApplication::clipboard()->mimeData()).filenames,
              QStringList{"/m/a.mp3"});
}

TEST_F(Stash, BrowserEntriesWithoutNameAreLookedUpAndForeignInstancesInsert)
{
    start(demoState());
    dropFiles({"/m/a.mp3"}, -1);
    const QString foreign = QString::number((quint64(0x7fffffffu) << 32) | 1u);
    const auto mime = dataMime({
        row({{"ID", "2"}, {"URL", "item:///2"}, {"Fingerprint", kFixtureFingerprint}}),
        row({{"ID", "3"}, {"Name", "As It Came"}, {"URL", "item:///3"}}),
        row({{"Name", "Elsewhere"}, {"URL", "file:///m/e.mp3"}, {"Instance", foreign.toUtf8().constData()}}),
        row({{"Name", "Zero"}, {"Instance", "0"}}),
    });
    ASSERT_TRUE(stash->acceptDrop(mime.get(), 0, false));
    const QList<QVariantMap> e = stash->entries();
    ASSERT_EQ(names(e), (QStringList{"Paper Boats", "As It Came", "Elsewhere", "Zero", "a.mp3"}));
    EXPECT_EQ(e[0].value("Artist"), "The Quiet Hours");
    EXPECT_EQ(e[0].value("Fingerprint"), kFixtureFingerprint);
    EXPECT_EQ(e[0].value("ID"), "2");
    EXPECT_EQ(e[1], row({{"ID", "3"}, {"Name", "As It Came"}, {"URL", "item:///3"}}));
    EXPECT_EQ(e[2].value("Instance"), foreign);

    // The identities belong to this process: its drags move, another's insert.
    const quint64 mine = stash->identities()[4];
    EXPECT_NE(mine >> 32, 0u);
    EXPECT_NE(mine >> 32, quint64(0x7fffffffu));
}

// Rows of every kind, with and without an address, as the browser, the queue and the file system hand
// them in.
struct KindRow {
    const char* kind;
    QVariantMap in;      // as dropped into the stash
    const char* name;    // the stash entry's name
    QString filename;    // its filenames entry on the way out
    std::string command; // what a paste into the queue sends for it ("" nothing)
};

const std::vector<KindRow>& kindRows()
{
    static const std::vector<KindRow> rows{
        {"file", row({{"Name", "a b.mp3"}, {"URL", "file:///m/a%20b.mp3"}}), "a b.mp3", "/m/a b.mp3",
         "add -1 file:///m/a%20b.mp3"},
        {"library playlist", row({{"ID", "9"}, {"URL", "item:///9"}, {"Fingerprint", kFixtureFingerprint}}),
         "Morning Mix", "", "add -1 item:///9"},
        {"library item", row({{"ID", "1"}, {"URL", "item:///1"}, {"Fingerprint", kFixtureFingerprint}}),
         "Lantern Light", "/srv/media/Music/Quiet/Lantern Light.mp3", "add -1 item:///1"},
        {"task", row({{"ID", "10"}, {"URL", "item:///10"}, {"Fingerprint", kFixtureFingerprint}}),
         "Hourly Log Rotate", "", "add -1 item:///10"},
        {"input", row({{"Name", "Studio Mic"}, {"URL", "input:///Studio Mic"}}), "Studio Mic",
         "input:///Studio Mic", "add -1 input:///Studio Mic"},
        {"no address", row({{"Name", "Station note"}}), "Station note", "", ""},
        {"library item after the rest",
         row({{"ID", "2"}, {"URL", "item:///2"}, {"Fingerprint", kFixtureFingerprint}}), "Paper Boats",
         "/srv/media/Music/Quiet/Paper Boats.mp3", "add -1 item:///2"},
    };
    return rows;
}

TEST_F(Stash, RowsOfEveryKindLeaveWholeByCopyAndDrag)
{
    start(demoState());
    QList<QVariantMap> in;
    QStringList expectedNames, expectedFiles;
    std::vector<std::string> expectedCommands;
    std::vector<int> all;
    for (const KindRow& k : kindRows()) {
        in.append(k.in);
        expectedNames.append(k.name);
        expectedFiles.append(k.filename);
        if (!k.command.empty())
            expectedCommands.push_back(k.command);
        all.push_back(int(all.size()));
    }
    ASSERT_TRUE(stash->acceptDrop(dataMime(in).get(), -1, false));
    ASSERT_EQ(names(stash->entries()), expectedNames);

    // Copy: one filenames entry per row, "" where there is no address.
    selectStash(all);
    stash->copy();
    const qx::PasteboardRows copied = clipboardWhen([&](const qx::PasteboardRows& r) {
        return r.filenames && r.filenames->value(2) == expectedFiles[2];
    });
    ASSERT_TRUE(copied.data && copied.filenames);
    EXPECT_FALSE(copied.hasUnequalLists());
    EXPECT_EQ(names(*copied.data), expectedNames);
    for (size_t i = 0; i < kindRows().size(); ++i)
        EXPECT_EQ(copied.filenameAt(qsizetype(i)), expectedFiles[qsizetype(i)]) << kindRows()[i].kind;

    // Pasted into the queue: every row that has something to add, the last one too.
    list->paste();
    ASSERT_TRUE(list->waitForWorkers(kWait));
    EXPECT_EQ(commands({"add "}), expectedCommands);

    // Pasted back into the stash, at the end: every row.
    selectStash({});
    stash->paste();
    EXPECT_EQ(names(stash->entries()), expectedNames + expectedNames);

    // Dragged within the stash: every dragged row moves, and the drag's filenames match its rows.
    const QList<quint64> before = stash->identities();
    QModelIndexList indexes;
    for (int r : all)
        indexes << stash->model()->index(r, 1);
    std::unique_ptr<QMimeData> drag(stash->model()->mimeData(indexes));
    ASSERT_TRUE(stash->acceptDrop(drag.get(), -1, false));
    EXPECT_EQ(names(stash->entries()), expectedNames + expectedNames);
    const qsizetype n = qsizetype(all.size());
    // Moved, not copied: the dragged entries are gone from the front and stand at the end.
    EXPECT_EQ(stash->identities().first(n), before.mid(n));
    for (const quint64 id : stash->identities().mid(n))
        EXPECT_FALSE(before.first(n).contains(id));
    const qx::PasteboardRows dragged = qx::readPasteboard(drag.get());
    EXPECT_FALSE(dragged.hasUnequalLists());
    EXPECT_EQ(dragged.filenames, expectedFiles);
}

TEST_F(Stash, ListsOfUnequalLengthAreRefusedWithAConsoleLine)
{
    start(demoState());
    dropFiles({"/m/a.mp3"}, -1);
    std::mutex linesLock;
    QStringList lines;
    const int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, "sessionResponseRecd", {}, [&](const qx::Notification& n) {
            std::lock_guard g(linesLock);
            if (n.value().toString().startsWith("Stash: "))
                lines << n.value().toString();
        });
    // As the stash wrote them before: no filenames entry for the row without address.
    auto mime = std::make_unique<QMimeData>();
    mime->setData(qx::kFilenamesMimeType, R"(["/m/b.mp3","/m/c.mp3"])");
    mime->setData(qx::kMetaDataMimeType,
                  R"([{"Name":"Morning Mix","ID":"9"},{"Name":"b.mp3","URL":"file:///m/b.mp3"},)"
                  R"({"Name":"c.mp3","URL":"file:///m/c.mp3"}])");
    EXPECT_FALSE(stash->acceptDrop(mime.get(), 0, false));
    QGuiApplication::clipboard()->setMimeData(mime.release());
    stash->paste();
    qx::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(names(stash->entries()), QStringList{"a.mp3"});
    std::lock_guard g(linesLock);
    EXPECT_EQ(lines.size(), 2) << "one line for the drop, one for the paste";
}

TEST_F(Stash, CopyAndDragPutNoServerSettingsWhereOtherProgramsReadThem)
{
    qxfake::FakeState s = demoState();
    s.setSetting("db_user", "marker-db-user");
    s.setSetting("iax_user", "marker-iax-user");
    s.setSetting("iax_control", "4711-marker");
    start(std::move(s));
    ASSERT_TRUE(stash->acceptDrop(dataMime({kindRows()[2].in, kindRows()[0].in}).get(), -1, false));
    selectStash({0, 1});
    stash->copy();
    clipboardWhen(
        [](const qx::PasteboardRows& r) { return r.filenames && r.filenames->value(0).startsWith('/'); });
    std::unique_ptr<QMimeData> drag(stash->model()->mimeData({stash->model()->index(0, 1)}));
    for (const QMimeData* mime :
         {QGuiApplication::clipboard()->mimeData(), static_cast<const QMimeData*>(drag.get())}) {
        EXPECT_FALSE(mime->hasFormat(qx::kSettingsMimeType));
        for (const QByteArray& marker : {QByteArray("marker"), QByteArray("4711"), QByteArray(kSecret),
                                         QByteArray("db_type"), QByteArray("library.db")})
            EXPECT_FALSE(anyFormatHolds(mime, marker)) << marker.constData();
    }
    // What a drop into the queue needs comes with the rows themselves.
    ASSERT_TRUE(list->acceptDrop(drag.get(), -1, false));
    ASSERT_TRUE(list->waitForWorkers(kWait));
    EXPECT_EQ(commands({"add "}), std::vector<std::string>{"add -1 item:///1"});
}

TEST_F(Stash, CopyAndDragNeverWaitOnTheLibraryAndTheRowsStillArriveWhole)
{
    start(demoState());
    ASSERT_TRUE(stash->acceptDrop(
        dataMime({kindRows()[2].in, kindRows()[1].in, kindRows()[0].in, kindRows()[6].in}).get(), -1, false));
    const QStringList expectedNames{"Lantern Light", "Morning Mix", "a b.mp3", "Paper Boats"};
    ASSERT_EQ(names(stash->entries()), expectedNames);
    gateTheLibrary();
    LibraryGate& gate = LibraryGate::instance();
    gate.close();

    selectStash({0, 1, 2, 3});
    stash->copy();
    std::unique_ptr<QMimeData> drag(
        stash->model()->mimeData({stash->model()->index(0, 1), stash->model()->index(3, 1)}));
    // Paste at once: the copied rows, while their library addresses are still being looked up.
    selectStash({});
    stash->paste();
    EXPECT_TRUE(stash->acceptDrop(drag.get(), 0, false));
    EXPECT_TRUE(gate.heldThroughout()) << "the stash waited on the library";
    EXPECT_EQ(names(stash->entries()),
              (QStringList{"Lantern Light", "Paper Boats", "Morning Mix", "a b.mp3", "Lantern Light",
                           "Morning Mix", "a b.mp3", "Paper Boats"}));
    gate.release();

    const qx::PasteboardRows copied = clipboardWhen(
        [](const qx::PasteboardRows& r) { return r.filenames && r.filenames->value(0).startsWith('/'); });
    ASSERT_TRUE(copied.data);
    EXPECT_EQ(names(*copied.data), expectedNames);
    EXPECT_EQ(copied.filenames, (QStringList{"/srv/media/Music/Quiet/Lantern Light.mp3", "", "/m/a b.mp3",
                                             "/srv/media/Music/Quiet/Paper Boats.mp3"}));
    list->paste();
    ASSERT_TRUE(list->waitForWorkers(kWait));
    EXPECT_EQ(commands({"add "}),
              (std::vector<std::string>{"add -1 item:///1", "add -1 item:///9", "add -1 file:///m/a%20b.mp3",
                                        "add -1 item:///2"}));
}

// A copy of entries that no library look-up concerns finishes at once: the queue's Paste still adds every
// one of them (their filenames list is as long as their data rows).
TEST_F(Stash, CopyOfFilesAndInputsPastesIntoTheQueue)
{
    start(demoState());
    ASSERT_TRUE(
        stash->acceptDrop(dataMime({kindRows()[0].in, kindRows()[4].in, kindRows()[5].in}).get(), -1, false));
    selectStash({0, 1, 2});
    stash->copy();
    list->listView->clearSelection();
    list->paste();
    ASSERT_TRUE(list->waitForWorkers(kWait));
    EXPECT_EQ(commands({"add "}),
              (std::vector<std::string>{"add -1 file:///m/a%20b.mp3", "add -1 input:///Studio Mic"}));
    // They stand at the end of the server's queue.
    const std::vector<std::string> queued = server->withState([](qxfake::FakeState& s) {
        std::vector<std::string> urls;
        for (const uint32_t uid : s.queue) {
            const qxfake::Meta& meta = s.items.at(uid).meta;
            urls.push_back(meta.count("URL") ? meta.at("URL") : std::string());
        }
        return urls;
    });
    ASSERT_GE(queued.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(queued.end() - 2, queued.end()),
              (std::vector<std::string>{"file:///m/a%20b.mp3", "input:///Studio Mic"}));
}

// A copy whose look-up worker is stopped (as when the program quits) finishes with its entries' own
// addresses: a Paste neither waits for it in vain nor refuses it.
TEST_F(Stash, CopyWhoseLookUpWorkerIsStoppedStillPastesIntoTheQueue)
{
    start(demoState());
    ASSERT_TRUE(
        stash->acceptDrop(dataMime({kindRows()[2].in, kindRows()[0].in, kindRows()[4].in}).get(), -1, false));
    stash->stopWorkers();
    selectStash({0, 1, 2});
    stash->copy();
    list->listView->clearSelection();
    list->paste();
    ASSERT_TRUE(list->waitForWorkers(kWait)) << "the paste waits for a copy that never finishes";
    EXPECT_EQ(commands({"add "}), (std::vector<std::string>{"add -1 item:///1", "add -1 file:///m/a%20b.mp3",
                                                            "add -1 input:///Studio Mic"}));
    const qx::PasteboardRows onBoard = qx::readPasteboard(QGuiApplication::clipboard()->mimeData());
    // Each entry's own address: the library entry holds its file's since it was dropped in.
    EXPECT_EQ(onBoard.filenames,
              (QStringList{"/srv/media/Music/Quiet/Lantern Light.mp3", "/m/a b.mp3", "input:///Studio Mic"}));
}

// Get Info in the queue and in the stash with no library manager to be found (none listens, none beside
// the program, none on the PATH): the console says that nothing was opened, and why.
TEST_F(Stash, GetInfoWithoutALibraryManagerSaysSo)
{
    start(demoState());
    ASSERT_TRUE(stash->acceptDrop(dataMime({kindRows()[2].in}).get(), -1, false));
    ASSERT_FALSE(QFileInfo::exists(QCoreApplication::applicationDirPath() + "/QxManager"));
    QTemporaryDir emptyPath;
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", emptyPath.path().toUtf8());
    struct Window {
        const char* name;
        QxManagerConn::Options& options;
        std::function<void()> getInfo;
        std::function<bool()> waitIdle;
    };
    const Window windows[] = {
        {"queue", list->managerOptions,
         [&] {
             select({history()}); // the first queue row, a library item
             list->getInfo();
         },
         [&] { return list->waitForWorkers(kWait); }},
        {"stash", stash->managerOptions,
         [&] {
             selectStash({0});
             stash->getInfo();
         },
         [&] { return stash->waitForWorkers(kWait); }},
    };
    for (const Window& w : windows) {
        w.options.socketPath = dir.filePath("QxManagerConnection"); // nobody listens
        w.options.program.clear();
        qxtest::NotificationRecorder console("sessionResponseRecd", qx::objectVariant(session.get()));
        w.getInfo();
        EXPECT_TRUE(w.waitIdle()) << w.name;
        EXPECT_EQ(console.text(), "Get Info: the library manager QxManager is not running and was not found "
                                  "beside QxStudio or on the PATH; nothing was opened.\n")
            << w.name;
    }
    qputenv("PATH", oldPath);
}

TEST_F(Stash, CellTextsFollowTheKeysPresent)
{
    start(demoState());
    const auto mime = dataMime({
        row({{"Name", "Only Name"}, {"Duration", "125.5"}}),
        row({{"Name", "Full"}, {"Artist", "Who"}, {"Album", "Where"}, {"Duration", "61"}}),
        row({{"Album", "Alone"}}),
        row({}),
    });
    ASSERT_TRUE(stash->acceptDrop(mime.get(), -1, false));
    auto time = [](float s) {
        TimeFormatConverter c;
        c.setSeconds(s);
        return c.getTimeString(true);
    };
    EXPECT_EQ(time(125.5f), "2:05.5");
    EXPECT_EQ(stash->objectValue("Value", 0), "Only Name\n" + time(125.5f));
    EXPECT_EQ(stash->objectValue("Value", 1), "Full\nWho\nWhere\n" + time(61));
    EXPECT_EQ(stash->objectValue("Value", 2), "Alone\n");
    EXPECT_EQ(stash->objectValue("Value", 3), "");
    EXPECT_EQ(stash->objectValue("Property", 3), "Name\nArtist\nAlbum\nDuration");
    EXPECT_EQ(stash->objectValue("Comment", 1), "");
    EXPECT_EQ(stash->objectValue("Value", 4), "");
    EXPECT_EQ(stash->toolTip("Value", 1), stash->objectValue("Value", 1));
    EXPECT_EQ(stash->toolTip("Property", 1), "");
    stash->setObjectValue("note", "Comment", 1);
    EXPECT_EQ(stash->toolTip("Comment", 1), "note");
    EXPECT_NEAR(stash->willDisplayCell(0).back.valueF(), 0.9, 0.005);
    EXPECT_NEAR(stash->willDisplayCell(1).back.valueF(), 0.83, 0.005);
}

TEST_F(Stash, SaveActionsAreDisabledAndSaveInLibraryEndsInTheAlert)
{
    start(demoState());
    dropFiles({"/m/a.mp3"}, -1);
    selectStash({0});
    for (const char* a : {"save", "saveInLibrary", "saveWithFolder", "saveAsFile", "expandPlaylist"})
        EXPECT_FALSE(stash->validateUserInterfaceItem(a)) << a;
    for (const char* a : {"copy", "cut", "delete", "paste", "clear"})
        EXPECT_TRUE(stash->validateUserInterfaceItem(a)) << a;
    EXPECT_FALSE(stash->validateUserInterfaceItem("getInfo"));

    QxLibrary lib(settings, nullptr);
    const auto before = lib.getQueryResults("SELECT COUNT(*) AS n FROM [prefix]toc");
    whenDialogShows(*panel, saveAs("From The Stash"));
    stash->saveInLibrary();
    EXPECT_EQ(prompter.messages(), std::vector<QString>{"Error saving the queue!"});
    EXPECT_EQ(lib.getQueryResults("SELECT COUNT(*) AS n FROM [prefix]toc"), before);
}

TEST_F(Stash, RandomDropsNeitherCrashNorLoseEntries)
{
    start(demoState());
    std::mt19937 rng(20261216);
    dropFiles({"/m/0.mp3", "/m/1.mp3", "/m/2.mp3"}, -1);
    for (int round = 0; round < 300; ++round) {
        const QList<quint64> before = stash->identities();
        const int n = int(rng() % 5);
        QList<QVariantMap> data;
        int moves = 0, inserted = 0;
        QSet<quint64> movedIds;
        for (int i = 0; i < n; ++i) {
            QVariantMap d;
            d.insert("Name", QString("r%1-%2").arg(round).arg(i));
            switch (rng() % 5) {
            case 0: // one of ours, dragged
                if (!before.isEmpty()) {
                    const quint64 id = before[int(rng() % before.size())];
                    d.insert("Instance", QString::number(id));
                    if (!movedIds.contains(id)) {
                        movedIds.insert(id);
                        ++moves;
                    }
                }
                break;
            case 1:
                d.insert("Instance", QString::number(quint64(rng()) << 32 | rng()));
                break;
            case 2:
                d.insert("Instance",
                         QStringList{"", "-1", "abc", "18446744073709551616", "0"}[int(rng() % 5)]);
                break;
            default:
                break;
            }
            data.append(d);
            ++inserted;
        }
        const int rows = int(before.size());
        const int row = int(rng() % (rows + 3)) - 1;
        const auto mime = dataMime(data);
        ASSERT_TRUE(stash->acceptDrop(mime.get(), row, false));
        ASSERT_EQ(stash->identities().size(), before.size() + inserted - moves) << "round " << round;
        for (const quint64 id : before) {
            if (!movedIds.contains(id)) {
                ASSERT_TRUE(stash->identities().contains(id)) << "round " << round;
            }
        }
        if (stash->identities().size() > 40) {
            selectStash({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
            stash->deleteAction();
        }
    }
    // Malformed content of every type reads as nothing.
    QMimeData bad;
    bad.setData(qx::kMetaDataMimeType, "[{\"Name\": 3}, 7, \"x\", null");
    bad.setData(qx::kFilenamesMimeType, "{\"not\": \"a list\"}");
    const int count = int(stash->identities().size());
    stash->acceptDrop(&bad, 0, false);
    EXPECT_GE(stash->identities().size(), count);
}

TEST_F(Stash, FramePreferencesAndVisibility)
{
    qx::Preferences::setValue("StashViewX", 40);
    qx::Preferences::setValue("StashViewY", 50);
    qx::Preferences::setValue("StashViewWidth", 333);
    qx::Preferences::setValue("StashViewHeight", 444);
    qx::Preferences::setValue("StashViewVisible", true);
    start(demoState());
    EXPECT_EQ(stash->window->geometry().size(), QSize(333, 444));
    EXPECT_TRUE(stash->window->isVisible());
    const int line = QFontMetrics(stash->listView->font()).height();
    EXPECT_EQ(stash->listView->verticalHeader()->defaultSectionSize(), (line + 3) * 4);
}
