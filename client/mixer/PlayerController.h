#pragma once

#include "client/core/QxPasteboard.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/qxItem.h"
#include "client/queue/EditListingController.h"
#include "client/widgets/JogSlider.h"
#include "client/widgets/StripInterfaces.h"
#include "client/widgets/clickableView.h"
#include "platform/NotificationCenter.h"

#include <QFont>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QVariant>
#include <optional>

class QComboBox;
class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;
class VUView;
class uiBacking;

// One player strip of the mixer: the controls of player n. It follows the item loaded in the player,
// reads the mirror under its lock, sends commands with itself as source and ignores the echo of its own
// volume, balance and metadata changes, so a fader under the operator's hand is never pulled back. The
// 0.5 s tick only tries the mirror's lock and reads the times without it.
class PlayerController : public QObject, public StripController, public ClickDelegate, public JogTarget {
    Q_OBJECT
public:
    explicit PlayerController(QObject* parent = nullptr);
    ~PlayerController() override;

    // Registers the interface "Player" (a strip's controller and view) for customViewFromNib.
    static void registerInterface();

    // Makes the strip's view (the interface "Player") with every outlet, and wires it.
    QWidget* makeView();
    void awakeFromNib();

    // Outlets (the view owns them).
    clickableView* theView = nullptr;
    uiBacking* backing = nullptr;
    VUView* vuMeters = nullptr;
    QSlider* balance = nullptr;
    QSlider* fader = nullptr; // 0 .. 1500 for p = 0 .. 1.5
    JogSlider* jogger = nullptr;
    QLabel* type = nullptr;
    QLabel* numField = nullptr;
    QLabel* balField = nullptr;
    QLabel* volField = nullptr;
    QLabel* posTime = nullptr;
    QLabel* remTime = nullptr;
    QLabel* title = nullptr;
    QLabel* titleBacking = nullptr;
    QComboBox* feedList = nullptr;
    QComboBox* busList = nullptr;
    QComboBox* moreList = nullptr;
    QPushButton* unload = nullptr;
    QCheckBox* cueCheck = nullptr;
    QPushButton* fxButton = nullptr;
    QPushButton* start = nullptr;
    QPushButton* stop = nullptr;
    QWidget* nibView = nullptr;

    static constexpr int kFaderScale = 1000;
    static constexpr int kStripWidth = 64;
    static constexpr int kStripHeight = 420;

    void setPlayerNumber(quint32 n);
    void setImage(ServerImage* image) override { this->image = image; }
    void setSession(QxSession* session) override { this->session = session; }
    void setEditPanel(EditListingController* panel) { editListingPanel = panel; }
    void setLastJog(float value) override { lastJog = value; }
    void sync() override;
    void preClose() override;
    // The metadata of the item now in the player (a copy taken under the lock), or none.
    std::optional<qxMetaData> getMetaData();

    quint32 playerNumber() const { return ourNumber; }
    quint32 followedUID() const { return ourUID; }
    float lastJogValue() const { return lastJog; }
    QString playImageName() const { return m_playImage; }
    QString stopImageName() const { return m_stopImage; }
    bool highlighted() const { return m_highlighted; }

    // Actions.
    void faderAction();
    void balanceAction();
    void cueAction();
    void startAction();
    void stopAction();
    void busAction(int index);
    void feedAction(int index);
    void moreAction(int index);
    void joggerAction();
    void unloadAction();
    void fxAction();
    // Whether the unload button may be used now: not while the player plays. Every other way of
    // unloading the strip's player (the Edit menu, its keys) goes by it.
    bool unloadEnabled() const;

    // Item actions (the clickable view's delegate).
    void singleClickAction(QWidget* sender) override;
    void doubleClickAction(QWidget* sender) override;
    bool fillPasteboard(QMimeData* pasteboard) override;
    // The item now in the player as one row of the item-row format: U (its uid8, "0" for UID 0) and D
    // (its metadata), without addresses; empty lists when the player holds no item.
    qx::PasteboardRows pasteboardItem();

    // The tick.
    void counterEvent();

    // Display updaters (through the session's main-thread queue).
    Q_INVOKABLE void updateFaderUI(const QVariant& gain);
    Q_INVOKABLE void updateBalanceUI(const QVariant& balance);
    Q_INVOKABLE void updateBusUI(const QVariant& mask);
    Q_INVOKABLE void updateStatusUI(const QVariant& status);
    Q_INVOKABLE void updateFeedUI(const QVariant& value);

    // The volume text of a gain: "-INF dB" below 3e-05, else the whole dB toward zero.
    static QString volumeText(float gain);
    // Menu item titles in index order (item 0 is the pop-up's title).
    static const QStringList& busTitles();
    static const QStringList& feedTitles();
    static const QStringList& moreTitles();
    static quint32 feedValue(int index);

private:
    void layOut();
    void showTitle(const QString& name);
    void queueUpdate(const char* selector, const QVariant& arg);
    bool isOwnEcho(const qx::Notification& n) const;
    bool forThisPlayer(const qx::Notification& n) const;
    void vuUpdate(const qx::Notification& n);
    void metaUpdate(const qx::Notification& n);
    void playerSelect(const qx::Notification& n);
    void setPlayImage(const QString& name);
    void setStopImage(const QString& name);
    void rt(const QString& command);
    void control(const QString& command);
    quint32 identity() const { return m_identity; }

    QPointer<QxSession> session;
    QPointer<ServerImage> image;
    QPointer<EditListingController> editListingPanel;
    quint32 ourNumber = 0;
    quint32 ourUID = 0;
    qxItemPtr ourItem;
    float lastJog = -1;
    float lastDur = 0;
    float lastCurTime = 0;
    quint32 m_identity = 0;
    QString m_playImage, m_stopImage;
    bool m_highlighted = false;
    QFont titleFont;
};
