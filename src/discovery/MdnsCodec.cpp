#include "discovery/MdnsCodec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/ByteOrder.h"
#include "core/Utf8Text.h"

namespace mdns {

namespace {

constexpr std::size_t questionNameLimit = 31;
constexpr const char* localSuffix = ".local.";
constexpr std::size_t maxLabelLength = 63;
// Type, class, TTL and data length after a record's name.
constexpr std::size_t recordFixedPart = 10;

// Copies text into a NUL-terminated field of the given size, cut to fit.
template <std::size_t N>
void setField(char (&field)[N], const char* text, std::size_t length)
{
    length = std::min(length, N - 1);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

// Walks the name at offset. With out, appends each label and a "." while the
// area has room. end receives the offset just past the name where it is
// written (after the first pointer, if any).
bool walkName(const uint8_t* data, std::size_t length, std::size_t offset, std::string* out, std::size_t* end)
{
    int labels = 0;
    int pointersInARow = 0;
    bool jumped = false;
    std::size_t at = offset;
    for (;;) {
        if (at >= length)
            return false;
        uint8_t lead = data[at];
        if ((lead & 0xc0) == 0xc0) {
            if (at + 2 > length)
                return false;
            if (++pointersInARow > maxPointersInARow)
                return false;
            std::size_t target = std::size_t(getBE16(data + at) & 0x3fff);
            if (target >= length)
                return false;
            if (!jumped) {
                jumped = true;
                if (end != nullptr)
                    *end = at + 2;
            }
            at = target;
            continue;
        }
        if (lead > maxLabelLength)
            return false;
        if (lead == 0) {
            if (!jumped && end != nullptr)
                *end = at + 1;
            return true;
        }
        if (at + 1 + lead > length)
            return false;
        if (++labels > maxLabels)
            return false;
        pointersInARow = 0;
        if (out != nullptr) {
            std::size_t room = nameArea - 1 - std::min(out->size(), nameArea - 1);
            out->append(reinterpret_cast<const char*>(data + at + 1), std::min<std::size_t>(lead, room));
            if (out->size() < nameArea - 1)
                out->push_back('.');
        }
        at += 1 + lead;
    }
}

bool isAllZero(const uint8_t* p, std::size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

void readRecord(const uint8_t* data, std::size_t length, uint16_t type, std::size_t rdata, std::size_t rdlength,
                MdnsAnswer& answer)
{
    const uint8_t* rd = data + rdata;
    char text[INET6_ADDRSTRLEN];
    switch (type) {
    case typeA:
        // A record of another length, or the unspecified address, would
        // make the client connect to itself: such a record is not an address.
        if (rdlength == 4 && !isAllZero(rd, 4) && inet_ntop(AF_INET, rd, text, sizeof text) != nullptr)
            setField(answer.ipv4Text, text, std::strlen(text));
        break;
    case typeAAAA:
        if (rdlength == 16 && !isAllZero(rd, 16) && inet_ntop(AF_INET6, rd, text, sizeof text) != nullptr)
            setField(answer.ipv6Text, text, std::strlen(text));
        break;
    case typeSRV:
        // Priority, weight, port, then the target name, which is not needed:
        // the address records say where the server is.
        answer.port = rdlength >= 8 ? getBE16(rd + 4) : 0;
        break;
    case typeTXT:
        if (rdlength > 0) {
            std::size_t n = std::min<std::size_t>({rd[0], rdlength - 1, maxTxtText});
            setField(answer.txtText, reinterpret_cast<const char*>(rd + 1), n);
        }
        break;
    case typePTR:
        if (rdlength >= 2) {
            std::string name;
            // A target that cannot be read is no PTR record at all.
            if (readName(data, length, rdata, name))
                setField(answer.ptrName, name.data(), name.size());
        }
        break;
    default:
        break;
    }
}

// Reads count records from offset; true when all of them were there.
bool readSection(const uint8_t* data, std::size_t length, std::size_t& offset, unsigned count, MdnsAnswer& answer)
{
    for (unsigned i = 0; i < count; ++i) {
        std::size_t at = offset;
        // A name that cannot be skipped leaves the record where it began.
        skipName(data, length, at);
        if (at > length || length - at < recordFixedPart)
            return false;
        uint16_t type = getBE16(data + at);
        uint16_t rdlength = getBE16(data + at + 8);
        at += recordFixedPart;
        if (rdlength <= length - at)
            readRecord(data, length, type, at, rdlength, answer);
        offset = at + rdlength;
    }
    return true;
}

} // namespace

void clearAnswer(MdnsAnswer& answer)
{
    std::memset(&answer, 0, sizeof answer);
}

std::string questionName(const std::string& serviceType)
{
    return serviceType.substr(0, questionNameLimit) + localSuffix;
}

std::size_t buildQuestion(const std::string& name, bool fromMdnsPort, uint8_t* buffer, std::size_t capacity)
{
    std::size_t at = headerSize;
    if (capacity < headerSize)
        return 0;
    std::memset(buffer, 0, headerSize);
    putBE16(buffer + 4, 1);
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        std::size_t label = dot - start;
        if (label > maxLabelLength)
            return 0;
        if (label > 0) {
            if (capacity - at < 1 + label)
                return 0;
            buffer[at++] = uint8_t(label);
            std::memcpy(buffer + at, name.data() + start, label);
            at += label;
        }
        start = dot + 1;
    }
    if (capacity - at < 5)
        return 0;
    buffer[at++] = 0;
    putBE16(buffer + at, typePTR);
    putBE16(buffer + at + 2, fromMdnsPort ? classIN : classINUnicastResponse);
    return at + 4;
}

bool skipName(const uint8_t* data, std::size_t length, std::size_t& offset)
{
    std::size_t end = offset;
    if (!walkName(data, length, offset, nullptr, &end))
        return false;
    offset = end;
    return true;
}

bool readName(const uint8_t* data, std::size_t length, std::size_t offset, std::string& out)
{
    out.clear();
    return walkName(data, length, offset, &out, nullptr);
}

void parseReply(const uint8_t* data, std::size_t length, MdnsAnswer& answer)
{
    if (data == nullptr || length < headerSize)
        return;
    // Replies are not matched to the question by id: mDNS answers carry id 0
    // or whatever the responder chose.
    unsigned questions = getBE16(data + 4);
    unsigned answers = getBE16(data + 6);
    unsigned authorities = getBE16(data + 8);
    unsigned additionals = getBE16(data + 10);
    std::size_t offset = headerSize;
    for (unsigned i = 0; i < questions; ++i) {
        if (!skipName(data, length, offset) || length - offset < 4)
            return;
        offset += 4;
    }
    if (readSection(data, length, offset, answers, answer) && readSection(data, length, offset, authorities, answer))
        readSection(data, length, offset, additionals, answer);
}

namespace {

// Text of a NUL-terminated field decoded as UTF-8; a sequence cut off at
// the end of the field is dropped rather than losing the whole text.
wxString fromUtf8Field(const char* field)
{
    std::size_t length = std::strlen(field);
    for (std::size_t cut = 0; cut <= 3 && cut <= length; ++cut) {
        wxString text = utf8Text(field, length - cut);
        if (!text.empty() || length - cut == 0)
            return text;
    }
    return wxString();
}

} // namespace

bool evaluateAnswer(const MdnsAnswer& answer, const std::string& question, bool preferIPv6, FoundServer& found)
{
    const char* host = nullptr;
    if (answer.ipv4Text[0] == '\0') {
        if (answer.ipv6Text[0] == '\0' || answer.port == 0)
            return false;
        host = answer.ipv6Text;
    } else {
        if (answer.port == 0)
            return false;
        host = preferIPv6 && answer.ipv6Text[0] != '\0' ? answer.ipv6Text : answer.ipv4Text;
    }
    // A name that is not valid UTF-8 decodes to nothing and ends with nothing.
    wxString ptrName = utf8Text(answer.ptrName);
    if (ptrName.empty() || !ptrName.EndsWith(wxString::FromUTF8(question.c_str())))
        return false;
    found.host = wxString::FromUTF8(host);
    found.port = answer.port;
    found.useSSL = ptrName.Contains("SSL");
    found.lookupText = fromUtf8Field(answer.txtText);
    return true;
}

int readReplyForFuzzing(const uint8_t* data, std::size_t length)
{
    MdnsAnswer answer;
    clearAnswer(answer);
    parseReply(data, length, answer);
    int found = 0;
    for (const char* type : {"_qbusb._tcp", "_ssl_qbusb._tcp"}) {
        FoundServer server;
        for (bool preferIPv6 : {false, true})
            found += evaluateAnswer(answer, questionName(type), preferIPv6, server) ? 1 : 0;
    }
    return found;
}

} // namespace mdns
