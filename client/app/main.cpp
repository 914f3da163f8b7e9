#include "client/app/MainApp.h"
#include "platform/Memory.h"
#include "platform/Preferences.h"

#include <QApplication>

int main(int argc, char** argv)
{
    qx::keepFreedMemoryForReuse();
    MainApp::installSignalHandlers();
    QApplication app(argc, argv);
    qx::Preferences::setUpApplication();
    QApplication::setApplicationVersion(QStringLiteral("0.1"));
    // MainApp decides what closing the last window does (the Quit command, or the queue comes back).
    app.setQuitOnLastWindowClosed(false);

    MainApp mainApp;
    if (!mainApp.loadMainInterface())
        return 1;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &mainApp, &MainApp::applicationShouldTerminate);
    mainApp.applicationDidFinishLaunching();
    return app.exec();
}
