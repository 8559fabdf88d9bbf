#include "core/PosixEventLog.h"

#include <syslog.h>

#include <cstdio>
#include <ctime>

#include "core/Product.h"
#include "core/ProgramGlobals.h"

namespace {
// The C library keeps this pointer, not a copy, for as long as the log is open.
const char* const systemLogIdentity = productName;
}

PosixEventLog::~PosixEventLog()
{
    closelog();
}

void PosixEventLog::openSystemLog()
{
    openlog(systemLogIdentity, LOG_CONS, 0);
}

void PosixEventLog::DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&)
{
    wxScopedCharBuffer utf8 = msg.utf8_str();
    const char* text = utf8.data() != nullptr ? utf8.data() : "";
    if (programGlobals.isAndroid == 1) {
        char timeText[1000] = "";
        std::time_t now = std::time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local) != nullptr)
            std::strftime(timeText, sizeof timeText, "%c", &local);
        std::printf("%s: %s\n", timeText, text);
        std::fflush(stdout);
        return;
    }
    // Every level goes out at the same priority, under the facility given to openlog.
    syslog(LOG_ALERT, "%s", text);
}
