// The script window: items with a script listed by target time, the selection followed by mouse and keys,
// and the Log button: the play log written (an update of the item's log row, or a new row with every text
// as given) on each of the three databases, then the item deleted and "logsync" sent; nothing sent when
// the log could not be written.
#include "client/queue/ScriptController.h"
#include "tests/client/queue/QueueTestFixture.h"
#include "tests/support/LiveHeap.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <ctime>

using namespace qxqueuetest;
using qxtest::waitFor;

class ScriptTest : public QueueFixture {
protected:
    void beforeConnect() override
    {
        script = std::make_unique<ScriptController>();
        script->session = session.get();
        script->image = image.get();
        script->awakeFromNib();
        scriptTester = std::make_unique<QAbstractItemModelTester>(
            script->scriptList->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    void beforeStop() override
    {
        scriptTester.reset();
        script.reset();
    }

    // The demo queue, scripts only where a test puts them.
    qxfake::FakeState plainState() const
    {
        qxfake::FakeState s = demoState();
        for (uint32_t uid : s.queue)
            s.item(uid)->meta.erase("Script");
        return s;
    }
    // Sets metadata on the fake and lets the mirror and the window take it.
    void setMeta(uint32_t uid, const std::string& key, const std::string& value)
    {
        server->withState([&](qxfake::FakeState& st) { st.setMeta(uid, key, value); });
        image->checkMetaData(uid);
        settle();
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const scriptEntry& e : script->entries())
            out.push_back(e.getName().toStdString());
        return out;
    }
    void click(int row)
    {
        script->scriptList->selectionModel()->select(script->scriptList->model()->index(row, 0),
                                                     QItemSelectionModel::ClearAndSelect |
                                                         QItemSelectionModel::Rows);
        script->scriptList->setCurrentIndex(script->scriptList->model()->index(row, 0));
    }
    std::optional<QxRow> logRow(const QString& where)
    {
        QxLibrary lib(settings, nullptr);
        auto rows = lib.getQueryResults(
            QStringLiteral(
                "SELECT ID, Added, Time, Item, Name, Artist, ArtistID, Album, AlbumID, Comment, Owner, "
                "Source FROM [prefix]logs WHERE ") +
            where);
        if (!rows || rows->isEmpty())
            return std::nullopt;
        return rows->first();
    }

    std::unique_ptr<ScriptController> script;
    std::unique_ptr<QAbstractItemModelTester> scriptTester;
};

TEST_F(ScriptTest, ScriptsListByTargetTimeWhateverOrderTheyArrive)
{
    start(plainState());
    const uint32_t a = uidAt(3), b = uidAt(5), c = uidAt(7);
    const std::time_t nine = 1'800'000'000, ten = nine + 3600;
    setMeta(c, "Script", "Untimed");
    setMeta(a, "TargetTime", std::to_string(ten));
    setMeta(a, "Script", "At%20ten");
    setMeta(b, "TargetTime", std::to_string(nine));
    setMeta(b, "Script", "At%20nine");
    std::vector<std::string> want;
    {
        std::lock_guard m(image->getLock());
        for (uint32_t u : {b, a, c})
            want.push_back(image->itemByUID(u)->getMetaData().value("Name").toStdString());
    }
    EXPECT_EQ(names(), want);
    // The row text: the calendar line of the target, then the name; an untimed row a bare line end.
    char buffer[64];
    EXPECT_EQ(script->objectValue(0).toStdString(), std::string(ctime_r(&nine, buffer)) + want[0]);
    EXPECT_EQ(script->objectValue(2).toStdString(), "\n" + want[2]);

    // A selected entry keeps its selection through a re-sort; an emptied script leaves the list, its text
    // staying in the view with the button off.
    click(1);
    EXPECT_EQ(script->scriptView->toPlainText(), "At ten");
    EXPECT_TRUE(script->logButton->isEnabled());
    setMeta(a, "TargetTime", std::to_string(nine - 60));
    EXPECT_EQ(names()[0], want[1]);
    EXPECT_EQ(script->scriptList->selectionModel()->selectedRows().value(0).row(), 0);
    setMeta(a, "Script", "");
    EXPECT_EQ(names().size(), 2u);
    EXPECT_FALSE(script->logButton->isEnabled());
    EXPECT_EQ(script->scriptView->toPlainText(), "At ten");
}

// A presenter reading script after script all day: each selection replaces the text, and the view keeps
// no history of the scripts it showed.
TEST_F(ScriptTest, ReadingScriptAfterScriptKeepsNoHistory)
{
    start(plainState());
    const uint32_t a = uidAt(3), b = uidAt(5);
    // Two long scripts, percent-escaped as the server stores them.
    setMeta(a, "Script", std::string(20000, 'a') + "%0A");
    setMeta(b, "Script", std::string(20000, 'b') + "%0A");
    ASSERT_EQ(script->entries().size(), 2u);
    QTextDocument* doc = script->scriptView->document();
    EXPECT_FALSE(doc->isUndoRedoEnabled());
    int i = 0;
    const long long growth = qxtest::heapGrowthOverRuns(20, [&] {
        click(i++ % 2);
        ASSERT_EQ(script->scriptView->toPlainText().size(), 20001);
        ASSERT_EQ(doc->availableUndoSteps(), 0);
    });
    // A run shows twenty scripts of 40 kB each.
    EXPECT_LT(growth, 20LL * 40000 / 8) << "grew " << growth << " bytes";
    EXPECT_FALSE(doc->isUndoRedoEnabled());
}

// The log statement on each of the three databases: an update of log row 17, or an insert with every text
// as given and 0 for absent IDs; then "delete" and "logsync".
TEST_F(ScriptTest, LoggingWritesThePlayLogOnEveryDatabaseThenDeletesAndSyncs)
{
    QTemporaryDir other;
    for (const qxfixture::Backend& b : qxfixture::backends(other.path())) {
        SCOPED_TRACE(b.name.toStdString());
        if (!b.available) {
            if (qxtest::servicesRequired())
                ADD_FAILURE() << b.why.toStdString();
            continue;
        }
        stopAll();
        settings = b.settings;
        prepareLibrary(settings);
        {
            QxLibrary lib(settings, nullptr);
            QxBatchStatus status;
            lib.getQueryResults(
                "INSERT INTO [prefix]logs (ID, Added, Time, Location, Item, Name, Artist, ArtistID, Album, "
                "AlbumID, "
                "Comment, Owner, Source) VALUES (17, 1, 5, 1, 2, 'Old', '', 0, '', 0, '', '', '')",
                {}, &status);
            ASSERT_FALSE(status.failed) << status.error.toStdString();
        }
        qxfake::FakeState s = plainState();
        const uint32_t updated = s.queue[3], inserted = s.queue[5];
        s.item(updated)->meta["LogID"] = "17";
        for (const char* key : {"LogID", "ID", "ArtistID", "AlbumID"})
            s.item(inserted)->meta.erase(key);
        s.item(inserted)->meta["Name"] = "Rock 'n' Roll \"Live\"; DROP TABLE x";
        s.item(inserted)->meta["Comment"] = "it's [encode]\\";
        s.item(inserted)->meta["URL"] = "file:///srv/a'b.mp3";
        start(std::move(s));
        setMeta(updated, "Script", "First");
        setMeta(inserted, "TargetTime", "1");
        setMeta(inserted, "Script", "Second");
        ASSERT_EQ(script->entries().size(), 2u);

        // Entry 0 ("Second", target 1) inserts a row.
        const qint64 before = QDateTime::currentSecsSinceEpoch() - 5;
        click(0);
        ASSERT_EQ(script->selectedUID(), inserted);
        script->logAction();
        ASSERT_TRUE(waitForCommands(2));
        EXPECT_EQ(commands(), (std::vector<std::string>{"delete " + qxfake::uid8(inserted), "logsync"}));
        const auto row = logRow("Name = 'Rock ''n'' Roll \"Live\"; DROP TABLE x'");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->value("Comment").toString(), "it's [encode]\\");
        EXPECT_EQ(row->value("Source").toString(), "file:///srv/a'b.mp3");
        EXPECT_EQ(row->value("Item").toLongLong(), 0);
        EXPECT_EQ(row->value("ArtistID").toLongLong(), 0);
        EXPECT_EQ(row->value("Added").toLongLong(), 0);
        EXPECT_GE(row->value("Time").toLongLong(), before);
        EXPECT_FALSE(script->logButton->isEnabled());
        EXPECT_TRUE(script->scriptView->toPlainText().isEmpty());

        // The item left the queue: its entry goes. Entry "First" updates log row 17.
        pollList();
        setMeta(inserted, "Script", "");
        server->clearReceived();
        ASSERT_EQ(script->entries().size(), 1u);
        click(0);
        script->logAction();
        ASSERT_TRUE(waitForCommands(2));
        EXPECT_EQ(commands(), (std::vector<std::string>{"delete " + qxfake::uid8(updated), "logsync"}));
        const auto row17 = logRow("ID = 17");
        ASSERT_TRUE(row17);
        EXPECT_EQ(row17->value("Added").toLongLong(), 0);
        EXPECT_GE(row17->value("Time").toLongLong(), before);
        EXPECT_EQ(row17->value("Name").toString(), "Old");
    }
}

TEST_F(ScriptTest, AFailedLogKeepsTheItemAndTheButtonAndSendsNothing)
{
    qxfake::FakeState s = plainState();
    // The settings name a database that cannot be opened.
    s.setSetting("db_dir", (dir.path() + "/no/such/folder").toStdString());
    start(std::move(s), false);
    const uint32_t uid = uidAt(4);
    setMeta(uid, "Script", "Read%20me");
    QString consoleLine;
    const int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, "databaseErr", {}, [&](const qx::Notification& n) {
            if (n.object.toString().contains("could not be logged"))
                consoleLine = n.object.toString();
        });
    click(0);
    ASSERT_TRUE(script->logButton->isEnabled());
    script->logAction();
    settle();
    qx::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(script->logButton->isEnabled());
    EXPECT_EQ(script->scriptView->toPlainText(), "Read me");
    EXPECT_FALSE(consoleLine.isEmpty());
    EXPECT_EQ(script->entries().size(), 1u);
}

// The selection moved by the arrow keys is the one logged: the item deleted is the item whose play is
// written.
TEST_F(ScriptTest, KeyboardSelectionLogsAndDeletesTheSameItem)
{
    qxfake::FakeState s = plainState();
    s.item(s.queue[2])->meta.erase("LogID");
    s.item(s.queue[6])->meta.erase("LogID");
    start(std::move(s));
    const uint32_t first = uidAt(2), second = uidAt(6);
    setMeta(first, "TargetTime", "100");
    setMeta(first, "Script", "One");
    setMeta(second, "TargetTime", "200");
    setMeta(second, "Script", "Two");
    script->window->resize(400, 500);
    script->window->show();
    // A click with the mouse, then the arrow key.
    const QRect first0 = script->scriptList->visualRect(script->scriptList->model()->index(0, 0));
    QTest::mouseClick(script->scriptList->viewport(), Qt::LeftButton, {}, first0.center());
    EXPECT_EQ(script->scriptView->toPlainText(), "One");
    QTest::keyClick(script->scriptList, Qt::Key_Down);
    EXPECT_EQ(script->scriptList->selectionModel()->selectedRows().value(0).row(), 1);
    EXPECT_EQ(script->scriptView->toPlainText(), "Two");
    EXPECT_EQ(script->selectedUID(), second);
    // Read before: the deletion's notice takes the item out of the mirror.
    QString name;
    {
        std::lock_guard m(image->getLock());
        name = image->itemByUID(second)->getMetaData().value("Name");
    }
    script->logAction();
    ASSERT_TRUE(waitForCommands(2));
    EXPECT_EQ(commands().front(), "delete " + qxfake::uid8(second));
    QxLibrary lib(settings, nullptr);
    const auto rows =
        lib.getQueryResults(QStringLiteral("SELECT Name FROM [prefix]logs WHERE Time > %1 ORDER BY ID DESC")
                                .arg(QDateTime::currentSecsSinceEpoch() - 3600 * 24 * 365 * 10));
    ASSERT_TRUE(rows && !rows->isEmpty());
    EXPECT_EQ(rows->first().value("Name").toString(), name);
}
