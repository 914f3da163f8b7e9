#pragma once

// Memory locked into RAM for everything the audio threads touch, so that they never wait for paging.

#include "audio/AudioTypes.h"

#include <cstddef>
#include <cstdint>

// Size of a block that allocateLockedBlock(size) takes: (size div page + 1) whole pages.
size_t lockedBlockSize(size_t size);

// A page-aligned block of lockedBlockSize(size) bytes, locked into RAM (a failed lock is ignored: the
// memory is still usable); null when it cannot be allocated. The block is zeroed.
void* allocateLockedBlock(size_t size);

// A block from allocateLockedBlock for an object of a class that lives in locked memory (its operator new);
// throws std::bad_alloc where there is none.
void* allocateLockedObject(size_t size);

// Unlocks and frees a block from allocateLockedBlock; size is the size it was asked for. Null does nothing.
void freeLockedBlock(void* block, size_t size);

// One locked block holding a list of `buffers` buffers of 1 channel and frames x bytesPerFrame bytes each,
// the sample areas following the list in the same block. *outSize receives the size to hand to
// freeLockedBlock. Null when there is no block.
AudioBufferList* allocateAudioBufferList(uint32_t frames, uint32_t buffers, uint32_t bytesPerFrame,
                                         uint32_t* outSize);
