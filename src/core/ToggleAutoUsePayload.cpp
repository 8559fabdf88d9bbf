/*
 * Converts an auto-use switch request to text and back through the shared payload writer and
 * reader. The reader asks for the same names the writer used, so the two methods must change
 * together.
 */
#include "core/ToggleAutoUsePayload.h"

#include "core/PayloadXml.h"

wxString ToggleAutoUsePayload::serialise(int32_t eventId) const
{
    PayloadXmlWriter xml("ToggleAutoUsePayload", eventId);
    xml.text("serverSerial", serverSerial);
    xml.text("serverName", serverName);
    xml.text("serverInterfaceName", serverInterfaceName);
    xml.number("idProduct", idProduct);
    xml.number("idVendor", idVendor);
    xml.number("address", address);
    xml.number("connectionId", connectionId);
    xml.number("state", state);
    return xml.finish();
}

bool ToggleAutoUsePayload::deserialise(const wxString& text)
{
    PayloadXmlReader xml;
    // Nothing has been assigned yet, so a failed parse leaves the fields unchanged.
    if (!xml.parse(text))
        return false;
    serverSerial = xml.text("serverSerial");
    serverName = xml.text("serverName");
    serverInterfaceName = xml.text("serverInterfaceName");
    // The casts narrow the reader's number to the field's width.
    idProduct = uint16_t(xml.number("idProduct"));
    idVendor = uint16_t(xml.number("idVendor"));
    address = xml.address("address");
    connectionId = uint16_t(xml.number("connectionId"));
    state = uint8_t(xml.number("state"));
    return true;
}
