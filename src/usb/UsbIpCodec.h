#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ControlTransferLayout.h"
#include "usb/UsbIpLayout.h"

// USB/IP as the kernel's vhci_hcd speaks it on a device socket (48-byte
// headers, every field big-endian), and its translation to and from the
// product's USB transfer messages (little-endian). Functions over bytes only:
// the driver does the socket I/O.
namespace usbip {

constexpr size_t headerSize = usbipHeaderLayout::size;
constexpr size_t isoDescriptorSize = usbipIsoDescriptorLayout::size;
constexpr size_t setupSize = setupPacketLayout::size;

constexpr uint32_t cmdSubmit = 1;
constexpr uint32_t cmdUnlink = 2;
constexpr uint32_t retSubmit = 3;
constexpr uint32_t retUnlink = 4;

constexpr uint32_t directionOut = 0;
constexpr uint32_t directionIn = 1;

constexpr int32_t statusUnlinked = -104;      // -ECONNRESET
constexpr int32_t statusProtocolError = -71;  // -EPROTO
constexpr int32_t statusShutdown = -108;      // -ESHUTDOWN

// The most isochronous packets one request may carry (the kernel's own limit).
constexpr int32_t maxIsoPackets = 1024;
// The most data one request may carry: what fits a product message.
constexpr int32_t maxTransferLength = 50 * 1024 * 1024 - 64 - 12 * maxIsoPackets;

// Time-out the server applies to control and bulk/interrupt requests (ms).
constexpr uint32_t transferTimeout = 3000;

// Transfer kinds of a bulk/interrupt request; 0 is isochronous.
constexpr uint32_t kindIsochronous = 0;
constexpr uint32_t kindInterrupt = 1;
constexpr uint32_t kindBulk = 3;

// A command from the kernel: CMD_SUBMIT or CMD_UNLINK.
struct Command {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    uint32_t transferFlags = 0;  // CMD_UNLINK: the seqnum to cancel
    int32_t transferBufferLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t interval = 0;
    uint8_t setup[setupSize] = {};

    uint32_t unlinkSeqnum() const { return transferFlags; }
    bool in() const { return direction == directionIn; }
    uint8_t endpointAddress() const { return uint8_t(ep | (direction << 7)); }
    // The flags byte of the product's requests: short-not-OK and ISO-ASAP.
    uint8_t productFlags() const { return uint8_t((transferFlags & 3) << 1); }
};

Command decodeCommand(const uint8_t* header);
void encodeCommand(const Command& command, uint8_t* header);

// What follows a CMD_SUBMIT header on the socket.
struct SubmitExtent {
    size_t outData = 0;      // OUT data bytes
    size_t isoPackets = 0;   // packet descriptors after the OUT data
};

// False when the command cannot be a request of this kernel: a direction
// other than in and out, an endpoint above 15, a negative or oversized
// length or packet count. number_of_packets 0xffffffff (the protocol's "not
// isochronous") counts as 0.
bool submitExtent(const Command& command, SubmitExtent& extent);

struct PendingRequest;

// A reply header: RET_SUBMIT or RET_UNLINK.
struct Reply {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    int32_t status = 0;
    int32_t actualLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t errorCount = 0;
};

void encodeReply(const Reply& reply, uint8_t* header);
Reply decodeReply(const uint8_t* header);

// The RET_UNLINK for a CMD_UNLINK that found its request pending.
Reply unlinkReply(const Command& unlink, uint32_t direction, uint32_t ep);
// The RET_SUBMIT that answers a request locally with status 0, no data.
Reply localSubmitReply(const Command& submit);

struct IsoDescriptor {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actualLength = 0;
    int32_t status = 0;
};
IsoDescriptor decodeIsoDescriptor(const uint8_t* p);
void encodeIsoDescriptor(const IsoDescriptor& d, uint8_t* p);

// ---- kernel request -> product message ----------------------------------

// Control requests with special meaning.
bool isSetAddress(const Command& command);
bool isClearEndpointHalt(const Command& command);
bool isSetConfiguration(const uint8_t* setup);
uint16_t setupValue(const uint8_t* setup);
uint16_t setupIndex(const uint8_t* setup);

// Each builder gives a zero-filled message with every field but the OUT data
// set, the OUT data to be placed at outDataOffset(message); null when the
// allocator fails. The tag is the request's seqnum.
uint8_t* buildControlRequest(const Command& command, uint32_t address, size_t outLength);
uint8_t* buildBulkIntRequest(const Command& command, uint32_t address, uint32_t kind, size_t outLength);
uint8_t* buildClearHaltRequest(const Command& command, uint32_t address);
uint8_t* buildIsoRequest(const Command& command, uint32_t address, size_t packets, size_t outLength);
// Fills the isochronous request's packet table from the kernel's descriptors.
void setIsoPacketLengths(uint8_t* message, const uint8_t* descriptors, size_t packets);
uint8_t* buildUnlinkRequest(uint32_t unlinkSeqnum, uint32_t address, uint8_t endpointAddress);

// Where a request message built above takes its OUT data.
size_t outDataOffset(const uint8_t* message);

// ---- product answer -> RET_SUBMIT ----------------------------------------

// What the driver remembers of a request until its answer.
struct PendingRequest {
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    int32_t transferBufferLength = 0;
    int32_t numberOfPackets = 0;
    uint8_t setup[setupSize] = {};
    uint8_t requestType = 0;              // the message type sent upstream
    std::vector<uint8_t> isoDescriptors;  // as the kernel sent them
};

PendingRequest pendingFromCommand(const Command& command, uint8_t requestType);

// The answer types this translation turns into a RET_SUBMIT.
bool isTransferAnswer(uint8_t type);

struct Answer {
    uint8_t header[headerSize] = {};
    // Non-isochronous IN data: points into the answer message.
    const uint8_t* data = nullptr;
    size_t dataLength = 0;
    // Isochronous: the packed IN data, then one descriptor per packet.
    std::vector<uint8_t> isoTail;
    // Set when the answer did not fit its request (short message, wrong
    // type); the RET_SUBMIT then carries statusProtocolError.
    const char* problem = nullptr;
    // A successful SET_CONFIGURATION: the new configuration value.
    bool configurationChanged = false;
    uint32_t configuration = 0;
};

// The RET_SUBMIT for an answer message (types 14, 19, 27, 37) to a pending
// request. Every length is checked against what the message carries and
// what the request asked for, so the kernel never gets more data than its
// buffer holds, nor isochronous packets that do not add up to the total.
// The message must stay alive while answer.data is used.
void encodeAnswer(const uint8_t* message, const PendingRequest& request, Answer& answer);

// The RET_SUBMIT that gives a pending request back failed with status (its
// device is going away): no data; an isochronous request gets its own
// packets back, each failed the same way.
void encodeFailedAnswer(const PendingRequest& request, int32_t status, Answer& answer);

} // namespace usbip
