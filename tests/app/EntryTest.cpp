/*
 * Checks the program's edges: FIFO paths chosen by platform, the text of a failed assertion, the
 * reply redirect file, and the start and end of the client binary. The first three tests call the
 * functions within this process. The last forks, enters a sandbox and executes the binary, then
 * watches it from outside through /proc and its log file until SIGTERM ends it. Child keeps the
 * process id and turns the wait status into one number.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/ConsoleApplication.h"
#include "app/LocalApplication.h"
#include "core/ProgramGlobals.h"
#include "support/ClientProcess.h"
#include "support/ClientSandbox.h"
#include "support/TestSupport.h"

namespace {

TEST(PlatformPaths, AndroidDetectionAndFifoPaths)
{
    // Either sign marks Android: the word in the kernel version, in lower or upper case, or the
    // data directory. In the last row uname failed, so its version text does not count.
    struct Case {
        bool unameOk;
        const char* version;
        bool dataData;
        bool android;
    } cases[] = {
        {true, "#1 SMP PREEMPT_DYNAMIC Debian 6.1.0", false, false},
        {true, "#1 SMP PREEMPT android14-6.1", false, true},
        {true, "#1 SMP ANDROID", false, true},
        {true, "#1 SMP", true, true},
        {false, "android", true, false},
    };
    for (const Case& c : cases) {
        // Starts from a value other than 0, so the check shows that the call resets it.
        programGlobals.exitCode = 5;
        PlatformProbe probe;
        probe.unameOk = c.unameOk;
        probe.kernelVersion = c.version;
        probe.dataDataExists = c.dataData;
        initPlatformPaths(probe);
        EXPECT_EQ(programGlobals.isAndroid, c.android ? 1 : 0) << c.version;
        EXPECT_EQ(programGlobals.exitCode, 0);
        EXPECT_STREQ(programGlobals.requestPipePath, c.android ? "/data/data/qbclient_ipc" : "/tmp/qbclient");
        EXPECT_STREQ(programGlobals.responsePipePath,
                     c.android ? "/data/data/qbclient_ipc_response" : "/tmp/qbclient_response");
    }
    // Leaves the globals set without a made-up probe for the tests that follow.
    initPlatformPaths();
}

TEST(AssertHandler, WritesTheTextLiterallyAndGoesOn)
{
    testing::internal::CaptureStderr();
    // A message used as a format string would make %s and %n reach for arguments that were not
    // passed.
    handleAssertFailure("file.cpp", 12, "func", "a > b", "100% %s %n done");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "assert:file.cpp,12,func,a > b,100% %s %n done\n");
}

TEST(ResponseOutputter, RedirectFileHoldsOnlyTheLastText)
{
    TempDir dir;
    LocalApplication app(nullptr);
    app.setRedirectFile(dir.file("reply.txt"));
    app.responseOutputter("first");
    app.responseOutputter(wxString::FromUTF8("zweite Antwort: grün"));
    std::ifstream in(dir.file("reply.txt"));
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "zweite Antwort: grün\n");
}

// The real binary: started, then ended by SIGTERM.
struct Child {
    pid_t pid = -1;
    int exitStatus = -1;

    bool waitExit(std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // A death by signal becomes 128 plus its number, so SIGTERM, 15, gives 143 and
                // differs from a normal exit with 0.
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

std::string sigIgnMask(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0)
            return line.substr(7);
    return "";
}

TEST(ClientBinary, EndsWithStatusZeroOnSigtermAndIgnoresSigpipe)
{
    TempDir dir;
    std::string config = dir.file("qb.ini");
    std::string log = dir.file("client.log");
    int errPipe[2];
    ASSERT_EQ(pipe(errPipe), 0);
    Child child;
    ClientSandbox sandbox;
    ASSERT_TRUE(sandbox.prepare());
    child.pid = fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        // Standard error is a pipe nobody reads: the first write to it would
        // end a process that does not ignore SIGPIPE.
        dup2(errPipe[1], 2);
        close(errPipe[0]);
        close(errPipe[1]);
        // Opened here: the sandbox need not show the build's path.
        const int program = open(QB_CLIENT_BINARY, O_RDONLY | O_CLOEXEC);
        if (program < 0 || !sandbox.enter())
            _exit(125);
        const char* const argv[] = {QB_CLIENT_BINARY, "-e", "-c", config.c_str(), "-l", log.c_str(), nullptr};
        // The program runs from the descriptor opened before the sandbox was entered; _exit keeps
        // a failed child from running the test program's exit handlers.
        fexecve(program, const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    // The parent gives up its read end too, for a write raises SIGPIPE only once no reader is
    // left.
    close(errPipe[0]);
    close(errPipe[1]);
    std::string mask;
    EXPECT_TRUE(waitUntil([&] {
        mask = sigIgnMask(child.pid);
        // Signal n is bit n - 1 of the hexadecimal mask, so SIGPIPE, 13, is 0x1000. An empty mask
        // means the line could not be read, and the wait goes on.
        return !mask.empty() && (std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1))) != 0;
    })) << "SIGPIPE is not ignored: " << mask;
    // Still there once it has started up completely.
    EXPECT_TRUE(waitUntil([&] { return readWholeFile(log).find("IPC available") != std::string::npos; }, std::chrono::seconds(20)))
        << readWholeFile(log);
    ASSERT_FALSE(child.waitExit(std::chrono::milliseconds(0))) << "client ended early: " << child.exitStatus;
    kill(child.pid, SIGTERM);
    ASSERT_TRUE(child.waitExit(std::chrono::seconds(20)));
    EXPECT_EQ(child.exitStatus, 0);
}

} // namespace
