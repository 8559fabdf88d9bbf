#pragma once

#include <netinet/in.h>

#include <cstddef>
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
// descriptor becomes readable, so no lookup outlives the call.
class NameLookup {
public:
    enum class Outcome { found, failed, stopped };

    // At most this many addresses are taken from one answer.
    static constexpr size_t maxAddresses = 32;

    // Blocks until the answer or until stopDescriptor (-1: none) is readable.
    // found: addresses holds at least one address.
    static Outcome ipv4Datagram(const std::string& host, const std::string& port, int stopDescriptor,
                                std::vector<sockaddr_in>& addresses);
};
