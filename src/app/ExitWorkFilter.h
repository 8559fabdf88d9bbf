#pragma once

#include <atomic>

#include <wx/event.h>

// Once the exit has begun, what server connections queued for the main
// thread (their device events, texts, answers) is dropped instead of run:
// the exit's own events then wait behind nothing but cheap drops, however
// much was queued. Begun from the main thread; read on any thread.
class ExitWorkFilter {
public:
    void begin() { exitBegun.store(true); }
    bool begun() const { return exitBegun.load(); }
    // True for an event the exit no longer runs.
    bool drops(const wxEvent& event) const;

private:
    std::atomic<bool> exitBegun{false};
};
