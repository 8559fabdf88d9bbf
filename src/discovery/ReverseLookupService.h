#pragma once

#include <sys/socket.h>

#include <functional>

#include "core/WakeEvent.h"
#include "server/LookupService.h"

// What tells the plain and the TLS reverse listener apart.
struct ReverseListenerKind {
    const char* name;
    const char* description;
    const char* portKey;
    long defaultPort;
    bool useSSL;
    // Log texts, in the order the listener may write them.
    const char* lookupFailed;  // "%s": the resolver's text
    const char* setupFailed;
    const char* listening;     // "%s %s": the port, the dual-stack note
    const char* pollFailed;
    const char* acceptFailed;  // "%d": errno
    const char* nameInfoFailed; // "%s": the resolver's text
    const char* noDelayFailed; // "%d, %s": errno and its text
    const char* stopped;
};

// Accepts servers that connect in (told to by a reverse-client request) and
// reports each one as a found server whose transport holds the accepted
// socket; its lookup text is the peer's numeric address. One listener
// thread while running; stop wakes it (through a WakeEvent in its poll set)
// and joins it.
//
// This class is the plain TCP listener; SSLReverseLookupService is the same
// listener with TLS on the accepted sockets. The TLS handshake of such a
// socket is not done here: it runs on the connection's connect thread, so a
// stalled peer or a key password prompt never holds up the listener.
class ReverseLookupService : public LookupService {
public:
    explicit ReverseLookupService(Application* application, wxEvtHandler* bus = eventBus());
    // Stops a listener still running; the owner normally stopped it already.
    ~ReverseLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    // The host text of a peer: the numeric address in upper case, with an
    // IPv4-mapped IPv6 address shown as plain dotted IPv4.
    static wxString peerHostText(const char* numericHost);

    // How the listener accepts (tests put failures in here); set it before
    // start.
    std::function<int(int socket, sockaddr* address, socklen_t* length)> acceptSocket;

    // Longest wait before the listener looks at stopRequested again, when
    // the system gave no wake-up descriptor; with one, stop wakes it at once.
    static constexpr int pollWaitMs = 1000;

protected:
    ReverseLookupService(Application* application, const ReverseListenerKind& kind, wxEvtHandler* bus);

private:
    void lookupThreadRoutine(bool preferIPv6);
    // The listening socket, or -1 after logging why there is none.
    int setupTCPServer(bool preferIPv6);
    void serveSockets(int listener);
    // Sleeps up to ms, cut short by a stop.
    void pause(int ms);
    // Stop makes it readable; start clears it.
    WakeEvent wake;
    bool preferIPv6Setting();

    const ReverseListenerKind& kind;
};
