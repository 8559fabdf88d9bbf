// When the system refuses a new thread the client logs it and goes on: the
// connection concerned fails and closes, the manager still shuts down, and
// found servers beyond the bound on connections are let go.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ConnectionEvents.h"
#include "support/ConnectionMapProbe.h"
#include "support/LogCapture.h"
#include "LoopbackServerEnd.h"
#include "app/LocalApplication.h"
#include "app/ProgramLookupServices.h"
#include "core/EventIds.h"
#include "core/LookupStateChangePayload.h"
#include "core/ThreadStart.h"
#include "server/Connection.h"
#include "server/ConnectionManager.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "support/TestSupport.h"
#include "usb/DriverSlotAnswers.h"

namespace {

using namespace std::chrono_literals;

// Gives each test its own settings, event bus and event record. What is posted to the bus is
// handled only while a test pumps events, so the tests wait with pumpEventsUntil instead of
// sleeping.
class ThreadStartFailureTest : public ::testing::Test {
protected:
    TempDir dir;
    LocalApplication app{nullptr};
    wxEvtHandler bus;
    ClientDriver* driver = nullptr;
    DriverSlotAnswers driverAnswers{driver};
    ConnectionEvents events{bus};

    void SetUp() override
    {
        // The path must be set before loading, so that the settings come from the temporary
        // directory and not from the user's own file.
        app.setConfigPath(dir.file("qbui.ini"));
        app.initializeAndLoadConfig();
        // No search on the machine's own network.
        app.writeConfigBool("/General/AutoFind", false);
    }
    void TearDown() override
    {
        // The injection is not part of the fixture and would outlast it. TearDown also runs after
        // a failed ASSERT, so a failure not yet used up cannot reach the next test.
        threadstart::injectFailures("", 0);
    }
    // Copies the first closed event recorded for the id into out, and leaves out untouched while
    // there is none, so it can be polled as a pump condition.
    bool finalEvent(uint16_t id, ConnectionEvent& out)
    {
        for (const ConnectionEvent& e : events.of(id))
            if (e.state == ConnectionEvent::stateClosed) {
                out = e;
                return true;
            }
        return false;
    }
};

TEST_F(ThreadStartFailureTest, AConnectionWithoutItsThreadFailsAndCloses)
{
    struct Case {
        const char* thread;
        bool connects; // the transport still has to connect
        bool hello;
        bool error;    // the final record says the connection failed
    };
    // Only "close" ends without an error, because there the test itself asks for the end. The two
    // cases that connect go to a port that refuses them; the others start from a socket that is
    // already connected.
    const Case cases[] = {
        {"connect", true, false, true},  {"writer", false, false, true},
        {"reader", false, false, true},  {"receive", false, false, true},
        {"ping", false, false, true},    {"protocol handler", false, true, true},
        {"delayed close", true, false, true}, {"close", false, false, false},
    };
    uint16_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        // The event record is shared by all the cases, so each needs a new id; otherwise the
        // closed event of an earlier case would end the wait at once.
        ++id;
        LogCapture log;
        LoopbackServerEnd server;
        // Set before the connection exists, since its threads may start as early as the
        // constructor. The name must be the one used in the log line checked below, as in "Could
        // not start the writer thread".
        threadstart::injectFailures(c.thread, 1);
        // A server that is still to be connected is one nobody listens for.
        auto* transport = c.connects ? new TCPTransport(-1, &app, "127.0.0.1", 1, false)
                                     : new TCPTransport(server.takeClientSocket(), &app, "pair", 0, false);
        auto connection = std::make_unique<Connection>(id, "lookup", transport, &app, &driverAnswers,
                                                       ProtocolHandler::factory(), &bus);
        // The protocol handler case is the one that needs the server's greeting before its failure
        // can show.
        if (c.hello) {
            ASSERT_TRUE(server.sendHello());
        }
        if (std::string(c.thread) == "close")
            postIntEvent(ID_CLOSE_CONNECTION, id, &bus);
        ConnectionEvent last;
        ASSERT_TRUE(pumpEventsUntil([&] { return finalEvent(id, last); }, 20s)) << log.all();
        EXPECT_EQ(last.error, c.error);
        EXPECT_TRUE(log.contains(std::string("Could not start the ") + c.thread + " thread")) << log.all();
    }
}

TEST_F(ThreadStartFailureTest, TheManagerShutsDownWithoutItsShutdownThread)
{
    int cleanups = 0;
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++cleanups; }, ID_APP_CLEANUP);
    LogCapture log;
    // Must come before the manager is made: the log is checked right after the constructor, with
    // no events pumped between.
    threadstart::injectFailures("lookup refresh", 1);
    ConnectionManager manager(&app, nullptr, app.protocolHandlers(), makeProgramLookupServices, &bus);
    EXPECT_TRUE(log.contains("Could not start the lookup refresh thread")) << log.all();

    // Keeps the server ends open until the test is over; if they closed in the loop, the
    // connections could end before all three are counted.
    std::vector<std::unique_ptr<LoopbackServerEnd>> servers;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<LoopbackServerEnd>());
        LookupStateChangePayload payload;
        payload.handOverTransport(new TCPTransport(servers.back()->takeClientSocket(), &app, "pair", 7000 + i, false));
        // Ports 7000 to 7002 give each server a lookup text of its own, so that they are three
        // different servers.
        payload.lookupText = wxString::Format("pair:%d", 7000 + i);
        postPayloadEvent(ID_SERVER_FOUND, payload, &bus);
    }
    ASSERT_TRUE(pumpEventsUntil([&] {
        return manager.connectionCount() == 3;
    }));
    // Injected only once three connections stand, so that the shutdown has something to close. The
    // cleanup event must still arrive and the map be empty, though the thread is refused.
    threadstart::injectFailures("connection shutdown", 1);
    postEvent(ID_SHUTDOWN_CONNECTIONS, &bus);
    ASSERT_TRUE(pumpEventsUntil([&] { return cleanups > 0; }, 20s)) << log.all();
    EXPECT_EQ(manager.connectionCount(), 0u);
}

TEST_F(ThreadStartFailureTest, ServersBeyondTheBoundAreDiscarded)
{
    ConnectionManager manager(&app, nullptr, app.protocolHandlers(), makeProgramLookupServices, &bus);
    // Stand-ins fill the map: the bound only counts entries.
    auto* stand = reinterpret_cast<Connection*>(&bus);
    auto& map = ConnectionMapProbe::map(manager);
    // The keys run from 1001 to 1512, which fits in 16 bits, and fill the map exactly to its
    // bound.
    for (uint16_t id = 1; id <= ConnectionManager::maxConnections; ++id)
        map[uint16_t(id + 1000)] = stand;
    // Made outside the loop, so that the count below covers all three rounds. The second round
    // spells the host "One-More", and must still pass for the same server.
    LogCapture log;
    // The same server found at every refresh is said once.
    for (int round = 0; round < 3; ++round) {
        LoopbackServerEnd server;
        LookupStateChangePayload payload;
        payload.handOverTransport(new TCPTransport(server.takeClientSocket(), &app,
                                                   round == 1 ? "One-More" : "one-more", 7575, false));
        payload.lookupText = "one-more:7575";
        wxThreadEvent event(wxEVT_THREAD, ID_SERVER_FOUND);
        event.SetPayload(payload);
        // ProcessEvent runs the handler before it returns, unlike a posted event, so the count can
        // be checked on the next line.
        bus.ProcessEvent(event);
        EXPECT_EQ(manager.connectionCount(), ConnectionManager::maxConnections);
        EXPECT_TRUE(pumpEventsUntil([&] { return server.closedByClient(); })) << "the socket was not closed";
    }
    EXPECT_EQ(log.count("Already 512 connections, the most there may be: not connecting to one-more:7575"), 1u)
        << log.all();

    map.clear();
    int cleanups = 0;
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++cleanups; }, ID_APP_CLEANUP);
    postEvent(ID_SHUTDOWN_CONNECTIONS, &bus);
    ASSERT_TRUE(pumpEventsUntil([&] { return cleanups > 0; }, 20s));
}

} // namespace
