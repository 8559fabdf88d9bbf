/*
 * Keeps one rule for injected start failures, a name and a count that change together under a
 * lock, and logs failed starts.
 */
#include "core/ThreadStart.h"

#include <cstring>
#include <mutex>

namespace {
std::mutex injectedLock;
std::string injectedName;
int injectedCount = 0;
}

namespace threadstart {

bool failureInjected(const char* what)
{
    std::lock_guard<std::mutex> hold(injectedLock);
    if (injectedCount == 0 || (!injectedName.empty() && injectedName != what))
        return false;
    // After injectFailures("x", 2), two starts of "x" fail and the third goes ahead.
    --injectedCount;
    return true;
}

void injectFailures(const std::string& what, int count)
{
    std::lock_guard<std::mutex> hold(injectedLock);
    injectedName = what;
    injectedCount = count;
}

void logFailure(const char* what, const char* reason)
{
    wxLogError("Could not start the %s thread: %s", what, reason);
}

}
