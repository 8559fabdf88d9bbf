#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include <wx/log.h>

#include "core/WorkerThread.h"
#include "core/WorkerThreadLog.h"

// Starting a thread can fail when the system runs out of threads, memory or
// processes. A root daemon must not abort for it: every start goes through
// startThread, which logs the failure and lets the caller take its failure
// path.
namespace threadstart {
// True when a test asked this start (by its name) to fail.
bool failureInjected(const char* what);
// Test seam: the next count starts named what fail as if the system had
// refused them ("" matches every name). Zero clears it.
void injectFailures(const std::string& what, int count);
void logFailure(const char* what, const char* reason);
}

namespace threadstart {
// startThread; with routeLog false the thread's records are not routed from
// its start (see startThread).
template <class... Args>
bool start(WorkerThread& slot, const char* what, bool routeLog, Args&&... args)
{
    if (failureInjected(what)) {
        logFailure(what, "Resource temporarily unavailable");
        return false;
    }
    const char* failure = "";
    if (slot.launch(
            [routeLog, call = std::make_tuple(std::forward<Args>(args)...)]() mutable {
                if (routeLog)
                    workerlog::attachThisThread();
                std::apply([](auto&&... parts) { std::invoke(std::forward<decltype(parts)>(parts)...); },
                           std::move(call));
            },
            failure))
        return true;
    logFailure(what, failure);
    return false;
}
} // namespace threadstart

// Starts slot on the callable and its arguments, its log records routed as
// workerlog says. False, with the failure logged and slot left empty, when
// the thread could not be started.
template <class... Args>
bool startThread(WorkerThread& slot, const char* what, Args&&... args)
{
    return threadstart::start(slot, what, true, std::forward<Args>(args)...);
}
