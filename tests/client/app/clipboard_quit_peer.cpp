// The program as main() runs it, on the X display of the test that starts it: it connects to a fake
// qxserver whose settings name a library with a day of program log, opens a program-log window, copies
// the day's rows and quits. The application controller goes first, then the application, which hands
// the clipboard to the display's clipboard manager as it goes.
//
//   clipboard_quit_peer <folder>   the library and the preferences are made in <folder>
//
// Prints "copied <rows>" once the rows are on the clipboard; ends with 0 when all went as planned.
#include "client/app/MainApp.h"
#include "client/core/QxPasteboard.h"
#include "client/core/ServerImage.h"
#include "client/settings/ProgramLogController.h"
#include "platform/Preferences.h"
#include "tests/client/app/LogLibrary.h"

#include <QApplication>
#include <QClipboard>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QMimeData>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

bool waitFor(const std::function<bool()>& done, int timeoutMs)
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

int fail(const char* why)
{
    std::fprintf(stderr, "clipboard_quit_peer: %s\n", why);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return fail("usage: clipboard_quit_peer <folder>");
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QApplication app(argc, argv);
    qx::Preferences::setUpApplication();
    qx::Preferences::setLocation(folder + QStringLiteral("/preferences"));
    app.setQuitOnLastWindowClosed(false);

    QString error;
    const auto library = qxapptest::makeLogLibrary(folder, &error);
    if (!library)
        return fail(qPrintable(error));
    qxfake::FakeServer server(qxapptest::stateOn(*library));
    if (!server.listen())
        return fail("the fake qxserver does not listen");
    qxapptest::useServer(server.port(), qxapptest::Launch::AutoApply);

    MainApp mainApp;
    if (!mainApp.loadMainInterface())
        return fail("the main interface does not load");
    mainApp.applicationDidFinishLaunching();
    const bool connected = waitFor(
        [&] {
            const auto settings = mainApp.image->getServerSettings();
            return settings && settings->value(QStringLiteral("db_dir")) == folder;
        },
        60000);
    if (!connected)
        return fail("no server settings in the mirror");
    mainApp.newProgramLog();
    if (mainApp.pLogList.empty())
        return fail("no program log window");
    auto* log = mainApp.pLogList.back()->getObjectOfClass<ProgramLogController>();
    if (!log)
        return fail("no program log controller");
    log->theDate->setDate(qxapptest::logDay());
    log->okAction();
    const int rows = int(std::size(qxapptest::kLogRows));
    if (!waitFor([&] { return !log->loading() && log->model()->rowCount() == rows; }, 60000))
        return fail("the day's rows do not load");
    log->listView->selectAll();
    log->copy();
    // The rows are on the clipboard at once with their own addresses, then with the files the library
    // look-up found for them.
    if (!waitFor(
            [] {
                const QMimeData* m = QGuiApplication::clipboard()->mimeData();
                const std::optional<QStringList> files = m ? qx::readPasteboard(m).filenames : std::nullopt;
                return files && !files->isEmpty() &&
                       std::all_of(files->begin(), files->end(),
                                   [](const QString& f) { return f.startsWith(u'/'); });
            },
            60000))
        return fail("the copy does not reach the clipboard");
    std::printf("copied %d\n", rows);
    std::fflush(stdout);
    // Quit as the Quit command does; then the controller goes, then the application.
    mainApp.applicationShouldTerminate();
    return 0;
}
