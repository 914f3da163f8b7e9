#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// A MIDI source or destination as the preferences list it: a non-zero 32-bit id that stays the same
// while its name does, and the name shown to the operator.
struct MIDIEndpoint {
    quint32 uniqueID = 0;
    QString name;
    bool operator==(const MIDIEndpoint&) const = default;
};

// One received packet: the bytes of one message, or of a position fader's two messages put together.
// The bytes live only for the call that hands the packet over.
struct MIDIPacket {
    quint64 timeStamp = 0; // microseconds since the port opened
    quint16 length = 0;
    const quint8* data = nullptr;
};

// What a port hands its packets to; called on the port's input thread.
class MIDIDelegate {
public:
    virtual ~MIDIDelegate() = default;
    virtual void recvData(const MIDIPacket& packet) = 0;
};

// The system's MIDI behind a small interface: the real one speaks RtMidi (ALSA sequencer or JACK MIDI),
// tests put a fake in its place.
class MIDIBackend {
public:
    // One message as the system gave it, with the seconds since the previous one.
    using Input = std::function<void(const quint8* bytes, size_t count, double deltaSeconds)>;
    virtual ~MIDIBackend() = default;
    virtual QList<MIDIEndpoint> sources() = 0;
    virtual QList<MIDIEndpoint> destinations() = 0;
    // Connects to the source with that id; `input` then runs on the backend's own thread. False when
    // there is no such source.
    virtual bool connectSource(quint32 uniqueID, Input input) = 0;
    virtual bool connectDestination(quint32 uniqueID) = 0;
    virtual bool send(const quint8* bytes, size_t count) = 0;
    // Closes both connections. When it returns no input call is running and none will come.
    virtual void close() = 0;
};

// The system's MIDI through RtMidi. Default: the ALSA sequencer where the machine has one
// (/dev/snd/seq), else JACK MIDI. Our own ports are left out of the lists.
enum class MIDISystem { Default, AlsaSequencer, Jack };
std::unique_ptr<MIDIBackend> makeRtMidiBackend(MIDISystem system = MIDISystem::Default);
// Whether the ALSA sequencer can be opened here.
bool alsaSequencerAvailable();

// The id of an endpoint name: a non-zero hash of the name without the ALSA client:port numbers at its
// end, so that an id survives the device being plugged in again.
quint32 midiEndpointID(const QString& name);
// The name without the trailing " client:port" numbers that the ALSA sequencer adds.
QString midiEndpointBaseName(const QString& name);

// A MIDI connection to one source and one destination, chosen by id. RtMidi gives one message per
// event; the port puts a position fader's two halves (control change 9 + p, the high 7 bits, and 41 + p,
// the low 7 bits, on one channel) back together and hands a position over only as one 6-byte packet:
// - a high half goes out at once at its coarse position (low bits 0), so a move never waits;
// - a low half that follows it within kPairWindow refines it (nothing more when its bits are 0);
// - a low half that comes first waits for its high half, which is then handed over with it;
// - a low half whose high half does not come within the window is dropped: it never moves a player.
// A pair in one event (running status) is handed over as it is. Every other message is handed over
// alone, at once. Sending is one message (or one such pair) per call, serialised.
class MIDIport {
public:
    using BackendFactory = std::function<std::unique_ptr<MIDIBackend>()>;

    // The backend new ports and the endpoint lists use; none restores the system's (RtMidi).
    static void setBackendFactory(BackendFactory factory);
    static std::unique_ptr<MIDIBackend> makeBackend();

    static QList<MIDIEndpoint> sources();
    static QList<MIDIEndpoint> destinations();

    // Opens the source and destination with those ids; none when either is missing.
    static std::unique_ptr<MIDIport> initWithMidiIn(qint32 sourceID, qint32 destinationID);
    explicit MIDIport(std::unique_ptr<MIDIBackend> backend);
    ~MIDIport(); // closes
    MIDIport(const MIDIport&) = delete;
    MIDIport& operator=(const MIDIport&) = delete;

    void setDelegate(MIDIDelegate* delegate) { m_delegate.store(delegate); }
    MIDIDelegate* delegate() const { return m_delegate.load(); }

    // Sends the bytes; nothing without a destination or for more than 256 bytes.
    void sendData(const quint8* bytes, size_t count);
    // Closes the connections and waits for an input call under way; no packet is handed over after.
    void close();

    // The pairing step, on the input thread: one message from the backend (public for tests).
    void receiveMessage(const quint8* bytes, size_t count, double deltaSeconds);

    // Real surfaces send a fader's halves back to back: about 1 ms apart on a 5-pin cable, a USB frame
    // or a few apart over USB, more on a busy machine; halves further apart than this are not one move.
    static constexpr double kPairWindow = 0.05;
    static constexpr size_t kMaxPacket = 256;

private:
    void deliver(const quint8* bytes, size_t count);
    void deliverPosition(quint8 status, int player, quint8 high, quint8 low);
    void positionHalf(quint8 status, quint8 controller, quint8 value);

    std::unique_ptr<MIDIBackend> m_backend;
    std::atomic<MIDIDelegate*> m_delegate{nullptr};
    std::mutex sendlock;
    bool m_hasDest = false;
    bool m_closed = false;
    // Input-thread state: one half of each channel's eight position faders waiting for the other.
    struct Half {
        bool waiting = false;
        quint8 value = 0;
        double at = 0;
    };
    Half m_high[16][8];
    Half m_low[16][8];
    quint8 m_runningStatus = 0;
    double m_clock = 0; // seconds since open, from the deltas
};
