#pragma once

#include <cstddef>

// The USB/IP header as the kernel's vhci_hcd reads and writes it, as offsets
// into its 48 bytes (every field big-endian). A field at the same offset has
// one meaning in commands and another in replies.
namespace usbipHeaderLayout {
constexpr size_t command = 0;
constexpr size_t seqnum = 4;
constexpr size_t devid = 8;
constexpr size_t direction = 12;
constexpr size_t ep = 16;
constexpr size_t transferFlags = 20; // CMD_SUBMIT; CMD_UNLINK: the seqnum to cancel
constexpr size_t status = 20;        // replies
constexpr size_t transferBufferLength = 24;
constexpr size_t actualLength = 24; // RET_SUBMIT
constexpr size_t startFrame = 28;
constexpr size_t numberOfPackets = 32;
constexpr size_t interval = 36;   // CMD_SUBMIT
constexpr size_t errorCount = 36; // RET_SUBMIT
constexpr size_t setup = 40;      // 8 bytes
constexpr size_t size = 48;
} // namespace usbipHeaderLayout

// An isochronous packet descriptor (16 bytes, big-endian).
namespace usbipIsoDescriptorLayout {
constexpr size_t offset = 0;
constexpr size_t length = 4;
constexpr size_t actualLength = 8;
constexpr size_t status = 12;
constexpr size_t size = 16;
} // namespace usbipIsoDescriptorLayout
