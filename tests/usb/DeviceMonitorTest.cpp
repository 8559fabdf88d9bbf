#include <linux/netlink.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>

#include <gtest/gtest.h>

#include "BridgeFixture.h"
#include "core/EventIds.h"
#include "core/OSDeviceAddedPayload.h"
#include "core/OsDeviceBoundEventPayload.h"
#include "support/FakeDrivers.h"
#include "support/TestSupport.h"
#include "usb/ClientDriver.h"
#include "usb/DeviceMonitor.h"
#include "usb/KernelPlatform.h"

namespace {

// The kernel as the monitor sees it: datagrams to receive, the controller's
// status files under a temporary root, and video devices that answer the two
// requests or not.
class FakeKernel : public KernelPlatform {
public:
    explicit FakeKernel(const std::string& root) : KernelPlatform(root) {}

    struct VideoDevice {
        bool hasCaptureFormat = true;
        std::string card;       // at most 32 bytes; 32 leaves no NUL
        std::string busInfo;
    };
    std::map<std::string, VideoDevice> videoDevices;   // by node, "/dev/video0"

    // Failures to give.
    int openError = 0;
    int bindError = 0;
    std::deque<int> pollErrors;   // one per poll, before anything else
    bool alwaysReady = false;     // poll says "input" even with nothing queued

    void send(const std::string& bytes, uint32_t sender = 0)
    {
        std::lock_guard<std::mutex> lock(mutex);
        datagrams.push_back({bytes, sender});
        idle = false;
        changed.notify_all();
    }
    // Wakes a waiting poll so that the monitor looks at its stop flag.
    void wake()
    {
        std::lock_guard<std::mutex> lock(mutex);
        woken = true;
        changed.notify_all();
    }
    // True once every datagram is taken and the monitor is polling again.
    bool waitIdle()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return idle && datagrams.empty(); });
    }

    struct Seen {
        int sockets = 0, socketsClosed = 0;
        uint32_t boundPort = 0, boundGroups = 0;
        int devicesOpen = 0;   // opened and not yet closed
        std::vector<std::string> opened;
        size_t receives = 0;
        std::set<size_t> capacities;
    };
    Seen seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return observed;
    }

    int openUeventSocket(int& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (openError != 0) {
            error = openError;
            return -1;
        }
        ++observed.sockets;
        return socketFd;
    }
    bool bindUeventSocket(int fd, uint32_t portId, uint32_t groups, int& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        observed.boundPort = portId;
        observed.boundGroups = groups;
        error = bindError;
        return fd == socketFd && bindError == 0;
    }
    int pollInput(int fd, int timeoutMs, int& error) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!pollErrors.empty()) {
            error = pollErrors.front();
            pollErrors.pop_front();
            return -1;
        }
        if (datagrams.empty()) {
            idle = true;
            changed.notify_all();
        }
        changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return !datagrams.empty() || woken || alwaysReady; });
        woken = false;
        return fd == socketFd && (!datagrams.empty() || alwaysReady) ? 1 : 0;
    }
    long receiveDatagram(int fd, void* buffer, size_t capacity, uint32_t& senderPortId, int& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++observed.receives;
        observed.capacities.insert(capacity);
        if (fd != socketFd || datagrams.empty()) {
            error = EAGAIN;
            return -1;
        }
        const Datagram d = datagrams.front();
        datagrams.pop_front();
        // A datagram longer than the buffer is cut, as the socket does.
        const size_t n = std::min(capacity, d.bytes.size());
        std::memcpy(buffer, d.bytes.data(), n);
        senderPortId = d.sender;
        return long(n);
    }
    int openDevice(const std::string& file, int& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        observed.opened.push_back(file);
        const bool belowRoot = file.compare(0, rootDirectory.size(), rootDirectory) == 0;
        auto it = belowRoot ? videoDevices.find(file.substr(rootDirectory.size())) : videoDevices.end();
        if (it == videoDevices.end()) {
            error = ENOENT;
            return -1;
        }
        ++observed.devicesOpen;
        openDevices[nextDeviceFd] = &it->second;
        return nextDeviceFd++;
    }
    int deviceControl(int fd, unsigned long request, void* argument, int& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = openDevices.find(fd);
        if (it == openDevices.end()) {
            error = EBADF;
            return -1;
        }
        const VideoDevice& device = *it->second;
        if (request == VIDIOC_ENUM_FMT) {
            auto* format = static_cast<v4l2_fmtdesc*>(argument);
            if (format->index != 0 || format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !device.hasCaptureFormat) {
                error = EINVAL;
                return -1;
            }
            format->pixelformat = V4L2_PIX_FMT_YUYV;
            return 0;
        }
        if (request == VIDIOC_QUERYCAP) {
            auto* capability = static_cast<v4l2_capability*>(argument);
            // Filled to the brim with whatever the driver left in the tail.
            std::memset(capability, 'X', sizeof *capability);
            std::memcpy(capability->card, device.card.data(), std::min(device.card.size() + 1, sizeof capability->card));
            std::memcpy(capability->bus_info, device.busInfo.data(),
                        std::min(device.busInfo.size() + 1, sizeof capability->bus_info));
            return 0;
        }
        error = ENOTTY;
        return -1;
    }
    void closeDescriptor(int fd) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd == socketFd)
            ++observed.socketsClosed;
        else if (openDevices.erase(fd) == 1)
            --observed.devicesOpen;
    }

private:
    static constexpr int socketFd = 50;
    struct Datagram {
        std::string bytes;
        uint32_t sender;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Datagram> datagrams;
    bool idle = false;
    bool woken = false;
    Seen observed;
    std::map<int, VideoDevice*> openDevices;
    int nextDeviceFd = 100;
};

// The added and bound events that reach the bus.
class MonitorEvents : public wxEvtHandler {
public:
    struct Added {
        int id;
        std::string osDevice;
        uint16_t vhciPort;
    };
    std::vector<Added> added;
    std::vector<OsDeviceBoundEventPayload> bound;
    std::vector<int> ids;

    MonitorEvents() { Bind(wxEVT_THREAD, &MonitorEvents::onEvent, this); }

private:
    void onEvent(wxThreadEvent& event)
    {
        ids.push_back(event.GetId());
        OSDeviceAddedPayload a;
        OsDeviceBoundEventPayload b;
        if (readPayload(event, a))
            added.push_back({event.GetId(), a.osDevice.utf8_string(), a.vhciPort});
        else if (readPayload(event, b))
            bound.push_back(b);
    }
};

// Status files as the kernel writes them: vhci_hcd.0 carries every
// controller's, "status" for the first and "status.N" for controller N.
const char* const statusOfController0 =
    "hub port sta spd dev      sockfd local_busid\n"
    "hs  0000 006 002 00040004 000005 3-1\n"
    "hs  0001 004 000 00000000 000000 0-0\n"
    "hs  0009 006 002 00040005 000006 3-10\n"
    "ss  0015 006 005 00040006 000007 4-1\n";
const char* const statusOfController1 =
    "hub port sta spd dev      sockfd local_busid\n"
    "hs  0030 004 000 00000000 000000 0-0\n"
    "hs  0031 006 002 00040007 000008 5-12\n";

struct MonitorFixture : ::testing::Test {
    TempDir dir;
    FakeKernel kernel{dir.path()};
    MonitorEvents events;
    std::atomic<bool> stop{false};
    DeviceMonitorSetup setup;
    pthread_t thread{};
    bool running = false;

    void SetUp() override
    {
        const std::string platform = dir.path() + "/sys/devices/platform";
        std::filesystem::create_directories(platform + "/vhci_hcd.0");
        std::filesystem::create_directories(platform + "/vhci_hcd.1");   // no status files of its own
        std::ofstream(platform + "/vhci_hcd.0/status") << statusOfController0;
        std::ofstream(platform + "/vhci_hcd.0/status.1") << statusOfController1;
        kernel.videoDevices["/dev/video0"] = {true, "USB Camera", "usb-vhci_hcd.0-1"};
        kernel.videoDevices["/dev/video1"] = {false, "Metadata", "usb-vhci_hcd.0-1"};
        kernel.videoDevices["/dev/video2"] = {true, std::string(32, 'C'), "usb-vhci_hcd.0-1"};
        setup.platform = &kernel;
        setup.bus = &events;
        setup.stop = &stop;
    }
    void TearDown() override
    {
        if (running)
            stopMonitor();
        events.DeletePendingEvents();
    }

    void process(const std::string& text, uint32_t sender = 0)
    {
        processKernelEvent(text.c_str(), text.size() + 1, sender, kernel, &events);
        wxTheApp->ProcessPendingEvents();
    }

    void startMonitor()
    {
        ASSERT_EQ(pthread_create(&thread, nullptr, linuxMonitoringThreadRoutine, &setup), 0);
        running = true;
    }
    void stopMonitor()
    {
        stop.store(true);
        kernel.wake();
        pthread_join(thread, nullptr);
        running = false;
    }
    // For a monitor that must end on its own; stops it when it does not.
    bool endsByItself()
    {
        timespec limit{};
        clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_sec += 5;
        if (pthread_timedjoin_np(thread, nullptr, &limit) == 0) {
            running = false;
            return true;
        }
        stopMonitor();
        return false;
    }
};

const std::string serialOn31 = "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0";

} // namespace

TEST_F(MonitorFixture, PortOfADeviceComesFromItsControllersStatus)
{
    const struct {
        const char* text;
        uint16_t port;   // port + 1, 0 = not found
    } cases[] = {
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0", 1},
        // Behind a hub on the port: the hub's bus id is the sixth field.
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1.2/3-1.2:1.0/tty/ttyACM0", 1},
        // The kernel writes "0009": decimal, not octal.
        {"add@/devices/platform/vhci_hcd.0/usb3/3-10/3-10:1.0/tty/ttyACM0", 10},
        {"add@/devices/platform/vhci_hcd.0/usb4/4-1/4-1:1.0/video4linux/video0", 16},
        // Controller 1's status lives under vhci_hcd.0 as status.1.
        {"add@/devices/platform/vhci_hcd.1/usb6/5-12/5-12:1.0/tty/ttyACM1", 32},
        // A bus id that only begins another one's is not that one.
        {"add@/devices/platform/vhci_hcd.1/usb6/5-1/5-1:1.0/tty/ttyACM1", 0},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-5/3-5:1.0/tty/ttyACM0", 0},
        {"add@/devices/platform/vhci_hcd.2/usb7/7-1/7-1:1.0/tty/ttyACM0", 0},   // no status.2
        {"add@/devices/platform/vhci_hcd../usb3/3-1/3-1:1.0/tty/ttyACM0", 0},
        {"add@/devices/platform/vhci_hcd.0x/usb3/3-1/3-1:1.0/tty/ttyACM0", 0},
        {"add@/devices/platform/vhci_hcd.0/usb3", 0},
        {"add@/devices/platform/vhci_hcd.0/usb3//3-1:1.0/tty/ttyACM0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(findVhciPortOfDevice(c.text, kernel), c.port);
    }
}

TEST(DeviceMonitorSound, CapturePcmDevicesOfOneDigitCards)
{
    const struct {
        const char* text;
        bool capture;
    } cases[] = {
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card1/pcmC1D0c", true},
        {"/sound/card1/pcmc", true},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card1/pcmC1D0p", false},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card1/controlC1", false},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card12/pcmC12D0c", false},
        {"/sound/card1/pcm", false},
        {"add@/sound/card1/pcmC1D0c\n", false},
        {"add@/sound/card1/pcmC1D0\nc", false},
        {"add@/sound/card\n/pcmC1D0c", false},
        {"/sound/card12/sound/card1/pcmC1D0c", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isSoundCaptureDevice(c.text), c.capture);
    }
}

TEST_F(MonitorFixture, KernelEventsBelowVhciHcdBecomeAddedEvents)
{
    const std::string card32(32, 'C');
    const struct {
        std::string text;
        uint32_t sender;
        int id;   // 0: nothing posted
        std::string osDevice;
        uint16_t port;
    } cases[] = {
        {serialOn31, 0, ID_OS_SERIAL_DEVICE_ADDED, "/dev/ttyACM0", 1},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-5/3-5:1.0/tty/ttyACM3", 0, ID_OS_SERIAL_DEVICE_ADDED, "/dev/ttyACM3",
         0},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/video4linux/video0", 0, ID_OS_VIDEO_DEVICE_ADDED,
         "/dev/video0 USB Camera usb-vhci_hcd.0-1", 1},
        // A card name that fills its field is read up to the field's end.
        {"add@/devices/platform/vhci_hcd.0/usb3/3-10/3-10:1.0/video4linux/video2", 0, ID_OS_VIDEO_DEVICE_ADDED,
         "/dev/video2 " + card32 + " usb-vhci_hcd.0-1", 10},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card1/pcmC1D0c", 0, ID_OS_AUDIO_DEVICE_ADDED,
         "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card1/pcmC1D0c", 1},
        // Passed over.
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/video4linux/video1", 0, 0, "", 0},   // no capture format
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/video4linux/video7", 0, 0, "", 0},   // does not open
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card1/pcmC1D0p", 0, 0, "", 0},
        {"remove@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0", 0, 0, "", 0},
        {"add@/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0", 0, 0, "", 0},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyUSB0", 0, 0, "", 0},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0/", 0, 0, "", 0},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/video4linux/..", 0, 0, "", 0},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM\xff", 0, 0, "", 0},   // not UTF-8
        // Only the kernel itself sends device events.
        {serialOn31, 4242, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        events.added.clear();
        process(c.text, c.sender);
        if (c.id == 0) {
            EXPECT_TRUE(events.added.empty());
            continue;
        }
        ASSERT_EQ(events.added.size(), 1u);
        EXPECT_EQ(events.added[0].id, c.id);
        EXPECT_EQ(events.added[0].osDevice, c.osDevice);
        EXPECT_EQ(events.added[0].vhciPort, c.port);
    }
    // Every device opened for probing was closed again.
    const FakeKernel::Seen seen = kernel.seen();
    EXPECT_EQ(seen.devicesOpen, 0);
    EXPECT_EQ(std::count(seen.opened.begin(), seen.opened.end(), dir.path() + "/dev/video1"), 1);
    EXPECT_EQ(std::count(seen.opened.begin(), seen.opened.end(), dir.path() + "/dev/.."), 0);
}

TEST_F(MonitorFixture, OnlyTheReceivedBytesUpToTheFirstNulAreTheText)
{
    // The summary line with the kernel's variables after it.
    process(serialOn31 + std::string("\0ACTION=add\0DEVPATH=/devices/x", 30));
    // A text without its NUL within the received bytes was cut short.
    processKernelEvent(serialOn31.data(), serialOn31.size(), 0, kernel, &events);
    processKernelEvent("add@/devices/platform/vhci_hcd.0/usb3/3-1/tty/ttyACM0", 20, 0, kernel, &events);
    processKernelEvent(nullptr, 0, 0, kernel, &events);
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(events.added.size(), 1u);
    EXPECT_EQ(events.added[0].osDevice, "/dev/ttyACM0");
}

TEST_F(MonitorFixture, MonitorThreadPostsWhatTheKernelSendsUntilItsStopFlag)
{
    // A kernel event is longer than the buffer; its summary line comes first.
    std::string longEvent = serialOn31 + '\0';
    longEvent += std::string(1000, 'V');
    // A datagram without a NUL of its own is passed over, even after a
    // longer one whose bytes would complete it.
    const std::string longName = "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM1234567";
    startMonitor();
    kernel.send(longName + '\0');
    kernel.send(std::string("remove@/devices/platform/vhci_hcd.0/usb3/3-1\0", 45));
    kernel.send(serialOn31.substr(0, serialOn31.size() - 1));   // ".../ttyACM", no NUL
    kernel.send(longEvent);
    kernel.send(std::string(600, 'A'));                         // no NUL in the buffer at all
    ASSERT_TRUE(kernel.waitIdle());
    ASSERT_TRUE(pumpEventsUntil([&] { return events.added.size() >= 2; }));
    stopMonitor();
    wxTheApp->ProcessPendingEvents();

    ASSERT_EQ(events.added.size(), 2u);
    EXPECT_EQ(events.added[0].osDevice, "/dev/ttyACM1234567");
    EXPECT_EQ(events.added[1].osDevice, "/dev/ttyACM0");
    EXPECT_EQ(events.added[1].vhciPort, 1);
    const FakeKernel::Seen seen = kernel.seen();
    EXPECT_EQ(seen.boundPort, uint32_t(getpid()));
    EXPECT_EQ(seen.boundGroups, 0xffffffffu);
    EXPECT_EQ(seen.sockets, 1);
    EXPECT_EQ(seen.socketsClosed, 1);
    EXPECT_EQ(seen.capacities, std::set<size_t>{deviceMonitorBufferSize});
}

TEST_F(MonitorFixture, ReadinessWithNothingToReceiveDoesNotHoldTheLoop)
{
    kernel.alwaysReady = true;
    kernel.pollErrors = {EINTR, EINTR};   // signals meant for other threads
    startMonitor();
    ASSERT_TRUE(pumpEventsUntil([&] { return kernel.seen().receives >= 20; }));
    kernel.send(serialOn31 + '\0');
    ASSERT_TRUE(pumpEventsUntil([&] { return events.added.size() == 1; }));
    stopMonitor();
    EXPECT_EQ(kernel.seen().socketsClosed, 1);
}

TEST_F(MonitorFixture, SocketFailuresAreLoggedAndEndTheMonitor)
{
    const struct {
        int openError, bindError, pollError;
        const char* text;   // null: nothing logged
    } cases[] = {
        {EMFILE, 0, 0, "Error 24 opening netlink socket for monitoring kernel events, Too many open files"},
        {0, EADDRINUSE, 0, "Error 98 binding netlink socket for monitoring kernel events, Address already in use"},
        {0, 0, EBADF, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.openError + c.bindError + c.pollError);
        LogCapture log{LogCapture::withVerbose};
        kernel.openError = c.openError;
        kernel.bindError = c.bindError;
        kernel.pollErrors.clear();
        if (c.pollError != 0)
            kernel.pollErrors.push_back(c.pollError);
        const FakeKernel::Seen before = kernel.seen();
        startMonitor();
        ASSERT_TRUE(endsByItself());
        const FakeKernel::Seen after = kernel.seen();
        EXPECT_EQ(after.socketsClosed - before.socketsClosed, after.sockets - before.sockets);
        const std::vector<LogCapture::Record> records = log.records();
        if (c.text == nullptr) {
            EXPECT_TRUE(records.empty()) << log.all();
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << log.all();
        EXPECT_EQ(records[0].level, wxLOG_Message);
        EXPECT_EQ(records[0].text, c.text);
        EXPECT_EQ(records[0].function, "linuxMonitoringThreadRoutine");
    }
}

// The monitor's added event reaches the driver, which names the server
// device on that port.
TEST_F(MonitorFixture, SerialPortOnABoundDeviceIsBoundToThatServerDevice)
{
    class Host : public NoDriverHost {
    public:
        wxString connectionLookupText(uint16_t connectionId) override
        {
            return connectionId == 3 ? "hub.example:7575" : "";
        }
        bool lookupDeviceFacts(uint16_t, uint32_t, DeviceFacts& out) override
        {
            out.deviceSerial = "SN1";
            out.idVendor = 0x2341;
            return true;
        }
    };
    KernelFreeDriver driver(&events, std::make_unique<Host>());
    driver.bind(3, 0x41, 1);    // on port 0
    driver.bind(4, 0x42, 10);   // on port 9, its server has no lookup text

    process(serialOn31);
    process("add@/devices/platform/vhci_hcd.0/usb3/3-10/3-10:1.0/tty/ttyACM1");
    process("add@/devices/platform/vhci_hcd.0/usb3/3-5/3-5:1.0/tty/ttyACM2");   // no such port

    // The driver takes the added events; one bound event comes of them.
    EXPECT_EQ(events.ids, std::vector<int>{ID_OS_SERIAL_DEVICE_BOUND});
    ASSERT_EQ(events.bound.size(), 1u);
    EXPECT_EQ(events.bound[0].connectionId, 3);
    EXPECT_EQ(events.bound[0].address, 0x41u);
    EXPECT_EQ(events.bound[0].osDevice, "/dev/ttyACM0");
    EXPECT_EQ(events.bound[0].serverName, "hub.example:7575");
    EXPECT_EQ(events.bound[0].deviceSerial, "SN1");
}

// With the real kernel: one socket per process port id, and datagrams from
// anyone but the kernel are received and passed over.
TEST(DeviceMonitorKernel, RealSocketTakesOnlyTheKernelsEvents)
{
    class Recording : public KernelPlatform {
    public:
        long receiveDatagram(int fd, void* buffer, size_t capacity, uint32_t& sender, int& error) override
        {
            const long n = KernelPlatform::receiveDatagram(fd, buffer, capacity, sender, error);
            std::lock_guard<std::mutex> lock(mutex);
            if (n >= 0)
                senders.push_back(sender);
            return n;
        }
        std::vector<uint32_t> received()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return senders;
        }

    private:
        std::mutex mutex;
        std::vector<uint32_t> senders;
    };
    Recording kernel;
    MonitorEvents events;
    std::atomic<bool> stop{false};
    DeviceMonitorSetup setup{&kernel, &events, &stop};

    // Another socket holds the process's port id: the monitor says so and ends.
    const int holder = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(holder, 0);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = uint32_t(getpid());
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    {
        LogCapture log{LogCapture::withVerbose};
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, linuxMonitoringThreadRoutine, &setup), 0);
        pthread_join(thread, nullptr);
        EXPECT_TRUE(log.has(wxLOG_Message,
                            "Error 98 binding netlink socket for monitoring kernel events, Address already in use"))
            << log.all();
    }
    close(holder);

    // A unicast from this process, once the monitor's socket is bound. The
    // sender takes a port id of its own first: left unbound, its first send
    // would bind it to the process id itself.
    const int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sender, 0);
    sockaddr_nl own{};
    own.nl_family = AF_NETLINK;
    own.nl_pid = uint32_t(getpid()) | 0x40000000u;
    ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, linuxMonitoringThreadRoutine, &setup), 0);
    const std::string forged = serialOn31 + '\0';
    int sendError = ECONNREFUSED;
    for (int i = 0; i < 500 && sendError == ECONNREFUSED; ++i) {
        sendError = sendto(sender, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&address),
                           sizeof address) >= 0
                        ? 0
                        : errno;
        if (sendError == ECONNREFUSED)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (sendError == 0) {
        EXPECT_TRUE(pumpEventsUntil([&] {
            const std::vector<uint32_t> senders = kernel.received();
            return std::find(senders.begin(), senders.end(), own.nl_pid) != senders.end();
        }));
    }
    stop.store(true);
    pthread_join(thread, nullptr);
    close(sender);
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(events.added.empty());
    if (sendError == EPERM)
        GTEST_SKIP() << "sending to a kernel-event socket needs CAP_NET_ADMIN";
    EXPECT_EQ(sendError, 0) << std::strerror(sendError);
}

TEST(DeviceMonitorProgram, StartAndStopTheProgramsMonitor)
{
    // The program's monitor: the real kernel and the program's bus (none in
    // tests, so nothing is posted). Stopping twice, or without a start, is
    // harmless.
    stopDeviceMonitor();
    ASSERT_EQ(startDeviceMonitor(), 0);
    EXPECT_TRUE(deviceMonitorRunning());
    stopDeviceMonitor();
    EXPECT_FALSE(deviceMonitorRunning());
    stopDeviceMonitor();
}
