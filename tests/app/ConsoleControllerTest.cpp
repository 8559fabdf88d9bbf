// The console front end: message events become log records as they are, the
// bindings go when asked, and the device monitor lives as long as it does.

#include <gtest/gtest.h>

#include "app/ConsoleController.h"
#include "app/DeviceWorkflowFixture.h"
#include "core/MessageBoxEvent.h"

namespace {

int monitorStarts = 0;
int monitorStops = 0;
int startResult = 0;
int startMonitor()
{
    ++monitorStarts;
    return startResult;
}
void stopMonitor()
{
    ++monitorStops;
}

struct ConsoleControllerTest : ::testing::Test {
    wxEvtHandler bus;
    void SetUp() override
    {
        monitorStarts = monitorStops = 0;
        startResult = 0;
    }
    void post(int id, const char* text)
    {
        postPayloadEvent(id, MessageBoxEvent(text, 0x204), &bus);
        for (int i = 0; i < 10 && wxTheApp->HasPendingEvents(); ++i)
            wxTheApp->ProcessPendingEvents();
    }
};

TEST_F(ConsoleControllerTest, MessagesAreLoggedAsTheyAreUntilTheBindingsGo)
{
    ConsoleController controller("file.log", nullptr, true, &bus);
    LogCapture log;
    post(ID_SHOW_MESSAGE, "single %s %n 100%");
    post(ID_SHOW_COALESCABLE_MESSAGE, "again");
    post(ID_SHOW_COALESCABLE_MESSAGE, "again");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"single %s %n 100%", "again", "again"}));

    controller.unbindMessageBoxHandlers();
    post(ID_SHOW_MESSAGE, "late");
    post(ID_SHOW_COALESCABLE_MESSAGE, "late");
    EXPECT_EQ(log.lines().size(), 3u) << log.all();
}

TEST_F(ConsoleControllerTest, AMessageIsNotPassedOn)
{
    int reached = 0;
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++reached; }, ID_SHOW_MESSAGE);
    ConsoleController controller("", nullptr, false, &bus);
    LogCapture log;
    post(ID_SHOW_MESSAGE, "once");
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ConsoleControllerTest, TheMonitorRunsFromConstructionToDestruction)
{
    {
        ConsoleController controller("", nullptr, false, &bus, DeviceMonitorControl{&startMonitor, &stopMonitor});
        EXPECT_EQ(monitorStarts, 1);
        EXPECT_EQ(monitorStops, 0);
        EXPECT_TRUE(controller.monitorRunning());
    }
    EXPECT_EQ(monitorStops, 1);

    // A monitor that did not start is not stopped.
    startResult = 11;
    LogCapture log;
    {
        ConsoleController controller("", nullptr, false, &bus, DeviceMonitorControl{&startMonitor, &stopMonitor});
        EXPECT_FALSE(controller.monitorRunning());
    }
    EXPECT_EQ(monitorStops, 1);
    EXPECT_TRUE(log.contains("Error 11 starting the kernel device monitor")) << log.all();
}

// Deleted without the cleanup's unbinding, the controller leaves nothing
// behind that a later message could reach.
TEST_F(ConsoleControllerTest, DestructionUnbinds)
{
    auto* controller = new ConsoleController("", nullptr, false, &bus);
    delete controller;
    LogCapture log;
    post(ID_SHOW_MESSAGE, "after");
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
