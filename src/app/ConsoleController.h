#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include "app/Controller.h"
#include "core/ThreadEvents.h"

class Application;

// How the kernel device monitor is started (0 or an error number) and stopped
// (its thread joined). Null members: no monitor.
struct DeviceMonitorControl {
    int (*start)() = nullptr;
    void (*stop)() = nullptr;
};

// The console front end: no windows, every message becomes one log record
// of the active log target. It also runs the kernel device monitor for as
// long as it exists.
class ConsoleController : public Controller {
public:
    ConsoleController(const wxString& logTarget, Application* application, bool adminMode,
                      wxEvtHandler* bus = eventBus(), DeviceMonitorControl monitor = DeviceMonitorControl());
    // Stops the monitor and waits for its thread.
    ~ConsoleController() override;

    ConsoleController(const ConsoleController&) = delete;
    ConsoleController& operator=(const ConsoleController&) = delete;

    void start() override;
    void unbindMessageBoxHandlers() override;

    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);

    bool monitorRunning() const { return monitorStarted; }

    wxString logTarget;
    Application* application;
    bool adminMode;

private:
    wxEvtHandler* bus;
    DeviceMonitorControl monitor;
    bool monitorStarted = false;
    bool handlersBound = false;
};
