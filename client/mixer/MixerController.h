#pragma once

#include "client/core/QxManagerConn.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/WorkerSet.h"
#include "client/widgets/StripContainers.h"
#include "client/widgets/customViewFromNib.h"
#include "platform/NotificationCenter.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <memory>

class EditListingController;
class PlayerController;
class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;
class QSplitter;
class QTimer;
class QxConsoleController;
class VUView;

// The mixer window: a strip per player that the mirror lists (made by name, "Player") in 64-point slots,
// a strip per recorder ("Recorder") stacked in a pane at most 257 wide, the bus meter, the Monitor and
// Phones outputs, and a line describing the selected player. It keeps no model of the server: strips
// come and go with the mirror's lists, and a few window actions become "load", "newrec", "outvol" and
// "setout".
class MixerController : public QObject, public MixerBaseDelegate {
    Q_OBJECT
public:
    explicit MixerController(QObject* parent = nullptr);
    ~MixerController() override;

    // Outlets the application sets.
    QxSession* session = nullptr;
    ServerImage* image = nullptr;
    QxConsoleController* console = nullptr;
    EditListingController* editPanel = nullptr;

    // Outlets of the window, made by makeWindow().
    QWidget* window = nullptr;
    MixerBaseView* baseView = nullptr;
    RecorderBaseView* recView = nullptr;
    VUView* vuMeters = nullptr;
    QCheckBox* vuOnCheck = nullptr;
    QLabel* properties = nullptr;
    QSplitter* mainSplit = nullptr;
    QComboBox* monBusList = nullptr;
    QSlider* monVolume = nullptr; // 0 .. 1500 for p = 0 .. 1.5
    QLabel* monLable = nullptr;
    QComboBox* phonesBusList = nullptr;
    QSlider* phonesVolume = nullptr;
    QLabel* phonesLable = nullptr;

    static constexpr int kMaxRecorderPane = 257;
    static constexpr int kFaderScale = 1000;

    // Makes the window and its outlets (once); the application owns nothing of it but the controller.
    QWidget* makeWindow();
    void awakeFromNib();

    // Strip upkeep.
    void playersUpdate();
    void recordersUpdate();
    void pUpdateOnMainThread();
    void rUpdateOnMainThread();

    // Container delegate.
    bool loadPlayer(int player, const QString& url) override;
    void singleClickAction(QWidget* sender) override;
    void doubleClickAction(QWidget* sender) override;
    void dropRefused(const QString& why) override;

    // Outputs.
    void outputListRefresh();
    void outputControlAction(QObject* control);

    // Menu actions: "getInfo", "newRecorder", "copy", "cut", "delete", "clear".
    bool validateUserInterfaceItem(const QString& action) const;
    void performAction(const QString& action);
    void newRecorder();

    // Split view.
    void resizeSubviewWithWidth(float width);
    // The divider position the split allows for a proposed one: the recorder pane at most 257 wide.
    int constrainSplitPosition(int proposed, int index) const;
    // The widest the recorder pane gets: 257, or its least width where the style's scroll bar and frame
    // make a strip and its scroll bar wider than that.
    static int maxRecorderPane(const QWidget* pane);

    qint32 selectedPlayer() const { return selected; }
    PlayerController* playerStrip(quint32 player) const;
    QWidget* recorderView(quint32 uid) const;
    QList<quint32> playerNumbers() const { return players.keys(); }
    QList<quint32> recorderUIDs() const { return recorders.keys(); }
    const QList<QVariantMap>& outputs() const { return outList; }
    QTimer* syncTimer() const { return m_syncTimer; }

    // How Get Info reaches the library manager (tests point it at a socket of their own).
    QxManagerConn::Options managerOptions;
    // Waits until no copy or Get Info worker runs; false when the time ran out.
    bool waitForWorkers(int timeoutMs);

private:
    void vuUpdate(const qx::Notification& n);
    void vuEnable(const qx::Notification& n);
    void metaUpdate(const qx::Notification& n);
    // The player container's slots as the server's settings ask ("client_players_visible"), when known.
    void setSlotCount();
    void playerSelect(const qx::Notification& n);
    void setOutputControls(const QString& name, QComboBox* bus, QSlider* volume, QLabel* caption);
    void sendSetout(const QString& name, QComboBox* bus);
    void getInfo();
    void copySelected();
    void deleteSelected();

    QTimer* m_syncTimer = nullptr;
    QMap<quint32, std::shared_ptr<customViewFromNib>> players;
    QMap<quint32, std::shared_ptr<customViewFromNib>> recorders;
    QList<QVariantMap> outList;
    qint32 selected = -1;
    bool inited = false;
    quint32 m_identity = 0;
    // Copy's address look-ups and Get Info's library and manager requests: stopped and waited for
    // before the controller goes, so none outlives the session's tunnels.
    qx::WorkerSet m_workers;
};
