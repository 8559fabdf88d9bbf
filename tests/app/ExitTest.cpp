/*
 * Calls the application's exit, cleanup, password and query handlers directly, with no event loop
 * running, and checks what each one posts, logs and leaves behind. The fixture hands the
 * application a bus that stores queued events instead of dispatching them, so a chain stops after
 * one step and a test reads the stored ids to see which step would come next. Drivers are put by
 * hand into the application's slot, which both the tests and the handlers read and empty. The last
 * test stands apart from the fixture and exercises only the daemon's pid file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/ApplicationDriverHost.h"
#include "app/DaemonProcess.h"
#include "app/LocalApplication.h"
#include "core/AppExitRequestPayload.h"
#include "core/ErrorText.h"
#include "core/EventIds.h"
#include "core/FileCustomLog.h"
#include "core/GetPasswordPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/Translation.h"
#include "ipc/IPCServer.h"
#include "support/ClientProcess.h"
#include "support/FakeDrivers.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "usb/ClientDriver.h"

// The exit chain, the cleanup and the console's answers, handler by handler
// on an application whose bus keeps what is posted.
namespace {

// Only queuing is intercepted. ProcessEvent is inherited unchanged and still runs bound handlers
// at once, which the cleanup test uses to see whether any are left.
class RecordingBus : public wxEvtHandler {
public:
    // QueueEvent passes ownership of a heap event, so each goes into a unique_ptr. The cast is
    // unchecked: whatever is queued here must really be a wxThreadEvent.
    void QueueEvent(wxEvent* event) override { events.emplace_back(static_cast<wxThreadEvent*>(event)); }
    std::vector<int> ids() const
    {
        std::vector<int> out;
        for (const auto& e : events)
            out.push_back(e->GetId());
        return out;
    }
    std::vector<std::unique_ptr<wxThreadEvent>> events;
};

// A driver with a number of bound devices and no kernel side.
class ExitDriver : public KernelFreeDriver {
public:
    // Binds the devices with numbers counted from 1, so that no two are alike: for two devices the
    // calls are bind(1, 1, 1) and bind(1, 2, 2). With zero devices the driver exists but is not in
    // use.
    ExitDriver(LocalApplication* app, wxEvtHandler* bus, size_t devices)
        : KernelFreeDriver(bus, std::make_unique<ApplicationDriverHost>(app))
    {
        for (size_t i = 0; i < devices; ++i)
            bind(1, uint32_t(i + 1), uint16_t(i + 1));
    }
};

wxThreadEvent exitRequest(bool warn)
{
    wxThreadEvent event(wxEVT_THREAD, ID_APP_EXIT_REQUEST);
    AppExitRequestPayload payload;
    payload.warnIfInUse = warn;
    event.SetPayload(payload);
    return event;
}

class ExitTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the application goes first, while the bus it
    // points to and the directory holding its files still exist.
    TempDir dir;
    RecordingBus bus;
    LocalApplication app{nullptr};

    void SetUp() override
    {
        app.setTestBus(&bus);
        // The path must be set before the load, or the configuration would not come from the
        // temporary directory.
        app.setConfigPath(dir.file("qb.ini"));
        app.initializeAndLoadConfig();
        setCurrentLanguage("EN-US");
    }
    void TearDown() override
    {
        // The slot is a reference to the application's own pointer, so clearing it keeps the
        // application from seeing a deleted driver. After a test whose cleanup already emptied it,
        // the delete acts on null and does nothing.
        delete app.clientDriverSlot();
        app.clientDriverSlot() = nullptr;
    }
    // The command channel on private paths, as start-up makes it.
    bool startChannel()
    {
        // The paths have to be in place before startIPCServer. The result is true only if the
        // server started and its socket also exists on disk.
        app.commandChannelPaths().requestPipe = dir.file("req");
        app.commandChannelPaths().responsePipe = dir.file("resp");
        app.commandChannelPaths().socketDirectory = dir.file("sock");
        app.bindHandlers();
        return app.startIPCServer() && access(app.commandChannelPaths().socketPath().c_str(), F_OK) == 0;
    }
    // Compares whole lines, so a longer line that merely contains the text does not count.
    bool logged(LogCapture& log, const std::string& text)
    {
        for (const std::string& line : log.lines())
            if (line == text)
                return true;
        return false;
    }
};

TEST_F(ExitTest, ExitRequestStopsTheDriverFirstAndAsksOnlyWhenTold)
{
    // With no GUI to ask in, the question shows up as a log line that carries the assumed answer.
    const std::string question = std::string(translate("QUIT_WHILE_USING_MSG").utf8_str()) + " -> defaulting to YES";
    struct Case {
        bool driver;
        size_t devices;
        bool warn;
        bool asks;
        // The one event expected on the bus. With a driver the chain goes on to stop it, even when
        // it has no devices; without one it goes straight to the cleanup. The question needs both
        // devices and the warn flag, so two devices with warn false are stopped silently.
        int posted;
    } cases[] = {
        {true, 2, true, true, ID_SHUTDOWN_DRIVER},   {true, 2, false, false, ID_SHUTDOWN_DRIVER},
        {true, 0, true, false, ID_SHUTDOWN_DRIVER},  {false, 0, true, false, ID_APP_CLEANUP},
    };
    for (const Case& c : cases) {
        delete app.clientDriverSlot();
        app.clientDriverSlot() = c.driver ? new ExitDriver(&app, &bus, c.devices) : nullptr;
        bus.events.clear();
        // A new capture for each case, so that a question logged in an earlier round cannot
        // satisfy a later one.
        LogCapture log;
        wxThreadEvent event = exitRequest(c.warn);
        app.handleAppExitRequest(event);
        EXPECT_EQ(bus.ids(), std::vector<int>{c.posted}) << c.devices << c.warn;
        EXPECT_EQ(logged(log, question), c.asks) << c.devices << c.warn;
    }
    // Without its payload the request is dropped.
    bus.events.clear();
    wxThreadEvent bare(wxEVT_THREAD, ID_APP_EXIT_REQUEST);
    app.handleAppExitRequest(bare);
    EXPECT_TRUE(bus.events.empty());
}

TEST_F(ExitTest, ExitForServiceInstallWaitsWhileDevicesAreInUse)
{
    app.clientDriverSlot() = new ExitDriver(&app, &bus, 1);
    wxThreadEvent event(wxEVT_THREAD, ID_EXIT_FOR_SERVICE_INSTALL);
    app.handleExitForServiceInstall(event);
    // An assertion rather than an expectation, because events[0] is read next and must exist.
    ASSERT_EQ(bus.ids(), std::vector<int>{ID_SHOW_MESSAGE});
    MessageBoxEvent message;
    ASSERT_TRUE(readPayload(*bus.events[0], message));
    EXPECT_EQ(message.style, 0x204u);
    EXPECT_EQ(message.text, translate("INSTALL_SERVICE_BUSY_USING_MSG"));

    // The same event is delivered again with an idle driver in the slot. Now the exit is
    // requested, with the warning off, so the next handler would not ask.
    delete app.clientDriverSlot();
    app.clientDriverSlot() = new ExitDriver(&app, &bus, 0);
    bus.events.clear();
    app.handleExitForServiceInstall(event);
    ASSERT_EQ(bus.ids(), std::vector<int>{ID_APP_EXIT_REQUEST});
    AppExitRequestPayload request;
    ASSERT_TRUE(readPayload(*bus.events[0], request));
    EXPECT_FALSE(request.warnIfInUse);
}

TEST_F(ExitTest, PasswordRequestIsAnsweredEmptyAndReleasesTheAsker)
{
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    wxString answer;
    GetPasswordPayload request;
    request.prompt = "Key password";
    request.mutex = &mutex;
    request.cond = &cond;
    request.done = &done;
    request.answer = &answer;
    // The request carries only pointers to these locals, so they must outlive both the handler and
    // the thread. Waiting on done covers either order: if the handler answers before the thread
    // waits, the predicate is already true and no notification is missed.
    std::atomic<bool> released{false};
    std::thread asker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return done; });
        released = true;
    });
    LogCapture log;
    wxThreadEvent event(wxEVT_THREAD, ID_GET_PASSWORD);
    event.SetPayload(request);
    app.handleSynchronousGetPassword(event);
    // Joining comes before the answer is read. A handler that never set done would make the test
    // hang here instead of failing.
    asker.join();
    EXPECT_TRUE(released);
    EXPECT_TRUE(answer.empty());
    EXPECT_TRUE(logged(log, "Unable to get password with no GUI"));
}

TEST_F(ExitTest, ApplicationQueryIsAnsweredToTheAsker)
{
    RecordingBus asker;
    wxThreadEvent query(wxEVT_THREAD, ID_APPLICATION_QUERY);
    // The event object names who asked. The reply is queued on that object, with the application's
    // bus as its sender, and nothing goes onto the bus itself.
    query.SetEventObject(&asker);
    app.handleApplicationQuery(query);
    ASSERT_EQ(asker.ids(), std::vector<int>{ID_APPLICATION_QUERY_REPLY});
    EXPECT_EQ(asker.events[0]->GetEventObject(), &bus);
    EXPECT_TRUE(bus.events.empty());

    // Without an event object there is nobody to answer, so the asker's count stays at the one
    // earlier reply.
    wxThreadEvent anonymous(wxEVT_THREAD, ID_APPLICATION_QUERY);
    app.handleApplicationQuery(anonymous);
    EXPECT_EQ(asker.events.size(), 1u);
}

TEST_F(ExitTest, CleanupReleasesEverythingStartUpMade)
{
    // This also binds the handlers, without which the last check of the test would prove nothing.
    ASSERT_TRUE(startChannel());
    app.clientDriverSlot() = new ExitDriver(&app, &bus, 0);
    app.setDaemonMode(true);
    app.daemonProcess().setPidFilePath(dir.file("qbclient.pid"));
    std::ofstream(app.daemonProcess().pidFilePath()) << getpid();
    app.setDeleteConfigOnExit();
    // Writing a value makes the configuration file exist. The assertion below confirms it, since a
    // file that never existed would also pass as removed.
    app.writeConfigString("/Test/Value", "x");
    ASSERT_EQ(access(app.configPath().fn_str(), F_OK), 0);

    wxThreadEvent cleanup(wxEVT_THREAD, ID_APP_CLEANUP);
    app.handleAppCleanup(cleanup);
    EXPECT_EQ(app.commandServer(), nullptr);
    EXPECT_EQ(app.clientDriverSlot(), nullptr);
    const PosixIPCServer::Paths& channel = app.commandChannelPaths();
    for (const std::string& path : {channel.requestPipe, channel.responsePipe, channel.socketDirectory,
                                    dir.file("qbclient.pid"), std::string(app.configPath().fn_str())})
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " is still there";

    // Every handler is gone: an exit request reaches nobody now.
    wxThreadEvent late = exitRequest(false);
    // Whatever the cleanup itself posted is dropped first, so that the bus shows only the effect
    // of the late request.
    bus.events.clear();
    EXPECT_FALSE(bus.ProcessEvent(late));
    EXPECT_TRUE(bus.events.empty());
}

TEST_F(ExitTest, WhatThreadsLogWhileStoppingReachesTheLogFile)
{
    ASSERT_TRUE(startChannel());
    // A driver with a worker thread that has its last word as it is stopped.
    struct LastWordDriver : ExitDriver {
        using ExitDriver::ExitDriver;
        ~LastWordDriver() override
        {
            // By default wxLog buffers what other threads log until the main thread flushes it.
            // The line therefore reaches the file only if a flush follows the driver's deletion.
            std::thread([] { wxLogError("driver worker stopped"); }).join();
        }
    };
    app.clientDriverSlot() = new LastWordDriver(&app, &bus, 0);
    const std::string path = dir.file("client.log");
    auto* file = new FileCustomLog(path, &bus);
    file->openLogFile();
    // SetActiveTarget returns the old target without deleting it. It is put back before the file
    // target is deleted, so wxLog never points at a freed object.
    wxLog* previous = wxLog::SetActiveTarget(file);

    wxThreadEvent cleanup(wxEVT_THREAD, ID_APP_CLEANUP);
    app.handleAppCleanup(cleanup);
    // Read before the target goes, as the framework's tear-down would close it.
    const std::string written = readWholeFile(path);
    wxLog::SetActiveTarget(previous);
    delete file;
    // On Linux, accept on a listening socket that has been shut down fails with EINVAL, which is
    // 22. This line is thus the server thread's own last message.
    EXPECT_NE(written.find("IPC Server accept AF_LOCAL socket failed, error 22 (Invalid argument)"), std::string::npos)
        << written;
    EXPECT_NE(written.find("driver worker stopped"), std::string::npos) << written;
}

// A pid file that cannot be removed is told on standard error on a line of
// its own, so that what is written next does not run on; once only.
TEST(DaemonProcessTest, APidFileThatCannotBeRemovedIsToldOnALineOfItsOwn)
{
    TempDir dir;
    DaemonProcess daemon;
    daemon.setPidFilePath(dir.path()); // a directory: unlink fails with EISDIR
    testing::internal::CaptureStderr();
    daemon.removePidFile();
    daemon.removePidFile();
    // The whole captured text is compared, so a second copy from the second call or a missing
    // newline fails.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error 21,  unlinking daemon pid file, " + std::string(systemErrorText(EISDIR).utf8_str()) + "\n");
}

} // namespace
