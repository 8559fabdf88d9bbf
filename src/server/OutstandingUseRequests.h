#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

// The use requests this client has sent to one server and had no answer to
// yet. A grant from the server may put a device on a virtual port only when
// it answers one of them, and only once: a server that grants a device
// nobody asked for (a keyboard that would type into this machine) gets
// nothing attached.
//
// One entry per request sent, in the order sent; two requests for the same
// device are two entries, each answered once. A script or a silent server
// could make the requests pile up, so at most `limit` are kept: the oldest
// goes first, its grant then attaches nothing.
//
// Each entry keeps the ticket of the command that asked (0: none), so that
// an answer can tell whether the asker still wants it (GivenUpUseRequests).
//
// Threads: requests are noted on the main thread, answers come on the
// connection's dispatch thread; the mutex guards the entries.
class OutstandingUseRequests {
public:
    static constexpr size_t limit = 256;

    // A use request for the device went to the server. False when an older
    // request had to be forgotten to keep within the limit.
    bool sent(uint32_t address, uint32_t ticket = 0);
    // How many requests were forgotten so far to keep within the limit.
    size_t forgotten() const;
    // The server answered about the device (granted, refused or put off):
    // true when a request was waiting for it, which the answer takes (the
    // oldest); its ticket goes to *ticket.
    bool answered(uint32_t address, uint32_t* ticket = nullptr);

    size_t size() const;

private:
    struct Request {
        uint32_t address;
        uint32_t ticket;
    };

    mutable std::mutex lock;
    std::deque<Request> waiting;
    size_t dropped = 0;
};
