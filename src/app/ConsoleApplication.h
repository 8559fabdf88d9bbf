#pragma once

#include <wx/app.h>

#include "app/LocalApplication.h"

// The one application object: the framework's console application and the
// client's state in one, and the event bus every component binds on.
class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication();
    ~ConsoleApplication() override;

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    // Every event the main thread handles passes here: a SIGTERM is taken
    // even while queued events keep the loop from ever going idle, and what
    // the exit no longer runs is dropped.
    int FilterEvent(wxEvent& event) override;
    // Any thread: an exit request queued begins the exit at once.
    void QueueEvent(wxEvent* event) override;
};

// Set by main; until then no application object is made.
extern bool appCreationAllowed;

// The framework's application factory.
wxAppConsole* createApplication();

// SIGTERM, delivered on the main thread by the framework's deferred signals.
void handleSigterm(int signalNumber);

// The framework's assertion handler: log and go on.
void handleAssertFailure(const wxString& file, int line, const wxString& function, const wxString& condition,
                         const wxString& message);
