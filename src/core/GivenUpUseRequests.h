#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

// The use requests whose asker has stopped waiting: a USE answered FAILED,
// which its caller takes for "nothing attached". One record serves the whole
// program: a request is known by the ticket its command gave it, unique
// among all connections (0: none; such a request is never given up). Given
// up before it is sent, the request is not sent; given up after, its grant,
// should the server still send one, is given back to the server and never
// reaches the kernel.
//
// A script can give up requests without end, and a request for a device the
// server does not list is given up without ever being sent: at most `limit`
// tickets are kept, the oldest goes first (its request, if it is still to
// come, is then treated as wanted).
//
// Threads: the command channel gives a request up on its transport thread
// before the FAILED reply goes out, so that no grant checked after the reply
// can miss it; requests are checked before sending on the main thread,
// grants on each connection's dispatch thread; the mutex guards the tickets.
class GivenUpUseRequests {
public:
    static constexpr size_t limit = 1024;

    void givenUp(uint32_t ticket);
    // True, once, when the request with this ticket was given up.
    bool take(uint32_t ticket);

    size_t size() const;

private:
    mutable std::mutex lock;
    std::deque<uint32_t> tickets;
};
