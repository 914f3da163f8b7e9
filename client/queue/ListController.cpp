/*
 * Shows the play history and the live queue as one table, history rows above queue rows, and
 * drives the automation and run controls. Notifications arrive through observe(), are moved to the
 * main thread and end in a model reload; cells are then read through rowData. Operator actions go
 * out as text commands, and the lamps change when the server's notification comes back.
 * ControllerLock guards the window's own data (history, colours, shown properties, selected log
 * IDs), the image's lock guards the queue. Where both are held, ControllerLock is taken first.
 */
#include "client/queue/ListController.h"

#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/TimeFormatConverter.h"
#include "client/queue/EditListingController.h"
#include "client/queue/QueueModel.h"
#include "client/widgets/WindowFrame.h"
#include "platform/IdentityRegistry.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "ui_ListWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDateTime>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QTableView>
#include <QWidget>
#include <algorithm>
#include <climits>
#include <ctime>

const QString ListController::kStatus = QStringLiteral("Status");
const QString ListController::kPlayer = QStringLiteral("Player");
const QString ListController::kProperty = QStringLiteral("Property");
const QString ListController::kValue = QStringLiteral("Value");
const QString ListController::kLogIDKey = QStringLiteral("LogID");

namespace {

using qx::floatValueOf;
using qx::intValueOf;

const QString kName = QStringLiteral("Name");
const QString kArtist = QStringLiteral("Artist");
const QString kAlbum = QStringLiteral("Album");
const QString kTrack = QStringLiteral("Track");
const QString kIntro = QStringLiteral("Intro");
const QString kTarget = QStringLiteral("Target");
const QString kTargetTime = QStringLiteral("TargetTime");
const QString kDuration = QStringLiteral("Duration");
const QString kScript = QStringLiteral("Script");
const QString kTime = QStringLiteral("Time");
const QString kID = QStringLiteral("ID");
const QString kType = QStringLiteral("Type");
// History rows spell this key "logID" while the metadata of queue items spells it "LogID"
// (kLogIDKey). Lookups go by the exact text, so the two constants cannot stand in for each other.
const QString kHistoryLogID = QStringLiteral("logID");
const QString kLampOn = QStringLiteral("LightOn");
const QString kLampOff = QStringLiteral("LightOff");
const char* const kLampProperty = "lamp";

QString timeText(float seconds, bool tenths)
{
    TimeFormatConverter c;
    c.setSeconds(seconds);
    return c.getTimeString(tenths);
}

// A target time as the system's calendar line ("Wed Jun 30 21:49:08 1993"), without the line end that
// the C library puts after it: the value stays on its own line beside its label.
QString targetTimeText(qint64 seconds)
{
    // Where time_t is narrower than 64 bits, a value that does not survive the conversion gives
    // empty text instead of a wrong date.
    const time_t t = time_t(seconds);
    if (qint64(t) != seconds)
        return {};
    char buffer[64] = {};
    if (!ctime_r(&t, buffer))
        return {};
    QString s = QString::fromLatin1(buffer);
    while (s.endsWith(u'\n') || s.endsWith(u'\r'))
        s.chop(1);
    return s;
}

// The status is a set of bits and the first match wins, so the order of the tests matters. Ready
// with Started reads "Paused", but with Playing added it reads "Playing", and with Finished added
// it reads "Done". A status with none of these bits gives empty text.
QString statusWord(quint32 status)
{
    if (status & qxStatus::Loading)
        return QStringLiteral("Loading");
    if (status & qxStatus::Playing)
        return QStringLiteral("Playing");
    if ((status & qxStatus::Started) && (status & qxStatus::Finished))
        return QStringLiteral("Done");
    if (status & qxStatus::Waiting)
        return QStringLiteral("Waiting");
    if (status & (qxStatus::Deleted | qxStatus::Deleted2))
        return QStringLiteral("Deleted");
    if (status & qxStatus::Running)
        return QStringLiteral("Running");
    if ((status & qxStatus::Ready) && (status & qxStatus::Started))
        return QStringLiteral("Paused");
    if (status & qxStatus::Ready)
        return QStringLiteral("Ready");
    return {};
}

// Odd rows: the background a little darker when it is light, a little lighter when it is dark.
QColor shaded(const QColor& c)
{
    const QColor hsv = c.toHsv();
    float v = hsv.valueF();
    // The default history background goes from brightness 0.25 to 0.32, the playing one from 0.9
    // to 0.83. A grey reports hue -1, which fromHsvF accepts as "no hue".
    v = v > 0.5f ? v - 0.07f : v + 0.07f;
    return QColor::fromHsvF(hsv.hsvHueF(), hsv.hsvSaturationF(), std::clamp(v, 0.0f, 1.0f), hsv.alphaF());
}

const QIcon& lampIcon(bool on)
{
    auto make = [](bool lit) {
        QPixmap pm(14, 14);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(40, 40, 40), 1));
        p.setBrush(lit ? QColor(60, 230, 60) : QColor(110, 110, 110));
        p.drawEllipse(QRectF(1.5, 1.5, 11, 11));
        if (lit) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(220, 255, 220, 200));
            p.drawEllipse(QRectF(4, 3.5, 4, 3));
        }
        return QIcon(pm);
    };
    // Drawn once, on first use, and then shared. They are function statics because a QPixmap needs
    // the GUI application to exist, which is not yet so when file-level constants are built.
    static const QIcon onIcon = make(true);
    static const QIcon offIcon = make(false);
    return on ? onIcon : offIcon;
}

// Runs `fn` now on the main thread, or hands it to the main thread.
void onMain(QObject* target, std::function<void()> fn)
{
    if (qx::isMainThread())
        fn();
    else
        qx::performOnMainThread(target, std::move(fn));
}

// Expands the selection's ranges into row numbers, ascending and without repeats: ranges 3 to 4
// and 4 to 6 give 3, 4, 5, 6. validateUserInterfaceItem relies on the order when it takes the last
// entry as the bottommost row.
QList<int> selectedRowsOf(const QTableView* view)
{
    QList<int> rows;
    if (!view || !view->selectionModel())
        return rows;
    for (const QItemSelectionRange& range : view->selectionModel()->selection())
        for (int r = range.top(); r <= range.bottom(); ++r)
            rows.append(r);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

} // namespace

// Ties each colour member to its preference key; the constructor and loadPreferences both walk
// this table. A key listed here also needs a case in defaultColor, or the colour starts out
// invalid.
const ListController::ColorKey ListController::kColorKeys[8] = {
    {&Colors::histBack, "listColorHistBack"},   {&Colors::histText, "listColorHistText"},
    {&Colors::playBack, "listColorPlayBack"},   {&Colors::playText, "listColorPlayText"},
    {&Colors::stdbyBack, "listColorStdbyBack"}, {&Colors::stdbyText, "listColorStdbyText"},
    {&Colors::unBack, "listColorUnloadBack"},   {&Colors::unText, "listColorUnloadText"},
};

// Set-up -------------------------------------------------------------------------------------------------

ListController::ListController(QObject* parent) : QObject(parent)
{
    for (const ColorKey& c : kColorKeys)
        m_colors.*c.field = defaultColor(QString::fromLatin1(c.key));
}

ListController::~ListController()
{
    // The workers first: they use the session and the mirror, which go after this window.
    stopWorkers();
    // The observers go before the window because their handlers write to its widgets.
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    delete window;
}

void ListController::loadInterface()
{
    // A second call does nothing, so awakeFromNib can call this whether or not the window was
    // built before.
    if (window)
        return;
    auto* w = new QWidget(nullptr, Qt::Window);
    Ui::ListWindow ui;
    ui.setupUi(w);
    window = w;
    listView = ui.listView;
    segButton = ui.segButton;
    addBreakButton = ui.addBreakButton;
    autoMSG = ui.autoMSG;
    listTime = ui.listTime;
    curTime = ui.curTime;

    autoControl = new QButtonGroup(w);
    // The button ids are the segment numbers that autoAction, listAction and setLamps work with: 0
    // on, 1 live, 2 off here, and 0 run, 1 halt in the group below.
    autoControl->addButton(ui.autoOnSegment, 0);
    autoControl->addButton(ui.autoLiveSegment, 1);
    autoControl->addButton(ui.autoOffSegment, 2);
    listControl = new QButtonGroup(w);
    listControl->addButton(ui.runSegment, 0);
    listControl->addButton(ui.haltSegment, 1);

    // The countdowns are read across the studio: large and in figures of even width.
    QFont big = curTime->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    big.setStyleHint(QFont::Monospace);
    big.setFamily(QStringLiteral("monospace"));
    curTime->setFont(big);
    QFont total = big;
    // Relative to the enlarged font: 1.6 times 0.75 makes the total 1.2 times the label's original
    // size.
    total.setPointSizeF(curTime->font().pointSizeF() * 0.75);
    listTime->setFont(total);
    // The countdown can be negative, so room for the sign is reserved and the layout does not
    // shift when it comes and goes.
    curTime->setMinimumWidth(QFontMetrics(big).horizontalAdvance(QStringLiteral("-00:00:00")));
}

void ListController::awakeFromNib()
{
    loadInterface();
    // Must come before the row height and the model's first load, which depend on the shown
    // properties read here.
    loadPreferences();

    // The table.
    if (!m_model)
        m_model = new QueueModel(this, this);
    listView->setModel(m_model);
    listView->setShowGrid(false);
    QHeaderView* rows = listView->verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(1);
    QHeaderView* columns = listView->horizontalHeader();
    const QFontMetrics fm(listView->font());
    columns->resizeSection(0, fm.horizontalAdvance(QStringLiteral("Waiting  (00:00:00)")));
    columns->resizeSection(1, fm.horizontalAdvance(QStringLiteral("Player ")));
    columns->resizeSection(2, fm.horizontalAdvance(QStringLiteral("Artist  Target ")));
    applyRowHeight(int(getShowProperties().size()));
    // setModel gives the view a new selection model, so this connection has to be made after it.
    QObject::connect(listView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                     [this] { tableViewSelectionDidChange(); });
    // Rows travel by drag: out as copies or links, in between rows.
    listView->setDragEnabled(true);
    listView->setAcceptDrops(true);
    listView->viewport()->setAcceptDrops(true);
    listView->setDropIndicatorShown(true);
    listView->setDragDropMode(QAbstractItemView::DragDrop);
    listView->setDefaultDropAction(Qt::CopyAction);
    listView->setDragDropOverwriteMode(false);
    QObject::connect(listView, &QAbstractItemView::doubleClicked, this,
                     [this](const QModelIndex& index) { doubleClickAction(index.row()); });

    // The controls.
    QObject::connect(autoControl, &QButtonGroup::idClicked, this, [this](int id) { autoAction(id); });
    QObject::connect(listControl, &QButtonGroup::idClicked, this, [this](int id) { listAction(id); });
    QObject::connect(segButton, &QAbstractButton::clicked, this, [this] { nextAction(); });
    QObject::connect(addBreakButton, &QAbstractButton::clicked, this, [this] { addBreakAction(); });

    observe();

    // Until the server says otherwise: the queue halted, automation off.
    setLamps(listControl, 1);
    setLamps(autoControl, 2);

    // The Edit menu of the window's menu bar, when it has one.
    if (auto* bar = qobject_cast<QMenuBar*>(window->layout() ? window->layout()->menuBar() : nullptr);
        bar && !m_editMenu) {
        // The application's Edit menu when the bar has one (its copy, cut, paste, delete and get info
        // come to this controller while the window is active); else one of the window's own.
        QMenu* shared = bar->findChild<QMenu*>(QStringLiteral("editMenu"));
        m_editMenu = shared ? shared : new QMenu(tr("&Edit"), bar);
        if (shared)
            m_editMenu->addSeparator();
        m_clearAction = m_editMenu->addAction(tr("Deselect All"));
        m_clearAction->setObjectName(QStringLiteral("clear"));
        m_clearAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A));
        QObject::connect(m_clearAction, &QAction::triggered, this, [this] { clear(); });
        QObject::connect(m_editMenu, &QMenu::aboutToShow, this,
                         [this] { m_clearAction->setEnabled(validateUserInterfaceItem(m_clearAction)); });
        if (!shared) {
            const QList<QAction*> menus = bar->actions();
            // Inserted before the bar's second menu, which makes Edit the second one. With one
            // menu or none there is nothing to insert before, and a null position appends it.
            bar->insertMenu(menus.size() > 1 ? menus.at(1) : nullptr, m_editMenu);
        }
    }

    m_model->reload();

    qx::restoreWindowFrame(window, QStringLiteral("ListView"));
    qx::restoreWindowVisibility(window, QStringLiteral("ListView"), true);
}

void ListController::loadPreferences()
{
    std::lock_guard w(ControllerLock);
    ShowProperties = qx::Preferences::value(QStringLiteral("showProperties")).toStringList();
    // A missing, unreadable, zero or negative count becomes 4, and a count beyond 32 bits is
    // capped: -3 gives 4, and 5000000000 gives 4294967295.
    const qint64 count = qx::Preferences::value(QStringLiteral("historyCount")).toLongLong();
    histCount = count <= 0 ? 4u : quint32(std::min<qint64>(count, UINT_MAX));
    for (const ColorKey& c : kColorKeys) {
        const QString k = QString::fromLatin1(c.key);
        m_colors.*c.field = colorFromPreference(qx::Preferences::value(k), defaultColor(k));
    }
}

void ListController::observe()
{
    using qx::Notification;
    auto& center = qx::NotificationCenter::defaultCenter();
    // Dropping earlier registrations first lets observe() run again without each notification
    // being handled twice.
    center.removeObserver(this);
    // Wraps each handler so that it runs on the main thread, where the widgets may be touched.
    // Handler and notification are captured by value because a handler passed on to the main
    // thread can run after the post has returned.
    auto on = [&](const char* name, std::function<void(const Notification&)> handler) {
        center.addObserver(this, QString::fromLatin1(name), {}, [this, handler](const Notification& n) {
            onMain(this, [handler, n] { handler(n); });
        });
    };
    on("selectUID", [this](const Notification& n) { selectRowByUID(n); });
    on("pStatChanged", [this](const Notification&) { refreshListDataSource(); });
    on("listChanged", [this](const Notification&) { refreshListDataSource(); });
    on("logChanged", [this](const Notification&) { refreshHistory(); });
    on("metaChanged", [this](const Notification&) { refreshHistory(); });
    on("autoMSG", [this](const Notification& n) { autoMSGUpdate(n); });
    on("autoOn", [this](const Notification&) { autoOnUpdate(); });
    on("autoOff", [this](const Notification&) { autoOffUpdate(); });
    on("autoLive", [this](const Notification&) { autoLiveUpdate(); });
    on("listRun", [this](const Notification&) { listRunUpdate(); });
    on("listHalt", [this](const Notification&) { listHaltUpdate(); });
    on("setShowProp", [this](const Notification& n) { setShowProperties(n); });
    on("resetImage", [this](const Notification&) { clearAll(); });
    on("updateTimers", [this](const Notification&) { counterEvent(); });
}

int ListController::rowHeightFor(int shown) const
{
    const QFontMetrics fm(listView ? listView->font() : QApplication::font());
    // The value cell has name, artist and the shown properties; the status cell up to three lines (word,
    // duration, script). One text line per row line, with a little air between them.
    constexpr int kStatusLines = 3;
    // With no shown properties the status cell decides: 3 lines, which at a line spacing of 15
    // makes 3 * 16 + 2 = 50 pixels. With four shown properties the value cell needs 6 lines, or 98
    // pixels.
    const int lines = std::max(std::max(shown, 0) + 2, kStatusLines);
    return lines * (fm.lineSpacing() + 1) + 2;
}

void ListController::applyRowHeight(int shown)
{
    if (listView)
        listView->verticalHeader()->setDefaultSectionSize(rowHeightFor(shown));
}

// Preferences ---------------------------------------------------------------------------------------------

QString ListController::colorToPreference(const QColor& c)
{
    // HexArgb keeps the alpha value. An invalid colour becomes an empty string, which
    // colorFromPreference turns back into the fallback.
    return c.isValid() ? c.name(QColor::HexArgb) : QString();
}

// Takes a stored QColor, or text or bytes that start with "#"; everything else gives the fallback.
// A colour name such as "red" is refused too, although QColor itself could read it.
QColor ListController::colorFromPreference(const QVariant& stored, const QColor& fallback)
{
    if (!stored.isValid())
        return fallback;
    if (stored.metaType().id() == QMetaType::QColor) {
        const QColor c = stored.value<QColor>();
        return c.isValid() ? c : fallback;
    }
    if (stored.metaType().id() != QMetaType::QString && stored.metaType().id() != QMetaType::QByteArray)
        return fallback;
    const QString text = stored.toString().trimmed();
    if (!text.startsWith(u'#'))
        return fallback;
    const QColor c = QColor::fromString(text);
    return c.isValid() ? c : fallback;
}

// Hues run from 0 to 1 around the colour circle: 0.33333 is green (120 degrees), 0.15 yellow (54
// degrees) and 0 red. An unknown key gives an invalid colour.
QColor ListController::defaultColor(const QString& key)
{
    if (key == u"listColorHistBack")
        return QColor::fromHsvF(0.0f, 0.0f, 0.25f, 1.0f);
    if (key == u"listColorHistText")
        return QColor(Qt::white);
    if (key == u"listColorPlayBack")
        return QColor::fromHsvF(0.33333f, 0.8f, 0.9f, 1.0f);
    if (key == u"listColorStdbyBack")
        return QColor::fromHsvF(0.15f, 0.8f, 0.9f, 1.0f);
    if (key == u"listColorUnloadBack")
        return QColor::fromHsvF(0.0f, 0.8f, 0.9f, 1.0f);
    if (key == u"listColorPlayText" || key == u"listColorStdbyText" || key == u"listColorUnloadText")
        return QColor(Qt::black);
    return {};
}

// Like the getters below, this returns a copy made under the lock, so the caller can use the
// result without holding it.
QStringList ListController::getShowProperties() const
{
    std::lock_guard w(ControllerLock);
    return ShowProperties;
}

quint32 ListController::getHistoryCount() const
{
    std::lock_guard w(ControllerLock);
    return histCount;
}

QxRows ListController::getHistoryRows() const
{
    std::lock_guard w(ControllerLock);
    return history;
}

QList<qint64> ListController::getSelectedLogIDs() const
{
    std::lock_guard w(ControllerLock);
    // The IDs come from an ordered set, so they are ascending and do not follow the order of the
    // rows in the table.
    return QList<qint64>(selLogIDs.begin(), selLogIDs.end());
}

QString ListController::lampOf(const QAbstractButton* segment)
{
    return segment ? segment->property(kLampProperty).toString() : QString();
}

// Data source ---------------------------------------------------------------------------------------------

qint64 ListController::queueLogID(const qxItemPtr& item) const
{
    // 0 means "no log ID", whether the item is null or its metadata lacks the key, and callers
    // treat it as no match. The metadata is read by reference, so the caller must hold the image's
    // lock.
    if (!item)
        return 0;
    const auto& meta = item->getMetaData();
    const auto it = meta.constFind(kLogIDKey);
    return it == meta.constEnd() ? 0 : intValueOf(it.value());
}

int ListController::numberOfRowsInTableView() const
{
    // The image's lock is released before ControllerLock is taken. Other methods nest them the
    // other way round, ControllerLock outside, so holding both here in this order could deadlock
    // with them.
    qsizetype q = 0;
    if (image) {
        std::lock_guard m(image->getLock());
        q = image->getByIndex().size();
    }
    std::lock_guard w(ControllerLock);
    return int(std::min<qsizetype>(q + history.size(), INT_MAX));
}

// Copies all that a cell needs while the locks are held, so that objectValue and toolTip can
// format the text without them. The kind stays None for a negative row, a row past the end of the
// queue, or a queue row without an image. The player is looked up on request, as the Player column
// alone shows it.
ListController::RowData ListController::rowData(int row, bool wantPlayer) const
{
    RowData d;
    std::lock_guard w(ControllerLock);
    d.shown = ShowProperties;
    const qsizetype h = history.size();
    if (row < 0)
        return d;
    if (row < h) {
        d.kind = RowKind::History;
        // History is shown in reverse, with entry 0 directly above the queue. With four entries,
        // row 0 shows entry 3, row 3 shows entry 0, and row 4 is the first queue item.
        d.history = history.at(h - row - 1);
        return d;
    }
    if (!image)
        return d;
    std::lock_guard m(image->getLock());
    const qxItemPtr item = image->itemByIndex(row - h);
    if (!item)
        return d;
    d.kind = RowKind::Queue;
    d.meta = item->getMetaData();
    d.status = item->getStatus();
    if (wantPlayer)
        d.player = image->playerForItem(item);
    return d;
}

namespace {

// One property of a row for the value cell (`tip` false) or the tool tip (`tip` true).
QString propertyLine(const QString& key, bool queueRow, bool tip,
                     const std::function<QString(const QString&)>& get,
                     const std::function<bool(const QString&)>& has)
{
    // A queue row's intro is formatted as time with tenths. A history cell shows the stored text
    // as it is, and the tool tip formats it for both kinds of row.
    if (key == kIntro) {
        if (!has(kIntro))
            return {};
        if (queueRow || tip)
            return timeText(floatValueOf(get(kIntro)), true);
        return get(kIntro);
    }
    if (key == kTarget) {
        // A queue cell shows the target time as a calendar line and stays blank when that time is
        // absent or 0. History cells and tool tips show the Target text itself.
        if (queueRow && !tip) {
            if (!has(kTargetTime))
                return {};
            const qint64 t = intValueOf(get(kTargetTime));
            return t == 0 ? QString() : targetTimeText(t);
        }
        return get(kTarget);
    }
    // The track number goes in front when there is one: track 3 of "Blue" reads "(3) Blue".
    if (key == kAlbum) {
        QString s;
        if (has(kTrack))
            s = u'(' + get(kTrack) + QStringLiteral(") ");
        return s + get(kAlbum);
    }
    return get(key);
}

} // namespace

QString ListController::valueLines(const RowData& d, bool tip)
{
    const bool queueRow = d.kind == RowKind::Queue;
    // Queue metadata holds strings and history rows hold variants; these two functions hide the
    // difference from propertyLine. They refer to `d` by reference and must not outlive this call.
    std::function<QString(const QString&)> get;
    std::function<bool(const QString&)> has;
    if (queueRow) {
        get = [&](const QString& k) { return d.meta.value(k); };
        has = [&](const QString& k) { return d.meta.contains(k); };
    } else {
        get = [&](const QString& k) { return d.history.value(k).toString(); };
        has = [&](const QString& k) { return d.history.contains(k); };
    }
    // Every shown property adds a line, even an empty one. The Property column in objectValue
    // builds its labels in the same order, so dropping an empty value here would shift the values
    // against their labels.
    QString s = get(kName) + u'\n' + get(kArtist);
    for (const QString& key : d.shown)
        s += u'\n' + propertyLine(key, queueRow, tip, get, has);
    return s;
}

QString ListController::objectValue(const QString& column, int row) const
{
    const RowData d = rowData(row, column == kPlayer);
    if (d.kind == RowKind::None)
        return {};
    const bool queueRow = d.kind == RowKind::Queue;

    if (column == kStatus) {
        if (!queueRow) {
            const auto it = d.history.constFind(kTime);
            if (it == d.history.constEnd())
                return {};
            // Seconds since the epoch, shown as local time of day. A history row without a time
            // shows nothing.
            return QDateTime::fromSecsSinceEpoch(intValueOf(it.value())).toString(QStringLiteral("HH:mm:ss"));
        }
        QString s = statusWord(d.status);
        const auto dur = d.meta.constFind(kDuration);
        if (dur != d.meta.constEnd())
            s += QStringLiteral("\n(") + timeText(floatValueOf(dur.value()), false) + u')';
        const auto script = d.meta.constFind(kScript);
        if (script != d.meta.constEnd() && !script.value().isEmpty())
            s += QStringLiteral("\n[script]");
        return s;
    }
    if (column == kPlayer) {
        // A player is shown only for a queue item that is Ready. Player indices start at 0 and the
        // operator's numbers at 1, so index 0 shows as "1".
        if (!queueRow || !(d.status & qxStatus::Ready))
            return {};
        return QString::number(qint64(d.player) + 1);
    }
    if (column == kProperty) {
        QString s = QStringLiteral("Name\nArtist");
        for (const QString& key : d.shown)
            s += u'\n' + key;
        return s;
    }
    return valueLines(d, false);
}

QString ListController::toolTip(const QString& column, int row) const
{
    if (column != kValue)
        return {};
    const RowData d = rowData(row, false);
    if (d.kind == RowKind::None)
        return {};
    return valueLines(d, true);
}

ListController::RowColors ListController::willDisplayCell(int row) const
{
    RowColors out;
    std::lock_guard w(ControllerLock);
    const qsizetype h = history.size();
    if (row >= 0 && row < h) {
        out = {m_colors.histText, m_colors.histBack};
    } else {
        // A row past the end of the queue, or any non-history row when there is no image, leaves
        // `found` false and falls through to the unloaded colours.
        quint32 status = 0;
        bool found = false;
        if (image && row >= 0) {
            std::lock_guard m(image->getLock());
            if (const qxItemPtr item = image->itemByIndex(row - h)) {
                status = item->getStatus();
                found = true;
            }
        }
        // Playing is tested before Ready, so an item with both bits gets the playing colours.
        if (found && (status & qxStatus::Playing))
            out = {m_colors.playText, m_colors.playBack};
        else if (found && (status & qxStatus::Ready))
            out = {m_colors.stdbyText, m_colors.stdbyBack};
        else
            out = {m_colors.unText, m_colors.unBack};
    }
    // The stripe goes by the table row, not by the item, so one more history row flips the shade
    // of the queue rows below.
    if (row & 1)
        out.back = shaded(out.back);
    return out;
}

// Display settings ------------------------------------------------------------------------------------------

void ListController::setShowProperties(const qx::Notification& n)
{
    const QVariant value = n.value();
    // A notification without a value changes nothing. An empty list is a valid setting and leaves
    // just name and artist in the cell.
    if (!value.isValid())
        return;
    const QStringList keys = value.toStringList();
    {
        std::lock_guard w(ControllerLock);
        ShowProperties = keys;
    }
    applyRowHeight(int(keys.size()));
    myReloadData();
}

// All eight colour setters end here. refreshHistory finishes with a full model reload, which
// brings the new colour to the table; the lock is dropped first because refreshHistory takes it
// itself.
void ListController::setColor(QColor Colors::*field, const QColor& c)
{
    {
        std::lock_guard w(ControllerLock);
        m_colors.*field = c;
    }
    refreshHistory();
}

void ListController::setHistoryTextColor(const QColor& c)
{
    setColor(&Colors::histText, c);
}
void ListController::setHistoryBackColor(const QColor& c)
{
    setColor(&Colors::histBack, c);
}
void ListController::setPlayingTextColor(const QColor& c)
{
    setColor(&Colors::playText, c);
}
void ListController::setPlayingBackColor(const QColor& c)
{
    setColor(&Colors::playBack, c);
}
void ListController::setStandbyTextColor(const QColor& c)
{
    setColor(&Colors::stdbyText, c);
}
void ListController::setStandbyBackColor(const QColor& c)
{
    setColor(&Colors::stdbyBack, c);
}
void ListController::setUnloadedTextColor(const QColor& c)
{
    setColor(&Colors::unText, c);
}
void ListController::setUnloadedBackColor(const QColor& c)
{
    setColor(&Colors::unBack, c);
}

void ListController::setHistoryCount(quint32 count)
{
    {
        std::lock_guard w(ControllerLock);
        // Taken as given: unlike in loadPreferences, 0 does not become 4 but makes refreshHistory
        // trim every row.
        histCount = count;
    }
    refreshHistory();
}

// History, reload and selection ---------------------------------------------------------------------------

void ListController::refreshHistory()
{
    {
        std::lock_guard w(ControllerLock);
        // getHistory takes the mirror lock itself: only the window lock is held here.
        const std::shared_ptr<const QxRows> rows = image ? image->getHistory() : nullptr;
        // A private copy, because the rows the image hands out are shared and constant while the
        // steps below remove entries.
        history = rows ? *rows : QxRows();

        // Rows of items still among the first eight of the queue are not history yet.
        std::vector<qint64> queued;
        if (image && !history.isEmpty()) {
            std::lock_guard m(image->getLock());
            for (qint64 j = 0; j < 8; ++j) {
                const qxItemPtr item = image->itemByIndex(j);
                if (!item)
                    break;
                if (const qint64 id = queueLogID(item))
                    queued.push_back(id);
            }
        }
        if (!queued.empty()) {
            // After a removal the next row moves into position i, so the index advances only when
            // the row is kept. Rows without a log ID cannot be matched to a queue item and stay.
            for (qsizetype i = 0; i < history.size();) {
                const auto it = history.at(i).constFind(kHistoryLogID);
                const qint64 id = it == history.at(i).constEnd() ? 0 : intValueOf(it.value());
                if (id != 0 && std::find(queued.begin(), queued.end(), id) != queued.end())
                    history.removeAt(i);
                else
                    ++i;
            }
        }
        // Trimmed after the filter, so rows of items still queued do not use up the limit: six
        // rows with two still queued and a limit of 4 leave four. The rows dropped are the ones at
        // the top of the table.
        while (quint64(history.size()) > histCount)
            history.removeLast();
    }
    myReloadData();
}

void ListController::clearAll()
{
    refreshHistory();
    refreshListDataSource();
}

void ListController::refreshListDataSource()
{
    // Gathers a burst of status and list notifications into one queued reload. myReloadData clears
    // the flag, after which the next change can queue a new one.
    if (m_reloadPending)
        return;
    m_reloadPending = true;
    QMetaObject::invokeMethod(
        this, [this] { myReloadData(); }, Qt::QueuedConnection);
}

void ListController::myReloadData()
{
    // Cleared before any data is read, so a change that arrives later asks for its own reload and
    // is not lost.
    m_reloadPending = false;
    if (!m_model)
        return;
    m_model->reload();

    // The selection is restored by log ID and not by row number, because rows shift when the
    // history grows or the queue changes. An item that moved from the queue to the history is
    // found again there.
    QList<int> rows;
    {
        std::lock_guard w(ControllerLock);
        // Each selected ID selects its first row: a history row before a queue row. One pass over each
        // part, whatever the number of selected rows.
        std::set<qint64> wanted = selLogIDs;
        const qsizetype h = history.size();
        for (qsizetype i = 0; i < h && !wanted.empty(); ++i) {
            const auto it = history.at(i).constFind(kHistoryLogID);
            // erase returns how many IDs it removed, so one call both tests the row and ensures
            // that an ID selects just one row. Once the set is empty the loops can stop early.
            if (it != history.at(i).constEnd() && wanted.erase(intValueOf(it.value())))
                rows.append(int(h - i - 1));
        }
        if (image && !wanted.empty()) {
            std::lock_guard m(image->getLock());
            for (qint64 j = 0; !wanted.empty(); ++j) {
                const qxItemPtr item = image->itemByIndex(j);
                if (!item)
                    break;
                // tableViewSelectionDidChange keeps 0 out of the selected IDs, so an item without
                // a log ID does not match here.
                if (wanted.erase(queueLogID(item)))
                    rows.append(int(h + j));
            }
        }
    }

    // The queue may have changed between the model's reload and the search above, so rows the
    // model does not know are left out.
    const int count = m_model->rowCount();
    QItemSelection selection;
    std::sort(rows.begin(), rows.end());
    for (const int r : rows)
        if (r < count)
            selection.select(m_model->index(r, 0), m_model->index(r, m_model->columnCount() - 1));
    // The flag silences tableViewSelectionDidChange while the selection is being replaced. The
    // explicit call afterwards rebuilds the ID set once from the final rows, and IDs whose rows
    // are gone drop out.
    m_restoring = true;
    listView->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    m_restoring = false;
    tableViewSelectionDidChange();
}

void ListController::tableViewSelectionDidChange()
{
    if (m_restoring || !listView)
        return;
    const QList<int> rows = selectedRowsOf(listView);
    std::lock_guard w(ControllerLock);
    // The set is rebuilt from scratch at each change. A row without a log ID cannot be remembered,
    // so its selection does not survive the next reload.
    selLogIDs.clear();
    if (rows.isEmpty())
        return;
    const qsizetype h = history.size();
    // Taken after ControllerLock, the same order as in rowData, and held for the whole loop
    // because queueLogID reads the items' metadata.
    const std::unique_lock<ServerImageLock> m = lockMirror();
    for (const int r : rows) {
        qint64 id = 0;
        if (r < h)
            id = intValueOf(history.at(h - r - 1).value(kHistoryLogID));
        else if (image)
            id = queueLogID(image->itemByIndex(r - h));
        if (id != 0)
            selLogIDs.insert(id);
    }
}

// Countdown -----------------------------------------------------------------------------------------------

void ListController::counterEvent()
{
    if (!image)
        return;
    {
        // The tick never waits: when a worker holds the mirror, it works with the item of the previous
        // tick, counting on from the numbers read then (the item itself is only read under the lock).
        std::unique_lock<ServerImageLock> m(image->getLock(), std::try_to_lock);
        if (m.owns_lock()) {
            const qxItemPtr item = image->getListPlayingItem();
            if (item) {
                const qxMetaData& meta = item->getMetaData();
                lastIntro = floatValueOf(meta.value(kIntro));
                lastDur = floatValueOf(meta.value(kDuration));
            }
            // Also runs when nothing is playing: listItem then becomes null and the countdown part
            // below is skipped.
            if (item != listItem)
                listItem = item;
            if (listItem) {
                const quint32 status = listItem->getStatus();
                // Position and stamp belong together: later ticks that cannot get the lock add the
                // time since the stamp to this position.
                m_listTimes.position = listItem->getPosition();
                m_listTimes.stamp = qxItem::now();
                // The item's position runs on with the clock while it plays (as getPosition counts it).
                m_listTimes.running =
                    listItem->getLastPosUpdate() != 0 && status <= 0xFF && (status & qxStatus::Playing);
                m_listTimes.segout = listItem->getSegout();
                m_listTimes.fade = listItem->getFade();
                m_listTimes.realListTime = listItem->getRealListTime();
            }
        }
    }
    float c = 0;
    float t = image->getListTime();
    if (listItem) {
        const float elapsed = m_listTimes.running ? float(qxItem::now() - m_listTimes.stamp) : 0.0f;
        // With position 12.0 read at the stamp and half a second gone since, p is 12.5 without
        // touching the item. A stopped item has no elapsed time and keeps its position.
        const float p = m_listTimes.position + elapsed;
        // g is the point where the item ends on air: the earlier of segout and fade when both are
        // set, the one that is set otherwise, and the duration when neither is. Segout 180 with
        // fade 175 gives 175; segout 0 with fade 170 gives 170.
        float g = m_listTimes.segout;
        if (g != 0) {
            const float f = m_listTimes.fade;
            if (f > 0 && f < g)
                g = f;
        } else {
            g = m_listTimes.fade;
        }
        if (g == 0)
            g = lastDur;
        // During the intro the countdown is negative: intro 15 at position 12.5 shows -2.5. After
        // it the time left is shown, 162.5 for an end at 175. Without a known end the position
        // itself counts up as a negative number, and past the end the countdown rests at 0.
        if (lastIntro != 0 && lastIntro > p)
            c = p - lastIntro;
        else if (g == 0)
            c = -p;
        else if (p > g)
            c = 0;
        else
            c = g - p;
        // The item's list time was read at the stamp too, so the time elapsed since then is taken
        // off: 100 read half a second ago adds 99.5.
        if (c > 0)
            t += m_listTimes.realListTime - elapsed;
    }
    if (t < 0)
        t = 0;
    if (t != lastListTime) {
        lastListTime = t;
        if (listTime)
            listTime->setText(timeText(t, false) + QStringLiteral(" Total"));
    }
    if (c != lastCurTime) {
        lastCurTime = c;
        if (curTime)
            curTime->setText(timeText(c, false));
    }
}

// Automation and list controls ----------------------------------------------------------------------------

void ListController::autoAction(int segment)
{
    if (!session)
        return;
    // No lamp is changed here. autoOnUpdate, autoLiveUpdate or autoOffUpdate does that when the
    // matching notification arrives, so the lamps show the server's state and not the click.
    const QString command = segment == 0   ? QStringLiteral("autoon")
                            : segment == 1 ? QStringLiteral("autolive")
                                           : QStringLiteral("autooff");
    session->SendString(command, qx::identityOf(this));
}

void ListController::listAction(int segment)
{
    if (session)
        session->SendString(segment == 0 ? QStringLiteral("run") : QStringLiteral("halt"),
                            qx::identityOf(this));
}

void ListController::nextAction()
{
    if (session)
        session->SendString(QStringLiteral("segnow"), qx::identityOf(this));
}

void ListController::addBreakAction()
{
    if (!session)
        return;
    const quint32 source = qx::identityOf(this);
    const QList<int> rows = selectedRowsOf(listView);
    qsizetype h = 0;
    {
        // The history size is what separates history rows from queue rows in the selection, so it
        // is handed to selectedQueueUIDs along with the rows.
        std::lock_guard w(ControllerLock);
        h = history.size();
    }
    // Without a selection a single break is sent, with -1 in the place where the commands below
    // carry an item's UID.
    if (rows.isEmpty()) {
        session->SendString(QStringLiteral("add -1 stop:///"), nullptr, source);
        return;
    }
    if (!image)
        return;
    // The filter leaves out items that are playing. Each remaining queue item gets its own
    // command, so several selected items give several breaks.
    const QList<quint32> uids = selectedQueueUIDs(
        rows, h, [](const qxItemPtr& item, quint32) { return !(item->getStatus() & qxStatus::Playing); });
    for (const quint32 uid : uids)
        session->SendString(QStringLiteral("add ") + qx::uid8(uid) + QStringLiteral(" stop:///"), nullptr,
                            source);
}

// Lights one segment and darkens the rest by icon; the property repeats the state as text for
// lampOf to read. Changing an icon is no click, so an update from the server does not send a
// command back.
void ListController::setLamps(QButtonGroup* group, int onSegment)
{
    if (!group)
        return;
    for (QAbstractButton* b : group->buttons()) {
        const bool on = group->id(b) == onSegment;
        b->setIcon(lampIcon(on));
        b->setProperty(kLampProperty, on ? kLampOn : kLampOff);
    }
}

void ListController::autoOnUpdate()
{
    setLamps(autoControl, 0);
    // Breaks cannot be added from the button while automation is on; autoLiveUpdate and
    // autoOffUpdate enable it again.
    if (addBreakButton)
        addBreakButton->setEnabled(false);
}

void ListController::autoLiveUpdate()
{
    setLamps(autoControl, 1);
    if (addBreakButton)
        addBreakButton->setEnabled(true);
}

void ListController::autoOffUpdate()
{
    setLamps(autoControl, 2);
    if (addBreakButton)
        addBreakButton->setEnabled(true);
}

void ListController::listRunUpdate()
{
    setLamps(listControl, 0);
    // The button behind nextAction is enabled when the queue runs and disabled by listHaltUpdate.
    if (segButton)
        segButton->setEnabled(true);
}

void ListController::listHaltUpdate()
{
    setLamps(listControl, 1);
    if (segButton)
        segButton->setEnabled(false);
}

void ListController::autoMSGUpdate(const qx::Notification& n)
{
    if (autoMSG)
        autoMSG->setText(n.value().toString());
}

void ListController::clear()
{
    // Clearing also runs tableViewSelectionDidChange, which empties the remembered IDs, so the
    // next reload does not bring the old selection back.
    if (listView)
        listView->clearSelection();
}

void ListController::selectRowByUID(const qx::Notification& n)
{
    const QVariant value = n.value();
    bool ok = false;
    const quint32 uid = value.toUInt(&ok);
    // A value that is missing or not a number, and UID 0, select nothing and leave the current
    // selection as it is.
    if (!value.isValid() || !ok || uid == 0 || !image || !m_model)
        return;
    // The index is found under the image's lock and turned into a row under ControllerLock, one
    // after the other. Nesting them in this order would go against the rest of the class.
    qint64 index = -1;
    {
        std::lock_guard m(image->getLock());
        const qxItemPtr item = image->itemByUID(uid);
        if (!item)
            return;
        index = image->indexForItem(item);
    }
    if (index < 0)
        return;
    qint64 row = 0;
    {
        std::lock_guard w(ControllerLock);
        row = history.size() + index;
    }
    // The model may not yet have reloaded after a change to the queue, so a row it does not know
    // is ignored.
    if (row >= m_model->rowCount())
        return;
    const QModelIndex first = m_model->index(int(row), 0);
    listView->selectionModel()->select(
        QItemSelection(first, m_model->index(int(row), m_model->columnCount() - 1)),
        QItemSelectionModel::ClearAndSelect);
    listView->scrollTo(first);
}

// Menu validation -------------------------------------------------------------------------------------------

bool ListController::validateUserInterfaceItem(const QAction* action) const
{
    return action && validateUserInterfaceItem(action->objectName());
}

bool ListController::validateUserInterfaceItem(const QString& name) const
{
    QString action = name;
    // Names are accepted with or without one trailing colon, so "copy:" and "copy" mean the same
    // action.
    if (action.endsWith(u':'))
        action.chop(1);
    const QList<int> rows = selectedRowsOf(listView);

    if (action == u"copy" || action == u"clear")
        return !rows.isEmpty();
    if (action == u"save" || action == u"saveInLibrary" || action == u"saveWithFolder" ||
        action == u"saveAsFile") {
        // The save actions depend on the queue holding at least one item; the selection plays no
        // part.
        if (!image)
            return false;
        std::lock_guard m(image->getLock());
        return !image->getByIndex().isEmpty();
    }
    const bool known = action == u"getInfo" || action == u"delete" || action == u"cut" ||
                       action == u"paste" || action == u"expandPlaylist";
    if (!known)
        return false;
    // Paste needs no selection. With one, the test further down asks for at least one selected
    // queue item that is not playing.
    if (action == u"paste" && rows.isEmpty())
        return true;
    if (rows.isEmpty())
        return false;

    std::lock_guard w(ControllerLock);
    const qsizetype h = history.size();
    // Held until the method returns, because itemAt hands out items whose status and metadata are
    // read below. It follows ControllerLock, as elsewhere.
    const std::unique_lock<ServerImageLock> m = lockMirror();
    auto itemAt = [&](int r) -> qxItemPtr { return image ? image->itemByIndex(r - h) : nullptr; };

    // One selected row with a non-zero ID is enough, whether it lies in the history or in the
    // queue.
    if (action == u"getInfo") {
        for (const int r : rows) {
            if (r < h) {
                if (intValueOf(history.at(h - r - 1).value(kID)) != 0)
                    return true;
            } else if (const qxItemPtr item = itemAt(r)) {
                if (intValueOf(item->getMetaData().value(kID)) != 0)
                    return true;
            }
        }
        return false;
    }
    if (action == u"delete" || action == u"cut") {
        // The rows are ascending, so if even the last one is history then no queue row is
        // selected. Only this bottommost row is checked for playing: a playing item selected
        // together with a waiting one below it still enables the action.
        const int last = rows.last();
        if (last < h)
            return false;
        const qxItemPtr item = itemAt(last);
        return item && !(item->getStatus() & qxStatus::Playing);
    }
    if (action == u"paste") {
        for (const int r : rows)
            if (r >= h)
                if (const qxItemPtr item = itemAt(r); item && !(item->getStatus() & qxStatus::Playing))
                    return true;
        return false;
    }
    // expandPlaylist
    for (const int r : rows) {
        if (r < h)
            continue;
        if (const qxItemPtr item = itemAt(r)) {
            // One playlist among the selected queue items is enough; history rows do not count.
            const QString type = item->getMetaData().value(kType);
            if (type == u"playlist" || type == u"filepl")
                return true;
        }
    }
    return false;
}
