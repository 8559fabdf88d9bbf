#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/UniqueFd.h"
#include "server/LookupService.h"

// Finds servers on the local network with one-shot multicast DNS queries for
// one DNS-SD service type. Each search runs on its own thread: one UDP socket
// per IPv4 interface address, one PTR question on each, then answers are
// collected until the search has been idle for lookupTimeout seconds. Every
// datagram that names a server completely (PTR, SRV port and an address) is
// reported as a transport still to be connected. The exchange is done here
// over plain sockets; no system responder is involved.
class LiteLookupService : public LookupService {
public:
    LiteLookupService(Application* application, const wxString& name, const wxString& description,
                      const wxString& serviceType, wxEvtHandler* bus = eventBus());
    // Ends a search still running; the owner normally stopped it already.
    ~LiteLookupService() override;

    void shutdown() override;
    void start() override;
    void stop() override;
    // Cuts a running or finished search short and begins a new one, while
    // auto-find is on and the service has not been stopped.
    void refresh() override;

    // ID_SHOW_SEARCH_PROGRESS: the searches report their begin and end as
    // ID_SEARCH_STATUS_TEXT from now on, until one of them has ended.
    void handleShowSearchProgress(wxThreadEvent& event);

    // Fills addresses with the machine's interface addresses in the order
    // the system lists them, IPv4 ones only; false when they cannot be had.
    using InterfaceAddressLister = bool (*)(std::vector<in_addr>& addresses);
    static bool systemInterfaceAddresses(std::vector<in_addr>& addresses);
    // Lists none, so a search opens no socket and ends at once.
    static bool noInterfaceAddresses(std::vector<in_addr>& addresses);
    // Where every search takes its interface addresses from: the machine's
    // own. Test programs put noInterfaceAddresses here, so a test that
    // forgot to switch auto-find off still sends nothing onto the machine's
    // network; tests that search inside a namespace of their own set a lister
    // there.
    static std::atomic<InterfaceAddressLister> interfaceAddressLister;

    // The DNS-SD service type searched for, such as "_qbusb._tcp".
    wxString serviceType;
    // Idle one-second waits after which a search ends.
    uint8_t lookupTimeout;

    // Shared by both services; set on the main thread, read and cleared by
    // the searches.
    static std::atomic<bool> searchProgressRequested;

    // At most this many sockets, one per interface address.
    static constexpr std::size_t maxSockets = 32;

private:
    // Starts a search; false when its thread was refused (logged). The
    // caller holds lock.
    bool startSearch();
    // Ends the current search thread, if any; the caller holds lock.
    void endSearch();
    void lookupThreadRoutine(bool preferIPv6);
    // Opens the search sockets; false when the interfaces cannot be listed.
    // Not camelCase: its log records carry this function name.
    bool open_client_sockets(uint16_t localPort, std::vector<UniqueFd>& sockets);
    void receiveOne(int socket, uint8_t* buffer, const std::string& question, bool preferIPv6);
    bool autoFindEnabled();
    bool preferIPv6Setting();

    // Written by stop and refresh so a search waiting on its sockets ends at
    // once instead of at its next one-second look at stopRequested.
    int wakeFd = -1;
};
