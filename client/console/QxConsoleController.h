#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <mutex>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
#include <QMessageBox>
class QTextEdit;
class QWidget;
class QxSession;
namespace qx {
struct Notification;
}

// The console: every command sent, every text received, notice packets on request and library-database
// errors, in colour, with a field for typing server commands. Also owns the connection status: starts
// session attempts, subscribes to notices on success, and offers Retry, Preferences or Quit on failure.
class QxConsoleController : public QObject {
    Q_OBJECT
public:
    explicit QxConsoleController(QObject* parent = nullptr);
    ~QxConsoleController() override;

    // Outlets. The console window and its controls are made by `loadInterface`; the preferences
    // window's status line, settings button and window are wired by the application when it has them.
    QCheckBox* NoticeCheck = nullptr;
    QTextEdit* ReceiveDataView = nullptr;
    QLineEdit* SendDataField = nullptr;
    QPointer<QLabel> PrefSessionStatus;
    QPointer<QAbstractButton> PrefServerConfig;
    QPointer<QWidget> PrefWindow;
    QWidget* ConsoleWindow = nullptr;
    QxSession* session = nullptr;
    QWidget* window = nullptr;

    // Makes the console window from its interface file and wires the outlets above.
    void loadInterface();
    void awakeFromNib();

    void startSession();
    void statusCallbackOnMain();
    void ConnectionAlertEnd(int returnCode);
    void setMetersState(bool on);
    bool metersState() const { return metersOn; }
    // Callable from any thread: the text is appended on the main thread.
    void DisplayNewData(const QString& text, const QColor& color);
    void UpdateConsoleName();

    // The failure sheet, while it is up (tests press its buttons).
    QMessageBox* failureSheet() const { return m_sheet; }

    // The line a notice packet prints (empty for types that print nothing), read within the packet only.
    static QString noticeLine(const QByteArray& packet);
    // The text with the values of password keys ("*_pw", "Password", "pw") masked to the end of their line.
    static QString maskSecrets(const QString& text);

    static const QColor kSentColor, kReceivedColor, kNoticeColor, kDatabaseColor;
    static constexpr int kMaxCharacters = 65536;
    static constexpr int kTrimCharacters = 2048;
    // An unfinished line longer than this is shown before its end arrives.
    static constexpr int kMaxHeldLine = 16384;

public slots:
    void SendDataAction();
    void meterStateOnMainThread();

signals:
    // The operator chose Quit on the failure sheet.
    void quitRequested();

private:
    // The session's traffic in one direction, as it arrives in pieces (the receive thread reads at most
    // 256 bytes at a time). Only whole lines are masked and shown: the unfinished last line is held back
    // until its end arrives, so that a password cut by a read boundary is still recognised.
    struct LineStream {
        std::mutex lock;
        QString held;          // the unfinished last line, not shown yet
        bool hideRest = false; // a line shown early ended in a masked password: its rest is not shown
    };
    void streamText(LineStream& stream, const QString& text, const QColor& color);
    // Shows what is held back before its line has ended: all of it when the stream ended, else all but
    // a trailing word that could still become a password key.
    QString cutHeldLine(LineStream& stream, bool all);
    // Shows what the stream holds back; `restart` when a new session begins.
    void flushStream(LineStream& stream, const QColor& color, bool restart = false);
    // Appends text that is already masked.
    void appendShown(const QString& text, const QColor& color);
    void DisplayNewDataInMainThread(const QString& text, const QColor& color);
    void notifyPacketObserver(const qx::Notification& n);

    bool wasVisible = false;
    bool metersOn = false;
    // The notice box as the main thread last saw it; read by the receive thread.
    std::atomic<bool> m_showNotices{false};
    QPointer<QMessageBox> m_sheet;
    LineStream m_received;
    LineStream m_sent;
};
