// The recorder set-up pane against the fake qxserver: one golden command list per recorder type with its
// defaults, bit-rate enabling, the same-name alert, folder choice, locking, line breaks in typed texts, and
// a deletion notice that comes while the pane waits for the input list.
#include "client/recorders/RecorderMetaController.h"
#include "client/recorders/RecorderTypes.h"
#include "platform/Preferences.h"
#include "tests/support/FakeMirror.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;
using qxfake::uid8;

namespace {

constexpr int kWait = 20000; // generous: CI machines may be loaded

// QComboBox does not expose the enabled flag of an entry, but its default model is a
// QStandardItemModel that does. The index must exist, as item() gives null past the end.
bool itemEnabled(QComboBox* box, int i)
{
    return qobject_cast<QStandardItemModel*>(box->model())->item(i)->isEnabled();
}

class RecorderMetaTest : public qxtest::MirrorTest {
protected:
    // Builds the server's state around one recorder's metadata and brings the pane up before the
    // mirror connects. The metadata must hold a "Type", because the ready check waits for that key
    // and would time out without it. The received lines are cleared last, so a test sees only the
    // commands it caused itself.
    void start(qxfake::Meta meta)
    {
        qxfake::FakeState s = qxfake::FakeState::demo();
        rec = s.recorders.at(0);
        s.item(rec)->meta = std::move(meta);
        s.setSetting("def_record_dir", "/srv/recordings");
        qxtest::MirrorStart how;
        how.beforeConnect = [&] {
            pane = std::make_unique<RecorderMetaController>();
            pane->awakeFromNib();
            pane->setSessionImage(session.get(), image.get());
            pane->criticalAlert = [this](const QString& m, const QString&) { alerts << m; };
        };
        how.ready = [&] {
            std::lock_guard lock(image->getLock());
            auto item = image->itemByUID(rec);
            return item && item->getMetaData().contains("Type");
        };
        // A fatal assertion leaves only the function it stands in. The macro makes this one return
        // too, before the pane is refreshed from a mirror that did not come up.
        ASSERT_NO_FATAL_FAILURE(FakeMirror::start(std::move(s), how));
        pane->refreshMetaData(rec);
        server->clearReceived();
    }
    // The pane was handed plain pointers to the session and the image, so it must not outlive
    // them.
    void closeWindows() override { pane.reset(); }
    // Table tests call this by hand after each case and gtest calls it once more at the end, so it
    // has to stand being run twice in a row.
    void TearDown() override
    {
        MirrorTest::TearDown();
        alerts.clear();
    }
    // Presses Apply and gives the commands it sent, "initrec" last.
    std::vector<std::string> applied()
    {
        pane->apply->click();
        // "initrec" serves as the end mark: once it is in, the settings sent ahead of it are in as
        // well and the list is complete.
        EXPECT_TRUE(waitSent("initrec " + uid8(rec)));
        return linesStartingWith({"setmeta", "delmeta", "initrec"});
    }

    std::unique_ptr<RecorderMetaController> pane;
    uint32_t rec = 0;
    QStringList alerts;
};

} // namespace

TEST_F(RecorderMetaTest, ApplySendsOneGoldenListPerType)
{
    struct Case {
        // Index into qxrec::kRecorderTypes.
        int type;
        std::vector<std::string> settings; // after "Type", before "initrec"
    };
    const Case cases[] = {
        {0, {"Path /srv/recordings", "Mode 1", "SampleSize 16", "SampleRate 44100"}},
        {2,
         {"Path /srv/recordings", "Mode 1", "SampleRate 44100", "Artist ", "Album ", "Quality 3",
          "BitRate 256"}},
        {3,
         {"Server ", "Port ", "Password ", "Mode 1", "SampleRate 32000", "Quality 3", "BitRate 96", "Artist ",
          "Album ", "url ", "Genre ", "irc ", "icq ", "aim ", "Public 0"}},
        {4, {"Path /srv/recordings", "Mode 1", "SampleRate 44100", "Quality 3", "BitRate 256"}},
    };
    for (const auto& c : cases) {
        const std::string title = qxrec::kRecorderTypes[c.type];
        SCOPED_TRACE(title);
        start({{"Name", "Evening"}, {"Type", title}, {"Limit", "5400"}, {"Source", "Line-2"}});
        // The metadata holds seconds and the field shows hours: 5400 / 3600 = 1.5. Apply converts
        // back, so the golden list has 5400 again.
        EXPECT_EQ(pane->Limit->text(), "1.5");
        // The tabs skip one type: type 0 shows tab 0, while 2, 3 and 4 show tabs 1, 2 and 3.
        EXPECT_EQ(pane->typeView->currentIndex(), c.type == 0 ? 0 : c.type - 1);
        // Applying under the loaded name would raise the name conflict alert, and this test
        // expects none.
        pane->Name->setText("Late");
        const std::string U = uid8(rec);
        // The order counts, since the lists are compared whole: common settings first, "Type"
        // next, then the settings of that type. Empty fields are sent too, with nothing after the
        // key's space.
        std::vector<std::string> golden{"setmeta " + U + " Name Late",     "setmeta " + U + " MakePL 0",
                                        "setmeta " + U + " Limit 5400",    "setmeta " + U + " Hour ",
                                        "setmeta " + U + " Minute ",       "setmeta " + U + " Second ",
                                        "setmeta " + U + " Source Line-2", "setmeta " + U + " Type " + title};
        for (const auto& s : c.settings)
            golden.push_back("setmeta " + U + " " + s);
        golden.push_back("initrec " + U);
        EXPECT_EQ(applied(), golden);
        EXPECT_TRUE(alerts.isEmpty());
        TearDown();
    }
}

TEST_F(RecorderMetaTest, MixBusSourceDeletesTheSourceAndSendsTheBus)
{
    // Without a "Source" the pane picks entry 0, the mix bus, and only then does the bus pop-up
    // matter.
    start({{"Name", "Air"}, {"Type", qxrec::kRecorderTypes[0]}, {"Bus", "2"}});
    EXPECT_EQ(pane->Source->currentIndex(), 0);
    EXPECT_FALSE(pane->Bus->isHidden());
    pane->Limit->clear();
    const auto sent = applied();
    const std::string U = uid8(rec);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "delmeta " + U + " Source"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "setmeta " + U + " Bus 2"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "setmeta " + U + " Limit 0"), sent.end());
    // The alert does not stop the apply: applied() has already seen "initrec" arrive.
    EXPECT_EQ(alerts, QStringList{"Possible file name conflict!"}) << "same name as loaded";
}

TEST_F(RecorderMetaTest, StoredValuesAndBitRateEnabling)
{
    start(
        {{"Type", qxrec::kRecorderTypes[2]}, {"SampleRate", "22050"}, {"BitRate", "320"}, {"Quality", "12"}});
    EXPECT_EQ(pane->mp3SampRate->currentText(), "22050");
    EXPECT_EQ(pane->mp3BitRate->currentText(), "320");
    EXPECT_FALSE(itemEnabled(pane->mp3BitRate, 17));
    EXPECT_FALSE(itemEnabled(pane->mp3BitRate, 18));
    EXPECT_TRUE(itemEnabled(pane->mp3BitRate, 0));
    // The stored 12 is not taken over; the text shows 3, the value the golden lists send when no
    // quality is stored.
    EXPECT_EQ(pane->mp3QualityText->text(), "3");
    pane->mp3SampRate->setCurrentIndex(6);
    pane->mp3SampRateAction();
    // Rate entry 6 opens bit rate 17 but closes 12, so a new rate shifts the enabled range instead
    // of only widening it.
    EXPECT_TRUE(itemEnabled(pane->mp3BitRate, 17));
    EXPECT_FALSE(itemEnabled(pane->mp3BitRate, 12));

    // AAC ranges follow mode and rate; the selection stays.
    struct Aac {
        // Entry indexes, with first and last both inside the enabled range. The row {5, 0, 2, 8}
        // enables bit rates 2 to 8 and disables 0, 1 and 9 to 16.
        int rate, mode, first, last;
    };
    const Aac ranges[] = {{0, 0, 0, 2}, {0, 1, 1, 6}, {5, 0, 2, 8}, {6, 1, 7, 16}, {3, 1, 3, 10}};
    for (const auto& a : ranges) {
        pane->aacSampRate->setCurrentIndex(a.rate);
        pane->aacMode->setCurrentIndex(a.mode);
        pane->aacSampRateAction();
        // All 17 entries are checked each time, so one left enabled by the previous row shows up.
        for (int i = 0; i < 17; ++i)
            EXPECT_EQ(itemEnabled(pane->aacBitRate, i), i >= a.first && i <= a.last)
                << a.rate << "/" << a.mode << " " << i;
    }
}

TEST_F(RecorderMetaTest, AacBitRateFallbacks)
{
    struct Case {
        qxfake::Meta meta;
        QString shown;
    };
    // A missing bit rate and an unusable one end differently: none stored gives 256, a stored 100
    // gives 192.
    const Case cases[] = {
        {{{"Type", qxrec::kRecorderTypes[4]}}, "256"},
        {{{"Type", qxrec::kRecorderTypes[4]}, {"BitRate", "100"}}, "192"},
    };
    for (const auto& c : cases) {
        start(c.meta);
        EXPECT_EQ(pane->aacBitRate->currentText(), c.shown);
        TearDown();
    }
}

TEST_F(RecorderMetaTest, FolderChoiceFillsAllThreeAndWarnsForRemoteSessions)
{
    start({{"Type", qxrec::kRecorderTypes[2]}});
    QString askedStart;
    pane->chooseFolder = [&](const QString&, const QString& s) {
        askedStart = s;
        return QStringLiteral("/media/shows");
    };
    // Preferences are shared by the whole process, so the key is set just around the click and
    // removed before anything can fail or another test runs.
    qx::Preferences::setValue("serverRemote", true);
    pane->mp3LocSet->click();
    qx::Preferences::remove("serverRemote");
    EXPECT_EQ(alerts, QStringList{"This is a remote session!"});
    EXPECT_EQ(askedStart, "/srv/recordings");
    for (QLineEdit* f : {pane->rawLocation, pane->mp3Location, pane->aacLocation})
        EXPECT_EQ(f->text(), "/media/shows");
    // An empty path is how the chooser reports Cancel.
    pane->chooseFolder = [](const QString&, const QString&) { return QString(); };
    pane->mp3Location->setText("/kept");
    pane->mp3LocSet->click();
    EXPECT_EQ(pane->aacLocation->text(), "/media/shows") << "Cancel changes nothing";
}

TEST_F(RecorderMetaTest, LockingAndTypedLineBreaks)
{
    start({{"Type", qxrec::kRecorderTypes[3]}, {"Name", "Stream"}});
    pane->setControlsLockedState(true);
    EXPECT_FALSE(pane->apply->isEnabled());
    EXPECT_FALSE(pane->scPublic->isEnabled());
    // The type tabs stay usable under the lock, so the settings can still be looked at.
    EXPECT_TRUE(pane->typeView->isEnabled());
    pane->setControlsLockedState(false);
    EXPECT_TRUE(pane->apply->isEnabled());

    // Commands are lines, so a break kept in the text would end the "setmeta" early and send the
    // rest as a command of its own. The pane drops the break and joins the two halves.
    pane->scServer->setText("example.org\ninitrec 00000000");
    const auto sent = applied();
    EXPECT_TRUE(alerts.isEmpty()) << "a stream never warns of a name conflict";
    EXPECT_NE(
        std::find(sent.begin(), sent.end(), "setmeta " + uid8(rec) + " Server example.orginitrec 00000000"),
        sent.end());
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const std::string& l) { return l.rfind("initrec", 0) == 0; }),
              1);
}

TEST_F(RecorderMetaTest, InitrecReportsAStreamWithoutAServer)
{
    start({{"Type", qxrec::kRecorderTypes[3]}, {"Name", "Web"}});
    struct Case {
        QString server;
        quint32 status;
    };
    for (const Case& c : {Case{"", 0x400}, Case{"example.org", 0x1}}) {
        // Otherwise the "initrec" of the first round would satisfy the wait inside applied() in
        // the second.
        server->clearReceived();
        pane->scServer->setText(c.server);
        applied();
        EXPECT_TRUE(qxtest::waitFor(
            [&] {
                {
                    // The inner block gives the lock back before checkRecorders() runs.
                    std::lock_guard lock(image->getLock());
                    auto item = image->itemByUID(rec);
                    if (item && item->getStatus() == c.status)
                        return true;
                }
                image->checkRecorders(); // again until the answer shows it
                return false;
            },
            kWait))
            << c.server.toStdString();
    }
}

TEST_F(RecorderMetaTest, DeletionNoticeWhileWaitingForTheInputListDoesNotDeadlock)
{
    start({{"Type", qxrec::kRecorderTypes[0]}});
    // The server answers "dumpin" only after it has sent a deletion notice, which the mirror takes its lock
    // for.
    const uint32_t other = server->withState([](qxfake::FakeState& s) { return s.queue.at(5); });
    // Replies are held before the refresh starts, so the "dumpin" answer cannot slip out ahead of
    // the notice.
    server->holdReplies(true);
    // The refresh blocks the test thread until the input list is in, so the notice has to come
    // from a second thread. If the pane kept the mirror's lock while waiting, the mirror could not
    // take the notice, the reply behind it would not be read, and the test would hang.
    std::thread helper([&] {
        server->waitForLine("dumpin", kWait);
        server->pushNotice(11, qxfake::be32(0) + qxfake::be32(other));
        // Gives the mirror time to reach its lock while the pane is still waiting.
        std::this_thread::sleep_for(100ms);
        server->holdReplies(false);
    });
    pane->refreshMetaData(rec);
    helper.join();
    EXPECT_EQ(pane->Source->count(), 3) << "mix bus and the two input groups";
    // The item's removal proves that the notice was handled and not just skipped.
    ASSERT_TRUE(qxtest::waitFor(
        [&] {
            std::lock_guard lock(image->getLock());
            return !image->itemByUID(other);
        },
        kWait));
}
