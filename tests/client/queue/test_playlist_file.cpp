// The playlist file and its media folder, saved from the queue window on the fake qxserver: the file's
// bytes, the save panel's suffix, the copies with their detail lines, Stop between files, the old folder
// replaced only once every copy is made (a linked folder's target left alone), files of one name from
// different folders, and an empty queue.
#include "client/core/QxPasteboard.h"
#include "client/queue/ProgressController.h"
#include "client/queue/QueueSnapshot.h"
#include "tests/client/queue/PlaylistTestSupport.h"
#include "tests/client/queue/QueueTestFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <unistd.h>

using namespace qxqueuetest;
using namespace qxplaylisttest;
using qxtest::waitFor;

// Saves a queue of chosen items through the queue window, with and without its media folder, and
// compares the playlist text, the copied files, the progress window and the alerts with exact
// expectations. A test writes media under the temporary directory, starts the fake server with a
// queue made from addresses, sets the path that the scripted prompter will hand out, then saves.
// The window, the copying workers and the tests share one progress controller and one prompter.
// Both are attached before the session connects and may be detached only after the workers stop.
class PlaylistFile : public QueueFixture {
protected:
    // Runs inside start(), when the list exists but the session hasn't connected. The list gets
    // plain pointers and the fixture keeps ownership, so beforeStop() has to take them back.
    void beforeConnect() override
    {
        progress = std::make_unique<ProgressController>();
        list->progController = progress.get();
        list->prompter = &prompter;
    }
    void beforeStop() override
    {
        // The list is null when a test ends before start() has built it.
        if (list) {
            // Workers stop first, since a copy still running could report to the progress
            // controller. The base fixture destroys the list only after this hook returns, so its
            // pointers are cleared here before progress goes away.
            list->stopWorkers();
            list->progController = nullptr;
            list->prompter = nullptr;
        }
        progress.reset();
    }

    // Writes a source file and returns its path for use as a queue address. The file is closed,
    // and so flushed, when the function returns. The check is an EXPECT because a fatal assertion
    // can't be used in a function that returns a value.
    QString media(const QString& name, const QByteArray& content)
    {
        QDir().mkpath(dir.path() + "/media");
        const QString path = dir.path() + "/media/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
    // The demo server with its queue replaced by items for these addresses.
    void startWithQueue(const QStringList& addresses)
    {
        qxfake::FakeState s = demoState();
        s.queue.clear();
        for (const QString& a : addresses)
            s.queue.push_back(s.addItem(s.metaForAddress(a.toStdString())));
        start(std::move(s));
    }
    // A file that can't be opened yields a marker text instead of empty bytes, so a missing file
    // can't pass for an empty one in a comparison.
    QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    // Saves with the media folder and waits until the copies end.
    void saveWithFolder(const QString& path)
    {
        // The path must be set before the save, as the prompter answers the panel from it at once.
        prompter.path = path;
        list->saveWithFolder();
        // A save that is refused starts no session, so this wait ends immediately and the helper
        // serves failing saves too. The session's end is awaited first, then the workers
        // themselves, so that the folder is final when a test looks at it.
        ASSERT_TRUE(waitFor([&] { return !progress->sessionRunning(); }, kWait));
        ASSERT_TRUE(list->waitForWorkers(kWait));
    }
    // Lists plain files only, sorted by name, so expectations can be written in a fixed order.
    // Subfolders don't show up here.
    QStringList folderFiles(const QString& folder)
    {
        return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Declared in the derived class, so both would be destroyed before the base fixture's list.
    // Clearing the list's pointers in beforeStop() keeps that order harmless.
    std::unique_ptr<ProgressController> progress;
    ScriptedPrompter prompter;
};

TEST_F(PlaylistFile, SavedFileHoldsTheQueueWithOffsets)
{
    // One item of each sort: a plain file, an input without a duration, and a library item with a
    // segment end.
    const QString a = media("a.mp3", "AAAA");
    startWithQueue({qx::fileURLForPath(a), "input:///Studio Mic", "item:///2"});
    prompter.path = dir.path() + "/Show.fpl";
    list->saveAsFile();
    EXPECT_TRUE(prompter.alerts.empty());
    ASSERT_EQ(prompter.panels.size(), 1u);
    EXPECT_EQ(prompter.panels[0], std::make_pair(QString("Save queue as a playlist file"), QString("*.fpl")));

    // Paper Boats: 187 seconds cut to its SegOut of 184; the file item counts 180.
    const QString url = qx::fileURLForPath(a);
    // Offsets add up the playing time before each item: the file starts at 0 and lasts 180, the
    // input starts at 180 and adds nothing, so the library item starts at 180 as well. The total
    // is 180 + 184 = 364, although the item's own Duration line still says 187. Within an item the
    // keys are alphabetical, with Offset put last.
    const QString expected = "Type\tfilepl\nName\tShow\nDuration\t364\nFingerprint\t2718281828\nRevision\t1.0\n\n"
                             "Duration\t180\nName\ta.mp3\nType\tfile\nURL\t" +
                             url +
                             "\nOffset\t0\n\n"
                             "Name\tStudio Mic\nType\tinput\nURL\tinput:///Studio Mic\nOffset\t180\n\n"
                             "Album\tNight Shift\nArtist\tThe Quiet Hours\nDuration\t187\nFadeOut\t0\nFileID\t1002\n"
                             "ID\t2\nMD5\t1d1c5ce7b6025b5f2c102c6a1d3f4e52\nMount\t/srv/media/Music\nName\tPaper "
                             "Boats\nSegIn\t0\nSegOut\t184\nType\tfile\nURL\titem:///2\nOffset\t180\n\n";
    EXPECT_EQ(QString::fromUtf8(read(dir.path() + "/Show.fpl")), expected);
}

TEST_F(PlaylistFile, SuffixIsAddedWhenMissingAndKeptWhenTyped)
{
    startWithQueue({"input:///Studio Mic"});
    struct Case {
        QString chosen, written, name;
    };
    // Only ".fpl" counts as the suffix. "other.txt" therefore becomes "other.txt.fpl", and the
    // playlist's Name drops just the last part, leaving "other.txt".
    const Case cases[] = {
        {"/plain", "/plain.fpl", "plain"},
        {"/typed.fpl", "/typed.fpl", "typed"},
        {"/other.txt", "/other.txt.fpl", "other.txt"},
    };
    for (const Case& c : cases) {
        prompter.path = dir.path() + c.chosen;
        list->saveAsFile();
        const QByteArray text = read(dir.path() + c.written);
        EXPECT_TRUE(text.startsWith("Type\tfilepl\nName\t" + c.name.toUtf8() + "\n")) << text.toStdString();
    }
    // The second case would leave this file if the suffix were added without looking at what was
    // typed.
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/typed.fpl.fpl"));
    EXPECT_TRUE(prompter.alerts.empty());
}

TEST_F(PlaylistFile, MediaFolderGetsCopiesAndEachItemALine)
{
    const QString a = media("a.mp3", "first file");
    const QString b = media("b c.wav", "second file");
    const QString missing = dir.path() + "/media/gone.mp3";
    startWithQueue({qx::fileURLForPath(a), "input:///Studio Mic", qx::fileURLForPath(missing), "stop:///",
                    qx::fileURLForPath(b)});
    saveWithFolder(dir.path() + "/out/Show.fpl");
    ASSERT_EQ(prompter.panels.size(), 1u);
    EXPECT_EQ(prompter.panels[0].first, "Save queue as a playlist file with associated media files");
    // Made only after the first save, which needs the folder to be absent; the second save to the
    // same path then succeeds.
    QDir().mkpath(dir.path() + "/out");
    // The folder "out" did not exist: the file cannot be written.
    ASSERT_EQ(prompter.messages(), std::vector<QString>{"Error saving the queue!"});
    EXPECT_EQ(prompter.alerts[0].informative,
              "There was a problem saving the que to the file you requested.  Make sure you have permission to "
              "write in the requested file location.");
    // When the playlist can't be written, the copying doesn't begin.
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/out/Show_media"));

    // Alerts pile up across saves, so the first one is dropped to let the next check speak for the
    // second save alone.
    prompter.alerts.clear();
    saveWithFolder(dir.path() + "/out/Show.fpl");
    EXPECT_TRUE(prompter.alerts.empty());
    const QString folder = dir.path() + "/out/Show_media";
    // Numbers follow the queue position, counting entries that have no media. The unreadable third
    // file doesn't stop the fifth from being copied, and as no older folder exists here, the
    // incomplete set is kept.
    const QString expected = "1 - copied " + a + "\n2 - Skipped: No media\n3 - error reading " + missing +
                             "\n4 - Skipped: No media\n5 - copied " + b + "\n";
    EXPECT_EQ(progress->details->toPlainText(), expected);
    EXPECT_EQ(folderFiles(folder), (QStringList{"a.mp3", "b c.wav"}));
    EXPECT_EQ(read(folder + "/b c.wav"), "second file");
    EXPECT_EQ(progress->window->windowTitle(), "Copying associated media files... Done!");
    EXPECT_EQ(progress->stopButton->text(), "Close");
    // The bar counts queue entries, so it reaches 5 of 5 though only two files were copied.
    EXPECT_EQ(progress->progressBar->maximum(), 5);
    EXPECT_EQ(progress->progressBar->value(), 5);
    EXPECT_TRUE(progress->window->isVisible());
    EXPECT_EQ(progress->details->font().pointSize(), 9);
    // The system's fixed font: whether the font it resolves to reports itself fixed-pitch depends on the
    // fonts installed (some monospaced families carry a few double-width glyphs and do not).
    EXPECT_EQ(progress->details->font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    // Once the session is over the same button closes the window, and its label goes back to
    // "Stop" for the next save.
    progress->stopButton->click();
    EXPECT_FALSE(progress->window->isVisible());
    EXPECT_EQ(progress->stopButton->text(), "Stop");
}

TEST_F(PlaylistFile, StopAfterTheFirstFileEndsTheCopies)
{
    const QString a = media("a.mp3", "1"), b = media("b.mp3", "2"), c = media("c.mp3", "3");
    startWithQueue({qx::fileURLForPath(a), qx::fileURLForPath(b), qx::fileURLForPath(c)});
    // Presses Stop as soon as the first detail line arrives. The guard matters because after the
    // session's end the button means Close: a click then would hide the window and reset the label
    // that is checked below.
    QObject::connect(progress.get(), &ProgressController::detailAppended, progress.get(), [&](const QString&) {
        if (progress->sessionRunning())
            progress->stopButton->click();
    });
    saveWithFolder(dir.path() + "/Stopped.fpl");
    EXPECT_EQ(progress->details->toPlainText(), "1 - copied " + a + "\n");
    // The copy already finished stays, since there is no older folder to preserve, and the
    // playlist file is kept too.
    EXPECT_EQ(folderFiles(dir.path() + "/Stopped_media"), QStringList{"a.mp3"});
    EXPECT_EQ(progress->window->windowTitle(), "Copying associated media files... Done!");
    EXPECT_EQ(progress->stopButton->text(), "Close");
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/Stopped.fpl"));
}

TEST_F(PlaylistFile, AnOldFolderIsReplacedAndALinkedFoldersTargetIsLeftAlone)
{
    const QString a = media("a.mp3", "new");
    startWithQueue({qx::fileURLForPath(a)});

    // An old folder with files of an earlier save, one in a subfolder.
    const QString old = dir.path() + "/Old_media";
    QDir().mkpath(old + "/deeper");
    // Opening for writing creates an empty file, and the temporary object closes it at the end of
    // the statement.
    QFile(old + "/stale.mp3").open(QIODevice::WriteOnly);
    QFile(old + "/deeper/stale.wav").open(QIODevice::WriteOnly);
    saveWithFolder(dir.path() + "/Old.fpl");
    EXPECT_TRUE(prompter.alerts.empty());
    // Lists directories as well as files, so a surviving "deeper" subfolder would be noticed.
    EXPECT_EQ(QDir(old).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"a.mp3"});

    // The folder's path is a link to a folder the operator keeps.
    const QString kept = dir.path() + "/kept";
    QDir().mkpath(kept);
    QFile keep(kept + "/precious.wav");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("precious");
    keep.close();
    const QString linked = dir.path() + "/Linked_media";
    ASSERT_EQ(::symlink(QFile::encodeName(kept).constData(), QFile::encodeName(linked).constData()), 0);
    saveWithFolder(dir.path() + "/Linked.fpl");
    EXPECT_TRUE(prompter.alerts.empty());
    EXPECT_EQ(read(kept + "/precious.wav"), "precious");
    EXPECT_EQ(folderFiles(kept), QStringList{"precious.wav"});
    // The link itself gives way to a real folder holding the copy. Had the save followed the link,
    // "precious.wav" would have been deleted or "a.mp3" would have landed beside it.
    EXPECT_FALSE(QFileInfo(linked).isSymLink());
    EXPECT_EQ(folderFiles(linked), QStringList{"a.mp3"});
}

// A saved playlist played and saved again: the queue plays the old folder's own files. The copies go to a
// new folder that replaces the old one once every copy is made; two files of one name from different
// folders both arrive, the second under a name of its own that its entry points at.
TEST_F(PlaylistFile, SavingOverItsOwnFolderKeepsEveryFile)
{
    const QString folder = dir.path() + "/Show_media";
    QDir().mkpath(folder);
    QDir().mkpath(dir.path() + "/one");
    QDir().mkpath(dir.path() + "/two");
    const auto write = [](const QString& path, const QByteArray& content) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    };
    write(folder + "/a.mp3", "played from the folder");
    write(folder + "/stale.wav", "no longer queued");
    write(dir.path() + "/one/take.wav", "take one");
    write(dir.path() + "/two/take.wav", "take two");
    const QString a = folder + "/a.mp3", one = dir.path() + "/one/take.wav",
                  two = dir.path() + "/two/take.wav";
    // The first entry's source lies inside the folder about to be replaced, so clearing that
    // folder before copying would destroy it. The last entry repeats the second.
    startWithQueue(
        {qx::fileURLForPath(a), qx::fileURLForPath(one), qx::fileURLForPath(two), qx::fileURLForPath(one)});
    saveWithFolder(dir.path() + "/Show.fpl");
    EXPECT_TRUE(prompter.alerts.empty());
    EXPECT_EQ(progress->details->toPlainText(), "1 - copied " + a + "\n2 - copied " + one + "\n3 - copied " +
                                                    two + "\n4 - copied " + one + "\n");
    // Four entries give three files: the repeated "take.wav" shares the copy made for entry 2,
    // while the different file of that name becomes "take-2.wav". In name order "-" sorts before
    // ".", which puts "take-2.wav" first.
    EXPECT_EQ(folderFiles(folder), (QStringList{"a.mp3", "take-2.wav", "take.wav"}));
    EXPECT_EQ(read(folder + "/a.mp3"), "played from the folder");
    EXPECT_EQ(read(folder + "/take.wav"), "take one");
    EXPECT_EQ(read(folder + "/take-2.wav"), "take two");
    // The pattern would also catch a working folder left behind under a name beginning with
    // "Show".
    EXPECT_EQ(QDir(dir.path()).entryList({"Show*"}, QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"Show.fpl", "Show_media"}))
        << "no folder left beside it";

    // The entries keep their own addresses, but the renamed copy's.
    const QString text = QString::fromUtf8(read(dir.path() + "/Show.fpl"));
    // Gathers the addresses in file order by cutting the four characters of "URL" and its tab. The
    // header has no such line, so there is one address for each queue entry.
    QStringList urls;
    for (const QString& line : text.split(u'\n'))
        if (line.startsWith("URL\t"))
            urls << line.mid(4);
    EXPECT_EQ(urls, (QStringList{qx::fileURLForPath(a), qx::fileURLForPath(one),
                                 qx::fileURLForPath(folder + "/take-2.wav"), qx::fileURLForPath(one)}));
}

// A copy that fails leaves the old folder as it was: the only copies are never lost.
TEST_F(PlaylistFile, AFailedCopyLeavesTheOldFolderIntact)
{
    const QString a = media("a.mp3", "new");
    const QString missing = dir.path() + "/media/gone.mp3";
    const QString folder = dir.path() + "/Keep_media";
    QDir().mkpath(folder);
    QFile keep(folder + "/precious.wav");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("precious");
    keep.close();
    // The readable file comes first, so one copy has already succeeded when the second entry
    // fails.
    startWithQueue({qx::fileURLForPath(a), qx::fileURLForPath(missing)});
    saveWithFolder(dir.path() + "/Keep.fpl");
    EXPECT_EQ(progress->details->toPlainText(),
              "1 - copied " + a + "\n2 - error reading " + missing +
                  "\nNot every file was copied: the old media folder is kept as it was.\n");
    // "a.mp3" is reported as copied yet doesn't appear: the new set is dropped as a whole and
    // isn't merged into the old folder.
    EXPECT_EQ(folderFiles(folder), QStringList{"precious.wav"});
    EXPECT_EQ(read(folder + "/precious.wav"), "precious");
    EXPECT_EQ(QDir(dir.path()).entryList({"Keep*"}, QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"Keep.fpl", "Keep_media"}));
    // The title reads the same as after a full success; only the detail lines tell of the failure.
    // The playlist file is written all the same.
    EXPECT_EQ(progress->window->windowTitle(), "Copying associated media files... Done!");
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/Keep.fpl"));
}

TEST_F(PlaylistFile, AnEmptyQueueGivesTheAlertAndNoFile)
{
    startWithQueue({});
    prompter.path = dir.path() + "/Empty.fpl";
    list->saveAsFile();
    // An existing media folder shows whether the refused save touches it.
    QDir().mkpath(dir.path() + "/Empty2_media");
    prompter.path = dir.path() + "/Empty2.fpl";
    // Called on the list directly, as no copy session starts and there is nothing to wait for.
    list->saveWithFolder();
    EXPECT_EQ(prompter.messages(), (std::vector<QString>{"Error saving the queue!", "Error saving the queue!"}));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/Empty.fpl"));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/Empty2.fpl"));
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/Empty2_media"));
    EXPECT_FALSE(progress->window->isVisible());
}

TEST_F(PlaylistFile, CancelledPanelWritesNothing)
{
    startWithQueue({"input:///Studio Mic"});
    // An empty path is how the prompter reports a cancelled panel.
    prompter.path.clear();
    list->saveAsFile();
    list->saveWithFolder();
    EXPECT_EQ(prompter.panels.size(), 2u);
    EXPECT_TRUE(prompter.alerts.empty());
    // Filters by suffix because the temporary directory also holds the fixture library.
    EXPECT_EQ(QDir(dir.path()).entryList(QStringList{"*.fpl"}, QDir::Files), QStringList{});
}
