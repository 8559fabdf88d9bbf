#pragma once

#include <wx/string.h>

// Letter case of protocol and command text: only the ASCII letters a-z and
// A-Z are folded, every other character stays as it is, whatever the
// process's locale. The framework's own upper- and lower-casing follow the
// C library's locale, and in a Turkish one "i" becomes "İ" and "I" becomes
// "ı", so that "list" would no longer be "LIST" nor "PI" the host "pi".
wxString asciiUpper(const wxString& text);
wxString asciiLower(const wxString& text);

// The two texts are equal once their ASCII letters are folded.
bool equalsIgnoringAsciiCase(const wxString& a, const wxString& b);
