// Commands run through the shell start as a fresh process would, whatever
// this process ignores or blocks: an early-ending pipeline ends, and the
// shell's own signal state is empty.

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/ShellCommand.h"
#include "support/ClientProcess.h"
#include "support/TestSupport.h"

namespace {

// Ignores SIGPIPE and SIGINT and blocks SIGTERM and SIGUSR1 on this thread
// while it lives, the way a daemon's main thread may.
class HostileSignalState {
public:
    HostileSignalState()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &oldPipe);
        sigaction(SIGINT, &ignore, &oldInt);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    }
    ~HostileSignalState()
    {
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGPIPE, &oldPipe, nullptr);
    }

private:
    struct sigaction oldPipe {}, oldInt {};
    sigset_t oldMask;
};

TEST(ShellCommandTest, TheShellStartsWithDefaultDispositionsAndAnEmptyMask)
{
    TempDir dir;
    HostileSignalState hostile;
    // The shell's own view of itself, read with its built-ins only.
    const std::string status = dir.file("status");
    int error = -1;
    int raw = runShellCommand("while read -r name value; do case $name in SigIgn:|SigBlk:) echo \"$name $value\";; "
                              "esac; done < /proc/$$/status > \"$1\"",
                              {status}, -1, error);
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw << " error " << error;
    EXPECT_EQ(readWholeFile(status), "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n");

    // The writer of a pipeline whose reader ended first is ended by SIGPIPE.
    const std::string first = dir.file("first");
    raw = runShellCommand("while :; do echo x; done | head -1 > \"$1\"", {first}, -1, error);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    EXPECT_EQ(readWholeFile(first), "x\n");
}

TEST(ShellCommandTest, ArgumentsOutputAndStatusAsGiven)
{
    TempDir dir;
    const std::string outPath = dir.file("out");
    FILE* out = fopen(outPath.c_str(), "w");
    ASSERT_NE(out, nullptr);
    int error = -1;
    // An argument reaches the script as it is, never parsed by the shell;
    // the output goes to the descriptor given.
    int raw = runShellCommand("printf '%s|%s\\n' \"$1\" \"$2\"; exit 3", {"$(touch no) ; *", "-n"}, fileno(out), error);
    fclose(out);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 3) << raw;
    EXPECT_EQ(error, 0);
    EXPECT_EQ(readWholeFile(outPath), "$(touch no) ; *|-n\n");

    // A command that starts like an option is still the command.
    raw = runShellCommand("-x 2>/dev/null || exit 4", {}, -1, error);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 4) << raw;
    raw = runShellCommand("kill -TERM $$", {}, -1, error);
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << raw;
}

// The descriptors above 2 that the shell has, found with its built-ins only
// (no redirection is active while they are tested), written to standard
// output as "fds:" and the numbers.
const char* const listOwnDescriptors = "out=; n=3; while [ $n -lt 1100 ]; do [ -e /proc/$$/fd/$n ] && out=\"$out $n\"; "
                                       "n=$((n+1)); done; echo \"fds:$out\"";

TEST(ShellCommandTest, TheShellHasOnlyStandardInputOutputAndError)
{
    TempDir dir;
    // What a client has open without close-on-exec: pipes, a socket pair, an
    // eventfd, a descriptor far up; and the output file itself.
    int pipeEnds[2], sockets[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const int event = eventfd(0, 0);
    ASSERT_GE(event, 0);
    const int high = dup2(pipeEnds[0], 1000);
    ASSERT_EQ(high, 1000);
    const std::string outPath = dir.file("out");
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    int error = -1;
    int raw = runShellCommand(listOwnDescriptors, {}, out, error);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw << " error " << error;
    std::printf("open here: %d %d %d %d %d %d %d; the shell's above 2: %s", pipeEnds[0], pipeEnds[1], sockets[0],
                sockets[1], event, high, out, readWholeFile(outPath).c_str());
    EXPECT_EQ(readWholeFile(outPath), "fds:\n");
    // This process keeps them all.
    for (int fd : {pipeEnds[0], pipeEnds[1], sockets[0], sockets[1], event, high, out})
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd;
    for (int fd : {pipeEnds[0], pipeEnds[1], sockets[0], sockets[1], event, high, out})
        close(fd);
}

} // namespace
