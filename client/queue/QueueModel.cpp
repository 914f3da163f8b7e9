#include "client/queue/QueueModel.h"

#include "client/queue/ListController.h"

#include <QBrush>

QueueModel::QueueModel(ListController* controller, QObject* parent)
    : QAbstractTableModel(parent), m_controller(controller)
{
}

const QStringList& QueueModel::columnIdentifiers()
{
    static const QStringList ids{ListController::kStatus, ListController::kPlayer, ListController::kProperty,
                                 ListController::kValue};
    return ids;
}

int QueueModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int QueueModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(columnIdentifiers().size());
}

QVariant QueueModel::data(const QModelIndex& index, int role) const
{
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
        static const QStringList titles{tr("Status"), tr("Player"), QString(), tr("Item")};
        return titles.at(section);
    }
    return {};
}

Qt::ItemFlags QueueModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void QueueModel::reload()
{
    beginResetModel();
    m_rows = m_controller->numberOfRowsInTableView();
    endResetModel();
}
