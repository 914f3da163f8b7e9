// The time-stamped ring: bounds and error codes, wrapping, gaps, channel maps, the adding forms, zero-frame
// calls, the publication queue, a writer acting in the middle of a reader's copy, and one writer against two
// readers.

#include "audio/AudioRingBuffer.h"
#include "audio/LockedMemory.h"
#include "tests/audio/AudioTestSupport.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <unistd.h>

using namespace audiotest;

namespace {

struct RingDeleter {
    void operator()(AudioRingBuffer* r) const { ringBufferRelease(r); }
};
using Ring = std::unique_ptr<AudioRingBuffer, RingDeleter>;

Ring makeRing(uint32_t capacity, uint32_t channels = 2)
{
    Ring ring(ringBufferInit(capacity, channels, sizeof(float)));
    EXPECT_TRUE(ring);
    return ring;
}

// Channel c of frame t holds t + 1000 c.
float sampleAt(int64_t t, int c)
{
    return float(t + 1000 * c);
}

AudioRingBufferError storeRamp(AudioRingBuffer* ring, int64_t at, uint32_t frames)
{
    Abl abl(ring->mNumberChannels, frames);
    for (int c = 0; c < ring->mNumberChannels; ++c)
        for (uint32_t i = 0; i < frames; ++i)
            abl.ch(c)[i] = sampleAt(at + i, c);
    return Store(ring, abl.list(), frames, at);
}

std::pair<int64_t, int64_t> bounds(AudioRingBuffer* ring)
{
    int64_t s = -1, e = -1;
    EXPECT_EQ(GetTimeBounds(ring, &s, &e), 0);
    return {s, e};
}

TEST(RingBuffer, NewRingIsEmptyAndReadsAhead)
{
    Ring ring = makeRing(100);
    EXPECT_EQ(bounds(ring.get()), std::make_pair(int64_t(0), int64_t(0)));
    Abl abl(2, 10);
    EXPECT_EQ(Fetch(ring.get(), abl.list(), 10, 0, 0, nullptr), kAudioRingBufferError_SlightlyAhead);
    EXPECT_EQ(Fetch(ring.get(), abl.list(), 10, 5, 0, nullptr), kAudioRingBufferError_WayAhead);
}

// Reads against bounds [100, 150) of a ring of 100 frames.
struct ReadCase {
    const char* name;
    int64_t start;
    uint32_t frames;
    AudioRingBufferError expected;
};

void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class RingBufferReads : public testing::TestWithParam<ReadCase> {};

TEST_P(RingBufferReads, ErrorCodeAndUntouchedListOnFailure)
{
    const ReadCase& c = GetParam();
    Ring ring = makeRing(100);
    ASSERT_EQ(storeRamp(ring.get(), 200, 1), 0);
    ASSERT_EQ(storeRamp(ring.get(), 100, 50), 0); // back in time: the ring restarts at 100
    ASSERT_EQ(bounds(ring.get()), std::make_pair(int64_t(100), int64_t(150)));
    EXPECT_EQ(CheckTimeBounds(ring.get(), c.start, c.start + c.frames), c.expected);
    Abl abl(2, 200);
    abl.fill(-7.0f);
    EXPECT_EQ(Fetch(ring.get(), abl.list(), c.frames, c.start, 0, nullptr), c.expected);
    for (uint32_t i = 0; i < c.frames; ++i) {
        const float want = c.expected == 0 ? sampleAt(c.start + i, 1) : -7.0f;
        ASSERT_EQ(abl.ch(1)[i], want) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, RingBufferReads,
    testing::Values(ReadCase{"Exact", 100, 50, kAudioRingBufferError_OK},
                    ReadCase{"Inside", 120, 10, kAudioRingBufferError_OK},
                    ReadCase{"OneMoreAtEnd", 100, 51, kAudioRingBufferError_SlightlyAhead},
                    ReadCase{"OneMoreAtStart", 99, 51, kAudioRingBufferError_SlightlyBehind},
                    ReadCase{"EndsExactlyAtStart", 90, 10, kAudioRingBufferError_SlightlyBehind},
                    ReadCase{"BeginsExactlyAtEnd", 150, 5, kAudioRingBufferError_SlightlyAhead},
                    ReadCase{"BeginsAfterEnd", 151, 5, kAudioRingBufferError_WayAhead},
                    ReadCase{"EndsBeforeStart", 80, 10, kAudioRingBufferError_WayBehind},
                    ReadCase{"CoversBothSides", 99, 52, kAudioRingBufferError_TooMuch}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(RingBuffer, StoreLimitsAndBackInTime)
{
    Ring ring = makeRing(100);
    EXPECT_EQ(storeRamp(ring.get(), 0, 101), kAudioRingBufferError_TooMuch);
    EXPECT_EQ(bounds(ring.get()), std::make_pair(int64_t(0), int64_t(0)));
    EXPECT_EQ(storeRamp(ring.get(), -5, 10), kAudioRingBufferError_BadSampleTime);
    Abl small(2, 10);
    EXPECT_EQ(Fetch(ring.get(), small.list(), 5, -1, 0, nullptr), kAudioRingBufferError_BadSampleTime);

    EXPECT_EQ(storeRamp(ring.get(), 37, 100), 0); // exactly the capacity
    EXPECT_EQ(bounds(ring.get()), std::make_pair(int64_t(37), int64_t(137)));
    Abl abl(2, 100);
    ASSERT_EQ(Fetch(ring.get(), abl.list(), 100, 37, 0, nullptr), 0);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(abl.ch(0)[i], sampleAt(37 + i, 0));

    EXPECT_EQ(storeRamp(ring.get(), 120, 5), 0); // before the end: everything held goes
    EXPECT_EQ(bounds(ring.get()), std::make_pair(int64_t(120), int64_t(125)));

    AudioRingBuffer unallocated;
    EXPECT_EQ(unallocated.Store(abl.list(), 1, 0), kAudioRingBufferError_NotAllocated);
    EXPECT_EQ(unallocated.Fetch(abl.list(), 1, 0), kAudioRingBufferError_NotAllocated);
}

TEST(RingBuffer, GapsAreZeroFilled)
{
    for (int64_t at : {50, 1000}) {
        SCOPED_TRACE(at);
        Ring ring = makeRing(100);
        // Old audio in every frame of the buffers first, then a fresh ring over it.
        ASSERT_EQ(storeRamp(ring.get(), 0, 100), 0);
        ringBufferReset(ring.get());
        ASSERT_EQ(storeRamp(ring.get(), at, 10), 0);
        const int64_t start = at == 50 ? 0 : 910;
        EXPECT_EQ(bounds(ring.get()), std::make_pair(start, at + 10));
        Abl abl(2, 100);
        ASSERT_EQ(Fetch(ring.get(), abl.list(), uint32_t(at + 10 - start), start, 0, nullptr), 0);
        for (int64_t t = start; t < at; ++t)
            ASSERT_EQ(abl.ch(1)[t - start], 0.0f) << t;
        for (int64_t t = at; t < at + 10; ++t)
            ASSERT_EQ(abl.ch(1)[t - start], sampleAt(t, 1)) << t;
    }
}

TEST(RingBuffer, WrapsAcrossTheBufferEnd)
{
    Ring ring = makeRing(100);
    // Stores in pieces that cross the end of the buffers at various points.
    int64_t t = 0;
    for (uint32_t n : {30u, 45u, 60u, 7u, 99u, 3u}) {
        ASSERT_EQ(storeRamp(ring.get(), t, n), 0);
        t += n;
    }
    const int64_t cap = 100;
    Abl abl(2, 5);
    const int64_t from = 2 * cap - 2; // frames [capacity - 2, capacity + 3) of the buffer
    ASSERT_EQ(Fetch(ring.get(), abl.list(), 5, from, 0, nullptr), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(abl.ch(0)[i], sampleAt(from + i, 0));
        EXPECT_EQ(abl.ch(1)[i], sampleAt(from + i, 1));
    }
    EXPECT_EQ(ring->FrameOffset(from), int((cap - 2) * 4));
}

TEST(RingBuffer, ChannelMapAndDestinationOffset)
{
    Ring ring = makeRing(64, 3);
    ASSERT_EQ(storeRamp(ring.get(), 10, 20), 0);
    const int32_t map[] = {2, -1, 0};
    Abl abl(3, 8);
    abl.fill(5.0f);
    ASSERT_EQ(Fetch(ring.get(), abl.list(), 4, 12, 3, map), 0);
    for (int i = 0; i < 8; ++i) {
        const bool inRange = i >= 3 && i < 7;
        EXPECT_EQ(abl.ch(0)[i], inRange ? sampleAt(12 + i - 3, 2) : 5.0f) << i;
        EXPECT_EQ(abl.ch(1)[i], inRange ? 0.0f : 5.0f) << i;
        EXPECT_EQ(abl.ch(2)[i], inRange ? sampleAt(12 + i - 3, 0) : 5.0f) << i;
    }
    abl.fill(5.0f);
    ASSERT_EQ(FetchAdd(ring.get(), abl.list(), 4, 12, 0, map), 0);
    EXPECT_EQ(abl.ch(1), std::vector<float>(8, 5.0f));
    EXPECT_EQ(abl.ch(0)[0], 5.0f + sampleAt(12, 2));
    ASSERT_EQ(FetchSubtract(ring.get(), abl.list(), 4, 12, 0, map), 0);
    EXPECT_EQ(abl.ch(1), std::vector<float>(8, 5.0f));
    EXPECT_EQ(abl.ch(0), std::vector<float>(8, 5.0f));
}

TEST(RingBuffer, AddThenSubtractRestores)
{
    AudioRingBuffer ring; // the class form over the same code
    ASSERT_TRUE(ring.Allocate(2, sizeof(float), 50));
    Abl src(2, 40);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 40; ++i)
            src.ch(c)[i] = float((i * 7 + c * 3) % 23 - 11);
    ASSERT_EQ(ring.Store(src.list(), 40, 30), 0); // wraps: frames 30..69 of a 50-frame ring
    Abl acc(2, 40);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 40; ++i)
            acc.ch(c)[i] = float(i - 20 + c);
    const auto before0 = acc.ch(0), before1 = acc.ch(1);
    ASSERT_EQ(ring.FetchAdd(acc.list(), 40, 30), 0);
    EXPECT_EQ(acc.ch(0)[5], before0[5] + src.ch(0)[5]);
    ASSERT_EQ(ring.FetchSubtract(acc.list(), 40, 30), 0);
    EXPECT_EQ(acc.ch(0), before0);
    EXPECT_EQ(acc.ch(1), before1);
}

TEST(RingBuffer, StoreSumMixesTheListIntoOneChannelAcrossTheEndAndGaps)
{
    AudioRingBuffer ring; // an own block: the channel pointers kept in the ring itself
    ASSERT_TRUE(ring.Allocate(1, sizeof(float), 50));
    for (uint32_t buffers : {1u, 2u, 3u}) {
        SCOPED_TRACE(buffers);
        Abl src(buffers, 40);
        for (uint32_t c = 0; c < buffers; ++c)
            for (int i = 0; i < 40; ++i)
                src.ch(int(c))[i] = float((i * 7 + int(c) * 3) % 23 - 11) * float(c + 1);
        const int64_t at = 100 * int64_t(buffers) + 30; // ahead of the last store: a gap, then a wrap
        ASSERT_EQ(ring.StoreSum(src.list(), 40, at), 0);
        EXPECT_EQ(bounds(&ring), std::make_pair(at - 10, at + 40));
        Abl got(1, 50);
        got.fill(7.0f);
        ASSERT_EQ(ring.Fetch(got.list(), 50, at - 10), 0);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(got.ch(0)[i], 0.0f) << "gap " << i;
        for (int i = 0; i < 40; ++i) {
            float sum = 0;
            for (uint32_t c = 0; c < buffers; ++c)
                sum += src.ch(int(c))[i];
            EXPECT_EQ(got.ch(0)[10 + i], sum) << i;
        }
    }
    // Only a ring of one float channel takes a sum.
    Ring two = makeRing(64, 2);
    Abl src(2, 8);
    EXPECT_EQ(two->StoreSum(src.list(), 8, 0), kAudioRingBufferError_TooMuch);
    EXPECT_EQ(bounds(two.get()), std::make_pair(int64_t(0), int64_t(0)));
}

TEST(RingBuffer, ZeroFrameCallsCopyNothing)
{
    Ring ring = makeRing(64);
    ASSERT_EQ(storeRamp(ring.get(), 0, 64), 0);
    ASSERT_EQ(storeRamp(ring.get(), 64, 20), 0); // bounds [20, 84)
    // A list of one frame: a copy of the whole ring would run past it.
    Abl one(2, 1);
    one.fill(9.0f);
    for (int64_t t : {20, 40, 84}) {
        EXPECT_EQ(Fetch(ring.get(), one.list(), 0, t, 0, nullptr), 0) << t;
        EXPECT_EQ(FetchAdd(ring.get(), one.list(), 0, t, 0, nullptr), 0) << t;
        EXPECT_EQ(FetchSubtract(ring.get(), one.list(), 0, t, 0, nullptr), 0) << t;
    }
    EXPECT_EQ(one.ch(0)[0], 9.0f);
    EXPECT_EQ(one.ch(1)[0], 9.0f);

    // A zero-frame store changes neither the bounds nor the audio.
    Abl empty(2, 1);
    for (int64_t t : {10, 84, 90}) {
        EXPECT_EQ(Store(ring.get(), empty.list(), 0, t), 0);
        EXPECT_EQ(bounds(ring.get()), std::make_pair(int64_t(20), int64_t(84)));
    }
    Abl all(2, 64);
    ASSERT_EQ(Fetch(ring.get(), all.list(), 64, 20, 0, nullptr), 0);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(all.ch(0)[i], sampleAt(20 + i, 0));
}

TEST(RingBuffer, PublicationsWrapTheQueueAndResetKeepsAudio)
{
    Ring ring = makeRing(100);
    for (int64_t t = 0; t < 40 * 10; t += 10) {
        ASSERT_EQ(storeRamp(ring.get(), t, 10), 0);
        ASSERT_EQ(bounds(ring.get()), std::make_pair(std::max<int64_t>(0, t + 10 - 100), t + 10));
    }
    EXPECT_GT(ring->mTimeBoundsQueuePtr.load(), AudioRingBuffer::kTimeBoundsQueueSize);
    EXPECT_EQ(getStartTime(ring.get()), 300);
    EXPECT_EQ(getEndTime(ring.get()), 400);

    ringBufferReset(ring.get());
    EXPECT_EQ(bounds(ring.get()), std::make_pair(int64_t(0), int64_t(0)));
    EXPECT_EQ(ring->mTimeBoundsQueuePtr.load(), 0u);
    const auto* ch0 = reinterpret_cast<const float*>(ring->mBuffers[0]);
    EXPECT_EQ(ch0[399 % 100], sampleAt(399, 0)); // the audio is still there

    // After a reset the ring fills from the new times as a fresh one would.
    ASSERT_EQ(storeRamp(ring.get(), 5, 10), 0);
    EXPECT_EQ(bounds(ring.get()), std::make_pair(int64_t(0), int64_t(15)));
}

TEST(RingBuffer, LockedBlockTakesWholePagesPlusOne)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(lockedBlockSize(page), 2 * page);
    EXPECT_EQ(lockedBlockSize(page - 1), page);
    EXPECT_EQ(lockedBlockSize(0), page);
    auto* block = static_cast<uint8_t*>(allocateLockedBlock(page));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % page, 0u);
    block[2 * page - 1] = 1; // the second page is there
    freeLockedBlock(block, page);

    uint32_t size = 0;
    AudioBufferList* abl = allocateAudioBufferList(256, 3, 4, &size);
    ASSERT_NE(abl, nullptr);
    EXPECT_EQ(abl->mNumberBuffers, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(abl->mBuffers[i].mDataByteSize, 1024u);
        EXPECT_EQ(abl->mBuffers[i].mNumberChannels, 1u);
        auto* data = static_cast<uint8_t*>(abl->mBuffers[i].mData);
        EXPECT_GE(data, reinterpret_cast<uint8_t*>(abl) + audioBufferListSize(3));
        EXPECT_LE(data + 1024, reinterpret_cast<uint8_t*>(abl) + size);
    }
    freeLockedBlock(abl, size);
}

// A reader's copy that wraps the buffer end is paused between its two pieces while the writer acts. The
// frames fetched are [90, 110) of a ring of 100 that holds "old" audio for [20, 120); the writer's audio is
// "new" (the same times, negated). A fetch that reports success holds one of the two for all its frames,
// never old audio for some times and new for others.
struct WriterInTheMiddle {
    const char* name;
    void (*act)(AudioRingBuffer* ring);
    AudioRingBufferError expected;
};

void PrintTo(const WriterInTheMiddle& c, std::ostream* os)
{
    *os << c.name;
}

AudioRingBufferError storeNew(AudioRingBuffer* ring, int64_t at, uint32_t frames)
{
    Abl abl(ring->mNumberChannels, frames);
    for (int c = 0; c < ring->mNumberChannels; ++c)
        for (uint32_t i = 0; i < frames; ++i)
            abl.ch(c)[i] = -sampleAt(at + i, c);
    return Store(ring, abl.list(), frames, at);
}

class RingBufferWriterInTheMiddle : public testing::TestWithParam<WriterInTheMiddle> {};

TEST_P(RingBufferWriterInTheMiddle, AFetchNeverMixesOldAndNewAudio)
{
    const WriterInTheMiddle& c = GetParam();
    Ring ring = makeRing(100);
    ASSERT_EQ(storeRamp(ring.get(), 0, 100), 0);
    ASSERT_EQ(storeRamp(ring.get(), 100, 20), 0);
    ASSERT_EQ(bounds(ring.get()), std::make_pair(int64_t(20), int64_t(120)));

    struct Pause {
        const WriterInTheMiddle* c;
        AudioRingBuffer* ring;
        int calls = 0;
    } pause{&c, ring.get()};
    ring->setFetchPause(
        [](void* context) {
            auto* p = static_cast<Pause*>(context);
            ++p->calls;
            p->c->act(p->ring);
        },
        &pause);
    Abl abl(2, 20);
    const AudioRingBufferError err = Fetch(ring.get(), abl.list(), 20, 90, 0, nullptr);
    ASSERT_EQ(pause.calls, 1);
    EXPECT_EQ(err, c.expected);
    if (err != kAudioRingBufferError_OK)
        return;
    // Accepted: all old or all new, in every channel.
    const float sign = abl.ch(0)[0] < 0 ? -1.0f : 1.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(abl.ch(ch)[i], sign * sampleAt(90 + i, ch)) << "channel " << ch << ", time " << 90 + i;
}

INSTANTIATE_TEST_SUITE_P(
    RingBuffer, RingBufferWriterInTheMiddle,
    testing::Values(
        // Back in time over the fetched times: the range published at the end holds them again.
        WriterInTheMiddle{"StoreBackInTimeOverTheRead",
                          [](AudioRingBuffer* r) { ASSERT_EQ(storeNew(r, 50, 70), 0); },
                          kAudioRingBufferError_CPUOverload},
        WriterInTheMiddle{"StoresBackInTimeInSmallBlocks",
                          [](AudioRingBuffer* r) {
                              ASSERT_EQ(storeNew(r, 60, 10), 0);
                              for (int64_t t = 70; t < 130; t += 10)
                                  ASSERT_EQ(storeNew(r, t, 10), 0);
                          },
                          kAudioRingBufferError_CPUOverload},
        // A stream restart: reset, then the same times stored again from the start.
        WriterInTheMiddle{"ResetThenTheSameTimesAgain",
                          [](AudioRingBuffer* r) {
                              ringBufferReset(r);
                              ASSERT_EQ(storeNew(r, 0, 100), 0);
                              ASSERT_EQ(storeNew(r, 100, 20), 0);
                          },
                          kAudioRingBufferError_CPUOverload},
        // Stores that leave the fetched frames alone do not spoil the fetch.
        WriterInTheMiddle{"StoreAtTheEnd", [](AudioRingBuffer* r) { ASSERT_EQ(storeNew(r, 120, 10), 0); },
                          kAudioRingBufferError_OK},
        // The range tells the rest.
        WriterInTheMiddle{"StoreOvertakesTheRead",
                          [](AudioRingBuffer* r) { ASSERT_EQ(storeNew(r, 120, 80), 0); },
                          kAudioRingBufferError_SlightlyBehind},
        WriterInTheMiddle{"StoreBackInTimeInsideTheRead",
                          [](AudioRingBuffer* r) { ASSERT_EQ(storeNew(r, 105, 10), 0); },
                          kAudioRingBufferError_SlightlyBehind}),
    [](const testing::TestParamInfo<WriterInTheMiddle>& info) { return std::string(info.param.name); });

// One writer stores a ramp in 64-frame blocks into a small ring as fast as it can, two readers fetch random
// recent ranges. Every fetch that reports success must hold exactly the ramp: a torn range or an overwritten
// copy must come back as an error. With `backInTime` the writer goes back three blocks every eighth block and
// stores the same times again with another generation's audio: a successful fetch holds one generation.
void writerAgainstTwoReaders(bool backInTime)
{
    constexpr uint32_t kCapacity = 512;
    constexpr uint32_t kBlock = 64;
    constexpr int kPeriod = 1 << 16; // the ramp and its generation stay exact in float
    constexpr int kGenerations = 200;
    Ring ring = makeRing(kCapacity);
    auto value = [](int64_t t, int c, int generation) {
        return (float(t % kPeriod) + float(kPeriod) * float(generation)) * (c ? -1.0f : 1.0f);
    };

    std::atomic<bool> stop{false};
    std::atomic<int64_t> written{0};
    std::atomic<long> rewrites{0};
    std::thread writer([&] {
        Abl abl(2, kBlock);
        int64_t t = 0;
        int generation = 0;
        for (long block = 1; !stop.load(std::memory_order_relaxed); ++block) {
            for (uint32_t i = 0; i < kBlock; ++i) {
                abl.ch(0)[i] = value(t + i, 0, generation);
                abl.ch(1)[i] = value(t + i, 1, generation);
            }
            ASSERT_EQ(Store(ring.get(), abl.list(), kBlock, t), 0);
            t += kBlock;
            written.store(t, std::memory_order_relaxed);
            if (backInTime && block % 8 == 0) {
                t -= 3 * kBlock;
                generation = (generation + 1) % kGenerations;
                ++rewrites;
            }
        }
    });

    struct Counts {
        std::atomic<long> ok{0}, failed{0}, wrong{0};
    };
    Counts counts[2];
    auto reader = [&](int index, unsigned seed) {
        std::mt19937 random(seed);
        Abl abl(2, kCapacity);
        Counts& n = counts[index];
        while (!stop.load(std::memory_order_relaxed)) {
            int64_t s, e;
            if (GetTimeBounds(ring.get(), &s, &e) != 0 || e <= s) {
                ++n.failed;
                continue;
            }
            const uint32_t frames = 1 + random() % 256;
            const int64_t back = int64_t(random() % (kCapacity + 64));
            const int64_t at = std::max<int64_t>(0, e - back);
            if (Fetch(ring.get(), abl.list(), frames, at, 0, nullptr) != 0) {
                ++n.failed;
                continue;
            }
            ++n.ok;
            const int generation = int(std::lround((abl.ch(0)[0] - float(at % kPeriod)) / float(kPeriod)));
            for (uint32_t i = 0; i < frames; ++i)
                if (abl.ch(0)[i] != value(at + i, 0, generation) ||
                    abl.ch(1)[i] != value(at + i, 1, generation)) {
                    ++n.wrong;
                    break;
                }
        }
    };
    std::thread r1(reader, 0, 1u), r2(reader, 1, 2u);

    // Run for 2 s, and at least until both readers succeeded often and the queue wrapped many times.
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(2) ||
           ((counts[0].ok < 100 || counts[1].ok < 100 || written.load() < 64 * kBlock) &&
            std::chrono::steady_clock::now() - begin < std::chrono::seconds(60)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    writer.join();
    r1.join();
    r2.join();

    for (const Counts& n : counts) {
        EXPECT_EQ(n.wrong.load(), 0) << "of " << n.ok.load() << " successful fetches";
        EXPECT_GE(n.ok.load(), 100);
    }
    EXPECT_GT(ring->mTimeBoundsQueuePtr.load(), 32u * 2);
    if (backInTime) {
        EXPECT_GT(rewrites.load(), 100);
    }
}

TEST(RingBuffer, WriterAgainstTwoReaders)
{
    writerAgainstTwoReaders(false);
}

TEST(RingBuffer, WriterGoingBackInTimeAgainstTwoReaders)
{
    writerAgainstTwoReaders(true);
}

} // namespace
