/*
 * Puts a wrapper with the same name and signature in front of each listed libc function. A wrapper
 * asks next() for the real function, which also adds one to a shared counter, and then calls it
 * with the caller's arguments. total() reads that counter.
 */
#include "SyscallCount.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<uint64_t> calls{0};

// The C library's own function, looked up once.
template <typename F>
F next(std::atomic<F>& slot, const char* name)
{
    F f = slot.load(std::memory_order_acquire);
    // Threads that race here on first use each do the lookup and store the same pointer, so no
    // lock is needed.
    if (f == nullptr) {
        // RTLD_NEXT searches only the objects after this one; a default lookup could find the
        // wrapper itself and recurse without end.
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        slot.store(f, std::memory_order_release);
    }
    // Counted before the call is made, so calls that fail or are still blocking are included.
    // Relaxed order is enough, as no other data depends on the count.
    calls.fetch_add(1, std::memory_order_relaxed);
    return f;
}

} // namespace

uint64_t syscallCount::total()
{
    return calls.load(std::memory_order_relaxed);
}

// For read, the body becomes next(slot, "read") (fd, buf, n), with a slot of its own. Nothing runs
// after the real call, so its errno reaches the caller unchanged.
#define QB_COUNTED(ret, name, params, args)                                                                            \
    extern "C" ret name params                                                                                         \
    {                                                                                                                  \
        using Fn = ret(*) params;                                                                                      \
        static std::atomic<Fn> slot{nullptr};                                                                          \
        return next(slot, #name) args;                                                                                 \
    }

// Parameters must match the system headers' declarations, and the second list must repeat their
// names in order.
QB_COUNTED(ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n))
QB_COUNTED(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
QB_COUNTED(ssize_t, readv, (int fd, const struct iovec* v, int n), (fd, v, n))
QB_COUNTED(ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n))
QB_COUNTED(ssize_t, send, (int fd, const void* buf, size_t n, int flags), (fd, buf, n, flags))
QB_COUNTED(ssize_t, recv, (int fd, void* buf, size_t n, int flags), (fd, buf, n, flags))
QB_COUNTED(ssize_t, sendto, (int fd, const void* buf, size_t n, int flags, const struct sockaddr* a, socklen_t l),
           (fd, buf, n, flags, a, l))
QB_COUNTED(ssize_t, recvfrom, (int fd, void* buf, size_t n, int flags, struct sockaddr* a, socklen_t* l),
           (fd, buf, n, flags, a, l))
QB_COUNTED(ssize_t, sendmsg, (int fd, const struct msghdr* m, int flags), (fd, m, flags))
QB_COUNTED(ssize_t, recvmsg, (int fd, struct msghdr* m, int flags), (fd, m, flags))
QB_COUNTED(int, poll, (struct pollfd* f, nfds_t n, int t), (f, n, t))
QB_COUNTED(int, ppoll, (struct pollfd* f, nfds_t n, const struct timespec* t, const sigset_t* s), (f, n, t, s))
QB_COUNTED(int, select, (int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t), (n, r, w, e, t))
QB_COUNTED(int, epoll_wait, (int e, struct epoll_event* v, int n, int t), (e, v, n, t))
QB_COUNTED(int, epoll_ctl, (int e, int op, int fd, struct epoll_event* v), (e, op, fd, v))
