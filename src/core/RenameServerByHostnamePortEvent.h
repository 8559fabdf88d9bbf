#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// Gives a server (by host and port) a new name.
class RenameServerByHostnamePortEvent : public wxObject {
public:
    wxString host;
    int32_t port = 0;
    wxString serverName;
};
