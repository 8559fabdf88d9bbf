#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeFixture.h"
#include "core/ByteOrder.h"
#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "usb/DriverSlotAnswers.h"

namespace {

using namespace std::chrono_literals;
using Urb = VhciStandIn::Urb;

// Header pieces of the product messages below: tag 1, no context, device
// address 0x11.
const std::string tag1 = "01000000";
const std::string noContext = "0000000000000000 0000000000000000";
const std::string address = "11000000";
const std::string zeros8 = "0000000000000000";

std::string concat(const std::vector<uint8_t>& bytes)
{
    std::string out;
    for (uint8_t b : bytes) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        out += h;
    }
    return out;
}

Urb bulk(uint32_t direction, uint32_t ep, int32_t length, uint32_t flags = 0)
{
    Urb u;
    u.direction = direction;
    u.ep = ep;
    u.transferBufferLength = length;
    u.transferFlags = flags;
    return u;
}

Urb iso(uint32_t direction, uint32_t ep, size_t packets, uint32_t packetLength)
{
    Urb u = bulk(direction, ep, int32_t(packets * packetLength), 2);   // ISO_ASAP
    u.interval = 1;
    for (size_t i = 0; i < packets; ++i)
        u.packets.push_back({uint32_t(i * packetLength), packetLength, 0, 0});
    return u;
}

// A high-speed device on port 0 of a fresh bridge, its requests trapped.
struct TrappedDevice {
    RemoteUsbDevice remote{0x11, 0x1209, 0x0001, 2};
    LogCapture log{LogCapture::withVerbose};
    Bridge b;
    VhciStandIn::DevicePtr kernel;

    TrappedDevice()
    {
        b.trapRequests(1);
        if (b.start() && b.grant(1, remote) == 0)
            kernel = b.vhci.deviceAt(0);
    }
};

// Each kind of CMD_SUBMIT becomes its product request byte for byte, and
// the server's answer becomes the RET_SUBMIT the kernel accepts, byte for byte.
TEST(UsbIpTranslation, RequestsAndAnswersByteForByte)
{
    const std::vector<uint8_t> deviceDescriptor = bytesOf("12010002000000400912010000010102 0302");
    const std::vector<uint8_t> sixtyFour = RemoteUsbDevice::counterBytes(64);
    const std::vector<uint8_t> slot0 = RemoteUsbDevice::counterBytes(192, 0);
    const std::vector<uint8_t> slot1(192, 0xee);
    const std::vector<uint8_t> slot2 = RemoteUsbDevice::counterBytes(192, 0x80);
    const std::vector<uint8_t> isoOut = RemoteUsbDevice::counterBytes(384, 3);
    const std::string replyHead = "00000003 00000001 00000004";

    Urb controlIn = VhciStandIn::controlUrb(0x80, 6, 0x0100, 0, 18);
    Urb controlOut = VhciStandIn::controlUrb(0x21, 9, 0x0200, 0, 8);
    controlOut.outData = bytesOf("0102030405060708");
    Urb bulkOut = bulk(0, 2, 16);
    bulkOut.outData = RemoteUsbDevice::counterBytes(16);
    Urb isoOutUrb = iso(0, 5, 2, 192);
    isoOutUrb.outData = isoOut;

    struct Case {
        const char* name;
        Urb urb;
        std::string request;
        std::string answer;
        std::string reply;
    };
    const Case cases[] = {
        {"control in", controlIn,
         "0d b80b0000" + tag1 + noContext + address + "10000000 | 00000000 00000000 8006000100001200",
         "0e 00000000" + tag1 + noContext + address + "22000000 | 8006000100001200 00000000 12000000" +
             concat(deviceDescriptor),
         replyHead + "00000001 00000000 00000000 00000012 00000000 00000000 00000000" + zeros8 +
             concat(deviceDescriptor)},
        {"control out with 8 data bytes", controlOut,
         "0d b80b0000" + tag1 + noContext + address + "18000000 | 00000000 00000000 2109000200000800 0102030405060708",
         "0e 00000000" + tag1 + noContext + address + "10000000 | 2109000200000800 00000000 08000000",
         replyHead + "00000000 00000000 00000000 00000008 00000000 00000000 00000000" + zeros8},
        {"bulk in of 512 answered with 64", bulk(1, 1, 512, 1),
         "12 b80b0000" + tag1 + noContext + address + "0d000000 | 81000000 02 03000000 00020000",
         "13 00000000" + tag1 + noContext + address + "44000000 | 40000000" + concat(sixtyFour),
         replyHead + "00000001 00000001 00000000 00000040 00000000 00000000 00000000" + zeros8 + concat(sixtyFour)},
        {"bulk in of 512 answered with -32", bulk(1, 1, 512),
         "12 b80b0000" + tag1 + noContext + address + "0d000000 | 81000000 00 03000000 00020000",
         "13 00000000" + tag1 + noContext + address + "04000000 | e0ffffff",
         replyHead + "00000001 00000001 ffffffe0 00000000 00000000 00000000 00000000" + zeros8},
        {"interrupt in", bulk(1, 3, 64),
         "12 b80b0000" + tag1 + noContext + address + "0d000000 | 83000000 00 01000000 40000000",
         "13 00000000" + tag1 + noContext + address + "0c000000 | 08000000 0102030405060708",
         replyHead + "00000001 00000003 00000000 00000008 00000000 00000000 00000000" + zeros8 + "0102030405060708"},
        {"bulk out", bulkOut,
         "12 b80b0000" + tag1 + noContext + address + "1d000000 | 02000000 00 03000000 10000000" +
             concat(RemoteUsbDevice::counterBytes(16)),
         "13 00000000" + tag1 + noContext + address + "04000000 | 10000000",
         replyHead + "00000000 00000002 00000000 00000010 00000000 00000000 00000000" + zeros8},
        {"isochronous in, 3 packets answered with 100, 0 and 50 bytes", iso(1, 4, 3, 192),
         "24 00000000" + tag1 + noContext + address +
             "35000000 | 84000000 04 40020000 00000000 03000000 | c0000000 00000000 00000000"
             "c0000000 00000000 00000000 c0000000 00000000 00000000",
         "25 00000000" + tag1 + noContext + address +
             "70020000 | 00000000 00000000 10000000 | c0000000 64000000 00000000 c0000000 00000000 00000000"
             "c0000000 32000000 00000000" +
             concat(slot0) + concat(slot1) + concat(slot2),
         replyHead + "00000001 00000004 00000000 00000096 00000010 00000003 00000000" + zeros8 +
             concat(std::vector<uint8_t>(slot0.begin(), slot0.begin() + 100)) +
             concat(std::vector<uint8_t>(slot2.begin(), slot2.begin() + 50)) +
             "00000000 000000c0 00000064 00000000 000000c0 000000c0 00000000 00000000"
             "00000180 000000c0 00000032 00000000"},
        {"isochronous out", isoOutUrb,
         "24 00000000" + tag1 + noContext + address +
             "a9010000 | 05000000 04 80010000 00000000 02000000 | c0000000 00000000 00000000"
             "c0000000 00000000 00000000" +
             concat(isoOut),
         "25 00000000" + tag1 + noContext + address +
             "24000000 | 00000000 00000000 00000000 | c0000000 c0000000 00000000 c0000000 c0000000 00000000",
         replyHead + "00000000 00000005 00000000 00000180 00000000 00000002 00000000" + zeros8 +
             "00000000 000000c0 000000c0 00000000 000000c0 000000c0 000000c0 00000000"},
        {"clear halt", VhciStandIn::controlUrb(0x02, 1, 0, 0x81, 0),
         "1a 00000000" + tag1 + noContext + address + "04000000 | 81000000",
         "1b 00000000" + tag1 + noContext + address + "04000000 | 00000000",
         replyHead + "00000000 00000000 00000000 00000000 00000000 00000000 00000000" + zeros8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrappedDevice t;
        ASSERT_TRUE(t.kernel);
        auto urb = t.kernel->submit(c.urb);
        ASSERT_EQ(urb->seqnum, 1u);
        uint8_t* request = t.b.trap.take();
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(hexOf(request, ServerMessage::totalSize(request)), hexOf(bytesOf(c.request)));
        ServerMessage::release(request);

        t.b.answer(1, messageOf(c.answer));
        ASSERT_TRUE(t.kernel->wait(urb));
        EXPECT_EQ(hexOf(urb->reply), hexOf(bytesOf(c.reply)));
        EXPECT_TRUE(t.b.vhci.kernelErrors().empty()) << t.b.vhci.kernelErrors().front();
        EXPECT_EQ(t.log.count("rror"), 0u) << t.log.all();
    }
}

TEST(UsbIpTranslation, IsochronousDataLandsAtEachPacketsOffset)
{
    TrappedDevice t;
    ASSERT_TRUE(t.kernel);
    auto urb = t.kernel->submit(iso(1, 4, 3, 192));
    uint8_t* request = t.b.trap.take();
    ASSERT_NE(request, nullptr);
    // Packet 1 claims more than its 192 bytes: it is cut to them.
    std::vector<uint8_t> payload = bytesOf("00000000 00000000 00000000 c0000000 64000000 00000000"
                                           "c0000000 c8000000 00000000 c0000000 32000000 00000000");
    for (int slot = 0; slot < 3; ++slot)
        for (int i = 0; i < 192; ++i)
            payload.push_back(uint8_t(slot * 0x40 + i));
    t.b.answer(1, answerFor(request, MSG_ISO_TRANSFER_ACK, payload));
    ServerMessage::release(request);
    ASSERT_TRUE(t.kernel->wait(urb));
    ASSERT_TRUE(t.b.vhci.kernelErrors().empty()) << t.b.vhci.kernelErrors().front();
    EXPECT_EQ(urb->actualLength, 100 + 192 + 50);
    ASSERT_EQ(urb->inData.size(), 576u);
    for (int slot = 0; slot < 3; ++slot) {
        const uint32_t actual = urb->packets[size_t(slot)].actualLength;
        EXPECT_EQ(actual, slot == 0 ? 100u : slot == 1 ? 192u : 50u);
        for (uint32_t i = 0; i < actual; ++i)
            ASSERT_EQ(urb->inData[size_t(slot * 192) + i], uint8_t(slot * 0x40 + int(i))) << slot << " " << i;
    }
}

// What the kernel would reject never reaches it: too much data, packets
// that do not add up after a failure, answers cut short.
TEST(UsbIpTranslation, BrokenAnswersStillGiveRepliesTheKernelTakes)
{
    struct Case {
        const char* name;
        Urb urb;
        uint8_t type;
        std::vector<uint8_t> payload;
        int32_t status;
        int32_t actual;
    };
    const Case cases[] = {
        {"more data than the buffer", bulk(1, 1, 64), MSG_BULK_INT_TRANSFER_ACK,
         bytesOf("00010000") + RemoteUsbDevice::counterBytes(256), 0, 64},
        {"a length beyond the data carried", bulk(1, 1, 512), MSG_BULK_INT_TRANSFER_ACK,
         bytesOf("00020000") + RemoteUsbDevice::counterBytes(10), 0, 10},
        {"isochronous failure with packet lengths", iso(1, 4, 2, 192), MSG_ISO_TRANSFER_ACK,
         bytesOf("eeffffff 02000000 00000000 c0000000 64000000 eeffffff c0000000 10000000 eeffffff"), -18, 0},
        {"control answer cut short", VhciStandIn::controlUrb(0x80, 6, 0x0100, 0, 18), MSG_CTRL_TRANSFER_ACK,
         bytesOf("8006000100001200 00000000"), -71, 0},
        {"an isochronous answer to a bulk request", bulk(1, 1, 64), MSG_ISO_TRANSFER_ACK, bytesOf("000000000000"),
         -71, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrappedDevice t;
        ASSERT_TRUE(t.kernel);
        auto urb = t.kernel->submit(c.urb);
        uint8_t* request = t.b.trap.take();
        ASSERT_NE(request, nullptr);
        t.b.answer(1, answerFor(request, c.type, c.payload));
        ServerMessage::release(request);
        ASSERT_TRUE(t.kernel->wait(urb));
        EXPECT_TRUE(t.b.vhci.kernelErrors().empty()) << t.b.vhci.kernelErrors().front();
        EXPECT_EQ(urb->status, c.status);
        EXPECT_EQ(urb->actualLength, c.actual);
        EXPECT_TRUE(t.kernel->connected());
    }
}

// The protocol handler of connection 1 in front of a bridge's driver: an
// answer goes through its dispatch table as a server's answer does.
class FrontHandler {
public:
    explicit FrontHandler(ClientDriver* driver) : slot(driver)
    {
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        serverEnd = fds[1];
        connection = new Connection(1, "front", new TCPTransport(fds[0], nullptr, "front", 7575, false), nullptr,
                                    &driverAnswers, ProtocolHandler::factory(), &bus);
        handler = new ProtocolHandler(connection, &driverAnswers, givenUp, &bus);
    }
    ~FrontHandler()
    {
        delete handler;
        delete connection;
        if (serverEnd >= 0)
            close(serverEnd);
        bus.DeletePendingEvents();
    }
    void dispatch(uint8_t* message) { handler->dispatch(message); }

private:
    ClientDriver* slot;
    DriverSlotAnswers driverAnswers{slot};
    GivenUpUseRequests givenUp;
    wxEvtHandler bus;
    int serverEnd = -1;
    Connection* connection = nullptr;
    ProtocolHandler* handler = nullptr;
};

// Whatever a server answers, and when no answer can come any more, the
// return has the shape of the request: an isochronous request gets its own
// number of packets and their descriptors, failed when the answer cannot be
// put in that shape.
TEST(UsbIpTranslation, EveryReturnHasItsRequestsShape)
{
    struct Case {
        const char* what;
        size_t packets;
        uint8_t type;                   // 0: the device is detached instead
        std::vector<uint8_t> payload;
        int32_t status;
    };
    const Case cases[] = {
        {"a clear-halt answer", 3, MSG_CLEAR_HALT_ACK, bytesOf("00000000"), -71},
        {"a control answer", 3, MSG_CTRL_TRANSFER_ACK, bytesOf("8006000100001200 00000000 00000000"), -71},
        {"a bulk answer", 3, MSG_BULK_INT_TRANSFER_ACK, bytesOf("c0000000") + RemoteUsbDevice::counterBytes(192), -71},
        // 57 bytes whose one record claims a slot of 52 MB.
        {"a compact answer claiming more than the buffer", 1, MSG_ISO_TRANSFER_V2_ACK,
         bytesOf("00000000 00000000 00000000 c7ff1f03 00000000 00000000"), -71},
        {"a compact answer of fewer packets", 3, MSG_ISO_TRANSFER_V2_ACK,
         bytesOf("00000000 00000000 00000000 c0000000 00000000 00000000"), -71},
        {"the device detached", 3, 0, {}, -108},
    };
    // Each case on its own: one that fails leaves the next to run.
    const auto run = [](const Case& c) {
        TrappedDevice t;
        ASSERT_TRUE(t.kernel);
        FrontHandler front(t.b.driver.get());
        auto urb = t.kernel->submit(iso(1, 4, c.packets, 192));
        uint8_t* request = t.b.trap.take();
        ASSERT_NE(request, nullptr);
        if (c.type == 0)
            t.b.release(1, 0x11);
        else
            front.dispatch(answerFor(request, c.type, c.payload));
        ServerMessage::release(request);
        ASSERT_TRUE(t.kernel->wait(urb)) << "no return the kernel could read";
        EXPECT_FALSE(urb->reply.empty()) << "given back by the detach alone";
        EXPECT_TRUE(t.b.vhci.kernelErrors().empty()) << t.b.vhci.kernelErrors().front();
        EXPECT_EQ(urb->status, c.status);
        EXPECT_EQ(urb->actualLength, 0);
        ASSERT_EQ(urb->packets.size(), c.packets);
        for (const Urb::Packet& p : urb->packets) {
            EXPECT_EQ(p.actualLength, 0u);
            EXPECT_EQ(p.status, c.status);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

TEST(UsbIpTranslation, SomeRequestsAreAnsweredWithoutTheServer)
{
    TrappedDevice t;
    ASSERT_TRUE(t.kernel);
    // SET_ADDRESS is the kernel's own port business; SET_FEATURE
    // FUNCTION_SUSPEND on an interface is unknown to servers.
    for (const Urb& u : {VhciStandIn::controlUrb(0x00, 5, 2, 0, 0), VhciStandIn::controlUrb(0x01, 3, 0, 0x0100, 0)}) {
        auto urb = t.kernel->submit(u);
        ASSERT_TRUE(t.kernel->wait(urb));
        EXPECT_EQ(urb->status, 0);
        EXPECT_EQ(urb->actualLength, 0);
        ASSERT_EQ(urb->reply.size(), 48u);
        EXPECT_EQ(getBE32(urb->reply.data()), 3u);
        EXPECT_EQ(getBE32(urb->reply.data() + 4), urb->seqnum);
    }
    EXPECT_EQ(t.b.trap.size(), 0u);
    EXPECT_TRUE(t.b.vhci.kernelErrors().empty());
}

TEST(UsbIpTranslation, UnlinksOfPendingFinishedAndUnknownRequests)
{
    TrappedDevice t;
    ASSERT_TRUE(t.kernel);

    // Pending: the kernel hears at once, the server is told, and the
    // server's late answer and its unlink ack go nowhere.
    auto pending = t.kernel->submit(bulk(1, 1, 512));
    uint8_t* request = t.b.trap.take();
    ASSERT_NE(request, nullptr);
    const uint32_t unlinkSeqnum = t.kernel->unlink(pending);
    ASSERT_TRUE(t.kernel->wait(pending));
    EXPECT_TRUE(pending->unlinked);
    EXPECT_EQ(hexOf(pending->reply), hexOf(bytesOf("00000004 00000002 00000004 00000001 00000001 ffffff98 00000000"
                                                   "00000000 00000000 00000000" +
                                                   zeros8)));
    EXPECT_EQ(unlinkSeqnum, 2u);
    uint8_t* unlink = t.b.trap.take();
    ASSERT_NE(unlink, nullptr);
    EXPECT_EQ(hexOf(unlink, ServerMessage::totalSize(unlink)),
              hexOf(bytesOf("1e 00000000" + tag1 + noContext + address + "04000000 81000000")));
    t.b.answer(1, answerFor(request, MSG_BULK_INT_TRANSFER_ACK, bytesOf("00020000") + std::vector<uint8_t>(512)));
    t.b.answer(1, answerFor(unlink, MSG_UNLINK_ACK, {}));
    ServerMessage::release(request);
    ServerMessage::release(unlink);

    // Finished: nothing more is sent either way.
    auto finished = t.kernel->submit(bulk(1, 1, 8));
    request = t.b.trap.take();
    ASSERT_NE(request, nullptr);
    t.b.answer(1, answerFor(request, MSG_BULK_INT_TRANSFER_ACK, bytesOf("08000000 0102030405060708")));
    ServerMessage::release(request);
    ASSERT_TRUE(t.kernel->wait(finished));
    const size_t replies = t.kernel->replyCount();
    t.kernel->unlink(finished);

    // Unknown endpoint: logged, never sent, yet its unlink is answered so
    // the kernel's wait for it ends.
    auto unknown = t.kernel->submit(bulk(1, 6, 64));
    ASSERT_TRUE(t.log.waitFor("Unknown endpoint type for device 4, ep 6"));
    t.kernel->unlink(unknown);
    ASSERT_TRUE(t.kernel->wait(unknown));
    EXPECT_TRUE(unknown->unlinked);
    EXPECT_EQ(unknown->status, -104);

    // A request after all that: the first the server sees, and once it is
    // answered nothing of the earlier ones can still come.
    auto marker = t.kernel->submit(bulk(1, 1, 8));
    request = t.b.trap.take();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(ServerMessage::type(request), MSG_BULK_INT_TRANSFER);
    t.b.answer(1, answerFor(request, MSG_BULK_INT_TRANSFER_ACK, bytesOf("08000000 0102030405060708")));
    ServerMessage::release(request);
    ASSERT_TRUE(t.kernel->wait(marker));
    EXPECT_EQ(t.kernel->replyCount(), replies + 2);   // the unknown one's RET_UNLINK and the marker's answer
    EXPECT_EQ(t.b.trap.size(), 0u);
    EXPECT_TRUE(t.b.vhci.kernelErrors().empty()) << t.b.vhci.kernelErrors().front();
    EXPECT_TRUE(t.kernel->connected());
}

// The kernel numbers requests per hub: a high-speed and a SuperSpeed device
// send the same seqnums side by side, and each answer must find its own.
TEST(UsbIpTranslation, TwoDevicesWithTheSameSeqnumsAtOnce)
{
    RemoteUsbDevice high(0x11, 0x1209, 1, 2), super(0x22, 0x1209, 2, 3);
    Bridge b;
    b.trapRequests(1);
    b.trapRequests(2);
    ASSERT_TRUE(b.start());
    ASSERT_EQ(b.grant(1, high), 0);
    ASSERT_EQ(b.grant(2, super), 8);
    auto h = b.vhci.deviceAt(0), s = b.vhci.deviceAt(8);
    std::vector<VhciStandIn::UrbPtr> hs, ss;
    for (int i = 0; i < 3; ++i) {
        hs.push_back(h->submit(bulk(1, 1, 32)));
        ss.push_back(s->submit(bulk(1, 1, 32)));
        EXPECT_EQ(hs.back()->seqnum, ss.back()->seqnum);
    }
    std::vector<uint8_t*> requests;
    for (int i = 0; i < 6; ++i) {
        requests.push_back(b.trap.take());
        ASSERT_NE(requests.back(), nullptr);
    }
    // Answered last first, each with bytes that name its device and seqnum.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        const uint8_t mark = uint8_t(ServerMessage::address(*it) + ServerMessage::tag(*it));
        b.answer(ServerMessage::address(*it) == 0x11 ? 1 : 2,
                 answerFor(*it, MSG_BULK_INT_TRANSFER_ACK, bytesOf("20000000") + std::vector<uint8_t>(32, mark)));
        ServerMessage::release(*it);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(h->wait(hs[size_t(i)]));
        ASSERT_TRUE(s->wait(ss[size_t(i)]));
        EXPECT_EQ(hs[size_t(i)]->inData, std::vector<uint8_t>(32, uint8_t(0x11 + hs[size_t(i)]->seqnum)));
        EXPECT_EQ(ss[size_t(i)]->inData, std::vector<uint8_t>(32, uint8_t(0x22 + ss[size_t(i)]->seqnum)));
    }
    EXPECT_TRUE(b.vhci.kernelErrors().empty()) << b.vhci.kernelErrors().front();
}

// RET_SUBMITs with data from the transmit thread and RET_UNLINKs from the
// reader thread share one socket; the kernel must never see them mixed.
TEST(UsbIpTranslation, RepliesFromTwoThreadsNeverInterleave)
{
    constexpr int submitters = 4;
    constexpr int perSubmitter = 100;
    // Big enough that one reply fills the socket buffer and goes out in
    // pieces, between which another writer could slip in.
    constexpr int32_t length = 256 * 1024;
    RemoteUsbDevice remote(0x11, 0x1209, 1, 2);
    MessageTrap requests;
    Bridge b;
    b.host->connect(1, [&](uint16_t, uint8_t* m) { requests.put(m); });
    ASSERT_TRUE(b.start());
    ASSERT_EQ(b.grant(1, remote), 0);
    auto kernel = b.vhci.deviceAt(0);

    // The server: two threads answering each bulk request with bytes that
    // name its seqnum.
    std::atomic<bool> done{false};
    std::vector<std::thread> servers;
    for (int i = 0; i < 2; ++i) {
        servers.emplace_back([&] {
            while (!done) {
                uint8_t* m = requests.take(20ms);
                if (m == nullptr)
                    continue;
                if (ServerMessage::type(m) == MSG_BULK_INT_TRANSFER) {
                    std::vector<uint8_t> payload(4 + length, uint8_t(ServerMessage::tag(m)));
                    putI32(payload.data(), length);
                    b.answer(1, answerFor(m, MSG_BULK_INT_TRANSFER_ACK, payload));
                }
                ServerMessage::release(m);
            }
        });
    }
    std::vector<std::vector<VhciStandIn::UrbPtr>> urbs(submitters);
    std::vector<std::thread> kernelThreads;
    for (int k = 0; k < submitters; ++k) {
        kernelThreads.emplace_back([&, k] {
            for (int i = 0; i < perSubmitter; ++i) {
                urbs[size_t(k)].push_back(kernel->submit(bulk(1, 1, length)));
                if (i % 2 == 0)
                    kernel->unlink(urbs[size_t(k)].back());
            }
        });
    }
    for (auto& t : kernelThreads)
        t.join();
    size_t unlinked = 0, answered = 0;
    for (const auto& list : urbs) {
        for (const auto& u : list) {
            ASSERT_TRUE(kernel->wait(u, 10s)) << "seqnum " << u->seqnum;
            if (u->unlinked) {
                ++unlinked;
                EXPECT_EQ(u->status, -104);
            } else {
                ++answered;
                ASSERT_EQ(u->actualLength, length);
                ASSERT_EQ(u->inData, std::vector<uint8_t>(size_t(length), uint8_t(u->seqnum)));
            }
        }
    }
    done = true;
    for (auto& t : servers)
        t.join();
    EXPECT_TRUE(b.vhci.kernelErrors().empty()) << b.vhci.kernelErrors().front();
    EXPECT_TRUE(kernel->connected());
    EXPECT_GT(unlinked, 0u);
    EXPECT_GT(answered, size_t(submitters * perSubmitter / 2) - 1);
}

// When a device's reader ends, what it still waited for is forgotten: a late
// answer must not go to whatever socket has its number now.
TEST(UsbIpTranslation, AnAnswerAfterItsDeviceIsGoneWritesNothing)
{
    RemoteUsbDevice first(0x11, 0x1209, 1, 2), second(0x12, 0x1209, 2, 2);
    Bridge b;
    b.trapRequests(1);
    ASSERT_TRUE(b.start());
    ASSERT_EQ(b.grant(1, first), 0);
    auto gone = b.vhci.deviceAt(0);
    gone->submit(bulk(1, 1, 64));
    uint8_t* late = b.trap.take();
    ASSERT_NE(late, nullptr);
    b.release(1, 0x11);
    ASSERT_TRUE(gone->waitDisconnected());

    // The next device very likely gets the same descriptor numbers.
    ASSERT_EQ(b.grant(1, second), 0);
    auto now = b.vhci.deviceAt(0);
    auto waiting = now->submit(bulk(1, 1, 64));
    uint8_t* current = b.trap.take();
    ASSERT_NE(current, nullptr);

    // Whatever the process opens next takes the freed numbers; here, sockets
    // the test can watch.
    std::vector<int> watched;
    for (int i = 0; i < 8; ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        watched.insert(watched.end(), {pair[0], pair[1]});
    }

    b.answer(1, answerFor(late, MSG_BULK_INT_TRANSFER_ACK, bytesOf("40000000") + std::vector<uint8_t>(64, 0xaa)));
    // Even one with the live device's address and the dead request's seqnum.
    uint8_t* forged = answerFor(late, MSG_BULK_INT_TRANSFER_ACK, bytesOf("00000000"));
    ServerMessage::setAddress(forged, 0x12);
    b.answer(1, forged);
    // Answers are handled in their queue's order: once the answer to a
    // later request is in, the two before it have been dealt with.
    auto marker = now->submit(bulk(1, 1, 64));
    uint8_t* markerRequest = b.trap.take();
    ASSERT_NE(markerRequest, nullptr);
    b.answer(1,
             answerFor(markerRequest, MSG_BULK_INT_TRANSFER_ACK, bytesOf("40000000") + std::vector<uint8_t>(64, 0xcc)));
    ServerMessage::release(markerRequest);
    ASSERT_TRUE(now->wait(marker, 10s));
    EXPECT_EQ(marker->inData, std::vector<uint8_t>(64, 0xcc));
    EXPECT_FALSE(now->wait(waiting, 0ms));
    EXPECT_EQ(now->replyCount(), 1u);
    for (int fd : watched) {
        char byte;
        EXPECT_EQ(recv(fd, &byte, 1, 0), -1) << "descriptor " << fd << " got a late answer";
    }
    for (int fd : watched)
        close(fd);

    b.answer(1, answerFor(current, MSG_BULK_INT_TRANSFER_ACK, bytesOf("40000000") + std::vector<uint8_t>(64, 0xbb)));
    ASSERT_TRUE(now->wait(waiting));
    EXPECT_EQ(waiting->inData, std::vector<uint8_t>(64, 0xbb));
    ServerMessage::release(late);
    ServerMessage::release(current);
    EXPECT_TRUE(b.vhci.kernelErrors().empty()) << b.vhci.kernelErrors().front();
}

TEST(UsbIpTranslation, SetConfigurationChangesTheEndpointKinds)
{
    TrappedDevice t;
    ASSERT_TRUE(t.kernel);
    auto kindOfNext = [&](const Urb& u, int32_t answerValue) -> int {
        auto urb = t.kernel->submit(u);
        uint8_t* m = t.b.trap.take();
        if (m == nullptr)
            return -1;
        const int type = ServerMessage::type(m);
        const int kind = type == MSG_BULK_INT_TRANSFER ? int(getU32(m + 38)) : type == MSG_ISO_TRANSFER ? 0 : -type;
        if (type == MSG_CTRL_TRANSFER)
            t.b.answer(1, answerFor(m, MSG_CTRL_TRANSFER_ACK,
                                    std::vector<uint8_t>(m + 41, m + 49) + bytesOf("00000000 00000000")));
        else if (type == MSG_BULK_INT_TRANSFER)
            t.b.answer(1, answerFor(m, MSG_BULK_INT_TRANSFER_ACK, bytesOf("00000000")));
        ServerMessage::release(m);
        if (answerValue >= 0)
            t.kernel->wait(urb);
        return kind;
    };
    EXPECT_EQ(kindOfNext(bulk(1, 1, 64), 0), 3);                                  // bulk in configuration 1
    EXPECT_EQ(kindOfNext(VhciStandIn::controlUrb(0x00, 9, 2, 0, 0), 0), -MSG_CTRL_TRANSFER);
    EXPECT_EQ(kindOfNext(bulk(1, 1, 64), 0), 1);                                  // interrupt in configuration 2
    EXPECT_EQ(kindOfNext(iso(1, 2, 1, 192), -1), 0);                             // isochronous there
    EXPECT_TRUE(t.b.vhci.kernelErrors().empty());
}

TEST(UsbIpTranslation, MalformedCommandsFromTheSocket)
{
    TrappedDevice t;
    ASSERT_TRUE(t.kernel);
    // An unknown command is logged and skipped.
    ASSERT_TRUE(t.kernel->sendRaw(bytesOf("00000009 00000063 00000004 00000000 00000000 00000000 00000000"
                                          "00000000 00000000 00000000" +
                                          zeros8)));
    ASSERT_TRUE(t.log.waitFor("Unknown usbip header.base.command 9 "));
    auto urb = t.kernel->submit(bulk(1, 1, 8));
    uint8_t* m = t.b.trap.take();
    ASSERT_NE(m, nullptr);
    ServerMessage::release(m);
    // A negative length cannot be followed: the reader gives the device up.
    ASSERT_TRUE(t.kernel->sendRaw(bytesOf("00000001 00000064 00000004 00000000 00000002 00000000 ffffffff"
                                          "00000000 00000000 00000000" +
                                          zeros8)));
    EXPECT_TRUE(t.kernel->waitDisconnected());
    EXPECT_TRUE(t.log.waitFor("Invalid usbip submit, direction 0, ep 2, transfer_buffer_length -1"));
}

// The server's link goes while requests wait for it: each gets its answer
// from the driver, failed, before the device leaves its port, and the device
// can be attached again once its server is back.
TEST(UsbIpTranslation, ALostLinkAnswersEveryWaitingRequestBeforeTheDetach)
{
    RemoteUsbDevice remote(0x35, 0x1209, 0x7002, 2);
    remote.holdEmptyBulkIn = true;
    // The server that comes back: made here so that it outlives the bridge,
    // whose threads may still answer through it while the test ends.
    RemoteUsbDevice again(0x35, 0x1209, 0x7002, 2);
    LogCapture log{LogCapture::withVerbose};
    Bridge b;
    b.serve(1, remote);
    ASSERT_TRUE(b.start());
    ASSERT_EQ(b.grant(1, remote), 0);
    auto kernel = b.vhci.deviceAt(0);
    ASSERT_TRUE(kernel->enumerate().ok);

    std::vector<VhciStandIn::UrbPtr> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.push_back(kernel->submit(bulk(1, 1, 512)));
    ASSERT_TRUE(pumpEventsUntil([&] { return remote.heldRequests() == 4; }));
    // One the kernel gave up on before: its unlink answer is its only one.
    kernel->unlink(waiting[0]);
    ASSERT_TRUE(kernel->wait(waiting[0]));
    EXPECT_TRUE(waiting[0]->unlinked);

    ConnectionEvent closed;
    closed.connectionId = 1;
    closed.state = ConnectionEvent::stateClosed;
    postPayloadEvent(ID_CONNECTION_EVENT, closed, &b.events);
    ASSERT_TRUE(pumpEventsUntil([&] { return b.vhci.usedPorts().empty(); }));
    for (size_t i = 1; i < waiting.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(kernel->wait(waiting[i]));
        EXPECT_FALSE(waiting[i]->reply.empty()) << "given back by the detach alone";
        EXPECT_EQ(waiting[i]->status, -108);
        EXPECT_FALSE(waiting[i]->unlinked);
    }
    EXPECT_EQ(kernel->outstanding(), 0u);

    // Its server again, on a new connection.
    b.serve(2, again);
    ASSERT_EQ(b.grant(2, again), 0);
    auto fresh = b.vhci.deviceAt(0);
    ASSERT_TRUE(fresh->enumerate().ok);
    auto back = fresh->transfer(bulk(1, 1, 64));
    EXPECT_EQ(back->status, 0);
}

// The remote device of the test server behind the driver: the kernel's own
// enumeration, then data both ways.
TEST(UsbIpTranslation, EnumerationAndTrafficThroughARemoteDevice)
{
    for (uint8_t speed : {uint8_t(2), uint8_t(3)}) {
        SCOPED_TRACE(speed == 3 ? "SuperSpeed" : "high speed");
        RemoteUsbDevice remote(0x31, 0x1209, 0x7001, speed, "Loop Device");
        remote.isoInActual = {100, 0, 50};
        LogCapture log{LogCapture::withVerbose};
        Bridge b;
        b.serve(1, remote);
        ASSERT_TRUE(b.start());
        const int port = b.grant(1, remote);
        ASSERT_EQ(port, speed == 3 ? 8 : 0);
        auto kernel = b.vhci.deviceAt(port);
        const auto e = kernel->enumerate();
        ASSERT_TRUE(e.ok) << testing::PrintToString(e.steps);
        EXPECT_EQ(e.deviceDescriptor, remote.deviceDescriptor());
        EXPECT_EQ(e.configuration, remote.configuration(0));
        EXPECT_EQ(e.strings.at(2), "Loop Device");
        EXPECT_EQ(remote.currentConfiguration(), 1u);

        for (int32_t size : {512, 65536}) {
            Urb out = bulk(0, 2, size);
            out.outData = RemoteUsbDevice::counterBytes(size_t(size), 7);
            auto sent = kernel->transfer(out);
            EXPECT_EQ(sent->status, 0);
            EXPECT_EQ(sent->actualLength, size);
            auto back = kernel->transfer(bulk(1, 1, size));
            EXPECT_EQ(back->status, 0);
            EXPECT_EQ(back->inData, out.outData);
        }
        auto interrupt = kernel->transfer(bulk(1, 3, 64));
        EXPECT_EQ(interrupt->actualLength, 64);
        auto isoIn = kernel->transfer(iso(1, 4, 3, 192));
        EXPECT_EQ(isoIn->actualLength, 150);
        EXPECT_TRUE(b.vhci.kernelErrors().empty()) << b.vhci.kernelErrors().front();
        EXPECT_EQ(log.count("rror"), 0u) << log.all();
    }
}

} // namespace
