#pragma once

#include <cstddef>
#include <cstdint>

// A bulk or interrupt transfer request, as offsets from the start of the
// message; the payload is the fixed part and the OUT data.
namespace bulkIntTransferLayout {
constexpr size_t endpoint = 33;             // u32 endpoint address
constexpr size_t flags = 37;                // one byte
constexpr size_t kind = 38;                 // u32: 3 bulk, 1 interrupt
constexpr size_t transferBufferLength = 42; // i32: the IN length wanted, or the OUT length
constexpr size_t outData = 46;
constexpr uint32_t fixedPayload = 13;
} // namespace bulkIntTransferLayout

// Its answer.
namespace bulkIntTransferAckLayout {
constexpr size_t actualLength = 33; // i32; a negative value is the status
constexpr size_t inData = 37;
constexpr uint32_t fixedPayload = 4;
} // namespace bulkIntTransferAckLayout
