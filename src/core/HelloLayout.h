#pragma once

#include <cstddef>
#include <cstdint>

// The hello a server sends first, as offsets from the start of the message
// (its header takes the first 33 bytes). The fixed part runs to payload byte
// 186; each later field is read only when the payload is longer than the
// length named for it.
namespace helloLayout {
constexpr size_t protocolVersion = 33;
constexpr size_t serverName = 34;
constexpr size_t serverNameWidth = 128;
constexpr size_t serverSerial = 162;
constexpr size_t serverSerialWidth = 37;
constexpr size_t uuid = 201;
constexpr size_t versionMajor = 217;
constexpr size_t versionMinor = 218;
constexpr size_t versionRevision = 219;
constexpr size_t remoteAdmin = 220;
constexpr size_t hostname = 221;
constexpr size_t hostnameWidth = 256;
constexpr size_t interfaceName = 477;
constexpr size_t interfaceNameWidth = 256;
constexpr size_t farlumeAvailable = 733;
constexpr size_t farlumeEnabled = 734;
constexpr size_t farlumeId = 735;
constexpr size_t farlumePin = 751;
constexpr size_t farlumeAuthorized = 755;
constexpr size_t uaspSupported = 756;

// Payload lengths: the fixed part, and what a longer payload adds.
constexpr uint32_t fixedPayload = 187;
constexpr uint32_t remoteAdminAfter = 187;
constexpr uint32_t hostnameAfter = 443;
constexpr uint32_t interfaceNameAfter = 699;
constexpr uint32_t farlumeIdAfter = 717;         // also its two switches
constexpr uint32_t farlumeAuthorizedAfter = 722; // also its pin
constexpr uint32_t uaspAfter = 723;

// The only protocol version this client speaks.
constexpr uint8_t supportedProtocol = 8;
} // namespace helloLayout
