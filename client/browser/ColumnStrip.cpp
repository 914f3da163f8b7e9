/*
 * Draws the browser's columns side by side in a sideways scrolling strip and turns mouse and
 * keyboard input into clicks, double clicks and drag requests. Rows enter through setColumn, which
 * makes missing views and hands the shared rows to the column's model; the delegate then paints
 * from that model. Input goes from a view through callbacks carrying its column number to
 * userSelected, which clears the selections further right before it emits the signal. Replaced
 * rows go to a background thread that drops them. Scrolling a column into view is queued, so that
 * it works with the places the layout has settled on.
 */
#include "client/browser/ColumnStrip.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <algorithm>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// ---- letting rows go off the main thread ----------------------------------------------------------------

namespace {

// One thread that drops the holds handed to it. It lives as long as the process; what is still queued at
// exit stays reachable from here.
class Releaser {
public:
    static Releaser& instance()
    {
        static Releaser* r = new Releaser; // never destroyed: its thread may outlive static destruction
        return *r;
    }

    // Queues the hold and starts the thread on the first call, so a process that never releases
    // rows has no such thread. m_started is read and set under the lock, so two first callers
    // cannot start two threads.
    void add(std::shared_ptr<const void> object)
    {
        {
            std::lock_guard g(m_lock);
            m_queue.push_back(std::move(object));
            if (!m_started) {
                m_started = true;
                std::thread([this] { run(); }).detach();
            }
        }
        m_wake.notify_one();
    }

private:
    void run()
    {
        std::unique_lock g(m_lock);
        for (;;) {
            // The condition is checked before sleeping, so an object queued before the thread got
            // here is not missed.
            m_wake.wait(g, [this] { return !m_queue.empty(); });
            std::deque<std::shared_ptr<const void>> batch;
            // The queue is emptied by a swap and the batch destroyed with the lock released.
            // Freeing a long column under the lock would make add() wait for it on the calling
            // thread.
            batch.swap(m_queue);
            g.unlock();
            batch.clear(); // the last holds go here, off the main thread
            g.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<const void>> m_queue;
    bool m_started = false;
};

// A list view that reports a row chosen with the keyboard as a click, and takes the mouse the browser's
// way: a press with Ctrl adds the row (never removes one), with Shift extends the selection from the
// current row, a plain press selects the row alone unless it is already selected (so that a multiple
// selection can be dragged); every press on a row is a click. Dragging starts only from a selected row.
class ColumnView : public QListView {
public:
    using QListView::QListView;
    std::function<void(int)> keyChose;
    std::function<void(int)> pressed;
    std::function<void()> dragFromSelection;
    std::function<void(int)> doubleClickedRow;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (!index.isValid() || event->button() != Qt::LeftButton || !selectionModel()) {
            QListView::mousePressEvent(event);
            return;
        }
        QItemSelectionModel* sm = selectionModel();
        // Read before any branch below moves the current index: Shift extends from the row that
        // was current before this press.
        const QModelIndex current = sm->currentIndex();
        if (event->modifiers() & Qt::ControlModifier) {
            sm->setCurrentIndex(index, QItemSelectionModel::Select);
        } else if ((event->modifiers() & Qt::ShiftModifier) && current.isValid() && sm->isSelected(current)) {
            // Selects the whole span in either direction and then makes the pressed row current.
            // With row 3 current and selected, Shift on 6 selects 3 to 6; a further Shift on 8
            // starts from 6 and adds 6 to 8. Select only adds, so rows chosen earlier stay.
            sm->select(QItemSelection(current, index), QItemSelectionModel::Select);
            sm->setCurrentIndex(index, QItemSelectionModel::Select);
        } else if (!sm->isSelected(index)) {
            sm->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        } else {
            // Moves only the current row and leaves the selection whole. selectedRowInColumn
            // prefers the current row, so it now answers with the row just pressed.
            sm->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        }
        m_pressAt = event->position().toPoint();
        m_pressed = true;
        setFocus(Qt::MouseFocusReason);
        if (pressed)
            pressed(index.row());
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (!m_pressed || !(event->buttons() & Qt::LeftButton))
            return;
        if ((event->position().toPoint() - m_pressAt).manhattanLength() < QApplication::startDragDistance())
            return;
        // Disarmed before the callback, so one press starts at most one drag.
        m_pressed = false;
        // The row is looked up where the button went down, not where the mouse is now, which may
        // already be over another row.
        const QModelIndex under = indexAt(m_pressAt);
        if (under.isValid() && selectionModel() && selectionModel()->isSelected(under) && dragFromSelection)
            dragFromSelection();
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        m_pressed = false;
        event->accept();
    }
    // The press of a double click was handled above; the second one names the row.
    void mouseDoubleClickEvent(QMouseEvent* event) override
    {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (!index.isValid() || event->button() != Qt::LeftButton) {
            QListView::mouseDoubleClickEvent(event);
            return;
        }
        if (doubleClickedRow)
            doubleClickedRow(index.row());
    }

    QPoint m_pressAt;
    bool m_pressed = false;

    void keyPressEvent(QKeyEvent* event) override
    {
        // The list handles the key first; comparing the rows before and after tells whether it
        // moved. A key that leaves the current row where it was reports no click.
        const int before = currentIndex().row();
        QListView::keyPressEvent(event);
        const int after = currentIndex().row();
        if (after != before && after >= 0 && keyChose)
            keyChose(after);
    }
};

} // namespace

void releaseOffMainThread(std::shared_ptr<const void> object)
{
    if (object)
        Releaser::instance().add(std::move(object));
}

// ---- the model ------------------------------------------------------------------------------------------

BrowserColumnModel::BrowserColumnModel(QObject* parent) : QAbstractListModel(parent) {}

BrowserColumnModel::~BrowserColumnModel()
{
    releaseOffMainThread(std::move(m_rows));
}

void BrowserColumnModel::setRows(RowsPtr rows, bool leaf)
{
    // Compares the pointers, not the contents: another object with equal rows still resets the
    // model, which costs the view its selection.
    if (rows == m_rows && leaf == m_leaf)
        return;
    beginResetModel();
    // The old rows are held until the reset has ended and are given up only then. The column
    // numbers below belong to the new rows and must change within the same reset.
    RowsPtr old = std::exchange(m_rows, std::move(rows));
    m_display = m_rows ? displayColumn(*m_rows) : -1;
    m_count = m_rows ? m_rows->column(u"rowCount") : -1;
    m_leaf = leaf;
    endResetModel();
    releaseOffMainThread(std::move(old));
}

int BrowserColumnModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    if (parent.isValid() || !m_rows)
        return 0;
    return int(std::min<qsizetype>(m_rows->rowCount(), INT_MAX));
}

QVariant BrowserColumnModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() != 0 || index.row() < 0 || index.row() >= rowCount())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return m_display < 0 ? QString() : m_rows->text(index.row(), m_display);
    case OpensRole:
        if (m_leaf)
            return false;
        // Without a rowCount column a row opens. With one, only a readable 0 stops it: "0" gives
        // false, "12" gives true, and text that is no whole number counts as -1 and gives true.
        return m_count < 0 || wholeInteger(m_rows->text(index.row(), m_count)).value_or(-1) != 0;
    default:
        return {};
    }
}

// ---- the delegate ---------------------------------------------------------------------------------------

void BrowserColumnDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const
{
    const bool opens = index.data(BrowserColumnModel::OpensRole).toBool();
    QStyleOptionViewItem text = option;
    if (opens)
        text.rect.setRight(option.rect.right() - kArrowRoom);
    // The row's background spans the arrow too.
    QStyleOptionViewItem back = option;
    // The background is drawn first over the full width and without text; the normal painting then
    // runs in the narrowed rectangle, so long text is elided before it reaches the arrow.
    initStyleOption(&back, index);
    back.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &back, painter, widget);
    QStyledItemDelegate::paint(painter, text, index);
    if (!opens)
        return;
    const bool selected = option.state & QStyle::State_Selected;
    const QRectF room(option.rect.right() - kArrowRoom + 1, option.rect.top(), kArrowRoom - 2,
                      option.rect.height());
    // The arrow is 45% of the row height, at most 8 pixels: a row of 16 gives 7.2 high and 4.32
    // wide, a row of 20 would give 9 and is held at 8 by 4.8.
    const qreal h = std::min<qreal>(room.height() * 0.45, 8.0);
    const qreal w = h * 0.6;
    const QPointF c = room.center();
    QPainterPath arrow;
    arrow.moveTo(c.x() - w / 2, c.y() - h / 2);
    arrow.lineTo(c.x() + w / 2, c.y());
    arrow.lineTo(c.x() - w / 2, c.y() + h / 2);
    arrow.closeSubpath();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(arrow, option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->restore();
}

QSize BrowserColumnDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    s.rwidth() += kArrowRoom;
    return s;
}

// ---- the strip ------------------------------------------------------------------------------------------

ColumnStrip::ColumnStrip(QWidget* parent) : QScrollArea(parent)
{
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content = new QWidget;
    m_layout = new QHBoxLayout(m_content);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(1);
    // The stretch stays last, since views are inserted before it; it takes the spare width and
    // keeps the columns at the left.
    m_layout->addStretch(1);
    setWidget(m_content);
    // One delegate serves all the views. The strip owns it, because a view does not take ownership
    // of its delegate.
    m_delegate = new BrowserColumnDelegate(this);
}

ColumnStrip::~ColumnStrip() = default;

QFont ColumnStrip::cellFont()
{
    QFont f = QApplication::font("QListView");
    if (f.pointSizeF() > 8.0)
        f.setPointSizeF(f.pointSizeF() - 1.0); // the small control size
    return f;
}

int ColumnStrip::columnWidthForColumnContentWidth(double contentWidth)
{
    const int scrollBar = QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Frame and cell margins on both sides, 12 pixels in all. A content width of 100.2 with a
    // scroll bar of 17 gives 101 + 14 + 12 + 17 = 144.
    constexpr int kFrameAndMargins = 2 * 2 + 2 * 4;
    return int(std::ceil(std::max(contentWidth, 0.0))) + BrowserColumnDelegate::kArrowRoom +
           kFrameAndMargins + scrollBar;
}

// `column` must be the number of views so far: the view is inserted there in the layout but
// appended to the vectors. The callbacks keep that number for good, which holds because columns
// are only added and removed at the right end.
QListView* ColumnStrip::makeView(int column)
{
    auto* view = new ColumnView(m_content);
    view->setFont(cellFont());
    view->setUniformItemSizes(true);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setTextElideMode(Qt::ElideRight);
    view->setItemDelegate(m_delegate);
    auto* model = new BrowserColumnModel(view);
    if (m_watcher)
        m_watcher(model);
    view->setModel(model);
    view->keyChose = [this, column](int row) { userSelected(column, row); };
    view->pressed = [this, column](int row) { userSelected(column, row); };
    view->dragFromSelection = [this, column] { emit dragRequested(column); };
    view->doubleClickedRow = [this, column](int row) { emit doubleClicked(column, row); };
    m_layout->insertWidget(column, view);
    m_views.push_back(view);
    m_models.push_back(model);
    return view;
}

void ColumnStrip::setColumnCount(int count)
{
    count = std::max(count, 0);
    while (int(m_views.size()) > count) {
        QListView* view = m_views.back();
        m_views.pop_back();
        m_models.pop_back();
        // Deletion waits for the event loop, so the view is hidden now to vanish at once.
        view->hide();
        view->deleteLater(); // a view may be in the middle of its own signal; its model goes with it
    }
}

void ColumnStrip::setColumn(int column, RowsPtr rows, bool leaf, double contentWidth)
{
    if (column < 0)
        return;
    const bool opened = column >= int(m_views.size());
    while (int(m_views.size()) <= column)
        makeView(int(m_views.size()));
    m_models[size_t(column)]->setRows(std::move(rows), leaf);
    QListView* view = m_views[size_t(column)];
    // A negative width stands for one not known and is replaced by 20 pixels of content.
    view->setFixedWidth(columnWidthForColumnContentWidth(contentWidth < 0 ? 20.0 : contentWidth));
    view->show();
    // A column that opens is where the operator looks next, also when it opens past the right edge.
    if (opened)
        revealColumn(column);
}

void ColumnStrip::revealColumn(int column)
{
    if (column < 0)
        return;
    // Only the first request of a batch queues the call; later ones just join the list.
    if (m_reveal.empty())
        QMetaObject::invokeMethod(this, &ColumnStrip::revealPending, Qt::QueuedConnection);
    m_reveal.push_back(column);
}

void ColumnStrip::revealPending()
{
    // Emptied before the work starts, so a request made meanwhile queues a call of its own.
    const std::vector<int> columns = std::exchange(m_reveal, {});
    // The strip's width and the columns' places as the layout now has them: the scroll area takes the
    // content's new size and range first, then the columns are placed within it.
    QEvent relayout(QEvent::LayoutRequest);
    QScrollArea::event(&relayout);
    m_layout->activate();
    QScrollBar* bar = horizontalScrollBar();
    const int shown = viewport()->width();
    for (const int column : columns) {
        const QListView* v = view(column);
        if (!v || v->isHidden())
            continue;
        const int left = v->x();
        const int right = left + v->width();
        // The right edge is brought in first and the left edge second, so the left one wins when
        // the column is too wide. In a view of 300 at position 0, a column at 250 that is 120 wide
        // scrolls to 70; one 400 wide goes to 350 and then back to 250.
        if (right > bar->value() + shown)
            bar->setValue(right - shown);
        if (left < bar->value())
            bar->setValue(left);
    }
}

QListView* ColumnStrip::view(int column) const
{
    return column >= 0 && column < int(m_views.size()) ? m_views[size_t(column)] : nullptr;
}

BrowserColumnModel* ColumnStrip::model(int column) const
{
    return column >= 0 && column < int(m_models.size()) ? m_models[size_t(column)] : nullptr;
}

int ColumnStrip::selectedColumn() const
{
    // Columns left of the last click keep their selection, so the search runs from the right and
    // stops at the first column with one.
    for (int c = int(m_views.size()) - 1; c >= 0; --c)
        if (selectedRowInColumn(c) >= 0)
            return c;
    return -1;
}

int ColumnStrip::selectedRowInColumn(int column) const
{
    QListView* v = view(column);
    if (!v || !v->selectionModel())
        return -1;
    // The row last clicked when it is selected, else the first selected one.
    const QModelIndex current = v->selectionModel()->currentIndex();
    if (current.isValid() && v->selectionModel()->isSelected(current))
        return current.row();
    const QModelIndexList rows = v->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

QList<int> ColumnStrip::selectedRows(int column) const
{
    QList<int> out;
    QListView* v = view(column);
    if (!v || !v->selectionModel())
        return out;
    for (const QModelIndex& i : v->selectionModel()->selectedRows())
        out << i.row();
    // The selection model lists rows by selection range, not by position, so they are sorted here.
    std::sort(out.begin(), out.end());
    return out;
}

void ColumnStrip::selectRow(int row, int column)
{
    QListView* v = view(column);
    if (!v)
        return;
    // While this is set, userSelected returns at once, so no singleClicked comes out of a
    // selection made by code.
    m_programmatic = true;
    for (int c = column + 1; c < int(m_views.size()); ++c)
        m_views[size_t(c)]->selectionModel()->clear();
    // A row of -1 or past the end gives an invalid index, which clears the column's selection
    // instead.
    const QModelIndex index = v->model()->index(row, 0);
    if (index.isValid()) {
        v->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        v->scrollTo(index);
        revealColumn(column);
    } else {
        v->selectionModel()->clear();
    }
    m_programmatic = false;
}

void ColumnStrip::userSelected(int column, int row)
{
    if (m_programmatic)
        return;
    // Cleared before the signal goes out, so that a receiver asking for selectedColumn does not
    // find a stale selection further right.
    for (int c = column + 1; c < int(m_views.size()); ++c)
        m_views[size_t(c)]->selectionModel()->clear();
    emit singleClicked(column, row);
}
