/*
 * Sends an mDNS question from a worker thread, one per usable IPv4 address, and posts a new
 * TCPTransport for each reply that evaluateAnswer accepts. start, stop and refresh hold lock and
 * steer the thread through runState, stopRequested and wakeFd. The thread must not take lock
 * itself, because endSearch joins it while lock is held. A search opens its sockets, sends the
 * question on each and then polls, handing ready sockets to receiveOne. When it runs out by itself
 * runState stays 0, so that refresh can begin another.
 */
#include "discovery/LiteLookupService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <wx/log.h>

#include "core/Application.h"
#include "core/ErrorText.h"
#include "core/EventIds.h"
#include "core/Translation.h"
#include "core/ThreadStart.h"
#include "core/UniqueFd.h"
#include "discovery/MdnsCodec.h"
#include "server/TCPTransport.h"

namespace {
const char* const autoFindKey = "/General/AutoFind";
const char* const multicastResponseKey = "/General/AutoFindMulticastResponse";
const char* const lookupTimeoutKey = "/General/BonjourLookupTimeout";
constexpr int defaultLookupTimeout = 4;
// One poll waits at most this many milliseconds, so the default lookupTimeout of 4 stands for
// about four seconds of silence.
constexpr int waitMs = 1000;

bool setOption(int socket, int level, int option, const void* value, socklen_t size)
{
    return setsockopt(socket, level, option, value, size) == 0;
}
} // namespace

std::atomic<bool> LiteLookupService::searchProgressRequested{false};
std::atomic<LiteLookupService::InterfaceAddressLister> LiteLookupService::interfaceAddressLister{
    &LiteLookupService::systemInterfaceAddresses};

LiteLookupService::LiteLookupService(Application* app, const wxString& serviceName, const wxString& serviceDescription,
                                     const wxString& type, wxEvtHandler* eventBus)
    : LookupService(app, serviceName, serviceDescription, eventBus), serviceType(type)
{
    // Kept in 8 bits: 260 waits as long as 4.
    int timeout = application != nullptr ? application->readConfigInt(lookupTimeoutKey, defaultLookupTimeout)
                                         : defaultLookupTimeout;
    // A value of 0, or 256 after the cut to 8 bits, ends a search after its first poll.
    lookupTimeout = uint8_t(timeout);
    // Non-blocking, so that the read in startSearch comes back with EAGAIN when no wake-up is
    // pending instead of hanging. If no descriptor can be had, the users of wakeFd skip it, and a
    // stop is noticed when the current poll returns.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bindThreadEvent(ID_SHOW_SEARCH_PROGRESS, &LiteLookupService::handleShowSearchProgress, this, bus);
    // This comes last because the search thread uses lookupTimeout and wakeFd as soon as it runs.
    if (autoFindEnabled())
        start();
}

LiteLookupService::~LiteLookupService()
{
    {
        // The thread polls wakeFd and uses the members, so it has to be joined before the
        // descriptor is closed and the object goes.
        std::lock_guard<std::mutex> hold(lock);
        endSearch();
    }
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void LiteLookupService::shutdown()
{
    unbindThreadEvent(ID_SHOW_SEARCH_PROGRESS, &LiteLookupService::handleShowSearchProgress, this, bus);
    LookupService::shutdown();
}

void LiteLookupService::start()
{
    std::lock_guard<std::mutex> hold(lock);
    // 1 means off and 0 means on. A search that has run out still counts as on, so a second start
    // does nothing and a new search comes from refresh.
    if (runState != 1)
        return;
    // Without its thread the search stays off, so that the next start tries
    // again.
    if (!startSearch())
        return;
    runState = 0;
    wxLogMessage("%s", "Auto-find (" + name + ") on");
}

void LiteLookupService::stop()
{
    std::lock_guard<std::mutex> hold(lock);
    if (runState != 0)
        return;
    endSearch();
    wxLogMessage("%s", "Auto-find (" + name + ") stopped");
    runState = 1;
}

void LiteLookupService::refresh()
{
    if (!autoFindEnabled())
        return;
    std::lock_guard<std::mutex> hold(lock);
    if (runState != 0)
        return;
    // The old thread must be joined before startSearch clears stopRequested and drains wakeFd. The
    // other way round it could miss its stop and keep running.
    endSearch();
    startSearch();
}

void LiteLookupService::handleShowSearchProgress(wxThreadEvent&)
{
    searchProgressRequested = true;
}

bool LiteLookupService::autoFindEnabled()
{
    if (application == nullptr)
        return false;
    return application->readConfigBool(autoFindKey, application->startsWithAutoFind());
}

// startSearch reads this on the calling thread and passes it on by value, so one search keeps the
// same preference from begin to end.
bool LiteLookupService::preferIPv6Setting()
{
    return application != nullptr && application->prefersIPv6();
}

bool LiteLookupService::startSearch()
{
    // A wake-up left from the last stop must not end the new search.
    uint64_t pending = 0;
    // One read sets the eventfd counter back to 0, however many wake-ups were written. EAGAIN just
    // means that there were none.
    if (wakeFd >= 0 && ::read(wakeFd, &pending, sizeof pending) < 0 && errno != EAGAIN)
        wxLogError("Auto-find (%s): cannot clear the wake-up, error %lu (%s)", name, (unsigned long)errno,
                   systemErrorText(errno));
    stopRequested = false;
    // A search that cannot have its thread is logged and not running; while
    // auto-find is on, the next refresh tries again.
    return startThread(worker, "auto-find", &LiteLookupService::lookupThreadRoutine, this, preferIPv6Setting());
}

void LiteLookupService::endSearch()
{
    // A thread that has finished by itself is still joinable and is collected below. This return
    // is for a worker that was not started or has already been joined.
    if (!worker.joinable())
        return;
    // The flag is set before the wake-up is written, so that the thread finds it set when poll
    // returns.
    stopRequested = true;
    uint64_t one = 1;
    if (wakeFd >= 0 && ::write(wakeFd, &one, sizeof one) < 0 && errno != EAGAIN)
        wxLogError("Auto-find (%s): cannot wake the search, error %lu (%s)", name, (unsigned long)errno,
                   systemErrorText(errno));
    worker.join();
}

bool LiteLookupService::systemInterfaceAddresses(std::vector<in_addr>& addresses)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, hence the null check. An interface
        // with two IPv4 addresses appears twice and so gets two sockets.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET)
            addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    }
    freeifaddrs(list);
    return true;
}

bool LiteLookupService::noInterfaceAddresses(std::vector<in_addr>&)
{
    return true;
}

bool LiteLookupService::open_client_sockets(uint16_t localPort, std::vector<UniqueFd>& sockets)
{
    std::vector<in_addr> addresses;
    InterfaceAddressLister lister = interfaceAddressLister.load();
    if (lister == nullptr || !lister(addresses)) {
        wxLogMessage("%s", "Unable to get interface addresses for quering mDNS");
        return false;
    }
    in_addr group{};
    inet_pton(AF_INET, mdns::groupAddress, &group);
    const in_addr_t loopback = htonl(INADDR_LOOPBACK);
    for (const in_addr& address : addresses) {
        if (sockets.size() >= maxSockets)
            break;
        if (address.s_addr == loopback)
            continue;
        // owned closes the socket on each continue below, so an interface that fails at some step
        // is left out without leaking a descriptor or ending the search on the others.
        UniqueFd owned(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int s = owned.get();
        if (!owned)
            continue;
        int on = 1;
        // A TTL of 1 keeps the question on the local link, and looping lets a responder on this
        // same machine hear it.
        unsigned char ttl = 1, loop = 1;
        // Both reuse options have to be set before bind, because another program on this machine
        // may already hold the mDNS port.
        setOption(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setOption(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        setOption(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        ip_mreq membership{};
        membership.imr_multiaddr = group;
        membership.imr_interface = address;
        if (!setOption(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership))
            continue;
        // Without this the system would choose the outgoing interface by its routes, and the
        // questions from several sockets could all leave through the same one.
        setOption(s, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Bound to the interface's own address, the socket would not get datagrams sent to the
        // multicast group. With localPort 0 the system picks a free port.
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(localPort);
        if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            continue;
        // poll can report a socket as readable and recvfrom still find nothing, for instance after
        // a bad checksum. A blocking socket would then hang the search.
        int flags = fcntl(s, F_GETFL, 0);
        if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
            continue;
        sockets.push_back(std::move(owned));
    }
    // True does not promise a socket: the list may be empty, and the caller checks for that.
    return true;
}

void LiteLookupService::lookupThreadRoutine(bool preferIPv6)
{
    if (searchProgressRequested.load())
        postStringEvent(ID_SEARCH_STATUS_TEXT, translate("PLEASE_WAIT_SEARCHING_HUBS"), bus);

    // Responders answer a question from the mDNS port by multicast and one from another port
    // directly to its sender. The setting therefore decides both the port to bind and how the
    // question is built.
    bool fromMdnsPort = application != nullptr && application->readConfigBool(multicastResponseKey, false);
    std::vector<UniqueFd> sockets;
    if (!open_client_sockets(fromMdnsPort ? mdns::port : 0, sockets) || sockets.empty())
        return;

    // The question and later each reply use this one buffer, so the question must have gone out on
    // all sockets before the first receive overwrites it.
    std::vector<uint8_t> buffer(mdns::bufferSize);
    const std::string question = mdns::questionName(std::string(serviceType.utf8_str()));
    std::size_t questionLength = mdns::buildQuestion(question, fromMdnsPort, buffer.data(), buffer.size());
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(mdns::port);
    inet_pton(AF_INET, mdns::groupAddress, &group.sin_addr);
    for (const UniqueFd& s : sockets) {
        // A question that cannot be sent on one interface leaves the others.
        if (questionLength > 0)
            (void)sendto(s.get(), buffer.data(), questionLength, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&group),
                         sizeof group);
    }

    std::vector<pollfd> waits;
    // waits[i] belongs to sockets[i]. wakeFd is added after them, so the receiving loop, which
    // stops at sockets.size(), does not take it for a socket.
    for (const UniqueFd& s : sockets)
        waits.push_back({s.get(), POLLIN, 0});
    if (wakeFd >= 0)
        waits.push_back({wakeFd, POLLIN, 0});
    // Traffic does not set this back. With a limit of 4, one timeout, a reply and three more
    // timeouts end the search. A failing poll counts too, so the loop cannot go on forever on
    // errors.
    unsigned idle = 0;
    for (;;) {
        int ready = poll(waits.data(), nfds_t(waits.size()), waitMs);
        if (ready > 0) {
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                // Error events are let through as well, since recvfrom picks up the socket's
                // pending error. One datagram is taken per socket and round; if more are queued,
                // the next poll returns at once.
                if (waits[i].revents != 0)
                    receiveOne(sockets[i].get(), buffer.data(), question, preferIPv6);
            }
        } else {
            ++idle;
        }
        if (idle >= lookupTimeout || stopRequested.load())
            break;
    }

    sockets.clear();
    // Reading and clearing in one step lets a single search answer a request. One made while the
    // search was already running is answered too, with the empty text that marks the end.
    if (searchProgressRequested.exchange(false))
        postStringEvent(ID_SEARCH_STATUS_TEXT, wxString(), bus);
}

void LiteLookupService::receiveOne(int socket, uint8_t* buffer, const std::string& question, bool preferIPv6)
{
    mdns::MdnsAnswer answer;
    mdns::clearAnswer(answer);
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof(sockaddr_in6);
    ssize_t received =
        recvfrom(socket, buffer, mdns::bufferSize, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received <= 0)
        return;
    mdns::parseReply(buffer, std::size_t(received), answer);
    mdns::FoundServer found;
    if (!mdns::evaluateAnswer(answer, question, preferIPv6, found))
        return;
    // Nothing here filters duplicates: a server that answers on two interfaces is posted twice.
    postServerFound(this, new TCPTransport(-1, application, found.host, found.port, found.useSSL), found.lookupText);
}
