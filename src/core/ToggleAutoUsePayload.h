#pragma once

#include <cstdint>

#include "core/SerializablePayload.h"
#include <wx/string.h>

// Switches one auto-use rule of a device, port or server.
class ToggleAutoUsePayload : public SerializablePayload {
public:
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;

    wxString serialise(int32_t eventId) const override;
    bool deserialise(const wxString& xml) override;
};
