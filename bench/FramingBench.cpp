// Messages per second and MB/s through the message framing (sendMsg on one
// end, readMsg on the other) over loopback TCP, beside a plain copy of the
// same bytes over the same kind of socket; then 64 KiB messages through a
// TLS link (the client's own TLS side against a server session made here,
// certificates made on the fly with the openssl command) beside the plain
// framing figure. Prints tables; judges nothing.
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
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <wx/init.h>

#include "app/LocalApplication.h"
#include "core/ServerMessage.h"
#include "server/TCPTransport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Plain descriptors with no destructor, so whoever receives the pair must see to both ends:
// framing hands each to a TCPTransport, while rawCopy closes them itself.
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
    // The address was bound with port 0, so the kernel chose a free port; it has to be read back
    // before connect knows where to go.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    pair.sender = socket(AF_INET, SOCK_STREAM, 0);
    // One thread can play both ends because the kernel completes the handshake for a listening
    // socket from its backlog, so connect returns before accept is called.
    if (connect(pair.sender, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    pair.receiver = accept(listener, nullptr, nullptr);
    close(listener);
    // With Nagle on, a small write could wait for the acknowledgement of the one before, and the
    // 64-byte rows would measure that delay instead of the framing work.
    int one = 1;
    setsockopt(pair.sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(pair.receiver, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return pair;
}

// The generator has a fixed seed, so a given size gives the same bytes on each call and rows stay
// comparable. Compressible content repeats a 20-character phrase, byte 20 being the first "b"
// again; noise keeps the low 8 bits of each random number.
std::vector<uint8_t> payloadOf(size_t size, bool compressible)
{
    std::vector<uint8_t> out(size);
    std::mt19937 random(42);
    for (size_t i = 0; i < size; ++i)
        out[i] = compressible ? uint8_t("bulk transfer data, "[i % 20]) : uint8_t(random());
    return out;
}

// Result of one timed run. tlsFraming leaves wireBytes at 0, and the TLS table has no column for
// it.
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
    // total includes the message header, so it must be at least headerSize: the subtraction is
    // unsigned and would wrap to a huge size below that.
    std::vector<uint8_t> payload = payloadOf(total - ServerMessage::headerSize, compressible);
    uint64_t compressedTotal = 0;
    auto begin = Clock::now();
    // Sending needs its own thread: the socket buffers hold a limited amount, so sending the whole
    // run before reading any of it would block for good once they fill.
    std::thread writer([&] {
        for (long i = 0; i < count; ++i) {
            // A builder's block per message, as the driver makes them.
            uint8_t* m = ServerMessage::create(18, uint32_t(payload.size()));
            std::memcpy(ServerMessage::payload(m), payload.data(), payload.size());
            // The second argument is true while another message follows: for a count of 3 it is
            // true, true, false. Nothing here releases m after the call, whereas messages from
            // readMsg are released by the loop that reads them.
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
    // The clock stops once the last message has been read, so the time covers delivery and not
    // just handing bytes to the socket; joining the writer is left out.
    f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    writer.join();
    // What one message costs on the wire, worked out once on the side.
    compressedTotal = total;
    // Messages up to the transport's limit are counted at full size. Above it, header and payload
    // are compressed together into a block of only total bytes; LZ4 returns 0 when the result does
    // not fit, as with noise, and the full size stands.
    if (total > out.compressionLimit) {
        uint8_t* m = ServerMessage::create(18, uint32_t(payload.size()));
        std::memcpy(ServerMessage::payload(m), payload.data(), payload.size());
        std::vector<char> block(total);
        int n = LZ4_compress_default(reinterpret_cast<const char*>(m), block.data(), int(total), int(total));
        if (n > 0)
            compressedTotal = uint64_t(n);
        // This message was made only to be measured and is never sent, so it is released here.
        ServerMessage::release(m);
    }
    // Each message also carries an 8-byte prefix: a 64-byte message costs 72 bytes, and 400,000 of
    // them 28.8 MB.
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
    // The 8 extra bytes match the framing's prefix, so a raw transfer is as long as an
    // uncompressed framed message.
    size_t frame = total + 8;
    std::vector<uint8_t> data = payloadOf(frame, false);
    auto begin = Clock::now();
    std::thread writer([&] {
        for (long i = 0; i < count; ++i) {
            size_t done = 0;
            while (done < frame) {
                // send may accept only part of the frame, hence the loop from done onwards.
                // MSG_NOSIGNAL turns a broken connection into an error return, where SIGPIPE would
                // end the process without a message.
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
        // MSG_WAITALL makes one call wait for the whole frame; a shorter count means the
        // connection ended or the call was interrupted, and either stops the benchmark.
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


// The server end of the TLS link: a server session over the accepted socket,
// read through the same framing as the client's side.
class TlsServerEnd : public Transport {
public:
    TlsServerEnd(int socket, const std::string& dir) : Transport(nullptr, "127.0.0.1", 0, true)
    {
        // Every context is initialised before the first step that can fail, so the destructor may
        // free them all even when the constructor returns early.
        mbedtls_net_init(&net);
        net.fd = socket;
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&config);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&random);
        // The chain stops at the first step that fails and leaves ready false, which handshake()
        // then reports to the caller.
        ready = mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
                mbedtls_x509_crt_parse_file(&cert, (dir + "/server.pem").c_str()) == 0 &&
                mbedtls_pk_parse_keyfile(&key, (dir + "/server.key").c_str(), nullptr) == 0 &&
                mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                            MBEDTLS_SSL_PRESET_DEFAULT) == 0 &&
                mbedtls_ssl_conf_own_cert(&config, &cert, &key) == 0;
        if (!ready)
            return;
        // The configuration keeps a pointer to the generator, and the session keeps pointers to
        // the configuration and to net. All of them are members so that they live as long as the
        // session does.
        mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &random);
        ready = mbedtls_ssl_setup(&ssl, &config) == 0;
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    }
    ~TlsServerEnd() override
    {
        // The session goes first because it refers to the configuration, which in turn refers to
        // the certificate and key. mbedtls_net_free closes the socket, so this object owns the
        // descriptor it was given.
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
        mbedtls_x509_crt_free(&cert);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
        mbedtls_net_free(&net);
    }
    bool handshake()
    {
        // WANT_READ and WANT_WRITE mean the handshake is unfinished, not failed, so the call is
        // repeated until it succeeds or gives a real error.
        int rc;
        do
            rc = mbedtls_ssl_handshake(&ssl);
        while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
        return ready && rc == 0;
    }

    wxString getTypeName() override { return "TlsServerEnd"; }
    bool needsConnect() override { return false; }
    wxString connect() override { return wxString(); }
    void close() override {}
    wxString getPeerCertificateDetails() override { return wxString(); }
    void freeSSL() override {}
    int getLastSSLError() override { return 0; }
    // This end only reads, and only through TLS: the plain recv and both send calls report
    // failure, so readMsg has to get its bytes from recvSSL.
    int recv(uint8_t*, int) override { return -1; }
    // May return fewer bytes than asked for; zero or a negative code, for an ended or failed
    // session, is passed on to the caller unchanged.
    int recvSSL(uint8_t* buffer, int length) override
    {
        int rc;
        do
            rc = mbedtls_ssl_read(&ssl, buffer, size_t(length));
        while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
        return rc;
    }
    int send(const uint8_t*, int, bool) override { return -1; }
    int sendSSL(const uint8_t*, int) override { return -1; }
    int getPeerAddress(sockaddr*, socklen_t*) override { return -1; }

private:
    bool ready = false;
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
};

// A CA and a server certificate signed by it, in a new scratch directory.
std::string makeCertificates()
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qbbench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    std::string dir = pattern;
    // The steps are joined with && so that the first failure ends the script with a non-zero
    // status. Output goes to openssl.log, which keeps the tables clean and can still be read after
    // a failure, since the exit below leaves the directory in place. TlsServerEnd loads server.pem
    // and server.key by these names, and the client's settings name ca.pem.
    std::string script = "cd '" + dir + "' && exec >openssl.log 2>&1 && "
                         "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ca.key && "
                         "openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=bench-ca && "
                         "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out server.key && "
                         "openssl req -new -key server.key -out server.csr -subj /CN=bench-server && "
                         "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                         "-days 2";
    if (std::system(script.c_str()) != 0) {
        std::fprintf(stderr, "openssl could not make the certificates (see %s/openssl.log)\n", dir.c_str());
        std::exit(1);
    }
    return dir;
}

// sendMsg of count messages through the client's TLS side, readMsg of them
// all at the server end.
Figures tlsFraming(const std::string& dir, size_t total, bool compressible, long count)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    // Written by the server thread and read here only after join, which orders the two accesses,
    // so a plain bool is enough.
    bool received = true;
    // The server must accept and answer the handshake while the client is inside connect(), so it
    // runs on its own thread; on one thread each side would wait for the other.
    std::thread server([&] {
        int fd = accept(listener, nullptr, nullptr);
        TlsServerEnd in(fd, dir);
        if (!in.handshake()) {
            received = false;
            return;
        }
        for (long i = 0; i < count; ++i) {
            uint8_t* m = in.readMsg();
            if (m == nullptr) {
                received = false;
                return;
            }
            ServerMessage::release(m);
        }
    });

    // The client's own settings, with the CA file it is told to trust.
    LocalApplication settings(nullptr);
    // The path is set before loading so that the configuration used is the one in the scratch
    // directory. settings is declared before out, so it outlives the transport that holds its
    // address.
    settings.setConfigPath(dir + "/qbui.ini");
    settings.initializeAndLoadConfig();
    settings.writeConfigString("/General/SSLCAFile", dir + "/ca.pem");
    TCPTransport out(-1, &settings, "127.0.0.1", ntohs(address.sin_port), true);
    // connect() reports failure as text; an empty string means the link is up.
    wxString failed = out.connect();
    if (!failed.empty()) {
        std::fprintf(stderr, "TLS connect failed: %s\n", static_cast<const char*>(failed.utf8_str()));
        std::exit(1);
    }
    std::vector<uint8_t> payload = payloadOf(total - ServerMessage::headerSize, compressible);
    // The clock starts after connect(), so setting up the TLS session is not part of the figure.
    auto begin = Clock::now();
    for (long i = 0; i < count; ++i) {
        uint8_t* m = ServerMessage::create(18, uint32_t(payload.size()));
        std::memcpy(ServerMessage::payload(m), payload.data(), payload.size());
        if (!out.sendMsg(m, i + 1 < count)) {
            std::fprintf(stderr, "TLS send failed\n");
            std::exit(1);
        }
    }
    // Here the sender is the timed thread, so the clock must wait for the server to finish
    // reading; stopping after the last sendMsg would leave out data still in the socket buffers.
    server.join();
    Figures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!received) {
        std::fprintf(stderr, "TLS read failed\n");
        std::exit(1);
    }
    out.close();
    out.freeSSL();
    close(listener);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    // Keeps wxWidgets initialised until main returns, which covers each transport and settings
    // object made below.
    wxInitializer framework;
    bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    // About 256 MiB of messages per row (a twentieth with --quick), at most
    // 400,000 messages.
    const double volume = quick ? 256.0 * 1024 * 1024 / 20 : 256.0 * 1024 * 1024;

    std::printf("%-8s %-13s | %12s %10s %10s | %12s %10s\n", "message", "content", "framing msg/s", "MB/s",
                "wire MB/s", "raw msg/s", "MB/s");
    for (size_t total : {size_t(64), size_t(4096), size_t(65536)}) {
        // In a full run 4096-byte messages give 65,536 per row and 65,536-byte ones 4,096; 64-byte
        // ones would give 4,194,304 and are cut to 400,000.
        long count = long(volume / double(total));
        if (count > 400000)
            count = quick ? 20000 : 400000;
        // The raw copy does not look at content, so it is measured once per size and printed
        // beside both content rows.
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

    std::string dir = makeCertificates();
    const size_t tlsTotal = 65536;
    // A quarter of the volume per row: 1,024 messages in a full run, 51 with --quick.
    long tlsCount = long(volume / 4 / double(tlsTotal));
    std::printf("\n%-8s %-13s | %12s %10s | %12s %10s\n", "message", "content", "TLS msg/s", "MB/s", "plain msg/s",
                "MB/s");
    for (bool compressible : {true, false}) {
        // The plain figure is measured here with the same message count as the TLS run that
        // follows it, so the two columns compare like with like.
        Figures plain = framing(tlsTotal, compressible, tlsCount);
        Figures secure = tlsFraming(dir, tlsTotal, compressible, tlsCount);
        double mb = double(tlsTotal) * double(tlsCount) / 1e6;
        std::printf("%-8zu %-13s | %12.0f %10.1f | %12.0f %10.1f\n", tlsTotal, compressible ? "compressible" : "noise",
                    double(tlsCount) / secure.seconds, mb / secure.seconds, double(tlsCount) / plain.seconds,
                    mb / plain.seconds);
    }
    std::printf("TLS: the client's TLS side (library defaults) to a server session in this program over loopback; "
                "plain: the framing row above, same run.\n");
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return 0;
}
