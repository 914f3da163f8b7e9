#include "client/core/QxManagerConn.h"

#include "client/core/AuthController.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <chrono>
#include <thread>

namespace {

enum class Lookup { NotFound, Taken, Refused };

// One look-up of QxManager and, when found, the request.
Lookup lookUpAndSend(const QString& path, const QByteArray& request, int replyTimeoutMs)
{
    if (path.isEmpty())
        return Lookup::NotFound;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(2000))
        return Lookup::NotFound;
    // The payload carries the database password: only a QxManager of this user may have it.
    if (!qx::peerIsSameUser(socket.socketDescriptor())) {
        socket.abort();
        return Lookup::Refused;
    }
    socket.write(request);
    if (!socket.waitForBytesWritten(replyTimeoutMs))
        return Lookup::Refused;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(replyTimeoutMs))
            return Lookup::Refused;
        if (socket.bytesAvailable() > 64 * 1024)
            return Lookup::Refused;
    }
    const QJsonObject answer = QJsonDocument::fromJson(socket.readLine()).object();
    socket.disconnectFromServer();
    return answer.value(QStringLiteral("ok")).toBool() ? Lookup::Taken : Lookup::Refused;
}

} // namespace

QString QxManagerConn::defaultSocketPath()
{
    const QString folder = qx::userServiceFolder();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/QxManagerConnection");
}

QString QxManagerConn::defaultProgram()
{
    const QString sibling = QCoreApplication::applicationDirPath() + QStringLiteral("/QxManager");
    if (QFileInfo(sibling).isExecutable())
        return sibling;
    return QStandardPaths::findExecutable(QStringLiteral("QxManager"));
}

QxManagerConn::Outcome QxManagerConn::openItemInQxManagerHere(const QVariantMap& payload) const
{
    Outcome outcome;
    const QString path = m_options.socketPath.isEmpty() ? defaultSocketPath() : m_options.socketPath;
    QJsonObject message{{QStringLiteral("openItem"), QJsonObject::fromVariantMap(payload)}};
    QByteArray request = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';

    auto attempt = [&] {
        ++outcome.lookups;
        return lookUpAndSend(path, request, m_options.replyTimeoutMs);
    };
    Lookup found = attempt();
    if (found == Lookup::NotFound) {
        const QString program = m_options.program.isEmpty() ? defaultProgram() : m_options.program;
        outcome.launched = !program.isEmpty() && QProcess::startDetached(program, m_options.arguments);
        for (int i = 0; outcome.launched && i < m_options.lookups; ++i) {
            found = attempt();
            if (found != Lookup::NotFound)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_options.retryIntervalMs));
        }
    }
    request.fill('\0');
    outcome.taken = found == Lookup::Taken;
    return outcome;
}

std::shared_future<QxManagerConn::Outcome>
QxManagerConn::openItemInQxManager(const QVariantMap& payload) const
{
    std::packaged_task<Outcome()> task(
        [self = *this, payload] { return self.openItemInQxManagerHere(payload); });
    std::shared_future<Outcome> result = task.get_future().share();
    std::thread(std::move(task)).detach();
    return result;
}
