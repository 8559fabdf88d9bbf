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

#include <mbedtls/ssl.h>

#include <wx/log.h>

#include "core/AddressText.h"
#include "server/Connection.h"

namespace {
// "00:11:22:33:44:55": a server named by its hardware address.
bool isMacAddressText(const wxString& host)
{
    if (host.length() != 17)
        return false;
    for (size_t i = 2; i < 17; i += 3)
        if (host[i] != ':')
            return false;
    return true;
}

void sleepMilliseconds(long ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void closeQuietly(int fd)
{
    int saved = errno;
    ::close(fd);
    errno = saved;
}
}

TCPTransport::TCPTransport(int socket, Application* app, const wxString& hostText, int portNumber, bool ssl)
    : Transport(app, hostText, portNumber, ssl), socketFd(socket)
{
}

TCPTransport::~TCPTransport()
{
    // Normally freeSSL() has released it; a transport dropped unused must
    // not leak its socket either.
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
    return socketFd.load() == -1;
}

wxString TCPTransport::connect()
{
    return useSSL ? connectSSL() : connectNormal();
}

wxString TCPTransport::connectSSL()
{
    return wxString::Format("Secure connections are not supported by this client yet (%s:%d)", host, port);
}

bool TCPTransport::macgetaddrinfo()
{
    wxLogMessage("Looking up server by MAC not yet supported on this platform");
    return false;
}

int TCPTransport::connectAddress(const addrinfo* address)
{
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
        int err = errno;
        if (err == ENFILE || err == EMFILE)
            wxLogMessage("Out of file descriptors when creating socket in TCP transport, error %d", err);
        else if (err == ENOBUFS || err == ENOMEM)
            wxLogMessage("No memory is available when creating stock in TCP transport, error %d", err);
        return -1;
    }
    int one = 1;
    int flags = -1;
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
        // Wait in short slices so that a close can cut the wait short.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectWaitMs);
        bool ready = false;
        while (!closing.load()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd entry{fd, POLLOUT, 0};
            int n = ::poll(&entry, 1, int(left.count() < 100 ? left.count() : 100));
            if (n < 0 && errno != EINTR)
                break;
            if (n == 1) {
                ready = true;
                break;
            }
        }
        int pending = 0;
        socklen_t size = sizeof pending;
        if (!ready || getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0) {
            ::close(fd);
            return -1;
        }
    }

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
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    int rc = getaddrinfo(stripHostBrackets(host).mb_str(wxConvLocal), portText.mb_str(wxConvLocal), &hints,
                         &addresses);
    if (rc != 0)
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", wxString(gai_strerror(rc), wxConvLocal),
                                host, portText);

    int fd = -1;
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
    std::lock_guard<std::mutex> lock(socketLock);
    closing.store(true);
    // Shutting down wakes a reader blocked in recv and a writer blocked in
    // send at once. The descriptor itself stays until freeSSL(), so that no
    // thread still on its way into recv or send can hit a reused number.
    int fd = socketFd.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

wxString TCPTransport::getPeerCertificateDetails()
{
    return wxString();
}

void TCPTransport::freeSSL()
{
    std::lock_guard<std::mutex> lock(socketLock);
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
    for (int retries = 0;; ++retries) {
        ssize_t result = ::recv(socketFd.load(), buffer, size_t(length), MSG_WAITALL);
        if (result != -1)
            return int(result);
        if (errno != ENOBUFS || retries == 15)
            return -1;
        sleepMilliseconds(333);
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
    }
}

int TCPTransport::recvSSL(uint8_t* buffer, int length)
{
    lastSSLError.store(MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE);
    return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
}

int TCPTransport::send(const uint8_t* buffer, int length, bool more)
{
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    return int(::send(socketFd.load(), buffer, size_t(length), flags));
}

int TCPTransport::sendSSL(const uint8_t* buffer, int length)
{
    lastSSLError.store(MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE);
    return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
}

int TCPTransport::getPeerAddress(sockaddr* address, socklen_t* length)
{
    if (connection != nullptr) {
        int state = connection->state.load();
        if (state != ConnectionEvent::stateStarted && state != (ConnectionEvent::stateStarted | ConnectionEvent::stateHelloBit))
            return ENOTCONN;
    }
    std::lock_guard<std::mutex> lock(socketLock);
    int fd = socketFd.load();
    if (fd < 0)
        return ENOTCONN;
    if (getpeername(fd, address, length) != 0)
        return errno != 0 ? errno : ENOTCONN;
    return 0;
}
