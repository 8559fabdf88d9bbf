#pragma once

#include <memory>
#include <utility>

#include <wx/thread.h>

// A thread of the program's own, joined by its owner like a std::thread.
// It runs as a thread the framework started: the framework keeps state of
// its own for every thread that logs (or has its own log target), and frees
// it when the thread ends only for threads it started itself. A std::thread
// would leave that state behind for the life of the program, some 1.6 kB for
// each connection attempt's every thread.
class WorkerThread {
public:
    WorkerThread() = default;
    ~WorkerThread() { join(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs body on a new thread; false (and nothing started) when the system
    // refused one, with the reason in failure. The slot must be empty.
    template <class Body>
    bool launch(Body body, const char*& failure)
    {
        return launchThread(std::make_unique<Runner<Body>>(std::move(body)), failure);
    }

    bool joinable() const { return thread != nullptr; }
    // Waits for the end; nothing when the slot is empty.
    void join();
    // The thread's system id; 0 for an empty slot.
    wxThreadIdType id() const { return thread != nullptr ? thread->GetId() : 0; }
    // True on the thread itself.
    bool isCurrent() const { return thread != nullptr && wxThread::This() == thread; }

private:
    template <class Body>
    class Runner : public wxThread {
    public:
        explicit Runner(Body&& run) : wxThread(wxTHREAD_JOINABLE), body(std::move(run)) {}

    private:
        ExitCode Entry() override
        {
            body();
            return nullptr;
        }
        Body body;
    };

    bool launchThread(std::unique_ptr<wxThread> runner, const char*& failure);

    wxThread* thread = nullptr;
};
