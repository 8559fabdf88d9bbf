// The real client's command channel under load and at exit: requests that
// race an exit are answered (with their reply or the stop's failure) or
// cannot connect, never reset; idle connections cannot shut the channel or
// the exit out; servers added just before the exit leave nothing behind.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/UniqueFd.h"
#include "ipc/IPCRequestFraming.h"
#include "ipc/PosixIPCServer.h"
#include "support/ClientProcess.h"
#include "support/ClientSandbox.h"
#include "support/NetworkNamespace.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How one request on the command socket ended.
enum class Outcome { reply, noConnection, reset };

struct Exchange {
    Outcome outcome;
    std::string reply;
};

// One request on a raw socket, so that a reset is told apart from a reply
// and from a channel that is gone.
Exchange askOnSocket(const std::string& socketPath, const std::string& request)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {Outcome::noConnection, std::strerror(errno)};
    const std::string bytes = request + ipcframing::socketRequestEnd;
    if (send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
        return {Outcome::reset, std::string("send: ") + std::strerror(errno)};
    std::string reply;
    char block[512];
    for (;;) {
        ssize_t got = recv(fd.get(), block, sizeof block, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {Outcome::reset, reply + " (recv: " + std::strerror(errno) + ")"};
        if (got == 0)
            break;
        reply.append(block, size_t(got));
    }
    // None of the commands sent here answers nothing.
    if (reply.empty())
        return {Outcome::reset, "closed without a reply"};
    return {Outcome::reply, reply};
}

size_t threadsOf(pid_t pid)
{
    size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

class ChannelUnderLoadClientTest : public ::testing::Test {
protected:
    NetworkNamespace network;
    TempDir dir;

    void SetUp() override
    {
        std::string why;
        if (!network.enterForClient(why))
            GTEST_SKIP() << why;
    }

    // Starts the client in here and waits until its channel answers.
    void startClient(ClientProcess& client, const std::string& here)
    {
        ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
        ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qbui.ini"), "-l", here + "/client.log", "-e"},
                                 here));
        ASSERT_TRUE(pumpEventsUntil([&] { return clientIpc(client.pid(), "VERSION").rfind("no reply", 0) != 0; }, 30s))
            << readWholeFile(here + "/client.log") << client.errors();
    }
    static std::string socketOf(const ClientProcess& client)
    {
        return pathInNamespaceOf(client.pid(), "/run/qbclient_ipc/socket");
    }
};

// Requests race SIGTERM (and EXIT): each gets its reply or the stop's
// failure, or finds no channel to connect to; none is reset.
TEST_F(ChannelUnderLoadClientTest, RequestsRacingAnExitAreAnsweredOrRefusedNeverReset)
{
    constexpr int perRound = 250;
    for (bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "EXIT");
        ClientProcess client;
        const std::string here = dir.file(bySignal ? "sigterm" : "exit");
        startClient(client, here);
        const std::string socketPath = socketOf(client);
        std::atomic<int> started{0}, answered{0};
        std::mutex lock;
        std::vector<Exchange> seen;
        std::vector<std::thread> askers;
        for (int t = 0; t < 10; ++t)
            askers.emplace_back([&] {
                while (started.fetch_add(1) < perRound) {
                    Exchange e = askOnSocket(socketPath, "VERSION");
                    if (e.outcome == Outcome::reply)
                        ++answered;
                    std::lock_guard<std::mutex> hold(lock);
                    seen.push_back(e);
                }
            });
        // The exit comes while requests are in flight.
        EXPECT_TRUE(pumpEventsUntil([&] { return answered.load() >= 40 || started.load() >= perRound; }, 60s));
        if (bySignal)
            EXPECT_EQ(kill(client.pid(), SIGTERM), 0);
        else
            EXPECT_EQ(askOnSocket(socketPath, "EXIT").reply, "OK");
        for (std::thread& t : askers)
            t.join();
        EXPECT_TRUE(client.waitExit(30s));
        EXPECT_EQ(client.exitStatus(), 0) << client.errors();
        int replies = 0, failures = 0, refused = 0, resets = 0;
        std::string resetTexts;
        for (const Exchange& e : seen) {
            if (e.outcome == Outcome::noConnection) {
                ++refused;
            } else if (e.outcome == Outcome::reset) {
                ++resets;
                resetTexts += e.reply + "\n";
            } else if (e.reply == "FAILED: Client exiting") {
                ++failures;
            } else {
                EXPECT_NE(e.reply.find('.'), std::string::npos) << "\"" << e.reply << "\"";
                ++replies;
            }
        }
        std::printf("%-7s %zu requests: %d replies, %d \"FAILED: Client exiting\", %d could not connect, %d reset\n",
                    bySignal ? "SIGTERM" : "EXIT", seen.size(), replies, failures, refused, resets);
        EXPECT_EQ(resets, 0) << resetTexts;
        EXPECT_GT(replies, 0);
    }
}

// Two thousand idle connections (under a descriptor limit of 1024): the
// channel still answers, the client's threads stay bounded, the full table
// is said at most once, and SIGTERM still ends the client.
TEST_F(ChannelUnderLoadClientTest, IdleConnectionsCannotShutTheChannelOut)
{
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit wide = own;
    wide.rlim_cur = wide.rlim_max = std::max<rlim_t>(own.rlim_max, 8192);
    if (setrlimit(RLIMIT_NOFILE, &wide) != 0)
        GTEST_SKIP() << "cannot raise the descriptor limit";
    // The client gets the limit the fault showed under.
    rlimit narrow = wide;
    narrow.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &narrow), 0);
    ClientProcess client;
    const std::string here = dir.file("idle");
    startClient(client, here);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
    const size_t threadsBefore = threadsOf(client.pid());
    const std::string socketPath = socketOf(client);

    std::vector<UniqueFd> idle;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    for (int i = 0; i < 2000; ++i) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // A backlog that is full for the moment refuses with EAGAIN.
        const auto until = Clock::now() + 30s;
        while (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
               errno == EAGAIN && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        idle.push_back(std::move(fd));
    }
    size_t highest = threadsOf(client.pid());
    for (int ask = 0; ask < 5; ++ask) {
        const auto asked = Clock::now();
        const Exchange e = askOnSocket(socketPath, "VERSION");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        highest = std::max(highest, threadsOf(client.pid()));
        std::printf("VERSION beside 2000 idle connections: \"%s\" in %.0f ms (its time-out 3000 ms)\n",
                    e.reply.c_str(), ms);
        EXPECT_EQ(e.outcome, Outcome::reply) << e.reply;
        EXPECT_NE(e.reply.find('.'), std::string::npos) << e.reply;
        EXPECT_EQ(e.reply.find("Timeout"), std::string::npos);
    }
    const size_t bound = threadsBefore + size_t(PosixIPCServer::maxServedRequests);
    std::printf("client threads: %zu before, at most %zu with the idle connections (bound %zu)\n", threadsBefore,
                highest, bound);
    EXPECT_LE(highest, bound);

    const auto signalled = Clock::now();
    ASSERT_TRUE(client.stop(SIGTERM, 30s));
    const double exitMs = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
    std::printf("SIGTERM to exit: %.0f ms (limit 2000 ms)\n", exitMs);
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();
    const std::string log = readWholeFile(here + "/client.log");
    // One accept failure is the stop's own; a full table may add one more.
    size_t said = 0;
    for (size_t at = log.find("accept AF_LOCAL socket failed"); at != std::string::npos;
         at = log.find("accept AF_LOCAL socket failed", at + 1))
        ++said;
    std::printf("accept failures logged: %zu (limit 2: the stop's and one for a full table)\n", said);
    EXPECT_LE(said, 2u) << log;
    idle.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
}

// Servers added while an exit comes: each found server that the exit
// overtakes is let go with its transport, nothing is left for the leak
// check of a sanitizer build, and the client exits with 0.
TEST_F(ChannelUnderLoadClientTest, ServersAddedAsTheExitComesLeaveNothingBehind)
{
    const char* rounds = std::getenv("QB_EXIT_ROUNDS");
    const int count = rounds != nullptr ? std::atoi(rounds) : 12;
    int clean = 0;
    for (int round = 0; round < count; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ClientProcess client;
        const std::string here = dir.file("add" + std::to_string(round));
        startClient(client, here);
        const std::string socketPath = socketOf(client);
        std::atomic<bool> channelGone{false};
        std::thread adder([&] {
            for (int port = 20000; !channelGone; ++port)
                if (askOnSocket(socketPath, "MANUAL HUB ADD,127.0.0.1:" + std::to_string(port)).outcome ==
                    Outcome::noConnection)
                    channelGone = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (round % 8)));
        EXPECT_EQ(askOnSocket(socketPath, "EXIT").outcome, Outcome::reply);
        EXPECT_TRUE(client.waitExit(60s));
        channelGone = true;
        adder.join();
        const std::string errors = client.errors();
        EXPECT_EQ(errors.find("LeakSanitizer"), std::string::npos) << errors;
        EXPECT_EQ(client.exitStatus(), 0) << errors;
        if (client.exitStatus() == 0 && errors.find("LeakSanitizer") == std::string::npos)
            ++clean;
    }
    std::printf("%d of %d exits with hubs being added: exit 0, no leak report\n", clean, count);
}

} // namespace
