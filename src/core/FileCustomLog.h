#pragma once

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <mutex>

#include <wx/event.h>
#include <wx/log.h>
#include <wx/string.h>

#include "core/ThreadEvents.h"

// Writes every log record as one line to a file (or a terminal, pipe or
// device given as the path): "YYYY-mm-dd HH:MM:SS LEVEL :text". Records go to
// standard error while the file cannot be opened.
class FileCustomLog : public wxLog {
public:
    // The source of the time written at the start of each line.
    using Clock = std::function<std::time_t()>;

    explicit FileCustomLog(const wxString& path, wxEvtHandler* bus = eventBus());
    ~FileCustomLog() override;
    FileCustomLog(const FileCustomLog&) = delete;
    FileCustomLog& operator=(const FileCustomLog&) = delete;

    // Opens the path for appending and writes the "Log Started" line; on
    // failure queues ID_SHOW_MESSAGE for the person at the console. Never
    // waits: a FIFO without a reader gets the records once a reader is there,
    // standard error until then.
    void openLogFile();

    // Binds ID_CLEAR_LOG on the bus to handleClearLog; the destructor unbinds it.
    void bindClearLog();

    // ID_CLEAR_LOG: starts the file anew, opening the path as the first open
    // did. A regular file at the path is deleted and made again with its
    // mode, owner and group, a file reached through a link is emptied in place; a terminal, pipe or device
    // is just closed and opened again. A reopen that fails is also told to
    // the system log.
    void handleClearLog(wxThreadEvent& event);

    void setClock(Clock source) { clock = std::move(source); }
    bool isOpen() const
    {
        std::lock_guard<std::mutex> hold(lock);
        return fd >= 0;
    }

    // Public so that a record of any level, fatal ones too, can be written
    // directly. Safe to call from any thread.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    // Under lock. reopen: a failure is also told to the system log;
    // emptyFirst: a regular file is emptied before its first line; removed:
    // the file a clear removed, whose rights a file made now takes.
    void open(bool reopen, bool emptyFirst = false, const struct stat* removed = nullptr);
    // Under lock: opens the path without waiting and writes "Log Started";
    // false with error set when it cannot be opened now.
    bool openAndStart(bool emptyFirst, int& error, const struct stat* removed = nullptr);
    void close();
    wxString timeText() const;

    wxString path;
    wxEvtHandler* bus;
    Clock clock;
    // Guards the descriptor and what is written to it.
    mutable std::mutex lock;
    int fd = -1;
    bool syncEachLine = false; // a regular file: each line is on the disk when the record returns
    bool awaitingReader = false; // a FIFO nobody reads: each record tries the open again
    bool clearBound = false;
};
