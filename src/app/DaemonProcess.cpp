/*
 * Turns the running process into a background daemon and keeps the path of its pid file so that it
 * can be deleted later. The steps in become depend on their order: the fork makes setsid possible,
 * the pid is taken in the child, and standard error is given up last so that earlier failures can
 * still be reported. A pid file that cannot be written is reported but does not stop the daemon.
 */
#include "app/DaemonProcess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <wx/filename.h>

#include "core/ErrorText.h"

bool DaemonProcess::become(const wxString& programName)
{
    // The parent leaves through _exit, which flushes nothing, and the child inherits a copy of the
    // buffers, so both start empty.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", systemErrorText(errno).utf8_str().data());
        return false;
    }
    if (child > 0)
        _exit(0);
    // Files the daemon creates are not writable by others: it runs as root,
    // and what it writes (the pid file, logs) others must not change.
    umask(022);
    // Fails for a process group leader, which a freshly forked child is not.
    if (setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", systemErrorText(errno).utf8_str().data());
        return false;
    }
    if (chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", systemErrorText(errno).utf8_str().data());
        return false;
    }
    struct stat runDirectory;
    if (stat("/var/run", &runDirectory) == 0 && S_ISDIR(runDirectory.st_mode)) {
        wxString base = wxFileName(programName).GetFullName();
        char path[256];
        std::snprintf(path, sizeof path, "/var/run/%s.pid", static_cast<const char*>(base.fn_str()));
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            int err = errno;
            std::fprintf(stderr, "Error %d creating daemon pid file, %s\n", err, systemErrorText(err).utf8_str().data());
        } else {
            // Noted before the write, so removePidFile also deletes a file whose write failed.
            pidFile = path;
            char text[32];
            int length = std::snprintf(text, sizeof text, "%d", int(getpid()));
            if (write(fd, text, size_t(length)) != length) {
                int err = errno;
                std::fprintf(stderr, "Error %d writing daemon pid file, %s\n", err,
                             systemErrorText(err).utf8_str().data());
            }
            close(fd);
        }
    }
    // Descriptors 0 to 2 stay taken, so no file or socket opened later
    // receives one of them.
    std::fflush(nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // If one of 0 to 2 was closed before, open may return that number, and it has to stay
        // open.
        if (null > 2)
            close(null);
    }
    return true;
}

void DaemonProcess::removePidFile()
{
    if (pidFile.empty())
        return;
    if (unlink(pidFile.c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        std::fprintf(stderr, "Error %d,  unlinking daemon pid file, %s\n", err, systemErrorText(err).utf8_str().data());
    }
    pidFile.clear();
}
