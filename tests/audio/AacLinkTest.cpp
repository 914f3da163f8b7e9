// AAC coding of the link, ring to ring, with plain libavcodec at the far end: bit rates and packet sizes,
// levels through rate conversion and down-mixing, the backlog at build, uneven input, the aux stream's
// talkback and cue mute, and whole packets for white noise.

#include "audio/AacLinkStream.h"
#include "iax2/CallConventions.h"
#include "tests/audio/AudioTestSupport.h"

#include <gtest/gtest.h>
#include <random>

using namespace audiotest;

namespace {

struct RingDeleter {
    void operator()(AudioRingBuffer* r) const { ringBufferRelease(r); }
};
using Ring = std::unique_ptr<AudioRingBuffer, RingDeleter>;

Ring makeRing(double rate, double seconds, uint32_t channels)
{
    Ring ring(ringBufferInit(uint32_t(rate * seconds), channels, sizeof(float)));
    EXPECT_TRUE(ring);
    return ring;
}

// Captured audio: writes channel buffers into a ring at their times, in device-sized blocks.
void capture(AudioRingBuffer* ring, const std::vector<std::vector<float>>& planes, size_t from, size_t frames)
{
    for (size_t at = from; at < from + frames; at += 512) {
        const size_t n = std::min<size_t>(512, from + frames - at);
        Abl abl(int(planes.size()), uint32_t(n));
        for (size_t c = 0; c < planes.size(); ++c)
            std::copy_n(planes[c].begin() + ptrdiff_t(at), n, abl.ch(int(c)).begin());
        ASSERT_EQ(Store(ring, abl.list(), uint32_t(n), int64_t(at)), 0);
    }
}

struct Packets {
    std::vector<std::vector<uint8_t>> list;
    void operator()(const uint8_t* data, int size) { list.emplace_back(data, data + size); }
    size_t totalBytes() const
    {
        size_t n = 0;
        for (auto& p : list)
            n += p.size();
        return n;
    }
};

// Decodes every packet at the far end; each must give exactly one 1024-frame block.
void decodeAll(FarDecoder& far, const Packets& packets)
{
    for (size_t i = 0; i < packets.list.size(); ++i) {
        const int frames = far.decode(packets.list[i].data(), packets.list[i].size());
        // The decoder holds the first packet back for its priming; after that one block a packet.
        ASSERT_TRUE(frames == 1024 || (i == 0 && frames == 0)) << "packet " << i << ": " << frames;
    }
}

std::vector<float> readRing(AudioRingBuffer* ring, int channel, int64_t from, int64_t to)
{
    Abl abl(ring->mNumberChannels, uint32_t(to - from));
    EXPECT_EQ(Fetch(ring, abl.list(), uint32_t(to - from), from, 0, nullptr), 0);
    return abl.ch(channel);
}

TEST(AacLink, BitRatesPacketsAndPayloadSize)
{
    struct Case {
        int rate, channels, bitRate;
    };
    for (const Case& c : {Case{11025, 1, 16384}, Case{22050, 2, 32768}, Case{32000, 1, 57344},
                          Case{32000, 2, 98304}, Case{44100, 2, 131072}, Case{48000, 2, 196608}}) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels);
        AacLinkStream stream;
        ASSERT_TRUE(stream.build(c.rate, c.channels, c.rate, c.rate));
        EXPECT_EQ(stream.bitRate(), c.bitRate);

        // 4 s of a tone mix with some noise, so the encoder has something to spend its bits on.
        const size_t frames = size_t(c.rate) * 4;
        std::mt19937 random(7);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        std::vector<std::vector<float>> in(2, std::vector<float>(frames));
        for (size_t i = 0; i < frames; ++i) {
            in[0][i] = 0.3f * std::sin(2 * 3.14159265f * 440.0f * float(i) / float(c.rate)) + noise(random);
            in[1][i] = 0.3f * std::sin(2 * 3.14159265f * 660.0f * float(i) / float(c.rate)) + noise(random);
        }
        Ring ring = makeRing(c.rate, 5, 2);
        capture(ring.get(), in, 0, frames);
        Packets packets;
        ASSERT_GE(stream.feed(ring.get(), packets), 0);
        ASSERT_GE(packets.list.size(), frames / 1024 - 2);
        EXPECT_LE(packets.list.size(), frames / 1024);
        FarDecoder far(c.rate, c.channels);
        decodeAll(far, packets);

        const double expected = c.bitRate / 8.0 * 1024.0 / c.rate;
        const double mean = double(packets.totalBytes()) / double(packets.list.size());
        EXPECT_NEAR(mean, expected, expected * 0.25);
    }
}

TEST(AacLink, RatesWithoutAacBuildNothing)
{
    for (int rate : {8000, 16000, 24000}) {
        AacLinkStream stream;
        EXPECT_FALSE(stream.build(rate, 1, 48000, 48000)) << rate;
        EXPECT_FALSE(stream.isBuilt());
        EXPECT_FALSE(stream.Decoder.isOpen());
        EXPECT_EQ(stream.srcUnit, nullptr);
        Ring ring = makeRing(48000, 1, 2);
        Packets packets;
        EXPECT_EQ(stream.feed(ring.get(), packets), -1);
        const uint8_t junk[8] = {};
        EXPECT_FALSE(stream.fill(junk, sizeof junk, ring.get()));
    }
    AacLinkStream aux(AacLinkStream::Kind::Aux);
    EXPECT_FALSE(aux.build(11025, 2, 48000, 48000)); // the aux stream is mono
}

TEST(AacLink, AudioSpecificConfigFromRateAndChannels)
{
    uint8_t asc[2];
    ASSERT_TRUE(aacSpecificConfig(48000, 2, asc));
    EXPECT_EQ(asc[0], 0x11);
    EXPECT_EQ(asc[1], 0x90);
    ASSERT_TRUE(aacSpecificConfig(11025, 1, asc));
    EXPECT_EQ(asc[0], 0x15);
    EXPECT_EQ(asc[1], 0x08);
    for (int rate : {11025, 22050, 32000, 44100, 48000})
        for (int ch : {1, 2}) {
            ASSERT_TRUE(aacSpecificConfig(rate, ch, asc));
            EXPECT_EQ(std::vector<uint8_t>(asc, asc + 2), farEndConfig(rate, ch)) << rate << "/" << ch;
        }
    EXPECT_FALSE(aacSpecificConfig(12345, 2, asc));
}

// A mono call sends the average of the two captured channels, converted to the call rate.
TEST(AacLink, MonoCallSendsTheAverageAtTheCallRate)
{
    AacLinkStream stream;
    ASSERT_TRUE(stream.build(32000, 1, 48000, 48000));
    const size_t frames = 48000 * 2;
    std::vector<std::vector<float>> in{tone(1000, 0.5, 48000, frames), std::vector<float>(frames, 0.0f)};
    Ring ring = makeRing(48000, 3, 2);
    capture(ring.get(), in, 0, frames);
    Packets packets;
    ASSERT_GT(stream.feed(ring.get(), packets), 0);
    FarDecoder far(32000, 1);
    decodeAll(far, packets);
    const auto& out = far.out[0];
    ASSERT_GT(out.size(), 32000u);
    // One second from 0.25 s on: past the coders' start-up.
    const double level = toneAmplitude(out.data() + 8000, 32000, 1000, 32000);
    EXPECT_NEAR(dB(level / 0.25), 0.0, 1.0) << level;
    EXPECT_LT(toneAmplitude(out.data() + 8000, 32000, 1500, 32000), 0.01); // not a rate mistake
}

// A mono call's audio plays on both output channels, converted to the output rate.
TEST(AacLink, MonoCallPlaysOnBothChannelsAtTheOutputRate)
{
    AacLinkStream stream;
    ASSERT_TRUE(stream.build(22050, 1, 44100, 44100));
    FarEncoder far(22050, 1, 32768);
    const auto packets = far.encode({tone(1000, 0.5, 22050, 22050 * 2)});
    ASSERT_GT(packets.size(), 30u);
    Ring out = makeRing(44100, 10, 2);
    for (const auto& p : packets)
        ASSERT_TRUE(stream.fill(p.data(), p.size(), out.get()));
    const int64_t end = ringEnd(out.get());
    EXPECT_NEAR(double(end), double(packets.size() - 1) * 2048, 2048 + 64);
    EXPECT_EQ(stream.sourceTime, end);
    for (int c = 0; c < 2; ++c) {
        const auto audio = readRing(out.get(), c, 11025, 11025 + 44100);
        EXPECT_NEAR(dB(toneAmplitude(audio.data(), audio.size(), 1000, 44100) / 0.5), 0.0, 1.0) << c;
    }
}

// Right after build, everything the input ring holds (up to 2 s) is sent at once.
TEST(AacLink, BacklogAtBuildIsSentAtOnce)
{
    for (double inputRate : {48000.0, 44100.0}) {
        SCOPED_TRACE(inputRate);
        const size_t frames = size_t(inputRate * 3);
        std::vector<std::vector<float>> in{tone(500, 0.3, inputRate, frames),
                                           tone(700, 0.3, inputRate, frames)};
        Ring ring = makeRing(inputRate, 2, 2); // holds the last 2 s of the 3 captured
        capture(ring.get(), in, 0, frames);
        EXPECT_EQ(ringStart(ring.get()), int64_t(frames - size_t(inputRate * 2)));

        AacLinkStream stream;
        ASSERT_TRUE(stream.build(48000, 2, inputRate, 48000));
        Packets packets;
        const int sent = stream.feed(ring.get(), packets);
        EXPECT_EQ(sent, int(packets.list.size()));
        // 2 s at 48000 Hz is 93.75 packets; the encoder's delay and the converter's look-ahead keep a
        // little back.
        EXPECT_GE(sent, 90);
        EXPECT_LE(sent, 94);
        EXPECT_GE(stream.feedTime, ringEnd(ring.get()) - 1200);

        Packets again;
        EXPECT_EQ(stream.feed(ring.get(), again), 0); // nothing new: nothing sent
        EXPECT_EQ(stream.starvedReads(), 0u);
    }
}

// Input that arrives in uneven pieces, fed after each piece: the far end hears the tone without a gap.
TEST(AacLink, UnevenInputHasNoGap)
{
    struct Case {
        double inputRate;
        int callRate, channels;
    };
    for (const Case& c : {Case{48000, 48000, 2}, Case{44100, 48000, 2}, Case{48000, 32000, 1}}) {
        SCOPED_TRACE(testing::Message() << c.inputRate << " -> " << c.callRate);
        AacLinkStream stream;
        ASSERT_TRUE(stream.build(c.callRate, c.channels, c.inputRate, 48000));
        const size_t frames = size_t(c.inputRate * 3);
        std::vector<std::vector<float>> in{tone(1000, 0.5, c.inputRate, frames),
                                           tone(1000, 0.5, c.inputRate, frames)};
        Ring ring = makeRing(c.inputRate, 2, 2);
        Packets packets;
        std::mt19937 random(11);
        int calls = 0;
        for (size_t at = 0; at < frames;) {
            const size_t n = std::min<size_t>(frames - at, 1 + random() % 900);
            capture(ring.get(), in, at, n);
            at += n;
            ASSERT_GE(stream.feed(ring.get(), packets), 0);
            ++calls;
        }
        EXPECT_GT(calls, 200);
        EXPECT_EQ(stream.starvedReads(), 0u);
        FarDecoder far(c.callRate, c.channels);
        decodeAll(far, packets);
        const auto& out = far.out[0];
        const size_t window = size_t(c.callRate) / 100;
        ASSERT_GT(out.size(), size_t(c.callRate) * 2);
        // Every 10 ms window (ten periods) from 50 ms on holds the tone at its level and in the phase of
        // the first: silence would break the level, a lost or repeated piece the phase.
        double firstPhase = 0;
        for (size_t w = 5 * window; w + window <= out.size() - 2048; w += window) {
            const double level = rms(out.data() + w, window) * std::sqrt(2.0);
            ASSERT_NEAR(dB(level / 0.5), 0.0, 1.0) << "window at " << w;
            double re = 0, im = 0;
            for (size_t i = w; i < w + window; ++i) {
                const double a = 2 * std::numbers::pi * 1000.0 * double(i) / c.callRate;
                re += out[i] * std::cos(a);
                im -= out[i] * std::sin(a);
            }
            const double phase = std::atan2(im, re);
            if (w == 5 * window)
                firstPhase = phase;
            const double drift = std::remainder(phase - firstPhase, 2 * std::numbers::pi);
            ASSERT_LT(std::fabs(drift), 0.1) << "window at " << w;
        }
    }
}

TEST(AacLink, AuxCarriesSilenceWithoutTalkbackAndMutesCue)
{
    AacLinkStream aux(AacLinkStream::Kind::Aux);
    ASSERT_TRUE(aux.build(11025, 1, 48000, 48000));
    EXPECT_EQ(aux.bitRate(), 16384);
    const size_t frames = 48000;
    std::vector<std::vector<float>> in{tone(800, 0.7, 48000, frames * 2)};
    Ring ring = makeRing(48000, 2, 1);

    // Talkback off: packets keep flowing, carrying silence.
    capture(ring.get(), in, 0, frames);
    Packets off;
    ASSERT_GE(aux.feed(ring.get(), off), 9); // 1 s at 11025 Hz: 10.8 packets, less the encoder delay
    EXPECT_EQ(aux.starvedReads(), 0u);
    // Talkback on: the talkback channel goes out.
    aux.setTalkback(true);
    capture(ring.get(), in, frames, frames);
    Packets on;
    ASSERT_GE(aux.feed(ring.get(), on), 10);

    FarDecoder far(11025, 1);
    decodeAll(far, off);
    const size_t silentFrames = far.out[0].size();
    EXPECT_LT(dB(rms(far.out[0].data(), silentFrames) + 1e-12), -60.0);
    decodeAll(far, on);
    const auto& out = far.out[0];
    ASSERT_GT(out.size(), silentFrames + 11025 / 2);
    EXPECT_NEAR(dB(toneAmplitude(out.data() + out.size() - 5512, 5512, 800, 11025) / 0.7), 0.0, 1.0);

    // Cue mute with talkback on: zeros are stored; with talkback off the cue plays.
    FarEncoder farEnc(11025, 1, 16384);
    const auto cue = farEnc.encode({tone(600, 0.5, 11025, 11025)});
    Ring cueRing = makeRing(48000, 10, 1);
    aux.setCueMute(true);
    for (const auto& p : cue)
        ASSERT_TRUE(aux.fill(p.data(), p.size(), cueRing.get()));
    const int64_t mutedEnd = ringEnd(cueRing.get());
    ASSERT_GT(mutedEnd, 40000);
    const auto muted = readRing(cueRing.get(), 0, 0, mutedEnd);
    EXPECT_EQ(rms(muted.data(), muted.size()), 0.0);

    aux.setTalkback(false);
    for (const auto& p : cue)
        ASSERT_TRUE(aux.fill(p.data(), p.size(), cueRing.get()));
    const auto heard = readRing(cueRing.get(), 0, mutedEnd + 4800, ringEnd(cueRing.get()) - 4800);
    EXPECT_NEAR(dB(toneAmplitude(heard.data(), heard.size(), 600, 48000) / 0.5), 0.0, 1.0);
}

// White noise at full scale makes the largest packets: none is cut, each decodes on its own.
TEST(AacLink, NoisePacketsTravelWhole)
{
    AacLinkStream stream;
    ASSERT_TRUE(stream.build(48000, 2, 48000, 48000));
    EXPECT_GE(stream.compressedbuffSize, 1536u);
    const size_t frames = 48000 * 2;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<std::vector<float>> in(2, std::vector<float>(frames));
    // Silence, then noise bursts: the encoder spends its saved bits on each attack.
    for (size_t i = 0; i < frames; ++i) {
        const bool loud = (i / 4096) % 3 != 0;
        in[0][i] = loud ? noise(random) : 0.0f;
        in[1][i] = loud ? noise(random) : 0.0f;
    }
    Ring ring = makeRing(48000, 3, 2);
    capture(ring.get(), in, 0, frames);
    Packets packets;
    ASSERT_GT(stream.feed(ring.get(), packets), 80);
    size_t largest = 0;
    for (auto& p : packets.list)
        largest = std::max(largest, p.size());
    EXPECT_GT(largest, 1024u) << "no packet needed more than the old buffer";
    EXPECT_LE(largest, 1536u);
    // Each packet decodes alone: a fresh far decoder per packet, so a cut one cannot hide behind state.
    for (size_t i = 0; i < packets.list.size(); ++i) {
        FarDecoder far(48000, 2);
        const int first = far.decode(packets.list[i].data(), packets.list[i].size());
        ASSERT_GE(first, 0) << "packet " << i << " of " << packets.list[i].size() << " bytes";
    }
    // And in sequence every one gives its block.
    FarDecoder far(48000, 2);
    decodeAll(far, packets);
}

} // namespace
