#include "client/settings/ProgramLogController.h"

#include "client/core/ClipboardCopy.h"

#include "client/core/NumberText.h"
#include "client/core/QxManagerConn.h"
#include "client/core/QxPasteboard.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/TimeFormatConverter.h"
#include "client/core/sshTunnel.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"

#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QDateEdit>
#include <QDateTime>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <thread>

namespace {

const QString kShowProp = QStringLiteral("setShowProp");

// The tunnels of the mirror's session, none without a mirror or session.
sshTunnelController* tunnelOf(const ServerImage* image)
{
    return image && image->getSession() ? image->getSession()->tunnelController() : nullptr;
}

QFont smallFont()
{
    QFont f = QApplication::font();
    f.setPointSizeF(std::max(7.0, f.pointSizeF() - 2.0));
    return f;
}

// "HH:mm:ss" of a second of the day.
QString clockText(qint64 secondOfDay)
{
    const int h = int(secondOfDay / 3600), m = int(secondOfDay / 60 % 60), sec = int(secondOfDay % 60);
    const QChar digits[8] = {QChar(u'0' + h / 10),   QChar(u'0' + h % 10),   QChar(u':'),
                             QChar(u'0' + m / 10),   QChar(u'0' + m % 10),   QChar(u':'),
                             QChar(u'0' + sec / 10), QChar(u'0' + sec % 10)};
    return QString(digits, 8);
}

qint64 offsetAt(qint64 secs)
{
    return QDateTime::fromSecsSinceEpoch(secs).offsetFromUtc();
}

} // namespace

struct ProgramLogJob {
    std::optional<QVariantMap> settings;
    sshTunnelController* tunnel = nullptr;
    qint64 start = 0;
    quint64 generation = 0;
    QPointer<ProgramLogController> self;
    std::function<void(qint64)> hook;
    std::shared_ptr<const QxTextTable> old; // the previous day's rows, freed on the load thread
};

ProgramLogState::~ProgramLogState() = default;

// ProgramLogModel ------------------------------------------------------------------------------------------

ProgramLogModel::ProgramLogModel(std::shared_ptr<ProgramLogState> state, QObject* parent)
    : QAbstractTableModel(parent), m_state(std::move(state))
{
    m_propertyText = QStringLiteral("Name\nArtist");
}

int ProgramLogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() || !m_table ? 0 : int(m_table->rowCount());
}

int ProgramLogModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

void ProgramLogModel::reload()
{
    std::shared_ptr<const QxTextTable> table;
    {
        std::lock_guard g(m_state->threadLock);
        table = m_state->logList;
    }
    beginResetModel();
    // The table given up here is not the last reference to it: the shared list or a load thread frees it.
    m_table = std::move(table);
    findColumns();
    // The zone may have changed since the last day was shown.
    m_clockFrom = 1;
    m_clockTo = 0;
    endResetModel();
}

void ProgramLogModel::findColumns()
{
    auto column = [this](const QString& key) { return m_table ? m_table->column(key) : -1; };
    m_timeColumn = column(QStringLiteral("Time"));
    m_nameColumn = column(QStringLiteral("Name"));
    m_artistColumn = column(QStringLiteral("Artist"));
    m_trackColumn = column(QStringLiteral("Track"));
    m_idColumn = column(QStringLiteral("ID"));
    m_showColumns.clear();
    for (const QString& p : m_show)
        m_showColumns.append(column(p));
}

void ProgramLogModel::setShowProperties(const QStringList& properties)
{
    beginResetModel();
    m_show = properties;
    m_propertyText = QStringLiteral("Name\nArtist");
    for (const QString& p : m_show)
        m_propertyText += u'\n' + p;
    findColumns();
    endResetModel();
}

QString ProgramLogModel::timeText(int row) const
{
    if (!m_table || row < 0 || row >= m_table->rowCount() || m_timeColumn < 0)
        return {};
    const QStringView text = m_table->text(row, m_timeColumn);
    if (text.isEmpty())
        return {};
    bool ok = false;
    qint64 secs = text.toLongLong(&ok);
    if (!ok)
        secs = qx::intValueOf(text);
    if (secs < m_clockFrom || secs > m_clockTo) {
        // One look at the zone per local day: when the day's first and last seconds have the offset of
        // this time, so has every second between them (a day with a clock change asks every time).
        const QDateTime at = QDateTime::fromSecsSinceEpoch(secs);
        const qint64 offset = at.offsetFromUtc();
        const QDate day = at.date();
        const qint64 from = day.startOfDay().toSecsSinceEpoch();
        const qint64 to = day.addDays(1).startOfDay().toSecsSinceEpoch() - 1;
        if (offsetAt(from) != offset || offsetAt(to) != offset || to - from != 86399)
            return at.toString(QStringLiteral("HH:mm:ss"));
        m_clockFrom = from;
        m_clockTo = to;
    }
    return clockText(secs - m_clockFrom);
}

QString ProgramLogModel::propertyText() const
{
    return m_propertyText;
}

qint64 ProgramLogModel::itemID(int row) const
{
    if (!m_table || row < 0 || row >= m_table->rowCount())
        return 0;
    return qx::intValueOf(m_table->text(row, m_idColumn));
}

QString ProgramLogModel::valueText(int row, bool forToolTip) const
{
    if (!m_table || row < 0 || row >= m_table->rowCount())
        return {};
    const QxTextTable& t = *m_table;
    const QStringView artist = t.text(row, m_artistColumn);
    QString out;
    out.reserve(64);
    out += t.text(row, m_nameColumn);
    out += u'\n';
    out += artist;
    for (qsizetype i = 0; i < m_show.size(); ++i) {
        out += u'\n';
        const QString& p = m_show.at(i);
        if (const QStringView track = t.text(row, m_trackColumn); p == u"Album" && !track.isEmpty()) {
            out += u'(';
            out += track;
            out += u") ";
        }
        const QStringView value = t.text(row, m_showColumns.at(i));
        if (value.isEmpty())
            continue;
        if (forToolTip && p == u"Intro") {
            TimeFormatConverter c;
            c.setSeconds(value.toFloat());
            out += c.getTimeString(true);
        } else {
            out += value;
        }
    }
    return out;
}

QVariant ProgramLogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !m_table || index.row() >= m_table->rowCount())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == TimeColumn)
            return timeText(index.row());
        if (index.column() == PropertyColumn)
            return m_propertyText;
        return valueText(index.row(), false);
    case Qt::ToolTipRole:
        return index.column() == ValueColumn ? QVariant(valueText(index.row(), true)) : QVariant();
    case Qt::BackgroundRole: {
        static const QColor shade = QColor::fromHsvF(0, 0, 0.9);
        static const QColor white(Qt::white);
        return index.row() % 2 ? shade : white;
    }
    case Qt::ForegroundRole: {
        static const QColor black(Qt::black);
        return black;
    }
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignTop);
    default:
        return {};
    }
}

QVariant ProgramLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case TimeColumn:
        return tr("Time");
    case PropertyColumn:
        return tr("Property");
    case ValueColumn:
        return tr("Value");
    }
    return {};
}

Qt::ItemFlags ProgramLogModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList ProgramLogModel::mimeTypes() const
{
    return {qx::kFilenamesMimeType, qx::kPlainTextMimeType, qx::kMetaDataMimeType, qx::kSettingsMimeType};
}

Qt::DropActions ProgramLogModel::supportedDragActions() const
{
    return Qt::CopyAction | Qt::LinkAction;
}

QMimeData* ProgramLogModel::mimeData(const QModelIndexList& indexes) const
{
    QList<int> rows;
    for (const QModelIndex& i : indexes)
        if (!rows.contains(i.row()))
            rows.append(i.row());
    return mimeForRows(rows);
}

QList<QVariantMap> ProgramLogModel::rowsData(QList<int> rows) const
{
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    QList<QVariantMap> data;
    if (m_table)
        for (int r : rows)
            if (r >= 0 && r < m_table->rowCount())
                data.append(m_table->row(r));
    return data;
}

QMimeData* ProgramLogModel::mimeForRows(QList<int> rows) const
{
    qx::PasteboardRows out;
    out.data = rowsData(std::move(rows));
    const std::optional<QVariantMap> settings = settingsSource ? settingsSource() : std::nullopt;
    if (settings)
        out.settings = qx::settingsForPasteboard(*settings);
    sshTunnelController* tunnel = tunnelSource ? tunnelSource() : nullptr;
    // Library addresses are looked up only when a reader asks for them (a drag into another window
    // may never need them).
    return new qx::LazyRowsMimeData(out, [settings, tunnel]() -> qx::LibraryURLLookup {
        auto lookup = std::make_shared<qx::LibraryAddressLookup>(settings, tunnel);
        return [lookup](quint32 id) { return (*lookup)(id); };
    });
}

// ProgramLogController -----------------------------------------------------------------------------------

ProgramLogController::ProgramLogController(QObject* parent)
    : QObject(parent), m_state(std::make_shared<ProgramLogState>())
{
    m_model = new ProgramLogModel(m_state, this);
    m_model->settingsSource = [this]() -> std::optional<QVariantMap> {
        return image ? image->getServerSettings() : std::nullopt;
    };
    m_model->tunnelSource = [this]() -> sshTunnelController* { return tunnelOf(image); };
}

ProgramLogController::~ProgramLogController()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    // A look-up in flight uses the session's tunnels, which the application closes after its windows.
    m_workers.stopAll();
    // A load still running finds its generation outdated and keeps its rows to itself; an idle load
    // thread ends.
    {
        std::lock_guard g(m_state->threadLock);
        ++m_state->generation;
        m_state->closing = true;
        m_state->jobs.clear();
    }
    m_state->wake.notify_all();
    delete window;
}

void ProgramLogController::loadInterface()
{
    if (window)
        return;
    window = new QWidget(nullptr, Qt::Window);
    window->setObjectName(QStringLiteral("ProgramLog"));
    window->resize(520, 600);
    auto* layout = new QVBoxLayout(window);
    auto* bar = new QHBoxLayout;
    theDate = new QDateEdit(window);
    theDate->setCalendarPopup(true);
    theDate->setObjectName(QStringLiteral("theDate"));
    loadButton = new QPushButton(tr("Show"), window);
    loadButton->setObjectName(QStringLiteral("loadButton"));
    progress = new QProgressBar(window);
    progress->setRange(0, 1);
    progress->setMaximumWidth(80);
    progress->setTextVisible(false);
    bar->addWidget(theDate);
    bar->addWidget(loadButton);
    bar->addStretch();
    bar->addWidget(progress);
    layout->addLayout(bar);
    listView = new QTableView(window);
    listView->setObjectName(QStringLiteral("listView"));
    layout->addWidget(listView);
    connect(loadButton, &QPushButton::clicked, this, &ProgramLogController::okAction);
    awakeFromNib();
}

void ProgramLogController::awakeFromNib()
{
    const QVariant stored = qx::Preferences::value(QStringLiteral("showProperties"));
    m_model->setShowProperties(stored.isValid() ? stored.toStringList() : QStringList());
    theDate->setDate(QDate::currentDate());
    listView->setModel(m_model);
    listView->setSelectionBehavior(QAbstractItemView::SelectRows);
    listView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    listView->setShowGrid(false);
    listView->setWordWrap(false);
    listView->setDragEnabled(true);
    listView->setDragDropMode(QAbstractItemView::DragOnly);
    listView->setDefaultDropAction(Qt::CopyAction);
    listView->setFont(smallFont());
    listView->verticalHeader()->hide();
    // Fixed row heights: a scroll through a long day never measures a row.
    listView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    listView->verticalHeader()->setMinimumSectionSize(1);
    listView->horizontalHeader()->setStretchLastSection(true);
    listView->setColumnWidth(ProgramLogModel::TimeColumn, 70);
    listView->setColumnWidth(ProgramLogModel::PropertyColumn, 70);
    applyRowHeight(int(m_model->showProperties().size()), true);
    qx::NotificationCenter::defaultCenter().addObserver(
        this, kShowProp, {}, [this](const qx::Notification& n) { setShowPropertiesNotification(n); });
}

void ProgramLogController::applyRowHeight(int n, bool atStart)
{
    int height;
    if (atStart) {
        // The font's size on the screen, in pixels as the row height is: a size in points is smaller than
        // a line of that font on any screen above 72 dots per inch, and would cut the last line off.
        const QFontInfo info(listView->font());
        height = (n + 2) * (info.pixelSize() + 3);
    } else {
        height = 13 * n + 26;
    }
    listView->verticalHeader()->setDefaultSectionSize(height);
}

void ProgramLogController::setShowPropertiesNotification(const qx::Notification& n)
{
    if (!n.userInfo.contains(QStringLiteral("Value")))
        return;
    const QStringList list = n.value().toStringList();
    // The observer may run on any thread; the list and the table belong to the main thread.
    qx::performOnMainThread(this, [this, list] {
        m_model->setShowProperties(list);
        applyRowHeight(int(list.size()), false);
        m_model->reload();
    });
}

void ProgramLogController::setImage(ServerImage* mirror)
{
    image = mirror;
    okAction();
}

qint64 ProgramLogController::dayStart(const QDate& day)
{
    return day.startOfDay().toSecsSinceEpoch();
}

QxSql ProgramLogController::dayStatement(qint64 start)
{
    QxSql s(QStringLiteral("SELECT ID AS logID, Item AS ID, Name, Artist, Album, Comment AS Tag, Source AS URL, "
                           "Owner, Time, [fingerprint] AS Fingerprint FROM [prefix]logs WHERE Time BETWEEN "));
    s.number(start).sql(QStringLiteral(" AND ((24 * 3600) + ")).number(start);
    s.sql(QStringLiteral(") AND Location = [loc-id] AND Added = 0 ORDER BY Time"));
    return s;
}

void ProgramLogController::okAction()
{
    const QDate day = theDate->date();
    const qint64 start = dayStart(day);
    m_lastStart = start;
    quint64 generation;
    // The old day's rows are let go on the load thread, whose next statement takes their memory.
    std::shared_ptr<const QxTextTable> old;
    {
        std::lock_guard g(m_state->threadLock);
        generation = ++m_state->generation;
        old = std::move(m_state->logList);
    }
    m_model->reload();
    // The title names the day in English whatever the locale, as the log's readers expect.
    const QLocale c(QLocale::English, QLocale::UnitedStates);
    window->setWindowTitle(QStringLiteral("Program Log [%1]").arg(c.toString(day, QStringLiteral("ddd MMMM dd, yyyy"))));
    progress->setRange(0, 0); // spinning
    m_loading = true;

    auto job = std::make_unique<ProgramLogJob>();
    job->settings = image ? image->getServerSettings() : std::nullopt;
    job->tunnel = tunnelOf(image);
    job->start = start;
    job->generation = generation;
    job->self = this;
    job->hook = loadHook;
    job->old = std::move(old);
    bool startThread = false;
    {
        std::lock_guard g(m_state->threadLock);
        m_state->jobs.push_back(std::move(job));
        if (m_state->idleThreads > 0)
            --m_state->idleThreads; // that thread takes it
        else
            startThread = true;
    }
    if (!startThread) {
        m_state->wake.notify_one();
        return;
    }
    try {
        std::thread(runLoads, m_state).detach();
    } catch (const std::system_error& e) {
        qWarning("program log: no thread for the load: %s", e.what());
        {
            std::lock_guard g(m_state->threadLock);
            if (m_state->generation == generation)
                m_state->logList.reset();
            m_state->jobs.clear();
        }
        finishLoad(generation);
    }
}

void ProgramLogController::runLoads(std::shared_ptr<ProgramLogState> state)
{
    std::unique_lock lock(state->threadLock);
    for (;;) {
        state->wake.wait(lock, [&] { return !state->jobs.empty() || state->closing; });
        if (state->closing)
            return;
        std::unique_ptr<ProgramLogJob> job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();

        // The previous day's rows go first: the window let them go when this day was asked for, and the
        // day's statement then takes their memory rather than growing the heap beside them.
        job->old.reset();
        std::shared_ptr<const QxTextTable> rows;
        if (job->settings) {
            // A load that throws is a load that failed: the console says why, and the thread goes on.
            qx::runGuarded(QStringLiteral("the program log's load"), [&] {
                QxLibrary library(*job->settings, job->tunnel);
                if (auto result = library.getQueryTexts(dayStatement(job->start)))
                    rows = std::make_shared<const QxTextTable>(std::move(*result));
            });
        }
        if (job->hook)
            job->hook(job->start);
        const quint64 generation = job->generation;
        bool stay = false;
        {
            std::lock_guard g(state->threadLock);
            // An older request's rows are dropped: the list always belongs to the day in the title.
            if (state->generation == generation)
                state->logList = std::move(rows);
            // This thread is free for the next request from now on: one that comes before it is back at
            // the wait below is taken by it, rather than starting a thread (with a heap of its own, to be
            // filled afresh) beside it. One idle thread is enough.
            stay = !state->closing && state->idleThreads == 0;
            if (stay)
                ++state->idleThreads;
        }
        QPointer<ProgramLogController> self = job->self;
        qx::performOnMainThread(self.data(), [self, generation] {
            if (self)
                self->finishLoad(generation);
        });
        job.reset();
        rows.reset();
        if (!stay)
            return;
        lock.lock();
    }
}

void ProgramLogController::finishLoad(quint64 generation)
{
    {
        std::lock_guard g(m_state->threadLock);
        if (m_state->generation != generation)
            return;
    }
    m_model->reload();
    progress->setRange(0, 1);
    m_loading = false;
    emit loadFinished();
}

QList<int> ProgramLogController::selectedRows() const
{
    QList<int> rows;
    if (!listView->selectionModel())
        return rows;
    for (const QModelIndex& i : listView->selectionModel()->selectedRows())
        rows.append(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

bool ProgramLogController::canCopy() const
{
    return !selectedRows().isEmpty();
}

bool ProgramLogController::canGetInfo() const
{
    for (int r : selectedRows())
        if (m_model->itemID(r) != 0)
            return true;
    return false;
}

bool ProgramLogController::validateUserInterfaceItem(const QString& name) const
{
    QString action = name;
    if (action.endsWith(u':'))
        action.chop(1);
    if (action == u"copy" || action == u"clear")
        return canCopy();
    if (action == u"getInfo")
        return canGetInfo();
    return false;
}

bool ProgramLogController::waitForWorkers(int timeoutMs)
{
    return m_workers.waitIdle(std::chrono::milliseconds(timeoutMs));
}

void ProgramLogController::copy()
{
    const QList<int> rows = selectedRows();
    if (rows.isEmpty())
        return;
    // The clipboard holds the rows from now on: a paste of ours reads their IDs and logged addresses.
    // The clipboard's data owns everything it holds, so another program may ask for it at any time, the
    // handover to a clipboard manager at quit included. The server settings stay off it: any program
    // may read the clipboard.
    qx::PasteboardRows out;
    out.data = m_model->rowsData(rows);
    // The library's current addresses follow from a worker.
    const std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    sshTunnelController* tunnel = tunnelOf(image);
    QGuiApplication::clipboard()->setMimeData(
        qx::startCopy(std::move(out), qx::libraryLookupMaker(settings, tunnel), m_workers));
}

void ProgramLogController::clear()
{
    listView->clearSelection();
}

void ProgramLogController::getInfo()
{
    QStringList ids;
    for (int r : selectedRows())
        if (const qint64 id = m_model->itemID(r))
            ids.append(QString::number(id));
    if (ids.isEmpty() || !image)
        return;
    const std::optional<QVariantMap> settings = image->getServerSettings();
    if (!settings)
        return;
    sshTunnelController* tunnel = tunnelOf(image);
    QxManagerConn::Options options = managerOptions;
    // When the manager cannot be reached the console says why.
    if (!options.report)
        options.report = QxManagerConn::consoleReport(image->getSession());
    // The library, the tunnel and the manager may all take their time: none of it on the main thread.
    m_workers.start([ids, settings, tunnel, options](const std::atomic_bool& stop) {
        QxManagerConn::openLibraryItems(ids, *settings, tunnel, options, stop);
    });
}
