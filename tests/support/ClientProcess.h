#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ClientSandbox.h"

// The real qbclient (or a copy of it) run as a child process, its standard
// output and error going to files in the given directory. A binary named
// qbclient runs in a sandbox (see ClientSandbox) unless sandbox.enabled is
// cleared before start.
class ClientProcess {
public:
    ClientSandbox sandbox;
    // The client runs in the machine's own network namespace, where its
    // search would send multicast onto the real network: it is started with
    // -e (auto-find off) unless this is cleared, which only a test that runs
    // it inside a network namespace of its own may do.
    bool autoFindOff = true;

    ClientProcess() = default;
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // Starts binary with args; env entries ("NAME=value") are added to or
    // replace the inherited environment. Output goes to dir/stdout, dir/stderr.
    // The binary is opened before the sandbox is entered, so it runs even
    // where its path is hidden there (a build directory under /tmp in a
    // namespace with a /tmp of its own).
    bool start(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
               const std::vector<std::string>& env = {});
    bool running();
    // Sends a signal and waits for the end; false when it did not end in time.
    bool stop(int signal, std::chrono::milliseconds limit);
    bool waitExit(std::chrono::milliseconds limit);
    int exitStatus() const { return status; } // exit code, or 128 + signal
    pid_t pid() const { return child; }
    std::string output() const;   // standard output so far
    std::string errors() const;   // standard error so far

private:
    pid_t child = -1;
    int status = -1;
    std::string outPath, errPath;
};

std::string readWholeFile(const std::string& path);
// True once the file holds the text; false when the time ran out first.
bool waitForFileText(const std::string& path, const std::string& text, std::chrono::milliseconds limit);

// A shell script for "unshare -m": gives the client the kernel's vhci_hcd
// driver directory as sysfs has it (the controller itself is missing, so
// attaching fails), a /run of its own (where a client running as root has
// its command socket) and a /tmp of its own for the command channel, with the
// test's directory ($QB_TEST_DIR) carried over at the same path; then leaves
// the sandbox's ready mark (see sandboxReady) and runs "$0" "$@". The client must run from that directory: a build directory under
// /tmp is hidden by the new /tmp.
std::string standInDriverAndTmpScript();

// Copies the client into dir and starts it there with args, through
// "unshare -m" and the script above; setup (shell commands ending in "&&")
// runs first in that namespace, with the test's directory in $QB_TEST_DIR.
bool startCopiedClient(ClientProcess& client, const std::string& dir, const std::vector<std::string>& args,
                       const std::string& setup = std::string());

// The reply (standard output) of "qbclient -t command", sent by another
// instance of the program in the mount namespace of the running client pid,
// where its command channel is; that instance's output files go to dir
// (made when missing). "(no reply)" when it did not end within 30 s.
std::string controlReply(pid_t client, const std::string& dir, const std::string& command);

// The reply of the running client pid to one request on its command socket,
// sent from this process; "no reply: " and the error when there was none.
std::string clientIpc(pid_t client, const std::string& command);

// The same, giving up after limit (false, the request left to end on its
// own): a client whose main thread is held must not hold the test too.
bool clientIpcWithin(pid_t client, const std::string& command, std::chrono::milliseconds limit, std::string& reply);

// The resident memory of a process in KiB (VmRSS), -1 when it cannot be read.
long residentKiB(pid_t process);

// Asks a running client for its version again and again, noting the
// slowest answer and the highest resident memory: a main thread held for
// long shows as a missing answer.
class ClientWatch {
public:
    explicit ClientWatch(pid_t client);
    // False when no answer came within 20 s, or it differed from the first.
    bool ask();

    pid_t client;
    std::string version;
    long residentBefore = -1;
    long residentPeak = -1;
    double slowestMs = 0;
    size_t answers = 0;
};
