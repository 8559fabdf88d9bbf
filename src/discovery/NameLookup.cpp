#include "discovery/NameLookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/ErrorText.h"

extern char** environ;

namespace {
// Far more than maxAddresses lines of its answer; a longer answer is no
// answer of its.
constexpr size_t maxAnswerBytes = 16 * 1024;

addrinfo datagramHints(int flags)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = flags;
    return hints;
}

void collect(const addrinfo* list, std::vector<sockaddr_in>& addresses)
{
    for (const addrinfo* entry = list; entry != nullptr && addresses.size() < NameLookup::maxAddresses;
         entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr || entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        sockaddr_in address;
        std::memcpy(&address, entry->ai_addr, sizeof address);
        addresses.push_back(address);
    }
}

// The port in network order, numeric or a service name of this machine's
// (from its files: no name server is asked).
bool portOf(const std::string& port, uint16_t& number)
{
    const addrinfo hints = datagramHints(AI_NUMERICHOST);
    addrinfo* list = nullptr;
    if (getaddrinfo("0.0.0.0", port.c_str(), &hints, &list) != 0)
        return false;
    std::vector<sockaddr_in> any;
    collect(list, any);
    freeaddrinfo(list);
    if (any.empty())
        return false;
    number = any[0].sin_port;
    return true;
}

// The helper's answer: one line per address and socket kind, "ADDRESS KIND
// [NAME]". Each address counts once, from its datagram line; a line that is
// not of that form, or not ended, is no part of the answer.
void parseAnswer(const std::string& text, uint16_t port, std::vector<sockaddr_in>& addresses)
{
    size_t at = 0;
    while (addresses.size() < NameLookup::maxAddresses) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t gap = line.find_first_of(" \t");
        if (gap == std::string::npos)
            continue;
        const size_t kind = line.find_first_not_of(" \t", gap);
        if (kind == std::string::npos || line.compare(kind, 5, "DGRAM") != 0 ||
            (kind + 5 < line.size() && line[kind + 5] != ' ' && line[kind + 5] != '\t'))
            continue;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = port;
        if (inet_pton(AF_INET, line.substr(0, gap).c_str(), &address.sin_addr) == 1)
            addresses.push_back(address);
    }
}

// Starts the helper program for host with its standard output on output;
// nothing else of this process reaches it (standard input and error are
// /dev/null, every other descriptor is closed) and every signal is at its
// default. -1 with error set when it cannot be started.
pid_t spawnHelper(const std::string& helper, const std::string& host, int output, int& error)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    error = posix_spawn_file_actions_init(&actions);
    if (error != 0)
        return -1;
    error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Each step's error number, the first that failed kept.
    const int steps[] = {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
        posix_spawn_file_actions_adddup2(&actions, output, 1),
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0),
        posix_spawn_file_actions_addclosefrom_np(&actions, 3),
        posix_spawnattr_setsigdefault(&attributes, &all),
        posix_spawnattr_setsigmask(&attributes, &none),
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
    };
    for (const int step : steps)
        if (error == 0)
            error = step;
    pid_t child = -1;
    if (error == 0) {
        // "--" ends the options: a name is never taken for one.
        char* const argv[] = {const_cast<char*>("getent"), const_cast<char*>("ahostsv4"), const_cast<char*>("--"),
                              const_cast<char*>(host.c_str()), nullptr};
        error = posix_spawn(&child, helper.c_str(), &actions, &attributes, argv, environ);
        if (error != 0)
            child = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

bool reap(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool readable(int fd)
{
    if (fd < 0)
        return false;
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}
}

// The system's own lookup program by default: a fresh program holds none of
// this process's locks. A copy of this process made by fork would: the C
// library resets the allocator's locks in the copy, but not the resolver
// configuration's or the interface list's, so a copy taken while another
// thread resolved a name could wait on them for ever.
NameLookup::NameLookup(Log log_, std::string helper_) : log(std::move(log_)), helper(std::move(helper_)) {}

void NameLookup::noteStart(int error)
{
    if (error == 0) {
        failureSaid = false;
        return;
    }
    if (failureSaid.exchange(true) || !log)
        return;
    const wxString reasonText = systemErrorText(error);
    const wxScopedCharBuffer reason = reasonText.utf8_str(); // may point into reasonText
    char text[512];
    std::snprintf(text, sizeof text, "Cannot start the name lookup helper %s, error %d (%s)", helper.c_str(), error,
                  reason.data());
    log(text);
}

NameLookup::Outcome NameLookup::ipv4Datagram(const std::string& host, const std::string& port, int stopDescriptor,
                                             std::vector<sockaddr_in>& addresses)
{
    addresses.clear();
    if (readable(stopDescriptor))
        return Outcome::stopped;

    // A numeric address never waits on a name server: no helper for it.
    const addrinfo numeric = datagramHints(AI_NUMERICHOST);
    addrinfo* list = nullptr;
    const int direct = getaddrinfo(host.c_str(), port.c_str(), &numeric, &list);
    if (direct == 0) {
        collect(list, addresses);
        freeaddrinfo(list);
        return addresses.empty() ? Outcome::failed : Outcome::found;
    }
    uint16_t portNumber = 0;
    if (direct != EAI_NONAME || host.empty() || !portOf(port, portNumber))
        return Outcome::failed;

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return Outcome::failed;
    // Where this process has no standard streams the pipe may have taken
    // one of their numbers, which the helper's own streams replace.
    if (ends[1] < 3) {
        const int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
        close(ends[1]);
        ends[1] = moved;
        if (moved < 0) {
            close(ends[0]);
            return Outcome::failed;
        }
    }
    int spawnError = 0;
    const pid_t child = spawnHelper(helper, host, ends[1], spawnError);
    close(ends[1]);
    noteStart(spawnError);
    if (child < 0) {
        close(ends[0]);
        return Outcome::failed;
    }

    std::string answer;
    bool stopped = false, tooLong = false;
    for (;;) {
        pollfd entries[2] = {{ends[0], POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
        const int ready = poll(entries, stopDescriptor >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if ((entries[1].revents & POLLIN) != 0) {
            stopped = true;
            break;
        }
        if (entries[0].revents == 0)
            continue;
        char block[4096];
        const ssize_t n = read(ends[0], block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the helper is done
        if (answer.size() + size_t(n) > maxAnswerBytes) {
            tooLong = true;
            break;
        }
        answer.append(block, size_t(n));
    }
    close(ends[0]);
    if (stopped || tooLong)
        kill(child, SIGKILL);
    const bool succeeded = reap(child);
    if (stopped)
        return Outcome::stopped;
    if (tooLong || !succeeded)
        return Outcome::failed;
    parseAnswer(answer, portNumber, addresses);
    return addresses.empty() ? Outcome::failed : Outcome::found;
}
