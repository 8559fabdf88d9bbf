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

    ClientProcess() = default;
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // Starts binary with args; env entries ("NAME=value") are added to or
    // replace the inherited environment. Output goes to dir/stdout, dir/stderr.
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
