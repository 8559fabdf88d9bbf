#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <wx/string.h>

// The few DNS messages the mDNS search needs: the PTR question it sends and
// the records it takes from a reply. Plain functions over bytes; a reply is
// whatever some host on the local network chose to send, so every length,
// count and compression pointer in it is checked against the datagram.

namespace mdns {

constexpr const char* groupAddress = "224.0.0.251";
constexpr uint16_t port = 5353;
// One buffer of this size serves the question and every reply of a search.
constexpr std::size_t bufferSize = 8192;
constexpr std::size_t headerSize = 12;

constexpr uint16_t typeA = 1;
constexpr uint16_t typePTR = 12;
constexpr uint16_t typeTXT = 16;
constexpr uint16_t typeAAAA = 28;
constexpr uint16_t typeSRV = 33;
constexpr uint16_t classIN = 1;
// Class IN with the top bit asking for a unicast answer.
constexpr uint16_t classINUnicastResponse = 0x8001;

// Limits that keep a hostile name from looping or growing without end.
constexpr int maxPointersInARow = 16;
constexpr int maxLabels = 64;
// Room for a name in dotted form, cut at this size (terminating NUL included).
constexpr std::size_t nameArea = 256;
// How much of the first TXT string is kept.
constexpr std::size_t maxTxtText = 36;

// What one reply datagram said: the last record of each kind wins. Cleared
// to zero before every datagram.
struct MdnsAnswer {
    char ipv4Text[255];
    char ipv6Text[255];
    uint16_t port;
    char txtText[maxTxtText + 1];
    char ptrName[255];
};

void clearAnswer(MdnsAnswer& answer);

// The name asked for: the service type cut to 31 bytes, then ".local.".
std::string questionName(const std::string& serviceType);

// Writes the one-question PTR query for name into buffer: id 0, flags 0, one
// question, the name as uncompressed labels, type PTR, class IN with the
// unicast-response bit unless the socket sits on the mDNS port itself.
// Returns the length written, or 0 when it does not fit or a label is longer
// than 63 bytes. Empty labels ("a..b", a final ".") are left out.
std::size_t buildQuestion(const std::string& name, bool fromMdnsPort, uint8_t* buffer, std::size_t capacity);

// Reads one reply into answer (which the caller cleared). Never reads
// outside data[0, length); malformed parts end the parse or are skipped.
void parseReply(const uint8_t* data, std::size_t length, MdnsAnswer& answer);

// Name helpers, exposed for the tables of cases. skipName moves offset past
// the name that starts there; readName writes it in dotted form ("a.b.")
// into out, cut to nameArea - 1 characters. Both fail on a label or pointer
// that runs past the datagram, a pointer outside it, more than
// maxPointersInARow pointers without a label between them, more than
// maxLabels labels, and a length byte of 64 to 191 (no such label exists).
bool skipName(const uint8_t* data, std::size_t length, std::size_t& offset);
bool readName(const uint8_t* data, std::size_t length, std::size_t offset, std::string& out);

// A server that one datagram described completely.
struct FoundServer {
    wxString host;
    uint16_t port = 0;
    bool useSSL = false;
    wxString lookupText;
};

// Decides whether an answer names a server of the service asked for
// (question, as questionName made it) and where to reach it: an IPv4
// address and a port, or an IPv6 address and a port (the IPv6 one first when
// preferIPv6 is set); the PTR name must end with the question; TLS when that
// name contains "SSL"; the TXT text becomes the lookup text.
bool evaluateAnswer(const MdnsAnswer& answer, const std::string& question, bool preferIPv6, FoundServer& found);

// One reply through the whole reading path, for fuzzers: parse, then
// evaluate against both service types. Returns the number of servers found.
int readReplyForFuzzing(const uint8_t* data, std::size_t length);

} // namespace mdns
