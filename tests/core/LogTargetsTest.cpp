#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ProgramGlobals.h"
#include "core/EventIds.h"
#include "core/FileCustomLog.h"
#include "core/LogItemEvent.h"
#include "core/MemoryCustomLog.h"
#include "core/MessageBoxEvent.h"
#include "core/PosixEventLog.h"
#include "core/ThreadEvents.h"
#include "core/ThreadStart.h"
#include "core/Translation.h"
#include "core/WorkerThreadLog.h"
#include "support/LinkPlaces.h"
#include "support/TestSupport.h"

namespace {

// 2025-03-07 14:05:09 in local time.
std::time_t fixedTime()
{
    struct tm local = {};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 7;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

const std::string stamp = "2025-03-07 14:05:09 ";
const std::string startLine = stamp + "INFO  :Log Started\n";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

mode_t fileMode(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// What the log targets queued on the bus.
struct BusRecorder {
    std::vector<MessageBoxEvent> messages;
    std::vector<LogItemEvent> added;
    int cleared = 0;
    int clearSeenBelow = 0;

    void onMessage(wxThreadEvent& event)
    {
        MessageBoxEvent message;
        if (readPayload(event, message))
            messages.push_back(message);
    }
    void onAdded(wxThreadEvent& event)
    {
        LogItemEvent item;
        if (readPayload(event, item))
            added.push_back(item);
    }
    void onCleared(wxThreadEvent&) { ++cleared; }
    void onClearBelow(wxThreadEvent&) { ++clearSeenBelow; }
};

class LogTargetTest : public ::testing::Test {
protected:
    LogTargetTest()
    {
        bindThreadEvent(ID_SHOW_MESSAGE, &BusRecorder::onMessage, &recorder, &bus);
        bindThreadEvent(ID_LOG_ITEM_ADDED, &BusRecorder::onAdded, &recorder, &bus);
        bindThreadEvent(ID_LOG_CLEARED, &BusRecorder::onCleared, &recorder, &bus);
        // Bound before the target, so it runs only if the target passes the event on.
        bindThreadEvent(ID_CLEAR_LOG, &BusRecorder::onClearBelow, &recorder, &bus);
    }
    ~LogTargetTest() override
    {
        setCurrentLanguage(savedLanguage);
        umask(savedMask);
    }

    std::unique_ptr<FileCustomLog> fileLog(const std::string& path)
    {
        auto log = std::make_unique<FileCustomLog>(path, &bus);
        log->setClock(fixedTime);
        log->bindClearLog();
        return log;
    }

    void clearLog()
    {
        postEvent(ID_CLEAR_LOG, &bus);
        ASSERT_TRUE(settleQueue(bus));
    }

    wxEvtHandler bus;
    BusRecorder recorder;
    TempDir dir;
    wxString savedLanguage = currentLanguage();
    mode_t savedMask = umask(022);
};

// Makes a target the framework's active one for a test, then puts the old one back.
class ActiveTarget {
public:
    explicit ActiveTarget(wxLog* target) : previous(wxLog::SetActiveTarget(target)) {}
    ~ActiveTarget() { wxLog::SetActiveTarget(previous); }

private:
    wxLog* previous;
};

TEST_F(LogTargetTest, FileLineForEveryLevel)
{
    std::string path = dir.file("client.log");
    auto log = fileLog(path);
    log->openLogFile();
    ASSERT_TRUE(log->isOpen());
    struct Case {
        wxLogLevel level;
        const char* word;
    } cases[] = {
        {wxLOG_FatalError, "FATAL :"}, {wxLOG_Error, "ERROR :"}, {wxLOG_Warning, "WARN  :"},
        {wxLOG_Message, "INFO  :"},    {wxLOG_Status, "INFO  :"}, {wxLOG_Info, "INFO  :"},
        {wxLOG_Debug, "INFO  :"},      {wxLOG_Trace, "INFO  :"},  {wxLOG_User + 3, "INFO  :"},
    };
    std::string expected = startLine;
    for (const Case& c : cases) {
        log->DoLogRecord(c.level, "x", wxLogRecordInfo());
        expected += stamp + c.word + "x\n";
    }
    log->DoLogRecord(wxLOG_Error, wxString::FromUTF8("100% %d %s grün"), wxLogRecordInfo());
    expected += stamp + "ERROR :100% %d %s grün\n";
    EXPECT_EQ(readFile(path), expected);
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(LogTargetTest, FileLogGetsRecordsThroughTheFrameworkAlsoFromWorkers)
{
    std::string path = dir.file("client.log");
    auto log = fileLog(path);
    log->openLogFile();
    {
        ActiveTarget active(log.get());
        wxLogError("%s", "outside text %s %n");
        wxLogWarning("warned %d", 3);
        wxLogMessage("said");
        // Records of other threads reach the target when the main thread flushes.
        std::thread worker([] { wxLogError("%s", "from a worker"); });
        worker.join();
        wxLog::FlushActive();
    }
    EXPECT_EQ(readFile(path), startLine + stamp + "ERROR :outside text %s %n\n" + stamp + "WARN  :warned 3\n" + stamp +
                                  "INFO  :said\n" + stamp + "ERROR :from a worker\n");
}

TEST_F(LogTargetTest, FileThatCannotBeOpenedQueuesOneMessageAndUsesStandardError)
{
    std::string path = dir.file("missing/client.log");
    for (const char* language : {"EN-US", "FR-FR"}) {
        recorder.messages.clear();
        setCurrentLanguage(language);
        auto log = fileLog(path);
        log->openLogFile();
        EXPECT_FALSE(log->isOpen());
        testing::internal::CaptureStderr();
        log->DoLogRecord(wxLOG_Error, "x", wxLogRecordInfo());
        log->DoLogRecord(wxLOG_Info, "%s y", wxLogRecordInfo());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), stamp + "ERROR :x\n" + stamp + "INFO  :%s y\n");
        ASSERT_TRUE(settleQueue(bus));
        ASSERT_EQ(recorder.messages.size(), 1u) << language;
        wxString expected = wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path, "2");
        EXPECT_EQ(recorder.messages[0].text, expected);
        EXPECT_EQ(recorder.messages[0].style, 0x204u);
    }
    EXPECT_EQ(recorder.messages[0].text,
              wxString::FromUTF8("Impossible d'ouvrir le fichier journal ") + path + " (2)");
}

TEST_F(LogTargetTest, ClearStartsARegularFileAnew)
{
    std::string path = dir.file("client.log");
    std::string oldName = dir.file("old.log");
    auto log = fileLog(path);
    log->openLogFile();
    log->DoLogRecord(wxLOG_Error, "before", wxLogRecordInfo());
    ASSERT_EQ(link(path.c_str(), oldName.c_str()), 0);
    clearLog();
    EXPECT_EQ(readFile(path), startLine);
    // The old file was removed from the path, not emptied in place.
    EXPECT_EQ(readFile(oldName), startLine + stamp + "ERROR :before\n");
    log->DoLogRecord(wxLOG_Warning, "after", wxLogRecordInfo());
    clearLog();
    log->DoLogRecord(wxLOG_Warning, "last", wxLogRecordInfo());
    EXPECT_EQ(readFile(path), startLine + stamp + "WARN  :last\n");
    EXPECT_EQ(recorder.clearSeenBelow, 0) << "the clear event was passed on";
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(LogTargetTest, NewLogFileHasMode0644WhateverTheMask)
{
    for (mode_t mask : {mode_t(0), mode_t(077), mode_t(022)}) {
        umask(mask);
        std::string path = dir.file("mask" + std::to_string(mask) + ".log");
        auto log = fileLog(path);
        log->openLogFile();
        EXPECT_EQ(fileMode(path), 0644u) << "umask " << mask;
        clearLog();
        EXPECT_EQ(fileMode(path), 0644u) << "after clear, umask " << mask;
    }
    // So does one made at the end of a link, whatever the mask.
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        umask(mask);
        const std::string target = dir.file("linked" + std::to_string(mask) + ".log");
        const std::string link = dir.file("link" + std::to_string(mask) + ".log");
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        auto log = fileLog(link);
        log->openLogFile();
        EXPECT_EQ(fileMode(target), 0644u) << "link, umask " << mask;
    }
    // A file that already exists keeps the mode its owner gave it.
    std::string existing = dir.file("existing.log");
    close(open(existing.c_str(), O_CREAT | O_WRONLY, 0600));
    chmod(existing.c_str(), 0600);
    auto log = fileLog(existing);
    log->openLogFile();
    EXPECT_EQ(fileMode(existing), 0600u);
}

// A clear removes the file (a hard link elsewhere keeps the old lines) and
// makes it anew with the removed file's mode, owner and group, whatever the
// mask: a log that its administrator closed to others stays closed.
TEST_F(LogTargetTest, ClearRemakesTheFileWithItsModeOwnerAndGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the log file to another owner and group";
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
    } cases[] = {{0640, 0, 1000}, {0600, 0, 1000}, {0640, 65534, 1000}, {0600, 65534, 65534}};
    int row = 0;
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        umask(mask);
        for (const Case& c : cases) {
            const std::string path = dir.file(std::to_string(row) + ".log");
            const std::string kept = dir.file(std::to_string(row++) + ".kept");
            { std::ofstream(path) << "older line\n"; }
            ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            auto log = fileLog(path);
            log->openLogFile();
            log->DoLogRecord(wxLOG_Error, "before", wxLogRecordInfo());
            ASSERT_EQ(link(path.c_str(), kept.c_str()), 0);
            clearLog();
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            const std::string content = readFile(path);
            const size_t lines = size_t(std::count(content.begin(), content.end(), '\n'));
            std::printf("%04o %u:%u, umask %03o: after CLEAR LOG %04o %u:%u, %zu line(s)\n", unsigned(c.mode),
                        unsigned(c.owner), unsigned(c.group), unsigned(mask), unsigned(st.st_mode & 07777),
                        unsigned(st.st_uid), unsigned(st.st_gid), lines);
            EXPECT_EQ(st.st_mode & 07777, c.mode) << row;
            EXPECT_EQ(st.st_uid, c.owner) << row;
            EXPECT_EQ(st.st_gid, c.group) << row;
            EXPECT_EQ(content, startLine) << row;
            EXPECT_EQ(readFile(kept), "older line\n" + startLine + stamp + "ERROR :before\n") << "removed, not emptied";
        }
    }
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(LogTargetTest, ClearKeepsAFifo)
{
    std::string fifo = dir.file("log.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        auto log = fileLog(fifo);
        log->openLogFile();
        ASSERT_TRUE(log->isOpen());
        log->DoLogRecord(wxLOG_Error, "a", wxLogRecordInfo());
        clearLog();
        EXPECT_TRUE(log->isOpen());
        log->DoLogRecord(wxLOG_Error, "b", wxLogRecordInfo());
    }
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    char buffer[1024];
    ssize_t got = read(reader, buffer, sizeof buffer);
    close(reader);
    EXPECT_EQ(std::string(buffer, got > 0 ? size_t(got) : 0),
              startLine + stamp + "ERROR :a\n" + startLine + stamp + "ERROR :b\n");
}

// A FIFO nobody reads is never waited for, neither at the first open nor at
// a clear: the records go to standard error until a reader is there, then
// to the FIFO, from a "Log Started" line on; a reader that goes away sends
// them back to standard error until the next one.
TEST_F(LogTargetTest, AFifoWithoutAReaderIsNotWaitedFor)
{
    // As in the client: a write to a FIFO whose reader left fails, it does
    // not end the process.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    std::string fifo = dir.file("log.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto log = fileLog(fifo);
    log->openLogFile();
    EXPECT_FALSE(log->isOpen());
    testing::internal::CaptureStderr();
    log->DoLogRecord(wxLOG_Error, "unread", wxLogRecordInfo());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), stamp + "ERROR :unread\n");
    EXPECT_TRUE(recorder.messages.empty()) << "a FIFO without a reader is no failure";

    char buffer[1024];
    for (int reading = 0; reading < 2; ++reading) {
        SCOPED_TRACE(reading == 0 ? "after the first open" : "after a clear");
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        log->DoLogRecord(wxLOG_Error, "read", wxLogRecordInfo());
        EXPECT_TRUE(log->isOpen());
        ssize_t got = read(reader, buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, got > 0 ? size_t(got) : 0), startLine + stamp + "ERROR :read\n");
        close(reader);
        testing::internal::CaptureStderr();
        log->DoLogRecord(wxLOG_Error, "gone", wxLogRecordInfo());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), stamp + "ERROR :gone\n");
        EXPECT_FALSE(log->isOpen());
        clearLog();
        EXPECT_FALSE(log->isOpen());
    }
    EXPECT_TRUE(recorder.messages.empty());
    sigaction(SIGPIPE, &old, nullptr);
}

// Another user's link put in a shared directory at the path while the log is
// open: the reopen does not follow it, and writes go to standard error.
TEST_F(LogTargetTest, ClearIsNotLedAwayByAnotherUsersLink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    std::string path = LinkPlaces(dir).shared + "/client.log";
    std::string victim = dir.file("victim");
    { std::ofstream(victim) << "untouched\n"; }
    auto log = fileLog(path);
    log->openLogFile();
    ASSERT_EQ(rename(path.c_str(), dir.file("moved.log").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    clearLog();
    EXPECT_FALSE(log->isOpen());
    testing::internal::CaptureStderr();
    log->DoLogRecord(wxLOG_Error, "secret", wxLogRecordInfo());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), stamp + "ERROR :secret\n");
    EXPECT_EQ(readFile(victim), "untouched\n");
    EXPECT_EQ(recorder.messages.size(), 1u);
}

// Runs this process as another user with its standard output on a file that
// user owns, while it lives.
class AsUserWithOutputTo {
public:
    AsUserWithOutputTo(uid_t uid, const std::string& file)
    {
        std::fflush(stdout);
        saved = dup(1);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok = saved >= 0 && fd >= 0 && fchown(fd, uid, uid) == 0 && dup2(fd, 1) == 1 && seteuid(uid) == 0;
        if (fd >= 0)
            close(fd);
    }
    ~AsUserWithOutputTo()
    {
        if (seteuid(0) != 0)
            std::abort();
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    bool ok = false;

private:
    int saved = -1;
};

// One path is treated alike by the first open and by the reopen of a clear:
// logged to before and after the clear, or refused at both with the open
// failure's text. Links follow the kernel's rule for protected links: one in
// a sticky directory everyone may write to is refused unless it is this
// user's or the directory owner's (so that another user cannot lead the
// writes, or the clear's emptying, to a file of their choosing); anywhere
// else a link is followed, root's /dev/stdout for a user as well as an
// administrator's own link for root. Each link of a chain answers to the
// rule, and so does a link to a directory on the way. A link that is followed
// to a file not there yet makes that file, as a missing file at the path is
// made; one that is refused makes nothing.
TEST_F(LogTargetTest, EachKindOfPathIsTreatedAlikeBeforeAndAfterClear)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give links to other users";
    enum Kind {
        regular,
        ownLink,
        missing,
        othersLinkShared,
        devStdoutAsUser,
        adminsLinkRootOnly,
        ownLinkShared,
        chainThroughOthersShared,
        chainThroughAdminsRootOnly,
        othersDirectoryLinkShared,
    };
    struct Case {
        const char* name;
        Kind kind;
        bool logged;
        bool targetMissing = false;
    } cases[] = {
        {"regular file", regular, true},
        {"link to a file of ours", ownLink, true},
        {"missing file", missing, true},
        {"another user's link in a sticky world-writable directory", othersLinkShared, false},
        {"/dev/stdout as a user", devStdoutAsUser, true},
        {"an administrator's link in a directory only root can write", adminsLinkRootOnly, true},
        {"our link in a sticky world-writable directory to a missing file", ownLinkShared, true, true},
        {"an administrator's link to a missing file in a directory only root can write", adminsLinkRootOnly, true,
         true},
        {"another user's link to a missing file in a sticky world-writable directory", othersLinkShared, false,
         true},
        {"our link to another user's link in a sticky world-writable directory to an existing file",
         chainThroughOthersShared, false},
        {"our link to another user's link in a sticky world-writable directory to a missing file",
         chainThroughOthersShared, false, true},
        {"our link to an administrator's link in a directory only root can write to an existing file",
         chainThroughAdminsRootOnly, true},
        {"another user's link to a directory, in a sticky world-writable directory, on the way",
         othersDirectoryLinkShared, false},
    };
    const LinkPlaces places(dir);
    const std::string& shared = places.shared;
    const std::string& rootOnly = places.rootOnly;
    const std::string userDir = dir.file("user");
    ASSERT_EQ(mkdir(userDir.c_str(), 0777), 0);
    std::string table;
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.messages.clear();
        const std::string base = std::to_string(row++);
        std::string path = dir.file(base + ".log");
        std::string target = dir.file(base + ".target");
        if (c.kind == othersLinkShared || c.kind == ownLinkShared) {
            path = shared + "/" + base + ".log";
        }
        if (c.kind == adminsLinkRootOnly) {
            path = rootOnly + "/" + base + ".log";
        }
        if (c.kind == devStdoutAsUser) {
            path = "/dev/stdout";
            target = userDir + "/stdout.txt";
        }
        if (c.kind == regular)
            std::ofstream(path) << "older line\n";
        if (c.kind != regular && c.kind != missing && !c.targetMissing)
            std::ofstream(target) << "older line\n";
        if (c.kind == ownLink || c.kind == othersLinkShared || c.kind == adminsLinkRootOnly ||
            c.kind == ownLinkShared) {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        if (c.kind == othersLinkShared) {
            ASSERT_EQ(lchown(path.c_str(), LinkPlaces::otherUser, LinkPlaces::otherUser), 0);
        }
        if (c.kind == adminsLinkRootOnly) {
            ASSERT_EQ(lchown(path.c_str(), LinkPlaces::administrator, LinkPlaces::administrator), 0);
        }
        if (c.kind == chainThroughOthersShared) {
            ASSERT_TRUE(LinkPlaces::chain({{path, 0}, {shared + "/" + base + ".hop", LinkPlaces::otherUser}}, target));
        }
        if (c.kind == chainThroughAdminsRootOnly) {
            ASSERT_TRUE(
                LinkPlaces::chain({{path, 0}, {rootOnly + "/" + base + ".hop", LinkPlaces::administrator}}, target));
        }
        if (c.kind == othersDirectoryLinkShared) {
            const std::string real = dir.file(base + ".directory");
            ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
            ASSERT_TRUE(LinkPlaces::chain({{shared + "/" + base + ".directory", LinkPlaces::otherUser}}, real));
            path = shared + "/" + base + ".directory/x.log";
            target = real + "/x.log";
            std::ofstream(target) << "older line\n";
        }
        // Where the lines land: the file itself, or what the link leads to.
        const std::string written = c.kind == regular || c.kind == missing ? path : target;
        bool openBefore = false, openAfter = false;
        std::string before, after;
        {
            std::unique_ptr<AsUserWithOutputTo> user;
            if (c.kind == devStdoutAsUser) {
                user = std::make_unique<AsUserWithOutputTo>(65534, target);
                ASSERT_TRUE(user->ok);
                // What the user's standard output held before the log.
                if (write(1, "older line\n", 11) != 11)
                    ADD_FAILURE() << "cannot write the user's standard output";
            }
            auto log = fileLog(path);
            log->openLogFile();
            openBefore = log->isOpen();
            log->DoLogRecord(wxLOG_Error, "before", wxLogRecordInfo());
            before = readFile(written);
            clearLog();
            openAfter = log->isOpen();
            log->DoLogRecord(wxLOG_Error, "after", wxLogRecordInfo());
            after = readFile(written);
        }
        table += std::string(c.name) + ": before CLEAR LOG " + (openBefore ? "logged" : "refused") + ", after " +
                 (openAfter ? "logged" : "refused") + "\n";
        EXPECT_EQ(openBefore, c.logged) << "before the clear";
        EXPECT_EQ(openAfter, c.logged) << "after the clear";
        struct stat st;
        if (c.kind != othersDirectoryLinkShared) {
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), written != path) << "the link stays";
        }
        if (c.logged) {
            const std::string older = c.kind == missing || c.targetMissing ? "" : "older line\n";
            EXPECT_EQ(before, older + startLine + stamp + "ERROR :before\n");
            EXPECT_EQ(after, startLine + stamp + "ERROR :after\n");
            EXPECT_TRUE(recorder.messages.empty());
        } else {
            if (c.targetMissing)
                EXPECT_NE(access(target.c_str(), F_OK), 0) << "a refused link made its target";
            else
                EXPECT_EQ(readFile(target), "older line\n");
            ASSERT_EQ(recorder.messages.size(), 2u) << "one per open";
            for (const MessageBoxEvent& message : recorder.messages)
                EXPECT_EQ(message.text, wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path, "40"));
        }
    }
    std::printf("%s", table.c_str());
}

TEST_F(LogTargetTest, MemoryLogQueuesOneEventPerRecordAndOneOnClear)
{
    MemoryCustomLog log(&bus);
    log.bindClearLog();
    {
        ActiveTarget active(&log);
        wxLogError("%s", "first %s");
        wxLogWarning("second");
        std::thread worker([] { wxLogMessage("third"); });
        worker.join();
        wxLog::FlushActive();
    }
    ASSERT_TRUE(pumpEventsUntil([&] { return recorder.added.size() >= 3; }));
    ASSERT_TRUE(settleQueue(bus));
    ASSERT_EQ(recorder.added.size(), 3u);
    const std::pair<wxLogLevel, const char*> expected[] = {
        {wxLOG_Error, "first %s"}, {wxLOG_Warning, "second"}, {wxLOG_Message, "third"}};
    std::vector<LogItem> items = log.getItems();
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder.added[i].level, expected[i].first);
        EXPECT_EQ(recorder.added[i].text, expected[i].second);
        EXPECT_EQ(items[i].level, expected[i].first);
        EXPECT_EQ(items[i].text, expected[i].second);
        ASSERT_NE(items[i].info.filename, nullptr);
        EXPECT_NE(std::strstr(items[i].info.filename, "LogTargetsTest.cpp"), nullptr);
        EXPECT_EQ(items[i].info.line, recorder.added[i].info.line);
    }

    clearLog();
    EXPECT_EQ(recorder.cleared, 1);
    EXPECT_EQ(recorder.clearSeenBelow, 0) << "the clear event was passed on";
    EXPECT_TRUE(log.getItems().empty());
    log.DoLogRecord(wxLOG_Info, "after clear", wxLogRecordInfo());
    ASSERT_TRUE(settleQueue(bus));
    EXPECT_EQ(recorder.added.size(), 4u);
    EXPECT_EQ(recorder.cleared, 1);
    ASSERT_EQ(log.getItems().size(), 1u);
    EXPECT_EQ(log.getItems()[0].text, "after clear");
}

TEST_F(LogTargetTest, MemoryLogTakesRecordsFromSeveralThreadsAtOnce)
{
    MemoryCustomLog log(&bus);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 100; ++i)
                log.DoLogRecord(wxLOG_Info, wxString::Format("%d.%d", t, i), wxLogRecordInfo());
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(log.getItems().size(), 400u);
    EXPECT_TRUE(pumpEventsUntil([&] { return recorder.added.size() == 400; }));
}

// Records made in turn by a worker thread and the main thread reach the
// target in that order, with no flush between them, whichever target takes
// them; a file also has every one of them on the disk at once.
TEST_F(LogTargetTest, RecordsOfWorkerAndMainThreadLandInTheOrderMade)
{
    constexpr int rounds = 20;
    std::string expected;
    for (int i = 0; i < rounds; ++i)
        expected += "worker " + std::to_string(i) + "\nmain " + std::to_string(i) + "\n";

    // Logs the rounds: the worker (started as the program starts its
    // threads) and this thread take turns.
    auto alternate = [&](wxLog* target) {
        ActiveTarget active(target);
        workerlog::route(target);
        std::mutex mutex;
        std::condition_variable turnChanged;
        bool workersTurn = true;
        auto waitForTurn = [&](bool worker) {
            std::unique_lock<std::mutex> lock(mutex);
            return turnChanged.wait_for(lock, std::chrono::seconds(30), [&] { return workersTurn == worker; });
        };
        auto passTurn = [&](bool toWorker) {
            std::lock_guard<std::mutex> lock(mutex);
            workersTurn = toWorker;
            turnChanged.notify_all();
        };
        WorkerThread worker;
        ASSERT_TRUE(startThread(worker, "log worker", [&] {
            for (int i = 0; i < rounds && waitForTurn(true); ++i) {
                wxLogMessage("worker %d", i);
                passTurn(false);
            }
        }));
        for (int i = 0; i < rounds && waitForTurn(false); ++i) {
            wxLogMessage("main %d", i);
            passTurn(true);
        }
        worker.join();
        workerlog::route(nullptr);
    };

    const std::string path = dir.file("client.log");
    auto file = fileLog(path);
    file->openLogFile();
    alternate(file.get());
    std::string lines;
    std::istringstream written(readFile(path));
    for (std::string line; std::getline(written, line);)
        if (line.rfind(stamp + "INFO  :", 0) == 0 && line.find("Log Started") == std::string::npos)
            lines += line.substr(stamp.size() + 7) + "\n";
    EXPECT_EQ(lines, expected);

    MemoryCustomLog memory(&bus);
    alternate(&memory);
    lines.clear();
    for (const LogItem& item : memory.getItems())
        lines += std::string(item.text.utf8_str()) + "\n";
    EXPECT_EQ(lines, expected);
}

// Runs in a child process: a private mount namespace whose /dev holds only a
// datagram socket at /dev/log, standing in for the system logger. Runs body,
// then writes the datagrams that arrived there (expected of them), one a
// line, to out; "SKIP ..." when the namespace cannot be made.
[[noreturn]] void syslogChild(int out, const std::function<void()>& body, int expected)
{
    auto report = [out](const std::string& text) {
        if (write(out, text.data(), text.size()) < 0) {
        }
    };
    closelog(); // nothing the parent opened may be reused
    if (unshare(CLONE_NEWNS) != 0) {
        report("SKIP unshare: " + std::string(std::strerror(errno)));
        _exit(0);
    }
    // Nothing mounted from here on may reach the host's mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=755") != 0) {
        report("SKIP mount: " + std::string(std::strerror(errno)));
        _exit(0);
    }
    int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        report("FAIL bind /dev/log: " + std::string(std::strerror(errno)));
        _exit(1);
    }
    timeval wait = {2, 0};
    setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    body();
    for (int i = 0; i < expected; ++i) {
        char datagram[2048];
        ssize_t got = recv(sink, datagram, sizeof datagram, 0);
        if (got < 0) {
            report("FAIL recv: " + std::string(std::strerror(errno)));
            _exit(1);
        }
        report(std::string(datagram, size_t(got)) + "\n");
    }
    _exit(0);
}

// The datagrams body sent to a stand-in system logger; an empty result
// with skip set when the stand-in cannot be made here.
std::vector<std::string> systemLogOf(const std::function<void()>& body, int expected, std::string& skip)
{
    bool hostHadDevLog = access("/dev/log", F_OK) == 0;
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        syslogChild(pipeFds[1], body, expected);
    }
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, size_t(got));
    close(pipeFds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(access("/dev/log", F_OK) == 0, hostHadDevLog) << "the host's /dev changed";
    if (output.rfind("SKIP", 0) == 0) {
        skip = output + " (needs root)";
        return {};
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    std::vector<std::string> datagrams;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        datagrams.push_back(line);
    return datagrams;
}

TEST(PosixEventLog, SendsEveryLevelAtOnePriorityWithTheClientIdentity)
{
    std::string skip;
    const std::vector<std::string> datagrams = systemLogOf(
        [] {
            PosixEventLog::openSystemLog();
            PosixEventLog log;
            log.DoLogRecord(wxLOG_Error, "error record 100% %s", wxLogRecordInfo());
            log.DoLogRecord(wxLOG_Info, wxString::FromUTF8("info record grün"), wxLogRecordInfo());
        },
        2, skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    ASSERT_EQ(datagrams.size(), 2u);
    const std::string texts[] = {"error record 100% %s", "info record grün"};
    for (size_t i = 0; i < 2; ++i) {
        // "<1>": facility 0 and LOG_ALERT, for an error and an information record alike.
        EXPECT_EQ(datagrams[i].substr(0, 3), "<1>") << datagrams[i];
        std::string tail = "Quillbridge Client: " + texts[i];
        ASSERT_GE(datagrams[i].size(), tail.size());
        EXPECT_EQ(datagrams[i].substr(datagrams[i].size() - tail.size()), tail) << datagrams[i];
    }
}

// A file log whose reopen fails (its directory is gone) writes to standard
// error from then on, which a daemon does not have: the failure is also in
// the system log, under the client's name.
TEST(FileCustomLogReopen, AFailingReopenIsToldToTheSystemLog)
{
    TempDir dir;
    const std::string logDir = dir.file("logs");
    ASSERT_EQ(mkdir(logDir.c_str(), 0755), 0);
    const std::string path = logDir + "/client.log";
    std::string skip;
    const std::vector<std::string> datagrams = systemLogOf(
        [&] {
            wxEvtHandler bus;
            FileCustomLog log(path, &bus);
            log.bindClearLog();
            log.openLogFile();
            unlink(path.c_str());
            rmdir(logDir.c_str());
            wxThreadEvent clear(wxEVT_THREAD, ID_CLEAR_LOG);
            log.handleClearLog(clear);
        },
        1, skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    ASSERT_EQ(datagrams.size(), 1u);
    const std::string tail = "Quillbridge Client: The log file " + path + " cannot be opened (2)";
    ASSERT_GE(datagrams[0].size(), tail.size());
    EXPECT_EQ(datagrams[0].substr(datagrams[0].size() - tail.size()), tail) << datagrams[0];
}

TEST(PosixEventLog, OnAndroidWritesTimeAndTextToStandardOutput)
{
    int saved = programGlobals.isAndroid;
    programGlobals.isAndroid = 1;
    testing::internal::CaptureStdout();
    PosixEventLog log;
    log.DoLogRecord(wxLOG_Error, "hello %s", wxLogRecordInfo());
    std::string out = testing::internal::GetCapturedStdout();
    programGlobals.isAndroid = saved;
    const std::string tail = ": hello %s\n";
    ASSERT_GT(out.size(), tail.size() + 5);
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

} // namespace
