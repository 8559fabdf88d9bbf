#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// A server's list of reverse-connection clients.
class ListReverseClientsAckPayload : public wxObject {
public:
    wxString serverSerial;
    wxString clients;
};
