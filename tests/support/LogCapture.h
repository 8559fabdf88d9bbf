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
    // withVerbose also lets wxLogVerbose records through while it exists.
    enum Verbosity { asConfigured, withVerbose };
    explicit LogCapture(Verbosity verbosity = asConfigured);
    ~LogCapture() override;

    struct Record {
        wxLogLevel level;
        std::string text;
        std::string function;
    };

    // True once a record containing the text has arrived.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool contains(const std::string& text);
    // Records containing the text.
    size_t count(const std::string& text);
    // Records whose text is exactly this.
    size_t countLines(const std::string& text);
    // Whether a record of this level has exactly this text.
    bool has(wxLogLevel level, const std::string& text);
    std::vector<Record> records();
    std::vector<std::string> lines();
    std::vector<std::string> functions();
    void clear();
    // Everything logged so far, one record a line, for failure messages.
    std::string all();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    wxLog* previous = nullptr;
    bool wasVerbose = false;
    bool verbose = false;
    std::mutex lock;
    std::vector<Record> kept;
};
