// Debug mode in the real client: refused without a server and with two,
// switched on and off with one, and the driver's marked lines copied out of
// a system log into the result file. The client runs in a mount namespace
// with a /var/log and a /tmp of its own; a stand-in "logger" on its PATH
// writes the driver's marker lines into that system log, and a link planted
// at the result path must not be followed.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ipc/PosixIPCServer.h"
#include "support/ClientProcess.h"
#include "support/NetworkNamespace.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Drives the client binary through its command channel while a sleeping holder process keeps the
// shared namespace alive. SetUp has to start the holder first, because inside() turns a path into
// one seen from the holder's pid and the client joins that same pid. Debug mode is toggled with
// ipc(), and the effects are read back by polling the client's log and the private system log. The
// test takes a single client through no server, one and two, so every stage builds on the state
// the previous one left.
const char* const toggle = "EVT,<Toggle eventId=\"5\"/>";
const char* const resultPath = "/tmp/quillbridge_driver.log";
const char* const found = "Debugging information can be found on this machine in /tmp/quillbridge_driver.log";

class DebugModeClientTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the two process objects go before the directory
    // and the network they were given.
    NetworkNamespace network;
    TempDir dir;
    ClientProcess holder;
    ClientProcess client;

    void SetUp() override
    {
        std::string why;
        if (!network.enterForClient(why))
            GTEST_SKIP() << why;
        holder.sandbox.anyBinary = true;
        holder.sandbox.privateSystemLog = true;
        // The sleep does no work of its own; its 300 seconds are the upper limit for everything
        // that needs the namespace.
        ASSERT_TRUE(holder.start("/bin/sleep", {"300"}, dir.path()));
        // The pid exists before the child has executed sleep, and until then the link names
        // another program. Waiting for the name keeps inside() and the client from using the
        // process too early.
        ASSERT_TRUE(pumpEventsUntil([&] { return readLink("/proc/" + std::to_string(holder.pid()) + "/exe")
                                                     .find("sleep") != std::string::npos; },
                                    10s));
        // What a system logger would do with the driver's marker lines.
        ::mkdir(dir.file("bin").c_str(), 0755);
        // The script drops a leading "--" and appends its next argument under a fixed time of
        // 12:00:01, which is why the "off" line expected later seems older than the lines before
        // it. The temporary stream closes at the end of the statement, so the script is complete
        // before it is made executable.
        std::ofstream(dir.file("bin/logger"))
            << "#!/bin/sh\n[ \"$1\" = -- ] && shift\nprintf 'Dec 16 12:00:01 box qbui: %s\\n' \"$1\" >> "
               "/var/log/syslog\n";
        ::chmod(dir.file("bin/logger").c_str(), 0755);
        // This line precedes the first marker and therefore must be missing from the result file.
        std::ofstream(inside("/var/log/syslog")) << "Dec 16 12:00:00 box kernel: before the period\n";
        std::ofstream(dir.file("qbui.ini")) << "[General]\nAutoFind=0\n";
    }
    // GoogleTest calls this even when SetUp skipped or failed, so the client may never have run.
    // The client is stopped first and must exit with 0 on SIGTERM; the holder, whose namespace it
    // uses, is killed after it.
    void TearDown() override
    {
        if (client.running()) {
            EXPECT_TRUE(client.stop(SIGTERM, 20s)) << log();
            EXPECT_EQ(client.exitStatus(), 0) << client.errors();
        }
        holder.stop(SIGKILL, 5s);
    }

    // readlink() adds no terminating null, so the string is built from the returned length. A
    // failure gives an empty string, which lets callers simply poll again.
    static std::string readLink(const std::string& path)
    {
        char target[512] = {};
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, size_t(n)) : std::string();
    }
    std::string inside(const std::string& path) const { return pathInNamespaceOf(holder.pid(), path); }
    std::string log() const { return readWholeFile(dir.file("client.log")); }
    // Reads the whole log again on every poll and counts the places where the text starts, giving
    // up with false after 30 seconds.
    bool logShows(const std::string& text, size_t times = 1)
    {
        return pumpEventsUntil(
            [&] {
                const std::string all = log();
                size_t n = 0;
                for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                    ++n;
                return n >= times;
            },
            30s);
    }
    std::string ipc(const std::string& command) { return clientIpc(holder.pid(), command); }
    void startClient()
    {
        client.sandbox.joinPid = holder.pid();
        const std::string path = "PATH=" + dir.file("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin";
        ASSERT_TRUE(client.start(QB_CLIENT_BINARY, {"-c", dir.file("qbui.ini"), "-l", dir.file("client.log"), "-e"},
                                 dir.path(), {path}));
        // Up once its command channel answers.
        ASSERT_TRUE(pumpEventsUntil([&] { return ipc("VERSION") == "6.0.2"; }, 30s)) << log() << client.errors();
    }
    // An "OK" says no more than that the command was accepted; the peer's login event shows that
    // the connection was really made, and a toggle sent earlier could still find no server.
    void addServer(PeerProcess& peer)
    {
        ASSERT_TRUE(peer.running());
        ASSERT_EQ(ipc("MANUAL HUB ADD,127.0.0.1:" + std::to_string(peer.port())), "OK");
        size_t from = 0;
        ASSERT_TRUE(peer.waitFor("login", [](const Json&) { return true; }, from, 30s).has("ok")) << log();
    }
};

TEST_F(DebugModeClientTest, OneServerTogglesOnAndOffAndTheMarkedLinesAreCopied)
{
    // Another user's link where the result goes: root must not write through it.
    std::ofstream(dir.file("victim")) << "not yours\n";
    ASSERT_EQ(symlink(dir.file("victim").c_str(), inside(resultPath).c_str()), 0);
    startClient();

    EXPECT_EQ(ipc(toggle), "OK");
    ASSERT_TRUE(logShows("Please connect to a server before using Debug Mode")) << log();

    PeerProcess first({"--auto"});
    addServer(first);
    EXPECT_EQ(ipc(toggle), "OK");
    // The marker reaches the system log through a separate logger process, so it may appear some
    // time after the toggle was answered.
    ASSERT_TRUE(pumpEventsUntil(
        [&] { return readWholeFile(inside("/var/log/syslog")).find("qbui debug on ") != std::string::npos; }, 30s))
        << log() << client.errors();
    EXPECT_NE(log().find("Would you like to use Debug Mode? -> defaulting to YES"), std::string::npos) << log();
    const std::string syslog = readWholeFile(inside("/var/log/syslog"));
    // 14 is the length of "qbui debug on ", so this is the position of the first marker digit. The
    // marker runs from there to the comma before the "1".
    const size_t at = syslog.find("qbui debug on ") + 14;
    const std::string marker = syslog.substr(at, syslog.find(',', at) - at);
    ASSERT_FALSE(marker.empty());
    ASSERT_EQ(marker.find_first_not_of("0123456789"), std::string::npos) << marker;
    // Append mode keeps the "on" line already in the log; these two lines then fall between the
    // markers.
    std::ofstream(inside("/var/log/syslog"), std::ios::app) << "Dec 16 12:00:02 box kernel: usb 9-1: traced A\n"
                                                            << "Dec 16 12:00:03 box kernel: usb 9-1: traced B\n";

    EXPECT_EQ(ipc(toggle), "OK");
    ASSERT_TRUE(logShows(found)) << log() << client.errors();
    std::ofstream(inside("/var/log/syslog"), std::ios::app) << "Dec 16 12:00:05 box kernel: after the period\n";

    EXPECT_EQ(readWholeFile(dir.file("victim")), "not yours\n");
    struct stat st;
    // lstat() looks at the path itself. With stat(), a link left in place would pass as the
    // regular file behind it.
    ASSERT_EQ(lstat(inside(resultPath).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readWholeFile(inside(resultPath)), "Dec 16 12:00:01 box qbui: qbui debug on " + marker +
                                                     ", 1\n"
                                                     "Dec 16 12:00:02 box kernel: usb 9-1: traced A\n"
                                                     "Dec 16 12:00:03 box kernel: usb 9-1: traced B\n"
                                                     "Dec 16 12:00:01 box qbui: qbui debug off " +
                                                     marker + ", 0\n");

    // With a second server the mode stays off.
    PeerProcess second({"--auto"});
    addServer(second);
    EXPECT_EQ(ipc(toggle), "OK");
    ASSERT_TRUE(logShows("Please connect to only *one* server before using Debug Mode")) << log();
    // The search starts behind the first "debug on", since that position is already past those
    // words, so a hit could come from a second period alone.
    EXPECT_EQ(readWholeFile(inside("/var/log/syslog")).find("debug on", at), std::string::npos);
}

} // namespace
