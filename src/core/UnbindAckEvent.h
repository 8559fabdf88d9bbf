#pragma once

#include <cstdint>

#include <wx/object.h>

// The server's answer to a release. status 2: the server took the device away from this client; any other value is a normal release.
class UnbindAckEvent : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t status = 0;
};
