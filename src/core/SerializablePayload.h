#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// A payload that scripts can also give as one XML element named after its class.
// The XML form is written by the subclasses that scripts may inject.
class SerializablePayload : public wxObject {
public:
    virtual wxString serialise(int32_t eventId) const { (void)eventId; return wxString(); }
    virtual bool deserialise(const wxString& xml) { (void)xml; return false; }
};
