#pragma once

#include <wx/object.h>
#include <wx/string.h>

class SyncClass;

// One IPC request line. sync belongs to the transport thread that waits for
// the reply; copies share it and never free it.
class IPCRequestPayload : public wxObject {
public:
    SyncClass* sync = nullptr;
    wxString request;
};
