// A stand-in for QxManager in the library-manager link tests: listens on a local socket (after an
// optional delay), records each request in a file and answers {"ok": true}.
//
//   fake_qxmanager --socket PATH --record FILE [--delay-ms N] [--lifetime-ms N]
//   fake_qxmanager --exit N      a manager that cannot start: ends at once with status N
//
// It writes "started" to the record when it starts, "listening" once it listens and "request <json>" per
// request, and ends after the first request or when its lifetime is over.
#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace {

void record(const QString& file, const QByteArray& line)
{
    QFile f(file);
    if (f.open(QIODevice::WriteOnly | QIODevice::Append))
        f.write(line + '\n');
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString socketPath, recordFile;
    int delayMs = 0, lifetimeMs = 20000;
    int exitAtOnce = -1;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--socket")
            socketPath = args[i + 1];
        else if (args[i] == "--record")
            recordFile = args[i + 1];
        else if (args[i] == "--delay-ms")
            delayMs = args[i + 1].toInt();
        else if (args[i] == "--lifetime-ms")
            lifetimeMs = args[i + 1].toInt();
        else if (args[i] == "--exit")
            exitAtOnce = args[i + 1].toInt();
    }
    if (exitAtOnce >= 0)
        return exitAtOnce;
    if (socketPath.isEmpty() || recordFile.isEmpty())
        return 2;
    record(recordFile, "started");

    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, &recordFile] {
                if (!socket->canReadLine())
                    return;
                record(recordFile, "request " + socket->readLine().trimmed());
                socket->write("{\"ok\":true}\n");
                socket->flush();
                socket->waitForBytesWritten(2000);
                QCoreApplication::quit();
            });
        }
    });
    QTimer::singleShot(delayMs, [&] {
        QLocalServer::removeServer(socketPath);
        if (server.listen(socketPath))
            record(recordFile, "listening");
    });
    QTimer::singleShot(lifetimeMs, &app, &QCoreApplication::quit);
    return app.exec();
}
