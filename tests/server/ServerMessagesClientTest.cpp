// The real qbclient against the test server: a device list, a use the server
// asks for, the grant on its way to the driver queue, and server texts, as
// the client's log shows them.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/PeerProcess.h"
#include "support/ClientProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// A network namespace of this test's own with its loopback up, so that the
// client's driver can have its fixed local socket name even when other
// clients run at the same time. Without the rights to make one the test runs
// in the namespace it is in.
void ownNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) != 0)
        return;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        ioctl(fd, SIOCSIFFLAGS, &request);
    }
    close(fd);
}

} // namespace

TEST(ServerMessagesClient, DeviceListUseGrantAndTextsReachTheClient)
{
    if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs the rights to make a mount namespace";
    ownNetworkNamespace();
    TempDir dir;
    std::ofstream(dir.file("devices.json"))
        << R"({"devices": [{"address": 1, "vid": "0x1234", "pid": "0x0001", "product": "Bulk Gadget",
                            "descriptors": "bulk"}]})";
    PeerProcess peer({"--auto", "--devices", dir.file("devices.json")});
    ASSERT_TRUE(peer.running());
    {
        std::ofstream ini(dir.file("qbui.ini"));
        ini << "[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" << peer.port() << "\n";
    }
    ClientProcess client;
    const std::string log = dir.file("client.log");
    // The client's own mount namespace: the kernel's vhci_hcd driver directory
    // and a /tmp of its own; it runs from the test's directory.
    ASSERT_TRUE(startCopiedClient(client, dir.path(), {"-c", dir.file("qbui.ini"), "-l", log, "-m"}));

    // The device list goes out on the client's ready message.
    size_t from = 0;
    Json ready = peer.waitFor("msg", [](const Json& e) { return e["type"].asInt() == 9; }, from, 20s);
    ASSERT_EQ(ready["type"].asInt(), 9) << readWholeFile(log);
    // The peer reports the ready message before it answers it: the use
    // request below must not overtake the list.
    Json listed = peer.waitFor("sent", [](const Json& e) { return e["type"].asInt() == 16; }, from, 20s);
    ASSERT_EQ(listed["type"].asInt(), 16) << readWholeFile(log);

    // Texts from the server are shown (here: logged) as texts.
    ASSERT_EQ(peer.command(R"({"cmd": "text", "key": "EXIT_MENU_ITEM"})")["event"].str(), "ok");
    ASSERT_EQ(peer.command(R"({"cmd": "plain_text", "text": "maintenance at 5 %s"})")["event"].str(), "ok");
    EXPECT_TRUE(waitForFileText(log, "Exit (127.0.0.1:" + std::to_string(peer.port()) + ")", 30s)) << readWholeFile(log);
    EXPECT_TRUE(waitForFileText(log, "maintenance at 5 %s", 30s)) << readWholeFile(log);

    // The server asks the client to use its device. The client sends the use
    // request only for a device its records hold, so the device list has
    // arrived; the server's grant (bind ack 1 with the descriptor block) is
    // then taken from the driver queue, as the trace shows.
    ASSERT_EQ(peer.command(R"({"cmd": "use_device", "address": 1})")["event"].str(), "ok");
    from = 0;
    Json use = peer.waitFor("msg", [](const Json& e) { return e["type"].asInt() == 25; }, from, 20s);
    ASSERT_EQ(use["type"].asInt(), 25) << readWholeFile(log) << client.output();
    EXPECT_EQ(use["address"].asInt(), 1);
    EXPECT_EQ(use["payload_len"].asInt(), 0);
    from = 0;
    Json sent = peer.waitFor(
        "sent", [](const Json& e) { return e["type"].asInt() == 39; }, from, 30s);
    EXPECT_EQ(sent["size"].asInt(), 33 + 4 + 1 + 65553 + int64_t(std::strlen("Bulk Gadget")) + 1);
    EXPECT_TRUE(waitForFileText(log, "u->d:39 01", 30s)) << readWholeFile(log) << client.output();

    ASSERT_TRUE(client.stop(SIGTERM, 20s)) << readWholeFile(log);
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();
}
