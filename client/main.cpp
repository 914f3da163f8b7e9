#include "QxConsoleController.h"
#include "QxSession.h"
#include "platform/Preferences.h"
#include "sshTunnel.h"

#include <QApplication>
#include <QWidget>
#include <csignal>

int main(int argc, char** argv)
{
    // Writes to a vanished server must come back as errors, never end the program.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    qx::Preferences::setUpApplication();

    sshTunnelController tunnels;
    QxSession session;
    session.setTunnelController(&tunnels);
    QxConsoleController console;
    console.session = &session;
    console.loadInterface();
    console.awakeFromNib();
    QObject::connect(&console, &QxConsoleController::quitRequested, &app, &QApplication::quit);

    console.startSession();
    return app.exec();
}
