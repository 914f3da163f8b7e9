/*
 * Connects the queue's controller to a Qt table view, storing nothing but the row count. reload()
 * renews that count inside a model reset, while texts, tool tips and colours are fetched from the
 * controller on request. Drags are built by the controller's dragData(); a drop is checked by
 * validateDrop() and then carried out by acceptDrop().
 */
#include "client/queue/QueueModel.h"

#include "client/core/QxPasteboard.h"
#include "client/queue/ListController.h"

#include <QBrush>
#include <QMimeData>

QueueModel::QueueModel(ListController* controller, QObject* parent)
    : QAbstractTableModel(parent), m_controller(controller)
{
}

const QStringList& QueueModel::columnIdentifiers()
{
    // Built on the first call rather than at program start, when constants defined in another
    // source file might not be initialised yet.
    static const QStringList ids{ListController::kStatus, ListController::kPlayer, ListController::kProperty,
                                 ListController::kValue};
    return ids;
}

int QueueModel::rowCount(const QModelIndex& parent) const
{
    // Cells have no children, so only the root reports rows.
    return parent.isValid() ? 0 : m_rows;
}

int QueueModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(columnIdentifiers().size());
}

QVariant QueueModel::data(const QModelIndex& index, int role) const
{
    // The index is checked against the count of the last reset, so an out-of-range cell never
    // reaches the controller.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QString& column = columnIdentifiers().at(index.column());
    switch (role) {
    case Qt::DisplayRole:
        return m_controller->objectValue(column, index.row());
    case Qt::ToolTipRole: {
        const QString tip = m_controller->toolTip(column, index.row());
        return tip.isEmpty() ? QVariant() : QVariant(tip);
    }
    case Qt::ForegroundRole:
        return QBrush(m_controller->willDisplayCell(index.row()).text);
    case Qt::BackgroundRole:
        return QBrush(m_controller->willDisplayCell(index.row()).back);
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignTop));
    default:
        return {};
    }
}

QVariant QueueModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnIdentifiers().size())
        return {};
    if (role == IdentifierRole)
        return columnIdentifiers().at(section);
    if (role == Qt::DisplayRole) {
        // The titles stand in the order of columnIdentifiers(), and the third column has none.
        // They are translated once, on first use, so a later change of language does not reach
        // them.
        static const QStringList titles{tr("Status"), tr("Player"), QString(), tr("Item")};
        return titles.at(section);
    }
    return {};
}

Qt::ItemFlags QueueModel::flags(const QModelIndex& index) const
{
    // Drops go between rows (into the table), never onto a row.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList QueueModel::mimeTypes() const
{
    return {qx::kMetaUIDMimeType, qx::kMetaDataMimeType, qx::kFilenamesMimeType, qx::kUriListMimeType};
}

QMimeData* QueueModel::mimeData(const QModelIndexList& indexes) const
{
    QList<int> rows;
    // There is one index per cell, so rows repeat here; dragData() removes the duplicates.
    for (const QModelIndex& i : indexes)
        if (i.isValid())
            rows.append(i.row());
    return m_controller->dragData(rows);
}

Qt::DropActions QueueModel::supportedDragActions() const
{
    return Qt::CopyAction | Qt::LinkAction;
}

Qt::DropActions QueueModel::supportedDropActions() const
{
    return Qt::CopyAction | Qt::LinkAction;
}

bool QueueModel::canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int,
                                 const QModelIndex& parent) const
{
    if (!data || !(action & (Qt::CopyAction | Qt::LinkAction)))
        return false;
    // Qt reports a drop onto a row through a valid parent, and one between rows through row with
    // an invalid parent. Onto row 4 becomes (4, true), before row 4 becomes (4, false), and the
    // empty area becomes (-1, false).
    return m_controller->validateDrop(parent.isValid() ? parent.row() : row, parent.isValid());
}

bool QueueModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                              const QModelIndex& parent)
{
    // Asked again at the drop itself, because the queue may have moved on since the pointer
    // entered.
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    return m_controller->acceptDrop(data, parent.isValid() ? parent.row() : row, parent.isValid());
}

bool QueueModel::removeRows(int, int, const QModelIndex&)
{
    return false;
}

void QueueModel::reload()
{
    beginResetModel();
    // The count changes only between the two reset calls, which make the view discard its old
    // indexes.
    m_rows = m_controller->numberOfRowsInTableView();
    endResetModel();
}
