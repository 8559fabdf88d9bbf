#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// An operating-system device matched to the remote device behind it.
class OsDeviceBoundEventPayload : public wxObject {
public:
    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString osDevice;
    wxString serverName;
    uint32_t parentHubAddress = 0;
    uint8_t parentHubContainerID[16] = {};
    uint8_t parentHubPort = 0;
    uint8_t parentHubContainerIDPrefix = 0;
};
