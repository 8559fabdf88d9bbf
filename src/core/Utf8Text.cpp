/*
 * Decodes bytes to text and cuts text to a byte limit. The utf8Text functions pass the framework's
 * result through withinUnicode, and utf8OrLatin1 takes an empty result as the sign to decode
 * again.
 */
#include "core/Utf8Text.h"

#include <cstdint>

size_t utf8PrefixLength(const char* bytes, size_t length, size_t limit)
{
    if (length <= limit)
        return length;
    // For 61 E2 82 AC and limit 3, n steps back from 3 over AC and 82 to E2 at 1, so only 61 is
    // kept.
    size_t n = limit;
    // bytes[n] is the first byte left out: while it continues a sequence,
    // that sequence started inside the prefix and goes too.
    while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

wxString utf8Limited(const wxString& text, size_t maxBytes)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return wxString::FromUTF8(utf8.data(), utf8PrefixLength(utf8.data(), utf8.length(), maxBytes));
}

wxString withinUnicode(const wxString& text)
{
    const wchar_t* wide = text.wc_str();
    for (size_t i = 0; i < text.length(); ++i) {
        const uint32_t c = static_cast<uint32_t>(wide[i]);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return wxString();
    }
    return text;
}

wxString utf8Text(const char* bytes, size_t length)
{
    return withinUnicode(wxString::FromUTF8(bytes, length));
}

wxString utf8Text(const char* nulTerminated)
{
    return withinUnicode(wxString::FromUTF8(nulTerminated));
}

wxString utf8OrLatin1(const char* bytes, size_t length)
{
    wxString text = utf8Text(bytes, length);
    // Zero bytes decode to an empty text correctly, so only non-empty input falls back.
    if (text.empty() && length > 0)
        text = wxString(bytes, wxConvISO8859_1, length);
    return text;
}
