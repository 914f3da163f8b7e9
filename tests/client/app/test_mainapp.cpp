// Start-up and quit of the application controller: connecting at launch or opening the preferences,
// the display tick, the initialization failure, window frames saved at quit, program-log windows and
// menu validation, the Edit menu reaching the program log and the mixer (whose Cut and Delete keys never
// take a playing player off the air), and the same menus on every window, the server log's included.
#include "client/app/MainApp.h"
#include "client/console/QxConsoleController.h"
#include "client/core/QxPasteboard.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/mixer/MixerController.h"
#include "client/mixer/PlayerController.h"
#include "client/settings/PreferencesController.h"
#include "client/settings/ProgramLogController.h"
#include "client/settings/ServerLogController.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/client/app/LogLibrary.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/FakeManager.h"
#include "tests/support/TestSupport.h"
#include "ui_PreferencesWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDateEdit>
#include <QItemSelectionModel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSplitter>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

using qxtest::clearPreferences;
using qxtest::waitFor;

// Gives each case an empty set of preferences and leaves none behind. The controller takes window
// frames, visibility and the connection from them at start-up and writes them back at quit, so
// values kept from one case would change how the next one starts.
class MainAppTest : public ::testing::Test {
protected:
    void SetUp() override { clearPreferences(); }
    void TearDown() override { clearPreferences(); }
};

TEST_F(MainAppTest, WithoutAutoApplyThePreferencesOpenAndNothingConnects)
{
    // The server really listens, although no connection is wanted: with a closed port the count of
    // accepted connections would be zero whatever the program did.
    qxfake::FakeServer server;
    ASSERT_TRUE(server.listen());
    qxapptest::useServer(server.port(), qxapptest::Launch::WaitForApply);
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.applicationDidFinishLaunching();
    EXPECT_TRUE(app.PrefWindow->isVisible());
    // That nothing happens cannot be waited for as a condition, so the events run for a fixed 300
    // ms in which a connection attempt would arrive and be counted.
    QTest::qWait(300);
    EXPECT_EQ(server.acceptedCount(), 0u);
    EXPECT_FALSE(app.session->isConnected());
    // No event loop is started with exec() here, so Qt does not announce a quit; the case calls
    // the quit step itself, where the program would reach it through the loop's end.
    app.applicationShouldTerminate();
}

TEST_F(MainAppTest, AutoApplyConnectsAtLaunch)
{
    qxfake::FakeServer server;
    ASSERT_TRUE(server.listen());
    qxapptest::useServer(server.port(), qxapptest::Launch::AutoApply);
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return app.session->isConnected(); }, 15000));
    // Being connected and having asked for notifications are checked apart, since the line may
    // reach the server later than the session's own state changes. The received lines are put in
    // one local container per poll, so that both iterators of the search belong to the same one.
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
    ui->sshPort->clear(); // empty: no port set
    bool emptied = false;
    // Replaces the callback that Apply runs when it starts the session anew, so whatever was set
    // there before no longer runs; the case only needs to see that it was called.
    app.prefs->emptyImage = [&] { emptied = true; };
    QTest::mouseClick(ui->applyButton, Qt::LeftButton);
    EXPECT_TRUE(emptied);
    EXPECT_TRUE(qx::Preferences::boolValue("serverRemote"));
    EXPECT_EQ(qx::Preferences::intValue("serverPort"), server.port());
    // The default of -1 tells a stored 0 from a key that is missing: the emptied field has to be
    // written as 0, not skipped.
    EXPECT_EQ(qx::Preferences::intValue("sshPort", -1), 0);
    EXPECT_EQ(qx::Preferences::stringValue("serverAddress"), "127.0.0.1");
    ASSERT_TRUE(waitFor([&] { return app.session->isConnected(); }, 15000));
    ASSERT_TRUE(waitFor([&] { return ui->PrefSessionStatus->text().startsWith("Connected to 127.0.0.1"); }));
    EXPECT_TRUE(ui->PrefServerConfig->isEnabled());
    app.applicationShouldTerminate();
}

TEST_F(MainAppTest, ApplyRefusesAPortOutsideItsRangeAndStoresNothing)
{
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.PrefWindow->show();
    auto* ui = app.prefs->interface();
    int emptied = 0;
    app.prefs->emptyImage = [&] { ++emptied; };
    // The known state that a refused Apply must leave untouched. The loop puts the same three
    // values, 4000, 22 and 0, in the fields before each row, so a row differs from what is stored
    // in one field only.
    qx::Preferences::setValue("serverPort", 4000);
    qx::Preferences::setValue("sshPort", 22);
    qx::Preferences::setValue("sshLocPort", 0);
    // One Apply with a single field changed. A row with a rule expects the alert and leaves key
    // and stored unused (nullptr, 0); a row without one names the preference to read back and its
    // value.
    struct Case {
        QLineEdit* field;
        const char* text;
        const char* rule; // the alert's message; none when the value is taken
        const char* key;
        int stored;
    };
    // The refused rows have to stay ahead of the accepted ones, because they expect the starting
    // values in the preferences: after the row that stores 65535, a refused row would no longer
    // find 4000. The limits are tried from both sides, 65535 taken and 65536 refused. Blanks
    // around a number are dropped (" 1 " is stored as 1), and an empty server port is taken as 0
    // although a typed 0 is refused.
    const Case cases[] = {
        {ui->qxPortField, "70000", "The server port must be a whole number from 1 to 65535.", nullptr, 0},
        {ui->qxPortField, "0", "The server port must be a whole number from 1 to 65535.", nullptr, 0},
        {ui->qxPortField, "-1", "The server port must be a whole number from 1 to 65535.", nullptr, 0},
        {ui->qxPortField, "95x", "The server port must be a whole number from 1 to 65535.", nullptr, 0},
        {ui->sshPort, "65536", "The SSH port must be a whole number from 0 to 65535 (0 or empty: not set).",
         nullptr, 0},
        {ui->sshLocPort, "100000",
         "The local tunnel port must be a whole number from 0 to 65535 (0 or empty: the first free port).",
         nullptr, 0},
        {ui->qxPortField, "65535", nullptr, "serverPort", 65535},
        {ui->qxPortField, " 1 ", nullptr, "serverPort", 1},
        {ui->qxPortField, "", nullptr, "serverPort", 0},
        {ui->sshPort, "0", nullptr, "sshPort", 0},
        {ui->sshLocPort, "65535", nullptr, "sshLocPort", 65535},
    };
    // Keeps the alert of the first refused row, to be compared with the one each later refused row
    // shows.
    QMessageBox* alert = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field->objectName().toStdString()) + " = \"" + c.text + "\"");
        // Puts all three fields right before one is spoiled. Otherwise the 100000 of one row would
        // still stand in its field when the next row enters a good server port, and that Apply
        // would be refused for the wrong reason.
        ui->qxPortField->setText("4000");
        ui->sshPort->setText("22");
        ui->sshLocPort->setText("0");
        c.field->setText(c.text);
        const int before = emptied;
        QTest::mouseClick(ui->applyButton, Qt::LeftButton);
        if (c.rule) {
            // The click has already returned while the alert is up, so the alert must not hold the
            // program in a loop of its own; that is what lets the case read it and press its
            // button afterwards.
            QMessageBox* shown = app.prefs->portAlert();
            ASSERT_TRUE(shown);
            if (alert) {
                EXPECT_EQ(shown, alert); // one alert, reused
            }
            alert = shown;
            EXPECT_TRUE(alert->isVisible());
            EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
            EXPECT_EQ(alert->parentWidget(), app.PrefWindow.data());
            EXPECT_EQ(alert->text().toStdString(), c.rule);
            EXPECT_TRUE(alert->informativeText().contains(QString::fromUtf8(c.text)));
            // Nothing stored, the session not restarted.
            EXPECT_EQ(emptied, before);
            EXPECT_EQ(qx::Preferences::intValue("serverPort"), 4000);
            EXPECT_EQ(qx::Preferences::intValue("sshPort"), 22);
            EXPECT_EQ(qx::Preferences::intValue("sshLocPort", -1), 0);
            // The alert is closed before the next row, since the same object is used again: left
            // open, it would pass the next visibility check without having been shown anew.
            alert->button(QMessageBox::Ok)->click();
            EXPECT_FALSE(alert->isVisible());
        } else {
            // Exactly one restart for each accepted Apply: the counter is compared with its value
            // just before the click, so earlier rows do not matter.
            EXPECT_EQ(emptied, before + 1);
            EXPECT_EQ(qx::Preferences::intValue(c.key, -1), c.stored);
            if (alert) {
                EXPECT_FALSE(alert->isVisible());
            }
        }
    }
    app.applicationShouldTerminate();
}

// Window behaviour the operator meets when closing windows: runs the event loop as the program does.
class MainAppWindowsTest : public MainAppTest {
protected:
    void SetUp() override
    {
        // The base class goes first because it clears the preferences; values set before it would
        // be lost.
        MainAppTest::SetUp();
        // As the program starts it; the mixer window and the library browser stay closed, so the queue
        // and the console are the windows these cases close.
        qx::Preferences::setValue("BrowserViewVisible", false);
        // With Qt's own rule switched off, closing the last window ends the loop only if the
        // program itself sees to it, which is what these cases are about.
        qApp->setQuitOnLastWindowClosed(false);
        qx::Preferences::setValue("MixerViewVisible", false);
    }
    void TearDown() override
    {
        // The setting belongs to the one application object that all cases share, so it goes back
        // to Qt's default for those that follow.
        qApp->setQuitOnLastWindowClosed(true);
        MainAppTest::TearDown();
    }
    // Runs the event loop with `act` until the program quits; false when it did not quit in time.
    static bool runUntilQuit(const std::function<void()>& act)
    {
        // Set by the guard's timer and read after the loop has ended; it is declared before the
        // guard, so it outlives the connection that refers to it.
        bool timedOut = false;
        // The action is queued, not called: a quit asked for before exec() runs would have no
        // effect, and the loop would then go on until the guard ends it.
        QTimer::singleShot(0, act);
        // Ends the loop after 20 seconds with code 1 when nothing else does, so a missing quit
        // fails the case instead of hanging the run. Being local, the timer is gone once the
        // function returns and cannot end a later loop.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        guard.start(20000);
        const int rc = QCoreApplication::exec();
        return rc == 0 && !timedOut;
    }
};

TEST_F(MainAppWindowsTest, ClosingTheLastWindowQuitsTheWayTheQuitCommandDoes)
{
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.list->setGeometry(30, 40, 800, 300);
    ASSERT_TRUE(app.list->isVisible()); // shown by default
    app.console->show();
    // The preferences window would count as another open window, and closing the queue would then
    // not be closing the last one.
    ASSERT_FALSE(app.PrefWindow->isVisible());
    ASSERT_TRUE(runUntilQuit([&] {
        // The console goes first and the program stays; closing the queue, the last window, quits.
        app.console->close();
        // The queue is closed in a later turn of the loop, 50 ms on, so that the program has dealt
        // with the console's closing by itself before the last window goes.
        QTimer::singleShot(50, [&] {
            EXPECT_FALSE(app.console->isVisible());
            app.list->close();
        });
    }));
    // The frames were saved as the operator left them: the window closed last opens at the next start.
    EXPECT_TRUE(qx::Preferences::boolValue("ListViewVisible"));
    // The case has not called the quit step itself: these values, from the geometry set above (30,
    // 40, 800 by 300), can only have been written on the way out of the loop.
    EXPECT_EQ(qx::Preferences::intValue("ListViewX"), 30);
    EXPECT_EQ(qx::Preferences::intValue("ListViewWidth"), 800);
    // The default is true so that a missing key fails the check; only a stored false passes.
    EXPECT_FALSE(qx::Preferences::boolValue("ConsoleVisible", true));

    // A second controller reads the preferences while the first is still in scope, as a next start
    // would. What it shows comes from the stored values, the queue open and the console closed.
    MainApp again;
    ASSERT_TRUE(again.loadMainInterface());
    EXPECT_TRUE(again.list->isVisible());
    EXPECT_FALSE(again.console->isVisible());
    again.applicationShouldTerminate();
}

TEST_F(MainAppWindowsTest, QuitCommandSavesTheWindowsAsTheyStand)
{
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.console->show();
    // Both windows are still open when the command runs, and both must be stored as visible: the
    // state has to be taken before the quit hides or closes them.
    ASSERT_TRUE(runUntilQuit([&] { app.quitAction->trigger(); }));
    EXPECT_TRUE(qx::Preferences::boolValue("ListViewVisible"));
    EXPECT_TRUE(qx::Preferences::boolValue("ConsoleVisible"));
}

TEST_F(MainAppWindowsTest, TheQueueComesBackWhenTheProgramHidesTheLastWindow)
{
    // The queue and the console hidden in the preferences; the console shows while connecting and
    // closes again once connected.
    qxfake::FakeServer server;
    ASSERT_TRUE(server.listen());
    // Both windows are set hidden before the controller loads its interface, since that is when
    // the stored visibility is applied.
    qx::Preferences::setValue("ListViewVisible", false);
    qx::Preferences::setValue("ConsoleVisible", false);
    qxapptest::useServer(server.port(), qxapptest::Launch::AutoApply);
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    EXPECT_FALSE(app.list->isVisible());
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return app.session->isConnected(); }, 15000));
    // Both conditions must hold at the same moment: the console gone by the program's own doing
    // and the queue shown in its place, even though the preferences say it is hidden.
    ASSERT_TRUE(waitFor([&] { return !app.console->isVisible() && app.list->isVisible(); }, 15000));
    // An open preferences window would have been a window left to the operator, and the queue's
    // return would then prove nothing.
    EXPECT_FALSE(app.PrefWindow->isVisible());

    // Once a window is up, the program hiding another one changes nothing.
    app.console->show();
    app.list->hide();
    // Gives a delayed reappearance of the queue time to happen before the check that it stays
    // hidden.
    QTest::qWait(50);
    EXPECT_FALSE(app.list->isVisible());
    app.applicationShouldTerminate();
}

TEST_F(MainAppTest, TheTickPostsUpdateTimers)
{
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    int ticks = 0;
    // The observer is declared after the counter and so is destroyed before it; the callback is
    // registered under this object and writes to the counter.
    QObject observer;
    qx::NotificationCenter::defaultCenter().addObserver(&observer, "updateTimers", {},
                                                        [&](const qx::Notification&) { ++ticks; });
    // Two ticks, not one, show that the timer repeats. At 500 ms each they take about one second,
    // well inside the 5 seconds allowed.
    ASSERT_TRUE(waitFor([&] { return ticks >= 2; }, 5000));
    EXPECT_EQ(app.counterTimer->interval(), 500);
    app.applicationShouldTerminate();
}

TEST_F(MainAppTest, InitializationFailureShowsTheAlertAndStops)
{
    MainApp app;
    // Has to be set before the interface is loaded, because loading runs the initializer and stops
    // when it returns false.
    app.setDatabaseInitializer([] { return false; });
    QString text, info, button;
    // The alert holds loadMainInterface() until it is answered, so the case cannot go on to read
    // it in line. This timer fires inside the alert's own event loop, copies the texts out for the
    // checks below and presses the button, which lets the call return false.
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
    // Loading stopped before the display timer was made, so a failed start leaves nothing ticking.
    EXPECT_EQ(app.counterTimer, nullptr);
}

TEST_F(MainAppTest, QuitSavesEveryWindowUnderItsKeys)
{
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    // Plain widgets take the place of the program's windows, each with its own geometry and
    // visibility, so that each stored value can be traced to one window. They live on the stack,
    // so the quit step must run inside this case.
    QWidget list, delay, feed, fx, browser;
    list.setGeometry(10, 20, 300, 400);
    list.show();
    delay.setGeometry(50, 60, 200, 100);
    feed.show();
    fx.setGeometry(5, 6, 700, 500);
    fx.show();
    // The pointers are changed only after loading, which sets them to the program's own windows.
    app.list = &list;
    app.delay = &delay; // hidden
    app.feed = &feed;
    app.fxwindow = &fx;
    // A browser whose splits have no room yet: no share is stored rather than a division by zero.
    QSplitter outer(&browser), props;
    // The splitters own the widgets made with new. The inner splitter is on the stack and becomes
    // a child of the outer one; declared after it, it is destroyed first and leaves its parent,
    // which would otherwise delete it a second time.
    outer.addWidget(new QWidget);
    outer.addWidget(&props);
    props.setOrientation(Qt::Vertical);
    props.addWidget(new QWidget);
    props.addWidget(new QWidget);
    app.browser = &browser;
    app.browserSplit = &outer;
    app.propSplit = &props;
    // The outer splitter is made just as wide as its handle: the width less the handle is 0, so
    // there is nothing left to take a share of, and no CategoriesWidth may be stored.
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
    // What is stored differs by window. The delay window gets its position and visibility but no
    // width, the feed window its visibility without a position, and the effects window its size
    // without a visibility flag.
    EXPECT_FALSE(contains("DelayViewWidth"));
    EXPECT_FALSE(boolValue("DelayViewVisible", true));
    EXPECT_TRUE(boolValue("RemoteViewVisible"));
    EXPECT_FALSE(contains("RemoteViewX"));
    EXPECT_EQ(intValue("FxViewWidth"), 700);
    EXPECT_FALSE(contains("FxViewVisible"));
    EXPECT_FALSE(contains("CategoriesWidth"));
    EXPECT_TRUE(contains("MixerViewX")); // the mixer window's frame is stored too
}

TEST_F(MainAppTest, TheLibraryBrowserOpensFromTheWindowMenuAndKeepsItsFrame)
{
    qx::Preferences::setValue("BrowserViewVisible", false);
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    ASSERT_TRUE(app.browser);
    EXPECT_FALSE(app.browser->isVisible());
    EXPECT_TRUE(app.browserSplit && app.propSplit);
    EXPECT_TRUE(app.mainWindows().contains(app.browser.data()));
    // Every window's menu bar, the browser's own included, offers it under Window.
    for (QWidget* w : {app.list.data(), app.browser.data()}) {
        // Each window has a menu bar of its own, but the bars hold the same action objects, which
        // is why the entry found in either bar must be the controller's browserAction itself. Menu
        // titles are compared with their ampersand, because the action's text keeps it.
        auto* bar = qobject_cast<QMenuBar*>(w->layout()->menuBar());
        ASSERT_TRUE(bar) << w->objectName().toStdString();
        QAction* found = nullptr;
        for (QAction* menu : bar->actions())
            if (menu->menu() && menu->text() == "&Window")
                for (QAction* a : menu->menu()->actions())
                    if (a->text() == "Library Browser")
                        found = a;
        ASSERT_EQ(found, app.browserAction);
    }
    app.browserAction->trigger();
    EXPECT_TRUE(app.browser->isVisible());
    // Moved after it was opened, so the stored frame must be the one at the quit and not the one
    // it opened with.
    app.browser->setGeometry(40, 50, 700, 400);
    app.applicationShouldTerminate();
    EXPECT_TRUE(qx::Preferences::boolValue("BrowserViewVisible"));
    EXPECT_EQ(qx::Preferences::intValue("BrowserViewX"), 40);
    EXPECT_EQ(qx::Preferences::intValue("BrowserViewWidth"), 700);
}

TEST_F(MainAppTest, TheEditMenuReachesTheLibraryBrowserWithOneCopyKey)
{
    qx::Preferences::setValue("BrowserViewVisible", false);
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.browserAction->trigger();
    QApplication::setActiveWindow(app.browser.data());
    ASSERT_EQ(QApplication::activeWindow(), app.browser.data());

    // Ctrl+C in the browser window belongs to exactly one action: two would make the key ambiguous.
    QSet<QAction*> reachable;
    // The actions are gathered from three places: the window's children, the actions added to the
    // window itself, and the menus' actions, which may belong to another object. The set counts an
    // action found in several places once, so only truly different ones add up.
    for (QAction* a : app.browser->findChildren<QAction*>())
        reachable.insert(a);
    for (QAction* a : app.browser->actions())
        reachable.insert(a);
    if (auto* bar = qobject_cast<QMenuBar*>(app.browser->layout()->menuBar()))
        for (QAction* menu : bar->actions())
            if (menu->menu())
                for (QAction* a : menu->menu()->actions())
                    reachable.insert(a);
    int copyKeys = 0;
    for (QAction* a : reachable)
        if (a->shortcut() == QKeySequence(QKeySequence::Copy))
            ++copyKeys;
    EXPECT_EQ(copyKeys, 1);

    // The Edit actions go to the browser's own validation: nothing is selected, so none applies; cut,
    // paste and delete never apply to the library.
    struct Case {
        // Whether the browser takes this action at all, whatever is selected; that is a separate
        // question from whether it can be used at the moment.
        QAction* action;
        bool browserHasIt;
    };
    for (const Case& c :
         {Case{app.copyAction, true}, Case{app.getInfoAction, true}, Case{app.cutAction, false},
          Case{app.pasteAction, false}, Case{app.deleteAction, false}}) {
        EXPECT_EQ(MainApp::isBrowserAction(c.action), c.browserHasIt) << c.action->objectName().toStdString();
        EXPECT_FALSE(app.validateRouted(c.action)) << c.action->objectName().toStdString();
    }
    app.applicationShouldTerminate();
}

TEST_F(MainAppTest, ConsoleFrameSavedAtQuitIsUsedAtTheNextStart)
{
    {
        // The inner scope destroys the first controller before the second is made, so the frame
        // can only have come through the preferences.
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
    // The handler must be in place before the signal is raised below: by default a hang-up ends
    // the process, and the test run with it.
    MainApp::installSignalHandlers();
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    bool hungUp = false;
    QObject::connect(&app, &MainApp::hangUp, [&] { hungUp = true; });
    ::raise(SIGHUP);
    // The hangUp signal need not come from within raise(); it is waited for while events run, so
    // it may arrive through the event loop.
    EXPECT_TRUE(waitFor([&] { return hungUp; }));
    app.applicationShouldTerminate();
}

// Takes the place of the program log's controller. The application does not know this type, so it
// can reach setImage only by name through Qt's meta-object system; that is why the class needs
// Q_OBJECT, and the moc file included at the end of this source.
class FakeLogController : public QObject {
    Q_OBJECT
public:
    int images = 0;
    ServerImage* image = nullptr;
    // Its name and parameter type must stay as they are, or the call by name no longer finds it.
    // It counts the calls and keeps the mirror without owning it.
    Q_INVOKABLE void setImage(ServerImage* mirror)
    {
        ++images;
        image = mirror;
    }
};

TEST_F(MainAppTest, ProgramLogWindowsAreIndependent)
{
    // Static so that the factory below can reach it without a capture. The QPointers turn null
    // when a controller is deleted, which is how the case sees the end of one whose window was
    // closed.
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
    // Each window is handed the application's mirror.
    EXPECT_EQ(controllers[0]->image, app.image);
    QWidget* first = app.pLogList.front()->firstWindow();
    QWidget* second = app.pLogList.back()->firstWindow();
    EXPECT_TRUE(first->isVisible());
    first->close();
    // Closing a window must end its own controller and take its entry off the list. The deletion
    // may be put off to the event loop, so it is waited for; the second window and its controller
    // have to remain.
    ASSERT_TRUE(waitFor([&] { return controllers[0].isNull(); }));
    ASSERT_EQ(app.pLogList.size(), 1u);
    EXPECT_EQ(app.pLogList.front()->firstWindow(), second);
    EXPECT_FALSE(controllers[1].isNull());
    pLogFromNib::registerInterface("ProgramLog", {});
    app.applicationShouldTerminate();
}

// Copy, Get Info and Clear of the Edit menu, and their keys, reach whichever window is in front: a
// program log's rows, the mixer's selected player.
TEST_F(MainAppTest, TheEditMenuReachesTheProgramLogAndTheMixer)
{
    QTemporaryDir dir;
    QString error;
    const auto library = qxapptest::makeLogLibrary(dir.path(), &error);
    ASSERT_TRUE(library) << error.toStdString();
    qxfake::FakeServer server(qxapptest::stateOn(*library));
    ASSERT_TRUE(server.listen());
    qxapptest::useServer(server.port(), qxapptest::Launch::AutoApply);
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.applicationDidFinishLaunching();
    // The log finds its day's rows in the library that the server settings name, so no log is
    // opened before the settings have arrived with this case's folder in them.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto settings = app.image->getServerSettings();
            return settings && settings->value("db_dir") == dir.path();
        },
        20000));

    app.newProgramLog();
    ASSERT_EQ(app.pLogList.size(), 1u);
    auto* log = app.pLogList.back()->getObjectOfClass<ProgramLogController>();
    ASSERT_TRUE(log);
    log->theDate->setDate(qxapptest::logDay());
    log->okAction();
    // Rows are loaded in the background. Both conditions are needed: the loading has ended, and it
    // has brought the two rows of the sample day.
    ASSERT_TRUE(waitFor([&] { return !log->loading() && log->model()->rowCount() == 2; }, 20000));
    QWidget* window = app.pLogList.back()->firstWindow();
    QApplication::setActiveWindow(window);
    ASSERT_EQ(QApplication::activeWindow(), window);
    auto* editMenu = window->findChild<QMenu*>("editMenu");
    ASSERT_TRUE(editMenu);
    EXPECT_TRUE(editMenu->actions().contains(app.clearAction));
    struct Expect {
        QAction* action;
        bool withRows;
    };
    const Expect expected[] = {{app.copyAction, true}, {app.getInfoAction, true}, {app.clearAction, true},
                               {app.cutAction, false}, {app.pasteAction, false},  {app.deleteAction, false}};
    // Stands for opening the menu: the actions are validated on this signal, and their enabled
    // state is out of date until it is sent. At first the rows are loaded but none is selected, so
    // nothing applies; after the selection the signal is sent again.
    emit editMenu->aboutToShow();
    for (const Expect& e : expected)
        EXPECT_FALSE(e.action->isEnabled()) << e.action->objectName().toStdString();
    log->listView->selectAll();
    emit editMenu->aboutToShow();
    for (const Expect& e : expected)
        EXPECT_EQ(e.action->isEnabled(), e.withRows) << e.action->objectName().toStdString();

    // Copy: the rows are on the clipboard.
    QApplication::clipboard()->clear();
    app.copyAction->trigger();
    const qx::PasteboardRows rows = qx::readPasteboard(QApplication::clipboard()->mimeData());
    ASSERT_TRUE(rows.data);
    ASSERT_EQ(rows.data->size(), 2);
    EXPECT_EQ(rows.data->at(1).value("Name").toString(), "stream");
    // Copying also starts a look-up of the rows' files that runs on after the rows are on the
    // clipboard; it has to end before the next action is tried.
    ASSERT_TRUE(log->waitForWorkers(20000));

    // Get Info: the library manager is asked for the row with a library item.
    qxtest::FakeManager manager;
    ASSERT_TRUE(manager.listening());
    // A reference, so that the wait below sees the bytes as they arrive; a copy taken here would
    // stay as it is now.
    const QByteArray& request = manager.request();
    log->managerOptions.socketPath = manager.path();
    // A path that does not exist, so no real manager can be started: the request either reaches
    // the fake one's socket or the wait runs out.
    log->managerOptions.program = "/nonexistent/QxManager";
    app.getInfoAction->trigger();
    ASSERT_TRUE(waitFor([&] { return request.endsWith('\n'); }, 20000));
    ASSERT_TRUE(log->waitForWorkers(20000));
    const QJsonObject payload = QJsonDocument::fromJson(request).object().value("openItem").toObject();
    // Both rows are still selected, but only one belongs to a library item, so the request carries
    // the single ID 1.
    EXPECT_EQ(payload.value("IDs").toVariant().toStringList(), QStringList{"1"});

    // Clear, by its key: nothing stays selected.
    QTest::keyClick(log->listView, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(log->canCopy());
    emit editMenu->aboutToShow();
    EXPECT_FALSE(app.copyAction->isEnabled());

    // The mixer in front: its Clear drops the selected player.
    app.mixerAction->trigger();
    QApplication::setActiveWindow(app.mixer.data());
    ASSERT_EQ(QApplication::activeWindow(), app.mixer.data());
    ASSERT_TRUE(waitFor([&] { return app.mixerCont->playerStrip(1) != nullptr; }, 20000));
    app.mixerCont->playerStrip(1)->singleClickAction(nullptr);
    ASSERT_EQ(app.mixerCont->selectedPlayer(), 1);
    // The mixer has an Edit menu of its own filled with the same shared actions. Sending its
    // signal judges them again for the window now in front, so Clear and Copy are enabled by the
    // selected player and no longer by the log's rows.
    auto* mixerMenu = app.mixer->findChild<QMenu*>("editMenu");
    ASSERT_TRUE(mixerMenu);
    emit mixerMenu->aboutToShow();
    EXPECT_TRUE(app.clearAction->isEnabled());
    EXPECT_TRUE(app.copyAction->isEnabled());
    EXPECT_FALSE(app.pasteAction->isEnabled());
    app.clearAction->trigger();
    // -1 means that no player is selected.
    EXPECT_EQ(app.mixerCont->selectedPlayer(), -1);
    app.applicationShouldTerminate();
}

TEST_F(MainAppTest, MenuValidationAndTheAboutPanel)
{
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    EXPECT_TRUE(app.validateUserInterfaceItem(app.aboutAction));
    EXPECT_TRUE(app.validateUserInterfaceItem(app.newProgramLogAction));
    // An action the controller does not know must be refused, so an entry without a validation
    // rule stays disabled.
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

// Every window carries the application's menus, the server log included: the same menus in the same order,
// the Window menu reaching the others. The Edit menu offers the log nothing of its own, and the log's text
// keeps its own copy key.
TEST_F(MainAppTest, TheServerLogWindowCarriesTheSameMenusAsTheOthers)
{
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    auto menuBar = [](QWidget* w) {
        return w && w->layout() ? qobject_cast<QMenuBar*>(w->layout()->menuBar()) : nullptr;
    };
    // Joins the titles into one string, so a single comparison covers both which menus there are
    // and their order. A window without a menu bar gives an empty string, and for that reason the
    // expected string is first checked not to be empty.
    auto titles = [&](QWidget* w) {
        QStringList t;
        if (QMenuBar* bar = menuBar(w))
            for (QAction* a : bar->actions())
                t << a->text();
        return t.join(' ').toStdString();
    };
    QWidget* log = app.serverLogCont->window;
    ASSERT_TRUE(log);
    const std::string expected = titles(app.console.data());
    ASSERT_FALSE(expected.empty());
    for (QWidget* w : {app.list.data(), app.mixer.data(), app.browser.data(), app.stash.data(), log})
        EXPECT_EQ(titles(w), expected) << w->objectName().toStdString();
    QMenuBar* bar = menuBar(log);
    ASSERT_TRUE(bar);
    // The bar must be the log window's own and not one borrowed from another window.
    EXPECT_EQ(bar->parentWidget(), log);
    QList<QAction*> windowItems;
    for (QAction* menu : bar->actions())
        if (menu->menu() && menu->text() == "&Window")
            windowItems = menu->menu()->actions();
    for (QAction* a : {app.queueAction, app.mixerAction, app.consoleAction, app.serverLogAction})
        EXPECT_TRUE(windowItems.contains(a)) << a->text().toStdString();

    // In front (it has no server to follow, so it says why), its Edit menu has nothing to act on.
    app.serverLogAction->trigger();
    QApplication::setActiveWindow(log);
    ASSERT_EQ(QApplication::activeWindow(), log);
    QPlainTextEdit* view = app.serverLogCont->ReceiveDataView;
    // The wait also makes the copy check below meaningful: with an empty text, the cleared
    // clipboard would equal it even if the key did nothing.
    ASSERT_TRUE(waitFor([&] { return !view->toPlainText().isEmpty(); }));
    auto* editMenu = log->findChild<QMenu*>("editMenu");
    ASSERT_TRUE(editMenu);
    emit editMenu->aboutToShow();
    for (QAction* a : {app.cutAction, app.copyAction, app.pasteAction, app.deleteAction, app.clearAction,
                       app.getInfoAction})
        EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
    // The key must be handled by the text view itself: the Copy action has just been found
    // disabled for this window, so its shortcut does not take Ctrl+C away.
    view->setFocus();
    view->selectAll();
    QApplication::clipboard()->clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), view->toPlainText());
    app.applicationShouldTerminate();
}

// The mixer's Cut and Delete keys unload the selected player only where its unload button allows: never
// while it plays. Copy stays available.
TEST_F(MainAppTest, TheMixersCutAndDeleteKeysNeverUnloadAPlayingPlayer)
{
    qxfake::FakeServer server; // player 0 plays, 1 and 2 stand ready
    ASSERT_TRUE(server.listen());
    qxapptest::useServer(server.port(), qxapptest::Launch::AutoApply);
    MainApp app;
    ASSERT_TRUE(app.loadMainInterface());
    app.applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return app.session->isConnected(); }, 20000));
    app.mixerAction->trigger();
    ASSERT_TRUE(waitFor(
        [&] {
            // Waits until the playing state has reached the strip, seen by its unload button being
            // disabled, and until the last player the cases use has a strip. Before that, player 0
            // could still look ready.
            PlayerController* playing = app.mixerCont->playerStrip(0);
            return playing && !playing->unload->isEnabled() && app.mixerCont->playerStrip(2);
        },
        20000));
    // The console comes forward as the session starts: the mixer goes in front after that.
    QApplication::setActiveWindow(app.mixer.data());
    ASSERT_EQ(QApplication::activeWindow(), app.mixer.data());
    auto* editMenu = app.mixer->findChild<QMenu*>("editMenu");
    ASSERT_TRUE(editMenu);
    // The lines the server received since the last call, after a control-line exchange that goes last.
    auto unloads = [&] {
        QString reply;
        // Works as a barrier: this exchange goes after anything the keys caused, so once its reply
        // is here, an unload sent earlier has been received. Without it, an empty list could just
        // mean that the line was still on its way.
        app.session->SendString("getdly", &reply, 0);
        std::vector<std::string> out;
        for (const std::string& l : server.receivedLines())
            if (l.rfind("unload", 0) == 0)
                out.push_back(l);
        // Emptied at each call, so the next one returns only what came in between.
        server.clearReceived();
        return out;
    };
    struct Case {
        const char* what;
        quint32 player;
        QKeySequence key;
        bool unloads;
    };
    // The two ready players are used once each, because a player that has been unloaded is no
    // longer a ready one for the next row.
    const Case cases[] = {
        {"Delete on the playing player", 0, QKeySequence(QKeySequence::Delete), false},
        {"Cut on the playing player", 0, QKeySequence(QKeySequence::Cut), false},
        {"Delete on a ready player", 1, QKeySequence(QKeySequence::Delete), true},
        {"Cut on a ready player", 2, QKeySequence(QKeySequence::Cut), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.mixerCont->playerStrip(c.player)->singleClickAction(nullptr);
        // The selection is signed because -1 stands for none, hence the conversion of the unsigned
        // player number.
        ASSERT_EQ(app.mixerCont->selectedPlayer(), qint32(c.player));
        emit editMenu->aboutToShow();
        EXPECT_EQ(app.deleteAction->isEnabled(), c.unloads);
        EXPECT_EQ(app.cutAction->isEnabled(), c.unloads);
        EXPECT_TRUE(app.copyAction->isEnabled());
        // Throws away what has been received so far, so the list read after the key holds that
        // key's effect alone.
        unloads();
        QTest::keySequence(app.mixer.data(), c.key);
        // For a ready player exactly one line is expected, such as "unload 1" for Delete on player
        // 1; for the playing one, none, although the key was pressed with the player selected.
        const std::vector<std::string> sent = unloads();
        if (c.unloads)
            EXPECT_EQ(sent, std::vector<std::string>{"unload " + std::to_string(c.player)});
        else
            EXPECT_TRUE(sent.empty()) << sent.front();
    }
    // Copy, by its key, on the playing player.
    app.mixerCont->playerStrip(0)->singleClickAction(nullptr);
    QApplication::clipboard()->clear();
    QTest::keySequence(app.mixer.data(), QKeySequence(QKeySequence::Copy));
    const qx::PasteboardRows rows = qx::readPasteboard(QApplication::clipboard()->mimeData());
    ASSERT_TRUE(rows.data);
    EXPECT_EQ(rows.data->size(), 1);
    EXPECT_TRUE(unloads().empty());
    // The copy's background work has to end before the controller is shut down.
    ASSERT_TRUE(app.mixerCont->waitForWorkers(20000));
    app.applicationShouldTerminate();
}

#include "test_mainapp.moc"
