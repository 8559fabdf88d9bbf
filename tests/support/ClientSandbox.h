#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Where a real client started by a test runs: a mount namespace of its own
// in which the command channel's fixed paths in /tmp and all of /run (the
// daemon's pid file) are private while everything else in /tmp (scratch
// directories, the build) is still visible at its path, and the kernel lists a vhci_hcd platform driver, so that
// start-up passes its kernel check on a machine without the module. Nothing
// in the client changes: it sees these paths as it would on a real system.
//
// Prepared in the parent (prepare allocates); enter is called in the forked
// child just before exec and makes no allocation.
class ClientSandbox {
public:
    bool enabled = true;
    // ClientProcess sandboxes only the client; this asks for it with any binary.
    bool anyBinary = false;
    // List a vhci_hcd driver (false: the kernel has none, as on this machine).
    bool fakeDriver = true;
    // A vhci_hcd controller whose status always shows free ports, with
    // "attach" a named pipe and "detach" a plain file. A test reads every
    // attach line from the pipe, which it must hold open (standInAttachPath
    // through pathInNamespaceOf) before the client attaches anything. No
    // kernel takes the sockets handed over.
    bool freeVirtualPorts = false;
    // An empty /var/log of its own, where a test can put a system log.
    bool privateSystemLog = false;
    // Join the namespace of this process instead of making a new one, once
    // its sandbox is ready (prepare fails when it is not within joinWait).
    pid_t joinPid = 0;
    std::chrono::milliseconds joinWait = std::chrono::seconds(30);
    // Working directory in the sandbox (empty: unchanged).
    std::string workingDirectory;
    // Run as this user and group (-1: stay root).
    int uid = -1;

    ~ClientSandbox();
    // Collects the scratch directories that exist now.
    bool prepare();
    // In the child: false (errno set, failedStep naming the step) when a
    // step failed.
    bool enter() const;
    mutable const char* failedStep = nullptr;

private:
    int oldTmp = -1;
    std::vector<std::string> targets;  // "/tmp/<entry>"
    std::vector<std::string> sources;  // the same entry below the old /tmp
    std::vector<bool> directories;
    std::string joinPath;
};

// True once process pid runs in a sandbox that is wholly set up: a mount
// namespace other than this process's, a /tmp and a /run of its own, and
// the mark the sandbox leaves in that /run when it is done. Until then
// /proc/pid/root names this process's own /tmp and /run, where a client
// running on the machine has its command channel.
bool sandboxReady(pid_t pid);
// Waits for sandboxReady; false when the process ended or the time ran out.
bool waitForSandbox(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A path inside the sandbox of process pid, once it is ready (waited for as
// above). A process that is not in a sandbox ready by then gets a path that
// names nothing, so that what a test does through it reaches nothing else.
std::string pathInNamespaceOf(pid_t pid, const std::string& path,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

// Left in the sandbox's /run as its last step.
extern const char* const sandboxReadyMark;

// The stand-in controller's files, as the client sees them.
extern const char* const standInAttachPath;
extern const char* const standInDetachPath;
