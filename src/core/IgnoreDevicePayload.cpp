/*
 * Turns the ids, serial and serial switch into XML text and back; a name changed in one direction
 * must change in the other too.
 */
#include "core/IgnoreDevicePayload.h"

#include "core/PayloadXml.h"

wxString IgnoreDevicePayload::serialise(int32_t eventId) const
{
    PayloadXmlWriter xml("IgnoreDevicePayload", eventId);
    xml.number("idVendor", idVendor);
    xml.number("idProduct", idProduct);
    xml.number("connectionId", connectionId);
    xml.text("deviceSerial", deviceSerial);
    xml.boolean("qualifyBySerial", qualifyBySerial);
    return xml.finish();
}

bool IgnoreDevicePayload::deserialise(const wxString& text)
{
    PayloadXmlReader xml;
    // Leaving before the first assignment means text that does not parse changes none of the
    // fields.
    if (!xml.parse(text))
        return false;
    idVendor = uint16_t(xml.number("idVendor"));
    idProduct = uint16_t(xml.number("idProduct"));
    connectionId = uint16_t(xml.number("connectionId"));
    deviceSerial = xml.text("deviceSerial");
    qualifyBySerial = xml.boolean("qualifyBySerial");
    return true;
}
