#pragma once

#include <cstdint>

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

// One record kept by the memory log target.
class LogItem : public wxObject {
public:
    LogItem() = default;
    LogItem(uint64_t level_, const wxString& text_, const wxLogRecordInfo& info_)
        : level(level_), text(text_.Clone()), info(info_)
    {
    }

    uint64_t level = 0;
    wxString text;
    wxLogRecordInfo info;
};
