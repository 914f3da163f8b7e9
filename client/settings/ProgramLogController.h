#pragma once

#include "client/core/QxManagerConn.h"
#include "client/core/database.h"
#include "client/core/WorkerSet.h"

#include <QAbstractTableModel>
#include <QDate>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QDateEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QWidget;
class ServerImage;
namespace qx {
struct Notification;
}

// One requested load, as its thread runs it.
struct ProgramLogJob;

// What the program-log window and its load threads share: the rows of the last finished load and the
// number of the last requested load. A load stores its rows only while it is still the last one
// requested, so the list always matches the day in the title.
//
// The load threads outlive a load: one waits, idle, for the window's next request, so that a load
// starts on a thread that is already running and whose memory is already there. A request made while
// every thread is busy starts one more (a slow load never holds back a newer one); a thread that ends
// its load while another waits idle ends itself.
struct ProgramLogState {
    std::mutex threadLock; // guards everything below
    std::condition_variable wake;
    std::shared_ptr<const QxTextTable> logList;
    quint64 generation = 0;
    std::deque<std::unique_ptr<ProgramLogJob>> jobs; // requested, not yet taken by a thread
    int idleThreads = 0;                              // waiting threads not yet promised a job
    bool closing = false;                             // the window is gone: waiting threads end
    ~ProgramLogState();
};

// The rows of one program-log window: time, the labels of the shown properties and their values. The
// model keeps its own reference to the day's table (taken on reload, on the main thread), so a cell is
// read without a lock or a copy; columns are looked up once per reload, not per cell.
class ProgramLogModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { TimeColumn, PropertyColumn, ValueColumn, ColumnCount };

    ProgramLogModel(std::shared_ptr<ProgramLogState> state, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;

    void setShowProperties(const QStringList& properties);
    const QStringList& showProperties() const { return m_show; }
    // Reset after the shared list changed: takes the shared list's table.
    void reload();

    // The texts of one row (empty when the row does not exist), for the cells and for tests.
    QString timeText(int row) const;
    QString propertyText() const;
    QString valueText(int row, bool forToolTip) const;
    // The row's library item (its "ID"; 0 for none or no such row).
    qint64 itemID(int row) const;

    // Settings and tunnel for the library look-ups of copy and drag.
    std::function<std::optional<QVariantMap>()> settingsSource;
    std::function<class sshTunnelController*()> tunnelSource;

    // Writes the rows (ascending, existing only) as the other windows read them; a drag's data, whose
    // addresses are looked up when a reader asks for them.
    QMimeData* mimeForRows(QList<int> rows) const;
    // The rows' dictionaries (ascending, existing only).
    QList<QVariantMap> rowsData(QList<int> rows) const;

private:
    void findColumns();

    std::shared_ptr<ProgramLogState> m_state;
    std::shared_ptr<const QxTextTable> m_table; // the rows shown; main thread only
    QStringList m_show;
    QString m_propertyText;       // the labels, the same in every row
    QList<int> m_showColumns;     // the table's column of each shown property (-1: not in the result)
    int m_timeColumn = -1, m_nameColumn = -1, m_artistColumn = -1, m_trackColumn = -1, m_idColumn = -1;
    // Local time of the rows: [m_clockFrom, m_clockTo] is a local day of one offset from UTC all through,
    // m_clockFrom its midnight; a time inside it is read without asking the zone.
    mutable qint64 m_clockFrom = 1, m_clockTo = 0;
};

// One program-log window: the items that went to air at this studio's location on one day, from the
// library's log table. The day loads on a thread of its own with a library connection of its own.
class ProgramLogController : public QObject {
    Q_OBJECT
public:
    explicit ProgramLogController(QObject* parent = nullptr);
    ~ProgramLogController() override;

    // Builds the window (the interface file's part) and runs awakeFromNib.
    void loadInterface();
    void awakeFromNib();

    // Outlets.
    // The window; the application may let go of it before the controller (its holder deletes windows
    // first).
    QPointer<QWidget> window;
    QTableView* listView = nullptr;
    QDateEdit* theDate = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* loadButton = nullptr;

    ProgramLogModel* model() const { return m_model; }
    // The start of the day the last load asked for (seconds since 1970).
    qint64 lastStart() const { return m_lastStart; }
    // Whether a load runs now.
    bool loading() const { return m_loading; }
    // The selected rows of the table, ascending.
    QList<int> selectedRows() const;

    // The start of a day: 00:00:00 local time, whatever the locale's date formats.
    static qint64 dayStart(const QDate& day);
    // The day's statement.
    static QxSql dayStatement(qint64 start);

    // Runs on a load thread, with the load's day start, after its query and before it stores its rows
    // (tests hold a load back with it to make loads overlap).
    std::function<void(qint64 start)> loadHook;

    bool canCopy() const;
    bool canGetInfo() const;
    // Menu validation by action name: "copy", "getInfo", "clear"; every other action is disabled.
    bool validateUserInterfaceItem(const QString& action) const;

    // How Get Info reaches the library manager (tests point it at a socket of their own).
    QxManagerConn::Options managerOptions;
    // Waits until no copy or Get Info worker runs; false when the time ran out.
    bool waitForWorkers(int timeoutMs);

public slots:
    void setImage(ServerImage* mirror);
    void okAction();
    void copy();
    void getInfo();
    void clear();

signals:
    // A load's rows are in the table (only for the last requested day).
    void loadFinished();

private:
    void setShowPropertiesNotification(const qx::Notification& n);
    void applyRowHeight(int propertyCount, bool atStart);
    void finishLoad(quint64 generation);
    static void runLoads(std::shared_ptr<ProgramLogState> state);

    QPointer<ServerImage> image;
    std::shared_ptr<ProgramLogState> m_state;
    ProgramLogModel* m_model = nullptr;
    qint64 m_lastStart = 0;
    bool m_loading = false;
    // Copy's address look-ups and Get Info's library and manager requests: stopped and waited for
    // before the controller goes, so none outlives the tunnels it uses.
    qx::WorkerSet m_workers;
};
