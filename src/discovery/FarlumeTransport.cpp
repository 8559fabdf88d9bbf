#include "discovery/FarlumeTransport.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include <mbedtls/ssl.h>

#include "core/FarlumeRendezvousConnectionAvailablePayload.h"

namespace {
void numericAddress(const sockaddr_storage& address, wxString& host, int& port)
{
    char hostText[NI_MAXHOST] = {};
    char portText[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, hostText, sizeof hostText, portText,
                    sizeof portText, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    host = wxString(hostText);
    port = std::atoi(portText);
}
}

FarlumeTransport::FarlumeTransport(Application* app, const FarlumeRendezvousConnectionAvailablePayload& found,
                                   const Settings& settings)
    : Transport(app, wxString(), 0, settings.useSSL), peerAddress(found.address1), channelMode(found.flag ? 1 : 0)
{
    numericAddress(found.address1, host, port);
    compressionLimit = settings.compressionLimit < 0 ? 0 : uint32_t(settings.compressionLimit);
    std::memcpy(transportId, found.peerId, sizeof transportId);
    channel = std::make_unique<FarlumeChannel>(found.socket, found.address1, found.address2, found.peerId, channelMode);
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
    return "Secure connections via Farlume are not supported by this client yet";
}

void FarlumeTransport::close()
{
    closing = true;
    channel->close();
}

wxString FarlumeTransport::getPeerCertificateDetails()
{
    return wxString();
}

void FarlumeTransport::freeSSL() {}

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
    lastSSLError.store(MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE);
    return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
}

int FarlumeTransport::send(const uint8_t* buffer, int length, bool more)
{
    return channel->send(buffer, length);
}

int FarlumeTransport::sendSSL(const uint8_t* buffer, int length)
{
    lastSSLError.store(MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE);
    return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
}

int FarlumeTransport::getPeerAddress(sockaddr* address, socklen_t* length)
{
    if (address == nullptr || length == nullptr || *length < socklen_t(sizeof peerAddress))
        return -1;
    std::memcpy(address, &peerAddress, sizeof peerAddress);
    *length = sizeof peerAddress;
    return 0;
}
