#pragma once

// The process's live heap, for tests that a view which runs for days keeps its memory bounded.

#include <algorithm>
#include <functional>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_TEST_SANITIZER_HEAP 1
#endif
#endif

#ifdef QX_TEST_SANITIZER_HEAP
#include <cstddef>
// The sanitizer runtime's own count (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace qxtest {

// Bytes allocated and not yet freed. Under a sanitizer its own allocator serves every allocation (glibc's
// figures then stay still), so the sanitizer's count is read; otherwise glibc's count of the main arena,
// where the main thread's allocations go.
inline long long liveHeapBytes()
{
#ifdef QX_TEST_SANITIZER_HEAP
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<long long>(mallinfo2().uordblks);
#endif
}

// Runs `step` `steps` times, four times over, sampling the live heap after each step, and answers how
// far the fourth run's peak lies above the second's. The first two runs fill whatever is bounded: a view
// fed exactly its bound in the first run only starts to trim, and its buffers reach the top of their
// cycle, in the second. Peaks, not single samples: a buffer that grows and is compacted in cycles is
// bounded, whatever point of its cycle a single sample would catch; and two runs, since a buffer that
// keeps growing does so in steps.
inline long long heapGrowthOverRuns(int steps, const std::function<void()>& step)
{
    long long peaks[4] = {0, 0, 0, 0};
    for (long long& peak : peaks) {
        for (int i = 0; i < steps; ++i) {
            step();
            peak = std::max(peak, liveHeapBytes());
        }
    }
    return peaks[3] - peaks[1];
}

} // namespace qxtest
