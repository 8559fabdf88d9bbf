/*
 * Writes a server's serial and an on/off flag as text and reads them back; if parsing fails, both
 * fields keep their values.
 */
#include "core/ToggleFarlumePayload.h"

#include "core/PayloadXml.h"

wxString ToggleFarlumePayload::serialise(int32_t eventId) const
{
    PayloadXmlWriter xml("ToggleFarlumePayload", eventId);
    xml.text("serverSerial", serverSerial);
    xml.boolean("on", on);
    return xml.finish();
}

bool ToggleFarlumePayload::deserialise(const wxString& text)
{
    PayloadXmlReader xml;
    if (!xml.parse(text))
        return false;
    serverSerial = xml.text("serverSerial");
    on = xml.boolean("on");
    return true;
}
