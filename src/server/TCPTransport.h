#pragma once

#include <atomic>
#include <mutex>

#include "server/TlsSession.h"
#include "server/Transport.h"

// A transport over one TCP socket, optionally secured by TLS with this
// client as the TLS client. Outgoing transports start without a socket and
// get one from connect(); accepted ones (reverse connections) start with it.
// An accepted socket that is to be secured still needs connect(): its
// handshake runs on the connection's connect thread, never on the listener's.
class TCPTransport : public Transport {
public:
    // socket is -1 for a server still to be connected.
    TCPTransport(int socket, Application* application, const wxString& host, int port, bool useSSL);
    ~TCPTransport() override;

    wxString getTypeName() override;
    bool needsConnect() override;
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateDetails() override;
    void freeSSL() override;
    int getLastSSLError() override;
    int recv(uint8_t* buffer, int length) override;
    int recvSSL(uint8_t* buffer, int length) override;
    int send(const uint8_t* buffer, int length, bool more) override;
    int sendSSL(const uint8_t* buffer, int length) override;
    int sendParts(const iovec* parts, int count, bool more, bool wait) override;
    bool writesWithoutWaiting() override { return !useSSL; }
    bool readsAhead() override { return !useSSL; }
    int recvAvailable(uint8_t* buffer, int length) override;
    int getPeerAddress(sockaddr* address, socklen_t* length) override;

    // Resolves the host and connects to the first address that answers
    // within connectWait, with Nagle's algorithm off. Empty text on success.
    wxString connectNormal();
    // The TLS form of connect(): an empty text once the session is up.
    wxString connectSSL();
    // Secures the accepted socket; an empty text once the session is up.
    wxString setupPassedInSecureSocket();

    // The key passwords that have worked, shared by every TCP transport.
    static TlsPasswordCache passwordCache;

    // How long a TLS handshake waits for the server each time, and the
    // shorter limit once a signal has cut a step short.
    static constexpr int tlsReadTimeoutMs = 5000;
    static constexpr int tlsRetryTimeoutMs = 1500;

    // How long one address may take to answer a connect.
    static constexpr int connectWaitMs = 7000;

    // Only connect() sets it (before the reader and writer exist) and only
    // freeSSL() clears it (after they ended); close() merely shuts it down.
    std::atomic<int> socketFd{-1};
    std::atomic<int> lastSSLError{0};
    // Set by close(); a connect in progress gives up at its next look.
    std::atomic<bool> closing{false};

private:
    // recv with the given flags, retried while the kernel lacks buffers.
    int receive(uint8_t* buffer, int length, int flags);

    // Guards the descriptor against being released while connect() hands it
    // over, close() shuts it down or getPeerAddress() asks about it.
    std::mutex socketLock;

    bool macgetaddrinfo();
    // Loads the credentials for this server; an empty text when they loaded.
    wxString initSSL();
    // Resolves host and connects within timeoutMs; 0 or a TLS net code. The
    // socket goes to socketFd.
    int netConnectTimeout(const wxString& portText, int timeoutMs);
    wxString tlsFailureText(const TlsFailure& failure, bool reverse);
    // Waits up to timeoutMs for a pending connect; true once connected.
    bool waitConnected(int fd, int timeoutMs);
    // Blocking mode and the handshake on the connected socketFd.
    wxString secureSocket(bool reverse);

    // Constructed around an accepted socket.
    const bool accepted;
    TlsSession tls;
    SocketTlsChannel tlsChannel;
    // Connects one resolved address; the connected blocking socket or -1.
    int connectAddress(const struct addrinfo* address);
};
