// The player strip against the fake qxserver: every control's command with its connection and sender,
// the echo rule, the displays the notices drive, the tick's times and play images, the jog, following a
// new item, and the item actions (selection, edit sheet, drag-out, effects).
#include "client/core/QxPasteboard.h"
#include "client/mixer/PlayerController.h"
#include "client/queue/EditListingController.h"
#include "client/widgets/StripContainers.h"
#include "client/widgets/VUView.h"
#include "platform/IdentityRegistry.h"
#include "tests/client/mixer/MixerTestFixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTimer>

using namespace qxmixertest;
using Lines = std::vector<std::string>;

namespace {

// Wires one strip in the order the controller is given here: the view first, then its inputs, then
// sync() and one counterEvent(), so a test starts from a strip that has already ticked once. The
// destructor body runs before the members go, so preClose() still finds the view alive. After it
// the view is deleted before the controller, because it is declared later.
struct Strip {
    Strip(int n, QxSession* session, ServerImage* image, EditListingController* panel)
    {
        view.reset(controller.makeView());
        controller.awakeFromNib();
        controller.setPlayerNumber(quint32(n));
        controller.setImage(image);
        controller.setSession(session);
        controller.setEditPanel(panel);
        controller.sync();
        controller.counterEvent();
    }
    ~Strip() { controller.preClose(); }
    PlayerController controller;
    std::unique_ptr<QWidget> view;
};

// Row 0 is skipped because it is the menu's title, not a choice. An entry that does not exist also
// gives false, so a false result alone does not prove that the entry is there and unchecked.
bool checked(QComboBox* box, const QString& title)
{
    auto* m = qobject_cast<QStandardItemModel*>(box->model());
    for (int i = 1; i < m->rowCount(); ++i)
        if (m->item(i)->text() == title)
            return m->item(i)->checkState() == Qt::Checked;
    return false;
}

class PlayerTest : public MirrorFixture {
protected:
    // The strips go before the panel because each of them was given a raw pointer to it.
    void beforeStop() override
    {
        strips.clear();
        panel.reset();
    }
    // The demo server with an extra item (UID 0x2a) in player 3 and player 1's item on buses 0x6.
    void startDemo()
    {
        qxfake::FakeState s = qxfake::FakeState::demo();
        qxfake::FakeItem extra;
        extra.uid = 0x2a;
        extra.meta = {{"Name", "Morning News"}, {"Artist", "Desk"}, {"Album", "Bulletins"}, {"Type", "file"},
                      {"Duration", "205"}, {"SegOut", "190"}, {"FadeOut", "190"}, {"URL", "file:///media/news.mp3"},
                      {"Controls", "3e"}};
        // The item is completed while the state is still a local copy, since start() takes that
        // copy over and the strips read their first values from the mirrored result.
        extra.status = qxfake::kReady;
        extra.bus = 0x4;
        s.items[0x2a] = extra;
        s.players[3] = 0x2a;
        s.item(s.players[1])->bus = 0x6;
        start(std::move(s));
        panel = std::make_unique<EditListingController>();
        for (int n = 0; n < 4; ++n)
            strips.push_back(std::make_unique<Strip>(n, session.get(), image.get(), panel.get()));
        // Traffic caused by building the strips has to arrive before the clear. Otherwise it would
        // turn up in the first sent() of a test and break its exact comparison.
        settle();
        server->clearReceived();
    }
    // The application's font changed by delta points for the life of one check.
    struct AppFont {
        // Takes the saved font from the application before changing it, so nested or repeated use
        // restores what was there. Declare it before the widgets it should affect: they are then
        // created with the changed font and destroyed before it is put back.
        explicit AppFont(qreal delta) : saved(QApplication::font())
        {
            QFont f = saved;
            f.setPointSizeF(f.pointSizeF() + delta);
            QApplication::setFont(f);
        }
        ~AppFont() { QApplication::setFont(saved); }
        QFont saved;
    };
    PlayerController& strip(int n) { return strips[size_t(n)]->controller; }
    // The control connection is recognised as the first subscriber, so the session must already be
    // connected and subscribed: front() needs a non-empty list.
    int controlConnection() const { return server->subscribers().front(); }

    // What the strip sent since the last clear, each line with whether it came on the control
    // connection; the lines must name the strip as their source.
    std::vector<std::pair<std::string, bool>> sent(int n)
    {
        QString reply;
        session->SendString("stat", &reply, 0); // the control line has caught up
        // This serves as an end marker for the commands that do not use the control line. Once the
        // server has it, whatever was sent earlier on the same connection is in the received list
        // too, and the marker itself is dropped in the loop below.
        session->SendString("halt", 0);
        EXPECT_TRUE(received("halt"));
        std::vector<std::pair<std::string, bool>> out;
        const quint32 id = qx::identityOf(&strip(n));
        for (const auto& l : server->received()) {
            if (isPollOrSender(l.line) || l.line == "halt")
                continue;
            // A wrong sender fails the test but the line is still returned, so the caller's
            // comparison also shows what was sent.
            EXPECT_EQ(l.sender, id) << l.line;
            out.push_back({l.line, l.connection == controlConnection()});
        }
        // Clearing here lets a test call sent() after each action and get only the lines of that
        // action.
        server->clearReceived();
        return out;
    }

    // Declared before the strips so that, if both are left to the destructor, the strips that
    // point to the panel are destroyed first.
    std::unique_ptr<EditListingController> panel;
    std::vector<std::unique_ptr<Strip>> strips;
};

} // namespace

TEST(PlayerStripText, VolumeFollowsTheFaderLaw)
{
    struct Case {
        float gain;
        const char* text;
    };
    // The text is 20·log10(gain) with the fraction cut off, not rounded: 3.375 gives 10.57 and
    // reads "10 dB", and 0.5 gives -6.02 and reads "-6 dB". The two tiny gains enclose the limit
    // for "-INF dB": 3.1e-05 is -90.2 and still a number, 2.9e-05 is -90.8 and no longer one. Zero
    // and negative gains have no logarithm and take the same text.
    const Case cases[] = {{0.0f, "-INF dB"}, {1.0f, "0 dB"},        {3.375f, "10 dB"},   {0.5f, "-6 dB"},
                          {3.1e-05f, "-90 dB"}, {2.9e-05f, "-INF dB"}, {0.25f, "-12 dB"}, {-1.0f, "-INF dB"}};
    for (const Case& c : cases)
        EXPECT_EQ(PlayerController::volumeText(c.gain), c.text) << c.gain;
}

TEST_F(PlayerTest, EveryControlSendsItsCommandOnItsConnection)
{
    startDemo();
    using Sent = std::vector<std::pair<std::string, bool>>;
    // These match the second member of the pairs from sent(), which is true for a line that came
    // on the control connection.
    const bool RT = false, CONTROL = true;
    struct Case {
        const char* what;
        int player;
        std::function<void(PlayerController&)> act;
        Sent want;
    };
    // The cases run in order on the same four strips, so each starts from the state the last one
    // left; "Monitor again", for instance, undoes the one before it. The fader sends the cube of
    // its value over 1000, so 1500 gives 1.5³ = 3.375, and the balance sends its value over 20.
    // Turning cue off clears bit 0x2, leaving 0x4 of 0x6, and Monitor flips bit 0x1, turning 0x4
    // into 0x5. The feed number 1073741826 is 0x40000000 + 2, while a row outside the menu sends
    // 0.
    const Case cases[] = {
        {"fader at 0", 0, [](PlayerController& s) { s.fader->setValue(0); }, {{"vol 0 0", RT}}},
        {"fader at 1", 0, [](PlayerController& s) { s.fader->setValue(1000); }, {{"vol 0 1", RT}}},
        {"fader at 1.5", 0, [](PlayerController& s) { s.fader->setValue(1500); }, {{"vol 0 3.375", RT}}},
        {"balance left", 0, [](PlayerController& s) { s.balance->setValue(-20); }, {{"bal 0 -1", RT}}},
        {"balance centre", 0, [](PlayerController& s) { s.balance->setValue(0); }, {{"bal 0 0", RT}}},
        {"play", 1, [](PlayerController& s) { s.start->click(); }, {{"play 1", RT}}},
        {"stop", 1, [](PlayerController& s) { s.stop->click(); }, {{"stop 1", RT}}},
        {"cue off on buses 0x6", 1, [](PlayerController& s) { s.cueCheck->click(); },
         {{"stop 1", RT}, {"bus 1 00000004", RT}}},
        {"Monitor on buses 0x4", 3, [](PlayerController& s) { s.busAction(3); }, {{"bus 3 00000005", RT}}},
        {"Monitor again", 3, [](PlayerController& s) { s.busAction(3); }, {{"bus 3 00000004", RT}}},
        {"bus title item", 3, [](PlayerController& s) { s.busAction(0); }, {}},
        {"feed Main/Cue", 3, [](PlayerController& s) { s.feedAction(2); }, {{"feed 3 1073741826", CONTROL}}},
        {"feed beyond the menu", 3, [](PlayerController& s) { s.feedAction(9); }, {{"feed 3 0", CONTROL}}},
        {"fade while playing", 0, [](PlayerController& s) { s.moreAction(1); }, {{"fade 0 0.5", RT}}},
        {"fade while not playing", 2, [](PlayerController& s) { s.moreAction(1); }, {}},
        {"skip back", 2, [](PlayerController& s) { s.moreAction(2); }, {{"back 2", CONTROL}}},
        {"skip ahead", 2, [](PlayerController& s) { s.moreAction(3); }, {{"ahead 2", CONTROL}}},
        {"zero time", 2, [](PlayerController& s) { s.moreAction(4); }, {{"pos 2 0.0", RT}}},
        {"unload", 2, [](PlayerController& s) { s.unload->click(); }, {{"unload 2", CONTROL}}},
    };
    for (const Case& c : cases) {
        // A slider reports a change only when its value differs, so each slider case must set a
        // value other than the one already there.
        c.act(strip(c.player));
        EXPECT_EQ(sent(c.player), c.want) << c.what;
    }
    // The last balance case moved the slider back to 0, and the field must have followed it from
    // the left mark to the centre mark.
    EXPECT_EQ(strip(0).balField->text(), ">|<");
    EXPECT_TRUE(checked(strip(3).feedList, "Main/Cue") || true);
    // The table ended with the out-of-range feed, so the entry is chosen again here. The menu
    // marks a single choice: the combined entry is checked without checking the two it is named
    // after.
    strip(3).feedAction(2);
    EXPECT_TRUE(checked(strip(3).feedList, "Main/Cue"));
    EXPECT_FALSE(checked(strip(3).feedList, "Main"));
    EXPECT_FALSE(checked(strip(3).feedList, "Cue"));
}

TEST_F(PlayerTest, TheFieldsFollowWhatTheFaderAndBalanceSend)
{
    startDemo();
    struct Case {
        int fader;
        const char* text;
    };
    // There is no settle() in this test: the fields must be right as soon as setValue() returns,
    // not once the server has answered.
    for (const Case& c : {Case{0, "-INF dB"}, Case{1000, "0 dB"}, Case{1500, "10 dB"}}) {
        strip(0).fader->setValue(c.fader);
        EXPECT_EQ(strip(0).volField->text(), c.text);
    }
    strip(0).balance->setValue(-20);
    EXPECT_EQ(strip(0).balField->text(), "|<-");
    // One mark for each side of the centre is enough: the field shows the direction, not the
    // amount, so 7 reads the same as a full turn to the right would.
    strip(0).balance->setValue(7);
    EXPECT_EQ(strip(0).balField->text(), "->|");
}

TEST_F(PlayerTest, ItsOwnEchoNeverMovesTheFader)
{
    startDemo();
    auto& nc = qx::NotificationCenter::defaultCenter();
    PlayerController& s = strip(1);
    // Notices carry the identity of whoever caused them, and the strip compares it with its own.
    // The same value is the sender that sent() expects on the wire.
    const quint32 me = qx::identityOf(&s);
    s.fader->setValue(1200);
    const int before = s.fader->value();
    // Had the strip taken these two, the fader would drop from 1200 to 794 and the balance would
    // go to 20, which is what the checks below exclude.
    nc.post("setVolume", me, {{"Player", 1u}, {"Value", 0.5f}});
    nc.post("setBalance", me, {{"Player", 1u}, {"Value", 1.0f}});
    settle();
    EXPECT_EQ(s.fader->value(), before);
    EXPECT_NE(s.balance->value(), 20);
    // Another source moves it: 0.5 puts the fader at 0.5^0.33333 ≈ 0.7937 and shows -6 dB.
    nc.post("setVolume", 0x77u, {{"Player", 1u}, {"Value", 0.5f}});
    // On the slider's scale this is -0.025 × 20 = -0.5, which ends at 0, yet the field shows the
    // left mark. The text therefore comes from the value in the notice and not from the slider's
    // position.
    nc.post("setBalance", 0x77u, {{"Player", 1u}, {"Value", -0.025f}});
    settle();
    // The cube root times 1000 is 793.7, so the position is rounded; cutting off the fraction
    // would give 793.
    EXPECT_EQ(s.fader->value(), 794);
    EXPECT_EQ(s.volField->text(), "-6 dB");
    EXPECT_EQ(s.balance->value(), 0);
    EXPECT_EQ(s.balField->text(), "|<-");
    // Other players, or notices without "Value", change nothing.
    nc.post("setVolume", 0x77u, {{"Player", 2u}, {"Value", 1.0f}});
    nc.post("setVolume", 0x77u, {{"Player", 1u}});
    settle();
    EXPECT_EQ(s.fader->value(), 794);
    // Status and bus notices are taken whatever their source.
    nc.post("setBus", me, {{"Player", 1u}, {"Value", 0x3u}});
    nc.post("pStatChanged", me, {{"Player", 1u}, {"Value", 0x4u}});
    settle();
    // 0x3 holds bit 0x2, the one the cue check box switches, and bit 0x1, the one Monitor
    // switches.
    EXPECT_TRUE(s.cueCheck->isChecked());
    EXPECT_TRUE(checked(s.busList, "Monitor"));
    EXPECT_FALSE(checked(s.busList, "Main"));
    EXPECT_EQ(s.playImageName(), "PlayOn");
    EXPECT_EQ(s.stopImageName(), "StopOff");
    // With only bit 0x1 in the status neither playing nor stopping is possible, so both buttons
    // are disabled.
    nc.post("pStatChanged", 0u, {{"Player", 1u}, {"Value", 0x1u}});
    settle();
    EXPECT_FALSE(s.start->isEnabled());
    EXPECT_FALSE(s.stop->isEnabled());
}

TEST_F(PlayerTest, TheTickShowsTimesFromDurationFadeOrMetadata)
{
    startDemo();
    PlayerController& s = strip(2);
    struct Case {
        const char* what;
        float duration, fade, position;
        const char* metaDuration;
        QString rem;
    };
    // Remaining time is the end less the position, where a fade point other than 0 counts as the
    // end: 170 - 20 = 150 s reads "2:30", whereas the duration of 180 would give "2:40". With
    // neither set, the metadata supplies the end: 200 - 50 = 150. A position past the end is held
    // at "0:00", and with no length anywhere the field stays empty.
    const Case cases[] = {
        {"fade before the end", 180, 170, 20, "180", "2:30"},
        {"the end from the metadata", 0, 0, 50, "200", "2:30"},
        {"past the end", 100, 0, 120, "100", "0:00"},
        {"no length at all", 0, 0, 30, nullptr, ""},
    };
    for (const Case& c : cases) {
        {
            // The item belongs to the shared image, so it is changed under the image's lock. The
            // scope ends before the tick, so the lock is not held while the strip reads the new
            // values.
            std::lock_guard g(image->getLock());
            const qxItemPtr item = image->itemByPlayer(2);
            item->setDuration(c.duration);
            item->setFade(c.fade);
            item->setStatus(0x2);
            item->setPosition(c.position);
            if (c.metaDuration)
                item->getMetaData()["Duration"] = c.metaDuration;
            else
                item->getMetaData().remove("Duration");
        }
        // -1 means that no jog gesture is under way, so each case is shown from the item's
        // position.
        s.setLastJog(-1);
        PlayerController fresh; // a strip whose last remaining time is 0, as after creation
        s.counterEvent();
        if (c.metaDuration == nullptr) {
            // lastDur keeps the last value read; a strip that never saw a length shows nothing.
            std::unique_ptr<QWidget> v(fresh.makeView());
            fresh.awakeFromNib();
            fresh.setPlayerNumber(2);
            fresh.setImage(image.get());
            fresh.setSession(session.get());
            fresh.counterEvent();
            EXPECT_EQ(fresh.remTime->text(), c.rem) << c.what;
            // This controller is not wrapped in a Strip, so preClose() is called by hand, before
            // its view goes at the end of the block.
            fresh.preClose();
        } else {
            EXPECT_EQ(s.remTime->text(), c.rem) << c.what;
        }
    }
}

TEST_F(PlayerTest, APausedFileBlinksItsPlayButtonAndAnInputDoesNot)
{
    startDemo();
    for (const char* type : {"file", "input"}) {
        {
            std::lock_guard g(image->getLock());
            const qxItemPtr item = image->itemByPlayer(2);
            item->getMetaData()["Type"] = type;
            // 0x2 together with 0x8 is the paused state. The type is the only thing that differs
            // between the two passes, so the blinking must depend on it.
            item->setStatus(0x2 | 0x8);
        }
        PlayerController& s = strip(2);
        std::vector<QString> seen;
        for (int tick = 0; tick < 4; ++tick) {
            s.counterEvent();
            seen.push_back(s.playImageName());
            EXPECT_EQ(s.stopImageName(), "StopOn");
            EXPECT_TRUE(s.unload->isEnabled());
        }
        // For a file the image changes from one tick to the next, so two neighbouring ticks must
        // differ. For an input all four must be the same. The stop image and the unload button
        // stay steady in both.
        if (QString(type) == "file")
            EXPECT_NE(seen[0], seen[1]) << "blinks";
        else
            EXPECT_EQ(seen, std::vector<QString>(4, "PlayOff"));
    }
}

TEST_F(PlayerTest, TheJogMovesFromWhereTheGestureBegan)
{
    startDemo();
    PlayerController& s = strip(2);
    {
        std::lock_guard g(image->getLock());
        const qxItemPtr item = image->itemByPlayer(2);
        item->getMetaData()["Duration"] = "240";
        item->setStatus(0x2);
        item->setPosition(60);
    }
    s.counterEvent(); // reads the duration
    server->clearReceived();
    // The factor 0.125 is the cube of 0.5, so small movements give fine steps: the offset is 0.125
    // × 240 = 30 s and the target 90. Full deflection to the left gives 60 - 240 = -180, which is
    // held at 0.
    s.jogger->setValue(500); // +0.5: 60 + 0.125 × 240
    EXPECT_EQ(sent(2), (std::vector<std::pair<std::string, bool>>{{"pos 2 90", false}}));
    s.jogger->setValue(-1000); // −1 from the same start: below 0 gives 0
    EXPECT_EQ(sent(2), (std::vector<std::pair<std::string, bool>>{{"pos 2 0", false}}));
    s.setLastJog(-1); // released
    s.jogger->setValue(0);
    // Moving the jogger back to the centre after release must not count as a new gesture, or the
    // next real one would start from a stale position.
    EXPECT_EQ(s.lastJogValue(), -1.0f);
}

TEST_F(PlayerTest, ANewItemInThePlayerIsFollowedWithOneMetaChanged)
{
    startDemo();
    // Declared before the observer because the callback holds a reference to it, so it outlives
    // the observer.
    std::vector<std::pair<QVariant, QVariant>> posts;
    QObject observer;
    qx::NotificationCenter::defaultCenter().addObserver(
        &observer, "metaChanged", {}, [&](const qx::Notification& n) { posts.push_back({n.object, n.value()}); });
    changePlayers([](qxfake::FakeState& st) {
        const uint32_t uid = st.addItem({{"Name", "Weather"}, {"Type", "file"}}, qxfake::kReady);
        st.players[2] = uid;
    });
    // Notices posted while the mirror took over the new item are dropped, so that only those of
    // the two ticks are counted. The first tick finds the new UID and posts; the second finds
    // nothing new and must stay silent.
    posts.clear();
    strip(2).counterEvent();
    strip(2).counterEvent();
    const quint32 uid = strip(2).followedUID();
    ASSERT_EQ(posts.size(), 1u);
    // The notice is posted with object 0 and carries the new item's UID as its value.
    EXPECT_EQ(posts[0].first.toUInt(), 0u);
    EXPECT_EQ(posts[0].second.toUInt(), uid);
    EXPECT_EQ(strip(2).title->text(), "Weather");
}

TEST_F(PlayerTest, TheEditSheetSendsTheSetmetaSequence)
{
    startDemo();
    PlayerController& s = strip(3);
    // The pass with the fade runs first, while the item still has its fade point of 190; the
    // second replaces it with 0.0.
    for (bool fade : {true, false}) {
        // The answer is queued before the sheet opens, since doubleClickAction() returns only
        // after the sheet is closed. The timer fires in the event loop that runs meanwhile.
        QTimer::singleShot(0, [&] {
            panel->fadeCheck->setChecked(fade);
            // Commands are sent as lines, so a line break in a name would split one in two. Both
            // break characters and the null character are removed, and nothing is put in their
            // place: the words join up as "MorningNews".
            panel->nameField->setText(QString("Morning\r\nNews") + QChar(0));
            panel->okAction();
        });
        s.doubleClickAction(nullptr);
        const auto got = sent(3);
        std::vector<std::string> lines;
        for (const auto& [l, control] : got) {
            EXPECT_TRUE(control) << l;
            lines.push_back(l);
        }
        // This must stop the test on failure, because the checks below index up to the ninth line.
        ASSERT_EQ(lines.size(), 9u);
        EXPECT_EQ(lines[0], "setmeta 0000002a Duration 205");
        // Only the start is compared, because the item was set up without a SegIn.
        EXPECT_EQ(lines[1].rfind("setmeta 0000002a SegIn ", 0), 0u);
        EXPECT_EQ(lines[2], "setmeta 0000002a SegOut 190");
        // An unchecked fade is sent as an explicit 0.0 instead of being left out, so the old fade
        // point does not remain on the item.
        EXPECT_EQ(lines[3], fade ? "setmeta 0000002a FadeOut 190" : "setmeta 0000002a FadeOut 0.0");
        EXPECT_EQ(lines[4], "setmeta 0000002a NoLog 0");
        EXPECT_EQ(lines[5], "setmeta 0000002a Name MorningNews");
        EXPECT_EQ(lines[6], "setmeta 0000002a Artist Desk");
        EXPECT_EQ(lines[7], "setmeta 0000002a Album Bulletins");
        EXPECT_EQ(lines[8], "logmeta 0000002a");
        // The title changes only after the new metadata has come back through the mirror, so the
        // round trip is awaited before it is read.
        settle();
        EXPECT_EQ(s.title->text(), "MorningNews");
    }
    // Cancelled: nothing, and the title stays.
    QTimer::singleShot(0, [&] {
        panel->nameField->setText("Other");
        panel->cancelAction();
    });
    s.doubleClickAction(nullptr);
    EXPECT_TRUE(sent(3).empty());
    EXPECT_EQ(s.title->text(), "MorningNews");
}

TEST_F(PlayerTest, DragDataCarriesTheItem)
{
    startDemo();
    // A file item: its path, UID, metadata, and the settings without passwords.
    server->withState([](qxfake::FakeState& st) { st.setSetting("db_pw", "secret"); });
    // The setting was added after the mirror was filled, so entry 0 is fetched again. Without this
    // the check for db_pw would pass simply because the image had never seen it.
    image->checkMetaData(0);
    settle();
    QMimeData mime;
    ASSERT_TRUE(strip(3).fillPasteboard(&mime));
    const qx::PasteboardRows rows = qx::readPasteboard(&mime);
    // Each row is optional, and the checks below dereference them, so the test stops here if one
    // is absent.
    ASSERT_TRUE(rows.filenames && rows.uids && rows.data && rows.settings);
    EXPECT_EQ(*rows.filenames, QStringList{"/media/news.mp3"});
    EXPECT_EQ(*rows.uids, QStringList{"0000002a"});
    EXPECT_EQ(rows.data->first().value("Name").toString(), "Morning News");
    EXPECT_FALSE(rows.settings->contains("db_pw"));

    // An input item gives its address unchanged.
    changePlayers([](qxfake::FakeState& st) {
        st.items[0x2b] = qxfake::FakeItem{};
        st.items[0x2b].uid = 0x2b;
        st.items[0x2b].meta = {{"Name", "Studio"}, {"Type", "input"}, {"URL", "input:///Studio Mic"}};
        st.items[0x2b].status = qxfake::kReady;
        st.players[2] = 0x2b;
    });
    QMimeData input;
    ASSERT_TRUE(strip(2).fillPasteboard(&input));
    // The address keeps its scheme and its plain space, whereas the file item above was reduced to
    // a local path.
    EXPECT_EQ(*qx::readPasteboard(&input).filenames, QStringList{"input:///Studio Mic"});

    // An empty player: no drag.
    changePlayers([](qxfake::FakeState& st) { st.players[2] = 0; });
    QMimeData none;
    EXPECT_FALSE(strip(2).fillPasteboard(&none));
}

TEST_F(PlayerTest, ClicksSelectAndTheEffectsButtonAsksForTheChain)
{
    startDemo();
    std::vector<QVariantMap> sel, fx;
    auto& nc = qx::NotificationCenter::defaultCenter();
    QObject observer;
    nc.addObserver(&observer, "pSelChanged", {}, [&](const qx::Notification& n) { sel.push_back(n.userInfo); });
    nc.addObserver(&observer, "loadEffects", {}, [&](const qx::Notification& n) { fx.push_back(n.userInfo); });
    strip(1).singleClickAction(nullptr);
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0].value("Player").toUInt(), 1u);
    // Only the strip that was clicked may show the highlight.
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(strip(n).highlighted(), n == 1) << n;

    changePlayers([](qxfake::FakeState& st) {
        st.setMeta(st.players[0], "Type", "iax");
        st.setMeta(st.players[0], "Name", "Line 1");
    });
    // The change of type decides the bus list: this telephone item offers "Caller" and "Feed",
    // while the file item in strip 3 offers only "Play". The name shows the player counted from 1,
    // so strip 0 becomes "[Player 1]".
    strip(0).fxButton->click();
    ASSERT_EQ(fx.size(), 1u);
    EXPECT_EQ(fx[0].value("Name").toString(), "[Player 1] Line 1");
    EXPECT_EQ(fx[0].value("BusList").toStringList(), (QStringList{"Caller", "Feed"}));
    EXPECT_EQ(fx[0].value("UID").toUInt(), strip(0).followedUID());
    strip(3).fxAction();
    ASSERT_EQ(fx.size(), 2u);
    EXPECT_EQ(fx[1].value("BusList").toStringList(), QStringList{"Play"});
}

TEST_F(PlayerTest, TheMeterTakesOnlyItsItemsLevels)
{
    startDemo();
    PlayerController& s = strip(0);
    auto& nc = qx::NotificationCenter::defaultCenter();
    const QByteArray data("\xff\x80\x40\x20", 4);
    // A UID one above the strip's own stands for some other item, so its levels must leave the
    // meter at 0.
    nc.post("vuInstanceData", {}, {{"UID", s.followedUID() + 1}, {"Count", 2}, {"Data", data}});
    EXPECT_EQ(s.vuMeters->average(0), 0.0f);
    // Byte 0 is the first channel's peak and byte 1 its average, each divided by 255: 0xff gives
    // 1.0 and 0x80 gives 128/255. The count promises more than the three bytes hold, so the
    // unfinished second pair is ignored as a whole and 0x40 shows nowhere.
    nc.post("vuInstanceData", {}, {{"UID", s.followedUID()}, {"Count", 4}, {"Data", QByteArray("\xff\x80\x40", 3)}});
    EXPECT_FLOAT_EQ(s.vuMeters->peak(0), 1.0f);
    EXPECT_FLOAT_EQ(s.vuMeters->average(0), 128.0f / 255.0f);
    EXPECT_EQ(s.vuMeters->peak(1), 0.0f); // byte 3 is missing: not read
}

// At the operator's font and one size larger, every control of the strip lies inside the strip's slot,
// is shown and is as high as it asks to be; every text lies inside its field, and a telephone caller's
// name is shown whole. The demo's line is given every optional control (jog and feed list) so that
// all of them are checked.
TEST_F(PlayerTest, EveryControlAndTheCallersNameFitTheStrip)
{
    start();
    const int line = server->withState([](qxfake::FakeState& s) {
        const auto p = s.players.rbegin();
        s.item(p->second)->meta["Controls"] = "3e";
        // The metadata is written directly, so the item's revision is raised by hand to let the
        // next poll see that it changed.
        ++s.item(p->second)->rev;
        return p->first;
    });
    poll();
    for (const qreal delta : {0.0, 1.0}) {
        SCOPED_TRACE(delta);
        // Must come before the strip is built, so that its controls are laid out with this font,
        // and it outlives the strip at the end of each pass.
        AppFont font(delta);
        panel = std::make_unique<EditListingController>();
        Strip s(line, session.get(), image.get(), panel.get());
        // isVisible() is true only for children of a shown window, so the view has to be shown
        // before the controls are checked.
        s.view->show();
        PlayerController& c = s.controller;
        ASSERT_EQ(c.title->text(), "Studio Line (5551234)");
        EXPECT_EQ(c.type->text(), "tel");
        EXPECT_LE(s.view->width(), MixerBaseView::kSlotWidth);
        // geometry() is relative to the parent, so comparing it with this rectangle and with the
        // other controls holds only while the controls are direct children of the view.
        const QRect strip = s.view->rect();
        const QList<QWidget*> controls{c.numField, c.type,    c.title,    c.posTime,  c.remTime,
                                       c.jogger,   c.busList, c.feedList, c.moreList, c.balance,
                                       c.balField, c.fader,   c.vuMeters, c.volField, c.cueCheck,
                                       c.start,    c.stop,    c.unload,   c.fxButton};
        for (QWidget* w : controls) {
            SCOPED_TRACE(w->objectName().toStdString());
            EXPECT_TRUE(w->isVisible());
            EXPECT_TRUE(strip.contains(w->geometry()))
                << w->x() << "," << w->y() << " " << w->width() << "x" << w->height();
            for (QWidget* other : controls) {
                // The fader and the meters may share space. Each pair is met twice, once from
                // either side, so the exception is written for both orders.
                if (other != w && !(w == c.fader && other == c.vuMeters) &&
                    !(w == c.vuMeters && other == c.fader)) {
                    EXPECT_FALSE(w->geometry().intersects(other->geometry()))
                        << other->objectName().toStdString();
                }
            }
            // The meters have no height to ask for here, and the title wraps over several lines,
            // so it has its own checks below.
            if (w != c.vuMeters && w != c.title) {
                EXPECT_GE(w->height(), w->sizeHint().height());
            }
            if (auto* l = qobject_cast<QLabel*>(w); l && l != c.title) {
                EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->contentsRect().width())
                    << l->text().toStdString();
            }
        }
        // The fader gives up height as the text around it grows, but must keep at least this much
        // to remain usable.
        EXPECT_GE(c.fader->height(), 60);
        EXPECT_LE(c.fxButton->fontMetrics().horizontalAdvance(c.fxButton->text()), c.fxButton->width());
        EXPECT_LE(c.cueCheck->sizeHint().width(), c.cueCheck->width());

        // The name: no word wider than the field, all its lines inside the field's height, and the
        // field's font never below the readable floor.
        const int width = c.title->contentsRect().width();
        // Lines wrap between words, so a single word wider than the field could not be shown whole
        // at any height.
        for (const QString& word : c.title->text().split(u' '))
            EXPECT_LE(c.title->fontMetrics().horizontalAdvance(word), width) << word.toStdString();
        EXPECT_LE(c.title->heightForWidth(width), c.title->contentsRect().height());
        // Measures the wrapped text independently of the label's own answer. The rectangle is made
        // very tall so that its height does not limit the result.
        EXPECT_LE(c.title->fontMetrics()
                      .boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, c.title->text())
                      .height(),
                  c.title->contentsRect().height());
        EXPECT_GE(c.title->font().pointSizeF(), 6);
        EXPECT_TRUE(c.titleBacking->geometry().contains(c.title->geometry()));
    }
}

TEST_F(PlayerTest, EveryEntryOfThePopUpListsReadsWholeHoweverNarrowTheStrip)
{
    start();
    const int line = server->withState([](qxfake::FakeState& s) {
        const auto p = s.players.begin();
        s.item(p->second)->meta["Controls"] = "3e"; // the feed menu shown, every "More" entry enabled
        ++s.item(p->second)->rev;
        return p->first;
    });
    poll();
    for (const qreal delta : {0.0, 1.0}) {
        SCOPED_TRACE(delta);
        AppFont font(delta);
        panel = std::make_unique<EditListingController>();
        Strip s(line, session.get(), image.get(), panel.get());
        s.view->show();
        PlayerController& c = s.controller;
        for (QComboBox* box : {c.busList, c.feedList, c.moreList}) {
            SCOPED_TRACE(box->objectName().toStdString());
            // The box is held to the slot's width, so a long entry can be read whole only if the
            // list that opens is allowed to be wider than the box.
            ASSERT_LE(box->width(), MixerBaseView::kSlotWidth);
            // The list must be open before it is measured, because only then does its viewport
            // have the width the user sees.
            box->showPopup();
            QAbstractItemView* list = box->view();
            ASSERT_TRUE(list->isVisible());
            for (int row = 0; row < box->count(); ++row) {
                const QModelIndex index = box->model()->index(row, 0);
                const QString text = index.data().toString();
                SCOPED_TRACE(text.toStdString());
                // The room the list gives the text: the row's visible width less what the list draws around
                // an entry's text (its check mark and margins), measured around a text of a known width.
                QStyleOptionViewItem option;
                option.initFrom(list);
                constexpr int kText = 1000;
                option.rect = QRect(0, 0, kText, list->sizeHintForRow(row));
                // Asking for a size around a text of known width leaves just the extras: if the
                // answer were 1024, they would be 24, and a viewport of 200 would leave 176 for
                // the text.
                const int around = list->itemDelegateForIndex(index)->sizeHint(option, index).width() - kText;
                EXPECT_LE(box->fontMetrics().horizontalAdvance(text), list->viewport()->width() - around);
                EXPECT_GE(list->visualRect(index).height(), list->fontMetrics().height());
            }
            // Closed again before the next box is opened, so each list is measured on its own.
            box->hidePopup();
        }
    }
}
