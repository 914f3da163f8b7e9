#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenuBar;
class QSocketNotifier;
class QSplitter;
class QTimer;
class QWidget;
class AuthController;
class AuthPanel;
class BrowserController;
class ListController;
class MixerController;
class DelayController;
class EffectsController;
class ScriptController;
class EditListingController;
class IAXController;
class LibSavePLController;
class ProgressController;
class StashController;
class PreferencesController;
class ProgramLogController;
class ServerLogController;
class qxsSettingsController;
class QxConsoleController;
class QxSession;
class ServerImage;
class sshTunnelController;

// Holder of one instantiated interface file: its top-level objects, in the file's order.
class pLogFromNib {
public:
    // Makes the top-level objects of one interface file; registered by the file's owner.
    using Factory = std::function<QList<QObject*>()>;
    static void registerInterface(const QString& name, Factory factory);
    // Registers the factory unless one is registered already.
    static void registerDefaultInterface(const QString& name, Factory factory);

    explicit pLogFromNib(const QString& name);
    ~pLogFromNib();
    pLogFromNib(const pLogFromNib&) = delete;
    pLogFromNib& operator=(const pLogFromNib&) = delete;

    // Whether the file could be loaded.
    bool getNib() const { return m_loaded; }
    // The first top-level object of that class (or a subclass), or nullptr.
    template <typename T> T* getObjectOfClass() const
    {
        for (const auto& o : objs)
            if (auto* t = qobject_cast<T*>(o.data()))
                return t;
        return nullptr;
    }
    QWidget* firstWindow() const;

private:
    QList<QPointer<QObject>> objs;
    bool m_loaded = false;
};

// The application controller: makes the main interface (session, console, preferences, tunnels and the
// password panel, and the windows as they exist), starts the database layer and the 0.5 s display
// tick, connects at launch or opens the preferences, and at quit saves every window's frame and
// visibility, shuts the database layer down and closes the tunnels.
class MainApp : public QObject {
    Q_OBJECT
public:
    explicit MainApp(QObject* parent = nullptr);
    ~MainApp() override;

    // Window outlets: set for the windows that exist; the quit saves the frames of those that do.
    QPointer<QWidget> mixer, fxwindow, PrefWindow, list, script, browser, console, delay, feed, stash;
    QPointer<QSplitter> browserSplit, propSplit, recSplit;
    QxConsoleController* consCont = nullptr;
    AuthController* authPanel = nullptr;
    sshTunnelController* tunnelCont = nullptr;
    QxSession* session = nullptr;
    PreferencesController* prefs = nullptr;
    ServerLogController* serverLogCont = nullptr;
    ServerImage* image = nullptr;
    ListController* listCont = nullptr;
    MixerController* mixerCont = nullptr;
    DelayController* delayCont = nullptr;
    ScriptController* scriptCont = nullptr;
    EditListingController* editPanel = nullptr;
    BrowserController* browserCont = nullptr;
    StashController* stashCont = nullptr;
    LibSavePLController* libSavePanel = nullptr;
    ProgressController* progController = nullptr;
    QPointer<QWidget> aboutPanel;
    QTimer* counterTimer = nullptr;
    std::vector<std::unique_ptr<pLogFromNib>> pLogList;

    // Creates every controller of the main interface, wires their outlets and runs their set-up in a
    // fixed order. Gives false when the program must quit (the database layer could not start).
    bool loadMainInterface();
    bool awakeFromNib();
    void applicationDidFinishLaunching();
    // Saves the frames, shuts the database layer down, closes the tunnels.
    void applicationShouldTerminate();
    // The Quit command: the frames are saved while the windows still stand as the operator left them,
    // then the program ends. Closing the last main window, Quit on the failure sheet and a hang-up end
    // the program this way too.
    void quitApplication();
    // The windows that give the operator a way into the program (each shows the menu bar): while one of
    // them is visible the program can be used and quit. The operator closing the last one quits the
    // program; the program hiding the last one (the console closing again after connecting) brings the
    // queue window back.
    QList<QWidget*> mainWindows() const;

    // The menu bar every top-level window shows.
    QMenuBar* makeMenuBar(QWidget* window);
    // Whether a menu action aimed at the application controller is enabled.
    bool validateUserInterfaceItem(const QAction* action) const;

    QAction* newProgramLogAction = nullptr;
    QAction* aboutAction = nullptr;
    QAction* quitAction = nullptr;
    QAction* queueAction = nullptr;
    QAction* consoleAction = nullptr;
    QAction* preferencesAction = nullptr;
    QAction* scriptAction = nullptr;
    QAction* mixerAction = nullptr;
    QAction* newRecorderAction = nullptr;
    QAction* feedAction = nullptr; // the IAX link window
    QAction* serverLogAction = nullptr;
    QAction* delayAction = nullptr;
    QAction* browserAction = nullptr;
    // The Edit actions: they go to the controller of the active window, whose validation enables them.
    QAction* copyAction = nullptr;
    QAction* cutAction = nullptr;
    QAction* pasteAction = nullptr;
    QAction* deleteAction = nullptr;
    QAction* getInfoAction = nullptr;
    // Deselects the rows of the active window (the queue window has its own, under the same key).
    QAction* clearAction = nullptr;
    // The File actions of the queue's saves, routed like the Edit actions; and the stash's Window entry.
    QAction* saveInLibraryAction = nullptr;
    QAction* saveAsFileAction = nullptr;
    QAction* saveWithFolderAction = nullptr;
    QAction* expandPlaylistAction = nullptr;
    QAction* stashAction = nullptr;
    // The controller of the active window that takes the Edit actions, or nullptr.
    ListController* editTarget() const;
    // The controller of the active window when that is a program-log window, or nullptr.
    ProgramLogController* programLogTarget() const;
    // Runs an Edit or File action (by its objectName) on the active window's controller (the queue
    // window's, the stash's, the browser's, the mixer's or a program log's), when that controller
    // allows it.
    void editAction(QAction* action);
    bool validateRouted(const QAction* action) const;
    static bool isBrowserAction(const QAction* action);

    // Installs the SIGHUP handler (a self-pipe read on the main thread: a hang-up quits cleanly) and
    // ignores SIGPIPE. Call once, before the event loop runs.
    static void installSignalHandlers();

    // Replaces the database layer's start (tests make it fail).
    void setDatabaseInitializer(std::function<bool()> f) { m_databaseInitialize = std::move(f); }

    static const QString kInitErrorMessage;
    static const QString kInitErrorInfo;

public slots:
    void counterEvent();
    void newProgramLog();
    void showAboutPanel();

signals:
    void hangUp();

private:
    void NSWindowWillCloseNotification(QWidget* window);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void saveFrames();
    // On every connection the mirror asks the server for its whole state at once.
    void observeConnections();
    void fillMirror();
    void watchMainWindow(QWidget* window);
    // After a main window was hidden: when none is left, the queue window comes back.
    void scheduleWindowsCheck();
    void checkWindowsLeft();

    std::unique_ptr<QxSession> m_session;
    std::unique_ptr<sshTunnelController> m_tunnels;
    std::unique_ptr<AuthController> m_auth;
    std::unique_ptr<AuthPanel> m_authPrompt;
    std::unique_ptr<QxConsoleController> m_console;
    std::unique_ptr<PreferencesController> m_prefs;
    std::unique_ptr<qxsSettingsController> m_settings;
    std::unique_ptr<ServerLogController> m_serverLog;
    std::unique_ptr<ServerImage> m_image;
    // Declared after the mirror: it observes it and its workers read it, so it goes first.
    std::unique_ptr<BrowserController> m_browser;
    std::unique_ptr<ListController> m_list;
    std::unique_ptr<ScriptController> m_script;
    std::unique_ptr<IAXController> m_feed;
    std::unique_ptr<EditListingController> m_editPanel;
    std::unique_ptr<MixerController> m_mixer;
    std::unique_ptr<DelayController> m_delay;
    std::unique_ptr<EffectsController> m_effects;
    std::unique_ptr<LibSavePLController> m_libSave;
    std::unique_ptr<ProgressController> m_progress;
    std::unique_ptr<StashController> m_stash;
    std::unique_ptr<QWidget> m_connectingPanel;
    // Program log windows closed, released once their close has finished.
    std::vector<std::unique_ptr<pLogFromNib>> m_closedLogs;
    QSocketNotifier* m_hangUpNotifier = nullptr;
    bool m_terminated = false;
    bool m_tearingDown = false;
    bool m_windowsCheckPending = false;
    bool m_databaseUp = false;
    std::function<bool()> m_databaseInitialize;
};
