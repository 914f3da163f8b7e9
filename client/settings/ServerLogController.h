#pragma once

#include "client/core/QxSession.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

class QPlainTextEdit;
class QWidget;
class ServerImage;
class sshTunnelController;

// Reads the server-log stream: hides the connection's greeting up to its prompt, hands on the log text
// read by read, and ends at the next prompt (the attached command ended), showing exactly the text between
// the two prompts however the reads fall. A prompt split across reads is still found: an end of a read
// that could begin a prompt (at most four characters) waits for the next read.
class ServerLogStreamReader {
public:
    struct Step {
        QString show;     // text to show (empty: nothing)
        bool end = false; // the stream is over; nothing more is to be read
    };
    Step feed(const char* data, size_t size);
    bool promptSeen() const { return m_promptSeen; }

private:
    StreamTextDecoder m_decoder;
    QString m_tail;
    bool m_promptSeen = false;
};

// The server-log window: follows qxserver's log file live on a TCP connection of its own (not the
// session's), through the SSH tunnel's port when a gateway is set. The connection starts when the window
// becomes active and none runs, and ends when the window closes, when the stream ends, or when the mirror
// is reset for a new connection.
class ServerLogController : public QObject {
    Q_OBJECT
public:
    explicit ServerLogController(QObject* parent = nullptr);
    ~ServerLogController() override;

    // Outlets.
    sshTunnelController* sshController = nullptr;
    QPlainTextEdit* ReceiveDataView = nullptr;
    ServerImage* image = nullptr;
    QWidget* window = nullptr;

    void loadInterface();
    void awakeFromNib();

    void startSession();
    void stopSession();
    bool connectUsePrefs();
    // Starts connecting to host:port on a thread of its own and answers whether the attempt started; that
    // thread sends the tail command as soon as it is connected, and a failure shows its message
    // (connectEnded).
    bool connect(const QString& host, quint16 port);
    bool isConnected() const;
    void disconnect();

    // The number of lines the tail starts with, from the preference "serverLogCount".
    static int lineCount();
    // The most characters the view keeps before dropping its oldest lines.
    static constexpr int kMaxCharacters = 65536;
    static constexpr int kDropCharacters = 2048;

    // Appends a chunk (main thread).
    void DisplayNewDataInMainThread(const QString& text, const QColor& color);

    // How long a connection attempt may take before it counts as failed.
    static int connectTimeoutMs;

    static const QString kNoSettings;
    static const QString kNoFileLocation;
    static const QString kConnectFailed;
    static const QString kFormatProblem;
    static const QString kSendProblem;
    // What the empty view says while the connection is being made, and once made until the log's text
    // comes (the server's greeting is never shown).
    static const QString kConnecting;
    static const QString kWaiting;

signals:
    // A receive thread ended (tests wait for it).
    void streamEnded();
    // A connection attempt ended, made or failed (tests wait for it).
    void connectEnded(bool made);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Connection;
    static void TCPRecvThread(std::shared_ptr<Connection> connection, QByteArray host, quint16 port,
                              int timeoutMs, QByteArray command, QPointer<ServerLogController> self);
    static int openConnection(const QByteArray& host, quint16 port, int timeoutMs);
    void connected(const std::shared_ptr<Connection>& connection, bool sent);
    void connectFailed(const std::shared_ptr<Connection>& connection);
    void showFailure(const QString& message);
    void streamFinished(const std::shared_ptr<Connection>& connection);

    std::shared_ptr<Connection>
        m_connection; // the live connection (or the one being made), none when there is none
    QString m_path;   // the log file the next tail command follows
};
