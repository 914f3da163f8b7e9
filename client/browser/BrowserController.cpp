/*
 * Drives a library browser window: a strip of columns where picking a row opens the next column,
 * with a property pane, a search field, a back and forward history and a cue player. Clicks and
 * searches put a fresh item into `lastSelect` or `lastRefresh` and start a worker if none runs;
 * the worker queries the database outside the lock, then applies its result under `threadLock` if
 * its item is still the current one. Widgets are reached from the workers by calls handed to the
 * main thread. The shared state is held by the controller and by each detached thread, so it
 * outlives the window, and the destructor waits for running database work. `loadInterface` and
 * `awakeFromNib` have to run before the window can be used.
 */
#include "client/browser/BrowserController.h"

#include "client/browser/BrowserHistory.h"
#include "client/browser/ColumnSource.h"
#include "client/browser/ColumnStrip.h"
#include "client/browser/ColumnTypes.h"
#include "client/browser/CueReply.h"
#include "client/core/ClipboardCopy.h"
#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/WorkerSet.h"
#include "client/core/sshTunnel.h"
#include "client/widgets/WindowFrame.h"
#include "platform/IdentityRegistry.h"
#include "platform/LockDiscipline.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "ui_BrowserWindow.h"

#include <QAbstractTableModel>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QTableView>
#include <QThread>
#include <QToolButton>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace browser;

namespace {

const QString kEmpty = QStringLiteral("");

// The property or category rows of the selected item, as "Key" and "Value" columns (category rows show
// their "Name").
class PropertyRowsModel : public QAbstractTableModel {
public:
    PropertyRowsModel(bool categories, QObject* parent)
        : QAbstractTableModel(parent), m_categories(categories)
    {
    }

    // The lists are compared by address, so a redisplay with the same list causes no reset and the
    // table keeps its selection and scroll position. A list that has grown must therefore arrive
    // as a new object, which is how `lastPlayedInThread` builds it.
    void setRows(RowListPtr rows)
    {
        if (rows == m_rows)
            return;
        beginResetModel();
        // The old list is kept until the reset has ended and is then handed away, so the main
        // thread does not spend time freeing its rows.
        RowListPtr old = std::exchange(m_rows, std::move(rows));
        endResetModel();
        releaseOffMainThread(std::move(old));
    }
    // A table has no child rows, hence 0 for a valid parent. A missing list counts as an empty
    // one.
    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() || !m_rows ? 0 : int(m_rows->size());
    }
    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : (m_categories ? 1 : 2);
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // The row is checked again here because `at` on a row past the end of the list is not
        // allowed. `rowCount` is also 0 without a list, so `m_rows` is not null below.
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const QxRow& row = m_rows->at(index.row());
        if (role == Qt::ToolTipRole) {
            if (m_categories)
                return row.value(QStringLiteral("Name"));
            return index.column() == 1 ? row.value(QStringLiteral("Value")) : QVariant();
        }
        if (role != Qt::DisplayRole)
            return {};
        if (m_categories)
            return row.value(QStringLiteral("Name"));
        return row.value(index.column() == 0 ? QStringLiteral("Key") : QStringLiteral("Value"));
    }
    // Every category row can be selected; of the properties only the rows a double click jumps from.
    // Neither table is a drag source or a drop target.
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid() || index.row() >= rowCount())
            return Qt::NoItemFlags;
        if (m_categories)
            return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        // The rows that `propDoubleClick` can jump from are told by their key. A key added here
        // also needs a root row in `rootRowOfKey`, or the double click does nothing.
        const QString key = m_rows->at(index.row()).value(QStringLiteral("Key")).toString();
        return key == u"Artist" || key == u"Album" ? Qt::ItemIsEnabled | Qt::ItemIsSelectable
                                                   : Qt::ItemIsEnabled;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
            section >= columnCount())
            return {};
        if (m_categories)
            return QStringLiteral("Categories");
        return section == 0 ? QStringLiteral("Property") : QStringLiteral("Value");
    }

private:
    // Chosen at construction and not changed later, so the column count stays the same for the
    // life of the model.
    bool m_categories;
    // Shared with the controller's state and the history. The rows are read here without
    // `threadLock`, which works because a list is replaced as a whole and not edited once it has
    // been published.
    RowListPtr m_rows;
};

// Double-click jumps: the column types whose rows name an album, a category or an artist, the row key
// that carries it and the root row of its list.
struct Jump {
    QString key;
    // The row in the first column to select for the jump; -1 means that the column type offers
    // none, and `browserDoubleClick` stops there.
    int rootRow = -1;
};
// The row numbers follow the first column's order: 0 for artists, 1 for albums, 2 for categories.
// A row of a `Cat_Album` column, for example, gives "Album" and 1. `rootRowOfKey` has to give the
// same numbers.
Jump jumpFrom(quint32 type)
{
    switch (type) {
    case Artist_Albums:
    case Cat_Album:
    case Added_Album:
        return {QStringLiteral("Album"), 1};
    case Artist_Categories:
    case Album_Categories:
    case Added_Cat:
        return {QStringLiteral("Category"), 2};
    case Album_Artists:
    case Cat_Artist:
    case Added_Artist:
        return {QStringLiteral("Artist"), 0};
    default:
        return {};
    }
}

// The counterpart of `jumpFrom` for the property pane, where the key comes from the row itself. An
// unknown or empty key gives -1, so `propDoubleClick` makes no jump.
int rootRowOfKey(const QString& key)
{
    if (key == u"Artist")
        return 0;
    if (key == u"Album")
        return 1;
    if (key == u"Category")
        return 2;
    return -1;
}

} // namespace

// ---- the shared state -----------------------------------------------------------------------------------

// `threadLock` is never taken while the mirror's lock is held (the cue handlers take the mirror's inside it):
// debug builds stop at once where that order would be broken.
static void checkNotUnderMirror()
{
    // Taking the locks in opposite orders on two threads could leave each waiting for the other.
    // The check stands before the lock is taken, so a wrong order shows itself even when no other
    // thread happens to hold the lock.
    if (qx::LockDiscipline::kEnforced && qx::LockDiscipline::held() > 0)
        qFatal("browser: threadLock taken while the mirror lock is held");
}

// Everything the workers share with the controller. Each thread holds its own `shared_ptr`, so
// this object stays alive until the last one ends. Two locks divide it: `threadLock` for the
// browsing and cue fields, `lifeLock` for `gone`, `fills` and `threads`. `lifeLock` is taken
// inside `threadLock` in `loadPropertiesInThread`, so `threadLock` must not be taken while
// `lifeLock` is held. Methods ending in `Locked` expect the caller to hold `threadLock`.
struct BrowserController::State {
    std::mutex threadLock;
    // The list object itself is exchanged by a history step, so a reference into it is good only
    // while `threadLock` is held.
    ColumnListPtr columns = std::make_shared<ColumnList>();
    BrowserHistory history;
    // The selection to be loaded next. The workers compare items by address, so a new request
    // needs a new object; changing the fields of the old one would not be noticed.
    browseItemPtr lastSelect;
    // The item whose result may still be shown. A click sets it to the same object as
    // `lastSelect`; a search sets it to a new copy, which makes a selection still being loaded out
    // of date.
    browseItemPtr lastRefresh;
    RowListPtr cList;
    RowListPtr pList;
    // The row whose properties were loaded last, compared by address so that the same row is not
    // queried twice in succession.
    RowPtr lastInfo;
    // True while the selection worker runs. It is set and cleared under `threadLock` together with
    // the look at `lastSelect`, so a new request is either seen by the running worker or starts
    // another.
    bool selThread = false;
    bool refThread = false;
    // Set by a click with Alt held. The selection worker takes it once, with the item it is about
    // to load, and cues that item after its properties are there.
    bool autoCue = false;
    // The last-played look-ups, one at a time, in the order the items were shown: each item's rows reach
    // its list wherever it is kept (shown, or saved in the history).
    std::deque<RowListPtr> lastPlayedWork;
    // Guarded like `selThread`: the worker clears it in the same hold of the lock in which it
    // finds the queue empty.
    bool lastPlayedThread = false;
    // The cue player held, its item, the slider's value per second, whether the bus notice showed it.
    int cuePlayer = -1;
    quint32 cueUID = 0;
    // One divided by the duration in seconds, or 0 while the duration is unknown. An item of 200
    // seconds gives 0.005, so second 50 is 0.25 of the way and stands at 250 on the slider's 0 to
    // 1000.
    float cuePosFactor = 0.0f;
    bool cueBusSet = false;
    // Main-thread calls go to this; once the controller is gone they are dropped.
    QPointer<BrowserController> controller;
    // Set before any worker starts, read only afterwards.
    QFont cellFont;
    // Declared before `filler` and `properties`, which are built on a reference to it: members are
    // destroyed in reverse order, so the source goes last.
    std::unique_ptr<ColumnSource> source;
    std::unique_ptr<ColumnFiller> filler;
    std::unique_ptr<ItemPropertyLoader> properties;

    // Lifetime: the controller waits in its destruction for the fills (which use the mirror) to end, and
    // no fill starts after that.
    std::mutex lifeLock;
    std::condition_variable lifeChanged;
    // Once set it stays set. It is written under `lifeLock`, the same lock under which `fill`
    // counts itself in.
    bool gone = false;
    int fills = 0;
    // Workers that have been started and have not yet ended, including those outside a fill.
    // `waitForWorkers` reads it; the destructor waits for `fills` alone.
    int threads = 0;

    BrowserState liveLocked() const { return {columns, lastRefresh, lastSelect, cList, pList}; }
    // Makes a state kept in the history the live one, with threadLock held; returns the columns it replaces.
    ColumnListPtr showLocked(const BrowserState& shown)
    {
        lastSelect = shown.lastSelect;
        lastRefresh = shown.lastRefresh;
        pList = shown.pList;
        cList = shown.cList;
        // The replaced list goes back to the caller, which needs it for the comparison in
        // `restore` and lets it go after the lock.
        return std::exchange(columns, shown.columns);
    }

    // Runs a fill unless the controller is gone; none then. A fill that throws gives none too: the
    // console says what failed, and the worker goes on as after a failed query.
    template <typename F> browseItemPtr fill(F&& f)
    {
        {
            // The test of `gone` and the count belong in one hold of the lock. The destructor sets
            // `gone` under it too, so either it sees this fill and waits, or this fill sees `gone`
            // and does not start.
            std::lock_guard l(lifeLock);
            if (gone || !filler)
                return nullptr;
            ++fills;
        }
        browseItemPtr out;
        // `f` runs with neither lock held by this function, since a query may take long. Callers
        // that need more than an item back let `f` write to their own variables, which stay at
        // their initial values when the fill does not run.
        qx::runGuarded(QStringLiteral("the library browser's database work"), [&] { out = f(); });
        {
            std::lock_guard l(lifeLock);
            // Reached after a throw as well, because the guard above has caught it. A count left
            // standing would keep the destructor waiting until its time limit.
            --fills;
        }
        lifeChanged.notify_all();
        return out;
    }
    bool isGone()
    {
        std::lock_guard l(lifeLock);
        return gone;
    }
    // Called before the thread is created, not from inside it. Otherwise `waitForWorkers` could
    // find 0 in the moment between the two.
    void threadStarted()
    {
        std::lock_guard l(lifeLock);
        ++threads;
    }
    // The last thing a worker does with the state, so a count of 0 means that no worker has
    // anything left to post.
    void threadEnded()
    {
        {
            std::lock_guard l(lifeLock);
            --threads;
        }
        lifeChanged.notify_all();
    }

    // The width of an item's rows, measured here (a worker) when not yet measured.
    void measure(const browseItemPtr& item) const
    {
        // A negative width marks an item as not yet measured. `measureContentWidth` returns at
        // least 20, so a measured item is not measured again.
        if (item && item->getContentWidth() < 0)
            item->setContentWidth(measureContentWidth(item->getData().get(), cellFont));
    }

    // Attach and replace on the list, with threadLock held. Dropped items go into `dropped`, to be let go
    // after the lock (off the main thread).
    void attachLocked(const browseItemPtr& item, int column, ColumnList& dropped)
    {
        // Cuts the list back to `column` entries and then appends. With four columns and `column`
        // 2, columns 2 and 3 are dropped and the item becomes the new column 2; a null item just
        // cuts. The item lands at `column` only if the list reached that far, so `selectInThread`
        // checks the length first.
        column = std::max(column, 0);
        while (int(columns->size()) > column) {
            dropped.push_back(std::move(columns->back()));
            columns->pop_back();
        }
        if (item)
            columns->push_back(item);
    }
    // The item shown in `column`, or null where there is none; with threadLock held.
    const browseItemPtr& columnLocked(int column) const
    {
        // A static null lets the function return a reference in both cases. The reference points
        // into the list and ends with the lock or with the next change to the list, so callers
        // that go on after unlocking copy the pointer.
        static const browseItemPtr none;
        return column >= 0 && column < int(columns->size()) ? (*columns)[size_t(column)] : none;
    }
    // For a player notice: threadLock, held when the notice (with a player and a value) speaks of the player
    // the cue holds, else not held.
    std::unique_lock<std::mutex> lockForCueNotice(const qx::Notification& n)
    {
        // An empty lock means that the notice is not for the cued player, and callers test the
        // lock itself for that. When it is held, `cuePlayer` cannot change between this test and
        // what the caller does next.
        const auto player = n.userInfo.constFind(QStringLiteral("Player"));
        if (player == n.userInfo.cend() || !n.value().isValid())
            return {};
        checkNotUnderMirror();
        std::unique_lock g(threadLock);
        if (cuePlayer < 0 || player->toInt() != cuePlayer)
            return {};
        return g;
    }
    // One field as it stands, read under threadLock.
    template <typename T> T readLocked(T State::*field)
    {
        // Returns a copy made under the lock. For the pointer fields this keeps the object alive
        // after another thread has put a new one in the state.
        std::lock_guard g(threadLock);
        return this->*field;
    }
    // Unlike `attachLocked` this keeps the columns to the right, because a search refills one
    // column without a new selection. False means that nothing was changed.
    bool replaceLocked(const browseItemPtr& item, int column, ColumnList& dropped)
    {
        if (!item || column < 0 || column >= int(columns->size()))
            return false; // the list was cut back meanwhile: nothing to replace
        dropped.push_back(std::exchange((*columns)[size_t(column)], item));
        return true;
    }

    // Runs `call` on the main thread with the live controller; dropped when it is gone.
    void onMain(std::function<void(BrowserController*)> call, bool wait)
    {
        // The pointer is tested twice: here, to post nothing for a controller that is gone, and
        // again inside the call, because the controller may be destroyed while the call waits its
        // turn. With `wait` set the caller must not hold `threadLock`, as many of these calls take
        // it on the main thread.
        QPointer<BrowserController> c = controller;
        if (!c)
            return;
        qx::performOnMainThread(
            c.data(),
            [c, call = std::move(call)] {
                if (c)
                    call(c.data());
            },
            wait);
    }

    // Reloads the shown columns from `first` on, each on the main thread, while the list still reaches
    // that far and the controller lives.
    void reloadColumnsFrom(int first)
    {
        // The length is read anew on each turn because a click may cut the list back between two
        // columns. The lock is released before the call, which waits for the main thread, where
        // `reloadBrowserColumn` takes the same lock.
        for (int c = first;; ++c) {
            {
                std::lock_guard g(threadLock);
                if (c >= int(columns->size()))
                    break;
            }
            onMain([c](BrowserController* ctl) { ctl->reloadBrowserColumn(c); }, true);
            if (isGone())
                break;
        }
    }
};

// Lets go of dropped column items: off the main thread when called on it.
static void letGo(ColumnList& dropped)
{
    // To be called after `threadLock` is released, so that freeing large columns holds up no other
    // thread. On a worker the items are freed right here.
    if (dropped.empty())
        return;
    if (qx::isMainThread())
        releaseOffMainThread(std::make_shared<ColumnList>(std::move(dropped)));
    dropped.clear();
}

// ---- set-up ---------------------------------------------------------------------------------------------

BrowserController::BrowserController(QObject* parent) : QObject(parent), m_state(std::make_shared<State>())
{
    // Set before any thread exists, since `onMain` reads it from the workers.
    m_state->controller = this;
}

// The order matters. The observers go first so that no new notice arrives, then `gone` stops new
// fills, then the running ones are waited for, at most 60 seconds. After that the work lists are
// emptied and the window is deleted. The state itself may live on in threads that are still
// ending.
BrowserController::~BrowserController()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    State& s = *m_state;
    {
        std::unique_lock l(s.lifeLock);
        s.gone = true;
        // A fill in progress uses the mirror, which may go right after this window: wait for it. Workers
        // waiting for the main thread are not in a fill; their calls are dropped with this controller.
        s.lifeChanged.wait_for(l, std::chrono::seconds(60), [&] { return s.fills == 0; });
    }
    {
        std::lock_guard g(s.threadLock);
        // What the workers see next: nothing current, so they end.
        s.lastSelect.reset();
        s.lastRefresh.reset();
        // Without queued items the last-played worker leaves its loop at the next look, just as
        // the two others do when they find null.
        s.lastPlayedWork.clear();
    }
    delete window;
}

// Builds the widgets once; a second call returns at once. The pointers copied out of `ui` stay
// valid after that object is gone because the widgets belong to the window, which the destructor
// deletes.
void BrowserController::loadInterface()
{
    if (window)
        return;
    auto* w = new QWidget(nullptr, Qt::Window);
    Ui::BrowserWindow ui;
    ui.setupUi(w);
    window = w;
    theBrowser = ui.theBrowser;
    searchField = ui.searchField;
    progress = ui.progress;
    catList = ui.catList;
    propList = ui.propList;
    endButton = ui.endButton;
    nextButton = ui.nextButton;
    infoButton = ui.infoButton;
    requestButton = ui.requestButton;
    cueButton = ui.cueButton;
    cuePos = ui.cuePos;
    mainSplit = ui.mainSplit;
    propSplit = ui.propSplit;
    forwardHistButton = ui.forwardHistButton;
    backHistButton = ui.backHistButton;
    progress->setVisible(false);
    propList->setModel(new PropertyRowsModel(false, propList));
    catList->setModel(new PropertyRowsModel(true, catList));
    // Thousandths of the item's duration. `posAction` divides by the same 1000 and
    // `cuePositionUpdateEvent` multiplies by it, so the three have to change together.
    cuePos->setRange(0, 1000);
    // Stays disabled until `cueMetaUpdate` has learned a duration, without which a slider position
    // has no meaning in seconds.
    cuePos->setEnabled(false);
    for (QTableView* t : {propList, catList}) {
        t->setDragDropMode(QAbstractItemView::NoDragDrop);
        t->setAcceptDrops(false);
        t->verticalHeader()->hide();
        t->horizontalHeader()->setStretchLastSection(true);
        t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    }
    // As designed: the columns take most of the width, the properties sit above the categories.
    mainSplit->setStretchFactor(0, 3);
    mainSplit->setStretchFactor(1, 1);
    // The splitters share their room in proportion to these numbers, so 3000 to 1000 gives the
    // right-hand pane a quarter, and 2000 to 1000 below gives the categories a third.
    mainSplit->setSizes({3000, 1000});
    propSplit->setSizes({2000, 1000});
}

// Completes the set-up once the widgets exist. The font, source and loaders are made before the
// observers are registered, because a notice can start a worker that uses them at once.
void BrowserController::awakeFromNib()
{
    loadInterface();
    State& s = *m_state;
    if (!s.filler) {
        s.cellFont = ColumnStrip::cellFont();
        s.source = std::make_unique<ServerImageSource>(image);
        s.filler = std::make_unique<ColumnFiller>(*s.source);
        s.properties = std::make_unique<ItemPropertyLoader>(*s.source);
    }

    // The mirror: the root is rebuilt when the server settings arrive or change.
    auto& center = qx::NotificationCenter::defaultCenter();
    // Clears what this object had registered, so that a notice is not handled twice.
    center.removeObserver(this);
    // The notice may be posted from another thread, so the work is handed to the main thread. The
    // notice is captured by value and the controller by a `QPointer`, since both may be gone from
    // the poster's side by the time the call runs.
    center.addObserver(this, QStringLiteral("metaChanged"), {}, [this](const qx::Notification& n) {
        QPointer<BrowserController> self(this);
        qx::performOnMainThread(this, [self, n] {
            if (self)
                self->metaUpdate(n);
        });
    });

    // The cue player's item, players, status and bus; the display tick.
    const auto observe = [this, &center](const char* name,
                                         void (BrowserController::*handler)(const qx::Notification&)) {
        center.addObserver(this, QLatin1String(name), {}, [this, handler](const qx::Notification& n) {
            QPointer<BrowserController> self(this);
            qx::performOnMainThread(this, [self, n, handler] {
                if (self)
                    (self->*handler)(n);
            });
        });
    };
    observe("playersChanged", &BrowserController::playersUpdate);
    observe("pStatChanged", &BrowserController::pstatUpdate);
    observe("setBus", &BrowserController::busUpdate);
    // Handled directly and not handed over: a tick posted on another thread is skipped, and the
    // next one brings the slider up to date.
    center.addObserver(this, QStringLiteral("updateTimers"), {}, [this](const qx::Notification&) {
        if (qx::isMainThread())
            cuePositionUpdateEvent();
    });
    connect(endButton, &QPushButton::clicked, this, [this] { endAction(); });
    connect(nextButton, &QPushButton::clicked, this, [this] { nextAction(); });
    connect(requestButton, &QPushButton::clicked, this, [this] { requestAction(); });
    connect(infoButton, &QPushButton::clicked, this, [this] { infoAction(); });
    connect(cueButton, &QPushButton::clicked, this, [this] { cueAction(); });
    // `valueChanged` also fires when the program moves the slider. Without the flag each tick of
    // the display would send the player back to the position it has just reported.
    connect(cuePos, &QSlider::valueChanged, this, [this] {
        if (!m_settingSlider)
            posAction();
    });

    // Copy and Get Info follow the selection; a drag from a selected row offers copies of the rows.
    if (!copyAction) {
        copyAction = new QAction(tr("Copy"), window);
        copyAction->setObjectName(QStringLiteral("copy"));
        copyAction->setShortcut(QKeySequence::Copy);
        copyAction->setShortcutContext(Qt::WindowShortcut);
        getInfoAction = new QAction(tr("Get Info"), window);
        getInfoAction->setObjectName(QStringLiteral("getInfo"));
        window->addAction(copyAction);
        window->addAction(getInfoAction);
        connect(copyAction, &QAction::triggered, this, [this] {
            // Checked again at the moment of use, because a worker may have replaced or cut the
            // columns since the action was last enabled.
            if (validateUserInterfaceItem(copyAction))
                copy();
        });
        connect(getInfoAction, &QAction::triggered, this, [this] {
            if (validateUserInterfaceItem(getInfoAction))
                getInfo();
        });
    }
    connect(theBrowser, &ColumnStrip::singleClicked, this, [this] { validateActions(); });
    connect(theBrowser, &ColumnStrip::dragRequested, this, [this](int column) { startDrag(column); });
    validateActions();

    // The strip, the search field and the history buttons.
    connect(theBrowser, &ColumnStrip::singleClicked, this, [this] { browserSingleClick(true); });
    connect(theBrowser, &ColumnStrip::doubleClicked, this,
            [this](int column, int row) { browserDoubleClick(column, row); });
    // Typed text only: a text set by the program starts no search.
    connect(searchField, &QLineEdit::textEdited, this, [this] { likeFieldSearch(); });
    connect(backHistButton, &QToolButton::clicked, this, [this] { backHistoryAction(); });
    connect(forwardHistButton, &QToolButton::clicked, this, [this] { forwardHistoryAction(); });
    connect(propList, &QTableView::doubleClicked, this,
            [this](const QModelIndex& i) { propDoubleClick(propList, i.row()); });
    connect(catList, &QTableView::doubleClicked, this,
            [this](const QModelIndex& i) { propDoubleClick(catList, i.row()); });

    qx::restoreWindowFrame(window, QStringLiteral("BrowserView"));
    // Split fractions: only when both exist and neither is above 1.
    using qx::Preferences::contains;
    if (contains(QStringLiteral("CategoriesWidth")) && contains(QStringLiteral("CategoriesHeight"))) {
        const float w = qx::Preferences::value(QStringLiteral("CategoriesWidth")).toFloat();
        const float h = qx::Preferences::value(QStringLiteral("CategoriesHeight")).toFloat();
        // The width fraction is the right-hand pane's share of the window and the height fraction
        // the categories' share of that pane; note that the height is passed first. Otherwise the
        // shares set in `loadInterface` stay.
        if (w <= 1.0f && h <= 1.0f)
            resizeSubviewsWithHeight(h, w);
    }
    // Shows whatever the column list already holds; the rows themselves arrive with a
    // "metaChanged" notice.
    reloadData();
    updateHistoryEnable();
    applyActionButtons(nullptr);

    qx::restoreWindowVisibility(window, QStringLiteral("BrowserView"), true);
}

// Has an effect only after `awakeFromNib` has made the filler; before that the observer is
// dropped.
void BrowserController::setStatementObserver(ColumnFiller::StatementObserver observer)
{
    if (m_state->filler)
        m_state->filler->setStatementObserver(std::move(observer));
}

void BrowserController::setPropertyStatementObserver(ItemPropertyLoader::StatementObserver observer)
{
    if (m_state->properties)
        m_state->properties->setStatementObserver(std::move(observer));
}

// ---- layout ---------------------------------------------------------------------------------------------

void BrowserController::resizeSubviewsWithHeight(float height, float width)
{
    if (!mainSplit || !propSplit)
        return;
    // Brings the layout up to date first, so that the splitters' sizes read below are the real
    // ones.
    if (window && window->layout())
        window->layout()->activate();
    // A stored fraction outside 0..1 (a damaged preference) is taken as the nearest end.
    const auto clamp01 = [](float f) { return std::isfinite(f) ? std::clamp(f, 0.0f, 1.0f) : 0.0f; };
    // The fraction is the second pane's share of the room without the handle. A visible split 406
    // high with a handle of 6 and a fraction of 0.25 has a room of 400, so the panes get 300 and
    // 100.
    const auto share = [](QSplitter* split, float fraction) {
        const int whole = split->orientation() == Qt::Vertical ? split->height() : split->width();
        // A split not laid out yet takes the sizes as weights: give them a room fine enough for that.
        const int room = split->isVisible() ? std::max(whole - split->handleWidth(), 0) : 100000;
        const int second = int(std::lround(double(room) * double(fraction)));
        split->setSizes({room - second, second});
    };
    share(propSplit, clamp01(height));
    share(mainSplit, clamp01(width));
}

// ---- columns --------------------------------------------------------------------------------------------

double BrowserController::measureContentWidth(const QxTable* rows, const QFont& font)
{
    // The widest text of the display column, capped at 250, plus 20. A widest text of 180 gives
    // 200 and one of 600 gives 270. Without rows or a display column the result is 20. It reads
    // nothing of the controller, so a worker can call it without a lock.
    double widest = 0.0;
    const int display = rows ? displayColumn(*rows) : -1;
    if (display >= 0 && !rows->isEmpty()) {
        const QFontMetricsF fm(font);
        for (qsizetype r = 0; r < rows->rowCount(); ++r) {
            const QString& text = rows->text(r, display);
            if (!text.isEmpty())
                widest = std::max(widest, fm.horizontalAdvance(text));
        }
    }
    return std::min(widest, 250.0) + 20.0;
}

int BrowserController::numberOfRowsInColumn(int column) const
{
    std::lock_guard g(m_state->threadLock);
    const browseItemPtr& item = m_state->columnLocked(column);
    return item ? int(item->rowCount()) : 0;
}

// A column that does not exist or is not measured yet gets 20, the same width as an empty one.
double BrowserController::getRequiredColumnWidth(int column) const
{
    std::lock_guard g(m_state->threadLock);
    const browseItemPtr& item = m_state->columnLocked(column);
    if (!item)
        return 20.0;
    const double w = item->getContentWidth();
    return w < 0 ? 20.0 : w;
}

// Copies the list but not the items: the caller can walk it without the lock, while the items are
// still those the browser uses.
ColumnList BrowserController::columns() const
{
    std::lock_guard g(m_state->threadLock);
    return *m_state->columns;
}

// Puts `item` at `column` and drops what lay to the right; with a null item it just cuts the list
// there. The measuring comes before the lock because it goes through all rows. The call on the
// main thread is waited for and takes `threadLock` itself, so the caller must not hold it.
void BrowserController::attachNewColumnData(browseItemPtr item, int column)
{
    State& s = *m_state;
    s.measure(item);
    ColumnList dropped;
    {
        std::lock_guard g(s.threadLock);
        s.attachLocked(item, column, dropped);
    }
    letGo(dropped);
    const bool attached = bool(item);
    s.onMain(
        [column, attached](BrowserController* c) {
            // The strip is brought up to date before the signal, so whoever receives it finds the
            // column on screen.
            c->reloadBrowserColumn(column);
            if (attached)
                emit c->columnAttached(column);
        },
        true);
}

// Replaces one column and redisplays from there on, keeping the columns to the right. With a null
// item nothing is replaced and only the display is renewed, as `restore` uses it.
void BrowserController::reloadData(int column, browseItemPtr item)
{
    State& s = *m_state;
    s.measure(item);
    ColumnList dropped;
    if (item) {
        std::lock_guard g(s.threadLock);
        s.replaceLocked(item, column, dropped);
    }
    letGo(dropped);
    s.reloadColumnsFrom(std::max(column, 0));
}

// Reads the state at the time it runs instead of being handed the item, so a call that was queued
// for a while still shows what is current. It must run on the main thread.
void BrowserController::reloadBrowserColumn(int column)
{
    if (!theBrowser)
        return;
    int count = 0;
    browseItemPtr item;
    {
        std::lock_guard g(m_state->threadLock);
        count = int(m_state->columns->size());
        item = m_state->columnLocked(column);
    }
    // This only shortens the strip. With four columns shown and two in the list it goes to two,
    // even when `column` itself no longer exists; that is how a cut by `attachNewColumnData`
    // reaches the screen. A longer list does not widen it here: the new column comes in by
    // `setColumn`.
    theBrowser->setColumnCount(std::min(theBrowser->columnCount(), count));
    if (item)
        theBrowser->setColumn(column, item->getData(), item->getLeaf(), item->getContentWidth());
}

void BrowserController::reloadData()
{
    reloadBrowserColumn(0);
}

// ---- display operations ---------------------------------------------------------------------------------

void BrowserController::showLikeField()
{
    if (searchField)
        searchField->setEnabled(true);
}

void BrowserController::hideLikeField()
{
    if (searchField)
        searchField->setEnabled(false);
}

// A text that is already there is left alone, because setting it would move the cursor and clear
// the undo steps while the operator is typing.
void BrowserController::setLikeField(const QString& text)
{
    if (searchField && searchField->text() != text)
        searchField->setText(text);
}

void BrowserController::updateLocationNameOnMain(const QString& title)
{
    if (window)
        window->setWindowTitle(title);
}

// Takes both lists in one hold of the lock, so that they belong to the same item, and fills the
// tables after releasing it. A null list empties its table.
void BrowserController::reloadPropertyView()
{
    RowListPtr p, c;
    {
        std::lock_guard g(m_state->threadLock);
        p = m_state->pList;
        c = m_state->cList;
    }
    if (auto* m = propList ? dynamic_cast<PropertyRowsModel*>(propList->model()) : nullptr)
        m->setRows(p);
    if (auto* m = catList ? dynamic_cast<PropertyRowsModel*>(catList->model()) : nullptr)
        m->setRows(c);
}

void BrowserController::applyActionButtons(const RowListPtr& propertyRows)
{
    const ActionButtons b = actionButtonsFor(propertyRows.get());
    // `loadInterface` sets the five buttons together, so testing one of them stands for all.
    if (!endButton)
        return;
    endButton->setEnabled(b.end);
    nextButton->setEnabled(b.next);
    infoButton->setEnabled(b.info);
    requestButton->setEnabled(b.request);
    cueButton->setEnabled(b.cue);
}

// Can be called from any thread, and with `threadLock` held as in `likeFieldSearch`, since the
// call is not waited for.
void BrowserController::startProgress()
{
    m_state->onMain(
        [](BrowserController* c) {
            if (c->progress)
                c->progress->setVisible(true);
        },
        false);
}

void BrowserController::stopProgress()
{
    m_state->onMain(
        [](BrowserController* c) {
            if (c->progress)
                c->progress->setVisible(false);
        },
        false);
}

// ---- the property pane ----------------------------------------------------------------------------------

void BrowserController::loadItemProperties(const RowPtr& row)
{
    // A row is loaded on the calling thread. Null clears the pane at once: the lists go, the five
    // buttons are disabled and the cue player is given up.
    if (row) {
        loadPropertiesInThread(m_state, row);
        return;
    }
    {
        std::lock_guard g(m_state->threadLock);
        m_state->pList.reset();
        m_state->cList.reset();
    }
    if (endButton)
        for (QPushButton* b : {endButton, nextButton, infoButton, requestButton, cueButton})
            b->setEnabled(false);
    reloadPropertyView();
    cueItem(nullptr);
}

// Runs on a worker and blocks it for the length of the query. The row is noted in `lastInfo`
// before the query, so a second request for the same row returns at once.
void BrowserController::loadPropertiesInThread(const std::shared_ptr<State>& s, const RowPtr& row)
{
    {
        std::lock_guard g(s->threadLock);
        if (row == s->lastInfo)
            return; // shown already
        s->lastInfo = row;
    }
    ItemProperties loaded;
    // The result travels through `loaded`, and the null item returned just satisfies `fill`. When
    // the fill does not run or fails, `loaded` stays empty and the pane shows no properties.
    s->fill([&] {
        loaded = s->properties->load(*row);
        return browseItemPtr();
    });
    RowListPtr pList;
    {
        std::lock_guard g(s->threadLock);
        s->pList = loaded.properties;
        // A load without categories leaves the earlier list in place.
        if (loaded.categories)
            s->cList = loaded.categories;
        pList = s->pList;
        if (loaded.file && pList) {
            // Queued in the same hold of the lock that decides whether a worker is needed. The
            // worker looks for more and clears its flag under that lock too, so an item cannot be
            // left in the queue without a worker.
            s->lastPlayedWork.push_back(pList);
            if (!s->lastPlayedThread && !s->isGone()) {
                s->lastPlayedThread = true;
                s->threadStarted();
                std::thread(&BrowserController::lastPlayedInThread, s).detach();
            }
        }
    }
    s->onMain(
        [pList](BrowserController* c) {
            // The buttons follow the list of this load, while the tables are filled from whatever
            // the state holds when the call runs.
            c->applyActionButtons(pList);
            c->reloadPropertyView();
        },
        false);
}

// Works through the queue with `threadLock` held between the steps and released for each query.
// Each item's rows are appended to its list, found again by address in the state and in the
// history.
void BrowserController::lastPlayedInThread(std::shared_ptr<State> s)
{
    std::unique_lock g(s->threadLock);
    while (!s->lastPlayedWork.empty()) {
        RowListPtr work = std::move(s->lastPlayedWork.front());
        s->lastPlayedWork.pop_front();
        g.unlock();
        QxRows played;
        s->fill([&] {
            played = s->properties->lastPlayed(*work);
            return browseItemPtr();
        });
        g.lock();
        // Added to the item's list: the one shown when it is still this item's, and the one the history
        // keeps when the operator has moved on, so that going back shows them too.
        if (!played.isEmpty()) {
            // The old list is not extended in place because the main thread may be reading it. A
            // new list is built, and its new address is also what makes `setRows` take it up.
            QxRows rows = *work;
            rows += played;
            const RowListPtr grown = std::make_shared<const QxRows>(std::move(rows));
            s->history.propertyRowsGrew(work, grown);
            if (s->pList == work)
                s->pList = grown;
        }
        g.unlock();
        s->onMain([](BrowserController* c) { c->reloadPropertyView(); }, false);
        // The worker's hold on the old list ends while the lock is free, as it may be the last one
        // and the rows would then be freed here.
        work.reset();
        g.lock();
    }
    // Still in the hold of the lock in which the queue was found empty, so an item queued after
    // this starts a new worker.
    s->lastPlayedThread = false;
    g.unlock();
    s->threadEnded();
}

RowListPtr BrowserController::propertyRows() const
{
    return m_state->readLocked(&State::pList);
}

RowListPtr BrowserController::categoryRows() const
{
    return m_state->readLocked(&State::cList);
}

// ---- actions --------------------------------------------------------------------------------------------

void BrowserController::addToQueue(const QString& where)
{
    const RowListPtr rows = propertyRows();
    if (!rows || !session)
        return;
    QString command;
    if (const std::optional<QString> id = propertyValue(*rows, QStringLiteral("ItemID"))) {
        const std::optional<qint64> n = wholeInteger(*id);
        if (!n)
            return;
        command = QStringLiteral("add ") + where + QStringLiteral(" item:///") + qx::numberArg(*n);
    } else if (const std::optional<QString> name = propertyValue(*rows, QStringLiteral("Name"))) {
        command = QStringLiteral("add ") + where + QStringLiteral(" input:///") + qx::commandArg(*name);
    } else {
        return;
    }
    session->SendString(command, nullptr, qx::identityOf(this));
}

void BrowserController::endAction()
{
    addToQueue(QStringLiteral("-1"));
}

void BrowserController::nextAction()
{
    addToQueue(QStringLiteral("-2"));
}

void BrowserController::requestAction()
{
    // The ID is read and checked here, so a pane without a valid item starts no thread, and the
    // worker does not depend on what the pane shows later.
    const RowListPtr rows = propertyRows();
    const std::optional<QString> id = rows ? propertyValue(*rows, QStringLiteral("ItemID")) : std::nullopt;
    const std::optional<qint64> item = id ? wholeInteger(*id) : std::nullopt;
    if (!item)
        return;
    // The insert may wait for the database (or a tunnel's password prompt): never on this thread.
    std::shared_ptr<State> s = m_state;
    s->threadStarted();
    std::thread([s, item = *item] {
        // Run as a fill so that the window's end waits for the insert. Without server settings
        // nothing is sent.
        s->fill([&] {
            if (const std::optional<QVariantMap> settings = s->source->getServerSettings()) {
                QxLibrary library(*settings, s->source->tunnelController());
                // For item 42 the text becomes "INSERT INTO [prefix]request (Item, Location,
                // comment) VALUES (42, [loc-id], 'DJ request')". The ID goes in as a number and
                // not as text.
                library.getQueryResults(std::move(
                    QxSql(QStringLiteral("INSERT INTO [prefix]request (Item, Location, comment) VALUES ("))
                        .number(item)
                        .sql(QStringLiteral(", [loc-id], 'DJ request')"))));
            }
            return browseItemPtr();
        });
        s->threadEnded();
    }).detach();
}

// ---- copy and drag --------------------------------------------------------------------------------------

RowsPtr BrowserController::selectedColumnRows(QList<int>* selected) const
{
    // The selected row numbers come from the strip and the rows from the state, read one after the
    // other. A worker may replace the column in between, so callers have to check each number
    // against `rowCount`, and the returned pointer for null even when `selected` is filled.
    selected->clear();
    const int column = theBrowser ? theBrowser->selectedColumn() : -1;
    if (column < 0)
        return nullptr;
    *selected = theBrowser->selectedRows(column);
    // The rows are not changed once filled: they are read after the lock.
    std::lock_guard g(m_state->threadLock);
    const browseItemPtr& item = m_state->columnLocked(column);
    return item ? item->getData() : nullptr;
}

QStringList BrowserController::selectedItemIDs() const
{
    QList<int> selected;
    const RowsPtr rows = selectedColumnRows(&selected);
    QStringList ids;
    if (!rows)
        return ids;
    const int itemID = rows->column(u"ItemID");
    // Row numbers outside the column and IDs of 0 are left out, so the list can be shorter than
    // the selection, or empty. `validateUserInterfaceItem` uses that to switch Get Info off.
    for (const int r : selected)
        if (r >= 0 && r < rows->rowCount())
            if (const std::optional<qint64> id = rowInteger(*rows, r, itemID); id && *id != 0)
                ids << QString::number(*id);
    return ids;
}

std::optional<qx::PasteboardRows> BrowserController::selectedPasteboardRows(bool* hasAddress) const
{
    // Written before the first return, so the caller finds a defined value even when nothing is
    // selected.
    if (hasAddress)
        *hasAddress = false;
    QList<int> selected;
    const RowsPtr rows = selectedColumnRows(&selected);
    if (selected.isEmpty() || !rows || rows->isEmpty())
        return std::nullopt;
    const int itemID = rows->column(u"ItemID");
    const int urlColumn = rows->column(u"URL");
    const bool library = image && image->getServerSettings().has_value();
    const QString fingerprint = image ? QString::number(image->getDBFingerprint()) : QString();
    qx::PasteboardRows out;
    out.data = QList<QVariantMap>();
    for (const int r : selected) {
        if (r < 0 || r >= rows->rowCount())
            continue;
        const std::optional<qint64> id = rowInteger(*rows, r, itemID);
        QVariantMap entry;
        if (library && id && *id != 0) {
            entry = {{QStringLiteral("ID"), QString::number(*id)},
                     {QStringLiteral("URL"), QStringLiteral("item:///") + QString::number(*id)},
                     {QStringLiteral("Fingerprint"), fingerprint}};
        } else if (urlColumn >= 0) {
            entry = {{QStringLiteral("URL"), rows->text(r, urlColumn)}};
        }
        if (hasAddress && (itemID >= 0 || urlColumn >= 0))
            *hasAddress = true;
        // A row with neither still adds an empty entry, so the list keeps one entry for each
        // selected row that exists.
        out.data->append(entry);
    }
    return out;
}

namespace {

// Each row's address after a line break, so that the text starts with one (the addresses were written one
// per line, each followed by its line end).
void setPlainText(qx::PasteboardRows& rows)
{
    // Moves the line break from the end to the front: "a\nb\n" becomes "\na\nb". A text without a
    // final line break stays as it is.
    if (rows.text.endsWith(u'\n'))
        rows.text = u'\n' + rows.text.chopped(1);
}

} // namespace

// Copies in two steps. The clipboard gets a first version at once, built without the database; a
// worker then looks up the files' addresses and completes the same object through `inFlight`.
void BrowserController::copy()
{
    std::optional<qx::PasteboardRows> rows = selectedPasteboardRows();
    if (!rows || !m_state->source)
        return;
    // The rows are on the clipboard from now on. Until their files are known, a library row offers its ID
    // and fingerprint but no address: "item:///" names another item in another server's library.
    qx::PasteboardRows early;
    early.data = QList<QVariantMap>();
    // Each entry is a copy, so removing the address here leaves `rows` as it was, and the worker
    // can still fall back to it.
    for (QVariantMap entry : *rows->data) {
        if (entry.contains(QStringLiteral("ID")))
            entry.remove(QStringLiteral("URL"));
        early.data->append(entry);
    }
    auto inFlight = std::make_shared<qx::CopyInFlight>(std::move(early));
    // The clipboard takes ownership of the data object. `inFlight` is shared between it and the
    // worker, so either may go first.
    QGuiApplication::clipboard()->setMimeData(new qx::CopyMimeData(inFlight));
    std::shared_ptr<State> s = m_state;
    s->threadStarted();
    std::thread([s, inFlight, rows = std::move(*rows)]() mutable {
        // Set as the last step of the fill. It stays false when the fill is refused or throws, and
        // the copy is then finished without the looked-up rows, so that it does not stay open.
        bool done = false;
        s->fill([&] {
            const std::optional<QVariantMap> settings = s->source->getServerSettings();
            qx::LibraryAddressLookup lookup(settings, s->source->tunnelController());
            // A library row carries its file's URL; "item:///" + its ID only when no file is found.
            QHash<quint32, std::optional<QString>> found;
            // Remembers misses as well as hits, so an ID selected twice, or asked for again by
            // `fillAddresses`, costs one look-up.
            auto urlOf = [&](quint32 id) {
                auto it = found.find(id);
                if (it == found.end())
                    it = found.insert(id, lookup(id));
                return *it;
            };
            for (QVariantMap& entry : *rows.data) {
                const qint64 id = qx::intValueOf(entry.value(QStringLiteral("ID")));
                // The look-up takes 32-bit IDs. Rows without an ID and values outside that range
                // keep the address they came with.
                if (id <= 0 || id > qint64(UINT32_MAX))
                    continue;
                if (const std::optional<QString> url = urlOf(quint32(id)); url && !url->isEmpty())
                    entry.insert(QStringLiteral("URL"), *url);
            }
            qx::fillAddresses(rows, urlOf);
            done = true;
            return browseItemPtr();
        });
        setPlainText(rows);
        // No server settings: every program may read the clipboard.
        rows.settings.reset();
        if (done)
            inFlight->finish(std::move(rows));
        else
            inFlight->finish();
        // Sent after `finish`, so a receiver that reads the clipboard then finds the final rows.
        s->onMain([](BrowserController* c) { emit c->copied(); }, false);
        s->threadEnded();
    }).detach();
}

namespace {

// The files' URLs a drag's look-up found, by library item.
struct FoundURLs {
    // Guards `urls`, which the look-up made in `dragData` fills and `retrieveData` reads.
    std::mutex lock;
    QHash<quint32, QString> urls;
};

// A drag's data: when a reader asks for the data list, library rows carry their files' URLs (looked up
// once, as for the file paths); "item:///" + the ID only where no file is found.
class BrowserDragData : public qx::LazyRowsMimeData {
public:
    BrowserDragData(qx::PasteboardRows rows, std::function<qx::LibraryURLLookup()> makeLookup,
                    std::shared_ptr<FoundURLs> found)
        : LazyRowsMimeData(std::move(rows), std::move(makeLookup)), m_found(std::move(found))
    {
    }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        if (mimeType != qx::kMetaDataMimeType)
            return LazyRowsMimeData::retrieveData(mimeType, type);
        // Asked for its side effect: producing the file names runs the look-ups, and these leave
        // the addresses they find in `m_found`. The returned value is not needed.
        LazyRowsMimeData::retrieveData(qx::kFilenamesMimeType, type); // the look-ups, once
        qx::PasteboardRows data;
        data.data = unresolvedRows().data;
        if (!data.data)
            return {};
        {
            std::lock_guard g(m_found->lock);
            // Changes a copy of the rows. Rows whose ID has no address in `m_found` keep the one
            // they had.
            for (QVariantMap& entry : *data.data) {
                const qint64 id = qx::intValueOf(entry.value(QStringLiteral("ID")));
                if (id > 0 && id <= qint64(UINT32_MAX))
                    if (const auto it = m_found->urls.constFind(quint32(id)); it != m_found->urls.cend())
                        entry.insert(QStringLiteral("URL"), *it);
            }
        }
        // Written to a temporary object, from which the bytes of the one format are taken, so the
        // drag uses the same encoding as `writePasteboard`.
        QMimeData encoded;
        qx::writePasteboard(&encoded, data);
        return encoded.data(qx::kMetaDataMimeType);
    }

private:
    std::shared_ptr<FoundURLs> m_found;
};

} // namespace

// Builds the data for a drag of the selected rows, or returns null when there is nothing to offer.
// The caller owns the object. No database work happens here: the second argument makes the look-up
// when it is called.
QMimeData* BrowserController::dragData(int column) const
{
    if (!theBrowser || column != theBrowser->selectedColumn())
        return nullptr; // a drag from another column writes nothing
    bool hasAddress = false;
    std::optional<qx::PasteboardRows> rows = selectedPasteboardRows(&hasAddress);
    if (!rows || !hasAddress)
        return nullptr;
    std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    if (settings)
        rows->settings = qx::settingsForPasteboard(*settings);
    sshTunnelController* tunnel = session ? session->tunnelController() : nullptr;
    auto found = std::make_shared<FoundURLs>();
    return new BrowserDragData(
        std::move(*rows),
        [settings, tunnel, found]() -> qx::LibraryURLLookup {
            auto lookup = std::make_shared<qx::LibraryAddressLookup>(settings, tunnel);
            // The returned function holds its own references to the look-up and to the store of
            // addresses, so both last as long as it does.
            return [lookup, found](quint32 id) {
                std::optional<QString> url = (*lookup)(id);
                if (url && !url->isEmpty()) {
                    std::lock_guard g(found->lock);
                    found->urls.insert(id, *url);
                }
                return url;
            };
        },
        found);
}

void BrowserController::startDrag(int column)
{
    QMimeData* mime = dragData(column);
    if (!mime)
        return;
    // The drag object takes over the data. `exec` returns once the drop is done or given up, and
    // with copying as the sole action the source rows stay.
    auto* drag = new QDrag(theBrowser->view(column));
    drag->setMimeData(mime);
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void BrowserController::getInfo()
{
    const QStringList ids = selectedItemIDs();
    if (ids.isEmpty() || !m_state->source)
        return;
    std::shared_ptr<State> s = m_state;
    // A copy, so that the default report added below does not end up in the controller's own
    // options.
    QxManagerConn::Options options = managerOptions;
    // When the manager cannot be reached the console says why.
    if (!options.report)
        options.report = QxManagerConn::consoleReport(session);
    s->threadStarted();
    std::thread([s, ids, options] {
        // The library part uses the mirror's settings: it runs as a fill, which the window's end waits for.
        std::optional<QVariantMap> payload;
        s->fill([&] {
            const std::optional<QVariantMap> settings = s->source->getServerSettings();
            if (!settings)
                return browseItemPtr();
            payload = QxManagerConn::libraryItemsPayload(ids, *settings, s->source->tunnelController());
            return browseItemPtr();
        });
        // Outside the fill on purpose: reaching the manager may take time, and the window's end
        // should wait only for the part that uses the mirror's settings. No payload means no
        // settings or a fill that did not run.
        if (payload)
            QxManagerConn(options).openItemInQxManagerHere(*payload);
        s->threadEnded();
    }).detach();
}

bool BrowserController::validateUserInterfaceItem(const QAction* action) const
{
    if (!action || !theBrowser)
        return false;
    // The action is known by the object name given in `awakeFromNib`; a name changed there has to
    // change here too.
    const QString name = action->objectName();
    if (name != u"copy" && name != u"getInfo")
        return false;
    if (name == u"getInfo")
        return !selectedItemIDs().isEmpty();
    // Copy: a selected row of a column whose rows have a library item or an address.
    QList<int> selected;
    const RowsPtr rows = selectedColumnRows(&selected);
    if (!rows || (rows->column(u"ItemID") < 0 && rows->column(u"URL") < 0))
        return false;
    return std::any_of(selected.begin(), selected.end(),
                       [&](int r) { return r >= 0 && r < rows->rowCount(); });
}

void BrowserController::validateActions()
{
    if (copyAction)
        copyAction->setEnabled(validateUserInterfaceItem(copyAction));
    if (getInfoAction)
        getInfoAction->setEnabled(validateUserInterfaceItem(getInfoAction));
}

// ---- cue and audition -----------------------------------------------------------------------------------

void BrowserController::setCueLabel(const QString& title)
{
    // The text is more than a label: `cueAction` reads it back to choose what a click does. "Cue",
    // "Play" and "Stop" must therefore stay exactly as they are compared there.
    if (cueButton)
        cueButton->setText(title);
}

void BrowserController::setCuePositionEnabled(bool enabled)
{
    if (!cuePos)
        return;
    if (!enabled) {
        // Going back to 0 is not a move by the operator, so the flag keeps `posAction` from
        // sending it to a player.
        m_settingSlider = true;
        cuePos->setValue(0);
        m_settingSlider = false;
    }
    cuePos->setEnabled(enabled);
}

int BrowserController::cuePlayerNumber() const
{
    return m_state->readLocked(&State::cuePlayer);
}

quint32 BrowserController::cueItemUID() const
{
    return m_state->readLocked(&State::cueUID);
}

// Gives up the current cue player, then cues the item described by `rows`, if there is one. Null
// just releases the player and resets the button and slider. Must be called without `threadLock`,
// which it takes itself.
void BrowserController::cueItem(const RowListPtr& rows)
{
    State& s = *m_state;
    const quint32 source = qx::identityOf(this);
    checkNotUnderMirror();
    {
        std::lock_guard g(s.threadLock);
        // A caller that has lost the player sets `cuePlayer` to -1 beforehand, and then no
        // "unload" goes out for a player that may serve something else by now.
        if (s.cuePlayer >= 0 && session)
            session->SendString(QStringLiteral("unload ") + qx::numberArg(s.cuePlayer), nullptr, source);
        s.cuePlayer = -1;
        s.cueBusSet = false;
        s.cuePosFactor = 0.0f;
        s.cueUID = 0;
    }
    if (!rows) {
        setCuePositionEnabled(false);
        setCueLabel(QStringLiteral("Cue"));
        return;
    }
    const std::optional<QString> type = propertyValue(*rows, QStringLiteral("Type"));
    if (!type || !session)
        return;
    QString url;
    if (type->toLower() == u"input") {
        const std::optional<QString> name = propertyValue(*rows, QStringLiteral("Name"));
        if (!name)
            return;
        url = QStringLiteral("input:///") + qx::commandArg(*name);
    } else {
        const std::optional<QString> id = propertyValue(*rows, QStringLiteral("ItemID"));
        const std::optional<qint64> item = id ? wholeInteger(*id) : std::nullopt;
        if (!item)
            return;
        url = QStringLiteral("item:///") + qx::numberArg(*item);
    }
    QString reply;
    // This waits for the server's reply, so it is sent with the lock released.
    if (!session->SendString(QStringLiteral("cue ") + url, &reply, source) || reply.isEmpty())
        return;
    // Only a reply of exactly the three fields cues: the player number sent on is formatted from the
    // parsed value, so nothing else of the reply reaches a command.
    const std::optional<CueReply> cued = parseCueReply(reply);
    if (!cued)
        return;
    {
        // From here on notices about this player and this item are taken as the cue's own. The
        // slider stays disabled until `cueMetaUpdate` has the item's duration.
        std::lock_guard g(s.threadLock);
        s.cuePlayer = cued->player;
        s.cueUID = cued->uid;
    }
    session->SendString(QStringLiteral("play ") + qx::numberArg(cued->player), source);
    setCueLabel(QStringLiteral("Stop"));
}

void BrowserController::cueAction()
{
    if (!cueButton)
        return;
    State& s = *m_state;
    const QString title = cueButton->text();
    const quint32 source = qx::identityOf(this);
    // "Cue" means that no player is held, so the item in the pane is cued. With the other two
    // texts a player is held, and the click starts or stops it.
    if (title == u"Cue") {
        cueItem(propertyRows());
        return;
    }
    if (title != u"Play" && title != u"Stop")
        return;
    const bool play = title == u"Play";
    {
        std::lock_guard g(s.threadLock);
        if (s.cuePlayer >= 0 && session)
            session->SendString((play ? QStringLiteral("play ") : QStringLiteral("stop ")) +
                                    qx::numberArg(s.cuePlayer),
                                source);
    }
    // Changed at once for the operator; `pstatUpdate` and `playersUpdate` set it again from what
    // the player reports.
    setCueLabel(play ? QStringLiteral("Stop") : QStringLiteral("Play"));
}

void BrowserController::posAction()
{
    State& s = *m_state;
    checkNotUnderMirror();
    // Does not wait: if a worker holds the lock, this slider step is dropped and the main thread
    // stays free.
    std::unique_lock g(s.threadLock, std::try_to_lock);
    if (!g.owns_lock() || s.cuePlayer < 0 || !(s.cuePosFactor > 0.0f) || !cuePos)
        return;
    // For an item of 200 seconds the factor is 0.005, so a slider value of 250 gives 0.25 / 0.005
    // = 50 seconds. The test above keeps a factor of 0 out of the division.
    const float seconds = (float(cuePos->value()) / 1000.0f) / s.cuePosFactor;
    const int player = s.cuePlayer;
    // The values needed are copied by now, and neither the command nor the observers of the notice
    // should run under the lock.
    g.unlock();
    const quint32 source = qx::identityOf(this);
    if (session)
        session->SendString(QStringLiteral("pos ") + qx::numberArg(player) + u' ' + qx::floatText(seconds),
                            source);
    qx::NotificationCenter::defaultCenter().post(
        QStringLiteral("setPosition"), QVariant::fromValue(source),
        QVariantMap{{QStringLiteral("Player"), player}, {QStringLiteral("Value"), seconds}});
}

void BrowserController::cuePositionUpdateEvent()
{
    State& s = *m_state;
    checkNotUnderMirror();
    std::unique_lock g(s.threadLock, std::try_to_lock);
    if (!g.owns_lock() || s.cuePlayer < 0 || !(s.cuePosFactor > 0.0f) || !image || !cuePos)
        return;
    float position = 0.0f;
    {
        // The mirror's lock inside `threadLock` is the permitted order. The position is read out
        // at once, so the item is not used after its lock is released.
        std::lock_guard m(image->getLock());
        if (const qxItemPtr item = image->itemByPlayer(quint32(s.cuePlayer)))
            position = item->getPosition();
    }
    // The reverse of `posAction`: second 50 with a factor of 0.005 gives 250. A value that is not
    // finite becomes 0 and the rest is held within the slider's range, so the rounding gets a
    // number that fits.
    const double value = double(position) * double(s.cuePosFactor) * 1000.0;
    m_settingSlider = true;
    cuePos->setValue(int(std::lround(std::clamp(std::isfinite(value) ? value : 0.0, 0.0, 1000.0))));
    m_settingSlider = false;
}

void BrowserController::cueMetaUpdate(quint32 uid)
{
    if (!image)
        return;
    // The mirror's lock first, released before threadLock is taken: never one inside the other this way.
    bool found = false;
    float duration = 0.0f;
    {
        std::lock_guard m(image->getLock());
        if (const qxItemPtr item = image->itemByUID(uid)) {
            found = true;
            duration = item->getMetaData().value(QStringLiteral("Duration")).toFloat();
        }
    }
    checkNotUnderMirror();
    if (!found) {
        {
            std::lock_guard g(m_state->threadLock);
            // Another item may have been cued while no lock was held. The result then belongs to
            // the old one and is dropped; the test is repeated below for the same reason.
            if (m_state->cueUID != uid)
                return;
            m_state->cuePlayer = -1; // gone with its item: nothing to unload
        }
        cueItem(nullptr);
        return;
    }
    // An absent, zero or non-finite duration gives a factor of 0, which stops both slider
    // directions, and the slider is disabled. A duration of 200 gives 0.005.
    const bool scaled = std::isfinite(duration) && duration > 0.0f;
    {
        std::lock_guard g(m_state->threadLock);
        if (m_state->cueUID != uid)
            return;
        m_state->cuePosFactor = scaled ? 1.0f / duration : 0.0f;
    }
    setCuePositionEnabled(scaled);
}

void BrowserController::playersUpdate(const qx::Notification&)
{
    State& s = *m_state;
    checkNotUnderMirror();
    std::unique_lock g(s.threadLock);
    if (s.cuePlayer < 0 || !image)
        return;
    bool onCue = false, playing = false;
    {
        std::lock_guard m(image->getLock());
        // The player counts as ours only while its item has bit 0x2 set in its bus, the same bit
        // that `busUpdate` watches.
        if (const qxItemPtr item = image->itemByPlayer(quint32(s.cuePlayer));
            item && (item->getBus() & 0x2)) {
            onCue = true;
            playing = item->getStatus() & qxStatus::Playing;
        }
    }
    if (!onCue) {
        s.cuePlayer = -1; // let go without "unload": the player is not ours any more
        // Released first, because `cueItem` takes the same lock and the mutex cannot be taken
        // twice by one thread.
        g.unlock();
        cueItem(nullptr);
        return;
    }
    g.unlock();
    setCueLabel(playing ? QStringLiteral("Stop") : QStringLiteral("Play"));
}

void BrowserController::pstatUpdate(const qx::Notification& n)
{
    // The returned lock is a temporary and is released at the end of this test, so the label is
    // set without it.
    if (!m_state->lockForCueNotice(n))
        return;
    setCueLabel(n.value().toUInt() & qxStatus::Playing ? QStringLiteral("Stop") : QStringLiteral("Play"));
}

void BrowserController::busUpdate(const qx::Notification& n)
{
    std::unique_lock g = m_state->lockForCueNotice(n);
    if (!g)
        return;
    // A bus without the bit counts as a loss only after the bit has been seen. The values 0, 2, 0
    // in turn are ignored, noted and then taken as the loss of the player.
    if (n.value().toUInt() & 0x2) {
        m_state->cueBusSet = true;
        return;
    }
    if (!m_state->cueBusSet)
        return; // not yet seen on the cue bus: nothing to lose
    m_state->cuePlayer = -1;
    g.unlock();
    cueItem(nullptr);
}

// ---- history --------------------------------------------------------------------------------------------

void BrowserController::saveColumnInHistoryLocked()
{
    // To be called before the columns are changed, so that the state saved is the one the operator
    // is leaving. The button update is posted without waiting, because it takes `threadLock`,
    // which is held here.
    m_state->history.saveColumnInHistory(m_state->liveLocked());
    m_state->onMain([](BrowserController* c) { c->updateHistoryEnable(); }, false);
}

void BrowserController::clearColumnHistory()
{
    {
        std::lock_guard g(m_state->threadLock);
        m_state->history.clearColumnHistory();
    }
    m_state->onMain([](BrowserController* c) { c->updateHistoryEnable(); }, false);
}

int BrowserController::historyCount() const
{
    std::lock_guard g(m_state->threadLock);
    return m_state->history.count();
}

int BrowserController::historyIndex() const
{
    std::lock_guard g(m_state->threadLock);
    return m_state->history.index();
}

void BrowserController::updateHistoryEnable()
{
    bool back = false, forward = false;
    {
        // Both flags are read in one hold of the lock, so they describe the same position in the
        // history.
        std::lock_guard g(m_state->threadLock);
        back = m_state->history.canGoBack();
        forward = m_state->history.canGoForward();
    }
    if (backHistButton)
        backHistButton->setEnabled(back);
    if (forwardHistButton)
        forwardHistButton->setEnabled(forward);
}

void BrowserController::backHistoryAction()
{
    State& s = *m_state;
    std::unique_lock g(s.threadLock);
    // The live state is handed over with the step, unlike in `forwardHistoryAction`, since the
    // newest view may not be in the history yet and the way forward needs it.
    std::optional<BrowserState> shown = s.history.back(s.liveLocked());
    if (!shown)
        return;
    // The old list is kept for `restore`, which compares it with the new one to find out what has
    // to be redrawn.
    ColumnListPtr previous = s.showLocked(*shown);
    g.unlock();
    restore(std::move(previous));
}

void BrowserController::forwardHistoryAction()
{
    State& s = *m_state;
    std::unique_lock g(s.threadLock);
    std::optional<BrowserState> shown = s.history.forward();
    if (!shown)
        return;
    ColumnListPtr previous = s.showLocked(*shown);
    g.unlock();
    restore(std::move(previous));
}

// The redisplay after a history step: only the columns whose rows changed are reloaded (their models reset),
// the recorded rows selected again, the search field as the last selected column had it.
void BrowserController::restore(ColumnListPtr previous)
{
    updateHistoryEnable();
    ColumnList restored;
    RowListPtr pList;
    {
        std::lock_guard g(m_state->threadLock);
        // Copied so that the loops below can run without the lock, which `reloadBrowserColumn`
        // takes for each column.
        restored = *m_state->columns;
        pList = m_state->pList;
    }
    if (theBrowser)
        theBrowser->setColumnCount(std::min(theBrowser->columnCount(), int(restored.size())));
    for (const ColumnRedisplay& c : redisplayAfterHistoryChange(previous.get(), restored)) {
        if (c.reload)
            reloadData(c.column, nullptr);
        if (c.selectRow != -1 && theBrowser)
            theBrowser->selectRow(c.selectRow, c.column);
        if (c.setsLikeField) {
            setLikeField(c.likeText);
            c.likeEnable ? showLikeField() : hideLikeField();
        }
    }
    // Columns the restored list has that the screen lacks (a step forward to a longer list).
    for (int c = theBrowser ? theBrowser->columnCount() : 0; c < int(restored.size()); ++c)
        reloadBrowserColumn(c);
    // The step's columns in view: the last one, and the selected one first where both do not fit.
    if (theBrowser) {
        // Revealed in this order so that the second call has the last word where the strip is too
        // narrow for both.
        theBrowser->revealColumn(theBrowser->columnCount() - 1);
        theBrowser->revealColumn(theBrowser->selectedColumn());
    }
    reloadPropertyView();
    applyActionButtons(pList);
    // The cued item belonged to the view just left, so its player is released.
    cueItem(nullptr);
    releaseOffMainThread(std::move(previous));
}

// ---- navigation -----------------------------------------------------------------------------------------

QMessageBox* BrowserController::resultsAlert()
{
    // Made on first use and then kept, so the button connection is made once. The buttons are
    // turned into 1000 for Cancel and 1001 for Continue, the codes `ResultsAlertEnd` works with.
    if (!m_resultsAlert) {
        m_resultsAlert = new QMessageBox(window);
        m_resultsAlert->setIcon(QMessageBox::Warning);
        m_resultsAlert->setWindowModality(Qt::WindowModal);
        m_resultsAlert->setText(QStringLiteral("WARNING: More than 50,000 results to be displayed."));
        m_resultsAlert->setInformativeText(QStringLiteral(
            "This may take a while if you choose to continue.  Try canceling and limiting your "
            "search scope for faster results."));
        QPushButton* cancel = m_resultsAlert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        m_resultsAlert->addButton(QStringLiteral("Continue"), QMessageBox::AcceptRole);
        m_resultsAlert->setDefaultButton(cancel);
        connect(m_resultsAlert, &QMessageBox::buttonClicked, this,
                [this, cancel](QAbstractButton* b) { ResultsAlertEnd(b == cancel ? 1000 : 1001); });
    }
    return m_resultsAlert;
}

// Takes the strip's selection and opens the next column for it. `fromSender` is false when the
// operator has confirmed the warning about many rows, which skips the check that would show it
// again.
void BrowserController::browserSingleClick(bool fromSender)
{
    State& s = *m_state;
    const bool option = QApplication::keyboardModifiers() & Qt::AltModifier;
    const int column = theBrowser->selectedColumn();
    const int row = column >= 0 ? theBrowser->selectedRowInColumn(column) : -1;
    std::unique_lock g(s.threadLock);
    const browseItemPtr item = s.columnLocked(column);
    if (row < 0 || !item)
        return;
    // A key still set on `lastSelect` means that a jump is under way. Accepting a click now would
    // mix two selections; `selectInThread` empties the key when the jump has had its turn.
    if (s.lastSelect && !s.lastSelect->getSelKey().isEmpty())
        return; // an auto-selection is pending
    if (fromSender) {
        const RowPtr clicked = rowAt(item->getData(), row);
        const std::optional<qint64> count =
            clicked ? rowInteger(*clicked, QStringLiteral("rowCount")) : std::nullopt;
        // Exactly 50000 still passes. Nothing has been changed at this point, so Cancel just has
        // to put the row selection back.
        if (count && *count > 50000) {
            g.unlock();
            QMessageBox* alert = resultsAlert();
            if (!alert->isVisible())
                alert->open();
            return;
        }
    }
    saveColumnInHistoryLocked();
    const browseItemPtr fresh = copyItem(*item); // the snapshot keeps the old object as it was
    (*s.columns)[size_t(column)] = fresh;
    setLikeField(fresh->getLikeStr());
    fresh->setRowSel(row);
    // Copied before the key and value are emptied on `fresh`, so the emptying touches the column's
    // own item and not the request.
    const browseItemPtr selection = copyItem(*fresh);
    selection->setParent(rowAt(fresh->getData(), row));
    fresh->setSelKey(kEmpty);
    fresh->setSelValue(kEmpty);
    // One object serves as both, and this ties the workers together: the selection worker shows
    // its result only while `lastRefresh` is still its item, so a later search or click makes the
    // result void.
    s.lastSelect = s.lastRefresh = selection;
    // If this row is already in the pane, the pane must not be cleared: `loadPropertiesInThread`
    // would return early for it and leave the pane empty.
    const bool sameInfo = selection->getParent() == s.lastInfo;
    g.unlock();
    startProgress();
    // Removes the columns that belonged to the former selection while the new one loads.
    attachNewColumnData(nullptr, column + 1);
    if (!sameInfo)
        loadItemProperties(nullptr);
    g.lock();
    if (option)
        s.autoCue = true;
    // Started last, after the display has been cleared, so the worker's result cannot be removed
    // by the cut above.
    startSelectWorkerLocked();
}

void BrowserController::ResultsAlertEnd(int returnCode)
{
    if (returnCode != 1000) {
        browserSingleClick(false);
        return;
    }
    // Cancelled: the strip already shows the clicked row, so the row recorded in the column's item
    // is selected again, or -1 where there is none.
    const int column = theBrowser->selectedColumn();
    int row = -1;
    {
        std::lock_guard g(m_state->threadLock);
        if (const browseItemPtr& item = m_state->columnLocked(column))
            row = item->getRowSel();
    }
    theBrowser->selectRow(row, column);
}

// Jumps from a row that names an album, a category or an artist to that entry in its full list. A
// double-clicked `Cat_Album` row selects row 1 of the first column, and the album is then looked
// for in the column that opens.
void BrowserController::browserDoubleClick(int column, int row)
{
    State& s = *m_state;
    std::unique_lock g(s.threadLock);
    if (row < 0)
        return;
    const browseItemPtr item = s.columnLocked(column);
    const RowPtr clicked = item ? rowAt(item->getData(), row) : nullptr;
    if (!clicked)
        return;
    const Jump jump = jumpFrom(item->getType());
    if (jump.rootRow < 0)
        return;
    // Saved before the first column's item is changed, so that the back button returns to the view
    // the jump started from.
    saveColumnInHistoryLocked();
    const QString value = clicked->value(jump.key).toString();
    const browseItemPtr root = s.columns->empty() ? nullptr : s.columns->front();
    if (!root)
        return;
    root->setLikeStr(kEmpty);
    root->setSelKey(jump.key);
    root->setSelValue(value);
    root->setLikeEnable(true);
    root->setRowSel(jump.rootRow);
    // A copy, because the item in the list may be replaced once the lock is released.
    const browseItemPtr request = copyItem(*root);
    g.unlock();
    selectBrowserCell(request);
    setLikeField(kEmpty);
    // Refills the first column with an empty search. When that is done `refreshInThread` selects
    // the jump's row again, the selection worker opens the next column, and `autoSelectFromItem`
    // finds the wanted row there.
    likeFieldSearch();
}

void BrowserController::propDoubleClick(QTableView* table, int row)
{
    if (row < 0 || !table)
        return;
    State& s = *m_state;
    std::unique_lock g(s.threadLock);
    QString key, value;
    // The row number comes from the table, which may still show an older list, so it is checked
    // against the list as it is now.
    if (table == propList && s.pList && row < s.pList->size()) {
        key = s.pList->at(row).value(QStringLiteral("Key")).toString();
        value = s.pList->at(row).value(QStringLiteral("ID")).toString();
    } else if (table == catList && s.cList && row < s.cList->size()) {
        key = QStringLiteral("Category");
        value = s.cList->at(row).value(QStringLiteral("ID")).toString();
    }
    const int rootRow = rootRowOfKey(key);
    // Rows without an ID, or with a key that has no list of its own, start no jump.
    if (key.isEmpty() || value.isEmpty() || rootRow < 0 || s.columns->empty() || !s.columns->front())
        return;
    const browseItemPtr root = s.columns->front();
    root->setLikeStr(kEmpty);
    root->setSelKey(key);
    root->setSelValue(value);
    root->setLikeEnable(true);
    root->setRowSel(rootRow);
    const browseItemPtr request = copyItem(*root);
    g.unlock();
    selectBrowserCell(request);
    setLikeField(kEmpty);
    likeFieldSearch();
}

// Selects a row on behalf of the program, for a jump or after a refill. Unlike a click it saves no
// history and asks no question about many rows. Of `request` only the column and the row are used;
// the rest comes from the item shown there. Runs on the main thread without `threadLock` held.
void BrowserController::selectBrowserCell(const browseItemPtr& request)
{
    if (!request)
        return;
    State& s = *m_state;
    theBrowser->selectRow(request->getRowSel(), request->getColumn());
    std::unique_lock g(s.threadLock);
    const int column = request->getColumn();
    const int row = request->getRowSel();
    const browseItemPtr item = s.columnLocked(column);
    if (row < 0 || !item)
        return;
    setLikeField(item->getLikeStr());
    item->setRowSel(row);
    // A new object, so that the worker sees new work even when the same row is selected again.
    const browseItemPtr selection = copyItem(*item);
    selection->setParent(rowAt(item->getData(), row));
    s.lastSelect = s.lastRefresh = selection;
    // Needed because the next two calls take the lock themselves. It is taken again for starting
    // the worker, which reads and sets `selThread`.
    g.unlock();
    startProgress();
    attachNewColumnData(nullptr, column + 1);
    loadItemProperties(nullptr);
    g.lock();
    startSelectWorkerLocked();
}

void BrowserController::likeFieldSearch()
{
    State& s = *m_state;
    std::lock_guard g(s.threadLock);
    if (!s.lastRefresh)
        return;
    // Each typed change makes a new item, and by that the worker notices it. A running worker
    // skips texts that were overtaken while it was busy and goes on with the latest.
    const browseItemPtr refresh = copyItem(*s.lastRefresh);
    refresh->setLikeStr(searchField->text());
    // Remembered so that `refreshInThread` can select the row again after the refill; -1 means
    // that there was no selection.
    refresh->setRowSel(theBrowser->selectedRowInColumn(refresh->getColumn()));
    s.lastRefresh = refresh;
    startProgress();
    startRefreshWorkerLocked();
}

void BrowserController::metaUpdate(const qx::Notification& n)
{
    const QVariant value = n.value();
    if (!value.isValid())
        return;
    // A non-zero number is the ID of an item whose data changed, and concerns the browser only if
    // that item is cued. A valid value that does not read as a number, or 0, means that the server
    // settings changed and everything is rebuilt.
    if (const quint32 uid = value.toUInt(); uid != 0) {
        quint32 cued = 0;
        {
            checkNotUnderMirror();
            std::lock_guard g(m_state->threadLock);
            cued = m_state->cueUID;
        }
        if (cued != 0 && uid == cued)
            cueMetaUpdate(uid);
        return;
    }
    if (!m_state->filler)
        return; // not set up yet
    // The saved columns and the shown properties were read under the former settings, so they go
    // before the new root is loaded.
    clearColumnHistory();
    loadItemProperties(nullptr);
    auto root = std::make_shared<browseItem>();
    {
        std::lock_guard g(m_state->threadLock);
        // Set before the root is attached. A selection still being loaded for the old columns
        // finds that it is no longer current and drops its result.
        m_state->lastRefresh = root;
    }
    attachNewColumnData(root, 0);
    startProgress();
    {
        std::lock_guard g(m_state->threadLock);
        startRefreshWorkerLocked();
    }
    startTitleThread(m_state);
}

browseItemPtr BrowserController::lastSelect() const
{
    return m_state->readLocked(&State::lastSelect);
}

// ---- workers --------------------------------------------------------------------------------------------

void BrowserController::startSelectWorkerLocked()
{
    // With a worker running there is nothing to start: it looks at `lastSelect` again before it
    // ends. The caller holds `threadLock` from setting the item to this call or takes it again
    // here.
    if (m_state->selThread || !m_state->filler)
        return;
    m_state->selThread = true;
    m_state->threadStarted();
    std::thread(&BrowserController::selectInThread, m_state).detach();
}

void BrowserController::startRefreshWorkerLocked()
{
    if (m_state->refThread || !m_state->filler)
        return;
    m_state->refThread = true;
    m_state->threadStarted();
    std::thread(&BrowserController::refreshInThread, m_state).detach();
}

// Loads the current selection, then looks again, until `lastSelect` is the item it has just
// handled. The lock is held at each look and released for queries and for calls to the main
// thread.
void BrowserController::selectInThread(std::shared_ptr<State> s)
{
    std::unique_lock g(s->threadLock);
    browseItemPtr work;
    // `work` keeps the handled item alive during the comparison, so a new item cannot turn up at
    // the same address and be taken for the old one.
    while (s->lastSelect && s->lastSelect != work) {
        work = s->lastSelect;
        // Taken together with the item, so that one click with Alt cues once.
        const bool cue = std::exchange(s->autoCue, false);
        g.unlock();
        // A leaf row shows the item's properties; the dispatch then opens no column.
        if (const ColumnTypeInfo* info = columnTypeInfo(work->getType());
            info && info->leaf && work->getParent())
            loadPropertiesInThread(s, work->getParent());
        browseItemPtr result = s->fill([&] { return s->filler->selectColumnData(*work); });
        if (result) {
            result->setColumn(work->getColumn() + 1);
            result->setRowSel(-1);
            result->setSelKey(kEmpty);
            result->setSelValue(kEmpty);
            s->measure(result);
        }
        g.lock();
        if (s->lastRefresh != work) {
            // A newer click or search took over: the result is dropped (let go without the lock).
            g.unlock();
            result.reset();
            g.lock();
            continue;
        }
        // Still current: the check and the attach under this one hold of the lock.
        ColumnList dropped;
        const int column = work->getColumn() + 1;
        // The list may have been cut back during the query. Appending to a shorter list would put
        // the column in the wrong place, so the result is not shown then.
        const bool attached = result && column <= int(s->columns->size());
        if (attached)
            s->attachLocked(result, column, dropped);
        const bool autoSelect = attached && !work->getSelKey().isEmpty() && !work->getSelValue().isEmpty();
        const bool likeEnable = work->getLikeEnable();
        g.unlock();
        // The replaced columns are freed with the lock released and on this thread.
        dropped.clear();
        s->onMain(
            [likeEnable](BrowserController* c) { likeEnable ? c->showLikeField() : c->hideLikeField(); },
            false);
        if (attached) {
            s->onMain(
                [column](BrowserController* c) {
                    c->reloadBrowserColumn(column);
                    emit c->columnAttached(column);
                },
                true);
        }
        // Comes after the waiting call above, because the row can be selected only in a column
        // that is already on screen.
        if (autoSelect)
            autoSelectFromItem(s, work);
        g.lock();
        // The auto-selection has had its chance (also when nothing came to search in).
        work->setSelKey(kEmpty);
        work->setSelValue(kEmpty);
        if (cue) {
            // The properties of a leaf row were loaded at the top of this turn, so the list to cue
            // from is there by now.
            const RowListPtr pList = s->pList;
            g.unlock();
            s->onMain([pList](BrowserController* c) { c->cueItem(pList); }, false);
            g.lock();
        }
        // While a refresh is running the progress bar is left to that worker.
        if (!s->refThread)
            s->onMain([](BrowserController* c) { c->stopProgress(); }, false);
        g.unlock();
        result.reset();
        g.lock();
    }
    // In the same hold of the lock in which the loop found no new item, so a request made after
    // this starts a new worker.
    s->selThread = false;
    g.unlock();
    work.reset();
    s->threadEnded();
}

// Refills the searched column. While newer searches arrive each result is thrown away and the
// query runs again; after the loop the last result is applied once. Typing three letters during
// one query thus leads to one more query, not three.
void BrowserController::refreshInThread(std::shared_ptr<State> s)
{
    std::unique_lock g(s->threadLock);
    browseItemPtr work;
    browseItemPtr result;
    while (s->lastRefresh && s->lastRefresh != work) {
        work = s->lastRefresh;
        g.unlock();
        result.reset();
        result = s->fill([&] { return s->filler->refreshColumnData(work); });
        if (result != work)
            s->measure(result);
        g.lock();
    }
    // Cleared before the result is applied, since the loop is over: a search that arrives from
    // here on has to start a worker of its own.
    s->refThread = false;
    if (!work || s->lastRefresh != work) {
        g.unlock();
        s->threadEnded();
        return;
    }
    // Only the result for the last work item is applied, and only while it is current.
    const int column = work->getColumn();
    ColumnList dropped;
    const bool replaced = result && s->replaceLocked(result, column, dropped);
    if (!result && s->lastSelect && !s->lastSelect->getSelKey().isEmpty()) {
        // A jump whose refill failed: its auto-selection can never complete, so it stops being pending.
        s->lastSelect->setSelKey(kEmpty);
        s->lastSelect->setSelValue(kEmpty);
    }
    g.unlock();
    dropped.clear();
    // The new rows have to be on screen before the row is selected below, and both calls wait for
    // the main thread to keep that order.
    if (replaced)
        s->reloadColumnsFrom(column);
    if (replaced && work->getRowSel() != -1)
        s->onMain([work](BrowserController* c) { c->selectBrowserCell(work); }, true);
    if (result) {
        const QString like = result->getLikeStr();
        // Brings the search field back to the text that the shown rows were searched with.
        s->onMain([like](BrowserController* c) { c->setLikeField(like); }, true);
    }
    g.lock();
    if (!s->selThread)
        s->onMain([](BrowserController* c) { c->stopProgress(); }, false);
    g.unlock();
    work.reset();
    result.reset();
    s->threadEnded();
}

void BrowserController::autoSelectFromItem(const std::shared_ptr<State>& s, const browseItemPtr& work)
{
    // Looks in the column that has just opened for the row whose `getSelKey` field equals the
    // wanted value and selects the first match. For "Album" and "7" in rows with the albums 3, 7
    // and 9 this is row 1. A missing field or value selects nothing.
    std::unique_lock g(s->threadLock);
    const int next = work->getColumn() + 1;
    const browseItemPtr& shown = s->columnLocked(next);
    if (!shown)
        return;
    const RowsPtr rows = shown->getData();
    if (!rows)
        return;
    const int key = rows->column(work->getSelKey());
    const QString value = work->getSelValue();
    for (qsizetype i = 0; key >= 0 && i < rows->rowCount(); ++i) {
        if (rows->text(i, key) == value) {
            // The request is a copy: the selection item's own column stays as it was.
            const browseItemPtr request = copyItem(*work);
            request->setColumn(next);
            request->setRowSel(qint32(i));
            // The call waits for the main thread, where `selectBrowserCell` takes this lock;
            // holding it here would block both threads for good.
            g.unlock();
            s->onMain([request](BrowserController* c) { c->selectBrowserCell(request); }, true);
            return;
        }
    }
}

void BrowserController::startTitleThread(std::shared_ptr<State> s)
{
    s->threadStarted();
    std::thread([s] {
        // Stays as the window's title when the fill does not run or fails.
        QString title = QStringLiteral("Library Browser");
        s->fill([&] {
            title = s->filler->locationTitle();
            return browseItemPtr();
        });
        s->onMain([title](BrowserController* c) { c->updateLocationNameOnMain(title); }, false);
        s->threadEnded();
    }).detach();
}

// Waits on the main thread until no worker is left, or returns false after `timeoutMs`. It keeps
// the event loop turning, because workers that wait for a call on the main thread could not end
// otherwise.
bool BrowserController::waitForWorkers(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        {
            std::lock_guard l(m_state->lifeLock);
            if (m_state->threads == 0)
                break;
        }
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    // One more round for calls the last workers posted without waiting for them.
    QCoreApplication::processEvents();
    return true;
}
