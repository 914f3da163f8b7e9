/*
 * Builds one player's strip, keeps it in step with the server's mirror and turns the operator's
 * moves into text commands. The registered factory makes the strip, then its view, then calls
 * awakeFromNib, which subscribes to notices. Status, bus, volume, balance and feed changes go
 * through queueUpdate to a display updater, while the timer notice drives counterEvent, which
 * follows the player's item and shows times and play state. Controls send through rt or control,
 * tagged with the strip's identity so that some returning notices can be told from other clients'
 * changes. Item metadata is read under the mirror's lock and copied out before slower work starts.
 */
#include "client/mixer/PlayerController.h"

#include "client/core/CommandArgs.h"
#include "client/core/QxPasteboard.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/TimeFormatConverter.h"
#include "client/queue/EditListingController.h"
#include "client/widgets/NamedImages.h"
#include "client/widgets/VUView.h"
#include "client/widgets/customViewFromNib.h"
#include "platform/IdentityRegistry.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <algorithm>
#include <cmath>

namespace {
// These keys are used both to read notices and to post them; forThisPlayer rejects a notice that
// lacks either one.
const QString kPlayer = QStringLiteral("Player");
const QString kValue = QStringLiteral("Value");

QStandardItem* menuItem(QComboBox* box, const QString& title)
{
    auto* model = qobject_cast<QStandardItemModel*>(box->model());
    if (!model)
        return nullptr;
    // The search starts at row 1 because row 0 is the menu's heading, which is never checked,
    // unchecked or disabled. A title the menu lacks gives null, and the callers then do nothing.
    for (int i = 1; i < model->rowCount(); ++i)
        if (model->item(i)->text() == title)
            return model->item(i);
    return nullptr;
}

void setChecked(QComboBox* box, const QString& title, bool on)
{
    if (QStandardItem* it = menuItem(box, title))
        if ((it->checkState() == Qt::Checked) != on)
            it->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

void setItemEnabled(QComboBox* box, const QString& title, bool on)
{
    if (QStandardItem* it = menuItem(box, title))
        it->setEnabled(on);
}

// A strip's pop-up menu: the button is as narrow as the strip, the list it opens as wide as its widest entry
// needs, check mark and margins included, so that every entry reads whole.
class StripPopUp : public QComboBox {
public:
    using QComboBox::QComboBox;

    // The least width has to be on the list before the base class opens it. It is worked out at
    // each opening, so it follows the fonts and entries of the moment.
    void showPopup() override
    {
        QAbstractItemView* list = view();
        int widest = 0;
        for (int row = 0; row < model()->rowCount(); ++row) {
            const QModelIndex index = model()->index(row, modelColumn(), rootModelIndex());
            // The delegate sizes an entry around the contents it is given: the text's own width.
            QStyleOptionViewItem option;
            option.initFrom(list);
            option.rect = QRect(0, 0, fontMetrics().horizontalAdvance(index.data().toString()),
                                list->sizeHintForRow(row));
            widest = std::max(widest, list->itemDelegateForIndex(index)->sizeHint(option, index).width());
        }
        // The scroll bar takes width from the entries only when there are more rows than the list
        // shows at once.
        if (model()->rowCount() > maxVisibleItems())
            widest += list->verticalScrollBar()->sizeHint().width();
        list->setMinimumWidth(widest + 2 * list->frameWidth());
        QComboBox::showPopup();
    }
};

QComboBox* popUp(QWidget* parent, const QString& name, const QString& heading, const QStringList& items)
{
    auto* box = new StripPopUp(parent);
    box->setObjectName(name);
    auto* model = new QStandardItemModel(box);
    auto* head = new QStandardItem(heading);
    // Without the selectable flag the heading cannot be picked. It stays current as the button's
    // text, and the strip's handlers go back to index 0 after each choice.
    head->setFlags(Qt::ItemIsEnabled);
    model->appendRow(head);
    for (const QString& t : items) {
        auto* it = new QStandardItem(t);
        it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        it->setCheckState(Qt::Unchecked);
        model->appendRow(it);
    }
    box->setModel(model);
    box->setCurrentIndex(0);
    return box;
}

// A text field whose font is the strip's font changed by delta points, so the strip follows the
// operator's font size.
QLabel* label(QWidget* parent, const QString& name, qreal delta = 0)
{
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setAlignment(Qt::AlignCenter);
    // A font set in pixels has no positive point size, so the change is then made in pixels at 4/3
    // pixel per point: a delta of 2 adds 3 pixels, a delta of -1 takes one away.
    QFont f = parent->font();
    if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() + delta);
    else
        f.setPixelSize(f.pixelSize() + qRound(delta * 4 / 3));
    l->setFont(f);
    return l;
}

// A button's named image, set only when it changes; `shown` keeps the name.
void showImage(QPushButton* button, QString& shown, const QString& name)
{
    // The timer reaches this on each tick, so an unchanged name returns before an icon is built.
    // The kept name also matters to counterEvent, which reads it to decide the next phase of the
    // blinking Play image.
    if (shown == name)
        return;
    shown = name;
    button->setIcon(QIcon(qx::namedImage(name)));
}

QString timeText(float seconds)
{
    TimeFormatConverter c;
    c.setSeconds(seconds);
    return c.getTimeString(false);
}
} // namespace

PlayerController::PlayerController(QObject* parent) : QObject(parent)
{
    // Sent along with this strip's commands and compared in isOwnEcho.
    m_identity = qx::identityOf(this);
}

PlayerController::~PlayerController()
{
    // The observers' lambdas capture this object, so none may stay registered once it is gone,
    // even if preClose was not called.
    qx::NotificationCenter::defaultCenter().removeObserver(this);
}

// The order is tied to the bit table in busAction, and updateBusUI finds the entries by these very
// words; change them together.
const QStringList& PlayerController::busTitles()
{
    static const QStringList t{"Bus", "Main", "Alternate", "Monitor"};
    return t;
}

// Position i must match entry i of feedValue's table. Entry 0 is the heading.
const QStringList& PlayerController::feedTitles()
{
    static const QStringList t{"Feed", "Main", "Main/Cue", "Alternate", "Alternate/Cue", "Monitor", "Monitor/Cue", "Cue"};
    return t;
}

// The positions are the case numbers in moreAction, and sync enables entries by these titles.
const QStringList& PlayerController::moreTitles()
{
    static const QStringList t{"More", "Fade", "Skip Back", "Skip Ahead", "Zero Time"};
    return t;
}

// A "/Cue" entry is its plain entry with 0x40000000 added: Main is 2 and Main/Cue 0x40000002.
// Monitor is a genuine 0, the same result an index outside 1 to 7 gives, so callers must rule out
// the heading themselves.
quint32 PlayerController::feedValue(int index)
{
    static const quint32 values[] = {0, 2, 0x40000002, 3, 0x40000003, 0, 0x40000000, 1};
    return index >= 1 && index <= 7 ? values[index] : 0;
}

void PlayerController::registerInterface()
{
    customViewFromNib::registerInterface(QStringLiteral("Player"), [] {
        // The view must exist before awakeFromNib, which uses its controls without testing them.
        // Strip and view are both made without a parent and handed over as a pair, the strip
        // first.
        auto* strip = new PlayerController;
        QWidget* view = strip->makeView();
        strip->awakeFromNib();
        return QList<QObject*>{strip, view};
    });
}

QWidget* PlayerController::makeView()
{
    // The strip: 64 points wide; the clickable area is the strip's top view and holds every control.
    auto* view = new clickableView;
    view->setObjectName(QStringLiteral("theView"));
    view->resize(kStripWidth, kStripHeight);
    theView = view;
    nibView = view;
    backing = new uiBacking(view);
    backing->setObjectName(QStringLiteral("backing"));

    numField = label(view, QStringLiteral("numField"), 2);
    type = label(view, QStringLiteral("type"), -1);
    titleBacking = label(view, QStringLiteral("titleBacking"));
    title = label(view, QStringLiteral("title"), -1);
    title->setWordWrap(true);
    // The full-size font is kept because showTitle may shrink the label's own. Each new name
    // starts from this one again, and layOut reserves the title's height by it.
    titleFont = title->font();
    posTime = label(view, QStringLiteral("posTime"), -1);
    remTime = label(view, QStringLiteral("remTime"), -1);
    jogger = new JogSlider(Qt::Horizontal, view);
    jogger->setObjectName(QStringLiteral("jogger"));
    busList = popUp(view, QStringLiteral("busList"), busTitles().first(), busTitles().mid(1));
    feedList = popUp(view, QStringLiteral("feedList"), feedTitles().first(), feedTitles().mid(1));
    moreList = popUp(view, QStringLiteral("moreList"), moreTitles().first(), moreTitles().mid(1));
    balance = new QSlider(Qt::Horizontal, view);
    balance->setObjectName(QStringLiteral("balance"));
    // Forty steps for a balance of -1 to 1, so one step is 0.05.
    balance->setRange(-20, 20);
    balField = label(view, QStringLiteral("balField"), -1);
    fader = new QSlider(Qt::Vertical, view);
    fader->setObjectName(QStringLiteral("fader"));
    // The fader stands for p from 0 to 1.5 and the gain is p cubed, so the top of its travel is a
    // gain of 3.375, shown as 10 dB.
    fader->setRange(0, 3 * kFaderScale / 2);
    vuMeters = new VUView(view);
    vuMeters->setObjectName(QStringLiteral("vuMeters"));
    volField = label(view, QStringLiteral("volField"), -1);
    cueCheck = new QCheckBox(QStringLiteral("Cue"), view);
    cueCheck->setObjectName(QStringLiteral("cueCheck"));
    start = new QPushButton(view);
    start->setObjectName(QStringLiteral("start"));
    stop = new QPushButton(view);
    stop->setObjectName(QStringLiteral("stop"));
    unload = new QPushButton(view);
    unload->setObjectName(QStringLiteral("unload"));
    fxButton = new QPushButton(QStringLiteral("FX"), view);
    fxButton->setObjectName(QStringLiteral("fxButton"));
    for (QPushButton* b : {start, stop, unload})
        b->setIconSize(QSize(24, 16));
    layOut();
    // The backing covers the whole strip, so it has to stay beneath the controls.
    backing->lower();

    // The display updaters set these with their signals blocked, so only the operator's moves send.
    connect(fader, &QSlider::valueChanged, this, [this] { faderAction(); });
    connect(balance, &QSlider::valueChanged, this, [this] { balanceAction(); });
    // A check box emits clicked for the operator's clicks but not for setChecked, so showing a bus
    // change from the server does not send a command.
    connect(cueCheck, &QCheckBox::clicked, this, [this] { cueAction(); });
    connect(start, &QPushButton::clicked, this, [this] { startAction(); });
    connect(stop, &QPushButton::clicked, this, [this] { stopAction(); });
    connect(unload, &QPushButton::clicked, this, [this] { unloadAction(); });
    connect(fxButton, &QPushButton::clicked, this, [this] { fxAction(); });
    // A combo box emits activated only when the operator chooses, so going back to the heading
    // afterwards does not run the action again. Picking the same entry twice in a row still works.
    connect(busList, &QComboBox::activated, this, [this](int i) {
        busAction(i);
        busList->setCurrentIndex(0);
    });
    connect(feedList, &QComboBox::activated, this, [this](int i) {
        feedAction(i);
        feedList->setCurrentIndex(0);
    });
    connect(moreList, &QComboBox::activated, this, [this](int i) {
        moreAction(i);
        moreList->setCurrentIndex(0);
    });
    connect(jogger, &QSlider::valueChanged, this, [this] { joggerAction(); });
    return view;
}

void PlayerController::layOut()
{
    // Every row is as high as its control needs at the fonts in use: the texts and the title's three
    // lines from the top, the buttons from the bottom, and the fader and meter take what is left.
    const int w = kStripWidth - 4;
    // With a 64-point strip the usable width is 60, which gives two 29-point buttons with a
    // 2-point gap between them.
    const int half = (w - 2) / 2;
    auto rowHeight = [](QWidget* c) {
        auto* l = qobject_cast<QLabel*>(c);
        return l ? l->fontMetrics().height() : c->sizeHint().height();
    };
    int y = 2;
    // Places a control at y and moves y below it with a gap of 1. A height of 0 means the row's
    // natural height.
    auto top = [&](QWidget* c, int h = 0) {
        h = h ? h : rowHeight(c);
        c->setGeometry(2, y, w, h);
        y += h + 1;
    };
    top(numField);
    top(type);
    const int titleHeight = 3 * QFontMetrics(titleFont).lineSpacing();
    // Set without moving y on, so the title placed next lies exactly over its backing.
    titleBacking->setGeometry(2, y, w, titleHeight);
    top(title, titleHeight);
    top(posTime);
    top(remTime);
    top(jogger);
    top(busList);
    top(feedList);
    top(moreList);
    top(balance);
    top(balField);

    int bottom = kStripHeight - 3;
    auto pair = [&](QWidget* left, QWidget* right) {
        const int h = std::max(rowHeight(left), rowHeight(right));
        bottom -= h;
        left->setGeometry(2, bottom, half, h);
        right->setGeometry(2 + half + 2, bottom, w - half - 2, h);
        bottom -= 2;
    };
    auto under = [&](QWidget* c) {
        const int h = rowHeight(c);
        bottom -= h;
        c->setGeometry(2, bottom, w, h);
        bottom -= 1;
    };
    // The bottom rows are stacked upwards, so the first call gives the lowest row. Changing the
    // order of these calls rearranges the strip.
    pair(unload, fxButton);
    pair(start, stop);
    under(cueCheck);
    under(volField);
    // Large fonts can make the rows from the top and bottom meet; the fader and meter then get
    // height 0 instead of a negative one.
    const int faderHeight = std::max(bottom - y, 0);
    fader->setGeometry(6, y, 22, faderHeight);
    vuMeters->setGeometry(36, y, 22, faderHeight);
    backing->setGeometry(0, 0, kStripWidth, kStripHeight);
}

void PlayerController::showTitle(const QString& name)
{
    // The name wraps at its spaces over the title's box; a name whose words or lines do not fit at the
    // strip's title size is shown smaller, down to a floor, so that it is never cut at the box's edges.
    title->setText(name);
    title->setToolTip(name);
    QFont f = titleFont;
    title->setFont(f);
    // A title font already below 6 points is its own floor and is not shrunk. A font set in pixels
    // reports no point size, so the loop is skipped for it as well.
    const qreal floor = std::min<qreal>(6, f.pointSizeF());
    // Two tests are needed: the minimum width catches a single word too long to wrap, the height
    // for that width catches too many lines.
    auto fits = [this] {
        const int w = title->contentsRect().width();
        return title->minimumSizeHint().width() <= w && title->heightForWidth(w) <= title->height();
    };
    // Goes down by half a point at a time, testing the next size before using it: from 7 points it
    // may try 6.5 and 6, then stops whether the name fits or not.
    while (f.pointSizeF() > 0 && f.pointSizeF() - 0.5 >= floor && !fits()) {
        f.setPointSizeF(f.pointSizeF() - 0.5);
        title->setFont(f);
    }
}

// Must follow makeView, and the strip answers to notices from here on. Session, image and number
// may still be unset, so the handlers have to cope with that.
void PlayerController::awakeFromNib()
{
    theView->setDelegate(this);
    unload->setIcon(QIcon(qx::namedImage(QStringLiteral("Unload"))));
    unload->setToolTip(QStringLiteral("Unload player"));
    jogger->setTarget(this);
    jogger->setToolTip(QStringLiteral("Player position jog control"));
    balance->setToolTip(QStringLiteral("Player balance control"));
    vuMeters->setIsVert(true);
    vuMeters->setCount(2);
    backing->setImage(qx::namedImage(QStringLiteral("PlayerOutline")));
    setPlayImage(QStringLiteral("PlayOff"));
    setStopImage(QStringLiteral("StopOff"));

    auto& nc = qx::NotificationCenter::defaultCenter();
    nc.addObserver(this, QStringLiteral("vuInstanceData"), {}, [this](const qx::Notification& n) { vuUpdate(n); });
    nc.addObserver(this, QStringLiteral("pStatChanged"), {}, [this](const qx::Notification& n) {
        if (forThisPlayer(n))
            queueUpdate("updateStatusUI", n.value());
    });
    nc.addObserver(this, QStringLiteral("setBus"), {}, [this](const qx::Notification& n) {
        if (forThisPlayer(n))
            queueUpdate("updateBusUI", n.value());
    });
    nc.addObserver(this, QStringLiteral("setVolume"), {}, [this](const qx::Notification& n) {
        // A volume notice bearing this strip's own identity is dropped, as for balance below: the
        // slider already stands where the operator put it, and a late answer would pull it back
        // during a drag. Status and bus notices are not filtered this way.
        if (!isOwnEcho(n) && forThisPlayer(n))
            queueUpdate("updateFaderUI", n.value());
    });
    nc.addObserver(this, QStringLiteral("setBalance"), {}, [this](const qx::Notification& n) {
        if (!isOwnEcho(n) && forThisPlayer(n))
            queueUpdate("updateBalanceUI", n.value());
    });
    nc.addObserver(this, QStringLiteral("metaChanged"), {}, [this](const qx::Notification& n) { metaUpdate(n); });
    nc.addObserver(this, QStringLiteral("pSelChanged"), {}, [this](const qx::Notification& n) { playerSelect(n); });
    nc.addObserver(this, QStringLiteral("updateTimers"), {}, [this](const qx::Notification&) { counterEvent(); });
    layOut(); // again, now that the buttons have their images
}

// Player numbers count from 0 in commands and notices but from 1 on the strip: with 64-point
// strips, player 3 sits at x = 192 and reads "4". A strip's place follows from its number alone.
void PlayerController::setPlayerNumber(quint32 n)
{
    ourNumber = n;
    theView->move(int(n) * theView->width(), 0);
    numField->setText(QString::number(n + 1));
}

// The observers go first so that no notice can queue another update, then the updates already
// queued for this object are dropped. In the other order one could slip in between and reach a
// strip that is being closed.
void PlayerController::preClose()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    if (session)
        session->removeFromQueueForMainThreadObject(this);
}

std::optional<qxMetaData> PlayerController::getMetaData()
{
    if (!image)
        return std::nullopt;
    // The metadata is copied into the result while the lock is held, so the caller can keep it
    // without locking. No image or no item in this player gives nullopt.
    std::lock_guard g(image->getLock());
    const qxItemPtr item = image->itemByPlayer(ourNumber);
    if (!item)
        return std::nullopt;
    return item->getMetaData();
}

// Notices ---------------------------------------------------------------------------------------------

bool PlayerController::isOwnEcho(const qx::Notification& n) const
{
    return n.object.isValid() && n.object.toUInt() == m_identity;
}

bool PlayerController::forThisPlayer(const qx::Notification& n) const
{
    // A notice without a value is refused as well; read as a number, the missing value would
    // become 0 and the strip would show silence or no buses.
    const auto p = n.userInfo.constFind(kPlayer);
    return p != n.userInfo.constEnd() && n.userInfo.contains(kValue) && p->toUInt() == ourNumber;
}

void PlayerController::queueUpdate(const char* selector, const QVariant& arg)
{
    // The selector is looked up by name at run time, so it must match an invokable method taking
    // one QVariant; renaming an updater without its string still compiles. Without a session the
    // updater runs at once in the caller's thread.
    if (session)
        session->queueOnMainThreadSelector(selector, this, arg);
    else
        QMetaObject::invokeMethod(this, selector, Qt::DirectConnection, Q_ARG(QVariant, arg));
}

void PlayerController::vuUpdate(const qx::Notification& n)
{
    // Levels are matched by the item's UID, not the player number, so nothing is drawn until
    // counterEvent has found the item.
    if (!ourItem || n.userInfo.value(QStringLiteral("UID")).toUInt() != ourUID)
        return;
    const auto count = n.userInfo.constFind(QStringLiteral("Count"));
    const auto data = n.userInfo.constFind(QStringLiteral("Data"));
    if (count == n.userInfo.constEnd() || data == n.userInfo.constEnd())
        return;
    const QByteArray bytes = data->toByteArray();
    const int k = count->toInt();
    // Each channel has two bytes, scaled from 0..255 to 0..1, so 51 becomes 0.2. The size test
    // guards against a count larger than the data: a count of 2 with 3 bytes updates channel 0
    // only.
    for (int i = 0; i < k && 2 * i + 1 < bytes.size(); ++i)
        vuMeters->updateChannel(i, float(quint8(bytes[2 * i])) / 255.0f, float(quint8(bytes[2 * i + 1])) / 255.0f);
}

void PlayerController::metaUpdate(const qx::Notification& n)
{
    if (!ourItem || ourUID == 0 || isOwnEcho(n))
        return;
    if (!n.userInfo.contains(kValue) || n.value().toUInt() != ourUID || !image)
        return;
    // Optionals tell a key that is missing from one that is empty: a missing key leaves the
    // display alone, an empty name clears the title. The values are copied under the lock and
    // shown after its release.
    std::optional<QString> feed, name;
    {
        std::lock_guard g(image->getLock());
        const auto& meta = ourItem->getMetaData();
        if (meta.contains(QStringLiteral("FeedBus")))
            feed = meta.value(QStringLiteral("FeedBus"));
        if (meta.contains(QStringLiteral("Name")))
            name = meta.value(QStringLiteral("Name"));
    }
    if (feed)
        queueUpdate("updateFeedUI", feed->toUInt());
    if (name)
        showTitle(*name);
}

void PlayerController::playerSelect(const qx::Notification& n)
{
    const auto p = n.userInfo.constFind(kPlayer);
    if (p == n.userInfo.constEnd())
        return;
    // Each strip hears the selection, so choosing one player also clears the others' highlight.
    // The signed test comes first because a negative number means no player is selected.
    m_highlighted = p->toInt() >= 0 && p->toUInt() == ourNumber;
    backing->setImage(qx::namedImage(m_highlighted ? QStringLiteral("PlayerHighlight") : QStringLiteral("PlayerOutline")));
}

// Display -----------------------------------------------------------------------------------------------

QString PlayerController::volumeText(float g)
{
    // Gains under about -90 dB read as silence, which also keeps zero away from the logarithm. The
    // cast below drops the fraction towards zero: 0.5 is -6.02 and reads "-6 dB", 0.9 reads "0
    // dB".
    if (double(g) < 3e-05)
        return QStringLiteral("-INF dB");
    return QString::number(int(20.0f * std::log10(g))) + QStringLiteral(" dB");
}

void PlayerController::updateFaderUI(const QVariant& v)
{
    const float g = v.toFloat();
    volField->setText(volumeText(g));
    // The inverse of faderAction's cube: a gain of 0.125 gives p near 0.5, half of kFaderScale. A
    // negative gain makes pow return NaN, which the negated comparison turns into 0 where a plain
    // p <= 0 would let it through.
    float p = std::pow(g, 0.33333f);
    if (!(p > 0.0f))
        p = 0.0f;
    // Without the block, setValue would run faderAction and send the server's own volume back to
    // it.
    const QSignalBlocker block(fader);
    fader->setValue(int(std::lround(p * kFaderScale)));
}

void PlayerController::updateBalanceUI(const QVariant& v)
{
    const float b = v.toFloat();
    const QSignalBlocker block(balance);
    // The balance of -1 to 1 is spread over the slider's 20 steps each way, so 0.5 lands on 10.
    balance->setValue(int(double(b) * 20.0));
    balField->setText(b == 0.0f ? QStringLiteral(">|<") : (b > 0.0f ? QStringLiteral("->|") : QStringLiteral("|<-")));
}

void PlayerController::updateBusUI(const QVariant& v)
{
    const quint32 mask = v.toUInt();
    // The bits must agree with those busAction and cueAction send. A mask of 0x6, for instance,
    // checks Cue and Main and clears Monitor and Alternate.
    const QSignalBlocker block(cueCheck);
    cueCheck->setChecked(mask & 0x2);
    setChecked(busList, QStringLiteral("Monitor"), mask & 0x1);
    setChecked(busList, QStringLiteral("Main"), mask & 0x4);
    setChecked(busList, QStringLiteral("Alternate"), mask & 0x8);
}

void PlayerController::updateStatusUI(const QVariant& v)
{
    const quint32 s = v.toUInt();
    // The unload button keeps the tick's rule (never while the player plays) from the moment the status
    // is known, so that nothing that goes by the button sees a stale state until the next tick.
    unload->setEnabled(!(s & 0x4));
    // A status of 0, or bit 0x1 whatever the other bits are, disables Play and Stop. Only this
    // method switches those two buttons on and off; the tick changes just their images and the
    // unload button.
    if ((s & 0x1) || s == 0) {
        setPlayImage(QStringLiteral("PlayOff"));
        setStopImage(QStringLiteral("StopOff"));
        start->setEnabled(false);
        stop->setEnabled(false);
        return;
    }
    start->setEnabled(true);
    stop->setEnabled(true);
    if (s & 0x4) {
        setStopImage(QStringLiteral("StopOff"));
        setPlayImage(QStringLiteral("PlayOn"));
    } else {
        setStopImage(QStringLiteral("StopOn"));
        setPlayImage(QStringLiteral("PlayOff"));
    }
}

void PlayerController::updateFeedUI(const QVariant& v)
{
    const quint32 value = v.toUInt();
    // The table's values are all different, so at most one entry ends up checked, and a value
    // outside the table clears them all.
    for (int i = 1; i <= 7; ++i)
        setChecked(feedList, feedTitles()[i], feedValue(i) == value);
}

void PlayerController::setPlayImage(const QString& name)
{
    showImage(start, m_playImage, name);
}

void PlayerController::setStopImage(const QString& name)
{
    showImage(stop, m_stopImage, name);
}

// Sync and tick -----------------------------------------------------------------------------------------

void PlayerController::sync()
{
    // Loads the strip's state from the mirror in one go, for a strip that has had no notices yet.
    // The fields are copied under the lock; the updaters run after its release, by the same route
    // as later notices.
    if (!image)
        return;
    quint32 controls = 0, feed = 0, bus = 0, status = 0;
    float volume = 0, bal = 0;
    {
        std::lock_guard g(image->getLock());
        const qxItemPtr item = image->itemByPlayer(ourNumber);
        if (!item)
            return;
        const qxMetaData& meta = item->getMetaData();
        const auto t = meta.constFind(QStringLiteral("Type"));
        if (t != meta.constEnd()) {
            if (*t == QLatin1String("iax"))
                type->setText(QStringLiteral("tel"));
            else if (*t == QLatin1String("input"))
                type->setText(meta.value(QStringLiteral("URL")).mid(9));
            else
                type->setText(*t);
        }
        if (meta.contains(QStringLiteral("Name")))
            showTitle(meta.value(QStringLiteral("Name")));
        bool ok = false;
        // The controls are a bit mask written as hex text; missing or unreadable text counts as 0,
        // which hides the feed menu and jogger. "2a" shows both and enables Skip Back and Zero
        // Time, but leaves Fade and Skip Ahead disabled.
        controls = meta.value(QStringLiteral("Controls")).toUInt(&ok, 16);
        if (!ok)
            controls = 0;
        feed = meta.value(QStringLiteral("FeedBus")).toUInt();
        volume = item->getVolume();
        bal = item->getBalance();
        bus = item->getBus();
        status = item->getStatus();
    }
    feedList->setVisible(controls & 0x20);
    setItemEnabled(moreList, QStringLiteral("Fade"), controls & 0x10);
    setItemEnabled(moreList, QStringLiteral("Skip Back"), controls & 0x08);
    setItemEnabled(moreList, QStringLiteral("Skip Ahead"), controls & 0x04);
    jogger->setVisible(controls & 0x02);
    // Zero Time shares the jogger's bit, since both work by sending a new position.
    setItemEnabled(moreList, QStringLiteral("Zero Time"), controls & 0x02);
    queueUpdate("updateFaderUI", volume);
    queueUpdate("updateBalanceUI", bal);
    queueUpdate("updateBusUI", bus);
    queueUpdate("updateFeedUI", feed);
    queueUpdate("updateStatusUI", status);
}

// Runs on each timer notice, so it only tries the lock: when another thread holds it, that part
// waits for the next tick and the display does not stall.
void PlayerController::counterEvent()
{
    if (!image)
        return;
    // 1. Following the player.
    if (image->getLock().try_lock()) {
        const qxItemPtr item = image->itemByPlayer(ourNumber);
        if (!item || item == ourItem) {
            image->getLock().unlock();
        } else {
            ourItem = item;
            // Stays 0 unless the mirror supplies a UID; metaUpdate and fxAction take 0 as having
            // no item to work on.
            quint32 uid = 0;
            image->uidForItem(item, &uid);
            ourUID = uid;
            // Released before the post because metaUpdate, which observes this notice, takes the
            // lock itself. The notice goes out with 0 as its object, as m_identity would make
            // metaUpdate drop it as an echo.
            image->getLock().unlock();
            qx::NotificationCenter::defaultCenter().post(QStringLiteral("metaChanged"), 0u,
                                                         {{kValue, ourUID}});
        }
    }
    if (!ourItem)
        return;
    // 2. The times and the play state; without the lock only the atomic fields are read.
    bool isFile = false;
    // If the lock is busy, lastDur keeps its earlier value and isFile stays false for this tick.
    if (image->getLock().try_lock()) {
        const qxMetaData& meta = ourItem->getMetaData();
        const auto d = meta.constFind(QStringLiteral("Duration"));
        if (d != meta.constEnd())
            lastDur = d->toFloat();
        isFile = meta.value(QStringLiteral("Type")) == QLatin1String("file");
        image->getLock().unlock();
    }
    const float pos = ourItem->getPosition();
    const float dur = ourItem->getDuration();
    const float fade = ourItem->getFade();
    // The end is the fade point or the duration, whichever comes first, with 0 meaning unknown:
    // duration 180 and fade 175 give 175, so position 170 leaves 5 seconds. If both are unknown,
    // the duration from the metadata is used.
    float end = fade > 0.0f ? (dur == 0.0f ? fade : std::min(dur, fade)) : dur;
    if (end == 0.0f)
        end = lastDur;
    // With no known end this is minus the position, so it still changes as the player runs and
    // passes the test below; the remaining time is then left blank.
    const float rem = end == 0.0f ? -pos : (pos > end ? 0.0f : end - pos);
    if (rem != lastCurTime) {
        lastCurTime = rem;
        posTime->setText(timeText(pos));
        remTime->setText(end == 0.0f || rem < 0.0f ? QString() : timeText(rem));
    }
    const quint32 s = ourItem->getStatus();
    if (isFile && (s & 0x8) && !(s & 0x10) && !(s & 0x4)) {
        // Swapping the image on each tick makes Play blink, at the pace of the timer. It depends
        // on setPlayImage remembering the last name.
        setPlayImage(m_playImage == QLatin1String("PlayOff") ? QStringLiteral("PlayOn") : QStringLiteral("PlayOff"));
        setStopImage(QStringLiteral("StopOn"));
        unload->setEnabled(true);
    } else if (!(s & 0x4)) {
        setStopImage(QStringLiteral("StopOn"));
        setPlayImage(QStringLiteral("PlayOff"));
        unload->setEnabled(true);
    } else {
        setStopImage(QStringLiteral("StopOff"));
        setPlayImage(QStringLiteral("PlayOn"));
        unload->setEnabled(false);
    }
}

// Actions -----------------------------------------------------------------------------------------------

void PlayerController::rt(const QString& command)
{
    // Carries vol, bal, bus, play, stop, fade and pos, while control carries feed, back, ahead,
    // unload and the edit sheet's lines. Without a session both drop the command.
    if (session)
        session->SendString(command, m_identity);
}

void PlayerController::control(const QString& command)
{
    if (session)
        session->SendString(command, nullptr, m_identity);
}

void PlayerController::faderAction()
{
    const float p = float(fader->value()) / float(kFaderScale);
    // The cube gives finer control at low levels: halfway to p = 1 is a gain of 0.125, shown as
    // -18 dB. updateFaderUI must stay its inverse, or the knob would jump when the volume comes
    // from the server.
    float g = p * p * p;
    if (g < 0.0f)
        g = 0.0f;
    volField->setText(volumeText(g));
    rt(QStringLiteral("vol %1 %2").arg(ourNumber).arg(qx::floatText(g)));
}

void PlayerController::balanceAction()
{
    const int b = balance->value();
    // The text is set here because setBalance notices with this strip's identity are ignored, so
    // no later update would do it.
    balField->setText(b == 0 ? QStringLiteral(">|<") : (b < 0 ? QStringLiteral("|<-") : QStringLiteral("->|")));
    rt(QStringLiteral("bal %1 %2").arg(ourNumber).arg(qx::floatText(float(b) / 20.0f)));
}

void PlayerController::cueAction()
{
    // The command replaces the whole mask, so without an item to read the other buses from nothing
    // is sent.
    if (!ourItem || !image)
        return;
    quint32 mask;
    {
        std::lock_guard g(image->getLock());
        mask = ourItem->getBus();
    }
    // The box has already changed when clicked arrives, so this is the new state. Leaving cue
    // stops the player before the bus changes: with mask 0x6 it sends stop, then a bus mask of
    // 0x4.
    if (!cueCheck->isChecked()) {
        mask &= ~0x2u;
        rt(QStringLiteral("stop %1").arg(ourNumber));
    } else {
        mask |= 0x2u;
    }
    rt(QStringLiteral("bus %1 %2").arg(ourNumber).arg(qx::uid8(mask)));
}

void PlayerController::startAction()
{
    rt(QStringLiteral("play %1").arg(ourNumber));
}

void PlayerController::stopAction()
{
    rt(QStringLiteral("stop %1").arg(ourNumber));
}

void PlayerController::busAction(int i)
{
    if (i <= 0 || i > 3)
        return;
    // Indexed like busTitles: Main, Alternate, Monitor. Choosing an unchecked Main with mask 0x2
    // sends 0x6, so the cue bit survives.
    static const quint32 bits[] = {0, 0x4, 0x8, 0x1};
    const quint32 bit = bits[i];
    quint32 mask = 0;
    if (ourItem && image) {
        std::lock_guard g(image->getLock());
        mask = ourItem->getBus();
    }
    QStandardItem* item = menuItem(busList, busTitles()[i]);
    const bool checked = item && item->checkState() == Qt::Checked;
    if (!checked)
        mask |= bit;
    else
        mask &= ~bit;
    // The check mark is flipped without waiting for the server; a later setBus notice sets it by
    // the mask.
    if (item)
        item->setCheckState(checked ? Qt::Unchecked : Qt::Checked);
    rt(QStringLiteral("bus %1 %2").arg(ourNumber).arg(qx::uid8(mask)));
}

void PlayerController::feedAction(int i)
{
    if (i <= 0)
        return;
    const quint32 value = feedValue(i);
    // The value goes out in decimal, so Main/Cue is sent as 1073741826. The menu is updated
    // straight away.
    control(QStringLiteral("feed %1 %2").arg(ourNumber).arg(value));
    updateFeedUI(value);
}

void PlayerController::moreAction(int i)
{
    switch (i) {
    case 1:
        // A fade is sent only while status bit 0x4 says the player is playing.
        if (ourItem && (ourItem->getStatus() & 0x4))
            rt(QStringLiteral("fade %1 0.5").arg(ourNumber));
        break;
    case 2:
        control(QStringLiteral("back %1").arg(ourNumber));
        break;
    case 3:
        control(QStringLiteral("ahead %1").arg(ourNumber));
        break;
    case 4:
        rt(QStringLiteral("pos %1 0.0").arg(ourNumber));
        break;
    default:
        break;
    }
}

void PlayerController::joggerAction()
{
    const float j = jogger->jogValue();
    if (j == 0.0f || !ourItem || !image)
        return;
    // -1 marks that no starting point is held. The position is taken once and later moves count
    // from it, so a drag gives offsets from one place instead of adding up.
    if (lastJog == -1.0f)
        lastJog = ourItem->getPosition();
    // The cube makes small moves fine and large ones coarse: in a 200-second item a jog of 0.5
    // moves 25 seconds. From position 10 a jog of -0.5 would reach -15, which is held at 0.
    float d = std::fabs(j) * std::fabs(j) * std::fabs(j) * lastDur;
    if (j < 0.0f)
        d = -d;
    float t = lastJog + d;
    if (t > lastDur)
        t = lastDur;
    if (t < 0.0f)
        t = 0.0f;
    rt(QStringLiteral("pos %1 %2").arg(ourNumber).arg(qx::floatText(t)));
    {
        std::lock_guard g(image->getLock());
        // The new position is put in the mirror at once, so that the counterEvent call below can
        // show it without waiting for the server. The block ends first because counterEvent tries
        // the same lock.
        ourItem->setPosition(t);
    }
    counterEvent();
}

void PlayerController::unloadAction()
{
    control(QStringLiteral("unload %1").arg(ourNumber));
}

bool PlayerController::unloadEnabled() const
{
    // Goes by the button, which updateStatusUI and the tick keep disabled during play, so a caller
    // sees the same rule as the operator.
    return unload && unload->isEnabled();
}

// Item actions ------------------------------------------------------------------------------------------

void PlayerController::singleClickAction(QWidget*)
{
    // The highlight is not set here; it comes back through playerSelect, in this strip and the
    // others alike.
    qx::NotificationCenter::defaultCenter().post(QStringLiteral("pSelChanged"), m_identity, {{kPlayer, ourNumber}});
}

void PlayerController::doubleClickAction(QWidget*)
{
    if (!image || !editListingPanel)
        return;
    quint32 uid = 0;
    QVariantMap meta;
    {
        // UID and metadata are copied and the lock released before the sheet opens, since it may
        // stay open as long as the operator likes. The edits go to the UID read here, even if the
        // player has changed items meanwhile.
        std::lock_guard g(image->getLock());
        const qxItemPtr item = image->itemByPlayer(ourNumber);
        if (!item || !image->uidForItem(item, &uid) || uid == 0)
            return;
        for (auto it = item->getMetaData().cbegin(); it != item->getMetaData().cend(); ++it)
            meta.insert(it.key(), it.value());
    }
    if (editListingPanel->startModalSessionWithData(meta) != EditListingController::kStopped)
        return;
    const EditSheetValues values = editListingPanel->values();
    // Name, artist and album lose line breaks and NUL there, so each line stays one command.
    for (const QString& line : editListingCommands(uid, values)) {
        control(line);
        // The title is set here because metaUpdate ignores notices bearing this strip's identity.
        if (line.startsWith(QStringLiteral("setmeta ") + qx::uid8(uid) + QStringLiteral(" Name ")))
            showTitle(qx::commandArg(editListingPanel->getName()));
    }
}

qx::PasteboardRows PlayerController::pasteboardItem()
{
    qx::PasteboardRows rows;
    // Set to empty lists instead of left unset, so fillPasteboard can test the data even when
    // there is no item. UIDs and data are appended together and stay in step.
    rows.uids = QStringList{};
    rows.data = QList<QVariantMap>{};
    if (!image)
        return rows;
    // What the row needs is copied under the lock; nothing is looked up while it is held.
    std::lock_guard g(image->getLock());
    quint32 uid = 0;
    const qxItemPtr item = image->itemByPlayer(ourNumber);
    if (!item || !image->uidForItem(item, &uid))
        return rows;
    QVariantMap meta;
    for (auto it = item->getMetaData().cbegin(); it != item->getMetaData().cend(); ++it)
        meta.insert(it.key(), it.value());
    rows.uids->append(uid == 0 ? QStringLiteral("0") : qx::uid8(uid));
    rows.data->append(meta);
    return rows;
}

bool PlayerController::fillPasteboard(QMimeData* pasteboard)
{
    if (!image)
        return false;
    const std::optional<QVariantMap> settings = image->getServerSettings();
    // The library look-up runs after the mirror's lock is released, so the session's receive thread is
    // never held up by a database query.
    qx::PasteboardRows rows = pasteboardItem();
    const bool found = !rows.data->isEmpty();
    rows.filenames = QStringList{};
    if (found) {
        const QVariantMap& meta = rows.data->first();
        QString address;
        bool ok = false;
        const quint32 id = meta.value(QStringLiteral("ID")).toUInt(&ok);
        // The library is asked only with server settings and a non-zero ID; if that yields no
        // address, the item's own URL is used.
        if (settings && ok && id != 0) {
            qx::LibraryAddressLookup lookup(settings, session ? session->tunnelController() : nullptr);
            if (const auto url = lookup(id))
                address = *url;
        }
        if (address.isEmpty())
            address = meta.value(QStringLiteral("URL")).toString();
        // One entry per row, "" for an item without address.
        rows.filenames->append(qx::filenameForAddress(address));
        if (!address.isEmpty())
            rows.text = address + QLatin1Char('\n');
    }
    if (settings)
        rows.settings = qx::settingsForPasteboard(*settings);
    // Written even when the player is empty, with the settings if known; the result tells the
    // caller whether there was an item.
    qx::writePasteboard(pasteboard, rows);
    return found;
}

void PlayerController::fxAction()
{
    if (ourUID == 0 || !image)
        return;
    bool iax = false;
    QString name;
    {
        std::lock_guard g(image->getLock());
        if (const qxItemPtr item = image->itemByPlayer(ourNumber)) {
            iax = item->getMetaData().value(QStringLiteral("Type")) == QLatin1String("iax");
            name = item->getMetaData().value(QStringLiteral("Name"));
        }
    }
    // The title counts players from 1 while the Player entry stays zero-based: player 2 reads
    // "[Player 3]". An item of type "iax" offers two buses, others just "Play".
    const QVariantMap info{
        {QStringLiteral("Name"), QStringLiteral("[Player %1] %2").arg(ourNumber + 1).arg(name)},
        {kPlayer, ourNumber},
        {QStringLiteral("BusList"), iax ? QStringList{"Caller", "Feed"} : QStringList{"Play"}},
        {QStringLiteral("UID"), ourUID}};
    qx::NotificationCenter::defaultCenter().post(QStringLiteral("loadEffects"), qx::objectVariant(this), info);
}
