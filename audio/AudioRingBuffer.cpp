// The ring orders its samples with fences, which ThreadSanitizer does not model (GCC warns at each); in its
// builds every sample access is atomic, so no finding relies on the tool seeing them.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "audio/AudioRingBuffer.h"

#include "audio/LockedMemory.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

// Publication protocol. The writer marks the queue entry it reuses as invalid, fills it and only then
// stamps it with its running count and moves the queue pointer; a reader takes an entry only when the
// entry's count equals the pointer it read, both before and after it copied the times out. The sample
// memory follows the same discipline: the writer publishes a range that gives up old frames before it
// overwrites them, and a reader checks the range again after its copy (with an acquire fence between),
// so an overwritten copy is always reported.
//
// A store back in time (and a reset) rewrites times that were published, and the range it publishes at
// its end may cover a reader's times again: the two checks alone would pass a copy taken partly before
// and partly after the rewrite. Such rewrites run inside a sequence count (odd while one runs); a fetch
// reads the count before its first check and after its second, and drops its copy when the count was odd
// or moved.
//
// Sample memory is read by readers while the writer may overwrite it (the second check tells them). Under
// ThreadSanitizer every access to the channel buffers is a relaxed atomic word access, which is what the
// hardware does for the plain copies of other builds; the tool then still sees every other access of the
// ring's users (their own buffers, the ring's fields, memory used after it was freed).

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kAtomicSamples = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kAtomicSamples = true;
#else
constexpr bool kAtomicSamples = false;
#endif
#else
constexpr bool kAtomicSamples = false;
#endif

// Ring memory as words of `Word` (the ring's side of every copy is aligned to the word).
template <typename Word> Word loadWord(const uint8_t* at)
{
    return std::atomic_ref<Word>(*reinterpret_cast<Word*>(const_cast<uint8_t*>(at)))
        .load(std::memory_order_relaxed);
}

template <typename Word> void storeWord(uint8_t* at, Word w)
{
    std::atomic_ref<Word>(*reinterpret_cast<Word*>(at)).store(w, std::memory_order_relaxed);
}

// The widest word that the ring address and the byte count both allow.
template <typename F> void byWidestWord(const uint8_t* ring, uint32_t n, F f)
{
    const auto bits = uintptr_t(ring) | n;
    if (bits % 8 == 0)
        f(uint64_t{});
    else if (bits % 4 == 0)
        f(uint32_t{});
    else if (bits % 2 == 0)
        f(uint16_t{});
    else
        f(uint8_t{});
}

void copyIntoRing(uint8_t* ring, const uint8_t* src, uint32_t n)
{
    if constexpr (kAtomicSamples) {
        byWidestWord(ring, n, [&](auto word) {
            using Word = decltype(word);
            for (uint32_t i = 0; i < n; i += sizeof(Word)) {
                Word w;
                std::memcpy(&w, src + i, sizeof w);
                storeWord<Word>(ring + i, w);
            }
        });
    } else {
        std::memcpy(ring, src, n);
    }
}

void zeroInRing(uint8_t* ring, uint32_t n)
{
    if constexpr (kAtomicSamples) {
        byWidestWord(ring, n, [&](auto word) {
            using Word = decltype(word);
            for (uint32_t i = 0; i < n; i += sizeof(Word))
                storeWord<Word>(ring + i, Word{0});
        });
    } else {
        std::memset(ring, 0, n);
    }
}

void copyFromRing(uint8_t* dest, const uint8_t* ring, uint32_t n)
{
    if constexpr (kAtomicSamples) {
        byWidestWord(ring, n, [&](auto word) {
            using Word = decltype(word);
            for (uint32_t i = 0; i < n; i += sizeof(Word)) {
                const Word w = loadWord<Word>(ring + i);
                std::memcpy(dest + i, &w, sizeof w);
            }
        });
    } else {
        std::memcpy(dest, ring, n);
    }
}

// One float sample of the ring.
float ringSample(const float* at)
{
    if constexpr (kAtomicSamples)
        return std::bit_cast<float>(loadWord<uint32_t>(reinterpret_cast<const uint8_t*>(at)));
    else
        return *at;
}

void setRingSample(float* at, float value)
{
    if constexpr (kAtomicSamples)
        storeWord<uint32_t>(reinterpret_cast<uint8_t*>(at), std::bit_cast<uint32_t>(value));
    else
        *at = value;
}

} // namespace

AudioRingBuffer::~AudioRingBuffer()
{
    Deallocate();
}

size_t AudioRingBuffer::bufferAreaSize(int nChannels, uint32_t bytesPerFrame, uint32_t capacityFrames)
{
    const size_t table = (sizeof(uint8_t*) * size_t(nChannels) + 15) & ~size_t(15);
    return table + size_t(capacityFrames) * bytesPerFrame * size_t(nChannels);
}

void AudioRingBuffer::placeBuffers(uint8_t* area, int nChannels, uint32_t bytesPerFrame,
                                   uint32_t capacityFrames)
{
    mNumberChannels = nChannels;
    mBytesPerFrame = bytesPerFrame;
    mCapacityFrames = capacityFrames;
    mCapacityBytes = bytesPerFrame * capacityFrames;
    const size_t table = (sizeof(uint8_t*) * size_t(nChannels) + 15) & ~size_t(15);
    auto** pointers = nChannels <= 2 ? m_inlineBuffers : reinterpret_cast<uint8_t**>(area);
    uint8_t* data = area + table;
    for (int i = 0; i < nChannels; ++i)
        pointers[i] = data + size_t(i) * mCapacityBytes;
    mBuffers = pointers;
    clearBounds();
}

void AudioRingBuffer::clearBounds()
{
    for (auto& e : mTimeBoundsQueue) {
        e.mStartTime.store(0, std::memory_order_relaxed);
        e.mEndTime.store(0, std::memory_order_relaxed);
        e.mUpdateCounter.store(0, std::memory_order_relaxed);
    }
    mTimeBoundsQueuePtr.store(0, std::memory_order_release);
}

bool AudioRingBuffer::Allocate(int nChannels, uint32_t bytesPerFrame, uint32_t capacityFrames)
{
    Deallocate();
    if (nChannels <= 0 || bytesPerFrame == 0 || capacityFrames == 0 ||
        uint64_t(bytesPerFrame) * capacityFrames > UINT32_MAX)
        return false;
    const size_t size = bufferAreaSize(nChannels, bytesPerFrame, capacityFrames);
    void* block = allocateLockedBlock(size);
    if (!block)
        return false;
    m_ownBlock = block;
    m_ownBlockSize = size;
    sizeBytes = uint32_t(std::min<size_t>(size, UINT32_MAX));
    placeBuffers(static_cast<uint8_t*>(block), nChannels, bytesPerFrame, capacityFrames);
    return true;
}

void AudioRingBuffer::Deallocate()
{
    if (m_ownBlock) {
        freeLockedBlock(m_ownBlock, m_ownBlockSize);
        m_ownBlock = nullptr;
        m_ownBlockSize = 0;
        mBuffers = nullptr;
    }
    if (mBuffers == nullptr) {
        mCapacityFrames = 0;
        mCapacityBytes = 0;
        mNumberChannels = 0;
        clearBounds();
    }
}

int AudioRingBuffer::FrameOffset(int64_t frameNumber) const
{
    if (mCapacityFrames == 0)
        return 0;
    int64_t m = frameNumber % int64_t(mCapacityFrames);
    if (m < 0)
        m += mCapacityFrames;
    return int(m * mBytesPerFrame);
}

int64_t AudioRingBuffer::StartTime() const
{
    const uint32_t p = mTimeBoundsQueuePtr.load(std::memory_order_relaxed);
    return mTimeBoundsQueue[p & kTimeBoundsQueueMask].mStartTime.load(std::memory_order_relaxed);
}

int64_t AudioRingBuffer::EndTime() const
{
    const uint32_t p = mTimeBoundsQueuePtr.load(std::memory_order_relaxed);
    return mTimeBoundsQueue[p & kTimeBoundsQueueMask].mEndTime.load(std::memory_order_relaxed);
}

void AudioRingBuffer::SetTimeBounds(int64_t startTime, int64_t endTime)
{
    uint32_t ptr = mTimeBoundsQueuePtr.load(std::memory_order_relaxed);
    const uint32_t next = ptr + 1;
    TimeBounds& e = mTimeBoundsQueue[next & kTimeBoundsQueueMask];
    // next - 1 selects another entry, so no reader accepts this one while it is half written.
    e.mUpdateCounter.store(next - 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    e.mStartTime.store(startTime, std::memory_order_relaxed);
    e.mEndTime.store(endTime, std::memory_order_relaxed);
    e.mUpdateCounter.store(next, std::memory_order_release);
    // One writer: the exchange cannot fail, its result is not needed.
    mTimeBoundsQueuePtr.compare_exchange_strong(ptr, next, std::memory_order_release,
                                                std::memory_order_relaxed);
}

void AudioRingBuffer::setFetchPause(FetchPause pause, void* context)
{
    m_fetchPause = pause;
    m_fetchPauseContext = context;
}

void AudioRingBuffer::beginRewrite()
{
    m_rewriteSequence.store(m_rewriteSequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // The count turns odd before any rewritten range or sample can be seen.
    std::atomic_thread_fence(std::memory_order_release);
}

void AudioRingBuffer::endRewrite()
{
    m_rewriteSequence.store(m_rewriteSequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void AudioRingBuffer::Reset()
{
    if (!mBuffers) {
        clearBounds();
        return;
    }
    // Readers running meanwhile see the old range or [0, 0], never a mixture; a fetch that spans the reset
    // is dropped, since the stores after it may publish its times again with other audio.
    beginRewrite();
    SetTimeBounds(0, 0);
    TimeBounds& first = mTimeBoundsQueue[0];
    first.mUpdateCounter.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    first.mStartTime.store(0, std::memory_order_relaxed);
    first.mEndTime.store(0, std::memory_order_relaxed);
    first.mUpdateCounter.store(0, std::memory_order_release);
    mTimeBoundsQueuePtr.store(0, std::memory_order_release);
    for (uint32_t i = 1; i < kTimeBoundsQueueSize; ++i) {
        TimeBounds& e = mTimeBoundsQueue[i];
        e.mUpdateCounter.store(0, std::memory_order_relaxed); // 0 never selects entry i: not valid
        e.mStartTime.store(0, std::memory_order_relaxed);
        e.mEndTime.store(0, std::memory_order_relaxed);
    }
    endRewrite();
}

AudioRingBufferError AudioRingBuffer::GetTimeBounds(int64_t& startTime, int64_t& endTime) const
{
    for (int i = 0; i < kGetTimeBoundsTries; ++i) {
        const uint32_t p = mTimeBoundsQueuePtr.load(std::memory_order_acquire);
        const TimeBounds& e = mTimeBoundsQueue[p & kTimeBoundsQueueMask];
        const uint32_t before = e.mUpdateCounter.load(std::memory_order_acquire);
        startTime = e.mStartTime.load(std::memory_order_relaxed);
        endTime = e.mEndTime.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint32_t after = e.mUpdateCounter.load(std::memory_order_relaxed);
        if (before == p && after == p)
            return kAudioRingBufferError_OK;
    }
    return kAudioRingBufferError_CPUOverload;
}

AudioRingBufferError AudioRingBuffer::CheckTimeBounds(int64_t startRead, int64_t endRead) const
{
    int64_t start, end;
    AudioRingBufferError err = GetTimeBounds(start, end);
    if (err)
        return err;
    if (startRead < start) {
        if (endRead > end)
            return kAudioRingBufferError_TooMuch;
        if (endRead < start)
            return kAudioRingBufferError_WayBehind;
        return kAudioRingBufferError_SlightlyBehind;
    }
    if (endRead > end)
        return startRead > end ? kAudioRingBufferError_WayAhead : kAudioRingBufferError_SlightlyAhead;
    return kAudioRingBufferError_OK;
}

template <typename Write>
AudioRingBufferError AudioRingBuffer::storeInto(uint32_t nFrames, int64_t startTime, Write write)
{
    if (!mBuffers)
        return kAudioRingBufferError_NotAllocated;
    if (startTime < 0)
        return kAudioRingBufferError_BadSampleTime;
    if (nFrames > mCapacityFrames)
        return kAudioRingBufferError_TooMuch;
    if (nFrames == 0)
        return kAudioRingBufferError_OK; // nothing to copy, nothing to publish

    const int64_t endWrite = startTime + nFrames;
    const int64_t end = EndTime();
    const bool rewrite = startTime < end;
    if (rewrite) {
        beginRewrite();
        SetTimeBounds(startTime, startTime); // back in time: everything held goes
    } else if (endWrite - StartTime() > int64_t(mCapacityFrames)) {
        const int64_t newStart = endWrite - mCapacityFrames;
        SetTimeBounds(newStart, std::max(end, newStart));
    }
    // The frames given up above are overwritten only after their loss is published.
    std::atomic_thread_fence(std::memory_order_release);

    const int64_t currentEnd = EndTime();
    const uint32_t begin = uint32_t(FrameOffset(startTime));
    if (startTime > currentEnd) {
        const uint32_t gap = uint32_t(FrameOffset(currentEnd));
        if (gap < begin) {
            ZeroRange(mBuffers, mNumberChannels, gap, begin - gap);
        } else {
            ZeroRange(mBuffers, mNumberChannels, gap, mCapacityBytes - gap);
            ZeroRange(mBuffers, mNumberChannels, 0, begin);
        }
    }
    const uint32_t o1 = uint32_t(FrameOffset(endWrite));
    if (begin < o1) {
        write(begin, 0, o1 - begin);
    } else {
        const uint32_t first = mCapacityBytes - begin;
        write(begin, 0, first);
        write(0, first, o1);
    }
    SetTimeBounds(StartTime(), endWrite);
    if (rewrite)
        endRewrite();
    return kAudioRingBufferError_OK;
}

AudioRingBufferError AudioRingBuffer::Store(const AudioBufferList* abl, uint32_t nFrames, int64_t startTime)
{
    return storeInto(nFrames, startTime, [&](uint32_t destByte, uint32_t srcByte, uint32_t count) {
        StoreABL(mBuffers, destByte, abl, srcByte, count);
    });
}

AudioRingBufferError AudioRingBuffer::StoreSum(const AudioBufferList* abl, uint32_t nFrames,
                                               int64_t startTime)
{
    if (mBuffers && (mNumberChannels != 1 || mBytesPerFrame != sizeof(float) || abl->mNumberBuffers == 0))
        return kAudioRingBufferError_TooMuch;
    return storeInto(nFrames, startTime, [&](uint32_t destByte, uint32_t srcByte, uint32_t count) {
        float* to = reinterpret_cast<float*>(mBuffers[0] + destByte);
        const uint32_t from = srcByte / sizeof(float);
        const uint32_t frames = count / sizeof(float);
        const float* first = ablChannel(abl, 0) + from;
        if (abl->mNumberBuffers == 1) {
            copyIntoRing(mBuffers[0] + destByte, reinterpret_cast<const uint8_t*>(first), count);
            return;
        }
        const float* second = ablChannel(abl, 1) + from;
        for (uint32_t i = 0; i < frames; ++i)
            setRingSample(to + i, first[i] + second[i]);
        for (uint32_t c = 2; c < abl->mNumberBuffers; ++c) {
            const float* more = ablChannel(abl, c) + from;
            for (uint32_t i = 0; i < frames; ++i)
                setRingSample(to + i, ringSample(to + i) + more[i]);
        }
    });
}

AudioRingBufferError AudioRingBuffer::fetchInto(Mode mode, AudioBufferList* abl, uint32_t nFrames,
                                                int64_t startTime, uint32_t destFrameOffset,
                                                const int32_t* channelMap)
{
    const int64_t endRead = startTime + nFrames;
    if (!mBuffers)
        return kAudioRingBufferError_NotAllocated;
    if (startTime < 0)
        return kAudioRingBufferError_BadSampleTime;
    const uint32_t sequence = m_rewriteSequence.load(std::memory_order_acquire);
    AudioRingBufferError err = CheckTimeBounds(startTime, endRead);
    if (err)
        return err;
    if (nFrames == 0)
        return kAudioRingBufferError_OK;
    if (sequence & 1)
        return kAudioRingBufferError_CPUOverload; // a rewrite runs: no copy could be trusted

    auto copy = [&](uint32_t destByte, uint32_t srcByte, uint32_t count) {
        switch (mode) {
        case Mode::Copy:
            FetchABL(abl, destByte, mBuffers, srcByte, count, channelMap);
            break;
        case Mode::Add:
            FetchAddABL(abl, destByte, mBuffers, srcByte, count, channelMap);
            break;
        case Mode::Subtract:
            FetchSubtractABL(abl, destByte, mBuffers, srcByte, count, channelMap);
            break;
        }
    };
    const uint32_t o0 = uint32_t(FrameOffset(startTime));
    const uint32_t o1 = uint32_t(FrameOffset(endRead));
    const uint32_t dest = uint32_t(FrameOffset(destFrameOffset));
    if (o0 < o1) {
        copy(dest, o0, o1 - o0);
    } else {
        const uint32_t first = mCapacityBytes - o0;
        copy(dest, o0, first);
        if (m_fetchPause)
            m_fetchPause(m_fetchPauseContext);
        copy(dest + first, 0, o1);
    }
    // The copy's reads come before the second look at the range and at the rewrite count.
    std::atomic_thread_fence(std::memory_order_acquire);
    err = CheckTimeBounds(startTime, endRead);
    if (err)
        return err;
    if (m_rewriteSequence.load(std::memory_order_relaxed) != sequence)
        return kAudioRingBufferError_CPUOverload;
    return kAudioRingBufferError_OK;
}

AudioRingBufferError AudioRingBuffer::Fetch(AudioBufferList* abl, uint32_t nFrames, int64_t startTime,
                                            uint32_t destFrameOffset, const int32_t* channelMap)
{
    return fetchInto(Mode::Copy, abl, nFrames, startTime, destFrameOffset, channelMap);
}

AudioRingBufferError AudioRingBuffer::FetchAdd(AudioBufferList* abl, uint32_t nFrames, int64_t startTime,
                                               uint32_t destFrameOffset, const int32_t* channelMap)
{
    return fetchInto(Mode::Add, abl, nFrames, startTime, destFrameOffset, channelMap);
}

AudioRingBufferError AudioRingBuffer::FetchSubtract(AudioBufferList* abl, uint32_t nFrames, int64_t startTime,
                                                    uint32_t destFrameOffset, const int32_t* channelMap)
{
    return fetchInto(Mode::Subtract, abl, nFrames, startTime, destFrameOffset, channelMap);
}

// The toolkit's functions.

AudioRingBuffer* ringBufferInit(uint32_t capacityFrames, uint32_t numberChannels, uint32_t bytesPerFrame)
{
    if (numberChannels == 0 || numberChannels > INT32_MAX || bytesPerFrame == 0 || capacityFrames == 0 ||
        uint64_t(bytesPerFrame) * capacityFrames > UINT32_MAX)
        return nullptr;
    const size_t head = (sizeof(AudioRingBuffer) + 63) & ~size_t(63);
    const size_t size =
        head + AudioRingBuffer::bufferAreaSize(int(numberChannels), bytesPerFrame, capacityFrames);
    if (size > UINT32_MAX)
        return nullptr;
    auto* block = static_cast<uint8_t*>(allocateLockedBlock(size));
    if (!block)
        return nullptr;
    auto* ring = new (block) AudioRingBuffer;
    ring->sizeBytes = uint32_t(size);
    ring->placeBuffers(block + head, int(numberChannels), bytesPerFrame, capacityFrames);
    return ring;
}

void ringBufferReset(AudioRingBuffer* ring)
{
    if (ring)
        ring->Reset();
}

void ringBufferRelease(AudioRingBuffer* ring)
{
    if (!ring)
        return;
    const size_t size = ring->sizeBytes;
    ring->~AudioRingBuffer(); // the buffers are part of the block: nothing of its own to free
    freeLockedBlock(ring, size);
}

AudioRingBufferError Store(AudioRingBuffer* ring, const AudioBufferList* abl, uint32_t nFrames,
                           int64_t startTime)
{
    return ring->Store(abl, nFrames, startTime);
}

AudioRingBufferError Fetch(AudioRingBuffer* ring, AudioBufferList* abl, uint32_t nFrames, int64_t startTime,
                           uint32_t destFrameOffset, const int32_t* channelMap)
{
    return ring->Fetch(abl, nFrames, startTime, destFrameOffset, channelMap);
}

AudioRingBufferError FetchAdd(AudioRingBuffer* ring, AudioBufferList* abl, uint32_t nFrames,
                              int64_t startTime, uint32_t destFrameOffset, const int32_t* channelMap)
{
    return ring->FetchAdd(abl, nFrames, startTime, destFrameOffset, channelMap);
}

AudioRingBufferError FetchSubtract(AudioRingBuffer* ring, AudioBufferList* abl, uint32_t nFrames,
                                   int64_t startTime, uint32_t destFrameOffset, const int32_t* channelMap)
{
    return ring->FetchSubtract(abl, nFrames, startTime, destFrameOffset, channelMap);
}

AudioRingBufferError GetTimeBounds(AudioRingBuffer* ring, int64_t* startTime, int64_t* endTime)
{
    return ring->GetTimeBounds(*startTime, *endTime);
}

AudioRingBufferError CheckTimeBounds(AudioRingBuffer* ring, int64_t startRead, int64_t endRead)
{
    return ring->CheckTimeBounds(startRead, endRead);
}

int FrameOffset(AudioRingBuffer* ring, int64_t frameNumber)
{
    return ring->FrameOffset(frameNumber);
}

int64_t getStartTime(AudioRingBuffer* ring)
{
    return ring->StartTime();
}

int64_t getEndTime(AudioRingBuffer* ring)
{
    return ring->EndTime();
}

void SetTimeBounds(AudioRingBuffer* ring, int64_t startTime, int64_t endTime)
{
    ring->SetTimeBounds(startTime, endTime);
}

// Copy helpers.

void StoreABL(uint8_t** channels, uint32_t destByteOffset, const AudioBufferList* abl, uint32_t srcByteOffset,
              uint32_t byteCount)
{
    if (byteCount == 0)
        return;
    for (uint32_t i = 0; i < abl->mNumberBuffers; ++i) {
        const auto* src = static_cast<const uint8_t*>(abl->mBuffers[i].mData);
        copyIntoRing(channels[i] + destByteOffset, src + srcByteOffset, byteCount);
    }
}

void FetchABL(AudioBufferList* abl, uint32_t destByteOffset, uint8_t** channels, uint32_t srcByteOffset,
              uint32_t byteCount, const int32_t* channelMap)
{
    if (byteCount == 0)
        return;
    for (uint32_t i = 0; i < abl->mNumberBuffers; ++i) {
        auto* dest = static_cast<uint8_t*>(abl->mBuffers[i].mData) + destByteOffset;
        const int32_t ch = channelMap ? channelMap[i] : int32_t(i);
        if (ch < 0)
            std::memset(dest, 0, byteCount);
        else
            copyFromRing(dest, channels[ch] + srcByteOffset, byteCount);
    }
}

namespace {

template <typename Op>
void combineABL(AudioBufferList* abl, uint32_t destByteOffset, uint8_t** channels, uint32_t srcByteOffset,
                uint32_t byteCount, const int32_t* channelMap, Op op)
{
    const uint32_t samples = byteCount / sizeof(float);
    for (uint32_t i = 0; i < abl->mNumberBuffers; ++i) {
        const int32_t ch = channelMap ? channelMap[i] : int32_t(i);
        if (ch < 0)
            continue;
        auto* dest = reinterpret_cast<float*>(static_cast<uint8_t*>(abl->mBuffers[i].mData) + destByteOffset);
        const auto* src = reinterpret_cast<const float*>(channels[ch] + srcByteOffset);
        for (uint32_t s = 0; s < samples; ++s)
            dest[s] = op(dest[s], ringSample(src + s));
    }
}

} // namespace

void FetchAddABL(AudioBufferList* abl, uint32_t destByteOffset, uint8_t** channels, uint32_t srcByteOffset,
                 uint32_t byteCount, const int32_t* channelMap)
{
    combineABL(abl, destByteOffset, channels, srcByteOffset, byteCount, channelMap,
               [](float a, float b) { return a + b; });
}

void FetchSubtractABL(AudioBufferList* abl, uint32_t destByteOffset, uint8_t** channels,
                      uint32_t srcByteOffset, uint32_t byteCount, const int32_t* channelMap)
{
    combineABL(abl, destByteOffset, channels, srcByteOffset, byteCount, channelMap,
               [](float a, float b) { return a - b; });
}

void ZeroRange(uint8_t** channels, int numberChannels, uint32_t byteOffset, uint32_t byteCount)
{
    if (byteCount == 0)
        return;
    for (int i = 0; i < numberChannels; ++i)
        zeroInRing(channels[i] + byteOffset, byteCount);
}
