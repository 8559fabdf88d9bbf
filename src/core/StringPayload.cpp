/*
 * Writes one text under a fixed name and reads it back; a failed parse leaves the held text as it
 * was.
 */
#include "core/StringPayload.h"

#include "core/PayloadXml.h"

wxString StringPayload::serialise(int32_t eventId) const
{
    PayloadXmlWriter xml("StringPayload", eventId);
    xml.text("string", string);
    return xml.finish();
}

bool StringPayload::deserialise(const wxString& text)
{
    PayloadXmlReader xml;
    if (!xml.parse(text))
        return false;
    string = xml.text("string");
    return true;
}
