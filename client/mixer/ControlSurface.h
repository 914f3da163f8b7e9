#pragma once

#include "client/mixer/MIDIport.h"
#include "platform/NotificationCenter.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <mutex>

class QxSession;
class ServerImage;

// A MIDI controller as a second set of hands for players 0 to 7 and the automation. Control changes on
// one channel become server commands (the surface is their source); the players' and the automation's
// state goes back as control changes, so motor faders and lamps follow whoever made the change.
//
// Controllers: 1+p balance, 9+p/41+p position (high/low 7 bits, one packet; a low half alone is
// ignored), 49+p unload, 65+p cue, 73+p play, 81+p volume, 89 automation, 90 live, 91 run.
//
// Input runs on the port's thread and never waits for the mirror: what needs it (position, cue,
// unload) is queued to the main thread as a call on the surface, which dies with the surface. Freeing
// the surface closes the port and waits for an input call under way first.
class ControlSurface : public QObject, public MIDIDelegate {
    Q_OBJECT
public:
    // None (nothing left open) without a session or mirror, when the source or destination is not
    // there, or for a channel outside 1 to 16.
    static std::unique_ptr<ControlSurface> initWithMidiIn(qint32 sourceID, qint32 destinationID,
                                                          qint16 channel, QxSession* session,
                                                          ServerImage* image);
    ~ControlSurface() override;

    void recvData(const MIDIPacket& packet) override;

    // Main-thread input actions ({"Chan": player, "Value": value}).
    void changePlayerPos(const QVariantMap& info);
    void cuePlayer(const QVariantMap& info);
    void unloadPlayer(const QVariantMap& info);

    // Feedback (main thread).
    void playersUpdate();
    void pstatUpdate(const qx::Notification& n);
    void busUpdate(const qx::Notification& n);
    void volUpdate(const qx::Notification& n);
    void balUpdate(const qx::Notification& n);
    void listRunUpdate();
    void listHaltUpdate();
    void autoOnUpdate();
    void autoOffUpdate();
    void autoLiveUpdate();
    void counterEvent();

    static bool constrainPlayerNumber(int player) { return player >= 0 && player <= 7; }

    qint16 channel() const { return MIDIchan; }
    bool automationState() const { return automation.load(); }
    MIDIport* port() const { return MIDIinstance.get(); }

private:
    ControlSurface(QxSession* session, ServerImage* image);
    void awakeFromInit();
    void sendCC(int controller, int value);
    // The automation's lamps (89 on, 90 live), and the state the live button's release returns to.
    void showAutomation(bool on, bool live);
    bool isOwnEcho(const qx::Notification& n) const;
    // Whether a feedback control ignores the echo of the surface's own command.
    enum class Echo { Skip, Show };
    // A player notification ({"Player", "Value"}, player 0 to 7) as the control change `controller` + player,
    // with the value toValue(player, value) gives; nothing when that is negative.
    template <typename ToValue>
    void playerFeedback(const qx::Notification& n, Echo echo, int controller, ToValue toValue);
    // Runs action(item) under the mirror's lock when the player holds an item.
    template <typename Action> void withPlayerItem(int player, Action action);
    void rt(const QString& command);
    void queueAction(void (ControlSurface::*action)(const QVariantMap&), QVariantMap info);

    std::unique_ptr<MIDIport> MIDIinstance;
    qint16 MIDIchan = 0;
    std::atomic<bool> automation{false}; // written on the main thread, read on the input thread
    QxSession* session = nullptr;        // outlives the surface
    ServerImage* image = nullptr;
    quint32 m_identity = 0;
    std::mutex threadLock; // guards lastVol
    QHash<int, int> lastVol;
};
