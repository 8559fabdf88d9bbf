#include "app/ConsoleApplication.h"

#include <syslog.h>

#include <csignal>
#include <cstdio>

#include <wx/thread.h>

#include "core/AppExitRequestPayload.h"
#include "core/EventIds.h"
#include "core/ThreadEvents.h"

bool appCreationAllowed = false;

ConsoleApplication::ConsoleApplication() : LocalApplication(this)
{
    setEventBus(this);
}

ConsoleApplication::~ConsoleApplication()
{
    if (::eventBus() == this)
        setEventBus(nullptr);
}

bool ConsoleApplication::OnInit()
{
    if (!wxAppConsole::OnInit())
        return false;
    return OnInitImpl();
}

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    OnInitCmdLineImpl(parser);
}

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    return OnCmdLineParsedImpl(parser);
}

int ConsoleApplication::FilterEvent(wxEvent& event)
{
    // The framework looks for signals only between rounds of its queue, and
    // a busy server can keep a round going for as long as it sends.
    if (wxThread::IsMain())
        CheckSignal();
    return exitWork().drops(event) ? Event_Ignore : Event_Skip;
}

void ConsoleApplication::QueueEvent(wxEvent* event)
{
    // The exit begins when it is asked for, not when the request's turn
    // comes: the work queued ahead of it is dropped.
    if (event != nullptr && event->GetEventType() == wxEVT_THREAD && event->GetId() == ID_APP_EXIT_REQUEST)
        exitWork().begin();
    wxAppConsole::QueueEvent(event);
}

wxAppConsole* createApplication()
{
    if (!appCreationAllowed)
        return nullptr;
    auto* app = new ConsoleApplication();
    std::signal(SIGPIPE, SIG_IGN);
    // The framework records the signal and calls the handler from its event
    // loop, so nothing that allocates or locks runs in signal context.
    app->SetSignalHandler(SIGTERM, handleSigterm);
    return app;
}

void handleSigterm(int)
{
    syslog(LOG_INFO, "%s", "Caught SIGTERM, shutting down client");
    AppExitRequestPayload request;
    request.warnIfInUse = false;
    postPayloadEvent(ID_APP_EXIT_REQUEST, request);
}

void handleAssertFailure(const wxString& file, int line, const wxString& function, const wxString& condition,
                         const wxString& message)
{
    wxString text = wxString::Format("assert:%s,%d,%s,%s,%s", file, line, function, condition, message);
    wxScopedCharBuffer utf8 = text.utf8_str();
    syslog(LOG_ERR, "%s", utf8.data());
    std::fprintf(stderr, "%s\n", utf8.data());
}
