/*
 * Writes the three fields as named XML values and reads them back by the same names, so a name
 * must change in both methods together.
 */
#include "core/AddressConnIdStringPayload.h"

#include "core/PayloadXml.h"

wxString AddressConnIdStringPayload::serialise(int32_t eventId) const
{
    PayloadXmlWriter xml("AddressConnIdStringPayload", eventId);
    xml.number("address", address);
    xml.number("connectionId", connectionId);
    xml.text("string", string);
    return xml.finish();
}

bool AddressConnIdStringPayload::deserialise(const wxString& text)
{
    PayloadXmlReader xml;
    // A text that does not parse leaves the fields as they were.
    if (!xml.parse(text))
        return false;
    address = xml.address("address");
    connectionId = uint16_t(xml.number("connectionId"));
    string = xml.text("string");
    return true;
}
