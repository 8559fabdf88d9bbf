#pragma once

#include <cstddef>

#include <wx/string.h>

// Puts new contents in place of a file that holds secrets (the settings:
// root's hooks and saved device passwords). The bytes go to a new file beside
// it, made with no rights for anyone but its owner from the start, which then
// takes the old one's place in one rename: until then the old file stays
// whole, and a copy that cannot be put in place is removed, not left behind.
//
// The new file keeps the owner's rights of the old one (read-only stays
// read-only) but never gives any to others; a wider old mode is reported.
// Each failure is logged once, with the reason.
bool saveFilePrivately(const wxString& path, const char* bytes, size_t size);
