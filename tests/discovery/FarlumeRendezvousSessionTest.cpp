#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/FarlumeRendezvousSession.h"
#include "discovery/RendezvousPeer.h"
#include "discovery/RendezvousTestBytes.h"
#include "discovery/SeededRandom.h"
#include "support/ClientProcess.h"
#include "support/NetworkNamespace.h"
#include "support/TestSupport.h"

namespace {
using Session = FarlumeRendezvousSession;
using Codec = FarlumeRendezvousCodec;

// The stand-in service's default server.
const char* const serverIdHex = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
const char* const serverPinHex = "0badf00d";
const char* const ownIdHex = "c0ffee00112233445566778899aabbcc";
const char* const ownPinHex = "01020304";

std::string endpointText(const sockaddr_storage& s)
{
    if (s.ss_family != AF_INET)
        return "not IPv4";
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(v4.sin_port));
}

std::string textOf(const Codec::Text& text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), strnlen(reinterpret_cast<const char*>(text.data()), text.size()));
}

in_addr ipv4(const char* text)
{
    in_addr a = {};
    inet_pton(AF_INET, text, &a);
    return a;
}

// What the callbacks saw.
struct Observed {
    std::mutex lock;
    bool available = false;
    Session::Result result;
    std::vector<std::string> wrongPins; // "id-pin" in hex
    std::vector<std::string> logs;
    int started = 0;
    int finished = 0;

    ~Observed()
    {
        if (available && result.socket >= 0)
            close(result.socket);
    }
    int finishedCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return finished;
    }
    // Polls until done() holds, called under the lock, or 20 s pass.
    bool eventually(const std::function<bool()>& done)
    {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> hold(lock);
                if (done())
                    return true;
            }
            usleep(10 * 1000);
        }
        return false;
    }
};

// A session against the stand-in service, run on a thread of the test.
class SessionRun {
public:
    SessionRun(const RendezvousPeer& peer, std::vector<in_addr> locals = {ipv4("127.0.0.2")})
    {
        EXPECT_TRUE(random.ok);
        settings.host = "127.0.0.1";
        settings.port = peer.port();
        settings.ownId = fromHex<16>(ownIdHex);
        settings.ownPin = fromHex<4>(ownPinHex);
        settings.serverId = fromHex<16>(serverIdHex);
        settings.serverPin = fromHex<4>(serverPinHex);
        settings.random = mbedtls_ctr_drbg_random;
        settings.randomState = &random.drbg;
        settings.localAddresses = std::move(locals);
    }
    ~SessionRun() { join(); }

    Session::Callbacks callbacks()
    {
        Session::Callbacks c;
        c.wrongPin = [this](const Codec::Id& id, const Codec::Pin& pin) {
            std::lock_guard<std::mutex> hold(observed.lock);
            observed.wrongPins.push_back(hexOf(id) + "-" + hexOf(pin));
        };
        c.log = [this](const char* text) {
            std::lock_guard<std::mutex> hold(observed.lock);
            observed.logs.emplace_back(text);
        };
        c.started = [this] {
            std::lock_guard<std::mutex> hold(observed.lock);
            ++observed.started;
        };
        c.finished = [this] {
            std::lock_guard<std::mutex> hold(observed.lock);
            ++observed.finished;
        };
        c.connectionAvailable = [this](Session::Result& result) {
            std::lock_guard<std::mutex> hold(observed.lock);
            observed.available = true;
            observed.result = result;
        };
        return c;
    }

    // Blocks until the session is over.
    void run()
    {
        Session session(settings, callbacks());
        session.run(&stop);
    }
    void start()
    {
        thread = std::thread([this] { run(); });
    }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    void stopAndJoin()
    {
        stop.signal();
        join();
    }

    SeededRandom random;
    Session::Settings settings;
    Observed observed;
    WakeEvent stop;
    std::thread thread;
};

bool echoes(int sock, const sockaddr_storage& to)
{
    const std::string message = "echo:over the punched path";
    if (sendto(sock, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) !=
        ssize_t(message.size()))
        return false;
    pollfd ready = {sock, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1)
        return false;
    char buffer[100];
    const ssize_t got = recv(sock, buffer, sizeof buffer, 0);
    return got == ssize_t(message.size()) && std::memcmp(buffer, message.data(), message.size()) == 0;
}

// True when nothing holds that UDP address any more.
bool addressFree(const std::string& endpoint)
{
    const size_t colon = endpoint.find(':');
    if (colon == std::string::npos || colon + 1 == endpoint.size())
        return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr = ipv4(endpoint.substr(0, colon).c_str());
    a.sin_port = htons(uint16_t(std::stoi(endpoint.substr(colon + 1))));
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const bool free = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return free;
}

auto at(const std::string& where)
{
    return [where](const RendezvousPeerEvent& e) { return e["at"] == where; };
}

// Every datagram of these tests stays in a network namespace of the test's
// own, whose loopback also has 127.0.0.2 and 127.0.0.3 (a session never binds
// 127.0.0.1).
class FarlumeRendezvousSessionTest : public ::testing::Test {
protected:
    NetworkNamespace network;

    void SetUp() override
    {
        std::string why;
        if (!network.enter(2, why))
            GTEST_SKIP() << why;
    }
};

TEST_F(FarlumeRendezvousSessionTest, ReachesTheServerInEitherMode)
{
    struct Case {
        const char* punch;
        uint8_t mode;
        const char* peerText;  // the 37-byte text the session hands over
        const char* peerSees;  // the server's last event
    } const cases[] = {
        // The server answers our punch: we confirm, then connect to it.
        {"answer", 0, "client", "punch-confirm"},
        // The server punches first: we answer, it confirms, we wait for it.
        {"first", 1, "server", "punch-answer"},
        // Both answer each other: this client's role 0 makes it wait.
        {"both", 1, "server", "punch-answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.punch);
        RendezvousPeer peer({"--punch", c.punch});
        ASSERT_TRUE(peer.ready().valid());
        SessionRun run(peer);
        run.run();

        const RendezvousPeerEvent offer = peer.waitFor("key-offer");
        const RendezvousPeerEvent registration = peer.waitFor("registration");
        EXPECT_EQ(offer["source"], registration["source"]);
        EXPECT_EQ(registration["local"], registration["source"]);
        EXPECT_EQ(registration["session_ok"], "1");
        EXPECT_EQ(registration["id"], ownIdHex);
        EXPECT_EQ(registration["pin"], ownPinHex);
        EXPECT_EQ(registration["role"], "0");
        EXPECT_EQ(registration["zero"], "1");
        const RendezvousPeerEvent request = peer.waitFor("introduction-request");
        EXPECT_EQ(request["id"], serverIdHex);
        EXPECT_EQ(request["pin"], serverPinHex);
        EXPECT_EQ(request["session_ok"], "1");
        const RendezvousPeerEvent introduced = peer.waitFor("introduced");

        // Punches go to both addresses of the introduction.
        const RendezvousPeerEvent dead = peer.waitFor("punch", at("dead"));
        EXPECT_EQ(dead["source"], registration["source"]);
        const RendezvousPeerEvent punch = peer.waitFor("punch", at("server"));
        EXPECT_EQ(punch["source"], registration["source"]);
        EXPECT_EQ(punch["id"], ownIdHex);
        EXPECT_EQ(punch["key"], registration["key"]);
        EXPECT_EQ(punch["text"], "client");
        EXPECT_TRUE(peer.waitFor(c.peerSees).valid());

        std::lock_guard<std::mutex> hold(run.observed.lock);
        ASSERT_TRUE(run.observed.available);
        const Session::Result& r = run.observed.result;
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(textOf(r.peerText), c.peerText);
        EXPECT_EQ(endpointText(r.peerAddress), peer.ready()["server"]);
        EXPECT_EQ(endpointText(r.localAddress), registration["local"]);
        EXPECT_EQ(hexOf(r.peerId), serverIdHex);
        EXPECT_EQ(hexOf(r.ownKey), registration["key"]);
        EXPECT_EQ(hexOf(r.peerKey), introduced["server_key"]);
        EXPECT_EQ(run.observed.started, 1);
        EXPECT_EQ(run.observed.finished, 1);
        EXPECT_TRUE(run.observed.wrongPins.empty());
        // The socket handed over still reaches the server.
        EXPECT_TRUE(echoes(r.socket, r.peerAddress));
    }
}

TEST_F(FarlumeRendezvousSessionTest, RefusedRegistrationMovesToTheNextLocalAddress)
{
    RendezvousPeer peer({"--refuse-local", "127.0.0.2"});
    SessionRun run(peer, {ipv4("127.0.0.2"), ipv4("127.0.0.3")});
    run.run();
    const RendezvousPeerEvent refused = peer.waitFor("registration");
    const RendezvousPeerEvent accepted = peer.waitFor("registration");
    EXPECT_EQ(refused["local"].rfind("127.0.0.2:", 0), 0u) << refused["local"];
    EXPECT_EQ(accepted["local"].rfind("127.0.0.3:", 0), 0u) << accepted["local"];
    // The refused address's socket is gone.
    EXPECT_TRUE(addressFree(refused["local"]));
    std::lock_guard<std::mutex> hold(run.observed.lock);
    ASSERT_TRUE(run.observed.available);
    EXPECT_EQ(endpointText(run.observed.result.localAddress), accepted["local"]);
    EXPECT_EQ(hexOf(run.observed.result.ownKey), accepted["key"]);
}

TEST_F(FarlumeRendezvousSessionTest, WrongPinIsReportedOnlyForTheAddressAskedFor)
{
    {
        // The service refuses the pin the session asks with.
        RendezvousPeer peer({});
        SessionRun run(peer);
        run.settings.serverPin = fromHex<4>("0badf00e");
        run.start();
        EXPECT_TRUE(peer.waitFor("rejected").valid());
        run.observed.eventually([&] { return !run.observed.wrongPins.empty(); });
        run.stopAndJoin();
        std::lock_guard<std::mutex> hold(run.observed.lock);
        EXPECT_EQ(run.observed.wrongPins, std::vector<std::string>{std::string(serverIdHex) + "-0badf00e"});
        EXPECT_FALSE(run.observed.available);
    }
    {
        // Refusals from elsewhere, or of another pin, are no reason to drop
        // the user's address.
        RendezvousPeer peer({"--hold-introduction"});
        SessionRun run(peer);
        run.start();
        ASSERT_TRUE(peer.waitFor("introduction-request").valid());
        peer.command("inject kind=rejection source=stranger");
        peer.command("inject kind=rejection source=server");
        peer.command("inject kind=rejection pin=0badf00e");
        peer.command("inject kind=rejection id=5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5f");
        peer.command("inject kind=rejection");
        run.observed.eventually([&] { return !run.observed.wrongPins.empty(); });
        run.stopAndJoin();
        std::lock_guard<std::mutex> hold(run.observed.lock);
        EXPECT_EQ(run.observed.wrongPins,
                  std::vector<std::string>{std::string(serverIdHex) + "-" + serverPinHex});
    }
}

TEST_F(FarlumeRendezvousSessionTest, IgnoresShortForeignAndUnknownDatagrams)
{
    RendezvousPeer peer({"--hold-introduction"});
    SessionRun run(peer);
    run.start();
    ASSERT_TRUE(peer.waitFor("introduction-request").valid());
    // Only the last of these introductions counts: 91 bytes are read as their
    // first 90. Each one acted on would send a punch to the dead address.
    peer.command("inject kind=introduction size=89");
    peer.command("inject kind=introduction source=stranger");
    peer.command("inject kind=introduction source=server");
    peer.command("inject hex=0d");
    peer.command("inject hex=00");
    // A punch naming another server, before the real one is known.
    peer.command("inject source=stranger hex=080000000100112233445566778899aabbccddeeff");
    peer.command("inject kind=introduction size=91");
    run.join();

    std::lock_guard<std::mutex> hold(run.observed.lock);
    ASSERT_TRUE(run.observed.available);
    EXPECT_EQ(endpointText(run.observed.result.peerAddress), peer.ready()["server"]);
    EXPECT_EQ(run.observed.result.mode, 0);
    EXPECT_EQ(peer.events("punch").size(), 2u); // one at the dead address, one at the server
    EXPECT_TRUE(peer.events("stranger").empty());
}

TEST_F(FarlumeRendezvousSessionTest, SecondPunchFromTheServerIsNotAnsweredAgain)
{
    RendezvousPeer peer({"--punch", "first", "--repeat-punch", "--confirm-delay", "0.5"});
    SessionRun run(peer);
    run.run();
    ASSERT_EQ(peer.events("server-punch-sent").size(), 2u);
    EXPECT_EQ(peer.events("punch-answer").size(), 1u);
    std::lock_guard<std::mutex> hold(run.observed.lock);
    ASSERT_TRUE(run.observed.available);
    EXPECT_EQ(run.observed.result.mode, 1);
    EXPECT_EQ(textOf(run.observed.result.peerText), "server");
}

TEST_F(FarlumeRendezvousSessionTest, KeepAliveEndsTheAttemptWhenTheServiceFallsSilent)
{
    {
        // Answered keep-alives keep the attempt going until it is stopped.
        RendezvousPeer peer({"--punch", "none"});
        SessionRun run(peer);
        run.settings.keepaliveSeconds = 1;
        run.start();
        for (int i = 0; i < 3; ++i) {
            const RendezvousPeerEvent k = peer.waitFor("keepalive");
            ASSERT_TRUE(k.valid());
            EXPECT_EQ(k["session_ok"], "1");
        }
        EXPECT_EQ(run.observed.finishedCount(), 0);
        run.stopAndJoin();
        EXPECT_EQ(run.observed.finishedCount(), 1);
    }
    {
        // Unanswered, the attempt fails once 1.5 periods pass without an
        // answer: after the second keep-alive.
        RendezvousPeer peer({"--punch", "none", "--no-keepalive-answer"});
        SessionRun run(peer);
        run.settings.keepaliveSeconds = 1;
        run.run();
        // The session may be over before the stand-in has reported the
        // second one.
        EXPECT_TRUE(peer.waitFor("keepalive").valid());
        EXPECT_TRUE(peer.waitFor("keepalive").valid());
        EXPECT_EQ(peer.events("keepalive").size(), 2u);
        const std::string local = peer.waitFor("registration")["local"];
        EXPECT_TRUE(addressFree(local)) << local;
        std::lock_guard<std::mutex> hold(run.observed.lock);
        EXPECT_FALSE(run.observed.available);
        EXPECT_EQ(run.observed.finished, 1);
    }
}

TEST_F(FarlumeRendezvousSessionTest, EndsWithoutServerAndClosesItsSocket)
{
    {
        // Stopped from outside while waiting for the server.
        RendezvousPeer peer({"--punch", "none"});
        SessionRun run(peer);
        run.start();
        const std::string local = peer.waitFor("registration")["local"];
        ASSERT_TRUE(peer.waitFor("punch", at("server")).valid());
        run.stopAndJoin();
        EXPECT_TRUE(addressFree(local)) << local;
        EXPECT_FALSE(run.observed.available);
    }
    {
        // Left alone, the session gives up by itself.
        RendezvousPeer peer({"--punch", "none"});
        SessionRun run(peer);
        run.run();
        const std::string local = peer.waitFor("registration")["local"];
        EXPECT_TRUE(addressFree(local)) << local;
        EXPECT_EQ(peer.events("keepalive").size(), 0u); // the first would be due after 10 s
        EXPECT_FALSE(run.observed.available);
        EXPECT_EQ(run.observed.finishedCount(), 1);
    }
}

// A stop from outside ends the session at once wherever it waits: in the
// receives of the key exchange, for a service that never answers, and for the
// server's punch once the key is agreed.
TEST_F(FarlumeRendezvousSessionTest, StopEndsTheSessionAtOnceWhereverItWaits)
{
    struct Case {
        const char* where;
        std::vector<std::string> arguments;
        const char* event;
    } const cases[] = {
        {"waiting for the key answer", {"--silent", "127.0.0.1"}, "key-offer"},
        {"waiting for the server", {"--punch", "none"}, "introduction-request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        RendezvousPeer peer(c.arguments);
        ASSERT_TRUE(peer.ready().valid());
        SessionRun run(peer);
        run.start();
        ASSERT_TRUE(peer.waitFor(c.event).valid());
        const auto begun = std::chrono::steady_clock::now();
        run.stopAndJoin();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
        std::printf("session stopped %s: run returned after %lld ms (bound 1500 ms)\n", c.where,
                    static_cast<long long>(took.count()));
        EXPECT_LT(took, std::chrono::milliseconds(1500));
        EXPECT_FALSE(run.observed.available);
    }
}

TEST_F(FarlumeRendezvousSessionTest, RefusesWhatItCannotUse)
{
    struct Case {
        const char* what;
        std::string host;
        std::string port;
        bool random;
        const char* log;
    } const cases[] = {
        {"host too long", std::string(255, 'h'), "", true, "Farlume host name refused"},
        {"port too long", "127.0.0.1", "123456789", true, "Farlume port refused"},
        {"no seeded generator", "127.0.0.1", "", false, "generating public key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RendezvousPeer peer({});
        SessionRun run(peer);
        run.settings.host = c.host;
        if (!c.port.empty())
            run.settings.port = c.port;
        if (!c.random)
            run.settings.random = nullptr;
        run.start();
        run.observed.eventually([&] { return !run.observed.logs.empty(); });
        run.stopAndJoin();
        std::lock_guard<std::mutex> hold(run.observed.lock);
        ASSERT_FALSE(run.observed.logs.empty());
        EXPECT_NE(run.observed.logs.front().find(c.log), std::string::npos) << run.observed.logs.front();
        EXPECT_TRUE(peer.events("key-offer").empty());
        EXPECT_FALSE(run.observed.available);
        EXPECT_EQ(run.observed.started, 0);
        EXPECT_EQ(run.observed.finished, 0); // there was no attempt to finish
    }
}

// The session with nothing chosen for it: the machine's own interface list
// and a resolver that gives two addresses for the service's name. That needs
// a network namespace (only loopback, with 127.0.0.2 added) and a host file of
// our own, so the test program runs itself again inside one; the tests that
// need a name server of their own (FarlumeInsideNamespace) run there too,
// with the resolver pointed at 127.0.0.1.
const char* const insideVariable = "QB_RENDEZVOUS_INSIDE_NAMESPACE";

TEST(FarlumeRendezvousNamespace, RealInterfacesAndAHostWithTwoAddresses)
{
    if (std::getenv(insideVariable) != nullptr)
        GTEST_SKIP() << "this is the inner run";
    if (geteuid() != 0 || std::system("/usr/bin/unshare -n -m /bin/true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot make a network namespace here";
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);

    TempDir dir;
    std::ofstream(dir.file("hosts")) << "127.0.0.1 localhost\n127.0.0.5 rendezvous-two\n127.0.0.6 rendezvous-two\n";
    std::ofstream(dir.file("resolv.conf")) << "nameserver 127.0.0.1\n";
    const std::string script = "set -e; mount --bind \"$1\" /etc/hosts; mount --bind \"$2\" /etc/resolv.conf; "
                               "ip link set lo up; ip addr add 127.0.0.2/8 dev lo; "
                               "exec \"$0\" --gtest_filter=FarlumeRendezvousNamespace.Inside:FarlumeInsideNamespace.*";
    ClientProcess inner;
    ASSERT_TRUE(inner.start("/usr/bin/unshare",
                            {"-n", "-m", "--", "/bin/sh", "-c", script, self, dir.file("hosts"), dir.file("resolv.conf")},
                            dir.path(), {std::string(insideVariable) + "=1"}));
    ASSERT_TRUE(inner.waitExit(std::chrono::seconds(120)));
    EXPECT_EQ(inner.exitStatus(), 0) << inner.output() << inner.errors();
    EXPECT_NE(inner.output().find("[  PASSED  ] 2 tests"), std::string::npos) << inner.output();
    // The times the inner tests measured.
    std::istringstream lines(inner.output());
    for (std::string line; std::getline(lines, line);)
        if (line.find("(bound ") != std::string::npos)
            std::printf("%s\n", line.c_str());
}

TEST(FarlumeRendezvousNamespace, Inside)
{
    if (std::getenv(insideVariable) == nullptr)
        GTEST_SKIP() << "runs inside the namespace that RealInterfacesAndAHostWithTwoAddresses makes";
    const std::vector<in_addr> locals = Session::localIPv4Addresses();
    ASSERT_EQ(locals.size(), 1u); // 127.0.0.1 is never used
    EXPECT_EQ(locals[0].s_addr, ipv4("127.0.0.2").s_addr);

    // The first address of the name never answers: the second one is tried.
    RendezvousPeer peer({"--rendezvous", "127.0.0.5", "--rendezvous", "127.0.0.6", "--silent", "127.0.0.5"});
    ASSERT_TRUE(peer.ready().valid());
    SessionRun run(peer);
    run.settings.host = "rendezvous-two";
    run.settings.localAddresses.reset();
    run.run();
    const RendezvousPeerEvent first = peer.waitFor("key-offer");
    const RendezvousPeerEvent second = peer.waitFor("key-offer");
    EXPECT_EQ(first["at"], "127.0.0.5");
    EXPECT_EQ(second["at"], "127.0.0.6");
    EXPECT_EQ(first["source"], second["source"]);
    EXPECT_EQ(first["source"].rfind("127.0.0.2:", 0), 0u) << first["source"];
    std::lock_guard<std::mutex> hold(run.observed.lock);
    ASSERT_TRUE(run.observed.available);
    EXPECT_EQ(endpointText(run.observed.result.peerAddress), peer.ready()["server"]);
}

} // namespace
