#pragma once

#include <cstdint>

#include <wx/object.h>

// A device of a server with a time value reported by the server.
class QualifiedAddressTimePayload : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int64_t time = 0;
};
