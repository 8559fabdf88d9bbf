#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>

#include "discovery/FarlumeChannel.h"
#include "server/TlsSession.h"
#include "server/Transport.h"

class FarlumeRendezvousConnectionAvailablePayload;

// A FarlumeChannel as the byte channel under a TLS session. TLS records carry
// their own lengths, so it reads the packets as one byte stream: however
// the peer's TLS cut its records into packets, nothing is lost.
class FarlumeTlsChannel : public TlsChannel {
public:
    explicit FarlumeTlsChannel(FarlumeChannel& channel) : channel(channel) {}
    int send(const unsigned char* data, size_t length) override;
    int recv(unsigned char* data, size_t length) override;
    bool wait(bool forWrite, int timeoutMs) override;

private:
    FarlumeChannel& channel;
};

// The transport of a server reached through the rendezvous: the message
// framing runs over a FarlumeChannel on the punched UDP socket, exactly as it
// runs over TCP elsewhere.
class FarlumeTransport : public Transport {
public:
    // What the transport takes from the configuration when it is made.
    struct Settings {
        bool useSSL = false; // a CA file was set
        long compressionLimit = 384;
    };

    // Takes found's socket over.
    FarlumeTransport(Application* application, const FarlumeRendezvousConnectionAvailablePayload& found,
                     const Settings& settings);
    ~FarlumeTransport() override;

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

    uint8_t mode() const { return channelMode; }

    // The key passwords that have worked over the rendezvous; kept apart
    // from the TCP transports' own.
    static TlsPasswordCache passwordCache;

private:
    // TLS over the connected channel: an empty text once the session is up.
    wxString connectFarlumeSSL();
    wxString tlsFailureText(const TlsFailure& failure);

    sockaddr_storage peerAddress{};
    uint8_t channelMode = 0;
    std::unique_ptr<FarlumeChannel> channel;
    std::atomic<bool> closing{false};
    std::atomic<int> lastSSLError{0};
    TlsSession tls;
    std::unique_ptr<FarlumeTlsChannel> tlsChannel;
};
