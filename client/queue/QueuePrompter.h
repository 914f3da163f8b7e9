#pragma once

// The questions the queue's save actions put to the operator: warning alerts and the save panel. The
// windows ask through this interface, so tests answer in place of the operator.

#include <QString>
#include <QStringList>

class QWidget;

namespace qx {

struct QueueAlert {
    QString message;
    QString informative;
    QStringList buttons; // the first is the default
};

class QueuePrompter {
public:
    virtual ~QueuePrompter() = default;
    // Shows a modal warning alert; gives the index of the button pressed (-1 when it was closed).
    virtual int alert(QWidget* parent, const QueueAlert& alert);
    // Runs a save panel; gives the chosen path, "" when the operator cancelled.
    virtual QString saveFileName(QWidget* parent, const QString& title, const QString& filter);

    // The prompter that shows real alerts and panels.
    static QueuePrompter& standard();
};

// The alerts of the save actions.
namespace alerts {
extern const QueueAlert kReplace;       // "A list with the specified name already exists!"
extern const QueueAlert kLibrarySaveError;
extern const QueueAlert kFileSaveError;
extern const QueueAlert kRemoveFolderError;
extern const QueueAlert kCreateFolderError;
} // namespace alerts

} // namespace qx
