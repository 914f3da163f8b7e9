// The program as main() runs it, connected to a fake qxserver with the demo state: every window, sheet
// and panel that the menus open is opened once (every action of the menu bar but Quit is triggered, so
// that a window added later is covered too), with the sheets and panels the windows open in turn: the
// server settings sheet on the preferences, the effects editor from it and its chain-file sheet, the
// colour panel, a recorder's set-up, the queue's item sheet and its save panels. Then, with `close`,
// the operator closes again whatever can be closed (the queue window stays, as the way in); with `open`
// everything stays open. The program quits by its Quit key (Ctrl+Q on the queue window) and ends as
// main() ends it: the application controller goes, then the application.
//
//   quit_peer <folder> close|open   the library and the preferences are made in <folder>
//
// Prints "opened: <title>" for each window shown and "quit" once the key was taken; ends with 0 when
// all went as planned, 2 with the reason on the error output otherwise.
#include "client/app/MainApp.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/queue/ListController.h"
#include "platform/Memory.h"
#include "platform/Preferences.h"
#include "tests/client/app/LogLibrary.h"
#include "tests/support/LeakSuppressions.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QSet>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <stdexcept>

namespace {

constexpr int kWait = 60000; // generous: the whole program runs under the sanitizers

bool waitFor(const std::function<bool()>& done, int timeoutMs = kWait)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void require(bool ok, const QString& what)
{
    if (!ok)
        throw Failed(what.toStdString());
}

// Runs an action that may hold the program in a dialog of its own until it is answered, and answers as
// the operator would: every dialog that comes up meanwhile is cancelled once it shows.
void answeringDialogs(const std::function<void()>& action)
{
    QSet<QWidget*> before;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            before.insert(w);
    QTimer closer;
    closer.setInterval(50);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && !before.contains(d)) {
                std::printf("answered: %s\n", qPrintable(d->windowTitle()));
                d->reject();
            }
    });
    closer.start();
    action();
}

QAbstractButton* buttonIn(QWidget* window, const QString& text)
{
    if (!window)
        return nullptr;
    for (auto* b : window->findChildren<QAbstractButton*>())
        if (b->text() == text && b->isVisible() && b->isEnabled())
            return b;
    return nullptr;
}

void click(QWidget* window, const QString& text)
{
    QAbstractButton* b = buttonIn(window, text);
    require(b != nullptr,
            QStringLiteral("no button \"%1\" in %2").arg(text, window ? window->windowTitle() : "?"));
    b->click();
}

QDialog* visibleDialog(const QString& title)
{
    for (QWidget* w : QApplication::allWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle() == title)
            return d;
    return nullptr;
}

void activate(QWidget* window)
{
    window->show();
    window->raise();
    window->activateWindow();
    require(waitFor([&] { return QApplication::activeWindow() == window; }, 10000),
            QStringLiteral("%1 does not become the active window").arg(window->windowTitle()));
}

void selectFirstRow(QTableView* table)
{
    require(table && table->model() && table->model()->rowCount() > 0,
            QStringLiteral("a table without rows"));
    table->selectionModel()->select(table->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Every action of the window's menu bar but Quit, each validated first as its menu does when it opens.
void triggerMenus(MainApp& app, QWidget* window)
{
    auto* bar = qobject_cast<QMenuBar*>(window->layout() ? window->layout()->menuBar() : nullptr);
    require(bar != nullptr, QStringLiteral("%1 shows no menu bar").arg(window->windowTitle()));
    int triggered = 0;
    for (QAction* top : bar->actions()) {
        QMenu* menu = top->menu();
        if (!menu || menu->objectName() == u"editMenu") // the Edit menu works on rows, not windows
            continue;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator() || a->menu() || a == app.quitAction)
                continue;
            emit menu->aboutToShow();
            if (!a->isEnabled())
                continue;
            std::printf("menu: %s\n", qPrintable(a->text()));
            answeringDialogs([a] { a->trigger(); });
            QCoreApplication::processEvents();
            ++triggered;
        }
    }
    require(triggered > 0, QStringLiteral("no menu action to trigger"));
}

void run(MainApp& app, bool closeAgain)
{
    // Connected, with the server's settings, players and a recorder in the mirror and the mixer.
    require(waitFor([&] {
                const auto settings = app.image->getServerSettings();
                return app.session->isConnected() && settings && settings->contains(QStringLiteral("db_dir"));
            }),
            QStringLiteral("no server settings in the mirror"));

    triggerMenus(app, app.list);
    for (QWidget* w : app.mainWindows())
        if (w != app.fxwindow.data())
            require(w->isVisible(), QStringLiteral("%1 did not open").arg(w->windowTitle()));
    require(!app.pLogList.empty(), QStringLiteral("no program log window"));
    require(app.aboutPanel && app.aboutPanel->isVisible(), QStringLiteral("no about panel"));

    // The preferences: a colour panel, and the server settings sheet with the effects editor of the
    // master output and that editor's chain-file sheet.
    activate(app.PrefWindow);
    click(app.PrefWindow, QStringLiteral("Text…"));
    QDialog* colours = nullptr;
    require(
        waitFor([&] { return (colours = visibleDialog(QStringLiteral("Select Color"))) != nullptr; }, 10000),
        QStringLiteral("no colour panel"));
    require(waitFor([&] { return buttonIn(app.PrefWindow, QStringLiteral("Server Settings…")) != nullptr; }),
            QStringLiteral("the server settings cannot be opened"));
    click(app.PrefWindow, QStringLiteral("Server Settings…"));
    QDialog* sheet = visibleDialog(QStringLiteral("Server Settings"));
    require(sheet != nullptr, QStringLiteral("no server settings sheet"));
    auto* tabs = sheet->findChild<QTabWidget*>();
    require(tabs != nullptr, QStringLiteral("the sheet has no tabs"));
    for (int i = 0; i < tabs->count(); ++i)
        tabs->setCurrentIndex(i);
    QTableView* outputs = nullptr;
    for (auto* t : tabs->currentWidget()->findChildren<QTableView*>())
        if (!outputs && t->model() && t->model()->rowCount() > 0)
            outputs = t;
    selectFirstRow(outputs);
    click(sheet, QStringLiteral("Effects…"));
    require(waitFor([&] { return app.fxwindow && app.fxwindow->isVisible(); }),
            QStringLiteral("no effects window"));
    activate(app.fxwindow);
    click(app.fxwindow, QStringLiteral("Load Chain..."));
    QDialog* chainFile = visibleDialog(QStringLiteral("Effects Chain File"));
    require(chainFile != nullptr, QStringLiteral("no chain-file sheet"));

    // A recorder's set-up in the mixer.
    require(waitFor([&] { return buttonIn(app.mixer, QStringLiteral("Set-up")) != nullptr; }),
            QStringLiteral("no recorder in the mixer"));
    click(app.mixer, QStringLiteral("Set-up"));

    // The queue's item sheet and its save panels, through the File and Edit menus' actions.
    activate(app.list);
    require(waitFor([&] { return app.listCont->listView->model()->rowCount() > 0; }),
            QStringLiteral("an empty queue"));
    selectFirstRow(app.listCont->listView);
    for (QAction* a :
         {app.getInfoAction, app.saveInLibraryAction, app.saveAsFileAction, app.saveWithFolderAction}) {
        require(app.validateRouted(a), QStringLiteral("%1 is not enabled on the queue").arg(a->text()));
        std::printf("menu: %s\n", qPrintable(a->text()));
        answeringDialogs([a] { a->trigger(); });
    }

    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            std::printf("opened: %s\n", qPrintable(w->windowTitle()));

    if (closeAgain) {
        // As the operator closes them: the sheets by their buttons, the rest by the close box; and the
        // Quit key comes before the closed windows' events have run.
        activate(app.list);
        click(chainFile, QStringLiteral("Cancel"));
        click(sheet, QStringLiteral("Close"));
        colours->close();
        click(app.mixer, QStringLiteral("Set-up"));
        app.aboutPanel->close();
        for (QWidget* w : app.mainWindows())
            if (w != app.list.data())
                w->close();
        require(!sheet->isVisible() && !app.PrefWindow->isVisible() && app.pLogList.empty(),
                QStringLiteral("the windows did not close"));
    }

    // Quit, as the key does on the queue window.
    if (QApplication::activeWindow() != app.list)
        activate(app.list);
    bool quit = false;
    QObject::connect(app.quitAction, &QAction::triggered, [&] { quit = true; });
    QTest::keyClick(app.list, Qt::Key_Q, Qt::ControlModifier);
    require(quit, QStringLiteral("Ctrl+Q did not quit"));
    std::printf("quit\n");
    std::fflush(stdout);
}

int fail(const QString& why)
{
    std::fprintf(stderr, "quit_peer: %s\n", qPrintable(why));
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (qstrcmp(argv[2], "close") != 0 && qstrcmp(argv[2], "open") != 0))
        return fail(QStringLiteral("usage: quit_peer <folder> close|open"));
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const bool closeAgain = qstrcmp(argv[2], "close") == 0;

    // As main() starts the program.
    qx::keepFreedMemoryForReuse();
    MainApp::installSignalHandlers();
    QApplication app(argc, argv);
    qx::Preferences::setUpApplication();
    qx::Preferences::setLocation(folder + QStringLiteral("/preferences"));
    app.setQuitOnLastWindowClosed(false);

    QString error;
    const auto library = qxapptest::makeLogLibrary(folder, &error);
    if (!library)
        return fail(error);
    qxfake::FakeServer server(qxapptest::stateOn(*library));
    if (!server.listen())
        return fail(QStringLiteral("the fake qxserver does not listen"));
    qxapptest::useServer(server.port(), qxapptest::Launch::AutoApply);

    MainApp mainApp;
    if (!mainApp.loadMainInterface())
        return fail(QStringLiteral("the main interface does not load"));
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &mainApp, &MainApp::applicationShouldTerminate);
    mainApp.applicationDidFinishLaunching();
    QString failure;
    QTimer::singleShot(0, &mainApp, [&] {
        try {
            run(mainApp, closeAgain);
        } catch (const Failed& f) {
            failure = QString::fromStdString(f.what());
            QCoreApplication::exit(2);
        }
    });
    const int rc = app.exec();
    if (!failure.isEmpty())
        return fail(failure);
    return rc;
}
