// The rate look-ups at channel counts a call never carries: any count but 2 is read as mono, and a rate
// that has a stream of one kind only gives that stream whatever count is asked for.

#include "iax2/CallConventions.h"

#include <gtest/gtest.h>

namespace conv = iax2::conventions;

namespace {

TEST(RateTable, ChannelCountsOtherThanTwoCountAsMono)
{
    struct Case {
        int rate, channels;
        uint16_t code;       // codeFromRate
        uint16_t clientCode; // clientRateCode
        int bitRate;         // aacBitRate
    };
    for (const Case& c : {
             Case{32000, 0, 256, 256, 57344},
             Case{32000, 3, 256, 256, 57344},
             Case{32000, -1, 256, 256, 57344},
             Case{44100, 0, 16, 1024, 131072},
             Case{48000, 6, 32, 2048, 196608},
             Case{22050, 2, 8, 8, 32768},
             Case{22050, 0, 8, 8, 32768},
             Case{8000, 2, 1, 0, 0},
             Case{16000, 3, 4, 0, 0},
             Case{0, 2, 1, 0, 0},
         }) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels);
        EXPECT_EQ(conv::codeFromRate(c.rate, c.channels), c.code);
        EXPECT_EQ(conv::clientRateCode(c.rate, c.channels), c.clientCode);
        EXPECT_EQ(conv::aacBitRate(c.rate, c.channels), c.bitRate);
    }
}

} // namespace
