#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <cstring>

#include "core/ByteOrder.h"
#include "core/MessageBlocks.h"

// A message is one block from the C allocator (taken through MessageBlocks,
// which keeps large blocks for reuse): a 33-byte header followed by the
// payload. It has exactly one owner at a time and is passed between
// threads by pointer; whoever owns it last releases it with release().
//
// Every block that reaches a handler has been checked on arrival: its length
// is exactly headerSize + payloadLength(), so handlers may trust that field.
class ServerMessage {
public:
    static constexpr size_t headerSize = 33;
    static constexpr uint32_t maxMessageSize = 52428800; // 50 MiB, header included

    // Header offsets.
    static constexpr size_t typeOffset = 0;
    static constexpr size_t timeoutOffset = 1;
    static constexpr size_t tagOffset = 5;
    static constexpr size_t context1Offset = 9;
    static constexpr size_t context2Offset = 17;
    static constexpr size_t addressOffset = 25;
    static constexpr size_t payloadLengthOffset = 29;

    // A zero-filled block of the given type and payload size, or null when
    // the allocator fails or the size exceeds the limit.
    static uint8_t* create(uint8_t type, uint32_t payloadLength, uint32_t address = 0)
    {
        uint8_t* m = createUnfilled(type, payloadLength, address);
        if (m != nullptr)
            std::memset(m + headerSize, 0, payloadLength);
        return m;
    }

    // The same with only the header zero-filled: for a builder that writes
    // every payload byte itself.
    static uint8_t* createUnfilled(uint8_t type, uint32_t payloadLength, uint32_t address = 0)
    {
        if (payloadLength > maxMessageSize - headerSize)
            return nullptr;
        uint8_t* m = MessageBlocks::take(headerSize + payloadLength);
        if (m == nullptr)
            return nullptr;
        std::memset(m, 0, headerSize);
        m[typeOffset] = type;
        putU32(m + addressOffset, address);
        putU32(m + payloadLengthOffset, payloadLength);
        return m;
    }

    static void release(uint8_t* m) { MessageBlocks::give(m); }

    static uint8_t type(const uint8_t* m) { return m[typeOffset]; }
    static void setType(uint8_t* m, uint8_t type) { m[typeOffset] = type; }
    static uint32_t timeout(const uint8_t* m) { return getU32(m + timeoutOffset); }
    static void setTimeout(uint8_t* m, uint32_t v) { putU32(m + timeoutOffset, v); }
    static uint32_t tag(const uint8_t* m) { return getU32(m + tagOffset); }
    static void setTag(uint8_t* m, uint32_t v) { putU32(m + tagOffset, v); }
    static uint32_t address(const uint8_t* m) { return getU32(m + addressOffset); }
    static void setAddress(uint8_t* m, uint32_t v) { putU32(m + addressOffset, v); }
    static uint32_t payloadLength(const uint8_t* m) { return getU32(m + payloadLengthOffset); }
    static void setPayloadLength(uint8_t* m, uint32_t v) { putU32(m + payloadLengthOffset, v); }
    static size_t totalSize(const uint8_t* m) { return headerSize + payloadLength(m); }
    static uint8_t* payload(uint8_t* m) { return m + headerSize; }
    static const uint8_t* payload(const uint8_t* m) { return m + headerSize; }
};
