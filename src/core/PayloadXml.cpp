/*
 * Turns payload fields into the attributes of one XML element and reads them back, using tinyxml2.
 * A writer opens its element on construction, takes attributes in call order and yields the text
 * through finish(), which ends its use. A reader needs a successful parse() first; before that its
 * getters find no element and return their defaults.
 */
#include "core/PayloadXml.h"

#include <cstdlib>
#include <cstring>

#include <tinyxml2.h>

#include "core/Utf8Text.h"

PayloadXmlWriter::PayloadXmlWriter(const char* element, int32_t eventId) : printer(new tinyxml2::XMLPrinter())
{
    printer->OpenElement(element);
    printer->PushAttribute("eventId", eventId);
}

PayloadXmlWriter::~PayloadXmlWriter() = default;

void PayloadXmlWriter::text(const char* name, const wxString& value)
{
    printer->PushAttribute(name, value.utf8_str().data());
}

void PayloadXmlWriter::number(const char* name, uint32_t value)
{
    printer->PushAttribute(name, unsigned(value));
}

void PayloadXmlWriter::signedNumber(const char* name, int32_t value)
{
    printer->PushAttribute(name, int(value));
}

void PayloadXmlWriter::boolean(const char* name, bool value)
{
    printer->PushAttribute(name, value ? "true" : "false");
}

wxString PayloadXmlWriter::finish()
{
    // Closing must come last, because attributes can be pushed only while the start tag is open,
    // and before CStr(), or the text would lack its end.
    printer->CloseElement();
    return wxString::FromUTF8(printer->CStr());
}

PayloadXmlReader::PayloadXmlReader() : document(new tinyxml2::XMLDocument(true, tinyxml2::PRESERVE_WHITESPACE)) {}

PayloadXmlReader::~PayloadXmlReader() = default;

bool PayloadXmlReader::parse(const wxString& xml)
{
    // The named buffer keeps the UTF-8 bytes alive during Parse, which makes its own copy, so
    // element depends on document and not on this buffer.
    wxScopedCharBuffer utf8 = xml.utf8_str();
    if (document->Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        return false;
    // A document of only comments parses but has nothing to read.
    element = document->FirstChildElement();
    return element != nullptr;
}

wxString PayloadXmlReader::text(const char* name) const
{
    const char* value = element != nullptr ? element->Attribute(name) : nullptr;
    return value != nullptr ? utf8Text(value) : wxString();
}

uint32_t PayloadXmlReader::address(const char* name) const
{
    const char* value = element != nullptr ? element->Attribute(name) : nullptr;
    // Parsing stops at the first non-digit, so "12ab" gives 12.
    return value != nullptr ? uint32_t(std::strtoul(value, nullptr, 10)) : 0;
}

int PayloadXmlReader::number(const char* name) const
{
    const char* value = element != nullptr ? element->Attribute(name) : nullptr;
    return value != nullptr ? std::atoi(value) : 0;
}

bool PayloadXmlReader::boolean(const char* name) const
{
    const char* value = element != nullptr ? element->Attribute(name) : nullptr;
    // The match is exact: "True" and "1" both read as false.
    return value != nullptr && std::strcmp(value, "true") == 0;
}
