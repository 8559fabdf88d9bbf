/*
 * Opens a TCP listening socket on the IPv4 or IPv6 loopback address for tests that need a real
 * peer. The constructor does all the setup and leaves the chosen port in a field; the test
 * connects to that port and may then take the connection with accept. If bind or listen fails, the
 * descriptor stays -1 and the port 0.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A loopback listener; with a backlog already full it answers nothing.
class Listener {
public:
    explicit Listener(bool silent = false, int family = AF_INET)
    {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        }
        // The port in the address is still zero, so the kernel picks a free one; getsockname below
        // reads it back.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, silent ? 0 : 8) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        if (silent) {
            // One connection fills the queue and is never accepted; every
            // later connect waits for an answer that does not come.
            filler = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
        }
    }
    ~Listener()
    {
        if (filler >= 0)
            ::close(filler);
        if (fd >= 0)
            ::close(fd);
    }
    // Blocks until a client connects; the caller must close the returned descriptor.
    int accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

    int fd = -1;
    int filler = -1;
    int port = 0;
};
