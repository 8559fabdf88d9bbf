#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/WorkerThread.h"
#include "server/LookupService.h"

// The servers the user entered by hand, kept in /Settings/ManualHubs as
// "host:port" entries joined by "," (the same key also holds Farlume
// addresses, which the Farlume service handles). The list is reported once
// about a second after start-up, again on every refresh, and an added entry
// at once; what the connection manager would not take is not reported. The
// list holds at most as many entries as there may be connections: an entry
// added past that is not stored.
class ManualLookupService : public LookupService {
public:
    // Asked before a server is reported: whether the connection manager
    // would take it now (nothing is built for a report it would refuse).
    using ServerTaken = std::function<bool(const wxString& host, int port, const wxString& lookupText)>;

    explicit ManualLookupService(Application* application, wxEvtHandler* bus = eventBus(),
                                 ServerTaken takesServer = ServerTaken());
    ~ManualLookupService() override;

    void shutdown() override;
    void start() override;
    void stop() override;
    void refresh() override;

    void handleRefresh(wxThreadEvent& event);
    // HostPortPayload; both pass the event on (the connection manager also
    // closes the connection of a removed entry).
    void handleAddHub(wxThreadEvent& event);
    void handleRemoveHub(wxThreadEvent& event);

    // Reports every usable entry of the list.
    void reportAll();

    // Posts the first ID_MANUAL_LOOKUP_REFRESH one second after construction.
    void delayedRefreshThreadRoutine();

    // Reads one list entry as a server address ("host:port", the port after
    // the last ":"); false for a Farlume address or a malformed entry.
    static bool parseEntry(const wxString& entry, wxString& host, int& port);
    // The ","-separated items of a list text, empty items included.
    static std::vector<wxString> splitEntries(const wxString& text);
    // The entries joined by ",".
    static wxString joinEntries(const std::vector<wxString>& entries);

private:
    void reportServer(const wxString& host, int port, const wxString& lookupText);
    ServerTaken takesServer;
    void endDelayedRefresh();

    WorkerThread delayedRefresh;
    std::mutex delayLock;
    std::condition_variable delayWake;
    bool delayCancelled = false;
    bool handlersBound = false;
};

// True when port is one of the decimal numbers of the ","-separated list.
bool isSSLPort(int port, const wxString& listText);
