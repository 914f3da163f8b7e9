/*
 * Puts questions to the operator through Qt's message box and save dialog, each call waiting for
 * the answer. alert() builds its box from a QueueAlert and returns the position of the pressed
 * button in that alert's list. The order of the buttons in the constants below therefore fixes
 * what a result means: for kReplace, 0 is Replace and 1 is Cancel.
 */
#include "client/queue/QueuePrompter.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace qx {

int QueuePrompter::alert(QWidget* parent, const QueueAlert& a)
{
    QMessageBox box(QMessageBox::Warning, QString(), a.message, QMessageBox::NoButton, parent);
    box.setInformativeText(a.informative);
    // With a parent only its window is blocked; without one there is no window to tie the box to,
    // so the whole program is.
    box.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    QList<QAbstractButton*> buttons;
    for (qsizetype i = 0; i < a.buttons.size(); ++i) {
        QPushButton* b = box.addButton(a.buttons.at(i), i == 0 ? QMessageBox::AcceptRole
                                                               : QMessageBox::RejectRole);
        if (i == 0)
            box.setDefaultButton(b);
        // The box may arrange its buttons differently on each platform, so their original order is
        // kept here.
        buttons.append(b);
    }
    box.exec();
    // indexOf() gives -1 when the clicked button is not in the list or there is none.
    return int(buttons.indexOf(box.clickedButton()));
}

QString QueuePrompter::saveFileName(QWidget* parent, const QString& title, const QString& filter)
{
    // Qt's dialog itself asks before an existing file is chosen, since no option here turns that
    // off.
    return QFileDialog::getSaveFileName(parent, title, QString(), filter);
}

QueuePrompter& QueuePrompter::standard()
{
    // Created on the first call and kept until the program ends; callers do not own it.
    static QueuePrompter prompter;
    return prompter;
}

namespace alerts {
// Replace comes first and is thus the default button, so the Enter key overwrites the list.
const QueueAlert kReplace{
    QStringLiteral("A list with the specified name already exists!"),
    QStringLiteral("Click Replace to over-write the existing list with the new list, or Cancel to leave the "
                   "old list as it is."),
    {QStringLiteral("Replace"), QStringLiteral("Cancel")}};
const QueueAlert kLibrarySaveError{
    QStringLiteral("Error saving the queue!"),
    QStringLiteral("There was a problem saving the que to library database.  For more information, check "
                   "the Console window for database errors (shown in yellow)."),
    {QStringLiteral("OK")}};
const QueueAlert kFileSaveError{
    QStringLiteral("Error saving the queue!"),
    QStringLiteral("There was a problem saving the que to the file you requested.  Make sure you have "
                   "permission to write in the requested file location."),
    {QStringLiteral("OK")}};
const QueueAlert kRemoveFolderError{
    QStringLiteral("Error removing the old media folder."),
    QStringLiteral("There was a problem removing the old media folder associated with the playlist file.  "
                   "Media files for this playlist have NOT been saved!"),
    {QStringLiteral("OK")}};
const QueueAlert kCreateFolderError{
    QStringLiteral("Error creating the media folder."),
    QStringLiteral("There was a problem creating a folder to contain the copies of media files associated "
                   "with the playlist file.  Media files for this playlist have NOT been saved!"),
    {QStringLiteral("OK")}};
} // namespace alerts

} // namespace qx
