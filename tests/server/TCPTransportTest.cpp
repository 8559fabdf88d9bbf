// The TCP transport on loopback: connecting, the bounded wait, the error
// texts, and the socket options the link relies on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "LoopbackListener.h"
#include "server/TCPTransport.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// True while some IPv4 socket of this machine waits in SYN-SENT for the port.
bool connectPendingTo(int port)
{
    // The table is opened afresh at each call, since the caller polls this function and each poll
    // must see the sockets as they are then.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        unsigned remotePort = 0;
        // The remote field reads like "0100007F:1F90": the address is skipped, and the port is
        // hexadecimal, so 1F90 gives 8080. The skipped part does not count in sscanf's result,
        // hence 1. State 02 is SYN-SENT.
        if (std::sscanf(remote.c_str(), "%*8x:%x", &remotePort) == 1 && int(remotePort) == port && state == "02")
            return true;
    }
    return false;
}

TEST(TCPTransport, ConnectsOverLoopbackWithNagleOffAndBlocking)
{
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    TCPTransport transport(-1, nullptr, "127.0.0.1", listener.port, false);
    EXPECT_TRUE(transport.needsConnect());
    EXPECT_EQ(transport.connect(), "");
    int fd = transport.socketFd;
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(transport.needsConnect());
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_EQ(nodelay, 1);
    // Whatever connect() does to bound its wait, the descriptor must be blocking again once it
    // returns.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(transport.getPeerAddressString(), "127.0.0.1");

    // Both directions work, and a write to a peer that is gone fails
    // without a SIGPIPE ending the program.
    int server = listener.accept();
    ASSERT_GE(server, 0);
    const uint8_t hello[] = "abc";
    EXPECT_EQ(transport.send(hello, 3, true), 3);
    uint8_t got[3];
    // MSG_WAITALL keeps a delivery in pieces from failing the check.
    EXPECT_EQ(::recv(server, got, 3, MSG_WAITALL), 3);
    ::close(server);
    int result = 0;
    // The first write after the peer's close can still succeed, because the kernel merely queues
    // the bytes. Only when the peer's reset has come back does a write fail, so the loop tries up
    // to 50 times and stops at the first negative result.
    for (int i = 0; i < 50 && result >= 0; ++i)
        result = transport.send(hello, 3, false);
    EXPECT_EQ(result, -1);
    uint8_t buffer[8];
    EXPECT_EQ(transport.recv(buffer, 8), 0) << "the peer's close reads as the end";
    transport.close();
    transport.freeSSL();
    EXPECT_EQ(transport.socketFd, -1);
}

TEST(TCPTransport, BracketedIpv6HostIsResolvedWithoutItsBrackets)
{
    Listener listener(false, AF_INET6);
    if (listener.fd < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    // Both spellings must reach the same listener and report the same bare address. Nothing is
    // accepted here: the kernel completes the handshakes by itself.
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        TCPTransport transport(-1, nullptr, host, listener.port, false);
        EXPECT_EQ(transport.connect(), "");
        EXPECT_EQ(transport.getPeerAddressString(), "::1");
    }
}

TEST(TCPTransport, FailureTexts)
{
    Listener closedPort;
    int port = closedPort.port;
    ::close(closedPort.fd); // nothing listens there any more
    // Marks the descriptor as gone; a second close of the same number could hit one opened since.
    closedPort.fd = -1;

    struct Case {
        const char* host;
        int port;
        std::string text;
        const char* logged;
    };
    // The texts are compared whole, so the second case also depends on the C library's own wording
    // for an unknown name.
    const Case cases[] = {
        {"00:11:22:33:44:55", 7575, "Error 'MAC error' getaddrinfo failed for 00:11:22:33:44:55:7575",
         "Looking up server by MAC not yet supported on this platform"},
        // The text is shown through "%s": the percent sign stays single.
        {"fe80::1%nosuchif", 7575, "Error 'Name or service not known' getaddrinfo failed for fe80::1%nosuchif:7575",
         nullptr},
        {"127.0.0.1", port, "Could not connect to 127.0.0.1:" + std::to_string(port), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // A new capture for each case, made before the transport, so that a line logged for an
        // earlier host cannot satisfy this one.
        LogCapture log;
        TCPTransport transport(-1, nullptr, c.host, c.port, false);
        EXPECT_EQ(transport.connect(), wxString::FromUTF8(c.text));
        EXPECT_EQ(transport.socketFd, -1);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.all();
        }
    }
}

TEST(TCPTransport, SilentAddressIsGivenUpAfterTheBoundedWait)
{
    Listener silent(true);
    ASSERT_GE(silent.fd, 0);
    TCPTransport transport(-1, nullptr, "127.0.0.1", silent.port, false);
    auto begin = Clock::now();
    EXPECT_EQ(transport.connect(), wxString::Format("Could not connect to 127.0.0.1:%d", silent.port));
    auto waited = Clock::now() - begin;
    // The lower bound, with 100 ms of slack, shows that the wait was really used up and the
    // connect not refused at once. The upper one lies far below the two minutes or so for which
    // Linux by default repeats an unanswered SYN.
    EXPECT_GE(waited, std::chrono::milliseconds(TCPTransport::connectWaitMs - 100));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(transport.socketFd, -1);
}

TEST(TCPTransport, CloseCutsAPendingConnectShort)
{
    Listener silent(true);
    ASSERT_GE(silent.fd, 0);
    TCPTransport transport(-1, nullptr, "127.0.0.1", silent.port, false);
    // Without launch::async the call could be deferred until get(), and nothing would be pending
    // to cut short. The future is declared after the transport, so it is destroyed first and waits
    // for the thread, even when the ASSERT below leaves the test early.
    auto result = std::async(std::launch::async, [&] { return transport.connect(); });
    // The close must find the connect waiting for the answer that never comes.
    EXPECT_TRUE(waitUntil([&] { return connectPendingTo(silent.port); }));
    transport.close();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the connect did not notice the close";
    // Any error text will do. get() also waits for the thread's result, so socketFd is read only
    // after connect() has returned.
    EXPECT_NE(result.get(), "");
    EXPECT_EQ(transport.socketFd, -1);
}

// An fd_set holds descriptors 0 to 1023 only, so a wait built on select() could not handle the
// socket made here.
TEST(TCPTransport, DescriptorAbove1023Connects)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1200) {
        // The soft limit can be raised no further than the hard one: with a hard limit of 4096
        // this gives 1200, with 1100 it gives 1100 and the test is skipped.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1200);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1200)
        GTEST_SKIP() << "cannot open 1200 descriptors";
    std::vector<int> filler;
    // open() returns the lowest free number, so once 1100 is reached all those below are taken and
    // the transport's socket must land above. The limit of 1200 leaves room for the sockets still
    // to come.
    while (filler.empty() || filler.back() < 1100) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        filler.push_back(fd);
    }
    Listener listener;
    TCPTransport transport(-1, nullptr, "127.0.0.1", listener.port, false);
    EXPECT_EQ(transport.connect(), "");
    EXPECT_GT(transport.socketFd, 1023);
    for (int fd : filler)
        ::close(fd);
}

} // namespace
