#include "server/ServerMessageParser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <wx/log.h>
#include <wx/strconv.h>

#include "core/AvailableGadgetsPayload.h"
#include "core/ByteOrder.h"
#include "core/DeviceEvent.h"
#include "core/MessageTypes.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/ServerMessage.h"
#include "core/Utf8Text.h"

namespace {

size_t boundedLength(const uint8_t* p, size_t width)
{
    const void* zero = std::memchr(p, 0, width);
    return zero != nullptr ? size_t(static_cast<const uint8_t*>(zero) - p) : width;
}

wxString localText(const uint8_t* p, size_t length)
{
    if (length == 0)
        return wxString();
    const std::string bytes(reinterpret_cast<const char*>(p), length);
    return withinUnicode(wxString(bytes.c_str(), wxConvLibc));
}

// The payload reaches at least the end of a field whose last byte sits at
// payload offset gate.
bool gateOpen(uint32_t payloadLength, uint32_t gate)
{
    return payloadLength > gate;
}

} // namespace

bool payloadHolds(const uint8_t* message, uint32_t need)
{
    const uint32_t length = ServerMessage::payloadLength(message);
    if (length >= need)
        return true;
    wxLogError("Server message of type %u dropped: payload of %u bytes, at least %u needed",
               unsigned(ServerMessage::type(message)), unsigned(length), unsigned(need));
    return false;
}

wxString fieldTextUtf8(const uint8_t* field, size_t width)
{
    return utf8Text(reinterpret_cast<const char*>(field), boundedLength(field, width));
}

wxString fieldTextLocal(const uint8_t* field, size_t width)
{
    return localText(field, boundedLength(field, width));
}

wxString payloadTextUtf8(const uint8_t* message, uint32_t payloadOffset)
{
    const uint32_t length = ServerMessage::payloadLength(message);
    if (payloadOffset >= length)
        return wxString();
    return fieldTextUtf8(ServerMessage::payload(message) + payloadOffset, length - payloadOffset);
}

wxString payloadTextLocal(const uint8_t* message, uint32_t payloadOffset)
{
    const uint32_t length = ServerMessage::payloadLength(message);
    if (payloadOffset >= length)
        return wxString();
    return fieldTextLocal(ServerMessage::payload(message) + payloadOffset, length - payloadOffset);
}

bool parseDeviceEvent(const uint8_t* message, DeviceEvent& out)
{
    if (!payloadHolds(message, deviceEventBasePayload))
        return false;
    const uint32_t length = ServerMessage::payloadLength(message);
    const uint8_t* m = message;

    out.idVendor = getU16(m + 33);
    out.idProduct = getU16(m + 35);
    out.vendor = fieldTextUtf8(m + 37, 64);
    out.product = fieldTextUtf8(m + 101, 64);
    out.address = getU32(m + 165);
    out.state = m[169] & (DeviceEvent::statePresent | DeviceEvent::stateInUse);
    std::memcpy(out.boundConnectionUUID, m + 170, 16);
    std::memcpy(out.boundConnectionIp, m + 186, 4);
    out.nickname = fieldTextUtf8(m + 190, 64);
    out.numConfigurations = m[254];
    out.numInterfacesInFirstConfiguration = m[255];
    out.firstInterfaceClass = m[256];
    out.firstInterfaceSubClass = m[257];
    out.firstInterfaceProtocol = m[258];
    out.badSerial = false;

    if (gateOpen(length, 289))
        out.clientId = fieldTextUtf8(m + 259, 64);
    if (gateOpen(length, 305))
        std::memcpy(out.boundConnectionIp6, m + 323, 16);
    if (gateOpen(length, 433))
        out.deviceSerial = fieldTextUtf8(m + 339, 128);
    if (gateOpen(length, 497))
        out.boundClientHostname = fieldTextUtf8(m + 467, 64);
    if (gateOpen(length, 498))
        out.hideClientInfo = m[531] != 0;
    if (gateOpen(length, 538)) {
        out.parentHubPort = m[532];
        out.parentHubAddress = getU32(m + 533);
        std::memcpy(out.parentHubContainerID, m + 537, 16);
        out.parentHubContainerIDPrefix = m[553];
        std::memcpy(out.containerID, m + 554, 16);
        out.containerIDPrefix = m[570];
        out.numPorts = m[571];
    }
    if (gateOpen(length, 570))
        out.boundTime = fieldTextUtf8(m + 572, 32);
    return true;
}

bool parseServerConfigChanged(const uint8_t* message, ServerConfigChangedEvent& out)
{
    if (!payloadHolds(message, configChangedBasePayload))
        return false;
    const uint32_t length = ServerMessage::payloadLength(message);
    const uint8_t* m = message;
    out.serverName = fieldTextUtf8(m + 33, 128);
    out.serverSerial = fieldTextLocal(m + 161, 37);
    if (length >= 187) {
        out.farlumeAvailable = m[202] != 0;
        out.farlumeEnabled = m[203] != 0;
        std::memcpy(out.farlumeId, m + 204, 16);
    }
    if (length >= 192) {
        std::memcpy(out.farlumePin, m + 220, 4);
        out.farlumeAuthorized = m[224];
    }
    return true;
}

BindOutcome bindOutcome(int32_t result)
{
    BindOutcome o;
    switch (result) {
    case 1:
        o.status = 0;
        o.forward = true;
        break;
    case -1:
        o.status = 1;
        break;
    case -6:
        o.deferred = true;
        break;
    case -7:
        o.status = 6;
        break;
    case -8:
        o.status = 7;
        break;
    case -9:
        o.status = 8;
        break;
    default:
        o.status = 4;
        break;
    }
    return o;
}

bool isConfigDescriptorAnswer(const uint8_t* message)
{
    return message[33] == 0x80 && message[34] == 6 && message[36] == 2;
}

size_t hideUasInterfaces(uint8_t* message)
{
    constexpr size_t dataOffset = ServerMessage::headerSize + ctrlAckFixedPayload;
    const uint32_t payloadLength = ServerMessage::payloadLength(message);
    if (payloadLength < ctrlAckFixedPayload)
        return 0;
    const int32_t stated = getI32(message + 45);
    size_t length = stated > 0 ? size_t(stated) : 0;
    length = std::min<size_t>(length, payloadLength - ctrlAckFixedPayload);

    uint8_t* d = message + dataOffset;
    size_t changed = 0;
    size_t p = 0;
    while (p + 1 < length) {
        if (d[p + 1] == 4) {   // interface descriptor
            if (p + 7 >= length)
                break;
            if (d[p + 5] == 8 && d[p + 7] == 0x62) {   // mass storage, UAS
                d[p + 7] = 0x50;                       // bulk-only transport
                ++changed;
            }
        }
        if (d[p] < 2)   // would never advance
            break;
        p += d[p];
    }
    return changed;
}

namespace {

// The failed form of an isochronous answer: no packets, status -EPROTO.
uint8_t* failIsoAck(uint8_t* message)
{
    constexpr size_t fixedSize = ServerMessage::headerSize + isoAckFixedPayload;
    const size_t total = ServerMessage::totalSize(message);
    if (total < fixedSize) {
        auto* grown = static_cast<uint8_t*>(std::realloc(message, fixedSize));
        if (grown == nullptr) {
            // Too little memory for even the fixed part: a fresh one.
            uint8_t* fresh = ServerMessage::create(MSG_ISO_TRANSFER_ACK, isoAckFixedPayload);
            if (fresh == nullptr)
                return message;
            std::memcpy(fresh + ServerMessage::timeoutOffset, message + ServerMessage::timeoutOffset,
                        ServerMessage::payloadLengthOffset - ServerMessage::timeoutOffset);
            ServerMessage::release(message);
            message = fresh;
        } else {
            message = grown;
            std::memset(message + total, 0, fixedSize - total);
        }
    }
    putI32(message + 33, -EPROTO);
    ServerMessage::setPayloadLength(message, isoAckFixedPayload);
    ServerMessage::setType(message, MSG_ISO_TRANSFER_ACK);
    return message;
}

} // namespace

uint8_t* rewriteIsoV2Ack(uint8_t* message, const IsoRequest& request, bool& consistent)
{
    consistent = false;
    const uint32_t payloadLength = ServerMessage::payloadLength(message);
    if (payloadLength < isoAckFixedPayload)
        return failIsoAck(message);
    const int32_t packed = getI32(message + 33);
    if (packed < 0) {
        // A failed transfer carries no data to move.
        consistent = true;
        ServerMessage::setType(message, MSG_ISO_TRANSFER_ACK);
        return message;
    }
    const uint32_t dataLength = uint32_t(packed);
    if (dataLength > payloadLength - isoAckFixedPayload)
        return failIsoAck(message);
    const uint32_t recordBytes = payloadLength - isoAckFixedPayload - dataLength;
    if (recordBytes % isoPacketRecordSize != 0)
        return failIsoAck(message);
    const uint32_t n = recordBytes / isoPacketRecordSize;
    // The kernel reads exactly its own number of packets back.
    if (n > isoMaxPackets || n != request.packets)
        return failIsoAck(message);

    constexpr size_t recordsOffset = ServerMessage::headerSize + isoAckFixedPayload;   // 45
    if (!request.in) {
        // The device took what the records say; nothing comes back to move.
        ServerMessage::setPayloadLength(message, isoAckFixedPayload + n * isoPacketRecordSize);
        ServerMessage::setType(message, MSG_ISO_TRANSFER_ACK);
        consistent = true;
        return message;
    }

    uint64_t slotsTotal = 0;
    uint64_t actualTotal = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* r = message + recordsOffset + size_t(i) * isoPacketRecordSize;
        const uint32_t length = getU32(r);
        const uint32_t actual = getU32(r + 4);
        if (actual > length)
            return failIsoAck(message);
        slotsTotal += length;
        actualTotal += actual;
    }
    if (actualTotal != dataLength || slotsTotal > request.bufferLength)
        return failIsoAck(message);
    const uint64_t newTotal = recordsOffset + uint64_t(n) * isoPacketRecordSize + slotsTotal;
    if (newTotal > ServerMessage::maxMessageSize)
        return failIsoAck(message);

    const size_t oldTotal = ServerMessage::totalSize(message);
    if (newTotal > oldTotal) {
        auto* grown = static_cast<uint8_t*>(std::realloc(message, size_t(newTotal)));
        if (grown == nullptr)
            return failIsoAck(message);
        message = grown;
        std::memset(message + oldTotal, 0, size_t(newTotal) - oldTotal);
    }

    // Spread the packed data from the last packet down, so no packet is
    // overwritten before it has moved; packet 0 stays where it is.
    uint8_t* data = message + recordsOffset + size_t(n) * isoPacketRecordSize;
    const uint64_t slots = slotsTotal;
    uint64_t readEnd = dataLength;
    uint64_t slotSum = 0;
    for (uint32_t i = n; i-- > 1;) {
        const uint8_t* r = message + recordsOffset + size_t(i) * isoPacketRecordSize;
        const uint32_t length = getU32(r);
        const uint32_t actual = getU32(r + 4);
        slotSum += length;
        std::memmove(data + (slots - slotSum), data + (readEnd - actual), actual);
        readEnd -= actual;
    }

    ServerMessage::setPayloadLength(message, uint32_t(isoAckFixedPayload + uint64_t(n) * isoPacketRecordSize + slots));
    ServerMessage::setType(message, MSG_ISO_TRANSFER_ACK);
    consistent = true;
    return message;
}

bool gadgetRecordCount(const uint8_t* message, uint32_t& count)
{
    if (!payloadHolds(message, 4))
        return false;
    const uint32_t length = ServerMessage::payloadLength(message);
    count = getU32(message + 33);
    if (uint64_t(count) * AvailableGadgetsPayload::recordSize <= uint64_t(length) - 4)
        return true;
    wxLogError("Server message of type %u dropped: %u records do not fit its payload of %u bytes",
               unsigned(ServerMessage::type(message)), unsigned(count), unsigned(length));
    return false;
}
