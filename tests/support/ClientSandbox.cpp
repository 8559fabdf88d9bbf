/*
 * Sets up a mount namespace for a child process and tells, from outside, when that namespace is
 * complete. The parent calls prepare, which turns the entries of /tmp into ready-made path
 * strings; the forked child then calls enter, which mounts fresh file systems and binds those
 * entries back using the strings. A mark file follows the last mount, and sandboxReady looks for
 * it through /proc/<pid>/root. With joinPid set, prepare waits for that mark instead, and enter
 * switches into the finished namespace without mounting anything.
 */
#include "support/ClientSandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

const char* const standInAttachPath = "/sys/devices/platform/vhci_hcd.0/attach";
const char* const standInDetachPath = "/sys/devices/platform/vhci_hcd.0/detach";
const char* const sandboxReadyMark = "/run/qbtest-sandbox-ready";

namespace {

// Two free ports on each hub, in the kernel's own status text.
const char standInStatus[] = "hub port sta spd dev      sockfd local_busid\n"
                             "hs  0000 004 000 00000000 000000 0-0\n"
                             "hs  0001 004 000 00000000 000000 0-0\n"
                             "ss  0002 004 000 00000000 000000 0-0\n"
                             "ss  0003 004 000 00000000 000000 0-0\n";

// In the child: no allocation.
bool makeStandInController()
{
    // Files and directories cannot be created in sysfs, so a tmpfs covers the platform devices
    // first. It hides the machine's own platform devices too, but only in this namespace.
    if (mount("tmpfs", "/sys/devices/platform", "tmpfs", 0, "mode=755") != 0 ||
        mkdir("/sys/devices/platform/vhci_hcd.0", 0755) != 0)
        return false;
    int status = open("/sys/devices/platform/vhci_hcd.0/status", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (status < 0)
        return false;
    // The size less one leaves out the terminating null, so a reader gets text only. A short write
    // counts as failure, and the attach pipe is then not made.
    const bool written = write(status, standInStatus, sizeof standInStatus - 1) == ssize_t(sizeof standInStatus - 1);
    close(status);
    int detach = open(standInDetachPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (detach < 0)
        return false;
    close(detach);
    return written && mkfifo(standInAttachPath, 0600) == 0;
}

} // namespace

ClientSandbox::~ClientSandbox()
{
    if (oldTmp >= 0)
        close(oldTmp);
}

bool ClientSandbox::prepare()
{
    if (!enabled)
        return true;
    if (joinPid > 0) {
        // Joined before that process has a namespace of its own, the
        // program would run in this one, beside any client of the machine.
        if (!waitForSandbox(joinPid, joinWait))
            return false;
        joinPath = "/proc/" + std::to_string(joinPid) + "/ns/mnt";
        return true;
    }
    // The descriptor stays open after prepare because the source strings name it by number. A
    // second call reuses it.
    if (oldTmp < 0)
        oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldTmp < 0)
        return false;
    // The three lists run in parallel: index i in each describes the same entry. They are emptied
    // so that a repeated call does not bind an entry twice.
    targets.clear();
    sources.clear();
    directories.clear();
    DIR* dir = opendir("/tmp");
    if (dir == nullptr)
        return false;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Everything stays but the command channel's own names (and links,
        // which are not worth a mount).
        if (name == "." || name == ".." || name == "qbclient" || name == "qbclient_response" ||
            name == "qbclient_ipc" || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
            continue;
        targets.push_back("/tmp/" + name);
        // With oldTmp 7, an entry named build gives the source /proc/self/fd/7/build for the
        // target /tmp/build.
        sources.push_back("/proc/self/fd/" + std::to_string(oldTmp) + "/" + name);
        directories.push_back(entry->d_type == DT_DIR);
    }
    closedir(dir);
    return true;
}

bool ClientSandbox::enter() const
{
    failedStep = nullptr;
    auto fail = [this](const char* step) {
        failedStep = step;
        return false;
    };
    if (!enabled)
        return true;
    if (joinPid > 0) {
        // A process that shares its file system attributes (as a sanitizer's
        // helper thread does) cannot change its mount namespace.
        int ns = open(joinPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || unshare(CLONE_FS) != 0 || setns(ns, CLONE_NEWNS) != 0)
            return fail("setns");
        close(ns);
    } else {
        // Where the root mount is shared, mounts made here would spread back to the machine's
        // namespace; making the whole tree private stops that before the first one.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail("unshare");
        // The old /tmp must be taken from inside the new namespace (a mount
        // of another namespace cannot be bound); it goes in the descriptor
        // the bind sources name.
        int fresh = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
        // dup3 puts the new descriptor under the old number, so the strings built by prepare stay
        // right without being rebuilt.
        if (fresh < 0 || dup3(fresh, oldTmp, O_CLOEXEC) < 0)
            return fail("old /tmp");
        close(fresh);
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            return fail("/tmp");
        // A bind needs an existing target of the same kind, so a directory gets an empty directory
        // and anything else an empty file.
        for (size_t i = 0; i < targets.size(); ++i) {
            // The old /tmp stays reachable through that descriptor.
            if (directories[i]) {
                if (mkdir(targets[i].c_str(), 0700) != 0)
                    return fail("/tmp entry");
            } else {
                int placeholder = open(targets[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (placeholder < 0)
                    return fail("/tmp entry");
                close(placeholder);
            }
            // MS_REC brings along whatever is mounted below the entry.
            if (mount(sources[i].c_str(), targets[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                // Other programs' files come and go: one gone since is left out.
                if (errno != ENOENT)
                    return fail("/tmp entry");
                if (directories[i])
                    rmdir(targets[i].c_str());
                else
                    unlink(targets[i].c_str());
            }
        }
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0)
            return fail("/run");
        if (privateSystemLog && mount("tmpfs", "/var/log", "tmpfs", 0, "mode=755") != 0)
            return fail("/var/log");
        if (fakeDriver) {
            if (mount("tmpfs", "/sys/bus/platform/drivers", "tmpfs", 0, "mode=755") != 0 ||
                mkdir("/sys/bus/platform/drivers/vhci_hcd", 0755) != 0)
                return fail("driver");
        }
    }
    if (freeVirtualPorts && joinPid <= 0 && !makeStandInController())
        return fail("stand-in controller");
    // The mark comes after every mount, so whoever sees it sees the finished tree. It is made
    // before the change of user, as this /run can be written by root only.
    if (joinPid <= 0) {
        int mark = open(sandboxReadyMark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (mark < 0)
            return fail("ready mark");
        close(mark);
    }
    // Changed after the mounts, so that the path is resolved in the new tree and not in the one
    // now covered.
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0)
        return fail("working directory");
    // Groups go first and the user last: once the user is no longer root, the process may not
    // change its groups. The mounts above need root as well.
    if (uid >= 0 && (setgroups(0, nullptr) != 0 || setresgid(gid_t(uid), gid_t(uid), gid_t(uid)) != 0 || setresuid(uid_t(uid), uid_t(uid), uid_t(uid)) != 0))
        return fail("user");
    return true;
}

namespace {

std::string linkText(const std::string& path)
{
    char target[128] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    // readlink adds no terminating null, so the length comes from its result. A failure gives an
    // empty string, which the callers take as no namespace to be seen.
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

bool sameFileSystem(const std::string& one, const std::string& other)
{
    struct stat a, b;
    // Each tmpfs mount has a device number of its own, so a private /tmp differs from this
    // process's. A failed stat also gives false.
    return stat(one.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

} // namespace

bool sandboxReady(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string theirs = linkText(proc + "/ns/mnt");
    if (theirs.empty() || theirs == linkText("/proc/self/ns/mnt"))
        return false;
    const std::string root = proc + "/root";
    struct stat mark;
    // Differing file systems alone are not enough, since they already differ while entries are
    // still being bound; the mark settles it.
    return !sameFileSystem(root + "/tmp", "/tmp") && !sameFileSystem(root + "/run", "/run") &&
           stat((root + sandboxReadyMark).c_str(), &mark) == 0;
}

bool waitForSandbox(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        // Readiness is tested before the clock, so even a limit of zero gets one look.
        if (sandboxReady(pid))
            return true;
        // Ended (a zombie has no namespace left to be ready in).
        struct stat st;
        if (stat(status.c_str(), &st) != 0 || linkText("/proc/" + std::to_string(pid) + "/ns/mnt").empty() ||
            std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string pathInNamespaceOf(pid_t pid, const std::string& path, std::chrono::milliseconds limit)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    // Nothing can be made below /proc/<pid>.
    return proc + (waitForSandbox(pid, limit) ? "/root" : "/not-in-a-sandbox") + path;
}
