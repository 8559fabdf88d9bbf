#pragma once

#include <cstdint>

#include "core/SerializablePayload.h"
#include <wx/string.h>

// Tells a server to ignore a device (only the one with that serial when qualifyBySerial, else every device with the ids).
class IgnoreDevicePayload : public SerializablePayload {
public:
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false;

    wxString serialise(int32_t eventId) const override;
    bool deserialise(const wxString& xml) override;
};
