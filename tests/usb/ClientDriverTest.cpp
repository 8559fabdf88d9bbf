/*
 * Tests the core of the client driver with both its ends replaced: FakeHost stands for the
 * connections and copies what is sent to them, and TestDriver has no kernel side. A test passes in
 * a message or posts an event, then reads the outcome from host->sent, the drained driver queue,
 * the bus or the log. A message is a raw buffer with one owner at a time, so whoever takes one
 * from the queue must release it. Posted events do nothing until the test runs them, mostly
 * through settleQueue().
 */
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <wx/log.h>

#include <gtest/gtest.h>

#include "app/LocalApplication.h"
#include "core/ByteOrder.h"
#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/MessageTypes.h"
#include "core/OSDeviceAddedPayload.h"
#include "core/OsDeviceBoundEventPayload.h"
#include "core/ServerMessage.h"
#include "support/FakeDrivers.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "usb/ClientDriver.h"

namespace {

// Connections as the driver sees them: an id, a server version, and what was
// sent to each.
class FakeHost : public NoDriverHost {
public:
    struct Sent {
        uint16_t connectionId;
        std::vector<uint8_t> bytes;
    };
    std::map<uint16_t, ServerVersion> connections;
    std::vector<Sent> sent;
    bool trace = false;
    std::map<uint16_t, wxString> lookupTexts;
    std::map<uint64_t, DeviceFacts> facts;

    // True means the message was taken and released here; after false it still belongs to the
    // caller.
    bool sendToConnection(uint16_t connectionId, uint8_t* message, Retype retype) override
    {
        auto it = connections.find(connectionId);
        if (it == connections.end())
            return false;
        if (retype != nullptr)
            retype(message, it->second);
        // Copied after the retype, so sent shows the bytes as the server would get them.
        sent.push_back({connectionId, std::vector<uint8_t>(message, message + ServerMessage::totalSize(message))});
        ServerMessage::release(message);
        return true;
    }
    bool traceMessages() override { return trace; }
    wxString connectionLookupText(uint16_t connectionId) override
    {
        auto it = lookupTexts.find(connectionId);
        return it == lookupTexts.end() ? wxString() : it->second;
    }
    bool lookupDeviceFacts(uint16_t connectionId, uint32_t address, DeviceFacts& out) override
    {
        // The key is the driver's own, so a test that fills facts must build it with deviceKey()
        // as well.
        auto it = facts.find(ClientDriver::deviceKey(connectionId, address));
        if (it == facts.end())
            return false;
        out = it->second;
        return true;
    }
};

// The core with an idle kernel side.
class TestDriver : public KernelFreeDriver {
public:
    // The driver takes ownership of the host, so a raw pointer to it is good only while the driver
    // lives.
    TestDriver(wxEvtHandler* bus, FakeHost* host) : KernelFreeDriver(bus, std::unique_ptr<ClientDriverHost>(host)) {}
    bool start() override { return startResult; }
    void stop() override { ++stopCalls; }

    size_t boundCount()
    {
        std::lock_guard<std::mutex> lock(boundDevicesMutex);
        return boundDevices.size();
    }

    bool startResult = true;
    int stopCalls = 0;

    // When set, every message put may be handled on the putting thread; the
    // tags of what was handled, inline or by a consumer, in the order done.
    bool inlineAnswers = false;
    std::mutex handledMutex;
    std::vector<uint32_t> handled;
    size_t handledInline = 0;
    // Called on the putting thread and on the consumer, hence the lock. The message ends here, so
    // its tag is read before the release.
    void logHandled(uint8_t* message, bool inlined)
    {
        {
            std::lock_guard<std::mutex> lock(handledMutex);
            handled.push_back(ServerMessage::tag(message));
            handledInline += inlined ? 1 : 0;
        }
        ServerMessage::release(message);
    }
    // The consumer waits with nothing queued: the next answer goes inline.
    bool consumerIdle() { return driverQueue.idle(); }

protected:
    bool takesAnswerInline(const uint8_t*) const override { return inlineAnswers; }
    // One answer in twenty (tag a multiple of 20) puts another, tag + 1,
    // while it is handled: that one must wait in the queue behind it.
    void handleAnswerInline(uint8_t* message, uint16_t connectionId) override
    {
        const uint32_t tag = ServerMessage::tag(message);
        if (tag % 20 == 0) {
            uint8_t* follower = ServerMessage::create(MSG_BULK_INT_TRANSFER_ACK, 4);
            ServerMessage::setTag(follower, tag + 1);
            driverTxPut(follower, connectionId);
        }
        // Gives a consumer the chance to handle the follower too early, which would then show as a
        // wrong order in handled.
        std::this_thread::yield();
        logHandled(message, true);
    }
};

// Records the ids of the events that reach the end of the bus.
class EventSink : public wxEvtHandler {
public:
    std::vector<int> ids;
    std::vector<OsDeviceBoundEventPayload> bound;
    // wxWidgets tries the newest binding first. The sink binds before any driver exists on the
    // bus, so the driver's handlers run ahead of it and the sink gets what they let pass.
    EventSink() { Bind(wxEVT_THREAD, &EventSink::onEvent, this); }

private:
    void onEvent(wxThreadEvent& event)
    {
        ids.push_back(event.GetId());
        // Events with another payload fail to read and are kept by id alone.
        OsDeviceBoundEventPayload payload;
        if (readPayload(event, payload))
            bound.push_back(payload);
    }
};

struct DriverFixture : ::testing::Test {
    EventSink bus;
    FakeHost* host = new FakeHost;
    // Declared after the bus, so the driver is destroyed first and can still unbind from it.
    std::unique_ptr<TestDriver> driver{new TestDriver(&bus, host)};

    void TearDown() override
    {
        // Releases what a test left in the queue; entries a test drained itself are its own to
        // release.
        for (auto& e : driver->drain())
            ServerMessage::release(e.message);
    }
};

// The four tag bytes differ, so a shifted or swapped field shows. With the default payload the
// message is 37 bytes long, and whoever it is passed to owns it.
uint8_t* request(uint8_t type, uint32_t payloadLength = 4, uint32_t address = 7)
{
    uint8_t* m = ServerMessage::create(type, payloadLength, address);
    ServerMessage::setTag(m, 0x11223344);
    return m;
}

} // namespace

// ---- dispatch of driver messages ------------------------------------------

TEST(ClientDriverRetype, ByServerVersion)
{
    struct Case {
        uint8_t type;
        ServerVersion version;
        uint8_t expected;
    };
    // For the iso request the major number decides first: 2.99.0 keeps the old type and 3.8.0 gets
    // the new one. For the other two driver requests a single component is enough: 0.1.9 counts as
    // new for request 51 through its revision alone, although 1.8.7 does not.
    const Case cases[] = {
        {MSG_ISO_TRANSFER, {3, 7, 9}, MSG_ISO_TRANSFER},
        {MSG_ISO_TRANSFER, {3, 8, 0}, MSG_ISO_TRANSFER_V2},
        {MSG_ISO_TRANSFER, {4, 0, 0}, MSG_ISO_TRANSFER_V2},
        {MSG_ISO_TRANSFER, {2, 99, 0}, MSG_ISO_TRANSFER},
        {MSG_DRIVER_REQUEST_50, {1, 8, 1}, MSG_CLEAR_HALT},
        {MSG_DRIVER_REQUEST_50, {1, 8, 2}, MSG_DRIVER_REQUEST_50},
        {MSG_DRIVER_REQUEST_50, {1, 9, 0}, MSG_DRIVER_REQUEST_50},
        {MSG_DRIVER_REQUEST_50, {0, 0, 0}, MSG_CLEAR_HALT},
        // each component on its own: 0.9.0 is "newer" in minor alone
        {MSG_DRIVER_REQUEST_50, {0, 9, 0}, MSG_DRIVER_REQUEST_50},
        {MSG_DRIVER_REQUEST_50, {2, 0, 0}, MSG_DRIVER_REQUEST_50},
        {MSG_DRIVER_REQUEST_51, {1, 8, 7}, MSG_DRIVER_REQUEST_22},
        {MSG_DRIVER_REQUEST_51, {1, 8, 8}, MSG_DRIVER_REQUEST_51},
        {MSG_DRIVER_REQUEST_51, {0, 1, 9}, MSG_DRIVER_REQUEST_51},
        {MSG_DRIVER_REQUEST_51, {2, 0, 0}, MSG_DRIVER_REQUEST_51},
        {MSG_BULK_INT_TRANSFER, {1, 0, 0}, MSG_BULK_INT_TRANSFER},
    };
    for (const Case& c : cases) {
        // Names the failing case, as all of them share one expectation. The casts print numbers,
        // where a uint8_t would print as a character.
        SCOPED_TRACE(testing::Message() << int(c.type) << " to " << int(c.version.major) << "."
                                        << int(c.version.minor) << "." << int(c.version.revision));
        EXPECT_EQ(ClientDriver::serverTypeFor(c.type, c.version), c.expected);
    }
}

TEST_F(DriverFixture, ForwardsRetypesAndReleasesByTable)
{
    // The two versions lie on either side of 3.8, so the same iso request must leave as two
    // different types.
    host->connections[3] = ServerVersion{3, 8, 0};
    host->connections[4] = ServerVersion{3, 7, 1};

    driver->handleDriverRxMsg(request(MSG_ISO_TRANSFER), 3);
    driver->handleDriverRxMsg(request(MSG_ISO_TRANSFER), 4);
    driver->handleDriverRxMsg(request(MSG_BULK_INT_TRANSFER), 3);
    driver->handleDriverRxMsg(request(MSG_STOP_USING_DEVICE), 4);
    // to a connection that is gone: released (ASan would see a leak)
    driver->handleDriverRxMsg(request(MSG_BULK_INT_TRANSFER), 9);
    driver->handleDriverRxMsg(request(MSG_ISO_TRANSFER), 9);
    // answered by the driver itself, never sent
    driver->handleDriverRxMsg(request(MSG_DRIVER_EVENT_6), 3);
    driver->handleDriverRxMsg(request(MSG_DRIVER_EVENT_53), 3);

    // Of eight requests, two had no connection and two stayed with the driver, which leaves these
    // four in the order given.
    ASSERT_EQ(host->sent.size(), 4u);
    EXPECT_EQ(host->sent[0].bytes[0], MSG_ISO_TRANSFER_V2);
    EXPECT_EQ(host->sent[1].bytes[0], MSG_ISO_TRANSFER);
    EXPECT_EQ(host->sent[2].bytes[0], MSG_BULK_INT_TRANSFER);
    EXPECT_EQ(host->sent[3].bytes[0], MSG_STOP_USING_DEVICE);
    EXPECT_EQ(host->sent[3].connectionId, 4);
    // unchanged otherwise
    EXPECT_EQ(getU32(host->sent[0].bytes.data() + 5), 0x11223344u);
    // 33 bytes of header and 4 of payload: the new type did not change the length.
    EXPECT_EQ(host->sent[0].bytes.size(), 37u);
}

TEST_F(DriverFixture, MessageWithoutHandlerIsReleasedWithWarning)
{
    // The connection exists, so an empty sent list means the type was refused and not that the
    // receiver was missing.
    host->connections[3] = ServerVersion{5, 0, 0};
    LogCapture log{LogCapture::withVerbose};
    // Both ends of the byte range are included, where a lookup by type would first go wrong, and
    // an answer type that has no business coming from this side.
    for (uint8_t type : {uint8_t(0), uint8_t(MSG_CTRL_TRANSFER_ACK), uint8_t(100), uint8_t(254), uint8_t(255)})
        driver->handleDriverRxMsg(request(type), 3);
    EXPECT_TRUE(host->sent.empty());
    EXPECT_TRUE(log.has(wxLOG_Warning, "ClientDriver no handler function for msg 0"));
    EXPECT_TRUE(log.has(wxLOG_Warning, "ClientDriver no handler function for msg 14"));
    EXPECT_TRUE(log.has(wxLOG_Warning, "ClientDriver no handler function for msg 255"));
}

TEST_F(DriverFixture, TracesBothDirectionsButNotTheEndMarker)
{
    host->connections[3] = ServerVersion{5, 0, 0};
    host->trace = true;
    LogCapture log{LogCapture::withVerbose};
    // The two messages differ in type and address, so each log line can be matched to its
    // direction: 18 07 going up, 19 09 coming down.
    driver->handleDriverRxMsg(request(MSG_BULK_INT_TRANSFER, 4, 7), 3);
    driver->driverTxPut(request(MSG_BULK_INT_TRANSFER_ACK, 4, 9), 3);
    driver->driverTxPut(nullptr, 3);
    auto taken = driver->drain();
    // The null end marker is queued like a message. Just two log records below show that it was
    // not traced.
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].message, nullptr);
    ServerMessage::release(taken[0].message);
    EXPECT_TRUE(log.has(wxLOG_Message, "d->u:18 07"));
    EXPECT_TRUE(log.has(wxLOG_Message, "u->d:19 09"));
    EXPECT_EQ(log.records().size(), 2u);
}

TEST_F(DriverFixture, HubLoginAckSetsVersionAndWakesWaiters)
{
    // 255 is the value before a login; with no ack yet, the short wait must run out.
    EXPECT_EQ(driver->getDriverVersion(), 255);
    EXPECT_FALSE(driver->waitForHubLogin(std::chrono::milliseconds(1)));
    LogCapture log{LogCapture::withVerbose};
    uint8_t* ack = request(MSG_HUB_LOGIN_ACK, 2);
    // The payload starts at byte 33, so this is its second byte, which holds the version.
    ack[34] = 42;
    // Handled on another thread, so the ack may come before or during the wait. Both must work, as
    // a login that is already known has to end the wait at once.
    std::thread later([&] { driver->handleDriverRxMsg(ack, 0); });
    EXPECT_TRUE(driver->waitForHubLogin(std::chrono::seconds(5)));
    later.join();
    EXPECT_EQ(driver->getDriverVersion(), 42);
    // wxWidgets buffers what other threads log; the flush brings it to the capture before the
    // check.
    wxLog::FlushActive();
    EXPECT_TRUE(log.has(wxLOG_Info, "Connected to the Quillbridge Client Driver (Version 42)"));
}

// ---- the control request answered locally ----------------------------------

namespace {
// Fills the header with values that can be recognised, so that a local answer can be compared byte
// by byte.
uint8_t* controlRequest(const uint8_t setup[8])
{
    uint8_t* m = ServerMessage::create(MSG_CTRL_TRANSFER, 16, 0x01020304);
    ServerMessage::setTimeout(m, 3000);
    ServerMessage::setTag(m, 0xA1B2C3D4);
    // Writes 0x90 to 0x9F to bytes 9 to 24, two fields of 8 bytes each.
    for (int i = 0; i < 16; ++i) {
        m[9 + i] = uint8_t(0x90 + i);   // both context fields
    }
    putU32(m + 37, 0);
    // The setup packet takes the last 8 of the 16 payload bytes: 33 + 8 = 41.
    std::memcpy(m + 41, setup, 8);
    return m;
}
} // namespace

TEST_F(DriverFixture, FunctionSuspendOnInterfaceIsAnsweredLocally)
{
    host->connections[3] = ServerVersion{5, 0, 0};
    // SET_FEATURE (3) on an interface (0x01) with feature 0, function suspend. The index bytes
    // 0x00, 0x01 name interface 0 in the low byte and the suspend option in the high one.
    const uint8_t suspend[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    driver->handleDriverRxMsg(controlRequest(suspend), 3);
    EXPECT_TRUE(host->sent.empty());

    auto taken = driver->drain();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].connectionId, 3);
    // Tag, contexts and address come back as sent, in little-endian order, but the time-out of
    // 3000 becomes 0. The setup packet now opens the payload, followed by a zero status and
    // length.
    const std::vector<uint8_t> expected = {
        14,                                                 // type
        0, 0, 0, 0,                                         // time-out
        0xD4, 0xC3, 0xB2, 0xA1,                             // tag
        0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,     // context 1
        0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,     // context 2
        0x04, 0x03, 0x02, 0x01,                             // device address
        16, 0, 0, 0,                                        // payload length
        0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,     // setup echo
        0, 0, 0, 0,                                         // status
        0, 0, 0, 0,                                         // actual length
    };
    // 33 bytes of header and 16 of payload make 49. The size is asserted first, since the next
    // line reads that many bytes.
    ASSERT_EQ(ServerMessage::totalSize(taken[0].message), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(taken[0].message, taken[0].message + 49), expected);
    ServerMessage::release(taken[0].message);
}

TEST_F(DriverFixture, OtherControlRequestsGoToTheServer)
{
    host->connections[3] = ServerVersion{5, 0, 0};
    // The first two differ from the suspend request in one byte each: interface 1 instead of 0,
    // and the device instead of an interface as receiver. This shows that both bytes are looked
    // at. The third is an ordinary descriptor read.
    const uint8_t otherIndex[8] = {0x01, 0x03, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00};
    const uint8_t toDevice[8] = {0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    const uint8_t getDescriptor[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    for (const uint8_t* setup : {otherIndex, toDevice, getDescriptor})
        driver->handleDriverRxMsg(controlRequest(setup), 3);
    // too short to hold a setup packet: forwarded as it is, never read past
    driver->handleDriverRxMsg(request(MSG_CTRL_TRANSFER, 3), 3);
    // Three full requests and the short one, with no local answer queued for any of them.
    EXPECT_EQ(host->sent.size(), 4u);
    EXPECT_TRUE(driver->drain().empty());
}

// ---- compact device addresses ---------------------------------------------

TEST_F(DriverFixture, CompactAddressesAllocateReuseAndRunOut)
{
    // 251 distinct pairs take 4..254 in order.
    for (uint32_t i = 0; i < 251; ++i)
        ASSERT_EQ(driver->compressAddress(100 + i, uint16_t(1 + i % 2)), 4 + i);
    // The same pair keeps its index.
    EXPECT_EQ(driver->compressAddress(100, 1), 4);
    // Address 350 was i = 250, the last one, on connection 1: 4 + 250 = 254.
    EXPECT_EQ(driver->compressAddress(350, 1), 254);
    uint32_t address = 0;
    uint16_t connection = 0;
    // Index 5 was i = 1, so it leads back to address 101 on connection 2.
    ASSERT_TRUE(driver->expandAddress(5, address, connection));
    EXPECT_EQ(address, 101u);
    EXPECT_EQ(connection, 2);

    {
        LogCapture log{LogCapture::withVerbose};
        // 0 means that no index was free. It cannot be mistaken for a real one, as those start at
        // 4.
        EXPECT_EQ(driver->compressAddress(999, 1), 0);
        EXPECT_TRUE(log.has(wxLOG_Error, "Internal error, out of addresses!"));
    }

    // Connection 2 closes: its odd slots 5, 7, ... become free and are handed
    // out again lowest first; connection 1's pairs keep theirs.
    driver->releaseAddressesOfConnection(2);
    // Odd values of i went to connection 2 and gave odd indexes, so 5 no longer leads anywhere.
    EXPECT_FALSE(driver->expandAddress(5, address, connection));
    // The pair that found no room before now gets the lowest free index, and the next new pair the
    // one after it, 7.
    EXPECT_EQ(driver->compressAddress(999, 1), 5);
    EXPECT_EQ(driver->compressAddress(998, 3), 7);
    // A pair that sits beyond a free slot keeps its old index.
    EXPECT_EQ(driver->compressAddress(102, 1), 6);
    EXPECT_EQ(driver->compressAddress(350, 1), 254);
    // 0 and 3 lie below the first index handed out.
    EXPECT_FALSE(driver->expandAddress(0, address, connection));
    EXPECT_FALSE(driver->expandAddress(3, address, connection));
}

TEST_F(DriverFixture, CompactAddressesFromManyThreads)
{
    std::vector<std::thread> threads;
    // Each call has an element of its own, so the threads write without a lock. The 160 pairs fit
    // into the 251 indexes, so none may fail.
    std::vector<uint8_t> got(8 * 20);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // The same 20 addresses are used on each connection, so the index must depend on the
            // pair and not on the address alone.
            for (int i = 0; i < 20; ++i)
                got[size_t(t * 20 + i)] = driver->compressAddress(uint32_t(i), uint16_t(t + 1));
        });
    for (auto& th : threads)
        th.join();
    // An index given to two pairs would be found set the second time.
    std::vector<bool> seen(256, false);
    for (uint8_t index : got) {
        ASSERT_GE(index, 4);
        EXPECT_FALSE(seen[index]) << int(index);
        seen[index] = true;
    }
}

// ---- queue and event handlers ---------------------------------------------

TEST_F(DriverFixture, QueueIsFifoAcrossThreads)
{
    // The tags must count up from 0 without a gap. The null marker is put last, so it has to
    // arrive when 1000 messages have been taken.
    std::thread consumer([&] {
        for (uint32_t expected = 0;; ++expected) {
            ClientDriver::QueueEntry e = driver->driverTxBlockingTake();
            if (e.message == nullptr) {
                EXPECT_EQ(expected, 1000u);
                return;
            }
            EXPECT_EQ(ServerMessage::tag(e.message), expected);
            ServerMessage::release(e.message);
        }
    });
    for (uint32_t i = 0; i < 1000; ++i) {
        uint8_t* m = ServerMessage::create(MSG_BULK_INT_TRANSFER_ACK, 4);
        ServerMessage::setTag(m, i);
        driver->driverTxPut(m, 1);
    }
    // Without this marker the consumer would wait for ever and the join would hang.
    driver->driverTxPut(nullptr, 0);
    consumer.join();
}

TEST_F(DriverFixture, AnswersHandledInlineNeverOvertakeTheQueue)
{
    // Set before anything is put, as the flag is a plain bool without a lock.
    driver->inlineAnswers = true;
    std::thread consumer([&] {
        for (;;) {
            ClientDriver::QueueEntry e = driver->driverTxBlockingTake();
            if (e.message == nullptr)
                return;
            // A consumer at work: no answer may be handled beside it.
            std::this_thread::yield();
            // Takes over the message and releases it, as for the ones handled inline.
            driver->logHandled(e.message, false);
        }
    });
    // Even tags from here; before each multiple of 20 the queue runs dry, so
    // that one is surely handled inline and its follower surely queued.
    constexpr uint32_t count = 2000;
    std::vector<uint32_t> expected;
    for (uint32_t tag = 0; tag < count; tag += 2) {
        if (tag % 20 == 0) {
            ASSERT_TRUE(waitUntil([&] { return driver->consumerIdle(); }, std::chrono::seconds(30)));
        }
        uint8_t* m = ServerMessage::create(MSG_BULK_INT_TRANSFER_ACK, 4);
        ServerMessage::setTag(m, tag);
        driver->driverTxPut(m, 1);
        // The follower is put while its leader is handled, before the next even tag: 18, 20, 21,
        // 22.
        expected.push_back(tag);
        if (tag % 20 == 0)
            expected.push_back(tag + 1);
    }
    driver->driverTxPut(nullptr, 0);
    consumer.join();
    // Read without the lock, since the consumer has ended. Equal lists mean that no answer
    // overtook another, was lost or was handled twice.
    EXPECT_EQ(driver->handled, expected);
    // 2000 / 20 = 100 tags are surely handled inline and as many followers surely queued. The
    // other tags may go either way depending on timing, so these are lower bounds.
    EXPECT_GE(driver->handledInline, size_t(count / 20));
    EXPECT_GE(driver->handled.size() - driver->handledInline, size_t(count / 20));
}

namespace {
// Posts the state and runs the bus until it has settled, so a caller can check the effects right
// away.
void postConnectionState(EventSink& bus, uint16_t connectionId, int32_t state)
{
    ConnectionEvent event;
    event.connectionId = connectionId;
    event.state = state;
    postPayloadEvent(ID_CONNECTION_EVENT, event, &bus);
    EXPECT_TRUE(settleQueue(bus));
}
} // namespace

TEST_F(DriverFixture, ClosedConnectionDetachesItsDevicesAndFreesItsAddresses)
{
    // Address 0x10 is bound on both connections, so closing connection 2 must select by the pair
    // and leave the device of connection 5 alone.
    driver->bind(2, 0x10, 1);
    driver->bind(2, 0x11, 3);
    driver->bind(5, 0x10, 2);

    // Not closed: nothing happens, the event still goes on.
    postConnectionState(bus, 2, ConnectionEvent::stateStarted | ConnectionEvent::stateHelloBit);
    EXPECT_TRUE(driver->drain().empty());

    postConnectionState(bus, 2, ConnectionEvent::stateClosed);
    auto taken = driver->drain();
    // Two detached devices and then the closed message, which must come last so that the devices
    // go before their connection does.
    ASSERT_EQ(taken.size(), 3u);
    std::vector<uint32_t> detached;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ServerMessage::type(taken[size_t(i)].message), MSG_UNBIND_ACK);
        EXPECT_EQ(ServerMessage::totalSize(taken[size_t(i)].message), 33u);
        EXPECT_EQ(taken[size_t(i)].connectionId, 2);
        detached.push_back(ServerMessage::address(taken[size_t(i)].message));
    }
    // The order of the two detaches is not fixed, so they are sorted before the comparison.
    std::sort(detached.begin(), detached.end());
    EXPECT_EQ(detached, (std::vector<uint32_t>{0x10, 0x11}));
    EXPECT_EQ(ServerMessage::type(taken[2].message), MSG_CONNECTION_CLOSED);
    EXPECT_EQ(ServerMessage::totalSize(taken[2].message), 33u);
    // The closed message carries the connection id in its address field.
    EXPECT_EQ(ServerMessage::address(taken[2].message), 2u);
    EXPECT_EQ(taken[2].connectionId, 2);
    for (auto& e : taken)
        ServerMessage::release(e.message);
    // The device of connection 5 is still bound.
    EXPECT_EQ(driver->boundCount(), 1u);

    // Without bound devices only the closed message.
    postConnectionState(bus, 7, ConnectionEvent::stateClosed);
    taken = driver->drain();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(ServerMessage::type(taken[0].message), MSG_CONNECTION_CLOSED);
    EXPECT_EQ(ServerMessage::address(taken[0].message), 7u);
    ServerMessage::release(taken[0].message);

    // Every connection event reached the end of the bus.
    EXPECT_EQ(std::count(bus.ids.begin(), bus.ids.end(), int(ID_CONNECTION_EVENT)), 3);
}

TEST_F(DriverFixture, ShutdownStopsUnbindsAndAsksToCloseConnections)
{
    // One event must both stop the driver and bring a request to close the connections onto the
    // same bus.
    postEvent(ID_SHUTDOWN_DRIVER, &bus);
    ASSERT_TRUE(settleQueue(bus));
    EXPECT_EQ(driver->stopCalls, 1);
    EXPECT_EQ(std::count(bus.ids.begin(), bus.ids.end(), int(ID_SHUTDOWN_CONNECTIONS)), 1);

    // Unbound: a second shutdown or a closed connection no longer reach it.
    postEvent(ID_SHUTDOWN_DRIVER, &bus);
    postConnectionState(bus, 2, ConnectionEvent::stateClosed);
    EXPECT_EQ(driver->stopCalls, 1);
    // A driver still bound would have queued a closed message for connection 2.
    EXPECT_TRUE(driver->drain().empty());
}

TEST_F(DriverFixture, LocalDeviceIsBoundToTheServerDeviceOnItsPort)
{
    // Two devices on different ports; the port of a local device is what decides between them.
    driver->bind(2, 0x10, 1);
    driver->bind(4, 0x22, 3);
    host->lookupTexts[4] = "hub.example:7575";
    ClientDriverHost::DeviceFacts facts;
    facts.deviceSerial = "SN1";
    facts.idVendor = 0x1234;
    facts.idProduct = 0x5678;
    facts.parentHubPort = 2;
    host->facts[ClientDriver::deviceKey(4, 0x22)] = facts;

    OSDeviceAddedPayload added;
    added.osDevice = "/dev/ttyACM0";
    // Port 3 leads to address 0x22 on connection 4, and that pair to the server text and the
    // facts.
    added.vhciPort = 3;
    postPayloadEvent(ID_OS_SERIAL_DEVICE_ADDED, added, &bus);
    added.vhciPort = 1;   // connection 2 has no lookup text: nothing
    postPayloadEvent(ID_OS_AUDIO_DEVICE_ADDED, added, &bus);
    added.vhciPort = 9;   // no device on that port: nothing
    postPayloadEvent(ID_OS_VIDEO_DEVICE_ADDED, added, &bus);
    ASSERT_TRUE(settleQueue(bus));

    // Three devices were added but one was bound: both the port and the lookup text are needed.
    ASSERT_EQ(bus.bound.size(), 1u);
    EXPECT_EQ(bus.bound[0].connectionId, 4);
    EXPECT_EQ(bus.bound[0].address, 0x22u);
    EXPECT_EQ(bus.bound[0].osDevice, "/dev/ttyACM0");
    EXPECT_EQ(bus.bound[0].serverName, "hub.example:7575");
    EXPECT_EQ(bus.bound[0].idVendor, 0x1234);
    EXPECT_EQ(bus.bound[0].parentHubPort, 2);
    // A serial device that was added is reported as a serial device bound.
    EXPECT_EQ(std::count(bus.ids.begin(), bus.ids.end(), int(ID_OS_SERIAL_DEVICE_BOUND)), 1);
}

TEST(ClientDriverLifetime, QueuedMessagesAreReleasedWithTheDriver)
{
    // Built without the fixture, because the driver has to be deleted in the middle of the test
    // while the bus lives on.
    EventSink bus;
    auto* driver = new TestDriver(&bus, new FakeHost);
    driver->driverTxPut(ServerMessage::create(MSG_BULK_INT_TRANSFER_ACK, 100), 1);
    driver->driverTxPut(nullptr, 1);
    delete driver;   // the leak check of the AddressSanitizer build fails otherwise
    // Unbound: both events pass by the deleted driver to the end of the bus.
    postEvent(ID_SHUTDOWN_DRIVER, &bus);
    postConnectionState(bus, 1, ConnectionEvent::stateClosed);
    // Exactly the two posted events: a driver still bound would have added a request to close the
    // connections.
    EXPECT_EQ(bus.ids, (std::vector<int>{ID_SHUTDOWN_DRIVER, ID_CONNECTION_EVENT}));
}

// ---- creation --------------------------------------------------------------

namespace {
// The factory takes no arguments, so a test sets its start result and bus here and reads from made
// how often it ran.
bool nextStartResult = true;
int made = 0;
EventSink* creationBus = nullptr;
ClientDriver* makeTestDriver()
{
    ++made;
    // creationBus must be set by now, and the bus must outlive the driver made here.
    auto* d = new TestDriver(creationBus, new FakeHost);
    d->startResult = nextStartResult;
    return d;
}
std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

TEST(ClientDriverCreation, OnceAndWithTheFailureText)
{
    EventSink bus;
    creationBus = &bus;
    TempDir dir;
    LocalApplication app(nullptr);
    // Sends the application's output to a file, from which the failure text is read back.
    app.setRedirectFile(dir.file("out.txt"));
    auto create = [&app] {
        createClientDriver(app.clientDriverSlot(), makeTestDriver, [&app](const wxString& text) { app.responseOutputter(text); });
    };

    made = 0;
    nextStartResult = false;
    create();
    // A driver that failed to start is not kept, so the slot stays free for another try.
    EXPECT_EQ(app.clientDriverSlot(), nullptr);
    EXPECT_EQ(readFile(dir.file("out.txt")),
              "The Quillbridge Client drivers could not be loaded.\n\nTry rebooting your machine and running "
              "Quillbridge Client again.\n");

    nextStartResult = true;
    create();
    ASSERT_NE(app.clientDriverSlot(), nullptr);
    ClientDriver* first = app.clientDriverSlot();
    create();
    EXPECT_EQ(app.clientDriverSlot(), first);
    // One failed try and one success; the third call found the slot filled and did not run the
    // factory.
    EXPECT_EQ(made, 2);
    // The driver is deleted while its bus still exists, and the slot is cleared so that the
    // application holds no pointer to it.
    delete app.clientDriverSlot();
    app.clientDriverSlot() = nullptr;
    creationBus = nullptr;
}
