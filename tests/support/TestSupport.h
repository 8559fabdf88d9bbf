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
bool pumpEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs the queued events for about the given time.
void pumpEventsFor(std::chrono::milliseconds time);

// Runs what is queued on the handler now and what that work queues there in
// turn (a marker queued behind it runs after it, twice over). The positive
// event that a "nothing happened" check waits for when the work in question
// runs on the main thread.
bool settleQueue(wxEvtHandler& handler, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls done() without running events until it holds or the time is up, for
// tests whose main thread must stay away from the queue. Returns done()'s
// final value.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Writes all of it to a pipe or socket; false if the reader has gone. A
// reader that ended (a peer that crashed or quit first) raises no SIGPIPE
// that would end the whole test program with nothing said.
bool writeWhole(int fd, const void* data, size_t size);

// A positive whole number from the environment (a manual run's size), or
// fallback when it is not set.
long positiveFromEnvironment(const char* name, long fallback);

// Milliseconds since start.
double msSince(std::chrono::steady_clock::time_point start);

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
