#pragma once

#include <cstddef>

#include <wx/string.h>

// The length of the longest start of bytes (length of them) that has at most
// limit bytes and does not end inside a multi-byte UTF-8 sequence.
size_t utf8PrefixLength(const char* bytes, size_t length, size_t limit);

// The text cut to at most maxBytes of UTF-8, whole characters only.
wxString utf8Limited(const wxString& text, size_t maxBytes);

// Bytes from a peer read as UTF-8, or as Latin-1 when they are not UTF-8, so
// that a name in an older encoding still shows instead of vanishing.
wxString utf8OrLatin1(const char* bytes, size_t length);
