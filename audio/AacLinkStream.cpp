/*
 * Moves audio between ring buffers and AAC packets in both directions, changing the sample rate on
 * the way when the two sides differ. Sending is pulled: the feed loop works out how much output
 * the ring can back, and the converter calls back for input, which is fetched, mixed and then
 * encoded. Receiving is pushed: each decoded block is converted, spread over the output channels
 * and stored. feedTime and sourceTime are the read and write positions in the two rings and carry
 * over from call to call. Ring and sink pointers are parked in members during a call so that the
 * static callbacks can reach them, which rules out overlapping calls in one direction.
 */
#include "audio/AacLinkStream.h"

#include "audio/LockedMemory.h"
#include "iax2/CallConventions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <samplerate.h>

namespace {

constexpr long kFeedOutFrames = iax2::conventions::kAacFramesPerPacket; // converter output per read
constexpr int kDecodeChunk = iax2::conventions::kAacFramesPerPacket;
constexpr int kConverterType = SRC_SINC_FASTEST;
// The sinc converter looks this far ahead of the frame it computes, in input frames at a ratio of 1 or
// more (its half filter is about 20 frames there); a ratio below 1 widens it by 1 / ratio.
constexpr double kConverterLookahead = 64;

} // namespace

AacLinkStream::AacLinkStream(Kind kind) : m_kind(kind) {}

AacLinkStream::~AacLinkStream()
{
    teardown();
}

bool AacLinkStream::build(int callRate, int chanCount, double inputRate, double outputRate)
{
    teardown();
    const int bitRate = iax2::conventions::aacBitRate(callRate, chanCount);
    // Written as !(x > 0) so that a NaN rate is refused too. The old stream is already gone by
    // now, so a refusal leaves the object unbuilt.
    if (bitRate == 0 || chanCount < 1 || chanCount > 2 || (m_kind == Kind::Aux && chanCount != 1) ||
        !(inputRate > 0) || !(outputRate > 0))
        return false;
    const double feedRatio = callRate / inputRate;
    const double fillRatio = outputRate / callRate;
    // libsamplerate takes ratios from 1/256 to 256 only; checking here keeps a bad one from
    // failing in the middle of a call.
    if (!src_is_valid_ratio(feedRatio) || !src_is_valid_ratio(fillRatio))
        return false;

    m_callRate = callRate;
    m_chanCount = chanCount;
    m_bitRate = bitRate;
    m_inputRate = inputRate;
    m_outputRate = outputRate;
    bool ok = Encoder.open(callRate, chanCount, bitRate) && Decoder.open(callRate, chanCount);

    m_feedRatio = feedRatio;
    m_feedBypass = std::fabs(feedRatio - 1.0) < 1e-12;
    // Input that has to be in reserve before output is asked for: one whole chunk, the look-ahead
    // and 2 frames for rounding. A ratio of 0.5 gives 512 + 128 + 2 = 642 frames; any ratio above
    // 1 gives 512 + 64 + 2 = 578.
    m_feedMargin = kFeedChunkFrames + std::ceil(kConverterLookahead / std::min(feedRatio, 1.0)) + 2;
    int err = 0;
    if (ok && !m_feedBypass) {
        // The converter keeps this pointer for its callback, so the object has to stay at its
        // address while built.
        srcUnit = src_callback_new(&AacLinkStream::srcInputCallback, kConverterType, chanCount, &err, this);
        ok = srcUnit != nullptr;
    }
    m_fillRatio = fillRatio;
    m_fillBypass = std::fabs(fillRatio - 1.0) < 1e-12;
    if (ok && !m_fillBypass) {
        m_fillSrc = src_new(kConverterType, chanCount, &err);
        ok = m_fillSrc != nullptr;
    }
    if (ok) {
        feedReadBufferList = allocateAudioBufferList(kFeedChunkFrames, uint32_t(inputChannels()),
                                                     sizeof(float), &feedReadBufferSize);
        // The list below counts in bytes, one channel of 1-byte frames, so this capacity is also
        // the size limit that sendPacket() checks.
        m_packetCapacity = uint32_t(Encoder.maxPacketBytes());
        feedCompressedBufferList = allocateAudioBufferList(m_packetCapacity, 1, 1, &compressedbuffSize);
        // Room for what one decoded chunk becomes, plus 64 frames for output the converter held
        // back earlier. A ratio of 1.5 gives 1536 + 64 = 1600.
        m_decOutFrames = m_fillBypass ? kDecodeChunk : long(std::ceil(kDecodeChunk * fillRatio)) + 64;
        sourceWriteBufferList = allocateAudioBufferList(uint32_t(m_decOutFrames), uint32_t(outputChannels()),
                                                        sizeof(float), &sourcebuffSize);
        // Input and output share one block: in stereo, m_srcOut starts 1024 floats after m_srcIn.
        // Only m_srcIn may be freed.
        m_srcBlockSize = sizeof(float) * size_t(chanCount) * (kFeedChunkFrames + kFeedOutFrames);
        auto* feedBlock = static_cast<float*>(allocateLockedBlock(m_srcBlockSize));
        m_srcIn = feedBlock;
        m_srcOut = feedBlock ? feedBlock + size_t(chanCount) * kFeedChunkFrames : nullptr;
        m_decBlockSize = sizeof(float) * size_t(chanCount) * size_t(kDecodeChunk + m_decOutFrames);
        auto* decBlock = static_cast<float*>(allocateLockedBlock(m_decBlockSize));
        m_decIn = decBlock;
        m_decOut = decBlock ? decBlock + size_t(chanCount) * kDecodeChunk : nullptr;
        ok = feedReadBufferList && feedCompressedBufferList && sourceWriteBufferList && m_srcIn && m_decIn;
    }
    if (!ok) {
        std::fprintf(stderr, "AAC: no %s stream at %d Hz, %d channel(s)\n",
                     m_kind == Kind::Main ? "main" : "aux", callRate, chanCount);
        teardown();
        return false;
    }
    // feedSRCTime and m_srcDelivered are the two sides of the account feed() keeps for the
    // converter, so they have to restart together with it.
    feedTime = 0;
    feedSRCTime = 0;
    sourceTime = 0;
    m_srcDelivered = 0;
    m_starvedReads = 0;
    return true;
}

void AacLinkStream::teardown()
{
    // Closing the encoder is what makes isBuilt() false. Everything below is reset as it is freed,
    // so a second call, or one after a partial build(), finds nothing left to free twice.
    Encoder.close();
    Decoder.close();
    if (srcUnit)
        src_delete(srcUnit);
    srcUnit = nullptr;
    if (m_fillSrc)
        src_delete(m_fillSrc);
    m_fillSrc = nullptr;
    freeLockedBlock(feedReadBufferList, feedReadBufferSize);
    feedReadBufferList = nullptr;
    feedReadBufferSize = 0;
    freeLockedBlock(feedCompressedBufferList, compressedbuffSize);
    feedCompressedBufferList = nullptr;
    compressedbuffSize = 0;
    freeLockedBlock(sourceWriteBufferList, sourcebuffSize);
    sourceWriteBufferList = nullptr;
    sourcebuffSize = 0;
    freeLockedBlock(m_srcIn, m_srcBlockSize);
    m_srcIn = m_srcOut = nullptr;
    freeLockedBlock(m_decIn, m_decBlockSize);
    m_decIn = m_decOut = nullptr;
    m_callRate = m_chanCount = m_bitRate = 0;
}

// Sending.

void AacLinkStream::snapFeedTime(int64_t start, int64_t end)
{
    // The oldest audio still held; a ring that went back in time (restarted capture) starts over.
    if (start > feedTime || end < feedTime)
        feedTime = start;
}

long AacLinkStream::pullInput(long frames)
{
    // One retry is enough for a writer that got ahead between the bounds and the fetch; a second
    // miss counts as no input, and feedTime stays for the next call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int64_t start, end;
        if (m_feedRing->GetTimeBounds(start, end) != kAudioRingBufferError_OK)
            return 0;
        snapFeedTime(start, end);
        // Capped at the chunk size because both the fetch list and m_srcIn hold no more than that.
        const long n = long(std::min<int64_t>({frames, end - feedTime, int64_t(kFeedChunkFrames)}));
        if (n <= 0)
            return 0;
        const AudioRingBufferError err =
            m_feedRing->Fetch(feedReadBufferList, uint32_t(n), feedTime, 0, nullptr);
        if (err < 0)
            continue; // the writer overtook feedTime: take up from the new start
        if (err > 0)
            return 0;

        const float* in0 = ablChannel(feedReadBufferList, 0);
        if (m_kind == Kind::Aux) {
            // With talkback off the stream sends zeros instead of stopping, so packets keep their
            // pace. feedTime moves on as well, so what was captured meanwhile is not sent later.
            if (tbOn.load(std::memory_order_relaxed))
                std::memcpy(m_srcIn, in0, sizeof(float) * size_t(n));
            else
                std::memset(m_srcIn, 0, sizeof(float) * size_t(n));
        } else if (m_chanCount == 1) {
            const float* in1 = ablChannel(feedReadBufferList, 1);
            // Halving before the sum keeps the mix within the range of its inputs: 0.8 and 0.4
            // give 0.6, and two samples at 1.0 give 1.0.
            for (long i = 0; i < n; ++i)
                m_srcIn[i] = in0[i] * 0.5f + in1[i] * 0.5f;
        } else {
            const float* in1 = ablChannel(feedReadBufferList, 1);
            for (long i = 0; i < n; ++i) {
                m_srcIn[2 * i] = in0[i];
                m_srcIn[2 * i + 1] = in1[i];
            }
        }
        // Moved only after a successful fetch, so an early return skips no audio.
        feedTime += n;
        return n;
    }
    return 0;
}

long AacLinkStream::srcInputCallback(void* context, float** data)
{
    auto* self = static_cast<AacLinkStream*>(context);
    long n = self->pullInput(kFeedChunkFrames);
    if (n <= 0) {
        // feed() asks only for what the ring holds, so this is a ring reset under the reader. The converter
        // takes a short silence: telling it "no input" would end its stream for good.
        if (self->m_starvedReads++ == 0)
            std::fprintf(stderr, "AAC: captured audio ran out under the rate converter\n");
        // Fits easily in m_srcIn, which holds 512 frames.
        n = 64;
        std::memset(self->m_srcIn, 0, sizeof(float) * size_t(n) * size_t(self->m_chanCount));
    }
    // The made-up silence counts too, since the converter turns it into output like any other
    // input. feedTime does not move for it, because nothing was taken from the ring.
    self->m_srcDelivered += double(n);
    *data = self->m_srcIn;
    return n;
}

void AacLinkStream::sendPacket(void* context, const uint8_t* data, int size)
{
    auto* self = static_cast<AacLinkStream*>(context);
    AudioBuffer& buffer = self->feedCompressedBufferList->mBuffers[0];
    if (size <= 0 || uint32_t(size) > self->m_packetCapacity) {
        // Never cut: a part of an access unit does not decode at the far end.
        std::fprintf(stderr, "AAC: the encoder made a packet of %d bytes, more than AAC allows; not sent\n",
                     size);
        return;
    }
    // The sink is given this copy in locked memory, which the next packet overwrites. Packets that
    // were turned away above are not in the count feed() returns.
    std::memcpy(buffer.mData, data, size_t(size));
    buffer.mDataByteSize = uint32_t(size);
    ++self->m_packets;
    self->m_sink(self->m_sinkContext, static_cast<const uint8_t*>(buffer.mData), size);
}

int AacLinkStream::feed(AudioRingBuffer* inputRing, PacketSink sink, void* context)
{
    if (!isBuilt() || !inputRing || !inputRing->mBuffers || inputRing->mNumberChannels < inputChannels() ||
        inputRing->mBytesPerFrame != sizeof(float) || !sink)
        return -1;
    m_feedRing = inputRing;
    m_sink = sink;
    m_sinkContext = context;
    m_packets = 0;
    bool failed = false;
    for (;;) {
        // Read anew on each turn, as the capture side may add audio while packets are being
        // encoded.
        int64_t start, end;
        if (inputRing->GetTimeBounds(start, end) != kAudioRingBufferError_OK)
            break;
        snapFeedTime(start, end);
        const int64_t available = end - feedTime;
        long produced = 0;
        if (m_feedBypass) {
            // Returns 0 once the ring is drained, which ends the loop. What does not fill a packet
            // waits inside the encoder, not in the ring.
            produced = pullInput(long(std::min<int64_t>(available, kFeedChunkFrames)));
            if (produced <= 0)
                break;
            feedSRCTime += double(produced);
            failed = Encoder.writeInterleaved(m_srcIn, int(produced), &sendPacket, this) < 0;
        } else {
            // Ask the converter only for what the ring can back: it may read up to a chunk and its
            // look-ahead beyond the input its output needs.
            const double reachable =
                std::floor((double(available) + m_srcDelivered - m_feedMargin) * m_feedRatio - feedSRCTime);
            if (reachable < 1)
                break;
            // m_srcOut holds one packet's worth of frames, so a longer backlog takes several
            // turns.
            const long want = long(std::min<double>(reachable, kFeedOutFrames));
            produced = src_callback_read(srcUnit, m_feedRatio, want, m_srcOut);
            if (produced <= 0) {
                if (const int err = src_error(srcUnit))
                    std::fprintf(stderr, "AAC: rate converter: %s\n", src_strerror(err));
                break;
            }
            feedSRCTime += double(produced);
            failed = Encoder.writeInterleaved(m_srcOut, int(produced), &sendPacket, this) < 0;
        }
        if (failed)
            break;
    }
    // The ring is borrowed for this call only.
    m_feedRing = nullptr;
    return failed ? -1 : m_packets;
}

// Receiving.

void AacLinkStream::storeSource(uint32_t frames)
{
    // The converter may give nothing for its first input, so 0 frames is normal. After a failed
    // store the rest of the payload is skipped.
    if (frames == 0 || m_fillFailed)
        return;
    // Cue audio is muted by storing zeros, not by leaving it out, so sourceTime goes on and the
    // cue returns at its proper place.
    if (m_kind == Kind::Aux && tbCueMute.load(std::memory_order_relaxed) &&
        tbOn.load(std::memory_order_relaxed))
        std::memset(ablChannel(sourceWriteBufferList, 0), 0, sizeof(float) * frames);
    if (m_fillRing->Store(sourceWriteBufferList, frames, sourceTime) != kAudioRingBufferError_OK) {
        m_fillFailed = true;
        return;
    }
    sourceTime += frames;
}

// The decoder passes on only blocks with the channel count it was opened with, so channels equals
// m_chanCount and the work buffers fit. A block longer than 1024 frames is handled in pieces: 2048
// frames take two turns.
void AacLinkStream::storeDecoded(const float* const* planes, int channels, int frames)
{
    const int outs = outputChannels();
    for (int done = 0; done < frames && !m_fillFailed;) {
        const int n = std::min(kDecodeChunk, frames - done);
        if (m_fillBypass) {
            // min(o, channels - 1) sends a mono channel to both outputs, and keeps left and right
            // apart in stereo.
            for (int o = 0; o < outs; ++o)
                std::memcpy(ablChannel(sourceWriteBufferList, uint32_t(o)),
                            planes[std::min(o, channels - 1)] + done, sizeof(float) * size_t(n));
            storeSource(uint32_t(n));
        } else {
            for (int c = 0; c < channels; ++c) {
                const float* src = planes[c] + done;
                for (int i = 0; i < n; ++i)
                    m_decIn[size_t(i) * channels + c] = src[i];
            }
            SRC_DATA d{};
            d.data_in = m_decIn;
            d.input_frames = n;
            d.src_ratio = m_fillRatio;
            // The stream goes on with the next packet; the converter keeps its filter history, so
            // blocks join without a gap.
            d.end_of_input = 0;
            // src_process may use only part of the input when the output space fills up, so the
            // rest is offered again from where it stopped.
            while (d.input_frames > 0 && !m_fillFailed) {
                d.data_out = m_decOut;
                d.output_frames = m_decOutFrames;
                if (const int err = src_process(m_fillSrc, &d)) {
                    std::fprintf(stderr, "AAC: rate converter: %s\n", src_strerror(err));
                    m_fillFailed = true;
                    break;
                }
                const long gen = d.output_frames_gen;
                for (int o = 0; o < outs; ++o) {
                    float* dest = ablChannel(sourceWriteBufferList, uint32_t(o));
                    const int c = std::min(o, channels - 1);
                    for (long i = 0; i < gen; ++i)
                        dest[i] = m_decOut[size_t(i) * channels + c];
                }
                storeSource(uint32_t(gen));
                d.data_in += size_t(d.input_frames_used) * channels;
                d.input_frames -= d.input_frames_used;
                // No progress on either side would otherwise loop forever.
                if (d.input_frames_used == 0 && gen == 0)
                    break;
            }
        }
        done += n;
    }
}

void AacLinkStream::decodedBlock(void* context, const float* const* planes, int channels, int frames)
{
    static_cast<AacLinkStream*>(context)->storeDecoded(planes, channels, frames);
}

bool AacLinkStream::fill(const uint8_t* payload, size_t size, AudioRingBuffer* outputRing)
{
    if (!isBuilt() || !outputRing || !outputRing->mBuffers ||
        outputRing->mNumberChannels < outputChannels() || outputRing->mBytesPerFrame != sizeof(float))
        return false;
    m_fillRing = outputRing;
    // Cleared for each payload, so one failed store does not silence the packets after it.
    m_fillFailed = false;
    const int frames = Decoder.decode(payload, size, &decodedBlock, this);
    m_fillRing = nullptr;
    // A payload that decodes to 0 frames still counts as success.
    return frames >= 0 && !m_fillFailed;
}
