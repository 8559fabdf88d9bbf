/*
 * Accepts TCP connections that peers open towards this program and reports each one as a found
 * server with a ready transport. start() launches a worker thread that opens the listener in
 * setupTCPServer and then loops in serveSockets until a stop or a fatal socket error. stop() sets
 * stopRequested, signals wake and joins the worker, while lock keeps start and stop from
 * overlapping. Port setting, log texts and the SSL flag come from a ReverseListenerKind, so the
 * same loop can serve another kind of listener.
 */
#include "discovery/ReverseLookupService.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <wx/log.h>

#include "core/Application.h"
#include "core/ErrorText.h"
#include "core/ThreadStart.h"
#include "core/UniqueFd.h"
#include "server/TCPTransport.h"
#include "core/AsciiCase.h"

namespace {
// Several of these texts are used as format strings, so their placeholders must match the logging
// calls: acceptFailed gets one int, noDelayFailed an int and then a string, listening two strings.
const ReverseListenerKind plainKind = {
    "Reverse",
    "Reverse Lookup",
    "/General/ReverseLookupPort",
    7573,
    false,
    "Error '%s' trying to getaddrinfo for reverse socket server",
    "Failed to initialize the ReverseLookupService due to an error",
    "ReverseLookupService listening on port %s %s",
    "Error selecting server socket, error",
    "Error %d for reverse socket accept",
    "Error '%s' getting bound port info",
    "Error %d setting TCP_NODELAY for client, %s",
    "ReverseLookupService stopped",
};

// Errors after which accept(2) is simply tried again; of the rest, only
// these mean the listening socket itself is unusable.
bool endsTheListener(int err)
{
    return err == EBADF || err == EINVAL || err == ENOTSOCK;
}

bool outOfResources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Setting close-on-exec within the accept itself leaves no moment in which a program started by
// another thread could inherit the socket.
int acceptCloseOnExec(int socket, sockaddr* address, socklen_t* length)
{
    return ::accept4(socket, address, length, SOCK_CLOEXEC);
}
}

ReverseLookupService::ReverseLookupService(Application* app, wxEvtHandler* eventBus)
    : ReverseLookupService(app, plainKind, eventBus)
{
}

ReverseLookupService::ReverseLookupService(Application* app, const ReverseListenerKind& listenerKind,
                                           wxEvtHandler* eventBus)
    : LookupService(app, listenerKind.name, listenerKind.description, eventBus), acceptSocket(acceptCloseOnExec),
      kind(listenerKind)
{
}

ReverseLookupService::~ReverseLookupService()
{
    // The worker uses this object's members, so it has to be joined before they are destroyed.
    stop();
}

bool ReverseLookupService::preferIPv6Setting()
{
    return application != nullptr && application->prefersIPv6();
}

void ReverseLookupService::start()
{
    std::lock_guard<std::mutex> hold(lock);
    // runState is 1 when stopped and 0 once a worker was started. A worker that ended by itself,
    // say because no port could be bound, still counts as started until stop() has joined it.
    if (runState != 1)
        return;
    // stop() leaves the flag set and wake signalled; unless both are reset before the thread
    // starts, the new worker would leave its loop at once.
    stopRequested = false;
    wake.clear();
    // Refused by the system: logged, and the next start tries again.
    if (startThread(worker, "reverse listener", &ReverseLookupService::lookupThreadRoutine, this, preferIPv6Setting()))
        runState = 0;
}

void ReverseLookupService::stop()
{
    std::lock_guard<std::mutex> hold(lock);
    if (runState != 0)
        return;
    // The flag goes first so that the loop, once woken, sees it. The join below runs with lock
    // held, so nothing on the worker thread may call start() or stop().
    stopRequested = true;
    wake.signal();
    if (worker.joinable())
        worker.join();
    runState = 1;
}

// There is nothing to ask again: peers connect whenever they choose.
void ReverseLookupService::refresh() {}

wxString ReverseLookupService::peerHostText(const char* numericHost)
{
    wxString host = asciiUpper(wxString(numericHost, wxConvLocal));
    if (host.StartsWith("::FFFF:"))
        host.Replace("::FFFF:", "");
    return host;
}

void ReverseLookupService::pause(int ms)
{
    if (!stopRequested.load())
        wake.waitFor(ms);
}

void ReverseLookupService::lookupThreadRoutine(bool preferIPv6)
{
    int listener = setupTCPServer(preferIPv6);
    if (listener < 0) {
        wxLogError("%s", kind.setupFailed);
        return;
    }
    serveSockets(listener);
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    wxLogMessage("%s", kind.stopped);
}

// Returns a bound, listening, non-blocking descriptor that the caller must close, or -1 when no
// address worked.
int ReverseLookupService::setupTCPServer(bool preferIPv6)
{
    long port = application != nullptr ? application->readConfigLong(kind.portKey, kind.defaultPort) : kind.defaultPort;
    wxString portText = wxString::Format("%d", int(port));

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    // A port of 0 gives no service at all, so the lookup fails.
    int rc = getaddrinfo(nullptr, port == 0 ? nullptr : static_cast<const char*>(portText.utf8_str()), &hints, &results);
    if (rc != 0) {
        wxLogMessage(kind.lookupFailed, wxString(gai_strerror(rc), wxConvLocal));
        return -1;
    }

    // With IPv6 preferred, entries ahead of the first IPv6 one are never tried; without an IPv6
    // entry the whole list is. results keeps the head for freeaddrinfo.
    const addrinfo* begin = results;
    if (preferIPv6)
        for (const addrinfo* a = results; a != nullptr; a = a->ai_next)
            if (a->ai_family == AF_INET6) {
                begin = a;
                break;
            }

    int listener = -1;
    for (const addrinfo* a = begin; a != nullptr && listener < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int zero = 0;
        int one = 1;
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        char service[NI_MAXSERV] = {};
        int flags = -1;
        // The chain stops at the first failure, and the next address is tried. IPV6_V6ONLY is
        // cleared before bind so that an IPv6 socket takes IPv4 peers too; getsockname supplies
        // the port that the log line shows.
        bool ok = (a->ai_family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0) &&
                  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                  bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 10) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0 &&
                  getnameinfo(reinterpret_cast<sockaddr*>(&bound), boundLength, nullptr, 0, service, sizeof service,
                              NI_NUMERICSERV) == 0 &&
                  // A connection that vanishes between poll and accept must
                  // not leave accept blocking the loop.
                  (flags = fcntl(fd, F_GETFL)) >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
        if (!ok) {
            ::close(fd);
            continue;
        }
        listener = fd;
        wxLogMessage(kind.listening, wxString(service), wxString(a->ai_family == AF_INET6 ? "(IPv6 dual-stack)" : ""));
    }
    freeaddrinfo(results);
    return listener;
}

void ReverseLookupService::serveSockets(int listener)
{
    while (!stopRequested.load()) {
        pollfd entries[2] = {{listener, POLLIN, 0}, {wake.descriptor(), POLLIN, 0}};
        // With a valid wake the wait has no time limit, since stop() can interrupt it; otherwise
        // it ends every pollWaitMs so that stopRequested is checked again.
        int ready = ::poll(entries, wake.valid() ? 2 : 1, wake.valid() ? -1 : pollWaitMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            wxLogError("%s", kind.pollFailed);
            return;
        }
        // A signal on wake alone also lands here, and the loop condition then sees stopRequested.
        if (ready == 0 || entries[0].revents == 0)
            continue;

        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        UniqueFd accepted(acceptSocket(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength));
        const int fd = accepted.get();
        if (!accepted) {
            // Saved at once, because logging may change errno.
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK)
                continue;
            wxLogError(kind.acceptFailed, err);
            if (endsTheListener(err))
                return;
            // Out of descriptors or memory: give the system a moment rather
            // than spin on a connection that cannot be taken yet.
            if (outOfResources(err))
                pause(1000);
            continue;
        }

        char host[NI_MAXHOST] = {};
        char service[NI_MAXSERV] = {};
        // Numeric output avoids a name server query that would hold up the loop, and gives atoi
        // below plain digits for the peer's port.
        int rc = getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof host, service, sizeof service,
                             NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            wxLogMessage(kind.nameInfoFailed, wxString(gai_strerror(rc), wxConvLocal));
            continue;
        }
        int one = 1;
        // A connection that fails here is dropped: accepted closes it on continue.
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            int err = errno;
            wxLogMessage(kind.noDelayFailed, err, systemErrorText(err));
            continue;
        }
        wxString hostText = peerHostText(host);
        // The transport owns the socket from here on.
        postServerFound(this, new TCPTransport(accepted.release(), application, hostText, std::atoi(service), kind.useSSL), hostText);
    }
}
