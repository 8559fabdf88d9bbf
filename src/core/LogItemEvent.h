#pragma once

#include <cstdint>

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

// One log record for a front end that shows the log (the memory log target).
class LogItemEvent : public wxObject {
public:
    uint64_t level = 0;
    wxString text;
    wxLogRecordInfo info;
};
