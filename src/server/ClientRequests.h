#pragma once

#include <cstdint>
#include <string>

#include <wx/string.h>

// Building the request messages the client sends to a server, and the rules
// that decide which server a request is for: functions over values, no
// connection or event. Every message is zero-filled, so each header field a
// layout does not name is 0; null when it cannot be allocated.

// A header-only request (33 bytes) with a device address.
uint8_t* buildHeaderOnlyRequest(uint8_t type, uint32_t address);

// A text with its zero terminator as the whole payload (device command,
// client text).
uint8_t* buildTextRequest(uint8_t type, const wxString& text);

// Opaque bytes as the whole payload (remote execution, encrypted request).
uint8_t* buildOpaqueRequest(uint8_t type, const uint8_t* data, uint32_t length);

uint8_t* buildNicknameRequest(uint16_t idVendor, uint16_t idProduct, uint32_t address, const wxString& nickname,
                              const wxString& deviceSerial);
uint8_t* buildIgnoreDeviceRequest(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                                  const wxString& deviceSerial);
uint8_t* buildPortPowerRequest(uint32_t address, bool on);
uint8_t* buildToggleFarlumeRequest(bool on);
uint8_t* buildSendToGadgetRequest(uint32_t address, uint16_t targetConnectionId);

// Use with a password. The text is "prefix\password" or just "password":
// the password part travels as the 32 lowercase hex digits of its MD5
// digest, the prefix part after it as it is.
uint8_t* buildUseWithPasswordRequest(uint32_t address, const wxString& text);
// The 32 lowercase hex digits of the MD5 digest of bytes.
std::string md5Hex(const std::string& bytes);

// Version gates of the requests that older servers do not know.
bool serverTakesIgnoreDevice(uint8_t major, uint8_t minor, uint8_t revision);   // 2.4.3 or later
bool serverTakesGadgetQuery(uint8_t major, uint8_t minor, uint8_t revision);    // newer than 4.8.0

// Whether a rename by host and port is meant for a connection: by the
// server's own host name when it gave one (then by its numeric address),
// else by the host text the connection was made with.
struct RenameTarget {
    wxString serverHostname;   // from the server's hello; may be empty
    wxString peerAddress;      // numeric text of the peer's address
    wxString transportHost;    // the host text the connection was made with
    int transportPort = 0;
};
bool renameByHostPortMatches(const RenameTarget& target, const wxString& host, int port);
