#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Byte buffers that travel in payloads come from the C allocator, like the
// server messages they are cut from.
inline uint8_t* duplicateMallocBytes(const uint8_t* src, size_t size)
{
    if (src == nullptr || size == 0)
        return nullptr;
    auto* copy = static_cast<uint8_t*>(std::malloc(size));
    if (copy != nullptr)
        std::memcpy(copy, src, size);
    return copy;
}
