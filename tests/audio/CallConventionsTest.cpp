// The conventions both ends of a studio call share: rate codes, QxStudio's subset, the server's codec choice,
// AAC bit rates and the byte order of linear samples.

#include "iax2/CallConventions.h"

#include <gtest/gtest.h>

namespace conv = iax2::conventions;

namespace {

struct RateCase {
    uint16_t code;
    int rate;
    int channels;
    uint16_t backToCode; // the code derived back from rate and channels
};

TEST(CallConventions, RateCodesBothWays)
{
    const RateCase cases[] = {
        {1, 8000, 1, 1},
        {2, 11025, 1, 2},
        {4, 16000, 1, 4},
        {8, 22050, 1, 8},
        {16, 44100, 1, 16},
        {32, 48000, 1, 32},
        {256, 32000, 1, 256},
        {512, 32000, 2, 512},
        {1024, 44100, 2, 1024},
        {2048, 48000, 2, 2048},
        // not a set of flags: anything else is 8000 Hz mono
        {0, 8000, 1, 1},
        {3, 8000, 1, 1},
        {6, 8000, 1, 1},
        {64, 8000, 1, 1},
        {768, 8000, 1, 1},
        {0xFFFF, 8000, 1, 1},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.code);
        const conv::RateAndChannels r = conv::rateFromCode(c.code);
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(conv::codeFromRate(r.rate, r.channels), c.backToCode);
    }
    // The channel count counts only at 32000, 44100 and 48000 Hz.
    EXPECT_EQ(conv::codeFromRate(22050, 2), 8);
    EXPECT_EQ(conv::codeFromRate(12345, 2), 1);
    // An absent element arrives as code 1.
    EXPECT_EQ(iax_ies{}.samprate, 1);
}

TEST(CallConventions, ClientSubsetAndAcceptCheck)
{
    struct Case {
        int rate, channels;
        uint16_t code;
    };
    for (const Case& c :
         {Case{11025, 1, 2}, Case{11025, 2, 2}, Case{22050, 1, 8}, Case{32000, 1, 256}, Case{32000, 2, 512},
          Case{44100, 1, 1024}, Case{44100, 2, 1024}, Case{48000, 1, 2048}, Case{48000, 2, 2048},
          Case{8000, 1, 0}, Case{16000, 1, 0}, Case{96000, 2, 0}}) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(conv::clientRateCode(c.rate, c.channels), c.code);
    }

    struct Accept {
        uint16_t code;
        int ownRate;
        conv::RateAndChannels stream; // {0, 0}: hang up
    };
    for (const Accept& a :
         {Accept{2, 11025, {11025, 1}}, Accept{8, 22050, {22050, 1}}, Accept{256, 32000, {32000, 1}},
          Accept{512, 32000, {32000, 2}}, Accept{1024, 44100, {44100, 2}}, Accept{2048, 48000, {48000, 2}},
          Accept{2048, 44100, {}}, Accept{8, 11025, {}},
          // codes QxStudio never sends, even where the rate would match
          Accept{1, 8000, {}}, Accept{16, 44100, {}}, Accept{32, 48000, {}}, Accept{4, 16000, {}},
          Accept{3, 8000, {}}, Accept{0, 8000, {}}}) {
        SCOPED_TRACE(a.code);
        EXPECT_EQ(conv::clientAcceptedStream(a.code, a.ownRate), a.stream);
    }
}

TEST(CallConventions, CodecChoice)
{
    struct Case {
        uint32_t format, capability;
        uint16_t rateCode; // 1: no SAMPLINGRATE
        uint32_t codec;
    };
    for (const Case& c : {
             Case{0x8000, 0x0000, 1024, 0x8000}, // FORMAT 0x8000 whatever CAPABILITY says
             Case{0x8000, 0x0000, 1, 0x8000},    // ... and whatever the rate (the player then fails)
             Case{0x0002, 0x0006, 1, 0x0004}, Case{0x0002, 0x0002, 1, 0}, Case{0x0002, 0x8040, 1024, 0x8000},
             Case{0x000C, 0x000C, 1, 0x0004}, // several bits: CAPABILITY decides
             Case{0x0008, 0x0000, 1, 0x0008}, Case{0x0040, 0x0004, 1, 0x0040}, Case{0x4000, 0x4000, 1, 0},
             Case{0x8004, 0x0048, 1, 0x0008}, Case{0x0000, 0x0040, 1, 0x0040}, Case{0x0000, 0x0000, 1, 0},
             // PBX callers: 0x8000 in CAPABILITY is their 16 kHz linear, and they send no rate; our own
             // ends always send a rate with an AAC bit rate.
             Case{0x0002, 0x800E, 1, 0x0004},    // GSM preferred, mu-law offered
             Case{0x0002, 0x800A, 1, 0x0008},    // A-law beside it
             Case{0x0002, 0x8042, 1, 0x0040},    // linear
             Case{0x0002, 0x8002, 1, 0},         // nothing else we take: turned away, not hung up on
             Case{0x000C, 0x800C, 1, 0x0004},    // several bits in FORMAT
             Case{0x0002, 0x800E, 4, 0x0004},    // 16000 Hz has no AAC bit rate
             Case{0x0002, 0x800E, 3, 0x0004},    // nor an unknown code (8000 Hz)
             Case{0x0002, 0x800E, 2, 0x8000},    // 11025 Hz has one
             Case{0x0002, 0x800E, 512, 0x8000},  // 32000 Hz stereo
             Case{0x0000, 0x8000, 2048, 0x8000}, // the client's own end
         }) {
        SCOPED_TRACE(testing::Message() << std::hex << c.format << "/" << c.capability << "/" << c.rateCode);
        EXPECT_EQ(conv::chooseCodec(c.format, c.capability, c.rateCode), c.codec);
    }
    EXPECT_EQ(conv::formats::server, 0x804Cu);
    EXPECT_EQ(conv::formats::client, 0x8000u);
    EXPECT_EQ(conv::formatPref, 0x8000u);
}

TEST(CallConventions, AacBitRatesAndSampleBytes)
{
    struct Case {
        int rate, channels, bitRate;
    };
    for (const Case& c :
         {Case{11025, 1, 16384}, Case{11025, 2, 16384}, Case{22050, 1, 32768}, Case{32000, 1, 57344},
          Case{32000, 2, 98304}, Case{44100, 1, 131072}, Case{44100, 2, 131072}, Case{48000, 1, 196608},
          Case{48000, 2, 196608}, Case{8000, 1, 0}, Case{16000, 1, 0}, Case{24000, 2, 0}}) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(conv::aacBitRate(c.rate, c.channels), c.bitRate);
    }
    EXPECT_EQ(conv::bytesPerSample(conv::kFormatUlaw), 1);
    EXPECT_EQ(conv::bytesPerSample(conv::kFormatAlaw), 1);
    EXPECT_EQ(conv::bytesPerSample(conv::kFormatSlinear), 2);
    EXPECT_EQ(conv::bytesPerSample(conv::kFormatAac), 0);

    const uint8_t bytes[] = {0x34, 0x12, 0xFE, 0xFF};
    EXPECT_EQ(conv::readSlinear(bytes), 0x1234);
    EXPECT_EQ(conv::readSlinear(bytes + 2), -2);
    uint8_t out[2];
    conv::writeSlinear(out, -32768);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x80);
    EXPECT_STREQ(conv::kCallingName, "QxStudio");
    EXPECT_STREQ(conv::kRejectLinesBusy, "All lines are busy!");
    EXPECT_STREQ(conv::kHangupLinesBusy, "All lines are busy");
}

} // namespace
