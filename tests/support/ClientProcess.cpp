#include "support/ClientProcess.h"

#include "ipc/PosixIPCServer.h"
#include "support/ClientSandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// A file that cannot be opened reads as an empty string, so callers that poll cannot tell it from
// an empty one.
std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Kills only a child not yet reaped: once waitExit has collected it, its pid may belong to another
// process.
ClientProcess::~ClientProcess()
{
    if (child > 0 && status < 0) {
        kill(child, SIGKILL);
        waitExit(std::chrono::seconds(5));
    }
}

// True means only that the fork succeeded. A failure in the child shows later as its exit code:
// 126 for the output files, 125 for the sandbox, 127 for a program that cannot be opened or run.
bool ClientProcess::start(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
                          const std::vector<std::string>& env)
{
    outPath = dir + "/stdout";
    errPath = dir + "/stderr";
    // Emptied before the child exists, so nobody reads an earlier run's output.
    std::ofstream(outPath, std::ios::trunc).close();
    std::ofstream(errPath, std::ios::trunc).close();
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole string is the name.
    const std::string name = binary.substr(binary.rfind('/') + 1);
    if (name != "qbclient" && !sandbox.anyBinary)
        sandbox.enabled = false;
    if (!sandbox.prepare())
        return false;
    const bool offSwitch =
        name == "qbclient" && autoFindOff && std::find(args.begin(), args.end(), "-e") == args.end();
    child = fork();
    if (child < 0)
        return false;
    // The child must leave by exec or _exit; a return or a plain exit would run the test program's
    // own clean-up a second time.
    if (child == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        // Taken before the namespace changes: the path (in a build directory
        // under /tmp, say) may not exist in the namespace the program runs in.
        const int program = open(binary.c_str(), O_RDONLY | O_CLOEXEC);
        if (program < 0)
            _exit(127);
        if (!sandbox.enter()) {
            // Saved first, since the writes below may change errno.
            int failure = errno;
            const char text[] = "test sandbox could not be set up: ";
            ssize_t ignored = write(2, text, sizeof text - 1);
            ignored = write(2, sandbox.failedStep, std::strlen(sandbox.failedStep));
            ignored = write(2, ", ", 2);
            const char* reason = std::strerror(failure);
            ignored = write(2, reason, std::strlen(reason));
            (void)ignored;
            _exit(125);
        }
        // putenv keeps the pointer it is given, so each entry needs a copy that lasts until the
        // exec.
        for (const std::string& e : env)
            putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        if (offSwitch)
            argv.push_back(const_cast<char*>("-e"));
        argv.push_back(nullptr);
        fexecve(program, argv.data(), environ);
        // A script is read again by its interpreter through the descriptor,
        // which closes on exec: it can only run by its path.
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    return true;
}

// Polls every 5 ms; a limit of 0 checks just once. The kernel hands out an exit status a single
// time, so it is kept in status and later calls return at once.
bool ClientProcess::waitExit(std::chrono::milliseconds limit)
{
    if (status >= 0)
        return true;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        if (waitpid(child, &raw, WNOHANG) == child) {
            // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Also reaps a child that has ended. The test on child matters because waitpid takes -1, left by a
// failed fork, to mean any child.
bool ClientProcess::running()
{
    return child > 0 && !waitExit(std::chrono::milliseconds(0));
}

// A child that has already ended counts as stopped. One that outlasts the limit gives false and is
// left running.
bool ClientProcess::stop(int signal, std::chrono::milliseconds limit)
{
    if (!running())
        return true;
    kill(child, signal);
    return waitExit(limit);
}

std::string ClientProcess::output() const
{
    return readWholeFile(outPath);
}

std::string ClientProcess::errors() const
{
    return readWholeFile(errPath);
}

bool waitForFileText(const std::string& path, const std::string& text, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (readWholeFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look, for text that came during the final sleep or when the limit is 0.
    return readWholeFile(path).find(text) != std::string::npos;
}

std::string standInDriverAndTmpScript()
{
    // The order matters: the test directory is bound to /mnt before the empty /tmp can hide it,
    // then bound back to its old path. The mark is written only once every mount has worked.
    return "mount -t tmpfs tmpfs /sys/bus/platform/drivers && mkdir /sys/bus/platform/drivers/vhci_hcd && "
           ": > /sys/bus/platform/drivers/vhci_hcd/vhci_hcd.0 && "
           "mount -t tmpfs tmpfs /run && "
           "mount --bind \"$QB_TEST_DIR\" /mnt && mount -t tmpfs tmpfs /tmp && mkdir -p \"$QB_TEST_DIR\" && "
           "mount --bind /mnt \"$QB_TEST_DIR\" && : > " + std::string(sandboxReadyMark) + " && exec \"$0\" \"$@\"";
}

// The setup text is put directly before the script, so unless empty it must end in a separator
// such as "&& ".
bool startCopiedClient(ClientProcess& client, const std::string& dir, const std::vector<std::string>& args,
                       const std::string& setup)
{
    const std::string binary = dir + "/qbclient";
    if (std::system(("cp '" + std::string(QB_CLIENT_BINARY) + "' '" + binary + "'").c_str()) != 0)
        return false;
    // sh -c takes the word after the script as $0, so the copied binary is what the script's final
    // exec runs.
    std::vector<std::string> all = {"-m", "--propagation", "private", "/bin/sh", "-c",
                                    setup + standInDriverAndTmpScript(), binary};
    all.insert(all.end(), args.begin(), args.end());
    // As in start: no search of the machine's network unless a test asks.
    if (client.autoFindOff && std::find(args.begin(), args.end(), "-e") == args.end())
        all.push_back("-e");
    // The program's name here is unshare, so start adds no "-e" of its own and, unless anyBinary
    // is set, turns its sandbox off.
    return client.start("/usr/bin/unshare", all, dir, {"QB_TEST_DIR=" + dir});
}

// Give it a directory other than the client's own, because start empties the stdout and stderr
// files there.
std::string controlReply(pid_t client, const std::string& dir, const std::string& command)
{
    ::mkdir(dir.c_str(), 0755);
    ClientProcess sender;
    sender.sandbox.joinPid = client;
    if (!sender.start(QB_CLIENT_BINARY, {"-t", command}, dir) || !sender.waitExit(std::chrono::seconds(30)))
        return "(no reply)";
    return sender.output();
}

// Failures come back as text beginning "no reply", which ClientWatch::ask looks for.
std::string clientIpc(pid_t client, const std::string& command)
{
    wxString reply, error;
    if (!sendIPCRequest(wxString::FromUTF8(command), reply, error,
                        pathInNamespaceOf(client, "/run/qbclient_ipc/socket")))
        return "no reply: " + std::string(error.utf8_str());
    return std::string(reply.utf8_str());
}

bool clientIpcWithin(pid_t client, const std::string& command, std::chrono::milliseconds limit, std::string& reply)
{
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::string reply;
    };
    auto outcome = std::make_shared<Outcome>();
    // The thread may outlive this call after a time-out, so it shares ownership of the outcome and
    // copies its arguments; reply is then left untouched.
    std::thread([outcome, client, command] {
        std::string got = clientIpc(client, command);
        std::lock_guard<std::mutex> hold(outcome->lock);
        outcome->reply = got;
        outcome->finished = true;
        outcome->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(outcome->lock);
    if (!outcome->done.wait_for(hold, limit, [&] { return outcome->finished; }))
        return false;
    reply = outcome->reply;
    return true;
}

// Gives -1 when the process is gone or its status has no VmRSS line. For "VmRSS:  1234 kB" the
// parse starts after the six-character label and stops at the unit, giving 1234.
long residentKiB(pid_t process)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

ClientWatch::ClientWatch(pid_t watched) : client(watched)
{
    residentBefore = residentPeak = residentKiB(client);
}

// True if the answer is no IPC error and equals the first one received. A time-out returns before
// any figure is updated.
bool ClientWatch::ask()
{
    const auto asked = std::chrono::steady_clock::now();
    std::string answer;
    if (!clientIpcWithin(client, "VERSION", std::chrono::seconds(20), answer))
        return false;
    slowestMs = std::max(
        slowestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    // A failed reading of -1 cannot lower the peak.
    residentPeak = std::max(residentPeak, residentKiB(client));
    ++answers;
    if (version.empty())
        version = answer;
    return answer == version && answer.rfind("no reply", 0) != 0;
}
