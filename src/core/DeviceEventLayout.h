#pragma once

#include <cstddef>
#include <cstdint>

// A device event, as offsets from the start of the message. The fields up to
// the first interface's protocol are always there; each later field, or group
// of fields read as a whole, only when the payload length is greater than its
// gate (the payload offset of its last byte).
namespace deviceEventLayout {
constexpr size_t idVendor = 33;  // u16
constexpr size_t idProduct = 35; // u16
constexpr size_t vendor = 37;
constexpr size_t vendorWidth = 64;
constexpr size_t product = 101;
constexpr size_t productWidth = 64;
constexpr size_t address = 165; // u32
constexpr size_t state = 169;   // bit 0 present, bit 1 in use
constexpr size_t boundConnectionUUID = 170;
constexpr size_t boundConnectionUUIDWidth = 16;
constexpr size_t boundConnectionIp = 186;
constexpr size_t boundConnectionIpWidth = 4;
constexpr size_t nickname = 190;
constexpr size_t nicknameWidth = 64;
constexpr size_t numConfigurations = 254;
constexpr size_t numInterfacesInFirstConfiguration = 255;
constexpr size_t firstInterfaceClass = 256;
constexpr size_t firstInterfaceSubClass = 257;
constexpr size_t firstInterfaceProtocol = 258;
constexpr size_t clientId = 259;
constexpr size_t clientIdWidth = 64;
constexpr size_t boundConnectionIp6 = 323;
constexpr size_t boundConnectionIp6Width = 16;
constexpr size_t deviceSerial = 339;
constexpr size_t deviceSerialWidth = 128;
constexpr size_t boundClientHostname = 467;
constexpr size_t boundClientHostnameWidth = 64;
constexpr size_t hideClientInfo = 531;
constexpr size_t parentHubPort = 532;
constexpr size_t parentHubAddress = 533; // u32
constexpr size_t parentHubContainerID = 537;
constexpr size_t containerIDWidth = 16;
constexpr size_t parentHubContainerIDPrefix = 553;
constexpr size_t containerID = 554;
constexpr size_t containerIDPrefix = 570;
constexpr size_t numPorts = 571;
constexpr size_t boundTime = 572;
constexpr size_t boundTimeWidth = 32;

// The payload every device event has, and the gates.
constexpr uint32_t basePayload = 226;
constexpr uint32_t clientIdGate = 289;
constexpr uint32_t boundConnectionIp6Gate = 305;
constexpr uint32_t deviceSerialGate = 433;
constexpr uint32_t boundClientHostnameGate = 497;
constexpr uint32_t hideClientInfoGate = 498;
constexpr uint32_t hubGate = 538; // parent hub, container ids, number of ports
constexpr uint32_t boundTimeGate = 570;
} // namespace deviceEventLayout
