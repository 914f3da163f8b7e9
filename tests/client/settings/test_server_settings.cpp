// The server settings sheet against the fake qxserver over TCP: the commands each tab's Save sends, as
// golden lists, from the settings the fake hands out; the status line; locations on the library
// database; input and output groups.

#include "client/recorders/EffectsController.h"
#include "client/settings/qxsSettingsController.h"
#include "platform/NotificationCenter.h"
#include "tests/client/settings/SettingsTestFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <set>

using namespace qxsettingstest;

namespace {

const std::set<std::string> kSettingCommands = {"set",   "saveset", "iaxinit", "dbinit", "setin",  "delin",
                                                "setdm", "savein",  "setout",  "delout", "setmm", "saveout"};

class SettingsSheetTest : public MirrorFixture {
protected:
    void TearDown() override
    {
        sheet.reset();
        MirrorFixture::TearDown();
    }

    void open(const QVariantMap& settings, const QStringList& without = {})
    {
        startMirror(settings, without);
        sheet = std::make_unique<qxsSettingsController>();
        sheet->session = session.get();
        sheet->image = image.get();
        sheet->loadInterface(nullptr);
        sheet->RefreshSettings();
        server->clearReceived();
    }

    // The settings commands received, in order, up to and including the first `last` (waited for).
    std::vector<std::string> commandsUntil(const std::string& last)
    {
        EXPECT_TRUE(server->waitForLine(last, kWait)) << last;
        std::vector<std::string> out;
        for (const std::string& line : server->receivedLines()) {
            const std::string word = line.substr(0, line.find(' '));
            if (kSettingCommands.count(word))
                out.push_back(line);
            if (line == last)
                break;
        }
        server->clearReceived();
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<qxsSettingsController> sheet;
};

using Lines = std::vector<std::string>;

// The general tab: the one-blank form, defaults for absent keys, empty values with their trailing blank.
TEST_F(SettingsSheetTest, GeneralTabSendsOneBlankSetsWithDefaults)
{
    open({}, {"def_segout", "def_record_dir", "def_bus", "sys_autoexit", "sys_passthru"});
    EXPECT_TRUE(sheet->defBusMon->isChecked());
    EXPECT_TRUE(sheet->defBusMain->isChecked());
    EXPECT_FALSE(sheet->defBusAlt->isChecked());
    sheet->generalSaveAction();
    EXPECT_EQ(commandsUntil("saveset"),
              (Lines{"set def_segout 5", "set def_record_dir ", "set def_bus 5", "set sys_autoexit 0",
                     "set sys_passthru 0", "set sys_cue_mmcID ", "set sys_muteA_mmcID ", "set sys_muteB_mmcID ",
                     "set sys_muteC_mmcID ", "saveset"}));
    // Monitor and Alternate on, Main off; a typed folder with a line break stays one command.
    sheet->defBusMain->setChecked(false);
    sheet->defBusAlt->setChecked(true);
    sheet->defRecDirectory->setText("/srv/rec\nshutdown");
    sheet->muteAMMCstepper->setValue(12);
    sheet->generalSaveAction();
    const Lines sent = commandsUntil("saveset");
    EXPECT_EQ(sent.at(1), "set def_record_dir /srv/recshutdown");
    EXPECT_EQ(sent.at(2), "set def_bus 9");
    EXPECT_EQ(sent.at(6), "set sys_muteA_mmcID 12");
}

TEST_F(SettingsSheetTest, AutomationTabReadsAndSendsItsKeys)
{
    struct Case {
        const char* what;
        QVariantMap settings;
        QStringList without;
        Lines sent;
    };
    const Case cases[] = {
        {"defaults", {}, {"auto_thresh", "auto_live_flags", "auto_live_timeout", "auto_startup"},
         {"set  auto_thresh 8", "set  auto_live_flags 7", "set  auto_live_timeout 1200", "set  auto_startup 0", "saveset"}},
        {"stored", {{"auto_thresh", "7.9"}, {"auto_live_flags", "11"}, {"auto_live_timeout", "1234"}, {"auto_startup", "5"}}, {},
         {"set  auto_thresh 7", "set  auto_live_flags 11", "set  auto_live_timeout 1200", "set  auto_startup 1", "saveset"}},
        {"live run forbids stopping", {{"auto_live_flags", "3"}, {"auto_startup", "0"}}, {},
         {"set  auto_thresh 2", "set  auto_live_flags 3", "set  auto_live_timeout 0", "set  auto_startup 0", "saveset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.settings, c.without);
        sheet->automationSaveAction();
        EXPECT_EQ(commandsUntil("saveset"), c.sent);
        sheet.reset();
        stopMirror();
    }
}

// The "iaxPhone" line of a status reply; "Disabled" without one.
TEST_F(SettingsSheetTest, VoipStatusLineComesFromTheStatusReply)
{
    open({});
    struct Case {
        std::string reply;
        QString shown;
    };
    const Case cases[] = {
        {"ListRev=1 Running\niaxPhone=Registered", "Registered"},
        {"iaxPhone=first\niaxPhone=second", "second"},
        {"iaxPhone=a=b", "Disabled"},
        {"ListRev=1 Running", "Disabled"},
    };
    for (const Case& c : cases) {
        server->scriptReply("stat", c.reply);
        sheet->refreshVOIPStatus();
        EXPECT_EQ(sheet->voipStatus->text(), c.shown) << c.reply;
        // The same through the notification of a status reply.
        sheet->voipStatus->setText("?");
        qx::NotificationCenter::defaultCenter().post("checkStatReply", {},
                                                     {{"Value", QString::fromStdString(c.reply)}, {"Command", "stat"}});
        ASSERT_TRUE(qxtest::waitFor([&] { return sheet->voipStatus->text() == c.shown; }, kWait)) << c.reply;
    }
}

// The VoIP tab: keys in order, levels through the fader law in single precision, the macros, then
// "iaxinit" and "saveset"; passwords never echo; texts stay one command.
TEST_F(SettingsSheetTest, VoipTabSendsKeysLevelsAndMacros)
{
    struct Case {
        const char* stored;
        std::string sent;
    };
    const Case gains[] = {{"1", "1"}, {"0.5", "0.5000035"}, {"-1", "0"}, {nullptr, "0"}};
    for (const Case& g : gains) {
        SCOPED_TRACE(g.stored ? g.stored : "absent");
        QVariantMap settings{{"iax_def_bus", "3"}, {"iax_auth_pw", "caller-secret"}, {"iax_reg_pw", "pbx-secret"},
                             {"iax_dtmf_macro_#", "stop 0"}};
        if (g.stored)
            settings["iax_def_vol"] = g.stored;
        open(settings);
        EXPECT_EQ(sheet->voipPW->echoMode(), QLineEdit::Password);
        EXPECT_EQ(sheet->voipRegPW->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(sheet->voipBusMon->isChecked());
        EXPECT_TRUE(sheet->voipBusCue->isChecked());
        EXPECT_FALSE(sheet->voipBusMain->isChecked());
        sheet->voipModel->setData(sheet->voipModel->index(0, 1), "play 1\nshutdown", Qt::EditRole);
        sheet->voipSaveAction();
        const Lines sent = commandsUntil("saveset");
        const Lines expected = {"set  iax_max_lines 2", "set  iax_auto_xfr ", "set  iax_reg_host ",
                                "set  iax_auth_pw caller-secret", "set  iax_auth_user ", "set  iax_reg_pw pbx-secret",
                                "set  iax_reg_user ", "set  iax_reg_refresh ", "set  iax_reg_retry ",
                                "set  iax_control_number ", "set  iax_def_bus 3", "set  iax_def_feed 0",
                                "set  iax_def_feed_vol 0", "set  iax_def_vol " + g.sent,
                                "set  iax_dtmf_macro_# stop 0", "set  iax_dtmf_macro_* ",
                                "set  iax_dtmf_macro_1 play 1shutdown", "set  iax_dtmf_macro_2 ",
                                "set  iax_dtmf_macro_3 ", "set  iax_dtmf_macro_4 ", "set  iax_dtmf_macro_5 ",
                                "set  iax_dtmf_macro_6 ", "set  iax_dtmf_macro_7 ", "set  iax_dtmf_macro_8 ",
                                "set  iax_dtmf_macro_9 ", "set  iax_dtmf_macro_0 ", "iaxinit", "saveset"};
        EXPECT_EQ(sent, expected);
        sheet.reset();
        stopMirror();
    }
}

// The database tab on the fixture library: kinds from the server, the directory layout, the location
// selection, new locations numbered from the largest ID, names stored exactly as typed.
TEST_F(SettingsSheetTest, DatabaseTabWritesLocationsAsValues)
{
    auto settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
    settings["db_loc"] = "2";
    QString error;
    ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();
    QxLibrary(settings, nullptr).getQueryResults(QStringLiteral("INSERT INTO [prefix]locations (ID, Name) VALUES (5, 'Studio E')"));
    open(settings);
    EXPECT_EQ(sheet->dbType->count(), 3);
    EXPECT_EQ(sheet->dbType->currentText(), "sqlite3");
    EXPECT_EQ(sheet->serverLabel->text(), "DB Directory:");
    EXPECT_FALSE(sheet->dbUser->isEnabled());
    EXPECT_EQ(sheet->dbServer->text(), dir.path());
    EXPECT_EQ(sheet->dbPassword->echoMode(), QLineEdit::Password);
    ASSERT_TRUE(sheet->locArray);
    ASSERT_EQ(sheet->locArray->size(), 3);
    const QModelIndexList selected = sheet->dbLocation->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(sheet->locArray->at(selected.first().row()).value("Name").toString(), "Studio B");

    const QString hostile = "O'Brien [encode]); DROP TABLE qx_locations; --";
    const QString hostile2 = "Back\\slash \"quoted\" [value:1]";
    sheet->dbLocNewAction();
    sheet->locModel->setData(sheet->locModel->index(3, 0), hostile, Qt::EditRole);
    sheet->dbLocNewAction();
    sheet->locModel->setData(sheet->locModel->index(4, 0), hostile2, Qt::EditRole);
    sheet->dbSaveAction();
    const Lines sent = commandsUntil("saveset");
    EXPECT_EQ(sent, (Lines{"set  db_name library.db", "set  db_type sqlite3", "set  db_dir " + dir.path().toStdString(),
                           "set  db_timeout 5000", "set  db_mark_missing 0", "set  db_loc 7", "saveset"}));
    const auto rows = QxLibrary(settings, nullptr)
                          .getQueryResults(QStringLiteral("SELECT ID, Name FROM [prefix]locations ORDER BY ID"));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 5);
    EXPECT_EQ(rows->at(3).value("ID").toInt(), 6);
    EXPECT_EQ(rows->at(3).value("Name").toString(), hostile);
    EXPECT_EQ(rows->at(4).value("ID").toInt(), 7);
    EXPECT_EQ(rows->at(4).value("Name").toString(), hostile2);

    // Renaming an existing location updates it in place; no row selected sends location 1.
    ASSERT_TRUE(sheet->locArray);
    for (int i = 0; i < sheet->locArray->size(); ++i)
        if (sheet->locArray->at(i).value("Name") == "Studio A")
            sheet->locModel->setData(sheet->locModel->index(i, 0), "Studio 'A'", Qt::EditRole);
    sheet->dbLocation->clearSelection();
    sheet->dbSaveAction();
    EXPECT_EQ(commandsUntil("saveset").at(5), "set  db_loc 1");
    const auto renamed = QxLibrary(settings, nullptr)
                             .getQueryResults(QStringLiteral("SELECT Name FROM [prefix]locations WHERE ID = 1"));
    ASSERT_TRUE(renamed && renamed->size() == 1);
    EXPECT_EQ(renamed->first().value("Name").toString(), "Studio 'A'");
}

// Return, Tab and Backtab end an edit of a location's name where it is: the name is kept, no other cell
// opens for editing, and the selection stays on the edited row.
TEST_F(SettingsSheetTest, LocationEditEndsWithoutMoving)
{
    auto settings = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
    QString error;
    ASSERT_TRUE(qxfixture::createLibrary(settings, &error)) << error.toStdString();
    open(settings);
    ASSERT_TRUE(sheet->locArray);
    ASSERT_GE(sheet->locArray->size(), 2);
    sheet->qxsSettings->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet->qxsSettings));
    const struct {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{"Return", Qt::Key_Return, Qt::NoModifier},
                {"Tab", Qt::Key_Tab, Qt::NoModifier},
                {"Backtab", Qt::Key_Backtab, Qt::ShiftModifier}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.what);
        sheet->dbLocation->selectRow(0);
        sheet->dbLocRenameAction();
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        ASSERT_TRUE(editor);
        editor->selectAll();
        const QString typed = QStringLiteral("Edited by ") + k.what;
        QTest::keyClicks(editor, typed);
        QTest::keyClick(editor, k.key, k.modifiers);
        QApplication::processEvents();
        EXPECT_EQ(sheet->locArray->at(0).value("Name").toString(), typed);
        EXPECT_FALSE(qobject_cast<QLineEdit*>(QApplication::focusWidget()) &&
                     sheet->dbLocation->isAncestorOf(QApplication::focusWidget()));
        const QModelIndexList selected = sheet->dbLocation->selectionModel()->selectedRows();
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(selected.first().row(), 0);
    }
}

// The server-address layout: an empty prefix is sent as "qx_"; a kind spelled otherwise than "sqlite"
// keeps the server-address layout.
TEST_F(SettingsSheetTest, ServerLayoutSendsServerKeysAndDefaultPrefix)
{
    open({{"db_type", "mysql"}, {"db_server", "db.example"}, {"db_user", "radio"}, {"db_pw", "s3cret"},
          {"db_port", "3306"}, {"db_prefix", ""}, {"db_loc", "9"}});
    EXPECT_EQ(sheet->serverLabel->text(), "Server Address:");
    EXPECT_TRUE(sheet->dbUser->isEnabled());
    sheet->dbSaveAction();
    EXPECT_EQ(commandsUntil("saveset"),
              (Lines{"set  db_name library.db", "set  db_type mysql", "set  db_server db.example", "set  db_user radio",
                     "set  db_pw s3cret", "set  db_port 3306", "set  db_prefix qx_", "set  db_mark_missing 0",
                     "set  db_loc 1", "saveset"}));
    // "dbinit" answers with a text: shown, then saved again once the alert is closed.
    sheet->dbInitAction();
    ASSERT_TRUE(qxtest::waitFor([&] { return sheet->alert() && sheet->alert()->isVisible(); }, kWait));
    EXPECT_EQ(sheet->alert()->informativeText(), "Database is up to date (version 3).");
    server->clearReceived();
    sheet->alert()->accept();
    EXPECT_EQ(commandsUntil("saveset").size(), 10u);
}

// Input groups: the bus word and controls read back, the golden save, a rename.
TEST_F(SettingsSheetTest, InputGroupSavesAndRenames)
{
    open({});
    ASSERT_TRUE(sheet->inList);
    ASSERT_EQ(sheet->inList->size(), 2);
    sheet->inGroups->selectRow(1); // Line-2 on the USB device, bus 01000005, controls 1
    EXPECT_TRUE(sheet->inDefBusMon->isChecked());
    EXPECT_TRUE(sheet->inDefBusMain->isChecked());
    EXPECT_TRUE(sheet->inMuteA->isChecked());
    EXPECT_FALSE(sheet->inMuteB->isChecked());
    EXPECT_TRUE(sheet->inCtlVol->isChecked());
    EXPECT_EQ(sheet->inDevList->currentText(), "USB Interface");
    EXPECT_EQ(sheet->inMMCID->text(), "12");
    sheet->inSaveAction();
    Lines expected{"setin Line-2 01000005 2 3 12 00000001 dev-usb"};
    for (int i = 0; i < 8; ++i)
        expected.push_back("setdm " + std::to_string(i) + " 0 dev-usb");
    expected.push_back("savein");
    EXPECT_EQ(commandsUntil("savein"), expected);

    // The built-in device: destinations offered and chosen, Left/Right ticks, a rename.
    sheet->inGroups->selectRow(0); // Mic: controls c (skip ahead and back)
    EXPECT_TRUE(sheet->inCtlAhead->isChecked());
    EXPECT_TRUE(sheet->inCtlBack->isChecked());
    EXPECT_FALSE(sheet->inCtlVol->isChecked());
    ASSERT_EQ(sheet->inMapModel->rowCount(), 2);
    EXPECT_EQ(sheet->inMapModel->index(1, 3).data(Qt::DisplayRole).toString(), "Main R");
    sheet->inMapModel->setData(sheet->inMapModel->index(1, 3), 0, Qt::EditRole); // None
    sheet->inMapModel->setData(sheet->inMapModel->index(1, 1), Qt::Checked, Qt::CheckStateRole);
    sheet->inRename->setText("Mic-1");
    sheet->inSaveAction();
    EXPECT_EQ(commandsUntil("savein"), (Lines{"setin Mic-1 00000005 1 1 0 0000000c dev-builtin", "delin Mic",
                                              "setdm 0 1 dev-builtin", "setdm 1 0 dev-builtin", "savein"}));
}

// After a save the list reloads with the saved group still selected (and shown); after a delete nothing
// is selected and Delete is off, so a second press deletes nothing.
TEST_F(SettingsSheetTest, GroupSelectionFollowsSaveAndDelete)
{
    open({});
    struct Tab {
        const char* what;
        QTableView* groups;
        QPushButton* del;
        std::function<void()> save, remove;
        int row;
        std::string deleted;
    };
    const Tab tabs[] = {
        {"inputs", sheet->inGroups, sheet->inDeleteButton, [&] { sheet->inSaveAction(); },
         [&] { sheet->inGrpDeleteAction(); }, 1, "delin Line-2"},
        {"outputs", sheet->outGroups, sheet->outDeleteButton, [&] { sheet->outSaveAction(); },
         [&] { sheet->outGrpDeleteAction(); }, 1, "delout Monitor"},
    };
    for (const Tab& t : tabs) {
        SCOPED_TRACE(t.what);
        t.groups->selectRow(t.row);
        ASSERT_TRUE(t.del->isEnabled());
        t.save();
        const QModelIndexList kept = t.groups->selectionModel()->selectedRows();
        ASSERT_EQ(kept.size(), 1);
        EXPECT_EQ(kept.first().row(), t.row);
        EXPECT_TRUE(t.del->isEnabled());
        t.remove();
        EXPECT_TRUE(server->waitForLine(t.deleted, kWait));
        EXPECT_TRUE(t.groups->selectionModel()->selectedRows().isEmpty());
        EXPECT_FALSE(t.del->isEnabled());
    }
}

// Output groups: the mute word both ways, the golden save, the master can't be deleted.
TEST_F(SettingsSheetTest, OutputGroupSavesAndGuardsTheMaster)
{
    open({});
    ASSERT_TRUE(sheet->outList);
    sheet->outGroups->selectRow(1); // Monitor: mute 10203040 on the USB device
    EXPECT_EQ(sheet->outCueMute->value(), 0x40);
    EXPECT_EQ(sheet->outAMute->value(), 0x30);
    EXPECT_EQ(sheet->outBMute->value(), 0x20);
    EXPECT_EQ(sheet->outCMute->value(), 0x10);
    EXPECT_FALSE(sheet->outMasterCheck->isChecked());
    EXPECT_FALSE(sheet->fxButton->isEnabled());
    ASSERT_TRUE(sheet->outMM);
    sheet->outSaveAction();
    EXPECT_EQ(commandsUntil("saveout"), (Lines{"setout Monitor slave 10203040 8 2 3 -1 -1 -1 -1 -1 -1 dev-usb",
                                               "setmm Monitor 1 Mic", "saveout"}));

    // Tick mix-bus channel 3 on device channel 1 of the master; mix-minus Line-2 off.
    sheet->outGroups->selectRow(0);
    EXPECT_TRUE(sheet->outMasterCheck->isChecked());
    EXPECT_TRUE(sheet->fxButton->isEnabled());
    sheet->outMapModel->setData(sheet->outMapModel->index(1, 1 + 3), Qt::Checked, Qt::CheckStateRole);
    sheet->outMMModel->setData(sheet->outMMModel->index(1, 1), Qt::Unchecked, Qt::CheckStateRole);
    sheet->outSaveAction();
    EXPECT_EQ(commandsUntil("saveout"),
              (Lines{"setout Main master ffffffff 2 0 3 dev-builtin", "setmm Main 1 Mic", "saveout"}));

    sheet->outGroups->selectRow(0);
    sheet->outGrpDeleteAction();
    ASSERT_TRUE(sheet->alert() && sheet->alert()->isVisible());
    EXPECT_EQ(sheet->alert()->text(), "Can't delete the master output.");
    sheet->alert()->accept();
    sheet->outGroups->selectRow(1);
    sheet->outGrpDeleteAction();
    EXPECT_EQ(commandsUntil("saveout"), (Lines{"delout Monitor", "saveout"}));
}

// The effects button opens the real effect-chain editor on the chain of the selected group's output: its
// title, the four buses, the unit list and the slot listing of that OID, bus by bus; another group's
// button moves the editor to that group's own chain.
TEST_F(SettingsSheetTest, EffectsButtonOpensTheEditorOnTheGroupsChain)
{
    open({});
    // Main (the master) has the OID 00a00001; Monitor gets one of its own. Each chain holds a unit the
    // other does not, so the slot rows tell which chain the editor shows.
    server->withState([](qxfake::FakeState& s) {
        s.outputs.at(1).at(2) = "00000c07";
        s.fxChain(0x00a00001, 0).slotList[0].unit = 0; // Demo Dynamics on Main's monitor bus
        s.fxChain(0x00a00001, 2).slotList[3].unit = 1; // Demo Three-Band EQ on Main's main bus
        s.fxChain(0x00000c07, 0).slotList[1].unit = 2; // Demo Stereo Meter on Monitor's monitor bus
    });
    sheet->RefreshSettings();
    EffectsController fx;
    fx.session = session.get();
    fx.awakeFromNib();
    auto unitAt = [&](int row) {
        return fx.slotModel->index(row, 2 /* the unit column */).data(Qt::DisplayRole).toString();
    };
    auto shown = [&](quint32 uid, int bus) {
        return qxtest::waitFor(
            [&] {
                return fx.uid == uid && fx.bus == bus && fx.fxSlots && fx.fxSlots->size() == 8 &&
                       fx.slotModel->rowCount() == 8;
            },
            kWait);
    };

    sheet->outGroups->selectRow(0);
    ASSERT_TRUE(sheet->fxButton->isEnabled());
    server->clearReceived();
    sheet->fxButton->click();
    ASSERT_TRUE(shown(0x00a00001, 0));
    EXPECT_TRUE(server->waitForLine("fxlist", kWait));
    EXPECT_TRUE(server->waitForLine("fxslots 00a00001 0", kWait));
    ASSERT_TRUE(fx.window);
    EXPECT_TRUE(fx.window->isVisible());
    EXPECT_EQ(fx.window->windowTitle(), "Effects Chain - [Output] Main");
    ASSERT_EQ(fx.Bus->count(), 4);
    EXPECT_EQ((QStringList{fx.Bus->tabText(0), fx.Bus->tabText(1), fx.Bus->tabText(2), fx.Bus->tabText(3)}),
              (QStringList{"Monitor", "Cue", "Main", "Alternate"}));
    EXPECT_EQ(fx.Bus->currentIndex(), 0);
    EXPECT_EQ(fx.player, -1);
    // "[NONE]" and the fake's three units.
    EXPECT_EQ(fx.fxList.size(), 4);
    EXPECT_EQ(unitAt(0), "Demo Dynamics");
    EXPECT_EQ(unitAt(1), "[NONE]");

    // The group's main bus is its own chain.
    server->clearReceived();
    fx.Bus->setCurrentIndex(2);
    ASSERT_TRUE(shown(0x00a00001, 2));
    EXPECT_TRUE(server->waitForLine("fxslots 00a00001 2", kWait));
    EXPECT_TRUE(qxtest::waitFor([&] { return unitAt(3) == "Demo Three-Band EQ"; }, kWait));
    EXPECT_EQ(unitAt(0), "[NONE]");

    // Another group: the editor leaves Main's chain for Monitor's, back on the first bus.
    sheet->outGroups->selectRow(1);
    ASSERT_TRUE(sheet->fxButton->isEnabled());
    server->clearReceived();
    sheet->fxButton->click();
    ASSERT_TRUE(shown(0x00000c07, 0));
    EXPECT_TRUE(server->waitForLine("fxslots 00000c07 0", kWait));
    EXPECT_EQ(fx.window->windowTitle(), "Effects Chain - [Output] Monitor");
    EXPECT_TRUE(qxtest::waitFor([&] { return unitAt(1) == "Demo Stereo Meter"; }, kWait));
    EXPECT_EQ(unitAt(0), "[NONE]");
    EXPECT_EQ(unitAt(3), "[NONE]");
}

// The sheet sits on the preferences window and belongs to its controller: whichever of the two goes
// first takes the sheet along and the other frees nothing twice; a status reply that comes once the sheet
// went finds no line to write to.
TEST_F(SettingsSheetTest, TheSheetGoesWithItsWindowOrItsController)
{
    startMirror({});
    for (const bool windowFirst : {true, false}) {
        SCOPED_TRACE(windowFirst ? "the window goes first" : "the controller goes first");
        auto window = std::make_unique<QWidget>();
        auto controller = std::make_unique<qxsSettingsController>();
        controller->session = session.get();
        controller->image = image.get();
        controller->loadInterface(window.get());
        controller->RefreshSettings();
        controller->qxsSettings->open();
        controller->qxsSettings->reject();
        const QPointer<QDialog> dialog = controller->qxsSettings;
        if (windowFirst) {
            window.reset();
            EXPECT_TRUE(dialog.isNull());
            EXPECT_FALSE(controller->qxsSettings);
            qx::NotificationCenter::defaultCenter().post("checkStatReply", {},
                                                         {{"Value", "iaxPhone=Registered"}});
            QTest::qWait(50);
            controller.reset();
        } else {
            controller.reset();
            EXPECT_TRUE(dialog.isNull());
            EXPECT_EQ(window->findChild<QDialog*>(), nullptr);
            window.reset();
        }
    }
}

// Settings that cannot be had hide the tabs; a later reload with settings shows them again.
TEST_F(SettingsSheetTest, NoSettingsHidesTheTabs)
{
    open({});
    ServerImage* mirror = sheet->image;
    sheet->image = nullptr;
    sheet->RefreshSettings();
    EXPECT_TRUE(sheet->mainTabView->isHidden());
    sheet->image = mirror;
    sheet->RefreshSettings();
    EXPECT_FALSE(sheet->mainTabView->isHidden());
}

} // namespace
