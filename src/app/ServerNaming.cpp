/*
 * Forms a server's qualified name by passing its name, serial and interface with the two stored
 * choices to qualifiedServerName; the event overload uses the other one, so both agree.
 */
#include "app/ServerNaming.h"

#include "app/ConnectionState.h"
#include "core/ConnectionEvent.h"

wxString ServerNaming::qualified(const wxString& serverName, const wxString& serverSerial,
                                 const wxString& interfaceName) const
{
    return qualifiedServerName(serverName, serverSerial, interfaceName, qualifyByName, qualifyByInterface);
}

wxString ServerNaming::qualified(const ConnectionEvent& connection) const
{
    return qualified(connection.serverName, connection.serverSerial, connection.interfaceName);
}
