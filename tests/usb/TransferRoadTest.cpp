// Every kind of transfer the kernel submits, over the whole road: the
// vhci_hcd stand-in, the real driver, the connection manager with its
// connection over TCP, the protocol handler, and the independent test server
// on loopback, once as a server of the old isochronous messages and once as
// one of the compact ones. Each row checks the request the server got and
// the return the kernel read; an unlink of each kind gets its RET_UNLINK and
// the server's late answer to it reaches the kernel as nothing at all.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeFixture.h"
#include "PeerRoad.h"
#include "core/EventIds.h"
#include "core/MessageTypes.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ThreadEvents.h"

namespace {

using namespace std::chrono_literals;
using Urb = VhciStandIn::Urb;

// Must match the address in deviceFixture: startWith asks for this device, and roundTrip expects
// the address in each request.
constexpr uint32_t deviceAddress = 21;

// Bulk, interrupt and isochronous endpoints of both directions; IN packets
// come back 100, 0 and 50 bytes long, bulk IN is never an echo of bulk OUT.
const char* const deviceFixture = R"({"devices": [
  {"address": 21, "vid": "0x1209", "pid": "0x7003", "product": "Every Kind Device", "echo": false,
   "iso_actual": [100, 0, 50],
   "descriptors": [{"value": 1, "interfaces": [{"number": 0, "alt": 0, "class": 255, "subclass": 0, "protocol": 0,
     "endpoints": [{"address": "0x81", "attributes": 2, "max_packet": 512},
                   {"address": "0x02", "attributes": 2, "max_packet": 512},
                   {"address": "0x83", "attributes": 3, "max_packet": 64, "interval": 4},
                   {"address": "0x04", "attributes": 3, "max_packet": 64, "interval": 4},
                   {"address": "0x85", "attributes": 5, "max_packet": 192, "interval": 1},
                   {"address": "0x06", "attributes": 9, "max_packet": 192, "interval": 1}]}]}]}
]})";

// Rows marked any run against both servers. The isochronous rows are marked old or compact,
// because the two servers get different message types for them.
enum class Version { any, old, compact };

// What the test server hands out for n bytes: a counter from start.
std::vector<uint8_t> counter(size_t n, size_t start = 0)
{
    std::vector<uint8_t> v(n);
    // The cast wraps at 256, so counter(512) runs from 0 to 255 twice, while counter(50, 100)
    // gives 100 to 149.
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(start + i);
    return v;
}

// OUT data that can't be mistaken for the server's counter: it starts a5, a2, ab. As 7 is odd, no
// value repeats within 256 bytes, so shifted or swapped bytes show up in the comparison.
std::vector<uint8_t> outBytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(0xa5 ^ (i * 7));
    return v;
}

// ep is the bare endpoint number; the direction (1 for IN, 0 for OUT) stays in its own field, as
// the kernel submits it. Only an OUT request carries data, exactly length bytes of it.
Urb transferUrb(uint32_t direction, uint32_t ep, int32_t length)
{
    Urb u;
    u.direction = direction;
    u.ep = ep;
    u.transferBufferLength = length;
    if (direction == 0)
        u.outData = outBytes(size_t(length));
    return u;
}

// Three packets of 192 bytes that lie end to end in a buffer of 576, at offsets 0, 192 and 384.
// The start frame only has to be a value the iso check in rows() recognises on the server side.
Urb isoUrb(uint32_t direction, uint32_t ep)
{
    Urb u = transferUrb(direction, ep, 3 * 192);
    u.startFrame = 17;
    for (uint32_t i = 0; i < 3; ++i) {
        Urb::Packet p;
        p.offset = 192 * i;
        p.length = 192;
        u.packets.push_back(p);
    }
    return u;
}

// One request with what both ends should see of it. The same row serves roundTrip and unlinked, so
// urb stays a template: each submit starts from it, and the outcome is read from the object submit
// returns.
struct Row {
    const char* what;
    Version version;
    Urb urb;
    uint8_t serverType;   // the request the server gets
    // The request's fields as the server decoded them.
    std::function<void(const Json& fields)> checkRequest;
    // For isochronous rows this is the sum of packetActuals: IN gives 100 + 0 + 50 = 150, although
    // 576 bytes were asked for.
    int32_t actualLength;
    std::vector<uint8_t> inData;           // the transfer buffer the kernel sees (IN)
    std::vector<uint32_t> packetActuals;   // isochronous
};

std::vector<Row> rows()
{
    // The server sees the endpoint address with its direction bit, so ep 1 with direction 1
    // arrives as 0x81. Its kind numbers are not the descriptor attributes of the fixture: bulk is
    // 3 here (attribute 2) and interrupt is 1 (attribute 3).
    const auto endpointKindLength = [](uint32_t endpoint, int kind, int length) {
        // Captured by value: the check runs long after the parameters of the outer lambda are
        // gone.
        return [=](const Json& f) {
            EXPECT_EQ(f["endpoint"].asInt(), endpoint);
            EXPECT_EQ(f["kind"].asInt(), kind);
            EXPECT_EQ(f["length"].asInt(), length);
            EXPECT_EQ(f["out_len"].asInt(), (endpoint & 0x80) != 0 ? 0 : length);
        };
    };
    // Shared by the old and the compact rows, so both message layouts must decode to the same
    // frame, packet count and packet lengths.
    const auto iso = [](uint32_t endpoint) {
        return [=](const Json& f) {
            EXPECT_EQ(f["endpoint"].asInt(), endpoint);
            EXPECT_EQ(f["length"].asInt(), 576);
            EXPECT_EQ(f["start_frame"].asInt(), 17);
            EXPECT_EQ(f["packets"].asInt(), 3);
            for (size_t i = 0; i < 3; ++i)
                EXPECT_EQ(f["packet_lengths"][i].asInt(), 192);
            EXPECT_EQ(f["out_len"].asInt(), (endpoint & 0x80) != 0 ? 0 : 576);
            EXPECT_FALSE(f.has("problems"));
        };
    };
    // Bit 7 of the request type is the direction: 0xc0 reads, so no OUT data is expected, while
    // 0x40 writes wLength bytes.
    const auto control = [](uint8_t requestType, uint16_t length) {
        return [=](const Json& f) {
            EXPECT_EQ(f["endpoint"].asInt(), 0);
            EXPECT_EQ(f["bmRequestType"].asInt(), requestType);
            EXPECT_EQ(f["wLength"].asInt(), length);
            EXPECT_EQ(f["out_len"].asInt(), (requestType & 0x80) != 0 ? 0 : length);
        };
    };
    Urb controlOut = VhciStandIn::controlUrb(0x40, 0x33, 1, 0, 8);
    controlOut.outData = outBytes(8);

    // Each packet's data belongs at the packet's own offset in the kernel's buffer, not right
    // behind the previous data. The server's counter runs on across packets: 0 to 99 at offset 0,
    // nothing at 192, 100 to 149 at 384; the gaps stay zero.
    std::vector<uint8_t> isoIn(576, 0);
    const std::vector<uint8_t> first = counter(100), third = counter(50, 100);
    std::copy(first.begin(), first.end(), isoIn.begin());
    std::copy(third.begin(), third.end(), isoIn.begin() + 384);

    // The clear halt row submits an ordinary control request (type 0x02, request 1, index 0x81),
    // but the server must get it as a message of its own kind that names the endpoint.
    return {
        {"control IN", Version::any, VhciStandIn::controlUrb(0xc0, 0x22, 0, 0, 40), MSG_CTRL_TRANSFER,
         control(0xc0, 40), 40, counter(40), {}},
        {"control OUT", Version::any, controlOut, MSG_CTRL_TRANSFER, control(0x40, 8), 8, {}, {}},
        {"clear halt", Version::any, VhciStandIn::controlUrb(0x02, 1, 0, 0x81, 0), MSG_CLEAR_HALT,
         [](const Json& f) { EXPECT_EQ(f["endpoint"].asInt(), 0x81); }, 0, {}, {}},
        {"bulk IN", Version::any, transferUrb(1, 1, 512), MSG_BULK_INT_TRANSFER, endpointKindLength(0x81, 3, 512), 512,
         counter(512), {}},
        {"bulk OUT", Version::any, transferUrb(0, 2, 1000), MSG_BULK_INT_TRANSFER, endpointKindLength(0x02, 3, 1000),
         1000, {}, {}},
        {"interrupt IN", Version::any, transferUrb(1, 3, 64), MSG_BULK_INT_TRANSFER, endpointKindLength(0x83, 1, 64),
         64, counter(64), {}},
        {"interrupt OUT", Version::any, transferUrb(0, 4, 8), MSG_BULK_INT_TRANSFER, endpointKindLength(0x04, 1, 8), 8,
         {}, {}},
        {"isochronous IN, old messages", Version::old, isoUrb(1, 5), MSG_ISO_TRANSFER, iso(0x85), 150, isoIn,
         {100, 0, 50}},
        {"isochronous OUT, old messages", Version::old, isoUrb(0, 6), MSG_ISO_TRANSFER, iso(0x06), 576, {},
         {192, 192, 192}},
        {"isochronous IN, compact messages", Version::compact, isoUrb(1, 5), MSG_ISO_TRANSFER_V2, iso(0x85), 150,
         isoIn, {100, 0, 50}},
        {"isochronous OUT, compact messages", Version::compact, isoUrb(0, 6), MSG_ISO_TRANSFER_V2, iso(0x06), 576, {},
         {192, 192, 192}},
    };
}

// A test calls startWith once and then runRows. The road and the attached device are shared by all
// rows of the test, so a row must leave the server answering normally for the next one.
class TransferRoadTest : public PeerRoadTest {
protected:
    VhciStandIn::DevicePtr kernel;
    size_t seen = 0;   // server events looked at

    // The whole road to a server of that version, its device on a port.
    void startWith(const char* serverVersion)
    {
        startRoad(deviceFixture, {"--hello", std::string(R"({"server_version": ")") + serverVersion + "\"}"},
                  "transfer-road");
        // A fatal failure inside a called function leaves only that function, so it has to be
        // looked for here before going on.
        if (HasFatalFailure())
            return;
        // 0 stands for no hello yet; the wait ends once an event with the hello bit has brought a
        // real id.
        uint16_t connectionId = 0;
        ASSERT_TRUE(pumpEventsUntil(
            [&] {
                for (const ConnectionEvent& e : connectionEvents)
                    if ((e.state & ConnectionEvent::stateHelloBit) != 0)
                        connectionId = e.connectionId;
                return connectionId != 0;
            },
            20s))
            << "no hello";
        // Asked for as USE asks: the server's bind ack attaches it.
        QualifiedAddressPayload use;
        use.address = deviceAddress;
        use.connectionId = connectionId;
        postPayloadEvent(ID_PERFORM_USE_DEVICE, use, &bus);
        // Port 0 is a valid port, so -1 marks that none is in use yet.
        int port = -1;
        ASSERT_TRUE(pumpEventsUntil(
            [&] {
                const std::vector<int> used = vhci.usedPorts();
                port = used.empty() ? -1 : used.front();
                return port >= 0;
            },
            20s))
            << "the device never reached a port";
        kernel = vhci.deviceAt(port);
        ASSERT_TRUE(kernel);
    }

    void TearDown() override
    {
        // Lets go of the device before the base class takes the road down.
        kernel.reset();
        PeerRoadTest::TearDown();
    }

    // The next request of the server with that tag.
    Json serverGot(uint32_t tag)
    {
        // The driver passes the kernel's seqnum on as the message tag, which ties a server event
        // to its URB. The search begins at seen, so older events don't count, and gives a null
        // Json if nothing matches in 10 seconds.
        return peer->waitFor("msg", [&](const Json& m) { return uint32_t(m["tag"].asInt()) == tag; }, seen, 10s);
    }

    void command(const std::string& json) { ASSERT_NE(peer->command(json).kind, Json::Null) << json; }

    void runRows(Version version)
    {
        for (const Row& row : rows()) {
            if (row.version != Version::any && row.version != version)
                continue;
            SCOPED_TRACE(row.what);
            roundTrip(row);
            unlinked(row);
        }
        EXPECT_TRUE(kernel->connected());
        // front() is evaluated only when the check fails, which means the list has an entry.
        EXPECT_TRUE(vhci.kernelErrors().empty()) << vhci.kernelErrors().front();
        EXPECT_TRUE(kernel->notes().empty()) << kernel->notes().front();
        EXPECT_EQ(kernel->outstanding(), 0u);
    }

    void roundTrip(const Row& row)
    {
        // Taken before the submit, so the request's event can't fall before the point where the
        // search begins.
        const size_t before = peer->eventCount();
        seen = before;
        const auto urb = kernel->submit(row.urb);
        ASSERT_TRUE(kernel->wait(urb, 10s)) << "no return";

        const Json request = serverGot(urb->seqnum);
        ASSERT_NE(request.kind, Json::Null) << "the request never reached the server";
        EXPECT_EQ(request["type"].asInt(), row.serverType);
        EXPECT_EQ(request["address"].asInt(), deviceAddress);
        row.checkRequest(request["fields"]);
        // The payload may have other fields ahead of the data, so only its tail is compared; the
        // size check above the comparison keeps the iterator inside the payload.
        if (row.urb.direction == 0 && !row.urb.outData.empty()) {
            const std::vector<uint8_t> payload = fromHex(request["payload_hex"].str());
            ASSERT_GE(payload.size(), row.urb.outData.size());
            EXPECT_EQ(hexOf(std::vector<uint8_t>(payload.end() - long(row.urb.outData.size()), payload.end())),
                      hexOf(row.urb.outData))
                << "the OUT data did not reach the server as the kernel sent it";
        }

        EXPECT_FALSE(urb->unlinked);
        EXPECT_EQ(urb->status, 0);
        EXPECT_EQ(urb->actualLength, row.actualLength);
        if (row.urb.direction == 1) {
            EXPECT_EQ(hexOf(urb->inData), hexOf(row.inData));
        }
        // Both lists are empty for the other kinds of transfer, so the loop does nothing there.
        ASSERT_EQ(urb->packets.size(), row.packetActuals.size());
        for (size_t i = 0; i < urb->packets.size(); ++i) {
            // Offset and length come back as submitted, even where a packet carried less.
            EXPECT_EQ(urb->packets[i].offset, 192 * i);
            EXPECT_EQ(urb->packets[i].length, 192u);
            EXPECT_EQ(urb->packets[i].actualLength, row.packetActuals[i]) << "packet " << i;
            EXPECT_EQ(urb->packets[i].status, 0) << "packet " << i;
        }
        if (!row.packetActuals.empty()) {
            EXPECT_EQ(urb->errorCount, 0);
        }
    }

    // The same request kept by the server, unlinked by the kernel, then
    // answered all the same.
    void unlinked(const Row& row)
    {
        seen = peer->eventCount();
        // Set before the submit, so that this very request is the one held.
        command(R"({"cmd": "set", "usb_hold": true, "unlink_late": true})");
        const auto urb = kernel->submit(row.urb);
        // Unlinking only after the server reports the request as held makes sure that it is still
        // unanswered at that moment.
        ASSERT_NE(peer->waitFor("held", [&](const Json& h) { return uint32_t(h["tag"].asInt()) == urb->seqnum; },
                                seen, 10s)
                      .kind,
                  Json::Null)
            << "the request never reached the server";
        kernel->unlink(urb);
        ASSERT_TRUE(kernel->wait(urb, 10s)) << "no RET_UNLINK";
        EXPECT_TRUE(urb->unlinked);
        // -104 is -ECONNRESET, the status of a URB that was unlinked before it completed.
        EXPECT_EQ(urb->status, -104);
        // Found by type, not with serverGot: the unlink carries the same tag as the request, which
        // would match first.
        const Json unlink = peer->waitFor(
            "msg", [&](const Json& m) { return m["type"].asInt() == MSG_UNLINK; }, seen, 10s);
        ASSERT_NE(unlink.kind, Json::Null) << "the unlink never reached the server";
        EXPECT_EQ(uint32_t(unlink["tag"].asInt()), urb->seqnum);
        EXPECT_EQ(unlink["fields"]["endpoint"].asInt(), int64_t(row.urb.ep | (row.urb.direction << 7)));

        // The late answer finds nothing waiting; the next transfer's return
        // comes after it.
        command(R"({"cmd": "usb_release"})");
        // Holding must end before the next submit, or that transfer would wait as well.
        command(R"({"cmd": "set", "usb_hold": false, "unlink_late": false})");
        const auto after = kernel->submit(VhciStandIn::controlUrb(0xc0, 0x22, 0, 0, 4));
        ASSERT_TRUE(kernel->wait(after, 10s));
        EXPECT_EQ(after->status, 0);
        EXPECT_EQ(hexOf(after->inData), hexOf(counter(4)));
    }
};

TEST_F(TransferRoadTest, EveryKindThroughAServerOfTheOldIsochronousMessages)
{
    startWith("3.7.0");
    // Without a device kernel is null, and runRows would use it.
    if (HasFatalFailure())
        return;
    runRows(Version::old);
}

TEST_F(TransferRoadTest, EveryKindThroughAServerOfTheCompactIsochronousMessages)
{
    startWith("6.4.0");
    if (HasFatalFailure())
        return;
    runRows(Version::compact);
}

} // namespace
