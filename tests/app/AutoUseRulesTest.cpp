// Auto-use rules against a real configuration file: the decision on every
// device event (rule keys, delay, kick-off, binds the server put off), the
// toggles and their exclusivity, the requests by address and by name, and
// clearing every rule.

#include <utility>

#include <gtest/gtest.h>

#include "app/AutoUseRules.h"
#include "app/DeviceWorkflowFixture.h"
#include "core/ClearAutoUsePayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ToggleAutoUsePayload.h"

namespace {

using namespace std::chrono_literals;

const char* const delayKey = "/General/AutoUseDelaySec";

class AutoUseRulesTest : public DeviceWorkflowFixture {
protected:
    // The toggles the requests post, seen before the rules act on them.
    std::vector<ToggleAutoUsePayload> toggles;

    void SetUp() override
    {
        DeviceWorkflowFixture::SetUp();
        for (int id : {ID_TOGGLE_AUTO_USE_HUB, ID_TOGGLE_AUTO_USE_DEVICE_PORT, ID_TOGGLE_AUTO_USE_DEVICE,
                       ID_TOGGLE_AUTO_USE_PORT})
            bus.Bind(
                wxEVT_THREAD,
                [this](wxThreadEvent& event) {
                    event.Skip();
                    ToggleAutoUsePayload t;
                    if (readPayload(event, t))
                        toggles.push_back(t);
                },
                id);
    }

    // No rules, no delay, nothing waiting.
    void resetRules()
    {
        app.deleteConfigGroup("/AutoShare");
        app.writeConfigString(delayKey, "0");
        app.records().lock().deferredBinds().clear();
        app.records().lock().kickedOffDevices().clear();
        if (app.deviceWorkflow().delayedUseScheduler()) {
            app.deviceWorkflow().delayedUseScheduler()->stop();
            app.deviceWorkflow().dropDelayedUses();
        }
        toggles.clear();
        forget();
    }
    std::vector<DelayedUseScheduler::Request> waiting()
    {
        DelayedUseScheduler* scheduler = app.deviceWorkflow().delayedUseScheduler();
        return scheduler ? scheduler->pending() : std::vector<DelayedUseScheduler::Request>();
    }
    std::vector<uint32_t> usedAtOnce()
    {
        std::vector<uint32_t> out;
        for (const auto& use : payloads<QualifiedAddressPayload>(ID_USE_DEVICE))
            out.push_back(use.address);
        return out;
    }
    // A second free device on the same server.
    static DeviceEvent other(uint32_t address)
    {
        DeviceEvent d = device(address);
        d.idProduct = 0x1111;
        return d;
    }
};

// What one device event does with the rules, the delay and the waiting lists.
TEST_F(AutoUseRulesTest, DeviceEventDecision)
{
    enum Kind { freeDevice, usedByUs, usedByOther };
    constexpr int none = -999;
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;
        Kind kind;
        bool kickedOff, deferred;
        size_t usedNow;
        int delayed;          // seconds of the waiting use, or none
        bool deferredLeft;
        bool kickedOffLeft = false;
    } cases[] = {
        {"no rule", {}, freeDevice, false, false, 0, none, false},
        {"device and port", {{devicePortKey, "1"}}, freeDevice, false, false, 1, none, false},
        {"device", {{deviceKey, "1"}}, freeDevice, false, false, 1, none, false},
        {"port", {{portKey, "1"}}, freeDevice, false, false, 1, none, false},
        {"server", {{serverKey, "1"}}, freeDevice, false, false, 1, none, false},
        {"all", {{allKey, "1"}}, freeDevice, false, false, 1, none, false},
        {"all on, device key 0", {{allKey, "1"}, {deviceKey, "0"}}, freeDevice, false, false, 1, none, false},
        {"only 1 is on", {{allKey, "true"}, {serverKey, "2"}, {deviceKey, " 1"}}, freeDevice, false, false, 0, none,
         false},
        {"another server's rule", {{"/AutoShare/SER2", "1"}, {"/AutoShare/lab", "1"}}, freeDevice, false, false, 0,
         none, false},
        {"another port's rule", {{"/AutoShare/SER1.8", "1"}}, freeDevice, false, false, 0, none, false},
        {"used by another client", {{allKey, "1"}}, usedByOther, false, false, 0, none, false},
        {"used here", {{allKey, "1"}}, usedByUs, false, false, 0, none, false},
        {"delay", {{allKey, "1"}, {delayKey, "5"}}, freeDevice, false, false, 0, 5, false},
        {"delay not a number", {{allKey, "1"}, {delayKey, "soon"}}, freeDevice, false, false, 1, none, false},
        {"kicked off", {{portKey, "1"}}, freeDevice, true, false, 0, 3, false},
        {"kicked off, delay wins", {{portKey, "1"}, {delayKey, "5"}}, freeDevice, true, false, 0, 5, false, true},
        {"kicked off, no rule", {}, freeDevice, true, false, 0, none, false, true},
        {"deferred, now free", {}, freeDevice, false, true, 1, none, false},
        {"deferred, now used", {}, usedByOther, false, true, 0, none, false},
        {"deferred, rule on", {{allKey, "1"}}, freeDevice, false, true, 1, none, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetRules();
        connect();
        for (const auto& s : c.settings)
            app.writeConfigString(s.first, s.second);
        if (c.kickedOff)
            app.records().lock().kickedOffDevices().push_back(at(addr));
        if (c.deferred)
            app.records().lock().deferredBinds().push_back({addr, conn, 0});
        deliver(ID_DEVICE_EVENT,
                c.kind == freeDevice ? device() : c.kind == usedByUs ? usedHere() : usedElsewhere());
        EXPECT_EQ(usedAtOnce(), std::vector<uint32_t>(c.usedNow, addr));
        auto later = waiting();
        if (c.delayed == none) {
            EXPECT_TRUE(later.empty());
        } else {
            ASSERT_EQ(later.size(), 1u);
            EXPECT_EQ(later[0].seconds, c.delayed);
            EXPECT_EQ(later[0].address, addr);
        }
        EXPECT_EQ(app.records().lock().deferredBinds().size(), c.deferredLeft ? 1u : 0u);
        EXPECT_EQ(app.records().lock().kickedOffDevices().size(), c.kickedOffLeft ? 1u : 0u);
        deliver(ID_CONNECTION_EVENT, connection(conn, 8));
    }
}

TEST_F(AutoUseRulesTest, RepeatedFreeReportsAskAgainAndOneDeferredRetryIsUsedOnce)
{
    connect();
    app.writeConfigString(devicePortKey, "1");
    deliver(ID_DEVICE_EVENT, device());
    deliver(ID_DEVICE_EVENT, device());
    EXPECT_EQ(usedAtOnce(), std::vector<uint32_t>(2, addr));

    // A bind put off twice is retried once per later free report, without a rule.
    resetRules();
    app.records().lock().deferredBinds() = {{addr, conn, 0}, {addr, conn, 0}};
    deliver(ID_DEVICE_EVENT, usedElsewhere());
    EXPECT_EQ(app.records().lock().deferredBinds().size(), 1u) << "one entry per in-use report";
    deliver(ID_DEVICE_EVENT, device());
    deliver(ID_DEVICE_EVENT, device());
    EXPECT_EQ(usedAtOnce(), std::vector<uint32_t>{addr});
    EXPECT_EQ(count(ID_PERFORM_USE_DEVICE), 1u) << "the use reaches the server";
}

// The retry of a put-off bind is still the request of the command that asked:
// it goes under that command's ticket, which is dropped before sending once
// the command has been answered FAILED.
TEST_F(AutoUseRulesTest, APutOffBindIsRetriedUnderTheTicketOfTheCommandThatAsked)
{
    connect();
    deliver(ID_BIND_DEFERRED, at(addr), 41);
    deliver(ID_DEVICE_EVENT, device());
    for (int id : {ID_USE_DEVICE, ID_PERFORM_USE_DEVICE}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(count(id), 1u);
        EXPECT_EQ(posted[id].front()->GetInt(), 41);
    }
}

// A negative delay uses the device at once, from the waiting thread.
TEST_F(AutoUseRulesTest, NegativeDelayUsesFromTheThread)
{
    connect();
    app.writeConfigString(allKey, "1");
    app.writeConfigString(delayKey, "-1");
    deliver(ID_DEVICE_EVENT, device());
    ASSERT_TRUE(pumpEventsUntil([&] { return count(ID_PERFORM_USE_DEVICE) > 0; }, 10s));
    EXPECT_EQ(usedAtOnce(), std::vector<uint32_t>{addr});
}

TEST_F(AutoUseRulesTest, DeviceLevelTogglesExcludeEachOther)
{
    connect();
    deliver(ID_DEVICE_EVENT, device());
    struct Step {
        int request;
        const char* devicePort;
        const char* device;
        const char* port;
        size_t uses; // uses asked for so far
    } steps[] = {
        {ID_AUTO_USE_DEVICE_PORT, "1", "0", "0", 1},
        {ID_AUTO_USE_DEVICE, "0", "1", "0", 2},
        {ID_AUTO_USE_PORT, "0", "0", "1", 3},
        // Off again: the other two are still written "0".
        {ID_AUTO_USE_PORT, "0", "0", "0", 3},
        {ID_AUTO_USE_DEVICE, "0", "1", "0", 4},
        {ID_AUTO_USE_DEVICE, "0", "0", "0", 4},
    };
    for (const Step& s : steps) {
        deliver(s.request, at(addr));
        EXPECT_EQ(config(devicePortKey), s.devicePort) << s.request;
        EXPECT_EQ(config(deviceKey), s.device) << s.request;
        EXPECT_EQ(config(portKey), s.port) << s.request;
        EXPECT_EQ(count(ID_USE_DEVICE), s.uses) << s.request;
    }
    // The file on disk holds the product id first, both ids in decimal.
    EXPECT_NE(readWholeFile(dir.file("qbui.ini")).find("SER1.24577.1027.7=0"), std::string::npos)
        << readWholeFile(dir.file("qbui.ini"));

    // Turning on the device rule while the device-and-port key reads "1".
    app.writeConfigString(devicePortKey, "1");
    deliver(ID_AUTO_USE_DEVICE, at(addr));
    EXPECT_EQ(config(deviceKey), "1");
    EXPECT_EQ(config(devicePortKey), "0");

    // A device in use is not asked for again, and a delay is honoured.
    resetRules();
    deliver(ID_DEVICE_EVENT, usedElsewhere());
    deliver(ID_AUTO_USE_PORT, at(addr));
    EXPECT_EQ(config(portKey), "1");
    EXPECT_EQ(count(ID_USE_DEVICE), 0u);
    deliver(ID_DEVICE_EVENT, device());
    forget();
    app.writeConfigString(delayKey, "5");
    deliver(ID_AUTO_USE_DEVICE_PORT, at(addr));
    EXPECT_EQ(count(ID_USE_DEVICE), 0u);
    ASSERT_EQ(waiting().size(), 1u);
    EXPECT_EQ(waiting()[0].seconds, 5);
}

TEST_F(AutoUseRulesTest, RequestsNameOnlyListedDevicesAndServers)
{
    connect();
    deliver(ID_DEVICE_EVENT, device());
    // Unknown address, unknown connection, unknown server name: nothing.
    deliver(ID_AUTO_USE_DEVICE, at(8));
    deliver(ID_AUTO_USE_PORT, at(addr, 2));
    {
        wxThreadEvent event(wxEVT_THREAD, ID_AUTO_USE_HUB);
        event.SetString("LAB"); // the name's letter case counts
        bus.ProcessEvent(event);
        settle();
    }
    EXPECT_TRUE(toggles.empty());
    EXPECT_EQ(readWholeFile(dir.file("qbui.ini")).find("[AutoShare]"), std::string::npos);

    // By address: filled from the device and its connection.
    deliver(ID_AUTO_USE_DEVICE_PORT, at(addr));
    ASSERT_EQ(toggles.size(), 1u);
    EXPECT_EQ(toggles[0].serverSerial, "SER1");
    EXPECT_EQ(toggles[0].serverName, "lab");
    EXPECT_EQ(toggles[0].serverInterfaceName, "eth0");
    EXPECT_EQ(toggles[0].idProduct, 0x6001);
    EXPECT_EQ(toggles[0].idVendor, 0x0403);
    EXPECT_EQ(toggles[0].address, addr);
    EXPECT_EQ(toggles[0].connectionId, conn);
    EXPECT_EQ(toggles[0].state, 1);

    // By name: the server toggle uses every free device of that server.
    toggles.clear();
    forget();
    deliver(ID_DEVICE_EVENT, other(9));
    {
        wxThreadEvent event(wxEVT_THREAD, ID_AUTO_USE_HUB);
        event.SetString("lab");
        bus.ProcessEvent(event);
        settle();
    }
    ASSERT_EQ(toggles.size(), 1u);
    EXPECT_EQ(toggles[0].serverSerial, "SER1");
    EXPECT_EQ(toggles[0].address, 0u);
    EXPECT_EQ(config(serverKey), "1");
    EXPECT_EQ(usedAtOnce(), (std::vector<uint32_t>{addr, 9}));
}

// "All" and a server toggled on use every free listed device they cover;
// toggled off they use nothing and stop nothing.
TEST_F(AutoUseRulesTest, AllAndServerTogglesUseWhatTheyCover)
{
    connect(1);
    connect(2);
    deliver(ID_DEVICE_EVENT, device(7, 1));
    deliver(ID_DEVICE_EVENT, usedElsewhere(8, 1));
    DeviceEvent second = device(5, 2);
    deliver(ID_DEVICE_EVENT, second);
    {
        // Connection 2 is another server.
        ConnectionEvent c = connection(2);
        c.serverSerial = "SER2";
        c.serverName = "lab2";
        deliver(ID_CONNECTION_EVENT, c);
    }
    forget();
    deliver(ID_TOGGLE_AUTO_USE_ALL);
    EXPECT_EQ(config(allKey), "1");
    std::vector<uint32_t> used = usedAtOnce();
    std::sort(used.begin(), used.end());
    EXPECT_EQ(used, (std::vector<uint32_t>{5, 7}));
    forget();
    deliver(ID_TOGGLE_AUTO_USE_ALL);
    EXPECT_EQ(config(allKey), "0");
    EXPECT_EQ(count(ID_USE_DEVICE) + count(ID_PERFORM_STOP_USING_DEVICE), 0u);

    // The server toggle matches by serial here, by name with the name option,
    // and adds the interface with the interface option.
    struct Case {
        bool byName, byInterface;
        const char* serial;
        const char* name;
        const char* interfaceName;
        const char* key;
        size_t uses;
    } cases[] = {
        {false, false, "SER2", "x", "", "/AutoShare/SER2", 1},
        {true, false, "x", "lab2", "", "/AutoShare/lab2", 1},
        {true, true, "x", "lab2", "eth0", "/AutoShare/lab2|eth0", 1},
        {true, true, "x", "lab2", "eth1", "/AutoShare/lab2|eth1", 0},
        {false, false, "SER3", "lab2", "", "/AutoShare/SER3", 0},
    };
    for (const Case& c : cases) {
        resetRules();
        app.serverNaming().set(c.byName, c.byInterface);
        ToggleAutoUsePayload hub;
        hub.serverSerial = c.serial;
        hub.serverName = c.name;
        hub.serverInterfaceName = c.interfaceName;
        deliver(ID_TOGGLE_AUTO_USE_HUB, hub);
        EXPECT_EQ(config(c.key), "1") << c.key;
        EXPECT_EQ(usedAtOnce(), std::vector<uint32_t>(c.uses, 5)) << c.key;
    }
}

// A run-time change of the name options does not change which keys the
// rules read: the client keeps the choice it started with.
TEST_F(AutoUseRulesTest, KeysFollowTheNameChoiceReadAtStartUp)
{
    app.serverNaming().set(true, false);
    app.writeConfigBool("/General/QualifyByName", false);
    connect();
    app.writeConfigString(serverKey, "1");
    deliver(ID_DEVICE_EVENT, device());
    EXPECT_TRUE(usedAtOnce().empty());
    app.writeConfigString("/AutoShare/lab", "1");
    deliver(ID_DEVICE_EVENT, device());
    EXPECT_EQ(usedAtOnce(), std::vector<uint32_t>{addr});
}

// A server picks its own serial: one that would reach another key is never
// read as a rule nor written, and the toggle says so in the log.
TEST_F(AutoUseRulesTest, HostileServerSerialsReachNoKey)
{
    LogCapture log;
    for (const char* serial : {"../General", "x/../../General/AdminMode", "a=b", "line\nbreak", "."}) {
        SCOPED_TRACE(serial);
        resetRules();
        ConnectionEvent c = connection();
        c.serverSerial = serial;
        deliver(ID_CONNECTION_EVENT, c);
        DeviceEvent d = device();
        d.serverSerial = serial;
        deliver(ID_DEVICE_EVENT, d);
        for (int request : {ID_AUTO_USE_DEVICE_PORT, ID_AUTO_USE_DEVICE, ID_AUTO_USE_PORT})
            deliver(request, at(addr));
        wxThreadEvent byName(wxEVT_THREAD, ID_AUTO_USE_HUB);
        byName.SetString("lab");
        bus.ProcessEvent(byName);
        settle();
        EXPECT_EQ(toggles.size(), 4u) << "the requests were made";
        EXPECT_EQ(count(ID_USE_DEVICE), 0u);
        const std::string ini = readWholeFile(dir.file("qbui.ini"));
        EXPECT_EQ(ini.find("[AutoShare"), std::string::npos) << ini;
        EXPECT_EQ(ini.find("[General/"), std::string::npos) << ini;
        EXPECT_EQ(ini.find("AdminMode"), std::string::npos) << ini;
        // "All" still works for such a server.
        app.writeConfigString(allKey, "1");
        deliver(ID_DEVICE_EVENT, d);
        EXPECT_EQ(count(ID_USE_DEVICE), 1u);
        deliver(ID_CONNECTION_EVENT, connection(conn, 8));
    }
    EXPECT_TRUE(log.contains("cannot stand in a configuration key")) << log.all();
}

TEST_F(AutoUseRulesTest, ClearAllDeletesEveryRuleAndOnlyThat)
{
    app.writeConfigString(allKey, "1");
    app.writeConfigString(devicePortKey, "1");
    app.writeConfigString("/AutoShare/lab/rack1", "1");
    app.writeConfigString(delayKey, "4");
    ClearAutoUsePayload clear;
    clear.key = "SER1";
    deliver(ID_CLEAR_AUTO_USE, clear);
    EXPECT_EQ(config(allKey), "1") << "only \"*\" clears";
    clear.key = "*";
    deliver(ID_CLEAR_AUTO_USE, clear);
    const std::string ini = readWholeFile(dir.file("qbui.ini"));
    EXPECT_EQ(ini.find("AutoShare"), std::string::npos) << ini;
    EXPECT_NE(ini.find("AutoUseDelaySec=4"), std::string::npos) << ini;
    EXPECT_EQ(config(allKey), "<absent>");
}

TEST_F(AutoUseRulesTest, ToggleWritesTheOppositeOfOne)
{
    for (auto c : std::vector<std::pair<const char*, const char*>>{{"1", "0"}, {"0", "1"}, {"yes", "1"}, {"", "1"}}) {
        app.writeConfigString("/AutoShare/x", c.first);
        EXPECT_EQ(app.autoUse().toggleConfigValue("/AutoShare/x"), c.second) << c.first;
        EXPECT_EQ(config("/AutoShare/x"), c.second);
    }
    EXPECT_EQ(app.autoUse().toggleConfigValue("/AutoShare/missing"), "1");
}

} // namespace
