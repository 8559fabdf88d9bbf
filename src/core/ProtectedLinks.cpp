#include "core/ProtectedLinks.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/UniqueFd.h"

namespace {

// As many links as the kernel follows in one path.
constexpr int mostLinks = 40;

// Whether the link whose status is link, lying in the directory dir, may be
// followed: only those who may write that directory can have put it there,
// except in a sticky directory everyone may write to, where anyone can.
bool mayFollow(int dir, const struct stat& link)
{
    if (link.st_uid == geteuid())
        return true;
    struct stat holder;
    if (fstat(dir, &holder) != 0)
        return false;
    const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == holder.st_uid;
}

// The links of /proc (/dev/stdout leads to /proc/self/fd/1) stand for open
// files, pipes among them, that no path text names; the kernel follows them.
bool inProcFs(int dir)
{
    struct statfs fs;
    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool readLinkAt(int dir, const std::string& name, std::string& target)
{
    char buffer[4096];
    const ssize_t length = readlinkat(dir, name.c_str(), buffer, sizeof buffer);
    if (length < 0)
        return false;
    if (length == 0 || size_t(length) >= sizeof buffer) {
        errno = length == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    target.assign(buffer, size_t(length));
    return true;
}

// The path's end: the directory that holds its last name, and that name.
struct PathEnd {
    UniqueFd dir;
    std::string name;
    bool kernelFollows = false; // the last name is a link of /proc
};

bool startAt(bool absolute, UniqueFd& dir, int& error)
{
    dir.reset(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        error = errno;
    return dir.valid();
}

// Walks path one name at a time, following each link on the way under the
// rule; a link as the last name is followed too when followLast is set.
bool walk(const char* path, bool followLast, PathEnd& end, int& error)
{
    std::string rest(path);
    if (rest.empty()) {
        error = ENOENT;
        return false;
    }
    if (!startAt(rest[0] == '/', end.dir, error))
        return false;
    int links = 0;
    for (;;) {
        const size_t first = rest.find_first_not_of('/');
        const size_t slash = first == std::string::npos ? first : rest.find('/', first);
        // Nothing but slashes left, or after the next name: a directory.
        const bool directory = first == std::string::npos ||
                               (slash != std::string::npos && rest.find_first_not_of('/', slash) == std::string::npos);
        if (directory) {
            error = EISDIR;
            return false;
        }
        const std::string name = rest.substr(first, slash - first);
        const bool last = slash == std::string::npos;
        const std::string remainder = last ? std::string() : rest.substr(slash + 1);
        struct stat st;
        if (fstatat(end.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last) {
                error = errno;
                return false;
            }
        } else if (S_ISLNK(st.st_mode) && (!last || followLast)) {
            if (++links > mostLinks || !mayFollow(end.dir.get(), st)) {
                error = ELOOP;
                return false;
            }
            if (inProcFs(end.dir.get())) {
                if (last) {
                    end.name = name;
                    end.kernelFollows = true;
                    return true;
                }
                UniqueFd next(openat(end.dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!next) {
                    error = errno;
                    return false;
                }
                end.dir = std::move(next);
                rest = remainder;
                continue;
            }
            std::string target;
            if (!readLinkAt(end.dir.get(), name, target)) {
                error = errno;
                return false;
            }
            if (target[0] == '/' && !startAt(true, end.dir, error))
                return false;
            rest = last ? target : target + "/" + remainder;
            continue;
        }
        if (last) {
            end.name = name;
            return true;
        }
        UniqueFd next(openat(end.dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            error = errno;
            return false;
        }
        end.dir = std::move(next);
        rest = remainder;
    }
}

} // namespace

int ProtectedLinks::open(const char* path, int flags, mode_t mode, int& error, bool* made)
{
    if (made != nullptr)
        *made = false;
    const bool create = (flags & O_CREAT) != 0;
    const int existing = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW;
    // A file that goes, or a link that comes, between the walk and the open
    // sends the walk round again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        PathEnd end;
        if (!walk(path, true, end, error))
            return -1;
        const int dir = end.dir.get();
        const char* name = end.name.c_str();
        if (end.kernelFollows) {
            const int fd = openat(dir, name, existing & ~O_NOFOLLOW);
            if (fd < 0)
                error = errno;
            return fd;
        }
        if (create) {
            const int fd = openat(dir, name, existing | O_CREAT | O_EXCL, mode);
            if (fd >= 0) {
                if (made != nullptr)
                    *made = true;
                return fd;
            }
            if (errno != EEXIST) {
                error = errno;
                return -1;
            }
        }
        // O_CREAT stays on an existing file, so that a kernel that protects
        // regular files in shared sticky folders still refuses us another
        // user's file there, as any create-open would be refused.
        const int fd = create ? openat(dir, name, existing | O_CREAT, mode) : openat(dir, name, existing);
        if (fd >= 0)
            return fd;
        error = errno;
        if (error != ELOOP && error != ENOENT)
            return -1;
    }
    return -1;
}

bool ProtectedLinks::removeRegularFile(const char* path, struct stat& removed)
{
    PathEnd end;
    int error = 0;
    return walk(path, false, end, error) &&
           fstatat(end.dir.get(), end.name.c_str(), &removed, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(removed.st_mode) && unlinkat(end.dir.get(), end.name.c_str(), 0) == 0;
}

bool ProtectedLinks::endsInLink(const char* path)
{
    PathEnd end;
    int error = 0;
    struct stat st;
    return walk(path, false, end, error) &&
           fstatat(end.dir.get(), end.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}
