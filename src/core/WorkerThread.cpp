#include "core/WorkerThread.h"

#include <pthread.h>

namespace {
class EmptyThread : public wxThread {
public:
    EmptyThread() : wxThread(wxTHREAD_JOINABLE) {}

private:
    ExitCode Entry() override { return nullptr; }
};

// Every framework thread asks for its per-thread state as it starts, and the
// first ask anywhere creates the lock that guards all of them, behind a
// once-only guard inside the framework that the race checker cannot see. Two
// first threads started together then look like a race on that lock. One
// empty thread, started and joined before any other, makes the creation
// happen before every later thread exists.
bool frameworkThreadStatePrimed()
{
    auto empty = std::make_unique<EmptyThread>();
    if (empty->Create() != wxTHREAD_NO_ERROR || empty->Run() != wxTHREAD_NO_ERROR)
        return false;
    pthread_join(pthread_t(empty->GetId()), nullptr);
    return true;
}
}

bool WorkerThread::launchThread(std::unique_ptr<wxThread> runner, const char*& failure)
{
    static const bool primed = frameworkThreadStatePrimed();
    (void)primed;
    if (runner->Create() != wxTHREAD_NO_ERROR) {
        failure = "the system refused a new thread";
        return false;
    }
    if (runner->Run() != wxTHREAD_NO_ERROR) {
        failure = "the new thread did not run";
        return false;
    }
    thread = runner.release();
    return true;
}

void WorkerThread::join()
{
    if (thread == nullptr)
        return;
    // Joined directly: the framework's own wait, called on the main thread,
    // lets go of and takes back a lock of its own around the join, which
    // would rank that lock below whatever lock the caller holds.
    pthread_join(pthread_t(thread->GetId()), nullptr);
    delete thread;
    thread = nullptr;
}
