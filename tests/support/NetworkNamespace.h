#pragma once

#include <string>
#include <vector>

#include "core/UniqueFd.h"

// Runs a program to its end with its output dropped; its exit code, or -1.
int runQuietly(const std::vector<std::string>& args);

// A name server that takes every question and never answers: a UDP socket
// on 127.0.0.1:53 that nobody reads (bound, so no refusal comes back either).
// Holds no descriptor when the port cannot be had (errno says why).
UniqueFd silentNameServer();

// Moves the calling thread (and every thread and process it starts from now
// on) into a new network namespace with only a loopback interface, up, with
// multicast on and the extra addresses 127.0.0.2, 127.0.0.3 and on; moves it
// back at the end. Whatever the test sends there never reaches the machine's
// own interfaces.
class NetworkNamespace {
public:
    NetworkNamespace() = default;
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // False with the reason when the namespace cannot be made.
    bool enter(int extraAddresses, std::string& why);
    // For a test of the whole client with a server: the client's sandbox
    // needs a mount namespace, and its driver has a fixed local socket name
    // that a network namespace of the test's own keeps apart from other
    // clients. False with the reason (to skip with) when either cannot be.
    bool enterForClient(std::string& why);

private:
    int home = -1;
    bool entered = false;
};
