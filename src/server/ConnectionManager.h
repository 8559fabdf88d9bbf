#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include "core/ThreadEvents.h"

class Application;
class ClientDriver;
class Connection;
class LookupService;
class Transport;

// Owns every server connection and the lookup services that find servers.
// Each found server becomes a Connection with a 16-bit id unless it is
// already connected; a connection is deleted once it has closed. A refresh
// thread asks the services to look again now and then, and the shutdown
// thread closes everything before the application cleans up.
//
// All handlers run on the main thread. The connection map changes only there
// and always under connectionsLock; other threads read it under that lock.
class ConnectionManager : private wxObject {
public:
    ConnectionManager(Application* application, ClientDriver** driverRef, wxEvtHandler* bus = eventBus());
    // Joins the shutdown thread. The shutdown must have finished (or never
    // have run with no connection made).
    ~ConnectionManager() override;

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Any thread: facts about one connection, empty when the id is unknown.
    wxString getConnectionIpAsString(uint16_t connectionId);
    wxString getConnectionLookupText(uint16_t connectionId);
    wxString getSSLPeerInfoString(uint16_t connectionId);

    void handleServerFound(wxThreadEvent& event);
    void handleManualHubRemove(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handleShutdownConnections(wxThreadEvent& event);
    void handleRefreshLookups(wxThreadEvent& event);
    void handleCloseAllConnections(wxThreadEvent& event);
    void handleConnectionManagerFinished(wxThreadEvent& event);
    void handleHoldConnections(wxThreadEvent& event);
    void handleReleaseConnections(wxThreadEvent& event);

    void refreshThreadRoutine();
    void shutdownThreadRoutine();

    // The next free id from nextConnectionId on (65535 is followed by 1, 0 is
    // never used); 0 when all are in use. Call with connectionsLock held.
    uint16_t chooseConnectionId() const;

    // The most connections at once; servers found beyond it are discarded.
    static constexpr size_t maxConnections = 512;

    // Closes and deletes the transport of a server that is not connected.
    static void discardTransport(Transport* transport);

    std::thread refreshThread;
    std::thread shutdownThread;
    std::mutex connectionsLock;
    std::vector<LookupService*> services;
    std::atomic<bool> refreshStop{false};
    bool hold = false;
    ClientDriver** const driverRef;
    Application* const application;
    std::unordered_map<uint16_t, Connection*> connections;
    uint16_t nextConnectionId = 1;
    wxEvtHandler* const bus;

private:
    void bindHandlers(bool bind);
    bool isDuplicate(const Transport* found, const wxString& lookupText) const;
    // Ends the refresh thread at once (its sleep is cut short) and joins it.
    void stopRefresh();

    std::mutex refreshLock;
    std::condition_variable refreshWake;
    // Notified under connectionsLock when the last connection is gone; the
    // shutdown thread waits on it.
    std::condition_variable connectionsGone;

    bool handlersBound = false;
    // Set when the shutdown begins: from then on found servers are discarded,
    // so no connection appears that the shutdown would wait for in vain.
    bool shuttingDown = false;
    // The shutdown thread could not be started: the main thread reports the
    // end once the last connection has closed.
    bool shutdownOnMainThread = false;
    void finishShutdownWithoutThread();
    bool finished = false;
};
