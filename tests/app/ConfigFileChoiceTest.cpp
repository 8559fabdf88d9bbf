/*
 * Starts the real client three times and reads from its output which configuration file it picked.
 * The order checked is the "-c" option first, then a qbui.ini beside the executable, then .qbui in
 * HOME. The client runs as a copy in a temporary directory, so the test decides what lies next to
 * it, and HOME points at a second one.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/ClientProcess.h"
#include "support/TestSupport.h"

namespace {

// Runs the client until it has reported its configuration, then ends it.
std::string configLine(const std::string& binary, const std::vector<std::string>& args, const TempDir& dir,
                       const std::vector<std::string>& env)
{
    std::string log = dir.file("client.log");
    // All three runs share one log path, so a line left by the previous run would end the wait at
    // once.
    unlink(log.c_str());
    std::vector<std::string> all = args;
    all.push_back("-l");
    all.push_back(log);
    ClientProcess client;
    // EXPECT rather than ASSERT, since gtest's fatal checks need a function returning void.
    EXPECT_TRUE(client.start(binary, all, dir.path(), env));
    std::string text;
    waitUntil(
        [&] {
            text = readWholeFile(log) + client.errors();
            return text.find("config in") != std::string::npos || text.find("config at") != std::string::npos;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(client.stop(SIGTERM, std::chrono::seconds(20)));
    EXPECT_EQ(client.exitStatus(), 0);
    return text;
}

bool copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    // Closed before the copy is run: Linux refuses to execute a file that is still open for
    // writing.
    out.close();
    return chmod(to.c_str(), 0755) == 0;
}

TEST(ConfigFileChoice, OptionBesideExecutableAndPerUserDefault)
{
    TempDir home;
    TempDir beside;
    std::vector<std::string> env = {"HOME=" + home.path()};

    // 1. The option wins, even with a qbui.ini beside the executable.
    ASSERT_TRUE(copyFile(QB_CLIENT_BINARY, beside.file("qbclient")));
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the client starts.
    std::ofstream(beside.file("qbui.ini")) << "[General]\nRDPMode=0\n";
    std::string text = configLine(beside.file("qbclient"), {"-c", home.file("given.ini")}, home, env);
    EXPECT_NE(text.find("Using config at " + home.file("given.ini")), std::string::npos) << text;

    // 2. Without the option, the file beside the executable.
    text = configLine(beside.file("qbclient"), {}, home, env);
    EXPECT_NE(text.find("Found config in executable path, using " + beside.file("qbui.ini")), std::string::npos)
        << text;

    // 3. Neither: the per-user default file in HOME.
    ASSERT_EQ(unlink(beside.file("qbui.ini").c_str()), 0);
    text = configLine(beside.file("qbclient"), {}, home, env);
    EXPECT_NE(text.find("Using config at " + home.file(".qbui")), std::string::npos) << text;
}

} // namespace
