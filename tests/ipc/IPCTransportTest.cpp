#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/BindAckEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/ListReverseClientsAckPayload.h"
#include "ipc/ListenFor.h"
#include "ipc/PosixIPCServer.h"
#include "ipc/SyncClass.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

// A bus that counts what the transport threads queue on it, so a test can
// wait until a request has arrived without handling it.
class CountingBus : public wxEvtHandler {
public:
    std::atomic<int> queued{0};
    void QueueEvent(wxEvent* event) override
    {
        wxEvtHandler::QueueEvent(event);
        ++queued;
    }
};

// A server on private paths, its main thread played by a pump thread.
class IPCTransportTest : public ::testing::Test {
protected:
    TempDir dir;
    CountingBus bus;
    PosixIPCServer::Paths paths;
    std::unique_ptr<PosixIPCServer> server;
    std::atomic<bool> pumping{true};
    std::vector<std::string> seen;

    void SetUp() override
    {
        paths.requestPipe = dir.file("req");
        paths.responsePipe = dir.file("resp");
        paths.socketDirectory = dir.file("sock");
        server.reset(new PosixIPCServer(nullptr, false, paths, &bus));
        server->setInterpreter([this](IPCServer&, const wxString& request, SyncClass*) {
            seen.push_back(std::string(request.utf8_str()));
            return wxString("echo:") + request;
        });
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(waitUntil([this] { return access(paths.socketPath().c_str(), F_OK) == 0; }));
    }

    void TearDown() override
    {
        if (server)
            server->stop();
    }

    // Sends on the socket while the test thread pumps events.
    bool request(const wxString& text, wxString& reply)
    {
        wxString error;
        std::atomic<bool> finished{false};
        bool ok = false;
        std::thread client([&] {
            ok = sendIPCRequest(text, reply, error, paths.socketPath());
            finished = true;
        });
        pumpEventsUntil([&] { return finished.load(); });
        client.join();
        if (!ok)
            ADD_FAILURE() << error.utf8_str().data();
        return ok;
    }
};

// Reads a socket to its end while the test thread plays the main thread.
std::string readReply(int fd)
{
    std::string reply;
    std::atomic<bool> finished{false};
    std::thread reader([&] {
        char buffer[64];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            reply.append(buffer, size_t(got));
        finished = true;
    });
    pumpEventsUntil([&] { return finished.load(); });
    reader.join();
    return reply;
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

TEST_F(IPCTransportTest, SocketCarriesRequestAndLongUtf8Reply)
{
    wxString longText;
    for (int i = 0; i < 300; ++i)
        longText += wxString::FromUTF8("é€");
    wxString reply;
    ASSERT_TRUE(request(longText, reply));
    EXPECT_EQ(reply, "echo:" + longText);
    EXPECT_EQ(modeOf(paths.requestPipe), 0600u);
    EXPECT_EQ(modeOf(paths.responsePipe), 0600u);
    EXPECT_EQ(modeOf(paths.socketDirectory), 0700u);
    EXPECT_EQ(modeOf(paths.socketPath()), 0600u);
}

TEST_F(IPCTransportTest, FifoServesTheFirstLineOnly)
{
    std::string reply;
    std::atomic<bool> finished{false};
    std::thread client([&] {
        int out = open(paths.requestPipe.c_str(), O_WRONLY);
        std::string lines = "VERSION\nSECOND LINE\n";
        ASSERT_EQ(write(out, lines.data(), lines.size()), ssize_t(lines.size()));
        close(out);
        int in = open(paths.responsePipe.c_str(), O_RDONLY);
        char buffer[256];
        ssize_t got;
        while ((got = read(in, buffer, sizeof buffer)) > 0)
            reply.append(buffer, size_t(got));
        close(in);
        finished = true;
    });
    ASSERT_TRUE(pumpEventsUntil([&] { return finished.load(); }));
    client.join();
    EXPECT_EQ(reply, "echo:VERSION\n");
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(IPCTransportTest, SocketEdgeCases)
{
    auto connectRaw = [this] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, paths.socketPath().c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // Ended before the end byte: the server closes without processing
    // (readReply pumps, so a request wrongly taken would be answered).
    int fd = connectRaw();
    ASSERT_EQ(write(fd, "VERSION", 7), 7);
    shutdown(fd, SHUT_WR);
    std::string reply = readReply(fd);
    close(fd);
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(seen.empty());

    // Bytes after the end byte are never read.
    fd = connectRaw();
    ASSERT_EQ(write(fd, "A\x04" "B", 3), 3);
    reply = readReply(fd);
    close(fd);
    EXPECT_EQ(reply, "echo:A");

    // Invalid UTF-8 arrives as an empty request.
    fd = connectRaw();
    ASSERT_EQ(write(fd, "\xff\xfe\x04", 3), 3);
    reply = readReply(fd);
    close(fd);
    EXPECT_EQ(reply, "echo:");
}

TEST_F(IPCTransportTest, StopRemovesEverythingAndAnswersWaitingRequests)
{
    // A request that reaches the bus but is never handled (nobody pumps).
    wxString reply, error;
    std::thread client([&] { sendIPCRequest("VERSION", reply, error, paths.socketPath()); });
    EXPECT_TRUE(waitUntil([this] { return bus.queued > 0; }));
    server->stop();
    client.join();
    EXPECT_EQ(reply, "FAILED");
    server.reset();
    for (const std::string& p : {paths.requestPipe, paths.responsePipe, paths.socketPath(), paths.socketDirectory})
        EXPECT_NE(access(p.c_str(), F_OK), 0) << p;
    EXPECT_FALSE(sendIPCRequest("VERSION", reply, error, paths.socketPath()));
    EXPECT_TRUE(error.StartsWith("IPC client AF_UNIX connect error"));
    EXPECT_TRUE(error.EndsWith("Make sure the client is already running before calling the IPC"));
}

TEST_F(IPCTransportTest, ForeignObjectsAtThePathsAreRefused)
{
    server->stop();
    server.reset();
    // A directory others may write to stands where the socket goes.
    mkdir(paths.socketDirectory.c_str(), 0777);
    chmod(paths.socketDirectory.c_str(), 0777);
    LogCapture log;
    PosixIPCServer second(nullptr, false, paths, &bus);
    ASSERT_TRUE(second.start()); // the FIFOs still work
    ASSERT_TRUE(log.waitFor("IPC Server bind AF_LOCAL socket failed")) << log.all();
    EXPECT_NE(access(paths.socketPath().c_str(), F_OK), 0);
    second.stop();
    EXPECT_EQ(access(paths.socketDirectory.c_str(), F_OK), 0) << "a directory not ours was removed";
}

// The completion waiters, driven as the main thread would.
class WaiterTest : public ::testing::Test {
protected:
    wxEvtHandler bus;
    PosixIPCServer::Paths paths;
    std::unique_ptr<IPCServer> server;
    TempDir dir;

    void SetUp() override
    {
        paths.requestPipe = dir.file("req");
        paths.responsePipe = dir.file("resp");
        paths.socketDirectory = dir.file("sock");
        server.reset(new PosixIPCServer(nullptr, false, paths, &bus));
        server->setWaiterTimeout(std::chrono::milliseconds(300));
    }

    // Runs request on a transport thread; waiterKind < 0 means no waiter.
    std::string run(int waitKind, const std::function<void()>& outcome, bool list = false)
    {
        bool registered = false;
        server->setInterpreter([&](IPCServer& s, const wxString&, SyncClass* sync) {
            sync->waiter = list ? s.registerListWaiter("SER") : s.registerWaiter(5, 2, waitKind);
            registered = true;
            return wxString("OK");
        });
        std::string reply;
        std::atomic<bool> finished{false};
        std::thread t([&] {
            reply = std::string(server->processRequest("X").utf8_str());
            finished = true;
        });
        // The outcome must come after the waiter exists.
        EXPECT_TRUE(pumpEventsUntil([&] { return registered; }, std::chrono::seconds(10)));
        outcome();
        pumpEventsUntil([&] { return finished.load(); });
        t.join();
        return reply;
    }
};

DeviceEvent device(uint8_t state, bool ours)
{
    DeviceEvent d;
    d.address = 5;
    d.connectionId = 2;
    d.state = state;
    d.connectionUUID[0] = 1;
    d.boundConnectionUUID[0] = ours ? 1 : 9;
    return d;
}

TEST_F(WaiterTest, OutcomesDecideTheReply)
{
    auto bind = [&](int status) {
        return [this, status] {
            BindAckEvent ack;
            ack.address = 5;
            ack.connectionId = 2;
            ack.status = status;
            postPayloadEvent(ID_BIND_ACK, ack, &bus);
        };
    };
    auto dev = [&](uint8_t state, bool ours) {
        return [this, state, ours] { postPayloadEvent(ID_DEVICE_EVENT, device(state, ours), &bus); };
    };
    EXPECT_EQ(run(ListenFor::waitForUse, dev(3, true)), "OK");
    EXPECT_EQ(run(ListenFor::waitForUse, dev(3, false)), "FAILED: API Timeout 3 sec");
    EXPECT_EQ(run(ListenFor::waitForUse, bind(4)), "FAILED: Unauthorized");
    EXPECT_EQ(run(ListenFor::waitForUse, bind(1)), "FAILED: Error");
    EXPECT_EQ(run(ListenFor::waitForUse, bind(8)), "FAILED: Already in use");
    EXPECT_EQ(run(ListenFor::waitForUse, bind(9)), "FAILED");
    EXPECT_EQ(run(ListenFor::waitForUse, bind(6)), "FAILED: API Timeout 3 sec");
    EXPECT_EQ(run(ListenFor::waitForRelease, dev(1, true)), "OK");
    EXPECT_EQ(run(ListenFor::waitForRelease, dev(3, true)), "FAILED: API Timeout 3 sec");
    auto list = [&](const char* serial, const char* clients) {
        return [this, serial, clients] {
            ListReverseClientsAckPayload ack;
            ack.serverSerial = serial;
            ack.clients = clients;
            postPayloadEvent(ID_LIST_REVERSE_CLIENTS_ACK, ack, &bus);
        };
    };
    EXPECT_EQ(run(0, list("SER", ""), true), "");
    EXPECT_EQ(run(0, list("SER", "a:1,b:2"), true), "a:1,b:2");
    EXPECT_EQ(run(0, list("ser", "x"), true), "FAILED: API Timeout 3 sec");
    // A list answer never completes a device waiter.
    EXPECT_EQ(run(ListenFor::waitForUse, list("", "x")), "FAILED: API Timeout 3 sec");
}

TEST_F(WaiterTest, AddressTexts)
{
    server->setHostResolver([](const wxString& name, uint16_t& id) {
        if (!name.IsSameAs("hub-one", false))
            return false;
        id = 7;
        return true;
    });
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        uint16_t connection;
    } cases[] = {
        {"12884901889", true, 1, 3},   {"42", true, 42, 0},        {"HUB-One.9", true, 9, 7},
        {"other.9", false, 0, 0},      {"hub-one.x", false, 0, 0}, {"", false, 0, 0},
        {"12x", false, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t address = 0;
        uint16_t connection = 0;
        EXPECT_EQ(server->parseAddress(c.text, address, connection), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(connection, c.connection) << c.text;
        }
    }
}

} // namespace

namespace {

TEST(SyncClassReply, TheFirstAnswerStands)
{
    SyncClass sync;
    sync.complete("OK");
    sync.complete("FAILED");
    EXPECT_EQ(sync.reply, "OK");
    EXPECT_TRUE(sync.done);
}

} // namespace
