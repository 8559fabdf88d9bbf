/*
 * Takes over as the active wxLog target for its lifetime and keeps the records it is handed in a
 * list guarded by a mutex. The queries flush the framework's buffer before they read the list, so
 * that records of other threads are in it. The flush has to come before the mutex is taken,
 * because delivery runs DoLogRecord, which takes the same mutex.
 */
#include "support/LogCapture.h"

#include "support/TestSupport.h"

LogCapture::LogCapture(Verbosity verbosity) : wasVerbose(wxLog::GetVerbose()), verbose(verbosity == withVerbose)
{
    // Records another thread made before this capture existed (an earlier
    // test's server logging its stop, say) wait in the framework's buffer
    // until the main thread flushes: they go to the target of their time.
    wxLog::FlushActive();
    previous = wxLog::SetActiveTarget(this);
    wxLog::SetLogLevel(wxLOG_Max);
    if (verbose)
        wxLog::SetVerbose(true);
}

LogCapture::~LogCapture()
{
    // Flushed while this object is still the target, so that records made during its life do not
    // go to the previous one.
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous);
    if (verbose)
        wxLog::SetVerbose(wasVerbose);
}

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    std::lock_guard<std::mutex> hold(lock);
    kept.push_back({level, msg.utf8_string(), info.func != nullptr ? info.func : ""});
}

bool LogCapture::contains(const std::string& text)
{
    wxLog::FlushActive();
    std::lock_guard<std::mutex> hold(lock);
    for (const Record& r : kept)
        if (r.text.find(text) != std::string::npos)
            return true;
    return false;
}

size_t LogCapture::count(const std::string& text)
{
    wxLog::FlushActive();
    std::lock_guard<std::mutex> hold(lock);
    size_t n = 0;
    for (const Record& r : kept)
        if (r.text.find(text) != std::string::npos)
            ++n;
    return n;
}

size_t LogCapture::countLines(const std::string& text)
{
    size_t n = 0;
    // records() hands back a copy, so the loop runs without the lock.
    for (const Record& r : records())
        if (r.text == text)
            ++n;
    return n;
}

bool LogCapture::has(wxLogLevel level, const std::string& text)
{
    for (const Record& r : records())
        if (r.level == level && r.text == text)
            return true;
    return false;
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds limit)
{
    // The condition flushes on each check, which is how a record from another thread gets seen
    // during the wait.
    return pumpEventsUntil([&] { return contains(text); }, limit);
}

std::vector<LogCapture::Record> LogCapture::records()
{
    wxLog::FlushActive();
    std::lock_guard<std::mutex> hold(lock);
    return kept;
}

void LogCapture::clear()
{
    // Flushing first drops the records still buffered too; otherwise they would turn up after the
    // clear.
    wxLog::FlushActive();
    std::lock_guard<std::mutex> hold(lock);
    kept.clear();
}

std::vector<std::string> LogCapture::lines()
{
    std::vector<std::string> out;
    for (const Record& r : records())
        out.push_back(r.text);
    return out;
}

std::vector<std::string> LogCapture::functions()
{
    std::vector<std::string> out;
    for (const Record& r : records())
        out.push_back(r.function);
    return out;
}

std::string LogCapture::all()
{
    std::string out;
    for (const Record& r : records())
        out += r.text + "\n";
    return out;
}
