#include "core/ErrorText.h"

#include <cstring>

wxString systemErrorText(int error)
{
    char buffer[256];
    // The GNU variant returns the text, which need not be in buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return wxString(text, wxConvLocal);
}
