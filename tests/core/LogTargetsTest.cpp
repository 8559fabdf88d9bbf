#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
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
#include "core/Translation.h"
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
    // A file that already exists keeps the mode its owner gave it.
    std::string existing = dir.file("existing.log");
    close(open(existing.c_str(), O_CREAT | O_WRONLY, 0600));
    chmod(existing.c_str(), 0600);
    auto log = fileLog(existing);
    log->openLogFile();
    EXPECT_EQ(fileMode(existing), 0600u);
}

TEST_F(LogTargetTest, ClearKeepsAFifoAndIsNotLedAwayByALink)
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

    // A link put at the path while the log is open is not followed by the reopen.
    std::string path = dir.file("client.log");
    std::string victim = dir.file("victim");
    { std::ofstream(victim) << "untouched\n"; }
    auto log = fileLog(path);
    log->openLogFile();
    ASSERT_EQ(rename(path.c_str(), dir.file("moved.log").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    clearLog();
    EXPECT_FALSE(log->isOpen());
    testing::internal::CaptureStderr();
    log->DoLogRecord(wxLOG_Error, "secret", wxLogRecordInfo());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), stamp + "ERROR :secret\n");
    EXPECT_EQ(readFile(victim), "untouched\n");
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(recorder.messages.size(), 1u);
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

// Runs in a child process: a private mount namespace whose /dev holds only a
// datagram socket at /dev/log, standing in for the system logger. Writes what
// arrived there, one datagram per line, to out; "SKIP ..." when the namespace
// cannot be made.
[[noreturn]] void syslogChild(int out)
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
    {
        PosixEventLog::openSystemLog();
        PosixEventLog log;
        log.DoLogRecord(wxLOG_Error, "error record 100% %s", wxLogRecordInfo());
        log.DoLogRecord(wxLOG_Info, wxString::FromUTF8("info record grün"), wxLogRecordInfo());
    }
    for (int i = 0; i < 2; ++i) {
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

TEST(PosixEventLog, SendsEveryLevelAtOnePriorityWithTheClientIdentity)
{
    bool hostHadDevLog = access("/dev/log", F_OK) == 0;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        syslogChild(pipeFds[1]);
    }
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, size_t(got));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(access("/dev/log", F_OK) == 0, hostHadDevLog) << "the host's /dev changed";
    if (output.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << output << " (needs root)";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    std::vector<std::string> datagrams;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        datagrams.push_back(line);
    ASSERT_EQ(datagrams.size(), 2u) << output;
    const std::string texts[] = {"error record 100% %s", "info record grün"};
    for (size_t i = 0; i < 2; ++i) {
        // "<1>": facility 0 and LOG_ALERT, for an error and an information record alike.
        EXPECT_EQ(datagrams[i].substr(0, 3), "<1>") << datagrams[i];
        std::string tail = "Quillbridge Client: " + texts[i];
        ASSERT_GE(datagrams[i].size(), tail.size());
        EXPECT_EQ(datagrams[i].substr(datagrams[i].size() - tail.size()), tail) << datagrams[i];
    }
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
