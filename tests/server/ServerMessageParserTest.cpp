/*
 * Checks the functions that turn raw server messages into events, bind outcomes and texts, and
 * those that rewrite USB answers for the driver. Each test builds a payload byte by byte, wraps it
 * into a message block with messageWith, runs one function on it and compares fields or raw bytes.
 * The payload starts 33 bytes into a message, so b.m + 49 is payload offset 16. The device and
 * configuration tables step over their length gates by one byte, which pins the exact size at
 * which a field is read. Rewriting an isochronous answer takes one pointer and returns the one to
 * release from then on.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ByteOrder.h"
#include "core/DeviceEvent.h"
#include "core/MessageTypes.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/ServerMessage.h"
#include "server/ServerMessageParser.h"

namespace {

// A message block owned by the test.
struct Block {
    uint8_t* m;
    explicit Block(uint8_t* message) : m(message) {}
    // Releases whatever m points to at the end of the scope, not what the constructor was given.
    // Tests that hand m to rewriteIsoV2Ack store the returned pointer here, so the current block
    // is the one released.
    ~Block() { ServerMessage::release(m); }
    // A copy would release the same message a second time.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

// Writes the characters without a terminator and without a bounds check. The terminator comes from
// the zero-filled bytes around them, so a text put over a longer one would keep the tail of the
// old text.
void putText(std::vector<uint8_t>& p, size_t payloadOffset, const std::string& text)
{
    std::memcpy(p.data() + payloadOffset, text.data(), text.size());
}

// A full device record (571 payload bytes) with a distinct value in every field,
// written from the record layout; offsets below are payload offsets.
std::vector<uint8_t> fullDeviceRecord()
{
    // 571 is where the last field ends: the bound time starts at 539 and has 32 bytes. Bytes not
    // written below stay zero and so terminate the texts.
    std::vector<uint8_t> p(571, 0);
    putU16(&p[0], 0x1234);
    putU16(&p[2], 0xABCD);
    putText(p, 4, "Vendor \xC3\xA9");   // UTF-8
    putText(p, 68, "Product");
    putU32(&p[132], 0x01020304);
    p[136] = 0xFF;   // flags: every bit set, only two count
    // The UUID bytes count up from 0xB0 to 0xBF, so checking elements 0 and 15 is enough to show
    // that the field starts and ends at the right offset. The runs from 0xC0, 0xD0 and 0xE0 below
    // work the same way.
    for (int i = 0; i < 16; ++i)
        p[137 + i] = uint8_t(0xB0 + i);
    p[153] = 10;
    p[154] = 0;
    p[155] = 0;
    p[156] = 7;
    putText(p, 157, "nick");
    p[221] = 1;
    p[222] = 2;
    p[223] = 8;
    p[224] = 6;
    p[225] = 0x62;
    putText(p, 226, "client-id");
    for (int i = 0; i < 16; ++i)
        p[290 + i] = uint8_t(0xC0 + i);
    // The serial has 128 bytes, up to 434, twice the room of the vendor, product, nickname and
    // client id.
    putText(p, 306, "SERIAL-1");
    putText(p, 434, "client-host");
    p[498] = 1;
    p[499] = 3;
    putU32(&p[500], 0x0A0B0C0D);
    for (int i = 0; i < 16; ++i)
        p[504 + i] = uint8_t(0xD0 + i);
    // Each container id is followed by its prefix byte: the hub's id at 504 by 520, the device's
    // own at 521 by 537.
    p[520] = 0x21;
    for (int i = 0; i < 16; ++i)
        p[521 + i] = uint8_t(0xE0 + i);
    p[537] = 0x22;
    p[538] = 4;
    putText(p, 539, "2024-01-02 03:04:05");
    return p;
}

// Returns a block that the caller has to release, mostly by giving it to a Block. The address goes
// into the message header and takes no payload bytes.
uint8_t* messageWith(uint8_t type, const std::vector<uint8_t>& payload, uint32_t address = 0)
{
    uint8_t* m = ServerMessage::create(type, uint32_t(payload.size()), address);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!payload.empty())
        std::memcpy(ServerMessage::payload(m), payload.data(), payload.size());
    return m;
}

uint8_t* deviceEventOf(uint32_t payloadLength)
{
    std::vector<uint8_t> p = fullDeviceRecord();
    p.resize(payloadLength);
    return messageWith(MSG_DEVICE_EVENT, p);
}

} // namespace

// ---- device events -----------------------------------------------------------

TEST(DeviceEventParsing, AlwaysReadFields)
{
    // 226 bytes end right after the interface protocol at offset 225, so this record holds the
    // fields read from every device event and none of the gated ones.
    Block b(deviceEventOf(226));
    DeviceEvent d;
    ASSERT_TRUE(parseDeviceEvent(b.m, d));
    EXPECT_EQ(d.idVendor, 0x1234);
    EXPECT_EQ(d.idProduct, 0xABCD);
    EXPECT_EQ(d.vendor, wxString::FromUTF8("Vendor \xC3\xA9"));
    EXPECT_EQ(d.product, "Product");
    EXPECT_EQ(d.address, 0x01020304u);
    // 0xFF reduced to its two low bits is 3.
    EXPECT_EQ(d.state, 3);
    EXPECT_EQ(d.boundConnectionUUID[0], 0xB0);
    EXPECT_EQ(d.boundConnectionUUID[15], 0xBF);
    EXPECT_EQ(d.boundConnectionIp[0], 10);
    EXPECT_EQ(d.boundConnectionIp[3], 7);
    EXPECT_EQ(d.nickname, "nick");
    EXPECT_EQ(d.numConfigurations, 1);
    EXPECT_EQ(d.numInterfacesInFirstConfiguration, 2);
    EXPECT_EQ(d.firstInterfaceClass, 8);
    EXPECT_EQ(d.firstInterfaceSubClass, 6);
    EXPECT_EQ(d.firstInterfaceProtocol, 0x62);
    EXPECT_FALSE(d.badSerial);
}

// A gated field is read only when the payload reaches its last byte. The client id takes offsets
// 226 to 289, so a payload of 289 bytes leaves it empty although the whole text is there, and 290
// bytes bring it.
TEST(DeviceEventParsing, GatedFieldsAppearExactlyWhenWhole)
{
    struct Case {
        uint32_t payloadLength;
        // hub stands for everything from offset 499 to 538: port, address, both container ids with
        // their prefixes and the number of ports. These 40 bytes come or stay away together, as
        // 499 + 40 = 539.
        bool clientId, ip6, serial, hostname, hide, hub, boundTime;
    };
    const Case cases[] = {
        {226, false, false, false, false, false, false, false},
        {289, false, false, false, false, false, false, false},
        {290, true, false, false, false, false, false, false},
        {305, true, false, false, false, false, false, false},
        {306, true, true, false, false, false, false, false},
        {433, true, true, false, false, false, false, false},
        {434, true, true, true, false, false, false, false},
        {497, true, true, true, false, false, false, false},
        {498, true, true, true, true, false, false, false},
        {499, true, true, true, true, true, false, false},
        {538, true, true, true, true, true, false, false},
        {539, true, true, true, true, true, true, false},
        {570, true, true, true, true, true, true, false},
        {571, true, true, true, true, true, true, true},
        {600, true, true, true, true, true, true, true},   // a longer record from a newer server
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payloadLength);
        std::vector<uint8_t> p = fullDeviceRecord();
        // Up to 571 this only cuts the record. For 600 it appends 29 bytes of 0x5A, which must not
        // disturb the fields before them.
        p.resize(c.payloadLength, 0x5A);
        Block b(messageWith(MSG_DEVICE_EVENT, p));
        // A fresh event for each case, so that a field that is not read shows its default and not
        // the value of the case before.
        DeviceEvent d;
        ASSERT_TRUE(parseDeviceEvent(b.m, d));
        EXPECT_EQ(d.clientId, c.clientId ? "client-id" : "");
        EXPECT_EQ(d.boundConnectionIp6[0], c.ip6 ? 0xC0 : 0);
        EXPECT_EQ(d.boundConnectionIp6[15], c.ip6 ? 0xCF : 0);
        EXPECT_EQ(d.deviceSerial, c.serial ? "SERIAL-1" : "");
        EXPECT_EQ(d.boundClientHostname, c.hostname ? "client-host" : "");
        EXPECT_EQ(d.hideClientInfo, c.hide);
        EXPECT_EQ(d.parentHubPort, c.hub ? 3 : 0);
        EXPECT_EQ(d.parentHubAddress, c.hub ? 0x0A0B0C0Du : 0u);
        EXPECT_EQ(d.parentHubContainerID[15], c.hub ? 0xDF : 0);
        EXPECT_EQ(d.parentHubContainerIDPrefix, c.hub ? 0x21 : 0);
        EXPECT_EQ(d.containerID[0], c.hub ? 0xE0 : 0);
        EXPECT_EQ(d.containerIDPrefix, c.hub ? 0x22 : 0);
        EXPECT_EQ(d.numPorts, c.hub ? 4 : 0);
        EXPECT_EQ(d.boundTime, c.boundTime ? "2024-01-02 03:04:05" : "");
    }
}

TEST(DeviceEventParsing, StateKeepsOnlyPresentAndInUse)
{
    // Only bits 0 and 1 count: 4 & 3 is 0, 5 & 3 is 1 and 0xFE & 3 is 2.
    const std::pair<uint8_t, uint8_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 1}, {0xFE, 2}};
    for (const auto& c : cases) {
        std::vector<uint8_t> p = fullDeviceRecord();
        p[136] = c.first;
        Block b(messageWith(MSG_DEVICE_EVENT, p));
        DeviceEvent d;
        ASSERT_TRUE(parseDeviceEvent(b.m, d));
        EXPECT_EQ(d.state, c.second) << int(c.first);
    }
}

TEST(DeviceEventParsing, TextsStopAtTheirFieldEvenWithoutTerminator)
{
    // Three fields are filled to their last byte, so the reader has to stop at the field width.
    // Without that limit the vendor would run on into the product, and the bound time past the end
    // of the payload.
    std::vector<uint8_t> p = fullDeviceRecord();
    std::memset(&p[4], 'V', 64);     // vendor fills its field: no zero
    std::memset(&p[68], 'P', 64);    // product too; the address follows
    std::memset(&p[539], 'T', 32);   // the last field of the record
    Block b(messageWith(MSG_DEVICE_EVENT, p));
    DeviceEvent d;
    ASSERT_TRUE(parseDeviceEvent(b.m, d));
    EXPECT_EQ(d.vendor, wxString(64, 'V'));
    EXPECT_EQ(d.product, wxString(64, 'P'));
    EXPECT_EQ(d.boundTime, wxString(32, 'T'));
}

// A product name in a form above U+10FFFF could not be written back as UTF-8
// (in the list, the log, a hook): it is no text.
TEST(DeviceEventParsing, TextsAboveTheLastCodePointAreInvalid)
{
    std::vector<uint8_t> p = fullDeviceRecord();
    // The bytes F4 93 90 9E have the form of a four-byte sequence for 0x11341E. The bad text
    // empties only its own field: the record is still accepted and the vendor before it stays
    // readable.
    putText(p, 68, "Pad\xF4\x93\x90\x9E");   // as long as the name it replaces
    Block b(messageWith(MSG_DEVICE_EVENT, p));
    DeviceEvent d;
    ASSERT_TRUE(parseDeviceEvent(b.m, d));
    EXPECT_EQ(d.vendor, wxString::FromUTF8("Vendor \xC3\xA9"));
    EXPECT_EQ(d.product, "");
}

// ---- configuration change -------------------------------------------------------

TEST(ConfigChangedParsing, GatesOfTheRendezvousFields)
{
    // Name and serial are read from 165 bytes on. The two flags and the id end at offset 186 and
    // need 187 bytes; the pin and the authorized flag at 191 need all 192.
    std::vector<uint8_t> full(192, 0);
    putText(full, 0, "New name");
    putText(full, 128, "SER-42");
    full[169] = 1;
    full[170] = 2;
    for (int i = 0; i < 16; ++i)
        full[171 + i] = uint8_t(0x40 + i);
    full[187] = 9;
    full[188] = 8;
    full[189] = 7;
    full[190] = 6;
    full[191] = 1;
    struct Case {
        uint32_t length;
        bool parsed, rendezvous, pin;
    };
    const Case cases[] = {{164, false, false, false}, {165, true, false, false}, {186, true, false, false},
                          {187, true, true, false},   {191, true, true, false},   {192, true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> p(full.begin(), full.begin() + c.length);
        Block b(messageWith(MSG_SERVER_CONFIG_CHANGED, p));
        ServerConfigChangedEvent e;
        ASSERT_EQ(parseServerConfigChanged(b.m, e), c.parsed);
        if (!c.parsed)
            continue;
        EXPECT_EQ(e.serverName, "New name");
        EXPECT_EQ(e.serverSerial, "SER-42");
        EXPECT_EQ(e.farlumeAvailable, c.rendezvous);
        EXPECT_EQ(e.farlumeEnabled, c.rendezvous);
        EXPECT_EQ(e.farlumeId[15], c.rendezvous ? 0x4F : 0);
        EXPECT_EQ(e.farlumePin[0], c.pin ? 9 : 0);
        EXPECT_EQ(e.farlumePin[3], c.pin ? 6 : 0);
        EXPECT_EQ(e.farlumeAuthorized, c.pin ? 1 : 0);
    }
}

// ---- bind results -------------------------------------------------------------------

TEST(BindResult, Mapping)
{
    struct Case {
        int32_t result;
        bool deferred;
        int32_t status;
        bool forward;
    };
    // 1 is the only result here that is forwarded and -6 the only one that is deferred. -1, -7, -8
    // and -9 have a status of their own, while 0, -4, 2 and INT32_MIN all end in status 4.
    const Case cases[] = {{1, false, 0, true},   {-1, false, 1, false}, {-6, true, 0, false},
                          {-7, false, 6, false}, {-8, false, 7, false}, {-9, false, 8, false},
                          {0, false, 4, false},  {-4, false, 4, false}, {2, false, 4, false},
                          {INT32_MIN, false, 4, false}};
    for (const Case& c : cases) {
        const BindOutcome o = bindOutcome(c.result);
        EXPECT_EQ(o.deferred, c.deferred) << c.result;
        // A deferred outcome is not final, so its status is left unchecked.
        if (!c.deferred) {
            EXPECT_EQ(o.status, c.status) << c.result;
        }
        EXPECT_EQ(o.forward, c.forward) << c.result;
    }
}

// ---- hiding UAS interfaces ------------------------------------------------------

namespace {

// A control answer to GET_DESCRIPTOR(configuration) carrying data.
uint8_t* configAnswer(const std::vector<uint8_t>& data, int32_t statedLength)
{
    // The fixed part is 16 bytes: the setup packet, a 32-bit zero and the stated length; the data
    // follows. statedLength is separate from the real size so that a test can make the two
    // disagree.
    std::vector<uint8_t> p(16 + data.size(), 0);
    // A USB setup packet: 0x80 is device to host, 0x06 is GET_DESCRIPTOR, the value 0x0200 (low
    // byte first) asks for configuration 0, and the length allows 255 bytes.
    const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00};
    std::memcpy(&p[0], setup, 8);
    putI32(&p[8], 0);
    putI32(&p[12], statedLength);
    std::copy(data.begin(), data.end(), p.begin() + 16);
    return messageWith(MSG_CTRL_TRANSFER_ACK, p, 5);
}

uint8_t* configAnswer(const std::vector<uint8_t>& data)
{
    return configAnswer(data, int32_t(data.size()));
}

// The protocol, which the hiding rewrites, is the eighth of these nine bytes, at offset 7 from the
// start of the descriptor.
std::vector<uint8_t> interfaceDescriptor(uint8_t number, uint8_t alt, uint8_t cls, uint8_t sub, uint8_t proto)
{
    return {9, 4, number, alt, 2, cls, sub, proto, 0};
}

std::vector<uint8_t> endpoint(uint8_t address, uint8_t attributes)
{
    return {7, 5, address, attributes, 0x00, 0x02, 0};
}

// A configuration with a bulk-only alternate setting and a UAS one (with the
// pipe usage descriptors that UAS devices carry), then a second interface
// of another class using protocol 0x62 too.
std::vector<uint8_t> uasConfiguration()
{
    // The 4-byte pipe usage descriptors between the 7-byte endpoints mean that a walk has to
    // follow the length byte of each descriptor and cannot count on fixed steps.
    std::vector<uint8_t> d = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
    auto add = [&d](const std::vector<uint8_t>& more) { d.insert(d.end(), more.begin(), more.end()); };
    add(interfaceDescriptor(0, 0, 8, 6, 0x50));
    add(endpoint(0x81, 2));
    add(endpoint(0x02, 2));
    add(interfaceDescriptor(0, 1, 8, 6, 0x62));
    add(endpoint(0x81, 2));
    add({4, 0x24, 3, 0});   // pipe usage
    add(endpoint(0x02, 2));
    add({4, 0x24, 4, 0});
    add(interfaceDescriptor(1, 0, 3, 0, 0x62));   // not mass storage: untouched
    add(endpoint(0x83, 3));
    // The total length is known only when all descriptors are in, so it is filled in last; here it
    // comes to 79 bytes.
    putU16(&d[2], uint16_t(d.size()));
    return d;
}

} // namespace

TEST(UasHiding, MassStorageUasBecomesBulkOnly)
{
    const std::vector<uint8_t> original = uasConfiguration();
    Block b(configAnswer(original));
    ASSERT_TRUE(isConfigDescriptorAnswer(b.m));
    EXPECT_EQ(hideUasInterfaces(b.m), 1u);
    std::vector<uint8_t> expected = original;
    // Before the UAS setting lie the configuration (9), the first interface (9) and two endpoints
    // (7 each), so it starts at 32 and its protocol is at 39. The ASSERT below catches a changed
    // uasConfiguration before the expected bytes are patched in the wrong place.
    const size_t uasInterface = 9 + 9 + 7 + 7;
    ASSERT_EQ(expected[uasInterface + 7], 0x62);
    expected[uasInterface + 7] = 0x50;
    // Comparing the whole data also shows that interface 1 keeps its protocol 0x62, because its
    // class is 3 and not 8.
    EXPECT_EQ(std::vector<uint8_t>(b.m + 49, b.m + 49 + expected.size()), expected);
    // Nothing else of the message changed.
    EXPECT_EQ(getI32(b.m + 45), int32_t(original.size()));
    EXPECT_EQ(ServerMessage::payloadLength(b.m), 16 + original.size());
}

TEST(UasHiding, OnlyConfigurationDescriptorAnswersQualify)
{
    const uint8_t setups[][8] = {
        {0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0},   // device descriptor
        {0x81, 0x06, 0x00, 0x02, 0, 0, 9, 0},    // to an interface
        {0x80, 0x07, 0x00, 0x02, 0, 0, 9, 0},    // SET_DESCRIPTOR
    };
    for (const auto& setup : setups) {
        Block b(configAnswer(uasConfiguration()));
        // The setup packet opens the payload, at byte 33 of the message. The data behind it is
        // still a good UAS configuration, so a refusal can come from the setup alone.
        std::memcpy(b.m + 33, setup, 8);
        EXPECT_FALSE(isConfigDescriptorAnswer(b.m));
    }
}

TEST(UasHiding, MalformedDescriptorData)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        int32_t stated;
        size_t changed;
    };
    std::vector<uint8_t> uas = uasConfiguration();
    std::vector<uint8_t> zeroLength = uas;
    zeroLength[9] = 0;   // the first interface descriptor has length 0
    std::vector<uint8_t> oneLength = uas;
    oneLength[0] = 1;
    std::vector<uint8_t> cutInterface = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6};
    std::vector<uint8_t> longJump = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 0xFF, 4, 0, 0, 2, 8, 6, 0x62, 0};
    // The last number is how many interfaces get rewritten. In the long jump the protocol byte is
    // present, so it is changed before the length of 255 takes the walk past the end; the cut
    // interface stops one byte before it. A stated length of 32 ends exactly where the UAS
    // interface begins.
    const Case cases[] = {
        {"zero length byte ends the walk", zeroLength, -1, 0},
        {"length 1 ends the walk", oneLength, -1, 0},
        {"interface cut before its protocol", cutInterface, -1, 0},
        {"stated length beyond the payload", uas, int32_t(uas.size() + 5000), 1},
        {"stated length shorter than the data", uas, 9 + 9 + 7 + 7, 0},
        {"negative stated length", uas, -1000, 0},
        {"length byte jumps past the end", longJump, -1, 1},
        {"no data", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // -1 in the table stands for the true data size, which is why the negative case uses
        // -1000.
        Block b(configAnswer(c.data, c.stated == -1 ? int32_t(c.data.size()) : c.stated));
        EXPECT_EQ(hideUasInterfaces(b.m), c.changed);
    }
    // A payload too short for the fixed part is never walked.
    Block shortOne(messageWith(MSG_CTRL_TRANSFER_ACK, std::vector<uint8_t>(10, 4)));
    EXPECT_EQ(hideUasInterfaces(shortOne.m), 0u);
}

// ---- compact isochronous answers ------------------------------------------------

namespace {

struct Packet {
    uint32_t length;
    uint32_t actual;
    int32_t status;
};

// Builds the compact layout: data total, error count, start frame, 12 bytes for each record, then
// the data of all packets end to end. first replaces the total, with INT32_MIN meaning the real
// data size, and extraPayload appends zero bytes that belong to nothing.
uint8_t* isoV2Answer(const std::vector<Packet>& packets, const std::vector<uint8_t>& data, int32_t first = INT32_MIN,
                     uint32_t extraPayload = 0)
{
    std::vector<uint8_t> p(12 + 12 * packets.size(), 0);
    putI32(&p[0], first == INT32_MIN ? int32_t(data.size()) : first);
    putI32(&p[4], 2);      // error count
    putI32(&p[8], 1234);   // start frame
    for (size_t i = 0; i < packets.size(); ++i) {
        putU32(&p[12 + 12 * i], packets[i].length);
        putU32(&p[16 + 12 * i], packets[i].actual);
        putI32(&p[20 + 12 * i], packets[i].status);
    }
    p.insert(p.end(), data.begin(), data.end());
    p.resize(p.size() + extraPayload, 0);
    uint8_t* m = messageWith(MSG_ISO_TRANSFER_V2_ACK, p, 9);
    ServerMessage::setTag(m, 77);
    return m;
}

// The IN request an answer of these packets belongs to.
IsoRequest inRequest(const std::vector<Packet>& packets)
{
    // The buffer is the sum of the slot lengths, as much as the spread answer fills. Actual
    // lengths and statuses are ignored, so a test can pass the answer's own packet list.
    IsoRequest r;
    r.in = true;
    r.packets = uint32_t(packets.size());
    for (const Packet& p : packets)
        r.bufferLength += p.length;
    return r;
}

IsoRequest outRequest(uint32_t packets, uint32_t bufferLength)
{
    IsoRequest r;
    r.packets = packets;
    r.bufferLength = bufferLength;
    return r;
}

std::vector<uint8_t> bytesFrom(uint8_t start, size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(start + i);
    return v;
}

} // namespace

TEST(IsoV2Rewrite, TwoPacketsSpreadToTheirSlots)
{
    // The two runs lie packed at data offsets 0 and 100. After the rewrite the second has to start
    // at 192, the length of the first slot, although only 100 bytes of that slot are used.
    std::vector<uint8_t> data = bytesFrom(0, 100);
    std::vector<uint8_t> second = bytesFrom(0x80, 50);
    data.insert(data.end(), second.begin(), second.end());
    bool consistent = false;
    uint8_t* m = rewriteIsoV2Ack(isoV2Answer({{192, 100, 0}, {192, 50, -18}}, data),
                                 inRequest({{192, 0, 0}, {192, 0, 0}}), consistent);
    Block b(m);
    ASSERT_TRUE(consistent);
    EXPECT_EQ(ServerMessage::type(m), MSG_ISO_TRANSFER_ACK);
    // 12 fixed bytes, two records and two whole slots. The compact form held 150 data bytes, so
    // the payload grows from 186 to 420.
    EXPECT_EQ(ServerMessage::payloadLength(m), 12u + 24u + 384u);
    EXPECT_EQ(getI32(m + 33), 150);   // left as it was
    EXPECT_EQ(getI32(m + 37), 2);
    EXPECT_EQ(getI32(m + 41), 1234);
    EXPECT_EQ(getU32(m + 45 + 12 + 4), 50u);
    // An error status in one record does not fail the answer; the 50 bytes of that packet are
    // still put in their slot.
    EXPECT_EQ(getI32(m + 45 + 12 + 8), -18);
    EXPECT_EQ(ServerMessage::tag(m), 77u);
    const uint8_t* area = m + 45 + 24;
    EXPECT_EQ(std::vector<uint8_t>(area, area + 100), bytesFrom(0, 100));
    EXPECT_EQ(std::vector<uint8_t>(area + 192, area + 242), second);
}

TEST(IsoV2Rewrite, ConsistentShapes)
{
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        uint32_t payloadAfter;
    };
    // The payload afterwards counts whole slots, not received bytes. With slots of 8 holding 8, 0,
    // 0 and 3 bytes, the last 3 move from data offset 8 to 24 and the area takes 32.
    const Case cases[] = {
        {"no packets", {}, 12},
        {"one packet stays", {{64, 10, 0}}, 12 + 12 + 64},
        {"empty packets between", {{8, 8, 0}, {8, 0, 0}, {8, 0, 0}, {8, 3, 0}}, 12 + 48 + 32},
        {"every packet full", {{4, 4, 0}, {4, 4, 0}, {4, 4, 0}}, 12 + 36 + 12},
        {"zero-length slots", {{0, 0, 0}, {16, 16, 0}}, 12 + 24 + 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> data;
        std::vector<std::vector<uint8_t>> perPacket;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            // Packet i counts up from 0x10 * (i + 1), so bytes that end up in another packet's
            // slot are recognised.
            perPacket.push_back(bytesFrom(uint8_t(0x10 * (i + 1)), c.packets[i].actual));
            data.insert(data.end(), perPacket.back().begin(), perPacket.back().end());
        }
        bool consistent = false;
        Block b(rewriteIsoV2Ack(isoV2Answer(c.packets, data), inRequest(c.packets), consistent));
        ASSERT_TRUE(consistent);
        ASSERT_EQ(ServerMessage::payloadLength(b.m), c.payloadAfter);
        const uint8_t* area = b.m + 45 + 12 * c.packets.size();
        size_t slot = 0;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            EXPECT_EQ(std::vector<uint8_t>(area + slot, area + slot + c.packets[i].actual), perPacket[i]) << i;
            slot += c.packets[i].length;
        }
    }
}

TEST(IsoV2Rewrite, NegativeStatusOnlyChangesTheType)
{
    // A negative first word is an error for the whole transfer and not a byte count, so there is
    // nothing to spread.
    Block original(isoV2Answer({{192, 0, -71}}, {}, -71));
    bool consistent = false;
    // Copied before the call, because the old pointer is given away there.
    std::vector<uint8_t> before(original.m, original.m + ServerMessage::totalSize(original.m));
    uint8_t* m = rewriteIsoV2Ack(original.m, inRequest({{192, 0, 0}}), consistent);
    original.m = m;
    EXPECT_TRUE(consistent);
    std::vector<uint8_t> after(m, m + ServerMessage::totalSize(m));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0], MSG_ISO_TRANSFER_ACK);
    // Byte 0 is the message type. With it put back the two copies must agree to the last byte,
    // header and record included.
    after[0] = before[0];
    EXPECT_EQ(after, before);
}

TEST(IsoV2Rewrite, InconsistentAnswersCompleteAsFailed)
{
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        std::vector<uint8_t> data;
        int32_t first;
        uint32_t extra;
    };
    // No record count is sent; it follows from the payload less 12 fixed bytes and the total, and
    // has to be a multiple of 12. With 5 extra bytes that is 37 - 12 - 8 = 17. In the last case
    // the sum of the two lengths needs more than 32 bits.
    const Case cases[] = {
        {"actual above its length", {{8, 9, 0}}, bytesFrom(0, 9), INT32_MIN, 0},
        {"actuals do not sum to the total", {{8, 4, 0}, {8, 4, 0}}, bytesFrom(0, 6), 6, 0},
        {"total larger than the payload", {{8, 8, 0}}, bytesFrom(0, 8), 5000, 0},
        {"records not a whole number", {{8, 8, 0}}, bytesFrom(0, 8), INT32_MIN, 5},
        {"lengths beyond the message limit", {{0xFFFFFFFF, 1, 0}, {0xFFFFFFFF, 1, 0}}, bytesFrom(0, 2), INT32_MIN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool consistent = true;
        Block b(rewriteIsoV2Ack(isoV2Answer(c.packets, c.data, c.first, c.extra), inRequest(c.packets), consistent));
        EXPECT_FALSE(consistent);
        EXPECT_EQ(ServerMessage::type(b.m), MSG_ISO_TRANSFER_ACK);
        // A failed answer shrinks to its 12 fixed bytes with -EPROTO in front, and keeps its tag
        // so that it can still be matched to its request.
        EXPECT_EQ(getI32(b.m + 33), -EPROTO);
        EXPECT_EQ(ServerMessage::payloadLength(b.m), 12u);
        EXPECT_EQ(ServerMessage::tag(b.m), 77u);
    }
    // Too many records.
    std::vector<Packet> many(65536, Packet{0, 0, 0});
    // The request asks for the same 65536 packets, so the refusal comes from the number of records
    // and not from a mismatch.
    bool consistent = true;
    Block b(rewriteIsoV2Ack(isoV2Answer(many, {}), inRequest(many), consistent));
    EXPECT_FALSE(consistent);
    // Shorter than the fixed part: grown to hold it, then failed.
    for (uint32_t length : {0u, 3u, 11u}) {
        Block shortOne(messageWith(MSG_ISO_TRANSFER_V2_ACK, std::vector<uint8_t>(length, 0x33)));
        shortOne.m = rewriteIsoV2Ack(shortOne.m, inRequest({}), consistent);
        EXPECT_FALSE(consistent);
        EXPECT_EQ(ServerMessage::payloadLength(shortOne.m), 12u);
        EXPECT_EQ(getI32(shortOne.m + 33), -EPROTO);
    }
}

TEST(IsoV2Rewrite, OutAnswersPassTheirRecordsUnchangedWithoutData)
{
    // The device took what each record says; nothing was packed.
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        std::vector<uint8_t> packed;
    };
    // Actual lengths are not held against the data here: three packets taken whole stand beside a
    // total of 0. In the last case the 16 data bytes are cut off while the first word still says
    // 16.
    const Case cases[] = {
        {"every packet taken whole", {{192, 192, 0}, {192, 192, 0}, {192, 192, 0}}, {}},
        {"packets taken in part", {{192, 100, 0}, {192, 0, 0}, {192, 7, 0}}, {}},
        {"one packet failed", {{64, 64, 0}, {64, 0, -18}, {64, 64, 0}}, {}},
        {"data packed all the same is dropped", {{8, 8, 0}, {8, 8, 0}}, bytesFrom(0, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Block original(isoV2Answer(c.packets, c.packed, int32_t(c.packed.size())));
        const std::vector<uint8_t> records(original.m + 45, original.m + 45 + 12 * c.packets.size());
        bool consistent = false;
        original.m = rewriteIsoV2Ack(original.m, outRequest(uint32_t(c.packets.size()), 192 * 3), consistent);
        const uint8_t* m = original.m;
        ASSERT_TRUE(consistent);
        EXPECT_EQ(ServerMessage::type(m), MSG_ISO_TRANSFER_ACK);
        EXPECT_EQ(ServerMessage::payloadLength(m), 12u + 12u * c.packets.size());
        EXPECT_EQ(getI32(m + 33), int32_t(c.packed.size()));
        EXPECT_EQ(getI32(m + 37), 2);
        EXPECT_EQ(getI32(m + 41), 1234);
        EXPECT_EQ(std::vector<uint8_t>(m + 45, m + 45 + records.size()), records);
        EXPECT_EQ(ServerMessage::tag(m), 77u);
    }
}

TEST(IsoV2Rewrite, AnswersBeyondTheirRequestCompleteAsFailed)
{
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        std::vector<uint8_t> data;
        int32_t first;
        IsoRequest request;
    };
    const std::vector<Packet> three = {{192, 192, 0}, {192, 192, 0}, {192, 192, 0}};
    // The OUT answers with too many or too few packets are sound in themselves and fail only
    // against the request. The last case has the records and total of a good OUT answer, but for
    // IN it claims 576 bytes and brings none.
    const Case cases[] = {
        // 300 bytes claimed, none there: the count of records comes out wrong.
        {"OUT answer claiming packed data it does not have", three, {}, 300, outRequest(3, 576)},
        {"OUT answer with more packets than asked", three, {}, 0, outRequest(2, 576)},
        {"OUT answer with fewer packets than asked", three, {}, 0, outRequest(4, 576)},
        {"IN answer with fewer packets than asked", {{8, 8, 0}}, bytesFrom(0, 8), INT32_MIN,
         inRequest({{8, 0, 0}, {8, 0, 0}})},
        {"IN answer whose slots outgrow the buffer", {{0x031fffc7, 1, 0}}, bytesFrom(0, 1), INT32_MIN,
         inRequest({{192, 0, 0}})},
        {"IN answer with no data for what it claims", three, {}, 0, inRequest(three)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool consistent = true;
        Block b(rewriteIsoV2Ack(isoV2Answer(c.packets, c.data, c.first), c.request, consistent));
        EXPECT_FALSE(consistent);
        EXPECT_EQ(ServerMessage::type(b.m), MSG_ISO_TRANSFER_ACK);
        EXPECT_EQ(getI32(b.m + 33), -EPROTO);
        EXPECT_EQ(ServerMessage::payloadLength(b.m), 12u);
    }
}

// ---- gadgets and texts --------------------------------------------------------------

TEST(GadgetAnswer, CountMustFitThePayload)
{
    struct Case {
        uint32_t count;
        uint32_t payload;
        bool ok;
    };
    // A record takes 130 bytes after the 4-byte count, so one needs 134 and two need 264.
    // 0x01F81F82 * 130 is 4294967300, which leaves 4 in 32 bits; a product kept in 32 bits would
    // let that count pass.
    const Case cases[] = {{0, 4, true},         {1, 134, true},         {1, 133, false},
                          {2, 264, true},       {0xFFFFFFFF, 200, false}, {0x01F81F82, 4 + 130, false},
                          {0, 3, false}};
    for (const Case& c : cases) {
        std::vector<uint8_t> p(c.payload, 0);
        if (c.payload >= 4)
            putU32(&p[0], c.count);
        Block b(messageWith(MSG_AVAILABLE_GADGETS_ACK, p));
        uint32_t count = 0;
        EXPECT_EQ(gadgetRecordCount(b.m, count), c.ok) << c.count << " in " << c.payload;
    }
}

TEST(PayloadText, BoundedByThePayload)
{
    Block unterminated(messageWith(MSG_QUERY_TEXT_ACK, {'a', 'b', 'c'}));
    EXPECT_EQ(payloadTextUtf8(unterminated.m, 0), "abc");
    // Offset 3 is the end of the payload and 1000 is far past it; both give an empty text and no
    // read outside the payload.
    EXPECT_EQ(payloadTextUtf8(unterminated.m, 3), "");
    EXPECT_EQ(payloadTextUtf8(unterminated.m, 1000), "");
    Block terminated(messageWith(MSG_QUERY_TEXT_ACK, {'a', 0, 'c'}));
    EXPECT_EQ(payloadTextUtf8(terminated.m, 0), "a");
    Block empty(messageWith(MSG_QUERY_TEXT_ACK, {}));
    EXPECT_EQ(payloadTextLocal(empty.m, 0), "");
    // Not UTF-8: no text rather than a guess.
    Block broken(messageWith(MSG_QUERY_TEXT_ACK, {0xC3, 0x28}));
    // 0xC3 opens a two-byte sequence, and 0x28 cannot continue it.
    EXPECT_EQ(payloadTextUtf8(broken.m, 0), "");
}
