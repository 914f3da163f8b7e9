// The effect-chain editor against the fake qxserver: opening and polling, notice matching (item and player
// forms, the slot nibble), unit insertion through the table's pop-up, bypass, cue, stale and differently
// framed slot replies, and the chain-file sheet.
#include "EffectsFixture.h"

#include "client/core/CommandArgs.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTableView>
#include <QTimer>

using namespace qxfxtest;
using qxfake::be32;

// Opens the editor twice, first for the demo recorder, then for a player's item, and checks the
// titles, the lists and the commands sent each time.
TEST_F(EffectsFixture, OpeningListsUnitsAndPollsTheChainAtOnce)
{
    // Read before the opening, because a timer restarted by it would have more time left than this
    // and fail the comparison further down.
    const int timerLeft = fx->syncTimer->remainingTime();
    open(recorder);
    EXPECT_EQ(fx->window->windowTitle(), "Effects Chain - [Recorder] Air check");
    EXPECT_FALSE(fx->window->isHidden());
    ASSERT_EQ(fx->Bus->count(), 1);
    EXPECT_EQ(fx->Bus->tabText(0), "Record");
    ASSERT_EQ(fx->fxList.size(), 4);
    EXPECT_EQ(fx->fxList[0].value("Name"), "[NONE]");
    EXPECT_EQ(fx->fxList[1].value("Name"), "Demo Dynamics");
    EXPECT_EQ(fx->player, -1);
    EXPECT_EQ(sent("fxlist").size(), 1u);
    // Exactly one poll is allowed: the opening asks for bus 0 by itself, well before the timer is
    // due.
    EXPECT_EQ(sent("fxslots " + qxfake::uid8(recorder) + " 0").size(), 1u);
    // The poll fired at once without moving its 30-second schedule.
    EXPECT_TRUE(fx->syncTimer->isActive());
    EXPECT_LE(fx->syncTimer->remainingTime(), timerLeft);
    EXPECT_GT(fx->syncTimer->remainingTime(), 20000);
    EXPECT_EQ(cell(0, 0), "1");
    EXPECT_EQ(cell(0, 2), "Demo Dynamics");
    EXPECT_EQ(cell(3, 2), "[NONE]");

    // A second opening for another item with two buses starts over on bus 0.
    open(0x00000777, {"Caller", "Feed"}, 2);
    EXPECT_EQ(fx->Bus->count(), 2);
    EXPECT_EQ(fx->player, 2);
    EXPECT_EQ(cell(0, 2), "[NONE]");
}

TEST_F(EffectsFixture, IncompleteOpeningIsIgnored)
{
    // This notice carries only a name and a UID. The editor must not half open on it, so the UID
    // stays 0 and not even the unit list is requested.
    qx::NotificationCenter::defaultCenter().post("loadEffects", QVariant(), {{"Name", "x"}, {"UID", 5u}});
    QCoreApplication::processEvents();
    settle();
    EXPECT_EQ(fx->uid, 0u);
    EXPECT_TRUE(sent("fxlist").empty());
}

// Each case reopens the editor on the same item, pushes one notice and checks two effects: whether
// the chain is polled again and whether the cue button is cleared without a poll.
TEST_F(EffectsFixture, ChangeNoticesPollOnlyForTheEditedChain)
{
    struct Case {
        const char* what;
        int player; // the editor opened for this player, -1 for a recorder
        qint8 type;
        quint32 uid;
        qint32 bus;
        bool polls;
        bool cueOff;
    };
    const quint32 u = 0x00200345; // bits 20-23 set on purpose: the notices ignore only bits 24-27
    // In the player form the top bit is set and the low end holds the player: 0x8ABCDE02 matches
    // player 2 although bits 8-27 are filled, and 0x80000003 does not. An editor opened with
    // player -1 matches no such notice. For type 15, a UID that is 0 once bits 24-27 are ignored,
    // such as 0x0F000000, means cue off whatever the bus, while 0x444 is another item and leaves
    // the button alone.
    const Case cases[] = {
        {"same chain", -1, 14, u, 0, true, false},
        {"slot nibble ignored", -1, 14, u | 0x0B000000, 0, true, false},
        {"other bus", -1, 14, u, 1, false, false},
        {"other item", -1, 14, u ^ 0x10, 0, false, false},
        {"player form without a player", -1, 14, 0x80000002, 0, false, false},
        {"player form, same player", 2, 14, 0x8ABCDE02, 0, true, false},
        {"player form, other player", 2, 14, 0x80000003, 0, false, false},
        {"cue for the chain", -1, 15, u, 0, true, false},
        {"cue off anywhere", -1, 15, 0, 0, false, true},
        {"cue off with a slot nibble", -1, 15, 0x0F000000, 3, false, true},
        {"cue on elsewhere", -1, 15, 0x444, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open(u, {"Play", "Feed"}, c.player);
        settle(); // every reply of the opening is in before the button is set by hand
        {
            // Blocked so that setting the button by hand does not run the handlers of its signals
            // as a press would. The inner braces end the block before the notice arrives.
            QSignalBlocker block(fx->cueButton);
            fx->cueButton->setChecked(true);
        }
        settle();
        // The opening has polled this same chain itself; unless its lines are dropped, a case that
        // expects no poll would find them.
        server->clearReceived();
        // The body is three 32-bit words, with the UID second and the bus third.
        server->pushNotice(c.type, be32(0x77) + be32(c.uid) + be32(quint32(c.bus)));
        settle();
        if (c.polls)
            EXPECT_TRUE(waitSent("fxslots " + qxfake::uid8(u) + " 0"));
        else
            EXPECT_TRUE(sent("fxslots").empty());
        if (!c.polls) // a poll's reply sets the button from the server
            EXPECT_EQ(fx->cueButton->isChecked(), !c.cueOff);
    }
}

// Follows an edit all the way round: the pop-up sends fxinsert, the server answers with a change
// notice, the notice triggers a poll, and only the poll's reply changes the table.
TEST_F(EffectsFixture, UnitPopupSendsInsertsAndTheTableFollowsTheServer)
{
    open(recorder);
    const std::string U = qxfake::uid8(recorder);
    // Does what the table view does when a pop-up is used: create the editor, fill it from the
    // model, pick an entry, write it back. The editor is deleted by hand because no view manages
    // it here.
    auto choose = [&](int row, int unitIndex) {
        const QModelIndex index = fx->slotModel->index(row, 2);
        QWidget* editor = fx->unitDelegate->createEditor(fx->slotsTable->viewport(), {}, index);
        auto* box = qobject_cast<QComboBox*>(editor);
        EXPECT_EQ(box->count(), 4);
        fx->unitDelegate->setEditorData(box, index);
        box->setCurrentIndex(unitIndex);
        fx->unitDelegate->setModelData(box, fx->slotModel, index);
        delete editor;
    };
    choose(1, 2);
    // The table itself waits for the server.
    EXPECT_EQ(cell(1, 2), "[NONE]");
    // The slot comes before the bus: row 1 on bus 0 gives "1 0", followed by the unit's subtype
    // and maker.
    ASSERT_TRUE(waitSent("fxinsert " + U + " 1 0 eq3b QxDm"));
    ASSERT_TRUE(qxtest::waitFor([&] { return cell(1, 2) == "Demo Three-Band EQ"; }, kWait)) << "notice 14 polls";

    server->clearReceived();
    // Both choices are made before any check. Since the second one's command is waited for and
    // just one fxinsert is counted, the first is shown to have sent nothing.
    choose(1, 2); // the unit it holds: nothing
    choose(0, 0); // [NONE] empties slot 0
    ASSERT_TRUE(waitSent("fxinsert " + U + " 0 0"));
    settle();
    EXPECT_EQ(sent("fxinsert").size(), 1u);
    ASSERT_TRUE(qxtest::waitFor([&] { return cell(0, 2) == "[NONE]"; }, kWait));
}

TEST_F(EffectsFixture, BypassOnlyForFilledSlotsWithTheRowsAid)
{
    open(recorder);
    fx->slotModel->setData(fx->slotModel->index(0, 1), Qt::Checked, Qt::CheckStateRole);
    ASSERT_TRUE(waitSent("fxbypass " + aidText(0, 0) + " 1"));
    // Waits until the row shows as bypassed, so that the unchecking below is a real change.
    ASSERT_TRUE(qxtest::waitFor(
        [&] { return fx->slotModel->index(0, 1).data(Qt::CheckStateRole).toInt() == Qt::Checked; }, kWait));
    fx->slotModel->setData(fx->slotModel->index(0, 1), Qt::Unchecked, Qt::CheckStateRole);
    ASSERT_TRUE(waitSent("fxbypass " + aidText(0, 0) + " 0"));
    server->clearReceived();
    // Row 4 holds no unit, so there is nothing to bypass and no command may go out.
    fx->slotModel->setData(fx->slotModel->index(4, 1), Qt::Checked, Qt::CheckStateRole);
    settle();
    EXPECT_TRUE(sent("fxbypass").empty());

    // The AID: the UID's bits 20-27 give way to bus and slot.
    EXPECT_EQ(EffectsController::AID(0x12345678, 1, 2), 0x12145678u);
    // Bus 0 and slot 0 clear bits 20-27 and keep the rest. In the case above, those bits of
    // 0x12345678 are 0x23; slot 2 goes into bits 24-27 and bus 1 into bits 20-23, which makes them
    // 0x21.
    EXPECT_EQ(EffectsController::AID(0xFFFFFFFF, 0, 0), 0xF00FFFFFu);
}

TEST_F(EffectsFixture, CueToggleBusChangeAndClosing)
{
    open(recorder, {"Record", "Spare"});
    const std::string U = qxfake::uid8(recorder);
    fx->cueButton->click();
    ASSERT_TRUE(waitSent("fxcue " + U + " 0"));
    ASSERT_TRUE(waitSent("fxslots " + U + " 0")) << "the cue notice polls";
    settle();
    EXPECT_TRUE(fx->cueButton->isChecked());

    server->clearReceived();
    fx->Bus->setCurrentIndex(1);
    ASSERT_TRUE(waitSent("fxslots " + U + " 1"));
    // Changing the bus takes the old chain off cue first: the command without arguments means cue
    // off.
    EXPECT_EQ(sent("fxcue").front(), "fxcue");
    EXPECT_EQ(fx->bus, 1);
    // The slots are optional and may be unset until the new bus has been answered, so the value is
    // tested before its size.
    ASSERT_TRUE(qxtest::waitFor([&] { return fx->fxSlots && fx->fxSlots->size() == 8; }, kWait));
    settle();
    EXPECT_FALSE(fx->cueButton->isChecked()) << "the new chain is not on cue";

    // Put on cue again so that closing the window has a cue to switch off.
    fx->cueButton->click();
    ASSERT_TRUE(waitSent("fxcue " + U + " 1"));
    settle();
    server->clearReceived();
    fx->window->close();
    ASSERT_TRUE(waitSent("fxcue"));
    EXPECT_EQ(fx->uid, 0u);
    EXPECT_FALSE(fx->fxSlots.has_value());
    server->clearReceived();
    // Calls the poll directly instead of waiting for the timer. With the UID back at 0 it must
    // send nothing.
    fx->syncEvent();
    settle();
    EXPECT_TRUE(sent("fxslots").empty());
}

// Hands replies straight to the handler together with the command they answer, which is how a late
// reply is told from a current one.
TEST_F(EffectsFixture, SlotRepliesApplyOnlyToTheShownChainInEitherFraming)
{
    open(recorder);
    const QString current = fx->currentSlotsCommand();
    const QString header = "cue=0\nSlot\tRev\tBypass\tSubtype\tMfg\tName\n";
    struct Case {
        const char* what;
        QString command;
        QString reply;
        QString slot0Name; // after the reply
        QString slot2Name;
    };
    // The cases build on each other, as the editor is not reopened between them: the EQ put in
    // slot 2 by the third must survive the last two. Blank lines matter because an empty field
    // converts to the number 0 and could overwrite slot 0. Slot 8 is one past the last, 7.
    const Case cases[] = {
        {"late reply for another bus", "fxslots " + qx::uid8(recorder) + " 1\n",
         header + "0\t9\t0\teq3b\tQxDm\tDemo Three-Band EQ", "Demo Dynamics", ""},
        {"late reply for another item", "fxslots 00000999 0\n", header + "2\t9\t0\teq3b\tQxDm\tDemo Three-Band EQ",
         "Demo Dynamics", ""},
        {"reply ending in a newline", current + "\n", header + "2\t9\t0\teq3b\tQxDm\tDemo Three-Band EQ\n",
         "Demo Dynamics", "Demo Three-Band EQ"},
        {"blank lines are no slot 0", current, header + "\n\n", "Demo Dynamics", "Demo Three-Band EQ"},
        {"slot outside the list", current, header + "8\t1\t0\tmtr2\tQxDm\tDemo Stereo Meter", "Demo Dynamics",
         "Demo Three-Band EQ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx->fxslotsReplyOnMain({{"Value", c.reply}, {"Command", c.command}});
        ASSERT_EQ(fx->fxSlots->size(), 8);
        EXPECT_EQ((*fx->fxSlots)[0].value("Name"), c.slot0Name);
        EXPECT_EQ((*fx->fxSlots)[2].value("Name"), c.slot2Name);
    }
}

TEST_F(EffectsFixture, ChainFileNamesAndTheSheet)
{
    struct Name {
        QString typed, sent;
        bool allowed;
    };
    // A name already ending in .fx or in a dot is kept, and others get .fx added, even after
    // another extension as in show.backup. Slashes, a leading dot, line breaks and an empty name
    // are refused.
    const Name names[] = {
        {"abc", "abc.fx", true},           {"abc.fx", "abc.fx", true},  {"a.fx", "a.fx", true},
        {"name.", "name.", true},          {"show.backup", "show.backup.fx", true},
        {"../etc/passwd", "", false},      {"a/b", "", false},          {".hidden", "", false},
        {"two\nlines", "", false},         {"", "", false},
    };
    for (const auto& n : names) {
        EXPECT_EQ(EffectsController::isChainFileNameAllowed(n.typed), n.allowed) << n.typed.toStdString();
        if (n.allowed)
            EXPECT_EQ(EffectsController::chainFileName(n.typed), n.sent);
    }

    open(recorder);
    const std::string U = qxfake::uid8(recorder);
    fx->loadButton->click();
    ASSERT_TRUE(fx->panel->isVisible());
    ASSERT_EQ(fx->fileTable->count(), 2);
    EXPECT_EQ(fx->fileTable->item(1)->text(), "Talk.fx");
    EXPECT_FALSE(fx->okButton->isEnabled());
    fx->fileNameField->setText("../outside");
    EXPECT_FALSE(fx->okButton->isEnabled());
    // Selecting a row copies its name into the field, which replaces the refused text and enables
    // OK.
    fx->fileTable->setCurrentRow(1);
    EXPECT_EQ(fx->fileNameField->text(), "Talk.fx");
    ASSERT_TRUE(fx->okButton->isEnabled());
    server->clearReceived();
    fx->okButton->click();
    ASSERT_TRUE(waitSent("config /srv/qxserver/effects/Talk.fx"));
    const auto lines = server->receivedLines();
    // The config line holds only the path. The item is named by the lastuid line, so that line
    // must come directly before it, not just somewhere earlier.
    const auto last = std::find(lines.begin(), lines.end(), "lastuid " + U);
    ASSERT_NE(last, lines.end());
    EXPECT_EQ(*(last + 1), "config /srv/qxserver/effects/Talk.fx");
    ASSERT_TRUE(qxtest::waitFor([&] { return cell(0, 2) == "Demo Three-Band EQ"; }, kWait)) << "loaded chain shows";

    fx->saveButton->click();
    ASSERT_TRUE(fx->panel->isVisible());
    fx->fileNameField->setText("Evening");
    fx->okButton->click();
    ASSERT_TRUE(waitSent("fxsave " + U + " Evening.fx"));
    settle();
    EXPECT_EQ(server->withState([](qxfake::FakeState& s) { return s.fxFiles.count("Evening.fx"); }), 1u);

    // An empty file list still opens the sheet; a failed listing does not.
    server->scriptReply("fxls", "/srv/qxserver/effects/\n");
    // The scripted reply has the directory line and no names, which is a valid listing of zero
    // files.
    fx->loadButton->click();
    EXPECT_TRUE(fx->panel->isVisible());
    EXPECT_EQ(fx->fileTable->count(), 0);
    // Closed here so that the sheet being hidden after the next click shows that the failed
    // listing did not open it.
    fx->cancelButton->click();
    server->scriptReply("fxls", "");
    fx->loadButton->click();
    EXPECT_FALSE(fx->panel->isVisible());
}

TEST_F(EffectsFixture, DeletedItemOrEmptiedMirrorLeavesTheEditor)
{
    open(recorder);
    // A neighbouring UID comes first, to show that the editor leaves only for its own item. The
    // checks follow each post without waiting, so the editor has to react within the post.
    qx::NotificationCenter::defaultCenter().post("deleteUID", QVariant(), {{"UID", recorder + 1}});
    EXPECT_EQ(fx->uid, recorder);
    qx::NotificationCenter::defaultCenter().post("deleteUID", QVariant(), {{"UID", recorder}});
    EXPECT_EQ(fx->uid, 0u);
    EXPECT_TRUE(fx->window->isHidden());
    open(recorder);
    image->emptyImage();
    EXPECT_EQ(fx->uid, 0u);
}

TEST_F(EffectsFixture, LoadMeterShowsTheSystemLoad)
{
    // The load is the first byte of the third word, 0x7f or 127. The explicit length keeps the
    // final zero byte, at which a plain C string would end.
    server->pushNotice(16, be32(0) + be32(0) + std::string("\x7f\x10\x20\x00", 4));
    ASSERT_TRUE(qxtest::waitFor([&] { return fx->loadMeter->value() == 127; }, kWait));
}
