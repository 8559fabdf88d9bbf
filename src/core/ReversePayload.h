#pragma once

#include <cstdint>

#include "core/SerializablePayload.h"
#include <wx/string.h>

// A reverse-connection client entry on a server.
class ReversePayload : public SerializablePayload {
public:
    wxString serverSerial;
    wxString clientHost;
    int32_t clientPort = 0;

    wxString serialise(int32_t eventId) const override;
    bool deserialise(const wxString& xml) override;
};
