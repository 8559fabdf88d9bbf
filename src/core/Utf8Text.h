#pragma once

#include <cstddef>

#include <wx/string.h>

// The length of the longest start of bytes (length of them) that has at most
// limit bytes and does not end inside a multi-byte UTF-8 sequence.
size_t utf8PrefixLength(const char* bytes, size_t length, size_t limit);

// The text cut to at most maxBytes of UTF-8, whole characters only.
wxString utf8Limited(const wxString& text, size_t maxBytes);

// Bytes from outside (a peer, the command channel) read as UTF-8; empty when
// they are not UTF-8. The framework's own reader takes the 4-byte forms above
// U+10FFFF (F4 90 80 80 and up), which its writer then refuses with an
// assertion and an empty text, and the encoded surrogates (ED A0 80 to
// ED BF BF), which its writer passes on as bytes that are no UTF-8: here
// both are invalid like any other form.
wxString utf8Text(const char* bytes, size_t length);
wxString utf8Text(const char* nulTerminated);
// The text, or an empty one when it holds a character above U+10FFFF or a
// surrogate (as a conversion through the C library's locale can give).
wxString withinUnicode(const wxString& text);

// Bytes from a peer read as UTF-8, or as Latin-1 when they are not UTF-8, so
// that a name in an older encoding still shows instead of vanishing.
wxString utf8OrLatin1(const char* bytes, size_t length);
