/*
 * Creates or adopts the socket's directory and later removes it only if it made it. prepare sets
 * accepted only after the owner and mode checks have passed, and records device and inode as the
 * directory's identity. removeIfUnchanged compares the path against that identity, so it does
 * nothing unless prepare succeeded first.
 */
#include "ipc/SocketDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <wx/log.h>

#include "core/ErrorText.h"

namespace {

bool refuse(const std::string& path, const char* reason, int error)
{
    wxLogError("IPC Server socket directory %s %s, error %lu (%s)", path, reason, (unsigned long)error,
               systemErrorText(error));
    return false;
}

} // namespace

bool SocketDirectory::prepare()
{
    accepted = false;
    made = mkdir(path.c_str(), 0700) == 0;
    // EEXIST is no failure: the checks below decide whether what is already there will do.
    if (!made && errno != EEXIST)
        return refuse(path, "cannot be created", errno);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return refuse(path, "is a link", ELOOP);
    // Checked and narrowed through one descriptor, so that what is checked
    // is what gets changed; a link put there meanwhile is not followed.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return refuse(path, "is not a directory", errno);
    if (fstat(fd, &st) != 0) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        close(fd);
        return refuse(path, "cannot be examined", err);
    }
    if (st.st_uid != geteuid()) {
        close(fd);
        wxLogError("IPC Server socket directory %s belongs to user %lu, error %lu (%s)", path,
                   (unsigned long)st.st_uid, (unsigned long)EPERM, systemErrorText(EPERM));
        return false;
    }
    // The mask takes in setuid, setgid and sticky, so 02700 is reset as well as a wider mode such
    // as 0755.
    const mode_t found = st.st_mode & 07777;
    if (found != 0700) {
        if (fchmod(fd, 0700) != 0 || fstat(fd, &st) != 0) {
            int err = errno;
            close(fd);
            return refuse(path, "cannot be closed to other users", err);
        }
        // Read again because a file system may accept fchmod without applying it.
        if ((st.st_mode & 077) != 0) {
            close(fd);
            return refuse(path, "cannot be closed to other users", EPERM);
        }
        wxLogWarning("IPC Server socket directory %s had mode %04o, now 0700", path, (unsigned)found);
    }
    close(fd);
    dev = st.st_dev;
    ino = st.st_ino;
    accepted = true;
    return true;
}

void SocketDirectory::removeIfUnchanged() const
{
    struct stat st;
    // rmdir fails on a directory that is not empty, so the socket must be gone by now.
    if (accepted && made && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev &&
        st.st_ino == ino)
        rmdir(path.c_str());
}
