/*
 * Shows the progress of long work in a modal window and passes the operator's wish to stop back to
 * it. startModalSession() makes a new stop flag and shows the window, stopAction() sets the flag,
 * and serviceEvents() reports it while keeping the window responsive. endSession() hides the
 * window or leaves it open, and then the same button only hides it.
 */
#include "client/queue/ProgressController.h"

#include "ui_ProgressWindow.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>

ProgressController::ProgressController(QObject* parent) : QObject(parent)
{
    window = new QDialog(nullptr);
    // This object only holds pointers to the widgets, which belong to the window, so they stay
    // valid after it goes out of scope.
    Ui::ProgressWindow ui;
    ui.setupUi(window);
    window->setWindowModality(Qt::ApplicationModal);
    details = ui.details;
    stopButton = ui.stopButton;
    progressBar = ui.progressBar;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSize(9);
    details->setFont(fixed);
    // The details only show what the work reports: no undo history, and a save of a long queue keeps
    // its last lines only, so that the window's memory stays bounded however many files are copied.
    details->document()->setUndoRedoEnabled(false);
    details->setMaximumBlockCount(kMaxDetailLines);
    connect(stopButton, &QPushButton::clicked, this, &ProgressController::stopAction);
    // Closing the window by its title bar is the same as the button.
    window->setWindowFlag(Qt::WindowCloseButtonHint, false);
}

ProgressController::~ProgressController()
{
    delete window;
}

void ProgressController::startModalSession()
{
    // A new flag rather than a reset one: work that still holds the flag of an earlier session
    // keeps seeing its stop.
    m_stop = std::make_shared<std::atomic_bool>(false);
    m_running = true;
    stopButton->setText(QStringLiteral("Stop"));
    window->show();
    window->raise();
}

bool ProgressController::serviceEvents()
{
    if (!m_running)
        return false;
    QCoreApplication::processEvents();
    // Both are checked again because the events just handled may have pressed Stop or ended the
    // session.
    return m_running && !m_stop->load();
}

void ProgressController::stopAction()
{
    if (m_running) {
        m_stop->store(true);
        return;
    }
    window->hide();
    stopButton->setText(QStringLiteral("Stop"));
}

void ProgressController::endSession(bool close)
{
    if (close) {
        window->hide();
        stopButton->setText(QStringLiteral("Stop"));
    } else {
        stopButton->setText(QStringLiteral("Close"));
    }
    // Cleared before the signal, so that slots already see no session running.
    m_running = false;
    emit sessionEnded();
}

void ProgressController::setRange(unsigned n)
{
    // The bar takes int: 3000000000 becomes INT_MAX instead of turning negative.
    progressBar->setRange(0, int(std::min<unsigned>(n, INT_MAX)));
}

void ProgressController::setProgress(unsigned v)
{
    progressBar->setValue(int(std::min<unsigned>(v, INT_MAX)));
}

void ProgressController::setMessage(const QString& title)
{
    window->setWindowTitle(title);
}

void ProgressController::setDetail(const QString& text)
{
    details->setPlainText(text);
    scrollToEnd();
}

void ProgressController::appendDetail(const QString& line)
{
    // textCursor() gives a copy, so appending does not disturb a selection in the details.
    QTextCursor c = details->textCursor();
    c.movePosition(QTextCursor::End);
    c.insertText(line + u'\n');
    scrollToEnd();
    emit detailAppended(line);
}

void ProgressController::scrollToEnd()
{
    details->verticalScrollBar()->setValue(details->verticalScrollBar()->maximum());
}
