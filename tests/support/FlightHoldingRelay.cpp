/*
 * Relays TCP links on loopback and delays one stretch of server bytes per link, then checks what
 * such delays do to two logins. One thread accepts and dials on; two pump threads per link copy
 * bytes, one for each direction, and share flags under the relay's lock to find the moment to
 * hold. The destructor sets stopping, wakes held threads and the acceptor, and joins them all
 * before closing descriptors. expectLateFlightOutcome compares the relays' hold times with the
 * moments it sees the login and the time-out.
 */
#include "support/FlightHoldingRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>

#include "core/ConnectionEvent.h"
#include "support/ConnectionEvents.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

struct FlightHoldingRelay::Link {
    int clientFd = -1;
    int serverFd = -1;
    // Guarded by the relay's lock.
    bool serverSpoke = false;
    // The three flags are set in order, serverSpoke, clientAnswered, held, and are not cleared, so
    // a link is held at most once.
    bool clientAnswered = false;
    bool held = false;
    std::thread fromClient;
    std::thread fromServer;
};

namespace {
sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    return address;
}
}

FlightHoldingRelay::FlightHoldingRelay(int target, Server serverEnd, std::chrono::milliseconds holdFor)
    : targetPort(target), server(serverEnd), hold(holdFor)
{
    // Any failure here leaves listenFd at -1, so ok() is false and no acceptor thread is started.
    if (pipe2(stopPipe, O_CLOEXEC) != 0)
        return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname then reads back which one it was.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    listenFd = fd;
    listenPort = ntohs(address.sin_port);
    acceptor = std::thread(&FlightHoldingRelay::acceptLoop, this);
}

FlightHoldingRelay::~FlightHoldingRelay()
{
    {
        // Set under the lock, so that a pump thread cannot test the flag, miss the change and then
        // sleep through the wake-up.
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    // The byte is not read by anyone, so the pipe stays readable and the acceptor finds it
    // whenever it next polls.
    if (stopPipe[1] >= 0) {
        char one = 1;
        (void)!::write(stopPipe[1], &one, 1);
    }
    // The acceptor is joined first; nothing adds to links after that, so the loop below needs no
    // lock.
    if (acceptor.joinable())
        acceptor.join();
    for (auto& link : links) {
        ::shutdown(link->clientFd, SHUT_RDWR);
        ::shutdown(link->serverFd, SHUT_RDWR);
        // The shutdowns end a blocked recv or send. The descriptors are closed only after both
        // joins, so no pump thread can touch a number that has been reused.
        link->fromClient.join();
        link->fromServer.join();
        ::close(link->clientFd);
        ::close(link->serverFd);
    }
    for (int fd : {listenFd, stopPipe[0], stopPipe[1]})
        if (fd >= 0)
            ::close(fd);
}

bool FlightHoldingRelay::holdBegan(std::chrono::steady_clock::time_point& at)
{
    std::lock_guard<std::mutex> guard(lock);
    // Without a hold, at receives the clock's default value, which means nothing.
    at = firstHold;
    return anyHold;
}

void FlightHoldingRelay::acceptLoop()
{
    for (;;) {
        pollfd entries[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (entries[1].revents != 0)
            return;
        int accepted = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            continue;
        int dialled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(targetPort);
        if (dialled < 0 || ::connect(dialled, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(accepted);
            if (dialled >= 0)
                ::close(dialled);
            continue;
        }
        // The link lives on the heap, so the reference given to its threads stays valid when the
        // vector grows.
        auto link = std::make_unique<Link>();
        link->clientFd = server == Server::target ? accepted : dialled;
        link->serverFd = server == Server::target ? dialled : accepted;
        Link& live = *link;
        // A pump thread needs this lock before it passes bytes on, so nothing is relayed until the
        // link is in the list.
        std::lock_guard<std::mutex> guard(lock);
        live.fromClient = std::thread(&FlightHoldingRelay::pump, this, std::ref(live), false);
        live.fromServer = std::thread(&FlightHoldingRelay::pump, this, std::ref(live), true);
        links.push_back(std::move(link));
    }
}

void FlightHoldingRelay::pump(Link& link, bool fromServer)
{
    const int from = fromServer ? link.serverFd : link.clientFd;
    const int to = fromServer ? link.clientFd : link.serverFd;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        {
            // The lock is given up during the timed wait, so the other direction and other links
            // carry on, and it is released before the write, which may block.
            std::unique_lock<std::mutex> guard(lock);
            // The flags are set before the bytes go on, so that what the far
            // end sends in answer always finds them set.
            if (fromServer) {
                // In a TLS handshake the client's first bytes find serverSpoke false and change
                // nothing. The server's first flight sets serverSpoke, the client's reply sets
                // clientAnswered, and the server's next bytes are held. Later server bytes wait in
                // the socket meanwhile, which keeps their order.
                if (link.clientAnswered && !link.held) {
                    link.held = true;
                    if (!anyHold) {
                        anyHold = true;
                        firstHold = std::chrono::steady_clock::now();
                    }
                    wake.wait_for(guard, hold, [this] { return stopping; });
                }
                link.serverSpoke = true;
            } else if (link.serverSpoke) {
                link.clientAnswered = true;
            }
            // Bytes whose hold was cut short by the destructor are dropped, not sent.
            if (stopping)
                break;
        }
        if (!writeWhole(to, buffer, size_t(n)))
            break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

void expectLateFlightOutcome(const std::string& road, ConnectionEvents& events, LogCapture& log,
                             FlightHoldingRelay& slow, uint16_t slowId, FlightHoldingRelay& late,
                             const std::string& timedOutText, std::chrono::steady_clock::time_point began)
{
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    const int loggedInState = ConnectionEvent::stateStarted | ConnectionEvent::stateHelloBit;
    Clock::time_point loggedIn{}, timedOut{};
    // Each moment is taken when it is first seen, so neither wait delays the
    // other's figure.
    const bool both = pumpEventsUntil(
        [&] {
            const auto now = Clock::now();
            if (loggedIn == Clock::time_point{} && events.reached(slowId, loggedInState))
                loggedIn = now;
            if (timedOut == Clock::time_point{} && log.contains(timedOutText))
                timedOut = now;
            return loggedIn != Clock::time_point{} && timedOut != Clock::time_point{};
        },
        30s);
    // A failed ASSERT returns from this function. The holds are checked first, so a relay that
    // held nothing is reported as such and not as a missing login.
    Clock::time_point slowHeld, lateHeld;
    ASSERT_TRUE(slow.holdBegan(slowHeld)) << road << ": the 3 s relay never saw a second server flight";
    ASSERT_TRUE(late.holdBegan(lateHeld)) << road << ": the 6 s relay never saw a second server flight";
    ASSERT_TRUE(both) << road << ": logged in " << (loggedIn != Clock::time_point{}) << ", timed out "
                      << (timedOut != Clock::time_point{}) << "\n"
                      << log.all();
    // The login waited for the held flight; the time-out came after a whole
    // 5 s wait (and before the flight, or the handshake would have ended
    // otherwise).
    EXPECT_GE(loggedIn - slowHeld, 3s) << road;
    // A 3 s hold fits in the 5 s wait, so that login succeeds; a 6 s hold outlasts it, leaving
    // about a second in which the time-out comes before the flight.
    EXPECT_GE(timedOut - began, 5s) << road;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::printf("[ figures  ] %s: flight held 3 s: logged in (state 3) %.2f s after the hold began; "
                "flight held 6 s: \"%s\" %.2f s after the hold began (%.2f s after its connect began)\n",
                road.c_str(), seconds(loggedIn - slowHeld), timedOutText.c_str(), seconds(timedOut - lateHeld),
                seconds(timedOut - began));
}
