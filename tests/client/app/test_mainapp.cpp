// Start-up and quit of the application controller: connecting at launch or opening the preferences,
// the display tick, the initialization failure, window frames saved at quit, program-log windows and
// menu validation.
#include "client/app/MainApp.h"
#include "client/settings/PreferencesController.h"
#include "client/console/QxConsoleController.h"
#include "client/core/QxSession.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/support/TestSupport.h"
#include "tests/fakeserver/FakeServer.h"
#include "ui_PreferencesWindow.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

using qxtest::waitFor;

namespace {

void clearPreferences()
{
    auto s = qx::Preferences::open();
    s->clear();
    s->sync();
}

} // namespace

class MainAppTest : public ::testing::Test {
protected:
    void SetUp() override { clearPreferences(); }
    void TearDown() override { clearPreferences(); }
};

TEST_F(MainAppTest, WithoutAutoApplyThePreferencesOpenAndNothingConnects)
{
    qxfake::FakeServer server;
    ASSERT_TRUE(server.listen());
    qx::Preferences::setValue("serverRemote", true);
    qx::Preferences::setValue("serverAddress", "127.0.0.1");
    qx::Preferences::setValue("serverPort", server.port());
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.applicationDidFinishLaunching();
    EXPECT_TRUE(app.PrefWindow->isVisible());
    QTest::qWait(300);
    EXPECT_EQ(server.acceptedCount(), 0u);
    EXPECT_FALSE(app.session->isConnected());
    app.applicationShouldTerminate();
}

TEST_F(MainAppTest, AutoApplyConnectsAtLaunch)
{
    qxfake::FakeServer server;
    ASSERT_TRUE(server.listen());
    qx::Preferences::setValue("autoApply", true);
    qx::Preferences::setValue("serverRemote", true);
    qx::Preferences::setValue("serverAddress", "127.0.0.1");
    qx::Preferences::setValue("serverPort", server.port());
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return app.session->isConnected(); }, 15000));
    EXPECT_TRUE(waitFor([&] {
        auto lines = server.receivedLines();
        return std::find(lines.begin(), lines.end(), "notify") != lines.end();
    }));
    app.applicationShouldTerminate();
}

TEST_F(MainAppTest, ApplyStoresTheConnectionAndReconnects)
{
    qxfake::FakeServer server;
    ASSERT_TRUE(server.listen());
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    auto* ui = app.prefs->interface();
    ui->remoteChoice->setChecked(true);
    ui->qxHostField->setText("127.0.0.1");
    ui->qxPortField->setText(QString::number(server.port()));
    ui->sshPort->setText("not a number");
    bool emptied = false;
    app.prefs->emptyImage = [&] { emptied = true; };
    QTest::mouseClick(ui->applyButton, Qt::LeftButton);
    EXPECT_TRUE(emptied);
    EXPECT_TRUE(qx::Preferences::boolValue("serverRemote"));
    EXPECT_EQ(qx::Preferences::intValue("serverPort"), server.port());
    EXPECT_EQ(qx::Preferences::intValue("sshPort", -1), 0);
    EXPECT_EQ(qx::Preferences::stringValue("serverAddress"), "127.0.0.1");
    ASSERT_TRUE(waitFor([&] { return app.session->isConnected(); }, 15000));
    ASSERT_TRUE(waitFor([&] { return ui->PrefSessionStatus->text().startsWith("Connected to 127.0.0.1"); }));
    EXPECT_TRUE(ui->PrefServerConfig->isEnabled());
    app.applicationShouldTerminate();
}

TEST_F(MainAppTest, TheTickPostsUpdateTimers)
{
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    int ticks = 0;
    QObject observer;
    qx::NotificationCenter::defaultCenter().addObserver(&observer, "updateTimers", {},
                                                        [&](const qx::Notification&) { ++ticks; });
    ASSERT_TRUE(waitFor([&] { return ticks >= 2; }, 5000));
    EXPECT_EQ(app.counterTimer->interval(), 500);
    app.applicationShouldTerminate();
}

TEST_F(MainAppTest, InitializationFailureShowsTheAlertAndStops)
{
    MainApp app;
    app.setDatabaseInitializer([] { return false; });
    QString text, info, button;
    QTimer::singleShot(100, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        text = box->text();
        info = box->informativeText();
        button = box->buttons().value(0) ? box->buttons().value(0)->text() : QString();
        box->buttons().value(0)->click();
    });
    EXPECT_FALSE(app.loadMainInterface());
    EXPECT_EQ(text, "Initialization Error.");
    EXPECT_EQ(info,
              "This application was not able to initialize the libdbi database library and must quit.  Try "
              "re-installing this application.");
    EXPECT_EQ(button, "Quit");
    EXPECT_EQ(app.counterTimer, nullptr);
}

TEST_F(MainAppTest, QuitSavesEveryWindowUnderItsKeys)
{
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    QWidget list, delay, feed, fx, browser;
    list.setGeometry(10, 20, 300, 400);
    list.show();
    delay.setGeometry(50, 60, 200, 100);
    feed.show();
    fx.setGeometry(5, 6, 700, 500);
    fx.show();
    app.list = &list;
    app.delay = &delay; // hidden
    app.feed = &feed;
    app.fxwindow = &fx;
    // A browser whose splits have no room yet: no share is stored rather than a division by zero.
    QSplitter outer(&browser), props;
    outer.addWidget(new QWidget);
    outer.addWidget(&props);
    props.setOrientation(Qt::Vertical);
    props.addWidget(new QWidget);
    props.addWidget(new QWidget);
    app.browser = &browser;
    app.browserSplit = &outer;
    app.propSplit = &props;
    outer.resize(outer.handleWidth(), 0);
    app.console->setGeometry(100, 110, 640, 420);
    app.console->hide();

    app.applicationShouldTerminate();
    using qx::Preferences::boolValue;
    using qx::Preferences::contains;
    using qx::Preferences::intValue;
    EXPECT_EQ(intValue("ListViewX"), 10);
    EXPECT_EQ(intValue("ListViewY"), 20);
    EXPECT_EQ(intValue("ListViewWidth"), 300);
    EXPECT_EQ(intValue("ListViewHeight"), 400);
    EXPECT_TRUE(boolValue("ListViewVisible"));
    EXPECT_EQ(intValue("ConsoleX"), 100);
    EXPECT_EQ(intValue("ConsoleWidth"), 640);
    EXPECT_FALSE(boolValue("ConsoleVisible", true));
    EXPECT_EQ(intValue("DelayViewX"), 50);
    EXPECT_FALSE(contains("DelayViewWidth"));
    EXPECT_FALSE(boolValue("DelayViewVisible", true));
    EXPECT_TRUE(boolValue("RemoteViewVisible"));
    EXPECT_FALSE(contains("RemoteViewX"));
    EXPECT_EQ(intValue("FxViewWidth"), 700);
    EXPECT_FALSE(contains("FxViewVisible"));
    EXPECT_FALSE(contains("CategoriesWidth"));
    EXPECT_FALSE(contains("MixerViewX")); // no mixer window: nothing stored for it
}

TEST_F(MainAppTest, ConsoleFrameSavedAtQuitIsUsedAtTheNextStart)
{
    {
        MainApp app;
        ASSERT_TRUE(app.loadMainInterface());
        app.console->setGeometry(120, 130, 500, 300);
        app.console->show();
        app.applicationShouldTerminate();
    }
    MainApp again;
    ASSERT_TRUE(again.loadMainInterface());
    EXPECT_EQ(again.console->geometry(), QRect(120, 130, 500, 300));
    EXPECT_TRUE(again.console->isVisible());
    again.applicationShouldTerminate();
}

TEST_F(MainAppTest, HangUpEndsTheProgramTheOrderlyWay)
{
    MainApp::installSignalHandlers();
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    bool hungUp = false;
    QObject::connect(&app, &MainApp::hangUp, [&] { hungUp = true; });
    ::raise(SIGHUP);
    EXPECT_TRUE(waitFor([&] { return hungUp; }));
    app.applicationShouldTerminate();
}

class FakeLogController : public QObject {
    Q_OBJECT
public:
    int images = 0;
    Q_INVOKABLE void setImage() { ++images; }
};

TEST_F(MainAppTest, ProgramLogWindowsAreIndependent)
{
    static std::vector<QPointer<FakeLogController>> controllers;
    pLogFromNib::registerInterface("ProgramLog", [] {
        auto* c = new FakeLogController;
        controllers.push_back(c);
        return QList<QObject*>{c, new QWidget(nullptr, Qt::Window)};
    });
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.newProgramLog();
    app.newProgramLog();
    ASSERT_EQ(app.pLogList.size(), 2u);
    ASSERT_EQ(controllers.size(), 2u);
    EXPECT_EQ(controllers[0]->images, 1);
    QWidget* first = app.pLogList.front()->firstWindow();
    QWidget* second = app.pLogList.back()->firstWindow();
    EXPECT_TRUE(first->isVisible());
    first->close();
    ASSERT_TRUE(waitFor([&] { return controllers[0].isNull(); }));
    ASSERT_EQ(app.pLogList.size(), 1u);
    EXPECT_EQ(app.pLogList.front()->firstWindow(), second);
    EXPECT_FALSE(controllers[1].isNull());
    pLogFromNib::registerInterface("ProgramLog", {});
    app.applicationShouldTerminate();
}

TEST_F(MainAppTest, MenuValidationAndTheAboutPanel)
{
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    EXPECT_TRUE(app.validateUserInterfaceItem(app.aboutAction));
    EXPECT_TRUE(app.validateUserInterfaceItem(app.newProgramLogAction));
    QAction other;
    EXPECT_FALSE(app.validateUserInterfaceItem(&other));
    app.showAboutPanel();
    QPointer<QWidget> panel = app.aboutPanel;
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    app.showAboutPanel();
    EXPECT_EQ(app.aboutPanel, panel); // made once
    app.applicationShouldTerminate();
}

#include "test_mainapp.moc"
