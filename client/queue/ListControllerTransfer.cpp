// The queue window's side of item transfer: copy, cut, paste, delete, get info, drag and drop, and the
// edit road of a double click.
#include "client/core/ClipboardCopy.h"
#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/sshTunnel.h"
#include "client/queue/EditListingController.h"
#include "client/queue/ListController.h"
#include "platform/IdentityRegistry.h"
#include "platform/MainThread.h"

#include <QApplication>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QTableView>
#include <algorithm>

namespace {

// The metadata key getInfo() reads an item's id from, for history rows and queue items alike.
const QString kID = QStringLiteral("ID");
const QString kFingerprint = QStringLiteral("Fingerprint");

} // namespace

// Rows count the history first and the queue after it: with 3 history rows, row 4 is queue index
// 1. The snapshot therefore carries the history length along with the selection. When nothing is
// selected, lastSelected is not assigned here.
ListController::SelectionSnapshot ListController::selectionSnapshot() const
{
    SelectionSnapshot s;
    if (listView && listView->selectionModel()) {
        // The selection model lists one index per selected cell, so a row can turn up once for
        // each of its columns.
        for (const QModelIndex& i : listView->selectionModel()->selectedIndexes())
            s.rows.append(i.row());
        // std::unique drops only neighbouring duplicates, so the sort has to come first: 5, 2, 5,
        // 2 becomes 2, 5. The order also makes last() the highest row.
        std::sort(s.rows.begin(), s.rows.end());
        s.rows.erase(std::unique(s.rows.begin(), s.rows.end()), s.rows.end());
        // The row selected last is the current one (a click, a Ctrl-click, the end of a Shift range)
        // while it is selected; otherwise the highest.
        const QModelIndex current = listView->selectionModel()->currentIndex();
        if (current.isValid() && s.rows.contains(current.row()))
            s.lastSelected = current.row();
        else if (!s.rows.isEmpty())
            s.lastSelected = s.rows.last();
    }
    // The count holds only for this moment. copyRows() and getInfo() read history.size() again
    // under the lock they keep while they read the rows.
    std::lock_guard w(ControllerLock);
    s.historyRows = history.size();
    return s;
}

std::optional<QVariantMap> ListController::rowEntry(int row, qsizetype h, QString* uid,
                                                    quint32* deletable) const
{
    // The outputs are set before any early return, so a caller finds "0" and 0 for a history row,
    // a missing item or a playing one.
    if (uid)
        *uid = QStringLiteral("0");
    if (deletable)
        *deletable = 0;
    if (row < 0)
        return std::nullopt;
    // The history is shown in reverse: with h = 3, row 0 is history.at(2) and row 2 is
    // history.at(0). Both this list and the mirror are read here without locking, so the caller
    // holds ControllerLock and the mirror's lock.
    if (row < h)
        return history.at(h - row - 1);
    if (!image)
        return std::nullopt;
    const qxItemPtr item = image->itemByIndex(row - h);
    if (!item)
        return std::nullopt;
    // The metadata is copied pair by pair, so the entry stays usable after the caller releases the
    // locks.
    QVariantMap entry;
    const qxMetaData& meta = item->getMetaData();
    for (auto it = meta.cbegin(); it != meta.cend(); ++it)
        entry.insert(it.key(), it.value());
    quint32 u = 0;
    // A playing item still gives its entry but no uid. That is how cut() puts it on the clipboard
    // without deleting it.
    if ((uid || deletable) && !(item->getStatus() & qxStatus::Playing) && image->uidForItem(item, &u) &&
        u != 0) {
        if (uid)
            *uid = qx::uid8(u);
        if (deletable)
            *deletable = u;
    }
    return entry;
}

QString ListController::locationBefore(qint64 queueIndex) const
{
    // "-1" stands for having no item to name. An index past the end of the queue gives the same
    // answer below, so a drop under the last row and a paste without a selection end up with the
    // same location.
    if (!image || queueIndex < 0)
        return QStringLiteral("-1");
    std::lock_guard m(image->getLock());
    quint32 uid = 0;
    const qxItemPtr item = image->itemByIndex(queueIndex);
    if (!item || !image->uidForItem(item, &uid) || uid == 0)
        return QStringLiteral("-1");
    return qx::uid8(uid);
}

// keep is called with the mirror's lock held, so the status it reads and the uid belong to the
// same state of the queue. It is a plain function pointer, so a lambda passed here cannot capture
// anything.
QList<quint32> ListController::selectedQueueUIDs(const QList<int>& rows, qsizetype h,
                                                 bool (*keep)(const qxItemPtr& item, quint32 uid)) const
{
    QList<quint32> uids;
    if (!image)
        return uids;
    std::lock_guard m(image->getLock());
    for (const int r : rows) {
        // History rows have no place in the mirror; r - h would be negative for them.
        if (r < h)
            continue;
        quint32 uid = 0;
        const qxItemPtr item = image->itemByIndex(r - h);
        if (item && image->uidForItem(item, &uid) && keep(item, uid))
            uids.append(uid);
    }
    return uids;
}

std::unique_lock<ServerImageLock> ListController::lockMirror() const
{
    // Without a mirror the result is a lock that owns nothing, so callers can hold it
    // unconditionally. Those that also need ControllerLock take that one first; keep this order,
    // or two threads can block each other.
    return image ? std::unique_lock<ServerImageLock>(image->getLock()) : std::unique_lock<ServerImageLock>();
}

// Copy, cut, paste, delete ----------------------------------------------------------------------------------

void ListController::copy()
{
    copyRows(nullptr);
}

// Shared by copy() and cut(). With a list given, it also collects the uids of the copied rows that
// may be deleted; with null, no uid is looked up.
void ListController::copyRows(QList<quint32>* deletable)
{
    const SelectionSnapshot sel = selectionSnapshot();
    // An empty selection leaves the clipboard as it was.
    if (sel.rows.isEmpty())
        return;
    QList<QVariantMap> data;
    {
        std::lock_guard w(ControllerLock);
        // The length is taken afresh because the history may have grown since the snapshot, and a
        // stale h would shift every queue index.
        const qsizetype h = history.size();
        const std::unique_lock<ServerImageLock> m = lockMirror();
        for (const int r : sel.rows) {
            quint32 uid = 0;
            if (auto entry = rowEntry(r, h, nullptr, deletable ? &uid : nullptr)) {
                data.append(*entry);
                // uid can be non-zero only when deletable was given, so the pointer needs no check
                // of its own.
                if (uid != 0)
                    deletable->append(uid);
            }
        }
    }
    // The rows are on the clipboard from now on; their addresses follow from the worker. The settings
    // are not put on the clipboard: every program may read it.
    qx::PasteboardRows rows;
    rows.data = data;
    const std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    sshTunnelController* tunnel = session ? session->tunnelController() : nullptr;
    // The clipboard takes ownership of the mime data.
    QGuiApplication::clipboard()->setMimeData(
        qx::startCopy(std::move(rows), qx::libraryLookupMaker(settings, tunnel), m_workers));
}

void ListController::cut()
{
    // Only what went on the clipboard is removed: the rows are read once, for both.
    QList<quint32> deletable;
    copyRows(&deletable);
    // Without a session the rows have still been copied, but nothing is deleted.
    if (!session)
        return;
    const quint32 source = qx::identityOf(this);
    for (const quint32 uid : deletable)
        session->SendString(QStringLiteral("delete ") + qx::uid8(uid), nullptr, source);
}

void ListController::paste()
{
    const SelectionSnapshot sel = selectionSnapshot();
    QString location = QStringLiteral("-1");
    if (sel.lastSelected >= 0) {
        // Nothing can be inserted among the history rows, so a paste there does nothing. With 3
        // history rows and row 4 selected last, the location is the uid of queue index 1.
        if (sel.lastSelected < sel.historyRows)
            return;
        location = locationBefore(sel.lastSelected - sel.historyRows);
    }
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    if (!mime)
        return;
    qx::TransferJob job;
    // A copy of ours whose look-ups still run: the worker waits for it.
    job.inFlight = qx::copyInFlightOf(mime);
    job.rows = job.inFlight ? job.inFlight->rows() : qx::readPasteboard(mime);
    job.location = location;
    startTransfer(std::move(job));
}

void ListController::deleteAction()
{
    if (!session || !image)
        return;
    const SelectionSnapshot sel = selectionSnapshot();
    const quint32 source = qx::identityOf(this);
    // The uids are gathered under the mirror's lock and sent after it is released, so no command
    // is sent while the lock is held.
    const QList<quint32> uids =
        selectedQueueUIDs(sel.rows, sel.historyRows, [](const qxItemPtr& item, quint32 uid) {
            // Playing items are left out, and so is uid 0, which this class treats as having no
            // uid.
            return !(item->getStatus() & qxStatus::Playing) && uid != 0;
        });
    for (const quint32 uid : uids)
        session->SendString(QStringLiteral("delete ") + qx::uid8(uid), nullptr, source);
}

void ListController::getInfo()
{
    const SelectionSnapshot sel = selectionSnapshot();
    QStringList ids;
    {
        std::lock_guard w(ControllerLock);
        const qsizetype h = history.size();
        const std::unique_lock<ServerImageLock> m = lockMirror();
        for (const int r : sel.rows) {
            QString id;
            // The same reversed history order as in rowEntry(); only the id is needed, so the rest
            // of the metadata is not copied.
            if (r < h)
                id = history.at(h - r - 1).value(kID).toString();
            else if (image)
                if (const qxItemPtr item = image->itemByIndex(r - h))
                    id = item->getMetaData().value(kID);
            // Ids that do not read as a non-zero number are dropped. If none remain, no worker is
            // started.
            if (qx::intValueOf(id) != 0)
                ids.append(id);
        }
    }
    if (ids.isEmpty() || !image)
        return;
    const std::optional<QVariantMap> settings = image->getServerSettings();
    if (!settings)
        return;
    sshTunnelController* tunnel = session ? session->tunnelController() : nullptr;
    // A copy, so that the default report set below does not change managerOptions.
    QxManagerConn::Options options = managerOptions;
    // When the manager cannot be reached the console says why.
    if (!options.report)
        options.report = QxManagerConn::consoleReport(session);
    // The library, the tunnel and the manager may all take their time: none of it on the main thread.
    m_workers.start([ids, settings, tunnel, options, this](const std::atomic_bool& stop) {
        const std::optional<QVariantMap> payload =
            QxManagerConn::openLibraryItems(ids, *settings, tunnel, options, stop);
        // An attempt that gives no payload leaves the previous one in place.
        if (!payload)
            return;
        // The controller outlives its workers (it stops them before it goes).
        std::lock_guard g(m_infoLock);
        m_lastInfo = *payload;
    });
}

std::optional<QVariantMap> ListController::lastInfoPayload() const
{
    // The worker of getInfo() writes this value on another thread, so it is copied out under the
    // same lock.
    std::lock_guard g(m_infoLock);
    return m_lastInfo;
}

// Drag and drop -------------------------------------------------------------------------------------------

QMimeData* ListController::dragData(const QList<int>& rowsIn)
{
    // The view passes one row per dragged cell, so duplicates are removed as in
    // selectionSnapshot().
    QList<int> rows = rowsIn;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    qx::PasteboardRows out;
    // Both lists must exist before the loop appends through them. They grow together, and a row
    // that has vanished is skipped in both, so entry i and uid i describe the same row.
    out.data = QList<QVariantMap>();
    out.uids = QStringList();
    {
        std::lock_guard w(ControllerLock);
        const qsizetype h = history.size();
        const std::unique_lock<ServerImageLock> m = lockMirror();
        for (const int r : rows) {
            QString uid;
            if (auto entry = rowEntry(r, h, &uid)) {
                out.data->append(*entry);
                out.uids->append(uid);
            }
        }
    }
    // Unlike a clipboard copy, a drag does carry settings, in the form settingsForPasteboard()
    // gives them.
    if (settings)
        out.settings = qx::settingsForPasteboard(*settings);
    sshTunnelController* tunnel = session ? session->tunnelController() : nullptr;
    // The look-up object is made when the maker is called, not when the drag starts. The shared
    // pointer keeps it alive for as long as a copy of the returned function exists.
    return new qx::LazyRowsMimeData(std::move(out), [settings, tunnel]() -> qx::LibraryURLLookup {
        auto lookup = std::make_shared<qx::LibraryAddressLookup>(settings, tunnel);
        return [lookup](quint32 id) { return (*lookup)(id); };
    });
}

bool ListController::validateDrop(int row, bool onRow) const
{
    // A drop on the table as a whole, not at a certain row, is accepted.
    if (row < 0 && !onRow)
        return true;
    if (onRow)
        return false;
    std::lock_guard w(ControllerLock);
    const qsizetype h = history.size();
    // With 3 history rows, a drop before row 2 is refused, while row 3 means before the first
    // queue item.
    if (row < h)
        return false;
    if (!image)
        return true;
    std::lock_guard m(image->getLock());
    const qxItemPtr item = image->itemByIndex(row - h);
    // No item at this place means the drop is below the last one, which is allowed.
    if (!item)
        return true;
    // Nothing may be put in front of an item that has already started.
    return !(item->getStatus() & qxStatus::Started);
}

bool ListController::acceptDrop(const QMimeData* data, int row, bool onRow)
{
    QString location = QStringLiteral("-1");
    if (row >= 0 || onRow) {
        if (onRow)
            return false;
        qsizetype h = 0;
        {
            // ControllerLock is released before locationBefore() takes the mirror's lock; only the
            // number is needed.
            std::lock_guard w(ControllerLock);
            h = history.size();
        }
        if (row < h)
            return false;
        location = locationBefore(row - h);
    }
    qx::TransferJob job;
    // The sources are tried from the most specific to the most general: a copy still being
    // resolved, a drag from this program, then whatever the mime data can be read as.
    if ((job.inFlight = qx::copyInFlightOf(data))) {
        job.rows = job.inFlight->rows();
    } else if (const auto* lazy = qobject_cast<const qx::LazyRowsMimeData*>(data)) {
        // A drag of this program: its rows as taken at the drag's start; the look-ups run on the worker.
        job.rows = lazy->unresolvedRows();
        job.makeLookup = lazy->lookupMaker();
    } else {
        job.rows = qx::readPasteboard(data);
    }
    job.location = location;
    startTransfer(std::move(job));
    // True means that the transfer was handed to a worker, not that the items have arrived.
    return true;
}

void ListController::startTransfer(qx::TransferJob job)
{
    // The pointers are copied into locals so that the lambda does not capture the controller.
    QxSession* s = session;
    ServerImage* m = image;
    // The worker knows the controller only by its identity number.
    const quint32 source = qx::identityOf(this);
    // The lambda is mutable because the job is moved out of it; each one can therefore run only
    // once.
    m_workers.start([job = std::move(job), s, m, source](const std::atomic_bool& stop) mutable {
        qx::listItemsMoveOrAdd(std::move(job), s, m, source, &stop);
    });
}

bool ListController::waitForWorkers(int timeoutMs)
{
    return m_workers.waitIdle(std::chrono::milliseconds(timeoutMs));
}

void ListController::stopWorkers()
{
    // The getInfo() worker uses the controller itself, so this has to happen before the controller
    // is destroyed.
    m_workers.stopAll();
}

// The edit road -------------------------------------------------------------------------------------------

void ListController::doubleClickAction(int row)
{
    if (row < 0 || !image || !session)
        return;
    qint64 index = -1;
    {
        std::lock_guard w(ControllerLock);
        // Row 2 with 3 history rows gives -1, and a negative index is ignored: history rows cannot
        // be edited.
        index = qint64(row) - history.size();
    }
    if (index < 0)
        return;
    // The uid and the metadata are read under one lock, so they belong to the same item. The lock
    // is gone before the sheet opens, since that can stay up for long.
    quint32 uid = 0;
    QVariantMap meta;
    {
        std::lock_guard m(image->getLock());
        const qxItemPtr item = image->itemByIndex(index);
        if (!item || !image->uidForItem(item, &uid) || uid == 0)
            return;
        // A copy: the sheet keeps it while it runs, whatever the mirror does meanwhile.
        const qxMetaData& md = item->getMetaData();
        for (auto it = md.cbegin(); it != md.cend(); ++it)
            meta.insert(it.key(), it.value());
    }
    // A panel that was set from elsewhere is used as it is; otherwise one is made on first use and
    // kept for later edits.
    if (!editPanel) {
        m_ownEditPanel = std::make_unique<EditListingController>();
        editPanel = m_ownEditPanel.get();
    }
    if (editPanel->startModalSessionWithData(meta) != EditListingController::kStopped)
        return;
    const quint32 source = qx::identityOf(this);
    // The commands name the item by the uid taken before the sheet opened, so they still mean the
    // same item if its position changed meanwhile.
    for (const QString& line : editListingCommands(uid, editPanel->values()))
        session->SendString(line, nullptr, source);
}
