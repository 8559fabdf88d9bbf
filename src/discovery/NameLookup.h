#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Resolves a host and port to IPv4 UDP addresses with the system's resolver
// in a way that can be given up at once. A name that is not a numeric
// address is looked up by the system's lookup program (getent), started
// afresh for each name: the resolver waits out its own time-outs (seconds
// for each name server) and nothing can cut a lookup short inside this
// process, so a thread doing it would hold up whoever has to join it. The
// program gets no descriptor of ours but the pipe for its answer, which is
// checked line by line; it is killed and reaped as soon as the stop
// descriptor becomes readable, so no lookup outlives the call. A program
// that cannot be started is logged once, and once more only after it has
// been started in between; a minimal system may lack it.
class NameLookup {
public:
    enum class Outcome { found, failed, stopped };
    using Log = std::function<void(const char* text)>;

    // At most this many addresses are taken from one answer.
    static constexpr size_t maxAddresses = 32;
    static constexpr const char* systemHelper = "/usr/bin/getent";

    // log (may be empty) is called on the thread of the lookup.
    explicit NameLookup(Log log = Log(), std::string helper = systemHelper);
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // Blocks until the answer or until stopDescriptor (-1: none) is readable.
    // found: addresses holds at least one address. Safe on several threads
    // at once.
    Outcome ipv4Datagram(const std::string& host, const std::string& port, int stopDescriptor,
                         std::vector<sockaddr_in>& addresses);

private:
    // Whether the helper started, with the error of the last start.
    void noteStart(int error);

    const Log log;
    const std::string helper;
    // The last failed start has been logged and no start has worked since.
    std::atomic<bool> failureSaid{false};
};
