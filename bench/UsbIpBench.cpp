// usbip_bench - how fast USB/IP requests cross the driver's kernel side.
//
// The vhci_hcd stand-in plays the kernel: it submits bulk requests on an
// attached device's socket, 1 or 16 at a time; the driver's reader turns each
// into a product request, an in-process server answers it at once on the
// driver queue, and the transmit thread writes the RET_SUBMIT back. Beside
// each figure, the same bytes on a bare unix-domain socket pair with an echo
// thread: the limit the socket itself sets.
//
// Prints figures only; nothing is judged. Usage: usbip_bench [seconds per row]

#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/event.h>
#include <wx/init.h>
#include <wx/log.h>

#include "VhciStandIn.h"
#include "BulkDeviceBindAck.h"
#include "core/ByteOrder.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "support/FakeDrivers.h"
#include "usb/LinuxClientDriver.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double requestsPerSecond = 0;
    double megabytesPerSecond = 0;
    double cpuMicrosecondsPerRequest = 0;   // the whole process, every thread
};

// CPU time the process has used so far, in seconds. Unlike the wall clock it
// barely moves when other work shares the machine.
double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A server that answers every bulk request at once: OUT with its length,
// IN with as many bytes as were asked for.
class QuickServer : public NoDriverHost {
public:
    LinuxClientDriver* driver = nullptr;

    bool sendToConnection(uint16_t connectionId, uint8_t* m, Retype) override
    {
        if (ServerMessage::type(m) == MSG_BULK_INT_TRANSFER) {
            const uint32_t endpoint = getU32(m + 33);
            const int32_t length = getI32(m + 42);
            const uint32_t data = (endpoint & 0x80) != 0 ? uint32_t(length) : 0;
            uint8_t* answer = ServerMessage::create(MSG_BULK_INT_TRANSFER_ACK, 4 + data, ServerMessage::address(m));
            ServerMessage::setTag(answer, ServerMessage::tag(m));
            putI32(answer + 33, length);
            driver->driverTxPut(answer, connectionId);
        }
        ServerMessage::release(m);
        return true;
    }
};

Figures throughDriver(VhciStandIn::Device& kernel, bool in, int32_t size, size_t inFlight, double seconds)
{
    VhciStandIn::Urb urb;
    urb.direction = in ? 1 : 0;
    urb.ep = in ? 1 : 2;
    urb.transferBufferLength = size;
    if (!in)
        urb.outData.assign(size_t(size), 0x5a);
    std::deque<VhciStandIn::UrbPtr> flying;
    size_t done = 0;
    const double cpu = processCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    // The clock is read once a round: a round that finds the time up with
    // nothing in flight ends instead of waiting for an answer never asked for.
    for (;;) {
        const bool more = Clock::now() < end;
        while (more && flying.size() < inFlight)
            flying.push_back(kernel.submit(urb));
        if (flying.empty())
            break;
        VhciStandIn::UrbPtr first = flying.front();
        flying.pop_front();
        if (!kernel.wait(first, std::chrono::seconds(10)) || first->status != 0 || first->actualLength != size) {
            std::fprintf(stderr, "request %u failed (status %d, %d bytes)\n", first->seqnum, first->status,
                         first->actualLength);
            std::exit(1);
        }
        ++done;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {double(done) / elapsed, double(done) * double(size) / elapsed / 1e6,
            (processCpuSeconds() - cpu) * 1e6 / double(done)};
}

bool readFull(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, p, n, MSG_WAITALL);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool writeFull(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The same exchange on a bare socket pair: a 48-byte request (with the data
// when OUT), a 48-byte reply (with the data when IN).
Figures rawSocket(bool in, int32_t size, size_t inFlight, double seconds)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        std::exit(1);
    const size_t request = 48 + (in ? 0 : size_t(size)), reply = 48 + (in ? size_t(size) : 0);
    std::thread echo([&] {
        std::vector<uint8_t> buffer(std::max(request, reply));
        while (readFull(pair[1], buffer.data(), request))
            if (!writeFull(pair[1], buffer.data(), reply))
                break;
    });
    std::vector<uint8_t> out(request, 1), back(reply);
    size_t sent = 0, done = 0;
    const double cpu = processCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    // The echo thread reads whole requests while we read replies: sending
    // ahead cannot block for ever on these sizes.
    for (;;) {
        const bool more = Clock::now() < end;
        while (more && sent - done < inFlight) {
            writeFull(pair[0], out.data(), out.size());
            ++sent;
        }
        if (sent == done)
            break;
        readFull(pair[0], back.data(), back.size());
        ++done;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpuPerRequest = (processCpuSeconds() - cpu) * 1e6 / double(done);
    shutdown(pair[0], SHUT_RDWR);
    echo.join();
    close(pair[0]);
    close(pair[1]);
    return {double(done) / elapsed, double(done) * double(size) / elapsed / 1e6, cpuPerRequest};
}

} // namespace

int main(int argc, char** argv)
{
    wxInitializer framework;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;

    char pattern[] = "/tmp/usbip_bench.XXXXXX";
    const char* root = mkdtemp(pattern);
    if (root == nullptr)
        return 1;
    int status = 0;
    {
        VhciStandIn vhci(root);
        vhci.platform().fixedRelease = "6.1.0";
        wxEvtHandler bus;
        auto server = std::make_unique<QuickServer>();
        QuickServer* quick = server.get();
        LinuxClientDriver driver(&bus, std::move(server), &vhci.platform());
        driver.listenName = std::string(1, '\0') + "usbip_bench-" + std::to_string(getpid());
        quick->driver = &driver;
        if (!driver.start())
            return 1;
        driver.driverTxPut(bulkDeviceBindAck(0x11), 1);
        VhciStandIn::DevicePtr kernel = vhci.waitForDevice(0);
        if (!kernel) {
            std::fprintf(stderr, "the device was not attached\n");
            return 1;
        }

        std::printf("USB/IP bulk requests through the driver, against the vhci_hcd stand-in (%.1f s a row)\n",
                    seconds);
        std::printf("%-14s %9s | %12s %10s %11s | %12s %10s %11s\n", "transfer", "in flight", "driver req/s", "MB/s",
                    "CPU us/req", "raw req/s", "MB/s", "CPU us/req");
        for (bool in : {true, false}) {
            for (int32_t size : {512, 65536}) {
                for (size_t flight : {size_t(1), size_t(16)}) {
                    const Figures d = throughDriver(*kernel, in, size, flight, seconds);
                    const Figures r = rawSocket(in, size, flight, seconds);
                    char name[32];
                    std::snprintf(name, sizeof name, "bulk %s %d", in ? "IN" : "OUT", size);
                    std::printf("%-14s %9zu | %12.0f %10.1f %11.1f | %12.0f %10.1f %11.1f\n", name, flight,
                                d.requestsPerSecond, d.megabytesPerSecond, d.cpuMicrosecondsPerRequest,
                                r.requestsPerSecond, r.megabytesPerSecond, r.cpuMicrosecondsPerRequest);
                    std::fflush(stdout);
                }
            }
        }
        if (!vhci.kernelErrors().empty()) {
            std::fprintf(stderr, "the stand-in rejected a reply: %s\n", vhci.kernelErrors().front().c_str());
            status = 1;
        }
        driver.stop();
    }
    std::string command = std::string("rm -rf '") + root + "'";
    if (std::system(command.c_str()) != 0)
        status = 1;
    return status;
}
