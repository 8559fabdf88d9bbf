/*
 * Turns servers reported on the event bus into connections, keeps them in a map by id, and takes
 * them down again one by one or all together. A found server passes the hold, limit and duplicate
 * checks before a Connection is created for its transport; the entry stays until that connection
 * reports its closed state, and only then is it deleted. Other threads reach the map through
 * queries that take connectionsLock. A shutdown stops the refresh, asks the lookups to stop and
 * every connection to close, waits for the map to empty, and then lets the final handler delete
 * the lookup services and post the application's cleanup event.
 */
#include "server/ConnectionManager.h"

#include <chrono>
#include <cstring>

#include <wx/log.h>

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/HostPortPayload.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/ThreadStart.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "server/Transport.h"
#include "core/AsciiCase.h"

namespace {
// Goes over the bus instead of calling a service directly, so the shutdown thread can use it just
// as the main-thread handlers do.
void postLookupControl(int command, wxEvtHandler* bus)
{
    LookupStateControlEvent control;
    control.command = command;
    postPayloadEvent(ID_LOOKUP_STATE_CONTROL, control, bus);
}
}

ConnectionManager::ConnectionManager(Application* app, UsbAnswerSink* driver, ProtocolHandlerFactory& handlers,
                                     const LookupServiceMaker& makeServices, wxEvtHandler* eventBus)
    : driverRef(driver), handlerFactory(handlers), application(app), bus(eventBus)
{
    wxString caFile = application->readConfigString("/General/SSLCAFile", wxString());
    if (!caFile.empty())
        wxLogMessage("Using SSL CA File %s", caFile);

    // Bound before the lookup services are made, so that a server reported by one of them at once
    // already finds its handler.
    bindHandlers(true);

    // An empty maker leaves the manager without lookup services. The released pointers are owned
    // by the list from here on and deleted either by the finished handler or by the destructor.
    if (makeServices) {
        for (std::unique_ptr<LookupService>& service : makeServices(*this))
            services.push_back(service.release());
    }

    // Without the refresh thread the lookups still run; they only are not
    // asked to look again now and then.
    startThread(refreshThread, "lookup refresh", &ConnectionManager::refreshThreadRoutine, this);
}

ConnectionManager::~ConnectionManager()
{
    // Joined before anything else is torn down: the shutdown thread uses this object up to its
    // last event, and it calls stopRefresh itself, so the call below must not try to join the
    // refresh thread at the same moment.
    if (shutdownThread.joinable())
        shutdownThread.join();
    // Normally the shutdown has done all of this already; a manager that is
    // deleted without it still leaves no thread or binding behind.
    stopRefresh();
    bindHandlers(false);
    // All services are stopped and shut down before the first one is deleted. After a completed
    // shutdown the list is already empty and both loops do nothing.
    for (LookupService* service : services) {
        service->stop();
        service->shutdown();
    }
    for (LookupService* service : services)
        delete service;
    services.clear();
    if (!connections.empty())
        wxLogError("Connection manager deleted with %u connections still open", unsigned(connections.size()));
}

void ConnectionManager::bindHandlers(bool bind)
{
    // Makes a repeated call harmless: the finished handler unbinds, and the destructor asks for
    // the same again.
    if (bind == handlersBound)
        return;
    handlersBound = bind;
    // One list of events serves both directions, so whatever is bound here is also unbound. A
    // handler left bound would be called on a deleted manager.
    auto apply = [this, bind](int id, void (ConnectionManager::*method)(wxThreadEvent&)) {
        if (bind)
            bindThreadEvent(id, method, this, bus);
        else
            unbindThreadEvent(id, method, this, bus);
    };
    apply(ID_SERVER_FOUND, &ConnectionManager::handleServerFound);
    apply(ID_MANUAL_HUB_REMOVE, &ConnectionManager::handleManualHubRemove);
    apply(ID_CONNECTION_EVENT, &ConnectionManager::handleConnectionEvent);
    apply(ID_SHUTDOWN_CONNECTIONS, &ConnectionManager::handleShutdownConnections);
    apply(ID_REFRESH_LOOKUPS, &ConnectionManager::handleRefreshLookups);
    apply(ID_CLOSE_ALL_CONNECTIONS, &ConnectionManager::handleCloseAllConnections);
    apply(ID_CONNECTION_MANAGER_FINISHED, &ConnectionManager::handleConnectionManagerFinished);
    apply(ID_HOLD_CONNECTIONS, &ConnectionManager::handleHoldConnections);
    apply(ID_RELEASE_CONNECTIONS, &ConnectionManager::handleReleaseConnections);
}

// ---- queries from any thread -----------------------------------------------

size_t ConnectionManager::connectionCount()
{
    std::lock_guard<std::mutex> lock(connectionsLock);
    return connections.size();
}

// A snapshot: a connection may be gone by the time its id is used, so callers must be ready for
// withConnection to return false.
std::vector<uint16_t> ConnectionManager::connectionIds()
{
    std::lock_guard<std::mutex> lock(connectionsLock);
    std::vector<uint16_t> ids;
    ids.reserve(connections.size());
    for (const auto& entry : connections)
        ids.push_back(entry.first);
    return ids;
}

// Runs the callback with connectionsLock held. Since a connection leaves the map under the same
// lock before it is deleted, it cannot vanish during the callback. The callback must not keep the
// reference, nor call a method here that takes the lock, as the mutex is not recursive.
bool ConnectionManager::withConnection(uint16_t connectionId, const std::function<void(Connection&)>& use)
{
    std::lock_guard<std::mutex> lock(connectionsLock);
    auto found = connections.find(connectionId);
    if (found == connections.end() || found->second == nullptr)
        return false;
    use(*found->second);
    return true;
}

// An unknown id gives an empty text, as it does in the two queries that follow.
wxString ConnectionManager::getConnectionIpAsString(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(connectionsLock);
    auto found = connections.find(connectionId);
    return found == connections.end() ? wxString() : found->second->transport->getPeerAddressString();
}

wxString ConnectionManager::getConnectionLookupText(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(connectionsLock);
    auto found = connections.find(connectionId);
    return found == connections.end() ? wxString() : found->second->getServerSerial();
}

wxString ConnectionManager::getSSLPeerInfoString(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(connectionsLock);
    auto found = connections.find(connectionId);
    return found == connections.end() ? wxString() : found->second->transport->getPeerCertificateDetails();
}

// Only connections with the feature both available and enabled are compared; the first one that
// announced the same 16 bytes ends the search.
bool ConnectionManager::isFarlumePeerConnected(const uint8_t (&id)[16])
{
    std::lock_guard<std::mutex> lock(connectionsLock);
    for (const auto& entry : connections) {
        const Connection* connection = entry.second;
        if (!connection->farlumeAvailable || !connection->farlumeEnabled)
            continue;
        uint8_t announced[16];
        // Copied through the getter, because the connection's receive thread may be writing the
        // field during its hello.
        connection->getFarlumeId(announced);
        if (std::memcmp(announced, id, sizeof announced) == 0)
            return true;
    }
    return false;
}

// ---- found servers -----------------------------------------------------------

void ConnectionManager::discardTransport(Transport* transport)
{
    Transport::discard(transport);
}

// The caller holds connectionsLock. When the transport carries a peer id, only the address and
// that id are compared and the lookup text is ignored.
bool ConnectionManager::isDuplicate(const Transport* found, const wxString& lookupText) const
{
    // A server reached through the rendezvous is known by its peer id: the
    // text it came with is a role text shared by many servers (or the echo
    // of our own), so it would make a second server wait for the first.
    static const uint8_t noId[sizeof found->transportId] = {};
    const bool hasPeerId = std::memcmp(found->transportId, noId, sizeof noId) != 0;
    return isConnected(found->host, found->port, lookupText, hasPeerId ? found->transportId : nullptr);
}

// Takes no lock itself; the caller must hold connectionsLock. The address is tried first, so "HUB"
// and "hub" on the same port are one server. A server reached under another address, such as its
// name once and its IP number the next time, is recognised only by the second test, on peer id or
// lookup text.
bool ConnectionManager::isConnected(const wxString& host, int port, const wxString& lookupText,
                                    const uint8_t* peerId) const
{
    for (const auto& entry : connections) {
        const Connection* connection = entry.second;
        const Transport* own = connection->transport;
        if (own->port == port && equalsIgnoringAsciiCase(own->host, host))
            return true;
        if (peerId != nullptr) {
            if (std::memcmp(own->transportId, peerId, sizeof own->transportId) == 0)
                return true;
        } else if (!lookupText.empty() && connection->hasServerSerial(lookupText)) {
            // Before its hello a connection's serial is its own lookup text;
            // an empty text (an mDNS answer without TXT) says nothing about
            // identity.
            return true;
        }
    }
    return false;
}

namespace {
// Lower-cased so that the key ignores case just as isConnected does: "Hub" with port 7000 gives
// "hub:7000". Inserting, looking up and erasing must all use this key.
wxString refusalKey(const wxString& host, int port)
{
    return asciiLower(wxString::Format("%s:%d", host, port));
}
}

// A preliminary answer, valid only while the lock is held: the map can change after the return, so
// handleServerFound makes its own checks once the transport arrives.
bool ConnectionManager::takesServer(const wxString& host, int port, const wxString& lookupText)
{
    if (hold || shuttingDown)
        return false;
    std::unique_lock<std::mutex> lock(connectionsLock);
    // A server already said to be past the bound has not been connected
    // since: no need to look through every connection for it again.
    if (connections.size() >= maxConnections && refusedServers.count(refusalKey(host, port)) != 0)
        return false;
    // Tested before the limit, so that a server which is already connected is not reported as
    // refused when the map is full.
    if (isConnected(host, port, lookupText, nullptr))
        return false;
    if (connections.size() < maxConnections)
        return true;
    lock.unlock();
    sayRefused(host, port);
    return false;
}

// Once the set is full, further servers are refused without a message, which bounds both the
// memory used and the number of log lines.
void ConnectionManager::sayRefused(const wxString& host, int port)
{
    // Said once for each server, not at every refresh; again only after it
    // has been connected in between.
    if (refusedServers.size() >= maxRefusedRemembered)
        return;
    if (!refusedServers.insert(refusalKey(host, port)).second)
        return;
    wxLogError("Already %u connections, the most there may be: not connecting to %s:%d", unsigned(maxConnections),
               host, port);
}

// The caller holds connectionsLock. Tries each id from 1 to 65535 at most once, starting at
// nextConnectionId and going from 65535 back to 1; 0 is never given out and means that none is
// free. Counting onwards, instead of taking the lowest free id, keeps a just closed connection's
// id out of use until the count comes round again.
uint16_t ConnectionManager::chooseConnectionId() const
{
    uint16_t id = nextConnectionId == 0 ? 1 : nextConnectionId;
    for (unsigned tries = 0; tries < 65535; ++tries) {
        if (connections.find(id) == connections.end())
            return id;
        id = id == 65535 ? 1 : uint16_t(id + 1);
    }
    return 0;
}

void ConnectionManager::handleServerFound(wxThreadEvent& event)
{
    LookupStateChangePayload found;
    if (!readPayload(event, found))
        return;
    // Taken once: the event's copies hand it to nobody else.
    Transport* const transport = found.takeTransport();
    if (transport == nullptr)
        return;
    if (hold || shuttingDown) {
        discardTransport(transport);
        return;
    }
    std::unique_lock<std::mutex> lock(connectionsLock);
    // Each connection costs several threads and descriptors: past the bound,
    // found servers are let go rather than exhausting the system.
    if (connections.size() >= maxConnections) {
        // Released first, so that no query from another thread waits while the refusal is logged
        // and the transport discarded.
        lock.unlock();
        sayRefused(transport->host, transport->port);
        discardTransport(transport);
        return;
    }
    if (isDuplicate(transport, found.lookupText)) {
        lock.unlock();
        discardTransport(transport);
        return;
    }
    uint16_t id = chooseConnectionId();
    if (id == 0) {
        lock.unlock();
        wxLogError("No connection id is free, not connecting to %s:%d", transport->host, transport->port);
        discardTransport(transport);
        return;
    }
    if (!refusedServers.empty())
        refusedServers.erase(refusalKey(transport->host, transport->port));
    // The lock is still held while the connection is built, so no other thread can find the id
    // before its object exists. The connection takes over the transport and starts by itself.
    connections[id] = new Connection(id, found.lookupText, transport, application, driverRef,
                                     handlerFactory, bus);
    // After id 65535 this wraps to 0, which chooseConnectionId reads as 1.
    nextConnectionId = uint16_t(id + 1);
}

void ConnectionManager::handleManualHubRemove(wxThreadEvent& event)
{
    // Skipped so that other handlers of this event on the bus receive it too.
    event.Skip();
    HostPortPayload server;
    if (!readPayload(event, server))
        return;
    std::lock_guard<std::mutex> lock(connectionsLock);
    for (const auto& entry : connections) {
        const Transport* transport = entry.second->transport;
        if (transport->port == server.port && equalsIgnoringAsciiCase(transport->host, server.host)) {
            // Only asks for the close; the entry stays in the map until the closed event arrives.
            // Stopping at the first match is enough, because handleServerFound never admits a
            // second connection with the same host and port.
            postIntEvent(ID_CLOSE_CONNECTION, entry.first, bus);
            return;
        }
    }
}

void ConnectionManager::handleConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent record;
    if (!readPayload(event, record) || record.state != ConnectionEvent::stateClosed)
        return;
    Connection* closed = nullptr;
    {
        std::lock_guard<std::mutex> lock(connectionsLock);
        auto found = connections.find(record.connectionId);
        // An id that is no longer in the map is ignored, so a repeated closed event cannot delete
        // a connection twice.
        if (found == connections.end())
            return;
        closed = found->second;
        connections.erase(found);
        if (connections.empty())
            connectionsGone.notify_all();
    }
    // Deleted after the lock is released, because the destructor joins the connection's close
    // thread and queries should not wait for that. Nobody can still reach the object through the
    // map, as it was removed under the lock.
    delete closed;
    finishShutdownWithoutThread();
}

// Used only when the shutdown thread could not be started. It is tried after every closed
// connection, and clearing the flag ensures that the end is reported once.
void ConnectionManager::finishShutdownWithoutThread()
{
    if (!shutdownOnMainThread)
        return;
    {
        std::lock_guard<std::mutex> lock(connectionsLock);
        if (!connections.empty())
            return;
    }
    shutdownOnMainThread = false;
    postEvent(ID_CONNECTION_MANAGER_FINISHED, bus);
}

// ---- refresh, hold, shutdown -------------------------------------------------

void ConnectionManager::handleRefreshLookups(wxThreadEvent&)
{
    postLookupControl(LookupService::commandRefresh, bus);
}

void ConnectionManager::handleCloseAllConnections(wxThreadEvent&)
{
    postIntEvent(ID_CLOSE_CONNECTION, -1, bus);
}

// Affects only servers found from now on; open connections stay. A server found during the hold is
// discarded, not kept, so after the release it has to be found again.
void ConnectionManager::handleHoldConnections(wxThreadEvent& event)
{
    event.Skip();
    hold = true;
}

void ConnectionManager::handleReleaseConnections(wxThreadEvent& event)
{
    event.Skip();
    hold = false;
}

// The period is read once, when the thread starts, so a changed setting has no effect on a running
// thread. A setting of 0 becomes 1 second, a missing one 30. The wait comes before the post, so
// the first refresh follows one full period after the start.
void ConnectionManager::refreshThreadRoutine()
{
    // A period below one second would flood the bus with refreshes.
    int period = application->readConfigInt("/General/AutoRefreshLookupPeriod", 30);
    if (period < 1)
        period = 1;
    std::unique_lock<std::mutex> lock(refreshLock);
    while (!refreshStop) {
        // True only when a stop was requested, whatever woke the thread; false means that the
        // whole period has passed.
        if (refreshWake.wait_for(lock, std::chrono::seconds(period), [this] { return refreshStop.load(); }))
            return;
        postEvent(ID_REFRESH_LOOKUPS, bus);
    }
}

// May be called more than once: after the first join the thread is no longer joinable.
void ConnectionManager::stopRefresh()
{
    {
        // The flag is set under the lock so that the refresh thread cannot test it, miss the
        // notification and then sleep for another whole period.
        std::lock_guard<std::mutex> lock(refreshLock);
        refreshStop = true;
    }
    refreshWake.notify_all();
    if (refreshThread.joinable())
        refreshThread.join();
}

void ConnectionManager::handleShutdownConnections(wxThreadEvent&)
{
    if (shuttingDown)
        return;
    // Set before any connection is asked to close: handleServerFound discards new servers from now
    // on, so the map can only shrink and the wait for it to empty can end.
    shuttingDown = true;
    // The waiting needs its own thread, because connections are removed by handleConnectionEvent
    // on the main thread; waiting here would block the very handler that empties the map.
    if (startThread(shutdownThread, "connection shutdown", &ConnectionManager::shutdownThreadRoutine, this))
        return;
    // The same steps here; the last connection to close reports the end.
    stopRefresh();
    postLookupControl(LookupService::commandStop, bus);
    postIntEvent(ID_CLOSE_CONNECTION, -1, bus);
    // Set before the call below, which reports the end at once if no connection is open; otherwise
    // the closed event of the last one does.
    shutdownOnMainThread = true;
    finishShutdownWithoutThread();
}

void ConnectionManager::shutdownThreadRoutine()
{
    // The refresh ends first, so that no new refresh request is posted behind the stop command.
    stopRefresh();
    postLookupControl(LookupService::commandStop, bus);
    postIntEvent(ID_CLOSE_CONNECTION, -1, bus);
    {
        std::unique_lock<std::mutex> lock(connectionsLock);
        // Returns at once when there are no connections; otherwise handleConnectionEvent wakes it
        // after erasing the last one.
        connectionsGone.wait(lock, [this] { return connections.empty(); });
    }
    postEvent(ID_CONNECTION_MANAGER_FINISHED, bus);
}

void ConnectionManager::handleConnectionManagerFinished(wxThreadEvent&)
{
    if (finished)
        return;
    // Handlers are unbound before the services go, and the cleanup event is posted last, so by the
    // time it is handled no lookup service exists any more.
    finished = true;
    bindHandlers(false);
    for (LookupService* service : services)
        service->shutdown();
    for (LookupService* service : services)
        delete service;
    services.clear();
    postEvent(ID_APP_CLEANUP, bus);
}
