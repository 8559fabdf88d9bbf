#pragma once

#include <mutex>
#include <vector>

#include <wx/event.h>
#include <wx/log.h>

#include "core/LogItem.h"
#include "core/ThreadEvents.h"

// Keeps every log record in memory for a front end that shows the log, and
// tells it about each one with ID_LOG_ITEM_ADDED.
class MemoryCustomLog : public wxLog {
public:
    explicit MemoryCustomLog(wxEvtHandler* bus = eventBus());
    ~MemoryCustomLog() override;
    MemoryCustomLog(const MemoryCustomLog&) = delete;
    MemoryCustomLog& operator=(const MemoryCustomLog&) = delete;

    // Binds ID_CLEAR_LOG on the bus to handleClearLog; the destructor unbinds it.
    void bindClearLog();

    // ID_CLEAR_LOG: forgets every record and queues ID_LOG_CLEARED once.
    void handleClearLog(wxThreadEvent& event);

    // A copy of the records kept, oldest first.
    std::vector<LogItem> getItems() const;

    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    wxEvtHandler* bus;
    mutable std::mutex mutex;
    std::vector<LogItem> items;
    bool clearBound = false;
};
