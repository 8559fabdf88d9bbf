#pragma once

#include <sys/types.h>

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
    // Join the namespace of this process instead of making a new one.
    pid_t joinPid = 0;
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

// A path inside the mount namespace that process pid lives in.
std::string pathInNamespaceOf(pid_t pid, const std::string& path);

// The stand-in controller's files, as the client sees them.
extern const char* const standInAttachPath;
extern const char* const standInDetachPath;
