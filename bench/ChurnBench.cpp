// churn_bench - connection attempts without end, with resident memory
// watched.
//
// The client's connection manager gets found server after found server, as
// a manual hub's refresh would hand them over, and each becomes a connection
// that tries its server and ends: every other attempt goes to a port where
// nothing listens (refused at once, as an unreachable server is after its
// time-out), the rest to a flapping server that takes the connection and
// drops it at once. Each attempt starts the connection's threads and ends
// them; the records they log take the program's route to its log target.
//
// Resident memory is printed at the start, every 2,000 attempts and at the
// end; after the warm-up (the first 2,000 attempts, or the first tenth of a
// shorter run) it must not grow by more than the bound. The exit status is 1
// when it does (outside a sanitizer build, whose own bookkeeping grows with
// the work) or when an attempt did not end.
//
// Usage: churn_bench [--quick] [attempts]   (default 20000; --quick 2000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "app/LocalApplication.h"
#include "core/EventIds.h"
#include "core/ThreadEvents.h"
#include "core/WorkerThreadLog.h"
#include "server/ConnectionManager.h"
#include "server/LookupService.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"

namespace {

using bench::pumpUntil;
using bench::residentMiB;

using Clock = std::chrono::steady_clock;

constexpr double growthLimitMiB = 2.0;
constexpr size_t sampleEvery = 2000;
// Attempts under way at once, and the servers they go to (more, so that an
// attempt never meets one still under way to the same server).
constexpr size_t underWay = 200;
constexpr size_t slots = 400;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The program's log target stands in: it takes records from any thread and
// counts them.
class CountingLog : public wxLog {
public:
    std::atomic<size_t> records{0};

protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override { ++records; }
};

int loopbackListener(uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Takes each connection and drops it at once, on as many ports as there are
// attempts under way (a connection to a server that already has one would be
// let go as a duplicate, before any attempt).
class FlappingServer {
public:
    explicit FlappingServer(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            uint16_t port = 0;
            const int fd = loopbackListener(port);
            if (fd < 0)
                return;
            listeners.push_back(fd);
            ports.push_back(port);
        }
        if (::pipe(stopPipe) == 0)
            thread = std::thread([this] { run(); });
    }
    ~FlappingServer()
    {
        if (thread.joinable()) {
            if (write(stopPipe[1], "x", 1) != 1)
                std::fprintf(stderr, "churn_bench: cannot stop the flapping server\n");
            thread.join();
        }
        for (int fd : listeners)
            close(fd);
        for (int fd : stopPipe)
            if (fd >= 0)
                close(fd);
    }
    std::vector<uint16_t> ports;

private:
    void run()
    {
        std::vector<pollfd> waits;
        waits.push_back({stopPipe[0], POLLIN, 0});
        for (int fd : listeners)
            waits.push_back({fd, POLLIN, 0});
        for (;;) {
            if (poll(waits.data(), nfds_t(waits.size()), -1) < 0 && errno != EINTR)
                return;
            if (waits[0].revents != 0)
                return;
            for (size_t i = 1; i < waits.size(); ++i) {
                if (waits[i].revents == 0)
                    continue;
                const int client = accept4(waits[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0)
                    close(client);
            }
        }
    }
    std::vector<int> listeners;
    int stopPipe[2] = {-1, -1};
    std::thread thread;
};

size_t liveConnections(ConnectionManager& manager)
{
    return manager.connectionCount();
}

} // namespace

int main(int argc, char** argv)
{
    size_t attempts = 20000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            attempts = 2000;
        else
            attempts = std::max<size_t>(std::strtoul(argv[i], nullptr, 10), 10);
    }

    wxApp::SetInstance(new wxAppConsole());
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv))
        return 1;
    auto* target = new CountingLog;
    wxLog::SetActiveTarget(target);
    workerlog::route(target);
    int status = 0;
    {
        char pattern[] = "/tmp/churn_bench.XXXXXX";
        const char* root = mkdtemp(pattern);
        if (root == nullptr)
            return 1;
        const std::string dir = root;

        // A port nobody listens on (taken, then let go), on as many loopback
        // addresses as there are attempts under way.
        uint16_t refusedPort = 0;
        close(loopbackListener(refusedPort));
        FlappingServer flapping(slots);
        if (refusedPort == 0 || flapping.ports.size() != slots) {
            std::fprintf(stderr, "churn_bench: no loopback ports\n");
            return 1;
        }

        wxEvtHandler bus;
        // Found servers go to the program's bus, as a lookup service's do.
        setEventBus(&bus);
        LocalApplication app(nullptr);
        app.setConfigPath(dir + "/qbui.ini");
        app.initializeAndLoadConfig();
        app.setAutoFindOnStart(false);
        app.writeConfigBool("/General/AutoFind", false);
        int cleanups = 0;
        bus.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++cleanups; }, ID_APP_CLEANUP);
        auto manager = std::make_unique<ConnectionManager>(
            &app, app.driverAnswers(), app.protocolHandlers(),
            [](ConnectionManager&) { return std::vector<std::unique_ptr<LookupService>>(); },
            &bus);
        // Bound after the manager's handler, so called before it.
        size_t foundHandled = 0;
        bus.Bind(
            wxEVT_THREAD,
            [&](wxThreadEvent& event) {
                ++foundHandled;
                event.Skip();
            },
            ID_SERVER_FOUND);

        // An attempt that fails waits three seconds before its close, as
        // the client's do: many are under way at once.
        const size_t warmUp = std::min(sampleEvery, std::max<size_t>(attempts / 10, 1));
        const double atStart = residentMiB();
        double atWarmUp = atStart, highest = 0;
        std::printf("churn_bench: %zu connection attempts, half refused, half to a flapping server, up to %zu at once\n",
                    attempts, underWay);
        std::printf("  %6d attempts: %.1f MiB resident\n", 0, atStart);
        const auto start = Clock::now();
        size_t posted = 0, done = 0, nextSample = warmUp;
        while (done < attempts) {
            while (posted < attempts && posted - done < underWay) {
                const size_t slot = posted % slots;
                const bool refused = posted % 2 == 0;
                const wxString host =
                    refused ? wxString::Format("127.3.%u.%u", unsigned(slot / 200), unsigned(slot % 200 + 1))
                            : wxString("127.0.0.1");
                const uint16_t port = refused ? refusedPort : flapping.ports[slot];
                LookupService::postServerFound(nullptr, new TCPTransport(-1, &app, host, port, false),
                                               host + wxString::Format(":%d", port));
                ++posted;
            }
            // Found, made, tried and ended: nothing of it left in the manager.
            const size_t before = done;
            if (!pumpUntil(
                    [&] {
                        done = foundHandled - liveConnections(*manager);
                        return done > before || done == attempts;
                    },
                    std::chrono::seconds(60))) {
                std::fprintf(stderr, "churn_bench: no attempt ended in a minute (%zu ended)\n", done);
                status = 1;
                break;
            }
            if (done < nextSample)
                continue;
            const double now = residentMiB();
            if (nextSample == warmUp)
                atWarmUp = now;
            else
                highest = std::max(highest, now);
            if (done != attempts)
                std::printf("  %6zu attempts: %.1f MiB resident\n", done, now);
            nextSample = (done / sampleEvery + 1) * sampleEvery;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double atEnd = residentMiB();
        highest = std::max(highest, atEnd);
        std::printf("  %6zu attempts: %.1f MiB resident (the end; %.1f s, %.0f attempts/s, %zu log records)\n", done,
                    atEnd, seconds, double(done) / seconds, target->records.load());
        const double growth = highest - atWarmUp;
        std::printf("  growth after the warm-up (%zu attempts, %.1f MiB): %.2f MiB (limit %.0f MiB): %s\n", warmUp,
                    atWarmUp, growth, growthLimitMiB,
                    sanitized                  ? "not judged in a sanitizer build"
                    : growth <= growthLimitMiB ? "flat"
                                               : "OVER THE LIMIT");
        std::fflush(stdout);
        if (!sanitized && growth > growthLimitMiB)
            status = 1;

        postEvent(ID_SHUTDOWN_CONNECTIONS, &bus);
        if (!pumpUntil([&] { return cleanups > 0; }, std::chrono::seconds(20))) {
            std::fprintf(stderr, "churn_bench: the connections did not shut down\n");
            status = 1;
        }
        manager.reset();
        bus.DeletePendingEvents();
        setEventBus(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    workerlog::route(nullptr);
    wxLog::FlushActive();
    wxEntryCleanup();
    return status;
}
