// The real client against a server that sends plain texts as fast as it can:
// the client keeps answering its command channel, logs a few of the texts
// each second and how many it left out, and ends at SIGTERM straight away,
// whichever log target it writes to (a file, a pipe read slowly as a slow
// disk would take it, the system log).
//
// The number of texts is QB_FLOOD_MESSAGES (default 200000); the figures the
// run printed (slowest answer, resident memory, SIGTERM to exit) stand beside
// their limits. They are printed, not judged: the checks are that every
// request is answered, that each text is either logged or counted, and that
// the client ends with status 0.
//
// Apart from that, SIGTERM while a server floods texts named by language
// keys, alone and beside command connections that never end their request:
// the client ends with status 0 within 2 s, the bound an exit request has,
// and the time is printed.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/UniqueFd.h"
#include "support/ClientProcess.h"
#include "support/ClientSandbox.h"
#include "support/NetworkNamespace.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const gadget = R"({"address": 1, "vid": "0x0403", "pid": "0x6001", "product": "FT232R USB UART", )"
                           R"("descriptors": "bulk"})";
const char* const floodText = "a notice the test server repeats as fast as it can";



// A pipe as the log file, read a little at a time: a log on a disk that
// cannot keep up. What was read is kept.
class SlowPipeReader {
public:
    explicit SlowPipeReader(const std::string& path)
    {
        if (mkfifo(path.c_str(), 0644) == 0)
            fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0)
            reader = std::thread([this] { readSlowly(); });
    }
    ~SlowPipeReader()
    {
        stop = true;
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            close(fd);
    }
    bool isOpen() const { return fd >= 0; }
    std::string text()
    {
        std::lock_guard<std::mutex> hold(lock);
        return received;
    }

private:
    void readSlowly()
    {
        // About 25 KB/s: a few hundred lines a second.
        char block[512];
        while (!stop) {
            ssize_t got = read(fd, block, sizeof block);
            if (got > 0) {
                std::lock_guard<std::mutex> hold(lock);
                received.append(block, size_t(got));
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread reader;
    std::mutex lock;
    std::string received;
};

// The texts of the flood in a log: those shown and the sum of the counts
// of those left out.
struct Accounted {
    size_t shown = 0;
    size_t leftOut = 0;
    size_t summaries = 0;
};

Accounted account(const std::string& log, int port)
{
    Accounted out;
    const std::regex summary("([0-9]+) more messages from 127\\.0\\.0\\.1:" + std::to_string(port) +
                             " were left out");
    std::istringstream lines(log);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (line.find(floodText) != std::string::npos)
            ++out.shown;
        else if (std::regex_search(line, match, summary)) {
            out.leftOut += std::stoul(match[1].str());
            ++out.summaries;
        }
    }
    return out;
}

enum class LogKind { File, SlowPipe, SystemLog };

struct Case {
    const char* name;
    const char* id;
    LogKind kind;
};

// The client's network, a server with one device and the client's settings
// pointing at it.
class FloodServerFixture : public ::testing::Test {
protected:
    NetworkNamespace network;
    TempDir dir;
    std::unique_ptr<PeerProcess> peer;

    void SetUp() override
    {
        std::string why;
        if (!network.enterForClient(why))
            GTEST_SKIP() << why;
        peer = startManualHubPeer(dir.path(), std::string("{\"devices\": [") + gadget + "]}",
                                  R"({"name": "peerlab", "serial": "PEER1", "hostname": "peerhost"})");
        ASSERT_TRUE(peer->running());
    }
};

class ServerFloodClientTest : public FloodServerFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ServerFloodClientTest, KeepsAnsweringAndEndsAtOnce)
{
    const Case& c = GetParam();
    const size_t count = size_t(positiveFromEnvironment("QB_FLOOD_MESSAGES", 200000));
    const std::string logPath = dir.file("client.log");
    std::unique_ptr<SlowPipeReader> pipe;
    if (c.kind == LogKind::SlowPipe) {
        pipe = std::make_unique<SlowPipeReader>(logPath);
        ASSERT_TRUE(pipe->isOpen());
    }
    const std::string logArg = c.kind == LogKind::SystemLog ? "OSEventLog" : logPath;
    auto logText = [&] { return pipe ? pipe->text() : readWholeFile(logPath); };

    ClientProcess client;
    ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qbui.ini"), "-l", logArg, "-e"}, dir.path()));
    ASSERT_TRUE(pumpEventsUntil(
        [&] { return clientIpc(client.pid(), "LIST").find("(peerhost.1)") != std::string::npos; }, 30s))
        << logText() << client.errors();
    ClientWatch watch(client.pid());
    ASSERT_TRUE(watch.ask()) << watch.version;
    const std::string flood = "{\"cmd\": \"flood\", \"text\": \"" + std::string(floodText) +
                              "\", \"count\": " + std::to_string(count) + "}";

    const auto started = Clock::now();
    ASSERT_EQ(peer->command(flood)["event"].str(), "ok");
    // The client is asked throughout; the server's last send shows that
    // the client read everything.
    while (peer->events("flood_done").empty()) {
        ASSERT_TRUE(watch.ask()) << "no answer " << msSince(started) / 1000 << " s into the flood";
        ASSERT_LT(msSince(started), 600e3) << "the flood did not end";
        std::this_thread::sleep_for(200ms);
    }
    const double floodMs = msSince(started);

    Accounted seen;
    if (c.kind != LogKind::SystemLog) {
        // Each text is logged or counted; the last count comes a second
        // after the last text.
        const bool all = pumpEventsUntil(
            [&] {
                EXPECT_TRUE(watch.ask());
                seen = account(logText(), peer->port());
                return seen.shown + seen.leftOut >= count;
            },
            60s);
        EXPECT_TRUE(all) << seen.shown << " shown and " << seen.leftOut << " left out of " << count;
        EXPECT_EQ(seen.shown + seen.leftOut, count);
        // A handful of lines a second, not one per text.
        EXPECT_LT(seen.shown, count / 10);
        EXPECT_GT(seen.summaries, 0u);
    }

    // The flood goes on while the client is told to end.
    ASSERT_EQ(peer->command(flood)["event"].str(), "ok");
    ASSERT_TRUE(watch.ask());
    const auto termed = Clock::now();
    ASSERT_TRUE(client.stop(SIGTERM, 60s)) << "no end 60 s after SIGTERM";
    const double exitMs = msSince(termed);
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();

    std::printf("%-12s %zu texts in %5.1f s: %zu answers, slowest %4.0f ms (limit 3000); resident %ld -> %ld KiB "
                "(limit 65536); %zu shown, %zu left out in %zu lines; SIGTERM to exit %4.0f ms (limit 2000)\n",
                c.name, count, floodMs / 1000, watch.answers, watch.slowestMs, watch.residentBefore,
                watch.residentPeak, seen.shown,
                seen.leftOut, seen.summaries, exitMs);
}

INSTANTIATE_TEST_SUITE_P(LogTargets, ServerFloodClientTest,
                         ::testing::Values(Case{"file", "File", LogKind::File},
                                           Case{"slow pipe", "SlowPipe", LogKind::SlowPipe},
                                           Case{"system log", "SystemLog", LogKind::SystemLog}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.id); });


// Connections to the command socket that each send one byte a second and
// never end their request; one the client lets go is made again.
class DribblingRequests {
public:
    DribblingRequests(const std::string& socketPath, size_t count) : fds(count)
    {
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        dribbler = std::thread([this] { run(); });
    }
    ~DribblingRequests()
    {
        stop = true;
        dribbler.join();
    }
    size_t connected() const { return open.load(); }

private:
    void run()
    {
        while (!stop) {
            size_t live = 0;
            for (UniqueFd& fd : fds) {
                if (fd.get() >= 0 && send(fd.get(), "V", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
                    fd.reset();
                if (fd.get() < 0) {
                    // A backlog full for the moment refuses with EAGAIN: tried
                    // again next round.
                    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                        fd.reset();
                }
                live += fd.get() >= 0 ? 1 : 0;
            }
            open = live;
            for (int tick = 0; tick < 10 && !stop; ++tick)
                std::this_thread::sleep_for(100ms);
        }
    }

    sockaddr_un address{};
    std::vector<UniqueFd> fds;
    std::atomic<bool> stop{false};
    std::atomic<size_t> open{0};
    std::thread dribbler;
};

struct ExitLoad {
    const char* name;
    const char* id;
    size_t dribblers;  // command-socket connections that never end their request
};

class ExitDuringFloodClientTest : public FloodServerFixture, public ::testing::WithParamInterface<ExitLoad> {};

// Texts named by language keys, as fast as the server can send them: the
// client's queue for that server is full when SIGTERM comes, and whatever is
// queued is let go rather than worked through, so the exit is carried out
// within its 2 s.
TEST_P(ExitDuringFloodClientTest, SigtermEndsTheClientWithinTwoSeconds)
{
    const ExitLoad& load = GetParam();
    const std::string logPath = dir.file("client.log");
    ClientProcess client;
    ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qbui.ini"), "-l", logPath, "-e"}, dir.path()));
    ASSERT_TRUE(pumpEventsUntil(
        [&] { return clientIpc(client.pid(), "LIST").find("(peerhost.1)") != std::string::npos; }, 60s))
        << readWholeFile(logPath) << client.errors();
    std::unique_ptr<DribblingRequests> dribbling;
    if (load.dribblers > 0) {
        dribbling = std::make_unique<DribblingRequests>(
            pathInNamespaceOf(client.pid(), "/run/qbclient_ipc/socket"), load.dribblers);
        EXPECT_TRUE(pumpEventsUntil([&] { return dribbling->connected() >= load.dribblers / 2; }, 30s));
    }

    const std::string shown = "(127.0.0.1:" + std::to_string(peer->port()) + ")";
    ASSERT_EQ(peer->command(R"({"cmd": "flood", "key": "EXIT_MENU_ITEM", "count": 20000000})")["event"].str(), "ok");
    // Texts are left out, so the server sends faster than the client works
    // through them: its queue for the server is as full as it gets.
    ASSERT_TRUE(pumpEventsUntil([&] { return readWholeFile(logPath).find(shown) != std::string::npos; }, 30s))
        << readWholeFile(logPath);
    ASSERT_TRUE(pumpEventsUntil(
        [&] { return readWholeFile(logPath).find("were left out") != std::string::npos; }, 30s))
        << readWholeFile(logPath);
    EXPECT_TRUE(peer->events("flood_done").empty()) << "the flood ended before the exit";

    const auto termed = Clock::now();
    ASSERT_TRUE(client.stop(SIGTERM, 60s)) << "no end 60 s after SIGTERM";
    const double exitMs = msSince(termed);
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();
    EXPECT_LT(exitMs, 2000) << "SIGTERM to exit";
    std::printf("%-28s SIGTERM to exit %4.0f ms (limit 2000)\n", load.name, exitMs);
}

INSTANTIATE_TEST_SUITE_P(
    Loads, ExitDuringFloodClientTest,
    ::testing::Values(ExitLoad{"key-text flood", "KeyTextFlood", 0},
                      ExitLoad{"flood, 300 dribbling requests", "WithDribblingRequests", 300}),
    [](const ::testing::TestParamInfo<ExitLoad>& param) { return std::string(param.param.id); });

} // namespace
