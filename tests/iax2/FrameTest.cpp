// The frame codec against hand-written bytes.

#include "iax2/Frame.h"

#include "tests/iax2/TestPeer.h"

#include <gtest/gtest.h>

using namespace iax2;

namespace {

// A NEW as a caller puts it on the wire, written out by hand.
const std::vector<uint8_t> kNewBytes = {
    0x80, 0x01,                                             // F bit, source call 1
    0x00, 0x00,                                             // destination call 0
    0x00, 0x00, 0x00, 0x03,                                 // timestamp 3
    0x00, 0x00,                                             // oseqno, iseqno
    0x06, 0x01,                                             // IAX, NEW
    0x0b, 0x02, 0x00, 0x02,                                 // VERSION 2
    0x04, 0x08, 'Q',  'x',  'S',  't',  'u', 'd', 'i', 'o', // CALLING_NAME
    0x29, 0x02, 0x02, 0x00,                                 // SAMPLINGRATE 512
    0x09, 0x04, 0x00, 0x00, 0x80, 0x00,                     // FORMAT 0x8000
    0x08, 0x04, 0x00, 0x00, 0x80, 0x00,                     // CAPABILITY 0x8000
    0x36, 0x00,                                             // CALLTOKEN, empty
};

// Compares the whole datagram with kNewBytes. The fields not set here (destination call, sequence
// numbers, R bit) therefore have to default to zero.
TEST(Frame, EncodesNewAsWrittenByHand)
{
    FullFrame f;
    f.scallno = 1;
    f.ts = 3;
    f.type = ftype::Iax;
    f.subclass = cmd::New;
    // The writer appends to f.payload itself, so every element must be added before encodeFull and
    // in the order of kNewBytes, as the comparison is byte for byte.
    IeWriter w(f.payload);
    w.addU16(ie::Version, 2);
    w.addString(ie::CallingName, "QxStudio");
    w.addU16(ie::SamplingRate, 512);
    w.addU32(ie::Format, 0x8000);
    w.addU32(ie::Capability, 0x8000);
    w.addEmpty(ie::CallToken);
    std::vector<uint8_t> out;
    ASSERT_TRUE(encodeFull(f, out));
    EXPECT_EQ(out, kNewBytes);
}

// Starts from the hand-written bytes instead of the encoder's output, so a mistake made alike in
// both directions can't cancel out.
TEST(Frame, DecodesNewWrittenByHand)
{
    const FrameView v = decodeFrame(kNewBytes.data(), kNewBytes.size());
    ASSERT_EQ(v.kind, FrameKind::Full);
    EXPECT_EQ(v.scallno, 1);
    EXPECT_EQ(v.dcallno, 0);
    EXPECT_FALSE(v.retransmitted);
    EXPECT_EQ(v.ts, 3u);
    EXPECT_EQ(v.type, ftype::Iax);
    EXPECT_EQ(v.subclass, cmd::New);
    std::vector<IeView> ies;
    ASSERT_TRUE(splitIes(v.payload, v.payloadLen, ies));
    // The empty CALLTOKEN counts as an element too: it takes two bytes on the wire and is listed
    // with length 0.
    ASSERT_EQ(ies.size(), 6u);
    uint16_t rate = 0;
    uint32_t format = 0;
    // Numbers are big-endian: 0x02 0x00 reads as 512, and 0x00 0x00 0x80 0x00 as 0x8000.
    ASSERT_TRUE(ieU16(*findIe(ies, ie::SamplingRate), rate));
    ASSERT_TRUE(ieU32(*findIe(ies, ie::Format), format));
    EXPECT_EQ(rate, 512);
    EXPECT_EQ(format, 0x8000u);
    EXPECT_EQ(ieString(*findIe(ies, ie::CallingName)), "QxStudio");
    EXPECT_EQ(findIe(ies, ie::CallToken)->len, 0);
}

TEST(Frame, HeaderBitsAndSequenceNumbers)
{
    // R bit, 15-bit call numbers, 32-bit timestamp, voice subclass 0x4000 compressed to 0x8e.
    const std::vector<uint8_t> bytes = {0xff, 0xff, 0x80, 0x05, 0x12, 0x34, 0x56,
                                        0x78, 0x07, 0x09, 0x02, 0x8e, 0xaa, 0xbb};
    const FrameView v = decodeFrame(bytes.data(), bytes.size());
    ASSERT_EQ(v.kind, FrameKind::Full);
    // The top bit of each 16-bit call field is a flag and must be masked off: 0xffff is F plus
    // call 0x7fff, 0x8005 is R plus call 5.
    EXPECT_EQ(v.scallno, 0x7fff);
    EXPECT_EQ(v.dcallno, 5);
    EXPECT_TRUE(v.retransmitted);
    EXPECT_EQ(v.ts, 0x12345678u);
    EXPECT_EQ(v.oseqno, 7);
    EXPECT_EQ(v.iseqno, 9);
    EXPECT_EQ(v.type, ftype::Voice);
    // The top bit of 0x8e marks a power of two and the rest is the shift: 0x0e is 14, and 1 << 14
    // is 0x4000.
    EXPECT_EQ(v.subclass, 0x4000u);
    EXPECT_EQ(v.payloadLen, 2u);
    std::vector<uint8_t> again;
    // Encoding the decoded fields again must give back the same bytes, R bit and compressed
    // subclass included.
    ASSERT_TRUE(
        encodeFull(v.scallno, v.dcallno, true, v.ts, 7, 9, ftype::Voice, 0x4000, v.payload, 2, again));
    EXPECT_EQ(again, bytes);
}

// Values up to 0x7f are stored as they are, even powers of two such as 0x40. Above that only a
// single set bit fits, stored as 0x80 plus its position: 0x80 is bit 7, so 0x87, and 0x80000000 is
// bit 31, so 0x9f. 0x81 and 0x804c have several bits set and are refused.
TEST(Frame, SubclassCompression)
{
    struct Case {
        uint32_t value;
        bool ok;
        uint8_t byte;
    };
    const Case cases[] = {{0x01, true, 0x01},   {0x04, true, 0x04},        {0x40, true, 0x40},
                          {0x7f, true, 0x7f},   {0x80, true, 0x87},        {0x4000, true, 0x8e},
                          {0x8000, true, 0x8f}, {0x80000000u, true, 0x9f}, {0x804c, false, 0},
                          {0x81, false, 0}};
    for (const Case& c : cases) {
        uint8_t b = 0;
        EXPECT_EQ(compressSubclass(c.value, b), c.ok) << std::hex << c.value;
        if (c.ok) {
            EXPECT_EQ(b, c.byte) << std::hex << c.value;
            uint32_t back = 0;
            ASSERT_TRUE(uncompressSubclass(b, back));
            EXPECT_EQ(back, c.value);
        }
    }
    uint32_t out = 0;
    EXPECT_FALSE(uncompressSubclass(0xa0, out)); // a shift of 32 does not fit
    EXPECT_FALSE(uncompressSubclass(0xff, out));
}

TEST(Frame, MiniAndMetaFrames)
{
    const std::vector<uint8_t> mini = {0x00, 0x05, 0x12, 0x34, 0x01, 0x02, 0x03};
    FrameView v = decodeFrame(mini.data(), mini.size());
    ASSERT_EQ(v.kind, FrameKind::Mini);
    EXPECT_EQ(v.scallno, 5);
    EXPECT_EQ(v.ts, 0x1234u);
    EXPECT_EQ(v.payloadLen, 3u);
    std::vector<uint8_t> out;
    // The mini header takes four bytes, call number and 16-bit timestamp, so the payload starts at
    // offset 4.
    encodeMini(5, 0x1234, mini.data() + 4, 3, out);
    EXPECT_EQ(out, mini);

    // With the F bit clear, a zero in the first two bytes tells a meta frame from a mini frame,
    // whose call number stands there.
    const std::vector<uint8_t> meta = {0x00, 0x00, 0x80, 0x00, 0x00, 0x00};
    EXPECT_EQ(decodeFrame(meta.data(), meta.size()).kind, FrameKind::Meta);
}

TEST(Frame, MalformedDatagramsAreRefused)
{
    // A mini header needs 4 bytes and a full one 12; the cut entries have one byte less. The last
    // entry is a complete header, so only its subclass can get it refused.
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {0x80},
        {0x00, 0x05, 0x12},                                     // mini header cut short
        {0x80, 0x01, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0x06},       // full header cut short
        {0x80, 0x01, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0x02, 0xff}, // subclass shift too large
    };
    for (const auto& b : bad) {
        std::vector<uint8_t> exact(b); // exact size, so a read past the end is caught
        EXPECT_EQ(decodeFrame(exact.data(), exact.size()).kind, FrameKind::Malformed) << b.size();
    }
    // A null pointer must be refused before any read, whatever length comes with it.
    EXPECT_EQ(decodeFrame(nullptr, 20).kind, FrameKind::Malformed);
}

TEST(Frame, InformationElementLengthsAreChecked)
{
    // Shared by all the cases, so splitIes must drop earlier results: the last case would
    // otherwise count more than 2.
    std::vector<IeView> out;
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        std::size_t count;
    };
    // The count is compared only for lists that parse. An unknown element is still listed, which
    // is why the last case expects 2.
    const Case cases[] = {
        {{}, true, 0},
        {{0x01, 0x00}, true, 1},
        {{0x01}, false, 0},                                          // a lone type byte
        {{0x01, 0x03, 'a', 'b'}, false, 0},                          // length runs past the end
        {{0x7f, 0x02, 0x00, 0x00, 0x29, 0x02, 0x00, 0x02}, true, 2}, // unknown element skipped by length
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> exact(c.bytes);
        EXPECT_EQ(splitIes(exact.data(), exact.size(), out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out.size(), c.count);
        }
    }
    // Numeric elements of the wrong width are not read.
    const std::vector<uint8_t> odd = {0x29, 0x01, 0x02};
    // The list itself is well formed, since one byte is announced and present. Only ieU16, which
    // needs two, can refuse it.
    ASSERT_TRUE(splitIes(odd.data(), odd.size(), out));
    uint16_t v = 0;
    EXPECT_FALSE(ieU16(out[0], v));
}

TEST(Frame, LongTextsAreCutTo255Bytes)
{
    std::vector<uint8_t> p;
    // The length field is a single byte, so 300 can't be written. The 257 bytes are type, length
    // and 255 characters.
    IeWriter(p).addString(ie::CallingName, std::string(300, 'x'));
    ASSERT_EQ(p.size(), 257u);
    EXPECT_EQ(p[1], 255);
}

// Non-advancing frames don't use up an outgoing sequence number, so a wrong answer here would put
// the two ends out of step.
TEST(Frame, NonAdvancingFrames)
{
    for (uint8_t c : {cmd::Ack, cmd::Inval, cmd::Vnak, cmd::TxCnt, cmd::TxAcc})
        EXPECT_TRUE(isNonAdvancing(ftype::Iax, c));
    for (uint8_t c : {cmd::New, cmd::Ping, cmd::Pong, cmd::Hangup, cmd::LagRq})
        EXPECT_FALSE(isNonAdvancing(ftype::Iax, c));
    // The subclass alone doesn't decide: the number that means ACK in an IAX frame is a codec in a
    // voice frame, which does advance.
    EXPECT_FALSE(isNonAdvancing(ftype::Voice, cmd::Ack));
}

} // namespace
