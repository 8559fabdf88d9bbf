/*
 * Converts a device address and two connection ids to XML attributes and back.
 */
#include "core/SendToGadgetPayload.h"

#include "core/PayloadXml.h"

wxString SendToGadgetPayload::serialise(int32_t eventId) const
{
    PayloadXmlWriter xml("SendToGadgetPayload", eventId);
    xml.number("address", address);
    xml.number("myConnectionId", myConnectionId);
    xml.number("targetConnectionId", targetConnectionId);
    return xml.finish();
}

bool SendToGadgetPayload::deserialise(const wxString& text)
{
    PayloadXmlReader xml;
    if (!xml.parse(text))
        return false;
    // Read with address() because values above 2147483647 would not fit the int that number()
    // returns.
    address = xml.address("address");
    myConnectionId = uint16_t(xml.number("myConnectionId"));
    targetConnectionId = uint16_t(xml.number("targetConnectionId"));
    return true;
}
