/*
 * Checks the two record types that describe devices and connections: copies must keep their
 * fields, and the predicates must follow from state and identity. A device is filled with non-zero
 * values by one helper and compared field by field by another, so a field dropped in copying or
 * assignment shows up as a difference. The predicate tests then change only the state, and for
 * devices one UUID, on such a filled record.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"

namespace {

// Writes consecutive values from the seed on. The seeds used for one record are spaced so that its
// arrays do not overlap: 1 to 16, 20 to 35, 40 to 43, and so on. An array copied from the wrong
// neighbour therefore differs.
void fill(uint8_t* bytes, size_t size, uint8_t seed)
{
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed + i);
}

// Sets each field to something other than its zero or empty default, since a field that was not
// copied would otherwise look right. A field added to DeviceEvent needs a value here and a line in
// expectSameDevice, or the copy test does not cover it.
DeviceEvent distinctDevice()
{
    DeviceEvent d;
    d.vendor = wxString::FromUTF8("Vendör");
    d.product = "Product";
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    // The top bit is set, so a detour through a signed type or a narrower one would be seen.
    d.address = 0x9abcdef0;
    d.connectionId = 77;
    d.state = 3;
    d.serverSerial = "serial";
    d.serverName = "name";
    d.serverInterfaceName = "eth0";
    d.deviceSerial = "dev-serial";
    fill(d.connectionUUID, 16, 1);
    // Differs from connectionUUID, so the device counts as bound by somebody else until a test
    // makes the two equal.
    fill(d.boundConnectionUUID, 16, 20);
    fill(d.boundConnectionIp, 4, 40);
    fill(d.boundConnectionIp6, 16, 50);
    d.boundClientHostname = "client";
    d.nickname = "nick";
    d.clientId = "cid";
    d.numConfigurations = 2;
    d.numInterfacesInFirstConfiguration = 3;
    d.firstInterfaceClass = 8;
    d.firstInterfaceSubClass = 6;
    d.firstInterfaceProtocol = 0x50;
    d.hideClientInfo = true;
    d.badSerial = true;
    d.parentHubPort = 4;
    d.parentHubAddress = 0x11223344;
    fill(d.parentHubContainerID, 16, 70);
    d.parentHubContainerIDPrefix = 9;
    fill(d.containerID, 16, 90);
    d.containerIDPrefix = 10;
    d.numPorts = 7;
    d.boundTime = "2026-12-16 10:00";
    return d;
}

// Compares member by member, so a failure names the field. The byte arrays go through memcmp
// because == on them would compare addresses, not contents.
void expectSameDevice(const DeviceEvent& a, const DeviceEvent& b)
{
    EXPECT_EQ(a.vendor, b.vendor);
    EXPECT_EQ(a.product, b.product);
    EXPECT_EQ(a.idVendor, b.idVendor);
    EXPECT_EQ(a.idProduct, b.idProduct);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.connectionId, b.connectionId);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.serverSerial, b.serverSerial);
    EXPECT_EQ(a.serverName, b.serverName);
    EXPECT_EQ(a.serverInterfaceName, b.serverInterfaceName);
    EXPECT_EQ(a.deviceSerial, b.deviceSerial);
    EXPECT_EQ(0, std::memcmp(a.connectionUUID, b.connectionUUID, 16));
    EXPECT_EQ(0, std::memcmp(a.boundConnectionUUID, b.boundConnectionUUID, 16));
    EXPECT_EQ(0, std::memcmp(a.boundConnectionIp, b.boundConnectionIp, 4));
    EXPECT_EQ(0, std::memcmp(a.boundConnectionIp6, b.boundConnectionIp6, 16));
    EXPECT_EQ(a.boundClientHostname, b.boundClientHostname);
    EXPECT_EQ(a.nickname, b.nickname);
    EXPECT_EQ(a.clientId, b.clientId);
    EXPECT_EQ(a.numConfigurations, b.numConfigurations);
    EXPECT_EQ(a.numInterfacesInFirstConfiguration, b.numInterfacesInFirstConfiguration);
    EXPECT_EQ(a.firstInterfaceClass, b.firstInterfaceClass);
    EXPECT_EQ(a.firstInterfaceSubClass, b.firstInterfaceSubClass);
    EXPECT_EQ(a.firstInterfaceProtocol, b.firstInterfaceProtocol);
    EXPECT_EQ(a.hideClientInfo, b.hideClientInfo);
    EXPECT_EQ(a.badSerial, b.badSerial);
    EXPECT_EQ(a.parentHubPort, b.parentHubPort);
    EXPECT_EQ(a.parentHubAddress, b.parentHubAddress);
    EXPECT_EQ(0, std::memcmp(a.parentHubContainerID, b.parentHubContainerID, 16));
    EXPECT_EQ(a.parentHubContainerIDPrefix, b.parentHubContainerIDPrefix);
    EXPECT_EQ(0, std::memcmp(a.containerID, b.containerID, 16));
    EXPECT_EQ(a.containerIDPrefix, b.containerIDPrefix);
    EXPECT_EQ(a.numPorts, b.numPorts);
    EXPECT_EQ(a.boundTime, b.boundTime);
}

TEST(DeviceEventRecord, CopyAndAssignmentKeepEveryField)
{
    DeviceEvent original = distinctDevice();
    DeviceEvent copy(original);
    expectSameDevice(copy, original);
    DeviceEvent assigned;
    assigned = original;
    expectSameDevice(assigned, original);
    // Assigning through the reference makes source and target the same object. An assignment that
    // cleared its target before copying would lose the strings here.
    DeviceEvent& self = assigned;
    assigned = self;
    expectSameDevice(assigned, original);
}

TEST(DeviceEventRecord, DefaultIsAllZero)
{
    // The copy is made from an untouched record, so the checks cover both the defaults and their
    // copying. A record in this condition counts as gone.
    DeviceEvent zero;
    DeviceEvent copy(zero);
    EXPECT_TRUE(copy.isGone());
    EXPECT_TRUE(copy.vendor.empty() && copy.boundTime.empty());
    uint8_t none[16] = {};
    EXPECT_EQ(0, std::memcmp(copy.containerID, none, 16));
    EXPECT_EQ(copy.parentHubAddress, 0u);
}

TEST(DeviceEventRecord, UsePredicates)
{
    // States 0 and 1 are free whatever the UUIDs say. In states 2 and 3 the device is in use, and
    // the UUIDs decide by whom: equal means this client, different means elsewhere. In each row
    // exactly one of the three answers is true.
    struct Case {
        uint8_t state;
        bool sameUuid;
        bool byUs, elsewhere, free;
    } cases[] = {
        {0, true, false, false, true},  {1, true, false, false, true},  {1, false, false, false, true},
        {3, true, true, false, false},  {3, false, false, true, false}, {2, true, true, false, false},
    };
    for (const Case& c : cases) {
        DeviceEvent d = distinctDevice();
        d.state = c.state;
        // Makes the bound connection this client's own. Without it the UUIDs start at 1 and 20, as
        // filled in by distinctDevice, and differ.
        if (c.sameUuid)
            std::memcpy(d.boundConnectionUUID, d.connectionUUID, 16);
        // The cast makes the message show the state as a number; a uint8_t would be printed as a
        // character.
        EXPECT_EQ(d.isInUseByThisClient(), c.byUs) << int(c.state) << c.sameUuid;
        EXPECT_EQ(d.isInUseElsewhere(), c.elsewhere) << int(c.state) << c.sameUuid;
        EXPECT_EQ(d.isFree(), c.free) << int(c.state) << c.sameUuid;
    }
}

TEST(ConnectionEventRecord, CopyKeepsEveryFieldAndLiveStates)
{
    ConnectionEvent c;
    c.serverName = "s";
    c.interfaceName = "i";
    c.hostname = "h";
    c.host = "10.0.0.1";
    c.serverSerial = "ser";
    c.serverMajor = 6;
    c.serverMinor = 2;
    c.serverRevision = 9;
    c.remoteAdmin = true;
    c.port = 7575;
    c.error = true;
    c.secure = true;
    c.connectionId = 65535;
    c.state = 3;
    // A negative time must survive the copy with its sign.
    c.connectedTime = -1;
    fill(c.uuid, 16, 3);
    fill(c.transportId, 16, 30);
    c.farlumeAvailable = true;
    c.farlumeEnabled = true;
    fill(c.farlumeId, 16, 60);
    fill(c.farlumePin, 4, 80);
    c.farlumeAuthorized = 5;
    // Everything checked below is read from the copy; c serves only as the reference for the byte
    // arrays.
    ConnectionEvent d(c);
    EXPECT_EQ(d.serverName, "s");
    EXPECT_EQ(d.interfaceName, "i");
    EXPECT_EQ(d.hostname, "h");
    EXPECT_EQ(d.host, "10.0.0.1");
    EXPECT_EQ(d.serverSerial, "ser");
    EXPECT_EQ(d.serverMajor, 6);
    EXPECT_EQ(d.serverMinor, 2);
    EXPECT_EQ(d.serverRevision, 9);
    EXPECT_TRUE(d.remoteAdmin && d.error && d.secure && d.farlumeAvailable && d.farlumeEnabled);
    EXPECT_EQ(d.port, 7575);
    EXPECT_EQ(d.connectionId, 65535);
    EXPECT_EQ(d.connectedTime, -1);
    EXPECT_EQ(0, std::memcmp(d.uuid, c.uuid, 16));
    EXPECT_EQ(0, std::memcmp(d.transportId, c.transportId, 16));
    EXPECT_EQ(0, std::memcmp(d.farlumeId, c.farlumeId, 16));
    EXPECT_EQ(0, std::memcmp(d.farlumePin, c.farlumePin, 4));
    EXPECT_EQ(d.farlumeAuthorized, 5);

    // States 1, 3 and 4 count as live, while 0 and 8 do not. The numbers between are not all
    // alike, so this is a set of states and not a simple "not zero" test.
    struct LiveCase {
        int32_t state;
        bool live;
    } states[] = {{0, false}, {4, true}, {1, true}, {3, true}, {8, false}};
    for (auto s : states) {
        // The same record is reused, so isLive has to follow the current state each time.
        d.state = s.state;
        EXPECT_EQ(d.isLive(), s.live) << s.state;
    }
}

} // namespace
