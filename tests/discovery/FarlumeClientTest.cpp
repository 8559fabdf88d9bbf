// The whole client reaching a server through the rendezvous: the stand-in
// rendezvous service introduces the client to its server and answers the
// punch; the server's side of the channel (a stock ENet host) then relays to
// the project's test server. The client has nothing but the rendezvous
// address in its list.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "discovery/FarlumeAddress.h"
#include "discovery/RendezvousPeer.h"
#include "discovery/StockEnetPeer.h"
#include "support/PeerProcess.h"
#include "support/ClientProcess.h"
#include "support/NetworkNamespace.h"
#include "support/TestSupport.h"
#include "support/TlsTestFiles.h"

using namespace std::chrono_literals;

namespace {

// With secure, the server's side of the channel speaks TLS (OpenSSL, one
// record per packet) and the client trusts its CA.
void reachAServerAndUseADevice(bool secure)
{
    if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs the rights to make a mount namespace";
    NetworkNamespace network;
    std::string why;
    if (!network.enter(1, why))
        GTEST_SKIP() << why;

    TempDir dir;
    std::ofstream(dir.file("devices.json"))
        << R"({"devices": [{"address": 1, "vid": "0x1234", "pid": "0x0001", "product": "Bulk Gadget",
                            "descriptors": "bulk"}]})";
    const uint8_t id[16] = {0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e,
                            0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e};
    const uint8_t pin[4] = {0x0b, 0xad, 0xf0, 0x0d};
    // A server reached through the rendezvous is registered with it and says
    // so in its hello; that is how the client knows not to look for it again
    // while the connection lasts.
    PeerProcess server({"--auto", "--devices", dir.file("devices.json"), "--hello",
                        R"({"farlume_available": 1, "farlume_enabled": 1,
                            "farlume_id": "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e", "farlume_pin": "0badf00d"})"});
    ASSERT_TRUE(server.running());
    RendezvousPeer rendezvous({"--hand-off"});
    ASSERT_TRUE(rendezvous.ready().valid());
    std::unique_ptr<TlsTestFiles> files;
    std::unique_ptr<PeerProcess> tls;
    if (secure) {
        files = std::make_unique<TlsTestFiles>();
        ASSERT_TRUE(files->ok()) << readWholeFile(files->file("openssl.log"));
        tls = startTlsPeer(*files, "relay", "server", {"--target", std::to_string(server.port())});
    }
    {
        std::ofstream ini(dir.file("qbui.ini"));
        ini << "[Settings]\nManualHubs=" << FarlumeAddress::format(id, pin) << "\n"
            << "[Transport]\nFarlumeHostname=127.0.0.1\nFarlumePort=" << rendezvous.port() << "\n";
        // Only the test's own directory is seen by the client as it is here.
        if (secure) {
            std::ofstream(dir.file("ca.pem")) << std::ifstream(files->file("ca.pem")).rdbuf();
            ini << "[General]\nSSLCAFile=" << dir.file("ca.pem") << "\n";
        }
    }
    ClientProcess client;
    const std::string log = dir.file("client.log");
    // The kernel's driver directory and a /tmp of the client's own.
    ASSERT_TRUE(startCopiedClient(client, dir.path(), {"-c", dir.file("qbui.ini"), "-l", log, "-m"}));

    // Once the punch is done the server's channel end takes over its address.
    const RendezvousPeerEvent handedOff = rendezvous.waitFor("handed-off", nullptr, 60s);
    ASSERT_TRUE(handedOff.valid()) << readWholeFile(log);
    const std::string at = handedOff["server"];
    const size_t colon = at.rfind(':');
    StockEnetPeer channelEnd(at.substr(0, colon).c_str(), uint16_t(std::atoi(at.c_str() + colon + 1)));
    ASSERT_TRUE(channelEnd.ok());
    if (secure)
        channelEnd.relayTo(tls->port(), StockEnetPeer::Cut::tlsRecords);
    else
        channelEnd.relayTo(server.port());
    ASSERT_TRUE(channelEnd.waitConnected(20s)) << readWholeFile(log);

    // Logged in: the client's ready message comes once the hello is through.
    size_t from = 0;
    Json ready = server.waitFor("msg", [](const Json& e) { return e["type"].asInt() == 9; }, from, 30s);
    ASSERT_EQ(ready["type"].asInt(), 9) << readWholeFile(log);

    // The server asks for its device to be used: the client asks only for a
    // device its records hold, so the list came over the channel; the grant
    // then reaches the driver queue.
    ASSERT_EQ(server.command(R"({"cmd": "use_device", "address": 1})")["event"].str(), "ok");
    from = 0;
    Json use = server.waitFor("msg", [](const Json& e) { return e["type"].asInt() == 25; }, from, 20s);
    ASSERT_EQ(use["type"].asInt(), 25) << readWholeFile(log);
    EXPECT_EQ(use["address"].asInt(), 1);
    EXPECT_TRUE(waitForFileText(log, "u->d:39 01", 20s)) << readWholeFile(log);

    ASSERT_TRUE(client.stop(SIGTERM, 20s)) << readWholeFile(log);
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();
    // The client said goodbye on the channel.
    EXPECT_TRUE(channelEnd.waitDisconnected(10s));
    if (secure) {
        EXPECT_FALSE(tls->waitFor("handshake").fields.empty());
    }
}

} // namespace

// In the clear, then over TLS, one after the other: two whole clients at
// once on a busy machine have been seen to miss the hand-off.
TEST(FarlumeClient, ReachesAServerThroughTheRendezvousAndUsesADevice)
{
    {
        SCOPED_TRACE("in the clear");
        reachAServerAndUseADevice(false);
    }
    if (HasFatalFailure() || IsSkipped())
        return;
    SCOPED_TRACE("over TLS");
    reachAServerAndUseADevice(true);
}
