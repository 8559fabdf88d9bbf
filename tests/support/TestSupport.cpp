/*
 * Gives tests ways to wait, to write to a reader that may have gone, and to keep scratch files.
 * The waits built on pumpEventsUntil() run pending events between checks, so their condition may
 * depend on handlers that run on the calling thread; waitUntil() just sleeps and checks.
 */
#include "support/TestSupport.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include <wx/app.h>

#include <gtest/gtest.h>

std::atomic<int> assertionCount{0};

bool pumpEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Events run before the first check, so a limit of zero still gives the queue one pass.
        if (wxTheApp != nullptr)
            wxTheApp->ProcessPendingEvents();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void pumpEventsFor(std::chrono::milliseconds time)
{
    pumpEventsUntil([] { return false; }, time);
}

bool settleQueue(wxEvtHandler& handler, std::chrono::milliseconds limit)
{
    for (int round = 0; round < 2; ++round) {
        // The flag is shared with the queued call, which after a time-out may still run when this
        // function has returned.
        auto seen = std::make_shared<std::atomic<bool>>(false);
        handler.CallAfter([seen] { *seen = true; });
        if (!pumpEventsUntil([&] { return seen->load(); }, limit))
            return false;
    }
    return true;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool writeWhole(int fd, const void* data, size_t size)
{
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // SIGPIPE goes to the thread that writes, so blocking it here is enough to turn a lost reader
    // into a plain EPIPE.
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    const char* p = static_cast<const char*>(data);
    bool ok = true;
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        size -= size_t(n);
    }
    // If the caller had SIGPIPE blocked already, a pending one is left for the caller.
    if (!ok && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
        // The signal the write raised waits, blocked, on this thread: take it
        // before the old mask would deliver it.
        const timespec none{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

TempDir::TempDir()
{
    // mkdtemp fills in the X characters in place, so this must be a writable array. On failure dir
    // stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/qbtest.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr)
        dir = made;
}

TempDir::~TempDir()
{
    if (!dir.empty()) {
        std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
}

long positiveFromEnvironment(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    // Text without leading digits gives 0 and so the fallback; "12x" gives 12.
    long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? value : fallback;
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
