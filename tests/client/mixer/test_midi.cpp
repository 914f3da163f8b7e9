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
        MirrorFixture::SetUp();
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
        surface = ControlSurface::initWithMidiIn(qint32(srcID), qint32(destID), qint16(channel),
                                                 session.get(), image.get());
        ASSERT_TRUE(surface);
        identity = qx::identityOf(surface.get());
        midi->clearSent();
    }

    // A message and the seconds since the one before it.
    struct Timed {
        double after;
        Message bytes;
    };

    // Pushes the messages from a thread of its own, then a fence, and lets the queued main-thread
    // actions run; gives the lines that came (the fences left out).
    std::vector<std::string> push(const std::vector<Message>& messages, double delta = 0.0)
    {
        std::vector<Timed> timed;
        for (const Message& m : messages)
            timed.push_back({delta, m});
        return push(timed);
    }
    std::vector<std::string> push(const std::vector<Timed>& messages)
    {
        server->clearReceived();
        const quint8 ch = quint8(0xB0 + surface->channel());
        std::thread t([&] {
            for (const Timed& m : messages)
                midi->push(m.bytes, m.after);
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

// The test desk's ports ("desk out" to read, "desk in" to light), as the MIDI port lists them now.
bool findDeskPorts(quint32& src, quint32& dest)
{
    for (const auto& e : MIDIport::sources())
        if (e.name.contains("desk out"))
            src = e.uniqueID;
    for (const auto& e : MIDIport::destinations())
        if (e.name.contains("desk in"))
            dest = e.uniqueID;
    return src && dest;
}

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
        {"mid volume",
         {{0xB0, 82, 64}},
         {"vol 1 " + qx::floatText(std::pow(float(64 * (1.5 / 127)), 3.0f)).toStdString()}},
        {"balance centre", {{0xB0, 1, 64}}, {"bal 0 0"}},
        {"balance right", {{0xB0, 2, 127}}, {"bal 1 1"}},
        {"balance left", {{0xB0, 3, 0}}, {"bal 2 -1.015873"}},
        {"play", {{0xB0, 78, 1}}, {"play 5"}},
        {"stop", {{0xB0, 79, 0}}, {"stop 6"}},
        {"automation on", {{0xB0, 89, 127}}, {"autoon"}},
        {"automation off", {{0xB0, 89, 3}}, {"autooff"}},
        {"live", {{0xB0, 90, 127}}, {"autolive"}},
        {"halt", {{0xB0, 91, 0}}, {}}, // the fence's twin: "halt" is filtered, so nothing else
        {"a lone low half moves nothing", {{0xB0, 41, 0}}, {}},
        {"a lone low half by running status moves nothing", {{0xB0, 81, 0}, {41, 0}}, {"vol 0 0"}},
        {"position pair in two events", {{0xB0, 10, 64}, {0xB0, 42, 0}}, {"pos 1 100.0061"}},
        {"position pair by running status", {{0xB0, 10, 64}, {42, 0}}, {"pos 1 100.0061"}},
        {"position pair in one running-status event", {{0xB0, 10, 64, 42, 0}}, {"pos 1 100.0061"}},
        {"position pair in one running-status event, low half first",
         {{0xB0, 42, 0, 10, 64}},
         {"pos 1 100.0061"}},
        {"position pair on an empty player", {{0xB0, 12, 64}, {0xB0, 44, 0}}, {}},
        {"a high half alone moves to its coarse position",
         {{0xB0, 10, 64}, {0xB0, 81, 0}},
         {"vol 0 0", "pos 1 100.0061"}},
        {"another channel", {{0xB1, 81, 127}, {0xB1, 41, 0}}, {}},
        {"a note", {{0x90, 81, 127}}, {}},
        {"controllers outside the map",
         {{0xB0, 0, 1}, {0xB0, 17, 1}, {0xB0, 60, 1}, {0xB0, 92, 1}, {0xB0, 127, 1}},
         {}},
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

// The position the surface sends for fader value x of a player: its item's duration × x / 16383.
std::string positionLine(ServerImage& image, int player, int x)
{
    std::lock_guard g(image.getLock());
    const qxItemPtr item = image.itemByPlayer(quint32(player));
    if (!item)
        return "player " + std::to_string(player) + " is empty";
    return "pos " + std::to_string(player) + " " +
           qx::floatText(item->getDuration() * float(x) / 16383.0f).toStdString();
}

// A fader's halves as real surfaces send them: back to back on a 5-pin cable (about 1 ms a message), in
// USB frames of 1 ms, later on a busy machine. The halves of one move make one position whichever comes
// first; a high half moves at once to its coarse position and its low half refines it; halves too far
// apart to be one move leave the coarse position; a low half never moves a player by itself.
TEST_F(SurfaceTest, APositionFadersHalvesPairOverRealGapsAndNeverMeanTheStart)
{
    startDemo();
    // Player 1 to 64 × 128 + 100, player 2 to 32 × 128 + 5.
    const std::string coarse1 = positionLine(*image, 1, 64 * 128),
                      exact1 = positionLine(*image, 1, 64 * 128 + 100);
    const std::string coarse2 = positionLine(*image, 2, 32 * 128),
                      exact2 = positionLine(*image, 2, 32 * 128 + 5);
    ASSERT_NE(coarse1, exact1);
    const Message hi1{0xB0, 10, 64}, lo1{0xB0, 42, 100}, hi2{0xB0, 11, 32}, lo2{0xB0, 43, 5};
    const Message stray{0xB0, 41, 77}; // the low half of player 0, whose high half never comes

    struct Gap {
        double ms;
        bool oneMove; // within the pairing window
    };
    const Gap gaps[] = {{0, true}, {0.9, true}, {1.1, true}, {5, true}, {30, true}, {200, false}};
    for (const Gap& gap : gaps) {
        const double g = gap.ms / 1000.0;
        struct Case {
            const char* what;
            std::vector<Timed> in;
            Lines oneMove, twoMessages;
        };
        const Case cases[] = {
            {"high half first", {{1, hi1}, {g, lo1}}, {coarse1, exact1}, {coarse1}},
            {"low half first", {{1, lo1}, {g, hi1}}, {exact1}, {coarse1}},
            {"two faders interleaved, high halves first",
             {{1, hi1}, {0, hi2}, {g, lo1}, {0, lo2}},
             {coarse1, coarse2, exact1, exact2},
             {coarse1, coarse2}},
            {"two faders interleaved, low halves first",
             {{1, lo1}, {0, lo2}, {g, hi2}, {0, hi1}},
             {exact2, exact1},
             {coarse2, coarse1}},
            {"two faders crossed",
             {{1, hi1}, {0, lo2}, {g, lo1}, {0, hi2}},
             {coarse1, exact1, exact2},
             {coarse1, coarse2}},
            {"another fader's low half", {{1, hi1}, {g, stray}}, {coarse1}, {coarse1}},
            {"a low half that never finds its high half", {{1, stray}, {g, stray}}, {}, {}},
        };
        for (const Case& c : cases)
            EXPECT_EQ(push(c.in), gap.oneMove ? c.oneMove : c.twoMessages)
                << c.what << ", " << gap.ms << " ms apart";
    }

    // Handed a low half alone by another port, the surface moves nothing either.
    server->clearReceived();
    const quint8 low[3] = {0xB0, 41, 0};
    surface->recvData({0, 3, low});
    session->SendString("halt", identity);
    EXPECT_TRUE(received("halt"));
    for (const auto& l : server->receivedLines())
        EXPECT_NE(l.rfind("pos ", 0), 0u) << l;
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

// The automation mode is set on the main thread and read on the input thread at the same time (a race
// that a thread-sanitizer build reports); afterwards the release follows the last mode set.
TEST_F(SurfaceTest, TheAutomationModeChangesWhileTheLiveButtonIsReleased)
{
    startDemo();
    auto& nc = qx::NotificationCenter::defaultCenter();
    std::atomic<bool> done{false};
    std::thread presses([&] {
        for (int i = 0; i < 500; ++i)
            midi->push({0xB0, 90, 0}, 0.01);
        done = true;
    });
    for (int i = 0; !done.load(); ++i)
        nc.post(i % 2 ? "autoOff" : "autoOn");
    presses.join();
    server->clearReceived(); // the presses' lines are all in before this one
    session->SendString("halt", identity);
    ASSERT_TRUE(received("halt"));
    nc.post("autoOff");
    EXPECT_FALSE(surface->automationState());
    EXPECT_EQ(push({{0xB0, 90, 0}}), Lines{});
    nc.post("autoLive");
    EXPECT_EQ(push({{0xB0, 90, 0}}), Lines{"autoon"});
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
        {"autoOn", {{ch, 89, 127}, {ch, 90, 0}}},
        {"autoLive", {{ch, 89, 127}, {ch, 90, 127}}},
        {"autoOff", {{ch, 89, 0}, {ch, 90, 0}}},
        {"listRun", {{ch, 91, 127}}},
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
        {"no such source", 42, qint32(destID), 1, true},
        {"no such destination", qint32(srcID), 42, 1, true},
        {"channel 0", qint32(srcID), qint32(destID), 0, true},
        {"channel 17", qint32(srcID), qint32(destID), 17, true},
        {"no session", qint32(srcID), qint32(destID), 1, false},
    };
    for (const Case& c : cases) {
        auto s = ControlSurface::initWithMidiIn(c.src, c.dest, c.channel,
                                                c.withSession ? session.get() : nullptr, image.get());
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
            const quint8 c =
                quint8(kinds[rng.bounded(8)] + rng.bounded(8) % (kinds[rng.bounded(8)] >= 89 ? 1 : 8));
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
    void SetUp() override { MirrorFixture::SetUp(); }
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
    findDeskPorts(src, dest);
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

    struct Lamps {
        std::mutex lock;
        std::vector<std::vector<unsigned char>> messages;
    } got;
    std::mutex& lampLock = got.lock;
    auto& lampMessages = got.messages;
    std::unique_ptr<RtMidiOut> controllerPort;
    std::unique_ptr<RtMidiIn> lampsPort;
    quint32 src = 0, dest = 0;
    // The desk's two clients, seen by the surface's port listing as on this server.
    ASSERT_TRUE(jack.withClients(
        [&] {
            controllerPort = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "QxTestDesk");
            controllerPort->openVirtualPort("desk out");
            lampsPort = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, "QxTestDeskLamps");
            lampsPort->setCallback(
                [](double, std::vector<unsigned char>* m, void* self) {
                    auto* me = static_cast<Lamps*>(self);
                    std::lock_guard g(me->lock);
                    me->messages.push_back(*m);
                },
                &got);
            lampsPort->openVirtualPort("desk in");
            src = dest = 0;
            return qxtest::waitFor([&] { return findDeskPorts(src, dest); }, kWait);
        },
        [&] {
            lampsPort.reset();
            controllerPort.reset();
        }))
        << jack.error();
    RtMidiOut& controller = *controllerPort;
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

    // A position fader's halves as two events, the gaps of the in-memory table: one move makes one
    // position, halves too far apart the coarse one, and none ever the start. A JACK period is 5.3 ms
    // here, and a loaded machine may stretch a gap past the pairing window (then the halves are rightly
    // not one move), so each case is tried a few times; a half read as the start fails at once.
    const std::string coarse1 = positionLine(*image, 1, 64 * 128),
                      exact1 = positionLine(*image, 1, 64 * 128 + 100);
    const std::string coarse2 = positionLine(*image, 2, 32 * 128),
                      exact2 = positionLine(*image, 2, 32 * 128 + 5);
    const std::vector<unsigned char> hi1{0xB0, 10, 64}, lo1{0xB0, 42, 100}, hi2{0xB0, 11, 32},
        lo2{0xB0, 43, 5};
    struct Sent {
        bool afterGap; // sent the case's gap after the one before, else at once
        std::vector<unsigned char> bytes;
    };
    const auto play = [&](const std::vector<Sent>& messages, double gapMs) {
        // Halves left waiting by the case before are too old to pair with this one's.
        std::this_thread::sleep_for(std::chrono::duration<double>(2 * MIDIport::kPairWindow));
        server->clearReceived();
        for (const Sent& m : messages) {
            if (m.afterGap && gapMs > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(qint64(gapMs * 1000)));
            controller.sendMessage(&m.bytes);
        }
        const std::vector<unsigned char> fence{0xB0, 91, 127};
        controller.sendMessage(&fence);
        Lines out;
        if (!received("run", kStepWait))
            return out;
        QCoreApplication::processEvents(); // the queued position actions
        session->SendString("halt", identity);
        if (!received("halt", kStepWait))
            return out;
        for (const auto& l : server->receivedLines())
            if (l != "run" && l != "halt" && !isPollOrSender(l))
                out.push_back(l);
        return out;
    };
    identity = qx::identityOf(surface.get());
    struct Gap {
        double ms;
        bool oneMove;
    };
    const Gap gaps[] = {{0, true}, {0.9, true}, {1.1, true}, {5, true}, {30, true}, {200, false}};
    struct Case {
        const char* what;
        std::vector<Sent> in;
        Lines oneMove, twoMessages;
    };
    const Case cases[] = {
        {"high half first", {{false, hi1}, {true, lo1}}, {coarse1, exact1}, {coarse1}},
        {"low half first", {{false, lo1}, {true, hi1}}, {exact1}, {coarse1}},
        {"two faders interleaved",
         {{false, hi1}, {false, hi2}, {true, lo1}, {false, lo2}},
         {coarse1, coarse2, exact1, exact2},
         {coarse1, coarse2}},
    };
    for (const Gap& gap : gaps)
        for (const Case& c : cases) {
            const Lines& want = gap.oneMove ? c.oneMove : c.twoMessages;
            Lines got;
            for (int attempt = 0; attempt < kAttempts && got != want; ++attempt) {
                got = play(c.in, gap.ms);
                for (const std::string& l : got)
                    ASSERT_TRUE(l != "pos 1 0" && l != "pos 2 0") << c.what << ", " << gap.ms << " ms apart";
            }
            EXPECT_EQ(got, want) << c.what << ", " << gap.ms << " ms apart";
        }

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
        qxtest::waitFor(
            [&] {
                std::lock_guard g(lampLock);
                return positionPair() + 16 <= lampMessages.size();
            },
            kStepWait);
        std::lock_guard g(lampLock);
        const size_t at = positionPair();
        fed =
            at + 1 < lampMessages.size() && lampMessages[at + 1].size() == 3 && lampMessages[at + 1][1] == 41;
    }
    EXPECT_TRUE(fed) << "no CC 9, CC 41 position feedback";
    surface.reset();
    lampsPort->cancelCallback();
}
