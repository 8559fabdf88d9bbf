#pragma once

#include <cstdint>
#include <memory>

#include <wx/string.h>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
class XMLPrinter;
}

// Writes one payload as an empty XML element named after its class: the
// "eventId" attribute first, then the payload's fields in their fixed order.
class PayloadXmlWriter {
public:
    PayloadXmlWriter(const char* element, int32_t eventId);
    ~PayloadXmlWriter();
    void text(const char* name, const wxString& value);
    void number(const char* name, uint32_t value);  // "%u"
    void signedNumber(const char* name, int32_t value); // "%d"
    void boolean(const char* name, bool value);     // "true" / "false"
    // The element followed by one line feed.
    wxString finish();

private:
    std::unique_ptr<tinyxml2::XMLPrinter> printer;
};

// Reads the attributes of the first element of a document, whatever its name.
// Missing or malformed attributes read as empty texts, zeros and false.
class PayloadXmlReader {
public:
    PayloadXmlReader();
    ~PayloadXmlReader();
    // False when the text is not well-formed XML or holds no element.
    bool parse(const wxString& xml);
    wxString text(const char* name) const;
    // In the manner of strtoul (base 10), kept to its low 32 bits.
    uint32_t address(const char* name) const;
    // In the manner of atoi; the caller narrows it to the field's width.
    int number(const char* name) const;
    bool boolean(const char* name) const;

private:
    std::unique_ptr<tinyxml2::XMLDocument> document;
    const tinyxml2::XMLElement* element = nullptr;
};
