#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeFixture.h"
#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "core/ThreadStart.h"
#include "core/ThreadEvents.h"

namespace {

using namespace std::chrono_literals;

struct AttachLine {
    unsigned port = 0;
    int fd = -1;
    unsigned devid = 0;
    unsigned speed = 0;
};

// The attach line, read back; its text must be exactly what "%u %d %u %u"
// gives: single blanks, no line end.
bool parseAttachLine(const std::string& text, AttachLine& line)
{
    if (std::sscanf(text.c_str(), "%u %d %u %u", &line.port, &line.fd, &line.devid, &line.speed) != 4)
        return false;
    char again[64];
    std::snprintf(again, sizeof again, "%u %d %u %u", line.port, line.fd, line.devid, line.speed);
    return text == again;
}

std::vector<VhciStandIn::Write> writesTo(VhciStandIn& vhci, const std::string& file)
{
    std::vector<VhciStandIn::Write> out;
    for (const auto& w : vhci.writes())
        if (w.file == file)
            out.push_back(w);
    return out;
}

TEST(VhciAttach, GrantGoesToAFreePortOfItsHubWithTheExactAttachLine)
{
    struct Case {
        const char* release;
        VhciStandIn::Layout layout;
        uint8_t speed;          // bind-ack speed
        unsigned port;          // in the attach line and the status file
        unsigned speedCode;     // the kernel's
        bool superSpeedHub;
    };
    const Case cases[] = {
        {"6.1.0-58-amd64", VhciStandIn::Layout::current, 2, 0, 3, false},
        {"6.1.0-58-amd64", VhciStandIn::Layout::current, 1, 0, 2, false},
        {"6.1.0-58-amd64", VhciStandIn::Layout::current, 0, 0, 1, false},
        {"6.1.0-58-amd64", VhciStandIn::Layout::current, 3, 8, 5, true},
        {"5.4.0", VhciStandIn::Layout::current, 4, 8, 5, true},
        {"4.13.0", VhciStandIn::Layout::current, 3, 8, 5, true},
        {"4.12.14", VhciStandIn::Layout::old, 2, 0, 3, false},
        // No version in the text counts as an old kernel.
        {"custom", VhciStandIn::Layout::old, 2, 0, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.release << " speed " << int(c.speed));
        RemoteUsbDevice device(0x11, 0x1209, 0x0001, c.speed);
        VhciStandIn::Options options;
        options.layout = c.layout;
        Bridge b(c.release, options);
        b.trapRequests(1);
        ASSERT_TRUE(b.start());
        ASSERT_EQ(b.grant(1, device), int(c.port));

        const auto attaches = writesTo(b.vhci, "attach");
        ASSERT_EQ(attaches.size(), 1u);
        AttachLine line;
        ASSERT_TRUE(parseAttachLine(attaches[0].text, line)) << "\"" << attaches[0].text << "\"";
        EXPECT_EQ(line.port, c.port);
        EXPECT_EQ(line.devid, 4u);   // the first compact address
        EXPECT_EQ(line.speed, c.speedCode);
        EXPECT_EQ(attaches[0].error, 0);
        auto d = b.vhci.deviceAt(int(c.port));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->superSpeed, c.superSpeedHub);
        EXPECT_EQ(d->devid, 4u);
        EXPECT_TRUE(b.events.ids.empty());
    }
}

TEST(VhciAttach, SuperSpeedTakesTheNextStatusFileUntilThereIsNone)
{
    // Two controllers of one port per hub: status has hs 0, ss 1; status.1
    // has hs 2, ss 3; there is no status.2.
    VhciStandIn::Options options;
    options.controllers = 2;
    options.portsPerHub = 1;
    RemoteUsbDevice a(0x21, 0x1209, 1, 3), c(0x22, 0x1209, 2, 3), d(0x23, 0x1209, 3, 3), hs(0x24, 0x1209, 4, 2);
    LogCapture log{LogCapture::withVerbose};
    Bridge b("5.4.0", options);
    b.trapRequests(1);
    ASSERT_TRUE(b.start());
    EXPECT_EQ(b.grant(1, a), 1);
    EXPECT_EQ(b.grant(1, c), 3);
    EXPECT_EQ(b.grant(1, d, 1s), -1);
    ASSERT_TRUE(pumpEventsUntil([&] { return !b.events.stopUsingAddresses.empty(); }, 10s)) << log.all();
    ASSERT_TRUE(log.waitFor("There are no more free vhci_hcd ports", 10s)) << log.all();
    EXPECT_TRUE(log.has(wxLOG_Error, "There are no more free vhci_hcd ports, this device cant be attached!"))
        << log.all();
    ASSERT_EQ(b.events.stopUsingAddresses, std::vector<uint32_t>{0x23});
    // The high-speed hub is counted apart.
    EXPECT_EQ(b.grant(1, hs), 0);
    EXPECT_EQ(writesTo(b.vhci, "attach").size(), 3u);
}

TEST(VhciAttach, KernelsBefore413RefuseSuperSpeedOnly)
{
    VhciStandIn::Options old;
    old.layout = VhciStandIn::Layout::old;
    RemoteUsbDevice super(0x31, 0x1209, 1, 3, "Fast Disk"), high(0x32, 0x1209, 2, 2), faster(0x33, 0x1209, 3, 4);
    LogCapture log{LogCapture::withVerbose};
    Bridge b("4.12.14", old);
    b.trapRequests(1);
    ASSERT_TRUE(b.start());
    EXPECT_EQ(b.grant(1, super, 1s), -1);
    ASSERT_TRUE(b.waitEvents(2)) << log.all();
    ASSERT_TRUE(log.waitFor("is a USB 3.0 device", 10s)) << log.all();
    EXPECT_TRUE(writesTo(b.vhci, "attach").empty());
    EXPECT_TRUE(log.has(wxLOG_Message, "\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or "
                                       "port, OR use Linux kernel 4.13 or later"))
        << log.all();
    ASSERT_EQ(b.events.ids, (std::vector<int>{ID_PERFORM_STOP_USING_DEVICE, ID_SHOW_MESSAGE}));
    EXPECT_EQ(b.events.stopUsingAddresses, std::vector<uint32_t>{0x31});
    EXPECT_EQ(b.events.texts.at(0), "\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port "
                                    "before using.\nOR use Linux kernel 4.13 or later");
    EXPECT_EQ(b.events.styles.at(0), 260u);

    // High speed is attached with code 3 from vhci_hcd/status.
    EXPECT_EQ(b.grant(1, high), 0);
    AttachLine line;
    ASSERT_TRUE(parseAttachLine(writesTo(b.vhci, "attach").at(0).text, line));
    EXPECT_EQ(line.speed, 3u);

    // A speed above SuperSpeed is not refused: it goes to the kernel as 5,
    // which an old kernel turns down.
    b.events.ids.clear();
    EXPECT_EQ(b.grant(1, faster, 1s), -1);
    ASSERT_TRUE(pumpEventsUntil([&] { return b.events.stopUsingAddresses.size() == 2; }, 10s)) << log.all();
    ASSERT_TRUE(log.waitFor("Error attaching remote device 51", 10s)) << log.all();
    const auto attaches = writesTo(b.vhci, "attach");
    ASSERT_EQ(attaches.size(), 2u);
    ASSERT_TRUE(parseAttachLine(attaches[1].text, line));
    EXPECT_EQ(line.speed, 5u);
    EXPECT_EQ(attaches[1].error, EINVAL);
    EXPECT_TRUE(log.has(wxLOG_Error, "Write error 22 while attaching device to the virtual host controller"));
    EXPECT_TRUE(log.has(wxLOG_Error, "Error attaching remote device 51 to vhci_hcd virtual port 1"));
    EXPECT_EQ(b.events.stopUsingAddresses.back(), 0x33u);
}

TEST(VhciAttach, EveryFailedBindAsksToStopUsingTheDevice)
{
    struct Case {
        const char* name;
        const char* release;
        VhciStandIn::Layout layout;
        std::vector<std::string> remove;   // files taken away first
        std::vector<std::string> empty;    // files emptied first
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"no attach file", "6.1.0", VhciStandIn::Layout::current, {"attach"}, {},
         {"Open error 2 while attaching device to the virtual host controller",
          "Error attaching remote device 65 to vhci_hcd virtual port 0"}},
        {"no status file", "6.1.0", VhciStandIn::Layout::current, {"status"}, {},
         {"There are no more free vhci_hcd ports, this device cant be attached!"}},
        {"empty status file", "6.1.0", VhciStandIn::Layout::current, {}, {"status"},
         {"Error 0 determining free virtual port"}},
        {"old kernel without the driver", "4.9.0", VhciStandIn::Layout::old, {"status"}, {},
         {"Error 2 reading vhci_hcd status, is the vhci_hcd driver loaded?"}},
        {"old kernel, empty status", "4.9.0", VhciStandIn::Layout::old, {}, {"status"},
         {"Error 0 reading free virtual port"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteUsbDevice device(0x41, 0x1209, 1, 2);
        LogCapture log{LogCapture::withVerbose};
        VhciStandIn::Options options;
        options.layout = c.layout;
        Bridge b(c.release, options);
        b.trapRequests(1);
        for (const auto& f : c.remove)
            std::remove((b.vhci.directory() + "/" + f).c_str());
        for (const auto& f : c.empty)
            std::fclose(std::fopen((b.vhci.directory() + "/" + f).c_str(), "w"));
        ASSERT_TRUE(b.start());
        EXPECT_EQ(b.grant(1, device, 2s), -1);
        ASSERT_TRUE(pumpEventsUntil([&] { return !b.events.stopUsingAddresses.empty(); }, 10s)) << log.all();
        for (const auto& t : c.texts)
            ASSERT_TRUE(log.waitFor(t, 10s)) << t << "\n" << log.all();
        for (const auto& t : c.texts)
            EXPECT_EQ(log.count(t), 1u) << t << "\n" << log.all();
        EXPECT_EQ(b.events.stopUsingAddresses, std::vector<uint32_t>{0x41});
        EXPECT_TRUE(b.vhci.usedPorts().empty());
    }
}

TEST(VhciAttach, NoThreadToReadTheDeviceRefusesTheBindAndTheDriverGoesOn)
{
    RemoteUsbDevice device(0x42, 0x1209, 1, 2);
    LogCapture log{LogCapture::withVerbose};
    Bridge b;
    b.trapRequests(1);
    ASSERT_TRUE(b.start());
    threadstart::injectFailures("USB/IP device reader", 1);
    EXPECT_EQ(b.grant(1, device, 2s), -1);
    threadstart::injectFailures("", 0);
    ASSERT_TRUE(pumpEventsUntil([&] { return !b.events.stopUsingAddresses.empty(); }, 10s)) << log.all();
    ASSERT_TRUE(log.waitFor("No reader for the USB/IP socket", 10s)) << log.all();
    EXPECT_EQ(log.count("Could not start the USB/IP device reader thread"), 1u) << log.all();
    EXPECT_TRUE(log.has(wxLOG_Error, "No reader for the USB/IP socket of device 66: not attached")) << log.all();
    EXPECT_EQ(b.events.stopUsingAddresses, std::vector<uint32_t>{0x42});
    EXPECT_TRUE(b.vhci.usedPorts().empty());
    // With threads to be had again, the same device is attached.
    EXPECT_EQ(b.grant(1, device), 0);
}

TEST(VhciAttach, ADriverWithoutItsThreadsDoesNotStart)
{
    for (const char* thread : {"USB/IP listener", "driver transmit"}) {
        SCOPED_TRACE(thread);
        LogCapture log{LogCapture::withVerbose};
        Bridge b;
        threadstart::injectFailures(thread, 1);
        EXPECT_FALSE(b.start());
        threadstart::injectFailures("", 0);
        EXPECT_EQ(log.count(std::string("Could not start the ") + thread + " thread"), 1u) << log.all();
    }
}

TEST(VhciAttach, UnbindDetachesAndTheKernelClosesTheSocket)
{
    RemoteUsbDevice device(0x51, 0x1209, 1, 2);
    LogCapture log{LogCapture::withVerbose};
    Bridge b;
    b.trapRequests(1);
    ASSERT_TRUE(b.start());
    const int port = b.grant(1, device);
    ASSERT_EQ(port, 0);
    auto d = b.vhci.deviceAt(port);
    b.release(1, 0x51);
    ASSERT_TRUE(b.vhci.waitPortFree(port));
    EXPECT_TRUE(d->waitDisconnected());
    const auto detaches = writesTo(b.vhci, "detach");
    ASSERT_EQ(detaches.size(), 1u);
    EXPECT_EQ(detaches[0].text, "0");
    EXPECT_EQ(detaches[0].error, 0);

    // The device is forgotten: another unbind writes nothing, and the port
    // serves the next grant.
    b.release(1, 0x51);
    EXPECT_EQ(b.grant(1, device), 0);
    EXPECT_EQ(writesTo(b.vhci, "detach").size(), 1u);
    EXPECT_TRUE(b.vhci.kernelErrors().empty());
    EXPECT_EQ(log.count("rror"), 0u) << log.all();
}

TEST(VhciAttach, FailedDetachesAreLoggedAndTheDeviceForgotten)
{
    for (bool noFile : {true, false}) {
        SCOPED_TRACE(noFile ? "no detach file" : "detach refused");
        RemoteUsbDevice device(0x52, 0x1209, 1, 2);
        LogCapture log{LogCapture::withVerbose};
        Bridge b;
        b.trapRequests(1);
        ASSERT_TRUE(b.start());
        ASSERT_EQ(b.grant(1, device), 0);
        if (noFile)
            std::remove((b.vhci.directory() + "/detach").c_str());
        else
            b.vhci.failDetach(0, EINVAL);
        b.release(1, 0x52);
        ASSERT_TRUE(log.waitFor("Failed to detach device from vhci_hcd")) << log.all();
        EXPECT_EQ(log.count(noFile ? "Open error 2 when detaching device from virtual host controller"
                                   : "Write error 22 when detaching device from virtual host controller"),
                  1u);
        b.release(1, 0x52);
        // The queue is in order: once a grant queued behind the second
        // unbind has landed, that unbind has been handled.
        RemoteUsbDevice marker(0x53, 0x1209, 2, 2);
        ASSERT_GE(b.grant(1, marker, 10s), 0) << log.all();
        EXPECT_EQ(log.count("Failed to detach device from vhci_hcd"), 1u) << log.all();
        EXPECT_EQ(writesTo(b.vhci, "detach").size(), noFile ? 0u : 1u);
    }
}

TEST(VhciAttach, ASecondBindAckForAnAttachedDeviceIsReleased)
{
    RemoteUsbDevice device(0x61, 0x1209, 1, 2);
    Bridge b;
    b.trapRequests(1);
    ASSERT_TRUE(b.start());
    ASSERT_EQ(b.grant(1, device), 0);
    b.driver->driverTxPut(device.buildBindAck(), 1);
    // The queue is in order: once another device granted behind it has
    // landed, the second bind ack has been handled.
    RemoteUsbDevice marker(0x62, 0x1209, 2, 2);
    ASSERT_EQ(b.grant(1, marker, 10s), 1);
    EXPECT_EQ(writesTo(b.vhci, "attach").size(), 2u);
    EXPECT_EQ(b.vhci.usedPorts(), (std::vector<int>{0, 1}));
    EXPECT_TRUE(b.events.ids.empty());
    // The one unbind detaches the one port.
    b.release(1, 0x61);
    EXPECT_TRUE(b.vhci.waitPortFree(0));
    EXPECT_EQ(writesTo(b.vhci, "detach").size(), 1u);
}

TEST(VhciAttach, ClosedConnectionDetachesItsDevicesThenFreesTheirAddresses)
{
    RemoteUsbDevice first(0x71, 0x1209, 1, 2), second(0x72, 0x1209, 2, 3), other(0x73, 0x1209, 3, 2),
        later(0x74, 0x1209, 4, 2);
    Bridge b;
    b.trapRequests(1);
    b.trapRequests(2);
    b.trapRequests(3);
    ASSERT_TRUE(b.start());
    ASSERT_EQ(b.grant(1, first), 0);
    ASSERT_EQ(b.grant(1, second), 8);
    ASSERT_EQ(b.grant(2, other), 1);

    ConnectionEvent closed;
    closed.connectionId = 1;
    closed.state = ConnectionEvent::stateClosed;
    postPayloadEvent(ID_CONNECTION_EVENT, closed, &b.events);
    ASSERT_TRUE(pumpEventsUntil([&] { return b.vhci.usedPorts() == std::vector<int>{1}; }));
    EXPECT_EQ(writesTo(b.vhci, "detach").size(), 2u);

    // Compact addresses 4 and 5 were the closed connection's: they are
    // handed out again, lowest first.
    ASSERT_EQ(b.grant(3, later), 0);
    AttachLine line;
    ASSERT_TRUE(parseAttachLine(writesTo(b.vhci, "attach").back().text, line));
    EXPECT_EQ(line.devid, 4u);
}

TEST(VhciAttach, AConnectionClosingWithItsBindAckQueuedLeavesNothingAttached)
{
    RemoteUsbDevice device(0x81, 0x1209, 1, 2), staying(0x82, 0x1209, 2, 2);
    Bridge b;
    b.trapRequests(1);
    b.trapRequests(2);
    ASSERT_TRUE(b.start());
    ASSERT_EQ(b.grant(2, staying), 0);
    // The closed-connection handler found nothing bound yet, so all it
    // queued behind the bind ack is the connection-closed message.
    b.driver->driverTxPut(device.buildBindAck(), 1);
    b.driver->driverTxPut(ClientDriver::buildConnectionClosedMessage(1), 1);
    b.release(2, 0x99);
    ASSERT_TRUE(pumpEventsUntil([&] { return writesTo(b.vhci, "detach").size() == 1; }));
    EXPECT_EQ(writesTo(b.vhci, "attach").size(), 2u);
    EXPECT_EQ(b.vhci.usedPorts(), std::vector<int>{0});
}

TEST(VhciAttach, StopDetachesEveryDeviceAndEndsEvenWhenADetachFails)
{
    for (bool failOne : {false, true}) {
        SCOPED_TRACE(failOne ? "one detach fails" : "both detach");
        RemoteUsbDevice high(0x91, 0x1209, 1, 2), super(0x92, 0x1209, 2, 3);
        LogCapture log{LogCapture::withVerbose};
        Bridge b;
        b.serve(1, high);
        b.serve(2, super);
        ASSERT_TRUE(b.start());
        ASSERT_EQ(b.grant(1, high), 0);
        ASSERT_EQ(b.grant(2, super), 8);
        auto h = b.vhci.deviceAt(0), s = b.vhci.deviceAt(8);
        // Both devices are in use while the driver stops.
        ASSERT_TRUE(h->enumerate().ok);
        ASSERT_TRUE(s->enumerate().ok);
        if (failOne)
            b.vhci.failDetach(8, EINVAL);

        const auto t0 = std::chrono::steady_clock::now();
        b.driver->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_EQ(writesTo(b.vhci, "detach").size(), 2u);
        // The device whose detach failed loses its socket all the same, and
        // the kernel lets it go.
        EXPECT_TRUE(h->waitDisconnected());
        EXPECT_TRUE(s->waitDisconnected());
        EXPECT_TRUE(b.vhci.waitPortFree(8));
        EXPECT_EQ(log.count("Write error 22 when detaching device from virtual host controller"), failOne ? 1u : 0u);
        EXPECT_TRUE(b.vhci.kernelErrors().empty());
    }
}

TEST(VhciAttach, StartFailsWhenTheListenerNameIsTaken)
{
    LogCapture log{LogCapture::withVerbose};
    Bridge a, b;
    b.driver->listenName = a.driver->listenName;
    ASSERT_TRUE(a.start());
    EXPECT_FALSE(b.start());
    EXPECT_EQ(log.count("bind unix domain socket server, error 98 (Address already in use)"), 1u) << log.all();
}

namespace {

// A driver whose start first lets the test look at the slot.
class WatchedStartDriver : public LinuxClientDriver {
public:
    using LinuxClientDriver::LinuxClientDriver;
    std::function<void()> beforeStart;
    bool start() override
    {
        if (beforeStart)
            beforeStart();
        return LinuxClientDriver::start();
    }
};

} // namespace

// The protocol threads hand every USB answer to whatever driver the slot
// holds. One whose start fails (the listener name held by another client) is
// deleted again: they must never have seen it.
TEST(VhciAttach, ADriverWhoseStartFailsIsNeverHandedAnswers)
{
    LogCapture log{LogCapture::withVerbose};
    Bridge holder;
    ASSERT_TRUE(holder.start());
    PostedEvents events;
    ClientDriver* slot = nullptr;
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    std::atomic<int> handedToADriver{0};
    std::thread protocol([&] {
        while (!done) {
            uint8_t* answer = ServerMessage::create(MSG_BULK_INT_TRANSFER_ACK, 16);
            ClientDriver* driver = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
            if (driver != nullptr) {
                ++handedToADriver;
                driver->driverTxPut(answer, 1);
            } else {
                ServerMessage::release(answer);
            }
            ++answers;
        }
    });
    std::vector<wxString> told;
    const int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        createClientDriver(
            slot,
            [&] {
                auto* driver = new WatchedStartDriver(&events, std::make_unique<LoopbackDriverHost>(),
                                                      &holder.vhci.platform());
                driver->listenName = holder.driver->listenName;
                // Answers keep coming while the start is under way.
                driver->beforeStart = [&answers] {
                    const int from = answers.load();
                    waitUntil([&] { return answers.load() > from + 100; }, 30s);
                };
                return driver;
            },
            [&](const wxString& text) { told.push_back(text); });
        EXPECT_EQ(slot, nullptr);
    }
    done = true;
    protocol.join();
    EXPECT_EQ(handedToADriver.load(), 0);
    EXPECT_EQ(told.size(), size_t(rounds));
    EXPECT_EQ(log.count("bind unix domain socket server, error 98 (Address already in use)"), size_t(rounds))
        << log.all();
}

// The listener is reachable by every local process (an abstract name has no
// file permissions); only this process may speak USB/IP on it.
TEST(VhciAttach, TheListenerTurnsAwayOtherProcesses)
{
    LogCapture log{LogCapture::withVerbose};
    Bridge b;
    b.trapRequests(1);
    ASSERT_TRUE(b.start());
    RemoteUsbDevice device(0xa1, 0x1209, 1, 2);
    ASSERT_EQ(b.grant(1, device), 0);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& name = b.driver->listenName;
    std::memcpy(address.sun_path, name.data(), name.size());
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    // A CMD_SUBMIT for the attached device: a bulk OUT of 4 bytes on ep 2.
    const std::vector<uint8_t> submit = bytesOf("00000001 00000001 00000004 00000000 00000002 00000000 00000004"
                                                "00000000 00000000 00000000 0000000000000000 01020304");
    const pid_t child = fork();
    if (child == 0) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
            _exit(2);
        if (send(fd, submit.data(), submit.size(), MSG_NOSIGNAL) < 0) {
            // Refused before we could send: that is a closed socket too.
        }
        // Closed with our request unread: end of file or a reset.
        char byte;
        const ssize_t n = recv(fd, &byte, 1, 0);
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(log.waitFor("USB/IP connection from process " + std::to_string(child) + " refused")) << log.all();
    // The refusal comes before anything is read from that socket and no
    // reader is ever started for it: nothing from it can reach the server
    // later, so no marker is needed.
    EXPECT_EQ(b.trap.size(), 0u);
}

} // namespace
