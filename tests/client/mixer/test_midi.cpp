// The MIDI control surface through a MIDI system in memory (input pushed from a thread of its own,
// feedback recorded) against the fake qxserver: the control-change map in both directions, the pairing
// of a position fader's two halves in the port, short and foreign messages, teardown while input
// flows, and random bytes. Then the real RtMidi port over JACK MIDI (and the ALSA sequencer where the
// machine has one).
#include "client/core/CommandArgs.h"
#include "client/mixer/ControlSurface.h"
#include "client/mixer/FakeMIDI.h"
#include "platform/IdentityRegistry.h"
#include "tests/client/mixer/MixerTestFixture.h"
#include "tests/support/JackDummyServer.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <atomic>
#include <rtmidi/RtMidi.h>
#include <thread>

using namespace qxmixertest;
using Message = FakeMIDISystem::Message;

namespace {

// Every command the surface may send, and nothing else.
bool inTheMap(const std::string& line)
{
    static const QRegularExpression re(QStringLiteral(
        "^(vol [0-7] [-0-9.e+]+|bal [0-7] [-0-9.e+]+|play [0-7]|stop [0-7]|pos [0-7] [-0-9.e+]+|"
        "bus [0-7] [0-9a-f]{8}|unload [0-7]|autoon|autooff|autolive|run|halt)$"));
    return re.match(QString::fromStdString(line)).hasMatch();
}

class SurfaceTest : public MirrorFixture {
protected:
    void SetUp() override
    {
        midi = FakeMIDISystem::install();
        srcID = midi->addSource("Desk 20:0");
        destID = midi->addDestination("Desk 20:1");
    }
    void beforeStop() override
    {
        surface.reset();
        midi.reset();
    }

    // The demo server with player 1's item 200 seconds long.
    void startDemo(int channel = 1)
    {
        qxfake::FakeState s = qxfake::FakeState::demo();
        s.item(s.players[1])->meta["Duration"] = "200";
        start(std::move(s));
        surface = ControlSurface::initWithMidiIn(qint32(srcID), qint32(destID), qint16(channel), session.get(),
                                                 image.get());
        ASSERT_TRUE(surface);
        identity = qx::identityOf(surface.get());
        midi->clearSent();
    }

    // Pushes the messages from a thread of its own, then a fence, and lets the queued main-thread
    // actions run; gives the lines that came (the fences left out).
    std::vector<std::string> push(const std::vector<Message>& messages, double delta = 0.0)
    {
        server->clearReceived();
        const quint8 ch = quint8(0xB0 + surface->channel());
        std::thread t([&] {
            for (const Message& m : messages)
                midi->push(m, delta);
            midi->push({ch, 91, 127}, 0.5); // fence: "run"
        });
        t.join();
        EXPECT_TRUE(received("run"));
        // The actions queued before the fence run now; a main-thread fence follows them on the RT line.
        QCoreApplication::processEvents();
        session->SendString("halt", identity);
        EXPECT_TRUE(received("halt"));
        QString reply; // and the control line, for "unload"
        session->SendString("stat", &reply, 0);
        std::vector<std::string> out;
        for (const auto& l : server->received())
            if (l.line != "run" && l.line != "halt" && !isPollOrSender(l.line)) {
                EXPECT_EQ(l.sender, identity) << l.line;
                out.push_back(l.line);
            }
        return out;
    }

    std::shared_ptr<FakeMIDISystem> midi;
    quint32 srcID = 0, destID = 0, identity = 0;
    std::unique_ptr<ControlSurface> surface;
};

using Lines = std::vector<std::string>;

} // namespace

TEST_F(SurfaceTest, ControlChangesBecomeCommands)
{
    startDemo();
    struct Case {
        const char* what;
        std::vector<Message> in;
        Lines want;
    };
    const Case cases[] = {
        {"full volume", {{0xB0, 81, 127}}, {"vol 0 3.375"}},
        {"silence", {{0xB0, 81, 0}}, {"vol 0 0"}},
        {"mid volume", {{0xB0, 82, 64}}, {"vol 1 " + qx::floatText(std::pow(float(64 * (1.5 / 127)), 3.0f)).toStdString()}},
        {"balance centre", {{0xB0, 1, 64}}, {"bal 0 0"}},
        {"balance right", {{0xB0, 2, 127}}, {"bal 1 1"}},
        {"balance left", {{0xB0, 3, 0}}, {"bal 2 -1.015873"}},
        {"play", {{0xB0, 78, 1}}, {"play 5"}},
        {"stop", {{0xB0, 79, 0}}, {"stop 6"}},
        {"automation on", {{0xB0, 89, 127}}, {"autoon"}},
        {"automation off", {{0xB0, 89, 3}}, {"autooff"}},
        {"live", {{0xB0, 90, 127}}, {"autolive"}},
        {"halt", {{0xB0, 91, 0}}, {}}, // the fence's twin: "halt" is filtered, so nothing else
        {"a lone low half sets the start", {{0xB0, 41, 0}}, {"pos 0 0"}},
        {"position pair in two events", {{0xB0, 10, 64}, {0xB0, 42, 0}}, {"pos 1 100.0061"}},
        {"position pair by running status", {{0xB0, 10, 64}, {42, 0}}, {"pos 1 100.0061"}},
        {"position pair in one running-status event", {{0xB0, 10, 64, 42, 0}}, {"pos 1 100.0061"}},
        {"position pair on an empty player", {{0xB0, 12, 64}, {0xB0, 44, 0}}, {}},
        {"a high half alone", {{0xB0, 10, 64}, {0xB0, 81, 0}}, {"vol 0 0"}},
        {"another channel", {{0xB1, 81, 127}, {0xB1, 41, 0}}, {}},
        {"a note", {{0x90, 81, 127}}, {}},
        {"controllers outside the map", {{0xB0, 0, 1}, {0xB0, 17, 1}, {0xB0, 60, 1}, {0xB0, 92, 1}, {0xB0, 127, 1}}, {}},
        {"short messages", {{0xB0}, {0xB0, 81}, {0xB0, 1}}, {}},
        {"unload a ready player", {{0xB0, 51, 127}}, {"unload 2"}},
        {"unload a playing player", {{0xB0, 49, 127}}, {}},
        {"cue on", {{0xB0, 66, 127}}, {"bus 1 00000003"}},
        {"cue off stops first", {{0xB0, 66, 0}}, {"stop 1", "bus 1 00000001"}},
        {"cue off on an empty player", {{0xB0, 68, 0}}, {"stop 3"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(push(c.in), c.want) << c.what;
}

TEST_F(SurfaceTest, AHighHalfFollowedLateByItsLowHalfIsTwoMessages)
{
    startDemo();
    // Beyond the pairing window the low half stands alone and means the start, as the map says.
    EXPECT_EQ(push({{0xB0, 10, 64}, {0xB0, 42, 0}}, 0.005), Lines{"pos 1 0"});
}

TEST_F(SurfaceTest, TheLiveButtonReleasedFollowsTheAutomationMode)
{
    startDemo(3);
    auto& nc = qx::NotificationCenter::defaultCenter();
    EXPECT_EQ(push({{0xB2, 90, 0}}), Lines{});
    nc.post("autoOn");
    EXPECT_EQ(push({{0xB2, 90, 0}}), Lines{"autoon"});
    nc.post("autoOff");
    EXPECT_EQ(push({{0xB2, 90, 0}}), Lines{});
}

TEST_F(SurfaceTest, FeedbackFollowsTheMapAndSkipsItsOwnEcho)
{
    startDemo(2);
    auto& nc = qx::NotificationCenter::defaultCenter();
    const quint8 ch = 0xB1;
    auto note = [&](const char* name, QVariant object, int player, QVariant value) {
        midi->clearSent();
        nc.post(name, object, {{"Player", player}, {"Value", value}});
        return midi->sent();
    };
    struct Case {
        const char* what;
        const char* name;
        QVariant object;
        int player;
        QVariant value;
        std::vector<Message> want;
    };
    const quint32 other = 0x1234;
    // The volume cases use player 6, which the demo server does not have, so no notice of its own
    // changes what was last sent.
    const Case cases[] = {
        {"unity gain", "setVolume", other, 6, 1.0f, {{ch, 87, 84}}},
        {"the same again", "setVolume", other, 6, 1.0f, {}},
        {"full gain is 126", "setVolume", other, 6, 3.375f, {{ch, 87, 126}}},
        {"silence goes out as 7", "setVolume", other, 6, 0.0f, {{ch, 87, 7}}},
        {"a small gain as 7", "setVolume", other, 6, 0.0001f, {{ch, 87, 7}}},
        {"own echo", "setVolume", identity, 6, 1.0f, {}},
        {"a strip's change", "setVolume", other, 6, 1.0f, {{ch, 87, 84}}},
        {"player 8 is outside", "setVolume", other, 8, 0.5f, {}},
        {"balance left", "setBalance", other, 0, -1.0f, {{ch, 1, 0}}},
        {"balance centre", "setBalance", other, 0, 0.0f, {{ch, 1, 64}}},
        {"balance half right", "setBalance", other, 0, 0.5f, {{ch, 1, 96}}},
        {"balance right", "setBalance", other, 7, 1.0f, {{ch, 8, 127}}},
        {"balance own echo", "setBalance", identity, 0, 1.0f, {}},
        {"cue lamp", "setBus", other, 2, 0x3u, {{ch, 67, 127}}},
        {"cue lamp off", "setBus", other, 2, 0x1u, {{ch, 67, 0}}},
        {"play lamp, own echo too", "pStatChanged", identity, 1, 0x4u, {{ch, 74, 127}}},
        {"play lamp off", "pStatChanged", other, 1, 0x2u, {{ch, 74, 0}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(note(c.name, c.object, c.player, c.value), c.want) << c.what;

    // Without "Player" or "Value", nothing.
    midi->clearSent();
    nc.post("setVolume", other, {{"Value", 0.5f}});
    nc.post("setBalance", other, {{"Player", 1}});
    EXPECT_TRUE(midi->sent().empty());

    // Automation and run lamps.
    const std::pair<const char*, std::vector<Message>> lamps[] = {
        {"autoOn", {{ch, 89, 127}, {ch, 90, 0}}},   {"autoLive", {{ch, 89, 127}, {ch, 90, 127}}},
        {"autoOff", {{ch, 89, 0}, {ch, 90, 0}}},    {"listRun", {{ch, 91, 127}}},
        {"listHalt", {{ch, 91, 0}}},
    };
    for (const auto& [name, want] : lamps) {
        midi->clearSent();
        nc.post(name);
        EXPECT_EQ(midi->sent(), want) << name;
    }
}

TEST_F(SurfaceTest, TheTickSendsEveryPlayersPositionAsOnePair)
{
    startDemo();
    changePlayers([](qxfake::FakeState& s) {
        s.item(s.players[1])->position = 50.0f; // a quarter of 200 s
        s.players[5] = 0;
    });
    midi->clearSent();
    qx::NotificationCenter::defaultCenter().post("updateTimers");
    const auto sent = midi->sent();
    ASSERT_EQ(sent.size(), 16u); // eight players, two messages each
    for (int p = 0; p < 8; ++p) {
        EXPECT_EQ(sent[size_t(2 * p)][1], 9 + p);
        EXPECT_EQ(sent[size_t(2 * p + 1)][1], 41 + p);
    }
    // Player 1: x = 0.25 × 16383 = 4095.
    EXPECT_EQ(sent[2], (Message{0xB0, 10, 4095 >> 7}));
    EXPECT_EQ(sent[3], (Message{0xB0, 42, 4095 & 0x7F}));
    EXPECT_EQ(sent[10], (Message{0xB0, 14, 0}));
    EXPECT_EQ(sent[11], (Message{0xB0, 46, 0}));
}

TEST_F(SurfaceTest, CreationRefusesMissingPartsAndLeavesNothingOpen)
{
    start();
    struct Case {
        const char* what;
        qint32 src, dest;
        qint16 channel;
        bool withSession;
    };
    const Case cases[] = {
        {"no such source", 42, qint32(destID), 1, true},   {"no such destination", qint32(srcID), 42, 1, true},
        {"channel 0", qint32(srcID), qint32(destID), 0, true}, {"channel 17", qint32(srcID), qint32(destID), 17, true},
        {"no session", qint32(srcID), qint32(destID), 1, false},
    };
    for (const Case& c : cases) {
        auto s = ControlSurface::initWithMidiIn(c.src, c.dest, c.channel, c.withSession ? session.get() : nullptr,
                                                image.get());
        EXPECT_FALSE(s) << c.what;
        EXPECT_EQ(midi->openPorts(), 0) << c.what;
    }
    // The endpoint lists, as the preferences show them.
    EXPECT_EQ(MIDIport::sources(), (QList<MIDIEndpoint>{{srcID, "Desk"}}));
    EXPECT_EQ(MIDIport::destinations(), (QList<MIDIEndpoint>{{destID, "Desk"}}));
    EXPECT_EQ(midiEndpointID("Desk 20:0"), midiEndpointID("Desk 24:0"));
    EXPECT_NE(midiEndpointID("Desk"), 0u);
}

TEST_F(SurfaceTest, RecreatedAHundredTimesWhileInputFlows)
{
    start();
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        QRandomGenerator rng(7);
        const quint8 kinds[] = {81, 9, 41, 65, 49, 73, 1, 89};
        while (!stop.load()) {
            const quint8 c = quint8(kinds[rng.bounded(8)] + rng.bounded(8) % (kinds[rng.bounded(8)] >= 89 ? 1 : 8));
            midi->push({0xB0, c, quint8(rng.bounded(128))}, rng.bounded(2) ? 0.0 : 0.01);
        }
    });
    for (int i = 0; i < 100; ++i) {
        auto s = ControlSurface::initWithMidiIn(qint32(srcID), qint32(destID), 1, session.get(), image.get());
        ASSERT_TRUE(s);
        QCoreApplication::processEvents(); // some queued actions run, others die with the surface
        s.reset();
        EXPECT_EQ(midi->openPorts(), 0);
    }
    stop = true;
    feeder.join();
    QCoreApplication::processEvents();
    settle();
    for (const auto& l : server->received())
        if (!isPollOrSender(l.line))
            EXPECT_TRUE(inTheMap(l.line)) << l.line;
}

TEST_F(SurfaceTest, RandomBytesNeverCrashAndSendOnlyMappedCommands)
{
    startDemo();
    server->clearReceived();
    QRandomGenerator rng(99);
    std::thread t([&] {
        for (int i = 0; i < 20000; ++i) {
            Message m(size_t(rng.bounded(1, 8)));
            for (quint8& b : m)
                b = quint8(rng.bounded(256));
            if (rng.bounded(3) == 0)
                m[0] = quint8(0xB0 | rng.bounded(2)); // often a control change on or near our channel
            midi->push(m, rng.bounded(3) == 0 ? 0.01 : 0.0);
        }
    });
    t.join();
    QCoreApplication::processEvents();
    settle();
    for (const auto& l : server->received())
        if (!isPollOrSender(l.line))
            EXPECT_TRUE(inTheMap(l.line)) << l.line;
}

// The real port: RtMidi over JACK MIDI against a JACK server on the dummy driver, a second client
// standing in for the controller.
class RtMidiPortTest : public SurfaceTest {
protected:
    void SetUp() override {}
    void beforeStop() override
    {
        surface.reset();
        MIDIport::setBackendFactory(nullptr);
    }
};

TEST_F(RtMidiPortTest, AlsaSequencerPorts)
{
    if (!alsaSequencerAvailable())
        GTEST_SKIP() << "no ALSA sequencer here (/dev/snd/seq missing: no snd-seq in this machine or "
                        "container); the JACK MIDI case covers the real port";
    MIDIport::setBackendFactory([] { return makeRtMidiBackend(MIDISystem::AlsaSequencer); });
    RtMidiOut controller(RtMidi::LINUX_ALSA, "QxTestDesk");
    controller.openVirtualPort("desk out");
    RtMidiIn lamps(RtMidi::LINUX_ALSA, "QxTestDesk");
    lamps.openVirtualPort("desk in");
    quint32 src = 0, dest = 0;
    for (const auto& e : MIDIport::sources())
        if (e.name.contains("desk out"))
            src = e.uniqueID;
    for (const auto& e : MIDIport::destinations())
        if (e.name.contains("desk in"))
            dest = e.uniqueID;
    ASSERT_NE(src, 0u);
    ASSERT_NE(dest, 0u);
    start();
    surface = ControlSurface::initWithMidiIn(qint32(src), qint32(dest), 1, session.get(), image.get());
    ASSERT_TRUE(surface);
    const std::vector<unsigned char> msg{0xB0, 81, 127};
    controller.sendMessage(&msg);
    EXPECT_TRUE(received("vol 0 3.375"));
}

TEST_F(RtMidiPortTest, JackMidiPairsAPositionFaderAndCarriesFeedback)
{
    qxtest::JackDummyServer jack;
    if (!jack.running())
        QX_SKIP_OR_FAIL(QString::fromStdString("no JACK server: " + jack.error()));
    jack.makeDefault();
    MIDIport::setBackendFactory([] { return makeRtMidiBackend(MIDISystem::Jack); });

    RtMidiOut controller(RtMidi::UNIX_JACK, "QxTestDesk");
    controller.openVirtualPort("desk out");
    RtMidiIn lamps(RtMidi::UNIX_JACK, "QxTestDeskLamps");
    struct Lamps {
        std::mutex lock;
        std::vector<std::vector<unsigned char>> messages;
    } got;
    std::mutex& lampLock = got.lock;
    auto& lampMessages = got.messages;
    lamps.setCallback(
        [](double, std::vector<unsigned char>* m, void* self) {
            auto* me = static_cast<Lamps*>(self);
            std::lock_guard g(me->lock);
            me->messages.push_back(*m);
        },
        &got);
    lamps.openVirtualPort("desk in");

    quint32 src = 0, dest = 0;
    ASSERT_TRUE(qxtest::waitFor([&] {
        for (const auto& e : MIDIport::sources())
            if (e.name.contains("desk out"))
                src = e.uniqueID;
        for (const auto& e : MIDIport::destinations())
            if (e.name.contains("desk in"))
                dest = e.uniqueID;
        return src && dest;
    }, kWait));
    // Our own ports are not listed.
    for (const auto& e : MIDIport::sources())
        EXPECT_FALSE(e.name.startsWith("QxStudio")) << e.name.toStdString();

    qxfake::FakeState s = qxfake::FakeState::demo();
    s.item(s.players[1])->meta["Duration"] = "200";
    start(std::move(s));
    surface = ControlSurface::initWithMidiIn(qint32(src), qint32(dest), 1, session.get(), image.get());
    ASSERT_TRUE(surface);

    // A loaded JACK server now and then skips a client's cycle (an xrun), and the MIDI events of that cycle
    // are lost on the way; each step is therefore tried a few times. A fault in the surface fails them all.
    constexpr int kAttempts = 5;
    constexpr int kStepWait = kWait / kAttempts;

    // Volume, one event.
    bool volume = false;
    for (int attempt = 0; attempt < kAttempts && !volume; ++attempt) {
        const std::vector<unsigned char> vol{0xB0, 81, 127};
        controller.sendMessage(&vol);
        volume = received("vol 0 3.375", kStepWait);
    }
    EXPECT_TRUE(volume);

    // CC 10 then CC 42 as two events: one position, never the start. Two events may now and then fall
    // into two JACK periods (then they are rightly two messages); such an attempt is repeated too.
    bool paired = false;
    for (int attempt = 0; attempt < kAttempts && !paired; ++attempt) {
        server->clearReceived();
        const std::vector<unsigned char> hi{0xB0, 10, 64}, lo{0xB0, 42, 0};
        controller.sendMessage(&hi);
        controller.sendMessage(&lo);
        const std::vector<unsigned char> fence{0xB0, 91, 127};
        controller.sendMessage(&fence);
        if (!received("run", kStepWait))
            continue;
        QCoreApplication::processEvents();
        qxtest::waitFor([&] {
            for (const auto& l : server->receivedLines())
                if (l.rfind("pos 1 ", 0) == 0)
                    return true;
            return false;
        }, kStepWait);
        const auto got = server->receivedLines();
        paired = std::find(got.begin(), got.end(), "pos 1 100.0061") != got.end();
        if (paired)
            EXPECT_EQ(std::count(got.begin(), got.end(), "pos 1 0"), 0);
    }
    EXPECT_TRUE(paired);

    // Feedback reaches the controller's input, message by message: the first player's position as CC 9
    // then CC 41. Feedback of the messages above may still be on its way, so the pair is looked for.
    const auto positionPair = [&]() -> size_t {
        for (size_t i = 0; i + 1 < lampMessages.size(); ++i)
            if (lampMessages[i].size() == 3 && lampMessages[i][1] == 9)
                return i;
        return lampMessages.size();
    };
    bool fed = false;
    for (int attempt = 0; attempt < kAttempts && !fed; ++attempt) {
        {
            std::lock_guard g(lampLock);
            lampMessages.clear();
        }
        qx::NotificationCenter::defaultCenter().post("updateTimers");
        qxtest::waitFor([&] {
            std::lock_guard g(lampLock);
            return positionPair() + 16 <= lampMessages.size();
        }, kStepWait);
        std::lock_guard g(lampLock);
        const size_t at = positionPair();
        fed = at + 1 < lampMessages.size() && lampMessages[at + 1].size() == 3 && lampMessages[at + 1][1] == 41;
    }
    EXPECT_TRUE(fed) << "no CC 9, CC 41 position feedback";
    surface.reset();
    lamps.cancelCallback();
}
