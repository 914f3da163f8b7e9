#pragma once

// AAC-LC coding of the link's streams with raw access units (no ADTS): both ends know the stream's rate and
// channel count, and build the 2-byte AudioSpecificConfig from them. Planar float in and out, 1024 frames
// per packet.

#include <cstddef>
#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// The AudioSpecificConfig of an AAC-LC stream: object type 2, the rate's frequency index, the channel
// configuration. False for a rate without an index or a channel count outside 1 to 7.
bool aacSpecificConfig(int sampleRate, int channels, uint8_t out[2]);

class AacEncoder {
public:
    // Receives every packet the encoder completes, whole.
    using PacketSink = void (*)(void* context, const uint8_t* data, int size);

    // The encoder's search method for a bit rate: "fast" from 57344 bit/s up, where it keeps levels within
    // 0.5 dB at less than half the cost of "twoloop"; "twoloop" below, where "fast" loses up to 2 dB of a
    // tone and the streams are cheap anyway.
    static const char* defaultCoder(int bitRate) { return bitRate >= 57344 ? "fast" : "twoloop"; }

    AacEncoder() = default;
    ~AacEncoder();
    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    // False (and closed) when the codec cannot be opened with these settings. A null coder takes
    // defaultCoder(bitRate).
    bool open(int sampleRate, int channels, int bitRate, const char* coder = nullptr);
    void close();
    bool isOpen() const { return m_ctx != nullptr; }
    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }
    // The largest packet the encoder makes: AAC's limit of 6144 bits per channel.
    int maxPacketBytes() const;
    // Frames waiting for a packet of 1024 to fill.
    int pendingFrames() const { return m_pending; }

    // Takes frames, one float buffer per channel (or interleaved), and hands each completed packet to the
    // sink. Returns the number of packets, or -1 when the codec failed.
    int write(const float* const* planes, int frames, PacketSink sink, void* context);
    int writeInterleaved(const float* samples, int frames, PacketSink sink, void* context);

    template <typename F> int write(const float* const* planes, int frames, F& sink)
    {
        return write(planes, frames, &thunk<F>, &sink);
    }

private:
    template <typename F> static void thunk(void* context, const uint8_t* data, int size)
    {
        (*static_cast<F*>(context))(data, size);
    }
    int encodePending(PacketSink sink, void* context);
    // The loop behind write and writeInterleaved: fills the pending frame through copy(plane, channel,
    // first frame, frames) and encodes it each time it is full.
    template <typename Copy> int take(int frames, PacketSink sink, void* context, Copy copy);

    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int m_sampleRate = 0;
    int m_channels = 0;
    int m_pending = 0;
    int64_t m_pts = 0;
};

class AacDecoder {
public:
    // Receives each decoded block: one float buffer per channel of the stream.
    using FrameSink = void (*)(void* context, const float* const* planes, int channels, int frames);

    // The largest payload decode() takes; bigger than any IAX2 datagram can carry.
    static constexpr size_t kMaxPayload = 65535;

    AacDecoder() = default;
    ~AacDecoder();
    AacDecoder(const AacDecoder&) = delete;
    AacDecoder& operator=(const AacDecoder&) = delete;

    bool open(int sampleRate, int channels);
    void close();
    bool isOpen() const { return m_ctx != nullptr; }
    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }

    // Decodes one access unit of any size. Returns the frames handed to the sink, or -1 when the packet does
    // not decode (the decoder stays usable for the next one). Blocks whose rate or channel count differ from
    // the stream's (only damaged packets make them) are dropped.
    int decode(const uint8_t* data, size_t size, FrameSink sink, void* context);

    template <typename F> int decode(const uint8_t* data, size_t size, F& sink)
    {
        return decode(data, size, &thunk<F>, &sink);
    }

private:
    template <typename F>
    static void thunk(void* context, const float* const* planes, int channels, int frames)
    {
        (*static_cast<F*>(context))(planes, channels, frames);
    }

    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    uint8_t* m_input = nullptr; // padded copy of the payload
    size_t m_inputSize = 0;
    int m_sampleRate = 0;
    int m_channels = 0;
    bool m_lastFailed = false;
};
