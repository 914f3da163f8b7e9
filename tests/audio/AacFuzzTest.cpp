// A fixed-seed random corpus into fill(): random payloads of 0 to 4000 bytes and valid packets with flipped
// bytes. Under the sanitizers any read or write out of bounds fails the test; after each bad payload the next
// valid packet must decode into the ring.

#include "audio/AacLinkStream.h"
#include "tests/audio/AudioTestSupport.h"

#include <gtest/gtest.h>
#include <random>

extern "C" {
#include <libavutil/log.h>
}

using namespace audiotest;

namespace {

TEST(AacFuzz, DamagedPayloadsNeverHurtTheNextPacket)
{
    av_log_set_level(AV_LOG_QUIET); // the decoder describes every damaged packet otherwise
    struct Stream {
        int rate, channels;
        double outputRate;
    };
    for (const Stream& s : {Stream{48000, 2, 48000}, Stream{32000, 1, 44100}, Stream{11025, 1, 48000}}) {
        SCOPED_TRACE(s.rate);
        AacLinkStream stream(s.rate == 11025 ? AacLinkStream::Kind::Aux : AacLinkStream::Kind::Main);
        ASSERT_TRUE(stream.build(s.rate, s.channels, s.rate, s.outputRate));
        FarEncoder far(s.rate, s.channels, stream.bitRate());
        std::vector<std::vector<float>> in;
        for (int c = 0; c < s.channels; ++c)
            in.push_back(tone(500 + 300 * c, 0.4, s.rate, size_t(s.rate)));
        const auto valid = far.encode(in);
        ASSERT_GT(valid.size(), 8u);

        std::unique_ptr<AudioRingBuffer, void (*)(AudioRingBuffer*)> ring(
            ringBufferInit(uint32_t(s.outputRate * 4), 2, sizeof(float)), ringBufferRelease);
        std::mt19937 random(1234);
        // Warm the decoder up with the first packets.
        for (size_t i = 0; i < 3; ++i)
            ASSERT_TRUE(stream.fill(valid[i].data(), valid[i].size(), ring.get()));

        for (int round = 0; round < 600; ++round) {
            std::vector<uint8_t> bad;
            if (round % 2 == 0) {
                bad.resize(random() % 4001);
                for (auto& b : bad)
                    b = uint8_t(random());
            } else {
                bad = valid[3 + random() % (valid.size() - 3)];
                const int flips = 1 + int(random() % 8);
                for (int f = 0; f < flips && !bad.empty(); ++f)
                    bad[random() % bad.size()] ^= uint8_t(1 + random() % 255);
            }
            stream.fill(bad.data(), bad.size(), ring.get()); // may or may not decode; must not crash

            const auto& next = valid[3 + size_t(round) % (valid.size() - 3)];
            const int64_t before = stream.sourceTime;
            ASSERT_TRUE(stream.fill(next.data(), next.size(), ring.get())) << "round " << round;
            ASSERT_GT(stream.sourceTime, before) << "round " << round;
        }
        EXPECT_FALSE(stream.fill(nullptr, 0, ring.get()));
    }
}

} // namespace
