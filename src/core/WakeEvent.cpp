/*
 * Wakes a polling thread through an eventfd counter that signal raises and clear resets. waitFor
 * only polls, so a signal it reports stays pending until clear is called.
 */
#include "core/WakeEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

WakeEvent::WakeEvent() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::signal()
{
    if (!fd)
        return;
    const uint64_t one = 1;
    // Only a counter at its limit refuses, and that one is readable already.
    while (::write(fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeEvent::clear()
{
    if (!fd)
        return;
    uint64_t count = 0;
    // One read takes the whole count, so three signals need one clear. At zero the non-blocking
    // read fails with EAGAIN and the loop ends.
    while (::read(fd.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool WakeEvent::waitFor(int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!fd) {
        std::this_thread::sleep_until(until);
        return false;
    }
    for (;;) {
        // Measured again from the fixed deadline: of 100 ms, an interruption after 30 leaves about
        // 70.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd entry{fd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, left > 0 ? int(left) : 0);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR || left <= 0)
            return false;
    }
}
