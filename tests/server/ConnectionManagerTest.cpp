#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "app/LocalApplication.h"
#include "app/ProgramLookupServices.h"
#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/HostPortPayload.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "server/Connection.h"
#include "server/ConnectionManager.h"
#include "server/LookupService.h"
#include "server/LoopbackServerEnd.h"
#include "server/TCPTransport.h"
#include "support/ConnectionMapProbe.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// A manager on the test's own bus with a real configuration file. Servers
// "found" here are accepted-style transports on socket pairs, so connections
// start at once and no network is needed.
class ConnectionManagerTest : public ::testing::Test {
protected:
    TempDir dir;
    LocalApplication app{nullptr};
    wxEvtHandler bus;
    std::unique_ptr<ConnectionManager> manager;
    std::vector<std::unique_ptr<LoopbackServerEnd>> servers;
    std::vector<ConnectionEvent> connectionEvents;
    std::vector<LookupStateControlEvent> controls;
    int finishedEvents = 0;
    int cleanups = 0;

    void SetUp() override
    {
        app.setConfigPath(dir.file("qbui.ini"));
        app.initializeAndLoadConfig();
        // The manager starts the lookups, and this is the machine's own network.
        app.writeConfigBool("/General/AutoFind", false);
        // Bound before the manager: they run after its handlers.
        bus.Bind(wxEVT_THREAD, &ConnectionManagerTest::onConnectionEvent, this, ID_CONNECTION_EVENT);
        bus.Bind(wxEVT_THREAD, &ConnectionManagerTest::onControl, this, ID_LOOKUP_STATE_CONTROL);
        bus.Bind(wxEVT_THREAD, [this](wxThreadEvent&) { ++cleanups; }, ID_APP_CLEANUP);
    }
    void TearDown() override
    {
        if (manager && manager->connectionCount() != 0)
            shutDown();
        manager.reset();
    }
    void make()
    {
        manager =
            std::make_unique<ConnectionManager>(&app, nullptr, app.protocolHandlers(), makeProgramLookupServices, &bus);
        // Bound after the manager, so called before its handler; only counts.
        bus.Bind(wxEVT_THREAD, [this](wxThreadEvent& e) { ++finishedEvents; e.Skip(); }, ID_CONNECTION_MANAGER_FINISHED);
    }
    void onConnectionEvent(wxThreadEvent& event)
    {
        event.Skip();
        ConnectionEvent e;
        if (readPayload(event, e))
            connectionEvents.push_back(e);
    }
    void onControl(wxThreadEvent& event)
    {
        event.Skip();
        LookupStateControlEvent e;
        if (readPayload(event, e))
            controls.push_back(e);
    }

    // Reports a server on a new socket pair; returns its server end.
    LoopbackServerEnd& found(const char* host, int port, const char* lookupText, uint8_t peerIdByte = 0)
    {
        servers.push_back(std::make_unique<LoopbackServerEnd>());
        LoopbackServerEnd& end = *servers.back();
        LookupStateChangePayload payload;
        auto* transport = new TCPTransport(end.takeClientSocket(), &app, host, port, false);
        // A server reached through the rendezvous carries its peer id.
        transport->transportId[0] = peerIdByte;
        payload.handOverTransport(transport);
        payload.lookupText = lookupText;
        wxThreadEvent event(wxEVT_THREAD, ID_SERVER_FOUND);
        event.SetPayload(payload);
        bus.ProcessEvent(event);
        return end;
    }
    std::vector<uint16_t> ids()
    {
        std::vector<uint16_t> out = manager->connectionIds();
        std::sort(out.begin(), out.end());
        return out;
    }
    bool closed(uint16_t id)
    {
        for (const ConnectionEvent& e : connectionEvents)
            if (e.connectionId == id && e.state == ConnectionEvent::stateClosed)
                return true;
        return false;
    }
    void shutDown()
    {
        postEvent(ID_SHUTDOWN_CONNECTIONS, &bus);
        ASSERT_TRUE(pumpEventsUntil([&] { return cleanups > 0; }, 20s));
    }
};

// Ids are chosen with the map as it stands; dummy entries stand for live
// connections (the search only asks whether an id is taken).
TEST_F(ConnectionManagerTest, ConnectionIdsSkipIdsInUseAndWrapFrom65535To1)
{
    make();
    struct Case {
        std::vector<uint16_t> alive;
        uint16_t next;
        uint16_t expected;
    };
    const Case cases[] = {
        {{}, 1, 1},          {{1}, 1, 2},         {{1, 2, 3}, 1, 4},       {{}, 0, 1},
        {{}, 65535, 65535},  {{65535}, 65535, 1}, {{65535, 1}, 65535, 2},  {{1, 2}, 0, 3},
        {{7}, 5, 5},         {{5, 6}, 5, 7},
    };
    auto* stand = reinterpret_cast<Connection*>(&bus);
    auto& map = ConnectionMapProbe::map(*manager);
    for (const Case& c : cases) {
        map.clear();
        for (uint16_t id : c.alive)
            map[id] = stand;
        manager->nextConnectionId = c.next;
        EXPECT_EQ(manager->chooseConnectionId(), c.expected) << "next " << c.next;
    }
    map.clear();
    for (unsigned id = 1; id <= 65535; ++id)
        map[uint16_t(id)] = stand;
    manager->nextConnectionId = 300;
    EXPECT_EQ(manager->chooseConnectionId(), 0) << "every id in use";
    map.clear();
}

TEST_F(ConnectionManagerTest, IdsKeepIncreasingAcrossClosedConnections)
{
    make();
    found("a", 1, "a:1");
    found("b", 2, "b:2");
    EXPECT_EQ(ids(), (std::vector<uint16_t>{1, 2}));
    postIntEvent(ID_CLOSE_CONNECTION, 1, &bus);
    ASSERT_TRUE(pumpEventsUntil([&] { return ids() == std::vector<uint16_t>{2}; }));
    EXPECT_TRUE(servers[0]->closedByClient() || pumpEventsUntil([&] { return servers[0]->closedByClient(); }));
    found("c", 3, "c:3");
    EXPECT_EQ(ids(), (std::vector<uint16_t>{2, 3}));
}

TEST_F(ConnectionManagerTest, DuplicatesByHostAndPortAreDiscardedAndTheirSocketsClosed)
{
    make();
    struct Case {
        const char* host;
        int port;
        const char* lookupText;
        bool connected;
    };
    // Against a connection to "Server.Example" port 7575 with lookup text
    // "server.example:7575" (the first row).
    const Case cases[] = {
        {"Server.Example", 7575, "server.example:7575", true},
        {"Server.Example", 7575, "other text", false},
        {"server.example", 7575, "server.example:7575", false}, // what a refresh of the stored list reports
        {"SERVER.EXAMPLE", 7575, "", false},
        {"server.example", 7576, "server.example:7576", true},
        {"10.0.0.5", 7575, "10.0.0.5:7575", true}, // the same server by its address: a second connection
        {"other", 7575, "server.example:7575", false}, // the lookup text of a connection before its hello
    };
    size_t expectedConnections = 0;
    for (const Case& c : cases) {
        LoopbackServerEnd& end = found(c.host, c.port, c.lookupText);
        if (c.connected)
            ++expectedConnections;
        EXPECT_EQ(ids().size(), expectedConnections) << c.host << ":" << c.port << " '" << c.lookupText << "'";
        if (!c.connected) {
            EXPECT_TRUE(pumpEventsUntil([&] { return end.closedByClient(); })) << "discarded socket left open";
        }
    }
}

TEST_F(ConnectionManagerTest, AfterTheHelloTheServerSerialIsTheIdentity)
{
    make();
    LoopbackServerEnd& first = found("a", 1, "a:1");
    ASSERT_TRUE(first.sendHello("SER-42"));
    ASSERT_TRUE(pumpEventsUntil([&] {
        wxString serial;
        manager->withConnection(1, [&](Connection& c) { serial = c.getServerSerial(); });
        return serial == "SER-42";
    }));
    EXPECT_EQ(manager->getConnectionLookupText(1), "SER-42");
    EXPECT_EQ(manager->getConnectionLookupText(9), "");
    found("b", 2, "SER-42");
    EXPECT_EQ(ids().size(), 1u) << "same serial under another address";
    found("c", 3, "ser-42");
    EXPECT_EQ(ids().size(), 2u) << "the serial is compared exactly";
    found("a", 1, "a:1");
    EXPECT_EQ(ids().size(), 2u) << "same host and port";
}

TEST_F(ConnectionManagerTest, AnEmptyLookupTextNeverMatchesAConnectionWithoutHello)
{
    make();
    found("10.0.0.1", 7575, "");
    found("10.0.0.2", 7575, "");
    EXPECT_EQ(ids().size(), 2u);
}

// Servers reached through the rendezvous all come with a role text, not an
// identity: they are told apart by their peer ids.
TEST_F(ConnectionManagerTest, RendezvousServersAreKnownByTheirPeerIds)
{
    make();
    found("10.0.0.1", 4001, "client", 1);
    found("10.0.0.2", 4002, "client", 2);
    EXPECT_EQ(ids().size(), 2u) << "a second server with the same text";
    LoopbackServerEnd& again = found("10.0.0.3", 4003, "server", 1);
    EXPECT_EQ(ids().size(), 2u) << "the first server again, from another address";
    EXPECT_TRUE(pumpEventsUntil([&] { return again.closedByClient(); }));
    found("10.0.0.4", 7575, "client");
    EXPECT_EQ(ids().size(), 2u) << "a server without a peer id still goes by its text";
}

TEST_F(ConnectionManagerTest, HeldServersAreDiscardedUntilReleased)
{
    make();
    postEvent(ID_HOLD_CONNECTIONS, &bus);
    ASSERT_TRUE(settleQueue(bus));
    LoopbackServerEnd& held = found("a", 1, "a:1");
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(pumpEventsUntil([&] { return held.closedByClient(); })) << "the accepted socket of a held server";
    postEvent(ID_RELEASE_CONNECTIONS, &bus);
    ASSERT_TRUE(settleQueue(bus));
    found("a", 1, "a:1");
    EXPECT_EQ(ids(), std::vector<uint16_t>{1});
}

TEST_F(ConnectionManagerTest, RemovingAManualEntryClosesTheConnectionWithThatHostAndPort)
{
    int passedOn = 0;
    bus.Bind(wxEVT_THREAD, [&passedOn](wxThreadEvent&) { ++passedOn; }, ID_MANUAL_HUB_REMOVE);
    make();
    found("a", 1, "one");
    found("b", 1, "two");
    found("a", 2, "three");
    HostPortPayload entry;
    entry.host = "A"; // the list keeps lower case; the host text is compared without regard to case
    entry.port = 1;
    postPayloadEvent(ID_MANUAL_HUB_REMOVE, entry, &bus);
    ASSERT_TRUE(pumpEventsUntil([&] { return closed(1) && ids().size() < 3; }));
    ASSERT_TRUE(settleQueue(bus));
    EXPECT_EQ(ids(), (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(passedOn, 1) << "the manual list must see the event too";
}

TEST_F(ConnectionManagerTest, ThePeriodicRefreshAsksEveryServiceToLookAgain)
{
    app.writeConfigInt("/General/AutoRefreshLookupPeriod", 1, true);
    make();
    auto refreshes = [&] {
        return std::count_if(controls.begin(), controls.end(), [](const LookupStateControlEvent& c) {
            return c.serviceName.empty() && c.command == LookupService::commandRefresh;
        });
    };
    ASSERT_TRUE(pumpEventsUntil([&] { return refreshes() >= 2; }, 10s));
    shutDown();
    long after = refreshes();
    // A stopped timer gives no later event to wait for: a bounded wait of
    // more than one period is the only way to see that it stays quiet.
    pumpEventsFor(1500ms);
    EXPECT_EQ(refreshes(), after) << "refreshes after the shutdown";
}

TEST_F(ConnectionManagerTest, TheSixServicesInTheirOrder)
{
    make();
    std::vector<std::string> names;
    for (LookupService* service : manager->services)
        names.push_back(service->name.ToStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"Bonjour", "Bonjour SSL", "Manual", "Reverse", "SSLReverse",
                                               "Farlume Lookup"}));
}

TEST_F(ConnectionManagerTest, ShutdownWithoutConnectionsEndsInTheCleanupEvent)
{
    make();
    wxThreadEvent shutdown(wxEVT_THREAD, ID_SHUTDOWN_CONNECTIONS);
    bus.ProcessEvent(shutdown);
    // Once the shutdown has begun nothing new is connected: the connection
    // would never be closed and the shutdown would wait for ever.
    LoopbackServerEnd& late = found("late", 1, "late:1");
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(pumpEventsUntil([&] { return late.closedByClient(); }));
    ASSERT_TRUE(pumpEventsUntil([&] { return cleanups > 0; }, 20s));
    EXPECT_EQ(finishedEvents, 1);
    EXPECT_EQ(cleanups, 1);
    EXPECT_TRUE(manager->services.empty());
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.back().command, LookupService::commandStop);
    EXPECT_TRUE(controls.back().serviceName.empty());
}

TEST_F(ConnectionManagerTest, ShutdownClosesEveryConnectionFirst)
{
    make();
    for (int i = 0; i < 4; ++i) {
        LoopbackServerEnd& end = found("host", 7000 + i, "");
        if (i % 2 == 0)
            end.sendHello(i == 0 ? "S0" : "S2");
    }
    ASSERT_EQ(ids().size(), 4u);
    shutDown();
    EXPECT_TRUE(ids().empty());
    for (uint16_t id = 1; id <= 4; ++id)
        EXPECT_TRUE(closed(id)) << id;
    for (auto& end : servers)
        EXPECT_TRUE(pumpEventsUntil([&] { return end->closedByClient(); }));
    // A second request changes nothing.
    postEvent(ID_SHUTDOWN_CONNECTIONS, &bus);
    ASSERT_TRUE(settleQueue(bus));
    EXPECT_EQ(cleanups, 1);
}

TEST_F(ConnectionManagerTest, PeerAddressesOfConnections)
{
    make();
    found("a", 1, "a:1");
    // A socket pair has no IP address; an unknown id gives the empty text too.
    EXPECT_EQ(manager->getConnectionIpAsString(1), "");
    EXPECT_EQ(manager->getConnectionIpAsString(2), "");
    EXPECT_EQ(manager->getSSLPeerInfoString(1), "");
}

} // namespace
