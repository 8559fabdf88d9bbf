/*
 * Takes typed server addresses apart by looking at their punctuation alone, without resolving
 * anything. splitHostPort keeps the brackets of an IPv6 host, and stripHostBrackets takes them off
 * later.
 */
#include "core/AddressText.h"

#include <cstdlib>

namespace {

bool isOuterSpace(wxUniChar c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int32_t portNumber(const wxString& text)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    if (utf8.data() == nullptr)
        return 0;
    long value = std::strtol(utf8.data(), nullptr, 10);
    return static_cast<int32_t>(value);
}

} // namespace

void splitHostPort(const wxString& address, wxString& host, int32_t& port)
{
    size_t begin = 0;
    size_t end = address.length();
    while (begin < end && isOuterSpace(address[begin]))
        ++begin;
    while (end > begin && isOuterSpace(address[end - 1]))
        --end;
    const wxString text = address.substr(begin, end - begin);

    size_t colon = wxString::npos;
    size_t bracket = text.find(']');
    // With a bracket, only a colon behind it separates the port: "[fe80::1]:80" splits at index 9,
    // while the last colon of "[fe80::1]" lies inside and is ignored.
    if (bracket != wxString::npos) {
        size_t last = text.rfind(':');
        if (last != wxString::npos && last > bracket)
            colon = last;
    } else {
        size_t first = text.find(':');
        if (first != wxString::npos && text.find(':', first + 1) == wxString::npos)
            colon = first;
    }
    if (colon == wxString::npos) {
        host = text;
        port = defaultServerPort;
        return;
    }
    host = text.substr(0, colon);
    // The default port is not used once a colon was chosen, so "host:" gives port 0.
    port = portNumber(text.substr(colon + 1));
}

bool isFarlumeAddress(const wxString& text)
{
    size_t length = text.length();
    if (length < 21 || length > 29)
        return false;
    if (text.find(':') != wxString::npos || text.find('.') != wxString::npos)
        return false;
    return text.Freq('-') == 1;
}

wxString stripHostBrackets(const wxString& host)
{
    // The length test comes first so that an empty host is not indexed; "[]" becomes empty.
    if (host.length() >= 2 && host[0] == '[' && host.Last() == ']')
        return host.substr(1, host.length() - 2);
    return host;
}
