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

// The kernel's rule for protected links: a link in a sticky directory that
// everyone may write to (such as /tmp) is followed only when it belongs to
// this process's user or to the directory's owner. Anywhere else only those
// who may write the directory can have put it there.
bool linkMayBeFollowed(const char* name, const struct stat& link)
{
    if (link.st_uid == geteuid())
        return true;
    std::string directory(name);
    const size_t slash = directory.find_last_of('/');
    if (slash == std::string::npos)
        directory = ".";
    else
        directory.resize(slash == 0 ? 1 : slash);
    struct stat dir;
    if (stat(directory.c_str(), &dir) != 0)
        return false;
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == dir.st_uid;
}

// Where the link at name points, read relative to the link's directory.
bool linkTarget(const char* name, std::string& target)
{
    char buffer[4096];
    const ssize_t length = readlink(name, buffer, sizeof buffer);
    if (length <= 0 || size_t(length) >= sizeof buffer)
        return false;
    target.assign(buffer, size_t(length));
    const char* slash = std::strrchr(name, '/');
    if (target[0] != '/' && slash != nullptr)
        target.insert(0, name, size_t(slash - name) + 1);
    return true;
}

// How many links in a row are followed to a file that is not there yet; as
// many as the kernel follows in one path.
constexpr int linksFollowed = 40;

// Opens path for appending. A file this call creates gets mode 0644 whatever
// the process's file-creation mask (a daemon runs with mask 0); an existing
// file keeps its mode. A symbolic link at the path is followed unless the
// rule above refuses it: a link that another user put in a shared directory
// must not lead the client's writes to a file of its choosing. A link the
// rule lets through to a file that is not there yet leads to where the file
// is made, as it would be made at the path itself. No open waits: a FIFO
// that nobody reads fails with ENXIO instead of holding the caller (the main
// thread, at a clear) until a reader comes. The same rule holds for every
// open, so a path that is logged to at start-up is logged to after a clear as
// well.
int openForAppend(const char* name, int& error, int linksLeft = linksFollowed)
{
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // Create-or-open in two steps so that only a file made here gets its mode
    // set; a file removed between the steps is tried again a few times.
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = ::open(name, flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            if (fchmod(fd, 0644) != 0) {
                // The file is open and usable; only its mode is narrower.
            }
            break;
        }
        if (errno != EEXIST) {
            error = errno;
            return -1;
        }
        fd = ::open(name, flags | O_NOFOLLOW);
        if (fd >= 0)
            break;
        if (errno == ELOOP) {
            struct stat link;
            if (lstat(name, &link) != 0 || !S_ISLNK(link.st_mode) || !linkMayBeFollowed(name, link)) {
                error = ELOOP;
                return -1;
            }
            fd = ::open(name, flags);
            if (fd >= 0)
                break;
            // Nothing at the end of the link yet: the link's target is made
            // as the path itself would be, and a further link on the way
            // answers to the same rule.
            if (errno == ENOENT) {
                if (linksLeft == 0) {
                    error = ELOOP;
                    return -1;
                }
                std::string target;
                if (linkTarget(name, target))
                    return openForAppend(target.c_str(), error, linksLeft - 1);
                errno = ENOENT; // the link went away meanwhile: the path is tried again
            }
        }
        if (errno != ENOENT) {
            error = errno;
            return -1;
        }
    }
    if (fd < 0) {
        error = ENOENT;
        return -1;
    }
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

void FileCustomLog::open(bool reopen, bool emptyFirst)
{
    close();
    int error = ENOENT;
    if (openAndStart(emptyFirst, error))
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

bool FileCustomLog::openAndStart(bool emptyFirst, int& error)
{
    wxCharBuffer name = path.fn_str();
    if (name.data() != nullptr && name.length() > 0)
        fd = openForAppend(name.data(), error);
    if (fd < 0)
        return false;
    struct stat st;
    syncEachLine = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (syncEachLine && emptyFirst)
        (void)!ftruncate(fd, 0); // should it fail, the old lines stay and the new ones follow
    wxString line = wxString::Format("%s %s%s%s", timeText(), "INFO  :", "Log Started", "\n");
    wxScopedCharBuffer utf8 = line.utf8_str(); // points into line
    // A failed write is not reported: there is nowhere left to report it to.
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
    struct stat st;
    bool emptyInPlace = false;
    if (name.data() != nullptr && lstat(name.data(), &st) == 0) {
        // A file at the path is removed (a hard link elsewhere keeps the old
        // lines) and made again; the file a followed link leads to is emptied
        // where it is, so that the link stays. Terminals, pipes and devices
        // are just opened again.
        if (S_ISREG(st.st_mode))
            unlink(name.data());
        else
            emptyInPlace = S_ISLNK(st.st_mode);
    }
    open(true, emptyInPlace);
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
