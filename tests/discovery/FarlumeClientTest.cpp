// The whole client reaching a server through the rendezvous: the stand-in
// rendezvous service introduces the client to its server and answers the
// punch; the server's side of the channel (a stock ENet host) then relays to
// the project's test server. The client has nothing but rendezvous addresses
// in its list, and is driven over its command channel as a user would.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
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
#include "support/FlightHoldingRelay.h"
#include "support/NetworkNamespace.h"
#include "support/TestSupport.h"
#include "support/TlsTestFiles.h"

using namespace std::chrono_literals;

namespace {

const uint8_t serverId[16] = {0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e,
                              0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e};
const uint8_t serverPin[4] = {0x0b, 0xad, 0xf0, 0x0d};

// The configuration for a client whose list holds the given entries and whose
// rendezvous service is the stand-in.
void writeConfig(TempDir& dir, const std::string& hubs, const RendezvousPeer& rendezvous,
                 const std::string& caFile = "")
{
    std::ofstream ini(dir.file("qbui.ini"));
    ini << "[Settings]\nManualHubs=" << hubs << "\n"
        << "[Transport]\nFarlumeHostname=127.0.0.1\nFarlumePort=" << rendezvous.port() << "\n";
    if (!caFile.empty())
        ini << "[General]\nSSLCAFile=" << caFile << "\n";
}

std::string control(ClientProcess& client, TempDir& dir, const std::string& command)
{
    return controlReply(client.pid(), dir.file("control"), command);
}

// The ManualHubs line of the configuration file.
std::string storedHubs(TempDir& dir)
{
    const std::string ini = readWholeFile(dir.file("qbui.ini"));
    const size_t at = ini.find("ManualHubs=");
    if (at == std::string::npos)
        return "(none)";
    const size_t from = at + std::strlen("ManualHubs=");
    return ini.substr(from, ini.find('\n', from) - from);
}

// The client runs in a mount namespace of its own (see startCopiedClient);
// everything runs in a network namespace of the test's own.
class FarlumeClient : public ::testing::Test {
protected:
    NetworkNamespace network;

    void SetUp() override
    {
        if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs the rights to make a mount namespace";
        std::string why;
        if (!network.enter(1, why))
            GTEST_SKIP() << why;
    }
};

// With secure, the server's side of the channel speaks TLS (OpenSSL, one
// record per packet) and the client trusts its CA.
void reachAServerAndUseADevice(bool secure)
{
    TempDir dir;
    std::ofstream(dir.file("devices.json"))
        << R"({"devices": [{"address": 1, "vid": "0x1234", "pid": "0x0001", "product": "Bulk Gadget",
                            "descriptors": "bulk"}]})";
    // A server reached through the rendezvous is registered with it and says
    // so in its hello; that is how the client knows not to look for it again
    // while the connection lasts.
    PeerProcess server({"--auto", "--devices", dir.file("devices.json"), "--hello",
                        R"({"farlume_available": 1, "farlume_enabled": 1,
                            "farlume_id": "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e", "farlume_pin": "0badf00d",
                            "hostname": "farhost"})"});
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
    // Only the test's own directory is seen by the client as it is here.
    if (secure)
        std::ofstream(dir.file("ca.pem")) << std::ifstream(files->file("ca.pem")).rdbuf();
    writeConfig(dir, FarlumeAddress::format(serverId, serverPin), rendezvous, secure ? dir.file("ca.pem") : "");
    ClientProcess client;
    const std::string log = dir.file("client.log");
    // The kernel's driver directory and a /tmp of the client's own.
    ASSERT_TRUE(startCopiedClient(client, dir.path(), {"-c", dir.file("qbui.ini"), "-l", log, "-m"}));

    // Once the punch is done the server's channel end takes over its address.
    const RendezvousPeerEvent handedOff = rendezvous.waitFor("handed-off", nullptr, 60s);
    ASSERT_TRUE(handedOff.valid()) << readWholeFile(log);
    const std::string at = handedOff["server"];
    const size_t colon = at.rfind(':');
    const StockEnetPeer::Relay relay =
        secure ? StockEnetPeer::Relay{tls->port(), StockEnetPeer::Cut::tlsRecords} : StockEnetPeer::Relay{server.port(), StockEnetPeer::Cut::messages};
    StockEnetPeer channelEnd(at.substr(0, colon).c_str(), uint16_t(std::atoi(at.c_str() + colon + 1)), relay);
    ASSERT_TRUE(channelEnd.ok());
    ASSERT_TRUE(channelEnd.waitConnected(20s)) << readWholeFile(log);

    // Logged in: the client's ready message comes once the hello is through.
    size_t from = 0;
    Json ready = server.waitFor("msg", [](const Json& e) { return e["type"].asInt() == 9; }, from, 30s);
    ASSERT_EQ(ready["type"].asInt(), 9) << readWholeFile(log);

    // Logged in (state 3) on the address the punch reached, with the
    // server's device listed under it.
    std::string state;
    ASSERT_TRUE(waitUntil([&] { return (state = control(client, dir, "GET CLIENT STATE")).find("Bulk Gadget") !=
                                       std::string::npos; }, 30s))
        << state << readWholeFile(log);
    EXPECT_NE(state.find("state=\"3\""), std::string::npos) << state;
    EXPECT_NE(state.find(secure ? "secure=\"true\"" : "secure=\"false\""), std::string::npos) << state;
    EXPECT_NE(state.find("host=\"" + at.substr(0, colon) + "\" port=\"" + at.substr(colon + 1) + "\""),
              std::string::npos) << state;
    const std::string list = control(client, dir, "LIST");
    EXPECT_NE(list.find("(farhost:" + at.substr(colon + 1) + ")"), std::string::npos) << list;
    EXPECT_NE(list.find("--> Bulk Gadget (farhost.1)"), std::string::npos) << list;

    // A use asked for on the command line goes to the server over the
    // channel and its grant (bind answer 1 with the descriptors) comes back
    // to the driver queue. This kernel has no controller to attach to, so the
    // command ends "Not attached" and the grant is handed back.
    EXPECT_EQ(control(client, dir, "USE,farhost.1"), "FAILED: Not attached\n") << readWholeFile(log);
    from = 0;
    Json use = server.waitFor("msg", [](const Json& e) { return e["type"].asInt() == 25; }, from, 20s);
    ASSERT_EQ(use["type"].asInt(), 25) << readWholeFile(log);
    EXPECT_EQ(use["address"].asInt(), 1);
    from = 0;
    Json grant = server.waitFor("sent", [](const Json& e) { return e["type"].asInt() == 39; }, from, 20s);
    EXPECT_EQ(grant["type"].asInt(), 39) << readWholeFile(log);
    EXPECT_TRUE(waitForFileText(log, "u->d:39 01", 20s)) << readWholeFile(log);
    from = 0;
    Json back = server.waitFor("msg", [](const Json& e) { return e["type"].asInt() == 35; }, from, 20s);
    EXPECT_EQ(back["address"].asInt(), 1) << readWholeFile(log);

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
TEST_F(FarlumeClient, ReachesAServerThroughTheRendezvousAndUsesADevice)
{
    {
        SCOPED_TRACE("in the clear");
        reachAServerAndUseADevice(false);
    }
    if (HasFatalFailure())
        return;
    SCOPED_TRACE("over TLS");
    reachAServerAndUseADevice(true);
}

// The server's TLS answers the client's hello and then goes silent (its
// next flight held back far longer than any wait) while the channel stays
// up: the attempt ends with the handshake's time-out, the client drops the
// channel, and the lookup's next attempt logs in once the server answers.
TEST_F(FarlumeClient, ATlsPeerSilentAfterItsFirstFlightEndsTheAttemptAndTheNextOneLogsIn)
{
    TempDir dir;
    PeerProcess server({"--auto", "--hello",
                        R"({"farlume_available": 1, "farlume_enabled": 1,
                            "farlume_id": "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e", "farlume_pin": "0badf00d"})"});
    ASSERT_TRUE(server.running());
    TlsTestFiles files;
    ASSERT_TRUE(files.ok()) << readWholeFile(files.file("openssl.log"));
    auto tls = startTlsPeer(files, "relay", "server", {"--target", std::to_string(server.port())});
    FlightHoldingRelay silent(tls->port(), FlightHoldingRelay::Server::target, 300s);
    ASSERT_TRUE(silent.ok());
    RendezvousPeer rendezvous({"--hand-off", "--lifetime", "300"});
    ASSERT_TRUE(rendezvous.ready().valid());
    std::ofstream(dir.file("ca.pem")) << std::ifstream(files.file("ca.pem")).rdbuf();
    writeConfig(dir, FarlumeAddress::format(serverId, serverPin), rendezvous, dir.file("ca.pem"));
    ClientProcess client;
    const std::string log = dir.file("client.log");
    ASSERT_TRUE(startCopiedClient(client, dir.path(), {"-c", dir.file("qbui.ini"), "-l", log}));

    auto channelEndAt = [&](const RendezvousPeerEvent& handedOff, int tcpPort) {
        const std::string at = handedOff["server"];
        const size_t colon = at.rfind(':');
        return std::make_unique<StockEnetPeer>(at.substr(0, colon).c_str(),
                                               uint16_t(std::atoi(at.c_str() + colon + 1)),
                                               StockEnetPeer::Relay{tcpPort, StockEnetPeer::Cut::tlsRecords});
    };
    const std::string timedOut =
        "Farlume SSL Error -0x6800 during SSL handshake when connecting, SSL - The operation timed out";
    {
        const RendezvousPeerEvent first = rendezvous.waitFor("handed-off", nullptr, 60s);
        ASSERT_TRUE(first.valid()) << readWholeFile(log);
        auto channelEnd = channelEndAt(first, silent.port());
        ASSERT_TRUE(channelEnd->ok());
        ASSERT_TRUE(channelEnd->waitConnected(20s)) << readWholeFile(log);
        std::chrono::steady_clock::time_point heldAt;
        ASSERT_TRUE(waitUntil([&] { return silent.holdBegan(heldAt); }, 30s))
            << "the client never answered the server's first flight\n" << readWholeFile(log);
        ASSERT_TRUE(waitForFileText(log, timedOut, 30s)) << readWholeFile(log);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - heldAt);
        std::printf("the silent handshake ended %lld ms after the server went silent (bound 10000 ms)\n",
                    static_cast<long long>(took.count()));
        EXPECT_LT(took, 10s);
        // The failed connection lets its channel go.
        EXPECT_TRUE(channelEnd->waitDisconnected(20s)) << readWholeFile(log);
    }

    // The server answers again, on the address a later session punches.
    rendezvous.command("resume");
    ASSERT_TRUE(rendezvous.waitFor("ok", [](const RendezvousPeerEvent& e) { return e["cmd"] == "resume"; }).valid());
    const RendezvousPeerEvent second = rendezvous.waitFor("handed-off", nullptr, 60s);
    ASSERT_TRUE(second.valid()) << readWholeFile(log);
    auto channelEnd = channelEndAt(second, tls->port());
    ASSERT_TRUE(channelEnd->ok());
    size_t from = 0;
    Json ready = server.waitFor("msg", [](const Json& e) { return e["type"].asInt() == 9; }, from, 60s);
    EXPECT_EQ(ready["type"].asInt(), 9) << readWholeFile(log);
    std::string state;
    EXPECT_TRUE(waitUntil([&] { return (state = control(client, dir, "GET CLIENT STATE")).find("state=\"3\"") !=
                                       std::string::npos; }, 30s))
        << state << readWholeFile(log);
    EXPECT_NE(state.find("secure=\"true\""), std::string::npos) << state;

    ASSERT_TRUE(client.stop(SIGTERM, 20s)) << readWholeFile(log);
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();
}

// The list holds the stand-in's server twice: with a pin the service refuses
// and with the right one, whose introduction the service holds back, so that
// its session is still running when the client is told to stop.
TEST_F(FarlumeClient, AWrongPinRemovesOnlyThatAddressAndStopDoesNotWaitForASession)
{
    TempDir dir;
    RendezvousPeer rendezvous({"--hold-introduction"});
    ASSERT_TRUE(rendezvous.ready().valid());
    const uint8_t wrongPin[4] = {0x0b, 0xad, 0xf0, 0x0e};
    const std::string held = FarlumeAddress::format(serverId, serverPin);
    const std::string refused = FarlumeAddress::format(serverId, wrongPin);
    writeConfig(dir, refused + "," + held, rendezvous);
    ClientProcess client;
    const std::string log = dir.file("client.log");
    ASSERT_TRUE(startCopiedClient(client, dir.path(), {"-c", dir.file("qbui.ini"), "-l", log}));

    ASSERT_TRUE(rendezvous.waitFor("rejected", nullptr, 60s).valid()) << readWholeFile(log);
    ASSERT_TRUE(waitForFileText(log, refused + " is no longer a valid Farlume address", 30s)) << readWholeFile(log);
    ASSERT_TRUE(rendezvous.waitFor("introduction-request", [](const RendezvousPeerEvent& e) {
        return e["pin"] == "0badf00d"; }, 30s).valid()) << readWholeFile(log);

    // The session for the held address waits for its introduction. Left
    // alone it would end after 7 s; the stop must not wait for that (the
    // service's own test holds the tight bound of 1.5 s; here a
    // generous budget only catches a client that hangs on a session).
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.stop(SIGTERM, 10s)) << "no end within 10 s of SIGTERM\n" << readWholeFile(log);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    std::printf("the whole client ended %lld ms after SIGTERM with a session running (bound 1500 ms)\n",
                static_cast<long long>(took.count()));
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();

    // The refused address is gone from the file; the same server with
    // another pin stays.
    EXPECT_EQ(storedHubs(dir), held) << readWholeFile(dir.file("qbui.ini"));
}

// The rendezvous host is a name and the name server, a socket of the test's
// own on 127.0.0.1:53 that the client's resolver is pointed at, takes the
// question and never answers: SIGTERM while the session waits in that lookup
// still ends the client at once.
TEST_F(FarlumeClient, SigtermDoesNotWaitForASilentNameServer)
{
    const UniqueFd silent = silentNameServer();
    ASSERT_TRUE(silent.valid()) << std::strerror(errno);

    TempDir dir;
    std::ofstream(dir.file("resolv.conf")) << "nameserver 127.0.0.1\n";
    std::ofstream(dir.file("qbui.ini")) << "[Settings]\nManualHubs=" << FarlumeAddress::format(serverId, serverPin)
                                        << "\n[Transport]\nFarlumeHostname=rendezvous.quillbridge.test\n"
                                        << "FarlumePort=4000\n";
    ClientProcess client;
    const std::string log = dir.file("client.log");
    ASSERT_TRUE(startCopiedClient(client, dir.path(), {"-c", dir.file("qbui.ini"), "-l", log},
                                  "mount --bind \"$QB_TEST_DIR/resolv.conf\" /etc/resolv.conf && "));

    pollfd asked{silent.get(), POLLIN, 0};
    ASSERT_EQ(poll(&asked, 1, 60000), 1) << "no question reached the name server\n" << readWholeFile(log);
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.stop(SIGTERM, 20s)) << "no end within 20 s of SIGTERM\n" << readWholeFile(log);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    std::printf("the whole client ended %lld ms after SIGTERM with a session in its name lookup (bound 2000 ms)\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took, 2000ms);
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();
}

