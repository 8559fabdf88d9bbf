#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include <wx/event.h>
#include <wx/string.h>

#include "core/ThreadEvents.h"
#include "core/WorkerThread.h"

class Application;
class Transport;

// One way of finding servers. Every service reports what it finds the same
// way (postServerFound: a transport ready to connect, or already connected,
// in an ID_SERVER_FOUND event) and is driven by ID_LOOKUP_STATE_CONTROL,
// which selects services by name (empty: all). The connection manager owns
// the services: it stops them, calls shutdown on each and then deletes them;
// the destructor itself neither stops nor unbinds.
class LookupService : public wxEvtHandler {
public:
    static constexpr int commandStart = 0;
    static constexpr int commandStop = 1;
    static constexpr int commandRefresh = 2;

    LookupService(Application* application, const wxString& name, const wxString& description,
                  wxEvtHandler* bus = eventBus());
    ~LookupService() override;

    LookupService(const LookupService&) = delete;
    LookupService& operator=(const LookupService&) = delete;

    // Unbinds what the service bound on the bus (main thread).
    virtual void shutdown();
    virtual void start() = 0;
    // Stops looking and waits for the service's thread to end.
    virtual void stop() = 0;
    virtual void refresh() = 0;

    // ID_LOOKUP_STATE_CONTROL: start, stop or refresh when the name is empty
    // or exactly this service's; always passed on to the other services.
    void handleLookupStateControl(wxThreadEvent& event);

    // Any thread: reports a found server. The transport passes with the event
    // to whoever handles it.
    static void postServerFound(LookupService* service, Transport* transport, const wxString& lookupText);

    wxString name;
    Application* const application;
    wxString description;
    // 1 stopped, 0 running; for the services that own a worker thread.
    int runState = 1;
    // Guards runState and worker in start, stop and refresh. stop joins the
    // worker while holding it, so a worker never takes it. Not joinable while
    // no worker runs (or its start was refused).
    std::mutex lock;
    WorkerThread worker;
    std::atomic<bool> stopRequested{false};
    // Where the service binds its handlers and posts what it finds.
    wxEvtHandler* const bus;
};
