/*
 * Connects the program to the system's MIDI through a replaceable backend and puts messages into
 * the shape a delegate expects. Input comes from the backend on its own thread into
 * receiveMessage, which pairs the two halves of a position and passes the rest on through deliver.
 * Output goes through sendData, which cuts a buffer into single messages. Closing is ordered so
 * that an input call under way ends before the backend and port are freed. Endpoints are found by
 * an ID computed from their names.
 */
#include "client/mixer/MIDIport.h"

#include <QRegularExpression>
#include <exception>
#include <rtmidi/RtMidi.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kClientName = "QxStudio";

// Held whenever factory() is read or written. Both are function-local statics, so they exist by
// first use whatever the order of static initialisation.
std::mutex& factoryLock()
{
    static std::mutex m;
    return m;
}
MIDIport::BackendFactory& factory()
{
    static MIDIport::BackendFactory f;
    return f;
}

bool isOwnPort(const std::string& name)
{
    // A match at position 0 means the name starts with the client name. Such ports are this
    // program's own and are neither listed nor connected.
    return name.rfind(kClientName, 0) == 0;
}

// RtMidi: one client for listing and input, one for output. RtMidi reports failures by exceptions,
// which stop here.
class RtMidiBackend : public MIDIBackend {
public:
    explicit RtMidiBackend(RtMidi::Api api) : m_api(api) {}
    ~RtMidiBackend() override { close(); }

    QList<MIDIEndpoint> sources() override { return list(input()); }
    QList<MIDIEndpoint> destinations() override { return list(output()); }

    bool connectSource(quint32 uniqueID, Input callback) override
    {
        RtMidiIn* in = input();
        if (!in)
            return false;
        try {
            // Port indexes can shift as devices come and go, so the ID is looked up again at the
            // moment of opening.
            const int index = find(in, uniqueID);
            if (index < 0)
                return false;
            {
                // The callback and the open flag are set before RtMidi can call received(), so the
                // first message already finds its receiver.
                std::lock_guard g(m_inputLock);
                m_input = std::move(callback);
                m_open = true;
            }
            // Leaves out system exclusive, timing and active sensing messages, which would
            // otherwise reach the input callback.
            in->ignoreTypes(true, true, true);
            in->setCallback(&RtMidiBackend::received, this);
            in->openPort(unsigned(index), "Input port");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    bool connectDestination(quint32 uniqueID) override
    {
        RtMidiOut* out = output();
        if (!out)
            return false;
        try {
            const int index = find(out, uniqueID);
            if (index < 0)
                return false;
            out->openPort(unsigned(index), "Output port");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    bool send(const quint8* bytes, size_t count) override
    {
        if (!m_out || !m_out->isPortOpen())
            return false;
        try {
            m_out->sendMessage(bytes, count);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void close() override
    {
        {
            // Waits for an input call under way; none starts after.
            std::lock_guard g(m_inputLock);
            // The lock is released before the ports close. RtMidi may wait for its input thread
            // there, and that thread may itself be waiting for this lock in received().
            m_open = false;
            m_input = nullptr;
        }
        try {
            if (m_in) {
                m_in->cancelCallback();
                m_in->closePort();
            }
            if (m_out)
                m_out->closePort();
        } catch (const std::exception&) {
        }
        // Outside the try block, so both clients are freed even when closing throws. A later
        // listing creates new ones.
        m_in.reset();
        m_out.reset();
    }

private:
    static void received(double delta, std::vector<unsigned char>* message, void* self)
    {
        auto* b = static_cast<RtMidiBackend*>(self);
        if (!message || message->empty())
            return;
        // Held during the callback, which is how close() waits for a call in progress. For that
        // reason the receiver must not close the port from inside it.
        std::lock_guard g(b->m_inputLock);
        if (b->m_open && b->m_input)
            b->m_input(message->data(), message->size(), delta);
    }

    // Swallows errors reported on an existing client, which RtMidi would otherwise print.
    static void quiet(RtMidiError::Type, const std::string&, void*) {}

    RtMidiIn* input()
    {
        // The client is made on first need and then kept for listing and opening alike. A failed
        // attempt leaves null, so the next call tries again.
        if (!m_in) {
            try {
                m_in = std::make_unique<RtMidiIn>(m_api, kClientName);
                m_in->setErrorCallback(&RtMidiBackend::quiet, nullptr);
            } catch (const std::exception&) {
                m_in.reset();
            }
        }
        return m_in.get();
    }
    RtMidiOut* output()
    {
        if (!m_out) {
            try {
                m_out = std::make_unique<RtMidiOut>(m_api, kClientName);
                m_out->setErrorCallback(&RtMidiBackend::quiet, nullptr);
            } catch (const std::exception&) {
                m_out.reset();
            }
        }
        return m_out.get();
    }

    static QList<MIDIEndpoint> list(RtMidi* api)
    {
        QList<MIDIEndpoint> out;
        if (!api)
            return out;
        try {
            const unsigned n = api->getPortCount();
            for (unsigned i = 0; i < n; ++i) {
                const std::string name = api->getPortName(i);
                if (name.empty() || isOwnPort(name))
                    continue;
                const QString q = QString::fromStdString(name);
                // If RtMidi throws partway through, the endpoints gathered so far are still
                // returned.
                out.append({midiEndpointID(q), midiEndpointBaseName(q)});
            }
        } catch (const std::exception&) {
        }
        return out;
    }
    static int find(RtMidi* api, quint32 uniqueID)
    {
        const unsigned n = api->getPortCount();
        for (unsigned i = 0; i < n; ++i) {
            const std::string name = api->getPortName(i);
            // Applies the same filter as list(), so an ID offered there can be found here. If two
            // ports share a base name, the first one wins. Exceptions are left to the caller's try
            // block.
            if (!name.empty() && !isOwnPort(name) && midiEndpointID(QString::fromStdString(name)) == uniqueID)
                return int(i);
        }
        return -1;
    }

    RtMidi::Api m_api;
    std::unique_ptr<RtMidiIn> m_in;
    std::unique_ptr<RtMidiOut> m_out;
    std::mutex m_inputLock;
    Input m_input;
    bool m_open = false;
};

} // namespace

bool alsaSequencerAvailable()
{
    return ::access("/dev/snd/seq", R_OK | W_OK) == 0;
}

std::unique_ptr<MIDIBackend> makeRtMidiBackend(MIDISystem system)
{
    // The sequencer is chosen when its device can be read and written; otherwise JACK is used.
    if (system == MIDISystem::Default)
        system = alsaSequencerAvailable() ? MIDISystem::AlsaSequencer : MIDISystem::Jack;
    return std::make_unique<RtMidiBackend>(system == MIDISystem::AlsaSequencer ? RtMidi::LINUX_ALSA
                                                                               : RtMidi::UNIX_JACK);
}

QString midiEndpointBaseName(const QString& name)
{
    // ALSA port names end in client and port numbers that can differ from one connection to the
    // next. Removing them turns "Keys 20:0" into "Keys", so the device keeps its name and ID.
    static const QRegularExpression numbers(QStringLiteral("\\s+\\d+:\\d+$"));
    QString base = name;
    base.remove(numbers);
    return base;
}

quint32 midiEndpointID(const QString& name)
{
    const QByteArray bytes = midiEndpointBaseName(name).toUtf8();
    quint32 h = 2166136261u; // FNV-1a
    for (char c : bytes) {
        // The cast matters for non-ASCII names: a signed char would be extended to 32 bits and
        // change the hash.
        h ^= quint8(c);
        h *= 16777619u;
    }
    // 0 is never given out as an ID; a hash of 0 becomes 1.
    return h ? h : 1;
}

void MIDIport::setBackendFactory(BackendFactory f)
{
    std::lock_guard g(factoryLock());
    factory() = std::move(f);
}

std::unique_ptr<MIDIBackend> MIDIport::makeBackend()
{
    BackendFactory f;
    {
        std::lock_guard g(factoryLock());
        // Copied under the lock and called outside it, so a factory that itself calls
        // setBackendFactory does not wait on itself. A factory that returns null means no port,
        // not a fall back to the real backend.
        f = factory();
    }
    return f ? f() : makeRtMidiBackend();
}

namespace {

// The endpoint lists of the system's MIDI: one backend serves every scan of the process. A MIDI client
// made while no JACK server runs loses a little memory inside the libraries, so a rescan (the
// preferences window makes one each time it loads) must not make a new client each time. A test's
// backend factory is asked anew for every list, as before.
QList<MIDIEndpoint> listEndpoints(bool sources)
{
    MIDIport::BackendFactory f;
    {
        std::lock_guard g(factoryLock());
        f = factory();
    }
    if (f) {
        auto b = f();
        return b ? (sources ? b->sources() : b->destinations()) : QList<MIDIEndpoint>{};
    }
    static std::mutex lock;
    static std::unique_ptr<MIDIBackend> system;
    // Covers the scan as well as the creation, because the backend makes its clients during the
    // first listing and two threads must not do that at once.
    std::lock_guard g(lock);
    if (!system)
        system = makeRtMidiBackend();
    return sources ? system->sources() : system->destinations();
}

} // namespace

QList<MIDIEndpoint> MIDIport::sources()
{
    return listEndpoints(true);
}

QList<MIDIEndpoint> MIDIport::destinations()
{
    return listEndpoints(false);
}

MIDIport::MIDIport(std::unique_ptr<MIDIBackend> backend) : m_backend(std::move(backend)) {}

MIDIport::~MIDIport()
{
    // Ends input before any member is destroyed, since the backend's callback holds a bare pointer
    // to this port.
    close();
}

std::unique_ptr<MIDIport> MIDIport::initWithMidiIn(qint32 sourceID, qint32 destinationID)
{
    auto backend = makeBackend();
    if (!backend)
        return nullptr;
    MIDIBackend* b = backend.get();
    // The port owns the backend before anything is connected, so each early return below destroys
    // the port, which closes the backend. The captured pointer stays valid because moving the
    // unique_ptr does not move the port.
    auto port = std::make_unique<MIDIport>(std::move(backend));
    MIDIport* self = port.get();
    // The cast keeps the bits, so an ID above the signed range, held as a negative number, still
    // matches.
    if (!b->connectSource(quint32(sourceID), [self](const quint8* bytes, size_t count, double delta) {
            self->receiveMessage(bytes, count, delta);
        }))
        return nullptr; // the port closes what it opened
    if (!b->connectDestination(quint32(destinationID)))
        return nullptr;
    port->m_hasDest = true;
    return port;
}

void MIDIport::sendData(const quint8* bytes, size_t count)
{
    if (!bytes || count == 0 || count > kMaxPacket)
        return;
    // Held for the whole buffer, so messages from two threads do not mix and close() cannot come
    // in halfway.
    std::lock_guard g(sendlock);
    if (!m_hasDest || m_closed || !m_backend)
        return;
    // One message per event: a 6-byte position pair goes out as its two control changes. A message
    // runs from its status byte to the next one.
    size_t start = 0;
    while (start < count) {
        // The first byte is taken whatever it is, so the loop always advances. B0 09 40 B0 29 05
        // goes out as B0 09 40 and B0 29 05.
        size_t end = start + 1;
        while (end < count && bytes[end] < 0x80)
            ++end;
        m_backend->send(bytes + start, end - start);
        start = end;
    }
}

void MIDIport::close()
{
    std::lock_guard g(sendlock);
    if (m_closed)
        return;
    m_closed = true;
    // sendlock is still held while the backend waits for an input call to finish. A delegate must
    // therefore not call sendData on this port from recvData, or the two threads could wait for
    // each other.
    if (m_backend)
        m_backend->close();
}

void MIDIport::deliver(const quint8* bytes, size_t count)
{
    // Read once, so a delegate cleared meanwhile cannot turn null between the test and the call.
    MIDIDelegate* d = m_delegate.load();
    if (!d || count == 0)
        return;
    MIDIPacket packet;
    // m_clock counts seconds, so the stamp is in microseconds since the port's first message.
    packet.timeStamp = quint64(m_clock * 1e6);
    packet.length = quint16(std::min<size_t>(count, 0xFFFF));
    // Borrowed from the caller and good only during recvData; a delegate that needs the bytes
    // later must copy them.
    packet.data = bytes;
    d->recvData(packet);
}

void MIDIport::deliverPosition(quint8 status, int player, quint8 high, quint8 low)
{
    // The layout ControlSurface::recvData reads: high half at index 2, low half at index 5.
    const quint8 packet[6] = {status, quint8(9 + player), high, status, quint8(41 + player), low};
    deliver(packet, 6);
}

void MIDIport::positionHalf(quint8 status, quint8 controller, quint8 value)
{
    const int ch = status & 0x0F;
    const bool isHigh = controller <= 16;
    // Callers pass only 9 to 16 or 41 to 48, which keeps this index within 0 to 7.
    const int p = isHigh ? controller - 9 : controller - 41;
    Half& high = m_high[ch][p];
    Half& low = m_low[ch][p];
    value &= 0x7F;
    if (isHigh) {
        const bool paired = low.waiting && m_clock - low.at <= kPairWindow;
        // Cleared whether or not it pairs, so a low half that came too early cannot attach itself
        // to a later high one.
        low.waiting = false;
        if (paired) {
            high.waiting = false;
            deliverPosition(status, p, value, low.value);
            return;
        }
        high = {true, value, m_clock};
        // High 64 is delivered at once as 8192; a low half of 5 within the window then delivers
        // 8197.
        deliverPosition(status, p, value, 0); // coarse now; the low half refines it
        return;
    }
    const bool paired = high.waiting && m_clock - high.at <= kPairWindow;
    high.waiting = false;
    if (paired) {
        // A low half of 0 adds nothing, since the high half was already delivered with 0.
        if (value != 0)
            deliverPosition(status, p, high.value, value);
        return;
    }
    low = {true, value, m_clock}; // waits for its high half, never moves the player alone
}

void MIDIport::receiveMessage(const quint8* bytes, size_t count, double delta)
{
    if (!bytes || count == 0)
        return;
    // Time moves with the deltas of incoming messages and never backwards, so the pairing window
    // depends on the backend's timing and not on when this code runs.
    if (delta > 0)
        m_clock += delta;
    auto isHigh = [](quint8 c) { return c >= 9 && c <= 16; };
    auto isLow = [](quint8 c) { return c >= 41 && c <= 48; };

    // The status is remembered for later messages that leave theirs out. A message starting with a
    // data byte leaves it as it is.
    if (bytes[0] >= 0x80 && bytes[0] < 0xF0)
        m_runningStatus = bytes[0];
    else if (bytes[0] >= 0xF0 && bytes[0] < 0xF8)
        m_runningStatus = 0; // system common messages end running status; real-time ones do not

    // A half by running status: its status left out.
    if (count == 2 && (m_runningStatus & 0xF0) == 0xB0 && (isHigh(bytes[0]) || isLow(bytes[0]))) {
        positionHalf(m_runningStatus, bytes[0], bytes[1]);
        return;
    }
    // Anything that is not a control change for a position half goes on unchanged, including
    // two-byte messages for other controllers.
    if ((bytes[0] & 0xF0) != 0xB0 || count < 3 || !(isHigh(bytes[1]) || isLow(bytes[1]))) {
        deliver(bytes, count);
        return;
    }
    // Both halves in one event by running status, in either order: Bn, 9+p, hi, 41+p, lo.
    if (count == 5) {
        // The two controllers of one player lie 32 apart. B0 0B 40 2B 05 has 11 and 43, so it is
        // player 2 with high 64 and low 5.
        const bool highFirst = isHigh(bytes[1]) && bytes[3] == bytes[1] + 32;
        const bool lowFirst = isLow(bytes[1]) && bytes[3] + 32 == bytes[1];
        if (highFirst || lowFirst) {
            const int ch = bytes[0] & 0x0F;
            const int p = highFirst ? bytes[1] - 9 : bytes[3] - 9;
            // A complete pair replaces whatever was waiting, so an older half cannot combine with
            // a later message.
            m_high[ch][p].waiting = false;
            m_low[ch][p].waiting = false;
            const quint8 hi = (highFirst ? bytes[2] : bytes[4]) & 0x7F;
            const quint8 lo = (highFirst ? bytes[4] : bytes[2]) & 0x7F;
            deliverPosition(bytes[0], p, hi, lo);
            return;
        }
    }
    if (count == 3) {
        positionHalf(bytes[0], bytes[1], bytes[2]);
        return;
    }
    // Longer events pass through whole; a six-byte pair with the high half first already has the
    // layout recvData reads.
    deliver(bytes, count);
}
