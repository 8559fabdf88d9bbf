// The rendezvous service's name lookup. The names come from a host file of
// the test's own: the test program runs itself again inside a network and
// mount namespace where that file is /etc/hosts and the resolver asks
// 127.0.0.1, where nobody answers, so nothing ever leaves the machine. The
// system's lookup takes IPv4 names only where an address other than
// 127.0.0.1 is configured: 127.0.0.2 stands for the machine's own.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/UniqueFd.h"
#include "discovery/NameLookup.h"
#include "support/ClientProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Outcome = NameLookup::Outcome;

const char* const insideVariable = "QB_NAME_LOOKUP_INSIDE_NAMESPACE";
const char* const twoAddresses = "two-addresses.test";

std::vector<std::string> texts(const std::vector<sockaddr_in>& addresses)
{
    std::vector<std::string> out;
    for (const sockaddr_in& a : addresses) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        out.push_back(std::string(text) + ":" + std::to_string(ntohs(a.sin_port)));
    }
    return out;
}

bool noChildLeft()
{
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

TEST(NameLookupNamespace, RunsTheLookupTestsWithAHostFileOfTheirOwn)
{
    if (std::getenv(insideVariable) != nullptr)
        GTEST_SKIP() << "this is the inner run";
    if (geteuid() != 0 || std::system("/usr/bin/unshare -n -m /bin/true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot make a network and mount namespace here";
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);

    TempDir dir;
    std::ofstream(dir.file("hosts")) << "127.0.0.1 localhost\n127.0.0.5 " << twoAddresses << "\n127.0.0.6 "
                                     << twoAddresses << "\n127.0.0.7 one-address.test\n";
    std::ofstream(dir.file("resolv.conf")) << "nameserver 127.0.0.1\n";
    const std::string script = "set -e; mount --bind \"$1\" /etc/hosts; mount --bind \"$2\" /etc/resolv.conf; "
                               "ip link set lo up; ip addr add 127.0.0.2/8 dev lo; "
                               "exec \"$0\" --gtest_filter=NameLookupInside.*";
    ClientProcess inner;
    ASSERT_TRUE(inner.start("/usr/bin/unshare",
                            {"-n", "-m", "--", "/bin/sh", "-c", script, self, dir.file("hosts"), dir.file("resolv.conf")},
                            dir.path(), {std::string(insideVariable) + "=1"}));
    ASSERT_TRUE(inner.waitExit(std::chrono::seconds(280)));
    EXPECT_EQ(inner.exitStatus(), 0) << inner.output() << inner.errors();
    EXPECT_NE(inner.output().find("[  PASSED  ] 2 tests"), std::string::npos) << inner.output();
    std::istringstream lines(inner.output());
    for (std::string line; std::getline(lines, line);)
        if (line.find("[ figures  ]") != std::string::npos)
            std::printf("%s\n", line.c_str());
}

class NameLookupInside : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv(insideVariable) == nullptr)
            GTEST_SKIP() << "runs inside the namespace that NameLookupNamespace makes";
    }
};

TEST_F(NameLookupInside, Answers)
{
    struct Case {
        const char* host;
        const char* port;
        Outcome outcome;
        std::vector<std::string> addresses;
    } cases[] = {
        {twoAddresses, "4000", Outcome::found, {"127.0.0.5:4000", "127.0.0.6:4000"}},
        {"one-address.test", "443", Outcome::found, {"127.0.0.7:443"}},
        // A service name is the system's, looked up here.
        {"one-address.test", "domain", Outcome::found, {"127.0.0.7:53"}},
        {"127.0.0.9", "4000", Outcome::found, {"127.0.0.9:4000"}},
        {"no-such-name.test", "4000", Outcome::failed, {}},
        // A name is never taken for one of the helper's options.
        {"--help", "4000", Outcome::failed, {}},
        {"-s", "4000", Outcome::failed, {}},
        {"", "4000", Outcome::failed, {}},
        {"one-address.test", "no-such-service", Outcome::failed, {}},
    };
    NameLookup lookup;
    for (const Case& c : cases) {
        std::vector<sockaddr_in> found;
        EXPECT_EQ(lookup.ipv4Datagram(c.host, c.port, -1, found), c.outcome) << c.host << " " << c.port;
        EXPECT_EQ(texts(found), c.addresses) << c.host << " " << c.port;
    }
    EXPECT_TRUE(noChildLeft());

    // Asked to stop before it starts: no helper at all.
    UniqueFd stop(eventfd(1, EFD_CLOEXEC));
    std::vector<sockaddr_in> found;
    EXPECT_EQ(lookup.ipv4Datagram(twoAddresses, "4000", stop.get(), found), Outcome::stopped);
    EXPECT_TRUE(found.empty());
}

// Lookups while four other threads resolve a name with two addresses (whose
// answer the resolver sorts by the machine's interfaces): a lookup made in a
// copy of this process, taken while another thread held the resolver's
// locks, would wait for them for ever. A lookup that does not end within
// its budget (10 s) is stopped and counted as a hang; three hangs end the
// rounds early.
TEST_F(NameLookupInside, NoHangWhileOtherThreadsResolve)
{
    std::atomic<bool> done{false};
    std::atomic<long> resolved{0};
    std::vector<std::thread> resolvers;
    for (int i = 0; i < 4; ++i)
        resolvers.emplace_back([&] {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_DGRAM;
            while (!done) {
                addrinfo* list = nullptr;
                if (getaddrinfo(twoAddresses, "4000", &hints, &list) == 0) {
                    freeaddrinfo(list);
                    ++resolved;
                }
            }
        });

    NameLookup lookup;
    constexpr int rounds = 200;
    int hangs = 0, wrong = 0;
    std::vector<double> ms;
    for (int i = 0; i < rounds && hangs < 3; ++i) {
        UniqueFd stop(eventfd(0, EFD_CLOEXEC));
        std::atomic<bool> finished{false};
        std::thread watchdog([&] {
            const auto limit = std::chrono::steady_clock::now() + 10s;
            while (!finished && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(10ms);
            if (!finished) {
                const uint64_t one = 1;
                if (write(stop.get(), &one, sizeof one) != ssize_t(sizeof one))
                    std::abort();
            }
        });
        std::vector<sockaddr_in> found;
        const auto began = std::chrono::steady_clock::now();
        const Outcome outcome = lookup.ipv4Datagram(twoAddresses, "4000", stop.get(), found);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        finished = true;
        watchdog.join();
        if (outcome == Outcome::stopped)
            ++hangs;
        else if (outcome != Outcome::found || texts(found) != std::vector<std::string>{"127.0.0.5:4000", "127.0.0.6:4000"})
            ++wrong;
    }
    done = true;
    for (std::thread& t : resolvers)
        t.join();
    std::sort(ms.begin(), ms.end());
    std::printf("[ figures  ] %zu lookups beside four resolving threads (%ld names resolved there): %d hung, %d "
                "wrong; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                ms.size(), resolved.load(), hangs, wrong, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(ms.size(), size_t(rounds));
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(resolved.load(), 0);
    EXPECT_TRUE(noChildLeft());
}

// The helper hidden, as on a system without it: each lookup of a name fails
// (a numeric address needs no helper), the log says so once for all of them,
// threads at once included, and says so again only after a start that worked.
TEST(NameLookupHelper, ACannotStartIsLoggedOnceUntilTheHelperWorks)
{
    TempDir dir;
    const std::string helper = dir.file("getent");
    std::mutex lock;
    std::vector<std::string> logged;
    NameLookup lookup(
        [&](const char* text) {
            std::lock_guard<std::mutex> hold(lock);
            logged.push_back(text);
        },
        helper);
    auto lookUp = [&](const char* host) {
        std::vector<sockaddr_in> found;
        const Outcome outcome = lookup.ipv4Datagram(host, "4000", -1, found);
        return outcome == Outcome::found ? texts(found) : std::vector<std::string>{"failed"};
    };
    const std::vector<std::string> failed{"failed"};
    const std::string said = "Cannot start the name lookup helper " + helper;
    const std::string missing = said + ", error 2 (No such file or directory)";

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round)
                EXPECT_EQ(lookUp("rendezvous.test"), failed);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(lookUp("127.0.0.9"), std::vector<std::string>{"127.0.0.9:4000"});
    EXPECT_EQ(logged, std::vector<std::string>{missing});

    // A helper that answers: nothing more is logged.
    std::ofstream(helper) << "#!/bin/sh\necho '127.0.0.8 DGRAM'\n";
    ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
    EXPECT_EQ(lookUp("rendezvous.test"), std::vector<std::string>{"127.0.0.8:4000"});
    EXPECT_EQ(logged.size(), 1u);

    // Then one that cannot be run: said once more, with its own error.
    ASSERT_EQ(chmod(helper.c_str(), 0644), 0);
    EXPECT_EQ(lookUp("rendezvous.test"), failed);
    EXPECT_EQ(lookUp("rendezvous.test"), failed);
    EXPECT_EQ(logged, (std::vector<std::string>{missing, said + ", error 13 (Permission denied)"}));
    EXPECT_TRUE(noChildLeft());
}
