#pragma once

#include <cstdint>

#include "core/SerializablePayload.h"
#include <wx/string.h>

// Gives a server (by serial) a new name.
class RenameServerPayload : public SerializablePayload {
public:
    wxString serverSerial;
    wxString serverName;

    wxString serialise(int32_t eventId) const override;
    bool deserialise(const wxString& xml) override;
};
