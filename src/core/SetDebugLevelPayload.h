#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// Switches debug output on or off; marker is the time text that brackets the debug lines.
class SetDebugLevelPayload : public wxObject {
public:
    bool on = false;
    wxString marker;
};
