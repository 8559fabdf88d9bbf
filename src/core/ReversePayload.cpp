/*
 * Carries a server serial with a client's host and port through XML and back.
 */
#include "core/ReversePayload.h"

#include "core/PayloadXml.h"

wxString ReversePayload::serialise(int32_t eventId) const
{
    PayloadXmlWriter xml("ReversePayload", eventId);
    xml.text("serverSerial", serverSerial);
    xml.text("clientHost", clientHost);
    xml.number("clientPort", uint32_t(clientPort));
    return xml.finish();
}

bool ReversePayload::deserialise(const wxString& text)
{
    PayloadXmlReader xml;
    if (!xml.parse(text))
        return false;
    serverSerial = xml.text("serverSerial");
    clientHost = xml.text("clientHost");
    // A missing or non-numeric port reads as 0, which is also the field's default.
    clientPort = int32_t(xml.number("clientPort"));
    return true;
}
