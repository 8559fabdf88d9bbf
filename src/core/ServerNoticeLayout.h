#pragma once

#include <cstddef>
#include <cstdint>

#include "core/HelloLayout.h"

// Server notices with a fixed layout, as offsets from the start of the
// message.

// A configuration change: name and serial always; the rendezvous settings
// when the payload length is at least their gate.
namespace configChangedLayout {
constexpr size_t serverName = 33;
constexpr size_t serverNameWidth = helloLayout::serverNameWidth; // the hello's fields
constexpr size_t serverSerial = 161;
constexpr size_t serverSerialWidth = helloLayout::serverSerialWidth;
constexpr size_t farlumeAvailable = 202;
constexpr size_t farlumeEnabled = 203;
constexpr size_t farlumeId = 204;
constexpr size_t farlumeIdWidth = 16;
constexpr size_t farlumePin = 220;
constexpr size_t farlumePinWidth = 4;
constexpr size_t farlumeAuthorized = 224;

constexpr uint32_t basePayload = 165;
constexpr uint32_t farlumeIdGate = 187;         // also its two switches
constexpr uint32_t farlumeAuthorizedGate = 192; // also its pin
} // namespace configChangedLayout

// The plain message's text; the payload before it is not read.
namespace plainMessageLayout {
constexpr uint32_t textPayloadOffset = 32;
} // namespace plainMessageLayout

// The available gadgets: a count, then that many records.
namespace availableGadgetsAckLayout {
constexpr size_t count = 33; // u32
constexpr size_t records = 37;
constexpr uint32_t countWidth = 4;
} // namespace availableGadgetsAckLayout
