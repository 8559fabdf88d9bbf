#include "app/PrivateFileSave.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <wx/filename.h>
#include <wx/log.h>

#include "core/ErrorText.h"
#include "core/WriteAll.h"

namespace {

void logFailure(const wxString& what, const wxString& path, int err)
{
    wxLogError("Configuration file %s %s, error %lu (%s)", path, what, (unsigned long)err, systemErrorText(err));
}

} // namespace

bool saveFilePrivately(const wxString& path, const char* bytes, size_t size)
{
    const std::string target(path.fn_str());
    // The file it replaces decides the owner's rights; a new one is 0600.
    mode_t mode = 0600;
    mode_t oldMode = 0;
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        oldMode = st.st_mode & 07777;
        mode = st.st_mode & 0600;
    }
    // mkostemp makes the file 0600 with O_EXCL: never anyone else's, never
    // wider, whatever the process's file-creation mask.
    // Beside it, named as the framework names its copies (qbuiXXXXXX).
    const wxFileName name(path);
    std::string temporary(wxFileName(name.GetPath(), name.GetName()).GetFullPath().fn_str());
    temporary += "XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        logFailure("cannot be saved: no new file can be made beside it", path, errno);
        return false;
    }
    bool written = writeAll(fd, bytes, size) && (mode == 0600 || fchmod(fd, mode) == 0);
    int err = errno;
    if (close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (written && rename(temporary.c_str(), target.c_str()) == 0) {
        if ((oldMode & 077) != 0)
            wxLogMessage("Configuration file %s had mode %04o, now 0600", path, unsigned(oldMode));
        return true;
    }
    if (written) {
        err = errno;
        logFailure("cannot be replaced, the change is kept in memory only", path, err);
    } else {
        logFailure("cannot be saved", path, err);
    }
    unlink(temporary.c_str());
    return false;
}
