#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>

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
    QLabel* PrefSessionStatus = nullptr;
    QAbstractButton* PrefServerConfig = nullptr;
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
    // The text with the values of password keys ("*_pw", "Password", "pw") masked.
    static QString maskSecrets(const QString& text);

    static const QColor kSentColor, kReceivedColor, kNoticeColor, kDatabaseColor;
    static constexpr int kMaxCharacters = 65536;
    static constexpr int kTrimCharacters = 2048;

public slots:
    void SendDataAction();
    void meterStateOnMainThread();

signals:
    // The operator chose Quit on the failure sheet.
    void quitRequested();

private:
    void DisplayNewDataInMainThread(const QString& text, const QColor& color);
    void notifyPacketObserver(const qx::Notification& n);

    bool wasVisible = false;
    bool metersOn = false;
    // The notice box as the main thread last saw it; read by the receive thread.
    std::atomic<bool> m_showNotices{false};
    QPointer<QMessageBox> m_sheet;
};
