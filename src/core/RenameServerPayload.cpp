/*
 * Writes a server's serial and new name as text attributes and reads them back.
 */
#include "core/RenameServerPayload.h"

#include "core/PayloadXml.h"

wxString RenameServerPayload::serialise(int32_t eventId) const
{
    PayloadXmlWriter xml("RenameServerPayload", eventId);
    xml.text("serverSerial", serverSerial);
    xml.text("serverName", serverName);
    return xml.finish();
}

bool RenameServerPayload::deserialise(const wxString& text)
{
    PayloadXmlReader xml;
    if (!xml.parse(text))
        return false;
    // A missing attribute empties its field rather than keeping the earlier value.
    serverSerial = xml.text("serverSerial");
    serverName = xml.text("serverName");
    return true;
}
