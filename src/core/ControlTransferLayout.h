#pragma once

#include <cstddef>
#include <cstdint>

// A USB setup packet, as offsets into its 8 bytes (wValue, wIndex and
// wLength little-endian).
namespace setupPacketLayout {
constexpr size_t bmRequestType = 0;
constexpr size_t bRequest = 1;
constexpr size_t wValue = 2;
constexpr size_t descriptorType = 3; // high byte of wValue in GET_DESCRIPTOR
constexpr size_t wIndex = 4;
constexpr size_t wLength = 6;
constexpr size_t size = 8;
} // namespace setupPacketLayout

// A control transfer request, as offsets from the start of the message; the
// payload is the fixed part and the OUT data.
namespace ctrlTransferLayout {
constexpr size_t endpoint = 33; // u32, always 0
constexpr size_t flags = 37;    // u32
constexpr size_t setup = 41;    // the setup packet as the kernel gave it
constexpr size_t outData = 49;
constexpr uint32_t fixedPayload = 16;
} // namespace ctrlTransferLayout

// Its answer: the setup packet echoed, then status, actual length and the
// IN data.
namespace ctrlTransferAckLayout {
constexpr size_t setupEcho = 33;
constexpr size_t status = 41;       // i32
constexpr size_t actualLength = 45; // i32
constexpr size_t inData = 49;
constexpr uint32_t fixedPayload = 16;
} // namespace ctrlTransferAckLayout
