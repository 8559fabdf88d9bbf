#pragma once

#include <atomic>
#include <mutex>

#include "server/Transport.h"

// A transport over one TCP socket. Outgoing transports start without a socket
// and get one from connect(); accepted ones (reverse connections) start with
// it. TLS on top of the socket comes later; until then a transport created
// with useSSL refuses to connect and its TLS operations fail.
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
    int getPeerAddress(sockaddr* address, socklen_t* length) override;

    // Resolves the host and connects to the first address that answers
    // within connectWait, with Nagle's algorithm off. Empty text on success.
    wxString connectNormal();
    wxString connectSSL();

    // How long one address may take to answer a connect.
    static constexpr int connectWaitMs = 7000;

    // Only connect() sets it (before the reader and writer exist) and only
    // freeSSL() clears it (after they ended); close() merely shuts it down.
    std::atomic<int> socketFd{-1};
    std::atomic<int> lastSSLError{0};
    // Set by close(); a connect in progress gives up at its next look.
    std::atomic<bool> closing{false};

private:
    // Guards the descriptor against being released while connect() hands it
    // over, close() shuts it down or getPeerAddress() asks about it.
    std::mutex socketLock;

    bool macgetaddrinfo();
    // Connects one resolved address; the connected blocking socket or -1.
    int connectAddress(const struct addrinfo* address);
};
