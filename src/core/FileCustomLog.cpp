#include "core/FileCustomLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/Translation.h"

namespace {

const char* levelWord(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
        return "FATAL :";
    case wxLOG_Error:
        return "ERROR :";
    case wxLOG_Warning:
        return "WARN  :";
    default:
        return "INFO  :";
    }
}

// Failed writes are not reported: there is nowhere left to report them to.
void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= size_t(written);
    }
}

// Opens path for appending. A file this call creates gets mode 0644 whatever
// the process's file-creation mask (a daemon runs with mask 0); an existing
// file keeps its mode. With noFollow a symbolic link at the path is refused.
int openForAppend(const wxString& path, bool noFollow, int& error)
{
    wxCharBuffer name = path.fn_str();
    if (name.data() == nullptr || name.length() == 0) {
        error = ENOENT;
        return -1;
    }
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0);
    // Create-or-open in two steps so that only a file made here gets its mode
    // set; a file removed between the steps is tried again a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(name.data(), flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            if (fchmod(fd, 0644) != 0) {
                // The file is open and usable; only its mode is narrower.
            }
            return fd;
        }
        if (errno != EEXIST) {
            error = errno;
            return -1;
        }
        fd = ::open(name.data(), flags);
        if (fd >= 0)
            return fd;
        if (errno != ENOENT) {
            error = errno;
            return -1;
        }
    }
    error = ENOENT;
    return -1;
}

} // namespace

FileCustomLog::FileCustomLog(const wxString& path_, wxEvtHandler* bus_)
    : path(path_.Clone()), bus(bus_), clock([] { return std::time(nullptr); })
{
}

FileCustomLog::~FileCustomLog()
{
    if (clearBound)
        unbindThreadEvent(ID_CLEAR_LOG, &FileCustomLog::handleClearLog, this, bus);
    close();
}

void FileCustomLog::bindClearLog()
{
    if (clearBound)
        return;
    bindThreadEvent(ID_CLEAR_LOG, &FileCustomLog::handleClearLog, this, bus);
    clearBound = true;
}

wxString FileCustomLog::timeText() const
{
    std::time_t now = clock();
    struct tm local;
    char text[64];
    if (localtime_r(&now, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return "0000-00-00 00:00:00";
    return wxString(text, wxConvUTF8);
}

void FileCustomLog::openLogFile()
{
    open(false);
}

void FileCustomLog::open(bool noFollow)
{
    close();
    int error = 0;
    fd = openForAppend(path, noFollow, error);
    if (fd < 0) {
        wxString text = wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path, wxString::Format("%i", error));
        postPayloadEvent(ID_SHOW_MESSAGE, MessageBoxEvent(text, MessageBoxEvent::okError), bus);
        return;
    }
    struct stat st;
    syncEachLine = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    wxString line = wxString::Format("%s %s%s%s", timeText(), "INFO  :", "Log Started", "\n");
    wxScopedCharBuffer utf8 = line.utf8_str(); // points into line
    writeAll(fd, utf8.data(), utf8.length());
    if (syncEachLine)
        fsync(fd);
}

void FileCustomLog::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    syncEachLine = false;
}

void FileCustomLog::handleClearLog(wxThreadEvent&)
{
    close();
    bool reopenAsIs = false;
    wxCharBuffer name = path.fn_str();
    struct stat st;
    if (name.data() != nullptr && lstat(name.data(), &st) == 0) {
        if (S_ISREG(st.st_mode))
            unlink(name.data());
        else
            reopenAsIs = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode);
    }
    // Whoever can write the log's directory could plant a link at the path
    // once the old file is gone; the new file is never opened through one.
    open(!reopenAsIs);
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    wxString line = timeText() + " " + levelWord(level) + msg;
    wxScopedCharBuffer utf8 = line.utf8_str();
    const char* data = utf8.data() != nullptr ? utf8.data() : "";
    if (fd < 0) {
        std::fprintf(stderr, "%s\n", data);
        std::fflush(stderr);
        return;
    }
    writeAll(fd, data, std::strlen(data));
    writeAll(fd, "\n", 1);
    if (syncEachLine)
        fsync(fd);
}
