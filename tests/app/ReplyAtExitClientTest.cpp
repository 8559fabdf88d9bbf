// The real client against the test server: a control command that waits for
// its outcome when the client is told to exit ends as a failure, never as an
// empty success.

#include <signal.h>
#include <sys/stat.h>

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

const char* const gadget = R"({"address": 1, "vid": "0x0403", "pid": "0x6001", "product": "FT232R USB UART", )"
                           R"("descriptors": "bulk"})";

class ReplyAtExitClientTest : public ::testing::Test {
protected:
    NetworkNamespace network;
    TempDir dir;
    std::unique_ptr<PeerProcess> peer;

    void SetUp() override
    {
        std::string why;
        if (!network.enterForClient(why))
            GTEST_SKIP() << why;
        peer = startManualHubPeer(dir.path(), std::string("{\"devices\": [") + gadget + "]}",
                                  R"({"name": "peerlab", "serial": "PEER1", "hostname": "peerhost"})");
        ASSERT_TRUE(peer->running());
    }

    static std::string ipc(const ClientProcess& client, const std::string& command)
    {
        return clientIpc(client.pid(), command);
    }
    size_t useRequests()
    {
        size_t n = 0;
        for (const Json& e : peer->events("msg"))
            if (e["type"].asInt() == 25 && e["address"].asInt() == 1)
                ++n;
        return n;
    }
};

// A USE whose grant the server holds back, then EXIT (or SIGTERM) at once:
// the USE's control command prints the stop's failure and exits 1, every
// time.
TEST_F(ReplyAtExitClientTest, AUseWaitingAtExitEndsAsAFailure)
{
    ASSERT_TRUE(peer->command(R"({"cmd": "set", "auto_answer": false})")["event"].str() == "ok");
    constexpr int rounds = 20;
    std::string seen;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string here = dir.file("round" + std::to_string(round));
        ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
        ClientProcess client;
        ASSERT_TRUE(client.start(QB_CLIENT_BINARY,
                                 {"-c", dir.file("qbui.ini"), "-l", here + "/client.log", "-e"}, here));
        ASSERT_TRUE(pumpEventsUntil([&] { return ipc(client, "LIST").find("(peerhost.1)") != std::string::npos; },
                                    30s))
            << readWholeFile(here + "/client.log") << client.errors();

        const size_t usesBefore = useRequests();
        ClientProcess use;
        use.sandbox.joinPid = client.pid();
        ASSERT_EQ(mkdir((here + "/use").c_str(), 0755), 0);
        const auto used = std::chrono::steady_clock::now();
        ASSERT_TRUE(use.start(QB_CLIENT_BINARY, {"-t", "USE,peerhost.1"}, here + "/use"));
        // The request is at the server: the command waits for its grant.
        ASSERT_TRUE(pumpEventsUntil([&] { return useRequests() > usesBefore; }, 30s));
        const double exitAfterMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - used).count();
        if (round % 2 == 0)
            EXPECT_EQ(ipc(client, "EXIT"), "OK");
        else
            EXPECT_EQ(kill(client.pid(), SIGTERM), 0);

        ASSERT_TRUE(use.waitExit(30s)) << readWholeFile(here + "/client.log");
        const std::string printed = use.output();
        EXPECT_EQ(printed.rfind("FAILED", 0), 0u) << "printed \"" << printed << "\"";
        EXPECT_EQ(use.exitStatus(), 1) << printed;
        EXPECT_TRUE(client.waitExit(30s));
        EXPECT_EQ(client.exitStatus(), 0) << client.errors();
        char line[160];
        std::snprintf(line, sizeof line, "round %2d %-7s %4.0f ms after the USE: exit %d, %s", round,
                      round % 2 == 0 ? "EXIT" : "SIGTERM", exitAfterMs, use.exitStatus(),
                      printed.substr(0, printed.find('\n')).c_str());
        seen += std::string(line) + "\n";
    }
    std::printf("%s", seen.c_str());
}

} // namespace
