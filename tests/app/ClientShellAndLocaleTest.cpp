// The real client against the test server, in a network namespace of the
// test's own: a hook whose pipeline ends early (its writer needs SIGPIPE,
// which the client ignores for itself) ends and the client goes on
// answering; and under a Turkish locale, where "i" upper-cases to "İ", the
// command words, the ONCLIENT form and host names in addresses still match
// as they do under C.UTF-8.

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/PosixIPCServer.h"
#include "support/ClientProcess.h"
#include "support/MadeLocale.h"
#include "support/NetworkNamespace.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// The product name is not ASCII: it shows in the list only when the client
// runs in the UTF-8 locale it was given, not in the "C" one.
const char* const shellGadget = R"({"devices": [{"address": 1, "vid": "0x0403", "pid": "0x6001", )"
                           R"("product": "I\u015f\u0131k \u00d6l\u00e7er", "serial": "A1", "descriptors": "bulk"}]})";
const char* const productUtf8 = "I\xC5\x9F\xC4\xB1k \xC3\x96l\xC3\xA7"
                                "er";

class ClientShellAndLocaleTest : public ::testing::Test {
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
        peer = startManualHubPeer(dir.path(), shellGadget, R"({"name": "pilab", "serial": "PEER1", "hostname": "pilab"})");
        ASSERT_TRUE(peer->running());
    }
    void TearDown() override
    {
        if (client.running()) {
            EXPECT_TRUE(client.stop(SIGTERM, 20s)) << log();
            EXPECT_EQ(client.exitStatus(), 0) << client.errors();
        }
    }

    // Starts the client with env added to its environment and waits until
    // it lists the server's device.
    void startClient(const std::vector<std::string>& env = {})
    {
        ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qbui.ini"), "-l", dir.file("client.log"), "-e"},
                                 dir.path(), env));
        ASSERT_TRUE(pumpEventsUntil([&] { return ipc("LIST").find("(pilab.1)") != std::string::npos; }, 30s))
            << log() << client.errors();
    }
    std::string log() { return readWholeFile(dir.file("client.log")); }
    std::string ini() { return readWholeFile(dir.file("qbui.ini")); }
    std::string ipc(const std::string& command) { return clientIpc(client.pid(), command); }
    // The messages of that type the server received for device 1.
    size_t messages(int type)
    {
        size_t n = 0;
        for (const Json& e : peer->events("msg"))
            if (e["type"].asInt() == type && e["address"].asInt() == 1)
                ++n;
        return n;
    }
};

TEST_F(ClientShellAndLocaleTest, AHookWhosePipelineEndsEarlyEndsAndTheClientAnswers)
{
    startClient();
    const std::string first = dir.file("first");
    const std::string hook = "while :; do echo x; done | head -1 > " + first;
    ASSERT_EQ(ipc("CONFIG_WRITE_STRING,/Events/onClientBeforeBind.0403.6001," + hook), "OK");

    // The hook runs before the use request; the grant then finds no free
    // port in this kernel, as without the hook.
    EXPECT_EQ(ipc("USE,pilab.1"), "FAILED: Not attached") << log();
    EXPECT_EQ(readWholeFile(first), "x\n");
    EXPECT_NE(log().find("Executed /Events/onClientBeforeBind.0403.6001 \"" + hook + "\" returned 0"),
              std::string::npos)
        << log();
    EXPECT_EQ(messages(25), 1u) << "one use request";
    EXPECT_EQ(ipc("VERSION"), "6.0.2");
}

// A hook gets standard input, output and error and nothing of what the
// client has open: its connection, lookups, the command channel, framework
// pipes. The hook looks at its own descriptors with the shell's built-ins.
TEST_F(ClientShellAndLocaleTest, AHookHasOnlyStandardInputOutputAndError)
{
    startClient();
    const std::string seen = dir.file("fds");
    const std::string hook = "out=; n=3; while [ $n -lt 1100 ]; do [ -e /proc/$$/fd/$n ] && out=\"$out $n\"; "
                             "n=$((n+1)); done; echo \"fds:$out\" > " + seen;
    ASSERT_EQ(ipc("CONFIG_WRITE_STRING,/Events/onClientBeforeBind.0403.6001," + hook), "OK");
    size_t clientHas = 0;
    for (int fd = 3; fd < 1100; ++fd)
        clientHas += access(("/proc/" + std::to_string(client.pid()) + "/fd/" + std::to_string(fd)).c_str(), F_OK) == 0;
    EXPECT_EQ(ipc("USE,pilab.1"), "FAILED: Not attached") << log();
    std::printf("the client has %zu descriptors above 2; the hook's above 2: %s", clientHas,
                readWholeFile(seen).c_str());
    EXPECT_GT(clientHas, 3u);
    EXPECT_EQ(readWholeFile(seen), "fds:\n");
}

class ClientLocaleTest : public ClientShellAndLocaleTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClientLocaleTest, CommandWordsHookFormsAndHostNamesFoldAsciiOnly)
{
    std::vector<std::string> env;
    if (std::string(GetParam()) == "tr_TR") {
        std::string why;
        const MadeLocale* turkish = MadeLocale::shared("tr_TR", why);
        if (turkish == nullptr)
            GTEST_SKIP() << "no Turkish locale can be made here: " << why;
        env = turkish->environment();
    } else {
        env = {std::string("LANG=") + GetParam(), std::string("LC_ALL=") + GetParam()};
    }
    startClient(env);

    const std::string list = ipc("list");
    EXPECT_EQ(list.rfind("Quillbridge Client IPC, below are the available devices:\n", 0), 0u) << list;
    EXPECT_NE(list.find(productUtf8), std::string::npos) << "not in the locale given:\n" << list;
    // The server's host name, written in capitals, in an address.
    EXPECT_NE(ipc("device info,PILAB.1").find("VENDOR ID: 0x0403\n"), std::string::npos)
        << ipc("device info,PILAB.1");

    // A hook entry of this client, never a device command to the server.
    const std::string marker = dir.file("bound");
    EXPECT_EQ(ipc("CUSTOM EVENT,pilab.1,onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=touch " + marker), "OK");
    const std::string entry = "CONFIG_READ_STRING,/Events/onClientAfterBind.0403.6001";
    ASSERT_TRUE(pumpEventsUntil([&] { return ipc(entry) == "touch " + marker; }, 30s)) << ini() << log();
    EXPECT_EQ(messages(47), 0u) << "the hook's text went to the server";

    // The server holds the request back, so the rule asks once.
    ASSERT_EQ(peer->command(R"({"cmd": "set", "auto_answer": false})")["event"].str(), "ok");
    EXPECT_EQ(ipc("auto use device,pilab.1"), "OK");
    EXPECT_TRUE(pumpEventsUntil([&] { return messages(25) >= 1; }, 30s)) << log();
    EXPECT_NE(ini().find("PEER1.24577.1027=1"), std::string::npos) << ini();
}

INSTANTIATE_TEST_SUITE_P(Locales, ClientLocaleTest, ::testing::Values("tr_TR", "C.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param) == "tr_TR" ? std::string("Turkish")
                                                                       : std::string("CUtf8");
                         });

} // namespace
