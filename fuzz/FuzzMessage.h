#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/ServerMessage.h"

// Input bytes as one server message the way the framing hands it over: at
// least a header, the payload length whatever arrived after it. Null when
// out of memory; freed with ServerMessage::release.
inline uint8_t* messageFromInput(const uint8_t* data, size_t size)
{
    const size_t total = size < ServerMessage::headerSize ? ServerMessage::headerSize : size;
    auto* m = static_cast<uint8_t*>(std::calloc(1, total));
    if (m == nullptr)
        return nullptr;
    if (size > 0)
        std::memcpy(m, data, size);
    ServerMessage::setPayloadLength(m, uint32_t(total - ServerMessage::headerSize));
    return m;
}
