/*
 * Runs helper programs without their output, and moves the calling thread into a network namespace
 * of its own and back. enter() keeps a descriptor of the first namespace, which the destructor
 * uses to return, and configures the new one by running ip as a child that inherits it.
 */
#include "support/NetworkNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

int runQuietly(const std::vector<std::string>& args)
{
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit leaves the parent's exit handlers and buffered
        // output, copied by fork, alone.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

UniqueFd silentNameServer()
{
    UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock && bind(sock.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
        sock.reset();
    return sock;
}

bool NetworkNamespace::enter(int extraAddresses, std::string& why)
{
    if (geteuid() != 0) {
        why = "needs root for a network namespace";
        return false;
    }
    // A network namespace belongs to a thread, so the calling thread's own entry is opened rather
    // than the process's.
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || unshare(CLONE_NEWNET) != 0) {
        why = std::string("no network namespace: ") + std::strerror(errno);
        return false;
    }
    // Set before the ip commands, so that the destructor also returns the thread when one of them
    // fails.
    entered = true;
    if (runQuietly({"ip", "link", "set", "lo", "up", "multicast", "on"}) != 0) {
        why = "cannot bring lo up in the namespace (iproute2 missing?)";
        return false;
    }
    for (int i = 0; i < extraAddresses; ++i) {
        std::string address = "127.0.0." + std::to_string(2 + i) + "/8";
        if (runQuietly({"ip", "addr", "add", address, "dev", "lo"}) != 0) {
            why = "cannot add " + address;
            return false;
        }
    }
    return true;
}

bool NetworkNamespace::enterForClient(std::string& why)
{
    // Only a trial: the mount namespace belongs to the child and goes away with it.
    if (runQuietly({"unshare", "-m", "--propagation", "private", "true"}) != 0) {
        why = "needs the rights to make a mount namespace";
        return false;
    }
    return enter(0, why);
}

NetworkNamespace::~NetworkNamespace()
{
    // setns moves only the calling thread, so the object must be destroyed on the thread that
    // called enter().
    if (entered && setns(home, CLONE_NEWNET) != 0)
        ADD_FAILURE() << "cannot return to the first network namespace: " << std::strerror(errno);
    if (home >= 0)
        close(home);
}
