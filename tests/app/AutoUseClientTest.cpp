// The real client against the test server with its auto-use rules driven
// over the command channel: a device rule uses the device at once and again
// when the server reports it gone and back, a bind the server put off for a
// command that has failed is not asked for again when the device shows free,
// and "all", clearing and a server rule change what the list says and what
// is used.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ipc/PosixIPCServer.h"
#include "support/ClientProcess.h"
#include "support/NetworkNamespace.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// One line each: the server reads its commands line by line.
const char* const gadget = R"({"address": 1, "vid": "0x0403", "pid": "0x6001", "product": "FT232R USB UART", )"
                           R"("serial": "A1", "descriptors": "bulk"})";
const char* const putOff = R"({"address": 2, "vid": "0x1234", "pid": "0x0002", "product": "Busy Gadget", )"
                           R"("descriptors": "bulk", "bind_result": -6})";

class AutoUseClientTest : public ::testing::Test {
protected:
    NetworkNamespace network;
    TempDir dir;
    std::unique_ptr<PeerProcess> peer;
    ClientProcess client;

    void SetUp() override
    {
        std::string why;
        if (!network.enterForClient(why))
            GTEST_SKIP() << why;
        peer = startManualHubPeer(dir.path(), std::string("{\"devices\": [") + gadget + "," + putOff + "]}",
                                  R"({"name": "peerlab", "serial": "PEER1", "hostname": "peerhost"})");
        ASSERT_TRUE(peer->running());
        ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qbui.ini"), "-l", dir.file("client.log"), "-e"},
                                 dir.path()));
        ASSERT_TRUE(pumpEventsUntil(
            [&] { return list().find("(peerhost.2)") != std::string::npos; }, 30s))
            << log() << client.errors();
    }
    void TearDown() override
    {
        if (client.running()) {
            EXPECT_TRUE(client.stop(SIGTERM, 20s)) << log();
            EXPECT_EQ(client.exitStatus(), 0) << client.errors();
        }
    }

    std::string log() { return readWholeFile(dir.file("client.log")); }
    std::string ipc(const std::string& command) { return clientIpc(client.pid(), command); }
    std::string list() { return ipc("LIST"); }
    // The use requests (message 25) the server received for the device.
    size_t useRequests(uint32_t address)
    {
        size_t n = 0;
        for (const Json& e : peer->events("msg"))
            if (e["type"].asInt() == 25 && e["address"].asInt() == address)
                ++n;
        return n;
    }
    bool waitForUses(uint32_t address, size_t n)
    {
        return pumpEventsUntil([&] { return useRequests(address) >= n; }, 20s);
    }
    bool ok(const std::string& peerCommand) { return peer->command(peerCommand)["event"].str() == "ok"; }
};

TEST_F(AutoUseClientTest, ADeviceRuleUsesTheDeviceNowAndWhenItComesBack)
{
    // The server takes the requests without answering, so the device stays
    // free and only the rule asks for it.
    ASSERT_TRUE(ok(R"({"cmd": "set", "auto_answer": false})"));
    EXPECT_EQ(ipc("AUTO USE DEVICE,peerhost.1"), "OK");
    ASSERT_TRUE(waitForUses(1, 1)) << log();
    EXPECT_NE(readWholeFile(dir.file("qbui.ini")).find("PEER1.24577.1027=1"), std::string::npos)
        << readWholeFile(dir.file("qbui.ini"));
    EXPECT_NE(list().find("*--> FT232R USB UART (peerhost.1)"), std::string::npos) << list();

    ASSERT_TRUE(ok(R"({"cmd": "device_remove", "address": 1})"));
    ASSERT_TRUE(pumpEventsUntil([&] { return list().find("(peerhost.1)") == std::string::npos; }, 20s)) << list();
    EXPECT_EQ(useRequests(1), 1u) << "a device that is gone is not asked for";
    ASSERT_TRUE(ok(std::string(R"({"cmd": "device_add", "device": )") + gadget + "}"));
    ASSERT_TRUE(waitForUses(1, 2)) << log();

    // "All" on: every free device is asked for and the list says so.
    const size_t before = useRequests(2);
    EXPECT_EQ(ipc("AUTO USE ALL"), "OK");
    ASSERT_TRUE(waitForUses(2, before + 1)) << log();
    EXPECT_NE(list().find("Auto-Use All currently on"), std::string::npos) << list();
    EXPECT_EQ(ipc("AUTO USE CLEAR ALL"), "OK");
    EXPECT_NE(list().find("Auto-Use All currently off"), std::string::npos) << list();
    EXPECT_EQ(readWholeFile(dir.file("qbui.ini")).find("AutoShare"), std::string::npos)
        << readWholeFile(dir.file("qbui.ini"));

    // A server named as the list names it.
    const size_t cleared = useRequests(2);
    EXPECT_EQ(ipc("AUTO USE HUB,peerlab"), "OK");
    ASSERT_TRUE(waitForUses(2, cleared + 1)) << log();
    EXPECT_NE(readWholeFile(dir.file("qbui.ini")).find("PEER1=1"), std::string::npos)
        << readWholeFile(dir.file("qbui.ini"));
}

TEST_F(AutoUseClientTest, ABindPutOffForACommandThatFailedIsNotAskedForAgain)
{
    // Without a rule: the use is put off by the server (-6), and the command,
    // granted nothing in its time, fails.
    EXPECT_EQ(ipc("USE,peerhost.2"), "FAILED: API Timeout 3 sec");
    ASSERT_TRUE(waitForUses(2, 1)) << log();
    size_t from = 0;
    Json deferred = peer->waitFor(
        "sent", [](const Json& e) { return e["type"].asInt() == 39 && e["address"].asInt() == 2; }, from, 20s);
    ASSERT_EQ(deferred["type"].asInt(), 39);
    EXPECT_EQ(useRequests(2), 1u);
    // The device shows free on the same link: the retry is still the failed
    // command's, and does not go out (the server would grant it now).
    ASSERT_TRUE(ok(R"({"cmd": "device_set", "address": 2, "bind_result": 1})"));
    ASSERT_TRUE(ok(R"({"cmd": "device_event", "address": 2, "state": 1})"));
    ASSERT_TRUE(pumpEventsUntil(
        [&] {
            return log().find("Use request for device 2 on server peerlab (127.0.0.1:" + std::to_string(peer->port()) +
                              ") not sent: the command that asked for it has failed") != std::string::npos;
        },
        20s))
        << log();
    EXPECT_EQ(useRequests(2), 1u);
}

TEST_F(AutoUseClientTest, AGrantTheKernelCannotTakeIsNoUse)
{
    // The server grants the device, but this kernel has no free virtual port:
    // the command says so instead of OK, and the grant is handed back.
    EXPECT_EQ(ipc("USE,peerhost.1"), "FAILED: Not attached") << log();
    size_t from = 0;
    Json stop = peer->waitFor(
        "msg", [](const Json& e) { return e["type"].asInt() == 35 && e["address"].asInt() == 1; }, from, 20s);
    EXPECT_EQ(stop["type"].asInt(), 35) << log();
}

TEST_F(AutoUseClientTest, AnAttachThatFailsSwitchesTheRuleOffInsteadOfLooping)
{
    // Granted by the server, refused by this kernel (no free virtual port):
    // the driver hands the grant back and the server reports the device free.
    EXPECT_EQ(ipc("AUTO USE DEVICE,peerhost.1"), "OK");
    size_t from = 0;
    Json stop = peer->waitFor(
        "msg", [](const Json& e) { return e["type"].asInt() == 35 && e["address"].asInt() == 1; }, from, 30s);
    ASSERT_EQ(stop["type"].asInt(), 35) << log();
    // A later report of the device free does not start it again either.
    ASSERT_TRUE(ok(R"({"cmd": "device_event", "address": 1, "state": 1})"));

    // Watched for 10 s: a rule still on would ask thousands of times.
    const auto start = std::chrono::steady_clock::now();
    const bool looped = pumpEventsUntil([&] { return useRequests(1) > 3; }, 10s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("use requests for the device: %zu in %.1f s (at most 3 allowed)\n", useRequests(1), seconds);
    EXPECT_FALSE(looped) << log();
    EXPECT_EQ(useRequests(1), 1u);

    // The log says why.
    const std::string why = "Auto-use of device at address 1 on server peerlab (127.0.0.1:" +
                            std::to_string(peer->port()) +
                            ") is switched off: the device could not be attached to the virtual host controller";
    EXPECT_TRUE(pumpEventsUntil([&] { return log().find(why) != std::string::npos; }, 30s)) << log();
    EXPECT_TRUE(pumpEventsUntil(
        [&] { return log().find("There are no more free vhci_hcd ports") != std::string::npos; }, 30s))
        << log();
    const std::string version = ipc("VERSION");
    EXPECT_FALSE(version.empty() || version.rfind("no reply", 0) == 0) << "the client keeps answering: " << version;
    EXPECT_NE(readWholeFile(dir.file("qbui.ini")).find("PEER1.24577.1027=0"), std::string::npos)
        << readWholeFile(dir.file("qbui.ini"));
}

} // namespace
