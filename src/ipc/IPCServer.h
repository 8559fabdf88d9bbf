#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include "core/ThreadEvents.h"

class Application;
class GivenUpUseRequests;
class IPCHost;
class ListenFor;
class SyncClass;

// The local command channel: transports (see PosixIPCServer) carry request
// texts to processRequest, which hands each one to the main thread and waits
// for its reply and, for commands that need it, for their real outcome.
class IPCServer : public wxObject {
public:
    // Resolves a server host name (compared without regard to case) to the
    // id of the connection that has it.
    using HostResolver = std::function<bool(const wxString& hostname, uint16_t& connectionId)>;
    // Carries out one request on the main thread; returns the reply. It may
    // register a waiter and store it in sync->waiter.
    using Interpreter = std::function<wxString(IPCServer& server, const wxString& request, SyncClass* sync)>;

    // givenUp: the program's record of the use requests whose command failed,
    // which must outlive the server.
    IPCServer(Application* application, bool isService, GivenUpUseRequests& givenUp, wxEvtHandler* bus = eventBus());
    ~IPCServer() override;

    virtual bool start() = 0;
    virtual void stop();

    // Transport threads only: blocks until the main thread has answered.
    wxString processRequest(const wxString& request);

    // Main thread: a waiter for the device, appended to the waiters. A use
    // waiter gets a ticket of its own, which its use request carries.
    ListenFor* registerWaiter(uint32_t address, uint16_t connectionId, int waitKind);
    ListenFor* registerListWaiter(const wxString& serverSerial);

    // A device address text: one decimal number (connection id times 2^32
    // plus address) or a host name, a dot and the decimal address.
    bool parseAddress(const wxString& text, uint32_t& address, uint16_t& connectionId) const;

    // Main thread: carries out one request as received and returns its
    // reply. A command that waits for an outcome stores its waiter in
    // sync->waiter (no waiter without a sync).
    wxString interpretRequest(const wxString& received, SyncClass* sync);
    // Main thread: queues the event that one XML payload element describes.
    wxString injectEvent(const wxString& xml);

    // The application's reports and records; without one they are empty.
    void setHost(IPCHost* ipcHost) { host = ipcHost; }
    void setHostResolver(HostResolver resolver) { hostResolver = std::move(resolver); }
    // Takes the place of the command interpreter (transport tests).
    void setInterpreter(Interpreter interpreter) { interpret = std::move(interpreter); }
    // How long a waiter may stay silent before the reply is the time-out text.
    void setWaiterTimeout(std::chrono::milliseconds limit) { waiterTimeout = limit; }

    bool isService;
    Application* application;

protected:
    void bindEvents();
    void unbindEvents();
    // Ends every request still waiting for the main thread (used by stop, when
    // no handler will answer them any more).
    void failPendingRequests();
    // Ends every wait for an outcome (used by stop, before any transport is
    // closed): no handler will see the outcome any more, and a reply cut off
    // by the closing transport would look to the asker like no failure.
    void failWaiters();

    std::atomic<bool> stopRequested{false};
    std::mutex waitersMutex;
    std::vector<ListenFor*> waiters;
    bool waitersClosed = false; // under waitersMutex

private:
    // Appends the waiter; one registered after stop is finished at once
    // instead (nothing could complete it any more).
    ListenFor* addWaiter(ListenFor* waiter);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    // The driver put a granted device on a virtual port, or could not.
    void handleDeviceAttach(wxThreadEvent& event);
    void handleIPCRequest(wxThreadEvent& event);
    void handleListReverseClientsAck(wxThreadEvent& event);

    wxEvtHandler* bus;
    IPCHost* host = nullptr;
    bool eventsBound = false;
    // A use command answered FAILED is marked here (on its transport thread);
    // the protocol handlers do not send its request or give its grant back.
    GivenUpUseRequests& givenUpUses;
    HostResolver hostResolver;
    Interpreter interpret;
    std::chrono::milliseconds waiterTimeout{3000};
    // Requests handed to the main thread and not answered yet.
    std::mutex pendingMutex;
    std::vector<SyncClass*> pending;
    bool acceptingRequests = true;
    // The last ticket given to a use waiter (main thread).
    uint32_t lastUseTicket = 0;
};
