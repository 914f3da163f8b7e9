#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

class QDialog;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// The progress window of a long save: a bar, the detail lines and Stop (Close once the work ended). It
// is application-modal while a session runs, but shown with show(): the main loop keeps running, so the
// window stays live while the work goes on elsewhere. Main thread only.
class ProgressController : public QObject {
    Q_OBJECT
public:
    explicit ProgressController(QObject* parent = nullptr);
    ~ProgressController() override;

    // Outlets.
    QDialog* window = nullptr; // owned
    QPlainTextEdit* details = nullptr;
    QPushButton* stopButton = nullptr;
    QProgressBar* progressBar = nullptr;

    // Shows the window for a new session, the button reading "Stop".
    void startModalSession();
    // Handles pending events; true while the session goes on, false once it was stopped (or none runs).
    bool serviceEvents();
    // Stop while a session runs; Close (hide) afterwards.
    void stopAction();
    // Ends the session: `close` hides the window, otherwise it stays open with the button "Close".
    void endSession(bool close);
    void setRange(unsigned n);
    void setProgress(unsigned v);
    void setMessage(const QString& title);
    void setDetail(const QString& text);
    void appendDetail(const QString& line);

    // The most detail lines the window keeps; the oldest go first.
    static constexpr int kMaxDetailLines = 5000;

    bool sessionRunning() const { return m_running; }
    // Set when Stop was pressed during the running session; shared with the work that checks it.
    std::shared_ptr<std::atomic_bool> stopFlag() const { return m_stop; }

signals:
    void detailAppended(const QString& line);
    void sessionEnded();

private:
    void scrollToEnd();
    bool m_running = false;
    std::shared_ptr<std::atomic_bool> m_stop = std::make_shared<std::atomic_bool>(false);
};
