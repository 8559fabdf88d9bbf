#pragma once

#include <cstdint>

#include "core/SerializablePayload.h"
#include <wx/string.h>

// A device of a server with one text (nickname, password, device command or request text, by event id).
class AddressConnIdStringPayload : public SerializablePayload {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString string;

    wxString serialise(int32_t eventId) const override;
    bool deserialise(const wxString& xml) override;
};
