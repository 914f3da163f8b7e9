#include "platform/Memory.h"

#include <malloc.h>

namespace qx {

void keepFreedMemoryForReuse()
{
    // Up to this much free memory at the top of a heap stays with the process.
    constexpr int kKeep = 256 * 1024 * 1024;
    mallopt(M_TRIM_THRESHOLD, kKeep);
}

} // namespace qx
