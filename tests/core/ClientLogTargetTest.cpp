#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Starts the client from the root directory with the given log option, waits
// until the wanted text shows in the log file or on standard error (a file in
// dir), then ends it with SIGTERM. Returns the exit status.
int runClient(const TempDir& dir, const std::string& logOption, const std::string& watched, const std::string& wanted)
{
    std::string config = dir.file("qb.ini");
    std::string errors = dir.file("stderr.txt");
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        if (chdir("/") != 0)
            _exit(126);
        execl(QB_CLIENT_BINARY, QB_CLIENT_BINARY, "-c", config.c_str(), "-l", logOption.c_str(), (char*)nullptr);
        _exit(127);
    }
    if (pid < 0)
        return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (readAll(watched).find(wanted) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char* const stampPattern = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(ClientLogTarget, LogOptionNamesTheFileTheClientWrites)
{
    TempDir dir;
    std::string log = dir.file("client.log");
    EXPECT_EQ(runClient(dir, log, log, "Using config at"), 0);
    std::string text = readAll(log);
    std::regex expected(std::string("^") + stampPattern + "INFO  :Log Started\n" + stampPattern +
                        "INFO  :Quillbridge Client 6\\.0\\.2 starting \\(Compiled: [^\n]*\\)\n" + stampPattern +
                        "INFO  :Client OS is [^\n]*\n" + stampPattern + "INFO  :Using config at " + dir.file("qb.ini") +
                        "\n");
    EXPECT_TRUE(std::regex_search(text, expected)) << text;
}

TEST(ClientLogTarget, UnopenableLogFileSendsTheRecordsToStandardError)
{
    TempDir dir;
    std::string errors = dir.file("stderr.txt");
    EXPECT_EQ(runClient(dir, dir.file("missing/client.log"), errors, "Using config at"), 0);
    std::string text = readAll(errors);
    std::regex expected(std::string(stampPattern) + "INFO  :Quillbridge Client 6\\.0\\.2 starting");
    EXPECT_TRUE(std::regex_search(text, expected)) << text;
}

} // namespace
