#pragma once

// The browser's back/forward history: a snapshot of the column list (and of the selection, refresh,
// category and property state) saved before every navigation, at most 25 of them, with stepping back and
// forward and what the window must redisplay after a step.
//
// The history holds no lock of its own: the browser controller guards it, like its column list, with its
// own lock, and calls every operation here with that lock held.

#include "client/browser/browseItem.h"

#include <optional>
#include <vector>

// What the browser shows, apart from the screen itself: the live state or a saved one.
struct BrowserState {
    ColumnListPtr columns; // the column list; never null in a saved entry
    browseItemPtr lastRefresh;
    browseItemPtr lastSelect;
    RowListPtr cList; // category rows of the selected item
    RowListPtr pList; // property rows of the selected item
};

// One snapshot. Its column list is a list of its own holding the same column items as the browser's list
// at save time; once restored, that list is the browser's live one.
class historyEntry {
public:
    historyEntry() = default;
    explicit historyEntry(BrowserState state) : m_state(std::move(state)) {}

    const ColumnListPtr& getColumnData() const { return m_state.columns; }
    void setColumnData(ColumnListPtr columns) { m_state.columns = std::move(columns); }
    const browseItemPtr& getLastRefresh() const { return m_state.lastRefresh; }
    void setLastRefresh(browseItemPtr item) { m_state.lastRefresh = std::move(item); }
    const browseItemPtr& getLastSelect() const { return m_state.lastSelect; }
    void setLastSelect(browseItemPtr item) { m_state.lastSelect = std::move(item); }
    const RowListPtr& getCatList() const { return m_state.cList; }
    void setCatList(RowListPtr rows) { m_state.cList = std::move(rows); }
    const RowListPtr& getPropList() const { return m_state.pList; }
    void setPropList(RowListPtr rows) { m_state.pList = std::move(rows); }

    const BrowserState& state() const { return m_state; }

private:
    BrowserState m_state;
};

class BrowserHistory {
public:
    static constexpr int kMaxEntries = 25;

    // Appends a snapshot of `live`, first dropping every entry from the shown one on (a save after
    // stepping back), then the oldest when more than 25 remain.
    void saveColumnInHistory(const BrowserState& live);
    // The state to show one step back, or none when back cannot move (the oldest entry, the state
    // before the first navigation since the last reset, is never shown again). While the live state is
    // shown it is saved first, so that forward can return to it.
    std::optional<BrowserState> back(const BrowserState& live);
    // The state to show one step forward, or none.
    std::optional<BrowserState> forward();
    void clearColumnHistory();
    // A property list that grew after it was saved (the last plays, looked up on their own thread, came
    // in after the operator moved on): every entry that holds `before` holds `after` from now on, so that
    // back and forward show the rows the item has.
    void propertyRowsGrew(const RowListPtr& before, const RowListPtr& after);

    bool canGoBack() const { return !m_history.empty() && m_historyIndex > 1; }
    bool canGoForward() const { return qsizetype(m_history.size()) > qsizetype(m_historyIndex) + 1; }
    int count() const { return int(m_history.size()); }
    // The entry count right after a save; after a step, the index of the entry shown.
    int index() const { return m_historyIndex; }
    const historyEntry& entry(int i) const { return m_history.at(size_t(i)); }

private:
    std::vector<historyEntry> m_history; // oldest first
    int m_historyIndex = 0;
};

// What the window redisplays for one column after a history step.
struct ColumnRedisplay {
    int column = 0;
    // The column's rows are not the very rows shown before the step: reload it (and redisplay every
    // column to its right).
    bool reload = false;
    // The row to select, -1 for none.
    qint32 selectRow = -1;
    // Whether this column sets the like field (its text and whether it is enabled); the last such
    // column of the list wins.
    bool setsLikeField = false;
    QString likeText;
    bool likeEnable = false;
};

// The redisplay after a step from the column list `previous` to `restored`, column by column (missing
// items are skipped).
std::vector<ColumnRedisplay> redisplayAfterHistoryChange(const ColumnList* previous,
                                                         const ColumnList& restored);

// The action buttons of the browser as the property rows of the selected item allow them.
struct ActionButtons {
    bool end = false;
    bool next = false;
    bool info = true;
    bool request = false;
    bool cue = false;

    bool operator==(const ActionButtons&) const = default;
};
ActionButtons actionButtonsFor(const QxRows* propertyRows);
