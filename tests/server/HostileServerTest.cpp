// Servers that try to exhaust the client: oversized claims, floods of LZ4
// frames and a server that sends but never reads. Each runs against a real
// connection with its protocol handler while a second, well-behaved
// connection carries USB answers to the driver queue.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lz4.h>

#include "support/ConnectionEvents.h"
#include "support/FakeDrivers.h"
#include "support/LogCapture.h"
#include "LoopbackServerEnd.h"
#include "app/LocalApplication.h"
#include "core/ByteOrder.h"
#include "core/EventIds.h"
#include "core/MessageTypes.h"
#include "core/ServerMessage.h"
#include "core/ThreadStart.h"
#include "core/SetDebugLevelPayload.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "support/TestSupport.h"
#include "usb/ClientDriver.h"
#include "usb/DriverSlotAnswers.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed blocks and shadow memory of their own: the
// figures are printed but not held against the bound.
constexpr bool residentBoundHolds = false;
#else
constexpr bool residentBoundHolds = true;
#endif
// What one hostile server may add to the client's resident memory.
constexpr size_t residentBound = size_t(200) << 20;

size_t residentBytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%lu %lu", &size, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// The highest resident size seen while it runs.
class ResidentPeak {
public:
    ResidentPeak() : start(residentBytes()), peak(start)
    {
        sampler = std::thread([this] {
            while (!stop) {
                size_t now = residentBytes();
                if (now > peak)
                    peak = now;
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~ResidentPeak()
    {
        stop = true;
        sampler.join();
    }
    size_t growth() const { return peak > start ? peak - start : 0; }

private:
    size_t start;
    std::atomic<size_t> peak;
    std::atomic<bool> stop{false};
    std::thread sampler;
};

// A driver without a kernel side: answers on its queue are counted per
// connection and released by a consumer thread.
class CountingDriver : public KernelFreeDriver {
public:
    explicit CountingDriver(wxEvtHandler* bus) : KernelFreeDriver(bus) {}
    ~CountingDriver() override { stop(); }
    bool start() override
    {
        return startThread(driverTxThread, "test driver transmit", [this] {
            for (;;) {
                QueueEntry entry = driverTxBlockingTake();
                if (entry.message == nullptr)
                    return;
                if (ServerMessage::type(entry.message) == MSG_BULK_INT_TRANSFER_ACK) {
                    std::lock_guard<std::mutex> hold(countLock);
                    ++answers[entry.connectionId];
                    counted.notify_all();
                }
                ServerMessage::release(entry.message);
            }
        });
    }
    void stop() override
    {
        if (driverTxThread.joinable()) {
            driverTxPut(nullptr, 0);
            driverTxThread.join();
        }
    }

    size_t answersOf(uint16_t id)
    {
        std::lock_guard<std::mutex> hold(countLock);
        return answers[id];
    }
    // Waits without running the main thread: answers must not need it.
    bool waitAnswers(uint16_t id, size_t count, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> hold(countLock);
        return counted.wait_for(hold, limit, [&] { return answers[id] >= count; });
    }

private:
    std::mutex countLock;
    std::condition_variable counted;
    std::map<uint16_t, size_t> answers;
};

// One frame as it travels: prefix and body, compressed when asked.
Bytes frame(uint8_t type, uint32_t payloadLength, uint8_t fill, bool compress)
{
    Bytes message(ServerMessage::headerSize + payloadLength, fill);
    std::memset(message.data(), 0, ServerMessage::headerSize);
    message[0] = type;
    putU32(&message[ServerMessage::payloadLengthOffset], payloadLength);
    Bytes out(8);
    putU32(&out[4], uint32_t(message.size()));
    if (!compress) {
        out.insert(out.end(), message.begin(), message.end());
        return out;
    }
    Bytes block(size_t(LZ4_compressBound(int(message.size()))));
    int packed = LZ4_compress_default(reinterpret_cast<const char*>(message.data()),
                                      reinterpret_cast<char*>(block.data()), int(message.size()), int(block.size()));
    putU32(&out[0], uint32_t(packed));
    out.insert(out.end(), block.begin(), block.begin() + packed);
    return out;
}

// The hostile server's end of a socket pair: raw writes, and reads only
// when asked.
class HostileEnd {
public:
    HostileEnd()
    {
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            clientFd = fds[0];
            fd = fds[1];
        }
    }
    ~HostileEnd()
    {
        if (writer.joinable())
            writer.join();
        ::close(fd);
    }
    int takeClientSocket()
    {
        int f = clientFd;
        clientFd = -1;
        return f;
    }
    bool write(const Bytes& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }
    // Writes the bytes count times on a thread of its own.
    void flood(Bytes bytes, size_t count)
    {
        writer = std::thread([this, bytes = std::move(bytes), count] {
            for (size_t i = 0; i < count && write(bytes); ++i) {
            }
            done = true;
        });
    }
    // Reads frames until one of the given type; counts the types before it.
    bool readUntil(uint8_t type, std::vector<size_t>& countByType)
    {
        countByType.assign(256, 0);
        TCPTransport reader(dup(fd), nullptr, "hostile", 0, false);
        for (;;) {
            uint8_t* m = reader.readMsg();
            if (m == nullptr)
                return false;
            uint8_t t = ServerMessage::type(m);
            ServerMessage::release(m);
            if (t == type) {
                reader.close();
                return true;
            }
            ++countByType[t];
        }
    }

    int fd = -1;
    int clientFd = -1;
    std::atomic<bool> done{false};
    std::thread writer;
};

class HostileServerTest : public ::testing::Test {
protected:
    TempDir dir;
    LocalApplication app{nullptr};
    wxEvtHandler bus;
    std::unique_ptr<CountingDriver> counting;
    ClientDriver* driver = nullptr;
    DriverSlotAnswers driverAnswers{driver};
    ConnectionEvents events{bus};

    void SetUp() override
    {
        app.setConfigPath(dir.file("qbui.ini"));
        app.initializeAndLoadConfig();
        // The keep-alive stays out of the way: every close here has a cause.
        app.writeConfigInt("/Transport/PingTimeout", 600, false);
        counting = std::make_unique<CountingDriver>(&bus);
        counting->start();
        __atomic_store_n(&driver, counting.get(), __ATOMIC_RELEASE);
    }
    void TearDown() override
    {
        __atomic_store_n(&driver, nullptr, __ATOMIC_RELEASE);
        counting.reset();
    }

    std::unique_ptr<Connection> open(uint16_t id, int socket)
    {
        return std::make_unique<Connection>(id, "lookup", new TCPTransport(socket, &app, "127.0.0.1", 7575, false),
                                            &app, &driverAnswers, ProtocolHandler::factory(), &bus);
    }
    bool reached(uint16_t id, int state) { return events.reached(id, state); }
    bool waitState(uint16_t id, int state, std::chrono::milliseconds limit = 20s)
    {
        return events.waitState(id, state, limit);
    }
    void closeAndWait(uint16_t id)
    {
        postIntEvent(ID_CLOSE_CONNECTION, id, &bus);
        ASSERT_TRUE(waitState(id, ConnectionEvent::stateClosed)) << "connection " << id << " did not close";
    }
    static void sendHello(HostileEnd& end)
    {
        Bytes hello = frame(MSG_SERVER_HELLO, 187, 0, false);
        hello[8 + 33] = 8;
        end.write(hello);
    }
    // USB answers on the good connection reach the driver queue with the
    // main thread left alone.
    void expectAnswersFlow(LoopbackServerEnd& good, uint16_t id, size_t count = 50)
    {
        size_t before = counting->answersOf(id);
        for (size_t i = 0; i < count; ++i) {
            uint8_t* answer = ServerMessage::create(MSG_BULK_INT_TRANSFER_ACK, 512, 7);
            ServerMessage::setTag(answer, uint32_t(i));
            good.send(answer);
        }
        EXPECT_TRUE(counting->waitAnswers(id, before + count)) << counting->answersOf(id) - before << " arrived";
    }
};

TEST_F(HostileServerTest, MemoryStaysBoundedAndOtherAnswersFlow)
{
    LoopbackServerEnd good;
    auto goodConnection = open(1, good.takeClientSocket());
    ASSERT_TRUE(good.sendHello());
    ASSERT_TRUE(waitState(1, ConnectionEvent::stateStarted | ConnectionEvent::stateHelloBit));
    ASSERT_TRUE(pumpEventsUntil([&] { return goodConnection->currentProtocolHandler() != nullptr; }));
    expectAnswersFlow(good, 1);

    const uint32_t fullPayload = ServerMessage::maxMessageSize - ServerMessage::headerSize;
    const uint32_t textPayload = 64 * 1024 - ServerMessage::headerSize;
    enum class Attack { Claim, TextFlood, SmallFlood, AnswerFlood, PingsWithoutReading };
    struct Case {
        const char* name;
        Attack attack;
        uint8_t type;
    };
    const Case cases[] = {
        {"a 50 MiB server message", Attack::Claim, MSG_SERVER_MESSAGE},
        {"a 50 MiB plain message", Attack::Claim, MSG_SERVER_PLAIN_MESSAGE},
        {"a 50 MiB reverse-client list", Attack::Claim, MSG_LIST_REVERSE_CLIENTS_ACK},
        {"a 50 MiB query text", Attack::Claim, MSG_QUERY_TEXT_ACK},
        {"a 50 MiB device event", Attack::Claim, MSG_DEVICE_EVENT},
        // Answer texts: pushed texts are thinned out before the main thread.
        {"texts of 64 KiB faster than the main thread takes them", Attack::TextFlood, MSG_QUERY_TEXT_ACK},
        {"tiny texts faster than the main thread takes them", Attack::SmallFlood, MSG_QUERY_TEXT_ACK},
        {"USB answers of 50 MiB each", Attack::AnswerFlood, MSG_BULK_INT_TRANSFER_ACK},
        {"pings from a server that never reads", Attack::PingsWithoutReading, MSG_SERVER_PING},
    };
    uint16_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        // Under the sanitizers the main thread needs minutes to take in the
        // flood's 256 MiB of text; the plain build holds the row.
        if (!residentBoundHolds && c.attack == Attack::TextFlood)
            continue;
        LogCapture log;
        HostileEnd hostile;
        // The attack's frame is made before the count of memory starts.
        Bytes attack;
        if (c.attack == Attack::Claim || c.attack == Attack::AnswerFlood) {
            attack = frame(c.type, fullPayload, c.attack == Attack::Claim ? 'A' : 0, true);
        } else if (c.attack == Attack::TextFlood) {
            attack = frame(c.type, textPayload, 'T', true);
        } else if (c.attack == Attack::SmallFlood) {
            for (int i = 0; i < 1000; ++i) {
                Bytes one = frame(c.type, 16, 'T', false);
                attack.insert(attack.end(), one.begin(), one.end());
            }
        } else {
            for (int i = 0; i < 1000; ++i) {
                Bytes one = frame(MSG_SERVER_PING, 0, 0, false);
                attack.insert(attack.end(), one.begin(), one.end());
            }
        }
        auto connection = open(id, hostile.takeClientSocket());
        sendHello(hostile);
        ASSERT_TRUE(pumpEventsUntil([&] { return connection->currentProtocolHandler() != nullptr; }));
        ResidentPeak resident;

        switch (c.attack) {
        case Attack::Claim: {
            // A few hundred KiB on the wire that would decode to 50 MiB.
            hostile.write(attack);
            EXPECT_TRUE(log.waitFor("type " + std::to_string(c.type) + " claims 52428800 bytes")) << log.all();
            EXPECT_TRUE(waitState(id, ConnectionEvent::stateClosed)) << "the connection was not closed";
            expectAnswersFlow(good, 1);
            break;
        }
        case Attack::TextFlood: {
            // 256 MiB of text in 5 MiB of frames. The main thread is kept
            // idle first: the reader must stop at the backlog's limit.
            const size_t count = 4096;
            hostile.flood(attack, count);
            const size_t limit = ReceiveBacklog::defaultLimit;
            auto deadline = std::chrono::steady_clock::now() + 20s;
            while (connection->receiveBacklog->bytes() < limit && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            EXPECT_GE(connection->receiveBacklog->bytes(), limit);
            EXPECT_FALSE(hostile.done) << "the reader did not wait";
            expectAnswersFlow(good, 1);
            EXPECT_LE(connection->receiveBacklog->bytes(), limit + 2 * 64 * 1024 * (1 + sizeof(wchar_t)));
            // With the main thread running, everything arrives and is let go.
            EXPECT_TRUE(pumpEventsUntil([&] { return hostile.done && connection->receiveBacklog->bytes() == 0; }, 60s))
                << connection->receiveBacklog->bytes() << " bytes still held";
            break;
        }
        case Attack::SmallFlood: {
            // 100,000 messages of a few bytes: each would become an event,
            // so their number is bounded as well as their bytes.
            hostile.flood(attack, 100);
            const size_t limit = ReceiveBacklog::defaultMessageLimit;
            EXPECT_TRUE(waitUntil([&] { return connection->receiveBacklog->messages() > limit; }, 20s))
                << connection->receiveBacklog->messages() << " messages held";
            EXPECT_FALSE(hostile.done) << "the reader did not wait";
            expectAnswersFlow(good, 1);
            EXPECT_LE(connection->receiveBacklog->messages(), limit + 2);
            EXPECT_TRUE(pumpEventsUntil([&] { return hostile.done && connection->receiveBacklog->messages() == 0; }, 60s))
                << connection->receiveBacklog->messages() << " messages still held";
            break;
        }
        case Attack::AnswerFlood: {
            const size_t count = 10;
            hostile.flood(attack, count);
            EXPECT_TRUE(counting->waitAnswers(id, count, 60s)) << counting->answersOf(id) << " of " << count;
            expectAnswersFlow(good, 1);
            break;
        }
        case Attack::PingsWithoutReading: {
            // The client's answers cannot leave: they must not pile up.
            const size_t pings = 200000;
            hostile.flood(attack, pings / 1000);
            EXPECT_TRUE(pumpEventsUntil([&] { return hostile.done.load(); }, 60s));
            expectAnswersFlow(good, 1);
            // Then the server reads again, up to something the client sends
            // after the flood: one answer may wait, not one for each ping.
            std::vector<size_t> seen;
            std::atomic<bool> read{false};
            std::thread reader([&] {
                hostile.readUntil(MSG_SET_DEBUG_LEVEL, seen);
                read = true;
            });
            postPayloadEvent(ID_SET_SERVER_DEBUG_LEVEL, SetDebugLevelPayload(), &bus);
            bool arrived = pumpEventsUntil([&] { return read.load(); }, 60s);
            if (!arrived)
                shutdown(hostile.fd, SHUT_RDWR);
            reader.join();
            ASSERT_TRUE(arrived);
            EXPECT_LT(seen[MSG_SERVER_PING_ACK], pings / 10) << "answers queued without bound";
            EXPECT_GE(seen[MSG_SERVER_PING_ACK], 1u);
            break;
        }
        }
        std::printf("[ figures  ] %s: resident growth %zu MiB (bound %zu MiB)\n", c.name, resident.growth() >> 20,
                    residentBound >> 20);
        if (residentBoundHolds) {
            EXPECT_LT(resident.growth(), residentBound);
        }
        if (!reached(id, ConnectionEvent::stateClosed))
            closeAndWait(id);
        pumpEventsFor(10ms);
    }
    closeAndWait(1);
}

} // namespace
