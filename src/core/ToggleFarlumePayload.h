/*
 * Holds an on/off state and the serial of the server it applies to, convertible to and from text.
 */
#pragma once

#include <cstdint>

#include "core/SerializablePayload.h"
#include <wx/string.h>

// Switches a server's rendezvous registration.
class ToggleFarlumePayload : public SerializablePayload {
public:
    bool on = false;
    wxString serverSerial;

    wxString serialise(int32_t eventId) const override;
    bool deserialise(const wxString& xml) override;
};
