#pragma once

#include "client/core/database.h"

#include <QObject>
#include <QString>
#include <optional>

class QDialog;
class QLineEdit;
class QListWidget;
class QPushButton;
class QxSession;
class ServerImage;

// The name dialog of a library save: the library's playlists, narrowed to the names that contain the
// typed text, a name field and Save/Cancel. One instance is made with the main interface and reused by
// the queue window and the stash; each run starts afresh.
class LibSavePLController : public QObject {
    Q_OBJECT
public:
    // The modal responses of a run.
    static constexpr int kSaved = -1000;
    static constexpr int kCancelled = -1001;

    explicit LibSavePLController(QObject* parent = nullptr);
    ~LibSavePLController() override;

    // Outlets.
    ServerImage* image = nullptr;
    QxSession* session = nullptr;
    QDialog* window = nullptr; // owned
    QListWidget* plList = nullptr;
    QLineEdit* saveName = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* cancelButton = nullptr;

    // Save disabled, field emptied, names read, then the dialog runs modally: kSaved or kCancelled.
    int startModalSession();
    void saveAction();
    void cancelAction();
    // A click on a listed name copies it into the field.
    void listSingleClick();
    // The field was edited: Save follows whether it holds text; the names are read again.
    void controlTextDidChange();
    QString getSaveName() const;
    // The toc ID of the library playlist named exactly as the field (by the database's "="); 0 when none.
    quint32 getDupe();
    // Reads the names that contain the field's text; without server settings the old list stays.
    void refreshListNames();

    int numberOfRowsInTableView() const;
    QString objectValue(int row) const;

private:
    std::optional<QxRows> dbresult;
};
