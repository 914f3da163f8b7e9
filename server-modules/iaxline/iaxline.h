#pragma once

// The player that puts one IAX telephone line on the air: the caller's voice played into the mixer at a
// latency that adapts to the network's jitter (a variable-rate converter absorbs the clock drift), an
// effect chain on the caller's audio, a mix-minus return feed through a second chain, side tones laid
// over the feed, and segue to the next player. AAC calls carry a second pair of streams: the caller's
// talkback, played into Cue while it carries sound, and the Cue bus sent back to the caller.

#include "audio/AacCoder.h"
#include "audio/AudioRingBuffer.h"
#include "server-modules/host/QxPlayer.h"
#include "server-modules/iaxline/DeferredRender.h"
#include "server-modules/iaxline/LineResampler.h"
#include "server-modules/iaxline/LineTable.h"
#include "server-modules/unithost/AUManager.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class iaxline : public QxPlayer {
public:
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    explicit iaxline(uint32_t number);
    ~iaxline() override;
    iaxline(const iaxline&) = delete;
    iaxline& operator=(const iaxline&) = delete;

    // False when the chain could not be made: the player must be deleted.
    bool isValid() const { return auChain != nullptr; }

    bool load(uint16_t line, uint32_t uid);
    bool SetupAudio(int codec, uint16_t rate, uint8_t channels);

    AUManager* getAUManager(uint8_t bus) override;
    void start() override;
    void stop() override;
    void skipback() override {}
    void skipahead() override {}
    void volChange(float value) override { storeVolume(value); }
    void balChange(float value) override { storeBalance(value); }
    void busChange(uint32_t mask) override { storeBus(mask); }
    void setPosition(float) override {}
    void setStatus(uint32_t bits) override { storeStatus(bits); }
    void setFeed(uint32_t bus, float value) override { storeFeed(bus, value, feedVol); }
    OSStatus renderIntoMixer(void* mixer, uint32_t* busMask, AudioUnitRenderActionFlags* flags,
                             const AudioTimeStamp* timeStamp, uint32_t frames, AudioBufferList* buffers,
                             uint8_t* pass) override;

    // Line procedures (entered in the line record by SetupAudio).
    static int FillSourceBuffer(iaxline* player, const uint8_t* data, int length);
    static const uint8_t* IAXFeedGetBuffer(iaxline* player, int* length, int* samples);
    static int aux_FillSourceBuffer(iaxline* player, const uint8_t* data, int length);
    static const uint8_t* aux_IAXFeedGetBuffer(iaxline* player, int* length, int* samples);

    // Render callbacks.
    static OSStatus ReadSourceBuffer(void* context, int64_t inputTime, uint32_t frames, AudioBufferList* out);
    static OSStatus AUChainSource(void* inRefCon, AudioUnitRenderActionFlags* flags,
                                  const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                  AudioBufferList* buffers);
    static OSStatus AUChainFeedSource(void* inRefCon, AudioUnitRenderActionFlags* flags,
                                      const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                      AudioBufferList* buffers);
    static OSStatus IAXFeedCallBack(void* context, int64_t inputTime, uint32_t frames, AudioBufferList* out);
    static OSStatus deferredSource(void* context, AudioUnitRenderActionFlags* flags, uint32_t frames,
                                   AudioBufferList* out);
    static OSStatus aux_deferredSource(void* context, AudioUnitRenderActionFlags* flags, uint32_t frames,
                                       AudioBufferList* out);
    static OSStatus aux_ReadSourceBuffer(void* context, int64_t inputTime, uint32_t frames,
                                         AudioBufferList* out);
    static OSStatus aux_IAXFeedCallBack(void* context, int64_t inputTime, uint32_t frames,
                                        AudioBufferList* out);

    // Look-ahead for the feed pump and the mixer, which go through the lines in turn and find each one's
    // memory cold: while one line works, the lines after it are asked for, in two stages. The State
    // forms ask for this player's own lines (its state and converter) and read nothing; the Buffers forms
    // read its pointers (cached by then) and ask for what they point to: chain, rings, buffers.
    void prefetchFeedState() const;
    void prefetchFeedBuffers() const;
    void prefetchRenderState() const;
    void prefetchRenderBuffers() const;

    // Writes a tone into the side-tone ring and has the feed play it to the caller before the feed
    // returns. Waits for an earlier tone to finish, at most its length and one second more (host time);
    // then this tone is skipped. False when the tone was not written.
    bool GenerateSideTone(double rate, double seconds, double frequency, float amplitude);

    void checkSegueInThread();

    // The members below are grouped by the thread that writes them, each group on cache lines of its
    // own: the mixer thread and the line manager's process thread touch every line once per cycle, and
    // a line shared between their writes would travel from core to core several times a cycle.

    // Set up with the call's audio (SetupAudio), then only read.
    alignas(kCacheLine) AudioStreamBasicDescription iaxAudioFormat;
    SampleCoding lineCoding = SampleCoding::Ulaw;
    std::atomic<uint8_t> auxEnabled{0}; // set by the process thread on the first aux frame
    std::atomic<uint8_t> playSideTone{0};
    int32_t lineNum = -1;
    float feedVol = 0.5f;
    float duration = 0;
    // Set by the first frame received (the process thread); the render reads it.
    std::atomic<double> FirstSourceWriteTime{-1};
    AUManager* auChain = nullptr;
    AUManager* auFeed = nullptr;
    AudioRingBuffer* sourceRingBuffer = nullptr;
    AudioRingBuffer* feedMinusRingBuffer = nullptr;
    AudioRingBuffer* SideToneRingBuffer = nullptr;

    // Adaptive playout and meters: the mixer thread, every cycle.
    alignas(kCacheLine) double TargetLatency = 0;
    double MaxLatency = 0;
    double MinLatency = 0;
    double IOOffset = 0;
    double errAcc = 0;
    // Set by the first read that plays the caller (the mixer thread); other threads may watch for it.
    std::atomic<double> FirstSourceReadTime{-1};
    uint32_t pullSizeFrames = 0;
    float avrFactor = 1.0f;
    uint32_t outSampCount = 0;
    float vuPeak[2] = {0, 0};
    float vuAvr[2] = {0, 0};

    // Receive and feed: the process thread, with every frame received or sent.
    alignas(kCacheLine) std::atomic<double> SourceWriteTime{-1};
    double FeedSampleCount = 0;
    double NextFeedReadTime = -1;
    double sidetonePos = 0;
    uint32_t inbufferSizeFrames = 0;

    LineResampler FormatConverter;   // line format -> mixer format, with the playback speed: the mixer
    LineResampler feedConverterUnit; // feed chain -> line format: the process thread
    // On machines with more than one processor: the caller's playout and chain (and the talkback's
    // playout) rendered ahead on workers of their own.
    DeferredRender deferredRender;
    DeferredRender aux_deferredRender;

    // AAC calls: the coders of the main stream, and the aux streams (talkback in, Cue out).
    AacEncoder* feedCoder = nullptr;
    AacDecoder* fillDecoder = nullptr;
    AacEncoder* aux_feedCoder = nullptr;
    AacDecoder* aux_fillDecoder = nullptr;
    AudioRingBuffer* aux_sourceRingBuffer = nullptr;
    LineResampler aux_FormatConverter;   // talkback (11025 Hz mono) -> mixer format, both channels
    LineResampler aux_feedConverterUnit; // Cue bus summed to mono -> 11025 Hz
    AudioStreamBasicDescription aux_iaxAudioFormat;
    std::atomic<double> aux_FirstSourceWriteTime{-1}; // set by the first packet received
    // The talkback's playout: the mixer thread.
    alignas(kCacheLine) double aux_FirstSourceReadTime = -1;
    double aux_IOOffset = 0;
    double aux_errAcc = 0;
    uint32_t aux_pullSizeFrames = 0;
    float aux_source_pk = 0;
    // The aux streams' receive and feed: the process thread.
    alignas(kCacheLine) std::atomic<double> aux_SourceWriteTime{-1};
    double aux_FeedSampleCount = 0;
    double aux_NextFeedReadTime = -1;
    uint32_t aux_inbufferSizeFrames = 0;

private:
    void bookkeeping(uint32_t lineFrames);
    // Stores the output of one cycle into feedMinusRingBuffer as the feed subtracts it.
    void storeOwnOutput(AudioBufferList* out, uint32_t frames, int64_t at);
    void releaseSideToneGate();
    void freeAudio();
    bool setupAac(uint16_t rate, uint8_t channels, uint32_t feedFrames);
    // Decodes one AAC packet into the list (at most 1024 frames); the frame count, 0 when none.
    static uint32_t decodePacket(AacDecoder* decoder, const uint8_t* data, int length, AudioBufferList* list);
    // Renders frames of the converter into the encoder until it completes a packet, which goes into
    // `packet`; its byte size, 0 when the feed ran out or the encoder did not complete exactly one packet.
    static int encodePacket(AacEncoder* coder, LineResampler& converter, AudioBufferList* frames,
                            AudioBufferList* packet, double& sampleCount, double nextReadTime);

    alignas(kCacheLine) AudioBufferList* sourceWriteBufferList = nullptr;
    AudioBufferList* feedReadBufferList = nullptr;
    uint32_t sourceWriteBufferSize = 0;
    uint32_t feedReadBufferSize = 0;
    // A mono line's own output as its feed subtracts it: the two mixer channels summed.
    double m_deferredTime = 0;
    AudioBufferList* feedCompressedBufferList = nullptr; // one encoded packet
    uint32_t feedCompressedBufferSize = 0;
    AudioBufferList* aux_sourceWriteBufferList = nullptr;
    AudioBufferList* aux_feedReadBufferList = nullptr;
    AudioBufferList* aux_feedCompressedBufferList = nullptr;
    uint32_t aux_sourceWriteBufferSize = 0;
    uint32_t aux_feedReadBufferSize = 0;
    uint32_t aux_feedCompressedBufferSize = 0;

    std::mutex segMutex;
    std::condition_variable segSemaphore;
    std::thread segThread;
    std::atomic<uint8_t> quit{0};
    std::atomic<uint8_t> m_segSignal{0};

    // The side-tone gate: taken by the writer, given back by the feed when the tone has played out.
    std::mutex m_gateMutex;
    std::condition_variable m_gateCond;
    bool m_gateTaken = false;
    bool m_gateClosing = false;
    double m_toneSeconds = 0;

    uint32_t m_lineRate = 8000;
    uint32_t m_lineChannels = 1;
    uint32_t m_vuUid = 0;
    uint32_t m_claimedUid = 0;
    bool m_vuRegistered = false;
    bool m_announced = false; // load sent the player's notices
};

// Registers the "iax:///N" player kind with the host: the player of line N, with the call defaults of the
// server settings ("iax_def_bus", "iax_def_vol", "iax_def_feed", "iax_def_feed_vol") applied once loaded.
void registerIaxLineKind();
// The factory of that kind: the player of line N for a name "iax:///N", loaded, or null.
QxPlayer* makeIaxLinePlayer(int number, const char* name);
