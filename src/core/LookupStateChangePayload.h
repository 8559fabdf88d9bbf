#pragma once

#include <wx/object.h>
#include <wx/string.h>

class Transport;
class LookupService;

// A server found by a lookup service. The transport is handed over to whoever
// handles the event (it either becomes a connection or is deleted there); no
// copy of this payload ever deletes it. The source is owned by the connection
// manager.
class LookupStateChangePayload : public wxObject {
public:
    Transport* transport = nullptr;
    LookupService* source = nullptr;
    wxString lookupText;
};
