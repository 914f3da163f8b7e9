/*
 * Builds the operator's program and holds it together: the controllers, their windows, the shared
 * menu actions and the way out. loadMainInterface creates and connects the parts, then
 * awakeFromNib brings up the database before the controllers are woken. Edit commands travel from
 * a shared action through validateRouted to the controller of the active window. Window closes and
 * hides arrive in eventFilter, which quits, lets a program log go or schedules a check that some
 * window is still open. quitApplication leads through applicationShouldTerminate, which does its
 * work once. The m_ members own the controllers, beside plain pointers that only borrow them.
 */
#include "client/app/MainApp.h"

#include "client/app/AuthPanel.h"
#include "client/browser/BrowserController.h"
#include "client/console/QxConsoleController.h"
#include "client/core/AuthController.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/database.h"
#include "client/core/sshTunnel.h"
#include "client/link/IAXController.h"
#include "client/mixer/MixerController.h"
#include "client/mixer/PlayerController.h"
#include "client/queue/EditListingController.h"
#include "client/queue/LibSavePLController.h"
#include "client/queue/ListController.h"
#include "client/queue/ProgressController.h"
#include "client/queue/ScriptController.h"
#include "client/queue/StashController.h"
#include "client/recorders/DelayController.h"
#include "client/recorders/EffectsController.h"
#include "client/recorders/RecorderController.h"
#include "client/settings/PreferencesController.h"
#include "client/settings/ProgramLogController.h"
#include "client/settings/ServerLogController.h"
#include "client/settings/qxsSettingsController.h"
#include "client/widgets/WindowFrame.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QSocketNotifier>
#include <QSplitter>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

const QString MainApp::kInitErrorMessage = QStringLiteral("Initialization Error.");
const QString MainApp::kInitErrorInfo = QStringLiteral(
    "This application was not able to initialize the libdbi database library and must quit.  Try "
    "re-installing this application.");

namespace {

std::mutex g_interfacesLock;
// Made on first use, so registration works even from another file's static initialiser. Callers
// hold g_interfacesLock for as long as they use the reference.
std::map<QString, pLogFromNib::Factory>& interfaces()
{
    static std::map<QString, pLogFromNib::Factory> m;
    return m;
}

// Read end first, then write end; -1 means there is no pipe, and awakeFromNib then sets up no
// notifier.
int g_hangUpPipe[2] = {-1, -1};

// Turns the signal into one byte that wakes the event loop. The pipe does not block, so when it is
// full the byte is dropped; that loses nothing, because unread bytes are already waiting for the
// reader.
void onHangUp(int)
{
    const char b = 1;
    // Only async-signal-safe work here: the main thread reads the pipe.
    [[maybe_unused]] ssize_t n = ::write(g_hangUpPipe[1], &b, 1);
}

} // namespace

// pLogFromNib -------------------------------------------------------------------------------------------

void pLogFromNib::registerInterface(const QString& name, Factory factory)
{
    std::lock_guard g(g_interfacesLock);
    interfaces()[name] = std::move(factory);
}

void pLogFromNib::registerDefaultInterface(const QString& name, Factory factory)
{
    std::lock_guard g(g_interfacesLock);
    // Looking up an absent name inserts an empty factory, so one test covers both a new name and
    // one registered empty. A factory already in place is kept.
    Factory& current = interfaces()[name];
    if (!current)
        current = std::move(factory);
}

pLogFromNib::pLogFromNib(const QString& name)
{
    // The factory is copied under the lock and called after it is released: it may register
    // interfaces itself, and the mutex is not recursive. An unknown name or an empty result
    // returns before m_loaded is set.
    Factory factory;
    {
        std::lock_guard g(g_interfacesLock);
        auto it = interfaces().find(name);
        if (it != interfaces().end())
            factory = it->second;
    }
    if (!factory)
        return;
    const QList<QObject*> made = factory();
    if (made.isEmpty())
        return;
    for (QObject* o : made)
        objs.append(o);
    m_loaded = true;
}

pLogFromNib::~pLogFromNib()
{
    // Windows first: their controllers may still be referenced by them while they close.
    for (const auto& o : objs)
        if (o && o->isWidgetType())
            delete o.data();
    // Relies on entries of objs turning null when their object is deleted: the windows removed
    // above are then null here, and deleting null does nothing. The same covers an object that its
    // window took along as a child.
    for (const auto& o : objs)
        delete o.data();
}

// Gives the first widget in the factory's order that still exists, or null. Callers must expect
// null, since a window may be destroyed while its holder stays in pLogList.
QWidget* pLogFromNib::firstWindow() const
{
    for (const auto& o : objs)
        if (o && o->isWidgetType())
            return static_cast<QWidget*>(o.data());
    return nullptr;
}

// MainApp ---------------------------------------------------------------------------------------------

MainApp::MainApp(QObject* parent) : QObject(parent) {}

MainApp::~MainApp()
{
    // Windows are hidden as they go: that is no reason to bring the queue back.
    m_tearingDown = true;
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    // The logs were given the mirror through setImage, so they go while m_image still exists.
    pLogList.clear();
    m_closedLogs.clear();
    delete aboutPanel;
    // The windows observe the mirror and the session: they go first, then the mirror. The queue window
    // stops its transfer workers as it goes, before the session does.
    m_mixer.reset();
    m_feed.reset();
    m_effects.reset();
    m_delay.reset();
    m_stash.reset();
    m_script.reset();
    m_list.reset();
    m_progress.reset();
    m_libSave.reset();
    m_editPanel.reset();
    m_serverLog.reset();
    // The server settings sheet before the preferences window it sits on.
    m_settings.reset();
    m_prefs.reset();
    m_console.reset();
    // The browser's workers read the mirror: none may be left running when it goes, nor at exit.
    if (m_browser)
        m_browser->waitForWorkers(5000);
    m_browser.reset();
    m_image.reset();
    m_authPrompt.reset();
    m_auth.reset();
    m_connectingPanel.reset();
    m_session.reset();
    // Last, because the session was given a plain pointer to this controller.
    m_tunnels.reset();
}

void MainApp::installSignalHandlers()
{
    // A write to a connection the other side has closed now returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // The pipe is made once, however often this is called. If it cannot be made, SIGHUP keeps its
    // former handling. Non-blocking ends keep the handler from stalling and let the reader stop
    // when the pipe is empty; close-on-exec keeps them out of started programs. Call this before
    // awakeFromNib, which looks for the pipe.
    if (g_hangUpPipe[0] < 0 && ::pipe2(g_hangUpPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction sa {};
    sa.sa_handler = onHangUp;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
}

// Works in three stages: create the controllers and hand them to each other, create the actions
// and menu bars, then start the database and wake the controllers. Returns false when the database
// does not start; the controllers then exist but have not been woken, and the destructor still
// clears them away.
bool MainApp::loadMainInterface()
{
    m_tunnels = std::make_unique<sshTunnelController>();
    m_session = std::make_unique<QxSession>();
    m_auth = std::make_unique<AuthController>();
    m_authPrompt = std::make_unique<AuthPanel>();
    m_console = std::make_unique<QxConsoleController>();
    m_prefs = std::make_unique<PreferencesController>();

    // Borrowed pointers for the rest of the class and for the other controllers; the m_ members
    // keep ownership, and the destructor decides the order in which they go.
    tunnelCont = m_tunnels.get();
    session = m_session.get();
    authPanel = m_auth.get();
    consCont = m_console.get();
    prefs = m_prefs.get();
    session->setTunnelController(tunnelCont);
    m_auth->setPrompter(m_authPrompt.get());

    m_console->session = session;
    m_console->loadInterface();
    console = m_console->window;
    m_prefs->session = session;
    m_prefs->consoleController = consCont;
    m_prefs->loadInterface();
    PrefWindow = m_prefs->PrefWindow;
    m_image = std::make_unique<ServerImage>();
    image = m_image.get();
    image->setSession(session);
    m_list = std::make_unique<ListController>();
    listCont = m_list.get();
    m_list->session = session;
    m_list->image = image;
    m_list->loadInterface();
    list = m_list->window;
    m_editPanel = std::make_unique<EditListingController>();
    editPanel = m_editPanel.get();
    m_list->editPanel = editPanel;
    m_libSave = std::make_unique<LibSavePLController>();
    libSavePanel = m_libSave.get();
    libSavePanel->image = image;
    libSavePanel->session = session;
    m_progress = std::make_unique<ProgressController>();
    progController = m_progress.get();
    m_list->libSavePanel = libSavePanel;
    m_list->progController = progController;
    m_stash = std::make_unique<StashController>();
    stashCont = m_stash.get();
    stashCont->image = image;
    stashCont->session = session;
    stashCont->libSavePanel = libSavePanel;
    stashCont->progController = progController;
    stashCont->loadInterface();
    stash = stashCont->window;
    m_script = std::make_unique<ScriptController>();
    scriptCont = m_script.get();
    m_script->session = session;
    m_script->image = image;
    m_script->loadInterface();
    script = m_script->window;
    // The mixer: player strips are made by name; the recorders register their own strip.
    PlayerController::registerInterface();
    RecorderController::registerInterface();
    m_mixer = std::make_unique<MixerController>();
    mixerCont = m_mixer.get();
    m_mixer->session = session;
    m_mixer->image = image;
    m_mixer->console = consCont;
    m_mixer->editPanel = editPanel;
    mixer = m_mixer->makeWindow();
    recSplit = m_mixer->mainSplit;
    // The preferences' neighbours: the settings sheet, the mirror, the queue; the server log; the
    // program-log interface (a test may have put its own in place).
    m_settings = std::make_unique<qxsSettingsController>();
    m_settings->session = session;
    m_settings->image = image;
    m_prefs->image = image;
    m_prefs->listController = listCont;
    m_prefs->settingsController = m_settings.get();
    m_serverLog = std::make_unique<ServerLogController>();
    serverLogCont = m_serverLog.get();
    m_serverLog->sshController = tunnelCont;
    m_serverLog->image = image;
    m_serverLog->loadInterface();
    pLogFromNib::registerDefaultInterface(QStringLiteral("ProgramLog"), [] {
        auto* controller = new ProgramLogController;
        controller->loadInterface();
        // The holder takes both objects and deletes them. Both are QObjects and newProgramLog asks
        // for the controller as a plain QObject, so the controller is listed first.
        return QList<QObject*>{controller, controller->window};
    });
    m_delay = std::make_unique<DelayController>();
    delayCont = m_delay.get();
    m_delay->session = session;
    m_effects = std::make_unique<EffectsController>();
    m_effects->session = session;
    m_browser = std::make_unique<BrowserController>();
    browserCont = m_browser.get();
    m_browser->session = session;
    m_browser->image = image;
    m_browser->loadInterface();
    browser = m_browser->window;
    browserSplit = m_browser->mainSplit;
    propSplit = m_browser->propSplit;
    // Queued, so that the console's own code has returned before the quit starts shutting things
    // down.
    connect(m_console.get(), &QxConsoleController::quitRequested, this, &MainApp::quitApplication,
            Qt::QueuedConnection);
    m_feed = std::make_unique<IAXController>();
    m_feed->session = session;
    m_feed->image = image;
    m_feed->loadInterface();
    feed = m_feed->window;
    connect(m_feed.get(), &IAXController::consoleMessage, this, [this](const QString& text) {
        if (consCont)
            consCont->DisplayNewData(text + QLatin1Char('\n'), QxConsoleController::kNoticeColor);
    });

    // Menu actions first, so that every window's menu bar can show them.
    newProgramLogAction = new QAction(tr("New Program Log"), this);
    connect(newProgramLogAction, &QAction::triggered, this, &MainApp::newProgramLog);
    aboutAction = new QAction(tr("About QxStudio"), this);
    aboutAction->setMenuRole(QAction::AboutRole);
    connect(aboutAction, &QAction::triggered, this, &MainApp::showAboutPanel);
    quitAction = new QAction(tr("Quit QxStudio"), this);
    // The platform's Quit key; Ctrl+Q where the platform names none.
    const QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    quitAction->setShortcuts(quitKeys.isEmpty() ? QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_Q)}
                                                : quitKeys);
    quitAction->setMenuRole(QAction::QuitRole);
    connect(quitAction, &QAction::triggered, this, &MainApp::quitApplication);
    queueAction = new QAction(tr("Queue"), this);
    connect(queueAction, &QAction::triggered, this, [this] {
        if (list) {
            list->show();
            list->raise();
            list->activateWindow();
        }
    });
    consoleAction = new QAction(tr("Console"), this);
    connect(consoleAction, &QAction::triggered, this, [this] {
        if (console) {
            console->show();
            console->raise();
            console->activateWindow();
        }
    });
    preferencesAction = new QAction(tr("Preferences…"), this);
    preferencesAction->setShortcut(QKeySequence::Preferences);
    preferencesAction->setMenuRole(QAction::PreferencesRole);
    connect(preferencesAction, &QAction::triggered, this, [this] {
        if (PrefWindow) {
            PrefWindow->show();
            PrefWindow->raise();
            PrefWindow->activateWindow();
        }
    });
    feedAction = new QAction(tr("IAX Link"), this);
    connect(feedAction, &QAction::triggered, this, [this] {
        if (feed) {
            feed->show();
            feed->raise();
            feed->activateWindow();
        }
    });
    serverLogAction = new QAction(tr("Server Log"), this);
    connect(serverLogAction, &QAction::triggered, this, [this] {
        QWidget* w = m_serverLog->window;
        w->show();
        w->raise();
        w->activateWindow();
    });
    scriptAction = new QAction(tr("Scripts"), this);
    connect(scriptAction, &QAction::triggered, this, [this] {
        if (script) {
            script->show();
            script->raise();
            script->activateWindow();
        }
    });
    mixerAction = new QAction(tr("Mixer"), this);
    connect(mixerAction, &QAction::triggered, this, [this] {
        if (mixer) {
            mixer->show();
            mixer->raise();
            mixer->activateWindow();
        }
    });
    newRecorderAction = new QAction(tr("New Recorder"), this);
    connect(newRecorderAction, &QAction::triggered, this, [this] { m_mixer->newRecorder(); });
    delayAction = new QAction(tr("Broadcast Delay"), this);
    // delay is set only after its controller has been woken, further down; reading it through this
    // at the time of the click finds the later value.
    connect(delayAction, &QAction::triggered, this, [this] {
        if (delay) {
            delay->show();
            delay->raise();
            delay->activateWindow();
        }
    });
    browserAction = new QAction(tr("Library Browser"), this);
    connect(browserAction, &QAction::triggered, this, [this] {
        if (browser) {
            browser->show();
            browser->raise();
            browser->activateWindow();
        }
    });
    // The Edit actions, with the standard keys; each goes to the active window's controller.
    auto edit = [this](QAction*& action, const QString& text, const char* name, QKeySequence keys) {
        // action is a reference to the member, so the assignment fills cutAction and its fellows.
        // The slot copies the pointer, as the reference parameter ends with this call.
        action = new QAction(text, this);
        // The object name is the key for routing: validateRouted and editAction pass it on or look
        // it up in their tables, so a name changed here has to change there.
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(keys);
        connect(action, &QAction::triggered, this, [this, a = action] { editAction(a); });
    };
    edit(cutAction, tr("Cut"), "cut", QKeySequence::Cut);
    edit(copyAction, tr("Copy"), "copy", QKeySequence::Copy);
    edit(pasteAction, tr("Paste"), "paste", QKeySequence::Paste);
    edit(deleteAction, tr("Delete"), "delete", QKeySequence::Delete);
    edit(getInfoAction, tr("Get Info"), "getInfo", QKeySequence(Qt::CTRL | Qt::Key_I));
    edit(clearAction, tr("Clear"), "clear", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A));
    edit(saveInLibraryAction, tr("Save in Library…"), "saveInLibrary", QKeySequence::Save);
    edit(saveAsFileAction, tr("Save as File…"), "saveAsFile", QKeySequence());
    edit(saveWithFolderAction, tr("Save with Media Folder…"), "saveWithFolder", QKeySequence());
    edit(expandPlaylistAction, tr("Expand Playlist"), "expandPlaylist", QKeySequence());
    stashAction = new QAction(tr("Stash"), this);
    connect(stashAction, &QAction::triggered, this, [this] {
        if (stash) {
            stash->show();
            stash->raise();
            stash->activateWindow();
        }
    });
    // The floating panel that animates while a connection attempt runs.
    auto* connecting = new QDialog(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    connecting->setWindowTitle(tr("Connecting"));
    auto* connectingLayout = new QVBoxLayout(connecting);
    connectingLayout->addWidget(new QLabel(tr("Connecting to qxserver…"), connecting));
    auto* progress = new QProgressBar(connecting);
    progress->setRange(0, 0);
    connectingLayout->addWidget(progress);
    m_connectingPanel.reset(connecting);
    // With the dialog as context, the connection ends when the dialog is deleted, which the
    // destructor does before the session goes.
    connect(session, &QxSession::connectingChanged, connecting,
            [connecting](bool on) { connecting->setVisible(on); });

    // makeMenuBar places the action members in the menus, so it can run only after they have been
    // created above.
    for (QWidget* w :
         {console.data(), PrefWindow.data(), list.data(), script.data(), mixer.data(), browser.data()}) {
        if (w && w->layout())
            w->layout()->setMenuBar(makeMenuBar(w));
        watchMainWindow(w);
    }
    if (feed && feed->layout())
        feed->layout()->setMenuBar(makeMenuBar(feed));
    if (stash && stash->layout())
        stash->layout()->setMenuBar(makeMenuBar(stash));
    if (QWidget* w = m_serverLog->window; w && w->layout())
        w->layout()->setMenuBar(makeMenuBar(w));
    // This controller decides what closing the last window does (the console and the preferences may
    // both be closed while the program goes on).
    QGuiApplication::setQuitOnLastWindowClosed(false);

    // Nothing below may run without the database, so its failure ends the start here.
    if (!awakeFromNib())
        return false;
    m_auth->start();
    m_authPrompt->observeTunnelAlerts();
    m_console->awakeFromNib();
    m_prefs->awakeFromNib();
    m_image->awakeFromNib();
    observeConnections();
    m_list->awakeFromNib();
    m_script->awakeFromNib();
    m_mixer->awakeFromNib();
    m_feed->awakeFromNib();
    m_delay->awakeFromNib();
    delay = m_delay->window;
    m_effects->awakeFromNib();
    fxwindow = m_effects->window;
    // These two windows are picked up only once their controllers have been woken, which is why
    // the loop above could not include them.
    for (QWidget* w : {delay.data(), fxwindow.data()})
        if (w && w->layout())
            w->layout()->setMenuBar(makeMenuBar(w));
    m_browser->awakeFromNib();
    // In the application the Edit menu's Copy (Ctrl+C) reaches the browser; a second Ctrl+C of the
    // window's own would make the key ambiguous, so that neither fires.
    if (m_browser->copyAction)
        m_browser->copyAction->setShortcut(QKeySequence());
    m_stash->awakeFromNib();
    return true;
}

bool MainApp::awakeFromNib()
{
    // A function set in m_databaseInitialize takes the place of the real start, and its result is
    // treated the same way. On failure the operator is told in a box that blocks until it is
    // closed, and the caller gives up.
    if (!(m_databaseInitialize ? m_databaseInitialize() : databaseInitialize())) {
        QMessageBox alert(QMessageBox::Critical, kInitErrorMessage, kInitErrorMessage);
        alert.setInformativeText(kInitErrorInfo);
        alert.addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
        alert.exec();
        return false;
    }
    // Lets applicationShouldTerminate shut down the database only when it was started.
    m_databaseUp = true;
    // The drivers stay loaded through the quit: the shutdown unloads nothing from under a late worker.
    databaseKeepDriversLoaded();
    // Fires twice a second; counterEvent turns each tick into one updateTimers notification for
    // whoever observes it.
    counterTimer = new QTimer(this);
    counterTimer->setInterval(500);
    connect(counterTimer, &QTimer::timeout, this, &MainApp::counterEvent);
    counterTimer->start();

    if (g_hangUpPipe[0] >= 0 && !m_hangUpNotifier) {
        m_hangUpNotifier = new QSocketNotifier(g_hangUpPipe[0], QSocketNotifier::Read, this);
        connect(m_hangUpNotifier, &QSocketNotifier::activated, this, [this] {
            char buffer[16];
            // Empties the pipe, up to 16 bytes at a time, until read finds nothing more; a byte
            // left behind would trigger the notifier again. Several hang-ups in a row can thus end
            // in one quit.
            while (::read(g_hangUpPipe[0], buffer, sizeof buffer) > 0) {
            }
            // Sent first, so that listeners connected directly run while the database and tunnels
            // are still up.
            emit hangUp();
            // A hang-up ends the program the orderly way: frames saved, tunnels closed.
            quitApplication();
        });
    }
    return true;
}

void MainApp::observeConnections()
{
    // Registered after the mirror's own observer, so that its step (the metadata list, which brings the
    // server settings) goes first and the rest of the cycle follows in the poll's order. A query equal to
    // one still awaiting its reply is not sent twice: that reply serves both.
    const auto connected = [this](const qx::Notification& n) {
        // A notification that carries the mirror itself as its object is passed over; one with
        // another object starts the full cycle.
        if (image && n.object != qx::objectVariant(image))
            fillMirror();
    };
    qx::NotificationCenter::defaultCenter().addObserver(this, QStringLiteral("consoleConnected"), {},
                                                        connected);
}

void MainApp::fillMirror()
{
    // A new connection takes one step of the mirror's poll (the metadata list); left at that, the
    // players, recorders and delays would reach the windows only as the 8-second poll comes round to
    // them, up to half a minute later. The whole cycle goes now instead.
    image->checkStat();
    image->checkPlayers();
    image->checkRecorders();
    image->checkDelay();
}

void MainApp::applicationDidFinishLaunching()
{
    // With autoApply set the session starts at once; otherwise nothing is started and the
    // preferences window opens instead.
    if (qx::Preferences::boolValue(QStringLiteral("autoApply"))) {
        if (consCont)
            consCont->startSession();
    } else if (PrefWindow) {
        PrefWindow->show();
        PrefWindow->raise();
        PrefWindow->activateWindow();
    }
    // With every window hidden in the preferences, the queue window is the way in.
    scheduleWindowsCheck();
}

void MainApp::counterEvent()
{
    qx::NotificationCenter::defaultCenter().post(QStringLiteral("updateTimers"));
}

// Must run while the windows are still as the operator left them, since position, size and
// visibility are read from the live windows. The parts differ: the delay window stores no size,
// the feed only whether it is shown, the effects window no visibility.
void MainApp::saveFrames()
{
    auto s = qx::Preferences::open();
    using Part = qx::WindowFramePart;
    const qx::WindowFrameParts frame = Part::Position | Part::Size;
    // A splitter's second part: the recorders beside the mixer, the properties beside the browser's columns.
    auto secondPart = [](QSplitter* split) -> QWidget* {
        // Null when there is no splitter or it holds fewer than two parts, and the callers then
        // store nothing.
        return split && split->count() > 1 ? split->widget(1) : nullptr;
    };

    qx::saveWindowFrame(*s, list, QStringLiteral("ListView"), frame | Part::Visible);
    qx::saveWindowFrame(*s, script, QStringLiteral("ScriptView"), frame | Part::Visible);
    qx::saveWindowFrame(*s, mixer, QStringLiteral("MixerView"), frame | Part::Visible);
    if (mixer) {
        if (QWidget* rec = secondPart(recSplit))
            s->setValue(QStringLiteral("RecViewWidth"), double(rec->width()));
    }
    qx::saveWindowFrame(*s, console, QStringLiteral("Console"), frame | Part::Visible);
    qx::saveWindowFrame(*s, delay, QStringLiteral("DelayView"), Part::Position | Part::Visible);
    qx::saveWindowFrame(*s, stash, QStringLiteral("StashView"), frame | Part::Visible);
    qx::saveWindowFrame(*s, feed, QStringLiteral("RemoteView"), Part::Visible);
    qx::saveWindowFrame(*s, browser, QStringLiteral("BrowserView"), frame | Part::Visible);
    if (browser) {
        QWidget* props = secondPart(propSplit);
        if (props && browserSplit) {
            // Shares of the window taken by the properties pane and of that pane by the categories; a
            // share whose whole is empty is not stored.
            const int across = browserSplit->width() - browserSplit->handleWidth();
            // With a splitter 1008 wide and a handle of 8, 1000 is left; a pane of 250 is stored
            // as 0.25. The conversion to double keeps the division from being cut to 0.
            if (across > 0)
                s->setValue(QStringLiteral("CategoriesWidth"), double(props->width()) / across);
            const int down = propSplit->height() - propSplit->handleWidth();
            if (down > 0)
                s->setValue(QStringLiteral("CategoriesHeight"), double(props->height()) / down);
        }
    }
    qx::saveWindowFrame(*s, fxwindow, QStringLiteral("FxView"), frame);
    s->sync();
}

// The orderly shutdown, done once however many ways lead to it. The frames are saved first, from
// windows still open; then the timer stops before the database goes, and the tunnels close after
// it. The password service's cache is cleared last.
void MainApp::applicationShouldTerminate()
{
    if (m_terminated)
        return;
    // Set before the work starts: it also tells eventFilter and checkWindowsLeft that windows
    // closing from now on are part of the quit.
    m_terminated = true;
    saveFrames();
    if (counterTimer)
        counterTimer->stop();
    if (m_databaseUp) {
        databaseShutdown();
        m_databaseUp = false;
    }
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    if (tunnelCont)
        tunnelCont->shutdown();
    if (authPanel)
        authPanel->clearCache();
}

void MainApp::quitApplication()
{
    // Saved now, not when the event loop has ended: by then ending it has closed every window.
    applicationShouldTerminate();
    QCoreApplication::quit();
}

// Lists the windows that count as a way into the program, leaving out those not made or already
// gone. The server log and the About panel are not among them, so neither keeps eventFilter from
// treating another window as the last.
QList<QWidget*> MainApp::mainWindows() const
{
    QList<QWidget*> out;
    for (QWidget* w : {list.data(), console.data(), PrefWindow.data(), script.data(), mixer.data(),
                       browser.data(), stash.data(), delay.data(), feed.data(), fxwindow.data()})
        if (w)
            out.append(w);
    for (const auto& holder : pLogList)
        if (QWidget* w = holder->firstWindow())
            out.append(w);
    return out;
}

void MainApp::watchMainWindow(QWidget* window)
{
    if (window)
        window->installEventFilter(this);
}

void MainApp::scheduleWindowsCheck()
{
    // Several hides in one go lead to a single check: the first sets the flag, the rest return
    // here. The zero timer runs after the events in hand, when one window hidden and another shown
    // in the same step have both settled.
    if (m_windowsCheckPending || m_tearingDown)
        return;
    m_windowsCheckPending = true;
    QTimer::singleShot(0, this, [this] {
        m_windowsCheckPending = false;
        checkWindowsLeft();
    });
}

void MainApp::checkWindowsLeft()
{
    if (m_terminated || m_tearingDown)
        return;
    const QList<QWidget*> windows = mainWindows();
    if (std::any_of(windows.begin(), windows.end(), [](QWidget* w) { return w->isVisible(); }))
        return;
    if (QWidget* way = list ? list.data() : console.data()) {
        way->show();
        way->raise();
    }
}

// Each window gets a bar of its own, owned by the window, but the bars share the same QAction
// objects. Enabling or disabling an action therefore shows in every bar at once, and an action
// must not be deleted with a window.
QMenuBar* MainApp::makeMenuBar(QWidget* window)
{
    auto* bar = new QMenuBar(window);
    QMenu* file = bar->addMenu(tr("&File"));
    file->addAction(newProgramLogAction);
    file->addAction(newRecorderAction);
    file->addSeparator();
    const QList<QAction*> saves{saveInLibraryAction, saveAsFileAction, saveWithFolderAction,
                                expandPlaylistAction};
    file->addActions(saves);
    file->addSeparator();
    file->addAction(quitAction);
    QMenu* editMenu = bar->addMenu(tr("&Edit"));
    editMenu->setObjectName(QStringLiteral("editMenu"));
    for (QAction* a : {cutAction, copyAction, pasteAction, deleteAction})
        editMenu->addAction(a);
    // The queue window adds a Clear of its own under the same key; a second one there would make the
    // key ambiguous.
    if (window != list.data())
        editMenu->addAction(clearAction);
    editMenu->addSeparator();
    editMenu->addAction(getInfoAction);
    // What can be done depends on the active window and its state, so it is worked out each time
    // the menu opens.
    connect(editMenu, &QMenu::aboutToShow, this, [this] {
        for (QAction* a : {cutAction, copyAction, pasteAction, deleteAction, clearAction, getInfoAction})
            a->setEnabled(validateRouted(a));
    });
    QMenu* windows = bar->addMenu(tr("&Window"));
    windows->addAction(queueAction);
    windows->addAction(mixerAction);
    windows->addAction(scriptAction);
    windows->addAction(delayAction);
    windows->addAction(browserAction);
    windows->addAction(stashAction);
    windows->addAction(consoleAction);
    windows->addAction(feedAction);
    windows->addAction(serverLogAction);
    windows->addAction(preferencesAction);
    QMenu* help = bar->addMenu(tr("&Help"));
    help->addAction(aboutAction);
    connect(file, &QMenu::aboutToShow, this, [this, saves] {
        newProgramLogAction->setEnabled(validateUserInterfaceItem(newProgramLogAction));
        for (QAction* a : saves)
            a->setEnabled(validateRouted(a));
    });
    return bar;
}

bool MainApp::validateUserInterfaceItem(const QAction* action) const
{
    return action == aboutAction || action == newProgramLogAction;
}

// Returns the queue's controller only while its window is the active one. Null makes
// validateRouted refuse a command that no other window took.
ListController* MainApp::editTarget() const
{
    QWidget* active = QApplication::activeWindow();
    if (listCont && active && active == list.data())
        return listCont;
    return nullptr;
}

ProgramLogController* MainApp::programLogTarget() const
{
    QWidget* active = QApplication::activeWindow();
    // Without this test a log whose window is gone would match: firstWindow returns null for it,
    // which equals a null active window.
    if (!active)
        return nullptr;
    for (const auto& holder : pLogList)
        if (holder->firstWindow() == active)
            return holder->getObjectOfClass<ProgramLogController>();
    return nullptr;
}

bool MainApp::validateRouted(const QAction* action) const
{
    if (!action)
        return false;
    // The active window decides who answers. The windows are distinct, so at most one branch
    // matches, and a refusal there is final: the command is not offered to the queue as well. A
    // window handled here needs its counterpart in editAction.
    QWidget* active = QApplication::activeWindow();
    if (m_mixer && active && active == mixer.data())
        return m_mixer->validateUserInterfaceItem(action->objectName());
    if (ProgramLogController* log = programLogTarget())
        return log->validateUserInterfaceItem(action->objectName());
    if (stashCont && active && active == stash.data())
        return stashCont->validateUserInterfaceItem(action);
    if (m_browser && active && active == browser.data())
        return isBrowserAction(action) && m_browser->validateUserInterfaceItem(action);
    ListController* target = editTarget();
    return target && target->validateUserInterfaceItem(action);
}

bool MainApp::isBrowserAction(const QAction* action)
{
    // The library browser copies its selection and shows it in the library manager; nothing else.
    return action && (action->objectName() == u"copy" || action->objectName() == u"getInfo");
}

void MainApp::editAction(QAction* action)
{
    // A key press reaches the action without the menu's validation: it is checked here.
    if (!action || !validateRouted(action))
        return;
    const QString name = action->objectName();
    QWidget* active = QApplication::activeWindow();
    if (m_mixer && active && active == mixer.data()) {
        m_mixer->performAction(name);
        return;
    }
    if (ProgramLogController* log = programLogTarget()) {
        if (name == u"copy")
            log->copy();
        else if (name == u"getInfo")
            log->getInfo();
        else if (name == u"clear")
            log->clear();
        // Returns even when no name matched, so that a command for a log never falls through to
        // the queue.
        return;
    }
    if (m_browser && active && active == browser.data()) {
        if (name == u"copy")
            m_browser->copy();
        else if (name == u"getInfo")
            m_browser->getInfo();
        return;
    }
    if (stashCont && active && active == stash.data()) {
        // Maps object names to member functions and is built once, on first use. A name missing
        // here does nothing, even if validation let it through.
        static const std::map<QString, void (StashController::*)()> stashActions{
            {"copy", &StashController::copy},       {"cut", &StashController::cut},
            {"paste", &StashController::paste},     {"delete", &StashController::deleteAction},
            {"getInfo", &StashController::getInfo}, {"saveInLibrary", &StashController::saveInLibrary},
            {"clear", &StashController::clear}};
        if (const auto it = stashActions.find(name); it != stashActions.end())
            (stashCont->*it->second)();
        return;
    }
    ListController* target = editTarget();
    static const std::map<QString, void (ListController::*)()> listActions{
        {"copy", &ListController::copy},
        {"cut", &ListController::cut},
        {"paste", &ListController::paste},
        {"delete", &ListController::deleteAction},
        {"getInfo", &ListController::getInfo},
        {"clear", &ListController::clear},
        {"saveInLibrary", &ListController::saveInLibrary},
        {"saveAsFile", &ListController::saveAsFile},
        {"saveWithFolder", &ListController::saveWithFolder},
        {"expandPlaylist", &ListController::expandPlaylist}};
    if (const auto it = listActions.find(name); target && it != listActions.end())
        (target->*it->second)();
}

void MainApp::newProgramLog()
{
    auto holder = std::make_unique<pLogFromNib>(QStringLiteral("ProgramLog"));
    // An empty holder, from an unregistered name or a factory that made nothing, is dropped here
    // and never enters the list.
    if (!holder->getNib())
        return;
    // Taken before the move; the holder stays where it is on the heap while pLogList stores only
    // its owner, so the pointer remains good.
    pLogFromNib* h = holder.get();
    pLogList.push_back(std::move(holder));
    // The slot is found by name at run time, so a registered interface may bring a controller of
    // another class. The direct call has it set before the window shows.
    if (QObject* controller = h->getObjectOfClass<QObject>()) {
        // The log's controller takes the application's mirror through its setImage slot.
        QMetaObject::invokeMethod(controller, "setImage", Qt::DirectConnection, Q_ARG(ServerImage*, image));
    }
    if (QWidget* w = h->firstWindow()) {
        w->installEventFilter(this);
        if (w->layout() && !w->layout()->menuBar())
            w->layout()->setMenuBar(makeMenuBar(w));
        w->show();
    }
}

bool MainApp::eventFilter(QObject* watched, QEvent* event)
{
    // During destruction the windows close and hide too, when members used below may already be
    // gone.
    if (m_tearingDown || !watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    auto* window = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Close && !m_terminated) {
        const QList<QWidget*> windows = mainWindows();
        // True when this visible window is one of the main ones and the others are hidden. With
        // queue and console open, closing the queue is an ordinary close; closing the console
        // after it is the last one.
        const bool last = windows.contains(window) && window->isVisible() &&
                          std::none_of(windows.begin(), windows.end(),
                                       [window](QWidget* w) { return w != window && w->isVisible(); });
        if (last) {
            // The operator closes the last way into the program: that is the Quit command. The window
            // stays up until then, so that the next start shows it again.
            event->ignore();
            // Queued, so that the quit does not run inside the delivery of this close event.
            // Returning true keeps the event from the window, which therefore stays open.
            QTimer::singleShot(0, this, &MainApp::quitApplication);
            return true;
        }
        // The close goes on after this; the call only matters for program logs.
        NSWindowWillCloseNotification(window);
    } else if (event->type() == QEvent::Hide && !m_terminated) {
        // A window can also vanish without being closed, so a hide leads to a check as well.
        scheduleWindowsCheck();
    }
    return QObject::eventFilter(watched, event);
}

// Takes a closing log out of pLogList at once, so that mainWindows no longer counts it, and parks
// the holder until the event loop comes round. Other windows match nothing and are left alone.
void MainApp::NSWindowWillCloseNotification(QWidget* window)
{
    for (auto it = pLogList.begin(); it != pLogList.end(); ++it) {
        if ((*it)->firstWindow() == window) {
            window->removeEventFilter(this);
            // Released once the close has finished, or with this controller when the program ends first.
            m_closedLogs.push_back(std::move(*it));
            pLogList.erase(it);
            QTimer::singleShot(0, this, [this] { m_closedLogs.clear(); });
            return;
        }
    }
}

void MainApp::showAboutPanel()
{
    // Built on first use and kept: closing the dialog only hides it, and later calls show the same
    // one until the destructor deletes it.
    if (!aboutPanel) {
        auto* panel = new QDialog(nullptr, Qt::Dialog);
        panel->setWindowTitle(tr("About QxStudio"));
        auto* layout = new QVBoxLayout(panel);
        auto* title =
            new QLabel(QStringLiteral("<h2>QxStudio</h2><p>Version %1</p><p>The operator's desktop for "
                                      "qxserver playout.</p>")
                           .arg(QCoreApplication::applicationVersion()),
                       panel);
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        auto* license = new QTextBrowser(panel);
        license->setObjectName(QStringLiteral("license"));
        auto* thanks = new QTextBrowser(panel);
        thanks->setObjectName(QStringLiteral("thanks"));
        // The texts shipped beside the program, when present.
        const QString dir = QCoreApplication::applicationDirPath();
        for (auto [view, name] : {std::pair{license, QStringLiteral("License")},
                                  std::pair{thanks, QStringLiteral("Contributers")}}) {
            // The HTML file is preferred; the plain text is read only when the HTML cannot be
            // opened.
            for (const QString& ext : {QStringLiteral(".html"), QStringLiteral(".txt")}) {
                QFile f(dir + u'/' + name + ext);
                if (f.open(QIODevice::ReadOnly)) {
                    if (ext == QLatin1String(".html"))
                        view->setHtml(QString::fromUtf8(f.readAll()));
                    else
                        view->setPlainText(QString::fromUtf8(f.readAll()));
                    break;
                }
            }
            // With neither file found the view is hidden, so no empty box appears.
            view->setVisible(!view->document()->isEmpty());
            layout->addWidget(view);
        }
        aboutPanel = panel;
    }
    aboutPanel->show();
    aboutPanel->raise();
    aboutPanel->activateWindow();
}
