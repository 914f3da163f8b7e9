#pragma once

// The library browser window: a strip of columns over the library database, the search field that
// narrows the column of the last click, back and forward through the columns shown before, the property
// and category tables of the selected item and the action buttons below them.
//
// Threads. Database work runs on two detached workers, the selection worker (the column a click opens)
// and the refresh worker (a column refilled for a new search text); each runs at most once at a time and
// keeps going while its work item changes under it, so rapid clicks and typing collapse into the latest
// request. The workers hold the browser's state by shared_ptr, so they never reach a dead controller:
// their calls to the main thread are dropped once the controller is gone. A worker's result is attached
// only while its work item is still the current one; the check and the attach happen under one hold of
// `threadLock`. Column widths are measured on the worker, so the main thread only resets a column's model.
//
// `threadLock` is a plain std::mutex guarding the column list, the history, the selection and refresh
// items, the property and category rows and the worker flags. No wait for the main thread happens while
// it is held, and the main thread never waits on it for long (the workers hold it only to swap pointers).
//
// Use: construct, set `session` and `image`, loadInterface() (the window and its outlets), then
// awakeFromNib() (observers, preferences, shows the window unless the preferences keep it hidden). The
// root column is built when the server settings arrive ("metaChanged" for uid 0).

#include "client/browser/ColumnFiller.h"
#include "client/browser/ItemProperties.h"
#include "client/browser/browseItem.h"
#include "client/core/QxManagerConn.h"
#include "client/core/QxPasteboard.h"

#include <QObject>
#include <QPointer>
#include <memory>

class ColumnStrip;
class QAbstractItemModel;
class QAction;
class QMimeData;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QSlider;
class QSplitter;
class QTableView;
class QToolButton;
class QWidget;
class QxSession;
class ServerImage;
namespace qx {
struct Notification;
}

class BrowserController : public QObject {
    Q_OBJECT
public:
    explicit BrowserController(QObject* parent = nullptr);
    ~BrowserController() override;

    // Outlets ---------------------------------------------------------------------------------------------
    QxSession* session = nullptr;
    ServerImage* image = nullptr;
    // Made by loadInterface() from BrowserWindow.ui; the window owns its controls.
    QWidget* window = nullptr;
    ColumnStrip* theBrowser = nullptr;
    QLineEdit* searchField = nullptr;
    QProgressBar* progress = nullptr;
    QTableView* catList = nullptr;
    QTableView* propList = nullptr;
    QPushButton* endButton = nullptr;
    QPushButton* nextButton = nullptr;
    QPushButton* infoButton = nullptr;
    QPushButton* requestButton = nullptr;
    QPushButton* cueButton = nullptr;
    QSlider* cuePos = nullptr;
    QSplitter* mainSplit = nullptr; // the columns beside the property pane
    QSplitter* propSplit = nullptr; // properties above categories
    QToolButton* forwardHistButton = nullptr;
    QToolButton* backHistButton = nullptr;

    // Makes the window and its controls from the interface file and wires the outlets above.
    void loadInterface();
    // Observes the mirror, wires the controls, applies the stored frame and split, shows the window
    // unless "BrowserViewVisible" is false.
    void awakeFromNib();

    // Columns ---------------------------------------------------------------------------------------------
    // Rows of a column, 0 when there is no such column or it has no rows.
    int numberOfRowsInColumn(int column) const;
    // The content width a column wants (its widest text, at most 250, plus 20), as measured for its rows.
    double getRequiredColumnWidth(int column) const;
    // Measures rows with the cells' font: max width of the shown texts clamped to 250, plus 20.
    static double measureContentWidth(const QxTable* rows, const QFont& font);
    // Any thread. Cuts the column list back to `column` entries, appends `item` when given and redisplays
    // from `column` on; a caller off the main thread waits for the redisplay.
    void attachNewColumnData(browseItemPtr item, int column);
    // Any thread. Replaces the entry at `column` by `item` when given (nothing beyond the list's end),
    // then redisplays `column` and every column to its right.
    void reloadData(int column, browseItemPtr item);
    // Main thread: shows a column as the list has it now (or drops it from the screen when it is gone).
    void reloadBrowserColumn(int column);
    // Main thread: the strip shows the list as it is.
    void reloadData();
    // A copy of the column list (tests, readers).
    ColumnList columns() const;

    // Display operations (main thread) ------------------------------------------------------------------
    void showLikeField();
    void hideLikeField();
    void setLikeField(const QString& text);
    void updateLocationNameOnMain(const QString& title);
    void reloadPropertyView();

    // History -----------------------------------------------------------------------------------------------
    void clearColumnHistory();
    void backHistoryAction();
    void forwardHistoryAction();
    void updateHistoryEnable();
    int historyCount() const;
    int historyIndex() const;

    // Navigation ------------------------------------------------------------------------------------------
    // The click on the strip's selected row; `fromSender` false skips the 50,000-row question.
    void browserSingleClick(bool fromSender = true);
    // The end of the large-result question: 1000 Cancel, anything else Continue.
    void ResultsAlertEnd(int returnCode);
    // The double click on a row of `column`: a jump into the album, category or artist tree.
    void browserDoubleClick(int column, int row);
    // The double click on a row of the property or category table.
    void propDoubleClick(QTableView* table, int row);
    // Selects the request's row in its column and opens the next column from it.
    void selectBrowserCell(const browseItemPtr& request);
    // A refill of the last clicked column with the search field's text.
    void likeFieldSearch();
    // "metaChanged": for uid 0 the history goes, the root is rebuilt and the title looked up again.
    void metaUpdate(const qx::Notification& n);
    // The property pane: with a row, shows that clicked leaf row's properties (any thread; nothing when it
    // is the row shown last); without, clears the pane and lets the cue player go (main thread).
    void loadItemProperties(const RowPtr& row);
    // The property and category rows shown now.
    RowListPtr propertyRows() const;
    RowListPtr categoryRows() const;

    // Actions (main thread) ---------------------------------------------------------------------------------
    // "add -1" (End) or "add -2" (Next) with the shown item ("item:///" + its ID) or input ("input:///" +
    // its name), on the control connection without waiting.
    void endAction();
    void nextAction();
    // Files a request for the shown library item at this location: the rows are read under the lock, the
    // insert runs on a worker.
    void requestAction();
    void infoAction() {}

    // Copy and drag (main thread) ---------------------------------------------------------------------------
    // The selected rows of the selected column as pasteboard rows: for a library row (an ItemID that is not
    // 0, with server settings) its ID, "item:///" address and the library's fingerprint, for any other row
    // its URL; none when no row is selected. `hasAddress` tells whether any of them has an address.
    std::optional<qx::PasteboardRows> selectedPasteboardRows(bool* hasAddress = nullptr) const;
    // Copy: the rows are taken and put on the clipboard now; their files are looked up on a worker (a paste
    // of this program waits for them). A library row then carries its file's URL. No server settings.
    void copy();
    // A drag's data from `column`: none unless it is the selected column with a row that has an address.
    // The file paths are looked up only when a reader asks for them; the settings go without passwords.
    QMimeData* dragData(int column) const;
    // Get Info: the selected rows' non-zero ItemIDs go to the library manager with the settings (rewritten
    // for the database tunnel) and the library's fingerprint; the look-ups and the manager run on a worker.
    void getInfo();
    QxManagerConn::Options managerOptions;
    // Whether Copy ("copy") or Get Info ("getInfo") applies to the selection now.
    bool validateUserInterfaceItem(const QAction* action) const;
    QAction* copyAction = nullptr;
    QAction* getInfoAction = nullptr;

    // Cue and audition (main thread) ------------------------------------------------------------------------
    // Lets go of the held cue player ("unload"), then with property rows cues their item or input on a cue
    // player of the server and starts it; without, resets the cue controls.
    void cueItem(const RowListPtr& propertyRows);
    // The cue button: "Cue" cues the shown item, "Play" and "Stop" start and stop the cue player.
    void cueAction();
    // The slider moved: the cue player's position follows it (a try of the lock; busy means skipped).
    void posAction();
    // Every "updateTimers": the slider follows the cue player's position.
    void cuePositionUpdateEvent();
    void playersUpdate(const qx::Notification& n);
    void pstatUpdate(const qx::Notification& n);
    void busUpdate(const qx::Notification& n);
    // The cue state: the server player held (-1 none) and its item's uid (0 none).
    int cuePlayerNumber() const;
    quint32 cueItemUID() const;

    // Layout: the property pane's share of its split's room (H) and of the window's (W), each 0..1.
    void resizeSubviewsWithHeight(float height, float width);

    // The one large-result question (made on first use).
    QMessageBox* resultsAlert();
    // The selection item (the last click's) and whether an auto-selection is pending.
    browseItemPtr lastSelect() const;
    // Sees every library statement of the workers before it is sent, on the worker. Set it before the
    // first column is built.
    void setStatementObserver(ColumnFiller::StatementObserver observer);
    // The same for the statements that load an item's properties and its last plays.
    void setPropertyStatementObserver(ItemPropertyLoader::StatementObserver observer);
    // Waits (pumping the main thread's events) until no worker runs; false when the time ran out.
    bool waitForWorkers(int timeoutMs);

signals:
    // A column item was attached at `column` (not sent for a cut-back without an item).
    void columnAttached(int column);
    // Copy's look-ups are done: the clipboard holds the rows with their addresses.
    void copied();

private:
    struct State;
    static void selectInThread(std::shared_ptr<State> s);
    static void refreshInThread(std::shared_ptr<State> s);
    static void autoSelectFromItem(const std::shared_ptr<State>& s, const browseItemPtr& work);
    static void startTitleThread(std::shared_ptr<State> s);
    static void loadPropertiesInThread(const std::shared_ptr<State>& s, const RowPtr& row);
    static void lastPlayedInThread(std::shared_ptr<State> s);
    void addToQueue(const QString& where);
    // The rows of the selected column (null where it shows none) and, in `selected`, the rows selected there.
    RowsPtr selectedColumnRows(QList<int>* selected) const;
    // The library item numbers (non-zero) of the selected rows.
    QStringList selectedItemIDs() const;
    void setCueLabel(const QString& title);
    void setCuePositionEnabled(bool enabled);
    // The uid of "metaChanged" for the cued item: its duration scales the slider.
    void cueMetaUpdate(quint32 uid);
    // With threadLock held.
    void saveColumnInHistoryLocked();
    void startSelectWorkerLocked();
    void startRefreshWorkerLocked();
    void startProgress();
    void stopProgress();
    void restore(ColumnListPtr previous);
    void applyActionButtons(const RowListPtr& propertyRows);
    void validateActions();
    void startDrag(int column);

    std::shared_ptr<State> m_state;
    QMessageBox* m_resultsAlert = nullptr;
    bool m_settingSlider = false; // the program moves the slider: no position is sent
};
