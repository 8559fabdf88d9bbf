#include "core/WorkerThreadLog.h"

#include <mutex>

namespace {

std::mutex routeMutex;
wxLog* routed = nullptr; // under routeMutex

// The target every attached worker thread logs to; it hands each record on.
class RouteToTarget : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        {
            // Held while the target writes, so that route(nullptr) returns
            // only once no worker is inside the target any more.
            std::lock_guard<std::mutex> hold(routeMutex);
            if (routed != nullptr) {
                routed->LogRecord(level, msg, info);
                return;
            }
        }
        // No route (any more): the framework's buffer, as for a thread that
        // was never attached.
        wxLog* self = wxLog::SetThreadActiveTarget(nullptr);
        wxLog::OnLog(level, msg, info);
        wxLog::SetThreadActiveTarget(self);
    }
};

// Never destroyed: a worker may log while static objects are destroyed.
RouteToTarget* const routeToTarget = new RouteToTarget;

} // namespace

namespace workerlog {

void route(wxLog* target)
{
    std::lock_guard<std::mutex> hold(routeMutex);
    routed = target;
}

void attachThisThread()
{
    {
        std::lock_guard<std::mutex> hold(routeMutex);
        if (routed == nullptr)
            return;
    }
    wxLog::SetThreadActiveTarget(routeToTarget);
}

} // namespace workerlog
