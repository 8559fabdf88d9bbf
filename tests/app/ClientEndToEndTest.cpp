#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ClientProcess.h"
#include "support/TestServer.h"
#include "support/TestSupport.h"

// The real qbclient against the independent test server (tests/peer) on
// loopback: it finds its servers in the manual list, connects, logs in,
// sends its ready message and keeps the links alive, reconnects a server
// that went away, and ends every link on SIGTERM with status 0.
namespace {

using namespace std::chrono_literals;

class ClientEndToEndTest : public ::testing::Test {
protected:
    TempDir dir;
    ClientProcess client;

    // Fast keep-alive and refresh so that a lost server is noticed and found
    // again within seconds.
    void writeConfig(const std::vector<int>& ports)
    {
        std::ofstream ini(dir.file("qbui.ini"));
        ini << "[General]\nAutoFind=0\nAutoRefreshLookupPeriod=1\n[Transport]\nPingInterval=1\nPingTimeout=3\n[Settings]\nManualHubs=";
        for (size_t i = 0; i < ports.size(); ++i)
            ini << (i ? "," : "") << "127.0.0.1:" << ports[i];
        ini << "\n";
    }
    void startClient()
    {
        ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qbui.ini"), "-l", dir.file("client.log")},
                                 dir.path()));
    }
    std::string clientLog() { return readWholeFile(dir.file("client.log")); }

    // Login, then pings, the ready message and more pings on link conn.
    void expectLoggedInAndReady(TestServer& server, int conn)
    {
        std::string c = "\"conn\":" + std::to_string(conn) + ",";
        ASSERT_TRUE(server.waitUntil({"\"event\":\"login\"", c, "\"ok\":true"}, 1, 20s)) << clientLog();
        ASSERT_TRUE(server.waitUntil({"\"event\":\"msg\"", c, "\"type\":9,"}, 1, 20s)) << clientLog();
        std::vector<int> types = server.typesOn(conn);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), 0) << "the login comes first";
        for (int type : types) {
            if (type == 0 || type == 10 || type == 15)
                continue;
            EXPECT_EQ(type, 9) << "the first message after login and pings";
            break;
        }
        auto ready = server.matching({"\"event\":\"msg\"", c, "\"type\":9,"});
        EXPECT_NE(ready.front().find("\"uncompressed_size\":33,"), std::string::npos) << ready.front();
        EXPECT_NE(ready.front().find("\"payload_len\":0,"), std::string::npos) << ready.front();
        size_t pings = server.count({"\"event\":\"msg\"", c, "\"type\":10,"});
        EXPECT_TRUE(server.waitUntil({"\"event\":\"msg\"", c, "\"type\":10,"}, pings + 2, 10s)) << "keep-alive";
    }
    void expectSigtermEndsWithZero()
    {
        ASSERT_TRUE(client.stop(SIGTERM, 20s)) << "no exit after SIGTERM\n" << clientLog();
        EXPECT_EQ(client.exitStatus(), 0) << client.errors();
    }
};

TEST_F(ClientEndToEndTest, TwoServersAtOnceStayConnectedAndSigtermClosesBoth)
{
    TestServer first(dir.file("first")), second(dir.file("second"));
    ASSERT_TRUE(first.port() > 0 && second.port() > 0);
    writeConfig({first.port(), second.port()});
    startClient();
    expectLoggedInAndReady(first, 1);
    expectLoggedInAndReady(second, 1);
    EXPECT_EQ(first.count({"\"event\":\"accepted\""}), 1u) << "refreshes must not connect a second time";
    EXPECT_EQ(second.count({"\"event\":\"accepted\""}), 1u);

    expectSigtermEndsWithZero();
    EXPECT_TRUE(first.waitUntil({"\"event\":\"closed\"", "\"conn\":1,"}, 1, 10s));
    EXPECT_TRUE(second.waitUntil({"\"event\":\"closed\"", "\"conn\":1,"}, 1, 10s));
}

TEST_F(ClientEndToEndTest, AServerThatComesBackIsConnectedAgain)
{
    auto server = std::make_unique<TestServer>(dir.file("before"));
    int port = server->port();
    ASSERT_GT(port, 0);
    writeConfig({port});
    startClient();
    expectLoggedInAndReady(*server, 1);

    ASSERT_TRUE(server->stop());
    server.reset();
    // Nobody listens for a moment: a connect attempt fails; later ones are
    // retried.
    const std::string refused = "Could not connect to 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(waitUntil([&] { return clientLog().find(refused) != std::string::npos; }, 20s)) << clientLog();
    TestServer again(dir.file("after"), port);
    ASSERT_EQ(again.port(), port);
    expectLoggedInAndReady(again, 1);
    EXPECT_TRUE(client.running());

    expectSigtermEndsWithZero();
    EXPECT_TRUE(again.waitUntil({"\"event\":\"closed\"", "\"conn\":1,"}, 1, 10s));
}

} // namespace
