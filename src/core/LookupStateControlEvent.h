#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// Starts (0), stops (1) or refreshes (2) one lookup service by name, or all when the name is empty.
class LookupStateControlEvent : public wxObject {
public:
    wxString serviceName;
    int32_t command = 0;
};
