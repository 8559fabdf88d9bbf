#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// A new operating-system device; vhciPort is the port under which it appeared plus 1 (low 8 bits), 0 when not found.
class OSDeviceAddedPayload : public wxObject {
public:
    wxString osDevice;
    uint16_t vhciPort = 0;
};
