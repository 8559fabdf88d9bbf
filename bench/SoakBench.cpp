// soak_bench - a long run of USB requests over the whole client road, with
// resident memory watched.
//
// The vhci_hcd stand-in of the tests plays the kernel on an attached device.
// Every request crosses the real LinuxClientDriver, the connection that the
// connection manager made to a manually listed server, its TCP transport on
// loopback and the protocol handler, to a server in this process that
// answers as the test device does: what goes out on bulk OUT comes back on
// bulk IN. Each round submits a bulk IN, which the server holds while it has
// no data, then either the bulk OUT that answers it (the IN must bring the
// very bytes back) or, every fourth round, an unlink of the held IN. Sizes
// vary from 1 byte to 64 KiB.
//
// The count is of USB requests (the submits); the unlinks are commands about
// them and are counted apart.
//
// Resident memory is sampled as the run goes; after the warm-up (the first
// tenth) it must stay within a bound of its value then. At the end no
// request may be waiting anywhere: not in the kernel, not in the driver and
// not at the server. Figures are printed beside their limits; the exit
// status is 1 when an answer was wrong, a request was left, or (outside a
// sanitizer build, whose own bookkeeping grows with the work) memory grew
// past its bound.
//
// Usage: soak_bench [--quick] [requests]   (default 1000000; --quick 10000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/event.h>
#include <wx/init.h>
#include <wx/log.h>

#include "BenchSupport.h"
#include "RemoteUsbDevice.h"
#include "VhciStandIn.h"
#include "app/ApplicationDriverHost.h"
#include "app/LocalApplication.h"
#include "app/ProgramLookupServices.h"
#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/QualifiedAddressPayload.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "core/ThreadEvents.h"
#include "server/ConnectionManager.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "usb/LinuxClientDriver.h"

namespace {

using bench::pumpUntil;
using bench::residentMiB;

using Clock = std::chrono::steady_clock;
using Urb = VhciStandIn::Urb;

constexpr double growthLimitMiB = 8.0;

// A sanitizer's own bookkeeping grows with the work done: its figure says
// nothing about the client's memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The server: hello, then the grant of its one device, ping answers, and
// every USB request to the device model. One thread per link.
class SoakServer {
public:
    explicit SoakServer(RemoteUsbDevice& device_) : device(device_)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        acceptor = std::thread([this] { acceptLoop(); });
    }
    ~SoakServer()
    {
        if (listener >= 0)
            shutdown(listener, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int fd : links)
                shutdown(fd, SHUT_RDWR);
        }
        if (acceptor.joinable())
            acceptor.join();
        for (std::thread& t : servers)
            t.join();
        if (listener >= 0)
            ::close(listener);
    }

    int port = 0;

private:
    void acceptLoop()
    {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // As a real server does: small answers leave at once.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> lock(mutex);
            links.push_back(fd);
            servers.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        TCPTransport link(fd, nullptr, "soak-server", 0, false);
        std::mutex sendLock;
        auto send = [&](uint8_t* message) {
            std::lock_guard<std::mutex> lock(sendLock);
            if (!link.sendMsg(message, false))
                ServerMessage::release(message);
        };
        while (uint8_t* m = link.readMsg()) {
            switch (ServerMessage::type(m)) {
            case MSG_CLIENT_LOGIN: {
                uint8_t* hello = ServerMessage::create(MSG_SERVER_HELLO, 187);
                hello[33] = 8;   // protocol version
                std::memcpy(hello + 34, "soak server", 11);
                std::memcpy(hello + 162, "SOAK-1", 6);
                hello[217] = 6;  // server version 6.0.0
                send(hello);
                ServerMessage::release(m);
                break;
            }
            case MSG_USE_DEVICE:
                // The client asks for the device it was told of; only an
                // asked-for device is attached.
                send(device.buildBindAck());
                ServerMessage::release(m);
                break;
            case MSG_PING:
                send(ServerMessage::create(MSG_PING_ACK, 0));
                ServerMessage::release(m);
                break;
            case MSG_CTRL_TRANSFER:
            case MSG_BULK_INT_TRANSFER:
            case MSG_UNLINK:
                device.handleRequest(m, send);
                break;
            default:
                ServerMessage::release(m);
            }
        }
    }

    RemoteUsbDevice& device;
    int listener = -1;
    std::thread acceptor;
    std::mutex mutex;
    std::vector<int> links;
    std::vector<std::thread> servers;
};

// The driver with its count of requests waiting for their server.
class SoakDriver : public LinuxClientDriver {
public:
    using LinuxClientDriver::LinuxClientDriver;
    size_t pendingRequests()
    {
        std::lock_guard<std::mutex> lock(pendingUrbsMutex);
        return pendingUrbs.size();
    }
};

Urb bulk(uint32_t direction, uint32_t ep, int32_t length)
{
    Urb u;
    u.direction = direction;
    u.ep = ep;
    u.transferBufferLength = length;
    return u;
}

[[noreturn]] void fail(const char* what, size_t n)
{
    std::fprintf(stderr, "soak_bench: %s (round %zu)\n", what, n);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    size_t requests = 1000000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            requests = 10000;
        else
            requests = size_t(std::strtoull(argv[i], nullptr, 10));
    }

    wxApp::SetInstance(new wxAppConsole());
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv))
        return 1;
    wxLog::SetActiveTarget(new wxLogStderr);
    int status = 0;
    {
        char pattern[] = "/tmp/soak_bench.XXXXXX";
        const char* root = mkdtemp(pattern);
        if (root == nullptr)
            return 1;
        const std::string dir = root;

        RemoteUsbDevice device(0x21, 0x1209, 0x7003, 2, "Soak Device");
        device.holdEmptyBulkIn = true;
        SoakServer server(device);
        if (server.port == 0)
            fail("no listener", 0);

        VhciStandIn vhci(dir);
        vhci.platform().fixedRelease = "6.1.0-58-amd64";
        wxEvtHandler bus;
        LocalApplication app(nullptr);
        app.setConfigPath(dir + "/qbui.ini");
        app.initializeAndLoadConfig();
        app.setAutoFindOnStart(false);
        app.writeConfigBool("/General/AutoFind", false);
        app.writeConfigString("/Settings/ManualHubs", wxString::Format("127.0.0.1:%d", server.port));
        int cleanups = 0;
        bus.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++cleanups; }, ID_APP_CLEANUP);
        uint16_t loggedIn = 0;
        bus.Bind(
            wxEVT_THREAD,
            [&](wxThreadEvent& event) {
                event.Skip();
                ConnectionEvent e;
                if (readPayload(event, e) && (e.state & ConnectionEvent::stateHelloBit) != 0)
                    loggedIn = e.connectionId;
            },
            ID_CONNECTION_EVENT);

        auto* driver = new SoakDriver(&bus, std::make_unique<ApplicationDriverHost>(&app), &vhci.platform());
        driver->listenName = std::string(1, '\0') + "soak_bench-" + std::to_string(getpid());
        if (!driver->start())
            fail("the driver did not start", 0);
        __atomic_store_n(&app.clientDriverSlot(), static_cast<ClientDriver*>(driver), __ATOMIC_RELEASE);
        auto manager = std::make_unique<ConnectionManager>(&app, app.driverAnswers(), app.protocolHandlers(),
                                                           makeProgramLookupServices, &bus);
        app.setConnectionManager(manager.get());

        if (!pumpUntil([&] { return loggedIn != 0; }, std::chrono::seconds(30)))
            fail("the connection did not log in", 0);
        QualifiedAddressPayload use;
        use.address = device.address;
        use.connectionId = loggedIn;
        postPayloadEvent(ID_PERFORM_USE_DEVICE, use, &bus);
        if (!pumpUntil([&] { return !vhci.usedPorts().empty(); }, std::chrono::seconds(30)))
            fail("the device was not attached", 0);
        auto kernel = vhci.deviceAt(vhci.usedPorts().front());
        if (!kernel || !kernel->enumerate().ok)
            fail("the device did not enumerate", 0);

        static const int32_t sizes[] = {512, 64, 65536, 1, 4096, 16384, 1000, 31, 32768, 2048};
        const size_t warmUp = std::max<size_t>(requests / 10, 1);
        const size_t sampleEvery = std::max<size_t>(requests / 100, 1);
        double atWarmUp = 0, highest = 0;
        size_t done = 0, round = 0, unlinks = 0, nextSample = warmUp;   // done: USB requests
        uint64_t bytes = 0;
        const double before = residentMiB();
        const auto start = Clock::now();
        while (done < requests) {
            const int32_t size = sizes[round % (sizeof sizes / sizeof sizes[0])];
            auto in = kernel->submit(bulk(1, 1, size));
            if ((round & 3) == 3) {
                // The server holds the IN: its unlink is the only answer.
                kernel->unlink(in);
                if (!kernel->wait(in, std::chrono::seconds(10)))
                    fail("an unlinked IN was never given back", round);
                if (!in->unlinked)
                    fail("an unlinked IN came back as a transfer", round);
                ++unlinks;
                done += 1;
            } else {
                Urb o = bulk(0, 2, size);
                o.outData = RemoteUsbDevice::counterBytes(size_t(size), round);
                auto out = kernel->submit(o);
                if (!kernel->wait(out, std::chrono::seconds(10)) || out->status != 0 || out->actualLength != size)
                    fail("a bulk OUT failed", round);
                if (!kernel->wait(in, std::chrono::seconds(10)) || in->status != 0 || in->inData != o.outData)
                    fail("a bulk IN did not bring the bytes back", round);
                bytes += 2 * uint64_t(size);
                done += 2;
            }
            ++round;
            if (done >= nextSample) {
                const double now = residentMiB();
                if (atWarmUp == 0)
                    atWarmUp = now;
                highest = std::max(highest, now);
                nextSample += sampleEvery;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double after = residentMiB();

        // Nothing may be left waiting once the last answer is in.
        const size_t kernelLeft = kernel->outstanding();
        const size_t driverLeft = driver->pendingRequests();
        const size_t serverLeft = device.heldRequests();
        const auto errors = vhci.kernelErrors();

        std::printf("soak: %zu USB requests and %zu unlink commands (%zu rounds) over the whole road in %.1f s: "
                    "%.0f USB req/s, %.1f MB/s\n",
                    done, unlinks, round, seconds, double(done) / seconds, double(bytes) / seconds / 1e6);
        std::printf("  resident memory: %.1f MiB at the start, %.1f MiB after the warm-up (%zu USB requests), "
                    "highest after it %.1f MiB, at the end %.1f MiB\n",
                    before, atWarmUp, warmUp, highest, after);
        const double growth = highest - atWarmUp;
        std::printf("  growth after the warm-up: %.1f MiB (limit %.0f MiB): %s\n", growth, growthLimitMiB,
                    sanitized                  ? "not judged in a sanitizer build"
                    : growth <= growthLimitMiB ? "flat"
                                               : "OVER THE LIMIT");
        std::printf("  left waiting: %zu in the kernel, %zu in the driver, %zu at the server (limit 0)\n", kernelLeft,
                    driverLeft, serverLeft);
        std::printf("  kernel resets: %zu (limit 0)\n", errors.size());
        std::fflush(stdout);
        if (kernelLeft != 0 || driverLeft != 0 || serverLeft != 0 || !errors.empty())
            status = 1;
        if (!sanitized && growth > growthLimitMiB)
            status = 1;

        postEvent(ID_SHUTDOWN_CONNECTIONS, &bus);
        if (!pumpUntil([&] { return cleanups > 0; }, std::chrono::seconds(20))) {
            std::fprintf(stderr, "soak_bench: the connections did not shut down\n");
            status = 1;
        }
        __atomic_store_n(&app.clientDriverSlot(), static_cast<ClientDriver*>(nullptr), __ATOMIC_RELEASE);
        driver->stop();
        app.setConnectionManager(nullptr);
        manager.reset();
        delete driver;
        bus.DeletePendingEvents();
        wxLog::FlushActive();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    wxEntryCleanup();
    return status;
}
