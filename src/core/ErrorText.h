#pragma once

#include <wx/string.h>

// The system's text for an error number, safe to call from any thread.
wxString systemErrorText(int error);
