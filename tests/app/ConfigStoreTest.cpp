/*
 * Exercises the configuration store of LocalApplication against real files in a temporary
 * directory: defaults, flushing, file mode, text encoding, threads and removal at close. The
 * fixture names the file and loads it before each test, and most checks then compare what the
 * application returns with what the file holds. Tests that need existing content write the file
 * first and open it with a second LocalApplication, because loading happens in
 * initializeAndLoadConfig. The path has to be set before that call.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/LocalApplication.h"
#include "app/SavedPasswordCipher.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Member order matters here: path is built from dir and keyFile from path. Destruction runs
// backwards, so app is gone before dir.
class ConfigStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    LocalApplication app{nullptr};
    std::string path = dir.file("qbui-test.ini");
    std::string keyFile = path + ".key";

    void SetUp() override
    {
        app.setConfigPath(path);
        app.initializeAndLoadConfig();
    }
    // The key file beside the configuration, made as the first saved
    // password makes it.
    bool makePasswordKey()
    {
        // protect has to return a non-empty result and also leave the key file on disk; either one
        // missing makes the helper return false.
        SavedPasswordCipher cipher(wxString::FromUTF8(keyFile.c_str()));
        return !cipher.protect("pw", "SER1.7").empty() && access(keyFile.c_str(), F_OK) == 0;
    }
};

TEST_F(ConfigStoreTest, DefaultsAreReturnedAndNotWritten)
{
    EXPECT_TRUE(app.readConfigBool("/General/AdminMode", true));
    EXPECT_EQ(app.readConfigLong("/Transport/PingInterval", 10), 10);
    EXPECT_EQ(app.readConfigString("/Settings/ManualHubs", "none"), "none");
    wxString out = "kept";
    // Without a default, a missing key returns false and leaves the output as it was. With a
    // default, the call still returns false but stores the default, so the return value tells a
    // stored value from a fallback.
    EXPECT_FALSE(app.readConfigString("/Settings/ManualHubs", &out));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(app.readConfigString("/Settings/ManualHubs", &out, "dflt"));
    EXPECT_EQ(out, "dflt");
    long number = 0;
    EXPECT_FALSE(app.readConfigLong("/Transport/PingTimeout", &number, 30));
    EXPECT_EQ(number, 30);
    app.closeConfig();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "reading defaults created the file";
}

TEST_F(ConfigStoreTest, WritesFlushAsTheirRulesSay)
{
    EXPECT_TRUE(app.writeConfigString("/Settings/ManualHubs", "a:1,b:2"));
    EXPECT_NE(readFile(path).find("ManualHubs=a:1,b:2"), std::string::npos);
    // The false argument holds the value back from the file, yet a read through the application
    // already sees 17. The next flushing write, here AutoFind, carries the waiting value to disk
    // along with its own.
    EXPECT_TRUE(app.writeConfigInt("/Transport/PingInterval", 17, false));
    EXPECT_EQ(readFile(path).find("PingInterval"), std::string::npos) << "unflushed integer already in the file";
    EXPECT_EQ(app.readConfigInt("/Transport/PingInterval", 0), 17);
    EXPECT_TRUE(app.writeConfigBool("/General/AutoFind", false));
    std::string content = readFile(path);
    EXPECT_NE(content.find("PingInterval=17"), std::string::npos);
    EXPECT_NE(content.find("AutoFind=0"), std::string::npos);
    // The default is the opposite of the stored value, so a lookup that missed the key would
    // return true and fail here.
    EXPECT_FALSE(app.readConfigBool("/General/AutoFind", true));
}

TEST_F(ConfigStoreTest, NonNumberYieldsTheDefault)
{
    app.writeConfigString("/Transport/PingInterval", "soon");
    long value = 0;
    // Text that is no number counts as a missing value: the call returns false and the default 9
    // replaces the 0.
    EXPECT_FALSE(app.readConfigLong("/Transport/PingInterval", &value, 9));
    EXPECT_EQ(value, 9);
}

TEST_F(ConfigStoreTest, FileIsPrivateWhateverTheUmask)
{
    // With a umask of 0 no permission bits are masked, so a result of 0600 has to come from the
    // application itself. The old mask is put back before the first ASSERT, because an early
    // return would otherwise leave it changed for the whole process.
    mode_t old = umask(0);
    app.writeConfigString("/Events/onClientBind", "logger bound");
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigStoreTest, AWiderFileIsNarrowedOnceWhenWritten)
{
    // Modes wider than 0600 are narrowed to it and reported. 0600 and 0400 pass without a message,
    // and 0400 is not widened even though the write must succeed. The 0400 case stands last
    // because an ordinary user could not reopen such a file for the next case.
    struct Case {
        mode_t before;
        bool logged;
    } cases[] = {{0644, true}, {0666, true}, {0640, true}, {0600, false}, {0400, false}};
    for (const Case& c : cases) {
        std::ofstream(path) << "[General]\nLanguage=EN-US\n";
        // Set in each pass, since truncating an existing file keeps its old mode.
        chmod(path.c_str(), c.before);
        LocalApplication reopened{nullptr};
        reopened.setConfigPath(path);
        reopened.initializeAndLoadConfig();
        LogCapture log;
        ASSERT_TRUE(reopened.writeConfigString("/Events/onClientBind", "logger bound"));
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.before == 0400 ? 0400u : 0600u) << std::oct << c.before;
        // Builds the three octal digits one by one: 0644 is 420 in decimal, 420 / 64 gives 6, 420
        // / 8 % 8 gives 4 and 420 % 8 gives 4.
        const std::string line = "Configuration file " + path + " had mode 0" + std::to_string(c.before / 0100) +
                                 std::to_string(c.before / 010 % 010) + std::to_string(c.before % 010) + ", now 0600";
        EXPECT_EQ(log.contains(line), c.logged) << log.all();
        // Written again: nothing more to narrow, nothing more said.
        ASSERT_TRUE(reopened.writeConfigBool("/General/AutoFind", false));
        EXPECT_EQ(log.records().size(), c.logged ? 1u : 0u) << log.all();
        reopened.closeConfig();
    }
}

// A save writes the file back in the text encoding it was read in.
TEST_F(ConfigStoreTest, ASaveKeepsTheFilesEncoding)
{
    // The same name in two encodings. A lone E9 byte before a newline is not valid UTF-8, which is
    // what sets the second file apart from the first.
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    } cases[] = {
        {"UTF-8", "[Settings]\nName=caf\xC3\xA9\n", "[Settings]\nName=caf\xC3\xA9\nMore=1\n"},
        {"Latin-1", "[Settings]\nName=caf\xE9\n", "[Settings]\nName=caf\xE9\nMore=1\n"},
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.before;
        LocalApplication reopened{nullptr};
        reopened.setConfigPath(path);
        reopened.initializeAndLoadConfig();
        // Both files must give the same string in memory; only the bytes on disk differ.
        EXPECT_EQ(reopened.readConfigString("/Settings/Name", ""), wxString::FromUTF8("caf\xC3\xA9")) << c.what;
        ASSERT_TRUE(reopened.writeConfigString("/Settings/More", "1"));
        // The whole file is compared, so a changed byte in the old line fails as well as a
        // misplaced new key.
        EXPECT_EQ(readFile(path), c.after) << c.what;
        reopened.closeConfig();
    }
}

TEST_F(ConfigStoreTest, ManyThreadsReadAndWriteAtOnce)
{
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([this, t, &done] {
            for (int i = 0; i < 60; ++i) {
                wxString key = wxString::Format("/Settings/Key%d", t);
                // Each thread writes its own key, while the store and the file are shared. Only i
                // = 0, 10, 20, 30, 40 and 50 flush, so saves by one thread overlap with unflushed
                // values of the others. The last value, 59, is never flushed by its own write and
                // must still be read back after the joins.
                app.writeConfigInt(key, i, (i % 10) == 0);
                app.readConfigInt(key, -1);
                app.readConfigString("/Settings/ManualHubs", "");
            }
            ++done;
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(done.load(), 6);
    for (int t = 0; t < 6; ++t)
        EXPECT_EQ(app.readConfigInt(wxString::Format("/Settings/Key%d", t), -1), 59);
}

// No configuration file is left, nor the key beside it that sealed the saved
// device passwords.
TEST_F(ConfigStoreTest, DeleteOnExitRemovesTheFile)
{
    app.writeConfigString("/Settings/ManualHubs", "x:1");
    ASSERT_TRUE(makePasswordKey());
    // Makes sure that the file existed, so that its absence after the close means it was removed.
    ASSERT_EQ(access(path.c_str(), F_OK), 0);
    app.setDeleteConfigOnExit();
    app.closeConfig();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_NE(access(keyFile.c_str(), F_OK), 0);
}

TEST_F(ConfigStoreTest, AnOrdinaryCloseKeepsThePasswordKey)
{
    ASSERT_TRUE(makePasswordKey());
    app.closeConfig();
    EXPECT_EQ(access(keyFile.c_str(), F_OK), 0);
}

TEST(ConfigFileChoice, RelativeOptionBecomesAbsolute)
{
    TempDir dir;
    // With a null buffer glibc allocates the result, which is why it is freed at the end.
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    LocalApplication app(nullptr);
    // No directory "sub" is created, so "sub/.." has to be folded in the path text and cannot
    // depend on the file system. The result is absolute, built on the working directory set above.
    app.setConfigPath("sub/../rel.ini");
    app.initializeAndLoadConfig();
    EXPECT_EQ(app.configPath(), dir.file("rel.ini"));
    app.writeConfigBool("/General/RDPMode", true);
    EXPECT_EQ(access(dir.file("rel.ini").c_str(), F_OK), 0);
    app.closeConfig();
    // The working directory belongs to the whole process, so it is restored for later tests, and
    // before the temporary directory goes away.
    ASSERT_EQ(chdir(previous), 0);
    free(previous);
}

} // namespace
