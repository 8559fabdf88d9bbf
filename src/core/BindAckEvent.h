#pragma once

#include <cstdint>

#include <wx/object.h>

// The server's answer to a use-device request. status: 0 used by this client, 1 server error, 4 not authorised, 6 password needed, 7 password wrong, 8 already in use.
class BindAckEvent : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t status = 0;
};
