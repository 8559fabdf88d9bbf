// A server link lost while a device is attached and the kernel has requests
// waiting, over the whole road: the vhci_hcd stand-in, the real driver, the
// connection manager with its connection over TCP, and the independent test
// server on loopback. Every waiting request must come back to the kernel,
// the device must leave its port, and once the manager has connected again
// the same device must work as before.

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeFixture.h"
#include "PeerRoad.h"
#include "app/ApplicationDriverHost.h"
#include "app/LocalApplication.h"
#include "app/ProgramLookupServices.h"
#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ThreadEvents.h"
#include "server/ConnectionManager.h"
#include "server/ProtocolHandler.h"
#include "support/PeerProcess.h"
#include "usb/ClientDriver.h"

namespace {

using namespace std::chrono_literals;
using Urb = VhciStandIn::Urb;

const char* const device = R"({"address": 53, "vid": "0x1209", "pid": "0x7002", "product": "Link Loss Device", )"
                           R"("descriptors": "bulk"})";
const std::string deviceList = std::string(R"({"devices": [)") + device + "]}";

Urb bulkIn(int32_t length)
{
    Urb u;
    u.direction = 1;
    u.ep = 1;
    u.transferBufferLength = length;
    return u;
}

class LinkLossTest : public PeerRoadTest {
protected:
    void SetUp() override
    {
        startRoad(deviceList.c_str(), {}, "linkloss", [](LocalApplication& app) {
            // A lost server is noticed at the first ping check past the
            // time-out, and found again at the next refresh: short, so the
            // test is.
            app.writeConfigString("/Transport/PingInterval", "1");
            app.writeConfigString("/Transport/PingTimeout", "2");
            app.writeConfigString("/General/AutoRefreshLookupPeriod", "1");
        });
    }

    // The id of a connection that has had its hello and is not in ids.
    uint16_t connectedOtherThan(const std::set<uint16_t>& ids)
    {
        uint16_t found = 0;
        pumpEventsUntil(
            [&] {
                for (const ConnectionEvent& e : connectionEvents)
                    if ((e.state & ConnectionEvent::stateHelloBit) != 0 && ids.count(e.connectionId) == 0)
                        found = e.connectionId;
                return found != 0;
            },
            20s);
        return found;
    }

    bool closed(uint16_t id)
    {
        for (const ConnectionEvent& e : connectionEvents)
            if (e.connectionId == id && e.state == ConnectionEvent::stateClosed)
                return true;
        return false;
    }

    // The client asks for the server's device on a link and the server
    // grants it; the port it lands on.
    int grant(uint16_t connectionId)
    {
        QualifiedAddressPayload use;
        use.address = 53;
        use.connectionId = connectionId;
        postPayloadEvent(ID_PERFORM_USE_DEVICE, use, &bus);
        int port = -1;
        pumpEventsUntil(
            [&] {
                const std::vector<int> used = vhci.usedPorts();
                port = used.empty() ? -1 : used.front();
                return port >= 0;
            },
            10s);
        return port;
    }
};

TEST_F(LinkLossTest, EveryWaitingRequestComesBackAndTheDeviceWorksAfterTheReconnect)
{
    const uint16_t first = connectedOtherThan({});
    ASSERT_NE(first, 0);
    const int port = grant(first);
    ASSERT_GE(port, 0);
    auto kernel = vhci.deviceAt(port);
    ASSERT_TRUE(kernel);
    ASSERT_TRUE(kernel->enumerate().ok);
    EXPECT_EQ(kernel->transfer(bulkIn(64))->status, 0);

    // Requests the server keeps: submitted, unlinked and answered, or
    // unlinked with the server no longer saying anything.
    size_t events = peer->eventCount();
    ASSERT_NE(peer->command(R"({"cmd": "usb_hold"})").kind, Json::Null);
    std::vector<VhciStandIn::UrbPtr> waiting;
    for (int32_t size : {512, 4096, 65536, 512, 16384})
        waiting.push_back(kernel->submit(bulkIn(size)));
    for (size_t i = 0; i < waiting.size(); ++i)
        ASSERT_FALSE(peer->waitFor("held", [](const Json&) { return true; }, events, 10s).kind == Json::Null)
            << "request " << i << " did not reach the server";
    kernel->unlink(waiting[0]);
    ASSERT_TRUE(kernel->wait(waiting[0], 10s));
    EXPECT_TRUE(waiting[0]->unlinked);
    ASSERT_NE(peer->command(R"({"cmd": "silent"})").kind, Json::Null);
    kernel->unlink(waiting[1]);
    ASSERT_FALSE(peer->waitFor("msg", [](const Json& m) { return m["type"].asInt() == 30; }, events, 10s).kind ==
                 Json::Null);

    // The link goes: reset by the server, which stays to be found again.
    ASSERT_NE(peer->command(R"({"cmd": "reset"})").kind, Json::Null);
    ASSERT_NE(peer->command(R"({"cmd": "set", "usb_hold": false, "silent": false})").kind, Json::Null);
    ASSERT_TRUE(pumpEventsUntil([&] { return closed(first); }, 20s)) << "the lost link was never closed";
    ASSERT_TRUE(pumpEventsUntil([&] { return vhci.usedPorts().empty(); }, 10s)) << "the device kept its port";
    for (size_t i = 1; i < waiting.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(kernel->wait(waiting[i], 10s)) << "a waiting request was never given back";
        EXPECT_FALSE(waiting[i]->reply.empty()) << "given back by the detach alone, unanswered by the client";
        EXPECT_TRUE(waiting[i]->unlinked || waiting[i]->status < 0) << waiting[i]->status;
    }
    EXPECT_EQ(kernel->outstanding(), 0u);
    EXPECT_TRUE(vhci.kernelErrors().empty()) << vhci.kernelErrors().front();

    // The manager finds the server again; its device is granted and works.
    const uint16_t second = connectedOtherThan({first});
    ASSERT_NE(second, 0) << "no reconnect";
    // The server lets go of what the lost link had, as a server does when
    // its client is gone: the device is free for the new link to ask for.
    ASSERT_EQ(peer->command(R"({"cmd": "device_remove", "address": 53, "send": false})")["event"].str(), "ok");
    ASSERT_EQ(peer->command(std::string(R"({"cmd": "device_add", "send": false, "device": )") + device + "}")["event"].str(),
              "ok");
    const int again = grant(second);
    ASSERT_GE(again, 0);
    auto fresh = vhci.deviceAt(again);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->enumerate().ok);
    auto back = fresh->transfer(bulkIn(4096));
    EXPECT_EQ(back->status, 0);
    EXPECT_EQ(back->actualLength, 4096);
    EXPECT_TRUE(vhci.kernelErrors().empty()) << vhci.kernelErrors().front();
}

} // namespace
