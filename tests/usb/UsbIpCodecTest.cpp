/*
 * Feeds fixed bytes to the USB/IP codec, the vhci status parsers and the endpoint lookup and
 * compares the results, with no kernel or network involved. The command tests turn a kernel header
 * into a Command and judge what may follow it. The answer tests pair a request() with a server
 * message from answer(), pass both to encodeAnswer, and read the resulting header and packet table
 * back with the decoders. A message from answer() belongs to the test, which releases it after its
 * last look at the Answer. The endpoint tests search the descriptor block that a RemoteUsbDevice
 * builds, whole or damaged.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeFixture.h"
#include "RemoteUsbDevice.h"
#include "core/ByteOrder.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "usb/LinuxClientDriver.h"
#include "usb/VhciPorts.h"
#include "usb/UsbIpCodec.h"

namespace {

TEST(UsbIpCodec, DecodesTheKernelsFirstRequestAsMeasured)
{
    // The first CMD_SUBMIT Linux 6.1 sent after an attach, byte for byte.
    const std::vector<uint8_t> h = bytesOf("00000001 00000001 00010002 00000001 00000000 00000200 00000040 00000000"
                                           "00000000 00000000 80060001 00004000");
    // The header's words are big-endian: the fourth (1) is the direction IN, the sixth (0x200) the
    // transfer flags, the seventh (0x40) the length of 64. The last two are the setup packet.
    const usbip::Command c = usbip::decodeCommand(h.data());
    EXPECT_EQ(c.command, usbip::cmdSubmit);
    EXPECT_EQ(c.seqnum, 1u);
    EXPECT_EQ(c.devid, 0x00010002u);
    EXPECT_TRUE(c.in());
    EXPECT_EQ(c.ep, 0u);
    EXPECT_EQ(c.transferFlags, 0x200u);
    EXPECT_EQ(c.transferBufferLength, 64);
    EXPECT_EQ(c.numberOfPackets, 0);
    // The setup packet is raw, its 16-bit fields little-endian.
    EXPECT_EQ(hexOf(c.setup, 8), "80 06 00 01 00 00 40 00");
    // Bytes 2 and 3 of the setup packet are 00 01, which read low byte first give 0x0100.
    EXPECT_EQ(usbip::setupValue(c.setup), 0x0100);

    // Encoding must give back the same 48 bytes, so no word of the header may be lost in Command,
    // not even those without a check of their own above.
    uint8_t back[usbip::headerSize];
    usbip::encodeCommand(c, back);
    EXPECT_EQ(hexOf(back, sizeof back), hexOf(h));
}

// The extent says how much follows the header: bytes of OUT data, then isochronous descriptors. A
// reader that took the wrong amount would look for the next header in the middle of data.
TEST(UsbIpCodec, SubmitExtentRefusesWhatNoKernelSends)
{
    struct Case {
        uint32_t direction, ep;
        int32_t length, packets;
        bool ok;
        size_t out, iso;
    };
    // Accepted are directions 0 and 1, endpoints up to 15 and sizes up to the two maxima; each
    // limit is tried one step beyond. A packet count of -1 counts as 0, but -2 is refused.
    const Case cases[] = {
        {0, 2, 512, 0, true, 512, 0},     // OUT data follows
        {1, 1, 512, 0, true, 0, 0},       // IN: nothing follows
        {0, 5, 576, 3, true, 576, 3},     // isochronous OUT: data, then descriptors
        {1, 4, 576, 3, true, 0, 3},
        {1, 1, 512, -1, true, 0, 0},      // 0xffffffff: "not isochronous"
        {0, 2, -1, 0, false, 0, 0},
        {1, 4, 576, -2, false, 0, 0},
        {1, 4, 576, usbip::maxIsoPackets + 1, false, 0, 0},
        {0, 2, usbip::maxTransferLength + 1, 0, false, 0, 0},
        {2, 1, 8, 0, false, 0, 0},
        {1, 16, 8, 0, false, 0, 0},
    };
    for (const Case& k : cases) {
        usbip::Command c;
        c.direction = k.direction;
        c.ep = k.ep;
        c.transferBufferLength = k.length;
        c.numberOfPackets = k.packets;
        usbip::SubmitExtent e;
        SCOPED_TRACE(testing::Message() << "dir " << k.direction << " ep " << k.ep << " len " << k.length << " np "
                                        << k.packets);
        ASSERT_EQ(usbip::submitExtent(c, e), k.ok);
        // The extent has a meaning only for an accepted command.
        if (k.ok) {
            EXPECT_EQ(e.outData, k.out);
            EXPECT_EQ(e.isoPackets, k.iso);
        }
    }
}

// ---- status files ----------------------------------------------------------------------

const char* const statusWithTwoDigitPorts = "hub port sta spd dev      sockfd local_busid\n"
                                            "hs  0008 006 003 00000004 000004 1-1\n"
                                            "hs  0009 004 000 00000000 000000 0-0\n"
                                            "hs  0010 004 000 00000000 000000 0-0\n"
                                            "ss  0015 006 005 00000005 000007 2-1\n"
                                            "ss  0016 004 000 00000000 000000 0-0\n";

// The answer is the port of the first line with the asked hub and state 004, or -1. Ports are
// decimal with leading zeros: read as octal, 0010 would be 8.
TEST(VhciStatus, FindsTheFirstFreePortOfTheHubInDecimal)
{
    struct Case {
        const char* text;
        const char* hub;
        int port;
    };
    // A free port of the other hub doesn't count: with 0015 free on ss, hs still gives -1. A free
    // line with an unreadable port ends the search, so 0002 after 00x1 is not taken. The last case
    // also ends without a newline.
    const Case cases[] = {
        // "0009" is not octal, and the used "0008" is skipped.
        {statusWithTwoDigitPorts, "hs", 9},
        {statusWithTwoDigitPorts, "ss", 16},
        {"hub port sta spd dev      sockfd local_busid\n"
         "hs  0000 006 003 00000004 000004 1-1\n"
         "ss  0015 004 000 00000000 000000 0-0\n",
         "hs", -1},
        // The header alone, or a free line whose port is not a number.
        {"hub port sta spd dev      sockfd local_busid\n", "hs", -1},
        {"hub port sta spd dev      sockfd local_busid\nhs  00x1 004 000 00000000 000000 0-0\n"
         "hs  0002 004 000 00000000 000000 0-0\n",
         "hs", -1},
        // The first line is the header even when it looks like a port.
        {"hs  0001 004 000 00000000 000000 0-0\nhs  0003 004 000 00000000 000000 0-0", "hs", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vhci::findFreePortInStatus(c.text, c.hub), c.port);
    }
}

// Here the port is the first column and the state the second, so there is no hub to ask for: 000
// is in use (006) and 001 is free (004).
TEST(VhciStatus, OldLayoutHasNoHubColumn)
{
    EXPECT_EQ(vhci::findFreePortInOldStatus("prt sta spd bus dev socket           local_busid\n"
                                                         "000 006 003 00000004 ffff8800 1-1\n"
                                                         "001 004 000 000 000 0000000000000000 0-0\n"),
              1);
    EXPECT_EQ(vhci::findFreePortInOldStatus("prt sta spd bus dev socket           local_busid\n"
                                                         "000 006 003 00000004 ffff8800 1-1\n"),
              -1);
}

// ---- endpoint kinds ---------------------------------------------------------------------

TEST(EndpointKinds, ComeFromTheActiveConfiguration)
{
    // High speed and SuperSpeed must give the same kinds, whatever else their descriptor blocks
    // contain.
    for (uint8_t speed : {uint8_t(2), uint8_t(3)}) {
        const std::vector<uint8_t> block = RemoteUsbDevice(1, 0x1209, 1, speed).descriptorBlock();
        struct Case {
            uint32_t configuration;
            uint8_t endpoint;
            int kind;
        };
        // Endpoint 0x81 is bulk in configuration 1 and interrupt in configuration 2, so a lookup
        // that ignored the configuration would fail. Direction counts too: 0x81 exists in
        // configuration 1, but 0x01 does not. An absent endpoint or configuration gives -1.
        const Case cases[] = {
            {1, 0x81, int(usbip::kindBulk)},       {1, 0x02, int(usbip::kindBulk)},
            {1, 0x83, int(usbip::kindInterrupt)},  {1, 0x84, int(usbip::kindIsochronous)},
            {1, 0x05, int(usbip::kindIsochronous)}, {1, 0x01, -1},
            {2, 0x81, int(usbip::kindInterrupt)},  {2, 0x82, int(usbip::kindIsochronous)},
            {2, 0x02, -1},                         {3, 0x81, -1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "speed " << int(speed) << " configuration " << c.configuration
                                            << " endpoint " << int(c.endpoint));
            EXPECT_EQ(LinuxClientDriver::endpointTransferKind(block.data(), block.size(), c.configuration, c.endpoint),
                      c.kind);
        }
    }
}

TEST(EndpointKinds, TheWalkStaysInsideBrokenBlocks)
{
    std::vector<uint8_t> block = RemoteUsbDevice(1, 0x1209, 1, 2).descriptorBlock();
    // The device descriptor takes the first 18 bytes, so the first configuration starts here. Its
    // own header is 9 bytes long, which puts the next descriptor at config + 9.
    const size_t config = 18;
    // A descriptor length of 0 inside the configuration would loop for ever.
    std::vector<uint8_t> zero = block;
    zero[config + 9] = 0;
    EXPECT_EQ(LinuxClientDriver::endpointTransferKind(zero.data(), zero.size(), 1, 0x81), -1);
    // A total length of 0 would never step on.
    std::vector<uint8_t> total = block;
    // The total length is at offset 2. Asking for configuration 2 makes the walk step over the
    // first one by that length.
    putU16(total.data() + config + 2, 0);
    EXPECT_EQ(LinuxClientDriver::endpointTransferKind(total.data(), total.size(), 2, 0x81), -1);
    // A total length beyond the block, and a block cut inside an endpoint.
    std::vector<uint8_t> longer = block;
    putU16(longer.data() + config + 2, 0xffff);
    EXPECT_EQ(LinuxClientDriver::endpointTransferKind(longer.data(), 40, 1, 0x02), -1);
    // 18 + 9 + 9 + 4 = 40 bytes end four bytes into a 7-byte endpoint descriptor. Its address and
    // attributes would already be readable, but an incomplete descriptor must not count.
    EXPECT_EQ(LinuxClientDriver::endpointTransferKind(block.data(), config + 9 + 9 + 4, 1, 0x81), -1);
    // Ten bytes end inside the device descriptor, before any configuration.
    EXPECT_EQ(LinuxClientDriver::endpointTransferKind(block.data(), 10, 1, 0x81), -1);
}

// ---- answers ----------------------------------------------------------------------------

usbip::PendingRequest request(uint8_t type, uint32_t direction, int32_t length, int32_t packets = 0)
{
    usbip::PendingRequest r;
    // The same number as the tag that answer() sets; the reply must carry it as its seqnum.
    r.seqnum = 7;
    r.devid = 4;
    r.direction = direction;
    r.ep = 1;
    r.transferBufferLength = length;
    r.numberOfPackets = packets;
    r.requestType = type;
    // Descriptors as the kernel sends them: 16 bytes, big-endian, with offset and length first and
    // the actual length and status still 0. The third packet gets offset 384 and length 192.
    for (int32_t i = 0; i < packets; ++i) {
        uint8_t d[16] = {};
        putBE32(d, uint32_t(i * 192));
        putBE32(d + 4, 192);
        r.isoDescriptors.insert(r.isoDescriptors.end(), d, d + 16);
    }
    return r;
}

// The caller owns the message and has to release it.
uint8_t* answer(uint8_t type, const std::vector<uint8_t>& payload)
{
    uint8_t* m = ServerMessage::create(type, uint32_t(payload.size()), 0x11);
    ServerMessage::setTag(m, 7);
    // An empty vector may have a null data pointer, which memcpy must not get even for 0 bytes.
    if (!payload.empty())
        std::memcpy(m + ServerMessage::headerSize, payload.data(), payload.size());
    return m;
}

// Server messages hold their numbers low byte first, unlike the kernel's headers: 1000 becomes e8
// 03 00 00.
std::vector<uint8_t> le(std::initializer_list<int32_t> values)
{
    std::vector<uint8_t> out;
    for (int32_t v : values) {
        uint8_t b[4];
        putI32(b, v);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

// Answers that promise more than they carry or more than was asked for never
// reach the kernel as such: what it is told always fits its buffer, the
// data that follows and (isochronous) the packets' sum.
TEST(UsbIpCodec, AnswersAreCutToTheRequestAndToTheirData)
{
    struct Case {
        const char* name;
        usbip::PendingRequest request;
        uint8_t type;
        std::vector<uint8_t> payload;
        int32_t status, actual;
        std::vector<uint32_t> packetActual;   // isochronous
        // Set for answers that can't be read as what the request needs, such as a missing value or
        // the wrong type. A claim that is merely too large is cut without a problem.
        bool problem;
    };
    // A control answer begins with the 8 setup bytes, followed by its status and length.
    const std::vector<uint8_t> setup(8, 0);
    // An isochronous payload starts with the status; after three values come length, actual length
    // and status of each packet, then the IN data. With packets of (192, 300), (100, 150) and
    // (192, 20), the first is cut to the 192 asked for and the second to its slot of 100, so 192 +
    // 100 + 20 = 312 arrive. With 250 bytes for three full packets, the first gets 192, the second
    // the remaining 58 and the third none.
    const Case cases[] = {
        {"bulk IN of 512 claiming 1000 with 1000 bytes", request(MSG_BULK_INT_TRANSFER, 1, 512), MSG_BULK_INT_TRANSFER_ACK,
         le({1000}) + std::vector<uint8_t>(1000, 0xaa), 0, 512, {}, false},
        {"bulk IN claiming 100 carrying 50", request(MSG_BULK_INT_TRANSFER, 1, 512), MSG_BULK_INT_TRANSFER_ACK,
         le({100}) + std::vector<uint8_t>(50, 0xaa), 0, 50, {}, false},
        {"bulk OUT of 16 claiming 32 written", request(MSG_BULK_INT_TRANSFER, 0, 16), MSG_BULK_INT_TRANSFER_ACK,
         le({32}), 0, 16, {}, false},
        {"bulk answer without its value", request(MSG_BULK_INT_TRANSFER, 1, 512), MSG_BULK_INT_TRANSFER_ACK, {},
         usbip::statusProtocolError, 0, {}, true},
        {"control IN claiming a negative length", request(MSG_CTRL_TRANSFER, 1, 18), MSG_CTRL_TRANSFER_ACK,
         setup + le({0, -5}), 0, 0, {}, false},
        {"control answer cut inside its status", request(MSG_CTRL_TRANSFER, 1, 18), MSG_CTRL_TRANSFER_ACK,
         setup + le({0}), usbip::statusProtocolError, 0, {}, true},
        {"a bulk answer to a control request", request(MSG_CTRL_TRANSFER, 1, 18), MSG_BULK_INT_TRANSFER_ACK,
         le({18}) + std::vector<uint8_t>(18, 1), usbip::statusProtocolError, 0, {}, true},
        {"iso with a negative status and packet lengths", request(MSG_ISO_TRANSFER, 1, 576, 3), MSG_ISO_TRANSFER_ACK,
         le({-18, 3, 0, 192, 100, -18, 192, 50, -18, 192, 192, -18}), -18, 0, {0, 0, 0}, false},
        {"iso packets longer than asked and than their slot",
         request(MSG_ISO_TRANSFER, 1, 576, 3), MSG_ISO_TRANSFER_ACK,
         le({0, 0, 0, 192, 300, 0, 100, 150, 0, 192, 20, 0}) + std::vector<uint8_t>(192 + 100 + 192, 7), 0,
         192 + 100 + 20, {192, 100, 20}, false},
        {"iso data ending inside a packet", request(MSG_ISO_TRANSFER, 1, 576, 3), MSG_ISO_TRANSFER_ACK,
         le({0, 0, 0, 192, 192, 0, 192, 192, 0, 192, 192, 0}) + std::vector<uint8_t>(250, 7), 0, 250,
         {192, 58, 0}, false},
        {"iso answer without its packet table (a failed v2 answer)", request(MSG_ISO_TRANSFER, 1, 576, 3),
         MSG_ISO_TRANSFER_ACK, le({-71, 0, 0}), -71, 0, {0, 0, 0}, true},
        {"iso OUT: the packets' actual lengths, no data", request(MSG_ISO_TRANSFER, 0, 576, 3), MSG_ISO_TRANSFER_ACK,
         le({0, 0, 0, 192, 192, 0, 192, 10, 0, 192, 500, 0}), 0, 192 + 10 + 192, {192, 10, 192}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* m = answer(c.type, c.payload);
        usbip::Answer a;
        usbip::encodeAnswer(m, c.request, a);
        const usbip::Reply r = usbip::decodeReply(a.header);
        EXPECT_EQ(r.command, usbip::retSubmit);
        EXPECT_EQ(r.seqnum, 7u);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.actualLength, c.actual);
        EXPECT_EQ(a.problem != nullptr, c.problem);
        if (c.request.requestType == MSG_ISO_TRANSFER) {
            ASSERT_EQ(r.numberOfPackets, c.request.numberOfPackets);
            // The tail is the IN data followed by 16 bytes for each packet; for OUT it is the
            // descriptors alone. The case with 250 bytes of data gives 250 + 48 = 298.
            const size_t data = c.request.direction == 1 ? size_t(r.actualLength) : 0;
            ASSERT_EQ(a.isoTail.size(), data + 16 * c.packetActual.size());
            uint32_t sum = 0;
            for (size_t i = 0; i < c.packetActual.size(); ++i) {
                const usbip::IsoDescriptor d = usbip::decodeIsoDescriptor(a.isoTail.data() + data + 16 * i);
                // Offset and length are those of the request, even where the answer named another
                // slot length, such as 100.
                EXPECT_EQ(d.offset, 192 * i);
                EXPECT_EQ(d.length, 192u);
                EXPECT_EQ(d.actualLength, c.packetActual[i]) << "packet " << i;
                sum += d.actualLength;
            }
            // The packets' data lies in the tail without gaps, so the actual lengths are all that
            // tells where one packet ends and the next begins.
            EXPECT_EQ(int32_t(sum), r.actualLength);
        } else {
            // An OUT reply reports how much was written, but no data follows it.
            EXPECT_EQ(a.dataLength, c.request.direction == 1 ? size_t(c.actual) : 0u);
        }
        ServerMessage::release(m);
    }
}

TEST(UsbIpCodec, SuccessfulSetConfigurationIsReported)
{
    usbip::PendingRequest r = request(MSG_CTRL_TRANSFER, 0, 0);
    r.ep = 0;
    // Request 9 is SET_CONFIGURATION, and its value, low byte first, is configuration 2.
    const uint8_t setConfiguration[8] = {0x00, 9, 2, 0, 0, 0, 0, 0};
    std::memcpy(r.setup, setConfiguration, 8);
    // -32 is -EPIPE, a stalled request: the device has refused the change, so no new configuration
    // may be reported and the number stays 0.
    for (int32_t status : {0, -32}) {
        uint8_t* m = answer(MSG_CTRL_TRANSFER_ACK, std::vector<uint8_t>(setConfiguration, setConfiguration + 8) +
                                                       le({status, 0}));
        usbip::Answer a;
        usbip::encodeAnswer(m, r, a);
        EXPECT_EQ(a.configurationChanged, status == 0);
        EXPECT_EQ(a.configuration, status == 0 ? 2u : 0u);
        ServerMessage::release(m);
    }
}

} // namespace
