// Messages per second and MB/s through the message framing (sendMsg on one
// end, readMsg on the other) over loopback TCP, beside a plain copy of the
// same bytes over the same kind of socket. Prints a table; judges nothing.
//
//   framing_bench [--quick]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <lz4.h>

#include <wx/init.h>

#include "core/ServerMessage.h"
#include "server/TCPTransport.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SocketPair {
    int sender = -1;
    int receiver = -1;
};

// A connected loopback TCP pair with Nagle off, as the link has it.
SocketPair loopbackPair()
{
    SocketPair pair;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    pair.sender = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(pair.sender, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    pair.receiver = accept(listener, nullptr, nullptr);
    close(listener);
    int one = 1;
    setsockopt(pair.sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(pair.receiver, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return pair;
}

std::vector<uint8_t> payloadOf(size_t size, bool compressible)
{
    std::vector<uint8_t> out(size);
    std::mt19937 random(42);
    for (size_t i = 0; i < size; ++i)
        out[i] = compressible ? uint8_t("bulk transfer data, "[i % 20]) : uint8_t(random());
    return out;
}

struct Figures {
    double seconds = 0;
    double wireBytes = 0;
};

// sendMsg of count messages of the given total size, readMsg of them all.
Figures framing(size_t total, bool compressible, long count)
{
    SocketPair pair = loopbackPair();
    TCPTransport out(pair.sender, nullptr, "127.0.0.1", 0, false);
    TCPTransport in(pair.receiver, nullptr, "127.0.0.1", 0, false);
    std::vector<uint8_t> payload = payloadOf(total - ServerMessage::headerSize, compressible);
    uint64_t compressedTotal = 0;
    auto begin = Clock::now();
    std::thread writer([&] {
        for (long i = 0; i < count; ++i) {
            // A builder's block per message, as the driver makes them.
            uint8_t* m = ServerMessage::create(18, uint32_t(payload.size()));
            std::memcpy(ServerMessage::payload(m), payload.data(), payload.size());
            if (!out.sendMsg(m, i + 1 < count)) {
                std::fprintf(stderr, "send failed\n");
                std::exit(1);
            }
        }
    });
    for (long i = 0; i < count; ++i) {
        uint8_t* m = in.readMsg();
        if (m == nullptr) {
            std::fprintf(stderr, "read failed\n");
            std::exit(1);
        }
        ServerMessage::release(m);
    }
    Figures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    writer.join();
    // What one message costs on the wire, worked out once on the side.
    compressedTotal = total;
    if (total > out.compressionLimit) {
        uint8_t* m = ServerMessage::create(18, uint32_t(payload.size()));
        std::memcpy(ServerMessage::payload(m), payload.data(), payload.size());
        std::vector<char> block(total);
        int n = LZ4_compress_default(reinterpret_cast<const char*>(m), block.data(), int(total), int(total));
        if (n > 0)
            compressedTotal = uint64_t(n);
        ServerMessage::release(m);
    }
    f.wireBytes = double(compressedTotal + 8) * double(count);
    out.close();
    in.close();
    out.freeSSL();
    in.freeSSL();
    return f;
}

// The same number of bytes per message moved by one send and one full
// receive each: what the socket does without any framing work.
Figures rawCopy(size_t total, long count)
{
    SocketPair pair = loopbackPair();
    size_t frame = total + 8;
    std::vector<uint8_t> data = payloadOf(frame, false);
    auto begin = Clock::now();
    std::thread writer([&] {
        for (long i = 0; i < count; ++i) {
            size_t done = 0;
            while (done < frame) {
                ssize_t n = send(pair.sender, data.data() + done, frame - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    std::perror("send");
                    std::exit(1);
                }
                done += size_t(n);
            }
        }
    });
    std::vector<uint8_t> buffer(frame);
    for (long i = 0; i < count; ++i) {
        if (recv(pair.receiver, buffer.data(), frame, MSG_WAITALL) != ssize_t(frame)) {
            std::perror("recv");
            std::exit(1);
        }
    }
    Figures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    f.wireBytes = double(frame) * double(count);
    writer.join();
    close(pair.sender);
    close(pair.receiver);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    wxInitializer framework;
    bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    // About 256 MiB of messages per row (a twentieth with --quick), at most
    // 400,000 messages.
    const double volume = quick ? 256.0 * 1024 * 1024 / 20 : 256.0 * 1024 * 1024;

    std::printf("%-8s %-13s | %12s %10s %10s | %12s %10s\n", "message", "content", "framing msg/s", "MB/s",
                "wire MB/s", "raw msg/s", "MB/s");
    for (size_t total : {size_t(64), size_t(4096), size_t(65536)}) {
        long count = long(volume / double(total));
        if (count > 400000)
            count = quick ? 20000 : 400000;
        Figures raw = rawCopy(total, count);
        for (bool compressible : {true, false}) {
            Figures f = framing(total, compressible, count);
            double mb = double(total) * double(count) / 1e6;
            std::printf("%-8zu %-13s | %12.0f %10.1f %10.1f | %12.0f %10.1f\n", total,
                        compressible ? "compressible" : "noise", double(count) / f.seconds, mb / f.seconds,
                        f.wireBytes / 1e6 / f.seconds, double(count) / raw.seconds, mb / raw.seconds);
        }
    }
    std::printf("MB/s counts whole messages (header included); wire MB/s what the socket carried (prefix and LZ4 "
                "block). raw: one send and one receive of the same byte count per message.\n");
    return 0;
}
