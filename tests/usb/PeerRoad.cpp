#include "PeerRoad.h"

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "app/ApplicationDriverHost.h"
#include "app/ProgramLookupServices.h"
#include "core/EventIds.h"
#include "core/ThreadEvents.h"
#include "server/ProtocolHandler.h"

using namespace std::chrono_literals;

void PeerRoadTest::startRoad(const char* devices, const std::vector<std::string>& peerArguments,
                             const std::string& listenTag, const std::function<void(LocalApplication&)>& settings)
{
    std::ofstream(dir.file("devices.json")) << devices;
    std::vector<std::string> arguments{"--auto", "--devices", dir.file("devices.json")};
    arguments.insert(arguments.end(), peerArguments.begin(), peerArguments.end());
    peer = std::make_unique<PeerProcess>(arguments);
    ASSERT_TRUE(peer->running() && peer->port() != 0);

    app.setConfigPath(dir.file("qbui.ini"));
    app.initializeAndLoadConfig();
    app.setAutoFindOnStart(false);
    app.writeConfigBool("/General/AutoFind", false);
    app.writeConfigString("/Settings/ManualHubs", wxString::Format("127.0.0.1:%d", peer->port()));
    if (settings)
        settings(app);
    bus.Bind(
        wxEVT_THREAD,
        [this](wxThreadEvent& event) {
            // Skipped so that other handlers bound to the same event still get it.
            event.Skip();
            ConnectionEvent e;
            if (readPayload(event, e))
                connectionEvents.push_back(e);
        },
        ID_CONNECTION_EVENT);
    bus.Bind(wxEVT_THREAD, [this](wxThreadEvent&) { ++cleanups; }, ID_APP_CLEANUP);

    vhci.platform().fixedRelease = "6.1.0-58-amd64";
    driver = new LinuxClientDriver(&bus, std::make_unique<ApplicationDriverHost>(&app), &vhci.platform());
    // Built from a count because a literal starting with a zero byte would give an empty string;
    // the process id keeps parallel runs apart.
    driver->listenName = std::string(1, '\0') + "qbtest-" + listenTag + "-" + std::to_string(getpid());
    ASSERT_TRUE(driver->start());
    __atomic_store_n(&app.clientDriverSlot(), static_cast<ClientDriver*>(driver), __ATOMIC_RELEASE);

    manager = std::make_unique<ConnectionManager>(&app, app.driverAnswers(), app.protocolHandlers(),
                                                  makeProgramLookupServices, &bus);
    app.setConnectionManager(manager.get());
}

void PeerRoadTest::TearDown()
{
    if (manager) {
        postEvent(ID_SHUTDOWN_CONNECTIONS, &bus);
        EXPECT_TRUE(pumpEventsUntil([&] { return cleanups > 0; }, 20s));
    }
    // Cleared before the driver is stopped and deleted, so that a later reader of the slot finds
    // null.
    __atomic_store_n(&app.clientDriverSlot(), static_cast<ClientDriver*>(nullptr), __ATOMIC_RELEASE);
    if (driver != nullptr)
        driver->stop();
    app.setConnectionManager(nullptr);
    manager.reset();
    delete driver;
    bus.DeletePendingEvents();
    peer.reset();
}
