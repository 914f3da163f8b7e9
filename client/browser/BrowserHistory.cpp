/*
 * Keeps the browser's back and forward steps and works out what the window has to redisplay after
 * one. A save cuts off the entries from the current index on, appends the live state and leaves
 * the index one past the end, which marks the live state as the one shown. Back and forward move
 * that index and return the stored state. Comparing the old and new column lists is a separate
 * step, and the button rules at the end depend on the property rows alone.
 */
#include "client/browser/BrowserHistory.h"

void BrowserHistory::saveColumnInHistory(const BrowserState& live)
{
    BrowserState snapshot = live;
    // The list is copied because the live one keeps changing; the column items in it stay shared.
    snapshot.columns = std::make_shared<ColumnList>(live.columns ? *live.columns : ColumnList{});
    while (qsizetype(m_history.size()) > qsizetype(std::max(m_historyIndex, 0)))
        m_history.pop_back();
    m_history.emplace_back(std::move(snapshot));
    if (m_history.size() > size_t(kMaxEntries))
        m_history.erase(m_history.begin());
    m_historyIndex = int(m_history.size());
}

std::optional<BrowserState> BrowserHistory::back(const BrowserState& live)
{
    if (!canGoBack())
        return std::nullopt;
    // With 3 entries and index 3, the live state becomes entry 3, the index goes 4, 3, 2 and entry
    // 2 is returned; forward then finds the live state at 3.
    if (m_historyIndex == int(m_history.size())) {
        saveColumnInHistory(live);
        --m_historyIndex;
    }
    --m_historyIndex;
    return m_history.at(size_t(m_historyIndex)).state();
}

std::optional<BrowserState> BrowserHistory::forward()
{
    if (!canGoForward())
        return std::nullopt;
    ++m_historyIndex;
    return m_history.at(size_t(m_historyIndex)).state();
}

void BrowserHistory::clearColumnHistory()
{
    m_history.clear();
    m_historyIndex = 0;
}

void BrowserHistory::propertyRowsGrew(const RowListPtr& before, const RowListPtr& after)
{
    // A null `before` would otherwise match the entries saved without property rows.
    if (!before || !after)
        return;
    for (historyEntry& e : m_history) {
        if (e.getPropList() == before)
            e.setPropList(after);
    }
}

std::vector<ColumnRedisplay> redisplayAfterHistoryChange(const ColumnList* previous,
                                                         const ColumnList& restored)
{
    std::vector<ColumnRedisplay> out;
    for (size_t i = 0; i < restored.size(); ++i) {
        const browseItemPtr& item = restored[i];
        if (!item)
            continue;
        ColumnRedisplay c;
        c.column = int(i);
        const browseItem* before = previous && i < previous->size() ? (*previous)[i].get() : nullptr;
        c.reload = !before || before->getData() != item->getData();
        // Past column 0, a column without a selection leaves the like field alone.
        if (i > 0 && item->getRowSel() == -1) {
            out.push_back(c);
            continue;
        }
        c.selectRow = item->getRowSel();
        c.setsLikeField = true;
        c.likeText = item->getLikeStr();
        c.likeEnable = item->getLikeEnable();
        out.push_back(c);
    }
    return out;
}

ActionButtons actionButtonsFor(const QxRows* propertyRows)
{
    bool missing = false, file = false, libraryItem = false;
    if (propertyRows) {
        for (const QxRow& row : *propertyRows) {
            const QString key = row.value(QStringLiteral("Key")).toString();
            const QString value = row.value(QStringLiteral("Value")).toString();
            if (key == u"Missing" && value == u"Yes")
                missing = true;
            if (key == u"Type" && value == u"file")
                file = true;
            if (key == u"ItemID")
                libraryItem = true;
        }
    }
    ActionButtons b;
    if (!propertyRows || propertyRows->isEmpty() || missing)
        return b; // Info only
    b.end = b.next = true;
    b.request = file;
    // Rows without an ItemID can be cued whatever their Type, a library item only as a file.
    b.cue = file || !libraryItem;
    return b;
}
