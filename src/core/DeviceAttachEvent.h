#pragma once

#include <cstdint>

#include <wx/object.h>

// The driver's answer to a device the server granted: whether the kernel now
// has it on a virtual port. A grant the kernel never got is no use of it.
class DeviceAttachEvent : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool attached = false;
};
