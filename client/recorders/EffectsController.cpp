/*
 * Lets an operator edit the effects chain that the server holds for one item: a table of slots for
 * the current bus and, under it, a panel of controls built for the unit in the selected slot.
 * Edits leave as text commands, and slot edits do not touch the table, which follows the server's
 * fxslots replies. Those replies and the table selection lead to updateAUView, which clears the
 * panel, refreshes its values or has it rebuilt. The shared state is uid, bus, selected and aid,
 * where uid 0 means that no item is open. awakeFromNib has to run before the other steps, since
 * they use its widgets without testing for them.
 */
#include "client/recorders/EffectsController.h"

#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/QxSession.h"
#include "client/widgets/WindowFrame.h"
#include "platform/IdentityRegistry.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const QString kSubtype = QStringLiteral("Subtype");
const QString kMfg = QStringLiteral("Mfg");
const QString kName = QStringLiteral("Name");
const QString kRev = QStringLiteral("Rev");
const QString kUID = QStringLiteral("UID");
const QString kBus = QStringLiteral("Bus");

// The values serve as table column numbers, as indexes into the header titles and as the column
// argument of setSlotValue, so a new column must keep all three in step. ColCount is the number of
// columns and must stay last.
enum Column { ColSlot, ColBypass, ColAU, ColCount };

// The 5 is a minimum width, not a number of decimals: the text has six decimals, so 0.5 becomes
// "0.500000". rowColumns measures its columns with this same function, so a change of format
// carries over to the layout.
QString fixed5(float v)
{
    return QString::asprintf("%5f", double(v));
}

QFont smallFont()
{
    QFont f;
    // A font sized in pixels reports a point size of -1, and the floor of 6 keeps the result valid
    // in that case too. A 13 point font becomes 11, a 7 point font 6.
    f.setPointSizeF(std::max(6.0, f.pointSizeF() - 2));
    return f;
}

// The width a line edit leaves its text: the contents the style keeps inside the frame, less the text
// margins and the two pixels the line edit keeps clear on either side.
int lineEditTextWidth(const QLineEdit& edit)
{
    QStyleOptionFrame opt;
    opt.initFrom(&edit);
    opt.rect = edit.rect();
    // initFrom copies just the general widget state, so the frame width is filled in by hand. A
    // field without a frame must report 0, or the style would take off a border that is not drawn.
    opt.lineWidth =
        edit.hasFrame() ? edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, &edit) : 0;
    opt.midLineWidth = 0;
    opt.state |= QStyle::State_Sunken;
    const QRect r = edit.style()->subElementRect(QStyle::SE_LineEditContents, &opt, &edit);
    return r.marginsRemoved(edit.textMargins()).width() - 2 * 2;
}

// The parent owns the label, and in the parameter view clearSubviews removes it again. The show
// call is needed because a child added to a parent that is already visible stays hidden until it
// is shown.
QLabel* makeLabel(QWidget* parent, const QString& text, const QRect& frame)
{
    auto* l = new QLabel(text, parent);
    l->setFont(smallFont());
    l->setGeometry(frame);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    l->show();
    return l;
}

// Closes the editor's window through the editor, so that the operator's close leaves the item.
class CloseFilter : public QObject {
public:
    // The editor is the filter's parent as well as its target, so the filter is deleted with the
    // editor and m_editor stays valid for as long as the filter exists.
    CloseFilter(EffectsController* e) : QObject(e), m_editor(e) {}
    bool eventFilter(QObject*, QEvent* ev) override
    {
        if (ev->type() == QEvent::Close)
            m_editor->windowShouldClose();
        // False lets the event go on to the window, which then closes in the usual way. The result
        // of windowShouldClose plays no part in that.
        return false;
    }

private:
    EffectsController* m_editor;
};

} // namespace

// FloatSlider -------------------------------------------------------------------------------------------

FloatSlider::FloatSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    // QSlider knows whole positions only. The float range is laid over the positions 0 to kSteps,
    // and floatValue and setFloatValue convert between the two.
    setRange(0, kSteps);
}

// Stores the limits and leaves the slider's position as it was, so a caller sets the range first
// and the value after it. In the other order the value would be placed by the old limits.
void FloatSlider::setFloatRange(float min, float max)
{
    m_min = min;
    m_max = max;
}

float FloatSlider::floatValue() const
{
    // Written as a negated comparison so that a NaN limit ends up here along with an empty or
    // reversed range, and the division in setFloatValue has the same guard. With limits -20 and
    // 20, the middle position reads as 0.
    if (!(m_max > m_min))
        return m_min;
    return m_min + (m_max - m_min) * float(value()) / float(kSteps);
}

void FloatSlider::setFloatValue(float v)
{
    // Showing a value must not look like a move by the operator: without the block, valueChanged
    // would run controlAction and send the value back to the server.
    QSignalBlocker block(this);
    if (!(m_max > m_min) || !std::isfinite(v)) {
        setValue(0);
        return;
    }
    // Values outside the range stop at the ends. With limits 0 and 10, a value of 5 gives 0.5 and
    // lands in the middle, and 12 gives 1 and lands on kSteps.
    const float t = std::clamp((v - m_min) / (m_max - m_min), 0.0f, 1.0f);
    setValue(int(std::lround(t * kSteps)));
}

// LevelIndicator ----------------------------------------------------------------------------------------

LevelIndicator::LevelIndicator(QWidget* parent) : QWidget(parent)
{
    // This tells Qt that the widget paints all of its area, so Qt does not erase it first.
    // paintEvent keeps the promise by filling the whole rectangle before it draws the bar.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void LevelIndicator::setRange(double min, double max)
{
    m_min = min;
    m_max = max;
    update();
}

void LevelIndicator::setValue(double v)
{
    // Meter values come in a steady stream while a unit is watched, and an unchanged one costs no
    // repaint.
    if (v == m_value)
        return;
    m_value = v;
    update();
}

void LevelIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // drawRect with a one-pixel pen reaches one pixel beyond the rectangle's width and height,
    // hence the smaller rectangle. In a meter 125 pixels wide the border lies on pixels 0 and 124,
    // and a full bar takes the 123 between them.
    const QRect r = rect().adjusted(0, 0, -1, -1);
    p.fillRect(rect(), palette().base());
    double t = m_max > m_min ? (m_value - m_min) / (m_max - m_min) : 0.0;
    // A value that is not finite is drawn as an empty bar, and one outside the range stops at an
    // end. With the range 0 to 10, a value of 9.5 gives 0.95, which is over the 0.9 limit and
    // turns the bar red.
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0);
    const int w = int(std::lround(t * (r.width() - 1)));
    if (w > 0)
        p.fillRect(QRect(r.left() + 1, r.top() + 1, w, r.height() - 1), t > 0.9 ? QColor(220, 60, 40) : QColor(60, 170, 80));
    p.setPen(palette().mid().color());
    p.drawRect(r);
}

// AUViewBase --------------------------------------------------------------------------------------------

AUViewBase::AUViewBase(QWidget* parent) : QWidget(parent) {}

// Empties the view while its controls may still be in the middle of a signal, which is why they go
// through deleteLater. Taking the parent away at once removes them from controls(), so a rebuild
// that follows directly does not meet the old ones.
void AUViewBase::clearSubviews()
{
    for (QWidget* w : controls()) {
        // Disconnecting comes before hiding: a text field that has the focus loses it when hidden,
        // and its editingFinished would otherwise call back into the editor during the rebuild.
        w->disconnect();
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
    }
}

QList<QWidget*> AUViewBase::controls() const
{
    // Direct children only, because a combo box has child widgets of its own that must stay with
    // it and are deleted along with it.
    return findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
}

// SlotTableModel ----------------------------------------------------------------------------------------

SlotTableModel::SlotTableModel(EffectsController* editor) : QAbstractTableModel(editor), m_editor(editor) {}

int SlotTableModel::rowCount(const QModelIndex& parent) const
{
    // A table has no rows below a cell, so a valid parent gives 0. An unset fxSlots means that no
    // slot list has arrived for the chain yet, and the table is then empty.
    if (parent.isValid() || !m_editor->fxSlots)
        return 0;
    return int(m_editor->fxSlots->size());
}

int SlotTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColCount;
}

QVariant SlotTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !m_editor->fxSlots || index.row() >= m_editor->fxSlots->size())
        return {};
    const qx::FxRow& row = m_editor->fxSlots->at(index.row());
    switch (index.column()) {
    case ColSlot:
        // Slots are counted from 0 in the commands and from 1 on screen: slot 0 is shown as 1.
        if (role == Qt::DisplayRole)
            return QString::number(qx::intValueOf(row.value(QStringLiteral("Slot"))) + 1);
        break;
    case ColBypass:
        if (role == Qt::CheckStateRole)
            return qx::intValueOf(row.value(QStringLiteral("Bypass"))) != 0 ? Qt::Checked : Qt::Unchecked;
        break;
    case ColAU: {
        // The last unit entry with the row's codes; "[NONE]" when none has them.
        int found = 0;
        // Entry 0 is the "[NONE]" row that is put in front when an item is opened, so starting
        // from 0 covers an empty slot as well as a unit that is not in the list.
        for (int i = 0; i < m_editor->fxList.size(); ++i) {
            const qx::FxRow& u = m_editor->fxList[i];
            // The contains tests are needed because value() gives an empty string for a missing
            // key, and a unit entry without codes would then match an empty slot.
            if (u.value(kMfg) == row.value(kMfg) && u.value(kSubtype) == row.value(kSubtype) &&
                u.contains(kMfg) && u.contains(kSubtype))
                found = i;
        }
        // The edit role gives the position in fxList, which the pop-up delegate uses directly as
        // its item index. The display role gives the name at that same position.
        if (role == Qt::EditRole)
            return found;
        if (role == Qt::DisplayRole)
            return found < m_editor->fxList.size() ? m_editor->fxList[found].value(kName) : QString();
        break;
    }
    default:
        break;
    }
    return {};
}

QVariant SlotTableModel::headerData(int section, Qt::Orientation o, int role) const
{
    if (o != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char* titles[] = {"Slot", "Bypass", "AU"};
    return section >= 0 && section < ColCount ? QString::fromLatin1(titles[section]) : QVariant();
}

Qt::ItemFlags SlotTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == ColBypass)
        f |= Qt::ItemIsUserCheckable;
    if (index.column() == ColAU)
        f |= Qt::ItemIsEditable;
    return f;
}

bool SlotTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid())
        return false;
    // The new state comes as a Qt::CheckState number and is passed on as true for Checked and
    // false for the others.
    if (index.column() == ColBypass && role == Qt::CheckStateRole)
        m_editor->setSlotValue(ColBypass, index.row(), value.toInt() == Qt::Checked);
    else if (index.column() == ColAU && role == Qt::EditRole)
        m_editor->setSlotValue(ColAU, index.row(), value);
    // The table shows the server's state: it changes with the next slot reply.
    return false;
}

// A model reset empties the view's selection without a selectionChanged signal, so code that drops
// the rows must put the editor's own selected field right itself, as dropChain does.
void SlotTableModel::reset()
{
    beginResetModel();
    endResetModel();
}

// Repaints one row and keeps the selection, which is why an fxslots reply for a known list takes
// this way and not reset.
void SlotTableModel::rowChanged(int row)
{
    emit dataChanged(index(row, 0), index(row, ColCount - 1));
}

// UnitPopupDelegate -------------------------------------------------------------------------------------

UnitPopupDelegate::UnitPopupDelegate(EffectsController* editor, QObject* parent)
    : QStyledItemDelegate(parent), m_editor(editor)
{
}

// The items are added in the order of fxList, so an item's index is also the unit's index there.
// setModelData and setSlotValue depend on that, and sorting or filtering the box would insert the
// wrong unit.
QWidget* UnitPopupDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    auto* box = new QComboBox(parent);
    box->setFont(smallFont());
    for (const qx::FxRow& u : m_editor->fxList)
        box->addItem(u.value(kName));
    // createEditor is const, but commitData and closeEditor are non-const signals, so the delegate
    // needs a non-const pointer to itself to emit them.
    auto* self = const_cast<UnitPopupDelegate*>(this);
    // activated comes from a choice by the user and not from setCurrentIndex, so filling the box
    // in setEditorData commits nothing. The commit must go before the close, which gives up the
    // box.
    connect(box, &QComboBox::activated, self, [self, box] {
        emit self->commitData(box);
        emit self->closeEditor(box);
    });
    return box;
}

void UnitPopupDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    if (auto* box = qobject_cast<QComboBox*>(editor))
        box->setCurrentIndex(index.data(Qt::EditRole).toInt());
}

void UnitPopupDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    // The chosen index travels through SlotTableModel::setData to setSlotValue, which turns it
    // into a command. The cell keeps its old text until the server reports the change.
    if (auto* box = qobject_cast<QComboBox*>(editor))
        model->setData(index, box->currentIndex(), Qt::EditRole);
}

// EffectsController -------------------------------------------------------------------------------------

EffectsController::EffectsController(QObject* parent) : QObject(parent) {}

EffectsController::~EffectsController()
{
    // The observers go first, because several of their handlers hold a plain pointer to this
    // object and must not be called once it is being taken apart.
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    if (syncTimer)
        syncTimer->stop();
    // The sheet is a child of the window. Deleted first, it leaves the window's list of children,
    // so neither is deleted twice.
    delete panel;
    delete window;
}

// Packs bus and slot into an item's uid: the bus goes into bits 20 to 23 and the slot into bits 24
// to 27, replacing what was there. Uid 0x10000005 with bus 2 and slot 3 gives 0x13200005. Four
// bits are kept of each, so both have to lie between 0 and 15 to stay distinct.
quint32 EffectsController::AID(quint32 uid, int bus, int slot)
{
    return (uid & 0xF00FFFFFu) | (quint32(bus & 0xF) << 20) | (quint32(slot & 0xF) << 24);
}

QString EffectsController::chainFileName(const QString& name)
{
    const qsizetype p = name.lastIndexOf(QLatin1Char('.'));
    const qsizetype L = name.size();
    // A dot counts as the start of an extension when at most five characters follow it. "abc.fx"
    // stays as it is, while in "my.longname" eight characters follow the dot, so the name becomes
    // "my.longname.fx".
    if (p < 0 || p < L - 6)
        return name + QStringLiteral(".fx");
    return name;
}

// The rules for a typed name: not empty, no leading dot, no slash and so no directory part, and a
// single line, since didEndSheet puts the name into a command line as it stands.
bool EffectsController::isChainFileNameAllowed(const QString& name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1Char('/')) &&
           qx::isSingleLine(name);
}

// There are three kinds of result. Codes 0 to 25 give the label at that index, which may be empty;
// 26 gives no value, and callers then use the parameter's own UnitName; higher codes give an empty
// string. The order of the table is the lookup, so 8 is "Hz" and 13 is "dB".
std::optional<QString> EffectsController::unitNameForID(quint32 code)
{
    static const char* const labels[] = {"",     "",    "",     "%",     "sec",   "frames", "deg",
                                         "rate", "Hz",  "Cents", "Semi", "Note",  "Ctlr",   "dB",
                                         "scalar", "deg", "cross", "fader", "pan", "meters", "absCent",
                                         "octaves", "BPM", "",  "mS",    "ratio"};
    if (code == 26)
        return std::nullopt;
    if (code < 26)
        return QString::fromLatin1(labels[code]);
    return QString();
}

quint32 EffectsController::identity() const
{
    return qx::identityOf(this);
}

bool EffectsController::connected() const
{
    return session && session->isConnected();
}

bool EffectsController::blocking(const QString& command, QString* reply)
{
    // Callers reuse one string for several commands, so it is emptied first: after a failed
    // command it must not still hold the answer to the one before.
    reply->clear();
    return session && session->SendString(command, reply, identity());
}

// For commands whose answer the editor does not read. Their effect becomes visible through a later
// fxslots reply or notice. Without a session the command is dropped.
void EffectsController::notified(const QString& command)
{
    if (session)
        session->SendStringReplyNotificationName(command, QString(), identity());
}

// Used at both ends of a request: syncEvent sends this text, and fxslotsReplyOnMain compares the
// reply's command with it to see whether the reply is still wanted. It has no line break, because
// the comparison trims the one that was sent.
QString EffectsController::currentSlotsCommand() const
{
    return QStringLiteral("fxslots ") + qx::uid8(uid) + QLatin1Char(' ') + QString::number(bus);
}

// Builds the window and the sheet, then connects the signals, registers the observers and starts
// the timer. It should run once, since a second run would make a second window and register the
// observers again.
void EffectsController::awakeFromNib()
{
    // The window.
    auto* w = new QWidget(nullptr, Qt::Window);
    // The window has no parent, so the editor owns it and deletes it in the destructor.
    window = w;
    w->setObjectName(QStringLiteral("EffectsWindow"));
    w->setWindowTitle(QStringLiteral("Effects Chain"));
    w->installEventFilter(new CloseFilter(this));
    auto* top = new QVBoxLayout(w);
    auto* bar = new QHBoxLayout;
    Bus = new QTabBar(w);
    Bus->setObjectName(QStringLiteral("Bus"));
    Bus->setExpanding(false);
    bar->addWidget(Bus);
    bar->addStretch(1);
    cueButton = new QPushButton(QStringLiteral("Cue"), w);
    cueButton->setCheckable(true);
    bar->addWidget(cueButton);
    bar->addWidget(new QLabel(QStringLiteral("Load"), w));
    loadMeter = new QProgressBar(w);
    // The range matches loadMeterChange, which passes on the low byte of the reported load.
    loadMeter->setRange(0, 255);
    loadMeter->setTextVisible(false);
    loadMeter->setFixedWidth(80);
    loadMeter->setEnabled(false);
    bar->addWidget(loadMeter);
    top->addLayout(bar);

    slotsTable = new QTableView(w);
    slotModel = new SlotTableModel(this);
    slotsTable->setModel(slotModel);
    unitDelegate = new UnitPopupDelegate(this, slotsTable);
    slotsTable->setItemDelegateForColumn(ColAU, unitDelegate);
    slotsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The editor tracks one selected slot, and tableViewSelectionDidChange looks at the first
    // selected row alone.
    slotsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    slotsTable->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked);
    slotsTable->verticalHeader()->hide();
    slotsTable->verticalHeader()->setDefaultSectionSize(20);
    slotsTable->horizontalHeader()->setStretchLastSection(true);
    slotsTable->setColumnWidth(ColSlot, 40);
    slotsTable->setColumnWidth(ColBypass, 60);
    slotsTable->setMinimumHeight(170);
    top->addWidget(slotsTable, 0);

    auScroll = new QScrollArea(w);
    AUView = new AUViewBase;
    AUView->resize(440, 20);
    auScroll->setWidget(AUView);
    // populateAUView gives the view its size from the rows it has placed. If the scroll area
    // resized the view itself, the rows beyond the visible part could not be scrolled to.
    auScroll->setWidgetResizable(false);
    auScroll->setMinimumHeight(220);
    top->addWidget(auScroll, 1);
    // Wide enough at first for a row of a unit with numbers up to five digits before the point.
    const int rowsWidth = rowColumns({}).width + 2 * auScroll->frameWidth() +
                          auScroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, auScroll);

    auto* files = new QHBoxLayout;
    files->addStretch(1);
    loadButton = new QPushButton(QStringLiteral("Load Chain..."), w);
    saveButton = new QPushButton(QStringLiteral("Save Chain..."), w);
    files->addWidget(loadButton);
    files->addWidget(saveButton);
    top->addLayout(files);
    const QMargins margins = top->contentsMargins();
    w->resize(std::max(480, rowsWidth + margins.left() + margins.right()), 560);

    // The chain-file sheet: window-modal over the editor.
    panel = new QDialog(w);
    panel->setWindowModality(Qt::WindowModal);
    panel->setWindowTitle(QStringLiteral("Effects Chain File"));
    auto* pl = new QVBoxLayout(panel);
    fileTable = new QListWidget(panel);
    pl->addWidget(fileTable);
    fileNameField = new QLineEdit(panel);
    fileNameField->setToolTip(QStringLiteral(
        "File name with which to save or load the entire effects chain to or from.  The named file will be "
        "within the QxServer effect directory (file_fx_dir system setting). '.fx' file extention is assumed if no "
        "extension is present. See the QxSuite users guide for special effect chain file names."));
    pl->addWidget(fileNameField);
    auto* pb = new QHBoxLayout;
    pb->addStretch(1);
    cancelButton = new QPushButton(QStringLiteral("Cancel"), panel);
    okButton = new QPushButton(QStringLiteral("OK"), panel);
    okButton->setDefault(true);
    pb->addWidget(cancelButton);
    pb->addWidget(okButton);
    pl->addLayout(pb);

    connect(Bus, &QTabBar::currentChanged, this, &EffectsController::busAction);
    connect(cueButton, &QPushButton::clicked, this, &EffectsController::cueAction);
    connect(loadButton, &QPushButton::clicked, this, &EffectsController::loadAction);
    connect(saveButton, &QPushButton::clicked, this, &EffectsController::saveAction);
    connect(okButton, &QPushButton::clicked, this, &EffectsController::okAction);
    connect(cancelButton, &QPushButton::clicked, this, &EffectsController::cancelAction);
    connect(fileNameField, &QLineEdit::textChanged, this, &EffectsController::updateOKButton);
    connect(fileTable, &QListWidget::currentRowChanged, this, &EffectsController::fileSelectionChanged);
    // OK, Cancel and Escape all end in finished, OK with 1 and the other two with 0, so the file
    // command is sent from this one place.
    connect(panel, &QDialog::finished, this, &EffectsController::didEndSheet);
    // The selection model exists only after setModel. Giving the table another model later would
    // also give it a new selection model, and this connection would have to be made again.
    connect(slotsTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &EffectsController::tableViewSelectionDidChange);

    // Observers.
    auto& nc = qx::NotificationCenter::defaultCenter();
    QPointer<EffectsController> self(this);
    // These notices may come on any thread: their user info goes to the editor on the main thread.
    auto onMain = [&](const QString& name, void (EffectsController::*handler)(const QVariantMap&)) {
        nc.addObserver(this, name, {}, [self, handler](const qx::Notification& n) {
            const QVariantMap info = n.userInfo;
            // The user info is copied because the notice may be gone by the time the main thread
            // runs this. The editor may have been deleted in between as well, so the guarded
            // pointer is tested there and not when the notice comes in.
            qx::performOnMainThread(self, [self, handler, info] {
                if (self)
                    (self.data()->*handler)(info);
            });
        });
    };
    onMain(QStringLiteral("loadEffects"), &EffectsController::loadSlotsForItemOnMain);
    onMain(QStringLiteral("fxslotsReply"), &EffectsController::fxslotsReplyOnMain);
    nc.addObserver(this, QStringLiteral("fxChanged"), {}, [this](const qx::Notification& n) { fxSlotsChange(n); });
    nc.addObserver(this, QStringLiteral("fxCue"), {}, [this](const qx::Notification& n) { fxCueChange(n); });
    nc.addObserver(this, QStringLiteral("fxParam"), {}, [this](const qx::Notification& n) { fxParamChange(n); });
    nc.addObserver(this, QStringLiteral("procLoadStats"), {}, [this](const qx::Notification& n) { loadMeterChange(n); });
    nc.addObserver(this, QStringLiteral("deleteUID"), {}, [this](const qx::Notification& n) { itemUnloaded(n); });
    nc.addObserver(this, QStringLiteral("resetImage"), {}, [this](const qx::Notification&) { clear(); });

    qx::restoreWindowFrame(w, QStringLiteral("FxView"));

    syncTimer = new QTimer(this);
    // Asks for the slots again every 30 seconds, so a change whose notice did not arrive still
    // reaches the table. syncEvent does nothing while no item is open or the session is not
    // connected.
    syncTimer->setInterval(30000);
    connect(syncTimer, &QTimer::timeout, this, &EffectsController::syncEvent);
    syncTimer->start();
}

// Opening -----------------------------------------------------------------------------------------------

void EffectsController::loadSlotsForItemOnMain(const QVariantMap& info)
{
    // A notice without a name, bus list or uid is ignored, and the item already open stays open.
    if (!info.contains(kName) || !info.contains(QStringLiteral("BusList")) || !info.contains(kUID))
        return;
    const quint32 newUid = info.value(kUID).toUInt();
    // -1 stands for an item without a player. aboutChain and fxParamChange test for player >= 0
    // before they match a notice by player.
    const qint32 newPlayer = info.contains(QStringLiteral("Player")) ? info.value(QStringLiteral("Player")).toInt() : -1;
    if (window) {
        window->setWindowTitle(QStringLiteral("Effects Chain - ") + info.value(kName).toString());
        window->show();
        window->raise();
        window->activateWindow();
    }
    {
        // Removing and adding tabs changes the current tab, and each such change would run
        // busAction in the middle of the switch, with the uid of the previous item still in place.
        QSignalBlocker block(Bus);
        while (Bus->count())
            Bus->removeTab(0);
        for (const QVariant& b : info.value(QStringLiteral("BusList")).toList())
            Bus->addTab(b.toString());
        Bus->setCurrentIndex(0);
    }
    bus = 0;
    uid = newUid;
    player = newPlayer;
    fxList.clear();
    dropChain();

    QString reply;
    if (connected() && blocking(QStringLiteral("fxlist"), &reply) && !reply.isEmpty())
        fxList = qx::fxUnitsFromReply(reply);
    // The list always begins with "[NONE]", even when the fxlist command failed. Its codes are
    // present but empty, so it passes the contains tests and matches an empty slot, and
    // setSlotValue sends fxinsert without codes for it.
    fxList.prepend({{kName, QStringLiteral("[NONE]")}, {kSubtype, QString()}, {kMfg, QString()}});
    slotModel->reset();
    // The slots arrive later through fxslotsReplyOnMain, and the table is empty until then.
    // updateAUView finds no slots now and clears the controls of the previous item.
    syncEvent();
    updateAUView();
}

// Forgets the slots and the selection, but leaves the parameter controls on screen. Callers follow
// it with updateAUView, which removes them.
void EffectsController::dropChain()
{
    aid = 0;
    selRev = 0;
    // Set before the table is cleared, so that a selection signal from the clearing finds nothing
    // selected and does not start another update of the view.
    selected = -1;
    dropSlots();
}

void EffectsController::cueOff()
{
    // Sends the command only if the button shows a cue for an open item. The test needs uid, so
    // leaveItem has to call this before it sets uid to 0.
    if (uid && cueButton->isChecked() && connected())
        notified(QStringLiteral("fxcue\n"));
}

void EffectsController::dropSlots()
{
    // An unset list, as opposed to an empty one, marks that the next fxslots reply must build the
    // table from the beginning.
    fxSlots.reset();
    slotModel->reset();
    slotsTable->clearSelection();
}

// Sends the request and returns. The answer comes back as an fxslotsReply notification and is
// handled in fxslotsReplyOnMain, by which time another item or bus may be shown.
void EffectsController::syncEvent()
{
    if (uid == 0 || !connected())
        return;
    session->SendStringReplyNotificationName(currentSlotsCommand() + QLatin1Char('\n'), QStringLiteral("fxslotsReply"),
                                             identity());
}

void EffectsController::fxslotsReplyOnMain(const QVariantMap& info)
{
    // Only the answer to the chain shown now: a late reply for an earlier item or bus is dropped.
    if (uid == 0 || info.value(QStringLiteral("Command")).toString().trimmed() != currentSlotsCommand())
        return;
    const QString value = info.value(QStringLiteral("Value")).toString();
    if (value.isEmpty())
        return;
    const qx::FxSlotsReply reply = qx::fxSlotsFromReply(value);
    // The first reply after dropSlots makes a new list. One without a line break is not taken for
    // a list: fxSlots stays unset, and the next reply is tried in the same way.
    const bool newList = !fxSlots && value.count(QLatin1Char('\n')) >= 1;
    if (reply.hasCue) {
        QSignalBlocker block(cueButton);
        cueButton->setChecked(reply.cue);
    }
    QList<qx::FxRow> fresh;
    bool refresh = false;
    for (const qx::FxRow& row : reply.rows) {
        const qint64 s = qx::intValueOf(row.value(QStringLiteral("Slot")));
        // A new revision in the selected slot means that its unit or its values have changed. The
        // flag is acted on after the loop, because updateAUView reads the rows from fxSlots and
        // needs the new ones.
        if (selected == s && quint32(qx::intValueOf(row.value(kRev))) != selRev)
            refresh = true;
        if (fxSlots) {
            // Unequal rows alone are replaced and repainted, which leaves the selection alone. The
            // length of the list is fixed until dropSlots, so a slot number outside it is passed
            // over.
            if (s >= 0 && s < fxSlots->size() && (*fxSlots)[s] != row) {
                (*fxSlots)[s] = row;
                slotModel->rowChanged(int(s));
            }
        } else if (newList) {
            // Rows keep the order of the reply. Elsewhere the row index is used as the slot
            // number, for instance in setSlotValue, so this relies on the slots coming in order
            // from 0.
            fresh.append(row);
        }
    }
    if (newList) {
        fxSlots = fresh;
        slotModel->reset();
    }
    if (refresh)
        updateAUView();
}

// Slot table --------------------------------------------------------------------------------------------

void EffectsController::setSlotValue(int column, int r, const QVariant& value)
{
    if (!fxSlots || r < 0 || r >= fxSlots->size())
        return;
    const qx::FxRow& row = (*fxSlots)[r];
    if (column == ColAU) {
        const int i = value.toInt();
        if (i < 0 || i >= fxList.size())
            return;
        const qx::FxRow& unit = fxList[i];
        if (!row.contains(kSubtype) || !row.contains(kMfg) || !unit.contains(kSubtype) || !unit.contains(kMfg))
            return;
        // The pop-up also reports a choice of the entry already shown. Sending that on would
        // insert the same unit again.
        if (unit.value(kSubtype) == row.value(kSubtype) && unit.value(kMfg) == row.value(kMfg))
            return;
        // Row 2 on bus 1 gives "fxinsert", the uid, then "2 1". The codes of the unit follow,
        // subtype first, and are left off when they are empty, as for "[NONE]".
        QString cmd = QStringLiteral("fxinsert ") + qx::uid8(uid) + QLatin1Char(' ') + QString::number(r) +
                      QLatin1Char(' ') + QString::number(bus);
        if (!unit.value(kMfg).isEmpty() && !unit.value(kSubtype).isEmpty())
            cmd += QLatin1Char(' ') + qx::commandArg(unit.value(kSubtype)) + QLatin1Char(' ') +
                   qx::commandArg(unit.value(kMfg));
        notified(cmd + QLatin1Char('\n'));
    } else if (column == ColBypass) {
        // An empty slot has no unit to bypass, so its check box sends nothing.
        if (row.value(kMfg).isEmpty() || row.value(kSubtype).isEmpty())
            return;
        notified(QStringLiteral("fxbypass ") + qx::uid8(AID(uid, bus, r)) + QLatin1Char(' ') +
                 (value.toBool() ? QStringLiteral("1\n") : QStringLiteral("0\n")));
    }
}

void EffectsController::tableViewSelectionDidChange()
{
    const QModelIndexList rows = slotsTable->selectionModel()->selectedRows();
    const int r = rows.isEmpty() ? -1 : rows.first().row();
    // The same row selected again changes nothing. For another row, aid must be set before
    // updateAUView, which compares it with m_shownAid to find out that the view belongs to a
    // different slot.
    if (r >= 0 && r != selected) {
        selected = r;
        aid = AID(uid, bus, r);
        updateAUView();
    } else if (r < 0 && selected >= 0) {
        selected = -1;
        aid = 0;
        updateAUView();
    }
}

void EffectsController::busAction(int segment)
{
    // QTabBar reports -1 when its last tab is gone, and that is not a bus.
    if (segment == bus || segment < 0)
        return;
    // The cue belongs to the bus being left, so it is switched off before the change. The old
    // slots are dropped before the new ones are requested, so the coming reply builds a new list.
    cueOff();
    bus = segment;
    dropChain();
    updateAUView();
    syncEvent();
}

// Connected to clicked, which setChecked does not emit, so a button state set from a server reply
// sends no command.
void EffectsController::cueAction(bool on)
{
    if (!uid || !connected())
        return;
    if (on)
        notified(QStringLiteral("fxcue ") + qx::uid8(uid) + QLatin1Char(' ') + QString::number(bus) + QLatin1Char('\n'));
    else
        notified(QStringLiteral("fxcue\n"));
}

// Used when a notice says that the cue is already off: it changes the button alone and sends
// nothing.
void EffectsController::clearCueButtonState()
{
    QSignalBlocker block(cueButton);
    cueButton->setChecked(false);
}

// Notices -----------------------------------------------------------------------------------------------

namespace {

// Whether a chain notice names the edited chain; `cueOff` is set for a cue-off notice. A notice without
// its UID and bus names none.
bool aboutChain(const QVariantMap& info, qint32 player, quint32 uid, qint32 bus, bool cue, bool* cueOff)
{
    if (!info.contains(kUID) || !info.contains(kBus))
        return false;
    const quint32 u = quint32(info.value(kUID).toInt());
    const qint32 b = info.value(kBus).toInt();
    // An id with 8 in its top four bits is matched by player and bus instead of by uid. With
    // player 3 and bus 1 open, 0x80000003 on bus 1 is a match.
    if (player >= 0 && (u >> 28) == 8)
        return qint32(u & 0xFF) == player && b == bus;
    // The mask leaves out bits 24 to 27, where AID puts the slot. For a cue notice, an id that is
    // zero apart from those bits means that the cue is off, whatever chain is open.
    if (cue && (u & 0xF0FFFFFFu) == 0) {
        *cueOff = true;
        return false;
    }
    // The slot bits are ignored here as well, so with 0x10000005 open a notice for 0x13000005
    // matches. The test of uid against 0 keeps a zero id from matching while nothing is open.
    return uid != 0 && (u & 0xF0FFFFFFu) == uid && b == bus;
}

} // namespace

// The notice serves as a trigger only. The new contents of the chain come with the fxslots reply
// that syncEvent asks for.
void EffectsController::fxSlotsChange(const qx::Notification& n)
{
    bool cueOff = false;
    if (aboutChain(n.userInfo, player, uid, bus, false, &cueOff))
        syncEvent();
}

// For the open chain the slots are asked for again, since an fxslots reply can carry the cue state
// too. A cue-off notice names no chain and needs no request, so the button is cleared directly.
void EffectsController::fxCueChange(const qx::Notification& n)
{
    bool cueOff = false;
    if (aboutChain(n.userInfo, player, uid, bus, true, &cueOff))
        syncEvent();
    else if (cueOff)
        clearCueButtonState();
}

void EffectsController::loadMeterChange(const qx::Notification& n)
{
    if (n.userInfo.contains(QStringLiteral("Sys")))
        loadMeter->setValue(int(n.userInfo.value(QStringLiteral("Sys")).toUInt() & 0xFF));
}

void EffectsController::itemUnloaded(const qx::Notification& n)
{
    if (uid != 0 && n.userInfo.value(kUID).toUInt() == uid)
        leaveItem();
}

void EffectsController::clear()
{
    if (uid != 0)
        leaveItem();
}

bool EffectsController::windowShouldClose()
{
    if (uid != 0)
        leaveItem();
    return true;
}

void EffectsController::leaveItem()
{
    // The order matters: the cue command needs uid, and updateAUView must find the slots already
    // dropped in order to clear the controls. With uid at 0, syncEvent and the chain notices do
    // nothing until the next item is opened.
    cueOff();
    uid = 0;
    bus = 0;
    dropChain();
    updateAUView();
    if (window)
        window->hide();
}

// Chain files -------------------------------------------------------------------------------------------

void EffectsController::loadAction()
{
    m_context = Sheet::Load;
    fxFiles.clear();
    QString reply;
    // Without a file list the sheet does not open, and fxFiles stays empty.
    if (!blocking(QStringLiteral("fxls"), &reply) || reply.isEmpty())
        return;
    const auto list = qx::fxFilesFromReply(reply);
    // The lines are kept as they came: the first is the prefix that didEndSheet puts in front of a
    // file name, and the names start at the second.
    fxFiles = reply.split(QLatin1Char('\n'));
    fileTable->clear();
    fileTable->addItems(list->names);
    fileNameField->clear();
    okButton->setEnabled(false);
    panel->open();
}

void EffectsController::saveAction()
{
    loadAction();
    // QDialog::open returns at once, so loadAction is back before the operator can close the
    // sheet, and Save replaces the Load that it has set.
    m_context = Sheet::Save;
}

void EffectsController::fileSelectionChanged(int row)
{
    // The names begin at index 1 of fxFiles, so table row 0 takes entry 1. Clearing the table
    // reports row -1, which is ignored.
    if (row >= 0 && row + 1 < fxFiles.size()) {
        fileNameField->setText(fxFiles[row + 1]);
        updateOKButton();
    }
}

void EffectsController::updateOKButton()
{
    okButton->setEnabled(isChainFileNameAllowed(fileNameField->text()));
}

void EffectsController::okAction()
{
    if (okButton->isEnabled())
        panel->done(1);
}

void EffectsController::cancelAction()
{
    panel->done(0);
}

void EffectsController::didEndSheet(int returnCode)
{
    const Sheet context = m_context;
    // Reset before the early returns, so a sheet that was cancelled or refused leaves no purpose
    // behind for later.
    m_context = Sheet::None;
    if (returnCode != 1 || context == Sheet::None || fxFiles.isEmpty() || !session)
        return;
    const QString typed = fileNameField->text();
    if (!isChainFileNameAllowed(typed))
        return;
    const QString name = chainFileName(typed);
    if (context == Sheet::Save) {
        // Loading takes two commands: lastuid names the item, and config, which carries no uid,
        // follows only if the first call succeeded. Saving names the item in the command itself.
        session->SendString(QStringLiteral("fxsave ") + qx::uid8(uid) + QLatin1Char(' ') + name, nullptr, identity());
    } else if (session->SendString(QStringLiteral("lastuid ") + qx::uid8(uid) + QLatin1Char('\n'), nullptr, identity())) {
        // The first line of the fxls reply is joined to the name with nothing in between, so any
        // separator has to be part of that line.
        session->SendString(QStringLiteral("config ") + qx::commandArg(fxFiles[0]) + name, nullptr, identity());
    }
}

// Parameter view ----------------------------------------------------------------------------------------

void EffectsController::updateAUView()
{
    // Decides what becomes of the parameter controls. With no valid selection they are removed,
    // for the same unit in the same slot their values are brought up to date, and otherwise they
    // are built anew.
    if (!fxSlots || selected < 0 || selected >= fxSlots->size()) {
        aid = 0;
        selRev = 0;
        selSub.clear();
        selMfg.clear();
        loadAUView(std::nullopt);
        return;
    }
    const qx::FxRow& row = (*fxSlots)[selected];
    // An incomplete row cannot be compared, so the controls stay as they are.
    if (!row.contains(kSubtype) || !row.contains(kMfg) || !row.contains(kRev))
        return;
    const quint32 rev = quint32(qx::intValueOf(row.value(kRev)));
    // The same kind of unit in the slot the view was built for: values in place when the revision moved.
    // Another slot, even one holding the same unit, is fetched and watched afresh.
    if (row.value(kSubtype) == selSub && row.value(kMfg) == selMfg && aid == m_shownAid) {
        if (rev != selRev) {
            QString reply;
            if (blocking(QStringLiteral("fxparam ") + qx::uid8(aid) + QLatin1Char('\n'), &reply)) {
                const auto params = qx::paramDictionaryFromReply(reply);
                QSet<QString> ids;
                for (const QString& id : auControls)
                    ids.insert(id);
                // A slider and its text field share one id, so ids are counted and not controls.
                // One slider with its field, one check box and one meter make three entries in
                // auControls but two ids, which with the meter match three parameters. Any other
                // count means a different set of parameters, and the view is rebuilt.
                if (params.size() == ids.size() + auRealTime.size()) {
                    m_params = params;
                    syncAUView(params, params.keys());
                } else {
                    // The values just fetched are handed over, which saves a second fxparam
                    // request and leaves the running watch as it is.
                    loadAUView(params);
                }
            }
        }
        selRev = rev;
        return;
    }
    selSub = row.value(kSubtype);
    selMfg = row.value(kMfg);
    loadAUView(std::nullopt);
}

void EffectsController::loadAUView(const std::optional<QMap<QString, qx::FxRow>>& params)
{
    // These maps point to the controls in the view, so they are emptied before clearSubviews gives
    // the controls up.
    auControls.clear();
    auRealTime.clear();
    m_meterOrder.clear();
    presets.reset();
    presetButton = nullptr;
    m_params.clear();
    AUView->clearSubviews();
    QString reply;
    if (selSub.isEmpty() && selMfg.isEmpty()) {
        // With no unit to show, fxwatch goes out without an id, the counterpart of the one with
        // the unit's id further down.
        if (m_shownAid != 0 || !params)
            blocking(QStringLiteral("fxwatch"), &reply);
        m_shownAid = 0;
        AUView->resize(auScroll->viewport()->size());
        return;
    }
    const QString A = qx::uid8(aid);
    // The presets must be here before populateAUView, which makes room for the preset box only
    // when there are some.
    if (blocking(QStringLiteral("fxpreset ") + A + QLatin1Char('\n'), &reply))
        presets = qx::presetArrayFromReply(reply);
    // Without given parameters this is a newly shown slot: its values are fetched and a watch on
    // it is requested. With them the call is a rebuild of the slot already shown, and its watch
    // has been requested before.
    if (!params) {
        if (blocking(QStringLiteral("fxparam ") + A + QLatin1Char('\n'), &reply))
            populateAUView(qx::paramDictionaryFromReply(reply));
        notified(QStringLiteral("fxwatch ") + A + QLatin1Char('\n'));
    } else {
        populateAUView(*params);
    }
    // Records the slot for which the controls were built. updateAUView refreshes values in place
    // only while aid still equals this.
    m_shownAid = aid;
    AUView->update();
}

const char* const EffectsController::kShownText = "qxShownText";

// Works out the positions of a parameter row from the measured text widths. awakeFromNib calls it
// without parameters to choose the first width of the window, and populateAUView calls it with
// those of the unit. The floor of 40 keeps a column from shrinking away when its texts are short.
EffectsController::RowColumns EffectsController::rowColumns(const QMap<QString, qx::FxRow>& params)
{
    const QFontMetrics fm(smallFont());
    // Numbers of up to five digits before the point, signed, take no more room than this.
    int number = fm.horizontalAdvance(fixed5(-10000.0f));
    int unit = 0;
    for (const qx::FxRow& p : params) {
        for (const char* key : {"Min", "Max", "Value"})
            number =
                std::max(number, fm.horizontalAdvance(fixed5(qx::floatValueOf(p.value(QLatin1String(key))))));
        const std::optional<QString> label =
            unitNameForID(quint32(qx::intValueOf(p.value(QStringLiteral("UnitID")))));
        unit = std::max(unit, fm.horizontalAdvance(label.value_or(p.value(QStringLiteral("UnitName")))));
    }
    // What a value field of the small font keeps for itself around its text.
    QLineEdit probe;
    probe.setFont(smallFont());
    probe.resize(100, 15);
    // What the field needs beyond its text: if a field 100 pixels wide leaves 88 for text, the
    // difference of 12 is added to the width of the longest number.
    const int fieldChrome = probe.width() - lineEditTextWidth(probe);

    RowColumns c;
    constexpr int gap = 5;
    c.number = std::max(40, number + 2);
    c.fieldWidth = std::max(40, number + 1 + fieldChrome);
    c.unitWidth = std::max(40, unit + 2);
    // Columns follow one another with a gap of 5, starting after the name label, which covers 5 to
    // 130. With numbers 58 wide and 12 for the field's border, the slider starts at 200, the
    // maximum at 330, the field at 395 and the unit at 471. A unit column of 40 then makes the row
    // 516 wide.
    c.min = 135;
    c.slider = c.min + c.number + gap;
    c.max = c.slider + 125 + gap;
    c.field = c.max + c.number + gap;
    c.unit = c.field + c.fieldWidth + gap;
    c.width = std::max(440, c.unit + c.unitWidth + gap);
    return c;
}

void EffectsController::populateAUView(const QMap<QString, qx::FxRow>& params)
{
    m_params = params;
    QStringList ids = params.keys();
    // The keys come out of the map in text order, where "10" stands before "2". Sorting them as
    // numbers puts 2 first.
    std::stable_sort(ids.begin(), ids.end(), qx::intLess);
    // Groups: "0" for parameters without a clump, else the clump number; groups in numeric order.
    QList<QPair<QString, QStringList>> groups;
    for (const QString& id : ids) {
        const qx::FxRow& p = params[id];
        const quint32 flags = quint32(qx::intValueOf(p.value(QStringLiteral("Flags"))));
        const QString key = (flags & 0x100000) && p.contains(QStringLiteral("Clump")) ? p.value(QStringLiteral("Clump"))
                                                                                       : QStringLiteral("0");
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
        if (it == groups.end())
            groups.append({key, {id}});
        else
            it->second.append(id);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return qx::intLess(a.first, b.first); });

    // Must be set before the first row is placed, since placeControlsForParameterKey takes its
    // positions from it.
    m_columns = rowColumns(params);
    int y = 0;
    if (presets && !presets->isEmpty()) {
        y = 18 + 5;
        presetButton = new QComboBox(AUView);
        presetButton->setFont(smallFont());
        presetButton->addItem(QStringLiteral("Factory Presets"));
        presetButton->addItems(*presets);
        presetButton->setGeometry(5, 5, 125, 18);
        connect(presetButton, &QComboBox::activated, this, &EffectsController::presetAction);
        presetButton->show();
    }
    for (const auto& g : groups) {
        // A group starts 20 pixels further down and a row takes 18. Without presets, two groups of
        // one row each lie at 20 and 58, and the view becomes 96 high. The preset box moves all of
        // this down by 23.
        y += 20;
        for (const QString& id : g.second)
            placeControlsForParameterKey(id, params, y);
    }
    // Meter notices carry bare values without ids. fxParamChange gives value n to entry n of this
    // list, so the numeric order is part of how the data is read.
    m_meterOrder = auRealTime.keys();
    std::stable_sort(m_meterOrder.begin(), m_meterOrder.end(), qx::intLess);
    AUView->setGeometry(0, 0, m_columns.width, y + 20);
    AUView->update();
}

namespace {
void showValue(QObject* control, float v);
} // namespace

void EffectsController::placeControlsForParameterKey(const QString& id, const QMap<QString, qx::FxRow>& params, int& y)
{
    const qx::FxRow p = params.value(id);
    // A parameter without a name gets no row, and y stays where it is for the next one.
    if (!p.contains(kName))
        return;
    makeLabel(AUView, p.value(kName), QRect(5, y, 125, 15));
    if (!p.contains(QStringLiteral("UnitID")) || !p.contains(QStringLiteral("Flags")))
        return;
    const quint32 unitID = quint32(qx::intValueOf(p.value(QStringLiteral("UnitID"))));
    const quint32 flags = quint32(qx::intValueOf(p.value(QStringLiteral("Flags"))));
    const float min = qx::floatValueOf(p.value(QStringLiteral("Min")));
    const float max = qx::floatValueOf(p.value(QStringLiteral("Max")));
    const float value = qx::floatValueOf(p.value(QStringLiteral("Value")));
    // A unit code without a value of its own takes the parameter's UnitName, if it has one. With
    // neither, no label is made.
    auto unitLabel = [&](int x) {
        std::optional<QString> label = unitNameForID(unitID);
        if (!label && p.contains(QStringLiteral("UnitName")))
            label = p.value(QStringLiteral("UnitName"));
        if (label)
            makeLabel(AUView, *label, QRect(x, y, m_columns.unitWidth, 15));
    };
    const RowColumns& c = m_columns;

    // The order of the cases decides: unit 1 becomes a pop-up even if the 0x8000 flag is set,
    // while that flag comes before unit 2 and makes such a parameter a meter and not a check box.
    if (unitID == 1) {
        QString reply;
        if (!connected() || !blocking(QStringLiteral("fxvalstr ") + qx::uid8(aid) + QLatin1Char(' ') + QLatin1Char(' ') + id, &reply) ||
            reply.isEmpty())
            return;
        auto* box = new QComboBox(AUView);
        box->setFont(smallFont());
        box->addItems(qx::valueStringsFromReply(reply));
        // The value of such a parameter is the index of its text in the fxvalstr reply, and
        // controlAction sends the index back as the value.
        box->setCurrentIndex(int(value));
        box->setGeometry(135, y, 125, 18);
        connect(box, &QComboBox::activated, this, [this, box] { controlAction(box); });
        box->show();
        auControls.insert(box, id);
        y += 18;
    } else if (flags & 0x8000) {
        makeLabel(AUView, fixed5(min), QRect(c.min, y, c.number, 15));
        auto* meter = new LevelIndicator(AUView);
        meter->setGeometry(c.slider, y, 125, 15);
        meter->setRange(min, max);
        meter->setValue(value);
        meter->setEnabled(false);
        meter->show();
        // Meters are kept apart from auControls, so showParam and controlAction do not reach them.
        // After this they change through fxParamChange.
        auRealTime.insert(id, meter);
        makeLabel(AUView, fixed5(max), QRect(c.max, y, c.number, 15));
        unitLabel(c.field);
        y += 18;
    } else if (unitID == 2) {
        auto* box = new QCheckBox(AUView);
        box->setGeometry(135, y, 15, 15);
        box->setChecked(int(value) != 0);
        // clicked comes from the user and not from setChecked, so showing a server value in the
        // box sends nothing.
        connect(box, &QCheckBox::clicked, this, [this, box] { controlAction(box); });
        box->show();
        auControls.insert(box, id);
        y += 18;
    } else {
        makeLabel(AUView, fixed5(min), QRect(c.min, y, c.number, 15));
        auto* slider = new FloatSlider(AUView);
        slider->setGeometry(c.slider, y, 125, 15);
        slider->setFloatRange(min, max);
        slider->setFloatValue(value);
        // valueChanged also comes while the slider is being dragged, so the unit follows the
        // movement and not just its end.
        connect(slider, &QSlider::valueChanged, this, [this, slider] { controlAction(slider); });
        slider->show();
        auControls.insert(slider, id);
        makeLabel(AUView, fixed5(max), QRect(c.max, y, c.number, 15));
        auto* field = new QLineEdit(AUView);
        field->setFont(smallFont());
        field->setGeometry(c.field, y, c.fieldWidth, 15);
        showValue(field, value);
        connect(field, &QLineEdit::editingFinished, this, [this, field] { controlTextDidEndEditing(field); });
        field->show();
        // Slider and field are entered under the same id. That is how showParam finds the one when
        // the other has been changed.
        auControls.insert(field, id);
        unitLabel(c.unit);
        y += 18;
    }
}

namespace {

// Writes v into one control without its signal.
void showValue(QObject* control, float v)
{
    if (auto* s = qobject_cast<FloatSlider*>(control))
        s->setFloatValue(v);
    else if (auto* f = qobject_cast<QLineEdit*>(control)) {
        f->setText(fixed5(v));
        // A number too long for the field would otherwise show its end, because setText puts the
        // cursor there. The leading digits are the ones that matter.
        f->setCursorPosition(0);
        // Remembers the text the editor itself has written. controlTextDidEndEditing compares with
        // it to tell an edit by the operator from a mere change of focus.
        f->setProperty(EffectsController::kShownText, f->text());
    }
    else if (auto* c = qobject_cast<QCheckBox*>(control)) {
        QSignalBlocker block(c);
        c->setChecked(v != 0);
    } else if (auto* b = qobject_cast<QComboBox*>(control)) {
        QSignalBlocker block(b);
        b->setCurrentIndex(int(v));
    }
}

} // namespace

// The control being used is left out, so a slider is not moved under the operator's hand and the
// field beside it still follows.
void EffectsController::showParam(const QString& id, float v, const QObject* except)
{
    for (auto it = auControls.cbegin(); it != auControls.cend(); ++it)
        if (it.value() == id && it.key() != except)
            showValue(it.key(), v);
}

// Sends the value as given, so limits are the caller's task: a slider cannot leave its range, and
// controlTextDidEndEditing clamps what was typed.
void EffectsController::sendParam(const QString& id, float v)
{
    notified(QStringLiteral("fxparam ") + qx::uid8(aid) + QLatin1Char(' ') + id + QLatin1Char(' ') +
             qx::floatText(v));
}

// Brings fetched values into the existing controls. showValue writes them without setting off an
// action, so a refresh does not send the values back.
void EffectsController::syncAUView(const QMap<QString, qx::FxRow>& params, const QStringList& ids)
{
    for (const QString& id : ids)
        showParam(id, qx::floatValueOf(params.value(id).value(QStringLiteral("Value"))));
}

void EffectsController::controlAction(QObject* control)
{
    // After a rebuild a signal may still come from a control that is no longer in the map, and it
    // must not change the unit now shown.
    if (!auControls.contains(control))
        return;
    const QString id = auControls.value(control);
    float v = 0;
    if (auto* s = qobject_cast<FloatSlider*>(control))
        v = s->floatValue();
    else if (auto* c = qobject_cast<QCheckBox*>(control))
        v = c->isChecked() ? 1 : 0;
    else if (auto* b = qobject_cast<QComboBox*>(control))
        v = float(b->currentIndex());
    sendParam(id, v);
    // Sliders alone have a second control for their value, the text field, which has to be brought
    // into line.
    if (qobject_cast<FloatSlider*>(control))
        showParam(id, v, control);
}

void EffectsController::controlTextDidEndEditing(QLineEdit* field)
{
    if (!auControls.contains(field))
        return;
    // Return ends the editing, and so does leaving the field afterwards: the second end finds the text the
    // first one wrote and sends nothing again.
    if (field->text() == field->property(kShownText).toString())
        return;
    const QString id = auControls.value(field);
    float v = qx::floatValueOf(field->text());
    // A typed value stays within the parameter's range, so a slip of the keyboard cannot reach air.
    const qx::FxRow p = m_params.value(id);
    const float min = qx::floatValueOf(p.value(QStringLiteral("Min")));
    const float max = qx::floatValueOf(p.value(QStringLiteral("Max")));
    // With limits 0 and 10, a typed 50 becomes 10. Limits that are equal or reversed describe no
    // range, and the value is then taken as typed.
    if (min < max)
        v = std::clamp(v, min, max);
    showValue(field, v);
    // Reading the text back makes the value sent the same as the one shown: 0.12345678 appears as
    // "0.123457", and 0.123457 is what goes out.
    v = qx::floatValueOf(field->text());
    sendParam(id, v);
    showParam(id, v, field);
}

void EffectsController::presetAction(int index)
{
    // Item 0 is the title of the box, so presets are counted from item 1: choosing item 3 sends
    // preset 2. The box then goes back to its title.
    if (presets && !presets->isEmpty() && index >= 1)
        notified(QStringLiteral("fxpreset ") + qx::uid8(aid) + QLatin1Char(' ') + QString::number(index - 1));
    if (presetButton) {
        QSignalBlocker block(presetButton);
        presetButton->setCurrentIndex(0);
    }
}

void EffectsController::fxParamChange(const qx::Notification& n)
{
    if (auRealTime.isEmpty())
        return;
    const QVariantMap& info = n.userInfo;
    if (!info.contains(QStringLiteral("AID")) || !info.contains(QStringLiteral("Count")) ||
        !info.contains(QStringLiteral("Data")))
        return;
    const int count = info.value(QStringLiteral("Count")).toInt();
    // The notice has no ids, so its values can be assigned only if there are exactly as many as
    // there are meters.
    if (count <= 0 || count != auRealTime.size())
        return;
    const quint32 noticeAid = info.value(QStringLiteral("AID")).toUInt();
    // For an item with a player, an id with 8 in its top four bits is compared by its low byte,
    // the player, and by bits 16 to 23, which include the bus. Any other id has to equal aid.
    const bool ours = player >= 0 && (noticeAid >> 28) == 8u
                          ? qint32(noticeAid & 0xFF) == player && ((noticeAid >> 16) & 0xFF) == ((aid >> 16) & 0xFF)
                          : noticeAid == aid;
    if (!ours)
        return;
    const QByteArray data = info.value(QStringLiteral("Data")).toByteArray();
    // Four bytes are read for each value, so shorter data is refused as a whole before any meter
    // moves.
    if (data.size() < 4 * count)
        return;
    // The values come as the notice carries them: big-endian 32-bit floats.
    for (int i = count - 1; i >= 0; --i) {
        const quint32 bits = qFromBigEndian<quint32>(data.constData() + 4 * i);
        float v;
        // Copies the bits unchanged into a float, where a cast would convert the number instead:
        // the bytes 3F 80 00 00 become 1.0.
        std::memcpy(&v, &bits, 4);
        if (i < m_meterOrder.size())
            if (LevelIndicator* meter = auRealTime.value(m_meterOrder[i]))
                meter->setValue(v);
    }
}
