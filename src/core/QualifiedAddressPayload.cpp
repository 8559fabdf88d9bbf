/*
 * Maps a device address and connection id to XML attributes and back, touching the fields only
 * once the text has parsed.
 */
#include "core/QualifiedAddressPayload.h"

#include "core/PayloadXml.h"

wxString QualifiedAddressPayload::serialise(int32_t eventId) const
{
    PayloadXmlWriter xml("QualifiedAddressPayload", eventId);
    xml.number("address", address);
    xml.number("connectionId", connectionId);
    return xml.finish();
}

bool QualifiedAddressPayload::deserialise(const wxString& text)
{
    PayloadXmlReader xml;
    if (!xml.parse(text))
        return false;
    address = xml.address("address");
    // The cast keeps the low 16 bits, so "65537" becomes 1.
    connectionId = uint16_t(xml.number("connectionId"));
    return true;
}
