// usbip_bridge_vm - runs inside the test VM (tests/vm/run-in-vm) and puts the
// driver's real kernel side against the real vhci_hcd: two remote devices
// (high speed and SuperSpeed, the test server's descriptor set) answered in
// process are granted, the kernel enumerates them, data goes through the
// kernel's own usbfs and back unchanged, an unlink crosses the bridge, and an
// unbind takes each device away again.

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/event.h>

#include <gtest/gtest.h>

#include "RemoteUsbDevice.h"
#include "VmSysfs.h"
#include "core/ServerMessage.h"
#include "support/TestSupport.h"
#include "usb/LinuxClientDriver.h"

namespace {

using namespace std::chrono_literals;

// Runs one test that acts from user space through usbfs and judges the outcome by what the kernel
// shows in sysfs, the vhci status files and the kernel log. A transfer goes from an ioctl through
// vhci_hcd to the driver, whose loopback host hands it to a RemoteUsbDevice in the same process;
// the answer returns through driverTxPut. Because the kernel acts on its own time, changes in
// sysfs and in the remote devices are polled with a limit. The steps depend on each other:
// handlers are connected before the driver starts, each device must be configured before its node
// is used, and the log is read last.
const std::string vhci = "/sys/devices/platform/vhci_hcd.0";

// The sysfs directory of the USB device with these ids, or "".
std::string findUsbDevice(uint16_t vendor, uint16_t product)
{
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, product);
    std::string found;
    if (DIR* d = opendir("/sys/bus/usb/devices")) {
        while (dirent* e = readdir(d)) {
            const std::string dir = std::string("/sys/bus/usb/devices/") + e->d_name;
            // Interface entries such as "1-1:1.0" have no idVendor, so they read as a bare ":" and
            // never match. The comparison is textual: 0x1209 and 0x7101 must read "1209:7101",
            // four lower-case digits each.
            if (e->d_name[0] != '.' && readText(dir + "/idVendor") + ":" + readText(dir + "/idProduct") == ids)
                found = dir;
        }
        closedir(d);
    }
    return found;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit. It
// runs again every 10 ms, so whatever it assigns keeps the value of its last run.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The status line of the port holding this devid ("hs  0000 006 003 00000004 ...").
std::string statusLineOf(uint32_t devid)
{
    char hex[16];
    // Eight digits, as in the dev column: devid 4 is looked for as "00000004".
    std::snprintf(hex, sizeof hex, "%08x", devid);
    // Further controllers have their ports in status.1, status.2 and so on. The first file that
    // does not open ends the search, and "" then means that no port holds the devid.
    for (int i = 0;; ++i) {
        std::ifstream in(vhci + (i == 0 ? std::string("/status") : "/status." + std::to_string(i)));
        if (!in)
            return "";
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream columns(line);
            std::string hub, port, status, speed, dev;
            columns >> hub >> port >> status >> speed >> dev;
            if (dev == hex)
                return line;
        }
    }
}

// The kernel's messages so far.
std::string kernelLog()
{
    std::string all;
    // Reading starts at the oldest record still kept. Without O_NONBLOCK the read after the last
    // record would wait for a new one instead of ending the loop.
    int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return all;
    char record[2048];
    for (;;) {
        ssize_t n = read(fd, record, sizeof record - 1);
        // EPIPE means that records were overwritten before they were read; the next read goes on
        // with the oldest one left.
        if (n < 0 && errno == EPIPE)
            continue;
        if (n <= 0)
            break;
        record[n] = '\0';
        all += record;
    }
    close(fd);
    return all;
}

// One device with the values expected of it. The test fills in sysfs and usbfs once the kernel has
// enumerated it; remote is not owned.
struct Attached {
    RemoteUsbDevice* remote;
    uint16_t connectionId;
    uint32_t devid;
    const char* hub;
    const char* speed;
    std::string sysfs;
    int usbfs = -1;
};

// Returns the number of bytes moved, or -1 with errno set. Bit 7 of ep gives the direction, so
// 0x81 reads and 0x02 writes. The timeout is in milliseconds: a lost answer fails after 5 s
// instead of hanging.
int bulk(int fd, unsigned ep, void* data, unsigned length)
{
    usbdevfs_bulktransfer t{};
    t.ep = ep;
    t.len = length;
    t.timeout = 5000;
    t.data = data;
    return ioctl(fd, USBDEVFS_BULK, &t);
}

TEST(RealVhci, GrantedDevicesAreEnumeratedCarryDataAndGoAgain)
{
    ASSERT_EQ(access((vhci + "/attach").c_str(), W_OK), 0) << "no vhci_hcd here";

    RemoteUsbDevice high(0x101, 0x1209, 0x7101, 2, "QB High Speed");
    RemoteUsbDevice super(0x102, 0x1209, 0x7102, 3, "QB SuperSpeed");
    high.holdEmptyBulkIn = true;
    super.holdEmptyBulkIn = true;
    high.isoInActual = {100, 0, 50};

    wxEvtHandler bus;
    auto loopback = std::make_unique<LoopbackDriverHost>();
    // Taken before the move, since the driver owns the host afterwards; the pointer is good only
    // while the driver lives.
    LoopbackDriverHost* host = loopback.get();
    LinuxClientDriver driver(&bus, std::move(loopback));
    for (auto* pair : {&high, &super}) {
        const uint16_t id = pair == &high ? 1 : 2;
        host->connect(id, [&driver, pair](uint16_t connectionId, uint8_t* message) {
            pair->handleRequest(message, [&driver, connectionId](uint8_t* answer) {
                driver.driverTxPut(answer, connectionId);
            });
        });
    }
    ASSERT_TRUE(driver.start());
    std::printf("# kernel %d.%d\n", driver.getKernelMajor(), driver.getKernelMinor());
    ASSERT_TRUE(driver.kernelHasSuperSpeedHub());

    // The connection ids must match those given to host->connect above, or a bind would arrive on
    // the other device's connection.
    std::vector<Attached> devices = {{&high, 1, 4, "hs", "480", "", -1}, {&super, 2, 5, "ss", "5000", "", -1}};
    // Both binds go out before either is waited for, so the time printed for the second device
    // includes the first one's transfers.
    const auto t0 = std::chrono::steady_clock::now();
    for (Attached& a : devices)
        driver.driverTxPut(a.remote->buildBindAck(), a.connectionId);

    for (Attached& a : devices) {
        SCOPED_TRACE(a.remote->productName);
        ASSERT_TRUE(waitUntil(
            [&] {
                a.sysfs = findUsbDevice(a.remote->idVendor, a.remote->idProduct);
                // The directory appears before the configuration is set, and interfaces can be
                // claimed only after that.
                return !a.sysfs.empty() && readText(a.sysfs + "/bConfigurationValue") == "1";
            },
            20s))
            << "not enumerated";
        std::printf("# %s: %s after %.2f s, status line \"%s\"\n", a.remote->productName.c_str(), a.sysfs.c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                    statusLineOf(a.devid).c_str());
        EXPECT_EQ(readText(a.sysfs + "/speed"), a.speed);
        EXPECT_EQ(readText(a.sysfs + "/product"), a.remote->productName);
        std::istringstream line(statusLineOf(a.devid));
        std::string hub, port, status;
        line >> hub >> port >> status;
        EXPECT_EQ(hub, a.hub);
        // 006 is vhci's state for a port in use, reached once the device has its address; a free
        // port shows 004.
        EXPECT_EQ(status, "006");

        char node[64];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(readText(a.sysfs + "/busnum").c_str()),
                      std::atoi(readText(a.sysfs + "/devnum").c_str()));
        a.usbfs = open(node, O_RDWR);
        ASSERT_GE(a.usbfs, 0) << node << ": " << std::strerror(errno);
        unsigned interface = 0;
        ASSERT_EQ(ioctl(a.usbfs, USBDEVFS_CLAIMINTERFACE, &interface), 0) << std::strerror(errno);

        // Bulk out on 0x02 comes back on 0x81, unchanged.
        for (unsigned size : {512u, 65536u, 1048576u}) {
            std::vector<uint8_t> out = RemoteUsbDevice::counterBytes(size, size / 512), in(size);
            // The write has to come first: a bulk read that finds no data is held by the remote
            // device.
            ASSERT_EQ(bulk(a.usbfs, 0x02, out.data(), size), int(size)) << std::strerror(errno);
            ASSERT_EQ(bulk(a.usbfs, 0x81, in.data(), size), int(size)) << std::strerror(errno);
            EXPECT_EQ(in, out) << size << " bytes";
        }
        uint8_t interrupt[64];
        EXPECT_EQ(bulk(a.usbfs, 0x83, interrupt, sizeof interrupt), 64);

        // A read with nothing to read waits on the remote device; cancelling
        // it makes the kernel send its unlink across.
        std::vector<uint8_t> buffer(512);
        usbdevfs_urb urb{};
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = 0x81;
        urb.buffer = buffer.data();
        urb.buffer_length = int(buffer.size());
        ASSERT_EQ(ioctl(a.usbfs, USBDEVFS_SUBMITURB, &urb), 0) << std::strerror(errno);
        // Cancelling waits until the request has reached the remote device; otherwise the unlink
        // might find nothing held there.
        ASSERT_TRUE(waitUntil([&] { return a.remote->heldRequests() == 1; }, 5s));
        ASSERT_EQ(ioctl(a.usbfs, USBDEVFS_DISCARDURB, &urb), 0) << std::strerror(errno);
        void* reaped = nullptr;
        // Blocks until the cancelled request is finished. The kernel refers to urb and buffer
        // until then, so both must outlive this call.
        ASSERT_EQ(ioctl(a.usbfs, USBDEVFS_REAPURB, &reaped), 0) << std::strerror(errno);
        EXPECT_EQ(reaped, &urb);
        EXPECT_TRUE(urb.status == -ECONNRESET || urb.status == -ENOENT) << urb.status;
        EXPECT_TRUE(waitUntil([&] { return a.remote->unlinksSeen() == 1 && a.remote->heldRequests() == 0; }, 5s));
        // And the device goes on working.
        std::vector<uint8_t> again = RemoteUsbDevice::counterBytes(512, 9), back(512);
        ASSERT_EQ(bulk(a.usbfs, 0x02, again.data(), 512), 512);
        ASSERT_EQ(bulk(a.usbfs, 0x81, back.data(), 512), 512);
        EXPECT_EQ(back, again);
    }

    // Isochronous IN on alternate setting 1: three packets answered with 100,
    // 0 and 50 bytes land at their offsets.
    {
        Attached& a = devices[0];
        unsigned interface = 1;
        ASSERT_EQ(ioctl(a.usbfs, USBDEVFS_CLAIMINTERFACE, &interface), 0) << std::strerror(errno);
        usbdevfs_setinterface alt{1, 1};
        ASSERT_EQ(ioctl(a.usbfs, USBDEVFS_SETINTERFACE, &alt), 0) << std::strerror(errno);
        // The packet descriptors follow the urb directly in memory, so one zeroed block holds the
        // urb and room for three of them.
        std::vector<uint8_t> storage(sizeof(usbdevfs_urb) + 3 * sizeof(usbdevfs_iso_packet_desc));
        auto* urb = reinterpret_cast<usbdevfs_urb*>(storage.data());
        std::vector<uint8_t> buffer(3 * 192, 0xee);
        urb->type = USBDEVFS_URB_TYPE_ISO;
        urb->endpoint = 0x84;
        urb->flags = USBDEVFS_URB_ISO_ASAP;
        urb->buffer = buffer.data();
        urb->buffer_length = int(buffer.size());
        urb->number_of_packets = 3;
        for (int i = 0; i < 3; ++i)
            urb->iso_frame_desc[i].length = 192;
        ASSERT_EQ(ioctl(a.usbfs, USBDEVFS_SUBMITURB, urb), 0) << std::strerror(errno);
        void* reaped = nullptr;
        ASSERT_EQ(ioctl(a.usbfs, USBDEVFS_REAPURB, &reaped), 0) << std::strerror(errno);
        EXPECT_EQ(urb->status, 0);
        // The sum of what arrived, 100 + 0 + 50, not the 576 bytes asked for.
        EXPECT_EQ(urb->actual_length, 150);
        EXPECT_EQ(urb->iso_frame_desc[0].actual_length, 100u);
        EXPECT_EQ(urb->iso_frame_desc[1].actual_length, 0u);
        EXPECT_EQ(urb->iso_frame_desc[2].actual_length, 50u);
        const std::vector<uint8_t> first = RemoteUsbDevice::counterBytes(100, 0), third = RemoteUsbDevice::counterBytes(50, 100);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
        // The third packet starts at 2 * 192 = 384 although only 100 bytes came before it. Its
        // counter goes on from 100, so the short packets do not break the sequence.
        EXPECT_TRUE(std::equal(third.begin(), third.end(), buffer.begin() + 384));
    }

    // The unbind: the port is free again and the device gone.
    for (Attached& a : devices) {
        SCOPED_TRACE(a.remote->productName);
        close(a.usbfs);
        driver.driverTxPut(ServerMessage::create(7, 0, a.remote->address), a.connectionId);
        EXPECT_TRUE(waitUntil([&] { return access(a.sysfs.c_str(), F_OK) != 0; }, 10s)) << a.sysfs << " still there";
        // A freed port no longer shows the devid, so the search through the status files comes
        // back empty.
        EXPECT_TRUE(waitUntil([&] { return statusLineOf(a.devid).empty(); }, 10s)) << statusLineOf(a.devid);
    }
    driver.stop();

    // Read after the driver has stopped, so that complaints raised while the devices were taken
    // away are included.
    const std::string log = kernelLog();
    for (const char* fault : {"cannot find a urb", "recv xbuf", "total length of iso packets", "received pdu size",
                              "unknown pdu", "recv iso_frame_descriptor"})
        EXPECT_EQ(log.find(fault), std::string::npos) << "the kernel logged \"" << fault << "\"";
}

} // namespace
