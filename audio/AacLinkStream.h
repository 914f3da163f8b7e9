#pragma once

// One AAC stream of the IAX audio link: the coders, the rate converters and the lists that carry captured
// audio from an input ring into packets for the call, and received packets into an output ring.
//
// The main stream takes two captured channels and plays two output channels; a mono call sends their
// average and plays its channel on both. The aux stream takes the one talkback channel (zeros while
// talkback is off) and plays the one cue channel (zeros while talkback and cue mute are both on).
//
// build() and teardown() run on the owner's thread; feed() and fill() on the one thread that carries the
// call, never at the same time as build() or teardown(). Everything feed() and fill() use is made at build
// and lives in locked memory; nothing grows per packet.

#include "audio/AacCoder.h"
#include "audio/AudioRingBuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef struct SRC_STATE_tag SRC_STATE;

class AacLinkStream {
public:
    enum class Kind { Main, Aux };

    using PacketSink = AacEncoder::PacketSink;

    explicit AacLinkStream(Kind kind = Kind::Main);
    ~AacLinkStream();
    AacLinkStream(const AacLinkStream&) = delete;
    AacLinkStream& operator=(const AacLinkStream&) = delete;

    Kind kind() const { return m_kind; }
    // Channels of the rings on each side: 2 for the main stream, 1 for the aux stream.
    int inputChannels() const { return m_kind == Kind::Main ? 2 : 1; }
    int outputChannels() const { return m_kind == Kind::Main ? 2 : 1; }

    // Builds the coders for a call of callRate and chanCount, captured at inputRate and played at outputRate.
    // False, leaving no coder, for a rate without an AAC bit rate or a coder that cannot be made.
    // feedTime restarts at 0, sourceTime at 0.
    bool build(int callRate, int chanCount, double inputRate, double outputRate);
    void teardown();
    bool isBuilt() const { return Encoder.isOpen(); }
    int callRate() const { return m_callRate; }
    int chanCount() const { return m_chanCount; }
    int bitRate() const { return m_bitRate; }

    // Sends what the input ring holds past feedTime: every packet the encoder completes goes to the sink
    // (1024 samples each). What is too little for the rate converter waits in the ring. Returns the number
    // of packets, -1 when not built or the ring does not fit.
    int feed(AudioRingBuffer* inputRing, PacketSink sink, void* context);
    template <typename F> int feed(AudioRingBuffer* inputRing, F& sink)
    {
        return feed(inputRing, &thunk<F>, &sink);
    }

    // Decodes one received payload and stores its audio into the output ring at sourceTime. False when not
    // built, the ring does not fit or the payload does not decode (what was decoded is kept).
    bool fill(const uint8_t* payload, size_t size, AudioRingBuffer* outputRing);

    // Aux flags, set from any thread.
    void setTalkback(bool on) { tbOn.store(on, std::memory_order_relaxed); }
    void setCueMute(bool on) { tbCueMute.store(on, std::memory_order_relaxed); }
    // Times the rate converter found the input ring empty under it (only a ring reset while feeding does
    // that); it was given a short silence each time.
    uint64_t starvedReads() const { return m_starvedReads; }
    // A new call plays from time 0 again.
    void restartSource() { sourceTime = 0; }

    AacEncoder Encoder;
    AacDecoder Decoder;
    SRC_STATE* srcUnit = nullptr; // input rate to call rate, pulling from the input ring
    int64_t feedTime = 0;         // input-ring time of the next frame the rate converter takes
    double feedSRCTime = 0;       // frames handed to the encoder, at the call rate
    int64_t sourceTime = 0;       // output-ring time of the next decoded frame

    AudioBufferList* feedReadBufferList = nullptr; // fetched input, input channels
    uint32_t feedReadBufferSize = 0;
    AudioBufferList* feedCompressedBufferList = nullptr; // one packet, as large as the encoder makes them
    uint32_t compressedbuffSize = 0;
    AudioBufferList* sourceWriteBufferList = nullptr; // decoded audio at the output rate, output channels
    uint32_t sourcebuffSize = 0;

    std::atomic<bool> tbOn{false};      // aux: talkback is on
    std::atomic<bool> tbCueMute{false}; // aux: mute the cue while talkback is on

    // Input frames fetched past what the rate converter may ask for in one read.
    static constexpr uint32_t kFeedChunkFrames = 512;

private:
    template <typename F> static void thunk(void* context, const uint8_t* data, int size)
    {
        (*static_cast<F*>(context))(data, size);
    }
    static long srcInputCallback(void* self, float** data);
    static void sendPacket(void* self, const uint8_t* data, int size);
    static void decodedBlock(void* self, const float* const* planes, int channels, int frames);

    // Fetches up to `frames` frames at feedTime and mixes them to the stream's channels in m_srcIn
    // (interleaved). Returns the frames taken, 0 when none.
    long pullInput(long frames);
    void snapFeedTime(int64_t start, int64_t end);
    void storeDecoded(const float* const* planes, int channels, int frames);
    void storeSource(uint32_t frames);

    Kind m_kind;
    int m_callRate = 0;
    int m_chanCount = 0;
    int m_bitRate = 0;
    double m_inputRate = 0;
    double m_outputRate = 0;

    // Sending.
    double m_feedRatio = 1;    // call rate / input rate
    bool m_feedBypass = true;  // equal rates: no converter
    double m_feedMargin = 0;   // input the converter may hold beyond what its output needs
    double m_srcDelivered = 0; // input frames handed to the converter
    float* m_srcIn = nullptr;  // interleaved stream channels, kFeedChunkFrames
    float* m_srcOut = nullptr; // interleaved stream channels, kFeedOutFrames
    size_t m_srcBlockSize = 0;
    AudioRingBuffer* m_feedRing = nullptr;
    PacketSink m_sink = nullptr;
    void* m_sinkContext = nullptr;
    uint32_t m_packetCapacity = 0; // the encoder's largest packet
    int m_packets = 0;
    bool m_feedFailed = false;
    uint64_t m_starvedReads = 0;

    // Receiving.
    SRC_STATE* m_fillSrc = nullptr; // call rate to output rate
    bool m_fillBypass = true;
    double m_fillRatio = 1;
    float* m_decIn = nullptr;  // interleaved stream channels, 1024 frames
    float* m_decOut = nullptr; // interleaved stream channels, m_decOutFrames
    long m_decOutFrames = 0;
    size_t m_decBlockSize = 0;
    AudioRingBuffer* m_fillRing = nullptr;
    bool m_fillFailed = false;
};
