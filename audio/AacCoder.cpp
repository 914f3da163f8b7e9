/*
 * Turns float audio into raw AAC packets and back through libavcodec, handing results to the
 * caller's function pointer during the call. For encoding, blocks of any length collect in one
 * reusable frame, which goes to the codec each time it fills. For decoding, a payload is copied
 * into a padded buffer, and its audio is passed on only in the format, rate and channel count
 * fixed at opening. Opening closes first, and closing also undoes a half-finished opening, so both
 * objects can be reopened. Coding calls on a closed object return -1.
 */
#include "audio/AacCoder.h"

#include "audio/LockedMemory.h"
#include "iax2/CallConventions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

// The position in the table goes into the 4-bit field of the config, so the order of the entries
// matters: 48000 gives 3, 8000 gives 11. Only exact matches count, and -1 makes both open()
// functions refuse the rate.
int frequencyIndex(int sampleRate)
{
    static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < int(std::size(rates)); ++i)
        if (rates[i] == sampleRate)
            return i;
    return -1;
}

// The codec library's informative lines (statistics at every close) are not for the console; its errors
// are. A level the program chose itself is left alone.
void quietCodecLog()
{
    static std::once_flag once;
    // The log level belongs to the whole process and both coders come through here, so only the
    // first opening looks at it.
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO)
            av_log_set_level(AV_LOG_ERROR);
    });
}

void logError(const char* what, int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    std::fprintf(stderr, "AAC: %s: %s\n", what, text);
}

} // namespace

bool aacSpecificConfig(int sampleRate, int channels, uint8_t out[2])
{
    const int index = frequencyIndex(sampleRate);
    // Checked before anything is written, so out keeps its old contents on false.
    if (index < 0 || channels < 1 || channels > 7)
        return false;
    // 5 bits object type (2: AAC-LC), 4 bits frequency index, 4 bits channel configuration, then the
    // GASpecificConfig bits (frame length 1024, no core coder, no extension) all 0.
    const unsigned bits = (2u << 11) | (unsigned(index) << 7) | (unsigned(channels) << 3);
    // High byte first. 48000 Hz stereo gives 0x1000 + (3 << 7 = 0x180) + (2 << 3 = 0x10) = 0x1190,
    // stored as 0x11 0x90.
    out[0] = uint8_t(bits >> 8);
    out[1] = uint8_t(bits & 0xFF);
    return true;
}

// Encoder.

AacEncoder::~AacEncoder()
{
    close();
}

bool AacEncoder::open(int sampleRate, int channels, int bitRate, const char* coder)
{
    close();
    quietCodecLog();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec || channels < 1 || channels > 2 || bitRate <= 0 || frequencyIndex(sampleRate) < 0)
        return false;
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_ctx || !m_frame || !m_packet) {
        close();
        return false;
    }
    m_ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_ctx->sample_rate = sampleRate;
    m_ctx->bit_rate = bitRate;
    m_ctx->profile = FF_PROFILE_AAC_LOW;
    // One tick is one sample, so encodePending() can count pts in frames.
    m_ctx->time_base = AVRational{1, sampleRate};
    av_channel_layout_default(&m_ctx->ch_layout, channels);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "aac_coder", coder ? coder : defaultCoder(bitRate), 0);
    int err = avcodec_open2(m_ctx, codec, &options);
    // avcodec_open2 leaves entries it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&options);
    if (err < 0) {
        logError("the encoder does not open", err);
        close();
        return false;
    }
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    m_frame->sample_rate = sampleRate;
    m_frame->nb_samples = iax2::conventions::kAacFramesPerPacket;
    av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout);
    // take() fills frames of exactly this length, so a codec with another frame size is turned
    // down. The buffer is sized from the format, layout and sample count, which therefore have to
    // be set first.
    if (m_ctx->frame_size != iax2::conventions::kAacFramesPerPacket || av_frame_get_buffer(m_frame, 0) < 0) {
        close();
        return false;
    }
    m_sampleRate = sampleRate;
    m_channels = channels;
    m_pending = 0;
    m_pts = 0;
    return true;
}

void AacEncoder::close()
{
    // These free functions accept null and reset the pointers, so this works after a partial
    // open() and when called twice. Frames still waiting for a full packet are discarded.
    avcodec_free_context(&m_ctx);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    m_sampleRate = 0;
    m_channels = 0;
    m_pending = 0;
}

int AacEncoder::maxPacketBytes() const
{
    return iax2::conventions::aacMaxPacketBytes(std::max(m_channels, 1));
}

int AacEncoder::encodePending(PacketSink sink, void* context)
{
    // The stamp is the number of samples sent before this frame: 0, 1024, 2048 and so on.
    // m_pending is cleared before the codec is called, so a refused frame is dropped, not sent
    // again.
    m_frame->pts = m_pts;
    m_pts += m_pending;
    m_pending = 0;
    int err = avcodec_send_frame(m_ctx, m_frame);
    if (err < 0) {
        logError("the encoder refused a frame", err);
        return -1;
    }
    int packets = 0;
    // One frame in need not mean one packet out: the codec may hold the first one back and report
    // EAGAIN at once, which gives 0 packets and is no error.
    for (;;) {
        err = avcodec_receive_packet(m_ctx, m_packet);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            break;
        if (err < 0) {
            logError("the encoder failed", err);
            return -1;
        }
        if (m_packet->size > 0) {
            sink(context, m_packet->data, m_packet->size);
            ++packets;
        }
        // The packet's data is released here, so a sink that needs the bytes later has to copy
        // them.
        av_packet_unref(m_packet);
    }
    return packets;
}

// Splits the input at packet borders. With 700 frames pending and 512 new ones, the first pass
// copies 324 and encodes, and the second leaves 188 pending for the next call.
template <typename Copy> int AacEncoder::take(int frames, PacketSink sink, void* context, Copy copy)
{
    if (!m_ctx)
        return -1;
    int packets = 0;
    int done = 0;
    while (done < frames) {
        // The codec may still hold a reference to the last frame sent, and writing into it would
        // change audio not yet coded. Checking once per frame is enough, as no reference is taken
        // while it fills.
        if (m_pending == 0 && av_frame_make_writable(m_frame) < 0)
            return -1;
        const int n = std::min(frames - done, iax2::conventions::kAacFramesPerPacket - m_pending);
        for (int c = 0; c < m_channels; ++c)
            copy(reinterpret_cast<float*>(m_frame->extended_data[c]) + m_pending, c, done, n);
        m_pending += n;
        done += n;
        if (m_pending == iax2::conventions::kAacFramesPerPacket) {
            const int sent = encodePending(sink, context);
            if (sent < 0)
                return -1;
            packets += sent;
        }
    }
    return packets;
}

int AacEncoder::write(const float* const* planes, int frames, PacketSink sink, void* context)
{
    return take(frames, sink, context, [planes](float* dest, int c, int done, int n) {
        std::memcpy(dest, planes[c] + done, sizeof(float) * size_t(n));
    });
}

int AacEncoder::writeInterleaved(const float* samples, int frames, PacketSink sink, void* context)
{
    const int channels = m_channels;
    return take(frames, sink, context, [samples, channels](float* dest, int c, int done, int n) {
        // In stereo, done = 324 and c = 1 start at samples[649], and steps of 2 stay on that
        // channel.
        const float* src = samples + size_t(done) * channels + c;
        for (int i = 0; i < n; ++i)
            dest[i] = src[size_t(i) * channels];
    });
}

// Decoder.

AacDecoder::~AacDecoder()
{
    close();
}

bool AacDecoder::open(int sampleRate, int channels)
{
    close();
    quietCodecLog();
    uint8_t config[2];
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    if (!codec || channels < 1 || channels > 2 || !aacSpecificConfig(sampleRate, channels, config))
        return false;
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    // Stored before the allocation because close() needs the size to free the block.
    m_inputSize = kMaxPayload + AV_INPUT_BUFFER_PADDING_SIZE;
    m_input = static_cast<uint8_t*>(allocateLockedBlock(m_inputSize));
    if (!m_ctx || !m_frame || !m_packet || !m_input) {
        close();
        return false;
    }
    // The context owns this block and frees it itself, so it has to come from libavutil's
    // allocator. The zeroed tail is the padding the codec requires after the two bytes.
    m_ctx->extradata = static_cast<uint8_t*>(av_mallocz(sizeof config + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!m_ctx->extradata) {
        close();
        return false;
    }
    std::memcpy(m_ctx->extradata, config, sizeof config);
    m_ctx->extradata_size = sizeof config;
    m_ctx->sample_rate = sampleRate;
    av_channel_layout_default(&m_ctx->ch_layout, channels);
    m_ctx->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
    const int err = avcodec_open2(m_ctx, codec, nullptr);
    if (err < 0) {
        logError("the decoder does not open", err);
        close();
        return false;
    }
    m_sampleRate = sampleRate;
    m_channels = channels;
    m_lastFailed = false;
    return true;
}

void AacDecoder::close()
{
    avcodec_free_context(&m_ctx);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    if (m_input) {
        freeLockedBlock(m_input, m_inputSize);
        m_input = nullptr;
    }
    m_sampleRate = 0;
    m_channels = 0;
}

int AacDecoder::decode(const uint8_t* data, size_t size, FrameSink sink, void* context)
{
    if (!m_ctx)
        return -1;
    // An empty packet would tell the codec that the stream has ended, and it would refuse later
    // ones. The message is printed for the first failure in a row; a good packet arms it again.
    if (size == 0 || size > kMaxPayload || !data) {
        if (!m_lastFailed)
            std::fprintf(stderr, "AAC: dropped a packet of %zu bytes\n", size);
        m_lastFailed = true;
        return -1;
    }
    std::memcpy(m_input, data, size);
    // The codec may read past the end of the payload, and the zeros keep it from meeting leftovers
    // of a longer earlier packet.
    std::memset(m_input + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    m_packet->data = m_input;
    m_packet->size = int(size);
    int err = avcodec_send_packet(m_ctx, m_packet);
    m_packet->data = nullptr;
    m_packet->size = 0;
    int frames = 0;
    bool failed = err < 0;
    while (!failed) {
        err = avcodec_receive_frame(m_ctx, m_frame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            break;
        if (err < 0) {
            failed = true;
            break;
        }
        const int ch = m_frame->ch_layout.nb_channels;
        if (m_frame->format == AV_SAMPLE_FMT_FLTP && ch == m_channels &&
            m_frame->sample_rate == m_sampleRate && m_frame->nb_samples > 0) {
            sink(context, reinterpret_cast<const float* const*>(m_frame->extended_data), ch,
                 m_frame->nb_samples);
            frames += m_frame->nb_samples;
        } else {
            failed = true; // a damaged packet switched the layout; its audio is not ours
        }
        av_frame_unref(m_frame);
    }
    if (failed) {
        if (!m_lastFailed)
            std::fprintf(stderr, "AAC: dropped a packet of %zu bytes that does not decode\n", size);
        m_lastFailed = true;
        // Blocks that reached the sink before the failure still count, so -1 means that nothing
        // was delivered. A plain 0 means the packet was accepted but gave no audio yet.
        return frames > 0 ? frames : -1;
    }
    m_lastFailed = false;
    return frames;
}
