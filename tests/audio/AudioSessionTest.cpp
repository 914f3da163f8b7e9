// The device session's playout without devices: the playout callback stepped by a simulated writer, and the
// variable-speed stage behind it.

#include "audio/AudioSession.h"

#include "audio/LockedMemory.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/support/AudioSessions.h"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace {

using audiotest::Abl;

using Session = qxtest::AudioSessionPtr;

Session makeSession(double rate = 48000, uint32_t frames = 512, uint32_t channels = 2)
{
    return Session(createDevicelessAudioSession(rate, rate, channels, channels, frames));
}

// Stores `frames` frames at `time`, each sample its own time stamp (so a fetch shows where it read).
void storeRamp(AudioSessionRecord* s, int64_t time, uint32_t frames)
{
    Abl abl(int(s->outputFormat.mChannelsPerFrame), frames);
    for (uint32_t c = 0; c < s->outputFormat.mChannelsPerFrame; ++c)
        for (uint32_t i = 0; i < frames; ++i)
            abl.ch(int(c))[i] = float(time + i);
    ASSERT_EQ(s->outputRing->Store(abl.list(), frames, time), kAudioRingBufferError_OK);
}

struct Step {
    bool silent = false;
    float first = 0; // first sample of channel 0
};

Step play(AudioSessionRecord* s, uint32_t frames)
{
    Abl out(int(s->outputFormat.mChannelsPerFrame), frames);
    out.fill(-1.0f);
    AudioUnitRenderActionFlags flags = 0;
    EXPECT_EQ(audioPlayoutCallback(s, &flags, frames, out.list()), noErr);
    Step st;
    st.silent = (flags & kAudioUnitRenderAction_OutputIsSilence) != 0;
    st.first = out.ch(0)[0];
    if (st.silent) {
        for (uint32_t c = 0; c < s->outputFormat.mChannelsPerFrame; ++c)
            for (float v : out.ch(int(c)))
                EXPECT_EQ(v, 0.0f) << "silence leaves samples in the buffer";
    }
    return st;
}

TEST(PlayoutCallback, EmptyOrResetRingPlaysSilence)
{
    Session s = makeSession();
    ASSERT_TRUE(s);
    EXPECT_TRUE(play(s.get(), 512).silent);

    storeRamp(s.get(), 1000, 4096);
    EXPECT_TRUE(play(s.get(), 512).silent); // start at the end, 5096
    storeRamp(s.get(), 5096, 1024);
    EXPECT_FALSE(play(s.get(), 512).silent);
    resetAudioSessionOutput(s.get());
    EXPECT_TRUE(play(s.get(), 512).silent);
    EXPECT_EQ(s->readTime, 0);
}

TEST(PlayoutCallback, FirstCallStartsFromTheNewestAudioAndSeedsTheFollowers)
{
    Session s = makeSession();
    s->targetFill = 4000;
    storeRamp(s.get(), 100, 3000);
    const Step st = play(s.get(), 256);
    EXPECT_TRUE(st.silent);
    EXPECT_EQ(s->readTime, 3100);
    EXPECT_DOUBLE_EQ(s->minimumFill, 3000);
    EXPECT_DOUBLE_EQ(s->maximumFill, 5000);
    EXPECT_EQ(s->callbackFrames, 256u);
    EXPECT_DOUBLE_EQ(s->driftIntegral, 0);
}

TEST(PlayoutCallback, TooMuchWaitingJumpsSoThatTheTargetRemains)
{
    Session s = makeSession();
    s->targetFill = 9600;
    storeRamp(s.get(), 10, 100); // starts the playout at 110
    play(s.get(), 512);
    ASSERT_EQ(s->readTime, 110);
    storeRamp(s.get(), 110, 20000);
    const Step st = play(s.get(), 512);
    EXPECT_FALSE(st.silent);
    EXPECT_EQ(st.first, float(110 + 10400));
    EXPECT_EQ(s->readTime, 110 + 10400 + 512);
}

TEST(PlayoutCallback, ReadTimePastTheEndRestartsFromTheEnd)
{
    Session s = makeSession();
    s->targetFill = 1024;
    storeRamp(s.get(), 1, 2047); // end 2048
    play(s.get(), 512);
    s->readTime = 5000; // beyond the end: fill < 0
    EXPECT_TRUE(play(s.get(), 512).silent);
    EXPECT_EQ(s->readTime, 0);
    EXPECT_TRUE(play(s.get(), 512).silent);
    EXPECT_EQ(s->readTime, 2048);
}

TEST(PlayoutCallback, FetchThatFailsKeepsTheReadTime)
{
    Session s = makeSession();
    s->targetFill = 1000;
    storeRamp(s.get(), 50000, 1000); // end 51000
    play(s.get(), 512);
    s->readTime = 51000 - 200; // the writer has delivered only 200 of the 512 frames
    EXPECT_TRUE(play(s.get(), 512).silent);
    EXPECT_EQ(s->readTime, 51000 - 200);
    storeRamp(s.get(), 51000, 1000);
    const Step st = play(s.get(), 512);
    EXPECT_FALSE(st.silent);
    EXPECT_EQ(st.first, float(51000 - 200)) << "the same frames are asked for again";
}

TEST(PlayoutCallback, SpeedIsLimitedTo50CentsWhileTheIntegralGrows)
{
    struct Case {
        double fillOverTarget; // error in callback lengths
        float cents;
    };
    for (const Case c : {Case{+1.8, 50.0f}, Case{-1.8, -50.0f}}) {
        Session s = makeSession(48000, 100);
        s->targetFill = 100000; // error of ±180000 frames stays inside ±target
        storeRamp(s.get(), 1, 10);
        play(s.get(), 100); // callbackFrames 100, readTime 11
        const int64_t fillFrames = int64_t(100000 * (1 + c.fillOverTarget / 2));
        s->readTime = 11;
        storeRamp(s.get(), 11, uint32_t(fillFrames));
        // error = fill - target: huge in callback lengths, far beyond 50 cents
        play(s.get(), 100);
        EXPECT_FLOAT_EQ(s->playbackCents.load(), c.cents);
        const double first = s->driftIntegral;
        play(s.get(), 100);
        EXPECT_FLOAT_EQ(s->playbackCents.load(), c.cents);
        EXPECT_GT(std::abs(s->driftIntegral), std::abs(first)) << "the integral keeps growing";
    }
}

TEST(PlayoutCallback, AdaptiveTargetStaysBetweenTwoCallbacksAndTwoSeconds)
{
    // A steady writer: the spread is 0, so the target sinks to its floor.
    Session s = makeSession(8000, 64, 1);
    s->targetFill = 1000;
    s->driftControlOn = 1;
    int64_t written = 1;
    storeRamp(s.get(), written, 2000);
    written += 2000;
    for (int i = 0; i < 200000; ++i) {
        play(s.get(), 64);
        storeRamp(s.get(), written, 64);
        written += 64;
        ASSERT_GE(s->targetFill, 2.0 * 64);
        ASSERT_LE(s->targetFill, 2.0 * 8000);
    }
    EXPECT_NEAR(s->targetFill, 128, 1);

    // A writer with huge bursts: the target rises to its ceiling.
    Session b = makeSession(8000, 64, 1);
    b->driftControlOn = 1;
    b->targetFill = 1000;
    written = 1;
    storeRamp(b.get(), written, 30000);
    written += 30000;
    for (int i = 0; i < 20000; ++i) {
        play(b.get(), 64);
        if (i % 500 == 0) {
            storeRamp(b.get(), written, 32000);
            written += 32000;
        }
        ASSERT_LE(b->targetFill, 2.0 * 8000);
    }
    EXPECT_NEAR(b->targetFill, 16000, 1);
}

// Two clocks ±0.2 % apart for 10 simulated minutes: the writer stores 1024-frame packets at its rate, the
// output device takes `frames` frames per period at its own, and the variable speed stage consumes
// frames × 2^(cents/1200) of the ring's audio per period (the playout callback runs whenever that much has
// been used). After settling there is no underrun and the speed sits where the clocks say.
TEST(PlayoutCallback, FollowsAWriterWhoseClockRunsFastOrSlow)
{
    for (double offset : {+0.002, -0.002}) {
        SCOPED_TRACE(offset);
        const double rate = 48000;
        const uint32_t frames = 512;
        Session s = makeSession(rate, frames, 1);
        s->targetFill = rate * 0.2;
        s->driftControlOn = 1;
        const double writerRate = rate * (1 + offset);
        const double seconds = 600;
        double writerClock = 0; // seconds of audio the writer has delivered
        int64_t writeTime = 1;
        double consumed = 0; // input frames the stage owes the playout callback
        double centsSum = 0;
        int centsCount = 0;
        uint64_t lateSilences = 0;
        const double periods = seconds * rate / frames;
        Abl out(1, frames);
        for (int64_t p = 0; p < int64_t(periods); ++p) {
            const double now = p * frames / rate;
            while (writerClock <= now) {
                storeRamp(s.get(), writeTime, 1024);
                writeTime += 1024;
                writerClock += 1024 / writerRate;
            }
            consumed += frames / varispeedRatio(s->playbackCents.load());
            while (consumed >= frames) {
                consumed -= frames;
                AudioUnitRenderActionFlags flags = 0;
                audioPlayoutCallback(s.get(), &flags, frames, out.list());
                if (now > seconds / 2) {
                    if (flags & kAudioUnitRenderAction_OutputIsSilence)
                        ++lateSilences;
                    centsSum += s->playbackCents.load();
                    ++centsCount;
                }
            }
        }
        EXPECT_EQ(lateSilences, 0u);
        const double expected = 1200 * std::log2(1 + offset);
        EXPECT_NEAR(centsSum / centsCount, expected, 1.0);
    }
}

TEST(Varispeed, RatioOfCents)
{
    EXPECT_DOUBLE_EQ(varispeedRatio(0), 1.0);
    EXPECT_DOUBLE_EQ(varispeedRatio(1200), 0.5);
    EXPECT_DOUBLE_EQ(varispeedRatio(-1200), 2.0);
}

// The whole output path: the stage pulls the playout callback and writes the mapped device channels.
TEST(Varispeed, OutputPathPlaysTheRingOnTheMappedChannels)
{
    Session s = makeSession(48000, 256, 1);
    s->outputDeviceChannel[0] = 2;
    s->outputStreamChannels = 4;
    s->targetFill = 1024;
    // A 1 kHz tone, stored ahead of the reader.
    const uint32_t total = 48000;
    Abl tone(1, total);
    for (uint32_t i = 0; i < total; ++i)
        tone.ch(0)[i] = 0.5f * float(std::sin(2 * M_PI * 1000 * i / 48000.0));
    ASSERT_EQ(s->outputRing->Store(tone.list(), 1024, 1), kAudioRingBufferError_OK);
    std::vector<float> device(4 * 256);
    int64_t stored = 1 + 1024;
    double peak[4] = {};
    for (int period = 0; period < 150; ++period) {
        renderAudioSessionOutput(s.get(), device.data(), 256);
        if (period > 20)
            for (int c = 0; c < 4; ++c)
                for (int i = 0; i < 256; ++i)
                    peak[c] = std::max(peak[c], double(std::abs(device[c * 256 + i])));
        Abl chunk(1, 256);
        for (uint32_t i = 0; i < 256; ++i)
            chunk.ch(0)[i] = tone.ch(0)[(stored + i) % total];
        s->outputRing->Store(chunk.list(), 256, stored);
        stored += 256;
    }
    EXPECT_NEAR(peak[2], 0.5, 0.05);
    EXPECT_EQ(peak[0], 0.0);
    EXPECT_EQ(peak[1], 0.0);
    EXPECT_EQ(peak[3], 0.0);
}

TEST(LockedBlock, SizeAlreadyAMultipleOfThePageTakesOneMore)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(lockedBlockSize(page), 2 * page);
}

} // namespace
