// road_bench - USB requests over the whole client road, beside the limits.
//
// The client: a lean USB/IP speaker plays the kernel on the socket the driver
// attaches, and every request crosses the real LinuxClientDriver, its driver
// queue, the Connection, the TCPTransport and the ProtocolHandler to a server
// process on loopback that answers at once. Beside it, in the same run and
// against the same server: a minimal relay (two threads, the same wire
// format, no queues) between a socket pair and TCP, and a bare TCP
// request/reply of the same framed sizes, the limit the wire itself sets.
//
// Every answer's bytes are checked: IN data carries a pattern the server
// derives from the request's order, OUT data is checked by the server, which
// answers a protocol error for a wrong byte. Nothing is judged; figures only.
//
// Usage: road_bench [--quick] [seconds per row]
//   --quick  a few hundred requests per row (the CI smoke run)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lz4.h>

#include <wx/event.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "BenchSupport.h"
#include "BulkDeviceBindAck.h"
#include "SyscallCount.h"
#include "WholeRoad.h"
#include "core/BulkIntTransferLayout.h"
#include "core/ByteOrder.h"
#include "core/ConnectionEvent.h"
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

using bench::pumpUntil;

using namespace wholeRoad;
using Clock = std::chrono::steady_clock;

// Loop of the forked server process; it does not return, so the process ends only by a signal.
// Each accepted link gets its own detached thread, which lets the driver's connection, the relay
// and the bare TCP row hold links at the same time.
[[noreturn]] void runServer(int listener)
{
    // Asks the kernel to send SIGTERM here when the parent dies. fail() and the early returns in
    // main leave without reaching the kill at the end, and without this the loop would live on as
    // an orphan.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Without TCP_NODELAY a small answer could be held back until earlier data is
        // acknowledged, and that delay would show up as latency of the road being measured.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serveOne, fd).detach();
    }
}

// Returns a connected loopback socket that the caller owns and must close, or -1. When socket()
// itself fails, connect() on the bad descriptor fails too, so both cases end in the same -1.
int connectTcp(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- figures -------------------------------------------------------------------------

struct Figures {
    double requestsPerSecond = 0;
    // Counts payload bytes only, in units of 1,000,000 bytes; headers and framing are left out.
    double megabytesPerSecond = 0;
    double cpuMicroseconds = 0;     // per request, this process, every thread
    double switches = 0;            // context switches per request, this process
    double syscalls = 0;            // I/O and wait system calls per request, this process
    double p50 = 0, p99 = 0;        // latency, microseconds
};

// A snapshot of counters that run from the start of the process. A single value says nothing about
// a row; measure() takes one before and one after and uses the difference.
struct Usage {
    double cpu;
    long switches;
    uint64_t syscalls;
    static Usage now()
    {
        rusage u{};
        // RUSAGE_SELF sums over all threads of this process, so driver, connection and relay
        // threads are included. The server is a separate process, and its cost stays out of the
        // figures.
        getrusage(RUSAGE_SELF, &u);
        // User and system time are added and given in microseconds: 2 s and 500000 us become
        // 2500000.
        return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec),
                u.ru_nvcsw + u.ru_nivcsw, syscallCount::total()};
    }
};

struct Row {
    bool in;
    size_t size;
    size_t inFlight;
};

// Whichever limit is reached first stops new requests; those already sent are still waited for.
struct Limits {
    size_t requests;   // per row at most
    double seconds;    // per row at most
};

// Runs one row with a request function and a reply function; both work in
// the order the requests were made.
template <typename Submit, typename Complete>
Figures measure(const Row& row, const Limits& limits, Submit submit, Complete complete)
{
    // Send times of the unanswered requests, oldest first. Its length is the current window, and
    // because answers come in request order the front belongs to the next answer.
    std::deque<Clock::time_point> flying;
    std::vector<double> latencies;
    // limits.requests may be SIZE_MAX, which reserve() would reject, so the room is capped at
    // 1048576 entries. Longer rows simply let the vector grow.
    latencies.reserve(std::min<size_t>(limits.requests, 1u << 20));
    size_t issued = 0, done = 0;
    const Usage before = Usage::now();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(limits.seconds);
    for (;;) {
        // Once this turns false nothing more is sent, but the loop goes on until the window is
        // empty. Every request sent is thus also answered, checked and counted.
        const bool more = issued < limits.requests && Clock::now() < end;
        // Fills the window. With 16 in flight the first pass sends 16, and after that each answer
        // makes room for one more. The issued count is tested again because `more` is worked out
        // only once per pass.
        while (more && flying.size() < row.inFlight && issued < limits.requests) {
            // The clock is read before submit(), so the latency includes building the request and
            // any time the write blocks on a full socket.
            flying.push_back(Clock::now());
            submit();
            ++issued;
        }
        if (flying.empty())
            break;
        complete();
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - flying.front()).count());
        flying.pop_front();
        ++done;
    }
    // The time spent draining the last window is part of the elapsed time, matching the count in
    // `done`, which includes those answers.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = Usage::now();
    std::sort(latencies.begin(), latencies.end());
    Figures f;
    f.requestsPerSecond = double(done) / elapsed;
    f.megabytesPerSecond = double(done) * double(row.size) / elapsed / 1e6;
    f.cpuMicroseconds = (after.cpu - before.cpu) / double(done);
    f.switches = double(after.switches - before.switches) / double(done);
    f.syscalls = double(after.syscalls - before.syscalls) / double(done);
    // Index into the sorted latencies: with 300 samples p50 is entry 150 and p99 is entry 297,
    // counted from zero.
    f.p50 = latencies[latencies.size() / 2];
    f.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    return f;
}

// Ends the whole process at once without unwinding the caller, so the cleanup at the end of main
// is skipped. Setup failures pass 0 as the request number.
[[noreturn]] void fail(const char* what, unsigned n)
{
    std::fprintf(stderr, "road_bench: %s (request %u)\n", what, n);
    std::exit(1);
}

// ---- the USB/IP speaker (plays the kernel on a device socket) ------------------------

class Speaker {
public:
    // The descriptor is borrowed: Speaker does not close it, and its owner must keep it open for
    // as long as run() is used.
    Speaker(int fd_, uint32_t devid_) : fd(fd_), devid(devid_) {}

    // Runs one row on a socket that stays open between rows. submit and complete run on the
    // calling thread, so `expected` needs no lock.
    Figures run(const Row& row, const Limits& limits)
    {
        out.resize(row.size);
        back.resize(row.size);
        std::deque<std::pair<uint32_t, uint32_t>> expected;   // seqnum, pattern number
        auto submit = [&] {
            usbip::Command c;
            c.command = usbip::cmdSubmit;
            c.seqnum = ++seqnum;
            c.devid = devid;
            c.direction = row.in ? usbip::directionIn : usbip::directionOut;
            c.ep = row.in ? 1 : 2;
            // For an IN this is the length asked for, and no data follows the header; for an OUT
            // it is also the number of bytes that follow.
            c.transferBufferLength = int32_t(row.size);
            uint8_t header[usbip::headerSize];
            usbip::encodeCommand(c, header);
            // IN and OUT requests are numbered separately, and the number selects the byte
            // pattern. For an OUT it decides what is sent; for an IN it is what the answer is
            // compared with.
            const uint32_t n = row.in ? inCount++ : outCount++;
            if (!row.in)
                fillPattern(out.data(), row.size, n);
            iovec parts[2] = {{header, sizeof header}, {out.data(), row.in ? 0 : row.size}};
            if (!writeParts(fd, parts, row.in || row.size == 0 ? 1 : 2))
                fail("the device socket refused a request", c.seqnum);
            expected.emplace_back(c.seqnum, n);
        };
        auto complete = [&] {
            uint8_t header[usbip::headerSize];
            if (!readFull(fd, header, sizeof header))
                fail("the device socket closed", expected.front().first);
            // Header fields are big-endian: command at byte 0, sequence number at 4, status at 20,
            // actual length at 24.
            const uint32_t command = getBE32(header), seq = getBE32(header + 4);
            const int32_t status = int32_t(getBE32(header + 20)), actual = int32_t(getBE32(header + 24));
            // Only the oldest open request may be answered. A reordered answer ends the run, since
            // measure() would otherwise pair it with the wrong send time.
            if (command != usbip::retSubmit || seq != expected.front().first)
                fail("an answer out of order or of the wrong kind", seq);
            // A short transfer counts as a failure too. This check must come before the data is
            // read, because the read below takes exactly row.size bytes.
            if (status != 0 || actual != int32_t(row.size))
                fail("an answer with an error status or a wrong length", seq);
            if (row.in && (!readFull(fd, back.data(), row.size) ||
                           !hasPattern(back.data(), row.size, expected.front().second)))
                fail("an IN answer with wrong bytes", seq);
            expected.pop_front();
        };
        return measure(row, limits, submit, complete);
    }

private:
    int fd;
    uint32_t devid;
    // Incremented before use, so the first request is number 1. This and the two counters below
    // last across rows: the link stays the same, and the server's patterns follow the order of
    // requests on it.
    uint32_t seqnum = 0;
    uint32_t inCount = 0, outCount = 0;
    std::vector<uint8_t> out, back;
};

// ---- the minimal relay: two threads, the same wire format, no queues ------------------

class Relay {
public:
    // The threads start last because they use relaySide and tcp without a lock; both descriptors
    // are set before and stay unchanged until the threads are joined.
    explicit Relay(int port)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            fail("no socket pair", 0);
        kernelSide = pair[0];
        relaySide = pair[1];
        tcp = connectTcp(port);
        if (tcp < 0)
            fail("the relay could not connect", 0);
        up = std::thread(&Relay::upRoutine, this);
        down = std::thread(&Relay::downRoutine, this);
    }
    // The shutdowns end the blocking reads in both threads. The descriptors are closed only after
    // the joins, so no thread can touch a number that has been closed and perhaps given out again.
    ~Relay()
    {
        shutdown(kernelSide, SHUT_RDWR);
        shutdown(tcp, SHUT_RDWR);
        up.join();
        down.join();
        ::close(kernelSide);
        ::close(relaySide);
        ::close(tcp);
    }
    int kernelSide = -1;

private:
    // Carries requests from the socket pair to the server. Each command is taken as a bulk submit
    // without a look at its command field, which holds because Speaker sends nothing else.
    void upRoutine()
    {
        std::vector<uint8_t> data;
        uint8_t header[usbip::headerSize];
        while (readFull(relaySide, header, sizeof header)) {
            const usbip::Command c = usbip::decodeCommand(header);
            // An IN states a length but brings no bytes; waiting for them would stall the relay. A
            // negative length is taken as zero before the cast, which would otherwise make it
            // huge.
            const size_t dataSize = c.in() ? 0 : size_t(std::max(c.transferBufferLength, 0));
            data.resize(dataSize);
            if (dataSize != 0 && !readFull(relaySide, data.data(), dataSize))
                break;
            uint8_t head[ServerMessage::headerSize + bulkRequestFixed] = {MSG_BULK_INT_TRANSFER};
            // The sequence number travels as the message tag and comes back in the answer, so the
            // two threads need no shared table of open requests.
            ServerMessage::setTag(head, c.seqnum);
            ServerMessage::setAddress(head, deviceAddress);
            // The payload length covers the fixed request part and the OUT data but not the
            // message header. An IN therefore announces only the fixed part.
            ServerMessage::setPayloadLength(head, uint32_t(bulkRequestFixed + dataSize));
            putU32(head + bulkIntTransferLayout::endpoint, c.endpointAddress());
            putU32(head + bulkIntTransferLayout::kind, usbip::kindBulk);
            putI32(head + bulkIntTransferLayout::transferBufferLength, c.transferBufferLength);
            if (!sendFramed(tcp, head, sizeof head, data.data(), dataSize))
                break;
        }
    }
    // Carries answers from the server back to the socket pair. It ends when the TCP link closes or
    // the socket pair refuses a write.
    void downRoutine()
    {
        std::vector<uint8_t> message, packed;
        while (readFramed(tcp, message, packed)) {
            const uint8_t* m = message.data();
            // Messages of other types are passed over. The size check also protects the
            // subtraction below, which would wrap around for a message shorter than its fixed
            // part.
            if (ServerMessage::type(m) != MSG_BULK_INT_TRANSFER_ACK ||
                message.size() < ServerMessage::headerSize + bulkAnswerFixed)
                continue;
            // One field holds both outcomes: a negative value is an error status, anything else
            // the transferred length. So -32 becomes status -32 with length 0, and 512 becomes
            // status 0 with length 512.
            const int32_t value = getI32(m + bulkIntTransferAckLayout::actualLength);
            const size_t dataSize = message.size() - ServerMessage::headerSize - bulkAnswerFixed;
            uint8_t header[usbip::headerSize] = {};
            putBE32(header, usbip::retSubmit);
            putBE32(header + 4, ServerMessage::tag(m));
            putBE32(header + 20, uint32_t(value < 0 ? value : 0));
            putBE32(header + 24, uint32_t(value < 0 ? 0 : value));
            // The cast is needed because iovec has no const pointer; the write only reads the
            // bytes.
            iovec parts[2] = {{header, sizeof header},
                              {const_cast<uint8_t*>(m) + bulkIntTransferAckLayout::inData, dataSize}};
            if (!writeParts(relaySide, parts, dataSize != 0 ? 2 : 1))
                break;
        }
    }
    int relaySide = -1;
    int tcp = -1;
    std::thread up, down;
};

// ---- bare TCP request/reply of the same framed sizes ---------------------------------

Figures bareTcp(int port, const Row& row, const Limits& limits)
{
    // Each row opens a fresh link, so the tag and the pattern counters start from zero here,
    // unlike those of Speaker, whose link outlives the row.
    const int fd = connectTcp(port);
    if (fd < 0)
        fail("bare TCP could not connect", 0);
    std::vector<uint8_t> out(row.size), message, packed;
    uint32_t tag = 0, inCount = 0, outCount = 0;
    std::deque<uint32_t> expected;
    auto submit = [&] {
        uint8_t head[ServerMessage::headerSize + bulkRequestFixed] = {MSG_BULK_INT_TRANSFER};
        ServerMessage::setTag(head, ++tag);
        ServerMessage::setPayloadLength(head, uint32_t(bulkRequestFixed + (row.in ? 0 : row.size)));
        // 0x81 is endpoint 1 with the IN direction bit 0x80 set, 0x02 is OUT endpoint 2: the same
        // endpoints Speaker uses.
        putU32(head + bulkIntTransferLayout::endpoint, row.in ? 0x81 : 0x02);
        putI32(head + bulkIntTransferLayout::transferBufferLength, int32_t(row.size));
        const uint32_t n = row.in ? inCount++ : outCount++;
        if (!row.in)
            fillPattern(out.data(), row.size, n);
        if (!sendFramed(fd, head, sizeof head, out.data(), row.in ? 0 : row.size))
            fail("bare TCP send failed", tag);
        expected.push_back(n);
    };
    auto complete = [&] {
        if (!readFramed(fd, message, packed) ||
            getI32(message.data() + bulkIntTransferAckLayout::actualLength) != int32_t(row.size))
            fail("bare TCP answer failed", tag);
        // The exact size is tested first, so the pattern check does not read past the end of the
        // message.
        if (row.in && (message.size() != ServerMessage::headerSize + bulkAnswerFixed + row.size ||
                       !hasPattern(message.data() + bulkIntTransferAckLayout::inData, row.size, expected.front())))
            fail("bare TCP answer with wrong bytes", tag);
        expected.pop_front();
    };
    Figures f = measure(row, limits, submit, complete);
    ::close(fd);
    return f;
}

// The field widths match the heading line printed in main; change both together or the columns
// drift apart.
void printFigures(const char* road, const Figures& f)
{
    std::printf("  %-9s %10.0f %9.1f %9.1f %8.2f %8.2f %9.1f %9.1f\n", road, f.requestsPerSecond,
                f.megabytesPerSecond, f.cpuMicroseconds, f.switches, f.syscalls, f.p50, f.p99);
}

} // namespace

int main(int argc, char** argv)
{
    // SIZE_MAX stands for no limit by count and later selects the heading. Arguments apply in
    // order: "--quick 5" gives 300 requests within 5 s, while "5 --quick" puts the limit back to
    // 30 s.
    Limits limits{SIZE_MAX, 1.0};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            limits = Limits{300, 30.0};
        else
            limits.seconds = std::atof(argv[i]);
    }

    // The server first, before this process has any thread.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the kernel picks a free one and getsockname() reads it back.
    // Parallel runs do not collide on a fixed number.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("road_bench: listener");
        return 1;
    }
    const int port = ntohs(address.sin_port);
    // The socket is already listening before the fork, so the parent may connect before the child
    // reaches accept(); such links wait in the backlog.
    const pid_t server = fork();
    if (server < 0)
        return 1;
    if (server == 0)
        runServer(listener);
    ::close(listener);

    // Stays 0 unless the connection fails to close. The block below makes sure that the driver,
    // the bus and the relay are gone before wxEntryCleanup runs.
    int status = 0;
    {
        // Events queued on the bus are processed by an application object.
        wxApp::SetInstance(new wxAppConsole());
        // wxWidgets is given the program name alone, so it does not see the bench's own options.
        int wxArgc = 1;
        char* wxArgv[] = {argv[0], nullptr};
        if (!wxEntryStart(wxArgc, wxArgv))
            return 1;
        wxLog::SetActiveTarget(new wxLogStderr);
        wxEvtHandler bus;
        SpeakerPlatform platform;
        // The driver takes ownership of the host. The plain pointer is kept because the connection
        // is created later and has to be set on the host afterwards.
        auto ownedHost = std::make_unique<RoadHost>();
        RoadHost* host = ownedHost.get();
        LinuxClientDriver driver(&bus, std::move(ownedHost), &platform);
        // On Linux a leading zero byte marks an abstract socket name, which leaves no file behind.
        // It is built apart because a C string literal would end at that byte. The process id
        // keeps parallel runs from sharing a name.
        driver.listenName = std::string(1, '\0') + "road_bench-" + std::to_string(getpid());
        if (!driver.start())
            fail("the driver did not start", 0);
        ClientDriver* driverSlot = &driver;
        DriverSlotAnswers driverAnswers{driverSlot};
        auto* connection =
            new Connection(1, "127.0.0.1", new TCPTransport(-1, nullptr, "127.0.0.1", port, false), nullptr,
                           &driverAnswers, ProtocolHandler::factory(), &bus);
        host->connection = connection;
        // The protocol handler serves as the sign that the login is done; until it exists the
        // pointer is null.
        auto ready = [&] {
            return connection->currentProtocolHandler() != nullptr;
        };
        if (!pumpUntil(ready, std::chrono::seconds(20)))
            fail("the connection did not log in", 0);
        // The bench itself puts the bind answer into the driver's queue instead of asking the
        // server for the device. The attach it leads to supplies the socket and device id that the
        // client Speaker needs.
        driver.driverTxPut(bulkDeviceBindAck(deviceAddress), 1);
        if (!platform.waitForAttach(std::chrono::seconds(20)))
            fail("the device was not attached", 0);
        Speaker client(platform.fd, platform.attachedDevid);
        Relay relay(port);
        // The relay does not look at the device id, so any value would do; it puts deviceAddress
        // into each message itself.
        Speaker relayed(relay.kernelSide, 1);

        if (limits.requests != SIZE_MAX)
            std::printf("USB/IP bulk requests over the whole road, smoke run: %zu requests a row, every byte checked\n",
                        limits.requests);
        else
            std::printf("USB/IP bulk requests over the whole road, %.1f s a row, every byte checked\n", limits.seconds);
        std::printf("  %-9s %10s %9s %9s %8s %8s %9s %9s\n", "road", "req/s", "MB/s", "CPU us", "csw/req",
                    "sys/req", "p50 us", "p99 us");
        // Two directions, two sizes and two window depths make 8 rows. With three roads per row
        // and the default of 1 s each, a full run measures for about 24 s.
        for (bool in : {true, false}) {
            for (size_t size : {size_t(512), size_t(65536)}) {
                for (size_t flight : {size_t(1), size_t(16)}) {
                    const Row row{in, size, flight};
                    std::printf("bulk %s %zu B, %zu in flight\n", in ? "IN" : "OUT", size, flight);
                    // The roads run one after another. Usage covers the whole process, so roads
                    // running together would be charged for each other's work.
                    const Figures c = client.run(row, limits);
                    const Figures r = relayed.run(row, limits);
                    const Figures t = bareTcp(port, row, limits);
                    printFigures("client", c);
                    printFigures("relay", r);
                    printFigures("bare tcp", t);
                    // A p50 or CPU ratio above 1 means the client costs more than the relay: 30 us
                    // against 20 us prints 1.50x.
                    std::printf("  client MB/s %.0f %% of bare TCP (goal 80 %%); p50 %.2fx relay, CPU %.2fx relay "
                                "(goal 1.5x)\n",
                                100.0 * c.megabytesPerSecond / t.megabytesPerSecond, c.p50 / r.p50,
                                c.cpuMicroseconds / r.cpuMicroseconds);
                    // The marks the client road is held to beside the relay.
                    if (size == 65536 && flight == 16)
                        std::printf("  against the relay: MB/s %.2fx (mark 1.00x or more), CPU per request %.2fx "
                                    "(mark 1.00x or less)\n",
                                    c.megabytesPerSecond / r.megabytesPerSecond,
                                    c.cpuMicroseconds / r.cpuMicroseconds);
                    // With small requests the time per request tells more than throughput, so
                    // these rows print the latency mark.
                    if (size == 512)
                        std::printf("  against the relay: p50 %.2fx (mark 1.00x or less)\n", c.p50 / r.p50);
                    // Shows each row as soon as it is finished, even when the output goes to a
                    // pipe and is fully buffered.
                    std::fflush(stdout);
                }
            }
        }

        // The close is asked for by an event on the bus, so the bus has to be pumped until the
        // state changes.
        postIntEvent(ID_CLOSE_CONNECTION, connection->connectionId, &bus);
        if (!pumpUntil([&] { return connection->state.load() == ConnectionEvent::stateClosed; },
                       std::chrono::seconds(20))) {
            // A failed close is reported in the exit status, but the teardown below still runs.
            std::fprintf(stderr, "road_bench: the connection did not close\n");
            status = 1;
        }
        // The order matters: the host forgets the connection and the driver stops before the
        // connection is deleted, so the driver cannot reach a freed object through its host.
        host->connection = nullptr;
        driver.stop();
        delete connection;
        wxLog::FlushActive();
    }
    wxEntryCleanup();
    // The server loop has no end of its own. waitpid() then collects the child, so no zombie is
    // left while this process finishes.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return status;
}
