#pragma once

#include <chrono>
#include <string>

#include <wx/event.h>
#include <wx/string.h>

class LocalApplication;

// Debug mode: while it is on, the client driver traces every USB message to
// the system log between two marker lines. Switching it off copies the lines
// between the markers out of the system log into one file and tells the
// user where it is. It needs exactly one server connection, so that the
// trace belongs to one server.
//
// Both handlers run on the main thread; the copy blocks it for a moment.
class DebugMode {
public:
    explicit DebugMode(LocalApplication& application);
    ~DebugMode();

    DebugMode(const DebugMode&) = delete;
    DebugMode& operator=(const DebugMode&) = delete;

    void bind(wxEvtHandler* bus);
    void unbind();

    void handleToggleDebugMode(wxThreadEvent& event);
    void handleDebugModeFinished(wxThreadEvent& event);

    bool debugMode = false;
    // The marker of the current or last debug period: UTC microseconds since
    // the epoch, in decimal.
    wxString debugMarker;

    // Where the driver's lines are read and where they are copied to; tests
    // use their own.
    std::string systemLogPath = "/var/log/syslog";
    std::string resultPath = "/tmp/quillbridge_driver.log";
    // How long the closing marker line is given to reach the system log.
    std::chrono::milliseconds settleTime{1000};

private:
    size_t connectionCount();
    // Copies the marked lines into a fresh result file; false (logged) when
    // the copy did not fully work or found nothing.
    bool extractDriverLog();

    LocalApplication& app;
    wxEvtHandler* bus = nullptr;
};
