// The real client with a virtual host controller that has free ports: a
// server that grants a device the client never asked for gets nothing
// attached, and the device the client did ask for goes on as before. A USE
// answered FAILED attaches nothing either: its request is not sent when the
// failure comes first, and a grant that comes after the failure is given
// back to the server.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ClientProcess.h"
#include "support/NetworkNamespace.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// One line each: the server reads its commands line by line.
const char* const devices =
    R"({"devices": [)"
    R"({"address": 1, "vid": "0x0403", "pid": "0x6001", "product": "FT232R USB UART", "descriptors": "bulk"},)"
    R"({"address": 2, "vid": "0x046d", "pid": "0xc31c", "product": "Keyboard", "descriptors": "bulk"}]})";

class UnaskedGrantClientTest : public ::testing::Test {
protected:
    NetworkNamespace network;
    TempDir dir;
    std::unique_ptr<PeerProcess> peer;
    ClientProcess client;
    int attachPipe = -1;
    std::string attached;   // every attach write so far

    void SetUp() override
    {
        std::string why;
        if (!network.enterForClient(why))
            GTEST_SKIP() << why;
        peer = startManualHubPeer(dir.path(), devices, R"({"name": "peerlab", "hostname": "peerhost"})");
        ASSERT_TRUE(peer->running());
        client.sandbox.freeVirtualPorts = true;
        ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qbui.ini"), "-l", dir.file("client.log"), "-e"},
                                 dir.path()));
        // Held open for reading and writing: the client's attach never waits
        // for a reader, and the pipe never reads as ended.
        ASSERT_TRUE(pumpEventsUntil(
            [&] {
                attachPipe = open(pathInNamespaceOf(client.pid(), standInAttachPath).c_str(),
                                  O_RDWR | O_NONBLOCK | O_CLOEXEC);
                return attachPipe >= 0;
            },
            30s))
            << client.errors();
        ASSERT_TRUE(pumpEventsUntil([&] { return ipc("LIST").find("(peerhost.2)") != std::string::npos; }, 30s))
            << log() << client.errors();
    }
    void TearDown() override
    {
        if (client.running()) {
            EXPECT_TRUE(client.stop(SIGTERM, 20s)) << log();
            EXPECT_EQ(client.exitStatus(), 0) << client.errors();
        }
        if (attachPipe >= 0)
            close(attachPipe);
    }

    std::string log() { return readWholeFile(dir.file("client.log")); }
    std::string ipc(const std::string& command) { return clientIpc(client.pid(), command); }
    // The attach lines written so far, as numbers ("port sockfd devid speed",
    // one after another: the writes carry no line end).
    std::vector<long> attachNumbers()
    {
        char buffer[256];
        for (;;) {
            const ssize_t n = read(attachPipe, buffer, sizeof buffer);
            if (n <= 0)
                break;
            attached.append(buffer, size_t(n));
        }
        std::istringstream in(attached);
        std::vector<long> numbers;
        for (long v = 0; in >> v;)
            numbers.push_back(v);
        return numbers;
    }
    std::vector<int> typesSince(size_t from)
    {
        std::vector<int> types;
        std::vector<Json> all = peer->events("msg");
        for (size_t i = from; i < all.size(); ++i)
            types.push_back(int(all[i]["type"].asInt()));
        return types;
    }
};

TEST_F(UnaskedGrantClientTest, AGrantNobodyAskedForIsNotAttachedAndTheAskedForDeviceStays)
{
    ASSERT_EQ(ipc("USE,peerhost.1"), "OK") << log();
    ASSERT_TRUE(pumpEventsUntil([&] { return attachNumbers().size() >= 4; }, 20s)) << log();
    const std::vector<long> first = attachNumbers();
    ASSERT_EQ(first.size(), 4u) << attached;
    const long port = first[0];

    // The server grants its keyboard on its own.
    const size_t before = peer->events("msg").size();
    ASSERT_EQ(peer->command(R"({"cmd": "bind_ack", "address": 2})")["event"].str(), "ok");
    const std::string refused = "(127.0.0.1:" + std::to_string(peer->port()) +
                                ") granted device 2, which this client did not ask for: not attached";
    ASSERT_TRUE(pumpEventsUntil([&] { return log().find(refused) != std::string::npos; }, 20s)) << log();
    EXPECT_NE(log().find("Server peerlab (127.0.0.1:"), std::string::npos) << log();

    // Device 1 is still the client's, and the driver still has it: giving
    // it back detaches its port. Any attach of the grant would have come
    // before that detach, from the same queue.
    EXPECT_NE(ipc("LIST").find("FT232R USB UART (peerhost.1) (In-use by you)"), std::string::npos) << ipc("LIST");
    const std::vector<int> meanwhile = typesSince(before);
    for (int type : meanwhile)
        EXPECT_TRUE(type == 10 || type == 15) << "the server was told something: type " << type;
    EXPECT_EQ(ipc("STOP USING,peerhost.1"), "OK") << log();
    const std::string detach = pathInNamespaceOf(client.pid(), standInDetachPath);
    ASSERT_TRUE(pumpEventsUntil([&] { return readWholeFile(detach) == std::to_string(port); }, 20s))
        << readWholeFile(detach) << "\n" << log();
    EXPECT_EQ(attachNumbers(), first) << "the keyboard was attached: " << attached;
    std::printf("attach writes: \"%s\"; detach: \"%s\"\n", attached.c_str(), readWholeFile(detach).c_str());
}

// What the server was told about device 1 since then: its message types.
std::vector<int> typesFor1(const std::vector<Json>& all, size_t from)
{
    std::vector<int> types;
    for (size_t i = from; i < all.size(); ++i)
        if (all[i]["address"].asInt() == 1)
            types.push_back(int(all[i]["type"].asInt()));
    return types;
}

const int useRequest = 25;
const int stopUsingRequest = 35;

// The server grants only after the USE has failed, and sends no device
// event for it: the grant goes back as a STOP USING would give it back.
TEST_F(UnaskedGrantClientTest, AGrantAfterTheUseFailedIsGivenBackAndNotAttached)
{
    ASSERT_EQ(peer->command(R"({"cmd": "set", "auto_answer": false})")["event"].str(), "ok");
    const size_t before = peer->events("msg").size();
    EXPECT_EQ(ipc("USE,peerhost.1"), "FAILED: API Timeout 3 sec") << log();
    ASSERT_EQ(typesFor1(peer->events("msg"), before), std::vector<int>{useRequest});

    ASSERT_EQ(peer->command(R"({"cmd": "bind_ack", "address": 1})")["event"].str(), "ok");
    ASSERT_TRUE(pumpEventsUntil([&] { return typesFor1(peer->events("msg"), before).size() >= 2; }, 20s)) << log();
    EXPECT_EQ(typesFor1(peer->events("msg"), before), (std::vector<int>{useRequest, stopUsingRequest}));
    // A USE that the server answers in time attaches, once: an attach of
    // the late grant would have come before it from the driver's one queue.
    ASSERT_EQ(peer->command(R"({"cmd": "set", "auto_answer": true})")["event"].str(), "ok");
    EXPECT_EQ(ipc("USE,peerhost.1"), "OK") << log();
    ASSERT_TRUE(pumpEventsUntil([&] { return attachNumbers().size() >= 4; }, 20s)) << log();
    EXPECT_EQ(attachNumbers().size(), 4u) << "the late grant was attached: " << attached;
    EXPECT_EQ(readWholeFile(pathInNamespaceOf(client.pid(), standInDetachPath)), "");
    std::printf("after FAILED and a late grant, then a USE answered OK: attach writes \"%s\", "
                "server told %zu messages for device 1\n",
                attached.c_str(), typesFor1(peer->events("msg"), before).size());
}

// A before-bind hook outlasts the USE's wait: the request is never sent,
// so there is nothing to attach; the next USE goes out and attaches.
TEST_F(UnaskedGrantClientTest, AUseThatFailsInItsHookSendsNothingAndTheNextUseAttaches)
{
    const std::string ran = dir.file("hook-ran");
    ASSERT_EQ(ipc("CONFIG_WRITE_STRING,/Events/onClientBeforeBind.0403.6001,sleep 4; touch " + ran), "OK");
    const size_t before = peer->events("msg").size();
    EXPECT_EQ(ipc("USE,peerhost.1"), "FAILED: API Timeout 3 sec") << log();
    ASSERT_TRUE(pumpEventsUntil([&] { return access(ran.c_str(), F_OK) == 0; }, 20s)) << log();

    // The next USE's request and grant come after anything the failed one
    // could have led to, on the same link and through the driver's one queue.
    ASSERT_EQ(ipc("CONFIG_WRITE_STRING,/Events/onClientBeforeBind.0403.6001,true"), "OK");
    EXPECT_EQ(ipc("USE,peerhost.1"), "OK") << log();
    ASSERT_TRUE(pumpEventsUntil([&] { return attachNumbers().size() >= 4; }, 20s)) << log();
    EXPECT_EQ(typesFor1(peer->events("msg"), before), std::vector<int>{useRequest}) << "sent after FAILED";
    EXPECT_EQ(attachNumbers().size(), 4u) << "attached after FAILED: " << attached;
    EXPECT_NE(log().find("not sent: the command that asked for it has failed"), std::string::npos) << log();
    std::printf("after FAILED in the hook: use requests sent %zu (the next USE's), attach writes \"%s\"\n",
                typesFor1(peer->events("msg"), before).size(), attached.c_str());
}

} // namespace
