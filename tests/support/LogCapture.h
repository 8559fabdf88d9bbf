#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <wx/log.h>

// Collects every log record made while it exists (records of other threads
// too: the framework buffers those until the main thread flushes them, which
// the waits below do; the records buffered before it was made are not its).
class LogCapture : public wxLog {
public:
    LogCapture();
    ~LogCapture() override;

    struct Record {
        wxLogLevel level;
        std::string text;
        std::string function;
    };

    // True once a record containing the text has arrived.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool contains(const std::string& text);
    size_t count(const std::string& text);
    std::vector<Record> records();
    void clear();
    // Everything logged so far, one record a line, for failure messages.
    std::string all();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    wxLog* previous = nullptr;
    std::mutex lock;
    std::vector<Record> kept;
};
