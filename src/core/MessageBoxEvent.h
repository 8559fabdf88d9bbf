#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// A text for the person at the console; style carries message-box flags for a front end with dialogs.
class MessageBoxEvent : public wxObject {
public:
    // The styles in use: an OK button with an error, a warning or an
    // information icon.
    static constexpr uint64_t okError = 0x204;
    static constexpr uint64_t okWarning = 0x104;
    static constexpr uint64_t okInformation = 0x804;

    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& text_, uint64_t style_) : text(text_), style(style_) {}

    wxString text;
    uint64_t style = 0;
};
