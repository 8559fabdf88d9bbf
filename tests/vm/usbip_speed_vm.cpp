// usbip_speed_vm - runs inside the test VM (tests/vm/usbip-speed-vm) and
// prints how fast bulk data crosses three roads to the same real USB device,
// a configfs SourceSink gadget ("gadget zero") on dummy_hcd:
//
//   direct   usbfs on the gadget where dummy_hcd enumerates it, the ceiling;
//   kernel   the kernel's own USB/IP: usbip-host takes the gadget, one end of
//            a loopback TCP connection goes to its usbip_sockfd, the other to
//            vhci_hcd's attach, and usbfs works on the device vhci_hcd shows;
//   client   the client's road in this process (the real LinuxClientDriver on
//            the real vhci_hcd, ClientDriver, Connection, TCPTransport and
//            ProtocolHandler) to a lean server process, forked from this one,
//            that serves the gadget through usbfs: every request becomes a
//            URB at once and its answer leaves when the URB is reaped.
//
// The server is C++ because the Python usbfs test server costs more per
// request on the emulated CPU than either kernel road, and would measure
// itself. Every byte is checked: the gadget sends and expects the mod-63
// pattern of each packet, IN data is compared here, and a wrong OUT byte
// makes the gadget halt its endpoint, which fails the row. Nothing is judged;
// figures only.
//
// The client and kernel roads cannot hold the gadget at once: they take
// turns, client then kernel, for a number of rounds, so that a change in the
// host's load falls on both alike; the table shows the mean of the rounds.
//
// Usage: usbip_speed_vm [--quick] [--high-speed] [--rounds N] [seconds per row]
//   --quick       a few hundred requests a row, one round (the smoke run)
//   --high-speed  the gadget at high speed (dummy_hcd's frame limit, about
//                 53 MB/s, then caps every road); the default is SuperSpeed
//   --rounds N    turns of the client and kernel roads (default 2)

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <wx/app.h>
#include <wx/event.h>
#include <wx/init.h>
#include <wx/log.h>

#include "VmSysfs.h"
#include "WholeRoad.h"
#include "core/BulkIntTransferLayout.h"
#include "core/ByteOrder.h"
#include "core/ConnectionEvent.h"
#include "core/ControlTransferLayout.h"
#include "core/EndpointRequestLayout.h"
#include "core/EventIds.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "core/ThreadEvents.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "usb/DriverSlotAnswers.h"
#include "usb/LinuxClientDriver.h"
#include "usb/UsbIpCodec.h"

namespace {

using namespace wholeRoad;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// usbfs's URB without its trailing table of isochronous packets (a flexible
// array, which C++ cannot hold inside another object); bulk and control URBs
// never reach that table.
struct Urb {
    unsigned char type;
    unsigned char endpoint;
    int status;
    unsigned int flags;
    void* buffer;
    int buffer_length;
    int actual_length;
    int start_frame;
    int number_of_packets;
    int error_count;
    unsigned int signr;
    void* usercontext;
};
static_assert(sizeof(Urb) == offsetof(usbdevfs_urb, iso_frame_desc), "usbfs URB layout");
static_assert(offsetof(Urb, usercontext) == offsetof(usbdevfs_urb, usercontext), "usbfs URB layout");

const char* const gadget = "/sys/kernel/config/usb_gadget/qbspeed";
const char* const vhci = "/sys/devices/platform/vhci_hcd.0";
const char* const stub = "/sys/bus/usb/drivers/usbip-host";

[[noreturn]] void fail(const std::string& what)
{
    std::printf("FAIL: %s\n", what.c_str());
    std::fflush(stdout);
    std::exit(1);
}

bool writeText(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

void mustWrite(const std::string& path, const std::string& text)
{
    if (!writeText(path, text))
        fail("cannot write \"" + text + "\" to " + path + ": " + std::strerror(errno));
}

template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The configured gadget-zero device below a controller ("dummy_hcd" or
// "vhci_hcd") whose usbfs node exists, or "".
std::string gadgetBelow(const char* controller)
{
    std::string found;
    if (DIR* d = opendir("/sys/bus/usb/devices")) {
        while (dirent* e = readdir(d)) {
            const std::string dir = std::string("/sys/bus/usb/devices/") + e->d_name;
            if (e->d_name[0] == '.' || std::strchr(e->d_name, ':') != nullptr)
                continue;
            if (readText(dir + "/idVendor") != "0525" || readText(dir + "/idProduct") != "a4a0" ||
                readText(dir + "/bConfigurationValue") != "1")
                continue;
            char real[PATH_MAX];
            if (realpath(dir.c_str(), real) != nullptr && std::strstr(real, (std::string("/") + controller + ".").c_str()))
                found = dir;
        }
        closedir(d);
    }
    return found;
}

std::string devnode(const std::string& sysfs)
{
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(readText(sysfs + "/busnum").c_str()),
                  std::atoi(readText(sysfs + "/devnum").c_str()));
    return node;
}

std::string waitForGadget(const char* controller, std::chrono::seconds limit)
{
    std::string found;
    waitUntil([&] { return !(found = gadgetBelow(controller)).empty() && access(devnode(found).c_str(), R_OK) == 0; },
              limit);
    return found;
}

struct Endpoints {
    unsigned in = 0, out = 0, maxPacket = 512;
};

Endpoints endpointsOf(const std::string& sysfs)
{
    const std::string name = sysfs.substr(sysfs.rfind('/') + 1);
    const std::string interface = sysfs + "/" + name + ":1.0";
    Endpoints e;
    if (DIR* d = opendir(interface.c_str())) {
        while (dirent* x = readdir(d)) {
            if (std::strncmp(x->d_name, "ep_", 3) != 0)
                continue;
            const std::string ep = interface + "/" + x->d_name;
            if (readText(ep + "/type") != "Bulk")
                continue;
            const unsigned address = unsigned(std::strtoul(x->d_name + 3, nullptr, 16));
            (readText(ep + "/direction") == "in" ? e.in : e.out) = address;
            e.maxPacket = unsigned(std::strtoul(readText(ep + "/wMaxPacketSize").c_str(), nullptr, 16));
        }
        closedir(d);
    }
    if (e.in == 0 || e.out == 0 || e.maxPacket == 0)
        fail("no bulk endpoint pair on " + interface);
    return e;
}

// ---- the gadget -----------------------------------------------------------------------

void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        fail("\"" + command + "\" failed");
}

void startGadget(bool superSpeed)
{
    // dummy_hcd takes its speed when it is loaded.
    (void)std::system("modprobe -r dummy_hcd 2>/dev/null");
    run(std::string("modprobe dummy_hcd") + (superSpeed ? " is_super_speed=1" : ""));
    run("modprobe libcomposite && modprobe usb_f_ss_lb && modprobe usbip-host");
    if (access("/sys/kernel/config/usb_gadget", F_OK) != 0)
        run("mount -t configfs configfs /sys/kernel/config");
    const std::string g = gadget;
    for (const char* dir : {"", "/strings", "/strings/0x409", "/configs", "/configs/c.1", "/functions",
                            "/functions/SourceSink.0"})
        mkdir((g + dir).c_str(), 0755);
    mustWrite(g + "/idVendor", "0x0525");
    mustWrite(g + "/idProduct", "0xa4a0");
    mustWrite(g + "/strings/0x409/manufacturer", "Quillbridge tests");
    mustWrite(g + "/strings/0x409/product", "gadget zero");
    mustWrite(g + "/strings/0x409/serialnumber", "QBS0001");
    // Byte i of each packet is i % 63, both ways; the gadget checks what it gets.
    mustWrite(g + "/functions/SourceSink.0/pattern", "1");
    if (symlink((g + "/functions/SourceSink.0").c_str(), (g + "/configs/c.1/SourceSink.0").c_str()) != 0)
        fail("cannot link the function into the configuration");
    mustWrite(g + "/UDC", "dummy_udc.0");
}

// ---- bulk loopback through usbfs -------------------------------------------------------

struct Row {
    bool in;
    size_t size;
    unsigned inFlight;
};

struct Limits {
    size_t requests;
    double seconds;
};

struct Figures {
    double megabytesPerSecond = 0, requestsPerSecond = 0, p50 = 0, p99 = 0;
    double guestCpu = 0;    // microseconds a request, every CPU of the guest
    double serverCpu = -1;  // of that, the usbfs server process (client road)
};

// CPU time in clock ticks: busy time of the whole guest from /proc/stat (the
// kernel's USB/IP threads and softirqs included), or of one process.
long long guestBusyTicks()
{
    std::ifstream in("/proc/stat");
    std::string cpu;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    return user + nice + system + irq + softirq + steal;
}

pid_t serverPid = 0;

long long processTicks(pid_t pid)
{
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    long long user = 0, system = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    fields >> user >> system;
    return user + system;
}

Figures measure(const std::string& sysfs, const Row& row, const Limits& limits, const char* road)
{
    const Endpoints ep = endpointsOf(sysfs);
    const std::string node = devnode(sysfs);
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fail(std::string(road) + ": cannot open " + node + ": " + std::strerror(errno));
    unsigned interface = 0;
    if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0)
        fail(std::string(road) + ": cannot claim interface 0: " + std::strerror(errno));

    std::vector<uint8_t> pattern(row.size);
    for (size_t i = 0; i < row.size; ++i)
        pattern[i] = uint8_t((i % ep.maxPacket) % 63);
    std::vector<std::vector<uint8_t>> buffers(row.inFlight, pattern);
    std::vector<Urb> urbs(row.inFlight);
    std::vector<Clock::time_point> sent(row.inFlight);
    std::vector<double> latencies;
    size_t issued = 0, done = 0, flying = 0;

    auto submit = [&](size_t k) {
        Urb& u = urbs[k];
        std::memset(&u, 0, sizeof u);
        u.type = USBDEVFS_URB_TYPE_BULK;
        u.endpoint = (unsigned char)(row.in ? ep.in : ep.out);
        u.buffer = buffers[k].data();
        u.buffer_length = int(row.size);
        u.usercontext = reinterpret_cast<void*>(k);
        if (row.in) {
            // Data that never arrived must not pass for the pattern.
            buffers[k].front() = 0xee;
            buffers[k].back() = 0xee;
        }
        sent[k] = Clock::now();
        if (ioctl(fd, USBDEVFS_SUBMITURB, &u) != 0)
            fail(std::string(road) + ": submit failed: " + std::strerror(errno));
        ++issued;
        ++flying;
    };

    const long long guestBefore = guestBusyTicks(), serverBefore = serverPid != 0 ? processTicks(serverPid) : 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(limits.seconds);
    for (size_t k = 0; k < row.inFlight && issued < limits.requests; ++k)
        submit(k);
    while (flying > 0) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 20000) <= 0)
            fail(std::string(road) + ": no URB completed within 20 s");
        void* got = nullptr;
        while (ioctl(fd, USBDEVFS_REAPURBNDELAY, &got) == 0) {
            Urb* u = static_cast<Urb*>(got);
            const size_t k = reinterpret_cast<size_t>(u->usercontext);
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[k]).count());
            --flying;
            ++done;
            if (u->status != 0 || size_t(u->actual_length) != row.size)
                fail(std::string(road) + ": a request ended with status " + std::to_string(u->status) + ", " +
                     std::to_string(u->actual_length) + " of " + std::to_string(row.size) + " B");
            if (row.in && std::memcmp(buffers[k].data(), pattern.data(), row.size) != 0)
                fail(std::string(road) + ": an IN answer with wrong bytes");
            if (issued < limits.requests && Clock::now() < end)
                submit(k);
        }
        if (errno != EAGAIN)
            fail(std::string(road) + ": reap failed: " + std::strerror(errno));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double tick = 1e6 / double(sysconf(_SC_CLK_TCK));
    const double guestCpu = double(guestBusyTicks() - guestBefore) * tick / double(done);
    const double serverCpu = serverPid != 0 ? double(processTicks(serverPid) - serverBefore) * tick / double(done) : -1;
    close(fd);
    std::sort(latencies.begin(), latencies.end());
    Figures f;
    f.guestCpu = guestCpu;
    f.serverCpu = serverCpu;
    f.requestsPerSecond = double(done) / elapsed;
    f.megabytesPerSecond = f.requestsPerSecond * double(row.size) / 1e6;
    f.p50 = latencies[latencies.size() / 2];
    f.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    return f;
}

// 64 KiB with 16 in flight for the data rate; one packet with one in flight
// for the time a request takes (a smaller read would overflow: the gadget
// always sends whole packets).
constexpr size_t rowCount = 4;
Row rows[rowCount];

void chooseRows(unsigned maxPacket)
{
    rows[0] = {true, 65536, 16};
    rows[1] = {false, 65536, 16};
    rows[2] = {true, maxPacket, 1};
    rows[3] = {false, maxPacket, 1};
}

void measureAll(const std::string& sysfs, const Limits& limits, const char* road, Figures* out)
{
    std::printf("%s: %s (%s), %s\n", road, sysfs.c_str(), devnode(sysfs).c_str(),
                readText(sysfs + "/speed").c_str());
    for (size_t i = 0; i < rowCount; ++i) {
        out[i] = measure(sysfs, rows[i], limits, road);
        std::printf("  bulk %-3s %5zu B, %2u in flight: %8.1f MB/s %8.0f req/s  p50 %7.0f us  p99 %7.0f us  "
                    "guest CPU %6.0f us/req",
                    rows[i].in ? "IN" : "OUT", rows[i].size, rows[i].inFlight, out[i].megabytesPerSecond,
                    out[i].requestsPerSecond, out[i].p50, out[i].p99, out[i].guestCpu);
        if (out[i].serverCpu >= 0)
            std::printf(" (server %.0f)", out[i].serverCpu);
        std::printf("\n");
        std::fflush(stdout);
    }
}

// ---- the server: the gadget through usbfs behind the server link ------------------------

// Memory kept from request to request and never zeroed: a fresh 64 KiB
// block a request (allocated by one thread, freed by the other, the heap
// trimmed and faulted in again) would cost the emulated CPU more than usbfs.
struct Bytes {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;

    uint8_t* reserve(size_t size)
    {
        if (size > capacity) {
            bytes.reset(new uint8_t[size]);
            capacity = size;
        }
        return bytes.get();
    }
    uint8_t* get() const { return bytes.get(); }
};

// The client's stream through a buffer: a request's prefix and header, and
// often several requests, come in one recv; a large payload goes straight
// to where it is used.
class StreamReader {
public:
    explicit StreamReader(int fd_) : fd(fd_), buffer(new uint8_t[bufferSize]) {}

    bool read(uint8_t* into, size_t size)
    {
        while (size > 0) {
            if (start == end && size >= bufferSize / 2) {
                const ssize_t got = ::recv(fd, into, size, 0);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return false;
                into += got;
                size -= size_t(got);
                continue;
            }
            if (start == end) {
                const ssize_t got = ::recv(fd, buffer.get(), bufferSize, 0);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return false;
                start = 0;
                end = size_t(got);
            }
            const size_t take = std::min(size, end - start);
            std::memcpy(into, buffer.get() + start, take);
            start += take;
            into += take;
            size -= take;
        }
        return true;
    }

private:
    static constexpr size_t bufferSize = 32768;
    int fd;
    std::unique_ptr<uint8_t[]> buffer;
    size_t start = 0, end = 0;
};

class UsbfsServer {
public:
    UsbfsServer(int socket_, int device_) : sock(socket_), dev(device_), in(socket_) {}

    void run()
    {
        std::thread reaper(&UsbfsServer::reap, this);
        for (;;) {
            Pending* p = take();
            if (!readMessage(*p))
                break;
            const uint8_t type = ServerMessage::type(p->request.get());
            if (type == MSG_CLIENT_LOGIN) {
                hello();
                recycle(p);
            } else if (type == MSG_PING) {
                answerNow(p, MSG_PING_ACK, nullptr, 0);
            } else if (type == MSG_CTRL_TRANSFER) {
                control(p);
            } else if (type == MSG_BULK_INT_TRANSFER) {
                bulk(p);
            } else if (type == MSG_CLEAR_HALT) {
                clearHalt(p);
            } else if (type == MSG_UNLINK) {
                unlink(p);
            } else {
                recycle(p);
            }
        }
        // The client went: the process ends, and with it the URBs and claims.
        std::_Exit(0);
    }

private:
    // A request from its arrival to its answer, then back on the free list.
    struct Pending {
        Bytes request;   // the whole message; OUT data is sent from here
        size_t requestSize = 0;
        Bytes data;      // IN data and control setup land here
        uint32_t tag = 0;
        bool control = false, in = false, unlinked = false;
        Urb urb{};
        // The answer: prefix, header and fixed part here, data beside it.
        uint8_t frame[prefixSize + ServerMessage::headerSize + 16] = {};
        size_t frameSize = 0;
        const uint8_t* answerData = nullptr;
        size_t answerDataSize = 0;
    };

    // Answers reaped at once leave in one gathered write.
    static constexpr size_t maxBatch = 32;

    Pending* take()
    {
        {
            std::lock_guard<std::mutex> lock(pendingLock);
            if (!spare.empty()) {
                Pending* p = spare.back();
                spare.pop_back();
                return p;
            }
        }
        return new Pending;
    }

    void recycle(Pending* p)
    {
        p->control = p->in = p->unlinked = false;
        p->urb = Urb{};
        std::lock_guard<std::mutex> lock(pendingLock);
        spare.push_back(p);
    }

    bool readMessage(Pending& p)
    {
        uint8_t prefix[prefixSize];
        if (!in.read(prefix, prefixSize))
            return false;
        const uint32_t compressed = getU32(prefix), size = getU32(prefix + 4);
        if (size < ServerMessage::headerSize || size > ServerMessage::maxMessageSize ||
            compressed > ServerMessage::maxMessageSize)
            return false;
        uint8_t* m = p.request.reserve(size);
        p.requestSize = size;
        if (compressed == 0)
            return in.read(m, size);
        uint8_t* z = packed.reserve(compressed);
        return in.read(z, compressed) &&
               LZ4_decompress_safe(reinterpret_cast<const char*>(z), reinterpret_cast<char*>(m), int(compressed),
                                   int(size)) == int(size);
    }

    void hello()
    {
        std::vector<uint8_t> m = serverHello("usbfs speed server");
        std::lock_guard<std::mutex> lock(sendLock);
        sendFramed(sock, m.data(), m.size(), nullptr, 0);
    }

    // Fills p's answer: the request's header, a fixed part and data.
    static void prepare(Pending* p, uint8_t type, const uint8_t* fixed, size_t fixedSize, const uint8_t* data,
                        size_t dataSize)
    {
        uint8_t* head = p->frame + prefixSize;
        std::memcpy(head, p->request.get(), ServerMessage::headerSize);
        ServerMessage::setType(head, type);
        ServerMessage::setPayloadLength(head, uint32_t(fixedSize + dataSize));
        if (fixedSize != 0)
            std::memcpy(head + ServerMessage::headerSize, fixed, fixedSize);
        putU32(p->frame, 0);
        putU32(p->frame + 4, uint32_t(ServerMessage::headerSize + fixedSize + dataSize));
        p->frameSize = prefixSize + ServerMessage::headerSize + fixedSize;
        p->answerData = data;
        p->answerDataSize = dataSize;
    }

    static void prepareControl(Pending* p, const uint8_t* setup, int32_t status, int32_t actual, const uint8_t* data,
                               size_t dataSize)
    {
        uint8_t fixed[16];
        std::memcpy(fixed, setup, 8);
        putI32(fixed + 8, status);
        putI32(fixed + 12, actual);
        prepare(p, MSG_CTRL_TRANSFER_ACK, fixed, sizeof fixed, data, dataSize);
    }

    static void prepareBulk(Pending* p, int32_t value, const uint8_t* data, size_t dataSize)
    {
        uint8_t fixed[4];
        putI32(fixed, value);
        prepare(p, MSG_BULK_INT_TRANSFER_ACK, fixed, sizeof fixed, data, dataSize);
    }

    void send(Pending* const* answers, size_t count)
    {
        iovec parts[2 * maxBatch];
        int n = 0;
        for (size_t i = 0; i < count; ++i) {
            parts[n++] = {answers[i]->frame, answers[i]->frameSize};
            if (answers[i]->answerDataSize != 0)
                parts[n++] = {const_cast<uint8_t*>(answers[i]->answerData), answers[i]->answerDataSize};
        }
        if (n == 0)
            return;
        std::lock_guard<std::mutex> lock(sendLock);
        writeParts(sock, parts, n);
    }

    // Answers on the reading thread, then frees the request.
    void answerNow(Pending* p, uint8_t type, const uint8_t* fixed, size_t fixedSize)
    {
        prepare(p, type, fixed, fixedSize, nullptr, 0);
        send(&p, 1);
        recycle(p);
    }

    void control(Pending* p)
    {
        const uint8_t* m = p->request.get();
        if (p->requestSize < ctrlTransferLayout::outData) {
            uint8_t none[8] = {};
            prepareControl(p, none, usbip::statusProtocolError, 0, nullptr, 0);
            send(&p, 1);
            recycle(p);
            return;
        }
        const uint8_t* setup = m + ctrlTransferLayout::setup;
        const uint8_t requestType = setup[0], request = setup[1];
        const uint16_t value = uint16_t(setup[2] | setup[3] << 8), index = uint16_t(setup[4] | setup[5] << 8),
                       length = uint16_t(setup[6] | setup[7] << 8);
        if (requestType == 0x00 && request == 9) {
            // usbfs holds the interfaces: only the active configuration is chosen.
            prepareControl(p, setup, value == 1 ? 0 : -EPIPE, 0, nullptr, 0);
            send(&p, 1);
            recycle(p);
            return;
        }
        if (requestType == 0x01 && request == 11) {
            usbdevfs_setinterface s{index, value};
            prepareControl(p, setup, ioctl(dev, USBDEVFS_SETINTERFACE, &s) == 0 ? 0 : -errno, 0, nullptr, 0);
            send(&p, 1);
            recycle(p);
            return;
        }
        p->control = true;
        p->in = (requestType & 0x80) != 0;
        const size_t outSize = p->in ? 0 : std::min<size_t>(p->requestSize - ctrlTransferLayout::outData, length);
        const size_t size = 8 + (p->in ? size_t(length) : outSize);
        uint8_t* d = p->data.reserve(size);
        std::memcpy(d, setup, 8);
        if (outSize != 0)
            std::memcpy(d + 8, m + ctrlTransferLayout::outData, outSize);
        p->urb.type = USBDEVFS_URB_TYPE_CONTROL;
        p->urb.buffer = d;
        p->urb.buffer_length = int(size);
        p->urb.flags = (getU32(m + ctrlTransferLayout::flags) & 2) != 0 ? USBDEVFS_URB_SHORT_NOT_OK : 0;
        submit(p);
    }

    void bulk(Pending* p)
    {
        uint8_t* m = p->request.get();
        if (p->requestSize < bulkIntTransferLayout::outData) {
            prepareBulk(p, usbip::statusProtocolError, nullptr, 0);
            send(&p, 1);
            recycle(p);
            return;
        }
        const uint32_t endpoint = getU32(m + bulkIntTransferLayout::endpoint);
        const int32_t length = getI32(m + bulkIntTransferLayout::transferBufferLength);
        const size_t carried = p->requestSize - bulkIntTransferLayout::outData;
        p->in = (endpoint & 0x80) != 0;
        if (length < 0 || length > (16 << 20) || (!p->in && carried != size_t(length))) {
            prepareBulk(p, usbip::statusProtocolError, nullptr, 0);
            send(&p, 1);
            recycle(p);
            return;
        }
        p->urb.type = getU32(m + bulkIntTransferLayout::kind) == usbip::kindBulk ? USBDEVFS_URB_TYPE_BULK
                                                                         : USBDEVFS_URB_TYPE_INTERRUPT;
        p->urb.endpoint = (unsigned char)endpoint;
        p->urb.flags = (m[bulkIntTransferLayout::flags] & 2) != 0 ? USBDEVFS_URB_SHORT_NOT_OK : 0;
        p->urb.buffer = p->in ? p->data.reserve(size_t(length)) : m + bulkIntTransferLayout::outData;
        p->urb.buffer_length = length;
        submit(p);
    }

    void submit(Pending* p)
    {
        p->tag = ServerMessage::tag(p->request.get());
        p->urb.usercontext = p;
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(pendingLock);
            pending[p->tag] = p;
            if (ioctl(dev, USBDEVFS_SUBMITURB, &p->urb) != 0) {
                error = errno;
                pending.erase(p->tag);
            }
        }
        if (error == 0)
            return;
        if (p->control)
            prepareControl(p, p->data.get(), -error, 0, nullptr, 0);
        else
            prepareBulk(p, -error, nullptr, 0);
        send(&p, 1);
        recycle(p);
    }

    void clearHalt(Pending* p)
    {
        unsigned endpoint = p->requestSize >= clearHaltLayout::endpoint + 4
                                ? getU32(p->request.get() + clearHaltLayout::endpoint)
                                : 0;
        uint8_t status[4];
        putI32(status, ioctl(dev, USBDEVFS_CLEAR_HALT, &endpoint) == 0 ? 0 : -errno);
        answerNow(p, MSG_CLEAR_HALT_ACK, status, sizeof status);
    }

    void unlink(Pending* p)
    {
        {
            std::lock_guard<std::mutex> lock(pendingLock);
            auto it = pending.find(ServerMessage::tag(p->request.get()));
            if (it != pending.end()) {
                // Its answer is dropped when the discarded URB is reaped.
                it->second->unlinked = true;
                ioctl(dev, USBDEVFS_DISCARDURB, &it->second->urb);
            }
        }
        uint8_t none[4] = {};
        answerNow(p, MSG_UNLINK_ACK, none, sizeof none);
    }

    // Waits for one URB, takes every other one done by then without waiting,
    // and sends their answers together.
    void reap()
    {
        Pending* done[maxBatch];
        Pending* answers[maxBatch];
        for (;;) {
            void* got = nullptr;
            if (ioctl(dev, USBDEVFS_REAPURB, &got) != 0) {
                if (errno == EINTR)
                    continue;
                std::fprintf(stderr, "usbfs server: reap failed: %s\n", std::strerror(errno));
                std::_Exit(3);
            }
            size_t count = 0;
            done[count++] = static_cast<Pending*>(static_cast<Urb*>(got)->usercontext);
            while (count < maxBatch && ioctl(dev, USBDEVFS_REAPURBNDELAY, &got) == 0)
                done[count++] = static_cast<Pending*>(static_cast<Urb*>(got)->usercontext);
            size_t answered = 0;
            {
                std::lock_guard<std::mutex> lock(pendingLock);
                for (size_t i = 0; i < count; ++i) {
                    auto it = pending.find(done[i]->tag);
                    if (it != pending.end() && it->second == done[i])
                        pending.erase(it);
                    if (!done[i]->unlinked)
                        answers[answered++] = done[i];
                }
            }
            for (size_t i = 0; i < answered; ++i) {
                Pending* p = answers[i];
                const Urb& u = p->urb;
                const int32_t actual = std::max(u.actual_length, 0);
                if (p->control)
                    prepareControl(p, p->data.get(), u.status, actual, p->data.get() + 8, p->in ? size_t(actual) : 0);
                else
                    prepareBulk(p, u.status != 0 ? u.status : actual, p->data.get(),
                                u.status == 0 && p->in ? size_t(actual) : 0);
            }
            send(answers, answered);
            for (size_t i = 0; i < count; ++i)
                recycle(done[i]);
        }
    }

    int sock, dev;
    StreamReader in;
    Bytes packed;
    std::mutex sendLock, pendingLock;   // never held together
    std::unordered_map<uint32_t, Pending*> pending;   // guarded by pendingLock
    std::vector<Pending*> spare;                      // guarded by pendingLock
};

[[noreturn]] void serve(int listener, const std::string& sysfs)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int dev = open(devnode(sysfs).c_str(), O_RDWR | O_CLOEXEC);
    unsigned interface = 0;
    if (dev < 0 || ioctl(dev, USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
        std::fprintf(stderr, "usbfs server: cannot take %s: %s\n", sysfs.c_str(), std::strerror(errno));
        std::_Exit(2);
    }
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0)
        std::_Exit(2);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    UsbfsServer(fd, dev).run();
    std::_Exit(0);
}

int loopbackListener(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        fail(std::string("no loopback listener: ") + std::strerror(errno));
    port = ntohs(a.sin_port);
    return fd;
}

// The bind ack for the gadget, from its sysfs descriptors.
uint8_t* bindAckOf(const std::string& sysfs, uint32_t address)
{
    const std::string descriptors = readText(sysfs + "/descriptors");
    const std::string product = readText(sysfs + "/product");
    const std::string speed = readText(sysfs + "/speed");
    const uint8_t code = speed == "1.5" ? 0 : speed == "12" ? 1 : speed == "480" ? 2 : 3;
    const size_t block = LinuxClientDriver::descriptorBlockSize;
    uint8_t* m = ServerMessage::create(MSG_BIND_ACK, uint32_t(5 + block + product.size() + 1), address);
    putI32(m + LinuxClientDriver::bindAckResultOffset, 1);
    m[LinuxClientDriver::bindAckSpeedOffset] = code;
    std::memcpy(m + LinuxClientDriver::bindAckDescriptorOffset, descriptors.data(),
                std::min(descriptors.size(), block));
    std::memcpy(m + LinuxClientDriver::bindAckDescriptorOffset + block, product.c_str(), product.size() + 1);
    return m;
}

// Waits while the main thread's events are handled (the login needs them).
template <typename Done>
bool pumpUntil(Done done, std::chrono::milliseconds limit)
{
    return waitUntil(
        [&] {
            wxTheApp->ProcessPendingEvents();
            return done();
        },
        limit);
}

void clientRoad(const std::string& direct, int port, const Limits& limits, Figures* out)
{
    wxEvtHandler bus;
    auto ownedHost = std::make_unique<RoadHost>();
    RoadHost* host = ownedHost.get();
    LinuxClientDriver driver(&bus, std::move(ownedHost));
    if (!driver.start())
        fail("client: the driver did not start");
    ClientDriver* driverSlot = &driver;
    DriverSlotAnswers driverAnswers{driverSlot};
    auto* connection = new Connection(1, "127.0.0.1", new TCPTransport(-1, nullptr, "127.0.0.1", port, false), nullptr,
                                      &driverAnswers, ProtocolHandler::factory(), &bus);
    host->connection = connection;
    if (!pumpUntil(
            [&] { return connection->currentProtocolHandler() != nullptr; },
            20s))
        fail("client: the connection did not log in");
    driver.driverTxPut(bindAckOf(direct, deviceAddress), 1);
    std::string attached;
    if (!pumpUntil([&] { return !(attached = gadgetBelow("vhci_hcd")).empty() && access(devnode(attached).c_str(), R_OK) == 0; }, 60s))
        fail("client: the gadget did not come up on vhci_hcd");
    measureAll(attached, limits, "client", out);

    postIntEvent(ID_CLOSE_CONNECTION, connection->connectionId, &bus);
    if (!pumpUntil([&] { return connection->state.load() == ConnectionEvent::stateClosed; }, 30s))
        fail("client: the connection did not close");
    host->connection = nullptr;
    driver.stop();
    delete connection;
    if (!pumpUntil([] { return gadgetBelow("vhci_hcd").empty(); }, 30s))
        fail("client: the gadget stayed on vhci_hcd after the connection closed");
}

// ---- the kernel's own USB/IP ------------------------------------------------------------

void kernelRoad(const std::string& direct, const Limits& limits, Figures* out)
{
    const std::string busid = direct.substr(direct.rfind('/') + 1);
    mustWrite(std::string(stub) + "/match_busid", "add " + busid);
    mustWrite(direct + "/driver/unbind", busid);
    mustWrite(std::string(stub) + "/bind", busid);
    if (!waitUntil([&] { return access((direct + "/usbip_sockfd").c_str(), W_OK) == 0; }, 10s))
        fail("kernel: usbip-host did not take " + busid);

    // One loopback TCP connection, an end for each side, as the kernel's own
    // tools hand it over (no Nagle delay).
    int port = 0;
    const int listener = loopbackListener(port);
    const int hostEnd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(hostEnd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail("kernel: no loopback connection");
    const int deviceEnd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    setsockopt(hostEnd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(deviceEnd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    mustWrite(direct + "/usbip_sockfd", std::to_string(deviceEnd));

    // A free high-speed or SuperSpeed port, as the gadget's speed wants.
    const bool super = std::atoi(readText(direct + "/speed").c_str()) >= 5000;
    int vhciPort = -1;
    {
        std::istringstream status(readText(std::string(vhci) + "/status"));
        std::string line;
        while (vhciPort < 0 && std::getline(status, line)) {
            std::istringstream c(line);
            std::string hub, portText, state;
            c >> hub >> portText >> state;
            if (hub == (super ? "ss" : "hs") && state == "004")
                vhciPort = std::atoi(portText.c_str());
        }
    }
    if (vhciPort < 0)
        fail("kernel: no free vhci_hcd port");
    const unsigned devid = unsigned(std::atoi(readText(direct + "/busnum").c_str())) << 16 |
                           unsigned(std::atoi(readText(direct + "/devnum").c_str()));
    mustWrite(std::string(vhci) + "/attach", std::to_string(vhciPort) + " " + std::to_string(hostEnd) + " " +
                                                 std::to_string(devid) + " " + (super ? "5" : "3"));
    close(hostEnd);
    close(deviceEnd);
    close(listener);
    const std::string attached = waitForGadget("vhci_hcd", 60s);
    if (attached.empty())
        fail("kernel: the gadget did not come up on vhci_hcd");
    measureAll(attached, limits, "kernel", out);
    mustWrite(std::string(vhci) + "/detach", std::to_string(vhciPort));
    if (!waitUntil([] { return gadgetBelow("vhci_hcd").empty(); }, 30s))
        fail("kernel: the gadget stayed on vhci_hcd after the detach");
}

// Gives the gadget back to the usb core after the kernel road, as the
// kernel's own tools do: unbound from usbip-host, which then forgets its bus
// id, and probed again, which chooses its configuration anew.
void giveBack(const std::string& direct)
{
    const std::string busid = direct.substr(direct.rfind('/') + 1);
    mustWrite(std::string(stub) + "/unbind", busid);
    if (!writeText(std::string(stub) + "/rebind", busid)) {
        (void)writeText(std::string(stub) + "/match_busid", "del " + busid);
        mustWrite("/sys/bus/usb/drivers_probe", busid);
    }
    const bool back = waitUntil(
        [&] {
            char real[PATH_MAX];
            if (realpath((direct + "/driver").c_str(), real) == nullptr)
                return false;
            const std::string driver = real;
            return driver.size() > 12 && driver.compare(driver.size() - 12, 12, "/drivers/usb") == 0 &&
                   gadgetBelow("dummy_hcd") == direct && access(devnode(direct).c_str(), R_OK) == 0;
        },
        30s);
    if (!back)
        fail("the gadget did not come back from usbip-host to the usb core");
}

} // namespace

int main(int argc, char** argv)
{
    Limits limits{SIZE_MAX, 3.0};
    bool superSpeed = true;
    unsigned rounds = 2;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            limits = Limits{200, 30.0};
            rounds = 1;
        } else if (std::strcmp(argv[i], "--high-speed") == 0) {
            superSpeed = false;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = unsigned(std::max(1, std::atoi(argv[++i])));
        } else {
            limits.seconds = std::atof(argv[i]);
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    startGadget(superSpeed);
    const std::string direct = waitForGadget("dummy_hcd", 60s);
    if (direct.empty())
        fail("the gadget did not enumerate on dummy_hcd");
    chooseRows(endpointsOf(direct).maxPacket);
    if (limits.requests != SIZE_MAX)
        std::printf("bulk loopback through usbfs, smoke run: %zu requests a row, every byte checked\n",
                    limits.requests);
    else
        std::printf("bulk loopback through usbfs, %.1f s a row, every byte checked\n", limits.seconds);

    Figures figures[3][rowCount];
    measureAll(direct, limits, "direct", figures[0]);

    // The first server is forked before this process starts any thread; the
    // later ones after the client road's threads have ended.
    bool wxStarted = false;
    for (unsigned round = 0; round < rounds; ++round) {
        if (rounds > 1)
            std::printf("round %u of %u\n", round + 1, rounds);
        int port = 0;
        const int listener = loopbackListener(port);
        const pid_t server = fork();
        if (server < 0)
            fail("no server process");
        if (server == 0)
            serve(listener, direct);
        close(listener);
        serverPid = server;
        if (!wxStarted) {
            wxApp::SetInstance(new wxAppConsole());
            int wxArgc = 1;
            char* wxArgv[] = {argv[0], nullptr};
            if (!wxEntryStart(wxArgc, wxArgv))
                fail("wxWidgets did not start");
            wxLog::SetActiveTarget(new wxLogStderr);
            wxStarted = true;
        }
        Figures client[rowCount], kernel[rowCount];
        clientRoad(direct, port, limits, client);
        wxLog::FlushActive();
        serverPid = 0;
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);

        kernelRoad(direct, limits, kernel);
        if (round + 1 < rounds)
            giveBack(direct);

        // The mean of the rounds.
        auto add = [rounds](Figures& sum, const Figures& f) {
            sum.megabytesPerSecond += f.megabytesPerSecond / rounds;
            sum.requestsPerSecond += f.requestsPerSecond / rounds;
            sum.guestCpu += f.guestCpu / rounds;
        };
        for (size_t i = 0; i < rowCount; ++i) {
            add(figures[2][i], client[i]);
            add(figures[1][i], kernel[i]);
        }
    }
    wxEntryCleanup();

    auto rowName = [](const Row& r) {
        char name[64];
        std::snprintf(name, sizeof name, "bulk %s %zu B, %u in flight", r.in ? "IN" : "OUT", r.size, r.inFlight);
        return std::string(name);
    };
    std::printf("\nMB/s (req/s for one packet), same gadget, same VM, mean of %u round%s:\n", rounds,
                rounds == 1 ? "" : "s");
    std::printf("  %-30s %10s %14s %10s %14s\n", "row", "direct", "kernel usbip", "client", "client/kernel");
    for (size_t i = 0; i < rowCount; ++i) {
        const bool small = rows[i].size < 4096;
        auto value = [&](const Figures& f) { return small ? f.requestsPerSecond : f.megabytesPerSecond; };
        std::printf("  %-30s %10.1f %14.1f %10.1f %13.0f %%\n", rowName(rows[i]).c_str(), value(figures[0][i]),
                    value(figures[1][i]), value(figures[2][i]), 100.0 * value(figures[2][i]) / value(figures[1][i]));
    }
    std::printf("guest CPU us a request (every CPU, kernel threads included):\n");
    for (size_t i = 0; i < rowCount; ++i)
        std::printf("  %-30s %10.0f %14.0f %10.0f\n", rowName(rows[i]).c_str(), figures[0][i].guestCpu,
                    figures[1][i].guestCpu, figures[2][i].guestCpu);
    std::printf("PASS: every row carried its bytes on all three roads\n");
    return 0;
}
