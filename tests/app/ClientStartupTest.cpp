#include <dirent.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/PosixIPCServer.h"
#include "support/ClientProcess.h"
#include "support/TestSupport.h"

// The real client from start to end, each test in a mount namespace of its
// own that a sleeping holder process keeps (so files stay readable after the
// client ends): its command channel at the fixed paths, a second instance,
// the control option and its exit codes, the daemon and its pid file, the
// start-ups that must not go on, and a configuration that can be neither
// replaced nor deleted.
namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string link(const std::string& path)
{
    char target[256] = {};
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

class ClientStartupTest : public ::testing::Test {
protected:
    TempDir dir;
    ClientProcess holder;

    void SetUp() override
    {
        holder.sandbox.anyBinary = true;
        ASSERT_TRUE(holder.start("/bin/sleep", {"120"}, dir.path()));
        // Once it sleeps, it sleeps in its own namespace.
        ASSERT_TRUE(waitUntil([&] { return link("/proc/" + std::to_string(holder.pid()) + "/exe").find("sleep") !=
                                               std::string::npos; },
                              5s))
            << holder.errors() << " status " << holder.exitStatus();
    }
    void TearDown() override { holder.stop(SIGKILL, 5s); }

    // A path as the clients of this test see it.
    std::string inside(const std::string& path) const { return pathInNamespaceOf(holder.pid(), path); }
    std::string log() const { return readWholeFile(dir.file("client.log")); }
    std::vector<std::string> clientArgs(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> args = {"-c", dir.file("qb.ini"), "-l", dir.file("client.log")};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // Starts the client in the holder's namespace, output in dir/<name>.
    void start(ClientProcess& client, const std::string& name, const std::vector<std::string>& args)
    {
        std::string out = dir.file(name);
        ::mkdir(out.c_str(), 0755);
        client.sandbox.joinPid = holder.pid();
        ASSERT_TRUE(client.start(QB_CLIENT_BINARY, args, out));
    }
    // Runs a second instance to its end; returns its exit status.
    int runToEnd(const std::string& name, const std::vector<std::string>& args, std::string* out = nullptr,
                 std::string* err = nullptr)
    {
        ClientProcess second;
        start(second, name, args);
        if (!second.waitExit(20s))
            return -1;
        if (out != nullptr)
            *out = second.output();
        if (err != nullptr)
            *err = second.errors();
        return second.exitStatus();
    }
    int control(const std::string& command, std::string& out, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args = {"-t", command};
        args.insert(args.end(), more.begin(), more.end());
        return runToEnd("control", args, &out);
    }
    bool channelFilesGone() const
    {
        return !exists(inside("/tmp/qbclient")) && !exists(inside("/tmp/qbclient_response")) &&
               !exists(inside("/tmp/qbclient_ipc")) && !exists(inside("/run/qbclient_ipc"));
    }
};

TEST_F(ClientStartupTest, ConsoleClientAnswersCommandsAndEndsOnExit)
{
    ClientProcess client;
    start(client, "client", clientArgs({"-e"}));
    ASSERT_TRUE(waitUntil([&] { return log().find("IPC available at /tmp/qbclient\n") != std::string::npos; }, 20s))
        << log() << client.errors();
    EXPECT_NE(log().find("Administrator mode"), std::string::npos);
    // Run as root, its socket is where no other user can create anything.
    EXPECT_TRUE(exists(inside("/tmp/qbclient")) && exists(inside("/run/qbclient_ipc/socket")));
    EXPECT_FALSE(exists(inside("/tmp/qbclient_ipc")));

    // The channel from outside, at its fixed path.
    wxString reply, error;
    ASSERT_TRUE(sendIPCRequest("VERSION", reply, error, inside("/run/qbclient_ipc/socket"))) << error;
    EXPECT_EQ(reply, "6.0.2");
    // The FIFO pair: one line in, the reply until the client closes its end.
    {
        std::ofstream(inside("/tmp/qbclient")) << "foo\n";
        std::ifstream in(inside("/tmp/qbclient_response"));
        std::stringstream fifoReply;
        fifoReply << in.rdbuf();
        EXPECT_EQ(fifoReply.str(), "ERROR: Unknown IPC request \"foo\n\"");
    }

    // The control option: the reply on standard output and the exit code.
    std::string out;
    EXPECT_EQ(control("VERSION", out), 0);
    EXPECT_EQ(out, "6.0.2\n");
    EXPECT_EQ(control("IS SERVICE", out), 0);
    EXPECT_EQ(out, "FALSE\n");
    EXPECT_EQ(control("USE,nosuchhost.5", out), 2);
    EXPECT_EQ(out, "ERROR: Invalid address\n");
    EXPECT_EQ(control("USE,5", out), 1);
    EXPECT_EQ(out, "FAILED: API Timeout 3 sec\n");
    EXPECT_EQ(control("FOO", out, {"-r", dir.file("reply.txt")}), 2);
    EXPECT_EQ(out, "") << "redirected";
    EXPECT_EQ(readWholeFile(dir.file("reply.txt")), "ERROR: Unknown IPC request \"FOO\"\n");

    // A second console instance asks the running one to show itself and ends.
    EXPECT_EQ(runToEnd("second", clientArgs(), &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(client.running());

    EXPECT_EQ(control("EXIT", out), 0);
    EXPECT_EQ(out, "OK\n");
    ASSERT_TRUE(client.waitExit(20s)) << log();
    EXPECT_EQ(client.exitStatus(), 0) << client.errors();
    EXPECT_TRUE(channelFilesGone());
    // Logged by the accept thread as the channel stops, after the last idle time.
    EXPECT_NE(log().find("IPC Server accept AF_LOCAL socket failed, error 22 (Invalid argument)"), std::string::npos)
        << log();
    EXPECT_NE(readWholeFile(dir.file("qb.ini")).find("AutoFind=0"), std::string::npos) << "the -e switch persists";

    // With nobody running, the control option fails with the connect text,
    // on standard error.
    std::string err;
    EXPECT_EQ(runToEnd("control", {"-t", "VERSION"}, &out, &err), 2);
    EXPECT_NE(err.find("Make sure the client is already running before calling the IPC"), std::string::npos) << err;
    EXPECT_EQ(out, "");
}

// Where the main thread of a process waits in the kernel ("0" when the
// kernel does not tell).
std::string waitingIn(pid_t pid)
{
    std::string text = readWholeFile("/proc/" + std::to_string(pid) + "/wchan");
    return text.empty() ? "0" : text;
}

// The system call the main thread of a process is blocked in; -1 while it
// runs or when the kernel does not tell.
long blockedIn(pid_t pid)
{
    const std::string text = readWholeFile("/proc/" + std::to_string(pid) + "/syscall");
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return -1;
    return std::strtol(text.c_str(), nullptr, 10);
}

// The state letter of a process ('T' once a SIGSTOP has stopped it).
char stateOf(pid_t pid)
{
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t nameEnd = stat.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < stat.size() ? stat[nameEnd + 2] : '?';
}

// True when the process sleeps with a socket open: all a kernel that names
// neither the wait nor the call shows of a control command waiting for its
// reply (it connects and writes without sleeping).
bool sleepsWithASocket(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    if (stateOf(pid) != 'S')
        return false;
    DIR* fds = opendir((proc + "/fd").c_str());
    if (fds == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(fds)) {
        char target[64] = {};
        const std::string link = proc + "/fd/" + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0)
            found = true;
    }
    closedir(fds);
    return found;
}

// Whether a control command has sent its request and waits for the reply:
// the kernel tells where it waits, or at least the call it waits in; one
// that tells neither still shows it asleep with its socket open.
bool waitsForItsReply(pid_t pid)
{
    if (waitingIn(pid) == "0" && readWholeFile("/proc/" + std::to_string(pid) + "/syscall").empty())
        return sleepsWithASocket(pid);
    return waitingIn(pid).find("unix_stream_read") != std::string::npos || blockedIn(pid) == SYS_recvfrom;
}

// A client stopped while a control command waits for its reply, then
// killed: the command exits 2 with the reason on standard error and
// prints nothing, however the request was left.
TEST_F(ClientStartupTest, ControlOptionOfAClientKilledWhileItWaitsExitsTwo)
{
    ClientProcess client;
    start(client, "client", clientArgs({"-e"}));
    ASSERT_TRUE(waitUntil([&] { return log().find("IPC available at /tmp/qbclient\n") != std::string::npos; }, 20s))
        << log() << client.errors();
    ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);
    ClientProcess control;
    start(control, "control", {"-t", "VERSION"});
    EXPECT_TRUE(waitUntil([&] { return waitsForItsReply(control.pid()); }, 20s))
        << "waits in " << waitingIn(control.pid()) << ", system call " << blockedIn(control.pid());
    EXPECT_TRUE(control.running());
    ASSERT_EQ(kill(client.pid(), SIGKILL), 0);
    ASSERT_TRUE(client.waitExit(20s));
    ASSERT_TRUE(control.waitExit(20s));
    std::printf("control command of a client stopped, then killed: exit %d, standard output \"%s\", standard error "
                "\"%s\"\n",
                control.exitStatus(), control.output().c_str(),
                control.errors().substr(0, control.errors().find('\n')).c_str());
    EXPECT_EQ(control.exitStatus(), 2);
    EXPECT_EQ(control.output(), "");
    EXPECT_EQ(control.errors(), "IPC client: the running client closed the channel without a reply\n");
}

// A client that dies while it serves a control command's request (LIST
// REVERSE waits 3 s for an answer that no server gives): killed, stopped
// and then killed, crashed, and killed with a new client listening before
// the command reads the end. A process that dies closes the connection as
// an empty reply does, and its socket can still take a connection while it
// dies; the command never takes that for an empty reply: exit 2, the
// reason on standard error, nothing printed, the -r file empty.
TEST_F(ClientStartupTest, ControlOptionOfAClientThatDiesServingItNeverSucceeds)
{
    const char* const kinds[] = {"SIGKILL", "SIGSTOP, SIGKILL", "SIGSEGV", "SIGKILL, new client"};
    const int rounds = int(positiveFromEnvironment("QB_KILL_ROUNDS", 2));
    const auto startClient = [&](ClientProcess& client, const std::string& name) {
        const std::string clientLog = dir.file(name + ".log");
        start(client, name, {"-c", dir.file("qb.ini"), "-l", clientLog, "-e"});
        return waitUntil(
            [&] { return readWholeFile(clientLog).find("IPC available at /tmp/qbclient\n") != std::string::npos; },
            20s);
    };
    int successes = 0;
    std::string table;
    for (int kind = 0; kind < 4; ++kind) {
        for (int round = 0; round < rounds; ++round) {
            const std::string name = "dies" + std::to_string(kind) + "-" + std::to_string(round);
            SCOPED_TRACE(std::string(kinds[kind]) + ", round " + std::to_string(round));
            ClientProcess client;
            ASSERT_TRUE(startClient(client, name + "client")) << client.errors();
            ClientProcess control;
            const bool redirected = round % 2 == 1;
            const std::string replyFile = dir.file(name + ".reply");
            std::vector<std::string> args = {"-t", "LIST REVERSE,NOSUCH"};
            if (redirected)
                args.insert(args.end(), {"-r", replyFile});
            start(control, name + "control", args);
            ASSERT_TRUE(waitUntil([&] { return waitsForItsReply(control.pid()); }, 20s));
            ClientProcess replacement;
            if (kind == 1) {
                ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);
                ASSERT_TRUE(waitUntil([&] { return stateOf(client.pid()) == 'T'; }, 20s));
            }
            if (kind == 3) {
                // The command is held up between the end and its look at
                // who serves, until the new client listens.
                ASSERT_EQ(kill(control.pid(), SIGSTOP), 0);
                ASSERT_TRUE(waitUntil([&] { return stateOf(control.pid()) == 'T'; }, 20s));
            }
            ASSERT_EQ(kill(client.pid(), kind == 2 ? SIGSEGV : SIGKILL), 0);
            ASSERT_TRUE(client.waitExit(20s));
            if (kind == 3) {
                ASSERT_TRUE(startClient(replacement, name + "new")) << replacement.errors();
                ASSERT_EQ(kill(control.pid(), SIGCONT), 0);
            }
            ASSERT_TRUE(control.waitExit(20s));
            const std::string printed = redirected ? readWholeFile(replyFile) : control.output();
            if (control.exitStatus() == 0)
                ++successes;
            EXPECT_EQ(control.exitStatus(), 2);
            EXPECT_EQ(printed, "");
            EXPECT_EQ(control.output(), "");
            EXPECT_EQ(control.errors(), "IPC client: the running client closed the channel without a reply\n");
            if (kind == 3) {
                EXPECT_TRUE(replacement.stop(SIGTERM, 20s));
            }
            char line[200];
            std::snprintf(line, sizeof line, "%-20s round %d%s: exit %d, %zu bytes printed, standard error \"%s\"\n",
                          kinds[kind], round, redirected ? " (-r)" : "", control.exitStatus(), printed.size(),
                          control.errors().substr(0, control.errors().find('\n')).c_str());
            table += line;
        }
    }
    std::printf("%sexit 0 in %d of %d\n", table.c_str(), successes, 4 * rounds);
}

TEST_F(ClientStartupTest, DaemonWritesItsPidFileAndRefusesSecondInstances)
{
    ClientProcess parent;
    start(parent, "daemon", clientArgs({"-n"}));
    ASSERT_TRUE(parent.waitExit(20s));
    EXPECT_EQ(parent.exitStatus(), 0);

    const std::string pidFile = inside("/run/qbclient.pid");
    ASSERT_TRUE(waitUntil([&] { return log().find("Quillbridge Client is running as a service") != std::string::npos; },
                          20s))
        << log() << parent.errors();
    std::string text = readWholeFile(pidFile);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    pid_t daemon = std::stoi(text);
    EXPECT_NE(daemon, parent.pid()) << "the pid of the process that went on";
    struct stat st;
    ASSERT_EQ(stat(pidFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A session of its own, and its standard files on /dev/null.
    std::string statText = readWholeFile("/proc/" + std::to_string(daemon) + "/stat");
    std::istringstream fields(statText.substr(statText.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, std::to_string(daemon));
    EXPECT_EQ(link("/proc/" + std::to_string(daemon) + "/fd/1"), "/dev/null");

    std::string out, err;
    EXPECT_EQ(control("IS SERVICE", out), 0);
    EXPECT_EQ(out, "TRUE\n");
    EXPECT_EQ(runToEnd("second", clientArgs(), &out), 0);
    EXPECT_EQ(out, std::string("Quillbridge Client is currently running as a service, run:\n\n") + QB_CLIENT_BINARY +
                       " -t \"HELP\"\n\non the command line for help.\n");
    EXPECT_EQ(runToEnd("third", clientArgs({"-n"}), &out, &err), 0);
    EXPECT_NE(err.find("An instance of Quillbridge Client service is already running!"), std::string::npos) << err;

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_TRUE(waitUntil([&] { return !exists(pidFile); }, 20s)) << log();
    EXPECT_TRUE(waitUntil([&] { return channelFilesGone(); }, 20s));
}

TEST_F(ClientStartupTest, WithoutTheKernelDriverStartUpTriesTheModulesAndEnds)
{
    ClientProcess client;
    client.sandbox.fakeDriver = false;
    holder.stop(SIGKILL, 5s);
    // Module files in the working directory are tried; this kernel refuses them.
    std::ofstream(dir.file("usbip-core.ko")) << "not a module";
    std::ofstream(dir.file("vhci-hcd.ko")) << "not a module";
    client.sandbox.workingDirectory = dir.path();
    ASSERT_TRUE(client.start(QB_CLIENT_BINARY, clientArgs(), dir.path()));
    ASSERT_TRUE(client.waitExit(20s));
    EXPECT_EQ(client.exitStatus(), 1);
    EXPECT_NE(client.errors().find("\nError preloading client driver, \n"), std::string::npos) << client.errors();
    std::string out = client.output();
    EXPECT_NE(out.find("init_module error inserting 'usbip-core.ko': -1 "), std::string::npos) << out;
    EXPECT_EQ(out.find("vhci-hcd.ko"), std::string::npos) << "the second is not tried";
    EXPECT_NE(out.find("\n\n"), std::string::npos) << "an empty line";
    EXPECT_NE(log().find("Error preloading client driver, \n"), std::string::npos) << log();
    EXPECT_EQ(log().find("IPC available"), std::string::npos);
}

TEST_F(ClientStartupTest, WithoutRootTheClientAsksForSudoAndEnds)
{
    // Readable by the unprivileged user: its output goes here.
    std::string open = dir.file("open");
    ::mkdir(open.c_str(), 0777);
    chmod(dir.path().c_str(), 0755);
    {
        ClientProcess client;
        client.sandbox.joinPid = holder.pid();
        client.sandbox.uid = 65534;
        ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", open + "/qb.ini", "-l", open + "/client.log"}, open));
        ASSERT_TRUE(client.waitExit(20s));
        EXPECT_EQ(client.exitStatus(), 1);
        EXPECT_EQ(client.output(), "Please run with sudo\n") << client.errors();
        // Its log file cannot be made here, so its log is on standard error
        // too: the failure is there once.
        const std::string errors = client.errors();
        EXPECT_NE(errors.find("Please run with sudo\n"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("Please run with sudo\n"), errors.rfind("Please run with sudo\n")) << errors;
        EXPECT_TRUE(channelFilesGone());
    }
    // With a log file of its own, the console shows the request once: on
    // standard output, not again on standard error; the log has the reason.
    const std::string logFile = open + "/own.log";
    {
        std::ofstream made(logFile);
    }
    ASSERT_EQ(::chown(logFile.c_str(), 65534, 65534), 0);
    ClientProcess client;
    client.sandbox.joinPid = holder.pid();
    client.sandbox.uid = 65534;
    ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", open + "/qb2.ini", "-l", logFile}, open));
    ASSERT_TRUE(client.waitExit(20s));
    EXPECT_EQ(client.exitStatus(), 1);
    EXPECT_EQ(client.output(), "Please run with sudo\n") << client.errors();
    EXPECT_EQ(client.errors().find("Please run with sudo"), std::string::npos) << client.errors();
    EXPECT_NE(readWholeFile(logFile).find("ERROR :Please run with sudo"), std::string::npos) << readWholeFile(logFile);
}

TEST_F(ClientStartupTest, PathsSquattedByAnotherUserDoNotStopTheDaemon)
{
    // What any local user may do in /tmp before the daemon starts.
    const std::string fifo = inside("/tmp/qbclient"), socketDirectory = inside("/tmp/qbclient_ipc");
    ASSERT_EQ(::mkdir(fifo.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(socketDirectory.c_str(), 0777), 0);
    ASSERT_EQ(chown(fifo.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(socketDirectory.c_str(), 65534, 65534), 0);

    ClientProcess parent;
    start(parent, "daemon", clientArgs({"-n", "-e"}));
    ASSERT_TRUE(parent.waitExit(20s));
    EXPECT_EQ(parent.exitStatus(), 0);
    ASSERT_TRUE(waitUntil([&] { return log().find("Quillbridge Client is running as a service") != std::string::npos; },
                          20s))
        << log() << parent.errors();
    EXPECT_NE(log().find("IPC Server (mknod server pipe /tmp/qbclient) failed, error 17 (File exists), the path "
                         "belongs to user 65534"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("IPC available at /run/qbclient_ipc/socket\n"), std::string::npos) << log();

    std::string out;
    EXPECT_EQ(control("LIST", out), 0) << out;
    EXPECT_NE(out.find("Quillbridge Client is running as a service"), std::string::npos) << out;
    EXPECT_EQ(control("EXIT", out), 0) << out;
    EXPECT_TRUE(waitUntil([&] { return !exists(inside("/run/qbclient_ipc")); }, 20s)) << log();
    // The other user's directories are still theirs.
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(lstat(socketDirectory.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

// A process is taken as a client's sandbox only once the sandbox is wholly
// set up: before that, its /proc/<pid>/root shows this test's own /run and
// /tmp, where a client running on the machine has its command channel, and
// a request or a joined control command would reach that client.
TEST(ClientSandboxTest, OnlyAWhollySetUpSandboxIsTakenAsReady)
{
    if (geteuid() != 0 || system("unshare -m --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs the rights to make a mount namespace";
    struct Case {
        const char* what;
        bool sandboxed;
        std::vector<std::string> command; // runs sleep in the end
        bool ready;
    } cases[] = {
        {"still in the test's own mount namespace", false, {"/bin/sleep", "60"}, false},
        {"a namespace of its own, with the test's /run and /tmp", false,
         {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sleep", "60"}, false},
        {"its own /run and /tmp, not yet said to be ready", false,
         {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
          "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /tmp && exec /bin/sleep 60"},
         false},
        {"the sandbox", true, {"/bin/sleep", "60"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ClientProcess process;
        process.sandbox.enabled = c.sandboxed;
        process.sandbox.anyBinary = c.sandboxed;
        ASSERT_TRUE(process.start(c.command[0], {c.command.begin() + 1, c.command.end()}, dir.path()));
        // Sleeping, it is set up as far as it ever will be.
        const std::string exe = "/proc/" + std::to_string(process.pid()) + "/exe";
        ASSERT_TRUE(waitUntil([&] { return link(exe).find("sleep") != std::string::npos; }, 10s))
            << process.errors();
        const std::string proc = "/proc/" + std::to_string(process.pid());
        EXPECT_EQ(sandboxReady(process.pid()), c.ready);
        const std::string socket = pathInNamespaceOf(process.pid(), "/run/qbclient_ipc/socket", 0ms);
        EXPECT_EQ(socket.rfind(proc + "/root/", 0) == 0, c.ready) << socket;
        wxString reply, error;
        EXPECT_FALSE(sendIPCRequest("VERSION", reply, error, socket)) << "answered " << reply.utf8_str().data();
        // A control command is not started in its namespace either.
        ClientProcess control;
        control.sandbox.joinPid = process.pid();
        control.sandbox.joinWait = 0ms;
        if (!c.ready) {
            EXPECT_FALSE(control.start(QB_CLIENT_BINARY, {"-t", "VERSION"}, dir.path()));
        } else {
            ASSERT_TRUE(control.start(QB_CLIENT_BINARY, {"-t", "VERSION"}, dir.path()));
            ASSERT_TRUE(control.waitExit(30s));
            EXPECT_EQ(control.exitStatus(), 2) << "nobody answers in the sandbox: " << control.output();
        }
        process.stop(SIGKILL, 5s);
        EXPECT_FALSE(sandboxReady(process.pid())) << "ended";
    }
}


// Makes a file immutable for as long as it lives (even the owner cannot
// delete, replace or change it), so that the test's directory can still be
// removed when it ends.
class Immutable {
public:
    explicit Immutable(const std::string& path) : file(path)
    {
        made = std::system(("chattr +i " + file).c_str()) == 0;
    }
    ~Immutable() { std::system(("chattr -i " + file).c_str()); }
    bool made = false;

private:
    std::string file;
};

// The configuration cannot be deleted when the client ends after
// DELETE_CONFIG_ON_EXIT: the failure is logged and the exit goes on as
// usual, the file left as it was.
TEST_F(ClientStartupTest, AConfigurationThatCannotBeDeletedAtExitIsLoggedAndTheExitGoesOn)
{
    const char* const settings = "[Test]\nKept=1\n";
    struct Case {
        const char* what;
        const char* folder;
        bool readOnlyFolder;   // else the file is immutable
        bool daemon;
        int error;
    } cases[] = {
        {"read-only folder, console", "ro-console", true, false, 30},
        {"read-only folder, daemon", "ro-daemon", true, true, 30},
        {"immutable file, console", "immutable", false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.file(c.folder), file = folder + "/qb.ini";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        std::ofstream(file) << settings;
        std::unique_ptr<Immutable> immutable;
        if (c.readOnlyFolder) {
            // Only in the clients' namespace: the test can still clean up.
            const std::string mount = "nsenter -t " + std::to_string(holder.pid()) + " -m sh -c 'mount --bind " +
                                      folder + " " + folder + " && mount -o remount,ro,bind " + folder + " " +
                                      folder + "'";
            ASSERT_EQ(std::system(mount.c_str()), 0) << mount;
        } else {
            immutable = std::make_unique<Immutable>(file);
            if (!immutable->made)
                GTEST_SKIP() << "no immutable files here";
        }
        const std::string logFile = folder + ".log";
        std::vector<std::string> args = {"-c", file, "-l", logFile, "-e"};
        if (c.daemon)
            args.push_back("-n");
        ClientProcess client;
        start(client, c.folder, args);
        if (c.daemon) {
            ASSERT_TRUE(client.waitExit(20s));
            EXPECT_EQ(client.exitStatus(), 0);
        }
        ASSERT_TRUE(waitUntil([&] { return readWholeFile(logFile).find("IPC available") != std::string::npos; }, 20s))
            << readWholeFile(logFile) << client.errors();
        const std::string pidFile = inside("/run/qbclient.pid");
        const pid_t daemon = c.daemon ? std::stoi(readWholeFile(pidFile)) : client.pid();

        EXPECT_EQ(clientIpc(daemon, "DELETE_CONFIG_ON_EXIT"), "OK");
        EXPECT_EQ(clientIpc(daemon, "EXIT"), "OK");
        if (c.daemon) {
            EXPECT_TRUE(waitUntil([&] { return kill(daemon, 0) != 0; }, 20s));
            EXPECT_FALSE(exists(pidFile)) << "the daemon did not end normally";
        } else {
            ASSERT_TRUE(client.waitExit(20s)) << readWholeFile(logFile);
            EXPECT_EQ(client.exitStatus(), 0) << client.errors();
            EXPECT_EQ(client.errors().find("Sanitizer"), std::string::npos) << client.errors();
        }
        EXPECT_EQ(readWholeFile(file), settings);
        const std::string line = "Configuration file " + file + " couldn't be removed, error " +
                                 std::to_string(c.error) + " (";
        EXPECT_NE(readWholeFile(logFile).find(line), std::string::npos) << readWholeFile(logFile);
        std::printf("%s: exit status %s, pid file left %d, file kept %d\n", c.what,
                    c.daemon ? "(not the test's child)" : std::to_string(client.exitStatus()).c_str(),
                    int(exists(pidFile)), int(readWholeFile(file) == settings));
    }
}

// The configuration cannot be replaced (immutable, or a folder in its place):
// each save fails, says so, and takes its copy away again; a copy is private
// from the moment it exists. The old file stays whole, the client keeps the
// new values, and the commands answer OK.
TEST_F(ClientStartupTest, ASaveThatCannotBePutInPlaceLeavesNoCopy)
{
    const char* const settings = "[Events]\nonClientBeforeBind.0403.6001=logger bound\n";
    for (const bool folderInItsPlace : {false, true}) {
        SCOPED_TRACE(folderInItsPlace ? "a folder in its place" : "immutable");
        const std::string folder = dir.file(folderInItsPlace ? "folder" : "immutable");
        const std::string file = folder + "/qb.ini";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        std::ofstream(file) << settings;
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        // Every copy made beside it from the start, how it went, and every
        // change of a copy's mode.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM), 0);
        ClientProcess client;
        start(client, folderInItsPlace ? "folder-client" : "immutable-client",
              {"-c", file, "-l", dir.file("save.log"), "-e"});
        ASSERT_TRUE(waitUntil([&] { return readWholeFile(dir.file("save.log")).find("IPC available") !=
                                           std::string::npos; },
                              20s))
            << client.errors();
        std::unique_ptr<Immutable> immutable;
        std::string kept;
        if (folderInItsPlace) {
            // The client may still be saving what it set at start-up.
            ASSERT_TRUE(waitUntil([&] {
                ::unlink(file.c_str());
                return ::mkdir(file.c_str(), 0755) == 0;
            }));
        } else {
            // The client has made it 0600 by now: back to 0644, then fixed.
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
            immutable = std::make_unique<Immutable>(file);
            if (!immutable->made)
                GTEST_SKIP() << "no immutable files here";
            kept = readWholeFile(file);
        }
        for (int i = 1; i <= 20; ++i)
            ASSERT_EQ(clientIpc(client.pid(), "CONFIG_WRITE_INT,/Test/I," + std::to_string(i) + ",1"), "OK");
        EXPECT_EQ(clientIpc(client.pid(), "CONFIG_READ_INT,/Test/I,0"), "20");

        size_t made = 0, putInPlace = 0, removed = 0, modeChanges = 0;
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                if (event->len == 0 || std::string(event->name) == "qb.ini")
                    continue;
                made += (event->mask & IN_CREATE) != 0;
                putInPlace += (event->mask & IN_MOVED_FROM) != 0;
                removed += (event->mask & IN_DELETE) != 0;
                modeChanges += (event->mask & IN_ATTRIB) != 0;
            }
        }
        close(watch);
        std::vector<std::string> beside;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* entry = readdir(d))
                if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                    beside.push_back(entry->d_name);
            closedir(d);
        }
        EXPECT_EQ(beside, std::vector<std::string>{"qb.ini"});
        // Start-up saved its own settings before, in place.
        EXPECT_GE(removed, 20u);
        EXPECT_EQ(putInPlace + removed, made);
        // A copy made 0600 keeps that mode: the old code made it and then gave
        // it the old file's mode.
        EXPECT_EQ(modeChanges, 0u);
        if (!folderInItsPlace) {
            EXPECT_EQ(readWholeFile(file), kept);
            EXPECT_EQ(kept.rfind(settings, 0), 0u) << kept;
        }
        const std::string logText = readWholeFile(dir.file("save.log"));
        size_t said = 0;
        for (size_t at = 0; (at = logText.find(file + " cannot be replaced", at)) != std::string::npos; ++at)
            ++said;
        EXPECT_EQ(said, removed) << logText;
        std::printf("%s: 20 writes; copies made %zu, put in place %zu (start-up), removed %zu, mode changes %zu; "
                    "beside it now: %zu entries\n",
                    folderInItsPlace ? "a folder in its place" : "immutable", made, putInPlace, removed, modeChanges,
                    beside.size());
        EXPECT_EQ(clientIpc(client.pid(), "EXIT"), "OK");
        ASSERT_TRUE(client.waitExit(20s));
        EXPECT_EQ(client.exitStatus(), 0) << client.errors();
        ::unlink(dir.file("save.log").c_str());
    }
}

} // namespace
