#include "client/settings/ProgramLogController.h"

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

QString text(const QxRow& row, const QString& key)
{
    return row.value(key).toString();
}

bool hasValue(const QxRow& row, const QString& key)
{
    const auto it = row.constFind(key);
    return it != row.constEnd() && it->isValid() && !it->isNull();
}

qint64 integerValue(const QVariant& v)
{
    return qx::intValueOf(v);
}

QFont smallFont()
{
    QFont f = QApplication::font();
    f.setPointSizeF(std::max(7.0, f.pointSizeF() - 2.0));
    return f;
}

} // namespace

// ProgramLogModel ------------------------------------------------------------------------------------------

ProgramLogModel::ProgramLogModel(std::shared_ptr<ProgramLogState> state, QObject* parent)
    : QAbstractTableModel(parent), m_state(std::move(state))
{
}

std::optional<QxRow> ProgramLogModel::rowAt(int row) const
{
    std::lock_guard g(m_state->threadLock);
    if (!m_state->logList || row < 0 || row >= m_state->logList->size())
        return std::nullopt;
    return m_state->logList->at(row);
}

int ProgramLogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int ProgramLogModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

void ProgramLogModel::reload()
{
    beginResetModel();
    {
        std::lock_guard g(m_state->threadLock);
        m_rows = m_state->logList ? int(m_state->logList->size()) : 0;
    }
    endResetModel();
}

void ProgramLogModel::setShowProperties(const QStringList& properties)
{
    beginResetModel();
    m_show = properties;
    endResetModel();
}

QString ProgramLogModel::timeText(int row) const
{
    const auto r = rowAt(row);
    if (!r || !hasValue(*r, QStringLiteral("Time")))
        return {};
    return QDateTime::fromSecsSinceEpoch(integerValue(r->value(QStringLiteral("Time"))))
        .toString(QStringLiteral("HH:mm:ss"));
}

QString ProgramLogModel::propertyText() const
{
    QString out = QStringLiteral("Name\nArtist");
    for (const QString& p : m_show)
        out += u'\n' + p;
    return out;
}

QString ProgramLogModel::valueText(int row, bool forToolTip) const
{
    const auto r = rowAt(row);
    if (!r)
        return {};
    QString out = text(*r, QStringLiteral("Name")) + u'\n';
    if (hasValue(*r, QStringLiteral("Artist")))
        out += text(*r, QStringLiteral("Artist"));
    for (const QString& p : m_show) {
        out += u'\n';
        if (p == u"Album" && hasValue(*r, QStringLiteral("Track")))
            out += u'(' + text(*r, QStringLiteral("Track")) + QStringLiteral(") ");
        if (!hasValue(*r, p))
            continue;
        if (forToolTip && p == u"Intro") {
            TimeFormatConverter t;
            t.setSeconds(r->value(p).toString().toFloat());
            out += t.getTimeString(true);
        } else {
            out += text(*r, p);
        }
    }
    return out;
}

QVariant ProgramLogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == TimeColumn)
            return timeText(index.row());
        if (index.column() == PropertyColumn)
            return propertyText();
        return valueText(index.row(), false);
    case Qt::ToolTipRole:
        return index.column() == ValueColumn ? QVariant(valueText(index.row(), true)) : QVariant();
    case Qt::BackgroundRole:
        return index.row() % 2 ? QColor::fromHsvF(0, 0, 0.9) : QColor(Qt::white);
    case Qt::ForegroundRole:
        return QColor(Qt::black);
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

QMimeData* ProgramLogModel::mimeForRows(QList<int> rows) const
{
    std::sort(rows.begin(), rows.end());
    qx::PasteboardRows out;
    QList<QVariantMap> data;
    {
        std::lock_guard g(m_state->threadLock);
        for (int r : rows)
            if (m_state->logList && r >= 0 && r < m_state->logList->size())
                data.append(m_state->logList->at(r));
    }
    out.data = data;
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
    m_model->tunnelSource = [this]() -> sshTunnelController* {
        return image && image->getSession() ? image->getSession()->tunnelController() : nullptr;
    };
}

ProgramLogController::~ProgramLogController()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    // A load still running finds its generation outdated and keeps its rows to itself.
    {
        std::lock_guard g(m_state->threadLock);
        ++m_state->generation;
    }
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
        const QFontInfo info(listView->font());
        height = int((n + 2) * (info.pointSizeF() + 3.0));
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
    // The old day's rows are let go on the load thread: freeing ten thousand rows would stall the window.
    std::shared_ptr<const QxRows> old;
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

    std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    sshTunnelController* tunnel =
        image && image->getSession() ? image->getSession()->tunnelController() : nullptr;
    std::shared_ptr<ProgramLogState> state = m_state;
    QPointer<ProgramLogController> self(this);
    std::function<void(qint64)> hook = loadHook;
    std::thread([state, settings, tunnel, start, generation, self, hook, old = std::move(old)]() mutable {
        old.reset();
        std::shared_ptr<const QxRows> rows;
        if (settings) {
            QxLibrary library(*settings, tunnel);
            if (auto result = library.getQueryResults(dayStatement(start)))
                rows = std::make_shared<const QxRows>(std::move(*result));
        }
        if (hook)
            hook(start);
        {
            std::lock_guard g(state->threadLock);
            // An older request's rows are dropped: the list always belongs to the day in the title.
            if (state->generation == generation)
                state->logList = std::move(rows);
        }
        qx::performOnMainThread(self.data(), [self, generation] {
            if (self)
                self->finishLoad(generation);
        });
    }).detach();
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
    std::lock_guard g(m_state->threadLock);
    if (!m_state->logList)
        return false;
    for (int r : selectedRows())
        if (r < m_state->logList->size() && integerValue(m_state->logList->at(r).value(QStringLiteral("ID"))) != 0)
            return true;
    return false;
}

void ProgramLogController::copy()
{
    const QList<int> rows = selectedRows();
    if (rows.isEmpty())
        return;
    QApplication::clipboard()->setMimeData(m_model->mimeForRows(rows));
}

void ProgramLogController::clear()
{
    listView->clearSelection();
}

void ProgramLogController::getInfo()
{
    QVariantList ids;
    {
        std::lock_guard g(m_state->threadLock);
        if (m_state->logList)
            for (int r : selectedRows())
                if (r < m_state->logList->size()) {
                    const QVariant id = m_state->logList->at(r).value(QStringLiteral("ID"));
                    if (integerValue(id) != 0)
                        ids.append(id);
                }
    }
    if (ids.isEmpty() || !image)
        return;
    const std::optional<QVariantMap> settings = image->getServerSettings();
    if (!settings)
        return;
    sshTunnelController* tunnel = image->getSession() ? image->getSession()->tunnelController() : nullptr;
    QxLibrary library(*settings, tunnel);
    const std::optional<QString> fingerprint = library.getLibInfoForProperty(QStringLiteral("Fingerprint"));
    if (!fingerprint)
        return;
    std::optional<QVariantMap> handOn = tunnel ? tunnel->dbValidate(*settings) : std::nullopt;
    if (!handOn)
        handOn = settings;
    QxManagerConn().openItemInQxManager(
        {{QStringLiteral("IDs"), ids}, {QStringLiteral("Settings"), *handOn}, {QStringLiteral("Fingerprint"), *fingerprint}});
}
