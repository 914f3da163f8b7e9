/*
 * Keeps one pending answer callback between the question and the button press. askPassword stores
 * it and opens the dialog; both buttons, and accept and reject through them, end in finish, which
 * empties the field, hides the panel and calls the callback. withdrawPrompt drops the callback
 * uncalled. Tunnel alerts take a separate path, from the notification center to one message box
 * shared by the process.
 */
#include "client/app/AuthPanel.h"

#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "ui_AuthPanel.h"

#include <QMessageBox>

namespace {
// A guarded pointer: should the box be deleted elsewhere, it reads null and the next alert builds
// a new one.
QPointer<QMessageBox> g_alert;
}

AuthPanel::AuthPanel(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::AuthPanel>())
{
    ui->setupUi(this);
    setWindowModality(Qt::ApplicationModal);
    connect(ui->okButton, &QPushButton::clicked, this, &AuthPanel::okAction);
    connect(ui->cancelButton, &QPushButton::clicked, this, &AuthPanel::cancelAction);
}

AuthPanel::~AuthPanel()
{
    m_answer = nullptr;
}

void AuthPanel::askPassword(const QString& prompt, Answer answer)
{
    m_answer = std::move(answer);
    startModalSessionWithData({{QStringLiteral("Prompt"), prompt}});
}

void AuthPanel::withdrawPrompt()
{
    m_answer = nullptr;
    ui->password->clear();
    hide();
}

void AuthPanel::startModalSessionWithData(const QVariantMap& data)
{
    ui->prompt->setText(data.value(QStringLiteral("Prompt")).toString());
    ui->password->clear();
    show();
    raise();
    activateWindow();
    ui->password->setFocus();
}

QString AuthPanel::getPW() const
{
    return ui->password->text();
}

QString AuthPanel::promptText() const
{
    return ui->prompt->text();
}

void AuthPanel::okAction()
{
    finish(true);
}

void AuthPanel::cancelAction()
{
    finish(false);
}

void AuthPanel::finish(bool ok)
{
    const QString password = ok ? getPW() : QString();
    ui->password->clear();
    hide();
    setResult(ok ? QDialog::Accepted : QDialog::Rejected);
    // Emptied before the call, so that the callback runs once at most and may itself call
    // askPassword without its new answer being cleared here.
    Answer answer = std::move(m_answer);
    m_answer = nullptr;
    if (answer)
        answer(ok, password);
}

void AuthPanel::observeTunnelAlerts()
{
    qx::NotificationCenter::defaultCenter().addObserver(
        this, QStringLiteral("tunnelAlert"), {}, [this](const qx::Notification& n) {
            const QString text = n.value().toString();
            qx::performOnMainThread(this, [text] { tunnelAlert(text); });
        });
}

void AuthPanel::tunnelAlert(const QString& text)
{
    if (!g_alert) {
        g_alert = new QMessageBox(QMessageBox::Critical, QString(), QStringLiteral("SSH Tunnel Error!"),
                                  QMessageBox::Ok);
        g_alert->setAttribute(Qt::WA_DeleteOnClose, false);
        g_alert->setWindowModality(Qt::ApplicationModal);
    }
    g_alert->setInformativeText(text);
    g_alert->show();
    g_alert->raise();
}

QMessageBox* AuthPanel::currentTunnelAlert()
{
    return g_alert;
}
