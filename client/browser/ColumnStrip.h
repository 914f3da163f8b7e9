#pragma once

// The browser's columns on screen: a horizontal scroll area holding one list view per browser column,
// each over a flat list model of that column's rows. A column's model only points at the rows the
// controller's column item holds (shared, never copied); handing it the very same rows again changes
// nothing, so only the columns whose rows changed are reset. Old rows are let go on a thread of their
// own, so a column of 100,000 rows is never freed on the main thread.
//
// Everything here runs on the main thread.

#include "client/browser/browseItem.h"

#include <QAbstractListModel>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <functional>
#include <vector>

class QHBoxLayout;
class QListView;

// Gives up the last hold on `object` on a background thread (the caller's hold is taken over).
void releaseOffMainThread(std::shared_ptr<const void> object);

// One browser column: its rows' texts, tool tips and whether a row opens a further column.
class BrowserColumnModel : public QAbstractListModel {
    Q_OBJECT
public:
    // True when a row opens a further column (not a leaf, no "rowCount" of 0): the delegate's arrow.
    static constexpr int OpensRole = Qt::UserRole + 1;

    explicit BrowserColumnModel(QObject* parent = nullptr);
    ~BrowserColumnModel() override;

    // Shows `rows`; resets only when they are not the rows shown now. The old rows go off the main thread.
    void setRows(RowsPtr rows, bool leaf);
    const RowsPtr& rows() const { return m_rows; }
    bool leaf() const { return m_leaf; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    RowsPtr m_rows;
    int m_display = -1; // the column the cells show
    int m_count = -1;   // the rowCount column
    bool m_leaf = false;
};

// Draws a row as the list does, and an arrow at its right end when it opens a further column.
class BrowserColumnDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    static constexpr int kArrowRoom = 14;
};

class ColumnStrip : public QScrollArea {
    Q_OBJECT
public:
    explicit ColumnStrip(QWidget* parent = nullptr);
    ~ColumnStrip() override;

    // The font of every cell; the controller measures column widths with it on its workers.
    static QFont cellFont();
    // The column's width on screen for a content width (the widest text): the text, the arrow, the
    // cell margins and the frame.
    static int columnWidthForColumnContentWidth(double contentWidth);

    // Columns from `count` on disappear.
    void setColumnCount(int count);
    int columnCount() const { return int(m_views.size()); }
    // Shows column `column` (made when missing, the columns before it too) with these rows and width.
    void setColumn(int column, RowsPtr rows, bool leaf, double contentWidth);

    QListView* view(int column) const;
    BrowserColumnModel* model(int column) const;

    // The rightmost column with a selected row, -1 for none.
    int selectedColumn() const;
    // The selected row of a column, -1 for none.
    int selectedRowInColumn(int column) const;
    // Selects a row (-1: none) without sending a click; the columns to its right lose their selection.
    void selectRow(int row, int column);
    // The selected rows of a column, in row order.
    QList<int> selectedRows(int column) const;
    // Scrolls the strip sideways so that the column is whole in view (its left part when it is wider than
    // the view). Done once the layout has placed the column, after the requests made before it, in order:
    // the last one wins where two cannot both be shown.
    void revealColumn(int column);

    // Every model the strip makes is shown to this first (tests watch them).
    void setModelWatcher(std::function<void(QAbstractItemModel*)> watcher) { m_watcher = std::move(watcher); }

signals:
    void singleClicked(int column, int row);
    void doubleClicked(int column, int row);
    // The mouse was dragged from a selected row of this column.
    void dragRequested(int column);

private:
    QListView* makeView(int column);
    void userSelected(int column, int row);
    void revealPending();

    QWidget* m_content = nullptr;
    QHBoxLayout* m_layout = nullptr;
    std::vector<QListView*> m_views;
    std::vector<BrowserColumnModel*> m_models;
    BrowserColumnDelegate* m_delegate = nullptr;
    std::function<void(QAbstractItemModel*)> m_watcher;
    bool m_programmatic = false;
    std::vector<int> m_reveal; // columns to bring into view, in the order asked
};
