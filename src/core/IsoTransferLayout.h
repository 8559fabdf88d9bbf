#pragma once

#include <cstddef>
#include <cstdint>

// An isochronous transfer request (the same payload in both of its types), as
// offsets from the start of the message: the fixed part, one record per
// packet, then the OUT data.
namespace isoTransferLayout {
constexpr size_t endpoint = 33;             // u32 endpoint address
constexpr size_t flags = 37;                // one byte
constexpr size_t transferBufferLength = 38; // u32
constexpr size_t startFrame = 42;           // u32
constexpr size_t packets = 46;              // u32 number of packets n
constexpr size_t packetTable = 50;          // n records
constexpr uint32_t fixedPayload = 17;
} // namespace isoTransferLayout

// Its answer, in the plain and the compact form: the fixed part, one record
// per packet, then the IN data. The plain form puts packet i's data at the
// sum of the lengths of the packets before it; the compact form packs each
// packet's actual bytes one after the other.
namespace isoTransferAckLayout {
constexpr size_t status = 33;       // i32; negative: the status of the whole transfer
constexpr size_t packedLength = 33; // the compact form's i32 when not negative
constexpr size_t errorCount = 37;   // i32
constexpr size_t startFrame = 41;   // i32
constexpr size_t packetTable = 45;  // n records, then the IN data
constexpr uint32_t fixedPayload = 12;
} // namespace isoTransferAckLayout

// A packet record of the request and of the answer (the request sets only
// the length).
namespace isoPacketRecordLayout {
constexpr size_t length = 0;       // u32, the packet's buffer length
constexpr size_t actualLength = 4; // u32
constexpr size_t status = 8;       // i32
constexpr uint32_t size = 12;
} // namespace isoPacketRecordLayout
