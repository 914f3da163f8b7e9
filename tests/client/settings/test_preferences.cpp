// The preferences window inside the real application controller, offscreen, with a temporary
// preferences store: the loader, favourites, colours reaching the queue window, the display choices,
// Apply moving to another fake qxserver, and the MIDI set-up making and ending the control surface over
// a MIDI system in memory.

#include "client/app/MainApp.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/mixer/ControlSurface.h"
#include "client/mixer/FakeMIDI.h"
#include "client/queue/ListController.h"
#include "client/settings/PreferencesController.h"
#include "client/settings/ServerLogController.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/TestSupport.h"
#include "ui_PreferencesWindow.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <gtest/gtest.h>
#include <thread>

namespace {

constexpr int kWait = 20000;

using qxtest::clearPreferences;

class PreferencesTest : public ::testing::Test {
protected:
    // The window scans MIDI devices as it loads: it sees a MIDI system in memory, not the machine's.
    void SetUp() override
    {
        clearPreferences();
        midi = FakeMIDISystem::install();
    }
    void TearDown() override
    {
        if (app)
            app->applicationShouldTerminate();
        app.reset(); // the surface goes with the application, before the MIDI system
        midi.reset();
        clearPreferences();
    }
    void load()
    {
        app = std::make_unique<MainApp>();
        ASSERT_TRUE(app->loadMainInterface());
        prefs = app->prefs;
        ui = prefs->interface();
    }
    std::shared_ptr<FakeMIDISystem> midi;
    std::unique_ptr<MainApp> app;
    PreferencesController* prefs = nullptr;
    Ui::PreferencesWindow* ui = nullptr;
};

TEST_F(PreferencesTest, LoaderAppliesTheKeysDefaults)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, QVariant>> stored;
        int serverLogCount, history;
        QString logField;
    };
    const Case cases[] = {
        {"nothing stored", {}, 20, 4, "20"},
        {"log count 0, history 0", {{"serverLogCount", 0}, {"historyCount", 0}}, 20, 4, "20"},
        {"log count 5", {{"serverLogCount", 5}}, 10, 4, "10"},
        {"log count 35, history 7", {{"serverLogCount", 35}, {"historyCount", 7}}, 35, 7, "35"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearPreferences();
        for (const auto& [key, value] : c.stored)
            qx::Preferences::setValue(key, value);
        load();
        EXPECT_EQ(prefs->serverLogCount->value(), c.serverLogCount);
        EXPECT_EQ(prefs->serverLogField->text(), c.logField);
        EXPECT_EQ(prefs->histStepper->value(), c.history);
        EXPECT_EQ(prefs->historyCount->text(), QString::number(c.history));
        app->applicationShouldTerminate();
        app.reset();
    }
}

// Without stored shown properties the boxes stay and nothing is posted; the address field keeps what
// was stored, so ticking "connect at launch" does not store it empty.
TEST_F(PreferencesTest, NoShownPropertiesKeepsTheAddress)
{
    qx::Preferences::setValue("serverAddress", "studio.example");
    int posted = 0;
    QObject watcher;
    qx::NotificationCenter::defaultCenter().addObserver(&watcher, "setShowProp", {},
                                                        [&](const qx::Notification&) { ++posted; });
    load();
    EXPECT_EQ(posted, 0);
    EXPECT_EQ(ui->qxHostField->text(), "studio.example");
    EXPECT_TRUE(ui->qxPortField->text().isEmpty());
    QTest::mouseClick(ui->autoApplyCheck, Qt::LeftButton);
    EXPECT_TRUE(qx::Preferences::boolValue("autoApply"));
    EXPECT_EQ(qx::Preferences::stringValue("serverAddress"), "studio.example");
    // Ticking the box stores; it does not reconnect.
    EXPECT_FALSE(app->session->isConnected());
}

TEST_F(PreferencesTest, ShownPropertiesLoadPostAndStore)
{
    qx::Preferences::setValue("showProperties", QStringList{"Intro"});
    QStringList last;
    QObject watcher;
    qx::NotificationCenter::defaultCenter().addObserver(
        &watcher, "setShowProp", {}, [&](const qx::Notification& n) { last = n.value().toStringList(); });
    load();
    EXPECT_FALSE(prefs->showAlbumCheck->isChecked());
    EXPECT_TRUE(prefs->showIntroCheck->isChecked());
    EXPECT_EQ(last, QStringList{"Intro"});
    QTest::mouseClick(prefs->showTargetCheck, Qt::LeftButton);
    QTest::mouseClick(prefs->showAlbumCheck, Qt::LeftButton);
    EXPECT_EQ(last, (QStringList{"Album", "Intro", "Target"}));
    EXPECT_EQ(qx::Preferences::value("showProperties").toStringList(),
              (QStringList{"Album", "Intro", "Target"}));
    // History count and script flag.
    prefs->histStepper->setValue(9);
    EXPECT_EQ(qx::Preferences::intValue("historyCount"), 9);
    QTest::mouseClick(prefs->showScriptCheck, Qt::LeftButton);
    EXPECT_TRUE(qx::Preferences::boolValue("ShowScript"));
    prefs->serverLogCount->setValue(64);
    EXPECT_EQ(qx::Preferences::intValue("serverLogCount"), 64);
    EXPECT_EQ(prefs->serverLogField->text(), "64");
}

// A picked colour goes to the queue window at once and is stored as the queue reads it.
TEST_F(PreferencesTest, PickedColoursReachTheQueueWindow)
{
    load();
    const QColor picked(10, 200, 30);
    prefs->setColorsAction(7); // unloaded rows' background
    ASSERT_TRUE(prefs->colorPanel());
    EXPECT_FALSE(prefs->colorPanel()->isModal());
    prefs->colorPanel()->setCurrentColor(picked);
    EXPECT_EQ(app->listCont->willDisplayCell(0).back, picked);
    EXPECT_EQ(qx::Preferences::stringValue("listColorUnloadBack"), ListController::colorToPreference(picked));
    EXPECT_EQ(prefs->sampleColor(7), picked);
    prefs->setColorsAction(6);
    prefs->colorPanel()->setCurrentColor(Qt::red);
    EXPECT_EQ(app->listCont->willDisplayCell(0).text, QColor(Qt::red));
    // A reload shows the stored colours.
    app->applicationShouldTerminate();
    app.reset();
    load();
    EXPECT_EQ(prefs->sampleColor(7), picked);
    EXPECT_EQ(prefs->sampleColor(0), ListController::defaultColor("listColorHistText"));
}

// A port shows its stored number when it is not 0, else an empty field; an empty field stores 0, so that
// what was applied reads back as it was typed and a favourite saved with empty ports still matches.
TEST_F(PreferencesTest, PortFieldsRoundTripEmptyAndZero)
{
    struct Case {
        const char* what;
        QVariant stored; // absent when invalid
        QString shown;
    };
    const Case cases[] = {{"absent", QVariant(), ""}, {"zero", 0, ""}, {"a port", 2222, "2222"}};
    for (const char* key : {"serverPort", "sshPort", "sshLocPort"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(key) + ": " + c.what);
            clearPreferences();
            if (c.stored.isValid())
                qx::Preferences::setValue(key, c.stored);
            load();
            QLineEdit* field = QString(key) == "serverPort" ? ui->qxPortField
                               : QString(key) == "sshPort"  ? ui->sshPort
                                                            : ui->sshLocPort;
            EXPECT_EQ(field->text(), c.shown);
            app->applicationShouldTerminate();
            app.reset();
        }
    }

    // Applied with empty ports, reloaded: every port field is empty again, and the favourite saved from
    // those fields is found ("Remove:").
    clearPreferences();
    QVariantMap fav{{"Name", "Studio B"}, {"Host", "b.example"}, {"Port", "9551"},  {"SSH", "gw.example"},
                    {"User", "ops"},      {"SSHPort", ""},       {"SSHLocPort", ""}};
    qx::Preferences::setValue("Favorites", QVariantList{fav});
    load();
    ui->qxHostField->setText("b.example");
    ui->qxPortField->setText("");
    ui->sshHost->setText("gw.example");
    ui->sshUser->setText("ops");
    ui->sshPort->setText("");
    ui->sshLocPort->setText("");
    ASSERT_TRUE(prefs->autoApplyAction());
    EXPECT_EQ(qx::Preferences::intValue("serverPort"), 0);
    EXPECT_EQ(qx::Preferences::intValue("sshPort"), 0);
    qx::Preferences::setValue("serverPort", 9551);
    app->applicationShouldTerminate();
    app.reset();
    load();
    EXPECT_EQ(ui->qxPortField->text(), "9551");
    EXPECT_TRUE(ui->sshPort->text().isEmpty());
    EXPECT_TRUE(ui->sshLocPort->text().isEmpty());
    prefs->controlTextDidChange(nullptr);
    EXPECT_EQ(prefs->addFavButton->text(), "Remove:");
    EXPECT_EQ(prefs->favName->text(), "Studio B");
}

TEST_F(PreferencesTest, FavouritesMatchAddAndRemove)
{
    QVariantMap a{{"Name", "Studio A"}, {"Host", "a.example"}, {"Port", "9550"},  {"SSH", ""},
                  {"User", ""},         {"SSHPort", ""},       {"SSHLocPort", ""}};
    QVariantMap twin = a;
    twin["Name"] = "Twin";
    qx::Preferences::setValue("Favorites", QVariantList{a, twin});
    load();
    ASSERT_EQ(prefs->Favs->count(), 3);
    EXPECT_TRUE(prefs->addFavButton->isHidden()); // no host and port yet
    // Typing the values of a favourite: the first match shows as a label.
    ui->qxHostField->setText("a.example");
    ui->qxPortField->setText("9550");
    prefs->controlTextDidChange(ui->qxPortField);
    EXPECT_EQ(prefs->addFavButton->text(), "Remove:");
    EXPECT_EQ(prefs->favName->text(), "Studio A");
    EXPECT_TRUE(prefs->favName->isReadOnly());
    // Any change: "Add:" with an empty name; typing a name keeps it.
    ui->qxPortField->setText("9551");
    prefs->controlTextDidChange(ui->qxPortField);
    EXPECT_EQ(prefs->addFavButton->text(), "Add:");
    EXPECT_TRUE(prefs->favName->text().isEmpty());
    EXPECT_FALSE(prefs->addFavButton->isEnabled());
    prefs->favName->setText("Backup");
    prefs->controlTextDidChange(prefs->favName);
    EXPECT_TRUE(prefs->addFavButton->isEnabled());
    prefs->addFavAction();
    ASSERT_EQ(qx::Preferences::value("Favorites").toList().size(), 3);
    EXPECT_EQ(prefs->Favs->itemText(3), "Backup");
    EXPECT_EQ(prefs->addFavButton->text(), "Remove:");
    // Choosing a favourite fills the fields and stores nothing.
    prefs->favsAction(1);
    EXPECT_EQ(ui->qxPortField->text(), "9550");
    EXPECT_FALSE(qx::Preferences::contains("serverPort"));
    // Removing asks first; OK removes every equal copy.
    prefs->favsAction(3);
    prefs->addFavAction();
    QMessageBox* ask = prefs->PrefWindow->findChild<QMessageBox*>();
    ASSERT_TRUE(ask && ask->isVisible());
    ask->button(QMessageBox::Ok)->click();
    EXPECT_EQ(qx::Preferences::value("Favorites").toList().size(), 2);
    EXPECT_EQ(prefs->Favs->count(), 3);
}

// Apply moves the session to another server: the old connections close, the server log included.
TEST_F(PreferencesTest, ApplyToASecondServerClosesTheOldConnectionAndTheServerLog)
{
    qxfake::FakeServer first, second;
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(second.listen());
    load();
    ui->remoteChoice->setChecked(true);
    ui->qxHostField->setText("127.0.0.1");
    ui->qxPortField->setText(QString::number(first.port()));
    QTest::mouseClick(ui->applyButton, Qt::LeftButton);
    ASSERT_TRUE(qxtest::waitFor([&] { return app->session->isConnected(); }, kWait));
    app->image->checkMetaList();
    ASSERT_TRUE(qxtest::waitFor(
        [&] {
            const auto s = app->image->getServerSettings();
            return s && s->contains("file_log");
        },
        kWait));
    app->serverLogCont->startSession();
    ASSERT_TRUE(app->serverLogCont->isConnected());
    ASSERT_TRUE(first.waitForLine(
        [](const qxfake::ReceivedLine& l) { return l.line.rfind("attach ", 0) == 0; }, kWait));
    ui->qxPortField->setText(QString::number(second.port()));
    QTest::mouseClick(ui->applyButton, Qt::LeftButton);
    ASSERT_TRUE(qxtest::waitFor([&] { return !app->serverLogCont->isConnected(); }, kWait));
    ASSERT_TRUE(qxtest::waitFor([&] { return first.connections().empty(); }, kWait))
        << first.connections().size() << " left of " << first.acceptedCount();
    ASSERT_TRUE(
        qxtest::waitFor([&] { return app->session->isConnected() && second.acceptedCount() >= 2; }, kWait))
        << second.acceptedCount();
    EXPECT_EQ(qx::Preferences::intValue("serverPort"), second.port());
}

// The MIDI tab over two sources and two destinations in memory.
class MidiPreferencesTest : public PreferencesTest {
protected:
    void SetUp() override
    {
        PreferencesTest::SetUp();
        srcA = midi->addSource("Desk A 20:0");
        srcB = midi->addSource("Desk B 24:0");
        destA = midi->addDestination("Desk A 20:1");
        destB = midi->addDestination("Desk B 24:1");
    }
    static int selectedRow(const QTableWidget* table)
    {
        const QModelIndexList rows = table->selectionModel()->selectedRows();
        return rows.isEmpty() ? -1 : rows.first().row();
    }
    // Pushes one message from a thread of its own, as a device's input arrives.
    bool push(const FakeMIDISystem::Message& m)
    {
        bool taken = false;
        std::thread t([&] { taken = midi->push(m); });
        t.join();
        return taken;
    }

    quint32 srcA = 0, srcB = 0, destA = 0, destB = 0;
};

const QString kSurfaceTitle = QStringLiteral("MIDI Control Surface");

TEST_F(MidiPreferencesTest, LoaderSelectsTheStoredSetUpAndStartsTheSurface)
{
    load(); // the lists as the window shows them
    ASSERT_EQ(prefs->MIDIinPorts->rowCount(), 2);
    ASSERT_EQ(prefs->MIDIoutPorts->rowCount(), 2);
    EXPECT_EQ(prefs->MIDIinPorts->item(1, 0)->text(), "Desk B");
    EXPECT_EQ(prefs->MIDIoutPorts->item(0, 0)->text(), "Desk A");
    EXPECT_FALSE(prefs->surface());
    app->applicationShouldTerminate();
    app.reset();

    const qint32 unknown = 12345;
    struct Case {
        const char* what;
        QVariant in, out, chan, type;
        int inRow, outRow, channel, typeIndex;
        bool surface;
    };
    const Case cases[] = {
        {"nothing stored", {}, {}, {}, {}, -1, -1, 1, 0, false},
        {"channel 0", {}, {}, 0, {}, -1, -1, 1, 0, false},
        {"channel 17", {}, {}, 17, {}, -1, -1, 1, 0, false},
        {"all stored", qint32(srcB), qint32(destA), 16, kSurfaceTitle, 1, 0, 16, 1, true},
        {"channel 17 with a surface", qint32(srcA), qint32(destB), 17, kSurfaceTitle, 0, 1, 1, 1, true},
        {"no output", qint32(srcA), 0, 5, kSurfaceTitle, 0, -1, 5, 0, false},
        {"an input no longer there", unknown, qint32(destA), 5, kSurfaceTitle, -1, 0, 5, 0, false},
        {"an output no longer there", qint32(srcA), unknown, 5, kSurfaceTitle, 0, -1, 5, 0, false},
        {"a type no item has", qint32(srcA), qint32(destA), 5, "Fader Box", 0, 0, 5, 0, false},
        {"no type stored", qint32(srcA), qint32(destA), 5, {}, 0, 0, 5, 0, false},
        {"type none", qint32(srcA), qint32(destA), 5, "None", 0, 0, 5, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearPreferences();
        const std::pair<const char*, QVariant> stored[] = {
            {"MIDIin", c.in}, {"MIDIout", c.out}, {"MIDIChan", c.chan}, {"MIDIType", c.type}};
        for (const auto& [key, value] : stored)
            if (value.isValid())
                qx::Preferences::setValue(key, value);
        load();
        EXPECT_EQ(selectedRow(prefs->MIDIinPorts), c.inRow);
        EXPECT_EQ(selectedRow(prefs->MIDIoutPorts), c.outRow);
        EXPECT_EQ(prefs->MIDIChanStepper->value(), c.channel);
        EXPECT_EQ(prefs->MIDIChanField->text(), QString::number(c.channel));
        EXPECT_EQ(prefs->MIDITypePopup->currentIndex(), c.typeIndex);
        ASSERT_EQ(bool(prefs->surface()), c.surface);
        EXPECT_EQ(midi->openPorts(), c.surface ? 1 : 0);
        if (c.surface)
            EXPECT_EQ(prefs->surface()->channel() + 1, c.channel); // the surface counts from 0
        app->applicationShouldTerminate();
        app.reset();
        EXPECT_EQ(midi->openPorts(), 0) << "the surface outlived the window";
    }
}

TEST_F(MidiPreferencesTest, ControlsFollowTheTypeAndBothSelections)
{
    load();
    struct Case {
        const char* what;
        int type, inRow, outRow;
        bool shown, channelEnabled, applyEnabled;
    };
    const Case cases[] = {
        {"no surface, nothing selected", 0, -1, -1, false, false, true},
        {"no surface, both selected", 0, 0, 1, false, false, true},
        {"surface, nothing selected", 1, -1, -1, true, false, false},
        {"surface, input only", 1, 1, -1, true, false, false},
        {"surface, output only", 1, -1, 0, true, false, false},
        {"surface, both selected", 1, 1, 0, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows as the operator picks them (the tables' own signal runs the rules), then the type.
        prefs->MIDIinPorts->clearSelection();
        prefs->MIDIoutPorts->clearSelection();
        if (c.inRow >= 0)
            prefs->MIDIinPorts->selectRow(c.inRow);
        if (c.outRow >= 0)
            prefs->MIDIoutPorts->selectRow(c.outRow);
        prefs->MIDITypePopup->setCurrentIndex(c.type);
        emit prefs->MIDITypePopup->activated(c.type);
        EXPECT_EQ(!prefs->MIDIinPorts->isHidden(), c.shown);
        EXPECT_EQ(!prefs->MIDIoutPorts->isHidden(), c.shown);
        EXPECT_EQ(!prefs->MIDIRefreshButton->isHidden(), c.shown);
        EXPECT_EQ(prefs->MIDIChanStepper->isEnabled(), c.channelEnabled);
        EXPECT_EQ(prefs->MIDIChanField->isEnabled(), c.channelEnabled);
        EXPECT_EQ(prefs->MIDIApplyButton->isEnabled(), c.applyEnabled);
    }
    // Deselecting one table takes the right to apply back at once.
    prefs->MIDIoutPorts->clearSelection();
    EXPECT_FALSE(prefs->MIDIApplyButton->isEnabled());
    // The stepper shows its channel in the field.
    prefs->MIDIChanStepper->setValue(9);
    EXPECT_EQ(prefs->MIDIChanField->text(), "9");
    // A rescan lists a device plugged in since.
    const quint32 late = midi->addSource("Pads 28:0");
    QTest::mouseClick(prefs->MIDIRefreshButton, Qt::LeftButton);
    ASSERT_EQ(prefs->MIDIinPorts->rowCount(), 3);
    EXPECT_EQ(prefs->MIDIinList.at(2).uniqueID, late);
    EXPECT_EQ(prefs->MIDIinPorts->item(2, 0)->text(), "Pads");
}

// Apply stores the set-up and restarts the surface: a control change reaches the fake qxserver as a
// command; a new Apply replaces the surface, and item 0 ends it.
TEST_F(MidiPreferencesTest, ApplyStoresTheKeysAndRestartsTheSurface)
{
    qxfake::FakeServer server;
    ASSERT_TRUE(server.listen());
    load();
    ui->remoteChoice->setChecked(true);
    ui->qxHostField->setText("127.0.0.1");
    ui->qxPortField->setText(QString::number(server.port()));
    QTest::mouseClick(ui->applyButton, Qt::LeftButton);
    ASSERT_TRUE(
        qxtest::waitFor([&] { return app->session->isConnected() && server.acceptedCount() >= 2; }, kWait));

    // No surface chosen and nothing selected: Apply stores no ids.
    ASSERT_TRUE(prefs->MIDIApplyButton->isEnabled());
    QTest::mouseClick(prefs->MIDIApplyButton, Qt::LeftButton);
    EXPECT_EQ(qx::Preferences::value("MIDIin").toInt(), 0);
    EXPECT_EQ(qx::Preferences::value("MIDIout").toInt(), 0);
    EXPECT_EQ(qx::Preferences::value("MIDIChan").toInt(), 1);
    EXPECT_EQ(qx::Preferences::stringValue("MIDIType"), "None");
    EXPECT_FALSE(prefs->surface());

    struct Step {
        int type, inRow, outRow, channel;
        bool surface;
        quint8 controlByte; // a volume change on the stored channel, when a surface runs
    };
    const Step steps[] = {
        {1, 1, 0, 3, true, 0xB2},
        {1, 0, 1, 11, true, 0xBA}, // the old surface is freed before the new one opens the ports
        {0, 0, 1, 11, false, 0},
    };
    QString lastTitle;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.type * 100 + st.channel);
        prefs->MIDITypePopup->setCurrentIndex(st.type);
        emit prefs->MIDITypePopup->activated(st.type);
        prefs->MIDIinPorts->selectRow(st.inRow);
        prefs->MIDIoutPorts->selectRow(st.outRow);
        if (st.type == 1)
            prefs->MIDIChanStepper->setValue(st.channel);
        ASSERT_TRUE(prefs->MIDIApplyButton->isEnabled());
        QTest::mouseClick(prefs->MIDIApplyButton, Qt::LeftButton);
        const quint32 in = st.inRow == 0 ? srcA : srcB, out = st.outRow == 0 ? destA : destB;
        EXPECT_EQ(qx::Preferences::value("MIDIin").toInt(), qint32(in));
        EXPECT_EQ(qx::Preferences::value("MIDIout").toInt(), qint32(out));
        EXPECT_EQ(qx::Preferences::value("MIDIChan").toInt(), st.channel);
        EXPECT_EQ(qx::Preferences::stringValue("MIDIType"), prefs->MIDITypePopup->itemText(st.type));
        // The reload keeps the choice on screen.
        EXPECT_EQ(prefs->MIDITypePopup->currentIndex(), st.type);
        EXPECT_EQ(selectedRow(prefs->MIDIinPorts), st.inRow);
        ASSERT_EQ(bool(prefs->surface()), st.surface);
        EXPECT_EQ(midi->openPorts(), st.surface ? 1 : 0);
        if (!st.surface) {
            EXPECT_FALSE(push({0xB0, 81, 127})) << "a port still listens after the surface ended";
            continue;
        }
        EXPECT_EQ(prefs->surface()->channel() + 1, st.channel);
        server.clearReceived();
        push({quint8(st.controlByte - 1), 81, 0}); // another channel: ignored
        ASSERT_TRUE(push({st.controlByte, 82, 127}));
        ASSERT_TRUE(server.waitForLine("vol 1 3.375", kWait));
        for (const auto& l : server.received())
            EXPECT_NE(l.line, "vol 0 0");
    }
    EXPECT_EQ(prefs->MIDITypePopup->itemText(1), kSurfaceTitle);
}

} // namespace
