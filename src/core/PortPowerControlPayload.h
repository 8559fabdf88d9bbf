#pragma once

#include <cstdint>

#include <wx/object.h>

// A request to switch the power of a device's port.
class PortPowerControlPayload : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool on = false;
};
