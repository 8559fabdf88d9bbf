/*
 * Drives LocalApplication's start-up check for the vhci driver and its one-shot control command
 * without touching the real kernel or a real client. In the kernel half, the application looks at
 * directories below a temporary root, and a recorded shell runner and a fake module loader make
 * the driver appear or stay away. In the control half, a command goes over a Unix socket to a
 * server in the same process, whose reply decides the exit code and the contents of the redirect
 * file. The test thread must keep pumping events while a command runs on a second thread, because
 * the server answers from here.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/LocalApplication.h"
#include "ipc/PosixIPCServer.h"
#include "support/ClientProcess.h"
#include "support/LinkPlaces.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "usb/KernelPlatform.h"

// Start-up's kernel check and the control option, in process: the kernel's
// files below a temporary root, the running client a command channel on
// private paths.
namespace {

// The temporary stream is closed at the end of its statement, so the byte is on file before the
// mode changes. The chmod is needed because the mode of a newly created file is cut down by the
// umask.
void touch(const std::string& path, mode_t mode = 0644)
{
    std::ofstream(path) << "x";
    chmod(path.c_str(), mode);
}

// A kernel below a temporary root that takes modules as told.
class FakeKernel : public KernelPlatform {
public:
    explicit FakeKernel(const std::string& root) : KernelPlatform(root) {}
    // The bytes of each accepted image in the order they came, so a test can tell both what was
    // loaded and that the core went first.
    std::vector<std::string> loaded;
    int refuse = 0;          // errno for every init_module, 0 to accept
    bool registers = true;   // the second module makes the driver appear
    // Keeps the system call's convention: -1 with errno set on refusal, 0 on success. A refused
    // image is not recorded in loaded.
    long initModule(const void* image, size_t length, const char*) override
    {
        if (refuse != 0) {
            errno = refuse;
            return -1;
        }
        // An image is raw bytes with a length and need not end in a zero byte, so both are passed
        // on.
        loaded.emplace_back(static_cast<const char*>(image), length);
        // Counts since loaded was last cleared. Without a clear between two full loads, the second
        // would bring the count to 3 and 4, and the driver directory would not be made.
        if (registers && loaded.size() == 2)
            mkdir(path("/sys/bus/platform/drivers/vhci_hcd").c_str(), 0755);
        return 0;
    }
};

// The kernel takes its root from dir and the application keeps a pointer to the kernel, so the
// members stand in that order: each is destroyed before the one it depends on.
class KernelCheckTest : public ::testing::Test {
protected:
    TempDir dir;
    FakeKernel kernel{dir.path()};
    LocalApplication app{nullptr};
    // Commands handed to the shell runner, in order. They are recorded and not executed.
    std::vector<std::string> shell;
    bool modprobeLoads = false;

    void SetUp() override
    {
        // Parents come before children, since mkdir makes one level at a time.
        for (const char* d : {"/sys", "/sys/bus", "/sys/bus/platform", "/sys/bus/platform/drivers", "/sys/devices",
                              "/sys/devices/platform", "/system", "/system/lib", "/system/lib/modules"})
            mkdir(kernel.path(d).c_str(), 0755);
        app.setKernel(&kernel);
        app.setRedirectFile(dir.file("console.txt"));
        // Returns 0 even when no driver appears, so the application cannot take modprobe's exit
        // status as proof and has to look for the driver directory itself.
        app.setShellRunner([this](const char* command) {
            shell.push_back(command);
            if (modprobeLoads)
                mkdir(kernel.path("/sys/bus/platform/drivers/vhci_hcd").c_str(), 0755);
            return 0;
        });
    }
    // The mode goes to usbip-core.ko alone. Opening an existing file for writing keeps its old
    // mode, so the chmod is also what puts back 0644 after a call with 0666.
    void modules(mode_t mode = 0644)
    {
        std::ofstream(kernel.path("/system/lib/modules/usbip-core.ko")) << "core image";
        std::ofstream(kernel.path("/system/lib/modules/vhci-hcd.ko")) << "vhci image";
        chmod(kernel.path("/system/lib/modules/usbip-core.ko").c_str(), mode);
    }
};

TEST_F(KernelCheckTest, DriverFoundAtOnceByModprobeOrFromTheModuleFiles)
{
    // A driver already registered: nothing is run or loaded.
    mkdir(kernel.path("/sys/bus/platform/drivers/vhci_hcd.0").c_str(), 0755);
    EXPECT_TRUE(app.loadVhciDriver());
    EXPECT_TRUE(shell.empty());
    // Removed again, or the next call would succeed at once without running modprobe.
    rmdir(kernel.path("/sys/bus/platform/drivers/vhci_hcd.0").c_str());

    // modprobe brings it.
    modprobeLoads = true;
    EXPECT_TRUE(app.loadVhciDriver());
    // Exactly one entry also shows that the first call, with the driver present, added none.
    EXPECT_EQ(shell, std::vector<std::string>{"modprobe vhci-hcd"});
    rmdir(kernel.path("/sys/bus/platform/drivers/vhci_hcd").c_str());

    // The module files, core first.
    modprobeLoads = false;
    modules();
    EXPECT_TRUE(app.loadVhciDriver());
    EXPECT_EQ(kernel.loaded, (std::vector<std::string>{"core image", "vhci image"}));
    // One command from the step before and one from this call, which went on to the module files
    // when modprobe brought no driver.
    EXPECT_EQ(shell.size(), 2u) << "modprobe is tried first";
}

// The steps share one kernel and build on each other's state. modprobeLoads stays false
// throughout, so each call gets past modprobe to the module files.
TEST_F(KernelCheckTest, FailuresToLoadTheDriver)
{
    EXPECT_FALSE(app.loadVhciDriver()) << "no module files";
    EXPECT_TRUE(kernel.loaded.empty());

    modules();
    kernel.refuse = ENOEXEC;
    EXPECT_FALSE(app.loadVhciDriver());
    // The usual C library text for ENOEXEC speaks of an exec format, so the application must have
    // its own wording for a module that does not fit the kernel.
    EXPECT_NE(readWholeFile(dir.file("console.txt")).find("Invalid module format"), std::string::npos);

    kernel.refuse = 0;
    kernel.registers = false;
    EXPECT_FALSE(app.loadVhciDriver()) << "loaded, but no driver registered";
    // Both images were accepted and the call still failed: success is judged by the driver
    // directory, not by what initModule returned. The refused attempt before left nothing in the
    // list.
    EXPECT_EQ(kernel.loaded.size(), 2u);

    // A module file anybody may change is never loaded as root.
    kernel.loaded.clear();
    // The kernel would now accept and register everything, which leaves the file's mode as the
    // reason for the refusal.
    kernel.registers = true;
    modules(0666);
    EXPECT_FALSE(app.loadVhciDriver());
    EXPECT_TRUE(kernel.loaded.empty());
    modules(0644);
    symlink(kernel.path("/system/lib/modules/vhci-hcd.ko").c_str(), dir.file("elsewhere.ko").c_str());
    // symlink fails on a name that exists, so the real file has to go first. The name then leads
    // through elsewhere.ko to vhci-hcd.ko, a real module file, so the refusal is not due to a
    // dangling link.
    unlink(kernel.path("/system/lib/modules/usbip-core.ko").c_str());
    symlink(dir.file("elsewhere.ko").c_str(), kernel.path("/system/lib/modules/usbip-core.ko").c_str());
    EXPECT_FALSE(app.loadVhciDriver()) << "a link";
    EXPECT_TRUE(kernel.loaded.empty());
}

// The release picks the directory: 6.1.0-28-amd64 looks in vhci_hcd.0 and 4.12.14 in vhci_hcd. The
// driver and all three files must be there as well.
TEST_F(KernelCheckTest, UsbIpFilesOfTheRunningKernelsLayout)
{
    auto makeFiles = [&](const std::string& directory) {
        mkdir(kernel.path(directory).c_str(), 0755);
        for (const char* f : {"/attach", "/detach", "/status"})
            touch(kernel.path(directory + f));
    };
    mkdir(kernel.path("/sys/bus/platform/drivers/vhci_hcd").c_str(), 0755);
    makeFiles("/sys/devices/platform/vhci_hcd.0");
    kernel.fixedRelease = "6.1.0-28-amd64";
    EXPECT_TRUE(app.usbIpFilesUsable());
    kernel.fixedRelease = "4.12.14";
    // Only the vhci_hcd.0 directory exists at this point, so files in the other layout do not
    // count.
    EXPECT_FALSE(app.usbIpFilesUsable()) << "older kernels have no .0";
    makeFiles("/sys/devices/platform/vhci_hcd");
    EXPECT_TRUE(app.usbIpFilesUsable());
    // One missing file of the three is enough to make the set unusable.
    unlink(kernel.path("/sys/devices/platform/vhci_hcd/detach").c_str());
    EXPECT_FALSE(app.usbIpFilesUsable());
    // Back to the release whose files are all still in place, so the missing driver alone decides
    // the result.
    kernel.fixedRelease = "6.1.0";
    rmdir(kernel.path("/sys/bus/platform/drivers/vhci_hcd").c_str());
    EXPECT_FALSE(app.usbIpFilesUsable()) << "no driver";
}

// The control option against a running client on private paths that gives
// canned replies.
class ControlOptionTest : public ::testing::Test {
protected:
    TempDir dir;
    // The server gets a pointer to this handler, which is declared first and so outlives it.
    wxEvtHandler bus;
    GivenUpUseRequests givenUp;
    std::unique_ptr<PosixIPCServer> server;
    LocalApplication app{nullptr};
    // Requests in order of arrival, without the VERSION look, which the interpreter answers before
    // recording.
    std::vector<std::string> received;

    void SetUp() override
    {
        PosixIPCServer::Paths paths;
        paths.requestPipe = dir.file("req");
        paths.responsePipe = dir.file("resp");
        paths.socketDirectory = dir.file("sock");
        server.reset(new PosixIPCServer(nullptr, false, givenUp, paths, &bus));
        // The command carries its own reply, everything after the first space: "say FAILED" is
        // answered "FAILED", "say  FAILED" with two spaces " FAILED", and "say" with no space an
        // empty string.
        server->setInterpreter([this](IPCServer&, const wxString& request, SyncClass*) {
            // As a client answers the look that follows an empty reply.
            if (request == "VERSION")
                return wxString("6.0.2");
            received.push_back(std::string(request.utf8_str()));
            wxString answer = request.AfterFirst(' ');
            return answer;
        });
        ASSERT_TRUE(server->start());
        // A successful start is not taken to mean that the socket is there yet; a command sent
        // before the file exists would fail to connect.
        ASSERT_TRUE(pumpEventsUntil([&] { return access(paths.socketPath().c_str(), F_OK) == 0; }));
        app.setRedirectFile(dir.file("reply.txt"));
    }
    // The load test has already stopped this server by then, so stop must bear a second call.
    void TearDown() override { server->stop(); }

    // runControlCommand blocks until it has its reply, so it runs on its own thread while this one
    // pumps the events the server needs. Calling it directly here would hold up the very reply it
    // waits for. The plain int is read only after the join, so it needs no lock.
    int control(const std::string& command, const std::string& socketPath)
    {
        app.setControlCommand(wxString::FromUTF8(command.c_str()));
        std::atomic<bool> finished{false};
        int code = -1;
        std::thread t([&] {
            code = app.runControlCommand(std::vector<std::string>{socketPath});
            finished = true;
        });
        pumpEventsUntil([&] { return finished.load(); });
        t.join();
        return code;
    }
};

TEST_F(ControlOptionTest, ExitCodeFollowsTheReply)
{
    const std::string socket = dir.file("sock/socket");
    // The start of the reply sets the code: FAILED gives 1, ERROR gives 2, anything else 0.
    // "ERRORS" therefore counts as an error, while " FAILED" with its leading space is ordinary
    // text. The reply is written with one line end added, so an empty one leaves "\n".
    struct Case {
        const char* command;
        int code;
        const char* printed;
    } cases[] = {
        {"say OK", 0, "OK\n"},
        {"say some text", 0, "some text\n"},
        {"say FAILED: API Timeout 3 sec", 1, "FAILED: API Timeout 3 sec\n"},
        {"say FAILED", 1, "FAILED\n"},
        {"say ERROR: Invalid address", 2, "ERROR: Invalid address\n"},
        {"say ERRORS", 2, "ERRORS\n"},
        {"say  FAILED", 0, " FAILED\n"},
        // Several commands answer nothing by design: a reply all the same.
        {"say", 0, "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(control(c.command, socket), c.code) << c.command;
        // Compared whole, so each run must replace the reply of the run before and not append to
        // it.
        EXPECT_EQ(readWholeFile(dir.file("reply.txt")), c.printed) << c.command;
    }
    // Each command reached the server once, with no retry.
    EXPECT_EQ(received.size(), std::size(cases));
    EXPECT_EQ(received.front(), "say OK");

    // No running client: the connect error on standard error, exit code 2,
    // and the redirect file holds no earlier reply.
    testing::internal::CaptureStderr();
    EXPECT_EQ(control("say OK", dir.file("nobody/socket")), 2);
    std::string printed = testing::internal::GetCapturedStderr();
    // rfind from position 0 tests that the text starts this way. Error 2 is ENOENT: the directory
    // "nobody" is not created.
    EXPECT_EQ(printed.rfind("IPC client AF_UNIX connect error 2 (", 0), 0u) << printed;
    EXPECT_NE(printed.find("Make sure the client is already running before calling the IPC\n"), std::string::npos);
    EXPECT_EQ(readWholeFile(dir.file("reply.txt")), "");

    // A client that takes the request and goes away without a word (as one
    // that is ending may): no reply, exit code 2.
    const std::string mute = dir.file("mute.sock");
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, mute.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening before the thread starts and before the command runs, so the connect cannot come
    // too early.
    ASSERT_EQ(listen(listener, 1), 0);
    // Takes one connection and closes the listener, so a further connect is refused. It reads up
    // to the byte 0x04, or to the end of the stream, before closing: on Linux, closing a Unix
    // socket with unread data gives the other side a reset instead of a plain end.
    std::thread closer([listener] {
        int fd = accept(listener, nullptr, nullptr);
        close(listener);
        char byte;
        while (fd >= 0 && read(fd, &byte, 1) == 1 && byte != 0x04) {
        }
        close(fd);
    });
    // Puts "some text" in the reply file first, so that finding it empty afterwards shows the
    // failed run cleared it.
    EXPECT_EQ(control("say some text", socket), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(control("say OK", mute), 2);
    printed = testing::internal::GetCapturedStderr();
    closer.join();
    // The last character, the line end, is cut off for printing. If nothing was captured, the
    // length wraps to the largest size_t and substr still gives an empty string.
    std::printf("closed before the reply: exit 2, standard error \"%s\", redirect file \"%s\"\n",
                printed.substr(0, printed.size() - 1).c_str(), readWholeFile(dir.file("reply.txt")).c_str());
    EXPECT_EQ(printed, "IPC client: the running client closed the channel without a reply\n");
    EXPECT_EQ(readWholeFile(dir.file("reply.txt")), "");
}

// The reply file's links answer to the rule for protected links as the log
// file's do: a script run by root that names a file in /tmp is not led to
// write over, nor to empty, a file of another user's choosing. A refused link
// is said on standard error with exit code 2 and leaves the file at its end
// as it was, whether the running client answered or none was there.
TEST_F(ControlOptionTest, ReplyFileLinksAnswerToTheRuleForProtectedLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give links to other users";
    const LinkPlaces places(dir);
    enum Way { plainFile, chainThroughOthersShared, chainThroughAdminsRootOnly, othersLinkShared, othersDirectoryLink };
    // written tells whether the path may be followed to its end; if not, the file there must keep
    // its older line.
    struct Case {
        const char* name;
        Way way;
        bool written;
    } cases[] = {
        {"a file", plainFile, true},
        {"our link to another user's link in a sticky world-writable directory to an existing file",
         chainThroughOthersShared, false},
        {"our link to an administrator's link in a directory only root can write to an existing file",
         chainThroughAdminsRootOnly, true},
        {"another user's link in a sticky world-writable directory", othersLinkShared, false},
        {"another user's link to a directory, in a sticky world-writable directory, on the way", othersDirectoryLink,
         false},
    };
    // Numbers the ten runs, five cases with and without a client, so that no run meets the files
    // or links of another.
    int row = 0;
    for (const Case& c : cases) {
        for (bool answered : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (answered ? ", answered" : ", no client"));
            const std::string base = std::to_string(row++);
            std::string path = dir.file(base + ".reply");
            std::string target = dir.file(base + ".target");
            const std::string hop = base + ".hop";
            if (c.way == chainThroughOthersShared) {
                // Each pair is a link and the user who owns it, in the order they are followed:
                // path leads to the hop, and the hop to target.
                ASSERT_TRUE(LinkPlaces::chain({{path, 0}, {places.shared + "/" + hop, LinkPlaces::otherUser}}, target));
            }
            if (c.way == chainThroughAdminsRootOnly) {
                ASSERT_TRUE(
                    LinkPlaces::chain({{path, 0}, {places.rootOnly + "/" + hop, LinkPlaces::administrator}}, target));
            }
            if (c.way == othersLinkShared) {
                path = places.shared + "/" + base + ".reply";
                ASSERT_TRUE(LinkPlaces::chain({{path, LinkPlaces::otherUser}}, target));
            }
            // Here the link is a directory on the way and the last name is an ordinary one, so
            // checking only the final component would miss it.
            if (c.way == othersDirectoryLink) {
                const std::string real = dir.file(base + ".directory");
                ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
                const std::string link = places.shared + "/" + base + ".directory";
                ASSERT_TRUE(LinkPlaces::chain({{link, LinkPlaces::otherUser}}, real));
                path = link + "/reply";
                target = real + "/reply";
            }
            if (c.way == plainFile)
                target = path;
            { std::ofstream(target) << "older line\n"; }
            app.setRedirectFile(path);
            testing::internal::CaptureStderr();
            const int code = control("say OK", answered ? dir.file("sock/socket") : dir.file("nobody/socket"));
            const std::string said = testing::internal::GetCapturedStderr();
            // Error 40 is ELOOP on Linux.
            const std::string refusal =
                "The reply file " + path + " cannot be opened: a link on its way is not followed (error 40)\n";
            const std::string held = readWholeFile(target);
            std::printf("-r %s, %s: exit %d, the file at the end %s\n", c.name, answered ? "answered" : "no client",
                        code, held == "older line\n" ? "unchanged" : held.empty() ? "emptied" : "holds the reply");
            if (c.written) {
                EXPECT_EQ(code, answered ? 0 : 2);
                // With no client, an allowed path is still opened and emptied, so no older reply
                // can be taken for a new one.
                EXPECT_EQ(held, answered ? "OK\n" : "");
                EXPECT_EQ(said.find(refusal), std::string::npos) << said;
            } else {
                // The refusal outweighs the reply: the code is 2 even when the client answered OK.
                EXPECT_EQ(code, 2);
                EXPECT_EQ(held, "older line\n");
                EXPECT_NE(said.find(refusal), std::string::npos) << said;
            }
        }
    }
}

// Busy threads on every core, as a loaded build machine has.
class CpuLoad {
public:
    CpuLoad()
    {
        // hardware_concurrency may return 0 when the count is unknown; at least two threads run in
        // any case.
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i)
            threads.emplace_back([this] {
                // Work on an atomic cannot simply be dropped as a loop without effect. Threads may
                // overwrite each other's counts, which does no harm, as the value is not used.
                while (!done)
                    spin = spin + 1;
            });
    }
    ~CpuLoad()
    {
        // Must come before the joins, or they would wait for loops that do not end.
        done = true;
        for (std::thread& t : threads)
            t.join();
    }

private:
    std::atomic<bool> done{false};
    std::atomic<unsigned long> spin{0};
    std::vector<std::thread> threads;
};

TEST_F(ControlOptionTest, ControlRightAfterIpcAvailableSucceedsUnderLoad)
{
    // From here on, the server under test is the one the application starts itself, on paths of
    // its own.
    server->stop();
    LocalApplication running{nullptr};
    running.setTestBus(&bus);
    running.commandChannelPaths().requestPipe = dir.file("run-req");
    running.commandChannelPaths().responsePipe = dir.file("run-resp");
    running.commandChannelPaths().socketDirectory = dir.file("run-sock");
    // Declared after the application, so the busy threads end before it is destroyed.
    CpuLoad load;
    for (int round = 0; round < 100; ++round) {
        // The round's records, its stop's among them, stay in its capture.
        LogCapture log;
        ASSERT_TRUE(running.startIPCServer());
        // No events are pumped between the start and this check: the record must be there when
        // startIPCServer returns, and a command sent right after it must succeed.
        ASSERT_TRUE(log.contains("IPC available at " + dir.file("run-req")));
        EXPECT_EQ(control("VERSION", running.commandChannelPaths().socketPath()), 0) << "round " << round;
        // This answer comes from the application's own interpreter, not from the fixture's canned
        // one.
        EXPECT_EQ(readWholeFile(dir.file("reply.txt")), "6.0.2\n") << "round " << round;
        running.stopIPCServer();
        // A failed EXPECT does not leave the loop by itself. The check stands after the stop, so
        // the server is down before the test ends.
        if (HasFailure())
            break;
    }
}

} // namespace
