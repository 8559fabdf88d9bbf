#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// A server's changed name, serial and rendezvous settings.
class ServerConfigChangedEvent : public wxObject {
public:
    uint16_t connectionId = 0;
    wxString serverName;
    wxString serverSerial;
    bool farlumeAvailable = false;
    bool farlumeEnabled = false;
    uint8_t farlumeId[16] = {};
    uint8_t farlumePin[4] = {};
    uint8_t farlumeAuthorized = 0;
};
