/*
 * Runs the mixer window: it keeps one strip for each player and recorder the mirror (`image`)
 * holds, shows meters and the selected item, and turns the output controls into server commands.
 * Notices drive it: list changes queue a pass that compares the mirror with the strips held, adds
 * and removes strips, then syncs them. Mirror items are read under the image's lock. Selection
 * goes round through the pSelChanged notice, and `selected` then decides what the menu actions
 * work on. The last output list is kept in `outList`, from which the controls are set and the next
 * routing command is built.
 */
#include "client/mixer/MixerController.h"

#include "client/core/ClipboardCopy.h"

#include "client/console/QxConsoleController.h"
#include "client/core/CommandArgs.h"
#include "client/core/QxManagerConn.h"
#include "client/core/QxPasteboard.h"
#include "client/core/database.h"
#include "client/core/sshTunnel.h"
#include "client/mixer/PlayerController.h"
#include "client/widgets/StripInterfaces.h"
#include "client/widgets/VUView.h"
#include "client/widgets/WindowFrame.h"
#include "platform/IdentityRegistry.h"
#include "platform/MainThread.h"
#include "platform/Preferences.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {
// The userInfo keys by which notices are both posted and read here. A handler that does not find
// its key leaves the window as it is.
const QString kValue = QStringLiteral("Value");
const QString kPlayer = QStringLiteral("Player");

// The order of the items is part of the protocol with the outputs: index k stands for channels 2k
// and 2k + 1, so Cue is channels 2 and 3. setOutputControls and sendSetout both count on it.
QComboBox* busPopUp(QWidget* parent, const QString& name)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    box->addItems({QStringLiteral("Monitor"), QStringLiteral("Cue"), QStringLiteral("Main"), QStringLiteral("Alternate")});
    return box;
}
// The slider holds the cube root of the gain times kFaderScale. Its top is position 1.5, which
// outputControlAction turns into a gain of 1.5 * 1.5 * 1.5 = 3.375; gain 1 lies at two thirds of
// the travel.
QSlider* levelSlider(QWidget* parent, const QString& name)
{
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(name);
    s->setRange(0, 3 * MixerController::kFaderScale / 2);
    return s;
}
} // namespace

MixerController::MixerController(QObject* parent) : QObject(parent)
{
    // Goes along as the sender with the commands sent and the pSelChanged notices posted from
    // here.
    m_identity = qx::identityOf(this);
}

// The order matters: observers go first, so that no notice calls into an object being taken apart,
// then the workers are stopped. The strips get preClose and their holders are let go while the
// window that parents their views still exists. The window has no parent, so it has to be deleted
// by hand.
MixerController::~MixerController()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    m_workers.stopAll();
    for (const auto& h : players)
        if (auto* s = h->getObjectOfClass<StripController>())
            s->preClose();
    for (const auto& h : recorders)
        if (auto* s = h->getObjectOfClass<StripController>())
            s->preClose();
    players.clear();
    recorders.clear();
    delete window;
}

// Builds the widgets once and returns the same window after that. Signals other than the
// splitter's are connected in awakeFromNib, so until then the controls send nothing.
QWidget* MixerController::makeWindow()
{
    if (window)
        return window;
    window = new QWidget(nullptr, Qt::Window);
    window->setObjectName(QStringLiteral("window"));
    window->setWindowTitle(QStringLiteral("Mixer"));
    window->resize(900, 520);
    auto* outer = new QHBoxLayout(window);
    outer->setContentsMargins(4, 4, 4, 4);

    // The side column: bus meter, meters switch, the two outputs.
    auto* side = new QWidget(window);
    side->setFixedWidth(120);
    auto* col = new QVBoxLayout(side);
    col->setContentsMargins(0, 0, 0, 0);
    vuMeters = new VUView(side);
    vuMeters->setObjectName(QStringLiteral("vuMeters"));
    vuMeters->setMinimumHeight(200);
    col->addWidget(vuMeters, 1);
    vuOnCheck = new QCheckBox(QStringLiteral("Meters"), side);
    vuOnCheck->setObjectName(QStringLiteral("vuOnCheck"));
    col->addWidget(vuOnCheck);
    monLable = new QLabel(QStringLiteral("Monitor"), side);
    monLable->setObjectName(QStringLiteral("monLable"));
    col->addWidget(monLable);
    monBusList = busPopUp(side, QStringLiteral("monBusList"));
    col->addWidget(monBusList);
    monVolume = levelSlider(side, QStringLiteral("monVolume"));
    col->addWidget(monVolume);
    phonesLable = new QLabel(QStringLiteral("Phones"), side);
    phonesLable->setObjectName(QStringLiteral("phonesLable"));
    col->addWidget(phonesLable);
    phonesBusList = busPopUp(side, QStringLiteral("phonesBusList"));
    col->addWidget(phonesBusList);
    phonesVolume = levelSlider(side, QStringLiteral("phonesVolume"));
    col->addWidget(phonesVolume);

    // The split: players left, recorders right.
    auto* main = new QWidget(window);
    auto* mainCol = new QVBoxLayout(main);
    mainCol->setContentsMargins(0, 0, 0, 0);
    mainSplit = new QSplitter(Qt::Horizontal, main);
    mainSplit->setObjectName(QStringLiteral("mainSplit"));
    auto* playerArea = new QScrollArea(mainSplit);
    baseView = new MixerBaseView;
    baseView->setObjectName(QStringLiteral("baseView"));
    // Eight slots to begin with; setSlotCount changes the width once the server's settings say how
    // many to show.
    baseView->resize(8 * MixerBaseView::kSlotWidth, 420);
    playerArea->setWidget(baseView);
    // The scroll area must leave the size of its content alone: setSlotCount sets this view's
    // width, and rUpdateOnMainThread sets the height of the recorders' view in the same way.
    playerArea->setWidgetResizable(false);
    auto* recArea = new QScrollArea(mainSplit);
    // The pane is never narrower than a strip with the scroll bar beside it: however many strips are stacked
    // and whether or not it scrolls up and down, every strip is whole across.
    recArea->setMinimumWidth(RecorderBaseView::kWidth + 2 * recArea->frameWidth() +
                             recArea->verticalScrollBar()->sizeHint().width());
    // Has to come after setMinimumWidth, because maxRecorderPane reads the pane's minimum to keep
    // the maximum from falling below it.
    recArea->setMaximumWidth(maxRecorderPane(recArea));
    recView = new RecorderBaseView;
    recView->setObjectName(QStringLiteral("recView"));
    recView->setGeometry(0, 0, RecorderBaseView::kWidth, 0);
    recArea->setWidget(recView);
    recArea->setWidgetResizable(false);
    // Adding them in this order fixes the indexes: 0 is the players' pane and 1 the recorders',
    // which the width rules below fetch as widget(1).
    mainSplit->addWidget(playerArea);
    mainSplit->addWidget(recArea);
    // Extra width from a larger window goes to the players, while the recorders keep theirs.
    mainSplit->setStretchFactor(0, 1);
    mainSplit->setStretchFactor(1, 0);
    mainSplit->setCollapsible(0, false);
    mainCol->addWidget(mainSplit, 1);
    // QSplitter reports the handle before pane 1 as index 1, whereas constrainSplitPosition counts
    // dividers from 0. The move has already happened when the signal comes, so a position that is
    // too far left is corrected afterwards by setting the pane widths anew.
    connect(mainSplit, &QSplitter::splitterMoved, this, [this](int pos, int index) {
        const int allowed = constrainSplitPosition(pos, index - 1);
        if (allowed != pos)
            resizeSubviewWithWidth(float(mainSplit->width() - allowed - mainSplit->handleWidth()));
    });
    properties = new QLabel(main);
    properties->setObjectName(QStringLiteral("properties"));
    mainCol->addWidget(properties);

    outer->addWidget(main, 1);
    outer->addWidget(side);
    return window;
}

// Works once only, as a second run would register every observer and connection twice. The widgets
// must exist before the observers that write to them, and baseView is given the `image` held at
// this moment.
void MixerController::awakeFromNib()
{
    if (inited)
        return;
    inited = true;
    makeWindow();
    baseView->setDelegate(this);
    baseView->setImage(image);
    vuMeters->setIsVert(true);
    vuMeters->setCount(8);

    auto& nc = qx::NotificationCenter::defaultCenter();
    nc.addObserver(this, QStringLiteral("vuInstanceData"), {}, [this](const qx::Notification& n) { vuUpdate(n); });
    nc.addObserver(this, QStringLiteral("vuStateChange"), {}, [this](const qx::Notification& n) { vuEnable(n); });
    // The list notices only queue a pass, so strips are never created or removed inside the call
    // that posts the notice.
    nc.addObserver(this, QStringLiteral("playersChanged"), {}, [this](const qx::Notification&) { playersUpdate(); });
    nc.addObserver(this, QStringLiteral("recChanged"), {}, [this](const qx::Notification&) { recordersUpdate(); });
    nc.addObserver(this, QStringLiteral("resetImage"), {}, [this](const qx::Notification&) {
        playersUpdate();
        recordersUpdate();
    });
    nc.addObserver(this, QStringLiteral("metaChanged"), {}, [this](const qx::Notification& n) { metaUpdate(n); });
    nc.addObserver(this, QStringLiteral("pSelChanged"), {}, [this](const qx::Notification& n) { playerSelect(n); });
    // The outputs of a new connection now, not when the 30-second refresh next comes round. Queued: the
    // query waits for its reply, which the connection's other observers should not wait for.
    nc.addObserver(this, QStringLiteral("consoleConnected"), {}, [this](const qx::Notification&) {
        QMetaObject::invokeMethod(this, &MixerController::outputListRefresh, Qt::QueuedConnection);
    });

    // `clicked` comes from the operator alone. vuEnable's setChecked does not emit it, so a state
    // reported by the server is not sent back as a command.
    connect(vuOnCheck, &QCheckBox::clicked, this, [this](bool on) {
        if (console)
            console->setMetersState(on);
    });
    // `valueChanged` also fires when code moves the slider, which is why setOutputControls blocks
    // signals around setValue.
    for (QSlider* s : {monVolume, phonesVolume})
        connect(s, &QSlider::valueChanged, this, [this, s] { outputControlAction(s); });
    // `activated` comes only from a choice by the operator, so setCurrentIndex in
    // setOutputControls sends no setout.
    for (QComboBox* b : {monBusList, phonesBusList})
        connect(b, &QComboBox::activated, this, [this, b] { outputControlAction(b); });

    // Placement from the preferences the application writes at quit.
    if (qx::Preferences::contains(QStringLiteral("RecViewWidth")))
        resizeSubviewWithWidth(qx::Preferences::value(QStringLiteral("RecViewWidth")).toFloat());
    qx::restoreWindowFrame(window, QStringLiteral("MixerView"));
    qx::restoreWindowVisibility(window, QStringLiteral("MixerView"), true, false);

    m_syncTimer = new QTimer(this);
    m_syncTimer->setInterval(30000);
    connect(m_syncTimer, &QTimer::timeout, this, &MixerController::outputListRefresh);
    m_syncTimer->start();

    // Strips and slots for what the mirror already holds: its list notices and the server's settings may
    // have gone out before this window observed them. Likewise the outputs of a session that is connected
    // already.
    playersUpdate();
    // Both passes are queued and run after this method has returned, while setSlotCount works at
    // once.
    recordersUpdate();
    setSlotCount();
    if (session && session->isConnected())
        QMetaObject::invokeMethod(this, &MixerController::outputListRefresh, Qt::QueuedConnection);
}

// Strips ------------------------------------------------------------------------------------------------

void MixerController::playersUpdate()
{
    // Queued even when the caller is on the main thread already, so the pass starts from the event
    // loop and not while a caller holds the image's lock. Several notices in a row queue several
    // passes; a later one with nothing new to add or remove only syncs the strips.
    QMetaObject::invokeMethod(this, &MixerController::pUpdateOnMainThread, Qt::QueuedConnection);
}

void MixerController::recordersUpdate()
{
    QMetaObject::invokeMethod(this, &MixerController::rUpdateOnMainThread, Qt::QueuedConnection);
}

// Null when the player has no strip. The pointer is borrowed from the holder in `players`, so it
// must not be kept across a pass that may remove that holder.
PlayerController* MixerController::playerStrip(quint32 player) const
{
    const auto it = players.constFind(player);
    return it == players.constEnd() ? nullptr : (*it)->getObjectOfClass<PlayerController>();
}

QWidget* MixerController::recorderView(quint32 uid) const
{
    const auto it = recorders.constFind(uid);
    return it == recorders.constEnd() ? nullptr : (*it)->getView();
}

// Brings `players` in line with the mirror. With strips 0 and 1 held and players 1 and 2 in the
// mirror, strip 2 is created, 1 stays and 0 is closed. One lock spans both loops, so additions and
// removals are judged by the same state of the mirror.
void MixerController::pUpdateOnMainThread()
{
    if (!image)
        return;
    {
        std::lock_guard g(image->getLock());
        const QList<quint32> listed = image->getPlayerList();
        // Taken before the additions, so the removal loop looks only at strips from earlier passes
        // and can take entries out of `players` while it runs.
        const QList<quint32> had = players.keys();
        for (quint32 n : listed) {
            if (players.contains(n))
                continue;
            auto holder = std::make_shared<customViewFromNib>(QStringLiteral("Player"));
            // A strip that cannot be built is not entered in `players`, so the next pass tries
            // that player again.
            if (!holder->getNib())
                continue;
            auto* strip = holder->getObjectOfClass<PlayerController>();
            QWidget* view = holder->getView();
            if (!strip || !view)
                continue;
            players.insert(n, holder);
            strip->setPlayerNumber(n);
            strip->setImage(image);
            strip->setSession(session);
            strip->setEditPanel(editPanel);
            view->setParent(baseView);
            // Qt hides a widget when its parent changes, so it has to be shown after setParent.
            view->show();
        }
        for (quint32 n : had) {
            if (image->itemByPlayer(n))
                continue;
            // Deselects before the strip goes, so the menu actions do not stay aimed at a player
            // that is gone. The image's lock is held here; playerSelect returns on -1 before it
            // would take that lock.
            if (qint32(n) == selected)
                qx::NotificationCenter::defaultCenter().post(QStringLiteral("pSelChanged"), m_identity,
                                                             {{kPlayer, -1}});
            // `take` removes the entry but hands over the holder, which keeps the strip and view
            // in existence through preClose and the detaching below.
            const auto holder = players.take(n);
            if (auto* strip = holder->getObjectOfClass<PlayerController>())
                strip->preClose();
            // Ends baseView's ownership of the view as its child.
            if (QWidget* view = holder->getView())
                view->setParent(nullptr);
            baseView->update();
        }
    }
    // Runs over old and new strips alike, once the lock has been released.
    for (const auto& h : players)
        if (auto* strip = h->getObjectOfClass<PlayerController>())
            strip->sync();
}

// Closes the strips whose item has left the mirror, then walks the list from top to bottom, so
// strips are placed anew in list order on every pass and the space of a removed one closes up.
void MixerController::rUpdateOnMainThread()
{
    if (!image)
        return;
    const QList<quint32> list = image->getRecListCopy();
    {
        std::lock_guard g(image->getLock());
        // keys() returns a copy, so taking entries out inside the loop does not disturb it.
        for (quint32 uid : recorders.keys()) {
            if (image->itemByUID(uid))
                continue;
            const auto holder = recorders.take(uid);
            if (auto* strip = holder->getObjectOfClass<RecorderStrip>())
                strip->preClose();
            if (QWidget* view = holder->getView())
                view->setParent(nullptr);
            recView->update();
        }
    }
    // setPosition takes a strip's top and returns the top for the next one: a first strip that
    // returns 90 puts the second at 90. After the loop y is the height of the whole stack.
    float y = 0;
    for (quint32 uid : list) {
        const auto it = recorders.constFind(uid);
        if (it != recorders.constEnd()) {
            if (auto* strip = (*it)->getObjectOfClass<RecorderStrip>())
                y = strip->setPosition(y);
            continue;
        }
        auto holder = std::make_shared<customViewFromNib>(QStringLiteral("Recorder"));
        auto* strip = holder->getNib() ? holder->getObjectOfClass<RecorderStrip>() : nullptr;
        QWidget* view = holder->getNib() ? holder->getView() : nullptr;
        // Skipped without moving y, so a strip that cannot be built leaves no gap.
        if (!strip || !view)
            continue;
        recorders.insert(uid, holder);
        strip->setUID(uid);
        y = strip->setPosition(y);
        strip->setImage(image);
        strip->setSession(session);
        view->setParent(recView);
        view->show();
    }
    if (recView->resize(y) && mainSplit)
        mainSplit->widget(1)->update();
    for (const auto& h : recorders)
        if (auto* strip = h->getObjectOfClass<RecorderStrip>())
            strip->sync();
}

// Notices -----------------------------------------------------------------------------------------------

void MixerController::vuUpdate(const qx::Notification& n)
{
    const auto uid = n.userInfo.constFind(QStringLiteral("UID"));
    const auto count = n.userInfo.constFind(QStringLiteral("Count"));
    const auto data = n.userInfo.constFind(QStringLiteral("Data"));
    // Only data for UID 0 feeds the window's own meter. An absent UID is refused explicitly, since
    // it must not pass for 0.
    if (uid == n.userInfo.constEnd() || uid->toUInt() != 0 || count == n.userInfo.constEnd() ||
        data == n.userInfo.constEnd())
        return;
    const QByteArray bytes = data->toByteArray();
    const int k = count->toInt();
    // Each channel has two bytes, and both Count and the data's length limit the loop: a Count of
    // 8 with 10 bytes updates channels 0 to 4. The quint8 cast keeps bytes above 127 from turning
    // negative; 255 becomes 1.0 and 51 becomes 0.2.
    for (int i = 0; i < k && 2 * i + 1 < bytes.size(); ++i)
        vuMeters->updateChannel(i, float(quint8(bytes[2 * i])) / 255.0f, float(quint8(bytes[2 * i + 1])) / 255.0f);
}

void MixerController::vuEnable(const qx::Notification& n)
{
    if (n.userInfo.contains(kValue))
        vuOnCheck->setChecked(n.value().toUInt() != 0);
}

void MixerController::metaUpdate(const qx::Notification& n)
{
    // Value is the UID of the changed item, and setSlotCount reads item 0 alone. The test for the
    // key comes first because an absent value would also convert to 0.
    if (n.userInfo.contains(kValue) && n.value().toUInt() == 0)
        setSlotCount();
}

void MixerController::setSlotCount()
{
    if (!image)
        return;
    // Tells an absent setting, which leaves the width as it is, from one that is present but does
    // not read as a number, which gives eight slots.
    std::optional<QString> visible;
    {
        std::lock_guard g(image->getLock());
        if (const qxItemPtr settings = image->itemByUID(0)) {
            const auto it = settings->getMetaData().constFind(QStringLiteral("client_players_visible"));
            if (it != settings->getMetaData().constEnd())
                visible = *it;
        }
    }
    if (!visible)
        return;
    float count = visible->toFloat();
    if (count == 0.0f)
        count = 8;
    // Rounded after the multiplication, so a setting of 2.5 shows two and a half slots.
    baseView->resize(int(std::lround(MixerBaseView::kSlotWidth * count)), baseView->height());
    baseView->update();
}

void MixerController::playerSelect(const qx::Notification& n)
{
    const auto p = n.userInfo.constFind(kPlayer);
    if (p == n.userInfo.constEnd())
        return;
    // Set here and nowhere else in this file: the code that deselects posts pSelChanged and lets
    // the change arrive by this way, so other observers of the notice hear of it too.
    selected = p->toInt();
    if (selected == -1) {
        properties->setText(QString());
        return;
    }
    if (!image || selected < 0)
        return;
    // Put together under the lock from the item's metadata and shown after the lock is released,
    // for example "[NAME] Song [ARTIST] Band" when there is no OutCue or Album.
    QString text;
    {
        std::lock_guard g(image->getLock());
        const qxItemPtr item = image->itemByPlayer(quint32(selected));
        if (!item || !item->getMetaData().contains(QStringLiteral("Name")))
            return;
        const qxMetaData& m = item->getMetaData();
        text = QStringLiteral("[NAME] ") + m.value(QStringLiteral("Name"));
        if (m.contains(QStringLiteral("OutCue")))
            text += QStringLiteral(" [OUTCUE] ") + m.value(QStringLiteral("OutCue"));
        if (m.contains(QStringLiteral("Artist")))
            text += QStringLiteral(" [ARTIST] ") + m.value(QStringLiteral("Artist"));
        if (m.contains(QStringLiteral("Album")))
            text += QStringLiteral(" [ALBUM] ") + m.value(QStringLiteral("Album"));
    }
    properties->setText(text);
}

// Loading, selection, menu ------------------------------------------------------------------------------

bool MixerController::loadPlayer(int player, const QString& url)
{
    // The container refuses addresses that are not one line; this keeps it so for any caller.
    if (!session || player < 0 || !qx::isSingleLine(url))
        return false;
    // The address goes in last because it may hold percent escapes: a later arg() would take "%20"
    // for a place marker. True means that the command was handed to the session, not that the
    // player has loaded.
    session->SendString(QStringLiteral("load %1 %2").arg(player).arg(url), nullptr, m_identity);
    return true;
}

void MixerController::newRecorder()
{
    if (session)
        session->SendString(QStringLiteral("newrec"), nullptr, m_identity);
}

void MixerController::singleClickAction(QWidget*)
{
    qx::NotificationCenter::defaultCenter().post(QStringLiteral("pSelChanged"), m_identity, {{kPlayer, -1}});
}

void MixerController::doubleClickAction(QWidget*) {}

void MixerController::dropRefused(const QString& why)
{
    qWarning("mixer: %s", qPrintable(why));
    // Posted in the session's name as if it were a reply, with the line end added, so observers of
    // session responses get the refusal too. Without a session it is only logged.
    if (session)
        qx::NotificationCenter::defaultCenter().post(QStringLiteral("sessionResponseRecd"),
                                                     qx::objectVariant(session),
                                                     {{kValue, why + QLatin1Char('\n')}});
}

bool MixerController::waitForWorkers(int timeoutMs)
{
    return m_workers.waitIdle(std::chrono::milliseconds(timeoutMs));
}

bool MixerController::validateUserInterfaceItem(const QString& action) const
{
    if (action == QLatin1String("newRecorder"))
        return true;
    // `selected` can name a player that has no strip; strip is then null, and cut, delete and
    // getInfo are off.
    PlayerController* strip = selected >= 0 ? playerStrip(quint32(selected)) : nullptr;
    if (action == QLatin1String("copy") || action == QLatin1String("clear"))
        return selected >= 0;
    // Cut and Delete unload the player: they keep the rule of the strip's unload button, so that a
    // player on the air is never taken off by the menu or its keys.
    if (action == QLatin1String("cut") || action == QLatin1String("delete"))
        return strip && strip->unloadEnabled();
    if (action == QLatin1String("getInfo")) {
        if (!strip)
            return false;
        // Only an item with a non-zero library ID has something to open. An absent ID or one that
        // is not a number converts to 0 and counts as none.
        const auto meta = strip->getMetaData();
        return meta && meta->value(QStringLiteral("ID")).toLongLong() != 0;
    }
    return false;
}

// Delete and getInfo test their own conditions again further down, so they may be called without
// validateUserInterfaceItem.
void MixerController::performAction(const QString& action)
{
    if (action == QLatin1String("newRecorder"))
        newRecorder();
    else if (action == QLatin1String("getInfo"))
        getInfo();
    else if (action == QLatin1String("copy"))
        copySelected();
    else if (action == QLatin1String("cut")) {
        // Tested before the copy: otherwise a cut on a player that may not be unloaded would
        // replace the clipboard and then leave the player where it is.
        if (validateUserInterfaceItem(action)) {
            copySelected();
            deleteSelected();
        }
    } else if (action == QLatin1String("delete"))
        deleteSelected();
    else if (action == QLatin1String("clear"))
        singleClickAction(nullptr);
}

void MixerController::copySelected()
{
    PlayerController* strip = selected >= 0 ? playerStrip(quint32(selected)) : nullptr;
    if (!strip)
        return;
    // The clipboard holds the player's item from now on (its UID and metadata: a paste of ours reads
    // them). Its data owns all it holds, so another program may ask for it at any time, the handover to
    // a clipboard manager at quit included. The server settings stay off it: any program may read the
    // clipboard.
    qx::PasteboardRows rows = strip->pasteboardItem();
    // The library's current address follows from a worker.
    const std::optional<QVariantMap> settings = image ? image->getServerSettings() : std::nullopt;
    sshTunnelController* tunnel = session ? session->tunnelController() : nullptr;
    // The clipboard takes ownership of the mime data. The lookup gets no settings without an image
    // and a null tunnel without a session.
    QGuiApplication::clipboard()->setMimeData(
        qx::startCopy(std::move(rows), qx::libraryLookupMaker(settings, tunnel), m_workers));
}

void MixerController::deleteSelected()
{
    PlayerController* strip = selected >= 0 ? playerStrip(quint32(selected)) : nullptr;
    // Tested again here because performAction passes a delete on without validating it.
    if (strip && strip->unloadEnabled())
        strip->unloadAction();
}

void MixerController::getInfo()
{
    PlayerController* strip = selected >= 0 ? playerStrip(quint32(selected)) : nullptr;
    if (!strip || !image)
        return;
    const auto meta = strip->getMetaData();
    if (!meta)
        return;
    const QString id = meta->value(QStringLiteral("ID"));
    if (meta->value(QStringLiteral("ID")).toLongLong() == 0)
        return;
    const std::optional<QVariantMap> settings = image->getServerSettings();
    if (!settings)
        return;
    sshTunnelController* tunnel = session ? session->tunnelController() : nullptr;
    // A copy, so that the default report added below does not stay in managerOptions and tie later
    // calls to this session.
    QxManagerConn::Options options = managerOptions;
    if (!options.report)
        options.report = QxManagerConn::consoleReport(session);
    // The library, the tunnel and the manager may all take their time: none of it on the main thread.
    m_workers.start([id, settings, tunnel, options](const std::atomic_bool& stop) {
        // The lambda owns copies of the id, settings and options and touches no member of the
        // controller. The tunnel is a bare pointer and has to outlive the run. Settings were found
        // present above, so they can be dereferenced.
        QxManagerConn::openLibraryItems({id}, *settings, tunnel, options, stop);
    });
}

// Outputs -----------------------------------------------------------------------------------------------

void MixerController::outputListRefresh()
{
    // Emptied first, so that without an image the controls are hidden as for an empty reply. The
    // list stays in place afterwards, because sendSetout builds its command from it.
    outList.clear();
    if (image)
        outList = image->getOutputs();
    if (outList.isEmpty()) {
        for (QWidget* w : std::initializer_list<QWidget*>{monVolume, monBusList, phonesVolume, phonesBusList})
            w->hide();
        return;
    }
    setOutputControls(QStringLiteral("Monitor"), monBusList, monVolume, monLable);
    setOutputControls(QStringLiteral("Phones"), phonesBusList, phonesVolume, phonesLable);
}

// Shows the first group of that name which is not offline and has a channel in use, and hides the
// three widgets when there is none.
void MixerController::setOutputControls(const QString& name, QComboBox* bus, QSlider* volume, QLabel* caption)
{
    for (const QVariantMap& g : outList) {
        if (g.value(QStringLiteral("Name")).toString() != name || !g.contains(QStringLiteral("Type")) ||
            g.value(QStringLiteral("Type")).toString() == QLatin1String("offline"))
            continue;
        int channel = -1;
        // Channels are stored under "0", "1" and so on, ending at the first absent number; a
        // negative value is an unused channel. With -1, 4, 5 the loop stops at 4, which makes k =
        // 2, the Main bus.
        for (int i = 0; g.contains(QString::number(i)); ++i) {
            const int c = g.value(QString::number(i)).toInt();
            if (c >= 0) {
                channel = c;
                break;
            }
        }
        if (channel < 0)
            continue;
        const int k = channel / 2;
        bus->show();
        caption->show();
        // Channels from 8 up belong to no bus in the list, so nothing is selected; sendSetout in
        // turn sends nothing for index -1.
        bus->setCurrentIndex(k < 4 ? k : -1);
        // The inverse of the cube in outputControlAction: a volume of 0.125 puts the slider at
        // about half of kFaderScale.
        float p = std::pow(g.value(QStringLiteral("Volume")).toFloat(), 0.33333f);
        // Written as a negation so that NaN, which pow gives for a negative volume, also ends up
        // as 0.
        if (!(p > 0.0f))
            p = 0.0f;
        // Without it, setValue would emit valueChanged and send the server's own volume back as an
        // outvol, slightly altered by the rounding.
        const QSignalBlocker block(volume);
        volume->setValue(int(std::lround(p * kFaderScale)));
        volume->show();
        return;
    }
    volume->hide();
    bus->hide();
    caption->hide();
}

void MixerController::outputControlAction(QObject* control)
{
    if (!session)
        return;
    if (control == monVolume || control == phonesVolume) {
        const auto* slider = static_cast<QSlider*>(control);
        const float p = float(slider->value()) / float(kFaderScale);
        // The cube gives finer control at low levels: position 0.5 becomes gain 0.125, and
        // position 1 stays 1.
        float g = p * p * p;
        if (g < 0.0f)
            g = 0.0f;
        session->SendString(QStringLiteral("outvol %1 %2")
                                .arg(control == monVolume ? QStringLiteral("Monitor") : QStringLiteral("Phones"))
                                .arg(qx::floatText(g)),
                            nullptr, m_identity);
    } else if (control == monBusList) {
        sendSetout(QStringLiteral("Monitor"), monBusList);
    } else if (control == phonesBusList) {
        sendSetout(QStringLiteral("Phones"), phonesBusList);
    }
}

void MixerController::sendSetout(const QString& name, QComboBox* bus)
{
    if (outList.isEmpty())
        return;
    // Points into outList, so it must not be used after the list is replaced at the end.
    const QVariantMap* group = nullptr;
    for (const QVariantMap& g : outList)
        if (g.value(QStringLiteral("Name")).toString() == name) {
            group = &g;
            break;
        }
    const int k = bus->currentIndex();
    // The command carries the whole group, not just the new bus, so nothing is sent unless Type,
    // Mute and UID are all there to be repeated.
    if (!group || k < 0 || !group->contains(QStringLiteral("Type")) || !group->contains(QStringLiteral("Mute")) ||
        !group->contains(QStringLiteral("UID")))
        return;
    QString map;
    int count = 0;
    for (int i = 0; group->contains(QString::number(i)); ++i, ++count) {
        const int c = group->value(QString::number(i)).toInt();
        // Moves each used channel to the chosen bus but keeps its side: even channels go to 2k and
        // odd ones to 2k + 1, while negative ones stay as they are. For k = 1, the channels 4, 5,
        // -1 become "2 3 -1 " with a count of 3. The closing space separates the map from the UID.
        map += QString::number(c >= 0 ? 2 * k + (c % 2) : c) + QLatin1Char(' ');
    }
    // The group's texts come from the server's reply; they stay one line.
    const QString command = QStringLiteral("setout ") + name + QStringLiteral("  ") +
                            qx::commandArg(group->value(QStringLiteral("Type")).toString()) + QLatin1Char(' ') +
                            qx::commandArg(group->value(QStringLiteral("Mute")).toString()) + QLatin1Char(' ') +
                            QString::number(count) + QLatin1Char(' ') + map +
                            qx::commandArg(group->value(QStringLiteral("UID")).toString());
    session->SendString(command, nullptr, m_identity);
    // Asked for again, so that the next command starts from the server's list and not from the one
    // this command was meant to change.
    outList = image ? image->getOutputs() : QList<QVariantMap>{};
}

// Split view --------------------------------------------------------------------------------------------

int MixerController::constrainSplitPosition(int p, int index) const
{
    // The split has a single divider, number 0; for another index, or before the split exists, the
    // position passes unchanged.
    if (!mainSplit || index != 0)
        return p;
    const int W = mainSplit->width(), d = mainSplit->handleWidth();
    const int widest = maxRecorderPane(mainSplit->widget(1));
    // p is the divider's left edge, so W - p - d is what remains for the recorders. With W = 900,
    // d = 5 and widest = 300, p = 500 would leave 395, so the answer is 595, which leaves exactly
    // 300.
    return W - p - d > widest ? W - widest - d : p;
}

int MixerController::maxRecorderPane(const QWidget* pane)
{
    // The pane's minimum wins over the limit, so a whole strip with its scroll bar still fits on
    // systems with wide scroll bars. Without a pane the limit stands alone.
    return std::max(kMaxRecorderPane, pane ? pane->minimumWidth() : 0);
}

void MixerController::resizeSubviewWithWidth(float w)
{
    if (!mainSplit)
        return;
    // The width may come from the preferences as well as from a drag, so the limit is applied here
    // too.
    const int r = int(std::min(w, float(maxRecorderPane(mainSplit->widget(1)))));
    const int total = mainSplit->width() - mainSplit->handleWidth();
    // The sizes share the width without the handle: with 775 in all, a handle of 5 and r = 200,
    // the players get 570. In a split narrower than r they get 0, not a negative size.
    mainSplit->setSizes({std::max(0, total - r), r});
}
