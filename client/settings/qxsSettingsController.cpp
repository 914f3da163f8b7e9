/*
 * Builds the server settings dialog with its tabs, fills it from the settings, device and group
 * lists that the image holds, and sends what the user saves as text commands through the session.
 * loadInterface must run first: it creates the widgets, then the table models that read them, then
 * the notification observer. RefreshSettings then fills the tabs from one settings map and reads
 * the device list before the group lists that refer to it. The tables show optional lists kept in
 * the controller, so an edit changes such a list and goes no further until a Save action turns it
 * into commands. After a group is saved or deleted the lists are read again and the selection is
 * restored by name.
 */
#include "client/settings/qxsSettingsController.h"

#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/database.h"
#include "platform/IdentityRegistry.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <array>
#include <cmath>

namespace {

// Goes through the value's text, so a number stored as a string and one stored as a number are
// read alike. An absent key arrives here as an empty string, which is why callers that need a
// default of their own test contains() first.
qint32 intValue(const QVariant& v)
{
    return qint32(qx::intValueOf(v.toString()));
}

// Same route through the text as intValue, for gains, seconds and thresholds.
float floatValue(const QVariant& v)
{
    return qx::floatValueOf(v.toString());
}

// A stored gain as a level slider's position: gain^0.33333 in single precision, 0 when not above 0.
float levelOfGain(float gain)
{
    // A negative gain makes pow return NaN, and NaN fails the comparison, so it ends at 0 like a
    // zero gain; infinity is stopped by isfinite. A gain of 0.125 gives a position of about 0.5,
    // and voipSaveAction cubes the position to get back to about 0.125.
    const float p = std::pow(gain, 0.33333f);
    return p > 0.0f && std::isfinite(p) ? p : 0.0f;
}

// QSlider holds whole numbers, so a position is multiplied by this: 0.5 stands at 500. The two
// VoIP sliders end at 1500, a position of 1.5, which is a gain of 3.375 once cubed.
constexpr int kLevelScale = 1000; // slider steps per unit of position

// An absent key and an empty value both come back as an empty string. Where the two must differ,
// as for "L-Chan" or "db_loc", the caller asks contains() before it calls this.
QString str(const QVariantMap& m, const QString& key)
{
    return m.value(key).toString();
}

// The box is made without a parent; it gets one when its layout is set on a page or added to a
// page's layout, and is deleted with that page.
QCheckBox* check(const QString& title, const QString& tip)
{
    auto* c = new QCheckBox(title);
    c->setToolTip(tip);
    return c;
}

// Returned without a parent, like the result of check(). With `secret` the typed characters are
// masked on screen, but text() still returns them in clear, and that is what the save actions
// send.
QLineEdit* field(const QString& tip, bool secret = false)
{
    auto* f = new QLineEdit;
    f->setToolTip(tip);
    if (secret)
        f->setEchoMode(QLineEdit::Password);
    return f;
}

// The default argument is evaluated at each call, so a call without `t` gets a new view of its
// own; the location list passes a locTableView instead. Whole-row, single selection is what
// selectedRow() counts on when it takes the first selected row.
QTableView* table(const QString& tip, QTableView* t = new QTableView)
{
    t->setToolTip(tip);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->verticalHeader()->hide();
    t->horizontalHeader()->setStretchLastSection(true);
    QFont f = t->font();
    // Two points smaller, but not below 7: a 10-point font becomes 8, an 8-point font 7. A font
    // sized in pixels reports -1 point and ends at 7 too.
    f.setPointSizeF(std::max(7.0, f.pointSizeF() - 2.0));
    t->setFont(f);
    return t;
}

// A check box standing for one bit of a stored number (set when the box is not checked, for `inverted`).
struct FlagBox {
    QCheckBox* box;
    quint32 bit;
    // Plain sense unless stated; liveFlags sets it for the one box whose bit means the opposite of
    // its label.
    bool inverted = false;
};

// The comparison with `inverted` works as an exclusive or. With value 0x3, a plain box for 0x1
// gets (true != false) and is checked, and the inverted box for 0x4 gets (false != true) and is
// checked as well.
template <std::size_t N> void showFlags(const std::array<FlagBox, N>& boxes, quint32 value)
{
    for (const FlagBox& f : boxes)
        f.box->setChecked(((value & f.bit) != 0) != f.inverted);
}

// The reverse of showFlags, with the same comparison. It starts from 0 and sets bits named in the
// array, so the result holds no bit that lacks a box: Monitor and Alternate checked in playerBuses
// give 0x1 | 0x8 = 9.
template <std::size_t N> quint32 flagsOf(const std::array<FlagBox, N>& boxes)
{
    quint32 value = 0;
    for (const FlagBox& f : boxes)
        if (f.box->isChecked() != f.inverted)
            value |= f.bit;
    return value;
}

// The buses a file player loads with ("def_bus").
std::array<FlagBox, 3> playerBuses(const qxsSettingsController& c)
{
    // The array copies the widget pointers as they are at the call, so these helpers may be called
    // only after the build functions have created the boxes. Refresh and save share one array,
    // which keeps a bit tied to the same box in both directions.
    return {{{c.defBusMon, 0x1}, {c.defBusMain, 0x4}, {c.defBusAlt, 0x8}}};
}

// Automation's live-mode switches ("auto_live_flags"): 0x4 is set when the queue is not kept running.
std::array<FlagBox, 4> liveFlags(const qxsSettingsController& c)
{
    return {{{c.liveFill, 0x1}, {c.liveInsert, 0x2}, {c.liveRun, 0x4, true}, {c.liveReorder, 0x8}}};
}

// The buses a call loads with ("iax_def_bus").
std::array<FlagBox, 4> callBuses(const qxsSettingsController& c)
{
    // Has the Cue bit 0x2 as well, which the file player and input group sets do not offer.
    return {{{c.voipBusMon, 0x1}, {c.voipBusCue, 0x2}, {c.voipBusMain, 0x4}, {c.voipBusAlt, 0x8}}};
}

// An input group's buses and mute buses, and its controls.
std::array<FlagBox, 6> inputBuses(const qxsSettingsController& c)
{
    // Buses and mutes share one number: the buses sit in the low byte, the mutes in the top byte.
    // Monitor with Mute A and Mute C is 0x1 | 0x1000000 | 0x4000000 = 0x5000001.
    return {{{c.inDefBusMon, 0x1},
             {c.inDefBusMain, 0x4},
             {c.inDefBusAlt, 0x8},
             {c.inMuteA, 0x1000000},
             {c.inMuteB, 0x2000000},
             {c.inMuteC, 0x4000000}}};
}

std::array<FlagBox, 4> inputControls(const qxsSettingsController& c)
{
    return {{{c.inCtlVol, 0x1}, {c.inCtlPos, 0x2}, {c.inCtlAhead, 0x4}, {c.inCtlBack, 0x8}}};
}

// A number field and its stepper: the text in the field, the stepper at its whole value (without its
// signal, which would write the field again).
void showWithStepper(QLineEdit* field, QSpinBox* stepper, const QString& text)
{
    field->setText(text);
    const QSignalBlocker quiet(stepper);
    // The spin box limits the number to its own range while the field keeps the text as given. An
    // MMC id of "200" therefore stays "200" in the field with the stepper at 127, and the field is
    // what gets saved.
    stepper->setValue(intValue(field->text()));
}

// The devices in a group's device pop-up, each enabled when it has channels of the group's direction
// (`countKey`, "InCount" or "OutCount"); none chosen.
void listDevices(QComboBox* box, const std::optional<QList<QVariantMap>>& devices, const QString& countKey)
{
    box->clear();
    if (devices)
        for (const QVariantMap& d : *devices) {
            // Each device gets an entry, usable or not, so that an entry's position equals the
            // device's position in the list. deviceIndex(), inDevAction() and the save actions
            // index devList with the pop-up's current index; leaving a device out would shift them
            // to the wrong one.
            box->addItem(str(d, "Name"));
            if (auto* m = qobject_cast<QStandardItemModel*>(box->model()))
                m->item(box->count() - 1)
                    ->setEnabled(d.contains(countKey) && intValue(d.value(countKey)) > 0);
        }
    // Adding the first entry to an empty combo box makes it current, so the choice has to be taken
    // back here.
    box->setCurrentIndex(-1);
}

// The first device with the UID, -1 for none.
int deviceIndex(const QList<QVariantMap>& devices, const QString& uid)
{
    // Returning -1 for no match lets the caller hand the result straight to setCurrentIndex, where
    // -1 means nothing chosen.
    for (int i = 0; i < devices.size(); ++i)
        if (str(devices.at(i), "UID") == uid)
            return i;
    return -1;
}

// A new group at the end of a group list, named `name`; the server has it once it is saved.
void appendGroup(std::optional<QList<QVariantMap>>& list, SettingsTableModel* model, const QString& name)
{
    // The list may be absent, not merely empty, when nothing has been loaded yet.
    if (!list)
        list = QList<QVariantMap>();
    // The entry has a name and nothing else: no "UID", channel or "Bus" keys. The code that shows
    // or saves a group must therefore cope with absent keys.
    list->append({{"Name", name}});
    model->reload();
}

// A level slider at p, without its signal; `kept` holds p in single precision.
void showLevel(QSlider* slider, float& kept, float p)
{
    // The slider's signal would replace `kept` with the position rounded to a thousandth. A gain
    // of 0.5 has the position 0.7937 and the slider stands at 794; cubing 0.794 would save 0.5006,
    // while the kept value gives about 0.5 again, so a level nobody touched is saved as it was
    // loaded.
    const QSignalBlocker quiet(slider);
    slider->setValue(int(std::lround(p * kLevelScale)));
    kept = p;
}

// The destination pop-up of the input mapping's "Dest" column: "None", then the row's destinations.
class DestDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The entries come from the model's UserRole, which inMapModel answers for the "Dest" column
    // with the list for that very row. The box is a child of the view's parent widget passed in,
    // and the view disposes of it when the edit ends.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        auto* box = new QComboBox(parent);
        box->addItems(index.data(Qt::UserRole).toStringList());
        return box;
    }
    // The model's EditRole is a position in the list, with 0 for "None", not the text shown in the
    // cell.
    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        static_cast<QComboBox*>(editor)->setCurrentIndex(index.data(Qt::EditRole).toInt());
    }
    // Stores the position rather than the text, so two destinations with the same name stay
    // distinct.
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        model->setData(index, static_cast<QComboBox*>(editor)->currentIndex(), Qt::EditRole);
    }
};

} // namespace

// The order is the row order of the macro table: voipModel turns a row into its key with at(row).
// The model's fixed count of twelve rows has to match the length of this list.
const QStringList qxsSettingsController::kMacroKeys = {"1", "2", "3", "4", "5", "6",
                                                       "7", "8", "9", "0", "#", "*"};

// locTableView ------------------------------------------------------------------------------------------

void locTableView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint)
{
    // Tab and Backtab end the edit like Return: the name stays where it was typed.
    if (hint == QAbstractItemDelegate::EditNextItem || hint == QAbstractItemDelegate::EditPreviousItem)
        hint = QAbstractItemDelegate::NoHint;
    // The hint says only where editing goes next. The delegate hands over the typed text by a
    // separate signal, so dropping the hint loses no input; it keeps the view from opening an
    // editor on the next cell.
    QTableView::closeEditor(editor, hint);
}

// SettingsTableModel ------------------------------------------------------------------------------------

SettingsTableModel::SettingsTableModel(QStringList columns, Functions f, QObject* parent)
    : QAbstractTableModel(parent), m_columns(std::move(columns)), m_f(std::move(f))
{
}

// A table's cells have no children, so a valid parent has no rows. Otherwise the count is asked of
// the owner's function at each call, because the list behind it may be replaced or dropped at any
// moment; a missing function or a negative count gives 0.
int SettingsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() || !m_f.rows ? 0 : std::max(0, m_f.rows());
}

int SettingsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

// The row is checked here against the current count, so the owner's functions can index their
// lists without a check of their own. When a list is absent the count is 0 and its data function
// is not reached.
QVariant SettingsTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || !m_f.data)
        return {};
    return m_f.data(index.row(), index.column(), role);
}

// Has the same row check as data() and returns the owner's answer. It emits no dataChanged itself:
// a function whose change alters other cells, such as moving a tick from one row to another, calls
// reload() instead.
bool SettingsTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.row() >= rowCount() || !m_f.setData)
        return false;
    return m_f.setData(index.row(), index.column(), value, role);
}

// Without a flags function the cells can be selected but not edited, which is how the two group
// lists use the model.
Qt::ItemFlags SettingsTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return m_f.flags ? m_f.flags(index.row(), index.column()) : (Qt::ItemIsEnabled | Qt::ItemIsSelectable);
}

QVariant SettingsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // QStringList::value gives an empty string for a section past the end, so no bounds check is
    // needed.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return m_columns.value(section);
    return {};
}

// Must follow each replacement of a list behind the model, since the views do not otherwise learn
// of the new row count. The reset also clears the view's selection and current cell without a
// selectionChanged signal, so callers that want a row selected do so after this call.
void SettingsTableModel::reload()
{
    beginResetModel();
    endResetModel();
}

// Set-up -----------------------------------------------------------------------------------------------

qxsSettingsController::qxsSettingsController(QObject* parent) : QObject(parent) {}

qxsSettingsController::~qxsSettingsController()
{
    // The observer's function holds a bare pointer to this object, so it must be gone before the
    // rest is taken down.
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    // Unless the preferences window took it down already.
    delete qxsSettings;
}

// A second call returns at once, leaving the existing widgets, models and observer as they are;
// running the rest twice would replace the member pointers and register the observer again.
void qxsSettingsController::loadInterface(QWidget* parent)
{
    if (qxsSettings)
        return;
    qxsSettings = new QDialog(parent);
    qxsSettings->setObjectName(QStringLiteral("qxsSettings"));
    qxsSettings->setWindowTitle(tr("Server Settings"));
    // Blocks the parent window alone, so other windows of the program stay usable while the
    // settings are open.
    qxsSettings->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(qxsSettings);
    mainTabView = new QTabWidget(qxsSettings);
    layout->addWidget(mainTabView);
    buildGeneral(mainTabView);
    buildAutomation(mainTabView);
    buildDatabase(mainTabView);
    buildVoip(mainTabView);
    buildInputs(mainTabView);
    buildOutputs(mainTabView);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, qxsSettings);
    layout->addWidget(buttons);
    // A Close button has the reject role, so its click arrives as rejected. Closing sends no
    // command; what was edited without Save simply stays in the controls and lists until they are
    // refreshed.
    connect(buttons, &QDialogButtonBox::rejected, qxsSettings, &QDialog::reject);
    // Has to come after the build functions, because it installs models on the tables they create.
    makeModels();
    awakeFromNib();
}

void qxsSettingsController::awakeFromNib()
{
    // Status replies asked for elsewhere reach the VoIP label this way, in addition to the direct
    // request in refreshVOIPStatus().
    qx::NotificationCenter::defaultCenter().addObserver(this, QStringLiteral("checkStatReply"), {},
                                                        [this](const qx::Notification& n) { checkStatReply(n); });
}

// The link between field and stepper goes one way on this tab: a stepper writes its field, but
// typing does not move the stepper. generalSaveAction reads the fields, so typed text is what goes
// out, even if it lies outside the stepper's range.
void qxsSettingsController::buildGeneral(QTabWidget* tabs)
{
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    defSegField = field(tr("Sets the segout time (in seconds) from the end of items which do not have custom segout "
                           "times set."));
    defSegStepper = new QDoubleSpinBox;
    defSegStepper->setRange(0, 60);
    defSegStepper->setDecimals(1);
    defSegStepper->setSingleStep(0.5);
    auto* seg = new QHBoxLayout;
    seg->addWidget(defSegField);
    seg->addWidget(defSegStepper);
    form->addRow(tr("Default segue time:"), seg);
    defRecDirectory = field(tr("Sets the default directory on the qxserver computer where recorders will store their "
                               "recording files.  This can be overriden when a new recorder is set up."));
    form->addRow(tr("Recording folder:"), defRecDirectory);
    defBusMon = check(tr("Monitor"), tr("When checked, File players will load with the Monitor bus enabled."));
    defBusMain = check(tr("Main"), tr("When checked, File players will load with the Main bus enabled."));
    defBusAlt = check(tr("Alternate"), tr("When checked, File players will load with the Alternate bus enabled."));
    auto* buses = new QHBoxLayout;
    buses->addWidget(defBusMon);
    buses->addWidget(defBusMain);
    buses->addWidget(defBusAlt);
    form->addRow(tr("File player buses:"), buses);
    autoShutdown = check(tr("Shut down when the last client disconnects"),
                         tr("When checked, qxserver will automatically shutdown when the last client disconnects."));
    passThrough = check(tr("Bypass the output bus mixer"),
                        tr("When checked, qxserver bypasses the output bus mixer: Each player will feed the output bus "
                           "corrisponding to it's number. Player number exceeding the number of output busses will "
                           "roll over."));
    form->addRow(autoShutdown);
    form->addRow(passThrough);
    const QString mmcTip = tr("The midi machine control id to associate with the %1.  Blank or 0 to disable sending "
                              "MMC commands when %2 is enabled or disabled.");
    // Holds the addresses of the member pointers, so that one loop can create four field and
    // stepper pairs and store each in its own member.
    struct Mmc {
        QLineEdit** f;
        QSpinBox** s;
        QString label, bus, name;
    };
    const Mmc mmcs[] = {{&cueMMCID, &cueMMCstepper, tr("Cue MMC id:"), "cue mute bus", "cue"},
                        {&muteAMMCID, &muteAMMCstepper, tr("Mute A MMC id:"), "mute bus A", "mute A"},
                        {&muteBMMCID, &muteBMMCstepper, tr("Mute B MMC id:"), "mute bus B", "mute B"},
                        {&muteCMMCID, &muteCMMCstepper, tr("Mute C MMC id:"), "mute bus C", "mute C"}};
    for (const Mmc& m : mmcs) {
        *m.f = field(mmcTip.arg(m.bus, m.name));
        *m.s = new QSpinBox;
        (*m.s)->setRange(0, 127);
        auto* row = new QHBoxLayout;
        row->addWidget(*m.f);
        row->addWidget(*m.s);
        form->addRow(m.label, row);
        // The widget pointers are copied to locals for the lambda to capture. The table entry
        // itself lives only until this function returns, long before the stepper is first used.
        QLineEdit* f = *m.f;
        QSpinBox* s = *m.s;
        connect(s, &QSpinBox::valueChanged, this, [f](int v) { f->setText(QString::number(v)); });
    }
    // Writes the number through the same floatText as generalRefresh, so a stepped value and a
    // loaded one look alike in the field.
    connect(defSegStepper, &QDoubleSpinBox::valueChanged, this,
            [this](double v) { defSegField->setText(qx::floatText(float(v))); });
    generalSave = new QPushButton(tr("Save"));
    form->addRow(generalSave);
    connect(generalSave, &QPushButton::clicked, this, &qxsSettingsController::generalSaveAction);
    tabs->addTab(page, tr("General"));
}

void qxsSettingsController::buildAutomation(QTabWidget* tabs)
{
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    autothreshField = field(tr("Sets the minimum number of items qxserver automation tries to keep in the queue when "
                               "automation is on or in live mode with filling enabled."));
    autothreshStepper = new QSpinBox;
    autothreshStepper->setRange(0, 100);
    auto* th = new QHBoxLayout;
    th->addWidget(autothreshField);
    th->addWidget(autothreshStepper);
    form->addRow(tr("Queue threshold:"), th);
    liveFill = check(tr("Fill the queue"), tr("When checked, qxserver will keep the queue filled when automation is in "
                                              "live mode."));
    liveInsert = check(tr("Insert scheduled items"), tr("When checked, qxserver will insert scheduled items into the "
                                                        "queue when automation is in live mode."));
    liveRun = check(tr("Keep the queue running"), tr("When checked, qxserver will not allow the queue to be stopped "
                                                     "when automation is in live mode."));
    liveReorder = check(tr("Reorder for target times"),
                        tr("When checked, qxserver will reorder items with target times in the queue  such that they "
                           "play as close to there target time as possible when automation is in live mode."));
    for (QCheckBox* c : {liveFill, liveInsert, liveRun, liveReorder})
        form->addRow(c);
    liveTimeoutField = field(tr("If there is no user activity in this time period while in live mode, qxserver will "
                                "switch back to unattened automation (auto) mode."));
    liveTimeoutStepper = new QSpinBox;
    // Minutes, up to a whole day. The server's value is in seconds; automationRefresh divides by
    // 60 and automationSaveAction multiplies by 60.
    liveTimeoutStepper->setRange(0, 1440);
    auto* to = new QHBoxLayout;
    to->addWidget(liveTimeoutField);
    to->addWidget(liveTimeoutStepper);
    form->addRow(tr("Live mode time-out (minutes):"), to);
    // The two radio buttons share this widget as their parent, which is what makes them exclude
    // each other without a button group.
    auto* startup = new QWidget;
    startup->setToolTip(tr("selects if qxserver starts up with automation on."));
    auto* sl = new QVBoxLayout(startup);
    // Index 0 is "on" and index 1 "off"; automationRefresh and automationSaveAction rely on this
    // order.
    startupMode[0] = new QRadioButton(tr("Automation on at start-up"));
    startupMode[1] = new QRadioButton(tr("Automation off at start-up"));
    sl->addWidget(startupMode[0]);
    sl->addWidget(startupMode[1]);
    form->addRow(startup);
    connect(autothreshStepper, &QSpinBox::valueChanged, this,
            [this](int v) { autothreshField->setText(QString::number(v)); });
    // The field and the stepper stay in step both ways: the stepper's minutes are what is sent.
    connect(liveTimeoutStepper, &QSpinBox::valueChanged, this,
            [this](int v) { liveTimeoutField->setText(QString::number(v)); });
    // textEdited comes from typing alone, not from setText, so the two connections cannot chase
    // each other. The stepper is silenced as well, or it would rewrite the text under the user's
    // cursor: typing "007" keeps "007" in the field with the stepper at 7.
    connect(liveTimeoutField, &QLineEdit::textEdited, this, [this](const QString& t) {
        const QSignalBlocker quiet(liveTimeoutStepper);
        liveTimeoutStepper->setValue(intValue(t));
    });
    automationSave = new QPushButton(tr("Save"));
    form->addRow(automationSave);
    connect(automationSave, &QPushButton::clicked, this, &qxsSettingsController::automationSaveAction);
    tabs->addTab(page, tr("Automation"));
}

// The type pop-up and the location table stay empty until dbRefresh fills them. The server field
// and its label do double duty: applyDbLayout turns them into a directory field for SQLite, which
// is why the label is kept in a member.
void qxsSettingsController::buildDatabase(QTabWidget* tabs)
{
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    dbType = new QComboBox;
    dbType->setToolTip(tr("Selects the type of database server qxserver will use. Currently, only a MySQL server is "
                          "supported."));
    dbServer = field(tr("Network address (name or number) of database server qxserver will use."));
    serverLabel = new QLabel(tr("Server Address:"));
    dbName = field(tr("Name of the database (on the specified server) qxserver will use."));
    dbUser = field(tr("Username to use when accessing the specified database server."));
    dbPassword = field(tr("password to use when accessing the specified database server."), true);
    dbPort = field(tr("Network port number to use when accessing the specified database server. Leave blank or 0 to "
                      "use the default port."));
    dbPrefix = field(tr("Prefix added to the names of all the tables qxserver accesses.  Set to 'qx_' by default."));
    dbTimeout = field(tr("Number of seconds to wait befor giving up when accessing the database if it is busy."));
    dbMarkMissing = check(tr("Mark missing files"), tr("When checked, all files qxserver tries to play that are "
                                                       "missing will be marked in the database."));
    dbInit = new QPushButton(tr("Initialize Database"));
    dbInit->setToolTip(tr("Based on all the provided information, this button will attempt to create (if it doesn't "
                          "exist) and format a new database on the server.  If it already exists, this will attempt "
                          "to update the formatting to the latest version."));
    int row = 0;
    grid->addWidget(new QLabel(tr("Type:")), row, 0);
    grid->addWidget(dbType, row++, 1);
    grid->addWidget(serverLabel, row, 0);
    grid->addWidget(dbServer, row++, 1);
    const std::pair<QString, QLineEdit*> fields[] = {{tr("Name:"), dbName},     {tr("User:"), dbUser},
                                                     {tr("Password:"), dbPassword}, {tr("Port:"), dbPort},
                                                     {tr("Prefix:"), dbPrefix}, {tr("Time-out:"), dbTimeout}};
    for (const auto& [label, f] : fields) {
        grid->addWidget(new QLabel(label), row, 0);
        grid->addWidget(f, row++, 1);
    }
    grid->addWidget(dbMarkMissing, row++, 1);
    grid->addWidget(dbInit, row++, 1);
    dbLocation =
        table(tr("select a location to group all program log entries and automation schedule information "
                 "under."),
              new locTableView);
    grid->addWidget(new QLabel(tr("Location:")), 0, 2);
    // The row counter has reached 10 here: type, server, six fields, the check box and the
    // initialise button took rows 0 to 9. The table starts below its heading in row 1 and spans 9
    // rows, ending level with the last control on the left.
    grid->addWidget(dbLocation, 1, 2, row - 1, 2);
    dbLocNew = new QPushButton(tr("New"));
    dbLocNew->setToolTip(tr("Creates a new location group."));
    dbLocRename = new QPushButton(tr("Rename"));
    dbLocRename->setToolTip(tr("Renames an existing location group."));
    grid->addWidget(dbLocNew, row, 2);
    grid->addWidget(dbLocRename, row++, 3);
    dbSave = new QPushButton(tr("Save"));
    grid->addWidget(dbSave, row, 3);
    connect(dbSave, &QPushButton::clicked, this, &qxsSettingsController::dbSaveAction);
    connect(dbInit, &QPushButton::clicked, this, &qxsSettingsController::dbInitAction);
    connect(dbLocNew, &QPushButton::clicked, this, &qxsSettingsController::dbLocNewAction);
    connect(dbLocRename, &QPushButton::clicked, this, &qxsSettingsController::dbLocRenameAction);
    tabs->addTab(page, tr("Database"));
}

void qxsSettingsController::buildVoip(QTabWidget* tabs)
{
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    voipStatus = new QLabel(tr("Disabled"));
    voipStatus->setObjectName(QStringLiteral("voipStatus"));
    voipEnable = field(tr("The maximum number of callers you would like qxserver to support at once.  Blank or 0 to "
                          "disable VoIP support."));
    voipXfer = field(tr("The extention number (if any) to transfer a caller to when you unload their player, rather "
                        "than hanging them up."));
    voipServer = field(tr("Asterisk or OpenPBX system (network name or number) to register as an extention with."));
    voipRegUser = field(tr("Asterisk or OpenPBX system registeration username."));
    voipRegPW = field(tr("Asterisk or OpenPBX system registeration password."), true);
    voipRegister = field(tr("Time in seconds to refresh registeration if registeration was sucessfull. 60 seconds is a "
                            "good number to use."));
    voipRetry = field(tr("Time in seconds to wait before re-trying if registeration fails. 180 seconds is a good "
                         "number to use."));
    voipUser = field(tr("Required incomming call username. Leave Blank to accept all income calls"));
    voipPW = field(tr("Required incomming call password."), true);
    voipContExt = field(tr("Allows a caller to use touch-tone keys to control qxserver when they all in on this "
                           "extension number.  Leave blank to disable.  Note:  You will want to configure your VoIP "
                           "PBX to require a password or other security measures if this is enabled."));
    voipFeed = new QComboBox;
    // The position is the stored number: "iax_def_feed" is loaded as the current index and saved
    // from it, so reordering these entries would change the meaning of stored settings.
    voipFeed->addItems({tr("Monitor"), tr("Cue"), tr("Main"), tr("Alternate")});
    voipFeed->setToolTip(tr("The default qxserver mix bus audio to send to the caller.  Usually the Monitor bus.  "
                            "Qxserver will handle mix-minus-ing the the caller audio from the send. This can be change "
                            "once a call comes in."));
    voipFeedLevel = new QSlider(Qt::Horizontal);
    voipBusLevel = new QSlider(Qt::Horizontal);
    for (QSlider* s : {voipFeedLevel, voipBusLevel})
        s->setRange(0, int(1.5 * kLevelScale));
    // The saved level comes from m_feedLevel and m_busLevel, not from the sliders. These
    // connections update them when the user moves a slider; showLevel sets them itself with the
    // signal blocked.
    connect(voipFeedLevel, &QSlider::valueChanged, this, [this](int v) { m_feedLevel = float(v) / kLevelScale; });
    connect(voipBusLevel, &QSlider::valueChanged, this, [this](int v) { m_busLevel = float(v) / kLevelScale; });
    voipBusMon = check(tr("Monitor"), tr("If checked, the Monitor mix bus will be enabled by default when a call is "
                                         "loaded."));
    voipBusCue = check(tr("Cue"), tr("If checked, the Cue mix bus will be enabled by default when a call is loaded."));
    voipBusMain = check(tr("Main"), tr("If checked, the Main mix bus will be enabled by default when a call is "
                                       "loaded."));
    voipBusAlt = check(tr("Alternate"), tr("If checked, the Alternate mix bus will be enabled by default when a call "
                                           "is loaded."));
    int row = 0;
    grid->addWidget(new QLabel(tr("Status:")), row, 0);
    grid->addWidget(voipStatus, row++, 1);
    const std::pair<QString, QWidget*> rows[] = {
        {tr("Lines:"), voipEnable},          {tr("Transfer to:"), voipXfer},      {tr("PBX:"), voipServer},
        {tr("PBX user:"), voipRegUser},      {tr("PBX password:"), voipRegPW},    {tr("Refresh:"), voipRegister},
        {tr("Retry:"), voipRetry},           {tr("Caller user:"), voipUser},      {tr("Caller password:"), voipPW},
        {tr("Control extension:"), voipContExt}, {tr("Feed:"), voipFeed},       {tr("Feed level:"), voipFeedLevel},
        {tr("Bus level:"), voipBusLevel}};
    for (const auto& [label, w] : rows) {
        grid->addWidget(new QLabel(label), row, 0);
        grid->addWidget(w, row++, 1);
    }
    auto* buses = new QHBoxLayout;
    for (QCheckBox* c : {voipBusMon, voipBusCue, voipBusMain, voipBusAlt})
        buses->addWidget(c);
    grid->addLayout(buses, row++, 1);
    voipCommands = table(tr("qxserver console commands to associate with touch-tone keys for a caller calling in on "
                            "the control extension."));
    // After the status row, thirteen labelled rows and the bus boxes, the counter is 15, so the
    // table runs beside rows 0 to 14 and Save goes below it.
    grid->addWidget(voipCommands, 0, 2, row, 1);
    voipSave = new QPushButton(tr("Save"));
    grid->addWidget(voipSave, row, 2);
    connect(voipSave, &QPushButton::clicked, this, &qxsSettingsController::voipSaveAction);
    tabs->addTab(page, tr("VoIP"));
}

void qxsSettingsController::buildInputs(QTabWidget* tabs)
{
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    inGroups = table(tr("List of input groups configured in qxserver.  An input group defines mapping between one or "
                        "two channels of an input devive and an qxserver player channels along with some other usefull "
                        "qxserver related properties."));
    inDevList = new QComboBox;
    inDevList->setToolTip(tr("Audio device to use for this group."));
    inMapping = table(tr("Use the check boxes to select which device channels corrispond to the qxserver Left and Right "
                         "channels."));
    // Lets a single click open the destination pop-up in the "Dest" column, the one column whose
    // cells are editable.
    inMapping->setEditTriggers(QAbstractItemView::AllEditTriggers);
    inDefBusMon = check(tr("Monitor"), tr("If checked, the Monitor mix bus will be enabled by default when this input "
                                          "group is loaded."));
    inDefBusMain = check(tr("Main"), tr("If checked, the Main mix bus will be enabled by default when this input group "
                                        "is loaded."));
    inDefBusAlt = check(tr("Alternate"), tr("If checked, the Alternate mix bus will be enabled by default when this "
                                            "input group is loaded."));
    inMuteA = check(tr("Mute A"), tr("If checked, output mute bus A will be activated when this input group is playing."));
    inMuteB = check(tr("Mute B"), tr("If checked, output mute bus B will be activated when this input group is playing."));
    inMuteC = check(tr("Mute C"), tr("If checked, output mute bus C will be activated when this input group is playing."));
    inCtlAhead = check(tr("Skip ahead"), tr("If checked, the skip-ahead midi machine control will be enabled."));
    inCtlBack = check(tr("Skip back"), tr("If checked, the skip-back midi machine control will be enabled."));
    inCtlVol = check(tr("Volume"), tr("If checked, the volume control will be enabled."));
    inCtlPos = check(tr("Position"), tr("If checked, the position control will be enabled, and implemented via midi "
                                        "machine control time code."));
    inMMCID = field(tr("The midi machine control id to associate with this input group.  Blank or 0 to disable for this "
                       "group."));
    inMMCstepper = new QSpinBox;
    inMMCstepper->setRange(0, 127);
    connect(inMMCstepper, &QSpinBox::valueChanged, this, [this](int v) { inMMCID->setText(QString::number(v)); });
    inDeleteButton = new QPushButton(tr("Delete"));
    inDeleteButton->setToolTip(tr("Delete the selected input group.  This action can not be un-done."));
    // Disabled until a group is selected; the selection handler in makeModels and selectGroup()
    // switch it afterwards.
    inDeleteButton->setEnabled(false);
    inRename = field(tr("New name to give this input group when saving it."));
    inNew = new QPushButton(tr("New"));
    inSave = new QPushButton(tr("Save"));
    grid->addWidget(inGroups, 0, 0, 6, 1);
    grid->addWidget(inNew, 6, 0);
    grid->addWidget(inDeleteButton, 7, 0);
    grid->addWidget(inDevList, 0, 1, 1, 3);
    grid->addWidget(inMapping, 1, 1, 1, 3);
    auto* boxes = new QGridLayout;
    // The order decides just the place on the page, three to a row: box 3 (Mute A) lands in row 1,
    // column 0, and box 9 (Skip back) in row 3, column 0. The loop's count of ten must match the
    // array.
    QCheckBox* all[] = {inDefBusMon, inDefBusMain, inDefBusAlt, inMuteA, inMuteB, inMuteC, inCtlVol, inCtlPos, inCtlAhead, inCtlBack};
    for (int i = 0; i < 10; ++i)
        boxes->addWidget(all[i], i / 3, i % 3);
    grid->addLayout(boxes, 2, 1, 1, 3);
    grid->addWidget(new QLabel(tr("MMC id:")), 3, 1);
    grid->addWidget(inMMCID, 3, 2);
    grid->addWidget(inMMCstepper, 3, 3);
    grid->addWidget(new QLabel(tr("Rename to:")), 4, 1);
    grid->addWidget(inRename, 4, 2, 1, 2);
    grid->addWidget(inSave, 7, 3);
    connect(inSave, &QPushButton::clicked, this, &qxsSettingsController::inSaveAction);
    connect(inNew, &QPushButton::clicked, this, &qxsSettingsController::inGrpNewAction);
    connect(inDeleteButton, &QPushButton::clicked, this, &qxsSettingsController::inGrpDeleteAction);
    // activated comes from a user's choice and not from setCurrentIndex, so code that sets the
    // device itself, such as refreshInSettings, has to call inDevAction afterwards.
    connect(inDevList, &QComboBox::activated, this, &qxsSettingsController::inDevAction);
    tabs->addTab(page, tr("Inputs"));
}

void qxsSettingsController::buildOutputs(QTabWidget* tabs)
{
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    outGroups = table(tr("List of output groups configured in qxserver.  An output group defines mapping between the "
                         "channels of an output devive and an qxserver mix bus channels along with some other usefull "
                         "qxserver related properties."));
    outDevList = new QComboBox;
    outDevList->setToolTip(tr("Audio device to use for this group."));
    outMapping = table(tr("Use the check boxes to select which device channels corrispond to the qxserver mix bus "
                          "channels."));
    outMasterCheck = check(tr("Master"), tr("When checked, this output group will be the master output group. One "
                                            "output group must be designated as master.  The master group's audio "
                                            "device will be the clock source used by qxserver, and this output group "
                                            "will have the lowest latency."));
    outMixMinus = table(tr("Audio from checked input groups will be removed from this output groups monitor channels."));
    const QString muteTip = tr("The level of all this group's channels will be lowered by this amount when the output "
                               "mute %1 bus is activated.");
    auto slider = [&](const QString& bus) {
        auto* s = new QSlider(Qt::Horizontal);
        // One slider stands for one byte of the group's 32-bit "Mute" number, hence 0 to 255.
        s->setRange(0, 255);
        s->setToolTip(muteTip.arg(bus));
        return s;
    };
    outCueMute = slider("Cue");
    outAMute = slider("A");
    outBMute = slider("B");
    outCMute = slider("C");
    outDeleteButton = new QPushButton(tr("Delete"));
    outDeleteButton->setToolTip(tr("Delete the selected output group.  This action can not be un-done."));
    outDeleteButton->setEnabled(false);
    outRename = field(tr("New name to give this output group when saving it."));
    fxButton = new QPushButton(tr("Effects…"));
    // refreshOutSettings enables this once the selected group has a non-zero "OID".
    fxButton->setEnabled(false);
    outNew = new QPushButton(tr("New"));
    outSave = new QPushButton(tr("Save"));
    grid->addWidget(outGroups, 0, 0, 7, 1);
    grid->addWidget(outNew, 7, 0);
    grid->addWidget(outDeleteButton, 8, 0);
    grid->addWidget(outDevList, 0, 1, 1, 2);
    grid->addWidget(outMasterCheck, 0, 3);
    grid->addWidget(outMapping, 1, 1, 1, 3);
    grid->addWidget(outMixMinus, 2, 1, 1, 3);
    const std::pair<QString, QSlider*> sliders[] = {
        {tr("Cue mute:"), outCueMute}, {tr("Mute A:"), outAMute}, {tr("Mute B:"), outBMute}, {tr("Mute C:"), outCMute}};
    // Rows 0 to 2 hold the device, the mapping and the mix-minus list. The sliders take rows 3 to
    // 6 and the rename field row 7, which leaves row 8 for Effects and Save.
    int row = 3;
    for (const auto& [label, s] : sliders) {
        grid->addWidget(new QLabel(label), row, 1);
        grid->addWidget(s, row++, 2, 1, 2);
    }
    grid->addWidget(new QLabel(tr("Rename to:")), row, 1);
    grid->addWidget(outRename, row++, 2, 1, 2);
    grid->addWidget(fxButton, 8, 2);
    grid->addWidget(outSave, 8, 3);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(2, 2);
    connect(outSave, &QPushButton::clicked, this, &qxsSettingsController::outSaveAction);
    connect(outNew, &QPushButton::clicked, this, &qxsSettingsController::outGrpNewAction);
    connect(outDeleteButton, &QPushButton::clicked, this, &qxsSettingsController::outGrpDeleteAction);
    connect(fxButton, &QPushButton::clicked, this, &qxsSettingsController::outFxAction);
    // As on the input tab, the signal covers the user's own choices; refreshOutSettings calls
    // outDevAction itself.
    connect(outDevList, &QComboBox::activated, this, &qxsSettingsController::outDevAction);
    tabs->addTab(page, tr("Outputs"));
}

// Gives each table a model made of up to four functions in the order rows, data, setData, flags.
// The functions read the controller's lists at the moment they are called rather than a copy, so
// replacing a list needs no new model, just a reload(). The selection handlers are connected at
// the end, once the models are in place.
void qxsSettingsController::makeModels()
{
    const auto checkState = [](bool on) { return on ? Qt::Checked : Qt::Unchecked; };
    // Tables of a name column and check-box columns.
    const auto checkColumns = [](int, int c) {
        return c == 0 ? Qt::ItemIsEnabled | Qt::ItemIsSelectable
                      : Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
    };
    // Locations: every column shows the name; an edit renames and marks the row.
    locModel = new SettingsTableModel(
        {"Name"},
        {[this] { return locArray ? int(locArray->size()) : 0; },
         [this](int r, int, int role) -> QVariant {
             if (role != Qt::DisplayRole && role != Qt::EditRole)
                 return {};
             return str(locArray->at(r), "Name");
         },
         [this](int r, int, const QVariant& v, int role) {
             // A changed name is written into the list together with an "Update" mark. The mark is
             // what makes dbSaveAction write an existing location back to the database; rows
             // without it are left alone.
             if (role != Qt::EditRole || !locArray)
                 return false;
             (*locArray)[r]["Name"] = v.toString();
             (*locArray)[r]["Update"] = true;
             return true;
         },
         [](int, int) { return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable; }},
        this);
    dbLocation->setModel(locModel);
    // Touch-tone macros: twelve rows, the key and its macro.
    voipModel = new SettingsTableModel(
        {"key", "macro"},
        {[] { return 12; },
         [this](int r, int c, int role) -> QVariant {
             if (role != Qt::DisplayRole && role != Qt::EditRole)
                 return {};
             if (c == 0)
                 return kMacroKeys.at(r);
             // Shows empty macros before any settings have been loaded, since the twelve rows
             // exist even without a dictionary.
             return voipComDict ? voipComDict->value(kMacroKeys.at(r)).toString() : QString();
         },
         [this](int r, int c, const QVariant& v, int role) {
             if (role != Qt::EditRole || c == 0)
                 return false;
             // An edit before the first refresh creates the dictionary; voipSaveAction sends
             // macros when there is one.
             if (!voipComDict)
                 voipComDict = QVariantMap();
             (*voipComDict)[kMacroKeys.at(r)] = v.toString();
             return true;
         },
         [](int, int c) {
             // The key column cannot be selected or edited, so the keyboard and mouse act on the
             // macro beside it.
             return c == 0 ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
         }},
        this);
    voipCommands->setModel(voipModel);
    // Takes the address of the optional member, not its content, because inRefresh and outRefresh
    // assign a whole new list. With no setData and no flags function the result is a selectable,
    // read-only name column.
    auto nameList = [](std::optional<QList<QVariantMap>>* list) {
        return SettingsTableModel::Functions{
            [list] { return *list ? int((*list)->size()) : 0; },
            [list](int r, int, int role) -> QVariant {
                return role == Qt::DisplayRole ? QVariant(str((*list)->at(r), "Name")) : QVariant();
            },
            {},
            {}};
    };
    inGroupsModel = new SettingsTableModel({"Name"}, nameList(&inList), this);
    inGroups->setModel(inGroupsModel);
    outGroupsModel = new SettingsTableModel({"Name"}, nameList(&outList), this);
    outGroups->setModel(outGroupsModel);
    // Input mapping: Name, Left, Right, Dest.
    inMapModel = new SettingsTableModel(
        {"Name", "Left", "Right", "Dest"},
        {[this] { return inMap ? int(inMap->size()) : 0; },
         [this, checkState](int r, int c, int role) -> QVariant {
             const QVariantMap& row = inMap->at(r);
             // The ticks belong to the selected group while the rows belong to the chosen device,
             // so the group is looked up at each call. A change of selection therefore needs a
             // reload of this model even when the device stays the same.
             const int g = selectedGroup(inGroups, inList);
             const bool haveGroup = g >= 0;
             if (c == 0)
                 return role == Qt::DisplayRole ? QVariant(str(row, "Name")) : QVariant();
             if (c == 1 || c == 2) {
                 if (role != Qt::CheckStateRole)
                     return {};
                 const QString key = c == 1 ? "L-Chan" : "R-Chan";
                 // The row number is the device channel. A group with "L-Chan" of "2" has its Left
                 // tick in row 2 and nowhere else. The contains() test keeps a group without the
                 // key from showing a tick at all.
                 const bool on = haveGroup && inList->at(g).contains(key) && intValue(inList->at(g).value(key)) == r;
                 return checkState(on);
             }
             // "None" takes position 0, which pushes the destinations up by one: the first is item
             // 1. inDevAction and inSaveAction apply the same offset.
             QStringList items{QStringLiteral("None")};
             for (const QVariant& d : row.value("Dest").toList()) {
                 const QVariantMap m = d.toMap();
                 if (m.contains("Name"))
                     items << str(m, "Name");
                 else if (m.contains("ID"))
                     items << str(m, "ID");
             }
             // An absent "SelDest" reads as 0, so a row without a known destination shows "None".
             const int sel = row.value("SelDest").toInt();
             if (role == Qt::UserRole)
                 return items;
             if (role == Qt::EditRole)
                 return sel;
             // A position beyond the list falls back to the first item, "None".
             if (role == Qt::DisplayRole)
                 return items.value(sel, items.first());
             return {};
         },
         [this](int r, int c, const QVariant& v, int role) {
             if ((c == 1 || c == 2) && role == Qt::CheckStateRole) {
                 const int g = selectedGroup(inGroups, inList);
                 if (g < 0)
                     return false;
                 // Ticking a row stores its number, which moves the single tick from the row that
                 // had it. Unticking stores nothing, so the reload below puts the tick back: a
                 // channel is changed by ticking another, not by clearing it.
                 if (v.toInt() == Qt::Checked)
                     (*inList)[g][c == 1 ? "L-Chan" : "R-Chan"] = QString::number(r);
                 // The old row's tick has to go as well as the new one appear, so the whole table
                 // is refreshed and not just the clicked cell.
                 inMapModel->reload();
                 return true;
             }
             // The choice stays in the row until inSaveAction sends it with "setdm"; choosing
             // another device before that rebuilds the rows and drops it.
             if (c == 3 && role == Qt::EditRole) {
                 (*inMap)[r]["SelDest"] = v.toInt();
                 return true;
             }
             return false;
         },
         [](int, int c) {
             Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
             if (c == 1 || c == 2)
                 f |= Qt::ItemIsUserCheckable;
             if (c == 3)
                 f |= Qt::ItemIsEditable;
             return f;
         }},
        this);
    inMapping->setModel(inMapModel);
    // The view does not take ownership of a column delegate, so the delegate is made a child of
    // the view.
    inMapping->setItemDelegateForColumn(3, new DestDelegate(inMapping));
    // Output mapping: "Chan", then one column per mix-bus channel.
    QStringList outColumns{"Chan"};
    // Column 0 is the device channel's name, so column c stands for mix-bus channel c - 1 wherever
    // this table is read or written.
    for (int i = 0; i < kMixBusChannels; ++i)
        outColumns << QString::number(i);
    outMapModel = new SettingsTableModel(
        outColumns,
        {[this] { return outChanNames ? int(outChanNames->size()) : 0; },
         [this, checkState](int r, int c, int role) -> QVariant {
             if (c == 0)
                 return role == Qt::DisplayRole ? QVariant(outChanNames->at(r)) : QVariant();
             if (role != Qt::CheckStateRole)
                 return {};
             const int g = selectedGroup(outGroups, outList);
             // The group keeps its mapping under the device channel's number as text. An entry "3"
             // with the value "1" puts the tick of row 3 in column 2.
             const bool on = g >= 0 && outList->at(g).contains(QString::number(r)) &&
                             intValue(outList->at(g).value(QString::number(r))) == c - 1;
             return checkState(on);
         },
         [this](int r, int c, const QVariant& v, int role) {
             const int g = selectedGroup(outGroups, outList);
             // A device channel takes one mix-bus channel: ticking column 5 in row 2 stores "4"
             // under "2" and replaces whatever was there. Unticking stores "-1", which equals no
             // column's number, so the row then shows no tick.
             if (c == 0 || role != Qt::CheckStateRole || g < 0)
                 return false;
             (*outList)[g][QString::number(r)] = v.toInt() == Qt::Checked ? QString::number(c - 1) : QStringLiteral("-1");
             outMapModel->reload();
             return true;
         },
         checkColumns},
        this);
    outMapping->setModel(outMapModel);
    // One narrow check-box column per mix-bus channel.
    outMapping->horizontalHeader()->setStretchLastSection(false);
    outMapping->horizontalHeader()->setDefaultSectionSize(28);
    outMapping->setColumnWidth(0, 80);
    outMMModel = new SettingsTableModel(
        {"Name", "MixMinus"},
        {[this] { return outMM ? int(outMM->size()) : 0; },
         [this, checkState](int r, int c, int role) -> QVariant {
             if (c == 0)
                 return role == Qt::DisplayRole ? QVariant(str(outMM->at(r), "Name")) : QVariant();
             // A row without "MixMinus", as outMMrefresh makes it when there is no list for the
             // output, reads as unchecked.
             return role == Qt::CheckStateRole ? QVariant(checkState(outMM->at(r).value("MixMinus").toBool())) : QVariant();
         },
         [this](int r, int c, const QVariant& v, int role) {
             if (c == 0 || role != Qt::CheckStateRole)
                 return false;
             (*outMM)[r]["MixMinus"] = v.toInt() == Qt::Checked;
             outMMModel->reload();
             return true;
         },
         checkColumns},
        this);
    outMixMinus->setModel(outMMModel);
    // Connected only now because setModel gives the view a new selection model; a connection made
    // before it would stay with the old one. Resets of the model do not arrive here, which is why
    // inputsSaved and outputsSaved refresh the controls themselves.
    connect(inGroups->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        inDeleteButton->setEnabled(selectedRow(inGroups) >= 0);
        refreshInSettings();
    });
    connect(outGroups->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        outDeleteButton->setEnabled(selectedRow(outGroups) >= 0);
        refreshOutSettings();
    });
}

// Gives -1 both for no selection and for a view that has no model yet. The number is the view's
// row and says nothing about whether the list behind it still has that row.
int qxsSettingsController::selectedRow(QTableView* t) const
{
    if (!t->selectionModel())
        return -1;
    const QModelIndexList rows = t->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// Use this rather than selectedRow() before indexing a group list. It also answers -1 when the
// list is absent or has become shorter than the selected row, so a result of 0 or more is a valid
// index into the list given.
int qxsSettingsController::selectedGroup(QTableView* groups,
                                         const std::optional<QList<QVariantMap>>& list) const
{
    const int g = selectedRow(groups);
    return list && g >= 0 && g < list->size() ? g : -1;
}

// Commands ------------------------------------------------------------------------------------------------

void qxsSettingsController::send(const QString& command)
{
    // Without a session the command is dropped without a message. The null pointer means that no
    // reply is asked for; dbInitAction and refreshVOIPStatus, which need the reply, call
    // SendString directly.
    if (session)
        session->SendString(command, nullptr, qx::identityOf(this));
}

// The value goes through commandArg because it may be free text from a field. The key is put in as
// it stands, so it must be a plain word like the literals used below.
void qxsSettingsController::sendSet(const QString& key, const QString& value)
{
    send(QStringLiteral("set ") + key + u' ' + qx::commandArg(value));
}

// Differs from sendSet in having two spaces after "set". The automation, database and VoIP keys
// are sent in this form, the general ones in the other.
void qxsSettingsController::sendSet2(const QString& key, const QString& value)
{
    send(QStringLiteral("set  ") + key + u' ' + qx::commandArg(value));
}

void qxsSettingsController::showAlert(int icon, const QString& text, const QString& info,
                                      std::function<void()> afterwards)
{
    // One alert, reused and never stacked; window-modal, so the event loop runs on.
    if (!m_alert) {
        m_alert = new QMessageBox(qxsSettings);
        m_alert->setWindowModality(Qt::WindowModal);
        m_alert->setStandardButtons(QMessageBox::Ok);
        // The follow-up is taken out of the member before it runs, so it runs once, and a
        // follow-up that itself shows an alert can store a new one without its being overwritten.
        connect(m_alert, &QMessageBox::finished, this, [this] {
            if (auto next = std::exchange(m_afterAlert, nullptr))
                next();
        });
    }
    // Replaces a follow-up still waiting. If an alert is open when the next one comes, the same
    // box changes its text and, on closing, runs the newer follow-up, not the first.
    m_afterAlert = std::move(afterwards);
    m_alert->setIcon(QMessageBox::Icon(icon));
    m_alert->setText(text);
    m_alert->setInformativeText(info);
    if (!m_alert->isVisible())
        m_alert->open();
}

// Reload --------------------------------------------------------------------------------------------------

void qxsSettingsController::RefreshSettings()
{
    // Without an image or without settings the tabs are hidden and left unfilled, so no stale or
    // default values can be edited and saved as if they came from the server.
    const std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    if (!settings) {
        mainTabView->hide();
        return;
    }
    mainTabView->show();
    generalRefresh(*settings);
    automationRefresh(*settings);
    dbRefresh(*settings);
    voipRefresh(*settings);
    // Has to be set before inRefresh and outRefresh, which fill their device pop-ups from it.
    devList = image->getDevList();
    inRefresh();
    outRefresh();
}

void qxsSettingsController::generalRefresh(const QVariantMap& s)
{
    const float seg = s.contains("def_segout") ? floatValue(s.value("def_segout")) : 5.0f;
    defSegField->setText(qx::floatText(seg));
    {
        // The stepper rounds to one decimal and would write the rounded number back: a stored 2.25
        // stays 2.25 in the field only because the signal is blocked.
        const QSignalBlocker quiet(defSegStepper);
        defSegStepper->setValue(seg);
    }
    defRecDirectory->setText(str(s, "def_record_dir"));
    // Without a stored value 5 is used, that is 0x1 | 0x4: Monitor and Main checked, Alternate
    // not.
    showFlags(playerBuses(*this), quint32(s.contains("def_bus") ? intValue(s.value("def_bus")) : 5));
    autoShutdown->setChecked(s.contains("sys_autoexit") && intValue(s.value("sys_autoexit")) != 0);
    passThrough->setChecked(s.contains("sys_passthru") && intValue(s.value("sys_passthru")) != 0);
    const std::pair<QString, std::pair<QLineEdit*, QSpinBox*>> mmcs[] = {
        {"sys_cue_mmcID", {cueMMCID, cueMMCstepper}},
        {"sys_muteA_mmcID", {muteAMMCID, muteAMMCstepper}},
        {"sys_muteB_mmcID", {muteBMMCID, muteBMMCstepper}},
        {"sys_muteC_mmcID", {muteCMMCID, muteCMMCstepper}}};
    for (const auto& [key, controls] : mmcs)
        showWithStepper(controls.first, controls.second, str(s, key));
}

void qxsSettingsController::automationRefresh(const QVariantMap& s)
{
    // Read as a decimal number and cut, not rounded, so "8.7" shows 8; 8 is also used when the key
    // is absent.
    const int thresh = s.contains("auto_thresh") ? int(std::trunc(floatValue(s.value("auto_thresh")))) : 8;
    showWithStepper(autothreshField, autothreshStepper, QString::number(thresh));
    // Stored seconds become whole minutes, cut downwards: 1230 seconds show as 20 minutes, and a
    // save then sends 1200. The default of 20 is already in minutes.
    const int minutes = s.contains("auto_live_timeout") ? int(std::trunc(floatValue(s.value("auto_live_timeout")) / 60.0))
                                                        : 20;
    showWithStepper(liveTimeoutField, liveTimeoutStepper, QString::number(minutes));
    // The default of 7 has bits 0x1, 0x2 and 0x4 set. Filling and inserting are checked,
    // reordering is not, and "Keep the queue running" is unchecked because its bit is inverted.
    showFlags(liveFlags(*this),
              quint32(s.contains("auto_live_flags") ? intValue(s.value("auto_live_flags")) : 7));
    const bool on = s.contains("auto_startup") && intValue(s.value("auto_startup")) != 0;
    startupMode[on ? 0 : 1]->setChecked(true);
}

// Sends the tab's settings one command at a time and "saveset" last, after the values it is to
// cover; the other savers of settings keep the same order. Field texts go out as typed, without a
// range check here.
void qxsSettingsController::generalSaveAction()
{
    sendSet("def_segout", defSegField->text());
    sendSet("def_record_dir", defRecDirectory->text());
    sendSet("def_bus", QString::number(flagsOf(playerBuses(*this))));
    sendSet("sys_autoexit", autoShutdown->isChecked() ? "1" : "0");
    sendSet("sys_passthru", passThrough->isChecked() ? "1" : "0");
    sendSet("sys_cue_mmcID", cueMMCID->text());
    sendSet("sys_muteA_mmcID", muteAMMCID->text());
    sendSet("sys_muteB_mmcID", muteBMMCID->text());
    sendSet("sys_muteC_mmcID", muteCMMCID->text());
    send("saveset");
}

void qxsSettingsController::automationSaveAction()
{
    sendSet2("auto_thresh", autothreshField->text());
    sendSet2("auto_live_flags", QString::number(flagsOf(liveFlags(*this))));
    // Taken from the stepper, not the field, so the number lies within 0 to 1440 minutes whatever
    // was typed; the largest value sent is 86400 seconds.
    sendSet2("auto_live_timeout", QString::number(qint64(liveTimeoutStepper->value()) * 60));
    sendSet2("auto_startup", startupMode[0]->isChecked() ? "1" : "0");
    send("saveset");
}

// Database ------------------------------------------------------------------------------------------------

void qxsSettingsController::applyDbLayout(const QString& title, const QVariantMap& s)
{
    // The directory layout for SQLite: the server's kind "sqlite", and the library layer's driver name
    // "sqlite3", are the same database.
    if (title == u"sqlite" || title == u"sqlite3") {
        serverLabel->setText(tr("DB Directory:"));
        dbUser->setEnabled(false);
        dbPassword->setEnabled(false);
        dbPort->setEnabled(false);
        dbTimeout->setEnabled(true);
        dbTimeout->setText(str(s, "db_timeout"));
        // The server field now shows the directory, so it must be set after dbRefresh has put
        // "db_server" there. dbSaveAction makes the same distinction and sends the field as
        // "db_dir" for these types.
        dbServer->setText(str(s, "db_dir"));
    } else {
        serverLabel->setText(tr("Server Address:"));
        dbUser->setEnabled(true);
        dbPassword->setEnabled(true);
        dbPort->setEnabled(true);
        dbTimeout->setEnabled(false);
    }
}

void qxsSettingsController::dbRefresh(const QVariantMap& s)
{
    dbType->clear();
    for (const QVariantMap& kind : image ? image->getDBList() : QList<QVariantMap>())
        dbType->addItem(str(kind, "Name"));
    // findText gives -1 for a type the list does not have, and then nothing is chosen and the
    // layout below is left as it was. Without a stored type the first entry stays current, as the
    // combo box chose it while being filled.
    if (s.contains("db_type"))
        dbType->setCurrentIndex(dbType->findText(str(s, "db_type")));
    dbServer->setText(str(s, "db_server"));
    dbName->setText(str(s, "db_name"));
    dbUser->setText(str(s, "db_user"));
    dbPassword->setText(str(s, "db_pw"));
    dbPort->setText(str(s, "db_port"));
    dbPrefix->setText(str(s, "db_prefix"));
    // Runs after the plain fields are filled, because for SQLite it replaces the server address in
    // the shared field with the directory.
    if (dbType->currentIndex() >= 0)
        applyDbLayout(dbType->currentText(), s);
    dbMarkMissing->setChecked(s.contains("db_mark_missing") && intValue(s.value("db_mark_missing")) != 0);
    dbLocRefresh(s);
}

void qxsSettingsController::dbLocRefresh(const std::optional<QVariantMap>& s)
{
    // Dropped first, so that a failed or empty query leaves no list instead of the rows of an
    // earlier database.
    locArray.reset();
    int select = -1;
    if (s) {
        QxLibrary lib(*s, session ? session->tunnelController() : nullptr);
        const auto rows = lib.getQueryResults(QStringLiteral("SELECT Name, ID FROM [prefix]locations ORDER BY Name"));
        if (rows && !rows->isEmpty()) {
            locArray = *rows;
            if (s->contains("db_loc")) {
                // Compared as numbers, so differences in how the ID is written do not matter. The
                // search is for the ID, not the row, because the rows are sorted by name and shift
                // when a location is added or renamed.
                const qint32 loc = intValue(s->value("db_loc"));
                for (int i = 0; i < rows->size(); ++i)
                    if (intValue(rows->at(i).value("ID")) == loc) {
                        select = i;
                        break;
                    }
            }
        }
    }
    // Comes before the selection is set, since the reset would clear it again.
    locModel->reload();
    if (select >= 0)
        dbLocation->selectRow(select);
    else
        dbLocation->clearSelection();
}

void qxsSettingsController::dbSaveAction()
{
    QVariantMap dict;
    // Sends a setting and also keeps it in the map, because the location statements below open the
    // database with these values.
    auto put = [&](const QString& key, const QString& value) {
        sendSet2(key, value);
        dict[key] = value;
    };
    put("db_name", dbName->text());
    // Lower case, so that the comparison below and the value sent do not depend on how the pop-up
    // spells the name. With nothing chosen the type is empty and the server branch is taken.
    const QString type = dbType->currentIndex() >= 0 ? dbType->currentText().toLower() : QString();
    put("db_type", type);
    if (type == u"sqlite" || type == u"sqlite3") {
        put("db_dir", dbServer->text());
        put("db_timeout", dbTimeout->text());
    } else {
        put("db_server", dbServer->text());
        put("db_user", dbUser->text());
        put("db_pw", dbPassword->text());
        put("db_port", dbPort->text());
        // An empty prefix field counts as "qx_", the same text that is used below when the current
        // settings have no prefix.
        put("db_prefix", dbPrefix->text().isEmpty() ? QStringLiteral("qx_") : dbPrefix->text());
    }
    put("db_mark_missing", dbMarkMissing->isChecked() ? "1" : "0");
    // The location statements work on the tables the server uses now, through the values just entered.
    const std::optional<QVariantMap> current = image ? image->getServerSettings() : std::nullopt;
    // Replaces the prefix that put() stored, in the map alone: no command is sent for it, so the
    // server still gets the prefix from the field.
    dict["db_prefix"] = current && current->contains("db_prefix") ? str(*current, "db_prefix") : QStringLiteral("qx_");
    // Fills the key while the statements run; the real location is known only after new rows have
    // their IDs, and put() replaces this value then.
    dict["db_loc"] = QStringLiteral("0");
    sshTunnelController* tunnel = session ? session->tunnelController() : nullptr;
    if (locArray) {
        // Taken by reference, because a new row's ID is written back into the list and is needed
        // below to find the ID of the selected row.
        for (QVariantMap& row : *locArray) {
            const QString name = str(row, "Name");
            // A missing "ID" marks a location made by dbLocNewAction. It is tested before
            // "Update", which such a row also has, so a new location is inserted and not updated.
            if (!row.contains("ID")) {
                QxLibrary lib(dict, tunnel);
                // Asked again for each new row, so that rows inserted in one save get different
                // numbers: with a highest ID of 7 the first gets 8, and once that is stored the
                // second gets 9.
                const auto max = lib.getQueryResults(QStringLiteral("SELECT MAX(ID) AS maxID FROM [prefix]locations"));
                quint32 id = 0;
                if (max && !max->isEmpty() && max->first().contains("maxID"))
                    id = quint32(intValue(max->first().value("maxID")) + 1);
                // The name is a value of the statement, never statement text.
                lib.getQueryResults(QxSql(QStringLiteral("INSERT INTO [prefix]locations (Name, ID) VALUES ("))
                                        .value(name)
                                        .sql(QStringLiteral(", "))
                                        .unsignedNumber(id)
                                        .sql(QStringLiteral(")")));
                row["ID"] = QString::number(id);
            } else if (row.value("Update").toBool()) {
                // Reached for an existing row with an edited name. The row keeps its ID, so the
                // stored "db_loc" still points at it after the renaming.
                QxLibrary lib(dict, tunnel);
                lib.getQueryResults(QxSql(QStringLiteral("UPDATE [prefix]locations SET Name = "))
                                        .value(name)
                                        .sql(QStringLiteral(" WHERE ID = "))
                                        .number(intValue(row.value("ID"))));
            }
        }
    }
    const int sel = selectedRow(dbLocation);
    // Used when no location is selected or the selected row has no ID.
    QString loc = QStringLiteral("1");
    if (locArray && sel >= 0 && sel < locArray->size() && locArray->at(sel).contains("ID"))
        loc = str(locArray->at(sel), "ID");
    put("db_loc", loc);
    send("saveset");
    // Reads the locations back from the database, which clears the "Update" marks, shows the
    // stored order, and selects the location just saved through the "db_loc" in the map.
    dbLocRefresh(dict);
}

void qxsSettingsController::dbInitAction()
{
    // The entered values are sent before "dbinit", so the initialisation finds them set.
    dbSaveAction();
    QString reply;
    // Waits for the reply text, unlike send(). When there is no session, the command fails or the
    // reply is empty, nothing is shown and the second save does not take place.
    if (!session || !session->SendString(QStringLiteral("dbinit"), &reply, qx::identityOf(this)) || reply.isEmpty())
        return;
    // Saves once more when the user closes the alert. By then the initialisation has answered, so
    // the location statements and the reading back of the list run against the database it worked
    // on.
    showAlert(QMessageBox::Information, tr("Database initialization result:"), reply, [this] { dbSaveAction(); });
}

void qxsSettingsController::dbLocNewAction()
{
    if (!locArray)
        locArray = QList<QVariantMap>();
    // Has no "ID", which is what tells dbSaveAction to insert it. The row exists only in this list
    // until then.
    locArray->append({{"Name", QStringLiteral("New Location")}, {"Update", true}});
    locModel->reload();
    const int row = int(locArray->size()) - 1;
    dbLocation->selectRow(row);
    // Opens the name for typing at once. The row was selected after the reload, as the reload
    // clears the selection, and it stays the location that a save will store as "db_loc".
    dbLocation->edit(locModel->index(row, 0));
}

void qxsSettingsController::dbLocRenameAction()
{
    const int row = selectedRow(dbLocation);
    if (row >= 0)
        dbLocation->edit(locModel->index(row, 0));
}

// VoIP ----------------------------------------------------------------------------------------------------

void qxsSettingsController::setFeedLevel(float p)
{
    // Takes a slider position, not a gain; voipRefresh converts with levelOfGain first.
    showLevel(voipFeedLevel, m_feedLevel, p);
}

void qxsSettingsController::setBusLevel(float p)
{
    showLevel(voipBusLevel, m_busLevel, p);
}

void qxsSettingsController::voipRefresh(const QVariantMap& s)
{
    // Pairs each key with its field in one place. An absent key empties its field, so values from
    // an earlier refresh do not remain; voipSaveAction must name the same keys.
    const std::pair<const char*, QLineEdit*> texts[] = {
        {"iax_max_lines", voipEnable},   {"iax_auto_xfr", voipXfer},       {"iax_reg_host", voipServer},
        {"iax_auth_pw", voipPW},         {"iax_auth_user", voipUser},      {"iax_reg_pw", voipRegPW},
        {"iax_reg_user", voipRegUser},   {"iax_reg_refresh", voipRegister}, {"iax_reg_retry", voipRetry},
        {"iax_control_number", voipContExt}};
    for (const auto& [key, f] : texts)
        f->setText(str(s, key));
    showFlags(callBuses(*this), quint32(intValue(s.value("iax_def_bus"))));
    // The stored number is a gain and the slider works on its cube root: "0.125" puts the slider
    // at 500 and "1" at 1000.
    setFeedLevel(levelOfGain(floatValue(s.value("iax_def_feed_vol"))));
    setBusLevel(levelOfGain(floatValue(s.value("iax_def_vol"))));
    voipFeed->setCurrentIndex(intValue(s.value("iax_def_feed")));
    if (!voipComDict)
        voipComDict = QVariantMap();
    // Writes an entry for each of the twelve keys, empty when the server has no macro for it, so
    // that macros from an earlier refresh are overwritten too.
    for (const QString& key : kMacroKeys)
        (*voipComDict)[key] = str(s, "iax_dtmf_macro_" + key);
    voipModel->reload();
    refreshVOIPStatus();
}

void qxsSettingsController::voipSaveAction()
{
    sendSet2("iax_max_lines", voipEnable->text());
    sendSet2("iax_auto_xfr", voipXfer->text());
    sendSet2("iax_reg_host", voipServer->text());
    sendSet2("iax_auth_pw", voipPW->text());
    sendSet2("iax_auth_user", voipUser->text());
    sendSet2("iax_reg_pw", voipRegPW->text());
    sendSet2("iax_reg_user", voipRegUser->text());
    sendSet2("iax_reg_refresh", voipRegister->text());
    sendSet2("iax_reg_retry", voipRetry->text());
    sendSet2("iax_control_number", voipContExt->text());
    sendSet2("iax_def_bus", QString::number(flagsOf(callBuses(*this))));
    // With nothing chosen the index is -1, which is sent as 0, the position of Monitor.
    sendSet2("iax_def_feed", QString::number(uint(std::max(0, voipFeed->currentIndex()))));
    // The kept positions are used, not the slider values, which are rounded to a thousandth.
    // Cubing them undoes levelOfGain: a slider at its end, 1.5, is sent as 3.375.
    const float feed = m_feedLevel, level = m_busLevel;
    sendSet2("iax_def_feed_vol", qx::floatText(feed * feed * feed));
    sendSet2("iax_def_vol", qx::floatText(level * level * level));
    if (voipComDict)
        for (const char* key : {"#", "*", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0"})
            sendSet2(QStringLiteral("iax_dtmf_macro_") + QLatin1String(key),
                     voipComDict->value(QLatin1String(key)).toString());
    // Sent after the settings and before "saveset". The status is asked for again at the end, so
    // the label reflects the server's answer after the change.
    send("iaxinit");
    send("saveset");
    refreshVOIPStatus();
}

namespace {
// The "iaxPhone" status of a status reply; none when it holds no such line.
std::optional<QString> iaxPhoneOf(const QString& reply)
{
    // Each line must split at "=" into exactly two parts, so a line with a second "=" is passed
    // over. If the key comes more than once, the last line counts. The value is returned as it
    // stands, without trimming.
    std::optional<QString> status;
    for (const QString& line : reply.split(u'\n')) {
        const QStringList parts = line.split(u'=');
        if (parts.size() == 2 && parts[0] == u"iaxPhone")
            status = parts[1];
    }
    return status;
}
} // namespace

// The text is worked out here and the label is changed in a call passed to the main thread, since
// a notification need not arrive there. An empty reply, a missing line and an empty status all
// show as "Disabled".
void qxsSettingsController::checkStatReply(const qx::Notification& n)
{
    const QString reply = n.userInfo.value(QStringLiteral("Value")).toString();
    const QString status = reply.isEmpty() ? QString() : iaxPhoneOf(reply).value_or(QString());
    const QString shown = status.isEmpty() ? QStringLiteral("Disabled") : status;
    // The label and the text are captured by value, so the deferred call does not depend on this
    // function's locals; the label is tested again when the call runs.
    qx::performOnMainThread(this, [label = voipStatus, shown] {
        if (label)
            label->setText(shown);
    });
}

void qxsSettingsController::refreshVOIPStatus()
{
    // Stays in force if any condition below fails. They are tested in order, so "stat" is not sent
    // without a connected session.
    QString shown = QStringLiteral("Disabled");
    QString reply;
    if (session && session->isConnected() &&
        session->SendString(QStringLiteral("stat"), &reply, qx::identityOf(this)) && !reply.isEmpty()) {
        if (const auto status = iaxPhoneOf(reply))
            shown = *status;
    }
    voipStatus->setText(shown);
}

// Input groups ------------------------------------------------------------------------------------------

void qxsSettingsController::inRefresh()
{
    // Replaces the list with what the image holds, so a group added with New but not yet saved
    // disappears. Without an image the list is empty rather than absent.
    inList = image ? image->getInputs() : QList<QVariantMap>();
    listDevices(inDevList, devList, QStringLiteral("InCount"));
    inGroupsModel->reload();
    // Filling the pop-up left no device chosen, so this call empties the mapping; it is built
    // again when a group or a device is chosen.
    inDevAction();
}

void qxsSettingsController::refreshInSettings()
{
    // A name typed for one group must not be used to rename the next one selected.
    inRename->clear();
    const int g = selectedGroup(inGroups, inList);
    if (g >= 0 && devList) {
        const QVariantMap& group = inList->at(g);
        // Selecting by UID keeps a group tied to its device when the device list changes order. If
        // the device is not in the list, none is chosen and the mapping stays empty.
        inDevList->setCurrentIndex(group.contains("UID") ? deviceIndex(*devList, str(group, "UID")) : -1);
        inDevAction();
        // A hexadecimal text: "b" is 0x1 + 0x2 + 0x8, so Volume, Position and Skip back are
        // checked. Text that is empty or not a number reads as 0.
        showFlags(inputControls(*this), str(group, "controls").toUInt(nullptr, 16));
        // Also hexadecimal. "05000001" checks Monitor (0x1), Mute A (0x1000000) and Mute C
        // (0x4000000).
        showFlags(inputBuses(*this),
                  quint32(std::strtoul(str(group, "Bus").toLatin1().constData(), nullptr, 16)));
        showWithStepper(inMMCID, inMMCstepper, str(group, "mmc-id"));
    } else {
        inDevList->setCurrentIndex(-1);
        inDevAction();
        showFlags(inputControls(*this), 0);
        showFlags(inputBuses(*this), 0);
        showWithStepper(inMMCID, inMMCstepper, QStringLiteral("0"));
    }
    inMapModel->reload();
}

void qxsSettingsController::inDevAction()
{
    // The rows are built anew for the chosen device, so destination choices not yet saved are
    // lost. With no valid device the mapping stays absent, and inSaveAction then sends no "setdm".
    inMap.reset();
    const int d = inDevList->currentIndex();
    if (d >= 0 && devList && d < devList->size()) {
        QList<QVariantMap> rows;
        const QVariantMap& device = devList->at(d);
        const qint32 count = intValue(device.value("InCount"));
        // A device without input channels still gets a mapping, but an empty one.
        if (device.contains("UID") && count != 0 && image) {
            const QString uid = str(device, "UID");
            const QStringList names = image->getInNames(uid);
            const QList<QVariantMap> current = image->getDevDM(uid);
            for (qint32 i = 0; i < count; ++i) {
                QVariantMap row;
                // Falls back to the channel's number when the device has fewer names than
                // channels, so row i still stands for channel i.
                row["Name"] = i < names.size() ? names.at(i) : QString::number(i);
                const QList<QVariantMap> dest = image->getDMDest(uid, i);
                QVariantList destList;
                for (const QVariantMap& e : dest)
                    destList.append(e);
                row["Dest"] = destList;
                // Optional, because 0 is also a value an ID can have here: it keeps "no entry for
                // this channel" apart from "ID 0". If several entries name the channel, the last
                // one counts.
                std::optional<qint32> currentID;
                for (const QVariantMap& c : current)
                    if (intValue(c.value("Chan")) == i)
                        currentID = intValue(c.value("ID"));
                if (currentID)
                    for (int k = 0; k < dest.size(); ++k)
                        if (intValue(dest.at(k).value("ID")) == *currentID) {
                            // Counted from 1, since 0 means "None". With destination IDs 10 and 12
                            // and a current ID of 12, k is 1 and item 2 is chosen. If nothing
                            // matches, the key stays absent and the cell shows "None".
                            row["SelDest"] = k + 1;
                            break;
                        }
                rows.append(row);
            }
        }
        inMap = rows;
    }
    inMapModel->reload();
}

void qxsSettingsController::inSaveAction()
{
    const int g = selectedGroup(inGroups, inList);
    if (g < 0)
        return;
    const QString newName = inRename->text();
    const int d = inDevList->currentIndex();
    const QString device = devList && d >= 0 && d < devList->size() ? str(devList->at(d), "UID") : QString();
    const QVariantMap& group = inList->at(g);
    if (!group.contains("Name"))
        return;
    const QString name = str(group, "Name");
    // Channels come from the group in the list, which the ticks in the mapping table have already
    // changed; one that was never set is sent as channel 0.
    const QString left = group.contains("L-Chan") ? str(group, "L-Chan") : QStringLiteral("0");
    const QString right = group.contains("R-Chan") ? str(group, "R-Chan") : QStringLiteral("0");
    const QString mmc = inMMCID->text().isEmpty() ? QStringLiteral("0") : inMMCID->text();
    using qx::commandArg;
    // The order of the arguments is name, buses with mutes, left channel, right channel, MMC id,
    // controls, device UID. Both flag numbers come from the boxes as they stand now, not from the
    // list entry.
    send(QStringLiteral("setin ") + commandArg(newName.isEmpty() ? name : newName) + u' ' +
         qx::uid8(flagsOf(inputBuses(*this))) + u' ' + commandArg(left) + u' ' + commandArg(right) + u' ' +
         commandArg(mmc) + u' ' + qx::uid8(flagsOf(inputControls(*this))) + u' ' + commandArg(device));
    // Renaming is done as storing the group under its new name and then deleting the old one, in
    // that order, so the settings are not without the group in between.
    if (!newName.isEmpty())
        send(QStringLiteral("delin ") + commandArg(name));
    if (inMap)
        for (int i = 0; i < inMap->size(); ++i) {
            const QVariantMap& row = inMap->at(i);
            if (!row.contains("Dest"))
                continue;
            const QVariantList dest = row.value("Dest").toList();
            // Position 0 keeps the ID "0", and position 2 takes the ID of dest[1]. The range test
            // also covers a position that no longer fits the row's destinations.
            const int sel = row.value("SelDest").toInt();
            QString id = QStringLiteral("0");
            if (sel >= 1 && sel <= dest.size() && dest.at(sel - 1).toMap().contains("ID"))
                id = dest.at(sel - 1).toMap().value("ID").toString();
            send(QStringLiteral("setdm ") + QString::number(i) + u' ' + commandArg(id) + u' ' + commandArg(device));
        }
    inputsSaved(newName.isEmpty() ? name : newName);
}

// The common end of saving and deleting an input group. Reading the list again clears the
// selection, so refreshInSettings blanks the controls; selecting the named group at the very end
// fills them from the new list through the selection handler. With an empty name they stay blank.
void qxsSettingsController::inputsSaved(const QString& selected)
{
    send("savein");
    inRefresh();
    refreshInSettings();
    // The mix-minus table has one row per named input group, so it has to follow the new input
    // list.
    outMMrefresh();
    inGroupsModel->reload();
    selectGroup(inGroups, inDeleteButton, inList, selected);
}

// Adds the group to the list in the dialog and sends nothing; saving another group before this one
// reads the list again and drops it.
void qxsSettingsController::inGrpNewAction()
{
    appendGroup(inList, inGroupsModel, QStringLiteral("New-Input"));
}

void qxsSettingsController::inGrpDeleteAction()
{
    const int g = selectedGroup(inGroups, inList);
    if (g < 0 || !inList->at(g).contains("Name"))
        return;
    // Sent for an unsaved group as well. The list read afterwards decides what is shown, so an
    // entry that existed only in the dialog goes away too.
    send(QStringLiteral("delin ") + qx::commandArg(str(inList->at(g), "Name")));
    inputsSaved(QString());
}

// Output groups -----------------------------------------------------------------------------------------

void qxsSettingsController::outRefresh()
{
    // Works like inRefresh: unsaved groups are dropped, and without an image the list is empty.
    outList = image ? image->getOutputs() : QList<QVariantMap>();
    listDevices(outDevList, devList, QStringLiteral("OutCount"));
    outGroupsModel->reload();
    outDevAction();
}

void qxsSettingsController::refreshOutSettings()
{
    outRename->clear();
    const int g = selectedGroup(outGroups, outList);
    if (g >= 0 && devList) {
        const QVariantMap& group = outList->at(g);
        // Hexadecimal text; an absent or unreadable "OID" gives 0, which keeps the Effects button
        // disabled below.
        const quint32 oid = str(group, "OID").toUInt(nullptr, 16);
        outDevList->setCurrentIndex(deviceIndex(*devList, str(group, "UID")));
        outDevAction();
        outMasterCheck->setChecked(str(group, "Type") == u"master");
        // One byte per mute, Cue in the lowest. "40ff8000" sets Cue to 0, A to 0x80 = 128, B to
        // 255 and C to 0x40 = 64. Without the key all four stand at 255, like the blank state
        // below.
        const quint32 mute = group.contains("Mute") ? str(group, "Mute").toUInt(nullptr, 16) : 0xffffffffu;
        outCueMute->setValue(int(mute & 0xff));
        outAMute->setValue(int((mute >> 8) & 0xff));
        outBMute->setValue(int((mute >> 16) & 0xff));
        outCMute->setValue(int((mute >> 24) & 0xff));
        outMMrefresh();
        fxButton->setEnabled(oid != 0);
    } else {
        outDevList->setCurrentIndex(-1);
        outDevAction();
        outMasterCheck->setChecked(false);
        for (QSlider* s : {outCueMute, outAMute, outBMute, outCMute})
            s->setValue(255);
        outMMrefresh();
        fxButton->setEnabled(false);
    }
    // The ticks depend on the selected group, so the mapping has to be read again even if the
    // device did not change.
    outMapModel->reload();
}

void qxsSettingsController::outDevAction()
{
    // The names give the mapping table its rows, so without a device it is empty. The ticks
    // themselves are kept in the group under channel numbers and survive a change of device.
    outChanNames.reset();
    const int d = outDevList->currentIndex();
    if (d >= 0 && devList && d < devList->size() && devList->at(d).contains("UID") && image)
        outChanNames = image->getOutNames(str(devList->at(d), "UID"));
    outMapModel->reload();
}

void qxsSettingsController::outMMrefresh()
{
    if (!outList)
        return;
    const int g = selectedGroup(outGroups, outList);
    // Stays absent when no output is selected, which differs from an output with an empty list: in
    // the first case the rows get no "MixMinus" value at all.
    std::optional<QStringList> mm;
    if (g >= 0 && outList->at(g).contains("Name") && image)
        mm = image->getOutmm(str(outList->at(g), "Name"));
    outMM.reset();
    // Rows are matched to the output's list by input name. They are rebuilt from the image's data,
    // so ticks that were not saved are lost here.
    if (inList) {
        QList<QVariantMap> rows;
        for (const QVariantMap& in : *inList) {
            if (!in.contains("Name"))
                continue;
            QVariantMap row{{"Name", str(in, "Name")}};
            if (mm)
                row["MixMinus"] = mm->contains(str(in, "Name"));
            rows.append(row);
        }
        outMM = rows;
    }
    outMMModel->reload();
}

void qxsSettingsController::outSaveAction()
{
    const int g = selectedGroup(outGroups, outList);
    if (g < 0)
        return;
    const QString newName = outRename->text();
    const int d = outDevList->currentIndex();
    QString device;
    qint32 count = 0;
    if (devList && d >= 0 && d < devList->size()) {
        device = str(devList->at(d), "UID");
        // A negative count is taken as none; it sets both the number sent and how many mapping
        // entries follow it.
        count = std::max(0, intValue(devList->at(d).value("OutCount")));
    }
    const QVariantMap& group = outList->at(g);
    if (!group.contains("Name"))
        return;
    QString name = str(group, "Name");
    QString map;
    // Makes one entry per output channel of the device, with "-1" for a channel that has no
    // mapping. For four channels with "0" mapped to 2 and "1" to 3 the text is "2 3 -1 -1 ", its
    // last space separating it from the device UID.
    for (qint32 k = 0; k < count; ++k) {
        const QString key = QString::number(k);
        map += (group.contains(key) ? qx::commandArg(str(group, key)) : QStringLiteral("-1")) + u' ';
    }
    // The reverse of the split in refreshOutSettings: 0, 128, 255 and 64 give 0x40ff8000. The
    // conversion to unsigned comes before the shift, because 255 shifted by 24 does not fit a
    // signed 32-bit int.
    const quint32 mute = quint32(outCueMute->value()) | (quint32(outAMute->value()) << 8) |
                         (quint32(outBMute->value()) << 16) | (quint32(outCMute->value()) << 24);
    // The order is name, "master" or "slave", mute levels, channel count, that many mapping
    // entries, device UID. The count has to agree with the entries, as both come from the same
    // loop bound.
    send(QStringLiteral("setout ") + qx::commandArg(newName.isEmpty() ? name : newName) +
         (outMasterCheck->isChecked() ? QStringLiteral(" master ") : QStringLiteral(" slave ")) + qx::uid8(mute) +
         u' ' + QString::number(count) + u' ' + map + qx::commandArg(device));
    if (!newName.isEmpty()) {
        send(QStringLiteral("delout ") + qx::commandArg(name));
        // From here on the new name counts: "setmm" and the final selection must address the group
        // as it is now stored.
        name = newName;
    }
    QStringList minus;
    if (outMM)
        for (const QVariantMap& row : *outMM)
            if (row.value("MixMinus").toBool())
                minus << qx::commandArg(str(row, "Name"));
    // Names the output, then how many inputs follow, then the inputs. With no box checked the
    // count is 0 and the command is still sent, which is how a mix-minus list is emptied.
    QString mm = QStringLiteral("setmm ") + qx::commandArg(name) + u' ' + QString::number(minus.size());
    for (const QString& m : minus)
        mm += u' ' + m;
    send(mm);
    outputsSaved(name);
}

// The counterpart of inputsSaved, with the same order and the selection last. It needs no separate
// call for the mix-minus table, because refreshOutSettings refreshes it.
void qxsSettingsController::outputsSaved(const QString& selected)
{
    send("saveout");
    outRefresh();
    refreshOutSettings();
    outGroupsModel->reload();
    selectGroup(outGroups, outDeleteButton, outList, selected);
}

void qxsSettingsController::outGrpNewAction()
{
    // Exists in the dialog alone until it is saved, like a new input group. Having no "Type", it
    // does not count as master.
    appendGroup(outList, outGroupsModel, QStringLiteral("New-Output"));
}

void qxsSettingsController::outGrpDeleteAction()
{
    const int g = selectedGroup(outGroups, outList);
    if (g < 0)
        return;
    const QVariantMap& group = outList->at(g);
    // Judged by the type in the list and not by the check box, so unticking Master without saving
    // does not make the group deletable.
    if (str(group, "Type") == u"master") {
        showAlert(QMessageBox::Critical, tr("Can't delete the master output."),
                  tr("You must set and save another output as master before deleting this output."));
        return;
    }
    if (!group.contains("Name"))
        return;
    send(QStringLiteral("delout ") + qx::commandArg(str(group, "Name")));
    outputsSaved(QString());
}

void qxsSettingsController::selectGroup(QTableView* groups, QPushButton* deleteButton,
                                        const std::optional<QList<QVariantMap>>& list, const QString& name)
{
    // A reloaded list has lost its selection without saying so: select the group by name (none for an
    // empty name or one the server no longer lists), and let Delete follow.
    int row = -1;
    // The loop stops at the first match, so with two groups of one name the upper one is selected.
    if (list && !name.isEmpty())
        for (int i = 0; i < list->size() && row < 0; ++i)
            if (list->at(i).contains("Name") && str(list->at(i), "Name") == name)
                row = i;
    if (row >= 0)
        groups->selectRow(row);
    else
        groups->clearSelection();
    // Set directly, because clearing a selection that is already empty sends no selectionChanged
    // and the button would keep its old state.
    deleteButton->setEnabled(selectedRow(groups) >= 0);
}

void qxsSettingsController::outFxAction()
{
    const int g = selectedGroup(outGroups, outList);
    if (g < 0)
        return;
    const QVariantMap& group = outList->at(g);
    // A group that has not been saved has no "OID", and there is nothing to address its effects
    // by.
    if (!group.contains("OID") || !group.contains("Name"))
        return;
    // Opens nothing itself: it posts the request with this controller as the sender and leaves the
    // rest to whoever observes "loadEffects". The "OID" text is turned from hexadecimal into a
    // number and passed as "UID", and the name carries an "[Output]" prefix.
    qx::NotificationCenter::defaultCenter().post(
        QStringLiteral("loadEffects"), qx::objectVariant(this),
        {{"Name", QStringLiteral("[Output] ") + str(group, "Name")},
         {"BusList", QStringList{"Monitor", "Cue", "Main", "Alternate"}},
         {"UID", str(group, "OID").toUInt(nullptr, 16)}});
}
