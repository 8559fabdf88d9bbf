#include "core/ShellCommand.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

// The shell gets standard input, output and error and nothing else: a
// descriptor of the client that is not close-on-exec (a connection, the
// channel, a framework pipe) must not live on in a hook that went into the
// background. Safe between fork and exec.
void closeAllFrom(int first)
{
    if (close_range(unsigned(first), ~0u, 0) == 0)
        return;
    struct rlimit limit;
    int end = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1048576)
        end = int(limit.rlim_cur);
    for (int fd = first; fd < end; ++fd)
        close(fd);
}

// In the child, between fork and exec: only calls that are safe there. Every
// disposition goes back to the default (the C library's own signals refuse
// the call, but they hold handlers, which exec resets), then the mask is
// emptied: no signal is let in before its parent's handler is gone.
[[noreturn]] void becomeShell(char* const* argv, int output)
{
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (output >= 0 && output != 1 && dup2(output, 1) < 0)
        _exit(127);
    closeAllFrom(3);
    execve("/bin/sh", argv, environ);
    _exit(127);
}

} // namespace

int runShellCommand(const std::string& script, const std::vector<std::string>& arguments, int output, int& error)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("sh"));
    argv.push_back(const_cast<char*>("-c"));
    argv.push_back(const_cast<char*>("--"));
    argv.push_back(const_cast<char*>(script.c_str()));
    argv.push_back(const_cast<char*>("sh"));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Every signal waits while the child still has this process's handlers.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = fork();
    if (child == 0)
        becomeShell(argv.data(), output);
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) {
        error = forkError;
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
    error = 0;
    return status;
}
