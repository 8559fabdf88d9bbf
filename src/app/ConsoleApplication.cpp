#include "app/ConsoleApplication.h"

#include <syslog.h>

#include <csignal>
#include <cstdio>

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
