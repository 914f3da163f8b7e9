#pragma once

#include "client/core/AuthController.h"

#include <QDialog>
#include <QPointer>
#include <QVariantMap>
#include <memory>

class QMessageBox;

namespace Ui {
class AuthPanel;
}

// The SSH password panel: the operator's side of the password service (AuthController). It shows ssh's
// prompt with an empty password field, application-modal but without blocking the caller; OK hands the
// typed text to the service, Cancel or closing the panel answers that there is none.
//
// It also shows the tunnels' alerts ("SSH Tunnel Error!") once observeTunnelAlerts() was called.
class AuthPanel : public QDialog, public AuthPrompter {
    Q_OBJECT
public:
    explicit AuthPanel(QWidget* parent = nullptr);
    ~AuthPanel() override;

    void askPassword(const QString& prompt, Answer answer) override;
    void withdrawPrompt() override;

    // Shows {"Prompt": text} and an empty password field, and opens the panel.
    void startModalSessionWithData(const QVariantMap& data);
    QString getPW() const;
    QString promptText() const;

    // Shows "tunnelAlert" notifications (from any thread) as alerts on the main thread.
    void observeTunnelAlerts();
    // The modal alert "SSH Tunnel Error!" with `text` as its informative text; one alert, reused.
    static void tunnelAlert(const QString& text);
    static QMessageBox* currentTunnelAlert();

public slots:
    void okAction();
    void cancelAction();
    void accept() override { okAction(); }
    void reject() override { cancelAction(); }

private:
    void finish(bool ok);

    std::unique_ptr<Ui::AuthPanel> ui;
    Answer m_answer;
};
