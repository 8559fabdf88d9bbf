#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/BindAckEvent.h"
#include "core/DeviceAttachEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/GivenUpUseRequests.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ThreadStart.h"
#include "core/UniqueFd.h"
#include "ipc/IPCRequestFraming.h"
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

PosixIPCServer::Paths privatePaths(const TempDir& dir)
{
    PosixIPCServer::Paths paths;
    paths.requestPipe = dir.file("req");
    paths.responsePipe = dir.file("resp");
    paths.socketDirectory = dir.file("sock");
    return paths;
}

// One request line through the FIFO pair and the whole reply; blocks until
// the server answers.
std::string fifoExchange(const std::string& text, const PosixIPCServer::Paths& paths)
{
    std::string reply;
    int out = open(paths.requestPipe.c_str(), O_WRONLY);
    if (out < 0)
        return reply;
    const std::string line = text + "\n";
    ssize_t ignored = write(out, line.data(), line.size());
    (void)ignored;
    close(out);
    int in = open(paths.responsePipe.c_str(), O_RDONLY);
    char buffer[256];
    ssize_t got;
    while (in >= 0 && (got = read(in, buffer, sizeof buffer)) > 0)
        reply.append(buffer, size_t(got));
    if (in >= 0)
        close(in);
    return reply;
}

// A server on private paths, its main thread played by a pump thread.
class IPCTransportTest : public ::testing::Test {
protected:
    TempDir dir;
    CountingBus bus;
    GivenUpUseRequests givenUp;
    PosixIPCServer::Paths paths;
    std::unique_ptr<PosixIPCServer> server;
    std::atomic<bool> pumping{true};
    std::vector<std::string> seen;

    void SetUp() override
    {
        paths = privatePaths(dir);
        server.reset(new PosixIPCServer(nullptr, false, givenUp, paths, &bus));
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

    // Writes the bytes to the request FIFO and reads the whole reply, while
    // the test thread pumps events.
    std::string fifoRequest(const std::string& bytes)
    {
        std::string reply;
        std::atomic<bool> finished{false};
        std::thread client([&] {
            int out = open(paths.requestPipe.c_str(), O_WRONLY);
            EXPECT_TRUE(writeWhole(out, bytes.data(), bytes.size()));
            close(out);
            int in = open(paths.responsePipe.c_str(), O_RDONLY);
            char buffer[256];
            ssize_t got;
            while ((got = read(in, buffer, sizeof buffer)) > 0)
                reply.append(buffer, size_t(got));
            close(in);
            finished = true;
        });
        EXPECT_TRUE(pumpEventsUntil([&] { return finished.load(); }));
        client.join();
        return reply;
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

// A plain connection to the socket at path; -1 when it is not taken.
int connectTo(const std::string& path, int flags = 0)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    close(fd);
    return -1;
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
    EXPECT_EQ(fifoRequest("VERSION\nSECOND LINE\n"), "echo:VERSION\n");
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(IPCTransportTest, FifoTakesFormsAboveTheLastCodePointAsInvalid)
{
    const int assertions = assertionCount.load();
    // The whole line is invalid, its line end with it.
    EXPECT_EQ(fifoRequest("USE,hub\xF4\x93\x90\x9E.1\n"), "echo:");
    EXPECT_EQ(seen, std::vector<std::string>{""});
    EXPECT_EQ(assertionCount.load(), assertions);
}

TEST_F(IPCTransportTest, SocketEdgeCases)
{
    auto connectRaw = [this] {
        int fd = connectTo(paths.socketPath());
        EXPECT_GE(fd, 0);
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

    // Invalid UTF-8 arrives as an empty request, and so do the 4-byte forms
    // above U+10FFFF and the encoded surrogates: taken as text, they could
    // not be written back as UTF-8 later (an assertion and the text gone, or
    // a reply that is no UTF-8).
    const int assertions = assertionCount.load();
    for (const std::string& invalid :
         {std::string("\xff\xfe"), std::string("\xED\xA0\x80"),
          std::string("EVT <StringPayload eventId=\"1\" string=\"\xF4\x93\x90\x9E\"/>")}) {
        fd = connectRaw();
        const std::string bytes = invalid + "\x04";
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        reply = readReply(fd);
        close(fd);
        EXPECT_EQ(reply, "echo:") << invalid;
    }
    EXPECT_EQ(assertionCount.load(), assertions);
}

// A request as long as a request may be is served; one byte more is told
// that it is too long.
TEST_F(IPCTransportTest, SocketRequestsUpTo64KiBAreServed)
{
    for (size_t length : {size_t(65535), size_t(65536), size_t(65537)}) {
        const std::string request(length, 'x');
        const std::string sent = request + "\x04";
        UniqueFd fd(connectTo(paths.socketPath()));
        ASSERT_TRUE(fd.valid());
        // What is too long may meet the close before it is all out.
        writeWhole(fd.get(), sent.data(), sent.size());
        const std::string reply = readReply(fd.get());
        EXPECT_EQ(reply, length <= 64 * 1024 ? "echo:" + request : "ERROR: Request too long") << length;
    }
    EXPECT_EQ(seen.size(), 2u);
}

// Everything a socket says until it closes, waiting at most limit for the
// first byte or the close.
std::string saidBeforeClose(int fd, int limitMs)
{
    std::string said;
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, limitMs) != 1)
        return "(still open)";
    char block[256];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) > 0)
        said.append(block, size_t(got));
    return said;
}

// Connections that never finish their request take no handler; when all
// reading places are taken the oldest that has sent part of a request is
// let go for a newcomer, one that has sent nothing is not while such a one
// is there, and each is let go once the time for a request is over, with
// the reason. Requests keep being served meanwhile.
TEST_F(IPCTransportTest, UnfinishedConnectionsAreLetGoWithTheirReason)
{
    std::vector<UniqueFd> silent;
    for (size_t i = 0; i < PosixIPCServer::maxReadingConnections + 8; ++i) {
        UniqueFd fd(connectTo(paths.socketPath()));
        ASSERT_TRUE(fd.valid());
        // Half of them have sent part of a request.
        if (i % 2 == 1) {
            ASSERT_EQ(write(fd.get(), "VERS", 4), 4);
        }
        silent.push_back(std::move(fd));
    }
    wxString reply;
    ASSERT_TRUE(request("VERSION", reply));
    EXPECT_EQ(reply, "echo:VERSION");
    for (size_t i : {size_t(1), size_t(3)})
        EXPECT_EQ(saidBeforeClose(silent[i].get(), 60000),
                  "ERROR: Command channel full, request not completed in time")
            << "among the oldest part-sent, number " << i;
    for (size_t i : {size_t(0), silent.size() - 1})
        EXPECT_EQ(saidBeforeClose(silent[i].get(), 60000), "ERROR: Request not completed within 5 seconds")
            << "number " << i;
    EXPECT_EQ(seen, std::vector<std::string>{"VERSION"});
}

size_t entriesOf(const char* directory)
{
    size_t n = 0;
    if (DIR* d = opendir(directory)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// Connections that each send a byte a second and never end their request,
// more of them than the channel reads at once, each one let go made again
// at once; beside them callers that send VERSION again and again, and
// callers that write their request a while after their connect. Every
// command is answered within a control client's time-out, none is let go
// or closed unanswered, and the channel's threads and descriptors stay
// bounded.
TEST_F(IPCTransportTest, DribblingConnectionsNeitherDelayNorDropCommands)
{
    const size_t dribblers = size_t(positiveFromEnvironment("QB_DRIBBLERS", 300));
    const int commanders = int(positiveFromEnvironment("QB_COMMANDERS", 8));
    const std::chrono::milliseconds lateBy[] = {std::chrono::milliseconds(100), std::chrono::milliseconds(300),
                                                std::chrono::seconds(1)};
    constexpr int lateCallers = int(sizeof lateBy / sizeof lateBy[0]);
    const auto commandTime = std::chrono::milliseconds(positiveFromEnvironment("QB_DRIBBLE_MS", 3000));
    const size_t threadsBefore = entriesOf("/proc/self/task");
    const size_t descriptorsBefore = entriesOf("/proc/self/fd");
    std::atomic<bool> done{false};
    std::atomic<size_t> connected{0};
    struct LetGo {
        int forRoom = 0, byTime = 0, silently = 0;
    } letGo;
    std::thread dribble([&] {
        std::vector<UniqueFd> fds(dribblers);
        std::vector<std::string> said(dribblers);
        auto nextByte = std::chrono::steady_clock::now();
        while (!done) {
            for (size_t i = 0; i < dribblers; ++i) {
                if (fds[i])
                    continue;
                UniqueFd fd(connectTo(paths.socketPath(), SOCK_NONBLOCK));
                if (fd && send(fd.get(), "V", 1, MSG_NOSIGNAL) == 1)
                    fds[i] = std::move(fd);
            }
            connected = size_t(std::count_if(fds.begin(), fds.end(), [](const UniqueFd& f) { return f.valid(); }));
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextByte) {
                for (UniqueFd& fd : fds)
                    if (fd)
                        send(fd.get(), "E", 1, MSG_NOSIGNAL);
                nextByte = now + std::chrono::seconds(1);
            }
            std::vector<pollfd> waits;
            for (UniqueFd& fd : fds)
                waits.push_back({fd.get(), POLLIN, 0});
            poll(waits.data(), nfds_t(waits.size()), 20);
            for (size_t i = 0; i < dribblers; ++i) {
                if (!fds[i] || waits[i].revents == 0)
                    continue;
                char block[256];
                ssize_t got;
                while ((got = recv(fds[i].get(), block, sizeof block, MSG_DONTWAIT)) > 0)
                    said[i].append(block, size_t(got));
                if (got < 0 && errno == EAGAIN)
                    continue;
                if (said[i] == "ERROR: Command channel full, request not completed in time")
                    ++letGo.forRoom;
                else if (said[i] == "ERROR: Request not completed within 5 seconds")
                    ++letGo.byTime;
                else
                    ++letGo.silently;
                said[i].clear();
                fds[i].reset();
            }
        }
    });
    ASSERT_TRUE(waitUntil([&] { return connected == dribblers; }));

    std::atomic<int> answered{0};
    std::atomic<long> slowestUs{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    std::vector<std::thread> askers;
    std::atomic<int> lateCalls[lateCallers] = {};
    for (int c = 0; c < lateCallers; ++c)
        askers.emplace_back([&, c] {
            while (!done) {
                const auto asked = std::chrono::steady_clock::now();
                UniqueFd fd(connectTo(paths.socketPath()));
                std::this_thread::sleep_for(lateBy[c]);
                const std::string sent = std::string("VERSION") + ipcframing::socketRequestEnd;
                std::string reply = "(not connected)";
                if (fd && send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL) == ssize_t(sent.size()))
                    reply = saidBeforeClose(fd.get(), 10000);
                const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count());
                ++lateCalls[c];
                if (reply == "echo:VERSION")
                    continue;
                std::lock_guard<std::mutex> hold(failuresLock);
                failures.push_back("written " + std::to_string(lateBy[c].count()) + " ms after the connect: " +
                                   reply + " after " + std::to_string(ms) + " ms");
            }
        });
    for (int c = 0; c < commanders; ++c)
        askers.emplace_back([&] {
            while (!done) {
                const auto asked = std::chrono::steady_clock::now();
                wxString reply, error;
                const bool ok = sendIPCRequest("VERSION", reply, error, paths.socketPath());
                const long us = long(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count());
                long slowest = slowestUs;
                while (us > slowest && !slowestUs.compare_exchange_weak(slowest, us)) {
                }
                if (ok && reply == "echo:VERSION" && us <= 3000000) {
                    ++answered;
                    continue;
                }
                std::lock_guard<std::mutex> hold(failuresLock);
                failures.push_back(std::string((ok ? reply : "no reply: " + error).utf8_str()) + " after " +
                                   std::to_string(us / 1000) + " ms");
            }
        });
    size_t threadsPeak = 0, descriptorsPeak = 0;
    const auto end = std::chrono::steady_clock::now() + commandTime;
    pumpEventsUntil([&] {
        threadsPeak = std::max(threadsPeak, entriesOf("/proc/self/task"));
        descriptorsPeak = std::max(descriptorsPeak, entriesOf("/proc/self/fd"));
        return std::chrono::steady_clock::now() >= end;
    }, commandTime + std::chrono::seconds(30));
    done = true;
    // The askers' last requests are answered while this thread pumps.
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        for (std::thread& t : askers)
            t.join();
        joined = true;
    });
    pumpEventsUntil([&] { return joined.load(); });
    joiner.join();
    dribble.join();

    // Ours: the dribbling thread and the askers. The channel's: its handlers
    // at once, and those that have answered and are still ending, which a
    // sanitizer build makes slow to go (up to twice as many again seen);
    // one thread a connection would be hundreds.
    const size_t threadBound =
        threadsBefore + 1 + size_t(commanders + lateCallers) + 3 * size_t(PosixIPCServer::maxServedRequests);
    // Ours: a descriptor a dribbling connection, two an asker (its request
    // and its look whether an empty reply's client still serves); the
    // channel's: the connections it reads and those it serves.
    const size_t descriptorBound = descriptorsBefore + dribblers + 2 * size_t(commanders + lateCallers) +
                                   PosixIPCServer::maxReadingConnections +
                                   size_t(PosixIPCServer::maxServedRequests) + 1;
    std::printf("%zu dribbling connections, %d askers for %lld ms: %d VERSION answered, %zu failed (late callers "
                "too), slowest %.1f ms "
                "(time-out 3000 ms); dribblers let go for room %d, by the time limit %d, otherwise %d\n",
                dribblers, commanders, (long long)commandTime.count(), answered.load(), failures.size(),
                double(slowestUs.load()) / 1000, letGo.forRoom, letGo.byTime, letGo.silently);
    for (int c = 0; c < lateCallers; ++c)
        std::printf("requests written %lld ms after the connect: %d\n", (long long)lateBy[c].count(),
                    lateCalls[c].load());
    std::printf("threads: %zu before, at most %zu (bound %zu); descriptors: %zu before, at most %zu (bound %zu)\n",
                threadsBefore, threadsPeak, threadBound, descriptorsBefore, descriptorsPeak, descriptorBound);
    EXPECT_GT(answered.load(), 0);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_LE(threadsPeak, threadBound);
    EXPECT_LE(descriptorsPeak, descriptorBound);
    EXPECT_EQ(letGo.silently, 0) << "every dribbler let go is told why";
}

TEST_F(IPCTransportTest, StopRemovesEverythingAndAnswersWaitingRequests)
{
    // A request that reaches the bus but is never handled (nobody pumps).
    wxString reply, error;
    std::thread client([&] { sendIPCRequest("VERSION", reply, error, paths.socketPath()); });
    EXPECT_TRUE(waitUntil([this] { return bus.queued > 0; }));
    server->stop();
    client.join();
    EXPECT_EQ(reply, "FAILED: Client exiting");
    server.reset();
    for (const std::string& p : {paths.requestPipe, paths.responsePipe, paths.socketPath(), paths.socketDirectory})
        EXPECT_NE(access(p.c_str(), F_OK), 0) << p;
    EXPECT_FALSE(sendIPCRequest("VERSION", reply, error, paths.socketPath()));
    EXPECT_TRUE(error.StartsWith("IPC client AF_UNIX connect error"));
    EXPECT_TRUE(error.EndsWith("Make sure the client is already running before calling the IPC"));
}

// Requests waiting for an outcome when the channel stops: each transport
// hands over the stop's failure before it closes, whatever the wait kind; a
// waiter made after the stop is finished at once.
TEST_F(IPCTransportTest, StopFailsEveryWaiterBeforeClosing)
{
    std::atomic<int> registered{0};
    server->setInterpreter([&](IPCServer& s, const wxString& request, SyncClass* sync) {
        if (request.StartsWith("LIST"))
            sync->waiter = s.registerListWaiter("SER");
        else
            sync->waiter = s.registerWaiter(5, 2, request.StartsWith("USE") ? ListenFor::waitForUse
                                                                            : ListenFor::waitForRelease);
        ++registered;
        return wxString("OK");
    });
    server->setWaiterTimeout(std::chrono::seconds(60));
    wxString useReply, listReply, useError, listError;
    bool useOk = false, listOk = false;
    std::string fifoReply;
    std::thread use([&] { useOk = sendIPCRequest("USE,5", useReply, useError, paths.socketPath()); });
    std::thread list([&] { listOk = sendIPCRequest("LIST REVERSE,SER", listReply, listError, paths.socketPath()); });
    std::thread fifo([&] { fifoReply = fifoExchange("STOP USING,5", paths); });
    ASSERT_TRUE(pumpEventsUntil([&] { return registered == 3; }));
    server->stop();
    use.join();
    list.join();
    fifo.join();
    EXPECT_TRUE(useOk) << useError.utf8_str().data();
    EXPECT_TRUE(listOk) << listError.utf8_str().data();
    EXPECT_EQ(useReply, "FAILED: Client exiting");
    EXPECT_EQ(listReply, "FAILED: Client exiting");
    EXPECT_EQ(fifoReply, "FAILED: Client exiting");

    std::unique_ptr<ListenFor> late(server->registerWaiter(5, 2, ListenFor::waitForUse));
    EXPECT_TRUE(late->done);
    EXPECT_EQ(late->failureText, "FAILED: Client exiting");
}

// One request on a client thread while this thread plays the main thread;
// the reply, or "no reply: " and the error.
template <typename Sockets>
std::string askWhilePumping(const wxString& text, const Sockets& sockets)
{
    wxString reply, error;
    std::atomic<bool> finished{false};
    bool ok = false;
    std::thread client([&] {
        ok = sendIPCRequest(text, reply, error, sockets);
        finished = true;
    });
    pumpEventsUntil([&] { return finished.load(); });
    client.join();
    return std::string(ok ? reply.utf8_str() : ("no reply: " + error).utf8_str());
}

// The socket's wire as a script sees it, reading to the end with a plain
// socket: the reply is the text alone, an empty reply is no byte at all,
// and a request the channel lets go is told why.
TEST_F(IPCTransportTest, SocketReplyIsTheTextAloneEndedByTheClose)
{
    server->setInterpreter(nullptr); // the commands' own replies
    auto ask = [&](const std::string& sent) {
        int fd = connectTo(paths.socketPath());
        // What is too long may meet the close before it is all out.
        writeWhole(fd, sent.data(), sent.size());
        std::string reply = readReply(fd);
        close(fd);
        return reply;
    };
    struct Case {
        const char* what;
        std::string sent;
        std::string reply;
    } cases[] = {
        {"a text", "VERSION\x04", "6.0.2"},
        {"empty by design", "DEVICE INFO,4294967305\x04", ""},
        {"an error", "USE,nosuchhost.5\x04", "ERROR: Invalid address"},
        {"longer than a request may be", std::string(ipcframing::maxSocketRequest + 1, 'x'),
         "ERROR: Request too long"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(c.sent), c.reply) << c.what;
    // The control client too: the request that was too long fails to go
    // out, and the reason that came before the close is its reply.
    EXPECT_EQ(askWhilePumping(wxString(std::string(4 * ipcframing::maxSocketRequest, 'x')), paths.socketPath()),
              "ERROR: Request too long");
}

// What an earlier run, an administrator or another user left where the
// socket directory goes. The client removes at stop only a directory it
// made itself; one it found (and took over) is left, narrowed.
TEST(SocketDirectoryTest, StatesFoundBeforeStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    struct Case {
        const char* state;
        std::function<void(const std::string& directory, const std::string& elsewhere)> make;
        bool accepted;
        const char* logged; // after the directory's path
    } cases[] = {
        {"nothing there", [](const std::string&, const std::string&) {}, true, nullptr},
        {"ours 0700", [](const std::string& d, const std::string&) { mkdir(d.c_str(), 0700); }, true, nullptr},
        {"ours 0777", [](const std::string& d, const std::string&) { mkdir(d.c_str(), 0700); chmod(d.c_str(), 0777); },
         true, " had mode 0777, now 0700"},
        {"ours 0755", [](const std::string& d, const std::string&) { mkdir(d.c_str(), 0755); chmod(d.c_str(), 0755); },
         true, " had mode 0755, now 0700"},
        {"another user's",
         [](const std::string& d, const std::string&) {
             mkdir(d.c_str(), 0700);
             ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
         },
         false, " belongs to user 65534, error 1 (Operation not permitted)"},
        {"a link to a directory of ours",
         [](const std::string& d, const std::string& e) {
             mkdir(e.c_str(), 0700);
             chmod(e.c_str(), 0777);
             ASSERT_EQ(symlink(e.c_str(), d.c_str()), 0);
         },
         false, " is a link, error 40 (Too many levels of symbolic links)"},
        {"a regular file", [](const std::string& d, const std::string&) { std::ofstream(d) << "x"; }, false,
         " is not a directory, error 20 (Not a directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        TempDir dir;
        wxEvtHandler bus;
        PosixIPCServer::Paths paths = privatePaths(dir);
        const std::string elsewhere = dir.file("elsewhere");
        c.make(paths.socketDirectory, elsewhere);
        if (HasFatalFailure())
            return;
        struct stat before;
        const bool found = lstat(paths.socketDirectory.c_str(), &before) == 0;
        GivenUpUseRequests givenUp;
        PosixIPCServer server(nullptr, false, givenUp, paths, &bus);
        {
            LogCapture log;
            ASSERT_TRUE(server.start()) << "the FIFO pair serves in any case";
            if (c.logged != nullptr)
                EXPECT_TRUE(log.contains("IPC Server socket directory " + paths.socketDirectory + c.logged)) << log.all();
            else
                EXPECT_FALSE(log.contains("IPC Server socket directory")) << log.all();
        }
        if (c.accepted) {
            EXPECT_EQ(modeOf(paths.socketDirectory), 0700u);
            EXPECT_EQ(askWhilePumping("VERSION", paths.socketPath()), "6.0.2");
        } else {
            EXPECT_NE(access(paths.socketPath().c_str(), F_OK), 0);
        }
        server.stop();
        struct stat after;
        if (!found) {
            EXPECT_NE(lstat(paths.socketDirectory.c_str(), &after), 0) << "the one it made is removed at stop";
        } else if (c.accepted) {
            // Taken over, and left at stop as it was narrowed, empty.
            ASSERT_EQ(lstat(paths.socketDirectory.c_str(), &after), 0) << "a directory found is left at stop";
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(modeOf(paths.socketDirectory), 0700u);
            EXPECT_NE(access(paths.socketPath().c_str(), F_OK), 0);
        } else {
            // Left exactly as it was, and nothing changed through a link.
            ASSERT_EQ(lstat(paths.socketDirectory.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            if (S_ISLNK(before.st_mode)) {
                EXPECT_EQ(modeOf(elsewhere), 0777u);
            }
        }
    }
}

// Another user's objects at the FIFO paths: they are left alone and the
// socket serves alone; without any transport start fails.
TEST(TransportChoiceTest, FifoPathsOfAnotherUserLeaveTheSocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a path to another user";
    TempDir dir;
    wxEvtHandler bus;
    PosixIPCServer::Paths paths = privatePaths(dir);
    mkdir(paths.requestPipe.c_str(), 0755);
    ASSERT_EQ(chown(paths.requestPipe.c_str(), 65534, 65534), 0);
    mkfifo(paths.responsePipe.c_str(), 0666);
    ASSERT_EQ(chown(paths.responsePipe.c_str(), 65534, 65534), 0);
    GivenUpUseRequests givenUp;
    {
        PosixIPCServer server(nullptr, false, givenUp, paths, &bus);
        LogCapture log;
        ASSERT_TRUE(server.start());
        EXPECT_TRUE(log.contains("IPC Server (mknod server pipe " + paths.requestPipe +
                            ") failed, error 17 (File exists), the path belongs to user 65534"))
            << log.all();
        EXPECT_EQ(server.availableAt(), paths.socketPath());
        EXPECT_EQ(askWhilePumping("VERSION", paths.socketPath()), "6.0.2");
        server.stop();
    }
    struct stat st;
    ASSERT_EQ(lstat(paths.requestPipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 65534u);
    ASSERT_EQ(lstat(paths.responsePipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode) && st.st_uid == 65534u);

    // Neither transport: the channel is not there.
    std::ofstream(paths.socketDirectory) << "x";
    PosixIPCServer none(nullptr, false, givenUp, paths, &bus);
    EXPECT_FALSE(none.start());
    none.stop();
}

// One request through the FIFO pair, answered while the test pumps.
std::string askThroughFifos(const std::string& text, const PosixIPCServer::Paths& paths)
{
    std::string reply;
    std::atomic<bool> finished{false};
    std::thread client([&] {
        reply = fifoExchange(text, paths);
        finished = true;
    });
    pumpEventsUntil([&] { return finished.load(); });
    client.join();
    return reply;
}

// The system refuses a transport's thread: that transport is taken down
// with a log line and the channel serves on the other; without either the
// start fails, and nothing is left behind.
TEST(TransportChoiceTest, ARefusedThreadTakesOnlyItsTransportDown)
{
    struct Case {
        const char* refused;
        int count;
        bool fifosServe;
        bool socketServes;
    } cases[] = {
        {"command pipe", 1, false, true},
        {"command socket", 1, true, false},
        {"", 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("refused: ") + (*c.refused ? c.refused : "both"));
        TempDir dir;
        wxEvtHandler bus;
        PosixIPCServer::Paths paths = privatePaths(dir);
        GivenUpUseRequests givenUp;
        PosixIPCServer server(nullptr, false, givenUp, paths, &bus);
        LogCapture log;
        threadstart::injectFailures(c.refused, c.count);
        const bool up = server.start();
        threadstart::injectFailures("", 0);
        EXPECT_EQ(up, c.fifosServe || c.socketServes);
        EXPECT_TRUE(log.contains("Could not start the command ")) << log.all();
        EXPECT_EQ(access(paths.requestPipe.c_str(), F_OK) == 0, c.fifosServe);
        EXPECT_EQ(access(paths.responsePipe.c_str(), F_OK) == 0, c.fifosServe);
        EXPECT_EQ(access(paths.socketPath().c_str(), F_OK) == 0, c.socketServes);
        if (c.socketServes) {
            EXPECT_EQ(server.availableAt(), c.fifosServe ? paths.requestPipe : paths.socketPath());
            EXPECT_EQ(askWhilePumping("VERSION", paths.socketPath()), "6.0.2");
        }
        if (c.fifosServe) {
            EXPECT_EQ(server.availableAt(), paths.requestPipe);
            EXPECT_EQ(askThroughFifos("VERSION", paths), "6.0.2");
        }
        server.stop();
        EXPECT_NE(access(paths.requestPipe.c_str(), F_OK), 0);
        EXPECT_NE(access(paths.socketPath().c_str(), F_OK), 0);
    }
}

// A control client tries its sockets in order and stops at the first that
// takes the connection.
TEST(ControlSocketsTest, FirstSocketThatConnectsAnswers)
{
    TempDir dir;
    wxEvtHandler bus;
    PosixIPCServer::Paths paths = privatePaths(dir);
    GivenUpUseRequests givenUp;
    PosixIPCServer server(nullptr, false, givenUp, paths, &bus);
    ASSERT_TRUE(server.start());
    const std::vector<std::string> sockets = {dir.file("nobody/socket"), paths.socketPath()};
    EXPECT_EQ(askWhilePumping("VERSION", sockets), "6.0.2");
    server.stop();

    // None answers: the first one's error.
    EXPECT_EQ(askWhilePumping("VERSION", sockets).rfind("no reply: IPC client AF_UNIX connect error 2 (", 0), 0u);
}

// The completion waiters, driven as the main thread would.
class WaiterTest : public ::testing::Test {
protected:
    wxEvtHandler bus;
    GivenUpUseRequests givenUp;
    PosixIPCServer::Paths paths;
    std::unique_ptr<IPCServer> server;
    TempDir dir;

    void SetUp() override
    {
        paths = privatePaths(dir);
        server.reset(new PosixIPCServer(nullptr, false, givenUp, paths, &bus));
        // Long enough for a loaded machine to hand each outcome over in time.
        server->setWaiterTimeout(std::chrono::milliseconds(1000));
    }

    // The ticket of the last waiter registered (0: none), and whether it was
    // given up by the time its reply was returned.
    uint32_t ticket = 0;
    bool givenUpAtReply = false;

    // Runs request on a transport thread; waiterKind < 0 means no waiter.
    std::string run(int waitKind, const std::function<void()>& outcome, bool list = false)
    {
        bool registered = false;
        server->setInterpreter([&](IPCServer& s, const wxString&, SyncClass* sync) {
            sync->waiter = list ? s.registerListWaiter("SER") : s.registerWaiter(5, 2, waitKind);
            ticket = sync->waiter->useTicket;
            registered = true;
            return wxString("OK");
        });
        std::string reply;
        std::atomic<bool> finished{false};
        std::thread t([&] {
            reply = std::string(server->processRequest("X").utf8_str());
            givenUpAtReply = givenUp.take(ticket);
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
    auto attach = [&](bool attached) {
        return [this, attached] {
            DeviceAttachEvent outcome;
            outcome.address = 5;
            outcome.connectionId = 2;
            outcome.attached = attached;
            postPayloadEvent(ID_DEVICE_ATTACH, outcome, &bus);
        };
    };
    auto both = [](std::function<void()> first, std::function<void()> second) {
        return [first, second] {
            first();
            second();
        };
    };
    // A use is done once the server shows the device as ours and the kernel
    // has it, in either order; either alone is not enough.
    EXPECT_EQ(run(ListenFor::waitForUse, both(dev(3, true), attach(true))), "OK");
    EXPECT_EQ(run(ListenFor::waitForUse, both(attach(true), dev(3, true))), "OK");
    EXPECT_EQ(run(ListenFor::waitForUse, dev(3, true)), "FAILED: API Timeout 3 sec");
    EXPECT_EQ(run(ListenFor::waitForUse, attach(true)), "FAILED: API Timeout 3 sec");
    EXPECT_EQ(run(ListenFor::waitForUse, both(dev(3, true), attach(false))), "FAILED: Not attached");
    EXPECT_EQ(run(ListenFor::waitForUse, both(attach(true), dev(3, false))), "FAILED: API Timeout 3 sec");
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

// A use command answered FAILED (out of time, or a failed bind) gives up its
// request by its ticket before the reply goes out, with no help from the main
// thread, so that the request is not sent or a grant coming later attaches
// nothing; no other outcome does.
TEST_F(WaiterTest, OnlyAUseAnsweredFailedIsGivenUp)
{
    auto failedBind = [this] {
        BindAckEvent ack;
        ack.address = 5;
        ack.connectionId = 2;
        ack.status = 1;
        postPayloadEvent(ID_BIND_ACK, ack, &bus);
    };
    auto nothing = [] {};
    struct Case {
        const char* what;
        int waitKind;
        bool list;
        std::function<void()> outcome;
        bool givenUp;
    } cases[] = {
        {"use, no outcome", ListenFor::waitForUse, false, nothing, true},
        {"use, failed bind", ListenFor::waitForUse, false, failedBind, true},
        {"stop using, no outcome", ListenFor::waitForRelease, false, nothing, false},
        {"reverse list, no outcome", 0, true, nothing, false},
    };
    std::vector<uint32_t> tickets;
    for (const Case& c : cases) {
        run(c.waitKind, c.outcome, c.list);
        EXPECT_EQ(givenUpAtReply, c.givenUp) << c.what;
        if (c.givenUp)
            tickets.push_back(ticket);
    }
    EXPECT_EQ(givenUp.size(), 0u) << "nothing else was given up";
    // Each use command's request has a ticket of its own.
    ASSERT_EQ(tickets.size(), 2u);
    EXPECT_NE(tickets[0], 0u);
    EXPECT_NE(tickets[1], 0u);
    EXPECT_NE(tickets[0], tickets[1]);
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
        {"12x", false, 0, 0},          {"-1", false, 0, 0},        {" 5", false, 0, 0},
        {"+5", false, 0, 0},           {"5 ", false, 0, 0},        {"hub-one.-1", false, 0, 0},
        {"hub-one. 9", false, 0, 0},   {"99999999999999999999", false, 0, 0},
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
