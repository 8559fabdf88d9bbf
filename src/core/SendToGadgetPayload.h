#pragma once

#include <cstdint>

#include "core/SerializablePayload.h"
#include <wx/string.h>

// Send a gadget of one connection to another connection.
class SendToGadgetPayload : public SerializablePayload {
public:
    uint32_t address = 0;
    uint16_t myConnectionId = 0;
    uint16_t targetConnectionId = 0;

    wxString serialise(int32_t eventId) const override;
    bool deserialise(const wxString& xml) override;
};
