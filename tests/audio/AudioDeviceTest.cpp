// The device session on real devices: a JACK server on its dummy driver and a test client that offers tones
// and records what the session plays.

#include "audio/AudioSession.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/audio/JackToneClient.h"
#include "tests/support/AudioSessions.h"
#include "tests/support/JackDummyServer.h"
#include "tests/support/PollFor.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

// libjack's metadata store (libdb) loses allocations on its own error path when a client comes after an
// earlier JACK server of the process went away with the store's folder. Read by LeakSanitizer in the
// sanitizer build.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdb-5.3\n";
}

namespace {

using audiotest::Abl;
using audiotest::JackToneClient;

#define JACK_OR_SKIP(jack)                                                                                   \
    do {                                                                                                     \
        if (!(jack).running()) {                                                                             \
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true")                               \
                FAIL() << (jack).error();                                                                    \
            GTEST_SKIP() << (jack).error();                                                                  \
        }                                                                                                    \
    } while (false)

using Session = qxtest::AudioSessionPtr;

std::vector<std::string> ports(jack_client_t* c, const char* pattern, unsigned long flags)
{
    std::vector<std::string> out;
    const char** names = jack_get_ports(c, pattern, JACK_DEFAULT_AUDIO_TYPE, flags);
    for (const char** p = names; p && *p; ++p)
        out.emplace_back(*p);
    jack_free(names);
    return out;
}

// Waits until `done` holds, at most `ms`.
template <class F> bool waitUntil(F done, int ms = 10000)
{
    return qxtest::pollFor(done, ms / 1000.0);
}

class AudioDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        jack = std::make_unique<qxtest::JackDummyServer>(48000, 1024);
        JACK_OR_SKIP(*jack);
        jack->makeDefault();
    }
    std::unique_ptr<qxtest::JackDummyServer> jack;
};

// A JACK server under load now and then refuses a client that comes right after another went; the link
// rescans every second, so a probe is asked again until it answers.
TEST_F(AudioDevice, DeviceListNamesTheServerWithStableIds)
{
    bool found = false;
    EXPECT_TRUE(waitUntil([&] {
        AudioDeviceEntry* list = nullptr;
        const int n = audioSystemDeviceList(&list);
        for (int i = 0; i < n; ++i) {
            if (std::string(list[i].deviceUID).rfind("jack:", 0) == 0 && list[i].outputChannels >= 2 &&
                list[i].inputChannels >= 2) {
                found = true;
                EXPECT_EQ(list[i].deviceID, audioDeviceIdFor("jack", list[i].deviceName));
            }
        }
        delete[] list;
        return found;
    })) << "the JACK server's system ports are a device";
    EXPECT_TRUE(waitUntil([] { return audioDefaultOutputDevice() != 0; }));
    EXPECT_TRUE(waitUntil([] { return audioDefaultInputDevice() != 0; }));
}

TEST_F(AudioDevice, RefusesMapsTheDeviceCannotTake)
{
    const int32_t two[2] = {0, 1};
    const int32_t beyond[2] = {0, 7};
    EXPECT_EQ(createAudioSession(0, 0, 2, 8, two, two), nullptr) << "more client channels than the device";
    EXPECT_EQ(createAudioSession(0, 0, 2, 2, two, beyond), nullptr) << "a device channel that does not exist";
    EXPECT_EQ(createAudioSession(0, 0xdeadbeef, 2, 2, two, two), nullptr) << "an unknown device";
}

TEST_F(AudioDevice, PlaysAndCapturesThroughTheChannelMaps)
{
    const int32_t inMap[2] = {1, 0};
    const int32_t outMap[2] = {1, 0};
    Session s;
    std::unique_ptr<JackToneClient> toneClient;
    std::vector<std::string> outs, ins;
    ASSERT_TRUE(jack->withClients(
        [&] {
            // As below: a loaded server now and then refuses a client that comes right after another went.
            if (!waitUntil([&] { return bool(s = Session(createAudioSession(0, 0, 2, 2, inMap, outMap))); }))
                return false;
            toneClient = std::make_unique<JackToneClient>("qxtest-tone", 2, 2);
            if (!toneClient->ok())
                return false;
            outs = ports(toneClient->client(), "^QxStudio.*:outport", JackPortIsOutput);
            ins = ports(toneClient->client(), "^QxStudio.*:inport", JackPortIsInput);
            return outs.size() == 2 && ins.size() == 2;
        },
        [&] {
            toneClient.reset();
            s.reset();
        }))
        << jack->error();
    JackToneClient& tone = *toneClient;
    EXPECT_EQ(s->outputFormat.mSampleRate, 48000);
    s->targetFill = s->outputFormat.mSampleRate * 0.2;
    s->driftControlOn = 1;

    ASSERT_TRUE(tone.connect(outs[0], tone.inName(0)));
    ASSERT_TRUE(tone.connect(outs[1], tone.inName(1)));
    ASSERT_TRUE(tone.connect(tone.outName(1), ins[1]));
    tone.setTone(1, 440, 0.5f);

    // A writer that keeps a 1 kHz tone on client channel 0 ahead of the playout.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        Abl chunk(2, 480);
        int64_t t = 1;
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            for (int i = 0; i < 480; ++i) {
                chunk.ch(0)[i] = 0.5f * float(std::sin(2 * M_PI * 1000 * double(t + i) / 48000));
                chunk.ch(1)[i] = 0;
            }
            s->outputRing->Store(chunk.list(), 480, t);
            t += 480;
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return tone.recordedFrames() > 48000; }));
    tone.restartRecording();
    ASSERT_TRUE(waitUntil([&] { return tone.recordedFrames() > 24000; }));
    stop = true;
    writer.join();
    EXPECT_NEAR(tone.rms(1), 0.5 / std::sqrt(2.0), 0.05) << "client channel 0 plays on device channel 1";
    EXPECT_LT(tone.rms(0), 0.01);

    // Device channel 1 (the 440 Hz tone) is captured as client channel 0.
    int64_t start = 0, end = 0;
    ASSERT_EQ(s->inputRing->GetTimeBounds(start, end), kAudioRingBufferError_OK);
    ASSERT_GT(end - start, 9600);
    Abl got(2, 9600);
    ASSERT_EQ(s->inputRing->Fetch(got.list(), 9600, end - 9600), kAudioRingBufferError_OK);
    EXPECT_NEAR(audiotest::rms(got.ch(0).data(), 9600), 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_LT(audiotest::rms(got.ch(1).data(), 9600), 0.01);
}

// A server that takes clients but refuses their ports (it has room for its own four only): a session on it
// has no stream that runs, so there is none; and the test's own client says it is not usable instead of
// playing into ports it does not have.
class AudioDeviceRefused : public ::testing::Test {
protected:
    void SetUp() override
    {
        jack = std::make_unique<qxtest::JackDummyServer>(48000, 1024, 5);
        JACK_OR_SKIP(*jack);
        jack->makeDefault();
    }
    std::unique_ptr<qxtest::JackDummyServer> jack;
};

TEST_F(AudioDeviceRefused, NoSessionWhoseStreamsDoNotRun)
{
    const int32_t map[2] = {0, 1};
    ASSERT_TRUE(waitUntil([] { return audioDefaultOutputDevice() != 0; }))
        << "the server's own ports are a device";
    for (int round = 0; round < 3; ++round) {
        Session s(createAudioSession(0, 0, 2, 2, map, map));
        EXPECT_EQ(s.get(), nullptr) << "round " << round << ": a session whose streams have no ports";
    }
}

TEST_F(AudioDeviceRefused, ToneClientWithoutPortsIsNotUsable)
{
    JackToneClient tone("qxtest-tone", 2, 2);
    EXPECT_FALSE(tone.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // a few cycles of the server
}

// The session's streams, opened by RtAudio under the name "QxStudio", are clients whose names no other
// process uses (the test support's doing: see JackDummyServer.h); without that, tests of two processes
// running side by side take each other's client sockets.
TEST_F(AudioDevice, ClientNamesAreThisProcesssOwn)
{
    const int32_t map[2] = {0, 1};
    Session s;
    ASSERT_TRUE(jack->withClients([&] { return bool(s = Session(createAudioSession(0, 0, 2, 2, map, map))); },
                                  [&] { s.reset(); }))
        << jack->error();
    const std::string tag = "-t" + std::to_string(getpid()) + "-";
    const std::vector<std::string> names = jack->ports("^QxStudio");
    ASSERT_EQ(names.size(), 4u);
    for (const std::string& port : names)
        EXPECT_NE(port.substr(0, port.find(':')).find(tag), std::string::npos) << port;
}

// Releases a session on a thread of its own: false when that has not returned within `ms` (the thread is
// then left behind, so that a hang shows as a failure rather than as a test that never ends).
bool releasedWithin(AudioSessionRecord* s, int ms)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread releaser([s, done] {
        releaseAudioSession(s);
        done->store(true);
    });
    if (!waitUntil([&] { return done->load(); }, ms)) {
        releaser.detach();
        return false;
    }
    releaser.join();
    return true;
}

// The server going away, telling its clients or not (as when it crashes), ends the session's streams
// without wedging libjack: the session notices, its release returns, and the next server of the process takes
// a new session. Each round is one chance for the two streams' clients to wind down at the same moment.
TEST_F(AudioDevice, NoticesWhenTheServerGoesAway)
{
    using Stop = qxtest::JackDummyServer::Stop;
    const int32_t map[2] = {0, 1};
    for (const Stop how : {Stop::Terminate, Stop::Kill, Stop::Terminate, Stop::Kill}) {
        SCOPED_TRACE(how == Stop::Kill ? "killed" : "terminated");
        if (!jack->running()) {
            ASSERT_TRUE(jack->restart()) << jack->error();
        }
        AudioSessionRecord* s = nullptr;
        ASSERT_TRUE(jack->withClients(
            [&] {
                // A loaded server now and then refuses a client that comes right after another went.
                if (!waitUntil([&] { return (s = createAudioSession(0, 0, 2, 2, map, map)) != nullptr; }))
                    return false;
                return jack->ports("^QxStudio.*:outport").size() == 2 && jack->ports("^QxStudio.*:inport").size() == 2;
            },
            [&] {
                releaseAudioSession(s);
                s = nullptr;
            }))
            << jack->error();
        EXPECT_TRUE(audioSessionDevicesRunning(s));
        jack->stop(how);
        EXPECT_TRUE(waitUntil([&] { return !audioSessionDevicesRunning(s); }, 20000));
        ASSERT_TRUE(releasedWithin(s, 20000)) << "releasing a session of a gone server hangs";
    }
}

} // namespace
