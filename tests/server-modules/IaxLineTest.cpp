// The IAX line player and its audio paths: gains and routing into the mixer, adaptive playout, fades,
// durations and segue, the mix-minus return feed and its coding, side tones, loading and teardown.

#include "server-modules/iaxline/iaxline.h"

#include "audio/AacCoder.h"
#include "audio/LockedMemory.h"
#include "iax2/CallConventions.h"
#include "server-modules/host/HostServices.h"
#include "server-modules/host/TestHost.h"
#include "server-modules/iaxline/G711.h"
#include "server-modules/iaxline/LineResampler.h"
#include "server-modules/taskrun/TaskItem.h"
#include "tests/support/IaxLinePeers.h"
#include "tests/support/PollFor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <tuple>
#include <vector>

namespace conv = iax2::conventions;

namespace {

constexpr double kMixerRate = 44100;
constexpr uint32_t kCycle = 512;

using qxtest::pollFor;

std::vector<uint8_t> slinearFrame(float value, int samples)
{
    std::vector<uint8_t> out(size_t(samples) * 2);
    for (int i = 0; i < samples; ++i)
        conv::writeSlinear(out.data() + 2 * i, int16_t(std::lrint(value * 32768.0f)));
    return out;
}

// Pulls every feed frame that is ready, as the line manager's feed pump does after a cycle, handing each
// to `take(data, length, samples)`.
template <class Take> void drainFeed(iaxline* p, Take take)
{
    for (int guard = 0; guard < 64; ++guard) {
        int length = 0;
        int samples = int(0.9 * kCycle);
        const uint8_t* data = iaxline::IAXFeedGetBuffer(p, &length, &samples);
        if (!data)
            break;
        take(data, length, samples);
    }
}

// A host with a line table, and helpers to load line players and to play a caller into them.
class IaxLineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_host = std::make_unique<TestHost>(kMixerRate, kCycle, 0.01);
        registerIaxLineKind();
        ASSERT_TRUE(makeLineTable(4));
    }
    void TearDown() override
    {
        // The chain-file tasks end on their own; the host destroys them.
        EXPECT_TRUE(pollFor([] {
            hostHousekeeping();
            return TaskItem::liveCount() == 0;
        }));
        m_host.reset();
        freeLineTable();
    }

    void setLine(int n, uint32_t codec, uint16_t rate, uint8_t channels = 1)
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        iaxlines[n].format = int32_t(codec);
        iaxlines[n].rate = rate;
        iaxlines[n].chan = channels;
    }

    // Loads the player of line n; the slot's lock is released.
    iaxline* loadLine(int n)
    {
        int num = -1;
        const std::string name = "iax:///" + std::to_string(n);
        if (!LoadPlayer(&num, name.c_str(), 0) || num < 0)
            return nullptr;
        pLocks[num].writeUnlock();
        return static_cast<iaxline*>(pList[num]);
    }

    // Plays the caller's constant level in real-time pace with the mixer: each cycle receives the line
    // frames of one cycle, in frames of 20 ms.
    void playCycles(iaxline* p, int cycles, float level)
    {
        for (int i = 0; i < cycles; ++i) {
            m_owed += kCycle * double(m_lineRate) / kMixerRate;
            while (m_owed >= 160) {
                const auto f = slinearFrame(level, 160);
                iaxline::FillSourceBuffer(p, f.data(), int(f.size()));
                m_owed -= 160;
            }
            m_host->runCycles(1);
        }
    }

    // Starts another player of a constant level on a bus; its slot number, -1 when it could not load.
    int startOther(const char* name, float level, uint32_t bus)
    {
        int other = -1;
        if (!LoadPlayer(&other, name, 0) || other < 0)
            return -1;
        auto* t = static_cast<TestPlayer*>(pList[other]);
        t->level = level;
        t->bus_assignment = bus;
        pLocks[other].writeUnlock();
        t->ready();
        t->start();
        return other;
    }

    std::unique_ptr<TestHost> m_host;
    double m_owed = 0;
    uint32_t m_lineRate = 8000;
};

// ---- Loading and teardown

TEST_F(IaxLineFixture, LoadBindsTheLineAppliesCallDefaultsAndChoosesTheChainFileByCodec)
{
    const auto dir = std::filesystem::temp_directory_path() / ("iaxline-fx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    SetMetaData(0, "file_fx_dir", dir.string());
    SetMetaData(0, "iax_def_bus", "5");
    SetMetaData(0, "iax_def_vol", "0.5");
    SetMetaData(0, "iax_def_feed", "2");
    SetMetaData(0, "iax_def_feed_vol", "0.25");
    setLine(0, conv::kFormatUlaw, 8000);
    iaxline* p = loadLine(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->status.load(), uint32_t(status_standby));
    EXPECT_EQ(p->bus_assignment, 5u);
    EXPECT_FLOAT_EQ(p->volume, 0.5f);
    EXPECT_EQ(p->FeedBus, 2u);
    EXPECT_FLOAT_EQ(p->feedVol, 0.25f);
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        EXPECT_EQ(iaxlines[0].player, p);
        EXPECT_EQ(iaxlines[0].pNum, p->pNum);
        EXPECT_NE(iaxlines[0].audioRXproc, nullptr);
        EXPECT_NE(iaxlines[0].audioTXproc, nullptr);
    }
    const std::string expected =
        "chain file " + (dir / "qxs_iax_default.fx").string() + " could not be opened";
    EXPECT_TRUE(pollFor([&] { return qxtest::serverLogHas(expected); }));

    // An item's own chain file wins.
    setLine(1, conv::kFormatAlaw, 8000);
    const uint32_t uid = 0x5000;
    SetMetaData(uid, "fx_config", "mine.fx");
    registerMetaUser(uid);
    auto* q = new iaxline(9);
    ASSERT_TRUE(q->load(1, uid));
    const std::string own = "chain file " + (dir / "mine.fx").string() + " could not be opened";
    EXPECT_TRUE(pollFor([&] { return qxtest::serverLogHas(own); }));
    EXPECT_TRUE(pollFor([] {
        hostHousekeeping();
        return TaskItem::liveCount() == 0;
    }));
    delete q;
    std::filesystem::remove_all(dir);
}

TEST_F(IaxLineFixture, AacAtARateWithoutBitRateFailsAndLeavesNoPlayer)
{
    setLine(1, conv::kFormatAac, 16000);
    int num = 5;
    m_host->notices();
    EXPECT_FALSE(LoadPlayer(&num, "iax:///1", 0));
    for (int n = 0; n < kMaxPlayers; ++n)
        EXPECT_EQ(pList[n], nullptr);
    // Clients never heard of the number: no notices of its end either.
    EXPECT_TRUE(m_host->notices().empty());
    std::lock_guard<std::mutex> g(iaxMutex);
    EXPECT_EQ(iaxlines[1].player, nullptr);
    EXPECT_EQ(iaxlines[1].pNum, -1);
}

// Starting on Main (and not Cue) enters the item in the program log; on Cue it is only previewed.
TEST_F(IaxLineFixture, StartingOnMainEntersTheProgramLog)
{
    setLine(0, conv::kFormatUlaw, 8000);
    iaxline* p = loadLine(0);
    ASSERT_NE(p, nullptr);
    struct Case {
        uint32_t buses;
        bool logged;
    };
    for (const Case& c : {Case{bus_cue | bus_main, false}, Case{bus_cue, false}, Case{bus_main, true}}) {
        SCOPED_TRACE(c.buses);
        ProgramLoger.clear();
        p->busChange(c.buses);
        p->start();
        p->stop();
        const std::vector<std::string> expected =
            c.logged ? std::vector<std::string>{"UID " + std::to_string(p->UID) + " 0 1"}
                     : std::vector<std::string>{};
        EXPECT_EQ(ProgramLoger.lines(), expected);
        EXPECT_EQ((p->status.load() & status_hasPlayed) != 0, c.logged);
    }
}

TEST_F(IaxLineFixture, DestructionClearsTheLineAndSendsZeroNotices)
{
    setLine(2, conv::kFormatUlaw, 8000);
    iaxline* p = loadLine(2);
    ASSERT_NE(p, nullptr);
    const int num = p->pNum;
    m_host->runCycles(2);
    ASSERT_EQ(p->connected.load(), 1);
    m_host->notices();
    p->status.fetch_or(status_delete);
    hostHousekeeping();
    EXPECT_EQ(pList[num], nullptr);
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        EXPECT_EQ(iaxlines[2].player, nullptr);
        EXPECT_EQ(iaxlines[2].pNum, -1);
        EXPECT_EQ(iaxlines[2].audioRXproc, nullptr);
        EXPECT_EQ(iaxlines[2].audioTXproc, nullptr);
        EXPECT_TRUE(lineIsFree(iaxlines[2]));
    }
    auto notices = m_host->notices();
    ASSERT_GE(notices.size(), 4u);
    std::vector<uint8_t> types;
    for (size_t i = notices.size() - 4; i < notices.size(); ++i) {
        types.push_back(notices[i].type);
        ASSERT_EQ(notices[i].payload.size(), 12u);
        EXPECT_EQ(notices[i].payload[8] | notices[i].payload[9] | notices[i].payload[10] |
                      notices[i].payload[11],
                  0);
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{1, 2, 3, 4}));
}

// ---- Gains and routing

TEST_F(IaxLineFixture, GainsPanAndCueRoutingOfTheCaller)
{
    struct Case {
        float volume;
        float balance;
        uint32_t bus;
        float left;
        float right;
        int outBus;
    };
    const Case cases[] = {
        {1.0f, 0.0f, bus_main, 1.0f, 1.0f, 2},
        {1.0f, 1.0f, bus_main, 0.0f, std::sqrt(2.0f), 2},
        {0.5f, 0.0f, bus_cue | bus_main, 1.0f, 1.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volume << " " << c.balance << " " << c.bus);
        setLine(0, conv::kFormatSlinear, 8000);
        iaxline* p = loadLine(0);
        ASSERT_NE(p, nullptr);
        p->volChange(c.volume);
        p->balChange(c.balance);
        p->busChange(c.bus);
        p->start();
        playCycles(p, 150, 0.25f);
        for (int bus = 0; bus < kBusCount; ++bus) {
            for (int ch = 0; ch < 2; ++ch) {
                const float expected = bus == c.outBus ? 0.25f * (ch == 0 ? c.left : c.right) : 0.0f;
                EXPECT_NEAR(TestHost::busSample(bus, ch, 100), expected, 0.01f)
                    << "bus " << bus << " ch " << ch;
            }
        }
        // The meters: the mean square and the peak square of what went out, per channel.
        for (int ch = 0; ch < 2; ++ch) {
            const float out = 0.25f * (ch == 0 ? c.left : c.right);
            EXPECT_NEAR(p->vuAvr[ch], out * out, 0.01f * out * out + 1e-6f) << "ch " << ch;
            EXPECT_NEAR(p->vuPeak[ch], out * out, 0.01f * out * out + 1e-6f) << "ch " << ch;
        }
        const int num = p->pNum;
        p->status.fetch_or(status_delete);
        hostHousekeeping();
        ASSERT_EQ(pList[num], nullptr);
        m_owed = 0;
    }
}

// On a multiprocessor the caller's playout and chain run ahead on a worker: the mixer gets the same sound,
// and the worker renders nothing after the player is gone (the sanitizers watch).
TEST_F(IaxLineFixture, OnAMultiprocessorAWorkerRendersTheCallerAhead)
{
    struct Restore {
        ~Restore() { multiProcessor = false; }
    } restore;
    multiProcessor = true;
    setLine(0, conv::kFormatSlinear, 8000);
    iaxline* p = loadLine(0);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->deferredRender.isOpen());
    EXPECT_FALSE(p->aux_deferredRender.isOpen()); // no talkback on a G.711 or linear line
    p->busChange(bus_main);
    p->balChange(1.0f);
    p->start();
    int silentCycles = 0;
    for (int i = 0; i < 150; ++i) {
        // A mixer cycle comes only once the worker is ahead of it, as it is in real time.
        ASSERT_TRUE(pollFor([&] { return p->deferredRender.bufferedFrames() >= int64_t(kCycle); }));
        playCycles(p, 1, 0.25f);
        silentCycles += i > 60 && TestHost::busSample(2, 1, 100) == 0.0f;
    }
    EXPECT_EQ(silentCycles, 0);
    EXPECT_NEAR(TestHost::busSample(2, 0, 100), 0.0f, 0.01f);
    EXPECT_NEAR(TestHost::busSample(2, 1, 100), 0.25f * std::sqrt(2.0f), 0.01f);

    // An AAC line has a second worker for its talkback.
    setLine(1, conv::kFormatAac, 44100, 2);
    iaxline* q = loadLine(1);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->deferredRender.isOpen());
    EXPECT_TRUE(q->aux_deferredRender.isOpen());
    for (iaxline* player : {p, q}) {
        const int num = player->pNum;
        player->status.fetch_or(status_delete);
        hostHousekeeping();
        EXPECT_EQ(pList[num], nullptr);
    }
}

// The pull-ahead worker hands the reader the source's audio in order, across the ring's wrap; while the
// source is held the reader gets silence at once instead of waiting.
TEST(DeferredRenderTest, TheReaderGetsTheSourceInOrderAndSilenceWhenTheWorkerIsLate)
{
    struct Source {
        std::mutex m;
        std::condition_variable cv;
        bool held = false;
        float next = 0;
        static OSStatus render(void* context, AudioUnitRenderActionFlags*, uint32_t frames,
                               AudioBufferList* out)
        {
            auto* self = static_cast<Source*>(context);
            std::unique_lock<std::mutex> g(self->m);
            self->cv.wait(g, [&] { return !self->held; });
            for (uint32_t i = 0; i < frames; ++i, self->next += 1)
                for (uint32_t c = 0; c < out->mNumberBuffers; ++c)
                    ablChannel(out, c)[i] = self->next;
            return noErr;
        }
    } source;
    DeferredRender worker;
    ASSERT_TRUE(worker.open(2, 64, &Source::render, &source));
    uint32_t size = 0;
    AudioBufferList* out = allocateAudioBufferList(32, 2, 4, &size);
    float expected = 0;
    auto read = [&] {
        AudioUnitRenderActionFlags flags = 0;
        return worker.render(&flags, 32, out);
    };
    for (int i = 0; i < 100; ++i) { // 50 pulls: the ring of 8 wraps several times
        ASSERT_TRUE(pollFor([&] { return worker.bufferedFrames() >= 32; }));
        ASSERT_EQ(read(), noErr);
        for (uint32_t k = 0; k < 32; ++k, expected += 1) {
            ASSERT_EQ(ablChannel(out, 0)[k], expected);
            ASSERT_EQ(ablChannel(out, 1)[k], expected);
        }
    }
    // Held: once what was rendered ahead is read, the reader gets silence without waiting.
    {
        std::lock_guard<std::mutex> g(source.m);
        source.held = true;
    }
    int silent = 0;
    for (int i = 0; i < 20; ++i) {
        if (read() != noErr) {
            ++silent;
            EXPECT_EQ(ablChannel(out, 0)[0], 0.0f);
        } else {
            expected += 32;
        }
    }
    EXPECT_GT(silent, 0);
    {
        std::lock_guard<std::mutex> g(source.m);
        source.held = false;
    }
    source.cv.notify_all();
    // Released: the audio goes on where it stopped, nothing skipped.
    ASSERT_TRUE(pollFor([&] { return worker.bufferedFrames() >= 32; }));
    ASSERT_EQ(read(), noErr);
    EXPECT_EQ(ablChannel(out, 0)[0], expected);
    worker.close();
    freeLockedBlock(out, size);
}

// ---- Adaptive playout (the playout callback pulled directly)

class PlayoutFixture : public IaxLineFixture {
protected:
    void SetUp() override
    {
        IaxLineFixture::SetUp();
        setLine(0, conv::kFormatSlinear, 8000);
        m_player = loadLine(0);
        ASSERT_NE(m_player, nullptr);
        m_out = allocateAudioBufferList(4096, 1, 4, &m_outSize);
    }
    void TearDown() override
    {
        freeLockedBlock(m_out, m_outSize);
        IaxLineFixture::TearDown();
    }
    void receive(int samples, float level = 0.25f)
    {
        while (samples > 0) {
            const int n = std::min(samples, 160);
            const auto f = slinearFrame(level, n);
            ASSERT_EQ(iaxline::FillSourceBuffer(m_player, f.data(), int(f.size())), 0);
            samples -= n;
        }
    }
    OSStatus pull(uint32_t frames = 80)
    {
        const OSStatus s = iaxline::ReadSourceBuffer(m_player, m_time, frames, m_out);
        m_time += frames;
        return s;
    }
    float firstSample() const
    {
        return float(conv::readSlinear(static_cast<uint8_t*>(m_out->mBuffers[0].mData))) / 32768.0f;
    }

    iaxline* m_player = nullptr;
    AudioBufferList* m_out = nullptr;
    uint32_t m_outSize = 0;
    int64_t m_time = 1000;
};

TEST_F(PlayoutFixture, PlayoutWaitsForMoreThanATwoTenthsSecond)
{
    m_player->start();
    EXPECT_EQ(pull(), -1); // nothing received
    receive(1600);
    EXPECT_EQ(pull(), -1); // exactly 0.2 s: still waiting
    EXPECT_EQ(firstSample(), 0.0f);
    receive(1);
    EXPECT_EQ(pull(), noErr);
    EXPECT_NEAR(firstSample(), 0.25f, 1e-3);
}

TEST_F(PlayoutFixture, ABurstJumpsForwardAndAnUnderrunSlowsDown)
{
    m_player->start();
    receive(2000);
    ASSERT_EQ(pull(), noErr);
    // Steady: 80 frames in, 80 out.
    for (int i = 0; i < 50; ++i) {
        receive(80);
        ASSERT_EQ(pull(), noErr);
    }
    const double offset = m_player->IOOffset;
    const double target = m_player->TargetLatency;
    receive(int(3 * target) + 800); // a burst: far more than twice the target
    ASSERT_EQ(pull(), noErr);
    EXPECT_LT(m_player->IOOffset, offset - target); // the read point jumped forward

    // Underrun: nothing arrives; the pulls play silence and the speed turns negative.
    int failures = 0;
    for (int i = 0; i < 200 && failures < 5; ++i)
        if (pull() != noErr)
            ++failures;
    EXPECT_EQ(failures, 5);
    EXPECT_EQ(firstSample(), 0.0f);
    EXPECT_LT(m_player->FormatConverter.playbackCents(), 0.0f);
    // The read point was held: once audio arrives again it plays from where it stopped.
    receive(4000, 0.5f);
    EXPECT_EQ(pull(), noErr);
}

TEST_F(PlayoutFixture, TargetStaysWithinTwoPullsAndTwoSecondsUnderJitter)
{
    m_player->start();
    receive(2000);
    ASSERT_EQ(pull(), noErr);
    // Arrival patterns per pull of 80 frames: steady, bursts of 4, long gaps then floods.
    const std::vector<std::vector<int>> patterns = {
        {80}, {0, 0, 0, 320}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1200}, {160, 0}, {40, 120}};
    for (const auto& pattern : patterns) {
        for (int round = 0; round < 300; ++round) {
            for (int n : pattern) {
                if (n)
                    receive(n);
                pull();
                EXPECT_GE(m_player->TargetLatency, 2.0 * 80);
                EXPECT_LE(m_player->TargetLatency, 2.0 * 8000);
                EXPECT_GE(m_player->FormatConverter.playbackCents(), -100.0f);
                EXPECT_LE(m_player->FormatConverter.playbackCents(), 100.0f);
            }
        }
    }
}

TEST_F(PlayoutFixture, AFadeFromFullVolumeEndsAfterFiveHundredPulls)
{
    m_player->start();
    receive(4000);
    ASSERT_EQ(pull(), noErr);
    m_player->fade = 1e-6f;
    int pulls = 0;
    while (!(m_player->status.load() & status_finished) && pulls < 2000) {
        receive(80);
        pull();
        ++pulls;
    }
    EXPECT_EQ(pulls, 500);
    EXPECT_FALSE(m_player->status.load() & status_playing);
    EXPECT_EQ(m_player->volume, 0.0f);
}

TEST_F(PlayoutFixture, ADurationStopsThePlayerAndNoneLetsItPlayOn)
{
    SetMetaData(m_player->UID, "Duration", "1.0");
    m_player->start();
    receive(2000);
    int pulls = 0;
    while (!(m_player->status.load() & status_finished) && pulls < 1000) {
        receive(80);
        pull();
        ++pulls;
    }
    EXPECT_TRUE(m_player->status.load() & status_finished);
    EXPECT_FALSE(m_player->status.load() & status_playing);
    EXPECT_NEAR(pulls, 8000 / 80 + 1, 2);

    SetMetaData(m_player->UID, "Duration", "");
    m_player->start();
    for (int i = 0; i < 300; ++i) {
        receive(80);
        ASSERT_EQ(pull(), noErr);
    }
    EXPECT_TRUE(m_player->status.load() & status_playing);
    EXPECT_GT(m_player->position.load(), 2.0f);
}

TEST_F(PlayoutFixture, SegueStartsTheNextPlayerOnlyOnceItsLockIsFree)
{
    int b = -1;
    ASSERT_TRUE(LoadPlayer(&b, "test://b", 0));
    pLocks[b].writeUnlock();
    m_player->start();
    receive(4000);
    ASSERT_EQ(pull(), noErr);
    ASSERT_TRUE(pLocks[b].writeLock(true, "test"));
    m_player->next = b;
    m_player->segout = 0.05f;
    for (int i = 0; i < 10; ++i) {
        receive(80);
        pull();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(pList[b]->status.load() & status_playing);
    EXPECT_EQ(m_player->next.load(), b);
    pLocks[b].writeUnlock();
    receive(80);
    pull();
    EXPECT_TRUE(pollFor([&] { return (pList[b]->status.load() & status_playing) != 0; }));
    EXPECT_TRUE(pollFor([&] { return m_player->next == -1; }));
}

// ---- Receive

TEST_F(PlayoutFixture, ReceivedFrameSizes)
{
    setLine(1, conv::kFormatUlaw, 8000);
    iaxline* u = loadLine(1);
    ASSERT_NE(u, nullptr);
    std::vector<uint8_t> big(4097, 0xFF);
    EXPECT_EQ(iaxline::FillSourceBuffer(u, big.data(), 4097), -1);
    EXPECT_LT(u->FirstSourceWriteTime.load(), 0);
    EXPECT_EQ(iaxline::FillSourceBuffer(u, big.data(), 0), 0);
    EXPECT_LT(u->FirstSourceWriteTime.load(), 0);
    EXPECT_EQ(iaxline::FillSourceBuffer(u, big.data(), 4096), 0);
    EXPECT_EQ(u->SourceWriteTime.load(), 4096);
    EXPECT_EQ(u->inbufferSizeFrames, 4096u);
    EXPECT_EQ(iaxline::FillSourceBuffer(nullptr, big.data(), 10), -1);
    EXPECT_EQ(iaxline::FillSourceBuffer(u, nullptr, 10), -1);
}

TEST(G711, CodesRoundTripWithinTheirStep)
{
    for (float v : {0.0f, 0.001f, -0.01f, 0.1f, -0.3f, 0.7f, -0.99f}) {
        EXPECT_NEAR(g711::ulawToFloat(g711::floatToUlaw(v)), v, std::fabs(v) * 0.07f + 0.0005f) << v;
        EXPECT_NEAR(g711::alawToFloat(g711::floatToAlaw(v)), v, std::fabs(v) * 0.07f + 0.0005f) << v;
    }
    EXPECT_GT(g711::ulawToFloat(g711::floatToUlaw(2.0f)), 0.9f);
    EXPECT_LT(g711::alawToFloat(g711::floatToAlaw(-2.0f)), -0.9f);
}

// Every 16-bit sample: its code decodes within half a step of the segment it lies in (a wrong segment or
// mantissa is a whole step or more off), and the decoded levels never fall as the sample rises.
TEST(G711, EverySampleTakesTheCodeOfItsOwnStep)
{
    struct Law {
        const char* name;
        uint8_t (*encode)(float);
        float (*decode)(uint8_t);
    };
    for (const Law& law : {Law{"mu-law", g711::floatToUlaw, g711::ulawToFloat},
                           Law{"A-law", g711::floatToAlaw, g711::alawToFloat}}) {
        float previous = -65536.0f;
        for (int pcm = -32768; pcm < 32768; ++pcm) {
            const float decoded = law.decode(law.encode(float(pcm) / 32768.0f)) * 32768.0f;
            const int magnitude = std::min(std::abs(pcm), 32635);
            // The larger of the two laws' steps at this magnitude: 16 sample units below 256, doubling
            // with each power of two above (a mu-law segment starts 132 lower, an A-law one is finer).
            int step = 16;
            for (int top = 256; magnitude >= top && step < 1024; top *= 2)
                step *= 2;
            ASSERT_LE(std::fabs(decoded - float(pcm)), float(step) / 2 + (std::abs(pcm) > 32635 ? 133 : 0))
                << law.name << " " << pcm;
            ASSERT_GE(decoded, previous) << law.name << " " << pcm;
            previous = decoded;
        }
    }
    // The codes the standard gives for silence and the two ends of the range.
    const std::tuple<float, uint8_t, uint8_t> anchors[] = {
        {0.0f, 0xFF, 0xD5}, {-1.0f / 32768, 0x7F, 0x55}, {1.0f, 0x80, 0xAA}, {-1.0f, 0x00, 0x2A}};
    for (const auto& [sample, mu, a] : anchors) {
        EXPECT_EQ(g711::floatToUlaw(sample), mu) << sample;
        EXPECT_EQ(g711::floatToAlaw(sample), a) << sample;
    }
}

// ---- The return feed

class FeedFixture : public IaxLineFixture {
protected:
    // Pulls one feed frame per cycle as the line manager's feed pump does; returns the mean level of the
    // frames that were ready over the last `measure` cycles.
    float feedLevel(iaxline* p, int cycles, int measure, float callerLevel,
                    std::vector<float>* trace = nullptr)
    {
        double sum = 0;
        int count = 0;
        for (int i = 0; i < cycles; ++i) {
            playCycles(p, 1, callerLevel);
            int length = 0;
            int samples = int(0.9 * kCycle);
            const uint8_t* data = iaxline::IAXFeedGetBuffer(p, &length, &samples);
            if (!data)
                continue;
            EXPECT_EQ(length, samples * 2);
            for (int s = 0; s < samples; ++s) {
                const float v = float(conv::readSlinear(data + 2 * s)) / 32768.0f;
                if (trace)
                    trace->push_back(v);
                if (i >= cycles - measure) {
                    sum += v;
                    ++count;
                }
            }
        }
        return count ? float(sum / count) : -1.0f;
    }
};

TEST_F(FeedFixture, MixMinusLeavesOutTheCallerAndKeepsTheRest)
{
    // Main holds the caller (0.25, panned by its balance) and another player (0.1 on both sides); the mono
    // feed is both sides of Main minus both sides of the caller, at the feed volume: 0.2 x 0.5. A caller on
    // Cue only is not in Main: nothing of it is taken off.
    struct Case {
        float balance;
        uint32_t bus;
    };
    for (const Case c :
         {Case{0.0f, bus_main}, Case{1.0f, bus_main}, Case{-0.5f, bus_main}, Case{0.0f, bus_cue}}) {
        SCOPED_TRACE(testing::Message() << c.balance << " " << c.bus);
        setLine(0, conv::kFormatSlinear, 8000);
        iaxline* p = loadLine(0);
        ASSERT_NE(p, nullptr);
        p->busChange(c.bus);
        p->balChange(c.balance);
        p->setFeed(2, 0.5f);
        p->start();
        const int other = startOther("test://other", 0.1f, bus_main);
        ASSERT_GE(other, 0);
        EXPECT_NEAR(feedLevel(p, 200, 50, 0.25f), 0.1f, 0.01f);
        for (int n : {p->pNum, other}) {
            pList[n]->status.fetch_or(status_delete);
            hostHousekeeping();
            ASSERT_EQ(pList[n], nullptr);
        }
        m_owed = 0;
    }
}

TEST_F(FeedFixture, FlaggedFeedFollowsCueWhileCueIsInUse)
{
    setLine(0, conv::kFormatSlinear, 8000);
    iaxline* p = loadLine(0);
    ASSERT_NE(p, nullptr);
    p->busChange(bus_main);
    p->setFeed(0x40000000 | 3, 1.0f);
    p->start();
    ASSERT_GE(startOther("test://cue", 0.1f, bus_cue), 0);
    busUse.store(bus_cue);
    EXPECT_NEAR(feedLevel(p, 150, 50, 0.25f), 0.2f, 0.01f); // Cue, both sides summed
    busUse.store(0);
    EXPECT_NEAR(feedLevel(p, 150, 50, 0.25f), 0.0f, 0.01f); // its own bus, Alternate, is silent
}

TEST_F(FeedFixture, G711FramesCarryTheLineShareOfTheRequestedSamples)
{
    setLine(0, conv::kFormatUlaw, 8000);
    iaxline* p = loadLine(0);
    ASSERT_NE(p, nullptr);
    p->start();
    m_host->runCycles(10);
    int length = 0;
    int samples = 460;
    ASSERT_NE(iaxline::IAXFeedGetBuffer(p, &length, &samples), nullptr);
    EXPECT_EQ(samples, 83);
    EXPECT_EQ(length, 83);
}

// The line manager's pump takes frames until none is ready: the feed keeps pace with the mixer and has
// no gaps where a pull ran ahead of the bus ring.
TEST_F(FeedFixture, AFeedPumpedUntilDryHasNoGaps)
{
    for (uint32_t codec : {conv::kFormatUlaw, conv::kFormatSlinear}) {
        SCOPED_TRACE(codec);
        setLine(0, codec, 8000);
        iaxline* p = loadLine(0);
        ASSERT_NE(p, nullptr);
        p->busChange(bus_monitor);
        p->setFeed(2, 1.0f);
        p->start();
        const int other = startOther("test://other", 0.1f, bus_main);
        ASSERT_GE(other, 0);
        std::vector<float> trace;
        const int cycles = 300;
        for (int i = 0; i < cycles; ++i) {
            m_host->runCycles(1);
            drainFeed(p, [&](const uint8_t* data, int, int samples) {
                for (int k = 0; k < samples; ++k)
                    trace.push_back(codec == conv::kFormatUlaw
                                        ? g711::ulawToFloat(data[k])
                                        : float(conv::readSlinear(data + 2 * k)) / 32768.0f);
            });
        }
        EXPECT_NEAR(double(trace.size()), cycles * kCycle * 8000.0 / kMixerRate, 400);
        // After the converter's start, every sample carries the feed's 0.2.
        int gaps = 0;
        for (size_t k = 400; k < trace.size(); ++k)
            gaps += std::fabs(trace[k] - 0.2f) > 0.02f;
        EXPECT_EQ(gaps, 0);
        for (int n : {p->pNum, other}) {
            pList[n]->status.fetch_or(status_delete);
        }
        hostHousekeeping();
    }
}

TEST_F(FeedFixture, ASideToneReplacesTheFeedThenTheFeedReturns)
{
    setLine(0, conv::kFormatSlinear, 8000);
    iaxline* p = loadLine(0);
    ASSERT_NE(p, nullptr);
    p->busChange(bus_monitor);
    p->setFeed(2, 1.0f);
    ASSERT_GE(startOther("test://other", 0.1f, bus_main), 0);
    p->start();
    ASSERT_NEAR(feedLevel(p, 100, 30, 0.25f), 0.2f, 0.01f);
    ASSERT_TRUE(p->GenerateSideTone(kMixerRate, 0.3, 1000, 0.5f));
    std::vector<float> trace;
    feedLevel(p, 150, 10, 0.25f, &trace);
    // The tone: samples swing around 0 at up to 0.5 (no feed under it); later the feed's 0.2 returns.
    float peak = 0;
    for (size_t i = 0; i < 800 && i < trace.size(); ++i)
        peak = std::max(peak, std::fabs(trace[i]));
    EXPECT_GT(peak, 0.4f);
    EXPECT_FALSE(p->playSideTone.load());
    ASSERT_GT(trace.size(), 100u);
    EXPECT_NEAR(trace.back(), 0.2f, 0.01f);
    // The gate was given back: the next tone is written at once.
    EXPECT_TRUE(p->GenerateSideTone(kMixerRate, 0.2, 440, 0.5f));
}

TEST_F(FeedFixture, ASecondSideToneIsSkippedWhenNoFeedPlaysTheFirst)
{
    setLine(0, conv::kFormatUlaw, 8000);
    iaxline* p = loadLine(0);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->GenerateSideTone(kMixerRate, 0.2, 880, 0.5f));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(p->GenerateSideTone(kMixerRate, 0.2, 1175, 0.5f));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

// ---- AAC calls: the main stream and the talkback path

using qxtest::toneShare;

double rms(const std::vector<float>& s)
{
    double e = 0;
    for (float x : s)
        e += double(x) * x;
    return s.empty() ? 0 : std::sqrt(e / double(s.size()));
}

// ---- The line converter: rate steps, the playback speed, block sizes

// Channel c carries a tone of 1000 + 500 c Hz, by input time, so any pull sizes read the same stream.
struct ToneInput {
    SampleCoding coding;
    double rate;
};

double toneFrequency(uint32_t channel)
{
    return 1000.0 + 500.0 * channel;
}

OSStatus toneSource(void* context, int64_t inputTime, uint32_t frames, AudioBufferList* out)
{
    const auto* in = static_cast<const ToneInput*>(context);
    for (uint32_t c = 0; c < out->mNumberBuffers; ++c) {
        for (uint32_t i = 0; i < frames; ++i) {
            const float v = float(
                0.5 * std::sin(2 * M_PI * toneFrequency(c) * double(inputTime + int64_t(i)) / in->rate));
            if (in->coding == SampleCoding::Ulaw)
                static_cast<uint8_t*>(out->mBuffers[c].mData)[i] = g711::floatToUlaw(v);
            else
                ablChannel(out, c)[i] = v;
        }
    }
    return noErr;
}

// Renders `total` frames in blocks of the sizes given (in turn); returns each output channel.
std::vector<std::vector<float>> renderBlocks(LineResampler& r, uint32_t channels, int total,
                                             const std::vector<uint32_t>& blocks)
{
    uint32_t size = 0;
    AudioBufferList* list = allocateAudioBufferList(1024, channels, 4, &size);
    std::vector<std::vector<float>> out(channels);
    int done = 0;
    for (size_t b = 0; done < total; ++b) {
        const uint32_t n = std::min<uint32_t>(blocks[b % blocks.size()], uint32_t(total - done));
        EXPECT_EQ(r.render(list, n), noErr);
        for (uint32_t c = 0; c < channels; ++c)
            out[c].insert(out[c].end(), ablChannel(list, c), ablChannel(list, c) + n);
        done += int(n);
    }
    freeLockedBlock(list, size);
    return out;
}

TEST(LineResamplerTest, EveryStepIsSeamlessInAnyBlockSizesAndPlaysAtTheSetSpeed)
{
    using Speed = LineResampler::Speed;
    struct Case {
        const char* what;
        SampleCoding coding;
        uint32_t channels;
        double in, out;
        Speed speed;
        float cents;
    };
    const Case cases[] = {
        {"caller to mixer", SampleCoding::Ulaw, 1, 8000, 44100, Speed::Variable, 0},
        {"caller to mixer, faster", SampleCoding::Ulaw, 1, 8000, 44100, Speed::Variable, 100},
        {"caller to mixer, slower", SampleCoding::Ulaw, 1, 8000, 44100, Speed::Variable, -60},
        {"talkback to mixer", SampleCoding::Float, 1, 11025, 48000, Speed::Variable, 30},
        {"48 kHz caller to a 44.1 kHz mixer", SampleCoding::Float, 2, 48000, 44100, Speed::Variable, 50},
        {"feed to caller", SampleCoding::Float, 1, 44100, 8000, Speed::Fixed, 0},
        {"feed to a 48 kHz caller", SampleCoding::Float, 2, 44100, 48000, Speed::Fixed, 0},
        {"feed at the line rate", SampleCoding::Float, 2, 48000, 48000, Speed::Fixed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToneInput input{c.coding, c.in};
        // A mono input goes to both output channels.
        const uint32_t outChannels = std::max<uint32_t>(2, c.channels);
        const int32_t map[2] = {0, int32_t(c.channels - 1)};
        const uint32_t chunk = uint32_t(std::ceil(512 * c.in / 44100));
        LineResampler whole, pieces;
        for (LineResampler* r : {&whole, &pieces}) {
            ASSERT_TRUE(r->open(c.coding, c.channels, c.in, SampleCoding::Float, outChannels, c.out, map,
                                chunk, 1024, &toneSource, &input, c.speed));
            EXPECT_EQ(r->setPlaybackCents(c.cents), c.speed == Speed::Variable);
        }
        const int total = int(c.out);
        const auto a = renderBlocks(whole, outChannels, total, {512});
        const auto b = renderBlocks(pieces, outChannels, total, {1, 37, 512, 129, 1024, 2, 300});
        for (uint32_t ch = 0; ch < outChannels; ++ch) {
            const uint32_t from = std::min(ch, c.channels - 1);
            // The same stream whatever the block sizes: no frame lost, doubled or shifted at a block's edge.
            for (int i = 0; i < total; ++i)
                ASSERT_NEAR(a[ch][size_t(i)], b[ch][size_t(i)], 1e-5f) << "channel " << ch << " frame " << i;
            // The channel's tone at the speed set, clean.
            const std::vector<float> tail(a[ch].begin() + total / 10, a[ch].end());
            const double heard = toneFrequency(from) * std::pow(2.0, c.cents / 1200.0);
            EXPECT_GT(toneShare(tail, heard, c.out), 0.95) << "channel " << ch;
            EXPECT_LT(toneShare(tail, heard * std::pow(2.0, 3.0 / 12), c.out), 0.01) << "channel " << ch;
            // Linear interpolation takes a little off the tone (twice when the speed is not 1).
            EXPECT_GT(rms(tail), 0.85 * 0.5 / std::sqrt(2.0)) << "channel " << ch;
            EXPECT_LT(rms(tail), 1.02 * 0.5 / std::sqrt(2.0)) << "channel " << ch;
        }
        if (c.speed == Speed::Fixed) {
            // Output frame k lies k x in / out input frames on: the straight line between its two
            // neighbours, the frame before the first being silence.
            auto x = [&](int64_t j, uint32_t ch) {
                return j < 0 ? 0.0f : float(0.5 * std::sin(2 * M_PI * toneFrequency(ch) * double(j) / c.in));
            };
            for (uint32_t ch = 0; ch < outChannels; ++ch) {
                const uint32_t from = std::min(ch, c.channels - 1);
                for (int k = 0; k < total; ++k) {
                    const uint64_t position = uint64_t(k) * uint64_t(c.in);
                    const int64_t at = int64_t(position / uint64_t(c.out));
                    const float f = float(position % uint64_t(c.out)) / float(c.out);
                    const float expected = x(at - 1, from) + f * (x(at, from) - x(at - 1, from));
                    ASSERT_NEAR(b[ch][size_t(k)], expected, 2e-5f) << "channel " << ch << " frame " << k;
                }
            }
        }
        // The input used at that speed.
        const double used = total * c.in / c.out * std::pow(2.0, c.cents / 1200.0);
        EXPECT_NEAR(double(whole.inputTime()), used, 2.0 * chunk + 8);
    }
}

// A caller's AAC stream: a sine per channel (amplitude 0 for silence), cut into packets in real-time pace
// with the mixer's cycles.
class AacCaller {
public:
    AacCaller(int rate, int channels, int bitRate) : m_rate(rate), m_channels(channels)
    {
        EXPECT_TRUE(m_encoder.open(rate, channels, bitRate));
    }
    // The packets of one mixer cycle.
    std::vector<std::vector<uint8_t>> cycle(double frequency, float amplitude)
    {
        m_owed += kCycle * double(m_rate) / kMixerRate;
        std::vector<std::vector<uint8_t>> packets;
        auto sink = [&](const uint8_t* data, int size) { packets.emplace_back(data, data + size); };
        const int frames = int(m_owed);
        m_owed -= frames;
        std::vector<std::vector<float>> planes(size_t(m_channels), std::vector<float>(size_t(frames), 0.0f));
        for (int i = 0; i < frames; ++i, ++m_sample)
            for (int c = 0; c < m_channels; ++c)
                planes[size_t(c)][size_t(i)] =
                    float(amplitude / (c + 1) * std::sin(2 * M_PI * frequency * double(m_sample) / m_rate));
        const float* p[2] = {planes[0].data(), planes[size_t(m_channels - 1)].data()};
        if (frames > 0) {
            EXPECT_GE(m_encoder.write(p, frames, sink), 0);
        }
        return packets;
    }

private:
    AacEncoder m_encoder;
    int m_rate;
    int m_channels;
    double m_owed = 0;
    int64_t m_sample = 0;
};

// Decodes the packets a send procedure hands out.
class AacListener {
public:
    AacListener(int rate, int channels) { EXPECT_TRUE(m_decoder.open(rate, channels)); }
    void take(const uint8_t* data, int length)
    {
        auto sink = [&](const float* const* planes, int, int frames) {
            samples.insert(samples.end(), planes[0], planes[0] + frames);
        };
        EXPECT_GT(m_decoder.decode(data, size_t(length), sink), 0);
    }
    std::vector<float> samples;

private:
    AacDecoder m_decoder;
};

std::vector<float> busTail(int bus, int channel, int frames)
{
    std::vector<float> out;
    for (int i = 0; i < frames; ++i)
        out.push_back(TestHost::busSample(bus, channel, i));
    return out;
}

TEST_F(IaxLineFixture, AnAacCallPlaysTheCallerAndSendsACodedMixMinusFeed)
{
    const auto dir = std::filesystem::temp_directory_path() / ("iaxline-aac-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    SetMetaData(0, "file_fx_dir", dir.string());
    setLine(0, conv::kFormatAac, 44100, 2);
    iaxline* p = loadLine(0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(iaxline::FillSourceBuffer(p, nullptr, 0) == -1); // an empty packet holds no frames
    p->busChange(bus_main);
    p->setFeed(2, 1.0f);
    p->start();
    // Another source on Main: a 440 Hz caller on a second line.
    setLine(1, conv::kFormatSlinear, 8000);
    iaxline* other = loadLine(1);
    ASSERT_NE(other, nullptr);
    other->busChange(bus_main);
    other->start();

    AacCaller caller(44100, 2, conv::aacBitRate(44100, 2));
    AacListener listener(44100, 2);
    int64_t otherSample = 0;
    int sent = 0;
    for (int i = 0; i < 400; ++i) {
        for (auto& packet : caller.cycle(1000, 0.5f))
            EXPECT_EQ(iaxline::FillSourceBuffer(p, packet.data(), int(packet.size())), 0);
        for (m_owed += kCycle * 8000.0 / kMixerRate; m_owed >= 160; m_owed -= 160) {
            std::vector<uint8_t> f(320);
            for (int k = 0; k < 160; ++k, ++otherSample)
                conv::writeSlinear(
                    f.data() + 2 * k,
                    int16_t(std::lrint(8000 * std::sin(2 * M_PI * 440 * otherSample / 8000.0))));
            iaxline::FillSourceBuffer(other, f.data(), int(f.size()));
        }
        m_host->runCycles(1);
        drainFeed(p, [&](const uint8_t* data, int length, int samples) {
            EXPECT_EQ(samples, 1024);
            if (i > 200)
                listener.take(data, length);
            ++sent;
        });
    }
    // The caller is on Main at its level, left and right as sent (the right at half).
    const auto left = busTail(2, 0, int(kCycle));
    const auto right = busTail(2, 1, int(kCycle));
    EXPECT_GT(toneShare(left, 1000, kMixerRate), 0.5);
    EXPECT_NEAR(rms(left) / rms(right), 2.0, 0.5);
    // The feed: a packet of 1024 samples for each 1024 of the mixer; it holds the other caller and not
    // this one.
    EXPECT_NEAR(sent, 400 * kCycle / 1024, 3);
    ASSERT_GT(listener.samples.size(), 8192u);
    const std::vector<float> feed(listener.samples.end() - 8192, listener.samples.end());
    EXPECT_GT(toneShare(feed, 440, 44100), 0.5);
    EXPECT_LT(toneShare(feed, 1000, 44100), 0.05);
    // The chain file of AAC calls.
    const std::string expected = "chain file " + (dir / "qxs_iax_aac.fx").string() + " could not be opened";
    EXPECT_TRUE(pollFor([&] { return qxtest::serverLogHas(expected); }));
    std::filesystem::remove_all(dir);
}

TEST_F(IaxLineFixture, TalkbackGoesToCueWhileItCarriesSoundAndCueGoesBackOnTheAuxStream)
{
    setLine(0, conv::kFormatAac, 32000, 1);
    iaxline* p = loadLine(0);
    ASSERT_NE(p, nullptr);
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        EXPECT_NE(iaxlines[0].aux_audioRXproc, nullptr);
        EXPECT_NE(iaxlines[0].aux_audioTXproc, nullptr);
    }
    p->busChange(bus_main);
    p->setFeed(0, 1.0f);
    p->auxEnabled = 1; // the line manager sets it on the first aux frame
    // A source on Cue, heard by the caller on the aux stream.
    ASSERT_GE(startOther("test://cue", 0.1f, bus_cue), 0);

    AacCaller talkback(conv::kAuxRate, 1, conv::kAuxBitRate);
    AacListener listener(conv::kAuxRate, 1);
    auto run = [&](int cycles, float amplitude) {
        for (int i = 0; i < cycles; ++i) {
            for (auto& packet : talkback.cycle(700, amplitude))
                EXPECT_EQ(iaxline::aux_FillSourceBuffer(p, packet.data(), int(packet.size())), 0);
            m_host->runCycles(1);
            int length = 0;
            int samples = int(0.9 * kCycle);
            if (const uint8_t* data = iaxline::aux_IAXFeedGetBuffer(p, &length, &samples)) {
                EXPECT_EQ(samples, 1024);
                listener.take(data, length);
            }
        }
    };
    // -20 dBFS of talkback: Cue carries it and the player says so.
    run(200, 0.1f);
    EXPECT_TRUE(p->status.load() & status_talkback);
    const auto cueLeft = busTail(1, 0, int(kCycle));
    EXPECT_GT(toneShare(cueLeft, 700, kMixerRate), 0.3);
    // The aux feed is the Cue bus summed to mono at the feed volume: the Cue source's 0.1 on both sides
    // and the talkback itself.
    ASSERT_GT(listener.samples.size(), 4096u);
    // Silence clears it.
    run(300, 0.0f);
    EXPECT_FALSE(p->status.load() & status_talkback);
    const auto quiet = busTail(1, 0, int(kCycle));
    EXPECT_NEAR(rms(quiet), 0.1, 0.01); // the Cue source alone
    // The caller hears the Cue source: 0.2 (both sides summed), coded.
    const std::vector<float> tail(listener.samples.end() - 2048, listener.samples.end());
    double mean = 0;
    for (float x : tail)
        mean += x;
    EXPECT_NEAR(mean / double(tail.size()), 0.2, 0.05);
    // Without aux frames the second pass is not asked for.
    p->auxEnabled = 0;
    m_host->runCycles(2);
    EXPECT_FALSE(p->status.load() & status_talkback);
}

} // namespace

namespace {

// Random payloads of 0 to 5000 bytes into the receive procedures of every line format (and the talkback of
// an AAC line), then playout and feed: nothing may crash, read or write out of bounds (the sanitizers
// watch), and the player goes on.
TEST_F(IaxLineFixture, RandomPayloadsIntoTheReceiveProcedure)
{
    std::srand(12345);
    const uint32_t codecs[] = {conv::kFormatUlaw, conv::kFormatAlaw, conv::kFormatSlinear, conv::kFormatAac};
    const uint16_t rates[] = {8000, 8000, 16000, 44100};
    for (int c = 0; c < 4; ++c) {
        setLine(c, codecs[c], rates[c], uint8_t(c == 3 ? 2 : 1));
        iaxline* p = loadLine(c);
        ASSERT_NE(p, nullptr);
        p->start();
    }
    std::vector<uint8_t> payload(5000);
    for (int round = 0; round < 300; ++round) {
        for (int c = 0; c < 4; ++c) {
            const int length = std::rand() % 5001;
            for (int i = 0; i < length; ++i)
                payload[size_t(i)] = uint8_t(std::rand());
            iaxline* p = static_cast<iaxline*>(pList[c]);
            const int r = iaxline::FillSourceBuffer(p, payload.data(), length);
            EXPECT_TRUE(r == 0 || r == -1);
            if (codecs[c] == conv::kFormatAac) {
                const int a = iaxline::aux_FillSourceBuffer(p, payload.data(), length);
                EXPECT_TRUE(a == 0 || a == -1);
                p->auxEnabled = 1;
            }
            int bytes = 0;
            int samples = std::rand() % 2048;
            iaxline::IAXFeedGetBuffer(p, &bytes, &samples);
            EXPECT_LE(bytes, 4 * 1024);
        }
        m_host->runCycles(1);
    }
    for (int c = 0; c < 4; ++c)
        EXPECT_TRUE(pList[c]->status.load() & status_playing);
}

} // namespace
