// Many mixed requests over the whole road: the kernel's side of the driver,
// its queue, the connection, the TCP transport and the protocol handler,
// against a loopback server that answers at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/MessageBlocks.h"
#include "core/ThreadEvents.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "support/TestSupport.h"
#include "usb/BulkDeviceBindAck.h"
#include "usb/DriverSlotAnswers.h"
#include "usb/LinuxClientDriver.h"
#include "usb/WholeRoad.h"

namespace {

using namespace std::chrono_literals;
using namespace wholeRoad;

class CountingDriver : public LinuxClientDriver {
public:
    using LinuxClientDriver::LinuxClientDriver;
    size_t pending()
    {
        std::lock_guard<std::mutex> lock(pendingUrbsMutex);
        return pendingUrbs.size();
    }
};

int64_t blocksInUse()
{
    const MessageBlocks::Counts c = MessageBlocks::counts();
    return int64_t(c.taken) - int64_t(c.given);
}

// Mostly small transfers, some up to 64 KiB, a few up to and at 1 MiB, and
// empty ones.
size_t transferSize(uint32_t r)
{
    const uint32_t pick = r % 200, spread = r / 200;
    if (pick == 0)
        return size_t(1) << 20;
    if (pick < 4)
        return spread % ((size_t(1) << 20) + 1);
    if (pick % 25 == 2)
        return 0;
    if (pick % 10 == 1)
        return spread % 65537;
    return spread % 4097;
}

// A loopback server for one client, answering on a thread of its own.
class Server {
public:
    Server()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        thread = std::thread([this] {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0)
                serveOne(fd);
        });
    }
    ~Server()
    {
        // Wakes an accept still waiting; a client that came has gone by now.
        shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
    int port = 0;

private:
    int listener = -1;
    std::thread thread;
};

// The kernel's end of the device socket. Like vhci_hcd, whose receive and
// transmit run apart, it takes in replies while a request waits to go out:
// the driver may be blocked writing a large reply (and its reader, with an
// unlink answer of its own, behind that write) while the test still sends.
// Every wait has a generous bound, so a stall fails instead of hanging.
class KernelEnd {
public:
    explicit KernelEnd(int fd_) : fd(fd_) {}

    bool send(iovec* parts, int count)
    {
        while (count > 0) {
            pollfd p{fd, POLLIN | POLLOUT, 0};
            const int ready = ::poll(&p, 1, waitMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            if ((p.revents & POLLIN) != 0 && !takeIn())
                return false;
            if ((p.revents & POLLOUT) == 0) {
                if ((p.revents & (POLLERR | POLLHUP)) != 0)
                    return false;
                continue;
            }
            msghdr m{};
            m.msg_iov = parts;
            m.msg_iovlen = size_t(count);
            const ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r <= 0)
                return false;
            advanceParts(parts, count, size_t(r));
        }
        return true;
    }

    bool read(uint8_t* out, size_t n)
    {
        while (inbox.size() - taken < n) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, waitMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || !takeIn())
                return false;
        }
        std::memcpy(out, inbox.data() + taken, n);
        taken += n;
        if (taken == inbox.size()) {
            inbox.clear();
            taken = 0;
        }
        return true;
    }

private:
    static constexpr int waitMs = 30000;

    bool takeIn()
    {
        uint8_t buffer[65536];
        const ssize_t r = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (r < 0)
            return errno == EINTR || errno == EAGAIN;
        if (r == 0)
            return false;
        inbox.insert(inbox.end(), buffer, buffer + r);
        return true;
    }

    const int fd;
    std::vector<uint8_t> inbox;
    size_t taken = 0;
};

struct Request {
    bool in = false;
    size_t size = 0;
    uint32_t pattern = 0;   // its number among the requests of its direction
    uint32_t unlinkSeqnum = 0;
};

TEST(WholeRoad, MixedRequestsWithUnlinksComeBackWholeAndLeaveNothingBehind)
{
    wxEvtHandler bus;
    Server server;
    ASSERT_NE(server.port, 0);
    SpeakerPlatform platform;
    auto ownedHost = std::make_unique<RoadHost>();
    RoadHost* host = ownedHost.get();
    CountingDriver driver(&bus, std::move(ownedHost), &platform);
    driver.listenName = std::string(1, '\0') + "whole-road-test-" + std::to_string(getpid());
    ASSERT_TRUE(driver.start());
    ClientDriver* driverSlot = &driver;
    DriverSlotAnswers driverAnswers{driverSlot};
    auto* connection = new Connection(1, "127.0.0.1", new TCPTransport(-1, nullptr, "127.0.0.1", server.port, false),
                                      nullptr, &driverAnswers, ProtocolHandler::factory(), &bus);
    host->connection = connection;
    ASSERT_TRUE(pumpEventsUntil([&] {
        return connection->currentProtocolHandler() != nullptr;
    }));
    driver.driverTxPut(bulkDeviceBindAck(deviceAddress), 1);
    ASSERT_TRUE(platform.waitForAttach(std::chrono::seconds(30)));
    KernelEnd kernel(platform.fd);
    const int64_t blocksBefore = blocksInUse();

    constexpr uint32_t total = 10000;
    constexpr size_t window = 8;
    std::map<uint32_t, Request> open;        // by the submit's seqnum
    std::map<uint32_t, uint32_t> unlinkFor;  // unlink seqnum -> submit seqnum
    std::vector<uint8_t> data, back;
    uint32_t seqnum = 0, issued = 0, answered = 0, unlinked = 0, inCount = 0, outCount = 0;
    uint32_t random = 12345;
    std::string failure;
    while (failure.empty() && (issued < total || !open.empty())) {
        while (open.size() < window && issued < total) {
            random = random * 1103515245u + 12345u;
            Request r;
            r.in = (random >> 16) % 2 == 0;
            r.size = transferSize(random >> 3);
            r.pattern = r.in ? inCount++ : outCount++;
            usbip::Command c;
            c.command = usbip::cmdSubmit;
            c.seqnum = ++seqnum;
            c.devid = platform.attachedDevid;
            c.direction = r.in ? usbip::directionIn : usbip::directionOut;
            c.ep = r.in ? 1 : 2;
            c.transferBufferLength = int32_t(r.size);
            uint8_t header[usbip::headerSize];
            usbip::encodeCommand(c, header);
            data.resize(r.size);
            if (!r.in)
                fillPattern(data.data(), r.size, r.pattern);
            iovec parts[2] = {{header, sizeof header}, {data.data(), r.size}};
            ASSERT_TRUE(kernel.send(parts, r.in || r.size == 0 ? 1 : 2)) << "the device socket closed or stalled";
            // Every few requests one is taken back at once: whether its
            // answer or the unlink wins, it completes exactly once.
            if (++issued % 13 == 5) {
                usbip::Command u;
                u.command = usbip::cmdUnlink;
                u.seqnum = ++seqnum;
                u.devid = c.devid;
                u.direction = c.direction;
                u.ep = c.ep;
                u.transferFlags = c.seqnum;   // the seqnum to unlink
                uint8_t unlinkHeader[usbip::headerSize];
                usbip::encodeCommand(u, unlinkHeader);
                iovec part{unlinkHeader, sizeof unlinkHeader};
                ASSERT_TRUE(kernel.send(&part, 1)) << "the device socket closed or stalled";
                r.unlinkSeqnum = u.seqnum;
                unlinkFor[u.seqnum] = c.seqnum;
            }
            open[c.seqnum] = r;
        }

        uint8_t reply[usbip::headerSize];
        ASSERT_TRUE(kernel.read(reply, sizeof reply)) << "the device socket closed or stalled";
        const uint32_t command = getBE32(reply), seq = getBE32(reply + 4);
        const int32_t status = int32_t(getBE32(reply + 20)), actual = int32_t(getBE32(reply + 24));
        if (command == usbip::retUnlink) {
            auto u = unlinkFor.find(seq);
            if (u == unlinkFor.end() || open.count(u->second) == 0) {
                failure = "an unlink answer for nothing taken back, seqnum " + std::to_string(seq);
                break;
            }
            open.erase(u->second);
            unlinkFor.erase(u);
            ++unlinked;
            continue;
        }
        auto it = open.find(seq);
        if (command != usbip::retSubmit || it == open.end()) {
            failure = "an answer of the wrong kind or for no open request, seqnum " + std::to_string(seq);
            break;
        }
        const Request r = it->second;
        if (status != 0 || actual != int32_t(r.size)) {
            failure = "request " + std::to_string(seq) + " of " + std::to_string(r.size) + " bytes ended with status " +
                      std::to_string(status) + ", length " + std::to_string(actual);
            break;
        }
        if (r.in) {
            back.resize(r.size);
            ASSERT_TRUE(kernel.read(back.data(), r.size)) << "the device socket closed or stalled";
            if (!hasPattern(back.data(), r.size, r.pattern)) {
                failure = "IN request " + std::to_string(seq) + " of " + std::to_string(r.size) + " bytes came back changed";
                break;
            }
        }
        if (r.unlinkSeqnum != 0)
            unlinkFor.erase(r.unlinkSeqnum);
        open.erase(it);
        ++answered;
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(answered + unlinked, total);
    EXPECT_GT(unlinked, 0u);
    EXPECT_TRUE(unlinkFor.empty());

    // The answers to requests taken back, and the unlink answers, are
    // dropped on their way: nothing stays pending or held.
    EXPECT_TRUE(pumpEventsUntil([&] { return driver.pending() == 0; }, 20s)) << driver.pending() << " pending";
    EXPECT_TRUE(pumpEventsUntil([&] { return blocksInUse() <= blocksBefore; }, 20s))
        << blocksInUse() - blocksBefore << " more message blocks in use than before the requests";

    postIntEvent(ID_CLOSE_CONNECTION, connection->connectionId, &bus);
    EXPECT_TRUE(pumpEventsUntil([&] { return connection->state.load() == ConnectionEvent::stateClosed; }, 30s));
    host->connection = nullptr;
    driver.stop();
    delete connection;
}

} // namespace
