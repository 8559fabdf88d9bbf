#pragma once

#include <cstddef>
#include <cstdint>

// Where message blocks come from. Large blocks are kept for reuse instead of
// going back to the C allocator: a block freed on another thread than the one
// that took it lets the allocator trim that thread's heap, and the next block
// of the same size then faults its pages in and zeroes them again, on every
// request. Blocks are plain C-allocator blocks (free and realloc stay valid
// on them); giving back a block that did not come from take() is fine too.
//
// Kept blocks are bounded in count per size class and in bytes overall.
namespace MessageBlocks {

// Blocks below this size go straight to the allocator, whose own per-thread
// caches serve them well.
constexpr size_t smallestKept = 4096;
// Blocks above this size are never kept.
constexpr size_t largestKept = size_t(4) << 20;

// An uninitialised block of at least size bytes (at least 1), or null.
uint8_t* take(size_t size);
// Gives a block back; null does nothing.
void give(uint8_t* block);

struct Counts {
    uint64_t taken = 0;     // blocks handed out by take()
    uint64_t given = 0;     // blocks given back
    uint64_t fresh = 0;     // takes that had to ask the allocator
    size_t keptBytes = 0;   // bytes kept for reuse now
};
Counts counts();

} // namespace MessageBlocks
