#pragma once

#include <cstdint>

#include <wx/object.h>

// The server's answer to a port power request. status 0: done; otherwise the server's error number.
class PortPowerControlAckPayload : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t status = 0;
};
