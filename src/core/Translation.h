#pragma once

#include <cstddef>

#include <wx/string.h>

// User-facing texts are named by a key and looked up in the language table
// that the build embeds in the program, so the binary needs no file beside it.

// The table's bytes, made by the build from resources/language.txt.
extern const unsigned char embeddedLanguageTable[];
extern const std::size_t embeddedLanguageTableSize;

// An embedded resource by its file name, decoded as UTF-8; empty for a name
// that is not embedded. Only "language.txt" is.
wxString resourceText(const wxString& name);

// The language table as text, decoded once on first use and never changed.
const wxString& languageTable();

// The text of key in the section of language, or an empty text. Reads the
// table from its start on every call; backslash-n in a text becomes a line
// break, every other backslash sequence stays as it is.
wxString lookupLanguageText(const wxString& key, const wxString& language);

// The same lookup in a table given as text.
wxString lookupLanguageText(const wxString& table, const wxString& key, const wxString& language);

// The text to show for key: the current language, then "EN-US", then the key
// itself (a server may send a text that is not a key).
wxString translate(const wxString& key);

// The language code translate uses; empty until start-up sets it.
wxString currentLanguage();
void setCurrentLanguage(const wxString& language);
