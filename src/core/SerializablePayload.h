#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// A payload that scripts can also give as one XML element named after its class.
// A text that is not well-formed XML leaves the payload unchanged.
class SerializablePayload : public wxObject {
public:
    virtual wxString serialise(int32_t eventId) const = 0;
    virtual bool deserialise(const wxString& xml) = 0;
};
