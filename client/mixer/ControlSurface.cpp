/*
 * Turns control changes from a MIDI controller into server commands, and posted state changes back
 * into control changes. Incoming messages enter at recvData, which sends volume, balance, play and
 * automation commands at once but queues position, cue and unload, because those read the image's
 * items under its lock. Feedback arrives from the notification centre; the player handlers share
 * playerFeedback, which filters and converts a value before sendCC sends it. The identity taken at
 * construction ties the two directions together: it goes out with commands and is compared when
 * notifications come back. lastVol is used by both directions, under threadLock.
 */
#include "client/mixer/ControlSurface.h"

#include "client/core/CommandArgs.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "platform/IdentityRegistry.h"

#include <QMetaObject>
#include <cmath>

namespace {
const QString kChan = QStringLiteral("Chan");
const QString kValue = QStringLiteral("Value");
const QString kPlayer = QStringLiteral("Player");
} // namespace

ControlSurface::ControlSurface(QxSession* s, ServerImage* i) : session(s), image(i)
{
    m_identity = qx::identityOf(this);
}

std::unique_ptr<ControlSurface> ControlSurface::initWithMidiIn(qint32 sourceID, qint32 destinationID,
                                                               qint16 channel, QxSession* session,
                                                               ServerImage* image)
{
    if (!session || !image)
        return nullptr;
    if (channel < 1 || channel > 16)
        return nullptr;
    std::unique_ptr<ControlSurface> surface(new ControlSurface(session, image));
    // A status byte carries the channel as 0 to 15, so channel 1 is kept as 0 and its control
    // changes begin with 0xB0. recvData compares against this, so it is set before the port can
    // deliver.
    surface->MIDIchan = qint16(channel - 1);
    surface->MIDIinstance = MIDIport::initWithMidiIn(sourceID, destinationID);
    if (!surface->MIDIinstance)
        return nullptr;
    // The port drops whatever arrives before it has a delegate. From here on recvData can run on
    // the input thread, so session, identity and channel must be set by now.
    surface->MIDIinstance->setDelegate(surface.get());
    surface->awakeFromInit();
    return surface;
}

ControlSurface::~ControlSurface()
{
    // The handlers hold a bare pointer to this object, so they are removed before anything they
    // use is taken down.
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    // The input thread is done with us once the port is closed; queued actions die with the object.
    if (MIDIinstance) {
        // This stops later deliveries, but a call that has already read the pointer may still be
        // running. close() is the step that waits for it.
        MIDIinstance->setDelegate(nullptr);
        MIDIinstance->close();
    }
    MIDIinstance.reset();
}

void ControlSurface::awakeFromInit()
{
    auto& nc = qx::NotificationCenter::defaultCenter();
    auto on = [&](const char* name, auto handler) {
        nc.addObserver(this, QString::fromLatin1(name), {}, handler);
    };
    on("playersChanged", [this](const qx::Notification&) { playersUpdate(); });
    on("pStatChanged", [this](const qx::Notification& n) { pstatUpdate(n); });
    on("setBus", [this](const qx::Notification& n) { busUpdate(n); });
    on("setVolume", [this](const qx::Notification& n) { volUpdate(n); });
    on("setBalance", [this](const qx::Notification& n) { balUpdate(n); });
    on("listRun", [this](const qx::Notification&) { listRunUpdate(); });
    on("listHalt", [this](const qx::Notification&) { listHaltUpdate(); });
    on("autoOn", [this](const qx::Notification&) { autoOnUpdate(); });
    on("autoOff", [this](const qx::Notification&) { autoOffUpdate(); });
    on("autoLive", [this](const qx::Notification&) { autoLiveUpdate(); });
    on("updateTimers", [this](const qx::Notification&) { counterEvent(); });
    // Notifications report later changes, so the present state is sent once to bring faders and
    // lamps into line.
    playersUpdate();
}

void ControlSurface::rt(const QString& command)
{
    session->SendString(command, m_identity);
}

void ControlSurface::queueAction(void (ControlSurface::*action)(const QVariantMap&), QVariantMap info)
{
    // The queued call runs from the event loop of the surface's own thread, so the input thread
    // does not wait for the action or for the image's lock.
    QMetaObject::invokeMethod(
        this, [this, action, info = std::move(info)] { (this->*action)(info); }, Qt::QueuedConnection);
}

// Input -------------------------------------------------------------------------------------------------

void ControlSurface::recvData(const MIDIPacket& packet)
{
    const quint8* d = packet.data;
    const int n = packet.length;
    if (!d || n < 1)
        return;
    if ((d[0] & 0x0F) != MIDIchan)
        return;
    if ((d[0] & 0xF0) != 0xB0 || n < 3) // a control change has both data bytes
        return;
    const int c = d[1];
    const int v = d[2] & 0x7F;

    if (c >= 81 && c <= 88) {
        const int p = c - 81;
        float gain = 0.0f;
        if (v != 0) {
            // A cubic fader curve: 127 becomes 1.5 cubed, a gain of 3.375, and 64 becomes about
            // 0.432. volUpdate takes the cube root to return to fader steps, so the two formulas
            // must change together.
            const float f = float(double(v) * (1.5 / 127.0));
            gain = f * f * f;
        }
        // The input thread must not wait for feedback in progress. If the lock is taken, lastVol
        // keeps its older value and the command still goes out.
        if (threadLock.try_lock()) {
            lastVol[p] = v;
            threadLock.unlock();
        }
        rt(QStringLiteral("vol %1 %2").arg(p).arg(qx::floatText(gain)));
    } else if (c >= 9 && c <= 16) {
        if (n > 5) {
            // The port's six-byte packet has the high half at index 2 and the low half at index 5.
            // Together they make 0 to 16383: high 64 with low 5 is 8197.
            const int x = v * 128 + (d[5] & 0x7F);
            queueAction(&ControlSurface::changePlayerPos, {{kChan, c - 9}, {kValue, x}});
        }
    } else if (c >= 1 && c <= 8) {
        // 64 is the centre and gives 0; 127 gives 1.
        const float balance = float(v - 64) / 63.0f;
        rt(QStringLiteral("bal %1 %2").arg(c - 1).arg(qx::floatText(balance)));
    } else if (c >= 73 && c <= 80) {
        rt(QStringLiteral("%1 %2").arg(v == 0 ? QStringLiteral("stop") : QStringLiteral("play")).arg(c - 73));
    } else if (c >= 65 && c <= 72) {
        queueAction(&ControlSurface::cuePlayer, {{kChan, c - 65}, {kValue, v}});
    } else if (c >= 49 && c <= 56) {
        // A button's release queues this as well as its press; the status test in unloadPlayer
        // decides whether a command follows.
        queueAction(&ControlSurface::unloadPlayer, {{kChan, c - 49}});
    } else if (c >= 41 && c <= 48) {
        // A low half on its own is half a position: it never moves a player (the port hands the
        // halves over together).
    } else if (c == 89) {
        rt(v == 127 ? QStringLiteral("autoon") : QStringLiteral("autooff"));
    } else if (c == 90) {
        // Releasing the live button falls back to plain automation when the last feedback showed
        // automation on. With automation off, the release sends nothing.
        if (v == 127)
            rt(QStringLiteral("autolive"));
        else if (automation.load(std::memory_order_relaxed))
            rt(QStringLiteral("autoon"));
    } else if (c == 91) {
        rt(v == 127 ? QStringLiteral("run") : QStringLiteral("halt"));
    }
}

template <typename Action> void ControlSurface::withPlayerItem(int player, Action action)
{
    // The lock is held while the action runs, so the item cannot be changed under it by code that
    // takes the same lock. An empty player skips the action.
    std::lock_guard g(image->getLock());
    if (const qxItemPtr item = image->itemByPlayer(quint32(player)))
        action(*item);
}

void ControlSurface::changePlayerPos(const QVariantMap& info)
{
    const int p = info.value(kChan).toInt();
    const int x = info.value(kValue).toInt();
    withPlayerItem(p, [&](qxItem& item) {
        const float d = item.getDuration();
        // Written as a negation so that a NaN duration is turned away along with zero and negative
        // ones.
        if (!(d > 0.0f))
            return;
        // 16383 stands for the full duration: in an item of 200 seconds, 8192 becomes about
        // 100.006 seconds.
        const float seconds = d * float(x) / 16383.0f;
        rt(QStringLiteral("pos %1 %2").arg(p).arg(qx::floatText(seconds)));
    });
}

void ControlSurface::cuePlayer(const QVariantMap& info)
{
    const int p = info.value(kChan).toInt();
    const int v = info.value(kValue).toInt();
    // The stop goes out before the bus change, and even when the player holds no item.
    if (v < 1)
        rt(QStringLiteral("stop %1").arg(p));
    withPlayerItem(p, [&](qxItem& item) {
        // Bit 0x2 is the cue bit that busUpdate shows on the lamp. The other bits are kept: bus
        // 0x5 becomes 0x7 on cue and 0x5 again on release.
        const quint32 mask = v >= 1 ? (item.getBus() | 0x2u) : (item.getBus() & ~0x2u);
        rt(QStringLiteral("bus %1 %2").arg(p).arg(qx::uid8(mask)));
    });
}

void ControlSurface::unloadPlayer(const QVariantMap& info)
{
    const int p = info.value(kChan).toInt();
    withPlayerItem(p, [&](qxItem& item) {
        // Bit 0x4 is the one pstatUpdate lights the play lamp for. Status 0x2 is therefore
        // unloaded, while 0x6 is left alone.
        const quint32 status = item.getStatus();
        if ((status & 0x2) && !(status & 0x4))
            session->SendString(QStringLiteral("unload %1").arg(p), nullptr, m_identity);
    });
}

// Feedback ----------------------------------------------------------------------------------------------

void ControlSurface::sendCC(int controller, int value)
{
    if (!MIDIinstance)
        return;
    // Masking keeps both data bytes below 0x80. MIDIport::sendData starts a new message at any
    // byte from 0x80 up, so a larger value would split this one.
    const quint8 msg[3] = {quint8(0xB0 + MIDIchan), quint8(controller & 0x7F), quint8(value & 0x7F)};
    MIDIinstance->sendData(msg, 3);
}

bool ControlSurface::isOwnEcho(const qx::Notification& n) const
{
    return n.object.isValid() && n.object.toUInt() == m_identity;
}

template <typename ToValue>
void ControlSurface::playerFeedback(const qx::Notification& n, Echo echo, int controller, ToValue toValue)
{
    if (echo == Echo::Skip && isOwnEcho(n))
        return;
    const auto pIt = n.userInfo.constFind(kPlayer);
    const auto vIt = n.userInfo.constFind(kValue);
    if (pIt == n.userInfo.constEnd() || vIt == n.userInfo.constEnd())
        return;
    const int p = pIt->toInt();
    // Checked before toValue runs, because volUpdate's conversion stores under this number and the
    // controller number is built from it.
    if (!constrainPlayerNumber(p))
        return;
    const int value = toValue(p, *vIt);
    if (value >= 0)
        sendCC(controller + p, value);
}

void ControlSurface::volUpdate(const qx::Notification& n)
{
    playerFeedback(n, Echo::Skip, 81, [this](int p, const QVariant& v) {
        const float g = v.toFloat();
        // Reverses the cube in recvData: a gain of 1 gives 84.67, cut to 84. Zero gain gives 0,
        // and a negative gain gives NaN, which fails the next test and also ends as 0.
        const float q = std::pow(g, 0.33333f);
        int value = 0;
        if (q > 0.0f) {
            float f = float(double(q) * (127.0 / 1.5));
            if (!(f >= 0.0f))
                f = 0.0f;
            value = int(std::min(f, 127.0f));
        }
        // A fader already at this value (the last one it sent or was sent) is sent nothing.
        std::lock_guard g2(threadLock);
        const auto it = lastVol.constFind(p);
        if (it != lastVol.constEnd() && *it == value)
            return -1;
        lastVol[p] = value;
        // The lowest value sent is 7, but lastVol keeps the real one so that it compares with what
        // the fader itself sends. A gain of 0 is remembered as 0 and sent as 7.
        return value < 7 ? 7 : value;
    });
}

void ControlSurface::balUpdate(const qx::Notification& n)
{
    playerFeedback(n, Echo::Skip, 1, [](int, const QVariant& v) {
        const double b = double(v.toFloat()) * 64.0;
        // The clamp comes before the cast because converting a float outside the integer's range
        // is undefined. Non-finite input shows the centre, 64; 0.5 gives 96, and 1 gives 128,
        // which is then limited to 127.
        const long long value = std::isfinite(b) ? (long long)(std::clamp(b, -1e6, 1e6)) + 64 : 64;
        return int(std::clamp<long long>(value, 0, 127));
    });
}

void ControlSurface::busUpdate(const qx::Notification& n)
{
    playerFeedback(n, Echo::Skip, 65, [](int, const QVariant& v) { return (v.toUInt() & 0x2) ? 127 : 0; });
}

void ControlSurface::pstatUpdate(const qx::Notification& n)
{
    // Unlike the other player controls this one also answers the surface's own commands, so the
    // lamp shows the reported state after a press on the surface too.
    playerFeedback(n, Echo::Show, 73, [](int, const QVariant& v) { return (v.toUInt() & 0x4) ? 127 : 0; });
}

void ControlSurface::listRunUpdate()
{
    sendCC(91, 127);
}

void ControlSurface::listHaltUpdate()
{
    sendCC(91, 0);
}

void ControlSurface::showAutomation(bool on, bool live)
{
    // Relaxed order is enough because no other data is published through this flag. Live counts as
    // on, so releasing the live button can return to plain automation.
    automation.store(on, std::memory_order_relaxed);
    sendCC(89, on ? 127 : 0);
    sendCC(90, live ? 127 : 0);
}

void ControlSurface::autoOnUpdate()
{
    showAutomation(true, false);
}

void ControlSurface::autoLiveUpdate()
{
    showAutomation(true, true);
}

void ControlSurface::autoOffUpdate()
{
    showAutomation(false, false);
}

void ControlSurface::playersUpdate()
{
    if (!image)
        return;
    for (int p = 0; p <= 7; ++p) {
        // The lock is taken anew for each player, so other users of the image can get in between.
        // It stays held while the values are sent.
        std::lock_guard g(image->getLock());
        const qxItemPtr item = image->itemByPlayer(quint32(p));
        auto note = [&](const QVariant& value) {
            qx::Notification n;
            // Marks the value as read from the image and not caused by a command, so a surface
            // with a nonzero identity does not take it for its own echo.
            n.object = 0u;
            n.userInfo = {{kPlayer, p}, {kValue, value}};
            return n;
        };
        // An empty player shows gain 0, which volUpdate sends as 7, with balance at the centre and
        // both lamps dark.
        volUpdate(note(item ? item->getVolume() : 0.0f));
        balUpdate(note(item ? item->getBalance() : 0.0f));
        pstatUpdate(note(item ? item->getStatus() : 0u));
        busUpdate(note(item ? item->getBus() : 0u));
    }
}

void ControlSurface::counterEvent()
{
    if (!image)
        return;
    for (int p = 0; p <= 7; ++p) {
        std::lock_guard g(image->getLock());
        float pos = 0, len = 0;
        if (const qxItemPtr item = image->itemByPlayer(quint32(p))) {
            pos = item->getPosition();
            const float d = item->getDuration();
            const float fade = item->getFade();
            if (d == 0.0f)
                len = fade;
            else
                len = (fade > 0.0f && fade < d) ? fade : d;
            // With neither duration nor fade known, the metadata's text is the last resort. If
            // that gives nothing either, the fader rests at zero.
            if (len == 0.0f) {
                const auto meta = item->getMetaData().constFind(QStringLiteral("Duration"));
                if (meta != item->getMetaData().constEnd())
                    len = meta->toFloat();
            }
        }
        int x = 0;
        if (len > 0.0f) {
            // Halfway through, f is 8191.5 and x is 8191, which is sent as high 63 and low 127.
            const float f = (pos / len) * 16383.0f;
            // A position beyond either end shows the fader at that end rather than wrapping round.
            x = f > 0.0f ? int(std::min(f, 16383.0f)) : 0;
        }
        const quint8 ch = quint8(0xB0 + MIDIchan);
        // Both halves go in one call, so the port sends them under a single lock and no other
        // message can fall between them.
        const quint8 packet[6] = {ch, quint8(9 + p),  quint8((x >> 7) & 0x7F),
                                  ch, quint8(41 + p), quint8(x & 0x7F)};
        if (MIDIinstance)
            MIDIinstance->sendData(packet, 6);
    }
}
