#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VhciStandIn.h"
#include "app/LocalApplication.h"
#include "core/ConnectionEvent.h"
#include "server/ConnectionManager.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"
#include "usb/LinuxClientDriver.h"

// The whole road to the independent test server: the vhci_hcd stand-in, the
// real driver on the program's driver host, the connection manager with the
// server as its one manual hub, and the test server on loopback serving the
// devices of a fixture. The connection events are kept; the tear-down shuts
// the connections down and stops the driver.
class PeerRoadTest : public ::testing::Test {
protected:
    // Starts it all; settings writes what the test needs into the
    // configuration before the manager starts (may be empty). Fails the
    // test (fatally) when a part does not start.
    void startRoad(const char* devices, const std::vector<std::string>& peerArguments, const std::string& listenTag,
                   const std::function<void(LocalApplication&)>& settings = {});
    void TearDown() override;

    TempDir dir;
    VhciStandIn vhci{dir.path()};
    wxEvtHandler bus;
    LocalApplication app{nullptr};
    std::unique_ptr<PeerProcess> peer;
    std::unique_ptr<ConnectionManager> manager;
    LinuxClientDriver* driver = nullptr;
    std::vector<ConnectionEvent> connectionEvents;
    int cleanups = 0;
};
