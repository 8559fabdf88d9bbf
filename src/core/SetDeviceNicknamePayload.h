/*
 * Carries the values that identify one device, together with a nickname, as plain fields that
 * serialise writes to text and deserialise fills.
 */
#pragma once

#include <cstdint>

#include "core/SerializablePayload.h"
#include <wx/string.h>

// Sets a device's nickname on its server.
class SetDeviceNicknamePayload : public SerializablePayload {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString nickname;

    wxString serialise(int32_t eventId) const override;
    bool deserialise(const wxString& xml) override;
};
