#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// Clears one auto-use entry, or all of them for the key "*".
class ClearAutoUsePayload : public wxObject {
public:
    wxString key;
};
