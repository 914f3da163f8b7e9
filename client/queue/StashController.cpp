/*
 * Holds a list of entries apart from the server's queue and moves them in and out by clipboard and
 * drag. StashModel keeps no rows of its own: counts and cell contents come from the controller,
 * which reads listData under ControllerLock. Each entry has an identity number that travels with a
 * drag as Instance, so a drop can tell a move within the stash from a new entry. Methods that
 * change listData release the lock before the model is reloaded, since the view then asks back
 * through locking methods. Library look-ups likewise run with the lock free.
 */
#include "client/queue/StashController.h"

#include "client/core/ClipboardCopy.h"
#include "client/core/NumberText.h"
#include "client/core/QxPasteboard.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/TimeFormatConverter.h"
#include "client/core/database.h"
#include "client/core/fileResolver.h"
#include "client/core/sshTunnel.h"
#include "client/queue/LibSavePLController.h"
#include "client/queue/QueuePrompter.h"
#include "client/widgets/WindowFrame.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "ui_StashWindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QSet>
#include <QTableView>
#include <algorithm>
#include <atomic>
#include <limits>
#include <random>

namespace {

const QString kName = QStringLiteral("Name");
const QString kArtist = QStringLiteral("Artist");
const QString kAlbum = QStringLiteral("Album");
const QString kDuration = QStringLiteral("Duration");
const QString kNotes = QStringLiteral("Notes");
const QString kID = QStringLiteral("ID");
const QString kURL = QStringLiteral("URL");
const QString kFingerprint = QStringLiteral("Fingerprint");
const QString kInstance = QStringLiteral("Instance");
const QString kProperty = QStringLiteral("Property");
const QString kValue = QStringLiteral("Value");
const QString kComment = QStringLiteral("Comment");

// An absent key adds no line, while a key with an empty value adds a blank one. The duration comes
// last and without a line end.
QString valueLines(const QVariantMap& e)
{
    QString text;
    for (const QString& key : {kName, kArtist, kAlbum}) {
        const auto it = e.constFind(key);
        if (it != e.cend())
            text += it->toString() + u'\n';
    }
    const auto d = e.constFind(kDuration);
    if (d != e.cend()) {
        TimeFormatConverter c;
        c.setSeconds(qx::floatValueOf(d->toString()));
        text += c.getTimeString(true);
    }
    return text;
}

} // namespace

// ---- model

const QStringList StashModel::kColumns = {QStringLiteral("Property"), QStringLiteral("Value"),
                                          QStringLiteral("Comment")};

StashModel::StashModel(StashController* controller, QObject* parent)
    : QAbstractTableModel(parent), m_controller(controller)
{
}

int StashModel::rowCount(const QModelIndex& parent) const
{
    // Takes ControllerLock in the controller, so the model and the selection are to be asked
    // before that lock is taken.
    return parent.isValid() ? 0 : m_controller->numberOfRowsInTableView();
}

int StashModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(kColumns.size());
}

QVariant StashModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() >= kColumns.size())
        return {};
    const QString& column = kColumns.at(index.column());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return m_controller->objectValue(column, index.row());
    case Qt::ToolTipRole: {
        const QString tip = m_controller->toolTip(column, index.row());
        // An invalid value tells Qt that there is no tool tip, so no empty box appears.
        return tip.isEmpty() ? QVariant() : QVariant(tip);
    }
    case Qt::ForegroundRole:
        return m_controller->willDisplayCell(index.row()).text;
    case Qt::BackgroundRole:
        return m_controller->willDisplayCell(index.row()).back;
    case Qt::TextAlignmentRole:
        return QVariant(Qt::AlignLeft | Qt::AlignTop);
    default:
        return {};
    }
}

bool StashModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != Qt::EditRole)
        return false;
    // flags lets only the Comment column be edited, so the controller stores each edit as the
    // row's notes and ignores the column.
    m_controller->setObjectValue(value, kColumns.value(index.column()), index.row());
    return true;
}

QVariant StashModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The titles differ from the column keys: the first column has none, "Value" is headed "Item"
    // and "Comment" is headed "Notes".
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kColumns.size())
        return section == 2 ? QStringLiteral("Notes") : section == 0 ? QString() : QStringLiteral("Item");
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags StashModel::flags(const QModelIndex& index) const
{
    // Only the space outside the rows takes drops; rows lack the flag, so the view offers the gaps
    // between them and not the rows themselves.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    if (kColumns.value(index.column()) == kComment)
        f |= Qt::ItemIsEditable;
    return f;
}

QStringList StashModel::mimeTypes() const
{
    return {qx::kMetaDataMimeType, qx::kFilenamesMimeType, qx::kUriListMimeType};
}

QMimeData* StashModel::mimeData(const QModelIndexList& indexes) const
{
    // A selected row comes in once for each of its selected cells; outgoing removes the repeats.
    QList<int> rows;
    for (const QModelIndex& i : indexes)
        rows.append(i.row());
    return m_controller->dragData(rows);
}

bool StashModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                                 const QModelIndex& parent) const
{
    if (!data)
        return false;
    // For a drop on a row Qt gives that row as the parent. Between rows the parent is invalid and
    // the row number is the insertion point; below the last row it can be -1.
    return m_controller->validateDrop(parent.isValid() ? parent.row() : row, parent.isValid());
}

bool StashModel::dropMimeData(const QMimeData* data, Qt::DropAction, int row, int, const QModelIndex& parent)
{
    return m_controller->acceptDrop(data, parent.isValid() ? parent.row() : row, parent.isValid());
}

Qt::DropActions StashModel::supportedDropActions() const
{
    return Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
}

Qt::DropActions StashModel::supportedDragActions() const
{
    // Copy and link: a drag never has Qt remove the source rows.
    return Qt::CopyAction | Qt::LinkAction;
}

bool StashModel::removeRows(int, int, const QModelIndex&)
{
    // Rows dragged within the stash are taken out by listItemsMoveOrAdd, which finds them by
    // identity and not by row number.
    return false;
}

void StashModel::reload()
{
    beginResetModel();
    endResetModel();
}

// ---- controller

quint64 StashController::newIdentity()
{
    // A random nonzero number, drawn once per run, fills the upper half and a counter the lower:
    // with 5 drawn, the third identity is 5 * 2^32 + 3. Entries of two running programs are thus
    // unlikely to share a number, and 0 stays free to mean no identity.
    static const quint64 process = [] {
        std::random_device rd;
        quint32 r = 0;
        while (r == 0)
            r = rd();
        return quint64(r) << 32;
    }();
    static std::atomic<quint32> counter{0};
    return process | quint64(++counter);
}

StashController::StashController(QObject* parent) : QObject(parent)
{
    m_model = new StashModel(this, this);
}

StashController::~StashController()
{
    // The workers use this object's members, so they are stopped before anything is torn down.
    stopWorkers();
    delete window;
}

void StashController::loadInterface()
{
    if (window)
        return;
    window = new QWidget(nullptr);
    Ui::StashWindow ui;
    ui.setupUi(window);
    listView = ui.listView;
    listView->setModel(m_model);
}

void StashController::awakeFromNib()
{
    loadInterface();
    // Set before the first paint; willDisplayCell falls back to the same two colors while these
    // are not valid.
    unBack = QColor::fromHsvF(0, 0, 0.9, 1);
    unText = Qt::black;

    listView->setShowGrid(false);
    QFont small = QApplication::font();
    // A font sized in pixels reports -1 here and ends up at 8 points.
    const qreal size = std::max<qreal>(small.pointSizeF() - 2, 8);
    small.setPointSizeF(size);
    listView->setFont(small);
    const QFontMetrics fm(small);
    listView->verticalHeader()->hide();
    listView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Room for the four lines of an entry: with a font height of 15 pixels a row gets (15 + 3) * 4
    // = 72.
    listView->verticalHeader()->setDefaultSectionSize((fm.height() + 3) * 4);
    listView->horizontalHeader()->setStretchLastSection(true);
    listView->setColumnWidth(0, fm.horizontalAdvance(QStringLiteral("Duration")) + 16);
    listView->setColumnWidth(1, 220);
    listView->setAcceptDrops(true);
    listView->setDropIndicatorShown(true);

    qx::restoreWindowFrame(window, QStringLiteral("StashView"));
    qx::restoreWindowVisibility(window, QStringLiteral("StashView"), false);
}

QList<int> StashController::selectedRows() const
{
    QList<int> rows;
    if (!listView || !listView->selectionModel())
        return rows;
    // The selection lists cells, so cells in rows 2, 2 and 0 become the rows 0 and 2. paste relies
    // on the ascending order when it takes the last one.
    for (const QModelIndex& i : listView->selectionModel()->selectedIndexes())
        rows.append(i.row());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

qx::QueuePrompter& StashController::queuePrompter() const
{
    return prompter ? *prompter : qx::QueuePrompter::standard();
}

bool StashController::validateUserInterfaceItem(const QAction* action) const
{
    return action && validateUserInterfaceItem(action->objectName());
}

bool StashController::validateUserInterfaceItem(const QString& name) const
{
    QString action = name;
    // "copy:" and "copy" name the same action.
    if (action.endsWith(u':'))
        action.chop(1);
    // Read before ControllerLock is taken, because the selection can ask the model, and the model
    // locks.
    const QList<int> rows = selectedRows();
    if (action == u"paste")
        return true;
    if (action == u"copy" || action == u"delete" || action == u"cut" || action == u"clear")
        return !rows.isEmpty();
    if (action == u"getInfo") {
        std::lock_guard l(ControllerLock);
        // One selected entry with a library ID is enough. getInfo later leaves out those that
        // belong to another library.
        for (const int r : rows)
            if (r >= 0 && r < listData.size() && qx::intValueOf(listData.at(r).data.value(kID)) != 0)
                return true;
        return false;
    }
    return false;
}

void StashController::clear()
{
    // Empties the selection only; the entries stay.
    if (listView)
        listView->clearSelection();
}

void StashController::getInfo()
{
    if (!image)
        return;
    const std::optional<QVariantMap> settings = image->getServerSettings();
    if (!settings)
        return;
    const QString fingerprint = QString::number(image->getDBFingerprint());
    QStringList ids;
    const QList<int> rows = selectedRows();
    {
        std::lock_guard l(ControllerLock);
        for (const int r : rows) {
            if (r < 0 || r >= listData.size())
                continue;
            const QVariantMap& e = listData.at(r).data;
            // The same ID means a different item in another library, so entries with a foreign
            // fingerprint are left out.
            if (e.value(kFingerprint).toString() == fingerprint && qx::intValueOf(e.value(kID)) != 0)
                ids.append(e.value(kID).toString());
        }
    }
    if (ids.isEmpty())
        return;
    sshTunnelController* tunnel = session ? session->tunnelController() : nullptr;
    QxManagerConn::Options options = managerOptions;
    // When the manager cannot be reached the console says why.
    if (!options.report)
        options.report = QxManagerConn::consoleReport(session);
    // The IDs, settings and options are copied into the job, so it runs without ControllerLock and
    // is not affected by later changes to the list.
    m_workers.start([=, this](const std::atomic_bool&) {
        // The fingerprint is the mirror's, which chose the rows: no library read here.
        const QVariantMap payload = QxManagerConn::itemsPayload(ids, *settings, tunnel, fingerprint);
        QxManagerConn(options).openItemInQxManagerHere(payload);
        // A lock of its own, shared with lastInfoPayload, which may read while the worker writes.
        std::lock_guard g(m_infoLock);
        m_lastInfo = payload;
    });
}

std::optional<QVariantMap> StashController::lastInfoPayload() const
{
    std::lock_guard g(m_infoLock);
    return m_lastInfo;
}

bool StashController::waitForWorkers(int timeoutMs)
{
    return m_workers.waitIdle(std::chrono::milliseconds(timeoutMs));
}

void StashController::stopWorkers()
{
    m_workers.stopAll();
}

void StashController::copy()
{
    // Copied rows get no Instance from outgoing, so pasting them adds new entries and leaves the
    // originals in place.
    const std::optional<Outgoing> out = outgoing(selectedRows(), false);
    if (!out)
        return;
    // The rows are on the clipboard at once, each address as the entry holds it; the library's addresses
    // follow from a worker. The server settings stay off it: every program may read the clipboard.
    QApplication::clipboard()->setMimeData(qx::startCopy(out->rows, out->makeLookup, m_workers));
}

QMimeData* StashController::dragData(QList<int> rows)
{
    std::optional<Outgoing> out = outgoing(std::move(rows), true);
    if (!out)
        return new QMimeData;
    // The look-up maker keeps the settings in this program; the drag data carries none.
    return new qx::LazyRowsMimeData(std::move(out->rows), std::move(out->makeLookup));
}

std::optional<StashController::Outgoing> StashController::outgoing(QList<int> rows, bool drag) const
{
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.isEmpty())
        return std::nullopt;
    Outgoing out;
    // Both lists are made present though empty, which a reader can tell from lists that were never
    // given.
    out.rows.data = QList<QVariantMap>();
    out.rows.filenames = QStringList();
    const std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    if (!settings)
        return out; // without a server the lists stay empty
    // Each library entry's ID and the library it belongs to: only an entry of the connected library
    // has its address looked up there.
    QList<std::pair<quint32, QString>> libraryRows;
    {
        std::lock_guard l(ControllerLock);
        for (const int r : rows) {
            // Row numbers come from the view and can be out of date by the time the lock is held.
            if (r < 0 || r >= listData.size())
                continue;
            const Entry& e = listData.at(r);
            QVariantMap data = e.data;
            // Goes into the outgoing copy; the stored entry is not changed. acceptDrop leads back
            // to the entry through this number.
            if (drag)
                data.insert(kInstance, QString::number(e.identity));
            const qint64 id = qx::intValueOf(e.data.value(kID));
            // The look-up takes 32-bit IDs. An entry with ID 0 or 4294967296 still goes out, with
            // the address it holds.
            if (id > 0 && id <= qint64(std::numeric_limits<quint32>::max()))
                libraryRows.append({quint32(id), e.data.value(kFingerprint).toString()});
            out.rows.data->append(std::move(data));
        }
    }
    if (libraryRows.isEmpty())
        return out;
    sshTunnelController* tunnel = session ? session->tunnelController() : nullptr;
    // Nothing is asked of the library until this function is called, which may be on a worker. It
    // holds copies of the settings and the ID list and touches neither listData nor its lock.
    out.makeLookup = [settings, tunnel, libraryRows]() -> qx::LibraryURLLookup {
        const QString fingerprint =
            QxLibrary(*settings, tunnel).getLibInfoForProperty(kFingerprint).value_or(QString());
        // Without the library's fingerprint no entry can be matched to it, so an empty function is
        // returned.
        if (fingerprint.isEmpty())
            return {};
        // An ID that some entry of another library also holds is not looked up: each such entry keeps
        // its own address.
        QSet<quint32> ours, foreign;
        // For library A and the rows (7, A), (7, B) and (9, A), the first set is 7 and 9, the
        // second is 7, and only 9 is looked up.
        for (const auto& [id, from] : libraryRows)
            (from == fingerprint ? ours : foreign).insert(id);
        ours.subtract(foreign);
        if (ours.isEmpty())
            return {};
        // Shared, because the returned function can be copied and the copies are to use the same
        // look-up object.
        auto lookup = std::make_shared<qx::LibraryAddressLookup>(settings, tunnel);
        return [lookup, ours](quint32 id) -> std::optional<QString> {
            if (!ours.contains(id))
                return std::nullopt;
            return (*lookup)(id);
        };
    };
    return out;
}

void StashController::console(const QString& line) const
{
    qx::NotificationCenter::defaultCenter().post(QStringLiteral("sessionResponseRecd"),
                                                 qx::objectVariant(session),
                                                 {{QStringLiteral("Value"), line + u'\n'}});
}

void StashController::paste()
{
    // New entries go in above the lowest selected row: with rows 1 and 3 selected they start at
    // index 3. Without a selection they go to the end.
    const QList<int> rows = selectedRows();
    listItemsMoveOrAdd(QApplication::clipboard()->mimeData(), rows.isEmpty() ? -1 : rows.last());
    m_model->reload();
}

void StashController::cut()
{
    // The copy comes first because it reads the rows that the deletion removes.
    copy();
    deleteAction();
}

void StashController::deleteAction()
{
    const QList<int> rows = selectedRows(); // the model asks for the row count: before the lock
    {
        std::lock_guard l(ControllerLock);
        // The rows are turned into identities first, as each removal shifts the row numbers behind
        // it.
        QList<quint64> doomed;
        for (const int r : rows)
            if (r >= 0 && r < listData.size())
                doomed.append(listData.at(r).identity);
        listData.removeIf([&](const Entry& e) { return doomed.contains(e.identity); });
    }
    m_model->reload();
}

void StashController::saveInLibrary()
{
    // The stash cannot be saved: the dialog runs as for the queue, and the save ends in the error alert.
    if (!libSavePanel || libSavePanel->startModalSession() != LibSavePLController::kSaved)
        return;
    const QString name = libSavePanel->getSaveName();
    const quint32 dup = libSavePanel->getDupe();
    quint32 id = 0;
    // A nonzero dupe is the ID of the playlist to save into, and its entries are removed only
    // after the prompt was answered with 0. Any other answer ends here with nothing changed.
    if (dup != 0) {
        if (queuePrompter().alert(window, qx::alerts::kReplace) != 0)
            return;
        removePListEntries(dup);
        id = dup;
    } else {
        id = createNewPList(name);
    }
    if (id == 0 || !saveLibPList(id))
        queuePrompter().alert(window, qx::alerts::kLibrarySaveError);
}

int StashController::numberOfRowsInTableView() const
{
    std::lock_guard l(ControllerLock);
    return int(listData.size());
}

QString StashController::objectValue(const QString& column, int row) const
{
    std::lock_guard l(ControllerLock);
    // The list can have become shorter since the view asked for its row count.
    if (row < 0 || row >= listData.size())
        return QString();
    const QVariantMap& e = listData.at(row).data;
    if (column == kComment)
        return e.value(kNotes).toString();
    if (column == kProperty)
        return QStringLiteral("Name\nArtist\nAlbum\nDuration");
    return valueLines(e);
}

QString StashController::toolTip(const QString& column, int row) const
{
    std::lock_guard l(ControllerLock);
    if (row < 0 || row >= listData.size())
        return QString();
    const QVariantMap& e = listData.at(row).data;
    if (column == kValue)
        return valueLines(e);
    if (column == kComment)
        return e.value(kNotes).toString();
    return QString();
}

void StashController::setObjectValue(const QVariant& value, const QString&, int row)
{
    {
        std::lock_guard l(ControllerLock);
        if (row < 0 || row >= listData.size())
            return;
        // An invalid value empties the notes but keeps the key.
        listData[row].data.insert(kNotes, value.isValid() ? value.toString() : QString());
    }
    m_model->reload();
}

StashController::RowColors StashController::willDisplayCell(int row) const
{
    QColor back = unBack.isValid() ? unBack : QColor::fromHsvF(0, 0, 0.9, 1);
    // Odd rows are shifted in brightness towards the middle: 0.9 becomes 0.83 and 0.3 becomes
    // 0.37. Going that way keeps the value between 0 and 1 for light and dark base colors alike.
    if (row % 2 == 1) {
        const float h = back.hsvHueF(), s = back.hsvSaturationF(), a = back.alphaF();
        float v = back.valueF();
        v = v > 0.5f ? v - 0.07f : v + 0.07f;
        back = QColor::fromHsvF(h, s, v, a);
    }
    return {unText.isValid() ? unText : QColor(Qt::black), back};
}

// Puts the given rows in before index r, or at the end when r is negative or past the last row. It
// returns with the lock released and does not reload the model; paste and acceptDrop do that
// afterwards.
bool StashController::listItemsMoveOrAdd(const QMimeData* mime, int r)
{
    if (!mime)
        return false;
    const std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    // Our own drags are read by their data rows: nothing is looked up for them here.
    const qx::PasteboardRows in = qx::readPasteboardWithoutLookups(mime);
    if (in.hasUnequalLists()) {
        console(QStringLiteral("Stash: the lists of the rows given differ in length; nothing was added."));
        return false;
    }
    const qsizetype n = in.entryCount();
    // Browser entries without a name are filled from the library before the stash is locked.
    std::vector<std::optional<QVariantMap>> lookedUp(size_t(std::max<qsizetype>(n, 0)));
    if (settings) {
        // Opened when the first entry needs it and used again for the others, so rows that are
        // already complete cause no library access.
        std::shared_ptr<QxLibrary> lib;
        for (qsizetype i = 0; i < n; ++i) {
            const std::optional<QVariantMap> d = in.dataAt(i);
            // Only a data row with an ID and no name is looked up; a row that has its name is
            // taken as it came.
            if (!d || d->contains(kName) || qx::intValueOf(d->value(kID)) == 0)
                continue;
            if (!lib) {
                QxSession* s = image ? image->getSession() : nullptr;
                lib = std::make_shared<QxLibrary>(*settings, s ? s->tunnelController() : nullptr);
            }
            QVariantMap props;
            fileResolver(lib).fileProperties(props, quint32(qx::intValueOf(d->value(kID))));
            // The entry is marked with the library it was read from, so that getInfo and outgoing
            // can match it later.
            props.insert(kFingerprint, QString::number(image->getDBFingerprint()));
            lookedUp[size_t(i)] = std::move(props);
        }
    }
    // Held for the whole loop: r is an index into listData and would lose its meaning if the list
    // changed between two entries.
    std::lock_guard l(ControllerLock);
    for (qsizetype i = 0; i < n; ++i) {
        std::optional<QVariantMap> added;
        if (const std::optional<QVariantMap> d = in.dataAt(i)) {
            // A missing or unreadable number gives 0, which no entry has, and the row counts as
            // coming from elsewhere.
            const quint64 instance = quint64(d->value(kInstance).toString().toULongLong());
            qsizetype p = -1;
            if (instance != 0)
                for (qsizetype k = 0; k < listData.size(); ++k)
                    if (listData.at(k).identity == instance) {
                        p = k;
                        break;
                    }
            if (p >= 0) {
                listData.removeAt(p);
                // Taking out an earlier row moves the target up by one. Dragging A to index 3 in
                // A, B, C leaves B, C and r = 2, which is the end, so the result is B, C, A.
                if (r > p)
                    --r;
                added = *d;
            } else if (lookedUp[size_t(i)]) {
                added = *lookedUp[size_t(i)];
            } else {
                added = *d;
            }
        } else if (const std::optional<QString> f = in.filenameAt(i); f && !f->isEmpty()) {
            // A plain file has no metadata here, so its file name serves as the name.
            added = QVariantMap{{kURL, qx::fileURLForPath(*f)}, {kName, QFileInfo(*f).fileName()}};
        }
        if (!added)
            continue;
        // A moved entry gets a new identity too, so the Instance number of a finished drag no
        // longer matches a row.
        Entry e{newIdentity(), *added};
        if (r >= 0 && r < listData.size()) {
            listData.insert(r, std::move(e));
            // The next entry goes in behind this one, which keeps the given order.
            ++r;
        } else {
            listData.append(std::move(e));
            // After one entry was appended the rest must be as well. With r = 2 and two rows, the
            // first append makes three rows, and an unchanged r would put the next entry in front
            // of it.
            r = -1;
        }
    }
    return true;
}

bool StashController::validateDrop(int row, bool onRow) const
{
    (void)row;
    // Each gap between rows is accepted, as is the space below them; a drop on a row is not.
    return !onRow;
}

bool StashController::acceptDrop(const QMimeData* mime, int row, bool onRow)
{
    if (onRow)
        return false;
    const bool taken = listItemsMoveOrAdd(mime, row);
    // Done after listItemsMoveOrAdd has released the lock, as the view asks for its rows again.
    m_model->reload();
    return taken;
}

QList<QVariantMap> StashController::entries() const
{
    std::lock_guard l(ControllerLock);
    QList<QVariantMap> out;
    for (const Entry& e : listData)
        out.append(e.data);
    return out;
}

QList<quint64> StashController::identities() const
{
    // In the order of entries(), but under a separate lock: the two lists belong together only if
    // nothing changed between the calls.
    std::lock_guard l(ControllerLock);
    QList<quint64> out;
    for (const Entry& e : listData)
        out.append(e.identity);
    return out;
}
