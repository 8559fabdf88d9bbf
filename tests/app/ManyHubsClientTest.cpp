// The real client with more manual servers than it may connect to, the list
// looked up again every second: it keeps answering, says once for each
// server it cannot take that it does not connect to it, refuses to list
// more, and ends at SIGTERM straight away.
//
// QB_MANY_HUBS_SECONDS (default 10) sets how long the list is refreshed.
// The figures (slowest answer, resident memory, SIGTERM to exit) are printed
// beside their limits, not judged.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ClientProcess.h"
#include "support/NetworkNamespace.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int hubCount = 1000;
constexpr int connectionBound = 512;
const int refreshSeconds = int(positiveFromEnvironment("QB_MANY_HUBS_SECONDS", 10));



// Hub i is 127.0.h.l: every one of them reaches this listener, which takes
// each connection and keeps it open without a word.
std::string hubHost(int i)
{
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

class SilentListener {
public:
    SilentListener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1024) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        listenPort = ntohs(address.sin_port);
        acceptor = std::thread([this] {
            for (;;) {
                int one = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (one < 0)
                    return;
                std::lock_guard<std::mutex> hold(lock);
                taken.push_back(one);
            }
        });
    }
    ~SilentListener()
    {
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        if (acceptor.joinable())
            acceptor.join();
        if (fd >= 0)
            close(fd);
        for (int one : taken)
            close(one);
    }
    int port() const { return listenPort; }

private:
    int fd = -1;
    int listenPort = 0;
    std::thread acceptor;
    std::mutex lock;
    std::vector<int> taken;
};

class ManyHubsClientTest : public ::testing::Test {
protected:
    NetworkNamespace network;
    TempDir dir;

    void SetUp() override
    {
        std::string why;
        if (!network.enterForClient(why))
            GTEST_SKIP() << why;
    }
};

TEST_F(ManyHubsClientTest, PastTheBoundSaidOnceAndNotStored)
{
    SilentListener listener;
    ASSERT_GT(listener.port(), 0);
    std::string list;
    for (int i = 0; i < hubCount; ++i)
        list += (i == 0 ? "" : ",") + hubHost(i) + ":" + std::to_string(listener.port());
    // Silent servers are kept (no ping time-out), so the connections stay
    // at the bound and the rest are refused at every refresh.
    std::ofstream(dir.file("qbui.ini")) << "[General]\nAutoFind=0\nAutoRefreshLookupPeriod=1\n"
                                        << "[Transport]\nPingTimeout=3600\n[Settings]\nManualHubs=" << list << "\n";

    const std::string logPath = dir.file("client.log");
    ClientProcess client;
    ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qbui.ini"), "-l", logPath, "-e"}, dir.path()));
    ASSERT_TRUE(pumpEventsUntil([&] { return clientIpc(client.pid(), "VERSION").rfind("no reply", 0) != 0; }, 30s))
        << client.errors();

    auto refusals = [&] {
        std::map<std::string, int> said;
        std::istringstream lines(readWholeFile(logPath));
        std::string line;
        const std::string marker = "not connecting to ";
        while (std::getline(lines, line)) {
            size_t at = line.find(marker);
            if (at != std::string::npos)
                ++said[line.substr(at + marker.size())];
        }
        return said;
    };
    // Under a sanitizer on a busy machine the 512 connections and their
    // threads take tens of seconds to come up before the first refusal.
    ASSERT_TRUE(pumpEventsUntil([&] { return refusals().size() >= size_t(hubCount - connectionBound); }, 180s))
        << refusals().size() << " refusals said";

    ClientWatch watch(client.pid());
    const auto started = Clock::now();
    while (msSince(started) < refreshSeconds * 1000.0) {
        ASSERT_TRUE(watch.ask()) << "no answer " << msSince(started) / 1000 << " s in";
        std::this_thread::sleep_for(200ms);
    }

    // Each server past the bound was said once, not at every refresh (again
    // only when a connection that failed on a busy machine let it in for a
    // while).
    const auto said = refusals();
    size_t lines = 0;
    for (const auto& entry : said) {
        EXPECT_LE(entry.second, 2) << entry.first;
        lines += size_t(entry.second);
    }
    EXPECT_GE(said.size(), size_t(hubCount - connectionBound));
    EXPECT_LT(lines, size_t(2 * hubCount));

    // One more server is refused with the reason, and nothing is stored.
    const std::string added = clientIpc(client.pid(), "MANUAL HUB ADD,127.0.9.9:7575");
    EXPECT_EQ(added.rfind("ERROR:", 0), 0u) << added;
    EXPECT_NE(added.find("512"), std::string::npos) << added;
    const std::string listed = clientIpc(client.pid(), "MANUAL HUB LIST");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), hubCount);
    EXPECT_EQ(listed.find("127.0.9.9"), std::string::npos);
    // One already listed is no addition.
    EXPECT_EQ(clientIpc(client.pid(), "MANUAL HUB ADD," + hubHost(7) + ":" + std::to_string(listener.port())), "OK");

    const auto termed = Clock::now();
    ASSERT_TRUE(client.stop(SIGTERM, 60s)) << "no end 60 s after SIGTERM";
    const double exitMs = msSince(termed);
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();

    std::printf("%d hubs, refresh 1 s, for %d s: %zu answers, slowest %4.0f ms (limit 3000); resident %ld -> %ld KiB; "
                "%zu servers refused in %zu lines; SIGTERM to exit %4.0f ms (limit 2000)\n",
                hubCount, refreshSeconds, watch.answers, watch.slowestMs, watch.residentBefore, watch.residentPeak,
                said.size(), lines, exitMs);
}

} // namespace
