/*
 * Turns message blocks from a server into events and small results, and rewrites some answers in
 * place. The parse functions first check that the payload reaches the part they need, then copy
 * fields from fixed offsets, with later fields read only when the payload length covers them.
 * Texts pass through a bounded length search, so a missing terminator cannot lead past the field.
 * The isochronous rewrite checks the counts and lengths before it moves data, and its inconsistent
 * answers go through one helper that makes them failed transfers.
 */
#include "server/ServerMessageParser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <wx/log.h>
#include <wx/strconv.h>

#include "core/AvailableGadgetsPayload.h"
#include "core/ByteOrder.h"
#include "core/ControlTransferLayout.h"
#include "core/DeviceEvent.h"
#include "core/DeviceEventLayout.h"
#include "core/IsoTransferLayout.h"
#include "core/MessageTypes.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/ServerMessage.h"
#include "core/ServerNoticeLayout.h"
#include "core/Utf8Text.h"

namespace {

// Length of the text without its terminator. In a field of width 4, the bytes 'a', 'b', 0, 'x'
// give 2; with no zero byte the result is 4.
size_t boundedLength(const uint8_t* p, size_t width)
{
    const void* zero = std::memchr(p, 0, width);
    return zero != nullptr ? size_t(static_cast<const uint8_t*>(zero) - p) : width;
}

wxString localText(const uint8_t* p, size_t length)
{
    if (length == 0)
        return wxString();
    // The conversion below needs a terminator, which a field filled to its whole width does not
    // have; the copy supplies it.
    const std::string bytes(reinterpret_cast<const char*>(p), length);
    return withinUnicode(wxString(bytes.c_str(), wxConvLibc));
}

// The payload reaches at least the end of a field whose last byte sits at
// payload offset gate.
bool gateOpen(uint32_t payloadLength, uint32_t gate)
{
    // The comparison is strict because gate is the offset of the last byte, not a size: a gate of
    // 99 needs a payload of at least 100 bytes.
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
    // Also keeps the subtraction below from wrapping: with offset 12 and length 10, the unsigned
    // width would be close to 4 GB.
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
    namespace at = deviceEventLayout;
    // Past this check the base fields need no further tests. On failure out has not been touched.
    if (!payloadHolds(message, at::basePayload))
        return false;
    const uint32_t length = ServerMessage::payloadLength(message);
    const uint8_t* m = message;

    out.idVendor = getU16(m + at::idVendor);
    out.idProduct = getU16(m + at::idProduct);
    out.vendor = fieldTextUtf8(m + at::vendor, at::vendorWidth);
    out.product = fieldTextUtf8(m + at::product, at::productWidth);
    out.address = getU32(m + at::address);
    // Only these two bits are kept, so whatever else the server sets in the byte does not reach
    // the event.
    out.state = m[at::state] & (DeviceEvent::statePresent | DeviceEvent::stateInUse);
    // Copied at full width as raw bytes, not as text, so zero bytes inside the value are kept.
    std::memcpy(out.boundConnectionUUID, m + at::boundConnectionUUID, at::boundConnectionUUIDWidth);
    std::memcpy(out.boundConnectionIp, m + at::boundConnectionIp, at::boundConnectionIpWidth);
    out.nickname = fieldTextUtf8(m + at::nickname, at::nicknameWidth);
    out.numConfigurations = m[at::numConfigurations];
    out.numInterfacesInFirstConfiguration = m[at::numInterfacesInFirstConfiguration];
    out.firstInterfaceClass = m[at::firstInterfaceClass];
    out.firstInterfaceSubClass = m[at::firstInterfaceSubClass];
    out.firstInterfaceProtocol = m[at::firstInterfaceProtocol];
    out.badSerial = false;

    // From here on each part has its own gate. A shorter message still parses, and the members it
    // does not reach keep the values the caller had in out.
    if (gateOpen(length, at::clientIdGate))
        out.clientId = fieldTextUtf8(m + at::clientId, at::clientIdWidth);
    if (gateOpen(length, at::boundConnectionIp6Gate))
        std::memcpy(out.boundConnectionIp6, m + at::boundConnectionIp6, at::boundConnectionIp6Width);
    if (gateOpen(length, at::deviceSerialGate))
        out.deviceSerial = fieldTextUtf8(m + at::deviceSerial, at::deviceSerialWidth);
    if (gateOpen(length, at::boundClientHostnameGate))
        out.boundClientHostname = fieldTextUtf8(m + at::boundClientHostname, at::boundClientHostnameWidth);
    if (gateOpen(length, at::hideClientInfoGate))
        out.hideClientInfo = m[at::hideClientInfo] != 0;
    // One gate stands for the whole group, so it has to lie at the last byte of the field that
    // ends furthest into the payload. The hub members are set together or not at all.
    if (gateOpen(length, at::hubGate)) {
        out.parentHubPort = m[at::parentHubPort];
        out.parentHubAddress = getU32(m + at::parentHubAddress);
        std::memcpy(out.parentHubContainerID, m + at::parentHubContainerID, at::containerIDWidth);
        out.parentHubContainerIDPrefix = m[at::parentHubContainerIDPrefix];
        std::memcpy(out.containerID, m + at::containerID, at::containerIDWidth);
        out.containerIDPrefix = m[at::containerIDPrefix];
        out.numPorts = m[at::numPorts];
    }
    if (gateOpen(length, at::boundTimeGate))
        out.boundTime = fieldTextUtf8(m + at::boundTime, at::boundTimeWidth);
    return true;
}

bool parseServerConfigChanged(const uint8_t* message, ServerConfigChangedEvent& out)
{
    namespace at = configChangedLayout;
    if (!payloadHolds(message, at::basePayload))
        return false;
    const uint32_t length = ServerMessage::payloadLength(message);
    const uint8_t* m = message;
    out.serverName = fieldTextUtf8(m + at::serverName, at::serverNameWidth);
    out.serverSerial = fieldTextLocal(m + at::serverSerial, at::serverSerialWidth);
    // These gates are compared as byte counts: a payload of exactly the gate's value passes, where
    // gateOpen() would want one byte more. A shorter payload leaves the members of out unchanged.
    if (length >= at::farlumeIdGate) {
        out.farlumeAvailable = m[at::farlumeAvailable] != 0;
        out.farlumeEnabled = m[at::farlumeEnabled] != 0;
        std::memcpy(out.farlumeId, m + at::farlumeId, at::farlumeIdWidth);
    }
    if (length >= at::farlumeAuthorizedGate) {
        std::memcpy(out.farlumePin, m + at::farlumePin, at::farlumePinWidth);
        // Stored as the raw byte, while the two flags above are reduced to true or false.
        out.farlumeAuthorized = m[at::farlumeAuthorized];
    }
    return true;
}

// Only a result of 1 sets forward. A result of -6 leaves status at 0, the same value as success,
// so a caller has to look at deferred before status. Results without a case of their own, 0
// included, become status 4.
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
    // In the USB standard, 0x80 is a device-to-host standard request to the device, 6 is
    // GET_DESCRIPTOR and 2 is the configuration type. A request to an interface (0x81) therefore
    // does not match.
    const uint8_t* setup = message + ctrlTransferAckLayout::setupEcho;
    return setup[setupPacketLayout::bmRequestType] == 0x80 && setup[setupPacketLayout::bRequest] == 6 &&
           setup[setupPacketLayout::descriptorType] == 2;
}

size_t hideUasInterfaces(uint8_t* message)
{
    const uint32_t payloadLength = ServerMessage::payloadLength(message);
    // Without the whole fixed part the length field may be missing, and the subtraction below
    // would wrap.
    if (payloadLength < ctrlTransferAckLayout::fixedPayload)
        return 0;
    const int32_t stated = getI32(message + ctrlTransferAckLayout::actualLength);
    // A zero or negative stated length becomes 0, so the walk does not start. A larger one is then
    // cut to the bytes present: 500 stated with 40 received gives 40.
    size_t length = stated > 0 ? size_t(stated) : 0;
    length = std::min<size_t>(length, payloadLength - ctrlTransferAckLayout::fixedPayload);

    uint8_t* d = message + ctrlTransferAckLayout::inData;
    size_t changed = 0;
    size_t p = 0;
    // Both the length byte at p and the type byte at p + 1 must lie inside the data before either
    // is read.
    while (p + 1 < length) {
        if (d[p + 1] == 4) {   // interface descriptor
            // The protocol byte is at offset 7 of an interface descriptor. If the data ends before
            // it, no later descriptor can follow, so the walk is over.
            if (p + 7 >= length)
                break;
            if (d[p + 5] == 8 && d[p + 7] == 0x62) {   // mass storage, UAS
                d[p + 7] = 0x50;                       // bulk-only transport
                ++changed;
            }
        }
        if (d[p] < 2)   // would never advance
            break;
        // Each descriptor begins with its own length. After a 9-byte configuration descriptor p is
        // 9, so the first interface has its class at d[14] and its protocol at d[16].
        p += d[p];
    }
    return changed;
}

namespace {

// The failed form of an isochronous answer: no packets, status -EPROTO.
uint8_t* failIsoAck(uint8_t* message)
{
    // The result states just the fixed part. A shorter block has to grow to hold it, while a
    // longer one keeps its memory and only its stated length shrinks.
    constexpr size_t fixedSize = ServerMessage::headerSize + isoTransferAckLayout::fixedPayload;
    const size_t total = ServerMessage::totalSize(message);
    if (total < fixedSize) {
        auto* grown = static_cast<uint8_t*>(std::realloc(message, fixedSize));
        // A failed realloc leaves the old block valid, so its header can still be copied before it
        // is released.
        if (grown == nullptr) {
            // Too little memory for even the fixed part: a fresh one.
            uint8_t* fresh = ServerMessage::create(MSG_ISO_TRANSFER_ACK, isoTransferAckLayout::fixedPayload);
            if (fresh == nullptr)
                return message;
            // Carries over the header from the timeout up to, but not including, the payload
            // length, which is set for this block further down.
            std::memcpy(fresh + ServerMessage::timeoutOffset, message + ServerMessage::timeoutOffset,
                        ServerMessage::payloadLengthOffset - ServerMessage::timeoutOffset);
            ServerMessage::release(message);
            message = fresh;
        } else {
            message = grown;
            // realloc does not clear the bytes it adds; without this, stray heap contents would go
            // out as part of the answer.
            std::memset(message + total, 0, fixedSize - total);
        }
    }
    putI32(message + isoTransferAckLayout::status, -EPROTO);
    ServerMessage::setPayloadLength(message, isoTransferAckLayout::fixedPayload);
    ServerMessage::setType(message, MSG_ISO_TRANSFER_ACK);
    return message;
}

} // namespace

uint8_t* rewriteIsoV2Ack(uint8_t* message, const IsoRequest& request, bool& consistent)
{
    // Set first, so that every return through failIsoAck() reports false without a line of its
    // own.
    consistent = false;
    const uint32_t payloadLength = ServerMessage::payloadLength(message);
    if (payloadLength < isoTransferAckLayout::fixedPayload)
        return failIsoAck(message);
    const int32_t packed = getI32(message + isoTransferAckLayout::packedLength);
    if (packed < 0) {
        // A failed transfer carries no data to move.
        consistent = true;
        ServerMessage::setType(message, MSG_ISO_TRANSFER_ACK);
        return message;
    }
    const uint32_t dataLength = uint32_t(packed);
    // Comparing against what remains after the fixed part also keeps the next subtraction from
    // wrapping.
    if (dataLength > payloadLength - isoTransferAckLayout::fixedPayload)
        return failIsoAck(message);
    // The payload is the fixed part, the packet records and the packed data, with no record count
    // used here. What the first and last leave over must be a whole number of records.
    const uint32_t recordBytes = payloadLength - isoTransferAckLayout::fixedPayload - dataLength;
    if (recordBytes % isoPacketRecordLayout::size != 0)
        return failIsoAck(message);
    const uint32_t n = recordBytes / isoPacketRecordLayout::size;
    // The kernel reads exactly its own number of packets back.
    if (n > isoMaxPackets || n != request.packets)
        return failIsoAck(message);

    // The shorter payload length keeps the records and cuts off any data behind them, so the block
    // need not move.
    if (!request.in) {
        // The device took what the records say; nothing comes back to move.
        ServerMessage::setPayloadLength(message, isoTransferAckLayout::fixedPayload + n * isoPacketRecordLayout::size);
        ServerMessage::setType(message, MSG_ISO_TRANSFER_ACK);
        consistent = true;
        return message;
    }

    // The sums are 64 bits wide because up to 65535 lengths of 32 bits each could wrap a 32-bit
    // total back under the limits tested below.
    uint64_t slotsTotal = 0;
    uint64_t actualTotal = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* r = message + isoTransferAckLayout::packetTable + size_t(i) * isoPacketRecordLayout::size;
        const uint32_t length = getU32(r + isoPacketRecordLayout::length);
        const uint32_t actual = getU32(r + isoPacketRecordLayout::actualLength);
        // A packet with more data than its slot would run into the slot of the next packet when
        // the data is spread.
        if (actual > length)
            return failIsoAck(message);
        slotsTotal += length;
        actualTotal += actual;
    }
    // The first test makes the moves below use up exactly the packed bytes, so readEnd cannot drop
    // below zero. The second keeps the slots within the transfer buffer.
    if (actualTotal != dataLength || slotsTotal > request.bufferLength)
        return failIsoAck(message);
    const uint64_t newTotal =
        isoTransferAckLayout::packetTable + uint64_t(n) * isoPacketRecordLayout::size + slotsTotal;
    if (newTotal > ServerMessage::maxMessageSize)
        return failIsoAck(message);

    const size_t oldTotal = ServerMessage::totalSize(message);
    // oldTotal was read before the block grew, because it marks where the new bytes to be cleared
    // begin. If realloc fails, the old block is still valid and can be turned into the failed
    // form.
    if (newTotal > oldTotal) {
        auto* grown = static_cast<uint8_t*>(std::realloc(message, size_t(newTotal)));
        if (grown == nullptr)
            return failIsoAck(message);
        message = grown;
        std::memset(message + oldTotal, 0, size_t(newTotal) - oldTotal);
    }

    // Spread the packed data from the last packet down, so no packet is
    // overwritten before it has moved; packet 0 stays where it is.
    uint8_t* data = message + isoTransferAckLayout::packetTable + size_t(n) * isoPacketRecordLayout::size;
    const uint64_t slots = slotsTotal;
    uint64_t readEnd = dataLength;
    uint64_t slotSum = 0;
    // Take three slots of 10 bytes holding 4, 0 and 6: 10 packed bytes for 30 bytes of slots. At i
    // = 2, 6 bytes move from offset 4 to 20 and readEnd becomes 4. At i = 1 nothing moves, and
    // packet 0 already sits at offset 0.
    for (uint32_t i = n; i-- > 1;) {
        const uint8_t* r = message + isoTransferAckLayout::packetTable + size_t(i) * isoPacketRecordLayout::size;
        const uint32_t length = getU32(r + isoPacketRecordLayout::length);
        const uint32_t actual = getU32(r + isoPacketRecordLayout::actualLength);
        slotSum += length;
        // Source and target can overlap, which memcpy does not allow: with two slots of 10 holding
        // 9 bytes each, offsets 9 to 17 move to 10 to 18.
        std::memmove(data + (slots - slotSum), data + (readEnd - actual), actual);
        readEnd -= actual;
    }

    // Set only now, since the old total size and the extent of the packed data were worked out
    // from the former length.
    ServerMessage::setPayloadLength(
        message, uint32_t(isoTransferAckLayout::fixedPayload + uint64_t(n) * isoPacketRecordLayout::size + slots));
    ServerMessage::setType(message, MSG_ISO_TRANSFER_ACK);
    consistent = true;
    return message;
}

bool gadgetRecordCount(const uint8_t* message, uint32_t& count)
{
    if (!payloadHolds(message, availableGadgetsAckLayout::countWidth))
        return false;
    const uint32_t length = ServerMessage::payloadLength(message);
    // count is written before it is checked, so it means something to the caller only when the
    // result is true.
    count = getU32(message + availableGadgetsAckLayout::count);
    const uint64_t recordBytes = uint64_t(length) - availableGadgetsAckLayout::countWidth;
    // The product is taken in 64 bits so that a huge count cannot wrap to a small size. Extra
    // bytes after the last record are accepted.
    if (uint64_t(count) * AvailableGadgetsPayload::recordSize <= recordBytes)
        return true;
    wxLogError("Server message of type %u dropped: %u records do not fit its payload of %u bytes",
               unsigned(ServerMessage::type(message)), unsigned(count), unsigned(length));
    return false;
}
