#pragma once

#include <cstddef>
#include <cstdint>

// The bind result, as offsets from the start of the message. The fields from
// the device speed on are read by the attach step only.
namespace bindAckLayout {
constexpr size_t result = 33;      // i32
constexpr size_t deviceSpeed = 37; // one byte
constexpr size_t descriptorData = 38;
constexpr size_t descriptorDataWidth = 65553;
constexpr size_t deviceName = descriptorData + descriptorDataWidth; // zero-terminated
} // namespace bindAckLayout
