#pragma once

#include <QAbstractTableModel>
#include <QStringList>

class ListController;

// The queue window's table model: a thin adapter that asks the window's controller for every cell's
// text, tool tip and colours when the view wants them. Its row count is the one taken at the last
// reset: rows only come and go through reload(), never in between, so a view never meets a count it was
// not told about. A row whose item has vanished since the reset shows empty text in the unloaded colours.
class QueueModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit QueueModel(ListController* controller, QObject* parent = nullptr);

    // The column identifiers, in column order.
    static const QStringList& columnIdentifiers();
    // Role of headerData() that gives a column's identifier.
    static constexpr int IdentifierRole = Qt::UserRole + 1;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Drag and drop: rows are dragged out as copies or links (a file manager must never move the
    // operator's media), and a drop between rows (never onto one: rows are not drop targets) hands the
    // rows to the controller's transfer worker. A drop inside the queue arrives as a copy; the worker
    // turns it into a move, so the model never removes rows itself.
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

    // Resets the model to the controller's current row count.
    void reload();

private:
    ListController* m_controller;
    int m_rows = 0;
};
