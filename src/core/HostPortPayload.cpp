/*
 * Writes host and port as named XML values and reads them back by the same names.
 */
#include "core/HostPortPayload.h"

#include "core/PayloadXml.h"

wxString HostPortPayload::serialise(int32_t eventId) const
{
    PayloadXmlWriter xml("HostPortPayload", eventId);
    xml.text("host", host);
    xml.signedNumber("port", port);
    return xml.finish();
}

bool HostPortPayload::deserialise(const wxString& text)
{
    PayloadXmlReader xml;
    // When parsing fails, host and port keep their old values.
    if (!xml.parse(text))
        return false;
    host = xml.text("host");
    port = int32_t(xml.number("port"));
    return true;
}
