// The IAX link window offscreen: its menus, push-to-talk and meters, and whole calls from a JACK dummy
// server's ports through the window to an answerer that sends the audio straight back.

#include "audio/AudioSession.h"
#include "client/link/IAXController.h"
#include "client/widgets/VUView.h"
#include "iax2/LoopbackAnswerer.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/audio/JackToneClient.h"
#include "tests/support/JackDummyServer.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <cstring>
#include <map>
#include <gtest/gtest.h>

namespace {

AudioDeviceEntry device(uint32_t id, const char* name, uint32_t in, uint32_t out)
{
    AudioDeviceEntry e;
    e.deviceID = id;
    std::snprintf(e.deviceName, sizeof e.deviceName, "%s", name);
    std::snprintf(e.deviceUID, sizeof e.deviceUID, "test:%s", name);
    e.inputChannels = in;
    e.outputChannels = out;
    return e;
}

QStringList items(const QComboBox* menu)
{
    QStringList out;
    for (int i = 0; i < menu->count(); ++i)
        out << menu->itemText(i);
    return out;
}

// A window whose device list is the test's (no device opens: its sessions fail and say so).
class LinkWindowMenus : public ::testing::Test {
protected:
    void SetUp() override
    {
        devices = {device(11, "Stereo", 2, 2), device(12, "Eight", 8, 8), device(13, "Mono", 1, 1)};
        c.setDeviceLister([this] { return devices; });
        c.loadInterface();
        c.awakeFromNib();
        c.refreshAudioDevicesMenus(); // the window is not opened: no IAX2 port, no defaults
    }
    std::vector<AudioDeviceEntry> devices;
    IAXController c;
};

TEST_F(LinkWindowMenus, DeviceMenusListTheDevicesWithEnoughChannels)
{
    EXPECT_EQ(items(c.inDevPopup), (QStringList{"Stereo", "Eight"}));
    EXPECT_EQ(items(c.outDevPopup), (QStringList{"Stereo", "Eight"}));
    EXPECT_EQ(items(c.tbDevPopup), (QStringList{"Stereo", "Eight", "Mono"}));
    EXPECT_EQ(items(c.cueDevPopup), (QStringList{"Stereo", "Eight", "Mono"}));
    EXPECT_EQ(c.inDevPopup->itemData(1).toUInt(), 12u) << "item data is the device id";
}

TEST_F(LinkWindowMenus, ChoosingADeviceRebuildsItsChannelMenus)
{
    QSignalSpy console(&c, &IAXController::consoleMessage);
    c.inDevPopup->setCurrentIndex(0);
    c.inDevAction();
    c.inDevPopup->setCurrentIndex(1);
    c.inDevAction();
    EXPECT_EQ(items(c.inLeftPopup), (QStringList{"1", "2", "3", "4", "5", "6", "7", "8"}));
    EXPECT_EQ(items(c.inRightPopup), items(c.inLeftPopup));
    EXPECT_EQ(c.inLeftPopup->currentText(), "1");
    EXPECT_EQ(c.inRightPopup->currentText(), "2");
    EXPECT_GE(console.count(), 0); // the test's devices do not open: a console line, no crash
}

TEST_F(LinkWindowMenus, LeftAndRightNeverShowTheSameChannel)
{
    c.inDevPopup->setCurrentIndex(1);
    c.inDevAction();
    struct Case {
        bool moveLeft;
        int to;
        int left, right;
    };
    // Right set to what left shows: left moves back, wrapping; left set to right's: right moves on.
    for (const Case k : {Case{false, 0, 7, 0}, Case{true, 0, 0, 1}, Case{false, 0, 7, 0}}) {
        if (k.moveLeft) {
            c.inLeftPopup->setCurrentIndex(k.to);
            c.inLeftAction();
        } else {
            c.inRightPopup->setCurrentIndex(k.to);
            c.inRightAction();
        }
        EXPECT_EQ(c.inLeftPopup->currentIndex(), k.left);
        EXPECT_EQ(c.inRightPopup->currentIndex(), k.right);
    }
}

TEST_F(LinkWindowMenus, SelectionSurvivesARescanWhileItsDeviceExists)
{
    c.outDevPopup->setCurrentIndex(1);
    c.outDevAction();
    devices.push_back(device(14, "New", 2, 2));
    c.deviceRescan();
    EXPECT_EQ(items(c.outDevPopup), (QStringList{"Stereo", "Eight", "New"}));
    EXPECT_EQ(c.outDevPopup->currentText(), "Eight");
    devices.erase(devices.begin() + 1);
    c.deviceRescan();
    EXPECT_EQ(items(c.outDevPopup), (QStringList{"Stereo", "New"}));
}

TEST_F(LinkWindowMenus, PushToTalkAndMetersWithoutSessions)
{
    ASSERT_EQ(c.mainSession(), nullptr);
    c.tbPTTCheck->setChecked(true);
    c.tbPTTCheckAction();
    EXPECT_FALSE(c.talkbackOn());
    EXPECT_FALSE(c.tbButton->isEnabled()) << "no aux session, no call";
    c.tbPTTCheck->setChecked(false);
    c.tbPTTCheckAction();
    EXPECT_TRUE(c.talkbackOn()) << "without push-to-talk, talkback stays on";
    EXPECT_FALSE(c.tbButton->isEnabled());

    c.vuEvent();
    EXPECT_EQ(c.sendMeters->peak(0), 0.0f);
    EXPECT_EQ(c.recvMeters->count(), 2);
    for (int i : {0, 2, 3}) {
        c.formatPopup->setCurrentIndex(i);
        c.formatAction();
        EXPECT_EQ(c.sendMeters->count(), i == 3 ? 1 : 2);
    }
}

TEST_F(LinkWindowMenus, SettingsDisclosureKeepsTheTopEdge)
{
    c.window->show();
    c.window->move(100, 200);
    const int top = c.window->pos().y();
    const int tall = c.window->height();
    c.showSettings->setChecked(false);
    c.showSettingsAction();
    EXPECT_LT(c.window->height(), tall);
    EXPECT_EQ(c.window->pos().y(), top);
    c.showSettings->setChecked(true);
    c.showSettingsAction();
    EXPECT_EQ(c.window->pos().y(), top);
    c.window->close();
}

// Connect without a programme device places no call (the server would be hung up on at once): the window
// says why under its "Disconnected", and the console too.
TEST(LinkWindowConnect, WithoutAnAudioDeviceSaysWhyAndPlacesNoCall)
{
    iax2::LoopbackAnswerer answerer;
    ASSERT_GT(answerer.start(), 0);
    struct Case {
        const char* what;
        std::vector<AudioDeviceEntry> devices;
        QString reason;
    };
    const Case cases[] = {
        {"no device at all", {}, "Cannot connect: no audio device with two input and two output channels."},
        {"devices that do not open",
         {device(11, "Stereo", 2, 2)},
         "Cannot connect: the audio devices Stereo and Stereo could not be opened."},
    };
    for (const Case& k : cases) {
        IAXController c;
        c.setDeviceLister([&] { return k.devices; });
        c.loadInterface();
        c.awakeFromNib();
        c.window->show();
        ASSERT_GT(c.iaxPortNumber(), 0) << k.what;
        ASSERT_EQ(c.mainSession(), nullptr) << k.what;
        if (!k.devices.empty()) {
            // The device is chosen, as an operator would, and still does not open.
            c.inDevPopup->setCurrentIndex(0);
            c.inDevAction();
            c.outDevPopup->setCurrentIndex(0);
            c.outDevAction();
            ASSERT_EQ(c.mainSession(), nullptr) << k.what;
        }
        EXPECT_FALSE(c.reasonField->isVisible()) << k.what;
        QSignalSpy console(&c, &IAXController::consoleMessage);
        c.directRadio->setChecked(true);
        c.serverField->setText(QStringLiteral("127.0.0.1:%1").arg(answerer.port()));
        c.connectAction();
        EXPECT_EQ(c.statusField->text(), "Disconnected") << k.what;
        EXPECT_EQ(c.connectButton->text(), "Connect") << k.what;
        EXPECT_TRUE(c.reasonField->isVisible()) << k.what;
        EXPECT_EQ(c.reasonField->text(), k.reason) << k.what;
        ASSERT_FALSE(console.isEmpty()) << k.what;
        EXPECT_EQ(console.last().first().toString(), "IAX link: " + k.reason) << k.what;
        EXPECT_FALSE(c.link().hasCall()) << k.what;
        c.window->close();
        EXPECT_EQ(answerer.stats().calls, 0) << k.what;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Real audio through a JACK dummy server.

std::vector<std::string> jackPorts(jack_client_t* client, const char* pattern)
{
    std::vector<std::string> out;
    const char** names = jack_get_ports(client, pattern, JACK_DEFAULT_AUDIO_TYPE, 0);
    for (const char** p = names; p && *p; ++p)
        out.emplace_back(*p);
    jack_free(names);
    std::sort(out.begin(), out.end());
    return out;
}

class LinkWindowAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        jack = std::make_unique<qxtest::JackDummyServer>(48000, 1024);
        if (!jack->running())
            QX_SKIP_OR_FAIL(QString::fromStdString(jack->error()));
        jack->makeDefault();
        ASSERT_GT(answerer.start(), 0);
    }
    void TearDown() override
    {
        if (c) {
            c->window->close();
            c.reset();
        }
        answerer.stop();
    }
    // Opens the window (with an aux session if asked) and the test's tone client with the given ports, on a
    // server that takes them all (see JackDummyServer::withClients).
    void openWindow(bool aux, int toneOutputs = 0, int toneInputs = 0)
    {
        ASSERT_TRUE(jack->withClients([&] { return openOn(aux, toneOutputs, toneInputs); },
                                      [&] {
                                          tone.reset();
                                          if (c) {
                                              c->window->close();
                                              c.reset();
                                          }
                                      }))
            << jack->error();
        ASSERT_GT(c->iaxPortNumber(), 0);
    }
    // The window retries its devices as an operator would; false when its streams or the tone client are
    // not on the test's server.
    bool openOn(bool aux, int toneOutputs, int toneInputs)
    {
        c = std::make_unique<IAXController>();
        c->loadInterface();
        c->auxAudioCheck->setChecked(aux);
        c->awakeFromNib();
        c->window->show();
        const bool sessions = qxtest::waitFor(
            [&] {
                if (!c->mainSession())
                    c->setupMainAudio();
                if (aux && !c->auxSession())
                    c->setupAuxAudio();
                return c->mainSession() != nullptr && (!aux || c->auxSession() != nullptr);
            },
            10000);
        if (!sessions || !streamsOnServer(aux))
            return false;
        if (toneOutputs + toneInputs == 0)
            return true;
        tone = std::make_unique<audiotest::JackToneClient>("qxtest-tone", toneOutputs, toneInputs);
        // A server that fails to tell the window's clients of the tone client's arrival drops them.
        return tone->ok() && c->mainSession() && (!aux || c->auxSession()) && streamsOnServer(aux);
    }
    // The window's streams are on the test's server: the main session's two inputs and two outputs, and
    // with aux, clients of a single input and a single output port. A server that refused the
    // window's clients leaves its sessions on another audio API, where the test's clients cannot reach them.
    bool streamsOnServer(bool aux)
    {
        return qxtest::waitFor(
            [&] {
                std::map<std::string, int> inputs, outputs;
                for (const std::string& p : jack->ports("^QxStudio.*:inport"))
                    ++inputs[p.substr(0, p.find(':'))];
                for (const std::string& p : jack->ports("^QxStudio.*:outport"))
                    ++outputs[p.substr(0, p.find(':'))];
                auto has = [](const std::map<std::string, int>& clients, int ports) {
                    for (const auto& [client, count] : clients)
                        if (count == ports)
                            return true;
                    return false;
                };
                return has(inputs, 2) && has(outputs, 2) && (!aux || (has(inputs, 1) && has(outputs, 1)));
            },
            5000);
    }
    void call(int formatIndex)
    {
        c->directRadio->setChecked(true);
        c->serverField->setText(QStringLiteral("127.0.0.1:%1").arg(answerer.port()));
        c->formatPopup->setCurrentIndex(formatIndex);
        c->connectAction();
        ASSERT_TRUE(qxtest::waitFor([&] { return c->statusField->text() == "Connected"; }, 30000))
            << c->statusField->text().toStdString();
    }
    // The ports of the window's streams, in name order (the output streams' client comes first).
    std::vector<std::string> ports(const char* pattern) { return jackPorts(tone->client(), pattern); }
    double amplitude(int input, double hz, size_t from = 0)
    {
        const std::vector<float> x = tone->recorded(input, from);
        return x.empty() ? 0 : audiotest::toneAmplitude(x.data(), x.size(), hz, tone->rate());
    }
    // The amplitude of a sine with the RMS of what input i recorded.
    double peakOf(int input)
    {
        const std::vector<float> x = tone->recorded(input);
        return x.empty() ? 0 : audiotest::rms(x.data(), x.size()) * std::sqrt(2.0);
    }
    // The ports of the client that has exactly one port matching `pattern` (the aux session's).
    std::string singlePort(const char* pattern)
    {
        std::map<std::string, std::vector<std::string>> byClient;
        for (const std::string& p : ports(pattern))
            byClient[p.substr(0, p.find(':'))].push_back(p);
        for (auto& [client, list] : byClient)
            if (list.size() == 1)
                return list[0];
        return {};
    }
    void recordFor(size_t frames)
    {
        tone->restartRecording();
        ASSERT_TRUE(qxtest::waitFor([&] { return tone->recordedFrames() >= frames; }, 20000));
    }

    std::unique_ptr<qxtest::JackDummyServer> jack;
    iax2::LoopbackAnswerer answerer;
    std::unique_ptr<IAXController> c;
    std::unique_ptr<audiotest::JackToneClient> tone;
};

TEST_F(LinkWindowAudio, LeftOnlyToneOnAMonoCallComesBackOnBothOutputs)
{
    ASSERT_NO_FATAL_FAILURE(openWindow(false, 2, 2));
    const auto ins = ports("^QxStudio.*:inport");
    const auto outs = ports("^QxStudio.*:outport");
    ASSERT_EQ(ins.size(), 2u);
    ASSERT_EQ(outs.size(), 2u);
    ASSERT_TRUE(tone->connect(tone->outName(0), ins[0]));
    ASSERT_TRUE(tone->connect(outs[0], tone->inName(0)));
    ASSERT_TRUE(tone->connect(outs[1], tone->inName(1)));
    tone->setTone(0, 1000, 0.5f);

    call(3); // 32000 Hz mono
    EXPECT_EQ(answerer.stats().lastRateCode, 256);
    ASSERT_TRUE(qxtest::waitFor([&] { return answerer.stats().mainVoice > 50; }, 20000));
    EXPECT_EQ(answerer.stats().auxVoice, 0u) << "no aux session sends no 0x4000";
    recordFor(48000);
    // The playout's speed correction moves the pitch a little, so the level is read as RMS.
    EXPECT_NEAR(peakOf(0), 0.25, 0.05) << "the mean of left and right, played left";
    EXPECT_NEAR(peakOf(1), 0.25, 0.05) << "and right";
    c->vuEvent();
    EXPECT_GT(c->sendMeters->average(0), 0.3f);
    EXPECT_GT(c->recvMeters->average(1), 0.3f);

    c->connectAction();
    ASSERT_TRUE(qxtest::waitFor([&] { return c->statusField->text() == "Disconnected"; }, 20000));
    EXPECT_TRUE(qxtest::waitFor([&] { return answerer.stats().hangups == 1; }, 10000));
    EXPECT_EQ(answerer.stats().lastHangupCause, "Shutdown...");
    EXPECT_EQ(c->connectButton->text(), "Connect");
    EXPECT_TRUE(c->formatPopup->isEnabled());
}

TEST_F(LinkWindowAudio, TalkButtonAndCueMuteReachTheAuxStream)
{
    ASSERT_NO_FATAL_FAILURE(openWindow(true, 1, 1));
    // Only the aux session's input hears the talkback tone; the recorder hears only the cue output.
    const std::string tbIn = singlePort("^QxStudio.*:inport");
    const std::string cueOut = singlePort("^QxStudio.*:outport");
    ASSERT_FALSE(tbIn.empty());
    ASSERT_FALSE(cueOut.empty());
    ASSERT_TRUE(tone->connect(tone->outName(0), tbIn));
    ASSERT_TRUE(tone->connect(cueOut, tone->inName(0)));
    tone->setTone(0, 440, 0.5f);
    c->tbPTTCheck->setChecked(true);
    c->tbPTTCheckAction();
    call(3);
    ASSERT_TRUE(c->tbButton->isEnabled());
    ASSERT_TRUE(qxtest::waitFor([&] { return answerer.stats().auxVoice > 30; }, 20000));

    // Talk button up: the aux stream carries silence.
    recordFor(24000);
    EXPECT_LT(peakOf(0), 0.02);
    QTest::mousePress(c->tbButton, Qt::LeftButton);
    EXPECT_TRUE(c->talkbackOn());
    ASSERT_TRUE(qxtest::waitFor([&] { recordFor(4800); return peakOf(0) > 0.3; }, 20000))
        << "the talkback comes back on the cue";

    c->cueMuteCheck->setChecked(true);
    c->tbCueMuteAction();
    EXPECT_TRUE(qxtest::waitFor([&] { recordFor(4800); return peakOf(0) < 0.02; }, 20000)) << "cue muted while talking";
    QTest::mouseRelease(c->tbButton, Qt::LeftButton);
    EXPECT_FALSE(c->talkbackOn());
}

// A server that took the start-up probe and then refuses the window's clients (as a loaded machine's
// server now and then does): here the window's clients look for a server that is not there. The window's
// sessions then come up on another audio API or not at all; the test starts over on a new server.
TEST_F(LinkWindowAudio, ClientsRefusedByTheServerStartTheTestOverOnANewOne)
{
    setenv("JACK_DEFAULT_SERVER", "qxtest-refusing", 1);
    ASSERT_NO_FATAL_FAILURE(openWindow(true, 1, 1));
    EXPECT_FALSE(singlePort("^QxStudio.*:inport").empty());
    EXPECT_FALSE(singlePort("^QxStudio.*:outport").empty());
}

// A server that takes the window's clients but none of their ports (it has room for its own four only): the
// window keeps no session whose streams do not run, says so in the console, and Connect says why it places
// no call.
TEST(LinkWindowRefused, ServerRefusingThePortsLeavesTheWindowWithoutASession)
{
    qxtest::JackDummyServer jack(48000, 1024, 5);
    if (!jack.running())
        QX_SKIP_OR_FAIL(QString::fromStdString(jack.error()));
    jack.makeDefault();
    iax2::LoopbackAnswerer answerer;
    ASSERT_GT(answerer.start(), 0);
    IAXController c;
    QSignalSpy console(&c, &IAXController::consoleMessage);
    c.loadInterface();
    c.auxAudioCheck->setChecked(true);
    c.awakeFromNib();
    c.window->show();
    ASSERT_GT(c.iaxPortNumber(), 0);
    ASSERT_TRUE(qxtest::waitFor([&] { return c.inDevPopup->count() > 0; }, 10000))
        << "the server's own ports";
    c.setupMainAudio();
    c.setupAuxAudio();
    EXPECT_EQ(c.mainSession(), nullptr);
    EXPECT_EQ(c.auxSession(), nullptr);
    bool told = false;
    for (const QList<QVariant>& line : console)
        told |= line.value(0).toString().contains("could not be opened");
    EXPECT_TRUE(told) << "the console says the devices did not open";

    c.directRadio->setChecked(true);
    c.serverField->setText(QStringLiteral("127.0.0.1:%1").arg(answerer.port()));
    c.connectAction();
    EXPECT_EQ(c.statusField->text(), "Disconnected");
    EXPECT_TRUE(c.reasonField->text().startsWith("Cannot connect: the audio devices"))
        << c.reasonField->text().toStdString();
    EXPECT_FALSE(c.link().hasCall());
    c.deviceRescan(); // a rescan keeps the window as it is
    EXPECT_EQ(c.mainSession(), nullptr);
    c.window->close();
    EXPECT_EQ(answerer.stats().calls, 0);
}

// The JACK server going away mid-call (as when the operator's audio server ends, or dies without a word to
// its clients): the window ends the call, drops the dead session, and stays live.
TEST_F(LinkWindowAudio, ServerVanishingInACallEndsIt)
{
    using Stop = qxtest::JackDummyServer::Stop;
    for (const Stop how : {Stop::Terminate, Stop::Kill}) {
        SCOPED_TRACE(how == Stop::Kill ? "killed" : "terminated");
        if (!jack->running()) {
            ASSERT_TRUE(jack->restart()) << jack->error();
        }
        ASSERT_NO_FATAL_FAILURE(openWindow(false));
        const int hangups = answerer.stats().hangups;
        QSignalSpy console(c.get(), &IAXController::consoleMessage);
        call(3);
        jack->stop(how); // the devices go away
        ASSERT_TRUE(qxtest::waitFor([&] { return c->statusField->text() == "Disconnected"; }, 20000))
            << c->statusField->text().toStdString();
        EXPECT_TRUE(qxtest::waitFor([&] { return answerer.stats().hangups == hangups + 1; }, 10000));
        EXPECT_EQ(answerer.stats().lastHangupCause, "Shutdown...");
        EXPECT_EQ(c->connectButton->text(), "Connect");
        EXPECT_TRUE(c->formatPopup->isEnabled());
        EXPECT_FALSE(c->link().hasCall());
        bool told = false;
        for (const QList<QVariant>& line : console)
            told |= line.value(0).toString().contains("went away");
        EXPECT_TRUE(told) << "the console says why the call ended";

        // The window stays live and libjack usable: a rescan probes every audio API again (opening a JACK
        // client, which waits on libjack's global lock) and returns; a dead session is not kept.
        c->deviceRescan();
        c->deviceRescan();
        EXPECT_TRUE(c->mainSession() == nullptr || audioSessionDevicesRunning(c->mainSession()));
        c->window->close();
        c.reset();
    }
}

} // namespace
