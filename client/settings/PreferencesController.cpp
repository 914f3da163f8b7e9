/*
 * Runs the preferences window: adds controls to the loaded form, fills them from the stored
 * preferences and writes changes back. loadInterface has to run first, because awakeFromNib and
 * RefreshPrefSettings return at once without the form. Connection fields are stored by Apply or by
 * the launch tick box, and MIDI choices by their own Apply button; colours, shown properties,
 * counts and switches are stored as they change. Applying MIDI stores the choices and then reloads
 * the whole window, which also restarts the control surface. Colour tags and shown properties are
 * matched by position across several arrays, so their orders must stay in step.
 */
#include "client/settings/PreferencesController.h"

#include "client/console/QxConsoleController.h"
#include "client/core/ServerImage.h"
#include "client/mixer/ControlSurface.h"
#include "client/queue/ListController.h"
#include "client/settings/qxsSettingsController.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "ui_PreferencesWindow.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <array>
#include <optional>

namespace {

// A port field's number: `empty` when the field is empty, none when its text is not a whole number from
// `lowest` to 65535 (a larger one would be cut to 16 bits and reach some other port).
std::optional<uint> portOf(const QLineEdit* field, uint lowest, uint empty)
{
    // Trimmed first, so a field holding only spaces counts as empty and " 9550 " reads as 9550.
    const QString text = field->text().trimmed();
    if (text.isEmpty())
        return empty;
    bool ok = false;
    const uint v = text.toUInt(&ok, 10);
    // toUInt fails on letters, a minus sign or a fraction; the two range tests catch the rest.
    // With `lowest` 1, "0" gives none, and "70000" parses but is above 65535, so it gives none
    // too.
    if (!ok || v < lowest || v > 65535)
        return std::nullopt;
    return v;
}

// A stored port as its field shows it: the number when it is not 0, else an empty field (so that a port
// left empty reads back empty, and favourites saved with it still match).
QString numberText(const QString& key)
{
    // Inverse of the `empty` value 0 that portOf is given when the connection is stored: empty is
    // stored as 0 and shown as empty again.
    const int v = qx::Preferences::intValue(key);
    return v != 0 ? QString::number(v) : QString();
}

// Serves as tick box labels and as the stored and posted values alike. The order must match
// `shown` in buildDisplayControls and the array in shownPropertyChecks, which are walked with the
// same index.
const QStringList kShownProperties = {"Album", "Intro", "Owner", "Tag", "Type", "Target"};
// The keys that make two favourites the same connection. "Name" is left out on purpose of the
// match, so a known connection is recognised whatever name is in the name field.
const QStringList kFavKeys = {"Host", "Port", "SSH", "User", "SSHPort", "SSHLocPort"};

} // namespace

// Indexed by colour tag: 2 * row + 0 for text or + 1 for background, with rows history, playing,
// standby, unloaded. Tag 5 is row 2, background, so "listColorStdbyBack". The setter table in
// colorPickCallback and the fields in sampleField follow the same order.
const QStringList PreferencesController::kColorKeys = {
    "listColorHistText",  "listColorHistBack",  "listColorPlayText",   "listColorPlayBack",
    "listColorStdbyText", "listColorStdbyBack", "listColorUnloadText", "listColorUnloadBack"};

PreferencesController::PreferencesController(QObject* parent) : QObject(parent) {}

PreferencesController::~PreferencesController()
{
    // The surface closes its port and waits for its input thread before the window goes.
    surfaceController.reset();
    // The window has no parent, so it is deleted here; the colour panel and the alerts are its
    // children and go with it.
    delete PrefWindow;
}

// Creates the window and its form, then the extra controls. setupUi has to come before the
// connections and before buildDisplayControls, which both use the form's widgets and layouts.
void PreferencesController::loadInterface()
{
    PrefWindow = new QWidget(nullptr, Qt::Window);
    ui = std::make_unique<Ui::PreferencesWindow>();
    ui->setupUi(PrefWindow);
    connect(ui->applyButton, &QPushButton::clicked, this, &PreferencesController::ApplyChangesAction);
    // Ticking "connect at launch" stores the connection fields too; it does not reconnect.
    connect(ui->autoApplyCheck, &QCheckBox::clicked, this, &PreferencesController::autoApplyAction);
    // `toggled` also fires when code changes the box, unlike `clicked`; that is why
    // RefreshPrefSettings blocks this box's signals while it loads the stored state.
    connect(ui->runQxServerCheck, &QCheckBox::toggled, this, &PreferencesController::runQxServerAction);
    connect(ui->PrefServerConfig, &QPushButton::clicked, this, &PreferencesController::qxsConfigAction);
    buildDisplayControls();
}

void PreferencesController::buildDisplayControls()
{
    // Favourites beside the connection fields.
    auto* favRow = new QHBoxLayout;
    Favs = new QComboBox(PrefWindow);
    // Item 0 is a title, not a favourite: the entry at favsList position n sits at pop-up position
    // n + 1, and favsAction subtracts the 1 again.
    Favs->addItem(tr("Favorites"));
    addFavButton = new QPushButton(QStringLiteral("Add:"), PrefWindow);
    favName = new QLineEdit(PrefWindow);
    favRow->addWidget(Favs);
    favRow->addWidget(addFavButton);
    favRow->addWidget(favName);
    ui->serverForm->addRow(favRow);
    // `activated` reports the user's choices only, so refilling the pop-up in RefreshPrefSettings
    // does not load a favourite into the fields.
    connect(Favs, &QComboBox::activated, this, &PreferencesController::favsAction);
    connect(addFavButton, &QPushButton::clicked, this, &PreferencesController::addFavAction);
    // `textEdited` is not sent for setText. Code that fills these fields must therefore call
    // controlTextDidChange itself, as favsAction and RefreshPrefSettings do.
    for (QLineEdit* f : {ui->qxHostField, ui->qxPortField, ui->sshHost, ui->sshPort, ui->sshLocPort, ui->sshUser, favName})
        connect(f, &QLineEdit::textEdited, this, [this, f] { controlTextDidChange(f); });
    ui->qxPortField->setToolTip(tr("9550 is the standard qxserver control port."));
    ui->qxHostField->setToolTip(tr("The network address of a remote computer running qxserver. If you use an SSH "
                                   "tunnel, this address should be 'as seen' from the SSH Gateway computer."));
    ui->sshPort->setToolTip(tr("22 is the standard SSH port number."));
    ui->sshLocPort->setToolTip(tr("The port number on this computer used to access the qxserver control tunnel. "
                                  "Library (database) tunnel will be accessed at this port + 1. Leave blank or zero "
                                  "to have the system assign local port numbers."));
    ui->sshHost->setToolTip(tr("The network address of a computer you would like to tunnel the qxserver connection "
                               "through. It will appear to qxserver as if the connection is from this machine."));
    ui->sshUser->setToolTip(tr("A valid SSH account user name on the gateway computer."));

    auto* display = new QGroupBox(tr("Queue display"), PrefWindow);
    auto* grid = new QGridLayout(display);
    const QString rowNames[4] = {tr("History"), tr("Playing"), tr("Standby"), tr("Unloaded")};
    // Pointers to the members, so that one loop can create all four fields. The order history,
    // playing, standby, unloaded fixes the row part of the colour tag.
    QLineEdit** samples[4] = {&hColorField, &pColorField, &sColorField, &uColorField};
    for (int i = 0; i < 4; ++i) {
        *samples[i] = new QLineEdit(rowNames[i], display);
        (*samples[i])->setReadOnly(true);
        (*samples[i])->setAutoFillBackground(true);
        grid->addWidget(*samples[i], i, 0);
        for (int k = 0; k < 2; ++k) {
            // The tag the button passes to setColorsAction. The background button of row 1 gets 2
            // * 1 + 1 = 3, which is "listColorPlayBack" in kColorKeys.
            const int tag = 2 * i + k;
            colorButtons[tag] = new QPushButton(k == 0 ? tr("Text…") : tr("Background…"), display);
            grid->addWidget(colorButtons[tag], i, 1 + k);
            connect(colorButtons[tag], &QPushButton::clicked, this, [this, tag] { setColorsAction(tag); });
        }
    }
    QCheckBox** shown[6] = {&showAlbumCheck, &showIntroCheck, &showOwnerCheck, &showTagCheck, &showTypeCheck, &showTargetCheck};
    auto* props = new QHBoxLayout;
    for (int i = 0; i < 6; ++i) {
        *shown[i] = new QCheckBox(kShownProperties[i], display);
        props->addWidget(*shown[i]);
        // `clicked` keeps setChecked in RefreshPrefSettings from posting and storing the list once
        // for every box while they are being set.
        connect(*shown[i], &QCheckBox::clicked, this, &PreferencesController::ChangeShowProperties);
    }
    grid->addLayout(props, 4, 0, 1, 3);
    histStepper = new QSpinBox(display);
    histStepper->setRange(1, 50);
    historyCount = new QLineEdit(display);
    historyCount->setReadOnly(true);
    grid->addWidget(new QLabel(tr("History rows:"), display), 5, 0);
    grid->addWidget(historyCount, 5, 1);
    grid->addWidget(histStepper, 5, 2);
    // Sent for setValue as well as for the user's steps, so code that only shows a value has to
    // block the spin box's signals first.
    connect(histStepper, &QSpinBox::valueChanged, this, &PreferencesController::ChangeHistoryCount);
    showScriptCheck = new QCheckBox(tr("Bring the script window forward"), display);
    grid->addWidget(showScriptCheck, 6, 0, 1, 3);
    connect(showScriptCheck, &QCheckBox::clicked, this, &PreferencesController::showScriptAction);
    serverLogCount = new QSpinBox(display);
    serverLogCount->setRange(10, 10000);
    serverLogField = new QLineEdit(display);
    serverLogField->setReadOnly(true);
    grid->addWidget(new QLabel(tr("Server log lines:"), display), 7, 0);
    grid->addWidget(serverLogField, 7, 1);
    grid->addWidget(serverLogCount, 7, 2);
    connect(serverLogCount, &QSpinBox::valueChanged, this, &PreferencesController::serverLogCountAction);
    // Goes in just before the layout's last item, which stays at the bottom. The MIDI box is
    // inserted the same way afterwards and so lands below this one.
    ui->mainLayout->insertWidget(ui->mainLayout->count() - 1, display);
    buildMIDIControls();
}

// Builds the MIDI box. Its tables stay empty and its enabled states unset until loadMIDISettings
// fills them through RefreshPrefSettings.
void PreferencesController::buildMIDIControls()
{
    auto* box = new QGroupBox(tr("MIDI"), PrefWindow);
    auto* grid = new QGridLayout(box);
    MIDITypePopup = new QComboBox(box);
    // The positions matter: 0 is no surface and 1 is the type that restartMIDIWithType starts. The
    // item's text is what gets stored as "MIDIType", so changing a title makes a stored one
    // unknown, which loads as None.
    MIDITypePopup->addItem(tr("None"));
    MIDITypePopup->addItem(tr("MIDI Control Surface"));
    grid->addWidget(new QLabel(tr("Control surface:"), box), 0, 0);
    grid->addWidget(MIDITypePopup, 0, 1, 1, 2);
    const QString titles[2] = {tr("MIDI input"), tr("MIDI output")};
    QTableWidget** tables[2] = {&MIDIinPorts, &MIDIoutPorts};
    for (int i = 0; i < 2; ++i) {
        auto* t = new QTableWidget(0, 1, box);
        t->setHorizontalHeaderLabels({titles[i]});
        t->horizontalHeader()->setStretchLastSection(true);
        t->verticalHeader()->hide();
        t->setEditTriggers(QAbstractItemView::NoEditTriggers);
        t->setSelectionBehavior(QAbstractItemView::SelectRows);
        t->setSelectionMode(QAbstractItemView::SingleSelection);
        t->setMinimumHeight(90);
        grid->addWidget(t, 1, i == 0 ? 0 : 1, 1, i == 0 ? 1 : 2);
        // Apply depends on a row being selected in both tables, so a selection change in either
        // one checks it again.
        connect(t->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &PreferencesController::checkMIDIApplyEnable);
        *tables[i] = t;
    }
    MIDIChanStepper = new QSpinBox(box);
    MIDIChanStepper->setRange(1, 16);
    MIDIChanField = new QLineEdit(box);
    MIDIChanField->setReadOnly(true);
    grid->addWidget(new QLabel(tr("Channel:"), box), 2, 0);
    grid->addWidget(MIDIChanField, 2, 1);
    grid->addWidget(MIDIChanStepper, 2, 2);
    MIDIRefreshButton = new QPushButton(tr("Rescan"), box);
    MIDIApplyButton = new QPushButton(tr("Apply MIDI"), box);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(MIDIRefreshButton);
    buttons->addWidget(MIDIApplyButton);
    grid->addLayout(buttons, 3, 0, 1, 3);
    // Choosing a type only changes what is shown and enabled; the surface itself starts or stops
    // when the choice is applied. setCurrentIndex does not send `activated`, so loadMIDISettings
    // calls the check itself.
    connect(MIDITypePopup, &QComboBox::activated, this, &PreferencesController::SelectedMIDIType);
    connect(MIDIChanStepper, &QSpinBox::valueChanged, this, &PreferencesController::ChangeMIDIChan);
    connect(MIDIRefreshButton, &QPushButton::clicked, this, &PreferencesController::RefreshMIDIAction);
    connect(MIDIApplyButton, &QPushButton::clicked, this, &PreferencesController::ApplyMIDIAction);
    ui->mainLayout->insertWidget(ui->mainLayout->count() - 1, box);
}

// Second step after loadInterface: loads the stored values, then lends the console controller the
// window, the status field and the server set-up button.
void PreferencesController::awakeFromNib()
{
    if (!ui)
        return;
    RefreshPrefSettings();
    if (consoleController) {
        consoleController->PrefSessionStatus = ui->PrefSessionStatus;
        consoleController->PrefServerConfig = ui->PrefServerConfig;
        consoleController->PrefWindow = PrefWindow;
    }
}

// Loads every control from the preferences, and runs again after each MIDI Apply. Text typed into
// the connection fields but not yet stored is replaced by the stored values then.
void PreferencesController::RefreshPrefSettings()
{
    using namespace qx;
    if (!ui)
        return;
    // More than a display step: it rescans the ports and closes and restarts the control surface.
    loadMIDISettings();
    const QSignalBlocker quietApply(ui->autoApplyCheck);
    ui->autoApplyCheck->setChecked(Preferences::boolValue(QStringLiteral("autoApply")));
    const bool remote = Preferences::boolValue(QStringLiteral("serverRemote"));
    ui->remoteChoice->setChecked(remote);
    ui->localChoice->setChecked(!remote);
    ui->qxHostField->setText(Preferences::stringValue(QStringLiteral("serverAddress")));
    ui->qxPortField->setText(numberText(QStringLiteral("serverPort")));
    ui->sshHost->setText(Preferences::stringValue(QStringLiteral("sshGateway")));
    ui->sshPort->setText(numberText(QStringLiteral("sshPort")));
    ui->sshLocPort->setText(numberText(QStringLiteral("sshLocPort")));
    ui->sshUser->setText(Preferences::stringValue(QStringLiteral("sshUser")));
    // Shown properties: only when stored. (Nothing else is touched without them: the address field keeps
    // what was loaded, so the next store of the connection keeps the address.)
    const QVariant stored = Preferences::value(QStringLiteral("showProperties"));
    if (stored.isValid()) {
        const QStringList list = stored.toStringList();
        const auto boxes = shownPropertyChecks();
        for (int i = 0; i < 6; ++i)
            boxes[i]->setChecked(list.contains(kShownProperties[i]));
        // Tells the listeners the stored choice, just as ChangeShowProperties does for a new one.
        // The list goes out as it was stored, even if it holds a name that has no tick box.
        NotificationCenter::defaultCenter().post(QStringLiteral("setShowProp"), objectVariant(this),
                                                 {{QStringLiteral("Value"), list}});
    }
    {
        const int count = Preferences::intValue(QStringLiteral("historyCount"));
        const QSignalBlocker quiet(histStepper);
        // A stored 0 is shown as 4. The spin box limits other values to its range 1 to 50, so 80
        // shows as 50, and the text field copies the limited number. With signals blocked, neither
        // the default nor the limited value is written back.
        histStepper->setValue(count == 0 ? 4 : count);
        historyCount->setText(QString::number(histStepper->value()));
    }
    // Walks all eight tags, so each sample field gets its text and its background colour; a key
    // without a usable colour falls back to the list controller's default for that key.
    for (int tag = 0; tag < 8; ++tag)
        setSample(tag, ListController::colorFromPreference(Preferences::value(kColorKeys[tag]),
                                                           ListController::defaultColor(kColorKeys[tag])));
    {
        const QSignalBlocker quiet(showScriptCheck);
        showScriptCheck->setChecked(Preferences::boolValue(QStringLiteral("ShowScript")));
    }
    {
        // Without the blocker, setChecked would send `toggled` and runQxServerAction would store
        // the value that was just read.
        const QSignalBlocker quiet(ui->runQxServerCheck);
        ui->runQxServerCheck->setChecked(Preferences::boolValue(QStringLiteral("runQxServer")));
    }
    {
        const int count = Preferences::intValue(QStringLiteral("serverLogCount"));
        const QSignalBlocker quiet(serverLogCount);
        // 0 becomes 20, and any other number up to 9 becomes 10, the spin box's minimum: 5 shows
        // as 10, 250 stays 250. The spin box itself caps the top at 10000.
        serverLogCount->setValue(count == 0 ? 20 : (count <= 9 ? 10 : count));
        serverLogField->setText(serverLogCount->text());
    }
    const QVariant favs = Preferences::value(QStringLiteral("Favorites"));
    // The list and the pop-up are rebuilt together so that their positions keep matching. If no
    // favourites are stored, both stay as they are.
    if (favs.isValid()) {
        favsList.clear();
        for (const QVariant& f : favs.toList())
            favsList.append(f.toMap());
        Favs->clear();
        Favs->addItem(tr("Favorites"));
        for (const QVariantMap& f : favsList)
            Favs->addItem(f.value("Name").toString());
    }
    // The fields were filled with setText, which does not report an edit, so the Add/Remove state
    // is worked out here, after the fields and favourites are both loaded.
    controlTextDidChange(nullptr);
}

// Stores the connection fields and returns whether it did. ApplyChangesAction relies on false to
// leave the running session alone.
bool PreferencesController::autoApplyAction()
{
    using namespace qx;
    // Every port is checked before anything is stored: a refused Apply changes nothing.
    const std::optional<uint> serverPort = portOf(ui->qxPortField, 1, 0);
    // For the SSH ports a typed 0 and an empty field both give 0. The server port differs: empty
    // gives 0, but a typed 0 is refused, because portOf returns the empty value before it looks at
    // the range.
    const std::optional<uint> sshPort = portOf(ui->sshPort, 0, 0);
    const std::optional<uint> sshLocPort = portOf(ui->sshLocPort, 0, 0);
    // The checks stop at the first refused port, so the single alert names one field even if
    // several are wrong.
    if (!serverPort) {
        refusePort(ui->qxPortField, tr("The server port must be a whole number from 1 to 65535."));
        return false;
    }
    if (!sshPort) {
        refusePort(ui->sshPort,
                   tr("The SSH port must be a whole number from 0 to 65535 (0 or empty: not set)."));
        return false;
    }
    if (!sshLocPort) {
        refusePort(ui->sshLocPort, tr("The local tunnel port must be a whole number from 0 to 65535 (0 or "
                                      "empty: the first free port)."));
        return false;
    }
    auto s = Preferences::open();
    s->setValue(QStringLiteral("autoApply"), ui->autoApplyCheck->isChecked());
    s->setValue(QStringLiteral("serverRemote"), ui->remoteChoice->isChecked());
    s->setValue(QStringLiteral("serverAddress"), ui->qxHostField->text().trimmed());
    s->setValue(QStringLiteral("serverPort"), *serverPort);
    s->setValue(QStringLiteral("sshGateway"), ui->sshHost->text().trimmed());
    s->setValue(QStringLiteral("sshPort"), *sshPort);
    s->setValue(QStringLiteral("sshLocPort"), *sshLocPort);
    s->setValue(QStringLiteral("sshUser"), ui->sshUser->text().trimmed());
    s->sync();
    return true;
}

// Order matters: the fields are stored, then the mirror is emptied, and only then does the console
// controller start the session. A refused port ends it before anything is emptied.
void PreferencesController::ApplyChangesAction()
{
    if (!autoApplyAction())
        return;
    // A set `emptyImage` callback takes the place of the mirror's own method; the two are not both
    // called.
    if (emptyImage)
        emptyImage();
    else if (image)
        image->emptyImage();
    if (consoleController)
        consoleController->startSession();
}

void PreferencesController::showScriptAction()
{
    qx::Preferences::setValue(QStringLiteral("ShowScript"), showScriptCheck->isChecked());
}

void PreferencesController::serverLogCountAction()
{
    qx::Preferences::setValue(QStringLiteral("serverLogCount"), serverLogCount->value());
    serverLogField->setText(serverLogCount->text());
}

// Collects the ticked names in the order of kShownProperties, not in the order they were ticked.
// Ticking Tag and then Album gives "Album", "Tag". The same list is posted and stored.
void PreferencesController::ChangeShowProperties()
{
    QStringList list;
    const auto boxes = shownPropertyChecks();
    for (int i = 0; i < 6; ++i)
        if (boxes[i]->isChecked())
            list << kShownProperties[i];
    qx::NotificationCenter::defaultCenter().post(QStringLiteral("setShowProp"), qx::objectVariant(this),
                                                 {{QStringLiteral("Value"), list}});
    qx::Preferences::setValue(QStringLiteral("showProperties"), list);
}

// Runs on each step of the spin box: shows and stores the number and hands it to the queue list,
// if there is one, without waiting for Apply.
void PreferencesController::ChangeHistoryCount()
{
    const int count = histStepper->value();
    historyCount->setText(QString::number(count));
    qx::Preferences::setValue(QStringLiteral("historyCount"), count);
    if (listController)
        listController->setHistoryCount(quint32(count));
}

// Same order as kShownProperties, since callers use one index for both arrays.
std::array<QCheckBox*, 6> PreferencesController::shownPropertyChecks() const
{
    return {showAlbumCheck, showIntroCheck, showOwnerCheck, showTagCheck, showTypeCheck, showTargetCheck};
}

// Two tags share a field: 4 and 5 both give 2, the standby field. There is no range check here, so
// callers must pass 0 to 7.
QLineEdit* PreferencesController::sampleField(int tag) const
{
    const std::array<QLineEdit*, 4> samples = {hColorField, pColorField, sColorField, uColorField};
    return samples[tag / 2];
}

// Reads the colour back from the sample's palette, which thus holds the current choice. A tag
// outside 0 to 7 gives an invalid colour.
QColor PreferencesController::sampleColor(int tag) const
{
    if (tag < 0 || tag > 7)
        return {};
    const QPalette p = sampleField(tag)->palette();
    return tag % 2 == 0 ? p.color(QPalette::Text) : p.color(QPalette::Base);
}

void PreferencesController::setSample(int tag, const QColor& color)
{
    QLineEdit* sample = sampleField(tag);
    QPalette p = sample->palette();
    // Even tags set the text colour, odd ones the field's background. The palette is copied from
    // the field first, so the other colour of the pair is kept.
    p.setColor(tag % 2 == 0 ? QPalette::Text : QPalette::Base, color);
    sample->setPalette(p);
}

void PreferencesController::setColorsAction(int tag)
{
    // The panel reports only a colour, so colorPickCallback takes the row and kind from this
    // member. Pressing another button moves the open panel on to that tag.
    colorTag = tag;
    // One colour panel, not modal: the operator tries colours while the queue shows them.
    if (!m_colorPanel) {
        m_colorPanel = new QColorDialog(PrefWindow);
        m_colorPanel->setOption(QColorDialog::NoButtons);
        m_colorPanel->setModal(false);
    }
    // Disconnected before the start colour is set and reconnected after it. Otherwise
    // setCurrentColor would run colorPickCallback and store a colour nobody picked, and each
    // further press would add one more connection.
    m_colorPanel->disconnect(this);
    m_colorPanel->setCurrentColor(sampleColor(tag));
    connect(m_colorPanel, &QColorDialog::currentColorChanged, this, &PreferencesController::colorPickCallback);
    m_colorPanel->show();
    m_colorPanel->raise();
}

// Runs for every colour tried in the panel. The sample and the preference are updated even when no
// list controller is set.
void PreferencesController::colorPickCallback(const QColor& picked)
{
    if (colorTag < 0 || colorTag > 7)
        return;
    // The panel may deliver a colour in another model such as HSV; it is converted once so that
    // the list, the sample and the preference all get the same RGB colour.
    const QColor color = picked.toRgb();
    if (listController) {
        using Setter = void (ListController::*)(const QColor&);
        // Indexed by colour tag, in the order of kColorKeys. Tag 3 calls setPlayingBackColor and
        // is stored under "listColorPlayBack".
        static const Setter setters[8] = {&ListController::setHistoryTextColor, &ListController::setHistoryBackColor,
                                          &ListController::setPlayingTextColor, &ListController::setPlayingBackColor,
                                          &ListController::setStandbyTextColor, &ListController::setStandbyBackColor,
                                          &ListController::setUnloadedTextColor, &ListController::setUnloadedBackColor};
        (listController->*setters[colorTag])(color);
    }
    setSample(colorTag, color);
    qx::Preferences::setValue(kColorKeys[colorTag], ListController::colorToPreference(color));
}

// Returns the first favourite that agrees in all of kFavKeys, whatever its name. Values are
// compared as text, so a port held as the number 9550 matches "9550", and a missing key matches an
// empty field.
std::optional<QVariantMap> PreferencesController::getFavObjectLike(const QVariantMap& candidate) const
{
    for (const QVariantMap& f : favsList) {
        bool same = true;
        for (const QString& key : kFavKeys)
            same = same && f.value(key).toString() == candidate.value(key).toString();
        if (same)
            return f;
    }
    return std::nullopt;
}

// Decides what the button beside the favourites offers. `sender` is the edited field, or null when
// code has changed the fields.
void PreferencesController::controlTextDidChange(const QObject* sender)
{
    // Remembers that the name is being typed by the user, so that later edits of the host or port
    // do not wipe it.
    if (sender && sender == favName)
        m_typingName = true;
    // A favourite needs at least a host and a port; until both are there, the name and the button
    // are hidden.
    if (ui->qxPortField->text().isEmpty() || ui->qxHostField->text().isEmpty()) {
        favName->hide();
        addFavButton->hide();
        return;
    }
    favName->show();
    addFavButton->show();
    // The connection is already a favourite: its name is shown read-only and the button removes
    // it. addFavAction reads the button's text to know which of the two states applies.
    if (const auto match = getFavObjectLike(favRecord())) {
        addFavButton->setText(QStringLiteral("Remove:"));
        addFavButton->setEnabled(true);
        favName->setText(match->value("Name").toString());
        favName->setReadOnly(true);
        favName->setFrame(false);
        m_typingName = false;
    } else {
        // A name the user did not type was left by a favourite that matched before. Editing the
        // host away from that favourite clears it, and Add stays disabled until a new name is
        // entered.
        if (!m_typingName)
            favName->clear();
        addFavButton->setEnabled(!favName->text().isEmpty());
        favName->setReadOnly(false);
        favName->setFrame(true);
        addFavButton->setText(QStringLiteral("Add:"));
    }
}

// Copies the chosen favourite into the connection fields without storing or connecting; that takes
// an Apply.
void PreferencesController::favsAction(int index)
{
    // Position 0 is the pop-up's title, so position 1 stands for entry 0. Positions beyond the
    // list are ignored.
    if (index <= 0 || index - 1 >= favsList.size())
        return;
    const QVariantMap& f = favsList.at(index - 1);
    for (const auto& [key, field] : favFields())
        field->setText(f.value(key).toString());
    m_typingName = false;
    controlTextDidChange(nullptr);
}

void PreferencesController::storeFavorites()
{
    QVariantList list;
    for (const QVariantMap& f : favsList)
        list.append(f);
    qx::Preferences::setValue(QStringLiteral("Favorites"), list);
}

// One table of keys and fields, used both to fill the fields and to read them, so the two
// directions cannot differ. Its order may differ from kFavKeys because values are looked up by
// key.
std::array<std::pair<QString, QLineEdit*>, 6> PreferencesController::favFields() const
{
    return {{{QStringLiteral("Host"), ui->qxHostField},
             {QStringLiteral("Port"), ui->qxPortField},
             {QStringLiteral("SSH"), ui->sshHost},
             {QStringLiteral("User"), ui->sshUser},
             {QStringLiteral("SSHLocPort"), ui->sshLocPort},
             {QStringLiteral("SSHPort"), ui->sshPort}}};
}

QVariantMap PreferencesController::favRecord() const
{
    QVariantMap record{{QStringLiteral("Name"), favName->text()}};
    for (const auto& [key, field] : favFields())
        record.insert(key, field->text());
    return record;
}

// Adds or removes the connection now in the fields. The record is read first, before any step
// below changes the name field.
void PreferencesController::addFavAction()
{
    const QVariantMap record = favRecord();
    // The label is the state, so it must equal the text that controlTextDidChange sets. Both are
    // plain literals rather than tr() strings, so a translation cannot break the comparison.
    if (addFavButton->text() == u"Add:") {
        favsList.append(record);
        Favs->addItem(favName->text());
        // The new record now matches itself, so the call below turns the button to "Remove:" and
        // locks the name.
        m_typingName = false;
        controlTextDidChange(nullptr);
        storeFavorites();
        return;
    }
    // Here the whole record is compared, name included. If no entry equals it, nothing is removed;
    // only the button is worked out again and the list stored.
    if (!favsList.contains(record)) {
        controlTextDidChange(nullptr);
        storeFavorites();
        return;
    }
    if (!m_favAlert) {
        m_favAlert = new QMessageBox(PrefWindow);
        m_favAlert->setIcon(QMessageBox::Warning);
        m_favAlert->setWindowModality(Qt::WindowModal);
        m_favAlert->setText(tr("Are you sure you want to delete this from your favorites?"));
        m_favAlert->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    }
    // The alert is reused, so the handler of the last use is dropped first; it would otherwise run
    // again with its own old record.
    m_favAlert->disconnect(this);
    // open() returns at once and the answer arrives later, so the handler holds its own copy of
    // the record.
    connect(m_favAlert, &QMessageBox::finished, this, [this, record](int result) {
        if (result == QMessageBox::Ok) {
            favsList.removeAll(record);
            const int item = Favs->findText(favName->text());
            // findText gives -1 for a name that is not there, and 0 is the title; neither may be
            // removed. The name field is cleared only afterwards, since the search still needs it.
            if (item > 0)
                Favs->removeItem(item);
            favName->clear();
        }
        // Runs for Cancel as well, with the list unchanged. After a removal nothing matches and
        // the name is empty, so the button becomes a disabled "Add:".
        controlTextDidChange(nullptr);
        storeFavorites();
    });
    m_favAlert->open();
}

void PreferencesController::qxsConfigAction()
{
    if (!settingsController)
        return;
    settingsController->loadInterface(PrefWindow);
    settingsController->RefreshSettings();
    settingsController->qxsSettings->open();
}

void PreferencesController::qxsConfigCloseAction()
{
    // The dialog is checked as well as its controller, because a close may be asked for before
    // qxsConfigAction has loaded it.
    if (settingsController && settingsController->qxsSettings)
        settingsController->qxsSettings->close();
}

// Explains why a port was refused and, once the alert closes, puts the cursor back in that field
// with its text selected.
void PreferencesController::refusePort(QLineEdit* field, const QString& rule)
{
    // One alert, reused; it never stacks on itself.
    if (!m_portAlert) {
        m_portAlert = new QMessageBox(PrefWindow);
        m_portAlert->setIcon(QMessageBox::Warning);
        m_portAlert->setWindowModality(Qt::WindowModal);
        m_portAlert->setStandardButtons(QMessageBox::Ok);
        // Connected once, when the alert is created. The handler reads m_portField when the alert
        // closes, so it returns to the field refused last.
        connect(m_portAlert, &QMessageBox::finished, this, [this] {
            if (m_portField) {
                m_portField->setFocus();
                m_portField->selectAll();
            }
        });
    }
    m_portField = field;
    m_portAlert->setText(rule);
    m_portAlert->setInformativeText(
        tr("\"%1\" is not a port. Nothing was applied: the connection stays as it was.").arg(field->text()));
    // If the alert is already up, its texts and its field have just been replaced, and opening it
    // again is not needed.
    if (!m_portAlert->isVisible())
        m_portAlert->open();
}

void PreferencesController::runQxServerAction()
{
    qx::Preferences::setValue(QStringLiteral("runQxServer"), ui->runQxServerCheck->isChecked());
}

// Scans the ports again and refills both tables. Row n of a table is entry n of its list, which is
// how ApplyMIDIAction and loadMIDISettings turn rows into ids and back.
void PreferencesController::RefreshMIDIAction()
{
    MIDIinList = MIDIport::sources();
    MIDIoutList = MIDIport::destinations();
    const QList<MIDIEndpoint>* lists[2] = {&MIDIinList, &MIDIoutList};
    QTableWidget* tables[2] = {MIDIinPorts, MIDIoutPorts};
    for (int i = 0; i < 2; ++i) {
        // Keeps the half-filled tables from running the enable check; it runs once at the end
        // instead.
        const QSignalBlocker quiet(tables[i]->selectionModel());
        // A rescan drops the selection, since the rows may now stand for other ports. With a
        // surface type chosen, Apply is disabled until a port is picked in both tables again.
        tables[i]->clearSelection();
        tables[i]->setRowCount(int(lists[i]->size()));
        for (int row = 0; row < lists[i]->size(); ++row)
            tables[i]->setItem(row, 0, new QTableWidgetItem(lists[i]->at(row).name));
    }
    checkMIDIApplyEnable();
}

void PreferencesController::loadMIDISettings()
{
    using namespace qx;
    RefreshMIDIAction();
    // A stored id selects the first row that has it; none deselects the table and counts as 0.
    auto select = [](QTableWidget* table, const QList<MIDIEndpoint>& list, const QString& key) -> qint32 {
        const qint32 stored = qint32(Preferences::intValue(key));
        const QSignalBlocker quiet(table->selectionModel());
        table->clearSelection();
        // 0 stands for no port; ApplyMIDIAction stores it when a table has no selection.
        if (stored == 0)
            return 0;
        for (int row = 0; row < list.size(); ++row)
            if (qint32(list.at(row).uniqueID) == stored) {
                table->selectRow(row);
                return stored;
            }
        return 0;
    };
    const qint32 inID = select(MIDIinPorts, MIDIinList, QStringLiteral("MIDIin"));
    const qint32 outID = select(MIDIoutPorts, MIDIoutList, QStringLiteral("MIDIout"));
    int channel = Preferences::intValue(QStringLiteral("MIDIChan"));
    // Covers a channel that was never stored as well as one out of range: 0 and 17 both become 1.
    if (channel < 1 || channel > 16)
        channel = 1;
    {
        const QSignalBlocker quiet(MIDIChanStepper);
        MIDIChanStepper->setValue(channel);
    }
    MIDIChanField->setText(QString::number(channel));
    int type = 0;
    const QString title = Preferences::stringValue(QStringLiteral("MIDIType"));
    // The stored type counts only if both stored ports were found in this scan. With the input
    // unplugged, inID is 0 and the pop-up shows None, but the preferences are left alone, so a
    // later load with the port back picks the type again. An unknown title gives -1, raised to 0.
    if (inID != 0 && outID != 0 && Preferences::contains(QStringLiteral("MIDIType")))
        type = qMax(0, MIDITypePopup->findText(title, Qt::MatchExactly));
    MIDITypePopup->setCurrentIndex(type);
    checkMIDIApplyEnable();
    // Given the ids that were found, not the stored ones, so it does not try a port that is
    // absent.
    restartMIDIWithType(type, qint16(channel), inID, outID);
}

// Sets which MIDI controls are shown and enabled from the chosen type and the two selections.
void PreferencesController::checkMIDIApplyEnable()
{
    if (!MIDITypePopup)
        return;
    const bool none = MIDITypePopup->currentIndex() <= 0;
    for (QWidget* w : {static_cast<QWidget*>(MIDIinPorts), static_cast<QWidget*>(MIDIoutPorts),
                       static_cast<QWidget*>(MIDIRefreshButton)})
        w->setVisible(!none);
    if (none) {
        MIDIChanField->setEnabled(false);
        MIDIChanStepper->setEnabled(false);
        // None needs no ports, so Apply stays available; it is the way to switch a running surface
        // off.
        MIDIApplyButton->setEnabled(true);
        return;
    }
    // A surface needs an input and an output, so one selected table is not enough for the channel
    // or for Apply.
    const bool both = MIDIinPorts->selectionModel()->hasSelection() && MIDIoutPorts->selectionModel()->hasSelection();
    MIDIChanField->setEnabled(both);
    MIDIChanStepper->setEnabled(both);
    MIDIApplyButton->setEnabled(both);
}

void PreferencesController::ApplyMIDIAction()
{
    // The selected row's id, or 0 without a selection (the tables keep theirs while hidden).
    auto selectedID = [](const QTableWidget* table, const QList<MIDIEndpoint>& list) -> qint32 {
        const QModelIndexList rows = table->selectionModel()->selectedRows();
        if (rows.isEmpty())
            return 0;
        const int row = rows.first().row();
        // The row is checked against the list before it is used as an index; one without an entry
        // counts as no port.
        return row >= 0 && row < list.size() ? qint32(list.at(row).uniqueID) : 0;
    };
    auto s = qx::Preferences::open();
    s->setValue(QStringLiteral("MIDIin"), selectedID(MIDIinPorts, MIDIinList));
    s->setValue(QStringLiteral("MIDIout"), selectedID(MIDIoutPorts, MIDIoutList));
    // Read from the read-only field, which ChangeMIDIChan and loadMIDISettings keep equal to the
    // spin box.
    s->setValue(QStringLiteral("MIDIChan"), MIDIChanField->text().toInt());
    s->setValue(QStringLiteral("MIDIType"), MIDITypePopup->currentText());
    s->sync();
    // Lets go of the store before RefreshPrefSettings reads the same keys back. That reload is
    // also what starts the surface with the new choice, through loadMIDISettings.
    s.reset();
    RefreshPrefSettings();
}

// Changes the shown channel only; a running surface keeps its own until Apply.
void PreferencesController::ChangeMIDIChan()
{
    MIDIChanField->setText(QString::number(MIDIChanStepper->value()));
    checkMIDIApplyEnable();
}

void PreferencesController::SelectedMIDIType()
{
    checkMIDIApplyEnable();
}

void PreferencesController::restartMIDIWithType(int type, qint16 channel, qint32 inID, qint32 outID)
{
    // The old surface is gone (port closed, input thread joined) before a new one opens the devices.
    surfaceController.reset();
    // Type 1 is the pop-up position of the control surface. With any other type or a missing port,
    // the pane is left without a surface, which is how None switches it off.
    if (type == 1 && inID != 0 && outID != 0) {
        surfaceController = ControlSurface::initWithMidiIn(inID, outID, channel, session, image);
        // A null result leaves the window working without a surface. Only the log tells of it; the
        // pop-up still shows the chosen type.
        if (!surfaceController)
            qWarning("MIDI: the control surface could not start on the chosen ports (channel %d).", int(channel));
    }
}
