#pragma once

#include <cstdint>

#include "core/SerializablePayload.h"
#include <wx/string.h>

// A device of a server: the server's device address and the connection that reported it.
class QualifiedAddressPayload : public SerializablePayload {
public:
    QualifiedAddressPayload() = default;
    QualifiedAddressPayload(uint32_t address_, uint16_t connectionId_) : address(address_), connectionId(connectionId_) {}

    uint32_t address = 0;
    uint16_t connectionId = 0;

    wxString serialise(int32_t eventId) const override;
    bool deserialise(const wxString& xml) override;
};
