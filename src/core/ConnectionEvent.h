#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// One server connection as it stands. The field names are also the attribute
// names of the client-state document.
class ConnectionEvent : public wxObject {
public:
    static constexpr int32_t stateStarted = 1;    // login sent
    static constexpr int32_t stateHelloBit = 2;   // set once the server said hello
    static constexpr int32_t stateConnecting = 4;
    static constexpr int32_t stateClosed = 8;

    wxString serverName;
    wxString interfaceName;
    wxString hostname;
    wxString host;
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    int32_t port = 0;
    bool error = false;
    bool secure = false;
    uint16_t connectionId = 0;
    int32_t state = 0;
    int64_t connectedTime = 0;
    uint8_t uuid[16] = {};
    uint8_t transportId[16] = {};
    bool farlumeAvailable = false;
    bool farlumeEnabled = false;
    uint8_t farlumeId[16] = {};
    uint8_t farlumePin[4] = {};
    uint8_t farlumeAuthorized = 0;

    bool isLive() const { return (state & (stateStarted | stateConnecting)) != 0; }
};
