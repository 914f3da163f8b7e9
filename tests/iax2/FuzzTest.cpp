// A fixed-seed random corpus for the frame decoder and the engine's input path. Run under the sanitizers,
// any read outside a datagram fails the test.

#include "tests/iax2/EngineSupport.h"

#include <gtest/gtest.h>
#include <random>

using namespace iax2test;

namespace {

// Builds a small corpus of well-formed frames, damages copies of them, and feeds the results to
// the decoder and to a running engine. seeds() encodes the corpus and mutate() edits one entry at
// a time. Each test draws everything from its own generator with a constant seed, so a failing
// round comes back on the next run. The first test checks pointers against the end of the buffer,
// the second that the engine can still open a call after the damage.
std::vector<std::vector<uint8_t>> seeds()
{
    std::vector<std::vector<uint8_t>> out;
    iax2::FullFrame f;
    f.scallno = 3;
    f.type = iax2::ftype::Iax;
    f.subclass = iax2::cmd::New;
    f.payload = Ies()
                    .u16(iax2::ie::Version, 2)
                    .str(iax2::ie::CallingName, "QxStudio")
                    .u16(iax2::ie::SamplingRate, 512)
                    .u32(iax2::ie::Format, 0x8000)
                    .str(iax2::ie::Username, "op")
                    .raw(iax2::ie::CallToken, {})
                    .raw(iax2::ie::ApparentAddr, {2, 0, 0x11, 0xd9, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    std::vector<uint8_t> b;
    iax2::encodeFull(f, b);
    out.push_back(b);
    // These four share one element list, whether or not each command has a use for every element.
    // The dcallno set here stays in f for the voice frame below.
    for (uint8_t c : {iax2::cmd::AuthReq, iax2::cmd::RegAck, iax2::cmd::Hangup, iax2::cmd::CallToken}) {
        f.subclass = c;
        f.dcallno = 1;
        f.payload = Ies()
                        .u16(iax2::ie::AuthMethods, 2)
                        .str(iax2::ie::Challenge, "123")
                        .str(iax2::ie::Cause, "x")
                        .u16(iax2::ie::Refresh, 60)
                        .str(iax2::ie::CallToken, "tok");
        iax2::encodeFull(f, b);
        out.push_back(b);
    }
    f.type = iax2::ftype::Voice;
    f.subclass = 0x8000;
    f.payload.assign(40, 0x11);
    iax2::encodeFull(f, b);
    out.push_back(b);
    const uint8_t media[6] = {1, 2, 3, 4, 5, 6};
    iax2::encodeMini(3, 100, media, sizeof media, b);
    out.push_back(b);
    return out;
}

std::vector<uint8_t> mutate(const std::vector<uint8_t>& in, std::mt19937& rng)
{
    std::vector<uint8_t> b = in;
    // One to four edits, each applied to the result of the one before.
    const int edits = 1 + int(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        switch (rng() % 5) {
        case 0: // flip a bit
            // An earlier cut may have left nothing, and a remainder by zero is undefined.
            if (!b.empty())
                b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1: // random byte
            if (!b.empty())
                b[rng() % b.size()] = uint8_t(rng());
            break;
        case 2: // cut short
            // The + 1 lets the new length be anything from 0 to the present size, and keeps the
            // divisor above zero for an empty vector.
            b.resize(rng() % (b.size() + 1));
            break;
        case 3: // grow
            for (int n = int(rng() % 8); n > 0; --n)
                b.push_back(uint8_t(rng()));
            break;
        case 4: // an element length past the end
            // A full frame's header takes 12 bytes, so byte 12 is the first element's type and
            // byte 13 its length. 255 is more than any seed holds, even after growing.
            if (b.size() > 13)
                b[13] = uint8_t(0xff);
            break;
        }
    }
    return b;
}

TEST(Fuzz, DecoderNeverReadsOutsideTheDatagram)
{
    std::mt19937 rng(20240611);
    const auto corpus = seeds();
    std::vector<iax2::IeView> ies;
    for (int i = 0; i < 40000; ++i) {
        std::vector<uint8_t> d;
        if (i % 2) {
            d = mutate(corpus[rng() % corpus.size()], rng);
        } else {
            // 0 to 63 bytes, so some inputs are shorter than any header.
            d.resize(rng() % 64);
            for (auto& x : d)
                x = uint8_t(rng());
        }
        // An exact-size heap copy, so that the address sanitizer sees any read past the end.
        auto exact = std::make_unique<uint8_t[]>(d.size() + (d.empty() ? 1 : 0));
        // An empty datagram still gets a one-byte block, but the length passed on stays 0.
        std::copy(d.begin(), d.end(), exact.get());
        const auto v = iax2::decodeFrame(exact.get(), d.size());
        if (v.kind == iax2::FrameKind::Full || v.kind == iax2::FrameKind::Mini) {
            // Equality is allowed: an empty payload may start right at the end.
            ASSERT_LE(v.payload + v.payloadLen, exact.get() + d.size());
            // Media is split as elements too, which gives the splitter arbitrary bytes.
            if (iax2::splitIes(v.payload, v.payloadLen, ies)) {
                for (const auto& e : ies)
                    ASSERT_LE(e.data + e.len, exact.get() + d.size());
            }
        }
    }
}

TEST(Fuzz, EngineSurvivesGarbageAndStillAnswers)
{
    EngineAndPeer ep;
    std::mt19937 rng(7);
    const auto corpus = seeds();
    for (int i = 0; i < 6000; ++i) {
        ep.peer->sendRaw(mutate(corpus[rng() % corpus.size()], rng));
        // Draining every 64 datagrams mixes input with the passing of time, so timers run between
        // bursts.
        if (i % 64 == 0) {
            ep.drain();
            ep.clock.advance(37);
        }
    }
    ep.drain();
    ep.advance(3000, 100);
    // A damaged NEW may still have opened a call; its events and replies must not be taken for
    // those of the fresh call.
    ep.events.clear();
    while (ep.peer->next(0)) {
    }

    // Still a working endpoint: a fresh call is reported and acknowledged.
    ep.peer->callno = 9999;
    ep.peer->remoteCallno = 0;
    ep.peer->oseqno = ep.peer->iseqno = 0;
    ep.peer->sendIax(iax2::cmd::New, Ies().u32(iax2::ie::Format, 0x8000).str(iax2::ie::CallingName, "after"));
    const Ev* ev = ep.waitEvent(IAX_EVENT_CONNECT);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->callingName, "after");
}

} // namespace
