#pragma once

// What both ends of a studio call agree on beside IAX2 itself: the voice formats and their bits, the
// sampling-rate codes of the SAMPLINGRATE element, the server's codec choice, the AAC streams and their bit
// rates, and the texts a caller sees when it is turned away or hung up on. The IAX link of QxStudio and the
// server's IAX lines both play the call sequence from this one table.

#include "iax2/iax2.h"

#include <cstddef>
#include <cstdint>

namespace iax2::conventions {

// Voice formats: one bit each of the FORMAT and CAPABILITY masks, and the subclass of their VOICE frames.
constexpr uint32_t kFormatAac = 0x8000;     // main stream: AAC-LC at the call's rate and channel count
constexpr uint32_t kFormatAacAux = 0x4000;  // aux stream: AAC-LC, 11025 Hz, mono; never offered or negotiated
constexpr uint32_t kFormatUlaw = 0x0004;    // G.711 mu-law, 1 byte a sample, mono (server only)
constexpr uint32_t kFormatAlaw = 0x0008;    // G.711 A-law, 1 byte a sample, mono (server only)
constexpr uint32_t kFormatSlinear = 0x0040; // 16-bit signed little-endian linear PCM, mono (server only)

// The preferred format of both ends.
constexpr uint32_t formatPref = kFormatAac;

// The formats each end accepts.
namespace formats {
constexpr uint32_t server = kFormatAac | kFormatSlinear | kFormatAlaw | kFormatUlaw; // 0x804C
constexpr uint32_t client = kFormatAac;
} // namespace formats

// What QxStudio puts in every NEW.
constexpr uint32_t kClientFormat = kFormatAac;
constexpr uint32_t kClientCapability = kFormatAac;
constexpr int kVersion = 2;
constexpr const char* kCallingName = "QxStudio";

// AAC framing: one access unit per VOICE frame, 1024 samples each.
constexpr int kAacFramesPerPacket = 1024;
// The largest access unit AAC allows: 6144 bits per channel.
constexpr int aacMaxPacketBytes(int channels)
{
    return 6144 / 8 * channels;
}

// The aux stream.
constexpr int kAuxRate = 11025;
constexpr int kAuxChannels = 1;
constexpr int kAuxBitRate = 16384;

// G.711 and linear frames: a received frame of more samples than this is dropped.
constexpr int kMaxLinearFrameSamples = 4096;

struct RateAndChannels {
    int rate = 0;
    int channels = 0;
    friend constexpr bool operator==(const RateAndChannels&, const RateAndChannels&) = default;
};

// One stream a SAMPLINGRATE code stands for: its rate, channel count and code, and the AAC bit rate of a
// stream at that rate and channel count (0: none).
struct StreamRow {
    int rate = 0;
    int channels = 0;
    uint16_t code = 0;
    int aacBitRate = 0;
    constexpr RateAndChannels stream() const { return {rate, channels}; }
};

// A table of streams with its look-ups; nullptr where no row fits.
template <std::size_t N> struct StreamTable {
    StreamRow rows[N];

    constexpr const StreamRow* byCode(uint16_t code) const
    {
        for (const StreamRow& r : rows)
            if (r.code == code)
                return &r;
        return nullptr;
    }

    // The row of a rate with the channel count asked for (2 is stereo, any other count mono); where the
    // rate has no row of that kind, its row of the other kind.
    constexpr const StreamRow* byRate(int rate, int channels) const
    {
        const int wanted = channels == 2 ? 2 : 1;
        const StreamRow* other = nullptr;
        for (const StreamRow& r : rows) {
            if (r.rate != rate)
                continue;
            if (r.channels == wanted)
                return &r;
            if (!other)
                other = &r;
        }
        return other;
    }

    // Rows in the order of a list.
    constexpr const StreamRow* at(int index) const
    {
        return index >= 0 && std::size_t(index) < N ? &rows[index] : nullptr;
    }

    // The rows of these codes, in this order; every code must have a row.
    template <std::size_t M> constexpr StreamTable<M> select(const uint16_t (&codes)[M]) const
    {
        StreamTable<M> out{};
        for (std::size_t i = 0; i < M; ++i) {
            const StreamRow* r = byCode(codes[i]);
            if (!r)
                throw "no stream of that code"; // fails the build where the table is made
            out.rows[i] = *r;
        }
        return out;
    }
};

// Every code of the SAMPLINGRATE element. A call carries exactly one code, compared for equality (the codes
// are not a set of flags).
constexpr StreamTable<10> kSamplingRates{{
    {8000, 1, IAX_RATE_8KHZ, 0},
    {11025, 1, IAX_RATE_11KHZ, 16384},
    {16000, 1, IAX_RATE_16KHZ, 0},
    {22050, 1, IAX_RATE_22KHZ, 32768},
    {44100, 1, IAX_RATE_44KHZ, 131072},
    {48000, 1, IAX_RATE_48KHZ, 196608},
    {32000, 1, 256, 57344},
    {32000, 2, 512, 98304},
    {44100, 2, 1024, 131072},
    {48000, 2, 2048, 196608},
}};

// The streams QxStudio calls with and accepts: at 44100 and 48000 Hz only stereo.
constexpr auto kClientStreams = kSamplingRates.select({IAX_RATE_11KHZ, IAX_RATE_22KHZ, 256, 512, 1024, 2048});

// A received rate code's sampling rate and channel count. An absent element arrives as 1; 0 or an unknown
// code counts as 8000 Hz mono.
constexpr RateAndChannels rateFromCode(uint16_t code)
{
    const StreamRow* r = kSamplingRates.byCode(code);
    return r ? r->stream() : RateAndChannels{8000, 1};
}

// The code for a rate and channel count (the server's ACCEPT after authentication). The channel count
// counts only at 32000, 44100 and 48000 Hz; any other rate gives 1.
constexpr uint16_t codeFromRate(int rate, int channels)
{
    const StreamRow* r = kSamplingRates.byRate(rate, channels);
    return r ? r->code : IAX_RATE_8KHZ;
}

// The code QxStudio sends for its rate and channel count; 0: it places no call at that rate.
constexpr uint16_t clientRateCode(int rate, int channels)
{
    const StreamRow* r = kClientStreams.byRate(rate, channels);
    return r ? r->code : 0;
}

// QxStudio's check of an ACCEPT's rate code against its own rate: 2, 8 and 256 must name its rate with
// 1 channel, 512, 1024 and 2048 its rate with 2 channels. Gives the call's rate and channel count, or
// {0, 0} when the call must be hung up.
constexpr RateAndChannels clientAcceptedStream(uint16_t code, int ownRate)
{
    const StreamRow* r = kClientStreams.byCode(code);
    return r && r->rate == ownRate ? r->stream() : RateAndChannels{};
}

// AAC bit rate of a stream, bits per second; 0: no AAC stream at that rate.
constexpr int aacBitRate(int rate, int channels)
{
    const StreamRow* r = kSamplingRates.byRate(rate, channels);
    return r ? r->aacBitRate : 0;
}

// The server's codec for a NEW: FORMAT is the caller's preferred format, CAPABILITY its set, rateCode its
// SAMPLINGRATE (1 when absent). 0: no codec, the call is rejected with kRejectFormats. FORMAT is taken only
// when it names exactly one accepted format; a FORMAT of several bits is decided by CAPABILITY like any
// other. From CAPABILITY, AAC is taken only when the rate code names a rate with an AAC bit rate: PBXes
// use the same bit for 16 kHz linear and send no rate, and a call at 8000 Hz has no AAC stream.
constexpr uint32_t chooseCodec(uint32_t format, uint32_t capability, uint16_t rateCode,
                               uint32_t accepted = formats::server)
{
    const bool oneBit = format != 0 && (format & (format - 1)) == 0;
    if (oneBit && (format & accepted))
        return format;
    const RateAndChannels stream = rateFromCode(rateCode);
    if (aacBitRate(stream.rate, stream.channels) == 0)
        capability &= ~formatPref;
    if ((capability & formatPref) && (accepted & formatPref))
        return formatPref;
    for (uint32_t f : {kFormatAac, kFormatUlaw, kFormatAlaw, kFormatSlinear})
        if (capability & accepted & f)
            return f;
    return 0;
}

// Bytes of one sample of a G.711 or linear format; 0 for the others (AAC frames are whole packets).
constexpr int bytesPerSample(uint32_t format)
{
    switch (format) {
    case kFormatUlaw:
    case kFormatAlaw:
        return 1;
    case kFormatSlinear:
        return 2;
    default:
        return 0;
    }
}

// Linear samples travel little-endian.
constexpr int16_t readSlinear(const uint8_t* bytes)
{
    return int16_t(uint16_t(bytes[0]) | uint16_t(bytes[1]) << 8);
}
constexpr void writeSlinear(uint8_t* bytes, int16_t sample)
{
    bytes[0] = uint8_t(uint16_t(sample) & 0xFF);
    bytes[1] = uint8_t(uint16_t(sample) >> 8);
}

// Texts of REJECT and HANGUP.
constexpr const char* kRejectLinesBusy = "All lines are busy!";
constexpr const char* kRejectFormats = "Can't handle audio formats";
constexpr const char* kRejectAuthorization = "Authorization failed";
constexpr const char* kHangupMixerInput = "Failed to set up mixer input";
constexpr const char* kHangupLinesBusy = "All lines are busy";
constexpr const char* kHangupInternal = "QxServer internal error";
constexpr const char* kHangupClient = "Shutdown...";

} // namespace iax2::conventions
