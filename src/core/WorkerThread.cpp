#include "core/WorkerThread.h"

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
    thread->Wait();
    delete thread;
    thread = nullptr;
}
