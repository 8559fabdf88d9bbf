// The real qbclient driven over its command channel: device commands and
// renames reach the independent test server as their messages, and the
// auto-find switch changes what LIST says and whether the client really
// searches, against a real mDNS responder (avahi-daemon) inside a network
// namespace the test makes.

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ClientProcess.h"
#include "support/TestServer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// The variable marks the inner run and also carries the outer run's temporary directory:
// runInOwnNetwork skips when it is set, the Inside test skips when it is not.
const char* const insideVariable = "QB_AUTOFIND_NAMESPACE_INSIDE";

// The client in its sandbox, with commands sent by more instances of it in
// the same mount namespace (where its channel's fixed paths are).
class DrivenClient {
public:
    // Only a reference to the directory is kept, so the caller's TempDir has to outlive this
    // object; the tests declare it first.
    explicit DrivenClient(TempDir& dir) : dir(dir) {}
    // A failed ASSERT returns from the test early; the kill here ends the client on that path too.
    ~DrivenClient() { client.stop(SIGKILL, 10s); }

    // Returning true does not mean that the command channel answers yet, so the tests follow this
    // with waitForReply on LIST.
    bool start() { return client.start(QB_CLIENT_BINARY, {"-c", dir.file("qbui.ini"), "-l", dir.file("client.log")}, dir.path()); }
    std::string log() const { return readWholeFile(dir.file("client.log")); }
    // The reply of one command (its standard output).
    std::string control(const std::string& command) { return controlReply(client.pid(), dir.file("control"), command); }
    // The command is sent again on each poll until the text shows up. Use it only for commands
    // that can be repeated, such as LIST; AUTOFIND would flip the switch every time.
    bool waitForReply(const std::string& command, const std::string& text, std::chrono::milliseconds limit = 30s)
    {
        return pumpEventsUntil([&] { return control(command).find(text) != std::string::npos; }, limit);
    }
    // Each poll searches the whole log from its start, so a line written before the call satisfies
    // it as well.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 30s)
    {
        return pumpEventsUntil([&] { return log().find(text) != std::string::npos; }, limit);
    }
    size_t logCount(const std::string& text) const
    {
        const std::string all = log();
        size_t n = 0;
        // The search resumes one character after the last hit, so overlapping hits count too: "aa"
        // is found twice in "aaa".
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    // True needs both an end within 20 seconds of SIGTERM and exit status 0; the status is looked
    // at only once the stop has succeeded.
    bool stop()
    {
        return client.stop(SIGTERM, 20s) && client.exitStatus() == 0;
    }

    TempDir& dir;
    ClientProcess client;
};

// The tests look for these values again further on: "FT232R" in LIST, and the serial and the ids
// in the messages the server receives.
const char* const fixture = R"({"devices": [
  {"address": 1, "vid": "0x0403", "pid": "0x6001", "vendor": "FTDI", "product": "FT232R USB UART",
   "serial": "A1", "descriptors": "bulk"}
]})";

// Three commands go to one device and are then checked in the server's own record of received
// messages, because the "OK" replies alone do not show what was sent.
TEST(ClientCommandsTest, DeviceCommandsAndRenameReachTheServerAsTheirMessages)
{
    TempDir dir;
    std::ofstream(dir.file("devices.json")) << fixture;
    TestServer server(dir.file("server"), 0,
                      {"--devices", dir.file("devices.json"), "--hello", R"({"hostname": "peerhost"})"});
    ASSERT_GT(server.port(), 0);
    // The server has to be running by now, since the port it got goes into the client's settings.
    std::ofstream(dir.file("qbui.ini")) << "[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" << server.port()
                                        << "\n";
    DrivenClient client(dir);
    ASSERT_TRUE(client.start());
    // The commands below name a device, so they wait until the client has listed it.
    ASSERT_TRUE(client.waitForReply("LIST", "FT232R")) << client.log();

    // 4294967297: connection 1, device address 1.
    EXPECT_EQ(client.control("CUSTOM EVENT,4294967297,led blink $VENDOR_ID$:$PRODUCT_ID$"), "OK\n");
    // The same device by host name and address: "peerhost" comes from the server's --hello, 1 is
    // the address in the fixture. The number above is 1 * 4294967296 + 1.
    EXPECT_EQ(client.control("CUSTOM EVENT,peerhost.1,port=off"), "OK\n");
    EXPECT_EQ(client.control("DEVICE RENAME,peerhost.1,Bench meter"), "OK\n");
    // The rename is sent last, so its arrival is the one waited for and the other two messages are
    // then looked up without a wait. The comma after the number keeps 42 from matching 420.
    ASSERT_TRUE(server.waitUntil({"\"event\":\"msg\"", "\"type\":42,"}, 1, 20s)) << client.log();

    auto command = server.matching({"\"event\":\"msg\"", "\"type\":47,"});
    ASSERT_EQ(command.size(), 1u);
    // The placeholders are filled with four hex digits and no prefix: 0x0403 and 0x6001 become
    // 0403:6001.
    EXPECT_NE(command[0].find("\"text\":\"led blink 0403:6001\""), std::string::npos) << command[0];
    auto power = server.matching({"\"event\":\"msg\"", "\"type\":48,"});
    ASSERT_EQ(power.size(), 1u);
    EXPECT_NE(power[0].find("\"on\":0"), std::string::npos) << power[0];
    auto rename = server.matching({"\"event\":\"msg\"", "\"type\":42,"});
    ASSERT_EQ(rename.size(), 1u);
    EXPECT_NE(rename[0].find("\"nickname\":\"Bench meter\""), std::string::npos) << rename[0];
    EXPECT_NE(rename[0].find("\"serial\":\"A1\""), std::string::npos) << rename[0];
    // This message carries the vendor id in decimal: 0x0403 is 4 * 256 + 3 = 1027.
    EXPECT_NE(rename[0].find("\"vid\":1027,"), std::string::npos) << rename[0];

    EXPECT_TRUE(client.stop()) << client.log();
}

// Runs one Inside test again in a network and mount namespace of its own:
// loopback with a second address and multicast, a private /run, and the
// responder's service directory replaced by the test's own.
void runInOwnNetwork(const std::string& insideTest)
{
    if (std::getenv(insideVariable) != nullptr)
        GTEST_SKIP() << "this is the inner run";
    // A trial run of unshare shows whether namespaces can be made at all; without root it is not
    // even tried.
    if (geteuid() != 0 || std::system("/usr/bin/unshare -n -m /bin/true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot make a network namespace here";
    // readlink writes no terminator, so one byte of the zeroed buffer is held back for it.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);

    TempDir dir;
    ::mkdir(dir.file("services").c_str(), 0755);
    // With sh -c the arguments after the script become $0 and $1, here the test binary and the
    // services directory. A new network namespace starts with loopback down, hence the first ip
    // command. set -e ends the script at the first failing step, and exec puts the test binary in
    // the shell's place, so the exit status seen outside is the test's own.
    const std::string script = "set -e; ip link set lo up; ip link set lo multicast on; "
                               "ip addr add 127.0.0.2/8 dev lo; mount -t tmpfs tmpfs /run; "
                               "mkdir -p /run/avahi-daemon; "
                               "if [ -d /etc/avahi/services ]; then mount --bind \"$1\" /etc/avahi/services; fi; "
                               "exec \"$0\" --gtest_filter=" +
                               insideTest;
    ClientProcess inner;
    ASSERT_TRUE(inner.start("/usr/bin/unshare",
                            {"-n", "-m", "--", "/bin/sh", "-c", script, self, dir.file("services")}, dir.path(),
                            {std::string(insideVariable) + "=" + dir.path()}));
    ASSERT_TRUE(inner.waitExit(240s));
    EXPECT_EQ(inner.exitStatus(), 0) << inner.output() << inner.errors();
    // A skipped test also exits with 0, so the summary line has to show that one test really
    // passed.
    EXPECT_NE(inner.output().find("[  PASSED  ] 1 test"), std::string::npos) << inner.output();
}

TEST(ClientAutoFindTest, AutoFindFindsAServerThroughARealResponder)
{
    if (access("/usr/sbin/avahi-daemon", X_OK) != 0 || access("/etc/avahi/services", F_OK) != 0)
        GTEST_SKIP() << "avahi-daemon is not installed (tools/install-deps --tests installs it)";
    // The name is used as the filter of the inner run and must stay equal to that of the test
    // below.
    runInOwnNetwork("ClientAutoFindTest.Inside");
}

TEST(ClientAutoFindTest, Inside)
{
    const char* outer = std::getenv(insideVariable);
    if (outer == nullptr)
        GTEST_SKIP() << "runs inside the namespace that AutoFindFindsAServerThroughARealResponder makes";
    // The script binds this directory over /etc/avahi/services, so a file written here is what the
    // responder finds there.
    const std::string services = std::string(outer) + "/services";
    TempDir dir;
    // One port on both loopback addresses: the responder names either.
    TestServer first(dir.file("first"), 0, {"--host", "127.0.0.2"});
    ASSERT_GT(first.port(), 0);
    // Two listeners can share a port number when their addresses differ; the first gets a free one
    // and the second asks for the same.
    TestServer second(dir.file("second"), first.port(), {"--host", "127.0.0.1"});
    ASSERT_EQ(second.port(), first.port());

    std::ofstream(services + "/bench.service")
        << "<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
           "<service-group><name>Bench</name><service><type>_qbusb._tcp</type><port>"
        << first.port() << "</port><txt-record>SERIAL=QB-0001</txt-record></service></service-group>\n";
    // /run is an empty tmpfs in here and holds no system bus socket, so the responder runs with
    // D-Bus off.
    std::ofstream(dir.file("avahi.conf")) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
                                             "enable-dbus=no\n[wide-area]\nenable-wide-area=no\n"
                                             "[publish]\npublish-workstation=no\npublish-hinfo=no\n"
                                             "publish-aaaa-on-ipv4=no\n";
    ClientProcess responder;
    const std::string responderDir = dir.file("responder");
    ::mkdir(responderDir.c_str(), 0755);
    ASSERT_TRUE(responder.start("/usr/sbin/avahi-daemon",
                                {"-f", dir.file("avahi.conf"), "--no-chroot", "--no-drop-root", "--no-rlimits"},
                                responderDir));
    // The client starts only after the service is published, so a search that finds nothing cannot
    // be blamed on a late responder.
    ASSERT_TRUE(pumpEventsUntil([&] { return responder.errors().find("successfully established") != std::string::npos; },
                          30s))
        << "the responder did not publish the service: " << responder.errors() << responder.output();

    // No ManualHubs entry here: a login at either server can then come only from the search.
    std::ofstream(dir.file("qbui.ini")) << "[General]\nBonjourLookupTimeout=1\nAutoRefreshLookupPeriod=2\n";
    DrivenClient client(dir);
    ASSERT_TRUE(client.start()); // with -e: auto-find off
    ASSERT_TRUE(client.waitForReply("LIST", "Auto-Find currently off")) << client.log();
    // With no such line yet, the wait for it below can be met only by the switch that follows.
    EXPECT_EQ(client.logCount("Auto-find (Bonjour) on"), 0u);

    // The same command turns the search on and, further down, off again, so it is sent exactly
    // once each time.
    EXPECT_EQ(client.control("AUTOFIND"), "OK\n");
    EXPECT_TRUE(client.waitForReply("LIST", "Auto-Find currently on")) << client.log();
    EXPECT_TRUE(client.waitForLog("Auto-find (Bonjour) on")) << client.log();
    EXPECT_TRUE(client.waitForLog("Auto-find (Bonjour SSL) on")) << client.log();
    // The responder may name either address, so a login at one of the two servers is enough.
    EXPECT_TRUE(pumpEventsUntil([&] { return first.count({"\"event\":\"login\""}) + second.count({"\"event\":\"login\""}) > 0; },
                          60s))
        << "the server behind the responder was not connected\n"
        << client.log();

    EXPECT_EQ(client.control("AUTOFIND"), "OK\n");
    EXPECT_TRUE(client.waitForReply("LIST", "Auto-Find currently off")) << client.log();
    EXPECT_TRUE(client.waitForLog("Auto-find (Bonjour) stopped")) << client.log();
    EXPECT_TRUE(client.waitForLog("Auto-find (Bonjour SSL) stopped")) << client.log();

    EXPECT_TRUE(client.stop()) << client.log();
    responder.stop(SIGTERM, 10s);
}

// A free TCP port on loopback, as the system hands one out.
int freeLoopbackPort()
{
    // The port stays zero in the zeroed address, which makes bind pick a free one; getsockname
    // then reads it back. Any failure leaves the result at 0, which the caller checks. Closing the
    // socket gives the port up so that the client can bind it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// The kernel completes a connection to a listening socket by itself, so true means that a listener
// exists, not that a program has accepted.
bool acceptsConnections(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Here the server dials the client, so the listener must be up before the server starts and logged
// as stopped before the port is probed.
TEST(ClientCommandsTest, ReverseOnAcceptsAServerThatDialsInAndReverseOffClosesTheListener)
{
    TempDir dir;
    std::ofstream(dir.file("devices.json")) << fixture;
    // A port of the test's own: the default one may be taken on this machine.
    int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    std::ofstream(dir.file("qbui.ini")) << "[General]\nAutoFind=0\nReverseLookupPort=" << port << "\n";
    DrivenClient client(dir);
    ASSERT_TRUE(client.start());
    // Seeing "off" first shows that the later "on" is the work of the command.
    ASSERT_TRUE(client.waitForReply("LIST", "Reverse Lookup currently off")) << client.log();

    EXPECT_EQ(client.control("REVERSE ON"), "OK\n");
    ASSERT_TRUE(client.waitForLog("ReverseLookupService listening on port " + std::to_string(port))) << client.log();
    // --connect gives the server the client's port to dial; the settings name no server, so the
    // device can reach LIST only through that connection.
    TestServer server(dir.file("server"), 0, {"--devices", dir.file("devices.json"), "--connect", std::to_string(port)});
    ASSERT_TRUE(client.waitForReply("LIST", "FT232R")) << client.log();
    EXPECT_NE(client.control("LIST").find("Reverse Lookup currently on"), std::string::npos);

    EXPECT_EQ(client.control("REVERSE OFF"), "OK\n");
    // The "OK" reply is not taken as proof that the listener is closed; the probe below waits for
    // this log line.
    ASSERT_TRUE(client.waitForLog("ReverseLookupService stopped")) << client.log();
    EXPECT_FALSE(acceptsConnections(port)) << "the listener is still there";
    EXPECT_TRUE(client.stop()) << client.log();
}

} // namespace
