#pragma once

#include <wx/event.h>

// The front end: shows the person at the machine the messages that other
// parts post as message-box events.
class Controller : public wxEvtHandler {
public:
    // Called once the connection manager exists.
    virtual void start() = 0;
    // Removes the two message-box bindings from the event bus; no message
    // reaches the controller afterwards. Called before it is deleted.
    virtual void unbindMessageBoxHandlers() = 0;
};
