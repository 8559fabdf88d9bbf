// The reverse listeners against servers that dial in: plain TCP peers, and
// OpenSSL as a TLS server that connects out (tests/peer/tlspeer.py). Every
// test runs in a network namespace of its own, so the default ports are free
// and nothing leaves loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/LocalApplication.h"
#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/LookupStateChangePayload.h"
#include "discovery/ReverseLookupService.h"
#include "discovery/SSLReverseLookupService.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "server/TCPTransport.h"
#include "support/ConnectionEvents.h"
#include "support/FlightHoldingRelay.h"
#include "support/TestSupport.h"
#include "support/TlsTestFiles.h"
#include "usb/DriverSlotAnswers.h"

namespace {

using namespace std::chrono_literals;

// A report from a listener. The fixture owns transport until take() sets it to null, and TearDown
// deletes what is left. source is only compared by address, because the service may be gone while
// the entry remains.
struct Found {
    Transport* transport;
    std::string lookupText;
    LookupService* source;
};

// A TCP client socket to host:port from the given local address (or any).
int dialFrom(const char* host, int port, const char* from = nullptr)
{
    bool v6 = std::strchr(host, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, from != nullptr ? from : "::", &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, from != nullptr ? from : "0.0.0.0", &a->sin_addr);
        length = sizeof *a;
    }
    // The port is still zero here, so the kernel picks a free source port and only the source
    // address is fixed. That address must belong to an interface of the namespace, or bind fails.
    // Without from there is no bind, and the kernel chooses both.
    if (from != nullptr && bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    // The same storage now becomes the destination: port and address are overwritten, while family
    // and length stay valid from above.
    if (v6)
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(uint16_t(port));
    else
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(uint16_t(port));
    if (v6)
        inet_pton(AF_INET6, host, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    else
        inet_pton(AF_INET, host, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
    // A TCP connect completes once the kernel has queued the connection at a listening socket, so
    // success does not mean that the service has accepted it yet. With nobody listening the result
    // is -1, which PortInUseFailsAndTheServiceStartsAgain relies on.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class ReverseLookupServiceTest : public ::testing::Test {
protected:
    // Stays -1 until SetUp has opened the original namespace, which tells TearDown whether there
    // is one to return to.
    int homeNamespace = -1;
    TempDir dir;
    std::unique_ptr<LocalApplication> app;
    wxEvtHandler bus;
    // Must stay declared before driverAnswers, which is initialised from it; members are built in
    // declaration order. The same holds for bus and connectionEvents.
    ClientDriver* driver = nullptr;
    DriverSlotAnswers driverAnswers{driver};
    // Guards found. The tests hold it only for short reads, never while waiting for a new entry,
    // because the handler that adds entries needs it too.
    std::mutex lock;
    std::vector<Found> found;
    ConnectionEvents connectionEvents{bus};

    void SetUp() override
    {
        // Skipping here leaves out the test body, but TearDown still runs, with found empty and
        // homeNamespace at -1.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        // A network namespace belongs to a thread, not to the process, hence thread-self. After
        // unshare, the threads and child processes that this thread starts inherit the new
        // namespace, so this must come before any service or peer is created.
        homeNamespace = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(homeNamespace, 0);
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        // A new namespace begins with its loopback interface down. The extra address fd00::ab
        // gives the tests an IPv6 source other than ::1, and nodad makes it usable at once instead
        // of after duplicate address detection.
        ASSERT_EQ(std::system("ip link set lo up && ip -6 addr add fd00::ab/128 dev lo nodad"), 0);
        app = std::make_unique<LocalApplication>(nullptr);
        app->setConfigPath(dir.file("qbui.ini"));
        app->initializeAndLoadConfig();
        app->writeConfigString("/General/ClientId", "qb reverse test");
        // The handler takes the transport out of the payload, so ownership moves to found. Entries
        // are appended in the order the events are handled, which makes found.back() the latest
        // report.
        bus.Bind(
            wxEVT_THREAD,
            [this](wxThreadEvent& event) {
                LookupStateChangePayload payload;
                if (!readPayload(event, payload))
                    return;
                std::lock_guard<std::mutex> hold(lock);
                found.push_back({payload.takeTransport(), std::string(payload.lookupText.utf8_str()), payload.source});
            },
            ID_SERVER_FOUND);
    }
    void TearDown() override
    {
        // Only transports that no test took are still set here; those handed to a Connection were
        // replaced by null in take().
        for (Found& f : found) {
            if (f.transport != nullptr) {
                f.transport->close();
                f.transport->freeSSL();
                delete f.transport;
            }
        }
        // Later tests may run in this same thread, so it has to go back to the original namespace
        // before the descriptor is closed.
        if (homeNamespace >= 0) {
            EXPECT_EQ(setns(homeNamespace, CLONE_NEWNET), 0);
            close(homeNamespace);
        }
    }

    size_t foundCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return found.size();
    }
    bool waitFound(size_t count, std::chrono::milliseconds limit = 10s)
    {
        // count is the total since SetUp, not the number of new reports. Loops that reuse the
        // fixture therefore note foundCount() before dialling and wait for one more.
        return pumpEventsUntil([&] { return foundCount() >= count; }, limit);
    }
    // Takes a found server's transport for a connection of the test's own.
    Transport* take(size_t index)
    {
        std::lock_guard<std::mutex> hold(lock);
        Transport* t = found.at(index).transport;
        // Clearing the pointer keeps TearDown from deleting a transport that a Connection now
        // uses. The entry itself stays, so the indexes of later servers do not shift. An index
        // past the end makes at() throw.
        found.at(index).transport = nullptr;
        return t;
    }
    void trust(const TlsTestFiles& files)
    {
        // A failed ASSERT returns from this helper only. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE so that the test itself stops as well; the same goes for
        // startListening.
        ASSERT_TRUE(files.ok());
        // Makes the test CA the one the application checks servers against. It is written before a
        // service or connection is created.
        app->writeConfigString("/General/SSLCAFile", files.file("ca.pem"));
    }
    void startListening(ReverseLookupService& service, LogCapture& log, const std::string& text)
    {
        // The return of start() is not taken as a sign that the port is open. Waiting for the log
        // line keeps a test from dialling too early and being refused, so log must exist before
        // this call.
        service.start();
        ASSERT_TRUE(log.waitFor(text)) << log.all();
    }
    bool waitState(uint16_t id, int state, std::chrono::milliseconds limit = 20s)
    {
        return connectionEvents.waitState(id, state, limit);
    }
    // OpenSSL as the test server dialling dialPort, then relaying its
    // clear text to the plain test server on targetPort.
    std::unique_ptr<PeerProcess> dialTlsRelay(const TlsTestFiles& files, int dialPort, int targetPort)
    {
        // The clear-text server never talks to the client directly: this process dials the
        // listener, acts as TLS server on that link and passes the decrypted bytes to targetPort.
        return std::make_unique<PeerProcess>(
            tlsPeerScript(),
            std::vector<std::string>{"--cert", files.file("server.pem"), "--key", files.file("server.key"), "--dial",
                                     std::to_string(dialPort), "--mode", "relay", "--target",
                                     std::to_string(targetPort)},
            false);
    }
};

TEST_F(ReverseLookupServiceTest, HostTextRule)
{
    struct Case {
        const char* numeric;
        const char* expected;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"fe80::a1b2", "FE80::A1B2"},
        {"::1", "::1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReverseLookupService::peerHostText(c.numeric), wxString(c.expected)) << c.numeric;
}

TEST_F(ReverseLookupServiceTest, PlainPeerDiallingInIsReportedByItsAddress)
{
    struct Case {
        bool preferIPv6;
        const char* dialTo;
        const char* from;
        const char* expected;
        const char* listening;
    } cases[] = {
        {false, "127.0.0.1", nullptr, "127.0.0.1", "ReverseLookupService listening on port 7573 "},
        {true, "127.0.0.1", nullptr, "127.0.0.1", "ReverseLookupService listening on port 7573 (IPv6 dual-stack)"},
        {true, "::1", nullptr, "::1", "ReverseLookupService listening on port 7573 (IPv6 dual-stack)"},
        {true, "fd00::ab", "fd00::ab", "FD00::AB", "ReverseLookupService listening on port 7573 (IPv6 dual-stack)"},
    };
    for (const Case& c : cases) {
        app->setPreferIPv6(c.preferIPv6);
        LogCapture log;
        ReverseLookupService service(app.get(), &bus);
        ASSERT_NO_FATAL_FAILURE(startListening(service, log, c.listening));
        // found keeps the reports of earlier cases, so the wait below is relative to this count.
        size_t before = foundCount();
        int peer = dialFrom(c.dialTo, 7573, c.from);
        ASSERT_GE(peer, 0) << c.dialTo;
        ASSERT_TRUE(waitFound(before + 1)) << c.dialTo;
        {
            // The inner block releases the lock before service.stop(), so nothing that needs found
            // is held up during the stop.
            std::lock_guard<std::mutex> hold(lock);
            const Found& f = found.back();
            EXPECT_EQ(f.lookupText, c.expected);
            EXPECT_EQ(f.transport->host, wxString(c.expected));
            EXPECT_FALSE(f.transport->useSSL);
            // A plain TCP transport is ready for use as soon as it is accepted. The TLS tests
            // expect the opposite, since their handshake is still to come.
            EXPECT_FALSE(f.transport->needsConnect());
            EXPECT_EQ(f.source, &service);
        }
        // Every case listens on port 7573 again, so this service has to give it up before the next
        // one starts.
        service.stop();
        close(peer);
    }
}

// Follows one server all the way in: the relay dials port 7572, the listener reports a transport,
// and the Connection built on it does the TLS handshake and then the login with the plain server
// behind the relay.
TEST_F(ReverseLookupServiceTest, TlsServerDiallingInLogsIn)
{
    TlsTestFiles files;
    ASSERT_NO_FATAL_FAILURE(trust(files));
    PeerProcess server({"--auto-hello", "--answer-pings"});
    LogCapture log;
    SSLReverseLookupService service(app.get(), &bus);
    ASSERT_NO_FATAL_FAILURE(startListening(service, log, "SSLReverseLookupService listening on port 7572 "));
    auto tls = dialTlsRelay(files, 7572, server.port());
    ASSERT_TRUE(waitFound(1));
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(found[0].lookupText, "127.0.0.1");
        EXPECT_TRUE(found[0].transport->useSSL);
        // The handshake belongs to the connection, not to the listener.
        EXPECT_TRUE(found[0].transport->needsConnect());
    }
    // The first argument is the id that waitState and the close event below use to find this
    // connection. take(0) passes the transport on, so TearDown no longer deletes it.
    Connection c(1, "127.0.0.1", take(0), app.get(), &driverAnswers, ProtocolHandler::factory(), &bus);
    ASSERT_TRUE(waitState(1, ConnectionEvent::stateStarted | ConnectionEvent::stateHelloBit)) << log.all();
    EXPECT_TRUE(server.waitFor("login")["ok"].boolean);
    // The certificate details come from the handshake, so finding the name here shows that the
    // connection saw the relay's certificate.
    EXPECT_NE(c.transport->getPeerCertificateDetails().Find("test server"), wxNOT_FOUND);
    // The close is posted as an event and then awaited, so the connection has reached its closed
    // state before c and the objects it refers to are destroyed.
    postIntEvent(ID_CLOSE_CONNECTION, 1, &bus);
    ASSERT_TRUE(waitState(1, ConnectionEvent::stateClosed));
}

// A server dialling in whose second handshake flight comes late: as on an
// outgoing link, 3 s late still logs in and 6 s late times out after the
// 5 s a handshake step may wait. Both run at once.
TEST_F(ReverseLookupServiceTest, LateSecondServerFlight)
{
    TlsTestFiles files;
    ASSERT_NO_FATAL_FAILURE(trust(files));
    PeerProcess server({"--auto-hello", "--answer-pings"});
    LogCapture log;
    SSLReverseLookupService service(app.get(), &bus);
    ASSERT_NO_FATAL_FAILURE(startListening(service, log, "SSLReverseLookupService listening on port 7572 "));
    FlightHoldingRelay slow(7572, FlightHoldingRelay::Server::dialler, 3s);
    FlightHoldingRelay late(7572, FlightHoldingRelay::Server::dialler, 6s);
    ASSERT_TRUE(slow.ok() && late.ok());
    // One after the other, so that the first found is the slow one.
    auto slowServer = dialTlsRelay(files, slow.port(), server.port());
    // Reports carry no mark of which relay they came through, so the order is forced: the late
    // server is started only after the slow one has taken index 0.
    ASSERT_TRUE(waitFound(1));
    Connection slowLink(1, "127.0.0.1", take(0), app.get(), &driverAnswers, ProtocolHandler::factory(), &bus);
    auto lateServer = dialTlsRelay(files, late.port(), server.port());
    ASSERT_TRUE(waitFound(2));
    // Taken just before lateLink is built, because the handshake starts with the connection and
    // not with the listener's report.
    const auto began = std::chrono::steady_clock::now();
    Connection lateLink(2, "127.0.0.1", take(1), app.get(), &driverAnswers, ProtocolHandler::factory(), &bus);
    expectLateFlightOutcome("reverse TLS", connectionEvents, log, slow, 1, late,
                            "Reverse SSL Error -0x6800 during SSL handshake when connecting to 127.0.0.1:" +
                                std::to_string(lateLink.transport->port) + ", SSL - The operation timed out",
                            began);
    for (uint16_t id : {1, 2}) {
        postIntEvent(ID_CLOSE_CONNECTION, id, &bus);
        EXPECT_TRUE(waitState(id, ConnectionEvent::stateClosed)) << id;
    }
    service.stop();
}

TEST_F(ReverseLookupServiceTest, StalledHandshakeHoldsUpNeitherTheListenerNorTheClose)
{
    TlsTestFiles files;
    ASSERT_NO_FATAL_FAILURE(trust(files));
    PeerProcess server({"--auto-hello", "--answer-pings"});
    LogCapture log;
    SSLReverseLookupService service(app.get(), &bus);
    ASSERT_NO_FATAL_FAILURE(startListening(service, log, "SSLReverseLookupService listening on port 7572 "));
    std::vector<std::string> cert = {"--cert", files.file("server.pem"), "--key", files.file("server.key")};

    auto args = cert;
    // In this mode the peer connects but never completes its handshake, which leaves connection 1
    // in the connecting state for the rest of the test.
    args.insert(args.end(), {"--dial", "7572", "--mode", "stall"});
    PeerProcess staller(tlsPeerScript(), args, false);
    ASSERT_TRUE(waitFound(1));
    Connection stalled(1, "127.0.0.1", take(0), app.get(), &driverAnswers, ProtocolHandler::factory(), &bus);
    // Waiting for this state ensures that the stalled handshake is under way before the second
    // server dials; otherwise the test could pass without any overlap.
    ASSERT_TRUE(waitState(1, ConnectionEvent::stateConnecting));

    auto second = dialTlsRelay(files, 7572, server.port());
    ASSERT_TRUE(waitFound(2)) << "the stalled handshake held up the listener";
    Connection live(2, "127.0.0.1", take(1), app.get(), &driverAnswers, ProtocolHandler::factory(), &bus);
    ASSERT_TRUE(waitState(2, ConnectionEvent::stateStarted | ConnectionEvent::stateHelloBit)) << log.all();

    // The listener stops while the handshake is still stalled (about 1 s;
    // the bound is loose for a busy machine).
    auto began = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "stop with a handshake stalled";
    EXPECT_TRUE(log.waitFor("SSLReverseLookupService stopped"));

    // The clock is restarted so that only the close is measured. The 3 s bound lies below the 5 s
    // a handshake step may wait, so a close that merely sat out that timeout would fail here.
    began = std::chrono::steady_clock::now();
    postIntEvent(ID_CLOSE_CONNECTION, 1, &bus);
    ASSERT_TRUE(waitState(1, ConnectionEvent::stateClosed, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "closing a stalled handshake";
    postIntEvent(ID_CLOSE_CONNECTION, 2, &bus);
    ASSERT_TRUE(waitState(2, ConnectionEvent::stateClosed));
}

TEST_F(ReverseLookupServiceTest, FailedTlsSetUpIsClosedNotShownLive)
{
    TlsTestFiles files;
    ASSERT_NO_FATAL_FAILURE(trust(files));
    LogCapture log;
    SSLReverseLookupService service(app.get(), &bus);
    ASSERT_NO_FATAL_FAILURE(startListening(service, log, "SSLReverseLookupService listening on port 7572 "));
    // This peer presents a different certificate from the relays in the other tests, and the
    // handshake is expected to fail against the CA set by trust(). The listener still reports it,
    // since it does no handshake itself.
    PeerProcess stranger(tlsPeerScript(),
                         {"--cert", files.file("stranger.pem"), "--key", files.file("stranger.key"), "--dial", "7572",
                          "--mode", "sink"},
                         false);
    ASSERT_TRUE(waitFound(1));
    Connection c(1, "127.0.0.1", take(0), app.get(), &driverAnswers, ProtocolHandler::factory(), &bus);
    ASSERT_TRUE(waitState(1, ConnectionEvent::stateClosed, 20s));
    EXPECT_TRUE(log.contains("Reverse SSL Error -0x")) << log.all();
    EXPECT_TRUE(log.contains("during SSL handshake when connecting to 127.0.0.1:")) << log.all();
    std::vector<ConnectionEvent> events = connectionEvents.of(1);
    // Looks through the whole history rather than the final state, so even a brief started state
    // before the failure is caught. The mask is compared with the full constant, which also works
    // if stateStarted has more than one bit.
    for (const ConnectionEvent& e : events)
        EXPECT_NE(e.state & ConnectionEvent::stateStarted, ConnectionEvent::stateStarted) << "shown as live";
    EXPECT_TRUE(events.back().error);
}

TEST_F(ReverseLookupServiceTest, PortInUseFailsAndTheServiceStartsAgain)
{
    int blocker = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0;
    // With IPV6_V6ONLY off, this one socket occupies the port for IPv4 as well as IPv6, so the
    // service cannot bind it in either mode.
    setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(7573);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blocker, 1), 0);

    LogCapture log;
    ReverseLookupService service(app.get(), &bus);
    // Called directly instead of through startListening, because here the expected log line is the
    // failure.
    service.start();
    ASSERT_TRUE(log.waitFor("Failed to initialize the ReverseLookupService due to an error")) << log.all();
    // The same object is used again, so the failed start is ended with stop() first. The blocker
    // must also be closed before the second start, or that would fail in the same way.
    service.stop();
    close(blocker);
    service.start();
    ASSERT_TRUE(log.waitFor("ReverseLookupService listening on port 7573")) << log.all();
    int peer = dialFrom("127.0.0.1", 7573);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(waitFound(1));
    auto began = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms) << "stop waits at most about a second";
    EXPECT_TRUE(log.waitFor("ReverseLookupService stopped"));
    // The port is free again.
    EXPECT_LT(dialFrom("127.0.0.1", 7573), 0);
    close(peer);
}

TEST_F(ReverseLookupServiceTest, AcceptErrorsEndTheListenerOnlyWhenTheSocketIsUnusable)
{
    // The first four errors concern a single call or connection, or a passing shortage, so the
    // listener must carry on. EINVAL stands for a socket that can no longer accept, where trying
    // again would never succeed.
    struct Case {
        int error;
        bool ends;
    } cases[] = {{EINTR, false}, {EMFILE, false}, {ECONNABORTED, false}, {EPROTO, false}, {EINVAL, true}};
    for (const Case& c : cases) {
        LogCapture log;
        ReverseLookupService service(app.get(), &bus);
        std::atomic<int> calls{0};
        // Set before the service starts, so that the very first accept goes through it. That call
        // fails without touching the socket, so a waiting connection stays queued and the second
        // call, the real accept4, can return it.
        service.acceptSocket = [&](int s, sockaddr* a, socklen_t* l) {
            if (calls++ == 0) {
                errno = c.error;
                return -1;
            }
            return accept4(s, a, l, SOCK_CLOEXEC);
        };
        ASSERT_NO_FATAL_FAILURE(startListening(service, log, "ReverseLookupService listening on port 7573"));
        size_t before = foundCount();
        int peer = dialFrom("127.0.0.1", 7573);
        ASSERT_GE(peer, 0);
        std::string text = "Error " + std::to_string(c.error) + " for reverse socket accept";
        ASSERT_TRUE(log.waitFor(text)) << log.all();
        // For EINVAL the stopped message must appear before the test calls stop(), which proves
        // that the listener ended by itself.
        if (c.ends) {
            EXPECT_TRUE(log.waitFor("ReverseLookupService stopped")) << c.error;
        } else {
            EXPECT_TRUE(waitFound(before + 1)) << "the listener ended after error " << c.error;
            // stop() has not been called yet, so this message could only come from a listener that
            // gave up.
            EXPECT_FALSE(log.contains("ReverseLookupService stopped"));
        }
        service.stop();
        close(peer);
    }
}

} // namespace
