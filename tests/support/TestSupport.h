#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <wx/event.h>

// Number of framework assertions raised since the test program started.
extern std::atomic<int> assertionCount;

// Runs queued events of every handler until done() holds or the time is up.
// Returns done()'s final value.
bool pumpEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs the queued events for about the given time.
void pumpEventsFor(std::chrono::milliseconds time);

// A scratch directory removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};
