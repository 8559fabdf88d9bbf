// The end of a debug period: the marked lines of a crafted system log are
// copied into a fresh file readable by its owner alone, a planted link is
// replaced rather than followed, and a copy that fails or finds nothing is
// logged and not announced.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/DebugMode.h"
#include "app/DeviceWorkflowFixture.h"
#include "core/MessageBoxEvent.h"
#include "core/SetDebugLevelPayload.h"
#include "support/ClientProcess.h"

namespace {

// Hands finish and toggle events to the DebugMode of an application living in the test process,
// with its paths, waiting time and marker replaced. The test bus carries events both ways:
// DebugMode is bound to it, and the fixture's two handlers collect the messages and debug levels
// posted there. Posted events arrive later than the call that caused them, so a test has to drain
// the queue before it looks at those lists.
const char* const marker = "1765886400123456";

class DebugModeTest : public ::testing::Test {
protected:
    TempDir dir;
    wxEvtHandler bus;
    LocalApplication app{nullptr};
    // The reference is taken from app during construction, so app has to be declared before it.
    // The bus stands before both and thus outlives them.
    DebugMode& debug = app.debug();
    std::vector<MessageBoxEvent> messages;
    std::vector<SetDebugLevelPayload> levels;

    // The marker is set by hand because these tests never switch the mode on, which is where one
    // would otherwise come from. A settle time of zero keeps finish() from waiting for late log
    // lines.
    void SetUp() override
    {
        app.setTestBus(&bus);
        debug.bind(&bus);
        debug.systemLogPath = dir.file("syslog");
        debug.resultPath = dir.file("driver.log");
        debug.settleTime = std::chrono::milliseconds(0);
        debug.debugMarker = marker;
        bus.Bind(
            wxEVT_THREAD,
            [this](wxThreadEvent& event) {
                MessageBoxEvent m;
                if (readPayload(event, m))
                    messages.push_back(m);
            },
            ID_SHOW_MESSAGE);
        bus.Bind(
            wxEVT_THREAD,
            [this](wxThreadEvent& event) {
                SetDebugLevelPayload l;
                if (readPayload(event, l))
                    levels.push_back(l);
            },
            ID_SET_DRIVER_DEBUG_LEVEL);
    }
    // Unbinding happens here, while the bus and the application both still exist.
    void TearDown() override { debug.unbind(); }

    // ProcessEvent() runs the handler before it returns, but what the handler posts is merely
    // queued. Pumping until nothing is pending brings the announcement into messages.
    void finish()
    {
        wxThreadEvent event(wxEVT_THREAD, ID_DEBUG_MODE_FINISHED);
        bus.ProcessEvent(event);
        pumpEventsUntil([] { return !wxTheApp->HasPendingEvents(); });
    }
    // Replaces the whole log, so nothing from an earlier call remains.
    void writeSyslog(const std::string& text) { std::ofstream(debug.systemLogPath) << text; }
};

TEST_F(DebugModeTest, TheMarkedPeriodIsCopiedIntoAFreshOwnerOnlyFile)
{
    // Two complete periods differ in their marker number alone, and the one matching debugMarker
    // must be copied with both marker lines. The traced line holds a shell substitution that would
    // create the file "ran" if a shell ever expanded the log text.
    writeSyslog(std::string("Dec 16 12:00:00 box qbui: qbui debug on 1765886400000001, 1\n"
                            "Dec 16 12:00:01 box kernel: an earlier period\n"
                            "Dec 16 12:00:02 box qbui: qbui debug off 1765886400000001, 0\n"
                            "Dec 16 12:01:00 box qbui: qbui debug on ") +
                marker +
                ", 1\n"
                "Dec 16 12:01:01 box kernel: usb 9-1: traced $(touch " +
                dir.file("ran") + ")\n" + "Dec 16 12:01:02 box qbui: qbui debug off " + marker +
                ", 0\n"
                "Dec 16 12:02:00 box kernel: later\n");
    // Someone else's file behind a link at the result path.
    std::ofstream(dir.file("victim")) << "not yours\n";
    ASSERT_EQ(symlink(dir.file("victim").c_str(), debug.resultPath.c_str()), 0);
    finish();

    EXPECT_EQ(readWholeFile(dir.file("victim")), "not yours\n");
    struct stat st;
    // The path itself is examined here, not what it may point to, so a surviving link would fail
    // the next check.
    ASSERT_EQ(lstat(debug.resultPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readWholeFile(debug.resultPath), std::string("Dec 16 12:01:00 box qbui: qbui debug on ") + marker +
                                                   ", 1\nDec 16 12:01:01 box kernel: usb 9-1: traced $(touch " +
                                                   dir.file("ran") + ")\nDec 16 12:01:02 box qbui: qbui debug off " +
                                                   marker + ", 0\n");
    EXPECT_NE(access(dir.file("ran").c_str(), F_OK), 0) << "log text reached a shell";
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Debugging information can be found on this machine in " + debug.resultPath);
    EXPECT_EQ(messages[0].style, 0x804u);
}

// Whatever went wrong, the user is not sent to a file without the lines.
TEST_F(DebugModeTest, AFailedOrEmptyCopyIsLoggedAndNotAnnounced)
{
    // The cases are a log that cannot be read, a readable log without the marker, and a result
    // path where no file can be created. The last text is a fragment because the rest of the line
    // is not fixed by this test.
    struct Case {
        const char* name;
        bool syslog;          // the system log exists
        bool resultIsDirectory;
        const char* logged;
    } cases[] = {
        {"no system log", false, false, "the copy ended with status 2"},
        {"no marked lines", true, false, "No debug lines of the driver between the markers"},
        {"result path taken by a directory", true, true, "at debug finished, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the previous case left at the result path may be a file or a directory. rmdir()
        // fails on the one and unlink() on the other, so calling both clears either, and their
        // results do not matter.
        unlink(debug.systemLogPath.c_str());
        rmdir(debug.resultPath.c_str());
        unlink(debug.resultPath.c_str());
        messages.clear();
        if (c.syslog)
            writeSyslog("Dec 16 12:00:00 box kernel: nothing marked\n");
        if (c.resultIsDirectory) {
            ASSERT_EQ(::mkdir(debug.resultPath.c_str(), 0755), 0);
        }
        // A new capture for each case keeps the text logged by an earlier one from satisfying this
        // check.
        LogCapture log;
        finish();
        EXPECT_TRUE(messages.empty());
        EXPECT_TRUE(log.contains(c.logged)) << log.all();
    }
}

// The application has no connection here, so the toggle must end in a message, leave the mode off
// and send no debug level to the driver.
TEST_F(DebugModeTest, WithoutAServerTheModeStaysOff)
{
    wxThreadEvent event(wxEVT_THREAD, ID_TOGGLE_DEBUG_MODE);
    bus.ProcessEvent(event);
    pumpEventsUntil([] { return !wxTheApp->HasPendingEvents(); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Please connect to a server before using Debug Mode");
    EXPECT_EQ(messages[0].style, 0x204u);
    EXPECT_FALSE(debug.debugMode);
    EXPECT_TRUE(levels.empty());
}

} // namespace
