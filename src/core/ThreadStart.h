#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <wx/log.h>

// Starting a thread can fail when the system runs out of threads, memory or
// processes (std::thread throws std::system_error). A root daemon must not
// abort for it: every start goes through startThread, which logs the
// failure and lets the caller take its failure path.
namespace threadstart {
// True when a test asked this start (by its name) to fail.
bool failureInjected(const char* what);
// Test seam: the next count starts named what fail as if the system had
// refused them ("" matches every name). Zero clears it.
void injectFailures(const std::string& what, int count);
void logFailure(const char* what, const char* reason);
}

// Starts slot on the callable and its arguments. False, with the failure
// logged and slot left empty, when the thread could not be started.
template <class... Args>
bool startThread(std::thread& slot, const char* what, Args&&... args)
{
    if (threadstart::failureInjected(what)) {
        threadstart::logFailure(what, std::error_code(EAGAIN, std::generic_category()).message().c_str());
        return false;
    }
    try {
        slot = std::thread(std::forward<Args>(args)...);
        return true;
    } catch (const std::system_error& e) {
        threadstart::logFailure(what, e.what());
        return false;
    }
}
