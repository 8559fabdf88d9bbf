#pragma once

#include <wx/log.h>

// Sends every log record to the system log (on Android, where there is none
// to reach, to standard output with the local time).
class PosixEventLog : public wxLog {
public:
    PosixEventLog() = default;
    ~PosixEventLog() override;
    PosixEventLog(const PosixEventLog&) = delete;
    PosixEventLog& operator=(const PosixEventLog&) = delete;

    // Opens the system log the way the target expects: identity
    // "Quillbridge Client", LOG_CONS, facility 0. Called before the target is made.
    static void openSystemLog();

    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};
