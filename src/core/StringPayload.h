#pragma once

#include <cstdint>

#include "core/SerializablePayload.h"
#include <wx/string.h>

// One text: a rendezvous address, a server serial, a custom command or an optional server address, by event id.
class StringPayload : public SerializablePayload {
public:
    wxString string;

    wxString serialise(int32_t eventId) const override;
    bool deserialise(const wxString& xml) override;
};
