#include "audio/AudioRingBuffer.h"

#include "audio/LockedMemory.h"

#include <algorithm>
#include <cstring>
#include <new>

// Publication protocol. The writer marks the queue entry it reuses as invalid, fills it and only then
// stamps it with its running count and moves the queue pointer; a reader takes an entry only when the
// entry's count equals the pointer it read, both before and after it copied the times out. The sample
// memory follows the same discipline: the writer publishes a range that gives up old frames before it
// overwrites them, and a reader checks the range again after its copy (with an acquire fence between),
// so an overwritten copy is always reported.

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

void AudioRingBuffer::Reset()
{
    if (!mBuffers) {
        clearBounds();
        return;
    }
    // Readers running meanwhile see the old range or [0, 0], never a mixture.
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
    if (startTime < end) {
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
            std::memcpy(to, first, count);
            return;
        }
        const float* second = ablChannel(abl, 1) + from;
        for (uint32_t i = 0; i < frames; ++i)
            to[i] = first[i] + second[i];
        for (uint32_t c = 2; c < abl->mNumberBuffers; ++c) {
            const float* more = ablChannel(abl, c) + from;
            for (uint32_t i = 0; i < frames; ++i)
                to[i] += more[i];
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
    AudioRingBufferError err = CheckTimeBounds(startTime, endRead);
    if (err)
        return err;
    if (nFrames == 0)
        return kAudioRingBufferError_OK;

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
        copy(dest + first, 0, o1);
    }
    // The copy's reads come before the second look at the range.
    std::atomic_thread_fence(std::memory_order_acquire);
    return CheckTimeBounds(startTime, endRead);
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
        std::memcpy(channels[i] + destByteOffset, src + srcByteOffset, byteCount);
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
            std::memcpy(dest, channels[ch] + srcByteOffset, byteCount);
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
            dest[s] = op(dest[s], src[s]);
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
        std::memset(channels[i] + byteOffset, 0, byteCount);
}
