#pragma once

#include "client/core/QxManagerConn.h"
#include "client/core/QxPasteboard.h"
#include "client/core/database.h"
#include "client/core/qxItem.h"
#include "client/queue/QueueTransfer.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

class QAbstractButton;
class QAction;
class QButtonGroup;
class QIcon;
class QLabel;
class QMenu;
class QMimeData;
class EditListingController;
class LibSavePLController;
class ProgressController;
class QxSql;
class sshTunnelController;
namespace qx {
class QueuePrompter;
}
class QTableView;
class QWidget;
class QueueModel;
class QxSession;
class ServerImage;
class ServerImageLock;
namespace qx {
struct Notification;
}

// The queue window: the last played items (history rows) above every item of the server's play queue,
// the automation and run/halt switches with lamps that follow the server, the segue and stop-marker
// buttons, the automation message and the two countdowns (time to the next segue, total of the queue).
//
// The window keeps no copy of the queue: every cell is built when the table asks for it, from the mirror
// (read under its lock) and from the window's own history rows. The table's model (QueueModel) is a thin
// adapter over the data-source operations below and is reset by myReloadData().
//
// Locks: the window lock (ControllerLock) guards the history rows, the shown properties, the history
// count, the eight colours and the selection set; where both are held it is taken before the mirror lock.
// Everything runs on the main thread.
class ListController : public QObject {
    Q_OBJECT
public:
    explicit ListController(QObject* parent = nullptr);
    ~ListController() override;

    // Outlets ---------------------------------------------------------------------------------------------
    QxSession* session = nullptr;
    ServerImage* image = nullptr;
    // Made by loadInterface() from ListWindow.ui; the window owns its controls.
    QWidget* window = nullptr;
    QTableView* listView = nullptr;
    QButtonGroup* autoControl = nullptr; // segments 0 on, 1 live, 2 off (button ids)
    QButtonGroup* listControl = nullptr; // segments 0 run, 1 halt
    QAbstractButton* segButton = nullptr;
    QAbstractButton* addBreakButton = nullptr;
    QLabel* autoMSG = nullptr;
    QLabel* listTime = nullptr;
    QLabel* curTime = nullptr;

    // Makes the window and its controls from the interface file and wires the outlets above.
    void loadInterface();
    // Reads the preferences, observes the mirror and the tick, sets the lamps and shows the window.
    void awakeFromNib();

    // Table data source and delegate --------------------------------------------------------------------
    // Column identifiers; any other identifier is filled like "Value".
    static const QString kStatus, kPlayer, kProperty, kValue;
    // History rows + queue items, as the mirror has them now.
    int numberOfRowsInTableView() const;
    // The cell text; empty when the row has nothing for that column.
    QString objectValue(const QString& column, int row) const;
    // The tool tip of a cell ("Value" only; empty elsewhere).
    QString toolTip(const QString& column, int row) const;
    // Text and background colour of a row, odd rows shaded.
    struct RowColors {
        QColor text;
        QColor back;
    };
    RowColors willDisplayCell(int row) const;

    // Display settings (the preferences window calls these) -------------------------------------------------
    // Handler of "setShowProp" {Value: the keys to show}: a notification without Value is ignored.
    void setShowProperties(const qx::Notification& n);
    void setHistoryTextColor(const QColor& c);
    void setHistoryBackColor(const QColor& c);
    void setPlayingTextColor(const QColor& c);
    void setPlayingBackColor(const QColor& c);
    void setStandbyTextColor(const QColor& c);
    void setStandbyBackColor(const QColor& c);
    void setUnloadedTextColor(const QColor& c);
    void setUnloadedBackColor(const QColor& c);
    // Keeps that many history rows from now on (0 keeps none), then rebuilds them.
    void setHistoryCount(quint32 count);

    // History rows, reload and countdown -----------------------------------------------------------------
    // Rebuilds the history rows from the mirror (dropping those still among the first eight queue items,
    // trimming to the history count) and reloads at once.
    void refreshHistory();
    // The mirror was emptied: history rebuilt, table reloaded in a later turn of the main loop.
    void clearAll();
    // Schedules myReloadData() for a later turn of the main loop (several requests make one reload).
    void refreshListDataSource();
    // Reloads the table and selects again the rows whose log-row IDs were selected.
    void myReloadData();
    // Records the selected rows' log-row IDs (the only record of the selection that survives a reload).
    void tableViewSelectionDidChange();
    // The 0.5 s tick: time to the segue point and queue total. Never waits for the mirror lock.
    void counterEvent();

    // Automation and list controls
    // ---------------------------------------------------------------------------
    void autoAction(int segment);
    void listAction(int segment);
    void nextAction();
    void addBreakAction();
    void autoOnUpdate();
    void autoLiveUpdate();
    void autoOffUpdate();
    void listRunUpdate();
    void listHaltUpdate();
    void autoMSGUpdate(const qx::Notification& n);
    // Deselects every row.
    void clear();
    // Handler of "selectUID" {Value: UID}: selects that queue item's row alone.
    void selectRowByUID(const qx::Notification& n);

    // Edit actions and transfer --------------------------------------------------------------------------
    // The selected rows onto the clipboard: the rows are copied and put on the clipboard now; their
    // addresses are looked up (one library and one resolver for the whole copy) on a worker, and a paste
    // of this program meanwhile waits for them.
    void copy();
    // copy(), then removes the copied queue rows as deleteAction() would (the ones copied, no others).
    void cut();
    // Inserts the clipboard's rows before the last selected row (the one selected last), or at the end
    // when nothing is selected; nothing when that row is a history row. A worker sends the commands.
    void paste();
    // Asks the server to remove the selected queue items, but not the playing one (no waiting).
    void deleteAction();
    // Opens the selected library items in the library manager (on a worker).
    void getInfo();
    // The drag data of table rows: rows fixed now, addresses looked up when a reader asks.
    QMimeData* dragData(const QList<int>& rows);
    // Drop check and drop at a place between rows: `row` is the row the drop goes before (-1: on the
    // whole table), `onRow` true for a drop onto a row.
    bool validateDrop(int row, bool onRow) const;
    bool acceptDrop(const QMimeData* data, int row, bool onRow);
    // Starts the transfer worker on those rows.
    void startTransfer(qx::TransferJob job);
    // Waits for the window's workers (tests, quit); false when the time ran out.
    bool waitForWorkers(int timeoutMs);
    // Stops the workers between entries and waits for them: before the session goes.
    void stopWorkers();
    // Where Get Info finds the library manager (tests point it at their own socket).
    QxManagerConn::Options managerOptions;
    // The outcome of the last Get Info request, once it has run (tests).
    std::optional<QVariantMap> lastInfoPayload() const;

    // The item edit sheet the double click opens (shared with the mixer's strips); made when missing.
    EditListingController* editPanel = nullptr;
    // The double click on a queue row: the edit road.
    void doubleClickAction(int row);

    // Saving the queue -------------------------------------------------------------------------------------
    // The name dialog and the progress window (one of each with the main interface), and who answers the
    // alerts and the save panel (none: the real ones).
    LibSavePLController* libSavePanel = nullptr;
    ProgressController* progController = nullptr;
    qx::QueuePrompter* prompter = nullptr;
    // Asks for a name and stores the queue as a library playlist, replacing one of that name when the
    // operator agrees. All or nothing: the queue is read first, and the rows are written in one
    // transaction, so a failure leaves the library as it was (and shows the save-error alert).
    void saveInLibrary();
    // The toc ID of a new library playlist of that name (Added: midnight today); 0 on failure.
    quint32 createNewPList(const QString& name);
    // Deletes every row of that playlist.
    void removePListEntries(quint32 id);
    // Writes the queue's items into that playlist in one transaction; false when nothing was written.
    bool saveLibPList(quint32 id);
    // Asks the server to expand the selected playlist and playlist-file items (no waiting).
    void expandPlaylist();
    // Does nothing.
    void save();
    // The save panel, then the playlist file.
    void saveAsFile();
    // The save panel, the playlist file, then copies of the items' media files in a folder beside it
    // (on a worker, one after another, shown in the progress window).
    void saveWithFolder();
    // The text of the playlist file for the queue now; none when it is empty. `array` gets the snapshot.
    std::optional<QString> createtFPLDataWithName(const QString& name, QList<qxMetaData>* array = nullptr);
    // Called with the library save's last statement before its COMMIT; what it appends (after a ";") runs
    // inside the transaction (tests add a failing one).
    std::function<void(QxSql& batch)> libraryBatchHook;
    // Removes whatever is at the path: a folder with everything in it, a file, or a link (never the
    // link's target). True when nothing is there afterwards.
    static bool removeMediaFolder(const QString& path);

    // Menu validation by action name: "getInfo", "copy", "cut", "paste", "delete", "clear", "save",
    // "saveInLibrary", "saveWithFolder", "saveAsFile", "expandPlaylist" (a trailing ":" is allowed); any
    // other name is disabled. A QAction is validated by its objectName.
    bool validateUserInterfaceItem(const QString& action) const;
    bool validateUserInterfaceItem(const QAction* action) const;

    // Readers (tests, the preferences window) ------------------------------------------------------------
    QStringList getShowProperties() const;
    quint32 getHistoryCount() const;
    QxRows getHistoryRows() const; // newest first
    QList<qint64> getSelectedLogIDs() const;
    QueueModel* model() const { return m_model; }
    // The lamp a segment shows: "LightOn" or "LightOff".
    static QString lampOf(const QAbstractButton* segment);

    // Preferences -------------------------------------------------------------------------------------------
    // Colour preferences are stored as text "#AARRGGBB" (alpha first, hexadecimal, as Qt and SVG write it),
    // readable without Qt. A value that is not a colour text reads as the key's default.
    static QString colorToPreference(const QColor& c);
    static QColor colorFromPreference(const QVariant& stored, const QColor& fallback);
    // The default of one of the eight "listColor..." keys (invalid for another key).
    static QColor defaultColor(const QString& key);
    // The key under which a queue item's metadata carries its log-row ID (history rows: "logID").
    static const QString kLogIDKey;

    // Height of one text line of the table, and of a row showing `shown` extra properties.
    int rowHeightFor(int shown) const;

private:
    struct Colors {
        QColor histBack, histText, playBack, playText, stdbyBack, stdbyText, unBack, unText;
    };
    // Each colour and its preference key.
    struct ColorKey {
        QColor Colors::*field;
        const char* key;
    };
    static const ColorKey kColorKeys[8];
    enum class RowKind { History, Queue, None };
    // What one cell needs, copied under the locks.
    struct RowData {
        RowKind kind = RowKind::None;
        QxRow history;
        qxMetaData meta;
        quint32 status = 0;
        qint32 player = -1;
        QStringList shown;
    };
    RowData rowData(int row, bool wantPlayer) const;
    // The value cell's text (`tip` false) or its tool tip (`tip` true) of a history or queue row: name,
    // artist, then one line per shown property.
    static QString valueLines(const RowData& d, bool tip);
    void setColor(QColor Colors::*field, const QColor& c);
    void setLamps(QButtonGroup* group, int onSegment);
    qint64 queueLogID(const qxItemPtr& item) const;
    void observe();
    void applyRowHeight(int shown);
    void loadPreferences();

    struct SelectionSnapshot {
        QList<int> rows;       // ascending
        int lastSelected = -1; // the row selected last (the current row when selected, else the highest)
        qsizetype historyRows = 0;
    };
    // Copy and Cut: the selected rows go on the clipboard; `deletable` (when given) gets the UIDs of the
    // copied queue rows that Delete would remove.
    void copyRows(QList<quint32>* deletable);
    SelectionSnapshot selectionSnapshot() const;
    qx::QueuePrompter& queuePrompter() const;
    sshTunnelController* tunnel() const;
    bool writeLibPList(quint32 id, const QList<qxMetaData>& snapshot, const QVariantMap& settings,
                       bool replace);
    QString askPlaylistPath(const QString& title);
    // The data entry of a table row (history dictionary or a copy of the item's metadata), none when the
    // row has no item; `uid` gets the row's uid8 entry for a drag, `deletable` the UID of a queue item
    // that is not playing (0 otherwise). Window lock held, then the mirror's (when there is a mirror): the
    // caller holds it over all the rows it reads, so that they come from one state of the queue.
    std::optional<QVariantMap> rowEntry(int row, qsizetype h, QString* uid,
                                        quint32* deletable = nullptr) const;
    QString locationBefore(qint64 queueIndex) const;
    // The UIDs of the queue items of the selected `rows` (`h` history rows above the queue) that `keep`
    // accepts, in row order; rows without an item or UID are left out. All are looked up under one take of
    // the mirror's lock, before any command is sent: a notice of the first command's change (a deletion,
    // an insertion) taken in between would shift the rows still to be looked up onto other items.
    QList<quint32> selectedQueueUIDs(const QList<int>& rows, qsizetype h,
                                     bool (*keep)(const qxItemPtr& item, quint32 uid)) const;
    // The mirror's lock, taken; not held when there is no mirror.
    std::unique_lock<ServerImageLock> lockMirror() const;

    mutable std::mutex ControllerLock;
    std::set<qint64> selLogIDs;
    QStringList ShowProperties;
    QxRows history;
    Colors m_colors;
    float lastCurTime = 0;
    float lastListTime = 0;
    float lastIntro = 0;
    float lastDur = 0;
    qxItemPtr listItem;
    // The numbers of `listItem` as the last tick that had the mirror lock read them, with the item
    // clock's second of that reading; a tick that finds the lock busy counts on from them.
    struct ListItemTimes {
        float position = 0;
        qint64 stamp = 0;
        bool running = false;
        float segout = 0;
        float fade = 0;
        float realListTime = 0;
    };
    ListItemTimes m_listTimes;
    quint32 histCount = 4;

    QueueModel* m_model = nullptr;
    QMenu* m_editMenu = nullptr;
    QAction* m_clearAction = nullptr;
    bool m_reloadPending = false;
    bool m_restoring = false;
    std::unique_ptr<EditListingController> m_ownEditPanel;
    mutable std::mutex m_infoLock;
    std::optional<QVariantMap> m_lastInfo;
    qx::WorkerSet m_workers;
};
