#pragma once

#include <cstddef>
#include <cstdint>

// The requests that name only an endpoint, as offsets from the start of the
// message.
namespace clearHaltLayout {
constexpr size_t endpoint = 33; // u32 endpoint address (wIndex of the request)
constexpr uint32_t payload = 4;
} // namespace clearHaltLayout

namespace clearHaltAckLayout {
constexpr size_t status = 33; // i32
constexpr uint32_t fixedPayload = 4;
} // namespace clearHaltAckLayout

// The tag names the request to cancel.
namespace unlinkLayout {
constexpr size_t endpoint = 33; // u32 endpoint address
constexpr uint32_t payload = 4;
} // namespace unlinkLayout
