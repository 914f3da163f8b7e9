#pragma once

#include "client/core/QxManagerConn.h"
#include "client/core/QxPasteboard.h"
#include "client/queue/QueueTransfer.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QList>
#include <QMimeData>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <optional>

class LibSavePLController;
class ProgressController;
class QAction;
class QTableView;
class QWidget;
class QxSession;
class ServerImage;
class StashController;
namespace qx {
class QueuePrompter;
}

// The stash table's model: a thin adapter over the controller's data-source operations. Columns
// "Property", "Value" and "Comment" (the note, the one editable column). Drags and drops go through the
// controller; Qt never removes rows itself (a move inside the stash is the controller's work).
class StashModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit StashModel(StashController* controller, QObject* parent = nullptr);
    static const QStringList kColumns;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;
    bool removeRows(int row, int count, const QModelIndex& parent) override;
    void reload();

private:
    StashController* m_controller;
};

// The stash: the operator's scratch list beside the queue. Entries come in by paste and drop (from any
// window that writes item rows, or file paths), carry a note, and go out again by copy and drag. The
// stash talks to no server and stores nothing: its entries last until the program quits.
//
// Each entry has a 64-bit identity: a random part chosen once per process and a counter, so an identity
// never returns within a process and never matches an entry of another process. A drag writes the
// entry's identity as "Instance"; a drop whose "Instance" names an entry of this stash moves that entry.
class StashController : public QObject {
    Q_OBJECT
public:
    explicit StashController(QObject* parent = nullptr);
    ~StashController() override;

    // Outlets.
    ServerImage* image = nullptr;
    QxSession* session = nullptr;
    LibSavePLController* libSavePanel = nullptr;
    ProgressController* progController = nullptr; // not used by the stash
    qx::QueuePrompter* prompter = nullptr;        // none: the real alerts
    QWidget* window = nullptr;                    // owned
    QTableView* listView = nullptr;

    // Makes the window from its interface file.
    void loadInterface();
    // Colours, table set-up, frame and visibility from the preferences.
    void awakeFromNib();

    // Menu validation by action name ("getInfo", "copy", "cut", "paste", "delete", "clear", the save
    // actions; a trailing ":" allowed). A QAction is validated by its objectName.
    bool validateUserInterfaceItem(const QString& action) const;
    bool validateUserInterfaceItem(const QAction* action) const;

    // Actions.
    void clear();
    void getInfo();
    void copy();
    void paste();
    void cut();
    void deleteAction();
    void saveInLibrary();
    void save() {}
    void saveWithFolder() {}
    void saveAsFile() {}
    // The stash cannot be saved: these are the stubs the library save runs over.
    quint32 createNewPList(const QString&) { return 0; }
    void removePListEntries(quint32) {}
    bool saveLibPList(quint32) { return false; }

    // Data source.
    int numberOfRowsInTableView() const;
    QString objectValue(const QString& column, int row) const;
    QString toolTip(const QString& column, int row) const;
    void setObjectValue(const QVariant& value, const QString& column, int row);
    struct RowColors {
        QColor text;
        QColor back;
    };
    RowColors willDisplayCell(int row) const;

    // Transfer. The drag data of these rows, each marked with its entry's identity; the library
    // addresses are looked up only when a reader asks for them. No server settings go with it.
    QMimeData* dragData(QList<int> rows);
    // Inserts (or, for entries dragged from this stash, moves) a pasteboard's entries before `row`
    // (-1: at the end). False, with a console line, for a pasteboard whose lists differ in length:
    // nothing is inserted then.
    bool listItemsMoveOrAdd(const QMimeData* mime, int row);
    // A drop between rows (or on the table, row -1) is taken; a drop onto a row is not.
    bool validateDrop(int row, bool onRow) const;
    bool acceptDrop(const QMimeData* mime, int row, bool onRow);

    // Readers (tests).
    QList<QVariantMap> entries() const;
    QList<quint64> identities() const;
    StashModel* model() const { return m_model; }
    // Where Get Info finds the library manager.
    QxManagerConn::Options managerOptions;
    std::optional<QVariantMap> lastInfoPayload() const;
    bool waitForWorkers(int timeoutMs);
    void stopWorkers();

    // A fresh identity: the process's random part and the next count.
    static quint64 newIdentity();

private:
    struct Entry {
        quint64 identity = 0;
        QVariantMap data;
    };
    // The rows going out by copy or drag, and the maker of their library look-up (none when no row
    // needs one). None when no index is given.
    struct Outgoing {
        qx::PasteboardRows rows;
        std::function<qx::LibraryURLLookup()> makeLookup;
    };
    std::optional<Outgoing> outgoing(QList<int> rows, bool drag) const;
    void console(const QString& line) const;
    QList<int> selectedRows() const;
    qx::QueuePrompter& queuePrompter() const;

    QList<Entry> listData;
    mutable std::mutex ControllerLock;
    QColor unBack;
    QColor unText;
    StashModel* m_model = nullptr;
    mutable std::mutex m_infoLock;
    std::optional<QVariantMap> m_lastInfo;
    qx::WorkerSet m_workers;
};
