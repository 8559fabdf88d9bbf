#pragma once

#include <cstdint>

#include <wx/string.h>

// The server address texts that users type: "host:port", "[IPv6]:port", a
// bare host or IPv6 address, or a Farlume rendezvous address ("id-pin").

// Port of a server whose text names none.
constexpr int32_t defaultServerPort = 7575;

// Splits a "host:port" text after removing outer white space. A bracketed
// IPv6 host keeps its brackets; a bare IPv6 address (two or more colons) and
// a text without a colon are a host alone, with the default port. The port is
// read like strtol in base 10 (leading digits count, the rest is ignored); a
// port text without leading digits gives 0, which no server listens on.
void splitHostPort(const wxString& address, wxString& host, int32_t& port);

// True for a rendezvous address: 21 to 29 characters, no ":", no "." and
// exactly one "-".
bool isFarlumeAddress(const wxString& text);

// The host as the resolver wants it: one pair of enclosing brackets removed
// ("[fe80::1]" -> "fe80::1"). Stored and compared texts keep the brackets;
// only the code that resolves a host calls this.
wxString stripHostBrackets(const wxString& host);
