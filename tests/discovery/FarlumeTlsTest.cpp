// TLS over the rendezvous channel: the transport against OpenSSL as the real
// server (tests/peer/tlspeer.py) behind a stock ENet host that relays between
// the channel and the server's TCP stream, cutting the server's TLS records
// into packets in several ways; certificates made on the fly. Inside a
// network namespace of the test's own.

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/LocalApplication.h"
#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/FarlumeRendezvousConnectionAvailablePayload.h"
#include "core/MessageTypes.h"
#include "discovery/FarlumeTransport.h"
#include "discovery/StockEnetPeer.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "support/ClientProcess.h"
#include "support/ConnectionEvents.h"
#include "support/NetworkNamespace.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"
#include "support/TlsPrompts.h"
#include "support/TlsTestFiles.h"
#include "usb/DriverSlotAnswers.h"

namespace {

using namespace std::chrono_literals;
using Cut = StockEnetPeer::Cut;

const uint8_t tlsPeerId[16] = {0x5e, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

class FarlumeTlsTest : public ::testing::Test {
protected:
    NetworkNamespace network;
    TlsTestFiles files;
    TempDir dir;
    LocalApplication app{nullptr};
    wxEvtHandler bus;
    wxEvtHandler* previousBus = nullptr;
    ClientDriver* driver = nullptr;
    DriverSlotAnswers driverAnswers{driver};
    ConnectionEvents connectionEvents{bus};
    TlsPrompts prompts{bus};
    std::vector<std::unique_ptr<StockEnetPeer>> channelEnds;

    void SetUp() override
    {
        std::string why;
        if (!network.enter(1, why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(files.ok()) << readWholeFile(files.file("openssl.log"));
        app.setConfigPath(dir.file("qbui.ini"));
        app.initializeAndLoadConfig();
        app.writeConfigString("/General/ClientId", "qb rendezvous tls test");
        app.writeConfigString("/General/SSLCAFile", files.file("ca.pem"));
        FarlumeTransport::passwordCache.clear();
        TCPTransport::passwordCache.clear();
        previousBus = eventBus();
        setEventBus(&bus);
    }
    void TearDown() override
    {
        setEventBus(previousBus);
        FarlumeTransport::passwordCache.clear();
        TCPTransport::passwordCache.clear();
        channelEnds.clear();
    }

    // A transport whose channel reaches a stock ENet host that relays to the
    // TCP server on tcpPort, cutting what that server writes as cut says.
    std::unique_ptr<FarlumeTransport> transportTo(int tcpPort, Cut cut)
    {
        channelEnds.push_back(std::make_unique<StockEnetPeer>("127.0.0.1", 0, StockEnetPeer::Relay{tcpPort, cut}));
        StockEnetPeer& end = *channelEnds.back();
        EXPECT_TRUE(end.ok());
        FarlumeRendezvousConnectionAvailablePayload found;
        sockaddr_in own{};
        found.handOverSocket(punchedSocket(own));
        const sockaddr_in peer = end.address();
        std::memcpy(&found.address1, &peer, sizeof peer);
        std::memcpy(&found.address2, &own, sizeof own);
        std::memcpy(found.peerId, tlsPeerId, sizeof tlsPeerId);
        found.flag = false; // the client connects to the stock host
        FarlumeTransport::Settings settings;
        settings.useSSL = true;
        return std::make_unique<FarlumeTransport>(&app, found, settings);
    }
};

struct CutCase {
    const char* name;
    Cut cut;
};

class FarlumeTlsCutTest : public FarlumeTlsTest, public ::testing::WithParamInterface<CutCase> {};

INSTANTIATE_TEST_SUITE_P(RecordsInPackets, FarlumeTlsCutTest,
                         ::testing::Values(CutCase{"OneRecordPerPacket", Cut::tlsRecords},
                                           CutCase{"RecordsSplitAcrossPackets", Cut::tlsSplit},
                                           CutCase{"SeveralRecordsInAPacket", Cut::asRead}),
                         [](const ::testing::TestParamInfo<CutCase>& param) { return std::string(param.param.name); });

// The whole protocol through TLS over the channel: the server's hello comes
// in, the login and keep-alive pings go out, however the server's records
// were packed into packets.
TEST_P(FarlumeTlsCutTest, LogsInAndKeepsAliveThroughTls)
{
    PeerProcess server({"--auto-hello", "--answer-pings"});
    auto tls = startTlsPeer(files, "relay", "server", {"--target", std::to_string(server.port())});
    app.writeConfigInt("/Transport/PingInterval", 1, false);
    Connection c(1, "client", transportTo(tls->port(), GetParam().cut).release(), &app, &driverAnswers,
                 ProtocolHandler::factory(), &bus);
    ASSERT_TRUE(connectionEvents.waitState(1, ConnectionEvent::stateStarted | ConnectionEvent::stateHelloBit));
    EXPECT_TRUE(server.waitFor("login")["ok"].boolean);
    size_t from = 0;
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(server.waitFor("msg", [](const Json& e) { return e["type"].asInt() == MSG_PING; }, from, 10s)
                         .fields.empty())
            << "ping " << i;
    EXPECT_TRUE(connectionEvents.of(1).back().secure);
    const wxString details = c.transport->getPeerCertificateDetails();
    EXPECT_NE(details.Find("test server"), wxNOT_FOUND) << details;
    postIntEvent(ID_CLOSE_CONNECTION, 1, &bus);
    ASSERT_TRUE(connectionEvents.waitState(1, ConnectionEvent::stateClosed));
    // The server's side heard the end of the channel.
    EXPECT_TRUE(channelEnds.back()->waitDisconnected());
}

TEST_F(FarlumeTlsTest, SetUpFailuresGiveTheFarlumeTexts)
{
    auto good = startTlsPeer(files, "sink");
    auto stranger = startTlsPeer(files, "sink", "stranger");
    struct Case {
        const char* name;
        std::string caFile;
        std::string clientCert;
        int port;
        std::string expected; // the start of the text, or all of it when it ends in "$"
    } cases[] = {
        {"CA file taken out of the settings since", "", "", good->port(),
         "You must specify the SSLCAFile in the settings when connecting via Farlume. In the client right click USB "
         "Servers->Advanced Settings->Certificate Authority File$"},
        {"CA file that does not load", files.file("missing-ca.pem"), "", good->port(),
         "Error -0x3e00 loading CA certificate when connecting via Farlume, "},
        {"client certificate that does not load", files.file("ca.pem"), files.file("missing.pem"), good->port(),
         "Error -0x3e00 loading client certificate when connecting via Farlume, "},
        {"server from another CA", files.file("ca.pem"), "", stranger->port(),
         "Farlume SSL Error -0x2700 during SSL handshake when connecting, "},
    };
    for (const Case& c : cases) {
        app.writeConfigString("/General/SSLCAFile", c.caFile);
        app.writeConfigString("/General/SSLClientCert", c.clientCert);
        auto transport = transportTo(c.port, Cut::tlsRecords);
        const std::string text = transport->connect().ToStdString();
        std::string expected = c.expected;
        if (expected.back() == '$') {
            expected.pop_back();
            EXPECT_EQ(text, expected) << c.name;
        } else {
            EXPECT_EQ(text.substr(0, expected.size()), expected) << c.name << ": " << text;
        }
        EXPECT_EQ(transport->getPeerCertificateDetails(), "") << c.name;
        transport->close();
        transport->freeSSL();
    }
    EXPECT_FALSE(stranger->waitFor("handshake_failed").fields.empty());
}

// A server that fails verification never becomes a connection: the
// connection goes from connecting straight to closed.
TEST_F(FarlumeTlsTest, AServerThatFailsVerificationIsNeverConnected)
{
    PeerProcess server({"--auto-hello"});
    auto stranger = startTlsPeer(files, "relay", "stranger", {"--target", std::to_string(server.port())});
    {
        Connection c(1, "client", transportTo(stranger->port(), Cut::tlsRecords).release(), &app, &driverAnswers,
                     ProtocolHandler::factory(), &bus);
        ASSERT_TRUE(connectionEvents.waitState(1, ConnectionEvent::stateClosed));
    }
    for (const ConnectionEvent& e : connectionEvents.of(1))
        EXPECT_EQ(e.state & ConnectionEvent::stateStarted, 0) << "state " << e.state;
    EXPECT_TRUE(server.events("login").empty());
}

// Key passwords over the rendezvous are remembered apart from those of the
// TCP transports: each kind asks once for the same key.
TEST_F(FarlumeTlsTest, KeyPasswordsAreAskedOnceAndKeptApartFromTcp)
{
    auto server = startTlsPeer(files, "sink", "server", {"--ca", files.file("ca.pem"), "--require-client-cert"});
    const std::string path = files.file("client-pkcs8.pem");
    app.writeConfigString("/General/SSLClientCert", path);
    prompts.answerWith({"wrong", TlsTestFiles::keyPassword});
    for (int i = 0; i < 2; ++i) {
        auto transport = transportTo(server->port(), Cut::tlsRecords);
        EXPECT_EQ(connectWhilePumping(*transport), "") << "connection " << i;
        transport->close();
        transport->freeSSL();
    }
    EXPECT_EQ(prompts.count(), 2u);
    EXPECT_EQ(prompts.prompts().front(), "Enter the SSL certificate password:");
    EXPECT_EQ(server->waitFor("handshake")["peer_cert"].str(), "commonName=test client");
    std::string kept;
    EXPECT_TRUE(FarlumeTransport::passwordCache.lookup(path, kept));
    EXPECT_FALSE(TCPTransport::passwordCache.lookup(path, kept));

    prompts.answerWith({TlsTestFiles::keyPassword});
    TCPTransport tcp(-1, &app, "127.0.0.1", server->port(), true);
    EXPECT_EQ(connectWhilePumping(tcp), "");
    EXPECT_EQ(prompts.count(), 1u);
    tcp.close();
    tcp.freeSSL();
}

// A server that never answers the handshake holds the connect only until
// the transport is closed.
TEST_F(FarlumeTlsTest, CloseEndsAHandshakeThatWaitsForTheServer)
{
    auto staller = startTlsPeer(files, "stall");
    auto transport = transportTo(staller->port(), Cut::tlsRecords);
    std::atomic<bool> done{false};
    wxString text;
    std::thread connecting([&] {
        text = transport->connect();
        done = true;
    });
    // The channel is up and the client's hello went out.
    const bool helloOut = !channelEnds.back()->waitPackets(1).empty();
    if (!helloOut) {
        transport->close();
        connecting.join();
        transport->freeSSL();
        FAIL() << "the client's hello never went out";
    }
    EXPECT_FALSE(done.load());
    auto began = std::chrono::steady_clock::now();
    transport->close();
    connecting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(text.Find("Farlume SSL Error"), 0) << text;
    transport->freeSSL();
}

// A reader, a writer and a close on three threads over one TLS session on
// the channel (for the thread sanitizer): every call returns.
TEST_F(FarlumeTlsTest, ReaderWriterAndCloseRace)
{
    auto sink = startTlsPeer(files, "sink");
    auto transport = transportTo(sink->port(), Cut::tlsRecords);
    ASSERT_EQ(transport->connect(), "");
    std::atomic<int> written{0};
    std::thread writer([&] {
        std::vector<uint8_t> block(4096, 0x5a);
        while (transport->sendSSL(block.data(), int(block.size())) > 0)
            ++written;
    });
    std::thread reader([&] {
        uint8_t buffer[64];
        while (transport->recvSSL(buffer, sizeof buffer) > 0) {
        }
    });
    EXPECT_TRUE(waitUntil([&] { return written.load() >= 20; }, 20s)) << written.load();
    transport->close();
    writer.join();
    reader.join();
    transport->freeSSL();
}

} // namespace
