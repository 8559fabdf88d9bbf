#pragma once

#include <wx/log.h>
#include <wx/timer.h>

// Records logged on other threads wait in the framework's buffer until the
// main loop goes idle and writes them out. The wake-up meant to bring that
// idle time is now and then lost, and a line then waits for the next event
// the main thread gets, or for the end of the program. This writes them out
// at a steady pace instead. Made, started and destroyed on the main thread.
class LogFlushTimer : public wxTimer {
public:
    static constexpr int periodMs = 200;

    void start() { Start(periodMs); }
    void Notify() override { wxLog::FlushActive(); }
};
