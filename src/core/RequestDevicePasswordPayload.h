#pragma once

#include <cstdint>

#include <wx/object.h>

// Asks the front end for a device password.
class RequestDevicePasswordPayload : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool passwordWasWrong = false;
};
