/*
 * Drives the window of an IAX audio link: it opens the port, keeps a programme audio session and
 * an optional talkback and cue session, places the call and shows its state and levels.
 * loadInterface must run before awakeFromNib, which arms the window events; opening the window
 * then fills the menus, starts the link and builds the sessions. Menu actions rebuild a session
 * from the current selections and hand it to m_link. Status reports from the link come back
 * through a queued call to statusChanged, which sets the controls. One timer rescans devices and
 * another reads the session ring buffers into the meters.
 */
#include "client/link/IAXController.h"

#include "audio/AudioSession.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/widgets/VUView.h"
#include "client/widgets/WindowFrame.h"
#include "ui_IAXWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

const QString kOpening = QStringLiteral("Opening tunnel");
const QString kDisconnected = QStringLiteral("Disconnected");
const QString kConnecting = QStringLiteral("Connecting...");
const QString kAccepted = QStringLiteral("Accepted...");
// This text also serves as state: tbPTTCheckAction compares the status field with it to learn
// whether a call is up, so the field must receive exactly this string.
const QString kConnected = QStringLiteral("Connected");
const QString kDisconnecting = QStringLiteral("Disconnecting...");

constexpr int kMeterMs = 100;
constexpr int kRescanMs = 1000;
// Each reading looks back further than the timer interval: at one tick per 100 ms, a 0.4 s window
// shares 0.3 s with the one before, which smooths the bars.
constexpr double kMeterSeconds = 0.4;
constexpr double kTargetSeconds = 0.2;

// Returns 0 both for a null menu and for one with nothing selected. The callers take 0 as "no
// device", so it never leads to a lookup in a device menu.
uint32_t selectedId(const QComboBox* menu)
{
    return menu && menu->currentIndex() >= 0 ? menu->currentData().toUInt() : 0;
}

// Needed beside selectedId because the channel menus hold zero-based data: there 0 is the first
// channel, not a missing choice.
bool hasSelection(const QComboBox* menu)
{
    return menu && menu->currentIndex() >= 0;
}

// Reads the count that fillDeviceMenu stores in the second data role of each device item; the
// first role holds the device ID. An item added without that role would give 0 and so an empty
// channel menu.
int channelsOf(const QComboBox* menu)
{
    return menu && menu->currentIndex() >= 0 ? menu->currentData(Qt::UserRole + 1).toInt() : 0;
}

// The holder becomes the parent of both the layout and the meter, so the returned pointer is valid
// only as long as the window's widgets are.
VUView* meterIn(QWidget* holder)
{
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* meter = new VUView(holder);
    layout->addWidget(meter);
    return meter;
}

std::vector<AudioDeviceEntry> systemDevices()
{
    AudioDeviceEntry* list = nullptr;
    const int n = audioSystemDeviceList(&list);
    // A negative count is taken as an empty list. The entries are copied into the vector before
    // the array is deleted, so the caller owns nothing that needs freeing.
    std::vector<AudioDeviceEntry> out(list, list + std::max(n, 0));
    delete[] list;
    return out;
}

} // namespace

IAXController::IAXController(QObject* parent) : QObject(parent), m_lister(systemDevices)
{
    m_link.setStatusSink([this](qxlink::IAXLink::Status status, const std::string& why) {
        const QString text = QString::fromStdString(why);
        // The report is queued to this object's thread because the sink may run on another one,
        // and widgets may be touched only on the GUI thread. The text is captured by value, as the
        // reference need not outlive the sink call. Qt drops a queued call whose receiver has been
        // destroyed.
        QMetaObject::invokeMethod(this, [this, status, text] { statusChanged(status, text); }, Qt::QueuedConnection);
    });
}

// The order matters: the timers stop first so that no tick reads a session being released, then
// the sink is cleared so that the shutdown posts no status to a dying object, and the link is shut
// down before the sessions it uses are released.
IAXController::~IAXController()
{
    inRun = false;
    if (vuTimer)
        vuTimer->stop();
    if (m_rescanTimer)
        m_rescanTimer->stop();
    m_link.setStatusSink({});
    m_link.shutdown();
    teardownMainAudio();
    teardownAuxAudio();
}

// Takes effect at the next refresh of the menus. An empty function is accepted and counts as a
// system without devices.
void IAXController::setDeviceLister(DeviceLister lister)
{
    m_lister = std::move(lister);
}

// Creates the window and copies its widget pointers into members. Those pointers are not owned:
// they belong to the widget tree under m_window. The menus are connected by activated and the
// check boxes by clicked, which Qt emits for user input only, so code can set an index or a check
// without running the action slots.
void IAXController::loadInterface()
{
    m_window = std::make_unique<QWidget>();
    m_ui = std::make_unique<Ui::IAXWindow>();
    m_ui->setupUi(m_window.get());
    window = m_window.get();
    statusField = m_ui->statusField;
    reasonField = m_ui->reasonField;
    serverField = m_ui->serverField;
    userField = m_ui->userField;
    pwField = m_ui->pwField;
    formatPopup = m_ui->formatPopup;
    connectButton = m_ui->connectButton;
    viaServerRadio = m_ui->viaServerRadio;
    directRadio = m_ui->directRadio;
    inDevPopup = m_ui->inDevPopup;
    outDevPopup = m_ui->outDevPopup;
    inLeftPopup = m_ui->inLeftPopup;
    inRightPopup = m_ui->inRightPopup;
    outLeftPopup = m_ui->outLeftPopup;
    outRightPopup = m_ui->outRightPopup;
    tbDevPopup = m_ui->tbDevPopup;
    cueDevPopup = m_ui->cueDevPopup;
    tbChanPopup = m_ui->tbChanPopup;
    cueChanPopup = m_ui->cueChanPopup;
    auxAudioCheck = m_ui->auxAudioCheck;
    tbPTTCheck = m_ui->tbPTTCheck;
    cueMuteCheck = m_ui->cueMuteCheck;
    tbButton = m_ui->tbButton;
    showSettings = m_ui->showSettings;
    sendMeters = meterIn(m_ui->sendMetersHolder);
    recvMeters = meterIn(m_ui->recvMetersHolder);
    tbMeters = meterIn(m_ui->tbMetersHolder);
    cueMeters = meterIn(m_ui->cueMetersHolder);

    // The talk button is momentary: on while held.
    tbButton->setCheckable(false);
    connect(tbButton, &QPushButton::pressed, this, &IAXController::tbEnable);
    connect(tbButton, &QPushButton::released, this, &IAXController::tbDisable);
    connect(connectButton, &QPushButton::clicked, this, &IAXController::connectAction);
    connect(formatPopup, qOverload<int>(&QComboBox::activated), this, &IAXController::formatAction);
    connect(inDevPopup, qOverload<int>(&QComboBox::activated), this, &IAXController::inDevAction);
    connect(outDevPopup, qOverload<int>(&QComboBox::activated), this, &IAXController::outDevAction);
    connect(tbDevPopup, qOverload<int>(&QComboBox::activated), this, &IAXController::tbDevAction);
    connect(cueDevPopup, qOverload<int>(&QComboBox::activated), this, &IAXController::cueDevAction);
    connect(inLeftPopup, qOverload<int>(&QComboBox::activated), this, &IAXController::inLeftAction);
    connect(inRightPopup, qOverload<int>(&QComboBox::activated), this, &IAXController::inRightAction);
    connect(outLeftPopup, qOverload<int>(&QComboBox::activated), this, &IAXController::outLeftAction);
    connect(outRightPopup, qOverload<int>(&QComboBox::activated), this, &IAXController::outRightAction);
    connect(tbChanPopup, qOverload<int>(&QComboBox::activated), this, &IAXController::tbChanAction);
    connect(cueChanPopup, qOverload<int>(&QComboBox::activated), this, &IAXController::cueChanAction);
    connect(auxAudioCheck, &QCheckBox::clicked, this, &IAXController::auxAudioCheckAction);
    connect(tbPTTCheck, &QCheckBox::clicked, this, &IAXController::tbPTTCheckAction);
    connect(cueMuteCheck, &QCheckBox::clicked, this, &IAXController::tbCueMuteAction);
    connect(showSettings, &QPushButton::clicked, this, &IAXController::showSettingsAction);
    // Installed last, but the events it sees have no effect on opening until awakeFromNib sets
    // initialized.
    window->installEventFilter(this);
}

void IAXController::awakeFromNib()
{
    for (VUView* m : {sendMeters, recvMeters, tbMeters, cueMeters}) {
        m->setIsVert(false);
        m->setAlwaysOn(true);
        m->setCount(1);
    }
    recvMeters->setCount(2);
    tbButton->setEnabled(false);
    // The talkback and cue menus are usable only while the auxiliary audio box is checked;
    // auxAudioCheckAction keeps the same rule afterwards.
    for (QComboBox* m : {tbDevPopup, cueDevPopup, tbChanPopup, cueChanPopup})
        m->setEnabled(auxAudioCheck->isChecked());
    showSettings->setChecked(true);
    formatPopup->setCurrentIndex(qxlink::kStartFormatIndex);

    // The devices are probed when the window first opens, and rescanned while it is open: a program whose
    // link window stays closed never touches the audio system.
    initialized = true;
    m_rescanTimer = new QTimer(this);
    m_rescanTimer->setInterval(kRescanMs);
    connect(m_rescanTimer, &QTimer::timeout, this, &IAXController::deviceRescan);

    qx::restoreWindowVisibility(window, QStringLiteral("RemoteView"), false, false);
    // A window that is already visible may send no further Show event, so the opening is run by
    // hand. If the event filter has already done it, the running check in windowDidBecomeKey makes
    // this call do nothing.
    if (window->isVisible())
        windowDidBecomeKey();
}

// Only watches: the base class result is returned, so the window still handles its own events.
// Show and WindowActivate both lead to the same opening step, which therefore has to stand being
// called repeatedly.
bool IAXController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window) {
        if (event->type() == QEvent::Show || event->type() == QEvent::WindowActivate)
            windowDidBecomeKey();
        else if (event->type() == QEvent::Close)
            windowWillClose();
    }
    return QObject::eventFilter(watched, event);
}

// Window ------------------------------------------------------------------------------------------------

void IAXController::windowDidBecomeKey()
{
    // Activation recurs whenever the user comes back to the window, and a running link must not be
    // set up again. While the link is not running, each activation tries the whole opening once
    // more.
    if (!initialized || m_link.running())
        return;
    // The menus must be filled before setAudioSystemDefault below, which can only choose devices
    // that are listed in them.
    refreshAudioDevicesMenus();
    m_rescanTimer->start();
    formatPopup->setCurrentIndex(qxlink::kStartFormatIndex);
    formatAction();
    // A port number of 0 means that the link did not start. No session is built then, and
    // connectAction refuses to call.
    m_iaxPortNumber = m_link.initialize();
    if (m_iaxPortNumber != 0)
        setAudioSystemDefault();
    else {
        showReason(tr("The IAX2 port could not be opened: no call can be placed."));
        emit consoleMessage(tr("IAX link: the IAX2 port could not be opened"));
    }
}

// Undoes the opening: the link is shut down before its sessions are released, and
// status_disconnected puts the controls back for the next opening. The device menus keep their
// contents, and the timers start again when the window is reopened.
void IAXController::windowWillClose()
{
    inRun = false;
    if (vuTimer)
        vuTimer->stop();
    if (m_rescanTimer)
        m_rescanTimer->stop();
    m_link.shutdown();
    m_iaxPortNumber = 0;
    teardownMainAudio();
    teardownAuxAudio();
    status_disconnected();
}

// The send meter gets one bar per channel of the chosen format. vuEvent relies on this when it
// decides whether to update a second bar.
void IAXController::formatAction()
{
    m_format = qxlink::formatForIndex(formatPopup->currentIndex());
    if (sendMeters)
        sendMeters->setCount(m_format.chanCount);
}

// One button serves both directions: with a call present it hangs up, otherwise it runs the checks
// and places one. Each check returns before the link is asked for anything, so a refusal leaves
// the link as it was. The label and the enabled controls change later, when the status report
// arrives.
void IAXController::connectAction()
{
    if (m_link.hasCall()) {
        statusField->setText(kDisconnecting);
        m_link.disconnect();
        return;
    }
    if (!m_link.running()) {
        refuseConnect(
            tr("Cannot connect: the IAX2 port could not be opened. Close and reopen this window to try "
               "again."));
        return;
    }
    // A call without a programme device would be hung up as soon as the server accepts it.
    if (!audioSession) {
        // Tells two causes apart: devices were chosen but no session could be made from them, or
        // one of the menus has no device with enough channels to offer.
        const bool listed = hasSelection(inDevPopup) && hasSelection(outDevPopup);
        refuseConnect(listed ? tr("Cannot connect: the audio devices %1 and %2 could not be opened.")
                                   .arg(inDevPopup->currentText(), outDevPopup->currentText())
                             : tr("Cannot connect: no audio device with two input and two output channels."));
        return;
    }
    // The format at each connection is the menu's.
    formatAction();
    if (viaServerRadio->isChecked()) {
        if (!session || !image || !session->isConnected()) {
            refuseConnect(tr("Cannot connect via the server: not connected to the server."));
            return;
        }
        const sockaddr_in server = session->lastServerAddress();
        // A zero port marks an address that the session does not know yet.
        if (server.sin_port == 0) {
            refuseConnect(tr("Cannot connect via the server: its address is not known."));
            return;
        }
        const std::optional<QVariantMap> settings = image->getServerSettings();
        if (!settings) {
            refuseConnect(tr("Cannot connect via the server: its settings have not arrived yet."));
            return;
        }
        showReason({});
        statusField->setText(kOpening);
        // Blocks a second click while the tunnel opens. The button comes back with the next
        // Connecting or Disconnected status, whose handlers both enable it.
        connectButton->setEnabled(false);
        m_link.connectViaServer(server, settings->value(QStringLiteral("iax_auth_user")).toString().toStdString(),
                                settings->value(QStringLiteral("iax_auth_pw")).toString().toStdString(), m_format);
        return;
    }
    const std::string user = userField->text().toStdString();
    const std::string pw = pwField->text().toStdString();
    // Built here only to test for a missing host, which gives an empty result; the call itself is
    // placed from the separate parts below.
    const std::string address = qxlink::directCallAddress(user, pw, serverField->text().toStdString());
    if (address.empty()) {
        refuseConnect(tr("Cannot connect: no IAX host given."));
        return;
    }
    if (!qxlink::callCredentialUsable(user) || !qxlink::callCredentialUsable(pw)) {
        status_disconnected();
        refuseConnect(tr("Cannot connect: a user name or password cannot hold \":\" or \"@\"."));
        return;
    }
    showReason({});
    // The user and password go apart from the address so that a "/" in them cannot split it.
    const bool withUser = !user.empty();
    // A password without a user name is dropped. With user "" and password "abc", the link
    // receives two empty strings.
    m_link.connectDirect(user, withUser ? pw : std::string(), serverField->text().toStdString(), m_format);
}

void IAXController::refuseConnect(const QString& why)
{
    showReason(why);
    emit consoleMessage(QStringLiteral("IAX link: ") + why);
}

// An empty text hides the field, so showReason({}) is the way to clear an old reason before a new
// attempt.
void IAXController::showReason(const QString& text)
{
    if (!reasonField)
        return;
    reasonField->setText(text);
    reasonField->setVisible(!text.isEmpty());
}

// Runs on this object's thread through the queued call set up in the constructor. The window and
// the console get the reason in different forms: "IAX link: call refused" appears as "Call
// refused" in the window, while the console receives it unchanged.
void IAXController::statusChanged(qxlink::IAXLink::Status status, const QString& why)
{
    using Status = qxlink::IAXLink::Status;
    switch (status) {
    case Status::Connecting:
        status_connecting();
        break;
    case Status::Accepted:
        statusField->setText(kAccepted);
        break;
    case Status::Connected:
        status_connected();
        break;
    case Status::Disconnected:
        status_disconnected();
        // Why the call ended or never began, in the window too.
        if (!why.isEmpty()) {
            QString reason = why;
            if (reason.startsWith(QLatin1String("IAX link: ")))
                reason = reason.mid(10);
            if (!reason.isEmpty())
                reason[0] = reason[0].toUpper();
            showReason(reason);
        }
        break;
    }
    if (!why.isEmpty())
        emit consoleMessage(why);
}

// Keeps the format, the devices and the address fixed during a call. The push-to-talk and cue mute
// boxes are left out and stay usable. The four auxiliary menus need both conditions, so ending a
// call does not enable them while their box is unchecked.
void IAXController::setCallControlsEnabled(bool enabled)
{
    for (QWidget* w : std::initializer_list<QWidget*>{formatPopup, auxAudioCheck, inDevPopup, outDevPopup, inLeftPopup,
                                                      inRightPopup, outLeftPopup, outRightPopup, serverField, userField,
                                                      pwField, viaServerRadio, directRadio})
        w->setEnabled(enabled);
    const bool aux = enabled && auxAudioCheck->isChecked();
    for (QComboBox* m : {tbDevPopup, cueDevPopup, tbChanPopup, cueChanPopup})
        m->setEnabled(aux);
}

// The button is enabled here, after connectAction may have disabled it, so that a call still being
// set up can be cancelled.
void IAXController::status_connecting()
{
    showReason({});
    setCallControlsEnabled(false);
    connectButton->setEnabled(true);
    connectButton->setText(tr("Disconnect"));
    statusField->setText(kConnecting);
}

void IAXController::status_connected()
{
    statusField->setText(kConnected);
    connectButton->setEnabled(true);
    connectButton->setText(tr("Disconnect"));
    // Three cases: with push-to-talk and an auxiliary session, talkback starts off and the button
    // controls it; without push-to-talk it is on at once; with push-to-talk but no auxiliary
    // session the button stays disabled, since there is no microphone to open.
    if (aux_audioSession && tbPTTCheck->isChecked()) {
        tbButton->setEnabled(true);
        tbButton->setDown(false);
        m_link.setTalkback(false);
    } else if (!tbPTTCheck->isChecked()) {
        // Without push-to-talk, talkback is on for the whole call.
        m_link.setTalkback(true);
    }
}

// Also used when the window closes, so it must work without a call. It leaves the reason field
// alone, which lets statusChanged and connectAction show a reason after it.
void IAXController::status_disconnected()
{
    m_link.setTalkback(false);
    tbButton->setDown(false);
    tbButton->setEnabled(false);
    statusField->setText(kDisconnected);
    connectButton->setText(tr("Connect"));
    connectButton->setEnabled(true);
    setCallControlsEnabled(true);
}

// Device menus ---------------------------------------------------------------------------------------------

void IAXController::rebuildChannelMenu(QComboBox* menu, int channels)
{
    // The user sees channels counted from 1, while the item data counts from 0 as the session maps
    // need: the entry "3" carries 2.
    menu->clear();
    for (int i = 0; i < channels; ++i)
        menu->addItem(QString::number(i + 1), i);
}

// Refills one menu and tries to keep the selected device by its ID, as its position may have
// moved. Devices with fewer than minChannels are left out. The flag in changed is only ever set to
// true, when no earlier selection could be kept; the caller clears it first and then picks a
// default.
void IAXController::fillDeviceMenu(QComboBox* menu, const std::vector<AudioDeviceEntry>& list, bool input,
                                   uint32_t minChannels, AudioSessionRecord* inUse, bool* changed)
{
    const uint32_t remembered = selectedId(menu);
    const QString rememberedName = menu->currentText();
    const int rememberedChannels = channelsOf(menu);
    // Clearing and refilling moves the current index several times; blocking keeps those passing
    // states from reaching listeners.
    const QSignalBlocker block(menu);
    menu->clear();
    for (const AudioDeviceEntry& e : list) {
        const uint32_t n = input ? e.inputChannels : e.outputChannels;
        if (n < minChannels)
            continue;
        menu->addItem(QString::fromUtf8(e.deviceName), e.deviceID);
        menu->setItemData(menu->count() - 1, int(n), Qt::UserRole + 1);
    }
    int at = remembered ? menu->findData(remembered) : -1;
    // The entry is put back with its old name and channel count, so that channelsOf still answers
    // for it. Without this the selection would be lost and the running session rebuilt on another
    // device.
    if (at < 0 && remembered && inUse && audioSessionDevicesRunning(inUse)) {
        // A device the session holds open may not answer a probe; it is still there.
        menu->addItem(rememberedName, remembered);
        menu->setItemData(menu->count() - 1, rememberedChannels, Qt::UserRole + 1);
        at = menu->count() - 1;
    }
    if (at >= 0)
        menu->setCurrentIndex(at);
    else
        *changed = true;
}

// Does its work only when the device list differs from the last one, so the rescan timer does not
// disturb the menus every second. Names are not compared: a changed name alone causes no refill.
void IAXController::refreshAudioDevicesMenus()
{
    const std::vector<AudioDeviceEntry> list = m_lister ? m_lister() : std::vector<AudioDeviceEntry>{};
    std::vector<std::pair<uint32_t, uint64_t>> summary;
    for (const AudioDeviceEntry& e : list)
        summary.emplace_back(e.deviceID, (uint64_t(e.inputChannels) << 32) | e.outputChannels);
    if (initialized && summary == m_lastList)
        return;
    m_lastList = summary;

    bool inGone = false, outGone = false, tbGone = false, cueGone = false;
    fillDeviceMenu(inDevPopup, list, true, 2, audioSession, &inGone);
    fillDeviceMenu(outDevPopup, list, false, 2, audioSession, &outGone);
    fillDeviceMenu(tbDevPopup, list, true, 1, aux_audioSession, &tbGone);
    fillDeviceMenu(cueDevPopup, list, false, 1, aux_audioSession, &cueGone);
    if (inGone)
        inDefault();
    if (outGone)
        outDefault();
    if (tbGone)
        tbDefault();
    if (cueGone)
        cueDefault();
    // A session is rebuilt only if one exists. At the first opening there is none yet, and
    // setAudioSystemDefault builds it once the link has started.
    if ((inGone || outGone) && audioSession)
        setupMainAudio();
    if ((tbGone || cueGone) && aux_audioSession)
        setupAuxAudio();
}

// Selects a device by ID and rebuilds its channel menus on the first channels. An ID of 0 or a
// device not in the menu changes nothing and returns false. The device actions also call it with
// the ID already selected, just to fit the channel menus to that device.
bool IAXController::takeDefault(QComboBox* device, uint32_t id, QComboBox* left, QComboBox* right)
{
    const int at = id ? device->findData(id) : -1;
    if (at < 0)
        return false;
    device->setCurrentIndex(at);
    const int n = channelsOf(device);
    rebuildChannelMenu(left, n);
    left->setCurrentIndex(0);
    if (right) {
        rebuildChannelMenu(right, n);
        // With two or more channels the right side takes the second one; with one channel min(1,
        // 0) makes both sides share it.
        right->setCurrentIndex(std::min(1, n - 1));
    }
    return true;
}

void IAXController::inDefault()
{
    takeDefault(inDevPopup, audioDefaultInputDevice(), inLeftPopup, inRightPopup);
}

void IAXController::outDefault()
{
    takeDefault(outDevPopup, audioDefaultOutputDevice(), outLeftPopup, outRightPopup);
}

void IAXController::tbDefault()
{
    takeDefault(tbDevPopup, audioDefaultInputDevice(), tbChanPopup, nullptr);
}

void IAXController::cueDefault()
{
    takeDefault(cueDevPopup, audioDefaultOutputDevice(), cueChanPopup, nullptr);
}

// All menus are set before either session is built, because the setup methods read their devices
// and channels from the menus.
void IAXController::setAudioSystemDefault()
{
    inDefault();
    outDefault();
    cueDefault();
    tbDefault();
    setupMainAudio();
    setupAuxAudio();
}

void IAXController::inDevAction()
{
    if (!hasSelection(inDevPopup))
        return;
    // The old channel choices may not exist on the new device, so both menus are rebuilt before
    // setupMainAudio reads them.
    takeDefault(inDevPopup, selectedId(inDevPopup), inLeftPopup, inRightPopup);
    setupMainAudio();
}

void IAXController::outDevAction()
{
    if (!hasSelection(outDevPopup))
        return;
    takeDefault(outDevPopup, selectedId(outDevPopup), outLeftPopup, outRightPopup);
    setupMainAudio();
}

void IAXController::tbDevAction()
{
    if (!hasSelection(tbDevPopup))
        return;
    takeDefault(tbDevPopup, selectedId(tbDevPopup), tbChanPopup, nullptr);
    setupAuxAudio();
}

void IAXController::cueDevAction()
{
    if (!hasSelection(cueDevPopup))
        return;
    takeDefault(cueDevPopup, selectedId(cueDevPopup), cueChanPopup, nullptr);
    setupAuxAudio();
}

// Left and right may not use the same channel. The other menu gives way, so the user's new choice
// stands. Moving it from code emits no activated signal, so inRightAction does not run and the
// session is rebuilt once.
void IAXController::inLeftAction()
{
    if (inLeftPopup->currentIndex() == inRightPopup->currentIndex())
        inRightPopup->setCurrentIndex(qxlink::nextChannelIndex(inRightPopup->currentIndex(), inRightPopup->count()));
    setupMainAudio();
}

void IAXController::inRightAction()
{
    if (inLeftPopup->currentIndex() == inRightPopup->currentIndex())
        inLeftPopup->setCurrentIndex(qxlink::previousChannelIndex(inLeftPopup->currentIndex(), inLeftPopup->count()));
    setupMainAudio();
}

void IAXController::outLeftAction()
{
    if (outLeftPopup->currentIndex() == outRightPopup->currentIndex())
        outRightPopup->setCurrentIndex(qxlink::nextChannelIndex(outRightPopup->currentIndex(), outRightPopup->count()));
    setupMainAudio();
}

void IAXController::outRightAction()
{
    if (outLeftPopup->currentIndex() == outRightPopup->currentIndex())
        outLeftPopup->setCurrentIndex(qxlink::previousChannelIndex(outLeftPopup->currentIndex(), outLeftPopup->count()));
    setupMainAudio();
}

void IAXController::tbChanAction()
{
    setupAuxAudio();
}

void IAXController::cueChanAction()
{
    setupAuxAudio();
}

void IAXController::auxAudioCheckAction()
{
    const bool on = auxAudioCheck->isChecked();
    // setupAuxAudio reads the check box itself, so it builds nothing when other callers reach it
    // with the box off.
    for (QComboBox* m : {tbDevPopup, cueDevPopup, tbChanPopup, cueChanPopup})
        m->setEnabled(on);
    if (on)
        setupAuxAudio();
    else
        teardownAuxAudio();
}

void IAXController::tbPTTCheckAction()
{
    if (tbPTTCheck->isChecked()) {
        m_link.setTalkback(false);
        tbButton->setDown(false);
        // The button becomes usable only with an open auxiliary session and an established call;
        // checking the box earlier leaves it to status_connected to enable it.
        tbButton->setEnabled(aux_audioSession && statusField->text() == kConnected);
    } else {
        m_link.setTalkback(true);
        tbButton->setDown(false);
        tbButton->setEnabled(false);
    }
}

void IAXController::tbCueMuteAction()
{
    m_link.setCueMute(cueMuteCheck->isChecked());
}

void IAXController::tbEnable()
{
    m_link.setTalkback(true);
}

void IAXController::tbDisable()
{
    m_link.setTalkback(false);
}

void IAXController::showSettingsAction()
{
    const bool on = showSettings->isChecked();
    m_ui->settingsPane->setVisible(on);
    // The top edge stays where it was.
    const QPoint top = window->pos();
    window->adjustSize();
    window->move(top);
}

// Audio ----------------------------------------------------------------------------------------------------

void IAXController::setupMainAudio()
{
    // Any missing selection returns before the teardown, so a session already running stays in
    // place. Past this point the old session is gone, and a failed creation leaves audioSession
    // null, which makes connectAction refuse.
    for (QComboBox* m : {inDevPopup, inLeftPopup, inRightPopup, outDevPopup, outLeftPopup, outRightPopup})
        if (!hasSelection(m))
            return;
    teardownMainAudio();
    // The maps hold zero-based device channels: choosing 3 and 4 in the input menus gives {2, 3}.
    const int32_t inMap[2] = {inLeftPopup->currentData().toInt(), inRightPopup->currentData().toInt()};
    const int32_t outMap[2] = {outLeftPopup->currentData().toInt(), outRightPopup->currentData().toInt()};
    AudioSessionRecord* s = createAudioSession(selectedId(inDevPopup), selectedId(outDevPopup), 2, 2, inMap, outMap);
    if (!s) {
        emit consoleMessage(tr("IAX link: the audio devices %1 and %2 could not be opened")
                                .arg(inDevPopup->currentText(), outDevPopup->currentText()));
        return;
    }
    // The target is 0.2 s of output in frames, 9600 at 48000 Hz. It is set before the link
    // receives the session.
    s->targetFill = s->outputFormat.mSampleRate * kTargetSeconds;
    s->driftControlOn = 1;
    audioSession = s;
    m_link.setMainSession(s);
    const double rate = std::max(s->inputFormat.mSampleRate, s->outputFormat.mSampleRate);
    // Room for two channels of 0.4 s at the faster of the two rates, so that either direction
    // fits: 48000 Hz gives 19200 frames and 38400 floats.
    m_meterBuffer.assign(size_t(rate * kMeterSeconds) * 2, 0.0f);
    if (!vuTimer) {
        vuTimer = new QTimer(this);
        connect(vuTimer, &QTimer::timeout, this, &IAXController::vuEvent);
    }
    vuTimer->start(kMeterMs);
    inRun = true;
    sendMeters->setCount(m_format.chanCount);
    recvMeters->setCount(2);
}

// Unlike setupMainAudio, this tears the old session down first, so an unchecked box or a missing
// selection ends with no auxiliary session.
void IAXController::setupAuxAudio()
{
    teardownAuxAudio();
    if (!auxAudioCheck->isChecked())
        return;
    for (QComboBox* m : {tbDevPopup, tbChanPopup, cueDevPopup, cueChanPopup})
        if (!hasSelection(m))
            return;
    const int32_t inMap[1] = {tbChanPopup->currentData().toInt()};
    const int32_t outMap[1] = {cueChanPopup->currentData().toInt()};
    AudioSessionRecord* s = createAudioSession(selectedId(tbDevPopup), selectedId(cueDevPopup), 1, 1, inMap, outMap);
    if (!s) {
        emit consoleMessage(tr("IAX link: the talkback and cue devices could not be opened"));
        return;
    }
    s->targetFill = s->outputFormat.mSampleRate * kTargetSeconds;
    s->driftControlOn = 1;
    aux_audioSession = s;
    m_link.setAuxSession(s);
    tbMeters->setCount(1);
    cueMeters->setCount(1);
}

// The link must let go of the session before it is released. If the link returns null, the member
// pointer is released instead, so the session is freed exactly once. Clearing inRun makes the
// meters fall to zero while their timer goes on.
void IAXController::teardownMainAudio()
{
    if (!audioSession)
        return;
    inRun = false;
    AudioSessionRecord* old = m_link.setMainSession(nullptr);
    releaseAudioSession(old ? old : audioSession);
    audioSession = nullptr;
}

void IAXController::teardownAuxAudio()
{
    if (!aux_audioSession)
        return;
    AudioSessionRecord* old = m_link.setAuxSession(nullptr);
    releaseAudioSession(old ? old : aux_audioSession);
    aux_audioSession = nullptr;
}

void IAXController::deviceRescan()
{
    // A session whose stream stopped by itself lost its device: the call ends and the defaults come back.
    const bool mainDead = audioSession && !audioSessionDevicesRunning(audioSession);
    const bool auxDead = aux_audioSession && !audioSessionDevicesRunning(aux_audioSession);
    if ((mainDead || auxDead) && m_link.hasCall()) {
        statusField->setText(kDisconnecting);
        m_link.disconnect();
    }
    // Closing the dead session before the refresh matters: fillDeviceMenu keeps a missing device
    // listed only for a session that is still running.
    if (mainDead) {
        emit consoleMessage(tr("IAX link: an audio device of the programme went away"));
        teardownMainAudio();
    }
    if (auxDead) {
        emit consoleMessage(tr("IAX link: an audio device of the talkback or cue went away"));
        teardownAuxAudio();
    }
    // The menus cannot change during a call, and probing every API is not free: the list waits for its end.
    if (!m_link.hasCall())
        refreshAudioDevicesMenus();
    // The refresh cannot rebuild this session, as it does so only for one that exists; the
    // defaults are chosen from the refreshed menus when no call held the refresh back.
    if (mainDead) {
        inDefault();
        outDefault();
        setupMainAudio();
    }
    if (auxDead) {
        tbDefault();
        cueDefault();
        setupAuxAudio();
    }
}

// Meters ---------------------------------------------------------------------------------------------------

void IAXController::readMeter(AudioSessionRecord* s, bool input, int channels, std::vector<float>& buffer,
                              float* sum, float* peak, uint32_t* frames)
{
    // Measures the newest part of one ring buffer and writes, per channel, the sum and the largest
    // of the squared samples. Every early return leaves the outputs untouched, so the caller must
    // pass them as zeros.
    AudioRingBuffer* ring = input ? s->inputRing : s->outputRing;
    const double rate = input ? s->inputFormat.mSampleRate : s->outputFormat.mSampleRate;
    const int ringChannels = int(input ? s->inputFormat.mChannelsPerFrame : s->outputFormat.mChannelsPerFrame);
    channels = std::min({channels, ringChannels, 2});
    int64_t start = 0, end = 0;
    if (!ring || ring->GetTimeBounds(start, end) != kAudioRingBufferError_OK)
        return;
    // Just after the start the ring holds less than 0.4 s, so the window shrinks to what is there.
    uint32_t n = uint32_t(std::min<int64_t>(int64_t(rate * kMeterSeconds), end - start));
    // The buffer was sized for the programme session. An auxiliary session at 96000 Hz wants 38400
    // frames, but a buffer made for 48000 Hz holds 19200 per channel, so the reading covers 0.2 s
    // instead.
    n = std::min<uint32_t>(n, uint32_t(buffer.size() / 2));
    if (n == 0)
        return;
    alignas(AudioBufferList) uint8_t storage[audioBufferListSize(2)];
    auto* abl = reinterpret_cast<AudioBufferList*>(storage);
    abl->mNumberBuffers = uint32_t(ringChannels);
    // The channels lie one after the other in the buffer, not interleaved: channel 0 starts at 0
    // and channel 1 at n. Each takes n * 4 bytes of float samples.
    for (int c = 0; c < ringChannels; ++c)
        abl->mBuffers[c] = {1, n * 4, buffer.data() + size_t(c) * n};
    // Reading starts at end - n, so the fetched frames are the latest ones.
    if (ring->Fetch(abl, n, end - n) != kAudioRingBufferError_OK)
        return;
    for (int c = 0; c < channels; ++c) {
        const float* x = buffer.data() + size_t(c) * n;
        float s2 = 0, pk = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // Squaring removes the sign and gives power: samples 0.5 and -0.5 both give 0.25, so
            // the peak is 0.25 and the sum 0.5.
            const float q = x[i] * x[i];
            s2 += q;
            pk = std::max(pk, q);
        }
        sum[c] = s2;
        peak[c] = pk;
    }
    *frames = n;
}

// All levels start at zero, so a missing session or a failed read draws empty bars rather than old
// values. The reads can share m_meterBuffer because each one reduces its samples to sums and peaks
// before the next overwrites them.
void IAXController::vuEvent()
{
    float sendSum[2] = {}, sendPeak[2] = {}, recvSum[2] = {}, recvPeak[2] = {};
    uint32_t sendFrames = 0, recvFrames = 0;
    if (audioSession && inRun) {
        readMeter(audioSession, true, 2, m_meterBuffer, sendSum, sendPeak, &sendFrames);
        if (m_format.chanCount == 1) {
            // A mono format has one send bar for two input channels: it shows their average power
            // and the higher peak. Sums of 1200 and 400 become 800, still to be divided by the
            // same frame count.
            sendSum[0] = (sendSum[0] + sendSum[1]) / 2;
            sendPeak[0] = std::max(sendPeak[0], sendPeak[1]);
        }
        readMeter(audioSession, false, 2, m_meterBuffer, recvSum, recvPeak, &recvFrames);
    }
    auto show = [](VUView* m, int c, float sum, float peak, uint32_t frames) {
        // Both values passed to vuScale are powers, not amplitudes. The test on frames avoids
        // dividing by zero when nothing was read.
        m->updateChannel(c, qxlink::vuScale(peak), frames ? qxlink::vuScale(sum / float(frames)) : 0.0f);
    };
    show(sendMeters, 0, sendSum[0], sendPeak[0], sendFrames);
    if (m_format.chanCount == 2)
        show(sendMeters, 1, sendSum[1], sendPeak[1], sendFrames);
    show(recvMeters, 0, recvSum[0], recvPeak[0], recvFrames);
    show(recvMeters, 1, recvSum[1], recvPeak[1], recvFrames);

    float tbSum[2] = {}, tbPeak[2] = {}, cueSum[2] = {}, cuePeak[2] = {};
    uint32_t tbFrames = 0, cueFrames = 0;
    // inRun is set by setupMainAudio alone, so the talkback and cue meters stay at zero unless the
    // programme session is running too.
    if (aux_audioSession && inRun) {
        readMeter(aux_audioSession, true, 1, m_meterBuffer, tbSum, tbPeak, &tbFrames);
        readMeter(aux_audioSession, false, 1, m_meterBuffer, cueSum, cuePeak, &cueFrames);
    }
    show(tbMeters, 0, tbSum[0], tbPeak[0], tbFrames);
    show(cueMeters, 0, cueSum[0], cuePeak[0], cueFrames);
}
