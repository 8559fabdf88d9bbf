// The rendezvous channel against an ENet host written with the library as it
// comes, inside a network namespace of the test's own.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/FarlumeAddress.h"
#include "discovery/FarlumeChannel.h"
#include "discovery/StockEnetPeer.h"
#include "support/NetworkNamespace.h"

using namespace std::chrono_literals;

namespace {

const uint8_t peerId[16] = {0x5e, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

sockaddr_storage storage(const sockaddr_in& a)
{
    sockaddr_storage s{};
    std::memcpy(&s, &a, sizeof a);
    return s;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed + i * 7);
    return bytes;
}

// Waits until the thread has started and sleeps (in the read's wait).
bool waitUntilAsleep(const std::atomic<pid_t>& task)
{
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (task.load() != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(task.load()) + "/stat");
            std::string line;
            std::getline(stat, line);
            size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
                return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class FarlumeChannelTest : public ::testing::TestWithParam<int> {
protected:
    NetworkNamespace network;
    std::unique_ptr<StockEnetPeer> server;
    std::unique_ptr<FarlumeChannel> channel;
    sockaddr_in own{};

    void SetUp() override
    {
        std::string why;
        if (!network.enter(1, why))
            GTEST_SKIP() << why;
        server = std::make_unique<StockEnetPeer>("127.0.0.1");
        ASSERT_TRUE(server->ok());
    }
    void TearDown() override
    {
        channel.reset();
        server.reset();
    }

    // A channel towards the stock host in the given mode; mode 1 has the
    // stock host connect to it.
    std::unique_ptr<FarlumeChannel> make(uint8_t mode, const sockaddr_in& peerAt)
    {
        int fd = punchedSocket(own);
        EXPECT_GE(fd, 0);
        return std::make_unique<FarlumeChannel>(fd, storage(peerAt), storage(own), peerId, mode);
    }
    void connect(uint8_t mode)
    {
        channel = make(mode, server->address());
        std::string failure;
        std::thread connecting([&] { failure = channel->connect(); });
        if (mode == 1)
            server->connectTo(own);
        connecting.join();
        ASSERT_EQ(failure, "");
        ASSERT_TRUE(server->waitConnected());
    }
    std::vector<uint8_t> read(int size)
    {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        int got = channel->recv(bytes.data(), size);
        EXPECT_EQ(got, size);
        return bytes;
    }
};

INSTANTIATE_TEST_SUITE_P(BothModes, FarlumeChannelTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return param.param == 1 ? std::string("WaitForPeer") : std::string("ConnectToPeer");
                         });

TEST_P(FarlumeChannelTest, CarriesPacketsBothWaysWithTheirBoundaries)
{
    connect(uint8_t(GetParam()));
    // A message as the framing writes it: the prefix, then the body.
    const std::vector<uint8_t> prefix = pattern(8, 1), body = pattern(2000, 9);
    ASSERT_TRUE(server->send(prefix));
    ASSERT_TRUE(server->send(body));
    EXPECT_EQ(read(8), prefix);
    EXPECT_EQ(read(2000), body);

    const size_t before = server->datagramSizes().size();
    const size_t fragmentsBefore = server->distinctFragments();
    ASSERT_EQ(channel->send(body.data(), int(body.size())), 2000);
    auto packets = server->waitPackets(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], body);
    // At an MTU of 900 the 2000 bytes travel as three fragments (a fragment
    // resent on a busy machine is still one fragment).
    std::vector<size_t> sizes = server->datagramSizes();
    for (size_t i = before; i < sizes.size(); ++i)
        EXPECT_LE(sizes[i], FarlumeChannel::mtu);
    EXPECT_EQ(server->distinctFragments() - fragmentsBefore, 3u);
}

TEST_P(FarlumeChannelTest, ReadsAcrossPacketBoundariesFailAndDropThePacket)
{
    connect(uint8_t(GetParam()));
    for (uint8_t seed : {1, 2, 3, 4})
        ASSERT_TRUE(server->send(pattern(seed == 2 ? 50 : 60, seed)));
    ASSERT_TRUE(server->send(pattern(10, 5)));

    uint8_t buffer[100];
    errno = 0;
    EXPECT_EQ(channel->recv(buffer, 100), -1); // 100 of 60
    EXPECT_EQ(errno, EPROTO);
    // A first part, then not exactly the rest: the rest is lost as well.
    EXPECT_EQ(channel->recv(buffer, 20), 20);
    const std::vector<uint8_t> second = pattern(50, 2);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 20), std::vector<uint8_t>(second.begin(), second.begin() + 20));
    errno = 0;
    EXPECT_EQ(channel->recv(buffer, 20), -1);
    EXPECT_EQ(errno, EPROTO);
    // A first part and exactly the rest.
    EXPECT_EQ(channel->recv(buffer, 25), 25);
    EXPECT_EQ(channel->recv(buffer + 25, 35), 35);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 60), pattern(60, 3));
    EXPECT_EQ(read(60), pattern(60, 4));
    EXPECT_EQ(read(10), pattern(10, 5));
}

TEST_P(FarlumeChannelTest, CloseEndsAWaitingReadAndLaterSendsFail)
{
    connect(uint8_t(GetParam()));
    std::atomic<int> result{-2};
    std::atomic<pid_t> readerTask{0};
    std::thread reader([&] {
        readerTask = pid_t(syscall(SYS_gettid));
        uint8_t buffer[8];
        result = channel->recv(buffer, 8);
    });
    ASSERT_TRUE(waitUntilAsleep(readerTask));
    channel->close();
    reader.join();
    EXPECT_EQ(result.load(), 0);
    uint8_t buffer[8] = {};
    EXPECT_EQ(channel->recv(buffer, 8), 0);
    errno = 0;
    EXPECT_EQ(channel->send(buffer, 8), -1);
    EXPECT_NE(errno, 0);
    // The peer is told rather than left to time out.
    EXPECT_TRUE(server->waitDisconnected());
}

TEST_P(FarlumeChannelTest, APeerThatLeavesEndsTheStreamAndSendsFail)
{
    connect(uint8_t(GetParam()));
    server->disconnect();
    uint8_t buffer[8] = {};
    std::atomic<int> result{-2};
    std::thread reader([&] { result = channel->recv(buffer, 8); });
    reader.join();
    EXPECT_EQ(result.load(), 0);
    errno = 0;
    EXPECT_EQ(channel->send(buffer, 8), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_P(FarlumeChannelTest, ASilentPeerTimesOutWithTheModesText)
{
    const uint8_t mode = uint8_t(GetParam());
    // Bound, so nothing even says the port is closed; it never answers.
    sockaddr_in silentAt{};
    int silent = punchedSocket(silentAt);
    ASSERT_GE(silent, 0);
    channel = make(mode, silentAt);
    auto begun = std::chrono::steady_clock::now();
    const std::string failure = channel->connect();
    auto took = std::chrono::steady_clock::now() - begun;
    const std::string id = FarlumeAddress::encode(peerId, sizeof peerId);
    EXPECT_EQ(failure, (mode == 1 ? "(Client Mode) Connection to Farlume peer " : "(Server Mode) Connection to Farlume peer ") +
                           id + " timed out");
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(channel->send(reinterpret_cast<const uint8_t*>("x"), 1), 0); // never connected
    close(silent);
}

// Waiting for the peer, the channel takes a connection only from the address
// the rendezvous introduced.
TEST_F(FarlumeChannelTest, WaitingForThePeerRefusesAStranger)
{
    StockEnetPeer stranger("127.0.0.2");
    ASSERT_TRUE(stranger.ok());
    channel = make(1, server->address());
    std::string failure = "not run";
    std::thread connecting([&] { failure = channel->connect(); });
    // The stranger's connect is out before the introduced peer's.
    stranger.connectTo(own);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (stranger.sentDatagrams() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(stranger.sentDatagrams(), 0u);
    server->connectTo(own);
    connecting.join();
    EXPECT_EQ(failure, "");
    ASSERT_TRUE(server->waitConnected());
    ASSERT_EQ(channel->send(reinterpret_cast<const uint8_t*>("hello"), 5), 5);
    EXPECT_EQ(server->waitPackets(1).size(), 1u);
    EXPECT_FALSE(stranger.waitConnected(0ms));
}

// A reader, a writer and a close on three threads (for the thread sanitizer):
// every call returns, and nothing touches the host once it is gone.
TEST_F(FarlumeChannelTest, ReaderWriterAndCloseRace)
{
    connect(0);
    std::atomic<bool> writerDone{false};
    std::atomic<int> sent{0};
    std::thread writer([&] {
        const std::vector<uint8_t> bytes = pattern(1500, 3);
        while (channel->send(bytes.data(), int(bytes.size())) > 0)
            ++sent;
        writerDone = true;
    });
    std::thread reader([&] {
        uint8_t buffer[64];
        while (channel->recv(buffer, 64) > 0) {
        }
    });
    for (int i = 0; i < 50; ++i)
        server->send(pattern(64, uint8_t(i)));
    server->waitPackets(20);
    channel->close();
    writer.join();
    reader.join();
    EXPECT_TRUE(writerDone.load());
    EXPECT_GT(sent.load(), 0);
}

// A close that lands while connect is finishing, from another thread, as a
// connection's close thread may: in every round both return, the service
// thread (if one started) is joined, and the channel is closed afterwards.
// The rounds close at times spread over how long a connect takes here, so
// that some closes come before the connect event, some as connect starts the
// service thread and some after (the thread sanitizer sees the handle that
// connect and close share).
TEST_F(FarlumeChannelTest, CloseWhileConnectFinishes)
{
    // How long a connect takes on this machine now.
    auto connectTime = [&] {
        StockEnetPeer peerEnd("127.0.0.1");
        std::unique_ptr<FarlumeChannel> timed = make(0, peerEnd.address());
        const auto begun = std::chrono::steady_clock::now();
        const std::string failure = timed->connect();
        EXPECT_EQ(failure, "");
        return std::chrono::steady_clock::now() - begun;
    };
    // The shortest of three: a first one on a busy machine can take far longer.
    const auto typical = std::min({connectTime(), connectTime(), connectTime()});
    constexpr int rounds = 40;
    int connectedRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StockEnetPeer peerEnd("127.0.0.1");
        ASSERT_TRUE(peerEnd.ok());
        std::unique_ptr<FarlumeChannel> racing = make(0, peerEnd.address());
        std::string failure = "not run";
        const auto closeAt = std::chrono::steady_clock::now() + typical * round / (rounds * 3 / 4);
        std::thread connecting([&] { failure = racing->connect(); });
        // Not a wait for a state: only where in connect the close lands.
        while (std::chrono::steady_clock::now() < closeAt) {
        }
        racing->close();
        connecting.join();
        EXPECT_FALSE(racing->connected());
        uint8_t buffer[8] = {};
        EXPECT_EQ(racing->recv(buffer, 8), 0);
        EXPECT_EQ(racing->send(buffer, 8), -1);
        if (failure.empty())
            ++connectedRounds;
        else
            EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
    }
    std::printf("close while connect finishes (a connect takes %lld us here): %d of %d rounds connected first\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(typical).count()),
                connectedRounds, rounds);
}

} // namespace
