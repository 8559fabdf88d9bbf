#include "core/WorkerThread.h"

#include <pthread.h>

bool WorkerThread::launchThread(std::unique_ptr<wxThread> runner, const char*& failure)
{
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
