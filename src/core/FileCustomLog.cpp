#include "core/FileCustomLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/PosixEventLog.h"
#include "core/ProtectedLinks.h"
#include "core/Translation.h"
#include "core/WriteAll.h"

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

// Gives a file that openForAppend made its rights. A file made for the first
// time gets mode 0644 whatever the process's file-creation mask (a daemon runs
// with mask 0). One that a clear made in place of the file it removed gets
// that file's owner, group and mode, so that a log closed to others stays
// closed; it was made with the owner's rights alone, and is widened only once
// it has its owner and group. Should its group not be kept, the group gets no
// more than everyone else.
void giveRights(int fd, const struct stat* removed)
{
    if (removed == nullptr) {
        (void)!fchmod(fd, 0644); // should it fail, the file is only narrower
        return;
    }
    mode_t mode = removed->st_mode & 0777;
    if (fchown(fd, removed->st_uid, removed->st_gid) != 0)
        (void)!fchown(fd, uid_t(-1), removed->st_gid);
    struct stat made;
    if (fstat(fd, &made) != 0 || made.st_gid != removed->st_gid)
        mode = (mode & ~mode_t(070)) | (mode & 070 & ((mode & 07) << 3));
    (void)!fchmod(fd, mode);
}

// Opens path for appending, making the file when it is not there; an existing
// file keeps its mode. Links on the way are followed only as ProtectedLinks
// allows, so that a link another user put in a shared directory cannot lead
// the client's writes, or a clear's emptying, to a file of their choosing; a
// link let through to a file not there yet leads to where the file is made,
// as it would be made at the path itself. No open waits: a FIFO that nobody
// reads fails with ENXIO instead of holding the caller (the main thread, at a
// clear) until a reader comes. The same rule holds for every open, so a path
// that is logged to at start-up is logged to after a clear as well.
int openForAppend(const char* name, int& error, const struct stat* removed)
{
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_CREAT;
    bool made = false;
    const int fd = ProtectedLinks::open(name, flags, removed != nullptr ? removed->st_mode & 0700 : 0644, error, &made);
    if (fd < 0)
        return -1;
    if (made)
        giveRights(fd, removed);
    // Writes wait as they always did: a slow reader of a pipe slows the log,
    // it does not lose lines.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void systemLogLine(const wxString& text)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    PosixEventLog::openSystemLog();
    syslog(LOG_ERR, "%s", utf8.data() != nullptr ? utf8.data() : "");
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
    std::lock_guard<std::mutex> hold(lock);
    open(false);
}

void FileCustomLog::open(bool reopen, bool emptyFirst, const struct stat* removed)
{
    close();
    int error = ENOENT;
    if (openAndStart(emptyFirst, error, removed))
        return;
    // A FIFO that nobody reads yet: the records go to standard error until a
    // reader is there, as they would while the open waited for one.
    if (error == ENXIO) {
        awaitingReader = true;
        return;
    }
    wxString text = wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path, wxString::Format("%i", error));
    postPayloadEvent(ID_SHOW_MESSAGE, MessageBoxEvent(text, MessageBoxEvent::okError), bus);
    // From here on the records go to standard error, which a daemon does
    // not have: the system log is where its operator will look.
    if (reopen)
        systemLogLine(text);
}

bool FileCustomLog::openAndStart(bool emptyFirst, int& error, const struct stat* removed)
{
    wxCharBuffer name = path.fn_str();
    if (name.data() != nullptr && name.length() > 0)
        fd = openForAppend(name.data(), error, removed);
    if (fd < 0)
        return false;
    struct stat st;
    syncEachLine = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (syncEachLine && emptyFirst)
        (void)!ftruncate(fd, 0); // should it fail, the old lines stay and the new ones follow
    wxString line = wxString::Format("%s %s%s%s", timeText(), "INFO  :", "Log Started", "\n");
    wxScopedCharBuffer utf8 = line.utf8_str(); // points into line
    writeAll(fd, utf8.data(), utf8.length());
    if (syncEachLine)
        fsync(fd);
    return true;
}

void FileCustomLog::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    syncEachLine = false;
    awaitingReader = false;
}

void FileCustomLog::handleClearLog(wxThreadEvent&)
{
    std::lock_guard<std::mutex> hold(lock);
    close();
    wxCharBuffer name = path.fn_str();
    // A file at the path is removed (a hard link elsewhere keeps the old
    // lines) and made again with its rights; the file a followed link leads
    // to is emptied where it is, so that the link stays. Terminals, pipes and
    // devices are just opened again.
    struct stat removed;
    bool remake = false, emptyInPlace = false;
    if (name.data() != nullptr && name.length() > 0) {
        remake = ProtectedLinks::removeRegularFile(name.data(), removed);
        emptyInPlace = !remake && ProtectedLinks::endsInLink(name.data());
    }
    open(true, emptyInPlace, remake ? &removed : nullptr);
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    wxString line = timeText() + " " + levelWord(level) + msg;
    wxScopedCharBuffer utf8 = line.utf8_str();
    const char* data = utf8.data() != nullptr ? utf8.data() : "";
    // Records come from every thread; one at a time, each whole.
    std::lock_guard<std::mutex> hold(lock);
    int error = 0;
    if (fd < 0 && awaitingReader && openAndStart(false, error))
        awaitingReader = false;
    if (fd >= 0) {
        const bool written = writeAll(fd, data, std::strlen(data)) && writeAll(fd, "\n", 1);
        if (written || errno != EPIPE) {
            if (syncEachLine)
                fsync(fd);
            return;
        }
        // The FIFO's reader went away: wait for the next one as at the open.
        close();
        awaitingReader = true;
    }
    std::fprintf(stderr, "%s\n", data);
    std::fflush(stderr);
}
