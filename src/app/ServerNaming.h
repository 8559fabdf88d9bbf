#pragma once

#include <wx/string.h>

class ConnectionEvent;

// How a server is named in its configuration keys, reports and hooks: by its
// name rather than its serial, and with its interface. Chosen from the
// settings at start-up (main thread) and read on the main thread after.
class ServerNaming {
public:
    void set(bool byName, bool byInterface)
    {
        qualifyByName = byName;
        qualifyByInterface = byInterface;
    }
    bool byName() const { return qualifyByName; }
    bool byInterface() const { return qualifyByInterface; }

    wxString qualified(const wxString& serverName, const wxString& serverSerial,
                       const wxString& interfaceName) const;
    wxString qualified(const ConnectionEvent& connection) const;

private:
    bool qualifyByName = false;
    bool qualifyByInterface = false;
};
