// Round-trip time and MB/s of messages through the rendezvous transport (the
// framing over the ENet channel on a UDP socket) beside the TCP transport,
// both over loopback against an echoing peer, in the same run. Prints a
// table; judges nothing. Runs only in a network namespace of its own (as root).
//
//   rendezvous_bench [--quick]

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>

#include "core/FarlumeRendezvousConnectionAvailablePayload.h"
#include "core/ServerMessage.h"
#include "discovery/FarlumeTransport.h"
#include "discovery/StockEnetPeer.h"
#include "server/TCPTransport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Datagrams are sent only inside a network namespace of the benchmark's own;
// where none can be made (not root) it runs nothing and says so with the
// exit code that ctest counts as skipped.
constexpr int skipped = 77;

bool privateLoopback()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = false;
    if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (fd >= 0)
        close(fd);
    return up;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "rendezvous_bench: %s\n", what);
    std::exit(1);
}

// A loopback TCP connection whose far end sends back every byte.
struct TcpEcho {
    int client = -1;
    int server = -1;
    std::thread worker;

    TcpEcho()
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0)
            fail("listen");
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0)
            fail("connect");
        server = accept(listener, nullptr, nullptr);
        close(listener);
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        worker = std::thread([this] {
            std::vector<uint8_t> buffer(1 << 16);
            for (;;) {
                ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    return;
                for (ssize_t done = 0; done < n;) {
                    ssize_t sent = ::send(server, buffer.data() + done, size_t(n - done), MSG_NOSIGNAL);
                    if (sent <= 0)
                        return;
                    done += sent;
                }
            }
        });
    }
    ~TcpEcho()
    {
        shutdown(server, SHUT_RDWR);
        worker.join();
        close(server);
    }
};

uint8_t* messageOf(const std::vector<uint8_t>& payload)
{
    uint8_t* m = ServerMessage::create(18, uint32_t(payload.size()));
    std::memcpy(ServerMessage::payload(m), payload.data(), payload.size());
    return m;
}

struct Figures {
    double roundTripUs = 0;
    double megabytesPerSecond = 0;
};

// One message out and back, rounds times; then count messages sent by one
// thread while the other reads their echoes.
Figures measure(Transport& transport, size_t total, int rounds, int count)
{
    std::vector<uint8_t> payload(total - ServerMessage::headerSize);
    std::mt19937 random(7);
    for (uint8_t& b : payload)
        b = uint8_t(random());
    // Noise does not compress; the limit keeps LZ4 out of both columns anyway.
    transport.compressionLimit = UINT32_MAX;

    Figures f;
    auto begin = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (!transport.sendMsg(messageOf(payload), false))
            fail("send failed");
        uint8_t* back = transport.readMsg();
        if (back == nullptr)
            fail("read failed");
        ServerMessage::release(back);
    }
    f.roundTripUs = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / rounds;

    begin = Clock::now();
    std::thread writer([&] {
        for (int i = 0; i < count; ++i)
            if (!transport.sendMsg(messageOf(payload), i + 1 < count))
                fail("send failed");
    });
    for (int i = 0; i < count; ++i) {
        uint8_t* back = transport.readMsg();
        if (back == nullptr)
            fail("read failed");
        ServerMessage::release(back);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    writer.join();
    f.megabytesPerSecond = double(total) * count / 1e6 / seconds;
    return f;
}

Figures overTcp(size_t total, int rounds, int count)
{
    TcpEcho echo;
    TCPTransport transport(echo.client, nullptr, "127.0.0.1", 0, false);
    Figures f = measure(transport, total, rounds, count);
    transport.close();
    transport.freeSSL();
    return f;
}

Figures overRendezvous(size_t total, int rounds, int count)
{
    StockEnetPeer echo("127.0.0.1");
    if (!echo.ok())
        fail("no ENet host");
    echo.echoPackets();
    FarlumeRendezvousConnectionAvailablePayload found;
    sockaddr_in own{};
    const int fd = punchedSocket(own);
    if (fd < 0)
        fail("udp socket");
    found.handOverSocket(fd);
    sockaddr_in peer = echo.address();
    std::memcpy(&found.address1, &peer, sizeof peer);
    std::memcpy(&found.address2, &own, sizeof own);
    found.flag = false; // connect to the echoing peer
    FarlumeTransport transport(nullptr, found, FarlumeTransport::Settings());
    if (!transport.connect().empty())
        fail("rendezvous channel did not connect");
    Figures f = measure(transport, total, rounds, count);
    transport.close();
    transport.freeSSL();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    if (!privateLoopback()) {
        std::printf("rendezvous_bench skipped: needs a network namespace of its own (run as root)\n");
        return skipped;
    }
    wxInitializer framework;
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const double volume = quick ? 4.0 * 1024 * 1024 : 64.0 * 1024 * 1024;
    const int rounds = quick ? 50 : 1000;

    std::printf("%-8s | %14s %10s | %14s %10s\n", "message", "rendezvous RTT", "MB/s", "TCP RTT", "MB/s");
    for (size_t total : {size_t(4096), size_t(65536)}) {
        const int count = std::max(1, int(volume / double(total)));
        Figures farlume = overRendezvous(total, rounds, count);
        Figures tcp = overTcp(total, rounds, count);
        std::printf("%-8zu | %11.1f us %10.1f | %11.1f us %10.1f\n", total, farlume.roundTripUs,
                    farlume.megabytesPerSecond, tcp.roundTripUs, tcp.megabytesPerSecond);
    }
    std::printf("RTT: one message out and its echo back, averaged over %d. MB/s: whole messages (header included) "
                "sent one way while their echoes are read.\n",
                rounds);
    return 0;
}
