// The preferences window inside the real application controller, offscreen, with a temporary
// preferences store: the loader, favourites, colours reaching the queue window, the display choices,
// and Apply moving to another fake qxserver.

#include "client/app/MainApp.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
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
#include <gtest/gtest.h>

namespace {

constexpr int kWait = 20000;

void clearPreferences()
{
    auto s = qx::Preferences::open();
    s->clear();
    s->sync();
}

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override { clearPreferences(); }
    void TearDown() override
    {
        if (app)
            app->applicationShouldTerminate();
        app.reset();
        clearPreferences();
    }
    void load()
    {
        app = std::make_unique<MainApp>();
        ASSERT_TRUE(app->loadMainInterface());
        prefs = app->prefs;
        ui = prefs->interface();
    }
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
    qx::NotificationCenter::defaultCenter().addObserver(&watcher, "setShowProp", {}, [&](const qx::Notification&) { ++posted; });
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
    qx::NotificationCenter::defaultCenter().addObserver(&watcher, "setShowProp", {},
                                                        [&](const qx::Notification& n) { last = n.value().toStringList(); });
    load();
    EXPECT_FALSE(prefs->showAlbumCheck->isChecked());
    EXPECT_TRUE(prefs->showIntroCheck->isChecked());
    EXPECT_EQ(last, QStringList{"Intro"});
    QTest::mouseClick(prefs->showTargetCheck, Qt::LeftButton);
    QTest::mouseClick(prefs->showAlbumCheck, Qt::LeftButton);
    EXPECT_EQ(last, (QStringList{"Album", "Intro", "Target"}));
    EXPECT_EQ(qx::Preferences::value("showProperties").toStringList(), (QStringList{"Album", "Intro", "Target"}));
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

TEST_F(PreferencesTest, FavouritesMatchAddAndRemove)
{
    QVariantMap a{{"Name", "Studio A"}, {"Host", "a.example"}, {"Port", "9550"}, {"SSH", ""},
                  {"User", ""},         {"SSHPort", ""},        {"SSHLocPort", ""}};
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
    ASSERT_TRUE(qxtest::waitFor([&] { const auto s = app->image->getServerSettings(); return s && s->contains("file_log"); }, kWait));
    app->serverLogCont->startSession();
    ASSERT_TRUE(app->serverLogCont->isConnected());
    ASSERT_TRUE(first.waitForLine([](const qxfake::ReceivedLine& l) { return l.line.rfind("attach ", 0) == 0; }, kWait));
    ui->qxPortField->setText(QString::number(second.port()));
    QTest::mouseClick(ui->applyButton, Qt::LeftButton);
    ASSERT_TRUE(qxtest::waitFor([&] { return !app->serverLogCont->isConnected(); }, kWait));
    ASSERT_TRUE(qxtest::waitFor([&] { return first.connections().empty(); }, kWait))
        << first.connections().size() << " left of " << first.acceptedCount();
    ASSERT_TRUE(qxtest::waitFor([&] { return app->session->isConnected() && second.acceptedCount() >= 2; }, kWait))
        << second.acceptedCount();
    EXPECT_EQ(qx::Preferences::intValue("serverPort"), second.port());
}

} // namespace
