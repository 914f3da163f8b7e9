/*
 * Maps anonymous pages and tries to lock them, for raw blocks, objects and audio buffer lists. No
 * block records its size, so the caller keeps the requested one. Freeing rounds it again to find
 * the length to unmap.
 */
#include "audio/LockedMemory.h"

#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t pageSize()
{
    static const size_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? size_t(p) : size_t(4096);
    }();
    return page;
}

} // namespace

size_t lockedBlockSize(size_t size)
{
    // With 4096-byte pages, 0 gives 4096 and 4096 gives 8192, so the length is never zero.
    return (size / pageSize() + 1) * pageSize();
}

void* allocateLockedBlock(size_t size)
{
    // Keeps the rounding up in lockedBlockSize from wrapping round to a small mapping.
    if (size > SIZE_MAX - 2 * pageSize())
        return nullptr;
    size_t bytes = lockedBlockSize(size);
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    (void)mlock(block, bytes); // without the privilege the memory is merely unlocked
    return block;
}

void* allocateLockedObject(size_t size)
{
    void* block = allocateLockedBlock(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void freeLockedBlock(void* block, size_t size)
{
    if (!block)
        return;
    size_t bytes = lockedBlockSize(size);
    munlock(block, bytes);
    munmap(block, bytes);
}

AudioBufferList* allocateAudioBufferList(uint32_t frames, uint32_t buffers, uint32_t bytesPerFrame,
                                         uint32_t* outSize)
{
    // Rounded up to 16 so the first sample area starts 16-byte aligned: 40 bytes become 48.
    const size_t listBytes = (audioBufferListSize(buffers) + 15) & ~size_t(15);
    const size_t bufferBytes = size_t(frames) * bytesPerFrame;
    const size_t total = listBytes + bufferBytes * buffers;
    // The size must fit the 32-bit outSize.
    if (total > UINT32_MAX) {
        if (outSize)
            *outSize = 0;
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(allocateLockedBlock(total));
    if (outSize)
        *outSize = block ? uint32_t(total) : 0;
    if (!block)
        return nullptr;
    auto* abl = reinterpret_cast<AudioBufferList*>(block);
    layAudioBufferList(abl, block + listBytes, buffers, uint32_t(bufferBytes));
    return abl;
}
