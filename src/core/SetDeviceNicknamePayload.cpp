/*
 * Turns a device nickname request into text and back. Both directions use the same field names, so
 * a name changed in one method must change in the other.
 */
#include "core/SetDeviceNicknamePayload.h"

#include "core/PayloadXml.h"

wxString SetDeviceNicknamePayload::serialise(int32_t eventId) const
{
    PayloadXmlWriter xml("SetDeviceNicknamePayload", eventId);
    xml.number("address", address);
    xml.number("connectionId", connectionId);
    xml.number("idVendor", idVendor);
    xml.number("idProduct", idProduct);
    xml.text("deviceSerial", deviceSerial);
    xml.text("nickname", nickname);
    return xml.finish();
}

bool SetDeviceNicknamePayload::deserialise(const wxString& text)
{
    PayloadXmlReader xml;
    // A failed parse returns before the first assignment, so the object keeps the values it had.
    if (!xml.parse(text))
        return false;
    address = xml.address("address");
    connectionId = uint16_t(xml.number("connectionId"));
    idVendor = uint16_t(xml.number("idVendor"));
    idProduct = uint16_t(xml.number("idProduct"));
    deviceSerial = xml.text("deviceSerial");
    nickname = xml.text("nickname");
    return true;
}
