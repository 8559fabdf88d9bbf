#include "core/MessageBlocks.h"

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// Size classes of four steps per power of two: 4096, 5120, 6144, 7168, 8192,
// ... so that a block wastes at most a quarter of its size.
constexpr int firstShift = 12;
constexpr int classCount = 4 * (22 - firstShift) + 1;   // up to largestKept
constexpr size_t keptPerClass = 64;
constexpr size_t keptBytesLimit = size_t(64) << 20;

// Address sanitizer builds keep nothing, so that a use after release is
// still reported where it happens.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool keeping = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool keeping = false;
#else
constexpr bool keeping = true;
#endif
#else
constexpr bool keeping = true;
#endif

int topBit(size_t v)
{
    return 63 - __builtin_clzll(static_cast<unsigned long long>(v));
}

size_t classSize(int c)
{
    const size_t base = size_t(1) << (firstShift + c / 4);
    return base + size_t(c % 4) * (base / 4);
}

// The smallest class whose blocks hold size bytes (size >= smallestKept).
int classHolding(size_t size)
{
    if (size <= (size_t(1) << firstShift))
        return 0;
    const int k = topBit(size - 1);
    const size_t base = size_t(1) << k;
    const size_t step = base / 4;
    size_t q = (size - base + step - 1) / step;
    return 4 * (k - firstShift) + int(q);
}

// The largest class a block of usable bytes can serve (usable >= smallestKept).
int classServedBy(size_t usable)
{
    const int k = topBit(usable);
    const size_t base = size_t(1) << k;
    return 4 * (k - firstShift) + int((usable - base) / (base / 4));
}

struct SizeClass {
    std::mutex lock;
    size_t count = 0;
    std::array<uint8_t*, keptPerClass> blocks{};
};

struct Pool {
    std::array<SizeClass, classCount> classes;
    std::atomic<size_t> keptBytes{0};
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> given{0};
    std::atomic<uint64_t> fresh{0};
};

Pool& pool()
{
    static Pool* p = new Pool;   // never destroyed: blocks may be given back during exit
    return *p;
}

} // namespace

namespace MessageBlocks {

uint8_t* take(size_t size)
{
    Pool& p = pool();
    p.taken.fetch_add(1, std::memory_order_relaxed);
    if (size == 0)
        size = 1;
    if (keeping && size >= smallestKept && size <= largestKept) {
        const int c = classHolding(size);
        SizeClass& sc = p.classes[size_t(c)];
        {
            std::lock_guard<std::mutex> hold(sc.lock);
            if (sc.count > 0) {
                uint8_t* block = sc.blocks[--sc.count];
                p.keptBytes.fetch_sub(classSize(c), std::memory_order_relaxed);
                return block;
            }
        }
        size = classSize(c);
    }
    p.fresh.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint8_t*>(std::malloc(size));
}

void give(uint8_t* block)
{
    if (block == nullptr)
        return;
    Pool& p = pool();
    p.given.fetch_add(1, std::memory_order_relaxed);
    const size_t usable = malloc_usable_size(block);
    if (keeping && usable >= smallestKept && usable <= largestKept + largestKept / 4) {
        int c = classServedBy(usable);
        if (c >= classCount)
            c = classCount - 1;
        const size_t bytes = classSize(c);
        if (p.keptBytes.load(std::memory_order_relaxed) + bytes <= keptBytesLimit) {
            SizeClass& sc = p.classes[size_t(c)];
            std::lock_guard<std::mutex> hold(sc.lock);
            if (sc.count < keptPerClass) {
                sc.blocks[sc.count++] = block;
                p.keptBytes.fetch_add(bytes, std::memory_order_relaxed);
                return;
            }
        }
    }
    std::free(block);
}

Counts counts()
{
    Pool& p = pool();
    Counts c;
    c.taken = p.taken.load();
    c.given = p.given.load();
    c.fresh = p.fresh.load();
    c.keptBytes = p.keptBytes.load();
    return c;
}

} // namespace MessageBlocks
