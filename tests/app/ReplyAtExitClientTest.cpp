// The real client against the test server: a control command that waits for
// its outcome when the client is told to exit ends as a failure, never as an
// empty success; and the commands that answer nothing by design are
// successes with nothing printed.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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

// Each command's reply is empty by design: the control option prints it as
// a reply (an empty line), exits 0 and says nothing on standard error; with
// a redirect file the file holds that empty line.
TEST_F(ReplyAtExitClientTest, RepliesEmptyByDesignAreSuccesses)
{
    ClientProcess client;
    // No log file ("-l" empty): GET LOG PATH has nothing to name.
    ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qbui.ini"), "-l", "", "-e"}, dir.path()));
    ASSERT_TRUE(
        pumpEventsUntil([&] { return ipc(client, "LIST").find("(peerhost.1)") != std::string::npos; }, 30s))
        << client.errors();
    // Connection 1 is the plain TCP one to the test server (4294967305 is
    // its device 9, which it does not have).
    ASSERT_NE(ipc(client, "GET_CONNECTION_IP_AS_STRING,1"), "");

    const char* const commands[] = {
        "DEVICE INFO,4294967305",      "SERVER INFO,nosuchserver",   "CONFIG_READ_STRING,/General/NoSuchKey",
        "GET_CONNECTION_IP_AS_STRING,999", "GET_SSL_PEER_INFO_STRING,1", "LIST REVERSE,PEER1",
        "GET LOG PATH",                "MANUAL HUB LIST",
    };
    std::string table;
    int round = 0;
    for (const char* command : commands) {
        // Last, as it ends the connection to the test server.
        if (std::string(command) == "MANUAL HUB LIST") {
            ASSERT_EQ(ipc(client, "MANUAL HUB REMOVE ALL"), "OK");
            ASSERT_TRUE(pumpEventsUntil([&] { return ipc(client, "MANUAL HUB LIST").empty(); }, 30s));
        }
        for (bool redirected : {false, true}) {
            SCOPED_TRACE(std::string(command) + (redirected ? " -r" : ""));
            const std::string here = dir.file("control" + std::to_string(round++));
            ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
            ClientProcess control;
            control.sandbox.joinPid = client.pid();
            std::vector<std::string> args = {"-t", command};
            if (redirected)
                args.insert(args.end(), {"-r", here + "/reply.txt"});
            ASSERT_TRUE(control.start(QB_CLIENT_BINARY, args, here));
            ASSERT_TRUE(control.waitExit(30s));
            const std::string printed = redirected ? readWholeFile(here + "/reply.txt") : control.output();
            EXPECT_EQ(control.exitStatus(), 0);
            EXPECT_EQ(printed, "\n");
            EXPECT_EQ(control.errors(), "");
            if (redirected) {
                EXPECT_EQ(control.output(), "");
            }
            char line[200];
            std::snprintf(line, sizeof line, "%-38s %-10s exit %d, %zu bytes printed, %zu on standard error\n",
                          command, redirected ? "(-r file)" : "(stdout)", control.exitStatus(), printed.size(),
                          control.errors().size());
            table += line;
        }
    }
    std::printf("%s", table.c_str());
    EXPECT_TRUE(client.stop(SIGTERM, 20s));
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();
}

} // namespace
