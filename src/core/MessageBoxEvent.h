#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// A text for the person at the console; style carries message-box flags for a front end with dialogs.
class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& text_, uint64_t style_) : text(text_), style(style_) {}

    wxString text;
    uint64_t style = 0;
};
