#pragma once

#include "client/core/database.h"

#include <QAbstractTableModel>
#include <QDate>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <atomic>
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

// What the program-log window and its load threads share: the rows shown and the number of the last
// requested load. A load stores its rows only while it is still the last one requested, so the list
// always matches the day in the title.
struct ProgramLogState {
    std::mutex threadLock; // guards logList and generation
    std::shared_ptr<const QxRows> logList;
    quint64 generation = 0;
};

// The rows of one program-log window: time, the labels of the shown properties and their values.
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
    // Reset after the shared list changed.
    void reload();

    // The texts of one row (empty when the row does not exist), for the cells and for tests.
    QString timeText(int row) const;
    QString propertyText() const;
    QString valueText(int row, bool forToolTip) const;

    // Settings and tunnel for the library look-ups of copy and drag.
    std::function<std::optional<QVariantMap>()> settingsSource;
    std::function<class sshTunnelController*()> tunnelSource;

    // Writes the rows (ascending, existing only) as the other windows read them.
    QMimeData* mimeForRows(QList<int> rows) const;

private:
    std::optional<QxRow> rowAt(int row) const;

    std::shared_ptr<ProgramLogState> m_state;
    QStringList m_show;
    int m_rows = 0; // rows announced by the last reset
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
    QWidget* window = nullptr;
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

    QPointer<ServerImage> image;
    std::shared_ptr<ProgramLogState> m_state;
    ProgramLogModel* m_model = nullptr;
    qint64 m_lastStart = 0;
    bool m_loading = false;
};
