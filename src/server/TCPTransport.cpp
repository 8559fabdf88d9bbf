/*
 * Opens, secures and carries one TCP connection, plain or TLS. Connecting resolves the host, tries
 * its addresses without blocking and stores the descriptor in socketFd, from which the send and
 * receive methods load it. For TLS the session is set up before dialling and the handshake
 * follows; a socket passed in skips the dialling. close() raises closing, which the connect loops
 * poll, and shuts the socket down, while freeSSL() later gives the descriptor back. socketLock
 * orders storing a new socket against closing.
 */
#include "server/TCPTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <mutex>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <wx/log.h>

#include "core/Application.h"
#include "core/AddressText.h"
#include "server/Connection.h"

namespace {
// "00:11:22:33:44:55": a server named by its hardware address.
bool isMacAddressText(const wxString& host)
{
    if (host.length() != 17)
        return false;
    // i takes the values 2, 5, 8, 11 and 14, the places of the five colons.
    for (size_t i = 2; i < 17; i += 3)
        if (host[i] != ':')
            return false;
    return true;
}

void sleepMilliseconds(long ms)
{
    // 333 ms becomes 0 seconds and 333000000 nanoseconds; the nanosecond part has to stay below
    // one second.
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into left, so
    // the next round sleeps only the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void closeQuietly(int fd)
{
    // close() may change errno, and the caller may still want the value from before.
    int saved = errno;
    ::close(fd);
    errno = saved;
}
}

// Static, so the transports share one cache, and each TLS setup is handed the same one.
TlsPasswordCache TCPTransport::passwordCache;

TCPTransport::TCPTransport(int socket, Application* app, const wxString& hostText, int portNumber, bool ssl)
    : Transport(app, hostText, portNumber, ssl), socketFd(socket), accepted(socket >= 0)
{
}

TCPTransport::~TCPTransport()
{
    // Normally freeSSL() has released it; a transport dropped unused must
    // not leak its socket either.
    tls.release();
    // The exchange leaves -1 behind, so a descriptor already closed by freeSSL() is not closed a
    // second time.
    int fd = socketFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

wxString TCPTransport::getTypeName()
{
    return "TCPTransport";
}

bool TCPTransport::needsConnect()
{
    // With TLS an open socket is not enough: one that was passed in still needs connect() for its
    // handshake.
    return socketFd.load() == -1 || (useSSL && !tls.isEstablished());
}

wxString TCPTransport::connect()
{
    if (!useSSL)
        return connectNormal();
    return accepted ? setupPassedInSecureSocket() : connectSSL();
}

wxString TCPTransport::initSSL()
{
    TlsClientSettings settings = readTlsClientSettings(application, host, port);
    TlsFailure failure = tls.initSSL(settings, passwordCache, [this] { return requestSSLPassword(); });
    return failure ? tlsFailureText(failure, false) : wxString();
}

wxString TCPTransport::tlsFailureText(const TlsFailure& failure, bool reverse)
{
    // mbedTLS codes are negative. The formats print the sign themselves, so -0x7200 is passed as
    // 0x7200 and appears as "-0x7200".
    unsigned code = unsigned(failure.code < 0 ? -failure.code : failure.code);
    const wxString& text = failure.libraryText;
    const char* prefix = reverse ? "Reverse SSL " : "";
    const wxString routeless = failure.routelessText();
    // This text, when there is one, takes the place of the message for the step.
    if (!routeless.empty())
        return routeless;
    switch (failure.step) {
    case TlsStep::clientCert:
        return wxString::Format("Error -0x%04x loading client certificate when connecting to %s:%d, %s", code, host,
                                port, text);
    case TlsStep::clientKey:
        return wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                                code, failure.subject, host, port, text);
    case TlsStep::caMissing:
        return wxString::Format("You must specify the SSLCAFile in the settings when connecting to %s:%d. In the "
                                "client right click USB Servers->Advanced Settings->Certificate Authority File",
                                host, port);
    case TlsStep::caLoad:
        return wxString::Format("Error -0x%04x loading CA certificate when connecting to %s:%d, %s. Double-check the "
                                "setting USB Servers->Advanced Settings->Certificate Authority File",
                                code, host, port, text);
    case TlsStep::entropySeed:
        return wxString::Format("%sError -0x%04x calling ssl entropy seed when connect to %s:%d, %s", prefix, code,
                                host, port, text);
    case TlsStep::configDefaults:
        return wxString::Format("%sError -0x%04x setting ssl config defaults when connecting to %s:%d, %s", prefix,
                                code, host, port, text);
    case TlsStep::setup:
        return wxString::Format("%sError -0x%04x calling ssl setup when connecting to %s:%d, %s", prefix, code, host,
                                port, text);
    case TlsStep::handshake:
        return wxString::Format("%sError -0x%04x during SSL handshake when connecting to %s:%d, %s", prefix, code,
                                host, port, text);
    default:
        break;
    }
    return wxString();
}

int TCPTransport::netConnectTimeout(const wxString& portText, int timeoutMs)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(stripHostBrackets(host).utf8_str(), portText.utf8_str(), &hints, &addresses) != 0)
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;

    // The answer if the loop ends before any address has been tried.
    int result = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    int fd = -1;
    for (const addrinfo* a = addresses; a != nullptr && !closing.load(); a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        // A blocking connect could be ended neither by the timeout nor by close(), so the socket
        // is switched over first.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            ::close(fd);
            // After the loop a negative fd is the sign of failure; a closed number left here would
            // be stored as the live socket.
            fd = -1;
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            break;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            result = 0;
            break;
        }
        // EINPROGRESS means the attempt goes on in the background. Any other error is final for
        // this address, so the next one is tried.
        if (errno != EINPROGRESS) {
            ::close(fd);
            fd = -1;
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        // Only the first address whose connect is pending is waited for.
        if (waitConnected(fd, timeoutMs)) {
            result = 0;
        } else {
            ::close(fd);
            fd = -1;
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
        }
        break;
    }
    freeaddrinfo(addresses);
    // A close during the loop is reported as a failed connect, whatever result held, so it does
    // not look like an unknown host.
    if (fd < 0)
        return closing.load() ? MBEDTLS_ERR_NET_CONNECT_FAILED : result;

    std::lock_guard<std::mutex> lock(socketLock);
    // Tested again under the lock, because close() may have run since the loop ended and would
    // then have found no socket to shut down.
    if (closing.load()) {
        closeQuietly(fd);
        return MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    socketFd.store(fd);
    return 0;
}

wxString TCPTransport::connectSSL()
{
    // Done before dialling, so that a bad certificate or key is reported without contacting the
    // server.
    wxString failed = initSSL();
    if (!failed.empty())
        return failed;

    int rc = netConnectTimeout(wxString::Format("%d", port), connectWaitMs);
    if (rc != 0)
        return wxString::Format("Error -0x%04x calling ssl net connect to %s:%d, %s", unsigned(-rc), host, port,
                                TlsSession::errorText(rc));
    return secureSocket(false);
}

wxString TCPTransport::secureSocket(bool reverse)
{
    int fd = socketFd.load();
    // netConnectTimeout() leaves the socket non-blocking, while the handshake is run on a blocking
    // one. If the descriptor is already gone (-1), fcntl fails and the error is returned here.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int rc = MBEDTLS_ERR_NET_SOCKET_FAILED;
        return wxString::Format("%sError -0x%04x setting ssl blocking when connect to %s:%d, %s",
                                reverse ? "Reverse SSL " : "", unsigned(-rc), host, port, TlsSession::errorText(rc));
    }
    tlsChannel.socketFd = fd;
    // Only the two timeouts matter at this point; the certificate settings were already given to
    // initSSL().
    TlsClientSettings times;
    times.readTimeoutMs = tlsReadTimeoutMs;
    times.retryTimeoutMs = tlsRetryTimeoutMs;
    TlsFailure failure = tls.handshake(tlsChannel, times);
    return failure ? tlsFailureText(failure, reverse) : wxString();
}

wxString TCPTransport::setupPassedInSecureSocket()
{
    // A failure here is returned like a failed connect: the connection logs
    // it and closes instead of showing a live secure link that cannot work.
    wxString failed = initSSL();
    if (!failed.empty())
        return failed;

    // The argument puts "Reverse SSL " in front of the handshake errors, which tells them from
    // those of an outgoing connection.
    return secureSocket(true);
}

bool TCPTransport::macgetaddrinfo()
{
    wxLogMessage("Looking up server by MAC not yet supported on this platform");
    return false;
}

bool TCPTransport::waitConnected(int fd, int timeoutMs)
{
    // Wait in short slices so that a close can cut the wait short.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ready = false;
    while (!closing.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd entry{fd, POLLOUT, 0};
        // With 250 ms allowed, the polls last at most about 100, 100 and 50 ms, and closing is
        // looked at before each.
        int n = ::poll(&entry, 1, int(left.count() < 100 ? left.count() : 100));
        // An interrupted poll is repeated with the time that is left; other errors end the wait as
        // a failure.
        if (n < 0 && errno != EINTR)
            break;
        if (n == 1) {
            ready = true;
            break;
        }
    }
    int pending = 0;
    socklen_t size = sizeof pending;
    // A refused connect makes the socket ready as well. SO_ERROR holds the real outcome, and only
    // 0 means connected.
    return ready && getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0;
}

// Returns a connected descriptor, or -1 after closing what it opened, so the caller can simply go
// on to the next address.
int TCPTransport::connectAddress(const addrinfo* address)
{
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
        // Copied at once, because logging may itself change errno.
        int err = errno;
        if (err == ENFILE || err == EMFILE)
            wxLogMessage("Out of file descriptors when creating socket in TCP transport, error %d", err);
        else if (err == ENOBUFS || err == ENOMEM)
            wxLogMessage("No memory is available when creating stock in TCP transport, error %d", err);
        return -1;
    }
    int one = 1;
    int flags = -1;
    // TCP_NODELAY sends small messages without waiting for earlier data to be acknowledged. The
    // non-blocking flag is added to the flags just read, so the others survive.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || (flags = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }

    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        if (!waitConnected(fd, connectWaitMs)) {
            ::close(fd);
            return -1;
        }
    }

    // Back to blocking, since recv() and send() count on the kernel to wait for data and for room.
    flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

wxString TCPTransport::connectNormal()
{
    wxString portText = wxString::Format("%d", port);
    if (isMacAddressText(host)) {
        macgetaddrinfo();
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", "MAC error", host, portText);
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_ADDRCONFIG leaves out address families this machine has no address for, and
    // AI_NUMERICSERV keeps the port from being looked up as a service name.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    int rc = getaddrinfo(stripHostBrackets(host).mb_str(wxConvLocal), portText.mb_str(wxConvLocal), &hints,
                         &addresses);
    if (rc != 0)
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", wxString(gai_strerror(rc), wxConvLocal),
                                host, portText);

    int fd = -1;
    // An address that times out gives -1 and the next is tried, so the waits add up: three silent
    // addresses can take three times connectWaitMs.
    for (const addrinfo* a = addresses; a != nullptr && fd < 0 && !closing.load(); a = a->ai_next)
        fd = connectAddress(a);
    freeaddrinfo(addresses);

    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(socketLock);
        if (!closing.load()) {
            socketFd.store(fd);
            return wxString();
        }
        closeQuietly(fd);
    }
    return wxString::Format("Could not connect to %s:%d", host, port);
}

void TCPTransport::close()
{
    // Raised before the lock is taken. A connect that gets the lock first and missed the flag has
    // stored its socket, which is shut down below; one that gets it later sees the flag and closes
    // its own.
    closing.store(true);
    // The close notification goes first, while the socket can still carry
    // it; it waits a bounded time for a peer that stopped reading.
    if (useSSL)
        tls.close();
    std::lock_guard<std::mutex> lock(socketLock);
    // Shutting down wakes a reader blocked in recv and a writer blocked in
    // send at once. The descriptor itself stays until freeSSL(), so that no
    // thread still on its way into recv or send can hit a reused number.
    int fd = socketFd.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

wxString TCPTransport::getPeerCertificateDetails()
{
    return useSSL ? tls.peerCertificateDetails() : wxString();
}

void TCPTransport::freeSSL()
{
    tls.release();
    std::lock_guard<std::mutex> lock(socketLock);
    // Leaves -1 in socketFd, so a repeated call or the destructor finds nothing to close and
    // getPeerAddress() answers ENOTCONN.
    int fd = socketFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

int TCPTransport::getLastSSLError()
{
    return lastSSLError.load();
}

int TCPTransport::recv(uint8_t* buffer, int length)
{
    // MSG_WAITALL waits for the full length; fewer bytes can still come back when the stream ends,
    // an error occurs or a signal arrives.
    return receive(buffer, length, MSG_WAITALL);
}

int TCPTransport::recvAvailable(uint8_t* buffer, int length)
{
    // Without flags the call returns as soon as some bytes are there, up to length.
    return receive(buffer, length, 0);
}

int TCPTransport::receive(uint8_t* buffer, int length, int flags)
{
    for (int retries = 0;; ++retries) {
        ssize_t result = ::recv(socketFd.load(), buffer, size_t(length), flags);
        // A result of 0, the end of the stream, is passed on like a byte count.
        if (result != -1)
            return int(result);
        // Only a shortage of buffers is retried. Fifteen pauses of 333 ms make about five seconds,
        // and the sixteenth failure is returned with errno as recv left it.
        if (errno != ENOBUFS || retries == 15)
            return -1;
        sleepMilliseconds(333);
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
    }
}

int TCPTransport::recvSSL(uint8_t* buffer, int length)
{
    return reportTlsResult(tls.read(buffer, length), lastSSLError);
}

int TCPTransport::send(const uint8_t* buffer, int length, bool more)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. MSG_MORE lets the kernel hold back a partial segment for the
    // data that follows.
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    return int(::send(socketFd.load(), buffer, size_t(length), flags));
}

int TCPTransport::sendParts(const iovec* parts, int count, bool more, bool wait)
{
    msghdr message{};
    // The cast only satisfies the field's type; sendmsg does not change the parts.
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = size_t(count);
    // Without wait, a full send buffer gives -1 with EAGAIN instead of blocking, and a send can be
    // partial, so the caller has to check the count.
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0) | (wait ? 0 : MSG_DONTWAIT);
    return int(::sendmsg(socketFd.load(), &message, flags));
}

int TCPTransport::sendSSL(const uint8_t* buffer, int length)
{
    return reportTlsResult(tls.write(buffer, length), lastSSLError);
}

int TCPTransport::getPeerAddress(sockaddr* address, socklen_t* length)
{
    if (connection != nullptr) {
        // Loaded once, so both comparisons judge the same state even if another thread changes it.
        int state = connection->state.load();
        if (state != ConnectionEvent::stateStarted && state != (ConnectionEvent::stateStarted | ConnectionEvent::stateHelloBit))
            return ENOTCONN;
    }
    // Held through getpeername so that freeSSL() cannot close the descriptor between the load and
    // its use.
    std::lock_guard<std::mutex> lock(socketLock);
    int fd = socketFd.load();
    if (fd < 0)
        return ENOTCONN;
    // Failures come back as positive errno values, not -1, and the fallback keeps a failure from
    // looking like the 0 of success.
    if (getpeername(fd, address, length) != 0)
        return errno != 0 ? errno : ENOTCONN;
    return 0;
}
