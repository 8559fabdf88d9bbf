/*
 * Carries a server connection over a FarlumeChannel, either as it is or through a TLS session
 * layered on that same channel. The constructor builds the channel and its TLS adapter; connect()
 * brings the channel up and then, with useSSL set, loads the TLS settings and runs the handshake
 * through the adapter. Afterwards recv and send go straight to the channel, while recvSSL and
 * sendSSL go through the session. Connection errors travel as text, and an empty wxString from
 * connect() means success.
 */
#include "discovery/FarlumeTransport.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include "core/FarlumeRendezvousConnectionAvailablePayload.h"
#include "server/TCPTransport.h"

namespace {
// On failure host and port keep what they held, which for the constructor below is what it gave
// the base class: an empty host and port 0.
void numericAddress(const sockaddr_storage& address, wxString& host, int& port)
{
    char hostText[NI_MAXHOST] = {};
    char portText[NI_MAXSERV] = {};
    // The numeric flags keep this from asking a name server, and they make the port come back as
    // digits that atoi can read.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, hostText, sizeof hostText, portText,
                    sizeof portText, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    host = wxString(hostText);
    port = std::atoi(portText);
}
}

// ---- the channel under TLS --------------------------------------------------

int FarlumeTlsChannel::send(const unsigned char* data, size_t length)
{
    // A record is far below the packet limit; a longer ask is taken in parts.
    const int chunk = length > size_t(1) << 20 ? 1 << 20 : int(length);
    // Asked for 3 MiB, this offers 1048576 bytes. The count returned tells the caller how far it
    // got, so that it can come back for the rest.
    int sent = channel.send(data, chunk);
    if (sent > 0)
        return sent;
    // errno means something only after a negative result. A send that took 0 bytes is therefore
    // not checked for a reset and ends as a plain send failure.
    if (sent < 0 && errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// An empty channel is not an error: EAGAIN becomes WANT_READ, which asks the TLS side to try
// again, and the time in between is spent in wait(). A result of 0 is passed on unchanged.
int FarlumeTlsChannel::recv(unsigned char* data, size_t length)
{
    int got = channel.readAvailable(data, length);
    if (got < 0)
        return errno == EAGAIN ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    return got;
}

bool FarlumeTlsChannel::wait(bool forWrite, int timeoutMs)
{
    // A send never waits: the host queues it and flushes at once.
    return forWrite || channel.waitReadable(timeoutMs);
}

// ---- transport -------------------------------------------------------------

TlsPasswordCache FarlumeTransport::passwordCache;

// The real host and port are not known as text yet, so the base class starts with none and
// numericAddress fills them in from address1.
FarlumeTransport::FarlumeTransport(Application* app, const FarlumeRendezvousConnectionAvailablePayload& found,
                                   const Settings& settings)
    : Transport(app, wxString(), 0, settings.useSSL), peerAddress(found.address1), channelMode(found.flag ? 1 : 0)
{
    numericAddress(found.address1, host, port);
    // A negative limit becomes 0. Cast directly, -1 would turn into 4294967295.
    compressionLimit = settings.compressionLimit < 0 ? 0 : uint32_t(settings.compressionLimit);
    std::memcpy(transportId, found.peerId, sizeof transportId);
    channel = std::make_unique<FarlumeChannel>(found.takeSocket(), found.address1, found.address2, found.peerId, channelMode);
    // The adapter keeps a reference to *channel, so channel must not be replaced while the adapter
    // lives. Members are destroyed in reverse order of declaration, which takes the adapter away
    // before the channel.
    tlsChannel = std::make_unique<FarlumeTlsChannel>(*channel);
}

FarlumeTransport::~FarlumeTransport() = default;

wxString FarlumeTransport::getTypeName()
{
    return "FarlumeTransport";
}

bool FarlumeTransport::needsConnect()
{
    return true;
}

// The channel must be up before TLS begins, since the handshake sends its records through it. A
// channel failure is returned at once and TLS is not touched.
wxString FarlumeTransport::connect()
{
    std::string failure = channel->connect();
    if (!failure.empty())
        return wxString::FromUTF8(failure.c_str());
    if (useSSL)
        return connectFarlumeSSL();
    return wxString();
}

wxString FarlumeTransport::connectFarlumeSSL()
{
    // The CA file is read again: the one named when the transport was made
    // may have been taken out of the settings since.
    TlsClientSettings settings = readTlsClientSettings(application, host, port);
    // Each wait for the peer is bounded as over TCP: a peer whose channel
    // stays up but whose TLS has gone silent must end the attempt, so that
    // the lookup tries again. close() cuts a wait short when we stop.
    settings.readTimeoutMs = TCPTransport::tlsReadTimeoutMs;
    settings.retryTimeoutMs = TCPTransport::tlsRetryTimeoutMs;
    // The cache is static, so all Farlume transports share it. The handshake runs only if this
    // step reported no failure, and the same settings object serves both steps.
    TlsFailure failure = tls.initSSL(settings, passwordCache, [this] { return requestSSLPassword(); });
    if (!failure)
        failure = tls.handshake(*tlsChannel, settings);
    return failure ? tlsFailureText(failure) : wxString();
}

wxString FarlumeTransport::tlsFailureText(const TlsFailure& failure)
{
    // mbedTLS codes are negative, while the texts below print their own minus sign. A code of
    // -0x2700 becomes 0x2700 here and is shown as "-0x2700".
    unsigned code = unsigned(failure.code < 0 ? -failure.code : failure.code);
    const wxString& text = failure.libraryText;
    // A text that routelessText() supplies wins over the texts below, which name Farlume as the
    // route.
    const wxString routeless = failure.routelessText();
    if (!routeless.empty())
        return routeless;
    switch (failure.step) {
    case TlsStep::clientCert:
        return wxString::Format("Error -0x%04x loading client certificate when connecting via Farlume, %s", code,
                                text);
    case TlsStep::clientKey:
        return wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting via Farlume, %s",
                                code, failure.subject, text);
    case TlsStep::caMissing:
        return "You must specify the SSLCAFile in the settings when connecting via Farlume. In the client right "
               "click USB Servers->Advanced Settings->Certificate Authority File";
    case TlsStep::caLoad:
        return wxString::Format("Error -0x%04x loading CA certificate when connecting via Farlume, %s. Double-check "
                                "the setting USB Servers->Advanced Settings->Certificate Authority File",
                                code, text);
    case TlsStep::entropySeed:
        return wxString::Format("Farlume SSL Error -0x%04x calling ssl entropy seed when connecting, %s", code, text);
    case TlsStep::configDefaults:
        return wxString::Format("Farlume SSL Error -0x%04x setting ssl config defaults when connecting, %s", code,
                                text);
    case TlsStep::setup:
        return wxString::Format("Farlume SSL Error -0x%04x calling ssl setup when connecting, %s", code, text);
    case TlsStep::handshake:
        return wxString::Format("Farlume SSL Error -0x%04x during SSL handshake when connecting, %s", code, text);
    default:
        break;
    }
    return wxString();
}

void FarlumeTransport::close()
{
    closing = true;
    // The close notification goes while the channel can still carry it; it
    // also cuts short a handshake still waiting for the peer.
    if (useSSL)
        tls.close();
    channel->close();
}

wxString FarlumeTransport::getPeerCertificateDetails()
{
    return useSSL ? tls.peerCertificateDetails() : wxString();
}

void FarlumeTransport::freeSSL()
{
    if (useSSL)
        tls.release();
}

// recvSSL and sendSSL hand the same atomic to reportTlsResult, so both directions share one value,
// and it can be read from another thread without a lock.
int FarlumeTransport::getLastSSLError()
{
    return lastSSLError.load();
}

int FarlumeTransport::recv(uint8_t* buffer, int length)
{
    return channel->recv(buffer, length);
}

int FarlumeTransport::recvSSL(uint8_t* buffer, int length)
{
    return reportTlsResult(tls.read(buffer, length), lastSSLError);
}

// The more hint has no effect here: each call is passed to the channel as a send of its own.
int FarlumeTransport::send(const uint8_t* buffer, int length, bool more)
{
    return channel->send(buffer, length);
}

int FarlumeTransport::sendSSL(const uint8_t* buffer, int length)
{
    return reportTlsResult(tls.write(buffer, length), lastSSLError);
}

// The caller must offer room for a whole sockaddr_storage, whatever the address family. A buffer
// the size of a sockaddr_in is refused with -1 and left untouched, even for an IPv4 peer.
int FarlumeTransport::getPeerAddress(sockaddr* address, socklen_t* length)
{
    if (address == nullptr || length == nullptr || *length < socklen_t(sizeof peerAddress))
        return -1;
    std::memcpy(address, &peerAddress, sizeof peerAddress);
    *length = sizeof peerAddress;
    return 0;
}
