/*
 * Asks for a playlist name in a modal dialog and shows the library's matching names while the
 * operator types. Each edit of the field runs a new database query, whose rows land in dbresult
 * and are copied from there into the list. The image and session pointers are set from outside,
 * and without an image no query runs. After a run the field keeps its text, so getSaveName and
 * getDupe can still be called.
 */
#include "client/queue/LibSavePLController.h"

#include "client/core/NumberText.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "ui_LibSavePanel.h"

#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

LibSavePLController::LibSavePLController(QObject* parent) : QObject(parent)
{
    window = new QDialog(nullptr);
    Ui::LibSavePanel ui;
    ui.setupUi(window);
    window->setWindowModality(Qt::ApplicationModal);
    plList = ui.plList;
    saveName = ui.saveName;
    saveButton = ui.saveButton;
    cancelButton = ui.cancelButton;
    connect(saveButton, &QPushButton::clicked, this, &LibSavePLController::saveAction);
    connect(cancelButton, &QPushButton::clicked, this, &LibSavePLController::cancelAction);
    connect(plList, &QListWidget::itemClicked, this, &LibSavePLController::listSingleClick);
    connect(saveName, &QLineEdit::textChanged, this, &LibSavePLController::controlTextDidChange);
}

LibSavePLController::~LibSavePLController()
{
    delete window;
}

int LibSavePLController::startModalSession()
{
    // Set by hand because the field is cleared below with its signals blocked, so
    // controlTextDidChange does not run.
    saveButton->setEnabled(false);
    {
        // Without the block, clearing a field that held text would already query the names, and
        // refreshListNames below would do it a second time.
        const QSignalBlocker block(saveName);
        saveName->clear();
    }
    refreshListNames();
    saveName->setFocus();
    return window->exec() == QDialog::Accepted ? kSaved : kCancelled;
}

void LibSavePLController::saveAction()
{
    window->accept();
}

void LibSavePLController::cancelAction()
{
    window->reject();
}

void LibSavePLController::listSingleClick()
{
    const int row = plList->currentRow();
    if (row < 0 || row >= numberOfRowsInTableView())
        return;
    {
        // Blocked so that picking a name does not narrow the list to that name under the
        // operator's click. Save must then be updated by hand.
        const QSignalBlocker block(saveName);
        saveName->setText(objectValue(row));
    }
    saveButton->setEnabled(!saveName->text().isEmpty());
}

void LibSavePLController::controlTextDidChange()
{
    saveButton->setEnabled(!saveName->text().isEmpty());
    refreshListNames();
}

QString LibSavePLController::getSaveName() const
{
    return saveName->text();
}

namespace {

// Makes a library object for this one statement from the mirror's current server settings. The
// result is empty when there is no mirror or it has no settings; a missing session only means a
// null tunnel controller.
std::optional<QxRows> query(ServerImage* image, QxSession* session, const QxSql& statement)
{
    if (!image)
        return std::nullopt;
    const std::optional<QVariantMap> settings = image->getServerSettings();
    if (!settings)
        return std::nullopt;
    QxLibrary lib(*settings, session ? session->tunnelController() : nullptr);
    return lib.getQueryResults(statement);
}

} // namespace

quint32 LibSavePLController::getDupe()
{
    const std::optional<QxRows> rows =
        query(image, session,
              QxSql(QStringLiteral("SELECT ID FROM [prefix]toc WHERE Type = 'playlist' AND Name = "))
                  .value(saveName->text()));
    // 0 also stands for a query that could not run, so it does not prove that the name is free.
    // When several rows match, the first one counts.
    if (!rows || rows->isEmpty())
        return 0;
    return quint32(qx::intValueOf(rows->constFirst().value(QStringLiteral("ID"))));
}

void LibSavePLController::refreshListNames()
{
    // Tested here as well as in query() to tell two cases apart: without settings dbresult is
    // kept, while a query that ran replaces it even with an empty result. An empty field gives the
    // pattern "%%", which matches every name.
    if (image && image->getServerSettings()) {
        // "%" and "_" typed by the operator keep their meaning as wildcards.
        std::optional<QxRows> rows =
            query(image, session,
                  QxSql(QStringLiteral("SELECT Name FROM [prefix]toc WHERE Type = 'playlist' AND Name LIKE "))
                      .value(u'%' + saveName->text() + u'%')
                      .sql(QStringLiteral(" ORDER BY Name")));
        dbresult = std::move(rows);
    }
    const QSignalBlocker block(plList);
    plList->clear();
    // The list is rebuilt from dbresult in the same order, because listSingleClick uses the list's
    // row as an index into dbresult.
    const int n = numberOfRowsInTableView();
    for (int i = 0; i < n; ++i)
        plList->addItem(objectValue(i));
}

int LibSavePLController::numberOfRowsInTableView() const
{
    return dbresult ? int(dbresult->size()) : 0;
}

QString LibSavePLController::objectValue(int row) const
{
    if (!dbresult || row < 0 || row >= dbresult->size())
        return QString();
    return dbresult->at(row).value(QStringLiteral("Name")).toString();
}
