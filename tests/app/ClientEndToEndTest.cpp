#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ClientProcess.h"
#include "support/TestSupport.h"

// The real qbclient against the independent test server (tests/peer) on
// loopback: it finds its servers in the manual list, connects, logs in,
// sends its ready message and keeps the links alive, reconnects a server
// that went away, and ends every link on SIGTERM with status 0.
namespace {

using namespace std::chrono_literals;

// One test server process; its event lines are read from its output file.
class TestServer {
public:
    TestServer(const std::string& dir, int port = 0) : dir(dir)
    {
        ::mkdir(dir.c_str(), 0755);
        started = process.start("/usr/bin/python3",
                                {std::string(QB_SOURCE_DIR) + "/tests/peer/qbpeer.py", "--port", std::to_string(port),
                                 "--auto", "--keep-running"},
                                dir);
        std::string line;
        if (started && waitFor("\"event\":\"listening\"", line, 20s)) {
            size_t at = line.find("\"port\":");
            if (at != std::string::npos)
                listenPort = std::atoi(line.c_str() + at + 7);
        }
    }
    ~TestServer() { process.stop(SIGTERM, 10s); }

    int port() const { return listenPort; }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(process.output());
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line.back() == '}')
                out.push_back(line);
        return out;
    }
    // The lines holding every one of the texts.
    std::vector<std::string> matching(const std::vector<std::string>& texts) const
    {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            bool all = true;
            for (const std::string& text : texts)
                all = all && line.find(text) != std::string::npos;
            if (all)
                out.push_back(line);
        }
        return out;
    }
    size_t count(const std::vector<std::string>& texts) const { return matching(texts).size(); }
    bool waitFor(const std::string& text, std::string& line, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto found = matching({text});
            if (!found.empty()) {
                line = found.front();
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool waitUntil(const std::vector<std::string>& texts, size_t atLeast, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (count(texts) >= atLeast)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return count(texts) >= atLeast;
    }
    // Types of the messages received on one link, in order.
    std::vector<int> typesOn(int conn) const
    {
        std::vector<int> types;
        for (const std::string& line : matching({"\"event\":\"msg\"", "\"conn\":" + std::to_string(conn) + ","})) {
            size_t at = line.find("\"type\":");
            types.push_back(std::atoi(line.c_str() + at + 7));
        }
        return types;
    }
    bool stop() { return process.stop(SIGTERM, 10s); }

    std::string dir;
    ClientProcess process;
    bool started = false;
    int listenPort = 0;
};

class ClientEndToEndTest : public ::testing::Test {
protected:
    TempDir dir;
    ClientProcess client;

    // Fast keep-alive and refresh so that a lost server is noticed and found
    // again within seconds.
    void writeConfig(const std::vector<int>& ports)
    {
        std::ofstream ini(dir.file("qbui.ini"));
        ini << "[General]\nAutoRefreshLookupPeriod=1\n[Transport]\nPingInterval=1\nPingTimeout=3\n[Settings]\nManualHubs=";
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
