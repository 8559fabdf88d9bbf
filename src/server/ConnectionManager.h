#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <set>
#include <unordered_map>
#include <vector>

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include "core/ServerConnectionBound.h"
#include "core/ThreadEvents.h"
#include "core/WorkerThread.h"
#include "server/LookupService.h"

class Application;
class UsbAnswerSink;
class Connection;
class ProtocolHandlerFactory;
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
    // Makes the lookup services the manager is to own, in the order it keeps
    // them, and starts those that start at once. The constructor calls it
    // once, after binding its own handlers, with the manager itself: the
    // services take its application and bus, and may ask it later what is
    // connected. Whoever composes the program chooses the services, so the
    // manager knows them only as LookupServices.
    using LookupServiceMaker = std::function<std::vector<std::unique_ptr<LookupService>>(ConnectionManager&)>;

    // handlers makes each connection's protocol handler; it must outlive the
    // manager's connections.
    ConnectionManager(Application* application, UsbAnswerSink* driverRef, ProtocolHandlerFactory& handlers,
                      const LookupServiceMaker& makeServices, wxEvtHandler* bus = eventBus());
    // Joins the shutdown thread. The shutdown must have finished (or never
    // have run with no connection made).
    ~ConnectionManager() override;

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Any thread: facts about one connection, empty when the id is unknown.
    wxString getConnectionIpAsString(uint16_t connectionId);
    wxString getConnectionLookupText(uint16_t connectionId);
    wxString getSSLPeerInfoString(uint16_t connectionId);
    // Any thread: whether a connection that has the rendezvous on has
    // announced that rendezvous id.
    bool isFarlumePeerConnected(const uint8_t (&id)[16]);
    // Any thread: how many connections there are, and their ids (in no
    // order), as the map stands now.
    size_t connectionCount();
    std::vector<uint16_t> connectionIds();
    // Any thread: calls use with the connection of that id under the map
    // lock, which keeps the connection alive until use returns; false when
    // there is no such connection. use must not call back into the manager.
    bool withConnection(uint16_t connectionId, const std::function<void(Connection&)>& use);
    // Main thread: whether a server found as host and port with that lookup
    // text would be connected now, asked before anything is built for it.
    // False while held or shutting down, for a server already connected,
    // and past the bound (said once for each server).
    bool takesServer(const wxString& host, int port, const wxString& lookupText);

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
    static constexpr size_t maxConnections = maxServerConnections;

    // Closes and deletes the transport of a server that is not connected.
    static void discardTransport(Transport* transport);

    WorkerThread refreshThread;
    WorkerThread shutdownThread;
    std::vector<LookupService*> services;
    std::atomic<bool> refreshStop{false};
    bool hold = false;
    UsbAnswerSink* const driverRef;
    ProtocolHandlerFactory& handlerFactory;
    Application* const application;
    uint16_t nextConnectionId = 1;
    wxEvtHandler* const bus;

private:
    // Tests put stand-ins in the map.
    friend struct ConnectionMapProbe;

    std::mutex connectionsLock;
    std::unordered_map<uint16_t, Connection*> connections;
    void bindHandlers(bool bind);
    bool isDuplicate(const Transport* found, const wxString& lookupText) const;
    // Whether a connection has that host and port, that serial, or (with a
    // peer id) that peer id. Call with connectionsLock held.
    bool isConnected(const wxString& host, int port, const wxString& lookupText, const uint8_t* peerId) const;
    // Logs that a server is not taken for the bound, once until it has
    // been connected in between (main thread).
    void sayRefused(const wxString& host, int port);
    static constexpr size_t maxRefusedRemembered = 4096;
    // Servers refused for the bound and already said ("host:port" in lower
    // case); main thread only. Past maxRefusedRemembered, no more are said.
    std::set<wxString> refusedServers;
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
