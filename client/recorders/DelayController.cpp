/*
 * Runs a window that delays chosen audio destinations through server commands and shows each one's
 * reported delay. Notifications drive the data: "delayChanged" replaces destDataList, "resetImage"
 * empties everything, and the table model holds no data of its own but reads each cell back from
 * the controller. The check marks live apart from the records, in selList keyed by ID, so they
 * outlast each replacement of the list. Switching on sends one command per checked destination,
 * while a dump is a single command whose reply may release a second one. awakeFromNib must run
 * before the other controller methods, since they use the widgets and model it makes.
 */
#include "client/recorders/DelayController.h"

#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/QxSession.h"
#include "client/widgets/WindowFrame.h"
#include "platform/IdentityRegistry.h"
#include "platform/NotificationCenter.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// These strings serve both as record keys and as column names, except kEnable, which is never
// looked up in a record: its value comes from selList.
const QString kID = QStringLiteral("ID");
const QString kName = QStringLiteral("Name");
const QString kDelay = QStringLiteral("Delay");
const QString kEnable = QStringLiteral("Enable");
// The position here is the column number. flags, setData, headerData and columnCount write out 0,
// 2 and 3 as literals, so a change of order or length must be carried into them.
const QString kColumns[] = {kEnable, kName, kDelay};

// The circle covers 1.5 to 14.5 of the 16 pixels, which leaves its antialiased outline room inside
// the pixmap.
QIcon light(const QColor& colour)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(colour.darker(150));
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    return QIcon(pm);
}

} // namespace

// DelayTableModel ---------------------------------------------------------------------------------------

DelayTableModel::DelayTableModel(DelayController* owner) : QAbstractTableModel(owner), m_owner(owner) {}

int DelayTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent means a cell, and cells in a flat table have no children, hence zero.
    return parent.isValid() ? 0 : int(m_owner->destDataList.size());
}

int DelayTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant DelayTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const QString column = kColumns[index.column()];
    // The check column answers only the check-state role, so no "0" or "1" is drawn as text beside
    // the box.
    if (column == kEnable)
        return role == Qt::CheckStateRole
                   ? QVariant(qx::intValueOf(m_owner->objectValue(column, index.row())) != 0 ? Qt::Checked : Qt::Unchecked)
                   : QVariant();
    return role == Qt::DisplayRole ? QVariant(m_owner->objectValue(column, index.row())) : QVariant();
}

QVariant DelayTableModel::headerData(int section, Qt::Orientation o, int role) const
{
    if (o != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 2)
        return {};
    return section == 0 ? QString() : kColumns[section];
}

Qt::ItemFlags DelayTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled;
    if (index.column() == 0)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

// The incoming value is ignored: the controller flips the state it holds in selList, so calling
// this twice with Qt::Checked checks and then unchecks the row.
bool DelayTableModel::setData(const QModelIndex& index, const QVariant&, int role)
{
    if (!index.isValid() || index.column() != 0 || role != Qt::CheckStateRole)
        return false;
    m_owner->setObjectValue(kEnable, index.row());
    return true;
}

// Callers change the controller's lists first and then call this. A full reset is needed because
// the number of rows may have changed as well as their contents.
void DelayTableModel::reload()
{
    beginResetModel();
    endResetModel();
}

// DelayController ---------------------------------------------------------------------------------------

DelayController::DelayController(QObject* parent) : QObject(parent)
{
    onImage = light(QColor(60, 200, 80));
    offImage = light(QColor(150, 150, 150));
}

// The observers hold lambdas that capture this, so they must go before the object does. The window
// has no parent to delete it, and takes its child widgets along; the model is a child of the
// controller and outlives the view that shows it.
DelayController::~DelayController()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    delete window;
}

void DelayController::awakeFromNib()
{
    auto* w = new QWidget(nullptr, Qt::Window);
    window = w;
    w->setObjectName(QStringLiteral("DelayWindow"));
    w->setWindowTitle(QStringLiteral("Broadcast Delay"));
    auto* top = new QVBoxLayout(w);
    auto* bar = new QHBoxLayout;
    delayField = new QLineEdit(QStringLiteral("7"), w);
    delayField->setFixedWidth(60);
    stepper = new QSpinBox(w);
    stepper->setRange(0, 120);
    stepper->setValue(7);
    stepper->setFixedWidth(24);
    stepper->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    onButton = new QPushButton(offImage, QStringLiteral("Delay"), w);
    dumpButton = new QPushButton(QStringLiteral("Dump"), w);
    bar->addWidget(delayField);
    bar->addWidget(stepper);
    bar->addWidget(new QLabel(QStringLiteral("seconds"), w));
    bar->addStretch(1);
    bar->addWidget(onButton);
    bar->addWidget(dumpButton);
    top->addLayout(bar);
    destList = new QTableView(w);
    model = new DelayTableModel(this);
    destList->setModel(model);
    destList->verticalHeader()->hide();
    destList->horizontalHeader()->setStretchLastSection(true);
    destList->setColumnWidth(0, 30);
    destList->setColumnWidth(1, 200);
    destList->setSelectionMode(QAbstractItemView::NoSelection);
    top->addWidget(destList);
    w->resize(380, 220);

    onButton->setToolTip(QStringLiteral(
        "All checked audio destinations below will have their audio delayed by the time shown on the left when "
        "enabled.  Changing a check while on will immediately zero or set the delay for that destination."));
    dumpButton->setToolTip(QStringLiteral(
        "Sets ALL audio destinations delay to zero when pressed... Effectively dumping the set delay seconds of "
        "audio.  Wait at least that number of seconds before turning delay back on."));
    // The link runs one way: a step overwrites the text, but typing leaves the stepper where it
    // was. Commands take the field's text, so the stepper's range of 0 to 120 bounds only stepped
    // values.
    connect(stepper, &QSpinBox::valueChanged, this, [this](int v) { delayField->setText(QString::number(v)); });
    connect(onButton, &QPushButton::clicked, this, &DelayController::onAction);
    connect(dumpButton, &QPushButton::clicked, this, &DelayController::dumpAction);

    // Registered before "updateDelay" is posted below, so that an answer arriving during the post
    // is not lost, and after the widgets and model exist, because the handlers use them.
    auto& nc = qx::NotificationCenter::defaultCenter();
    nc.addObserver(this, QStringLiteral("resetImage"), {}, [this](const qx::Notification&) { clearAll(); });
    nc.addObserver(this, QStringLiteral("delayChanged"), {},
                   [this](const qx::Notification& n) { updateDelay(n.userInfo, !n.userInfo.isEmpty()); });
    nc.addObserver(this, dumpReplyName(), {}, [this](const qx::Notification&) { dumpReplied(); });
    setUIOff();
    // Must follow setUIOff, which enables the button; with nothing checked there is nothing to
    // switch on.
    onButton->setEnabled(false);
    // The destinations now, rather than at the mirror's next round of polls.
    nc.post(QStringLiteral("updateDelay"));

    qx::restoreWindowPosition(w, QStringLiteral("DelayView"));
    qx::restoreWindowVisibility(w, QStringLiteral("DelayView"), false);
}

QString DelayController::objectValue(const QString& column, int row) const
{
    if (row < 0 || row >= destDataList.size())
        return QString();
    const QVariantMap& r = destDataList[row];
    if (column == kEnable) {
        // Absence from selList is what unchecked means; unchecking removes the key rather than
        // storing "0".
        if (!r.contains(kID) || !selList.contains(r.value(kID).toString()))
            return QStringLiteral("0");
        return selList.value(r.value(kID).toString()).toString();
    }
    if (column == kName)
        return r.value(kName).toString();
    if (column == kDelay)
        return r.contains(kDelay) ? r.value(kDelay).toString() : QStringLiteral("0.0");
    return QString();
}

bool DelayController::isChecked(const QString& id) const
{
    return selList.contains(id) && qx::intValueOf(selList.value(id).toString()) != 0;
}

// Flips a row's check mark. The mark belongs to the ID, not the row, so records with the same ID
// would share it, and a record with no ID cannot be checked.
void DelayController::setObjectValue(const QString& column, int row)
{
    if (column != kEnable || row < 0 || row >= destDataList.size())
        return;
    const QVariantMap record = destDataList[row];
    if (!record.contains(kID))
        return;
    const QString id = record.value(kID).toString();
    const bool nowChecked = !isChecked(id);
    if (nowChecked)
        selList.insert(id, QStringLiteral("1"));
    else
        selList.remove(id);
    // While off, a check is only remembered for the next press of the button. While on, it takes
    // effect at once: with "7" in the field, checking sends 7 for that destination and unchecking
    // sends 0.
    if (!m_showsOn) {
        if (!selList.isEmpty())
            onButton->setEnabled(true);
    } else {
        setDelay(nowChecked ? delayField->text() : QStringLiteral("0"), record);
    }
    // Unchecking the last destination while on also switches the display off; no dump is needed,
    // as its zero has just been sent. The button is disabled after setUIOff because that call
    // enables it.
    if (selList.isEmpty()) {
        setUIOff();
        onButton->setEnabled(false);
    }
    model->reload();
}

void DelayController::send(const QString& command)
{
    // Queued with no reply wanted: never refused for an equal command still awaiting its reply, so quick
    // on/off/on switching reaches the server in full.
    if (session)
        session->SendString(command, nullptr, qx::identityOf(this));
}

void DelayController::setDelay(const QString& delay, const QVariantMap& record)
{
    if (!record.contains(kID))
        return;
    // Set for a zero delay too. dumpAction reads it to tell whether any delay command went out
    // since the previous dump.
    m_delaySetSinceDump = true;
    send(QStringLiteral("setdly ") + qx::commandArg(record.value(kID).toString()) + QLatin1Char(' ') +
         qx::commandArg(delay));
}

void DelayController::setUIOn()
{
    onButton->setEnabled(true);
    onButton->setIcon(onImage);
    m_showsOn = true;
    dumpButton->setEnabled(true);
    // The stepper is locked while on, because a new number would not reach destinations that
    // already have their delay.
    stepper->setEnabled(false);
}

void DelayController::setUIOff()
{
    onButton->setEnabled(true);
    onButton->setIcon(offImage);
    m_showsOn = false;
    dumpButton->setEnabled(false);
    stepper->setEnabled(true);
}

// Switches on only; a press while on does nothing. The way back is a dump, unchecking the last
// destination, or a reset.
void DelayController::onAction()
{
    if (selList.isEmpty() || m_showsOn)
        return;
    m_dumpOwed = false; // the delay goes on again: a dump still owed would take it off
    // Walks the records rather than selList, so a checked ID that is no longer listed gets no
    // command. With three destinations listed and two of them checked, two commands go out.
    for (const QVariantMap& r : destDataList)
        if (r.contains(kID) && selList.contains(r.value(kID).toString()))
            setDelay(delayField->text(), r);
    setUIOn();
}

void DelayController::dumpAction()
{
    // The session refuses a "dump" while an equal one still awaits its reply, so a slow server is not dumped
    // twice. A delay switched on after that waiting dump must still be dumped: that dump is owed and goes
    // once the waiting one is answered, unless the delay is switched on again before then.
    if (session && !session->SendStringReplyNotificationName(QStringLiteral("dump\n"), dumpReplyName(),
                                                            qx::identityOf(this)))
        m_dumpOwed = m_delaySetSinceDump;
    // Cleared only after the refusal branch has read it. On, Dump, On, Dump with the first reply
    // still pending: the second On sets it, the second dump is refused and becomes owed, and the
    // first reply then sends it.
    m_delaySetSinceDump = false;
    setUIOff();
}

QString DelayController::dumpReplyName() const
{
    // A name of this window's own, so that no other window's dump reply is taken for this one's.
    return QStringLiteral("delayDumpReplied.") + QString::number(qx::identityOf(this));
}

void DelayController::dumpReplied()
{
    // The display can also turn on through updateDelay, which leaves the owed flag alone, so
    // m_showsOn is tested as well.
    if (!m_dumpOwed || m_showsOn)
        return;
    // Cleared before sending, so that the reply to this second dump does not set off a third.
    m_dumpOwed = false;
    if (session)
        session->SendStringReplyNotificationName(QStringLiteral("dump\n"), dumpReplyName(), qx::identityOf(this));
}

void DelayController::updateDelay(const QVariantMap& userInfo, bool hasUserInfo)
{
    if (!hasUserInfo || !userInfo.contains(QStringLiteral("Value")))
        return;
    // Read before the list is cleared, since it decides below whether this is a first filling.
    const bool hadRecords = !destDataList.isEmpty();
    destDataList.clear();
    for (const QVariant& v : userInfo.value(QStringLiteral("Value")).toList())
        destDataList.append(v.toMap());
    // Only a list that fills an empty one sets the check marks and the on state from the server.
    // Reported delays of 0 and 7 check the second destination and show the delay as on. Later
    // updates refresh the rows but leave the operator's choices alone.
    if (!hadRecords) {
        bool anyDelayed = false;
        for (const QVariantMap& r : destDataList)
            if (qx::intValueOf(r.value(kDelay).toString()) != 0) {
                anyDelayed = true;
                if (r.contains(kID))
                    selList.insert(r.value(kID).toString(), QStringLiteral("1"));
            }
        if (anyDelayed) {
            setUIOn();
        } else {
            setUIOff();
            onButton->setEnabled(false);
        }
    }
    model->reload();
}

void DelayController::clearAll()
{
    m_dumpOwed = false; // its reply will not come on a new connection
    // Emptying the list also makes the next "delayChanged" count as a first filling, so the check
    // marks are then taken from the reported delays again.
    destDataList.clear();
    selList.clear();
    model->reload();
    setUIOff();
}
