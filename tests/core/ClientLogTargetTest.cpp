#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/PosixIPCServer.h"
#include "support/ClientProcess.h"
#include "support/ClientSandbox.h"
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
    ClientSandbox sandbox;
    if (!sandbox.prepare())
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        // Opened here: the sandbox need not show the build's path.
        const int program = open(QB_CLIENT_BINARY, O_RDONLY | O_CLOEXEC);
        if (program < 0 || !sandbox.enter())
            _exit(125);
        if (chdir("/") != 0)
            _exit(126);
        const char* const argv[] = {QB_CLIENT_BINARY, "-e", "-c", config.c_str(), "-l", logOption.c_str(), nullptr};
        fexecve(program, const_cast<char* const*>(argv), environ);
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

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "YYYY-mm-dd HH:MM:SS " followed by the given beginning.
bool stampedLine(const std::string& line, const std::string& begin)
{
    const std::string shape = "0000-00-00 00:00:00 ";
    if (line.size() < shape.size() + begin.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    return line.compare(shape.size(), begin.size(), begin) == 0;
}

TEST(ClientLogTarget, LogOptionNamesTheFileTheClientWrites)
{
    TempDir dir;
    std::string log = dir.file("client.log");
    EXPECT_EQ(runClient(dir, log, log, "Using config at"), 0);
    std::vector<std::string> lines = linesOf(readAll(log));
    const std::string expected[] = {"INFO  :Log Started", "INFO  :Quillbridge Client 6.0.2 starting (Compiled: ",
                                    "INFO  :Client OS is ", "INFO  :Using config at " + dir.file("qb.ini")};
    ASSERT_GE(lines.size(), std::size(expected)) << readAll(log);
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_TRUE(stampedLine(lines[i], expected[i])) << lines[i];
    EXPECT_EQ(lines[0].size(), 20 + expected[0].size());
}

TEST(ClientLogTarget, UnopenableLogFileSendsTheRecordsToStandardError)
{
    TempDir dir;
    std::string errors = dir.file("stderr.txt");
    EXPECT_EQ(runClient(dir, dir.file("missing/client.log"), errors, "Using config at"), 0);
    bool found = false;
    for (const std::string& line : linesOf(readAll(errors)))
        found = found || stampedLine(line, "INFO  :Quillbridge Client 6.0.2 starting (Compiled: ");
    EXPECT_TRUE(found) << readAll(errors);
}

// The running client's log path is a link to a file of ours: it is logged to
// before CLEAR LOG and after it, through the link, and the link stays.
TEST(ClientLogTarget, CLEARLOGKeepsLoggingThroughALink)
{
    TempDir dir;
    const std::string target = dir.file("real.log");
    const std::string link = dir.file("client.log");
    { std::ofstream(target) << ""; }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ClientProcess client;
    ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qb.ini"), "-l", link}, dir.path()));
    ASSERT_TRUE(waitForFileText(target, "IPC available at", std::chrono::seconds(30))) << client.errors();
    wxString reply, error;
    ASSERT_TRUE(sendIPCRequest("CLEAR LOG", reply, error,
                               pathInNamespaceOf(client.pid(), "/run/qbclient_ipc/socket")))
        << error.utf8_str().data();
    EXPECT_EQ(reply, "OK");
    // The clear runs on the client's main thread after the reply.
    ASSERT_TRUE(waitUntil([&] { return readAll(target).find("IPC available at") == std::string::npos; },
                          std::chrono::seconds(30)))
        << readAll(target);
    ASSERT_TRUE(client.stop(SIGTERM, std::chrono::seconds(30)));
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();

    const std::vector<std::string> lines = linesOf(readAll(target));
    ASSERT_GE(lines.size(), 2u) << readAll(target);
    EXPECT_TRUE(stampedLine(lines[0], "INFO  :Log Started")) << readAll(target);
    EXPECT_EQ(client.errors().find("cannot be opened"), std::string::npos) << client.errors();
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// `cat fifo >> output`: a reader that ends when the writer closes.
pid_t startCat(const std::string& fifo, const std::string& output)
{
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out < 0 || dup2(out, 1) < 0)
            _exit(125);
        execl("/bin/cat", "cat", fifo.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The log path is a FIFO read by cat, which ends at each CLEAR LOG's close:
// the reopen finds no reader and must not wait for one, so the client
// answers at once after every clear and SIGTERM still ends it.
TEST(ClientLogTarget, CLEARLOGOnAFifoWithoutAReaderDoesNotHoldTheClient)
{
    TempDir dir;
    const std::string fifo = dir.file("client.log");
    const std::string read = dir.file("read.txt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t reader = startCat(fifo, read);
    ASSERT_GT(reader, 0);
    ClientProcess client;
    ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qb.ini"), "-l", fifo}, dir.path()));
    ASSERT_TRUE(waitForFileText(read, "IPC available at", std::chrono::seconds(30))) << client.errors();
    const std::string socket = pathInNamespaceOf(client.pid(), "/run/qbclient_ipc/socket");
    // One request on a thread of its own: a client held in open would keep
    // it for ever, and then a reader of the FIFO lets it go.
    auto ask = [&](const char* command) {
        std::string answer;
        std::atomic<bool> done{false};
        std::thread asker([&] {
            wxString reply, error;
            answer = sendIPCRequest(command, reply, error, socket) ? std::string(reply.utf8_str())
                                                                   : "no reply: " + std::string(error.utf8_str());
            done = true;
        });
        const bool held = !waitUntil([&] { return done.load(); }, std::chrono::seconds(30));
        if (held) {
            const int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            waitUntil([&] { return done.load(); }, std::chrono::seconds(30));
            close(unblock);
        }
        asker.join();
        return held ? "held in open until a reader came" : answer;
    };
    std::string seen;
    int catsEnded = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (reader <= 0 || waitpid(reader, nullptr, WNOHANG) == reader) {
            reader = startCat(fifo, read);
            ++catsEnded;
        }
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(ask("CLEAR LOG"), "OK");
        EXPECT_EQ(ask("VERSION"), "6.0.2");
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
        seen += "round " + std::to_string(round) + ": CLEAR LOG, VERSION answered in " +
                std::to_string(int(ms)) + " ms\n";
    }
    ASSERT_TRUE(client.stop(SIGTERM, std::chrono::seconds(30))) << "SIGTERM did not end the client";
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();
    std::printf("%s%d readers had ended and were started again; SIGTERM ended the client\n", seen.c_str(),
                catsEnded);
    kill(reader, SIGTERM);
    waitpid(reader, nullptr, 0);
    EXPECT_NE(readAll(read).find("Log Started"), std::string::npos);
}

} // namespace
