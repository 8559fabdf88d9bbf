#include "discovery/NameLookup.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {
// What the child writes back: one write below PIPE_BUF, so it arrives whole.
struct Answer {
    int32_t error = 0;
    uint32_t count = 0;
    sockaddr_in addresses[NameLookup::maxAddresses];
};
static_assert(sizeof(Answer) <= PIPE_BUF, "the answer must fit one atomic pipe write");

constexpr size_t headerSize = offsetof(Answer, addresses);

addrinfo datagramHints(int flags)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = flags;
    return hints;
}

void collect(const addrinfo* list, Answer& answer)
{
    for (const addrinfo* entry = list; entry != nullptr && answer.count < NameLookup::maxAddresses;
         entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr || entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        std::memcpy(&answer.addresses[answer.count++], entry->ai_addr, sizeof(sockaddr_in));
    }
}

void closeFrom(int first)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, unsigned(first), ~0U, 0U) == 0)
        return;
#endif
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd)
        close(int(fd));
}

// The child: only the lookup and one write. It holds no copy of the parent's
// descriptors (a socket the parent closes must not stay open here) and ends
// on the signals that would otherwise run the parent's handlers.
[[noreturn]] void runChild(const char* host, const char* port, int output)
{
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM})
        signal(s, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    if (output != 3) {
        if (dup2(output, 3) < 0)
            _exit(1);
        output = 3;
    }
    closeFrom(4);

    Answer answer;
    const addrinfo hints = datagramHints(0);
    addrinfo* list = nullptr;
    answer.error = getaddrinfo(host, port, &hints, &list);
    if (answer.error == 0) {
        collect(list, answer);
        freeaddrinfo(list);
    }
    const size_t size = headerSize + answer.count * sizeof(sockaddr_in);
    ssize_t written;
    do
        written = write(output, &answer, size);
    while (written < 0 && errno == EINTR);
    _exit(0);
}

void reap(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

bool readable(int fd)
{
    if (fd < 0)
        return false;
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}
}

NameLookup::Outcome NameLookup::ipv4Datagram(const std::string& host, const std::string& port, int stopDescriptor,
                                             std::vector<sockaddr_in>& addresses)
{
    addresses.clear();
    if (readable(stopDescriptor))
        return Outcome::stopped;

    // A numeric address never waits on a name server: no child for it.
    Answer answer;
    const addrinfo numeric = datagramHints(AI_NUMERICHOST);
    addrinfo* list = nullptr;
    const int direct = getaddrinfo(host.c_str(), port.c_str(), &numeric, &list);
    if (direct == 0) {
        collect(list, answer);
        freeaddrinfo(list);
        addresses.assign(answer.addresses, answer.addresses + answer.count);
        return addresses.empty() ? Outcome::failed : Outcome::found;
    }
    if (direct != EAI_NONAME)
        return Outcome::failed;

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return Outcome::failed;
    const pid_t child = fork();
    if (child == 0)
        runChild(host.c_str(), port.c_str(), ends[1]);
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return Outcome::failed;
    }

    size_t got = 0;
    bool stopped = false;
    auto* bytes = reinterpret_cast<uint8_t*>(&answer);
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
        if (got == sizeof answer)
            break;
        const ssize_t n = read(ends[0], bytes + got, sizeof answer - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the child is done
        got += size_t(n);
    }
    close(ends[0]);
    if (stopped)
        kill(child, SIGKILL);
    reap(child);
    if (stopped)
        return Outcome::stopped;

    // Our own child wrote it, but it is still checked against what arrived.
    if (got < headerSize || answer.error != 0 || answer.count > maxAddresses ||
        got != headerSize + answer.count * sizeof(sockaddr_in))
        return Outcome::failed;
    for (uint32_t i = 0; i < answer.count; ++i)
        if (answer.addresses[i].sin_family == AF_INET)
            addresses.push_back(answer.addresses[i]);
    return addresses.empty() ? Outcome::failed : Outcome::found;
}
