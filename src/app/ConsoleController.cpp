/*
 * Two event handlers, bound to the bus in the constructor, unpack posted messages and log their
 * text; the constructor also starts the device monitor when one is passed in. The flags
 * monitorStarted and handlersBound record what was set up, so teardown undoes just that. Unbinding
 * may come early through unbindMessageBoxHandlers, and the destructor's own call then finds
 * nothing to do.
 */
#include "app/ConsoleController.h"

#include <cstring>

#include <wx/log.h>

#include "core/ErrorText.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"

ConsoleController::ConsoleController(const wxString& logTarget_, Application* application_, bool adminMode_,
                                     wxEvtHandler* bus_, DeviceMonitorControl monitor_)
    : logTarget(logTarget_), application(application_), adminMode(adminMode_), bus(bus_), monitor(monitor_)
{
    // A monitor that fails to start is logged and stays off; the handlers are bound all the same.
    if (monitor.start != nullptr) {
        int error = monitor.start();
        if (error == 0)
            monitorStarted = true;
        else
            wxLogError("Error %d starting the kernel device monitor, %s", error, systemErrorText(error));
    }
    bindThreadEvent(ID_SHOW_MESSAGE, &ConsoleController::handleDisplaySingleMessageBox, this, bus);
    bindThreadEvent(ID_SHOW_COALESCABLE_MESSAGE, &ConsoleController::handleDisplayCoalescableMessageBox, this, bus);
    handlersBound = true;
}

ConsoleController::~ConsoleController()
{
    // A controller deleted without the cleanup's unbinding leaves no handler
    // of a dead object behind.
    unbindMessageBoxHandlers();
    if (monitorStarted && monitor.stop != nullptr)
        monitor.stop();
}

void ConsoleController::start() {}

void ConsoleController::unbindMessageBoxHandlers()
{
    if (!handlersBound)
        return;
    handlersBound = false;
    unbindThreadEvent(ID_SHOW_MESSAGE, &ConsoleController::handleDisplaySingleMessageBox, this, bus);
    unbindThreadEvent(ID_SHOW_COALESCABLE_MESSAGE, &ConsoleController::handleDisplayCoalescableMessageBox, this, bus);
}

// The console has no dialogs: the style bits are not used, and repeated
// messages are not merged.
void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent message;
    // The text is passed as an argument, so a percent sign in it is printed and not read as a
    // format.
    if (readPayload(event, message))
        wxLogMessage("%s", message.text);
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent message;
    if (readPayload(event, message))
        wxLogMessage("%s", message.text);
}
