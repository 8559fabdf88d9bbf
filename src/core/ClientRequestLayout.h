#pragma once

#include <cstddef>
#include <cstdint>

// The client's requests with a payload of fixed fields, as offsets from the
// start of the message.

namespace nicknameRequestLayout {
constexpr size_t idVendor = 33;  // u16
constexpr size_t idProduct = 35; // u16
constexpr size_t address = 37;   // u32; the header's address stays 0
constexpr size_t nickname = 41;
constexpr size_t nicknameMaxBytes = 63; // so the 64-byte field keeps a zero
constexpr size_t deviceSerial = 105;
constexpr size_t deviceSerialMaxBytes = 127; // of a 128-byte field
constexpr uint32_t payload = 200;
} // namespace nicknameRequestLayout

namespace ignoreDeviceRequestLayout {
constexpr size_t idVendor = 33;        // u16
constexpr size_t idProduct = 35;       // u16
constexpr size_t qualifyBySerial = 37; // 1 or 0
constexpr size_t deviceSerial = 38;
constexpr size_t deviceSerialWidth = 128; // no terminator when the serial fills it
constexpr uint32_t payload = 133;
} // namespace ignoreDeviceRequestLayout

namespace portPowerRequestLayout {
constexpr size_t on = 33; // u32 1 = power on, 0 = off
constexpr uint32_t payload = 4;
} // namespace portPowerRequestLayout

namespace toggleFarlumeRequestLayout {
constexpr size_t on = 33; // 1 or 0
constexpr uint32_t payload = 1;
} // namespace toggleFarlumeRequestLayout

namespace sendToGadgetRequestLayout {
constexpr size_t targetConnectionId = 33; // u16
constexpr uint32_t payload = 2;
} // namespace sendToGadgetRequestLayout

// The password's digest as hexadecimal digits, then the prefix text.
namespace useWithPasswordRequestLayout {
constexpr size_t digest = 33;
constexpr uint32_t digestWidth = 32;
constexpr size_t prefix = 65;
} // namespace useWithPasswordRequestLayout
