/*
 * Builds and runs one recorder's strip: a folded view with name, status, times, meter, gain fader
 * and buttons, and a set-up pane that unfolds below it. State comes in through sync, which reads
 * the item's status word and volume from the ServerImage, and through notices for levels, gain,
 * metadata and timer ticks. The operator's actions go out through send as text commands carrying
 * the recorder's UID. awakeFromNib must run first, because it creates the widgets and
 * metaController that the other methods use; setUID, setSession and setImage then tie the strip to
 * its recorder. Item lookups and metadata reads happen under the image's lock.
 */
#include "client/recorders/RecorderController.h"

#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/TimeFormatConverter.h"
#include "client/recorders/RecorderMetaController.h"
#include "client/widgets/NamedImages.h"
#include "client/widgets/StripContainers.h"
#include "client/widgets/VUView.h"
#include "client/widgets/clickableView.h"
#include "client/widgets/customViewFromNib.h"
#include "platform/IdentityRegistry.h"
#include "platform/NotificationCenter.h"

#include <QBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QToolButton>
#include <cmath>
#include <mutex>

namespace {

// The slider holds whole numbers, so its travel 0 to 1 is split into this many steps. faderAction
// and updateGainUI must scale by the same number.
constexpr int kFaderSteps = 1000;

QString timeText(float seconds)
{
    TimeFormatConverter t;
    t.setSeconds(seconds);
    return t.getTimeString(false);
}

// The strip's own images, which the shared ones do not hold: the record button lit and dark, the lock, and
// the outlines behind the folded and the unfolded strip. Drawn once.
constexpr QSize kButtonImage(28, 20);

QPixmap recordButton(bool lit)
{
    // As the shared stop and play buttons: a rounded face, lit or dark, with its sign, here a round one.
    QPixmap pm(kButtonImage);
    // A new QPixmap has undefined contents, so it is cleared before anything is drawn on it.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(40, 40, 40));
    p.setBrush(lit ? QColor(215, 35, 30) : QColor(90, 90, 90));
    // The half-pixel inset puts the one-pixel border exactly on the edge pixels of the 28 by 20
    // image. The numbers here and in the circle below are fixed, so they have to change together
    // with kButtonImage.
    p.drawRoundedRect(QRectF(0.5, 0.5, 27, 19), 4, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(lit ? QColor(Qt::white) : QColor(225, 90, 80));
    p.drawEllipse(QRectF(9, 5, 10, 10));
    return pm;
}

QPixmap lockImage()
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(90, 70, 20), 1.6));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, so this is the upper half of the ellipse.
    // Its ends lie at y = 6, the middle of a box from 1.5 to 10.5, which is where the two straight
    // legs begin.
    p.drawArc(QRectF(4.5, 1.5, 7, 9), 0, 180 * 16);
    p.drawLine(QPointF(4.5, 6), QPointF(4.5, 7.5));
    p.drawLine(QPointF(11.5, 6), QPointF(11.5, 7.5));
    p.setPen(QColor(90, 70, 20));
    p.setBrush(QColor(215, 170, 45));
    // Drawn last so that the body covers the lower ends of the legs.
    p.drawRoundedRect(QRectF(2.5, 7.5, 11, 7.5), 1.5, 1.5);
    return pm;
}

// The backing covers the unfolded height; folded, only its top shows, so the folded outline ends there.
QPixmap outline(int width, int height, int outlineHeight)
{
    QPixmap pm(width, height);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(110, 110, 110));
    p.setBrush(QColor(0, 0, 0, 12));
    // Starting at 1.5 and taking 3 off each dimension leaves one clear pixel outside the one-pixel
    // line.
    p.drawRoundedRect(QRectF(1.5, 1.5, width - 3, outlineHeight - 3), 5, 5);
    return pm;
}

// A text line that gives way to its neighbours when the strip is short of room and then ends its text
// with an ellipsis instead of cutting it anywhere.
class FitLabel : public QLabel {
public:
    using QLabel::QLabel;
    // A minimum width of 0 lets the layout squeeze the label below the width of its text; the
    // height stays QLabel's, so the line is not flattened.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        const QRect r = contentsRect();
        if (fontMetrics().horizontalAdvance(text()) <= r.width()) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter p(this);
        p.setPen(palette().color(foregroundRole()));
        p.drawText(r, int(alignment()), fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
    }
};

QToolButton* stripButton(QWidget* parent, const QString& tip)
{
    auto* b = new QToolButton(parent);
    b->setToolTip(tip);
    // The button takes focus by the Tab key but not by a click, so clicking it leaves the keyboard
    // focus where it was.
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

} // namespace

RecorderController::RecorderController(QObject* parent) : QObject(parent) {}

// The observers registered in awakeFromNib capture this, so they must be gone before the object
// is; a strip destroyed without preClose is covered too. metaController was created without a
// parent and is deleted here.
RecorderController::~RecorderController()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    delete metaController;
}

// send attaches this number to each command, and gainUpdate compares it with a notice's sender to
// recognise the strip's own change.
quint32 RecorderController::identity() const
{
    return qx::identityOf(this);
}

// The strip's own images are looked up first, any other name goes to the shared ones. The table is
// filled on the first call rather than at program start, because a QPixmap needs the running GUI
// application. All strips share it, without a lock, so this belongs on the main thread.
QPixmap RecorderController::pixmap(const QString& name) const
{
    static QHash<QString, QPixmap> own;
    if (own.isEmpty()) {
        const int width = RecorderBaseView::kWidth;
        own.insert(QStringLiteral("RecOn"), recordButton(true));
        own.insert(QStringLiteral("RecOff"), recordButton(false));
        own.insert(QStringLiteral("Locked"), lockImage());
        own.insert(QStringLiteral("RecOutline"), outline(width, kUnfoldedHeight, kFoldedHeight));
        own.insert(QStringLiteral("RecOutlineExp"), outline(width, kUnfoldedHeight, kUnfoldedHeight));
    }
    const auto it = own.constFind(name);
    return it != own.cend() ? *it : qx::namedImage(name);
}

// The name is kept beside the icon because counterEvent reads it to decide which image comes next
// when the button blinks.
void RecorderController::showRec(const QString& name)
{
    m_recImage = name;
    start->setIcon(pixmap(name));
}

// The name is kept so that counterEvent can leave the icon alone when it already shows StopOn.
void RecorderController::showStop(const QString& name)
{
    m_stopImage = name;
    stop->setIcon(pixmap(name));
}

void RecorderController::showUnload(const QString& name)
{
    m_unloadImage = name;
    unload->setIcon(pixmap(name));
}

void RecorderController::registerInterface()
{
    customViewFromNib::registerInterface(QStringLiteral("Recorder"), [] {
        auto* strip = new RecorderController;
        // theView exists only after this call, so it has to come before the list is built.
        strip->awakeFromNib();
        return QList<QObject*>{strip, strip->theView.data()};
    });
}

void RecorderController::awakeFromNib()
{
    // Everything is laid out to the recorder container's width; the folded rows hold at the default font and
    // larger ones: name and times, status and source, then the buttons beside the meter over the fader.
    const int width = RecorderBaseView::kWidth;
    theView = new clickableView;
    theView->setObjectName(QStringLiteral("RecorderStrip"));
    theView->setDelegate(this);
    theView->resize(width, kFoldedHeight);
    // Created before controls, so it lies beneath them. It has the unfolded height from the start
    // and theView clips it while folded, so folding only needs a resize of theView and another
    // image.
    backing = new uiBacking(theView);
    backing->setGeometry(0, 0, width, kUnfoldedHeight);
    controls = new QWidget(theView);
    controls->setGeometry(0, 0, width, kFoldedHeight);
    title = new FitLabel(controls);
    source = new FitLabel(controls);
    source->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The status line always reads whole; the source beside it gives way when the two do not fit.
    status = new QLabel(controls);
    posTime = new QLabel(controls);
    posTime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    remTime = new QLabel(controls);
    remTime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    vuMeters = new VUView(controls);
    vuMeters->setMinimumHeight(6);
    vuMeters->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    fader = new QSlider(Qt::Horizontal, controls);
    fader->setRange(0, kFaderSteps);
    fader->setMinimumWidth(40);
    fader->setToolTip(QStringLiteral("Recording gain"));
    start = stripButton(controls, QStringLiteral("Record"));
    stop = stripButton(controls, QStringLiteral("Stop"));
    fxButton = stripButton(controls, QStringLiteral("Effects"));
    fxButton->setText(QStringLiteral("FX"));
    unload = stripButton(controls, QString());
    setup = stripButton(controls, QStringLiteral("Set-up"));
    setup->setText(QStringLiteral("Set-up"));
    setup->setCheckable(true);
    setup->setArrowType(Qt::RightArrow);

    const std::pair<QWidget*, const char*> names[] = {
        {title, "title"},     {source, "source"},     {status, "status"}, {posTime, "posTime"},
        {remTime, "remTime"}, {vuMeters, "vuMeters"}, {fader, "fader"},   {start, "start"},
        {stop, "stop"},       {fxButton, "fxButton"}, {unload, "unload"}, {setup, "setup"}};
    for (const auto& [w, name] : names)
        w->setObjectName(QString::fromLatin1(name));

    auto* rows = new QVBoxLayout(controls);
    rows->setContentsMargins(4, 2, 4, 2);
    rows->setSpacing(1);
    auto* top = new QHBoxLayout;
    top->setSpacing(4);
    // Only the title has a stretch, so it takes the width the two times leave over and is the one
    // to shrink when they grow.
    top->addWidget(title, 1);
    top->addWidget(posTime);
    top->addWidget(remTime);
    rows->addLayout(top);
    auto* middle = new QHBoxLayout;
    middle->setSpacing(6);
    middle->addWidget(status);
    middle->addWidget(source, 1);
    rows->addLayout(middle);
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(2);
    for (QToolButton* b : {start, stop, fxButton, unload, setup})
        bottom->addWidget(b);
    auto* level = new QVBoxLayout;
    level->setSpacing(0);
    level->addWidget(vuMeters, 1);
    level->addWidget(fader);
    bottom->addSpacing(2);
    bottom->addLayout(level, 1);
    rows->addLayout(bottom, 1);

    // Record and stop show their images from the start: until the recorder is ready both are dark.
    for (QToolButton* b : {start, stop})
        b->setIconSize(kButtonImage);
    showRec(QStringLiteral("RecOff"));
    showStop(QStringLiteral("StopOff"));
    showUnload(QStringLiteral("Unload"));
    unload->setToolTip(QStringLiteral("Close and unload Recorder"));
    backing->setImage(pixmap(QStringLiteral("RecOutline")));
    vuMeters->setIsVert(false);
    // Two channels are shown until metaUpdate reads a Mode of 0, which is mono.
    vuMeters->setCount(2);

    metaController = new RecorderMetaController;
    metaController->awakeFromNib();
    // The pane becomes a child of the strip, directly below the folded rows, and stays hidden
    // until setupAction makes theView tall enough to show it.
    metaController->pane->setParent(theView);
    metaController->pane->setGeometry(0, kFoldedHeight, width, kUnfoldedHeight - kFoldedHeight);
    metaController->pane->hide();

    connect(start, &QToolButton::clicked, this, &RecorderController::startAction);
    connect(stop, &QToolButton::clicked, this, &RecorderController::stopAction);
    connect(unload, &QToolButton::clicked, this, &RecorderController::unloadAction);
    // Every change the operator makes (drag, click on the groove, keys, wheel) sends; the server's own
    // updates set the fader with its signals blocked, so they are never sent back.
    connect(fader, &QSlider::valueChanged, this, &RecorderController::faderAction);
    connect(fxButton, &QToolButton::clicked, this, &RecorderController::fxAction);
    connect(setup, &QToolButton::clicked, this, &RecorderController::setupAction);

    // No sender is named in these registrations, so vuUpdate, metaUpdate and gainUpdate compare
    // the UID in the notice with ourUID themselves. counterEvent needs nothing from its notice.
    auto& nc = qx::NotificationCenter::defaultCenter();
    nc.addObserver(this, QStringLiteral("vuInstanceData"), {}, [this](const qx::Notification& n) { vuUpdate(n); });
    nc.addObserver(this, QStringLiteral("metaChanged"), {}, [this](const qx::Notification& n) { metaUpdate(n); });
    nc.addObserver(this, QStringLiteral("setRecGain"), {}, [this](const qx::Notification& n) { gainUpdate(n); });
    nc.addObserver(this, QStringLiteral("updateTimers"), {}, [this](const qx::Notification&) { counterEvent(); });
}

// 0 stands for no recorder, and sync and fxAction then do nothing. Only the number is stored here;
// the item is found by counterEvent at a later timer tick.
void RecorderController::setUID(quint32 uid)
{
    ourUID = uid;
}

// Places the strip at y and returns its lower edge, which is where a strip below it can start. The
// result depends on whether the strip is folded.
float RecorderController::setPosition(float y)
{
    theView->move(0, int(y));
    return y + float(theView->height());
}

// setImage and setSession each hand on the pair as it now stands, so they may be called in either
// order, but only after awakeFromNib has created metaController.
void RecorderController::setImage(ServerImage* i)
{
    image = i;
    metaController->setSessionImage(session, image);
}

void RecorderController::setSession(QxSession* s)
{
    session = s;
    metaController->setSessionImage(session, image);
}

// Brings buttons, status line, set-up lock and fader in line with the item's status word. Nothing
// changes while there is no UID, no image or no such item.
void RecorderController::sync()
{
    if (ourUID == 0 || !image)
        return;
    // The volume and the status word are copied out and the lock is released at once, so it is not
    // held while the widgets are updated.
    std::unique_lock lock(image->getLock());
    const qxItemPtr item = image->itemByUID(ourUID);
    if (!item)
        return;
    const float volume = item->getVolume();
    const quint32 word = item->getStatus();
    lock.unlock();

    if (word & 0x5) {
        // Running (0x4) or ready (0x1): the buttons' lights say which.
        const bool running = word & 0x4;
        start->setEnabled(true);
        showRec(running ? QStringLiteral("RecOn") : QStringLiteral("RecOff"));
        stop->setEnabled(true);
        showStop(running ? QStringLiteral("StopOff") : QStringLiteral("StopOn"));
        fader->setEnabled(true);
        fxButton->setEnabled(true);
    } else {
        start->setEnabled(false);
        stop->setEnabled(false);
        unload->setEnabled(true);
        showUnload(QStringLiteral("Unload"));
        fader->setEnabled(false);
        // A recorder that is neither ready nor running still offers its effects, unless its status
        // word is 0.
        fxButton->setEnabled(word != 0);
        if (word == 0)
            status->setText(QStringLiteral("Status: Uninitialized"));
    }
    // The first bit that matches wins, so the order is the priority: errors come before the plain
    // states. For example 0x24, running with the time limit bit, reads as the time limit text and
    // not as Running.
    static const struct {
        quint32 bit;
        const char* text;
    } texts[] = {{0x20, "Status: Time limit exceeded"}, {0x400, "Status: Connection failed"},
                 {0x200, "Status: Can't keep up"},      {0x100, "Status: File writing error"},
                 {0x800, "Status: Compressor error"},   {0x1000, "Status: Connecting..."},
                 {0x2, "Status: Strating..."},          {0x2000, "Status: Waiting..."},
                 {0x4, "Status: Running"},              {0x4000, nullptr},
                 {0x1, "Status: Ready"}};
    for (const auto& t : texts)
        if (word & t.bit) {
            // The entry without text is the numbered error: its code is in the upper 16 bits of
            // the word, so 0x54000 gives "error code 5". If no bit matches, the line keeps its
            // last text.
            status->setText(t.text ? QString::fromLatin1(t.text)
                                   : QStringLiteral("Status: error code ") + QString::number(word >> 16));
            break;
        }
    // The set-up controls are free only when the word is exactly 0 or exactly ready (0x1); any
    // further bit locks them.
    metaController->setControlsLockedState(word != 0 && word != 0x1);
    // Bit 0x80 locks the strip. This must stay after the branches above, since it overrides what
    // they enabled.
    if (word & 0x80) {
        for (QWidget* w : {static_cast<QWidget*>(start), static_cast<QWidget*>(stop), static_cast<QWidget*>(unload),
                           static_cast<QWidget*>(fader), static_cast<QWidget*>(fxButton)})
            w->setEnabled(false);
        showUnload(QStringLiteral("Locked"));
    } else {
        showUnload(QStringLiteral("Unload"));
        unload->setEnabled(true);
    }
    updateGainUI(volume);
}

// Observers go first, so that no further notice can queue an updateGainUI call after the queue has
// been cleared of this object. The session must still exist at this point.
void RecorderController::preClose()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    if (session)
        session->removeFromQueueForMainThreadObject(this);
}

void RecorderController::updateGainUI(const QVariant& gain)
{
    const float p = std::pow(gain.toFloat(), 0.33333f);
    QSignalBlocker block(fader);
    fader->setValue(int(std::lround(std::isfinite(p) ? p * kFaderSteps : 0)));
}

// Runs at each timer tick: finds the item if needed, updates the times and blinks the record
// button. It only tries the lock and never waits for it, so a busy image costs a tick's lookup and
// does not stall the interface.
void RecorderController::counterEvent()
{
    if (!image)
        return;
    auto& lock = image->getLock();
    if (ourUID && lock.try_lock()) {
        const qxItemPtr item = image->itemByUID(ourUID);
        lock.unlock();
        // A newly found item is stored before the notice goes out, because metaUpdate returns
        // early without ourItem. The lock is already released, since metaUpdate takes it itself.
        // If the image no longer holds the UID, the last item is kept.
        if (item && item != ourItem) {
            ourItem = item;
            qx::NotificationCenter::defaultCenter().post(QStringLiteral("metaChanged"), QVariant(quint32(0)),
                                                         {{QStringLiteral("Value"), ourUID}});
        }
    }
    if (!ourItem)
        return;
    // Only the metadata needs the lock; with the lock busy this tick goes on with the last duration seen.
    if (lock.try_lock()) {
        if (ourItem->getMetaData().contains(QStringLiteral("Duration")))
            lastDur = qx::floatValueOf(ourItem->getMetaData().value(QStringLiteral("Duration")));
        lock.unlock();
    }
    // Position, duration and status may be read without the lock (see qxItem).
    const float pos = ourItem->getPosition();
    float dur = ourItem->getDuration();
    const quint32 word = ourItem->getStatus();
    // An item without a duration of its own falls back on the "Duration" of its metadata.
    if (dur == 0)
        dur = lastDur;
    // Time left: with a duration of 60, position 20 gives 40, and a position past the end gives 0.
    // Without a duration, the negative position merely serves as a value that changes as recording
    // goes on, so that the comparison below still lets posTime update; remTime is then empty.
    const float t = dur == 0 ? -pos : (pos > dur ? 0 : dur - pos);
    if (t != lastCurTime) {
        lastCurTime = t;
        posTime->setText(timeText(pos));
        remTime->setText(dur != 0 ? timeText(t) : QString());
    }
    // Blinks when the recorder is running or waiting and bit 0x10 or any bit from 0x100 upwards is
    // set. Waiting (0x2000) lies in that mask itself and so blinks alone; 0x104, running with a
    // file writing error, blinks too, while plain running (0x4) stays steady.
    if ((word & (0x4 | 0x2000)) && (word & 0xFFFFFF10u)) {
        // Each tick swaps the image for the other one, so the blink rate is that of the timer
        // notice.
        showRec(m_recImage == QStringLiteral("RecOff") ? QStringLiteral("RecOn") : QStringLiteral("RecOff"));
        if (m_stopImage != QStringLiteral("StopOn"))
            showStop(QStringLiteral("StopOn"));
    }
}

void RecorderController::metaUpdate(const qx::Notification& n)
{
    if (!ourItem || ourUID == 0 || n.value().toUInt() != ourUID || !image)
        return;
    metaController->refreshMetaData(ourUID);
    qxMetaData m;
    {
        // The metadata is copied under the lock, and the texts are then built from the copy with
        // the lock free.
        std::lock_guard lock(image->getLock());
        m = ourItem->getMetaData();
    }
    QString t = m.value(QStringLiteral("Name"));
    if (m.contains(QStringLiteral("Type")))
        t += QStringLiteral(" [") + m.value(QStringLiteral("Type")) + QLatin1Char(']');
    title->setText(t);
    QString s;
    const QString src = m.value(QStringLiteral("Source"));
    // A source other than "mixer" is shown by its own text. Otherwise the bus is named: 2 gives
    // "main bus", and a number outside 0 to 3 shows the raw value.
    if (m.contains(QStringLiteral("Source")) && !src.isEmpty() && src != QStringLiteral("mixer")) {
        s = src;
    } else if (m.contains(QStringLiteral("Bus"))) {
        static const char* buses[] = {"mon bus", "cue bus", "main bus", "alt bus"};
        const qint64 b = qx::intValueOf(m.value(QStringLiteral("Bus")));
        s = b >= 0 && b <= 3 ? QString::fromLatin1(buses[b]) : m.value(QStringLiteral("Bus"));
    }
    if (m.contains(QStringLiteral("Mode"))) {
        static const char* modes[] = {" (mono)", " (stereo)", " (joint)", " (normal)"};
        const qint64 mode = qx::intValueOf(m.value(QStringLiteral("Mode")));
        if (mode >= 0 && mode <= 3)
            s += QString::fromLatin1(modes[mode]);
        // Mode 0 needs one meter and every other value gets two, even one outside 0 to 3 that adds
        // no text.
        vuMeters->setCount(mode == 0 ? 1 : 2);
    }
    source->setText(s);
}

void RecorderController::gainUpdate(const qx::Notification& n)
{
    // The echo of this strip's own "recgain" leaves the fader where the operator put it.
    if (n.object.canConvert<quint32>() && n.object.toUInt() == identity())
        return;
    if (n.userInfo.value(QStringLiteral("UID")).toUInt() == ourUID && n.userInfo.contains(QStringLiteral("Value")) &&
        session)
        session->queueOnMainThreadSelector("updateGainUI", this, n.userInfo.value(QStringLiteral("Value")));
}

void RecorderController::vuUpdate(const qx::Notification& n)
{
    if (n.userInfo.value(QStringLiteral("UID")).toUInt() != ourUID || !n.userInfo.contains(QStringLiteral("Count")) ||
        !n.userInfo.contains(QStringLiteral("Data")))
        return;
    const QByteArray data = n.userInfo.value(QStringLiteral("Data")).toByteArray();
    const int count = n.userInfo.value(QStringLiteral("Count")).toInt();
    // Each channel has two bytes, scaled from 0-255 to 0-1. The second condition stops at the last
    // whole pair: with a Count of 3 and four bytes, only channels 0 and 1 are updated. The quint8
    // cast keeps bytes above 127 from turning negative where char is signed.
    for (int i = 0; i < count && 2 * i + 1 < data.size(); ++i)
        vuMeters->updateChannel(i, quint8(data[2 * i]) / 255.0f, quint8(data[2 * i + 1]) / 255.0f);
}

// Without a session the command is dropped.
void RecorderController::send(const QString& command)
{
    if (session)
        session->SendString(command, nullptr, identity());
}

// Like stopAction and unloadAction, this only asks the server. The lights change when sync next
// reads the status word, so they show what the recorder does and not what was clicked.
void RecorderController::startAction()
{
    send(QStringLiteral("startrec ") + qx::uid8(ourUID));
}

void RecorderController::stopAction()
{
    send(QStringLiteral("stoprec ") + qx::uid8(ourUID));
}

void RecorderController::unloadAction()
{
    send(QStringLiteral("closerec ") + qx::uid8(ourUID));
}

void RecorderController::faderAction()
{
    const float p = float(fader->value()) / kFaderSteps;
    // The cube gives finer control at low gain: step 500 sends 0.125 and step 800 sends 0.512.
    // updateGainUI takes the cube root, so both must change together.
    const float gain = std::max(0.0f, p * p * p);
    send(QStringLiteral("recgain ") + qx::uid8(ourUID) + QLatin1Char(' ') + qx::floatText(gain));
}

void RecorderController::fxAction()
{
    if (ourUID == 0 || !image)
        return;
    QString name;
    {
        // The lock covers only the name lookup and is released before the notice is posted. An
        // item that is not found leaves the name empty, and the notice still goes out.
        std::lock_guard lock(image->getLock());
        if (const qxItemPtr item = image->itemByUID(ourUID))
            name = item->getMetaData().value(QStringLiteral("Name"));
    }
    qx::NotificationCenter::defaultCenter().post(QStringLiteral("loadEffects"), qx::objectVariant(this),
                                                 {{QStringLiteral("Name"), QStringLiteral("[Recorder] ") + name},
                                                  {QStringLiteral("BusList"), QStringList{QStringLiteral("Record")}},
                                                  {QStringLiteral("UID"), ourUID}});
}

// The button's checked state chooses the height; without a UID the strip takes the folded one. The
// pane's metadata is read again at each unfolding.
void RecorderController::setupAction()
{
    if (setup->isChecked() && ourUID != 0) {
        theView->resize(theView->width(), kUnfoldedHeight);
        setup->setArrowType(Qt::DownArrow);
        backing->setImage(pixmap(QStringLiteral("RecOutlineExp")));
        metaController->pane->show();
        metaController->refreshMetaData(ourUID);
    } else {
        theView->resize(theView->width(), kFoldedHeight);
        setup->setArrowType(Qt::RightArrow);
        backing->setImage(pixmap(QStringLiteral("RecOutline")));
        metaController->pane->hide();
    }
    // Posted after the resize, so that whoever answers it by placing the strips again gets the new
    // height from setPosition.
    qx::NotificationCenter::defaultCenter().post(QStringLiteral("recChanged"), qx::objectVariant(this));
}
