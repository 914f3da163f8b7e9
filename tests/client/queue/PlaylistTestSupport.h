#pragma once

// What the save tests share: a prompter that answers in place of the operator, and a way to work the
// name dialog while it runs modally.
#include "client/queue/LibSavePLController.h"
#include "client/queue/QueuePrompter.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <deque>
#include <functional>
#include <vector>

namespace qxplaylisttest {

struct ScriptedPrompter : qx::QueuePrompter {
    std::vector<qx::QueueAlert> alerts;
    std::deque<int> answers; // button indexes, in order; 0 (the first button) once they run out
    QString path;            // what the save panel gives
    std::vector<std::pair<QString, QString>> panels; // title and filter of each save panel

    int alert(QWidget*, const qx::QueueAlert& a) override
    {
        alerts.push_back(a);
        if (answers.empty())
            return 0;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    QString saveFileName(QWidget*, const QString& title, const QString& filter) override
    {
        panels.emplace_back(title, filter);
        return path;
    }
    std::vector<QString> messages() const
    {
        std::vector<QString> out;
        for (const auto& a : alerts)
            out.push_back(a.message);
        return out;
    }
};

// Runs `act` on the dialog once it shows modally; `act` ends it (Save or Cancel).
inline void whenDialogShows(LibSavePLController& panel, std::function<void(LibSavePLController&)> act)
{
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, &panel, act] {
        if (!panel.window->isVisible() || QApplication::activeModalWidget() != panel.window)
            return;
        poll->stop();
        poll->deleteLater();
        act(panel);
    });
    poll->start();
}

// Types the name and presses Save.
inline std::function<void(LibSavePLController&)> saveAs(const QString& name)
{
    return [name](LibSavePLController& p) {
        p.saveName->setText(name);
        p.saveButton->click();
    };
}

inline void cancelDialog(LibSavePLController& p)
{
    p.saveName->setText(QStringLiteral("Anything"));
    p.cancelButton->click();
}

} // namespace qxplaylisttest
