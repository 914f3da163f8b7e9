#include "client/settings/ServerLogController.h"

#include "client/console/TextAppender.h"
#include "client/core/CommandArgs.h"
#include "client/core/ServerImage.h"
#include "client/core/sshTunnel.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"

#include <QEvent>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

const QString ServerLogController::kNoSettings =
    QStringLiteral("Log file unavailable: couldn't get server settings.");
const QString ServerLogController::kNoFileLocation =
    QStringLiteral("Log file unavailable: couldn't get file location from server settings.");
const QString ServerLogController::kConnectFailed =
    QStringLiteral("Log file unavailable: failed to connect to server.");
const QString ServerLogController::kFormatProblem =
    QStringLiteral("Log file unavailable: problem formatting command string to send to server.");
const QString ServerLogController::kSendProblem =
    QStringLiteral("Log file unavailable: problem command string to server.");
const QString ServerLogController::kConnecting =
    QStringLiteral("Connecting to the server for its log file...");
const QString ServerLogController::kWaiting = QStringLiteral("Waiting for the server's log file...");

namespace {
const QString kPrompt = QStringLiteral("\nqxs>");
constexpr size_t kReadSize = 256;
} // namespace

// ServerLogStreamReader -----------------------------------------------------------------------------------

ServerLogStreamReader::Step ServerLogStreamReader::feed(const char* data, size_t size)
{
    Step step;
    if (size == 0)
        return step;
    // The text held back from the last read (at most the first four characters of a prompt) comes first.
    QString text = m_tail + m_decoder.decode(QByteArray(data, qsizetype(size)));
    m_tail.clear();
    if (!m_promptSeen) {
        const qsizetype at = text.indexOf(kPrompt);
        if (at < 0) {
            // Still the greeting: nothing shows; its end may hold the start of the prompt.
            m_tail = text.right(kPrompt.size() - 1);
            return step;
        }
        m_promptSeen = true;
        text = text.mid(at + kPrompt.size());
    }
    const qsizetype end = text.indexOf(kPrompt);
    if (end >= 0) {
        // The attached command ended: what came before the prompt is the log's last text.
        step.show = text.left(end);
        step.end = true;
        return step;
    }
    // The longest end of the text that could begin a prompt waits for the next read.
    for (qsizetype keep = std::min(text.size(), kPrompt.size() - 1); keep > 0; --keep) {
        if (kPrompt.startsWith(QStringView(text).right(keep))) {
            m_tail = text.right(keep);
            text.chop(keep);
            break;
        }
    }
    step.show = text;
    return step;
}

// The connection ------------------------------------------------------------------------------------------

// One log connection. Its descriptor belongs to its thread, which connects it, reads it, and closes it
// when the stream ends; the window only shuts the sending side, under the lock, while the descriptor is
// still open. A window that lets go of the connection while it is still being made marks it abandoned,
// and the thread closes it as soon as the attempt ends.
struct ServerLogController::Connection {
    std::mutex lock;
    int fd = -1;
    bool abandoned = false;
    void shutdownSending(int how)
    {
        std::lock_guard g(lock);
        if (fd >= 0)
            ::shutdown(fd, how);
        else
            abandoned = true;
    }
    void close()
    {
        std::lock_guard g(lock);
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

namespace {

// Connects a stream socket to one address within `timeoutMs`; -1 when it fails or takes longer.
int connectWithin(const addrinfo& a, int timeoutMs)
{
    const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
    if (fd < 0)
        return -1;
    bool connected = ::connect(fd, a.ai_addr, a.ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do
            ready = ::poll(&p, 1, timeoutMs);
        while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        connected = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected) {
        ::close(fd);
        return -1;
    }
    // The receive thread reads with blocking calls.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

int ServerLogController::connectTimeoutMs = 20000;

ServerLogController::ServerLogController(QObject* parent) : QObject(parent) {}

ServerLogController::~ServerLogController()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    if (m_connection) {
        // Nothing will show what still comes: both directions end, so the thread stops at once.
        m_connection->shutdownSending(SHUT_RDWR);
        m_connection.reset();
    }
    delete window;
}

void ServerLogController::loadInterface()
{
    if (window)
        return;
    window = new QWidget(nullptr, Qt::Window);
    window->setObjectName(QStringLiteral("ServerLog"));
    window->setWindowTitle(tr("Server Log"));
    window->resize(640, 420);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    ReceiveDataView = new QPlainTextEdit(window);
    ReceiveDataView->setObjectName(QStringLiteral("ReceiveDataView"));
    layout->addWidget(ReceiveDataView);
    awakeFromNib();
}

void ServerLogController::awakeFromNib()
{
    ReceiveDataView->setReadOnly(true);
    ReceiveDataView->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(9.0);
    ReceiveDataView->setFont(font);
    ReceiveDataView->setTabStopDistance(55.0);
    // The view only shows what arrives: with no history, the text its bound drops is given back.
    qx::keepNoHistory(ReceiveDataView->document());
    window->installEventFilter(this);
    qx::NotificationCenter::defaultCenter().addObserver(
        this, QStringLiteral("resetImage"), {}, [this](const qx::Notification&) {
            qx::performOnMainThread(this, [this] {
                if (isConnected())
                    stopSession();
            });
        });
}

bool ServerLogController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window) {
        if (event->type() == QEvent::WindowActivate) {
            if (!isConnected())
                startSession();
        } else if (event->type() == QEvent::Close) {
            disconnect();
            ReceiveDataView->clear();
            ReceiveDataView->setPlaceholderText({});
        }
    }
    return QObject::eventFilter(watched, event);
}

int ServerLogController::lineCount()
{
    const int n = qx::Preferences::intValue(QStringLiteral("serverLogCount"));
    if (n == 0)
        return 20;
    if (n <= 9)
        return 10;
    return n;
}

bool ServerLogController::isConnected() const
{
    return bool(m_connection);
}

void ServerLogController::disconnect()
{
    if (m_connection) {
        // The server answers the end of our side with its prompt, which ends the receive thread.
        m_connection->shutdownSending(SHUT_WR);
        m_connection.reset();
    }
}

void ServerLogController::showFailure(const QString& message)
{
    ReceiveDataView->setPlaceholderText({});
    ReceiveDataView->setPlainText(message);
}

void ServerLogController::startSession()
{
    if (isConnected())
        disconnect();
    const std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    if (!settings) {
        showFailure(kNoSettings);
        return;
    }
    const QVariant fileLog = settings->value(QStringLiteral("file_log"));
    if (!fileLog.isValid() || fileLog.isNull()) {
        showFailure(kNoFileLocation);
        return;
    }
    const QString path = fileLog.toString();
    // The path goes into a command line: one that would break the line is refused before anything
    // is connected.
    if (!qx::isSingleLine(path)) {
        showFailure(kFormatProblem);
        return;
    }
    m_path = path;
    // The view is never blank without a word: it says what it waits for until the log comes.
    ReceiveDataView->clear();
    ReceiveDataView->setPlaceholderText(kConnecting);
    if (!connectUsePrefs())
        showFailure(kConnectFailed);
}

void ServerLogController::connected(const std::shared_ptr<Connection>& connection, bool sent)
{
    // A connection the window let go of meanwhile (closed, re-opened) is no longer this window's.
    if (m_connection != connection)
        return;
    ReceiveDataView->clear();
    ReceiveDataView->setPlaceholderText(kWaiting);
    if (!sent)
        showFailure(kSendProblem);
    emit connectEnded(true);
}

void ServerLogController::connectFailed(const std::shared_ptr<Connection>& connection)
{
    if (m_connection != connection)
        return;
    m_connection.reset();
    showFailure(kConnectFailed);
    emit connectEnded(false);
}

void ServerLogController::stopSession()
{
    disconnect();
    ReceiveDataView->clear();
    ReceiveDataView->setPlaceholderText({});
    if (window)
        window->close();
}

bool ServerLogController::connectUsePrefs()
{
    using namespace qx;
    if (!Preferences::boolValue(QStringLiteral("serverRemote")))
        return connect(QStringLiteral("localhost"), 9550);
    const QString address = Preferences::stringValue(QStringLiteral("serverAddress"));
    const QString gateway = Preferences::stringValue(QStringLiteral("sshGateway"));
    const int serverPort = Preferences::intValue(QStringLiteral("serverPort"));
    const int tunnelPort = sshController ? sshController->validate() : -1;
    const quint16 port = tunnelPort >= 0 ? quint16(tunnelPort) : quint16(serverPort & 0xffff);
    const QString host = gateway.isEmpty() ? address : QStringLiteral("localhost");
    if (port == 0)
        return false;
    return connect(host, port);
}

bool ServerLogController::connect(const QString& host, quint16 port)
{
    if (host.isEmpty())
        return false;
    if (isConnected())
        disconnect();
    // The name look-up and the connection may take long (a slow name server, a host that drops packets):
    // they run on the connection's own thread, and the window hears the outcome on the main thread.
    auto c = std::make_shared<Connection>();
    m_connection = c;
    const QByteArray command =
        (QStringLiteral("attach tail -f -n ") + QString::number(lineCount()) + u' ' + m_path + u'\n')
            .toUtf8();
    std::thread(&ServerLogController::TCPRecvThread, c, host.toUtf8(), port, connectTimeoutMs, command,
                QPointer<ServerLogController>(this))
        .detach();
    return true;
}

int ServerLogController::openConnection(const QByteArray& host, quint16 port, int timeoutMs)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (::getaddrinfo(host.constData(), service.constData(), &hints, &found) != 0 || !found)
        return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next)
        fd = connectWithin(*a, timeoutMs);
    ::freeaddrinfo(found);
    if (fd < 0)
        return -1;
    timeval timeout{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
}

void ServerLogController::TCPRecvThread(std::shared_ptr<Connection> connection, QByteArray host, quint16 port,
                                        int timeoutMs, QByteArray command, QPointer<ServerLogController> self)
{
    int fd = openConnection(host, port, timeoutMs);
    bool abandoned;
    {
        std::lock_guard g(connection->lock);
        abandoned = connection->abandoned;
        if (!abandoned)
            connection->fd = fd;
    }
    if (abandoned && fd >= 0)
        ::close(fd);
    if (abandoned || fd < 0) {
        qx::performOnMainThread(self.data(), [self, connection] {
            if (self)
                self->connectFailed(connection);
        });
        return;
    }
    // The tail command goes out at once, without waiting for the greeting.
    ssize_t sent;
    {
        std::lock_guard g(connection->lock);
        sent = ::send(fd, command.constData(), size_t(command.size()), MSG_NOSIGNAL);
    }
    qx::performOnMainThread(self.data(), [self, connection, sent] {
        if (self)
            self->connected(connection, sent >= 1);
    });
    ServerLogStreamReader reader;
    char buffer[kReadSize];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        const ServerLogStreamReader::Step step = reader.feed(buffer, size_t(n));
        if (!step.show.isEmpty()) {
            const QString text = step.show;
            qx::performOnMainThread(self.data(), [self, text] {
                if (self)
                    self->DisplayNewDataInMainThread(text, Qt::black);
            });
        }
        if (step.end)
            break;
    }
    // The thread owns the descriptor: it is given back only here, so no other connection's number can be
    // shut down by mistake.
    connection->close();
    qx::performOnMainThread(self.data(), [self, connection] {
        if (self)
            self->streamFinished(connection);
    });
}

void ServerLogController::streamFinished(const std::shared_ptr<Connection>& connection)
{
    // Only the connection this thread belonged to stops: a newer one opened meanwhile runs on.
    if (m_connection == connection)
        stopSession();
    emit streamEnded();
}

void ServerLogController::DisplayNewDataInMainThread(const QString& text, const QColor& color)
{
    QTextCharFormat format;
    format.setForeground(color);
    qx::appendBounded(ReceiveDataView, ReceiveDataView->document(), text, format, kMaxCharacters,
                      kDropCharacters);
}
