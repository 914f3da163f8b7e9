#pragma once

// The time-stamped multi-channel ring through which audio crosses threads. Frames are addressed by an
// absolute signed 64-bit sample time that the one writer chooses; any number of readers on other threads
// fetch, add or subtract blocks by time. The valid range [start, end) is published through a 32-entry
// lock-free queue, so a reader never blocks and never sees a start from one update and an end from another.
//
// The ring is offered twice over one implementation: as the class AudioRingBuffer (Allocate, Store, Fetch,
// ...) and as plain functions over a ring in one locked block (ringBufferInit, Store(ring, ...), ...).

#include "audio/AudioTypes.h"

#include <atomic>
#include <cstdint>

using AudioRingBufferError = int;
enum : int {
    kAudioRingBufferError_WayBehind = -2,
    kAudioRingBufferError_SlightlyBehind = -1,
    kAudioRingBufferError_OK = 0,
    kAudioRingBufferError_SlightlyAhead = 1,
    kAudioRingBufferError_WayAhead = 2,
    kAudioRingBufferError_TooMuch = 3,
    kAudioRingBufferError_CPUOverload = 4, // also: a fetch overlapped a rewrite of its times
    kAudioRingBufferError_BadSampleTime = 5,
    kAudioRingBufferError_NotAllocated = 6,
};

// The writer's time bounds lie on cache lines apart from the fields every reader reads, and no two rings
// share a line.
class alignas(kCacheLine) AudioRingBuffer {
public:
    static constexpr uint32_t kTimeBoundsQueueSize = 32;
    static constexpr uint32_t kTimeBoundsQueueMask = kTimeBoundsQueueSize - 1;
    static constexpr int kGetTimeBoundsTries = 8;

    AudioRingBuffer() = default;
    ~AudioRingBuffer();
    AudioRingBuffer(const AudioRingBuffer&) = delete;
    AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

    // Takes the channel buffers from one locked block; bounds become [0, 0]. False when there is no block.
    bool Allocate(int nChannels, uint32_t bytesPerFrame, uint32_t capacityFrames);
    void Deallocate();

    AudioRingBufferError Store(const AudioBufferList* abl, uint32_t nFrames, int64_t startTime);
    // Stores the list's buffers summed, frame by frame, into a ring of one float channel (TooMuch for any
    // other ring): a mono mix of several channels without a buffer of its own in between.
    AudioRingBufferError StoreSum(const AudioBufferList* abl, uint32_t nFrames, int64_t startTime);
    AudioRingBufferError Fetch(AudioBufferList* abl, uint32_t nFrames, int64_t startTime,
                               uint32_t destFrameOffset = 0, const int32_t* channelMap = nullptr);
    AudioRingBufferError FetchAdd(AudioBufferList* abl, uint32_t nFrames, int64_t startTime,
                                  uint32_t destFrameOffset = 0, const int32_t* channelMap = nullptr);
    AudioRingBufferError FetchSubtract(AudioBufferList* abl, uint32_t nFrames, int64_t startTime,
                                       uint32_t destFrameOffset = 0, const int32_t* channelMap = nullptr);

    AudioRingBufferError GetTimeBounds(int64_t& startTime, int64_t& endTime) const;
    AudioRingBufferError CheckTimeBounds(int64_t startRead, int64_t endRead) const;
    int FrameOffset(int64_t frameNumber) const;
    // The current entry's start and end without the consistency check: for the writer only.
    int64_t StartTime() const;
    int64_t EndTime() const;
    // Publishes a new range (writer only).
    void SetTimeBounds(int64_t startTime, int64_t endTime);
    // Bounds [0, 0]; the audio stays in the buffers (writer only).
    void Reset();

    uint32_t mCapacityFrames = 0;
    int32_t mNumberChannels = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t users = 0;
    uint8_t** mBuffers = nullptr;
    uint32_t mCapacityBytes = 0;
    uint32_t sizeBytes = 0;
    // The queue's current entry: every store and fetch reads it, so it shares the line of the fields above.
    std::atomic<uint32_t> mTimeBoundsQueuePtr{0};

    // Tests only: a fetch whose copy wraps the buffer end calls `pause`(context) between its two pieces, so
    // that a test can run the writer at exactly that point of a reader's copy. Set before readers run.
    using FetchPause = void (*)(void* context);
    void setFetchPause(FetchPause pause, void* context);

private:
    // Odd while the writer rewrites times it had published (a store back in time, a reset); counts up by
    // two for each. A fetch that overlaps such a rewrite is dropped, because the range alone cannot tell:
    // the range published after the rewrite may hold the fetched times again, with other audio.
    std::atomic<uint32_t> m_rewriteSequence{0};
    // The channel pointers of a ring of one or two channels (mBuffers points here): on the same line.
    uint8_t* m_inlineBuffers[2] = {nullptr, nullptr};
    FetchPause m_fetchPause = nullptr;
    void* m_fetchPauseContext = nullptr;

public:
    struct TimeBounds {
        std::atomic<int64_t> mStartTime{0};
        std::atomic<int64_t> mEndTime{0};
        std::atomic<uint32_t> mUpdateCounter{0};
    };
    alignas(kCacheLine) TimeBounds mTimeBoundsQueue[kTimeBoundsQueueSize];

    static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
                  "the time bounds must be lock-free for the real-time threads");

private:
    enum class Mode { Copy, Add, Subtract };
    // The writer's part of a store: the range given up is published, a gap is zeroed, `write`(ring byte,
    // source byte, bytes) fills each contiguous piece, then the new range is published.
    template <typename Write>
    AudioRingBufferError storeInto(uint32_t nFrames, int64_t startTime, Write write);
    AudioRingBufferError fetchInto(Mode mode, AudioBufferList* abl, uint32_t nFrames, int64_t startTime,
                                   uint32_t destFrameOffset, const int32_t* channelMap);
    // Lays the pointer table and the channel buffers out in memory the caller holds.
    void placeBuffers(uint8_t* area, int nChannels, uint32_t bytesPerFrame, uint32_t capacityFrames);
    static size_t bufferAreaSize(int nChannels, uint32_t bytesPerFrame, uint32_t capacityFrames);
    void clearBounds();
    void beginRewrite();
    void endRewrite();

    void* m_ownBlock = nullptr; // the block Allocate took; null for a ring from ringBufferInit
    size_t m_ownBlockSize = 0;

    friend AudioRingBuffer* ringBufferInit(uint32_t, uint32_t, uint32_t);
};

// The functions of the audio toolkit over a ring in one locked block.
AudioRingBuffer* ringBufferInit(uint32_t capacityFrames, uint32_t numberChannels, uint32_t bytesPerFrame);
void ringBufferReset(AudioRingBuffer* ring);
void ringBufferRelease(AudioRingBuffer* ring);

AudioRingBufferError Store(AudioRingBuffer* ring, const AudioBufferList* abl, uint32_t nFrames,
                           int64_t startTime);
AudioRingBufferError Fetch(AudioRingBuffer* ring, AudioBufferList* abl, uint32_t nFrames, int64_t startTime,
                           uint32_t destFrameOffset, const int32_t* channelMap);
AudioRingBufferError FetchAdd(AudioRingBuffer* ring, AudioBufferList* abl, uint32_t nFrames,
                              int64_t startTime, uint32_t destFrameOffset, const int32_t* channelMap);
AudioRingBufferError FetchSubtract(AudioRingBuffer* ring, AudioBufferList* abl, uint32_t nFrames,
                                   int64_t startTime, uint32_t destFrameOffset, const int32_t* channelMap);
AudioRingBufferError GetTimeBounds(AudioRingBuffer* ring, int64_t* startTime, int64_t* endTime);
AudioRingBufferError CheckTimeBounds(AudioRingBuffer* ring, int64_t startRead, int64_t endRead);
int FrameOffset(AudioRingBuffer* ring, int64_t frameNumber);
int64_t getStartTime(AudioRingBuffer* ring);
int64_t getEndTime(AudioRingBuffer* ring);
void SetTimeBounds(AudioRingBuffer* ring, int64_t startTime, int64_t endTime);

// Copy helpers over a list and a channel table; offsets and counts in bytes. A channel map entry below 0
// leaves that buffer out: FetchABL zeroes its range, the adding forms leave it as it is. Samples of the
// adding forms are 32-bit floats.
void StoreABL(uint8_t** channels, uint32_t destByteOffset, const AudioBufferList* abl, uint32_t srcByteOffset,
              uint32_t byteCount);
void FetchABL(AudioBufferList* abl, uint32_t destByteOffset, uint8_t** channels, uint32_t srcByteOffset,
              uint32_t byteCount, const int32_t* channelMap);
void FetchAddABL(AudioBufferList* abl, uint32_t destByteOffset, uint8_t** channels, uint32_t srcByteOffset,
                 uint32_t byteCount, const int32_t* channelMap);
void FetchSubtractABL(AudioBufferList* abl, uint32_t destByteOffset, uint8_t** channels,
                      uint32_t srcByteOffset, uint32_t byteCount, const int32_t* channelMap);
void ZeroRange(uint8_t** channels, int numberChannels, uint32_t byteOffset, uint32_t byteCount);
