/*
 * Translates between the kernel's USB/IP records, which are big-endian, and the messages exchanged
 * with the server. A decoded submit command is range-checked by submitExtent and turned into a
 * request by one of the builders, after which the caller fills in OUT data and isochronous packet
 * lengths. What the reply will need is kept in a PendingRequest, and encodeAnswer measures the
 * server's answer against it before writing the reply header. The kernel's seqnum runs through the
 * whole path, as the request's tag and again in the reply. Outside the isochronous case, answer
 * data points into the server's message, which must therefore outlive the Answer.
 */
#include "usb/UsbIpCodec.h"

#include <algorithm>
#include <cstring>

#include "core/BulkIntTransferLayout.h"
#include "core/ByteOrder.h"
#include "core/ControlTransferLayout.h"
#include "core/EndpointRequestLayout.h"
#include "core/IsoTransferLayout.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"

namespace usbip {

namespace {

// Signed fields travel as two's complement, so the bytes FF FF FF FE come back as -2.
int32_t getBEI32(const uint8_t* p)
{
    return int32_t(getBE32(p));
}

void putBEI32(uint8_t* p, int32_t v)
{
    putBE32(p, uint32_t(v));
}

size_t payloadOf(const uint8_t* message)
{
    return ServerMessage::payloadLength(message);
}

} // namespace

// Nothing is validated here: h must point to a whole header, and lengths and counts stay as the
// sender wrote them until submitExtent has accepted them.
Command decodeCommand(const uint8_t* h)
{
    Command c;
    c.command = getBE32(h + usbipHeaderLayout::command);
    c.seqnum = getBE32(h + usbipHeaderLayout::seqnum);
    c.devid = getBE32(h + usbipHeaderLayout::devid);
    c.direction = getBE32(h + usbipHeaderLayout::direction);
    c.ep = getBE32(h + usbipHeaderLayout::ep);
    c.transferFlags = getBE32(h + usbipHeaderLayout::transferFlags);
    c.transferBufferLength = getBEI32(h + usbipHeaderLayout::transferBufferLength);
    c.startFrame = getBEI32(h + usbipHeaderLayout::startFrame);
    c.numberOfPackets = getBEI32(h + usbipHeaderLayout::numberOfPackets);
    c.interval = getBEI32(h + usbipHeaderLayout::interval);
    // Copied as raw bytes because the setup packet keeps USB's own little-endian order; its 16-bit
    // fields are read later with getU16, not with the big-endian helpers.
    std::memcpy(c.setup, h + usbipHeaderLayout::setup, setupSize);
    return c;
}

// Writes the same fields decodeCommand reads, so the two must change together. Unlike encodeReply
// it does not clear the header first.
void encodeCommand(const Command& c, uint8_t* h)
{
    putBE32(h + usbipHeaderLayout::command, c.command);
    putBE32(h + usbipHeaderLayout::seqnum, c.seqnum);
    putBE32(h + usbipHeaderLayout::devid, c.devid);
    putBE32(h + usbipHeaderLayout::direction, c.direction);
    putBE32(h + usbipHeaderLayout::ep, c.ep);
    putBE32(h + usbipHeaderLayout::transferFlags, c.transferFlags);
    putBEI32(h + usbipHeaderLayout::transferBufferLength, c.transferBufferLength);
    putBEI32(h + usbipHeaderLayout::startFrame, c.startFrame);
    putBEI32(h + usbipHeaderLayout::numberOfPackets, c.numberOfPackets);
    putBEI32(h + usbipHeaderLayout::interval, c.interval);
    std::memcpy(h + usbipHeaderLayout::setup, c.setup, setupSize);
}

// Tells how much follows a submit header: bytes of OUT data and number of packet descriptors. On
// false, extent is left untouched and must not be used.
bool submitExtent(const Command& c, SubmitExtent& extent)
{
    // Both fields are unsigned, so upper bounds are enough; USB endpoint numbers have four bits,
    // hence 15.
    if (c.direction > directionIn || c.ep > 15)
        return false;
    if (c.transferBufferLength < 0 || c.transferBufferLength > maxTransferLength)
        return false;
    // A count of -1 stands for a transfer without packets and becomes 0; -2 and below are refused.
    const int32_t packets = c.numberOfPackets == -1 ? 0 : c.numberOfPackets;
    if (packets < 0 || packets > maxIsoPackets)
        return false;
    // For IN the length is the room in the kernel's buffer, not data that follows. A length of 512
    // gives outData 512 for OUT and 0 for IN.
    extent.outData = c.in() ? 0 : size_t(c.transferBufferLength);
    extent.isoPackets = size_t(packets);
    return true;
}

void encodeReply(const Reply& r, uint8_t* h)
{
    // A reply has fewer fields than the header has room for, so the bytes left over would
    // otherwise go out with stale content.
    std::memset(h, 0, headerSize);
    putBE32(h + usbipHeaderLayout::command, r.command);
    putBE32(h + usbipHeaderLayout::seqnum, r.seqnum);
    putBE32(h + usbipHeaderLayout::devid, r.devid);
    putBE32(h + usbipHeaderLayout::direction, r.direction);
    putBE32(h + usbipHeaderLayout::ep, r.ep);
    putBEI32(h + usbipHeaderLayout::status, r.status);
    putBEI32(h + usbipHeaderLayout::actualLength, r.actualLength);
    putBEI32(h + usbipHeaderLayout::startFrame, r.startFrame);
    putBEI32(h + usbipHeaderLayout::numberOfPackets, r.numberOfPackets);
    putBEI32(h + usbipHeaderLayout::errorCount, r.errorCount);
}

Reply decodeReply(const uint8_t* h)
{
    Reply r;
    r.command = getBE32(h + usbipHeaderLayout::command);
    r.seqnum = getBE32(h + usbipHeaderLayout::seqnum);
    r.devid = getBE32(h + usbipHeaderLayout::devid);
    r.direction = getBE32(h + usbipHeaderLayout::direction);
    r.ep = getBE32(h + usbipHeaderLayout::ep);
    r.status = getBEI32(h + usbipHeaderLayout::status);
    r.actualLength = getBEI32(h + usbipHeaderLayout::actualLength);
    r.startFrame = getBEI32(h + usbipHeaderLayout::startFrame);
    r.numberOfPackets = getBEI32(h + usbipHeaderLayout::numberOfPackets);
    r.errorCount = getBEI32(h + usbipHeaderLayout::errorCount);
    return r;
}

// Answers the unlink command itself, so the seqnum is the unlink's own and not that of the
// cancelled request. Direction and endpoint come from the caller instead of the command.
Reply unlinkReply(const Command& unlink, uint32_t direction, uint32_t ep)
{
    Reply r;
    r.command = retUnlink;
    r.seqnum = unlink.seqnum;
    r.devid = unlink.devid;
    r.direction = direction;
    r.ep = ep;
    r.status = statusUnlinked;
    return r;
}

// Fills in just the fields that identify the request; status, lengths and packet counts keep
// Reply's defaults until the caller changes them.
Reply localSubmitReply(const Command& submit)
{
    Reply r;
    r.command = retSubmit;
    r.seqnum = submit.seqnum;
    r.devid = submit.devid;
    r.direction = submit.direction;
    r.ep = submit.ep;
    return r;
}

// Status is the one signed field, as it may hold a negative error code; offset and lengths are
// unsigned.
IsoDescriptor decodeIsoDescriptor(const uint8_t* p)
{
    IsoDescriptor d;
    d.offset = getBE32(p + usbipIsoDescriptorLayout::offset);
    d.length = getBE32(p + usbipIsoDescriptorLayout::length);
    d.actualLength = getBE32(p + usbipIsoDescriptorLayout::actualLength);
    d.status = getBEI32(p + usbipIsoDescriptorLayout::status);
    return d;
}

void encodeIsoDescriptor(const IsoDescriptor& d, uint8_t* p)
{
    putBE32(p + usbipIsoDescriptorLayout::offset, d.offset);
    putBE32(p + usbipIsoDescriptorLayout::length, d.length);
    putBE32(p + usbipIsoDescriptorLayout::actualLength, d.actualLength);
    putBEI32(p + usbipIsoDescriptorLayout::status, d.status);
}

// ---- kernel request -> product message ----------------------------------

uint16_t setupValue(const uint8_t* setup)
{
    return getU16(setup + setupPacketLayout::wValue);
}

uint16_t setupIndex(const uint8_t* setup)
{
    return getU16(setup + setupPacketLayout::wIndex);
}

// Matches the standard SET_ADDRESS request. The setup bytes have a meaning on control transfers
// alone, hence the test for endpoint 0.
bool isSetAddress(const Command& c)
{
    return c.ep == 0 && c.setup[setupPacketLayout::bmRequestType] == 0x00 &&
           c.setup[setupPacketLayout::bRequest] == 5;
}

// Matches CLEAR_FEATURE sent to an endpoint, with feature 0, the halt. The endpoint concerned is
// in wIndex, where buildClearHaltRequest picks it up.
bool isClearEndpointHalt(const Command& c)
{
    return c.ep == 0 && c.setup[setupPacketLayout::bmRequestType] == 0x02 &&
           c.setup[setupPacketLayout::bRequest] == 1 && setupValue(c.setup) == 0;
}

// Takes bare setup bytes, not a Command, so that encodeAnswer can apply it to the copy kept in a
// PendingRequest. It does not look at the endpoint; the caller has to know that this was a control
// transfer.
bool isSetConfiguration(const uint8_t* setup)
{
    return setup[setupPacketLayout::bmRequestType] == 0x00 && setup[setupPacketLayout::bRequest] == 9 &&
           setupIndex(setup) == 0 && getU16(setup + setupPacketLayout::wLength) == 0;
}

namespace {

// Every builder writes each fixed field, and the driver fills the OUT data and
// packet table before the request goes anywhere: only the header is zeroed.
uint8_t* newRequest(uint8_t type, const Command& c, uint32_t address, size_t payload, uint32_t timeout)
{
    // Must come before payload is narrowed to 32 bits. Taking the header off the limit, instead of
    // adding it to payload, keeps a huge payload from wrapping round and passing.
    if (payload > ServerMessage::maxMessageSize - ServerMessage::headerSize)
        return nullptr;
    uint8_t* m = ServerMessage::createUnfilled(type, uint32_t(payload), address);
    if (m == nullptr)
        return nullptr;
    // The tag holds the kernel's seqnum; buildUnlinkRequest names a request to be cancelled by the
    // same value.
    ServerMessage::setTag(m, c.seqnum);
    ServerMessage::setTimeout(m, timeout);
    return m;
}

} // namespace

// Reserves outLength bytes after the fixed part but leaves them unwritten; the caller copies the
// data to outDataOffset. Null when the payload is too large or the message cannot be created, as
// with the other builders that use newRequest.
uint8_t* buildControlRequest(const Command& c, uint32_t address, size_t outLength)
{
    const size_t payload = ctrlTransferLayout::fixedPayload + outLength;
    uint8_t* m = newRequest(MSG_CTRL_TRANSFER, c, address, payload, transferTimeout);
    if (m == nullptr)
        return nullptr;
    putU32(m + ctrlTransferLayout::endpoint, 0);
    putU32(m + ctrlTransferLayout::flags, c.productFlags());
    std::memcpy(m + ctrlTransferLayout::setup, c.setup, setupSize);
    return m;
}

// The caller must supply kind, because a USB/IP command does not say whether its endpoint is bulk
// or interrupt.
uint8_t* buildBulkIntRequest(const Command& c, uint32_t address, uint32_t kind, size_t outLength)
{
    const size_t payload = bulkIntTransferLayout::fixedPayload + outLength;
    uint8_t* m = newRequest(MSG_BULK_INT_TRANSFER, c, address, payload, transferTimeout);
    if (m == nullptr)
        return nullptr;
    putU32(m + bulkIntTransferLayout::endpoint, c.endpointAddress());
    m[bulkIntTransferLayout::flags] = c.productFlags();
    putU32(m + bulkIntTransferLayout::kind, kind);
    // Sent for IN as well, where outLength is 0 and this field alone tells how much is wanted.
    putI32(m + bulkIntTransferLayout::transferBufferLength, c.transferBufferLength);
    return m;
}

uint8_t* buildClearHaltRequest(const Command& c, uint32_t address)
{
    uint8_t* m = newRequest(MSG_CLEAR_HALT, c, address, clearHaltLayout::payload, 0);
    if (m == nullptr)
        return nullptr;
    // The endpoint to clear comes from wIndex; c.ep is 0 here, since the request itself arrived on
    // the control endpoint.
    putU32(m + clearHaltLayout::endpoint, setupIndex(c.setup));
    return m;
}

// Lays out the fixed part, then one record per packet, then the OUT data. Pass the packet count
// from submitExtent, because c.numberOfPackets may be -1. The table stays unwritten until
// setIsoPacketLengths runs.
uint8_t* buildIsoRequest(const Command& c, uint32_t address, size_t packets, size_t outLength)
{
    const size_t payload = isoTransferLayout::fixedPayload + isoPacketRecordLayout::size * packets + outLength;
    uint8_t* m = newRequest(MSG_ISO_TRANSFER, c, address, payload, 0);
    if (m == nullptr)
        return nullptr;
    putU32(m + isoTransferLayout::endpoint, c.endpointAddress());
    m[isoTransferLayout::flags] = c.productFlags();
    putU32(m + isoTransferLayout::transferBufferLength, uint32_t(c.transferBufferLength));
    putU32(m + isoTransferLayout::startFrame, uint32_t(c.startFrame));
    putU32(m + isoTransferLayout::packets, uint32_t(packets));
    return m;
}

// Needs a message from buildIsoRequest with the same packet count, and that many descriptors. The
// two result fields are zeroed because the message was created unfilled. A descriptor's offset is
// not carried over.
void setIsoPacketLengths(uint8_t* m, const uint8_t* descriptors, size_t packets)
{
    for (size_t i = 0; i < packets; ++i) {
        uint8_t* entry = m + isoTransferLayout::packetTable + isoPacketRecordLayout::size * i;
        putU32(entry + isoPacketRecordLayout::length, decodeIsoDescriptor(descriptors + isoDescriptorSize * i).length);
        putU32(entry + isoPacketRecordLayout::actualLength, 0);
        putU32(entry + isoPacketRecordLayout::status, 0);
    }
}

uint8_t* buildUnlinkRequest(uint32_t unlinkSeqnum, uint32_t address, uint8_t endpointAddress)
{
    uint8_t* m = ServerMessage::create(MSG_UNLINK, unlinkLayout::payload, address);
    if (m == nullptr)
        return nullptr;
    // The seqnum of the request to be cancelled, not that of the unlink command.
    ServerMessage::setTag(m, unlinkSeqnum);
    putU32(m + unlinkLayout::endpoint, endpointAddress);
    return m;
}

// For isochronous requests the packet count is read back from the message, so buildIsoRequest must
// have stored it first. Types that carry no OUT data give the end of the message.
size_t outDataOffset(const uint8_t* m)
{
    switch (ServerMessage::type(m)) {
    case MSG_CTRL_TRANSFER:
        return ctrlTransferLayout::outData;
    case MSG_BULK_INT_TRANSFER:
        return bulkIntTransferLayout::outData;
    case MSG_ISO_TRANSFER:
        return isoTransferLayout::packetTable +
               isoPacketRecordLayout::size * size_t(getU32(m + isoTransferLayout::packets));
    default:
        return ServerMessage::totalSize(m);
    }
}

// ---- product answer -> RET_SUBMIT ----------------------------------------

PendingRequest pendingFromCommand(const Command& c, uint8_t requestType)
{
    // The descriptors of an isochronous request are not filled in here. The caller must add them
    // to isoDescriptors, or encodeIsoAnswer will treat the answer as incomplete.
    PendingRequest p;
    p.seqnum = c.seqnum;
    p.devid = c.devid;
    p.direction = c.direction;
    p.ep = c.ep;
    p.transferBufferLength = c.transferBufferLength;
    // Same reading of -1 as in submitExtent, so later code can use the count directly.
    p.numberOfPackets = c.numberOfPackets == -1 ? 0 : c.numberOfPackets;
    std::memcpy(p.setup, c.setup, setupSize);
    p.requestType = requestType;
    return p;
}

// A new kind of transfer has to be added here, in answerTypeFor and in both switches of
// encodeAnswer.
bool isTransferAnswer(uint8_t type)
{
    return type == MSG_CTRL_TRANSFER_ACK || type == MSG_BULK_INT_TRANSFER_ACK || type == MSG_CLEAR_HALT_ACK ||
           type == MSG_ISO_TRANSFER_ACK;
}

namespace {

uint8_t answerTypeFor(uint8_t requestType)
{
    switch (requestType) {
    case MSG_CTRL_TRANSFER:
        return MSG_CTRL_TRANSFER_ACK;
    case MSG_BULK_INT_TRANSFER:
        return MSG_BULK_INT_TRANSFER_ACK;
    case MSG_CLEAR_HALT:
        return MSG_CLEAR_HALT_ACK;
    case MSG_ISO_TRANSFER:
        return MSG_ISO_TRANSFER_ACK;
    default:
        return 0;
    }
}

// The length the kernel may be told: within its buffer and, for IN, within
// the data that actually arrived.
int32_t clampActual(int64_t stated, const PendingRequest& r, size_t available)
{
    // Worked in 64 bits so that available is not cut down before the comparison. With 600 stated,
    // a buffer of 512 and 64 bytes arrived, IN gives 64 and OUT gives 512; a negative figure gives
    // 0.
    int64_t v = std::max<int64_t>(stated, 0);
    v = std::min<int64_t>(v, std::max<int32_t>(r.transferBufferLength, 0));
    if (r.direction == directionIn)
        v = std::min<int64_t>(v, int64_t(available));
    return int32_t(v);
}

// Fills the packet part of the reply and builds isoTail: for IN the packets' data closed up
// without gaps, then one descriptor per requested packet. The descriptors are written even when
// the answer is unusable.
void encodeIsoAnswer(const uint8_t* m, const PendingRequest& r, Answer& a, Reply& reply, bool fits)
{
    const size_t packets = size_t(std::max(r.numberOfPackets, 0));
    const size_t payload = payloadOf(m);
    const bool in = r.direction == directionIn;
    // The packet table and the data after it are read under this condition alone: right answer
    // type, a payload holding the table, and a saved descriptor for each packet.
    const bool complete = fits &&
                          payload >= isoTransferAckLayout::fixedPayload + isoPacketRecordLayout::size * packets &&
                          r.isoDescriptors.size() >= isoDescriptorSize * packets;
    // A type mismatch noted earlier by encodeAnswer is kept as the more telling cause.
    if (!complete && a.problem == nullptr)
        a.problem = "isochronous answer shorter than its packet table";
    // A truncated answer can still give its status. The distance between the two fields serves as
    // the payload length needed, which relies on status opening the payload and errorCount
    // following it.
    int32_t overall = payload >= isoTransferAckLayout::errorCount - isoTransferAckLayout::status && fits ? getI32(m + isoTransferAckLayout::status) : statusProtocolError;
    // A negative status from the server survives truncation; a success that cannot be backed by a
    // packet table becomes a protocol error.
    if (!complete && overall >= 0)
        overall = statusProtocolError;

    reply.numberOfPackets = int32_t(packets);
    reply.status = overall < 0 ? overall : 0;
    if (complete) {
        reply.errorCount = getI32(m + isoTransferAckLayout::errorCount);
        reply.startFrame = getI32(m + isoTransferAckLayout::startFrame);
    } else {
        // With no readable table, each packet counts as failed.
        reply.errorCount = int32_t(packets);
    }

    // First pass: how much of each packet the kernel may be given. A negative
    // overall status gives none at all: the kernel insists that the packets
    // add up to the total.
    std::vector<IsoDescriptor> out(packets);
    const size_t dataStart = isoTransferAckLayout::packetTable + isoPacketRecordLayout::size * packets;
    // dataStart is measured from the start of the message, so the header is added to the payload
    // before subtracting. When the answer is not complete the difference could wrap round, hence
    // the 0.
    const size_t available = complete ? ServerMessage::headerSize + payload - dataStart : 0;
    const uint64_t budget = uint64_t(std::max(r.transferBufferLength, 0));
    uint64_t slot = 0;
    uint64_t total = 0;
    std::vector<size_t> slots(packets);
    for (size_t i = 0; i < packets; ++i) {
        // Offset and length come from the kernel's own descriptor and go back unchanged; a packet
        // without a saved one gets a blank.
        IsoDescriptor d = r.isoDescriptors.size() >= isoDescriptorSize * (i + 1)
                              ? decodeIsoDescriptor(r.isoDescriptors.data() + isoDescriptorSize * i)
                              : IsoDescriptor{};
        d.actualLength = 0;
        d.status = overall < 0 ? overall : 0;
        if (complete) {
            const uint8_t* e = m + isoTransferAckLayout::packetTable + isoPacketRecordLayout::size * i;
            const uint32_t slotLength = getU32(e + isoPacketRecordLayout::length);
            uint64_t actual = getU32(e + isoPacketRecordLayout::actualLength);
            // The server's status for a packet replaces the overall one, even when the overall
            // status is negative.
            d.status = getI32(e + isoPacketRecordLayout::status);
            if (overall >= 0) {
                // Each step can only lower the figure. With 300 stated, a descriptor length of
                // 192, a slot of 200, 100 bytes left in the message and 1000 in the budget, an IN
                // packet ends at 100. OUT skips the test against arrived data, so there the result
                // is 192. As actual is held to budget - total, total cannot pass budget and the
                // subtraction cannot wrap.
                actual = std::min<uint64_t>(actual, d.length);
                actual = std::min<uint64_t>(actual, slotLength);
                if (in)
                    actual = slot >= available ? 0 : std::min<uint64_t>(actual, available - slot);
                actual = std::min<uint64_t>(actual, budget - total);
                d.actualLength = uint32_t(actual);
            }
            // The position advances by the whole slot, not by the bytes used. Slots of 192 holding
            // 100 and 50 bytes are read at 0 and 192 but land in isoTail at 0 and 100.
            slots[i] = size_t(std::min<uint64_t>(slot, available));
            slot += slotLength;
        }
        total += d.actualLength;
        out[i] = d;
    }
    // Fits in 32 bits, since total stays within transferBufferLength.
    reply.actualLength = int32_t(total);

    const size_t dataBytes = in ? size_t(total) : 0;
    a.isoTail.resize(dataBytes + isoDescriptorSize * packets);
    uint8_t* p = a.isoTail.data();
    if (in) {
        for (size_t i = 0; i < packets; ++i) {
            // Incomplete answers have zero lengths throughout, so they pass through this loop
            // without touching the message.
            if (out[i].actualLength == 0)
                continue;
            std::memcpy(p, m + dataStart + slots[i], out[i].actualLength);
            p += out[i].actualLength;
        }
    }
    for (size_t i = 0; i < packets; ++i) {
        encodeIsoDescriptor(out[i], p);
        p += isoDescriptorSize;
    }
}

} // namespace

void encodeAnswer(const uint8_t* m, const PendingRequest& r, Answer& a)
{
    Reply reply;
    reply.command = retSubmit;
    reply.seqnum = r.seqnum;
    reply.devid = r.devid;
    reply.direction = r.direction;
    reply.ep = r.ep;
    // The Answer may be reused, so leftovers are cleared here. The configuration value is not, and
    // counts just when configurationChanged is true.
    a.data = nullptr;
    a.dataLength = 0;
    a.isoTail.clear();
    a.problem = nullptr;
    a.configurationChanged = false;

    const uint8_t type = ServerMessage::type(m);
    const size_t payload = payloadOf(m);
    const bool fits = type == answerTypeFor(r.requestType);
    if (!fits)
        a.problem = "answer type does not fit the request";

    // Taken even when the type does not fit, because the reply still owes the kernel its packet
    // descriptors.
    if (r.requestType == MSG_ISO_TRANSFER) {
        encodeIsoAnswer(m, r, a, reply, fits);
        encodeReply(reply, a.header);
        return;
    }

    size_t fixed = 0;
    switch (type) {
    case MSG_CTRL_TRANSFER_ACK:
        fixed = ctrlTransferAckLayout::fixedPayload;
        break;
    case MSG_BULK_INT_TRANSFER_ACK:
        fixed = bulkIntTransferAckLayout::fixedPayload;
        break;
    case MSG_CLEAR_HALT_ACK:
        fixed = clearHaltAckLayout::fixedPayload;
        break;
    default:
        break;
    }
    // Tested only for a fitting type, so that the mismatch message is not overwritten.
    if (fits && payload < fixed)
        a.problem = "answer shorter than its fixed part";
    // The kernel still gets a reply, without data, so the request does not stay open.
    if (a.problem != nullptr) {
        reply.status = statusProtocolError;
        encodeReply(reply, a.header);
        return;
    }

    // Cannot wrap: the checks above returned early for a payload shorter than fixed.
    const size_t available = payload - fixed;
    switch (type) {
    case MSG_CLEAR_HALT_ACK:
        reply.status = getI32(m + clearHaltAckLayout::status);
        break;
    case MSG_BULK_INT_TRANSFER_ACK: {
        // One field carries both outcomes: -32 becomes status -32 with length 0, while 64 becomes
        // status 0 with up to 64 bytes.
        const int32_t v = getI32(m + bulkIntTransferAckLayout::actualLength);
        reply.status = v < 0 ? v : 0;
        reply.actualLength = v < 0 ? 0 : clampActual(v, r, available);
        a.data = m + bulkIntTransferAckLayout::inData;
        break;
    }
    case MSG_CTRL_TRANSFER_ACK:
        // Control answers hold status and length separately, so a failed transfer can still report
        // bytes.
        reply.status = getI32(m + ctrlTransferAckLayout::status);
        reply.actualLength = clampActual(getI32(m + ctrlTransferAckLayout::actualLength), r, available);
        a.data = m + ctrlTransferAckLayout::inData;
        // Reported after success only, as a refused request leaves the configuration in doubt. The
        // new value is the wValue of the saved setup packet.
        if (reply.status == 0 && isSetConfiguration(r.setup)) {
            a.configurationChanged = true;
            a.configuration = setupValue(r.setup);
        }
        break;
    default:
        break;
    }
    // The pointer set above is kept just for IN with bytes to deliver; it is not a copy.
    if (r.direction == directionIn && reply.actualLength > 0)
        a.dataLength = size_t(reply.actualLength);
    else
        a.data = nullptr;
    encodeReply(reply, a.header);
}

// Builds a reply from the pending request alone, for when there is no server message to translate.
void encodeFailedAnswer(const PendingRequest& r, int32_t status, Answer& a)
{
    Reply reply;
    reply.command = retSubmit;
    reply.seqnum = r.seqnum;
    reply.devid = r.devid;
    reply.direction = r.direction;
    reply.ep = r.ep;
    reply.status = status;
    a = Answer();
    // The kernel walks as many descriptors as its request has, whatever
    // became of it.
    const size_t packets = size_t(std::max(r.numberOfPackets, 0));
    // If the saved descriptors do not cover the count, no tail is written and the packet count
    // keeps its default, so header and tail still agree.
    if (packets > 0 && r.isoDescriptors.size() >= isoDescriptorSize * packets) {
        reply.numberOfPackets = int32_t(packets);
        reply.errorCount = int32_t(packets);
        a.isoTail.resize(isoDescriptorSize * packets);
        for (size_t i = 0; i < packets; ++i) {
            // Offset and length are kept from the request. A failed request of 8 packets gives an
            // errorCount of 8 and 8 descriptors, each with no data and the given status.
            IsoDescriptor d = decodeIsoDescriptor(r.isoDescriptors.data() + isoDescriptorSize * i);
            d.actualLength = 0;
            d.status = status;
            encodeIsoDescriptor(d, a.isoTail.data() + isoDescriptorSize * i);
        }
    }
    encodeReply(reply, a.header);
}

} // namespace usbip
