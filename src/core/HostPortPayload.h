#pragma once

#include <cstdint>

#include "core/SerializablePayload.h"
#include <wx/string.h>

// A server given by host text and port.
class HostPortPayload : public SerializablePayload {
public:
    wxString host;
    int32_t port = 0;

    wxString serialise(int32_t eventId) const override;
    bool deserialise(const wxString& xml) override;
};
