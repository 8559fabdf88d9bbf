/*
 * Passes command requests from transport threads to the main thread and brings the replies back.
 * processRequest queues an event on the bus and blocks; handleIPCRequest runs the interpreter and
 * completes the request. If the command left a waiter, the transport thread then blocks again
 * until one of the other event handlers finishes it, or the time limit passes. Pending requests
 * and waiters are shared between the threads, each list under its own mutex. Stopping unbinds the
 * handlers first, then fails whatever still waits in either list.
 */
#include "ipc/IPCServer.h"

#include <algorithm>

#include <wx/log.h>

#include "core/BindAckEvent.h"
#include "core/DeviceAttachEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/GivenUpUseRequests.h"
#include "core/IPCRequestPayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "ipc/IPCHost.h"
#include "ipc/ListenFor.h"
#include "ipc/SyncClass.h"

IPCServer::IPCServer(Application* app, bool service, GivenUpUseRequests& givenUp, wxEvtHandler* eventTarget)
    : isService(service), application(app), bus(eventTarget), givenUpUses(givenUp)
{
    bindEvents();
}

IPCServer::~IPCServer()
{
    unbindEvents();
}

void IPCServer::bindEvents()
{
    if (eventsBound || bus == nullptr)
        return;
    eventsBound = true;
    bindThreadEvent(ID_DEVICE_EVENT, &IPCServer::handleDeviceEvent, this, bus);
    bindThreadEvent(ID_BIND_ACK, &IPCServer::handleBindAck, this, bus);
    bindThreadEvent(ID_DEVICE_ATTACH, &IPCServer::handleDeviceAttach, this, bus);
    bindThreadEvent(ID_IPC_REQUEST, &IPCServer::handleIPCRequest, this, bus);
    bindThreadEvent(ID_LIST_REVERSE_CLIENTS_ACK, &IPCServer::handleListReverseClientsAck, this, bus);
}

void IPCServer::unbindEvents()
{
    // Both stop and the destructor come here, so a second call must do nothing.
    if (!eventsBound)
        return;
    eventsBound = false;
    unbindThreadEvent(ID_DEVICE_EVENT, &IPCServer::handleDeviceEvent, this, bus);
    unbindThreadEvent(ID_BIND_ACK, &IPCServer::handleBindAck, this, bus);
    unbindThreadEvent(ID_DEVICE_ATTACH, &IPCServer::handleDeviceAttach, this, bus);
    unbindThreadEvent(ID_IPC_REQUEST, &IPCServer::handleIPCRequest, this, bus);
    unbindThreadEvent(ID_LIST_REVERSE_CLIENTS_ACK, &IPCServer::handleListReverseClientsAck, this, bus);
}

namespace {
// Begins with "FAILED", so that a control client ends with its failure code.
const char* const stoppingReply = "FAILED: Client exiting";
}

void IPCServer::stop()
{
    // Unbound first: failing the requests is only final once no handler can still take one from
    // the bus.
    unbindEvents();
    failPendingRequests();
    failWaiters();
}

void IPCServer::failPendingRequests()
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    // Cleared under the lock that processRequest holds while it adds to pending. A request is
    // therefore either in the list and failed below, or it sees false and returns the same reply
    // itself.
    acceptingRequests = false;
    // Their events will never be handled now: answer them here so that no
    // transport thread waits for ever.
    for (SyncClass* sync : pending)
        sync->complete(stoppingReply);
}

void IPCServer::failWaiters()
{
    std::lock_guard<std::mutex> lock(waitersMutex);
    waitersClosed = true;
    // finish takes the waiter's own mutex while waitersMutex is held. Any other code that needs
    // both must lock in this order, or the two threads can deadlock.
    for (ListenFor* waiter : waiters)
        waiter->finish(stoppingReply);
}

wxString IPCServer::processRequest(const wxString& request)
{
    // Lives on this thread's stack while pending and the event point to it, so this call may not
    // return before the reply is in and the pointer is out of pending.
    SyncClass sync;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (!acceptingRequests)
            return stoppingReply;
        pending.push_back(&sync);
    }
    wxString reply;
    {
        std::unique_lock<std::mutex> lock(*sync.mutex);
        IPCRequestPayload payload;
        payload.sync = &sync;
        payload.request = request;
        postPayloadEvent(ID_IPC_REQUEST, payload, bus);
        // The predicate covers both a reply that came before the wait began and a spurious
        // wake-up.
        sync.cond->wait(lock, [&] { return sync.done; });
        reply = sync.reply;
    }
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pending.erase(std::remove(pending.begin(), pending.end(), &sync), pending.end());
    }

    // Read only after the reply is in, because the interpreter sets it on the main thread before
    // the request is completed.
    ListenFor* waiter = sync.waiter;
    if (waiter == nullptr)
        return reply;
    {
        std::unique_lock<std::mutex> lock(*waiter->mutex);
        while (!waiter->done) {
            // done is checked again on a time-out, so an outcome that arrives just as the limit
            // runs out still counts.
            if (waiter->cond->wait_for(lock, waiterTimeout) == std::cv_status::timeout && !waiter->done) {
                reply = wxString::Format("FAILED: API Timeout %d sec", 3);
                break;
            }
        }
        // A failure stands for a list too: an empty list is a valid answer.
        if (waiter->done) {
            // With neither a failure nor a list, the interpreter's own reply stands, as for a use
            // or release that succeeded.
            if (!waiter->failureText.empty())
                reply = waiter->failureText;
            else if (waiter->listReverse)
                reply = waiter->listText;
        }
    }
    {
        // The waiter's mutex has been released by now, which keeps the lock order. Handlers walk
        // the list under waitersMutex, so after the erase none of them can reach the waiter and it
        // can be deleted below.
        std::lock_guard<std::mutex> lock(waitersMutex);
        waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
    }
    // The command has failed: its request, if it has not gone out yet, must
    // not, and a grant that comes after it must not put the device on the
    // machine behind the caller's back. Marked here, before the reply goes
    // out, and not through the main thread, which may be busy for seconds
    // while the grant is checked on its connection's own thread.
    if (waiter->useTicket != 0 && reply.StartsWith("FAILED"))
        givenUpUses.givenUp(waiter->useTicket);
    delete waiter;
    return reply;
}

ListenFor* IPCServer::registerWaiter(uint32_t address, uint16_t connectionId, int waitKind)
{
    auto* waiter = new ListenFor();
    waiter->address = address;
    waiter->connectionId = connectionId;
    waiter->waitKind = waitKind;
    if (waitKind == ListenFor::waitForUse) {
        // 0 means no ticket, so after 4294967295 the count goes on with 1.
        if (++lastUseTicket == 0)
            ++lastUseTicket;
        waiter->useTicket = lastUseTicket;
    }
    return addWaiter(waiter);
}

ListenFor* IPCServer::registerListWaiter(const wxString& serverSerial)
{
    auto* waiter = new ListenFor();
    waiter->serverSerial = serverSerial.Clone();
    waiter->listReverse = true;
    return addWaiter(waiter);
}

ListenFor* IPCServer::addWaiter(ListenFor* waiter)
{
    std::lock_guard<std::mutex> lock(waitersMutex);
    if (waitersClosed)
        waiter->finish(stoppingReply);
    else
        waiters.push_back(waiter);
    // Returned even when already finished: the request that owns it still has to read the failure
    // and delete it.
    return waiter;
}

void IPCServer::handleIPCRequest(wxThreadEvent& event)
{
    IPCRequestPayload payload;
    if (!readPayload(event, payload) || payload.sync == nullptr)
        return;
    wxString reply =
        interpret ? interpret(*this, payload.request, payload.sync) : interpretRequest(payload.request, payload.sync);
    payload.sync->complete(reply);
}

void IPCServer::handleBindAck(wxThreadEvent& event)
{
    // Lets other handlers bound to the same event on the bus see it too; without this the dispatch
    // would end here.
    event.Skip();
    BindAckEvent ack;
    if (!readPayload(event, ack))
        return;
    // These statuses do not end the wait; the waiter stays until another event or the time limit
    // ends it.
    if (ack.status == 0 || (ack.status >= 5 && ack.status <= 7))
        return;
    // Kept for statuses without a text of their own, such as 2 or 3.
    wxString failure = "FAILED";
    if (ack.status == 1)
        failure = "FAILED: Error";
    else if (ack.status == 4)
        failure = "FAILED: Unauthorized";
    else if (ack.status == 8)
        failure = "FAILED: Already in use";
    std::lock_guard<std::mutex> lock(waitersMutex);
    for (ListenFor* waiter : waiters) {
        if (waiter->matches(ack.address, ack.connectionId)) {
            waiter->finish(failure);
            return;
        }
    }
}

void IPCServer::handleDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!readPayload(event, device))
        return;
    // A device can be in use by another client; that neither completes a use nor ends a wait for
    // release.
    bool inUseByUs = device.isInUse() && device.boundToReportingConnection();
    std::lock_guard<std::mutex> lock(waitersMutex);
    for (ListenFor* waiter : waiters) {
        if (!waiter->matches(device.address, device.connectionId))
            continue;
        if (device.isInUse()) {
            if (waiter->waitKind == ListenFor::waitForUse && inUseByUs) {
                // Remembered because the attach report may come later; handleDeviceAttach then
                // finds it set and finishes the wait.
                waiter->inUseSeen = true;
                if (waiter->attachedSeen)
                    waiter->finish();
            }
        } else if (waiter->waitKind == ListenFor::waitForRelease) {
            waiter->finish();
        }
    }
}

void IPCServer::handleDeviceAttach(wxThreadEvent& event)
{
    event.Skip();
    DeviceAttachEvent outcome;
    if (!readPayload(event, outcome))
        return;
    std::lock_guard<std::mutex> lock(waitersMutex);
    for (ListenFor* waiter : waiters) {
        // A list waiter keeps the default waitKind, which equals waitForUse, so listReverse has to
        // be tested as well.
        if (waiter->waitKind != ListenFor::waitForUse || waiter->listReverse ||
            !waiter->matches(outcome.address, outcome.connectionId))
            continue;
        if (!outcome.attached) {
            waiter->finish("FAILED: Not attached");
            continue;
        }
        waiter->attachedSeen = true;
        if (waiter->inUseSeen)
            waiter->finish();
    }
}

void IPCServer::handleListReverseClientsAck(wxThreadEvent& event)
{
    event.Skip();
    ListReverseClientsAckPayload ack;
    if (!readPayload(event, ack))
        return;
    std::lock_guard<std::mutex> lock(waitersMutex);
    for (ListenFor* waiter : waiters) {
        // Only list waiters: a use waiter (empty serial) finished by a list
        // answer would report a device as used when it is not.
        if (!waiter->listReverse || waiter->serverSerial.length() != ack.serverSerial.length() ||
            waiter->serverSerial != ack.serverSerial)
            continue;
        {
            // Held only for the copy: finish locks the same non-recursive mutex and would deadlock
            // inside this block. The text is stored before done is set, so the woken request finds
            // it complete.
            std::lock_guard<std::mutex> waiterLock(*waiter->mutex);
            waiter->listText = ack.clients.Clone();
        }
        waiter->finish();
    }
}

namespace {

// Digits only: the framework's conversion would also take a sign (wrapping
// "-1" round to the largest number) and leading blanks.
bool decimalNumber(const wxString& text, unsigned long long& number)
{
    if (text.empty())
        return false;
    for (wxUniChar c : text)
        if (c < '0' || c > '9')
            return false;
    // Still fails for digits that do not fit 64 bits, such as 18446744073709551616.
    return text.ToULongLong(&number, 10);
}

} // namespace

bool IPCServer::parseAddress(const wxString& text, uint32_t& address, uint16_t& connectionId) const
{
    // Searched from the end, because host names contain dots themselves: "my.host.5" gives
    // "my.host" and address 5.
    int dot = text.Find('.', true);
    if (dot == wxNOT_FOUND) {
        unsigned long long number = 0;
        if (!decimalNumber(text, number))
            return false;
        // The low 32 bits are the address and the connection id sits above them: 4294967301 is
        // 2^32 + 5, so address 5 on connection 1.
        address = uint32_t(number);
        connectionId = uint16_t(number >> 32);
        return true;
    }
    unsigned long long number = 0;
    if (!decimalNumber(text.Mid(size_t(dot) + 1), number))
        return false;
    uint16_t connection = 0;
    wxString hostname = text.Left(size_t(dot));
    // A resolver that was set replaces the host entirely; with neither, no name is found.
    bool found = hostResolver ? hostResolver(hostname, connection)
                              : host != nullptr && host->resolveHostName(hostname, connection);
    if (!found)
        return false;
    // Written only once both parts are valid, so a failed parse leaves the caller's values as they
    // were.
    address = uint32_t(number);
    connectionId = connection;
    return true;
}
