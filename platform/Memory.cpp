#include "platform/Memory.h"

#include <malloc.h>

namespace qx {

void keepFreedMemoryForReuse()
{
    // Up to this much free memory at the top of a heap stays with the process.
    constexpr int kKeep = 256 * 1024 * 1024;
    mallopt(M_TRIM_THRESHOLD, kKeep);
    // Setting the trim threshold fixes the mmap threshold at its default of 128 KiB, so every large block
    // (a column's cell array, each step of its growth) would be mapped afresh and faulted in page by page
    // on every fill. Blocks up to the largest threshold the allocator takes come from the heap instead.
    constexpr int kLargestFromHeap = 32 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kLargestFromHeap);
}

} // namespace qx
