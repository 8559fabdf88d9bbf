#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "core/MessageTypes.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ServerMessage.h"
#include "server/Connection.h"
#include "server/ProtocolHandler.h"
#include "server/TCPTransport.h"
#include "server/LoopbackServerEnd.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Made before the handler that consults it.
struct OwnGivenUpRecord {
    GivenUpUseRequests givenUp;
};

// A protocol handler whose table also holds a recording entry, so the frame
// can be watched without any real server-message handler.
class RecordingHandler : private OwnGivenUpRecord, public ProtocolHandler {
public:
    static constexpr uint8_t recordedType = 200;
    // Recorded too, but its handler waits until the test lets it go.
    static constexpr uint8_t heldType = 201;

    explicit RecordingHandler(wxEvtHandler* bus, Connection* connection = nullptr)
        : ProtocolHandler(connection, nullptr, givenUp, bus)
    {
        handlerTable[recordedType] = static_cast<MessageHandler>(&RecordingHandler::record);
        handlerTable[heldType] = static_cast<MessageHandler>(&RecordingHandler::holdThenRecord);
    }
    void record(uint8_t* message)
    {
        {
            std::lock_guard<std::mutex> hold(seenLock);
            seen.push_back(ServerMessage::tag(message));
        }
        ServerMessage::release(message);
    }
    void holdThenRecord(uint8_t* message)
    {
        {
            std::unique_lock<std::mutex> lock(seenLock);
            held = true;
            heldChanged.notify_all();
            heldChanged.wait(lock, [this] { return !held; });
        }
        record(message);
    }
    bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(seenLock);
        return heldChanged.wait_for(lock, std::chrono::seconds(10), [this] { return held; });
    }
    void letGo()
    {
        std::lock_guard<std::mutex> lock(seenLock);
        held = false;
        heldChanged.notify_all();
    }
    std::vector<uint32_t> seenTags()
    {
        std::lock_guard<std::mutex> hold(seenLock);
        return seen;
    }

private:
    std::mutex seenLock;
    std::condition_variable heldChanged;
    bool held = false;
    std::vector<uint32_t> seen;
};

uint8_t* tagged(uint8_t type, uint32_t tag)
{
    uint8_t* m = ServerMessage::create(type, 4);
    ServerMessage::setTag(m, tag);
    return m;
}

TEST(ProtocolHandlerFrameTest, TheTableHoldsExactlyTheHandledTypes)
{
    wxEvtHandler bus;
    GivenUpUseRequests givenUp;
    ProtocolHandler handler(nullptr, nullptr, givenUp, &bus);
    const std::vector<int> handled = {7,  14, 16, 19, 21, 23, 24, 27, 29, 31, 32, 34, 37, 39, 41, 45, 49,
                                      55, 57, 60, 65, 67, 71, 73, 76, 79, 82, 86, 90, 91};
    for (int type = 0; type < 256; ++type) {
        bool expected = std::find(handled.begin(), handled.end(), type) != handled.end();
        EXPECT_EQ(handler.handlerTable[type] != nullptr, expected) << "type " << type;
    }
    for (int type : {19, 21, 23, 27, 29, 31, 32, 34, 37, 71, 73})
        EXPECT_TRUE(handler.handlerTable[type] == &ProtocolHandler::forwardToDriver) << "type " << type;
}

TEST(ProtocolHandlerFrameTest, UnknownTypesAreReleasedAndLaterMessagesStillDispatchedInOrder)
{
    wxEvtHandler bus;
    RecordingHandler handler(&bus);
    handler.startThread();
    handler.queueMessage(tagged(RecordingHandler::recordedType, 1));
    handler.queueMessage(tagged(100, 2));
    handler.queueMessage(tagged(255, 3));
    handler.queueMessage(tagged(RecordingHandler::recordedType, 4));
    ASSERT_TRUE(pumpEventsUntil([&] { return handler.seenTags().size() == 2; }));
    handler.finish();
    EXPECT_EQ(handler.seenTags(), (std::vector<uint32_t>{1, 4}));
}

TEST(ProtocolHandlerFrameTest, FinishReleasesWhatIsStillQueuedInsteadOfDispatchingIt)
{
    wxEvtHandler bus;
    RecordingHandler handler(&bus);
    handler.startThread();
    // The dispatch thread is held in its first message while a hundred more
    // queue behind it, then finish is called.
    handler.queueMessage(tagged(RecordingHandler::heldType, 0));
    ASSERT_TRUE(handler.waitHeld());
    for (uint32_t tag = 1; tag <= 100; ++tag)
        handler.queueMessage(tagged(tag % 3 == 0 ? 100 : RecordingHandler::recordedType, tag));
    std::thread finisher([&] { handler.finish(); });
    // finish has asked the thread to end once its end entry is queued.
    ASSERT_TRUE(waitUntil([&] { return handler.lane.size() == 101; }));
    handler.letGo();
    finisher.join();
    // Nothing after the held message ran, and (for the leak checker) nothing
    // was left unreleased.
    EXPECT_EQ(handler.seenTags(), std::vector<uint32_t>{0});
    EXPECT_EQ(handler.lane.size(), 0u);
}

TEST(ProtocolHandlerFrameTest, BindsEachRequestIdToItsHandlerInOrderAndUnbindsThemAll)
{
    using Request = void (ProtocolHandler::*)(wxThreadEvent&);
    const std::pair<int, Request> table[] = {
        {16, &ProtocolHandler::handlePerformUseDevice},      {17, &ProtocolHandler::handlePerformStopUsingDevice},
        {18, &ProtocolHandler::handleRenameServer},          {84, &ProtocolHandler::handleRenameServerByHostPort},
        {25, &ProtocolHandler::handleSetDeviceNickname},     {2, &ProtocolHandler::handleSendCustomDeviceEvent},
        {1, &ProtocolHandler::handlePortPowerControl},       {64, &ProtocolHandler::handleRequestServerAdmin},
        {66, &ProtocolHandler::handleRemoteExecRequest},     {70, &ProtocolHandler::handleEncryptedRequest},
        {73, &ProtocolHandler::handleSendIgnoreDevice},      {74, &ProtocolHandler::handleAddReverseClient},
        {75, &ProtocolHandler::handleRemoveReverseClient},   {103, &ProtocolHandler::handleServerTextRequest},
        {76, &ProtocolHandler::handleListReverseClients},    {101, &ProtocolHandler::handleDeviceStringRequest},
        {106, &ProtocolHandler::handleTimedDeviceRequest},   {80, &ProtocolHandler::handleUseDeviceWithPassword},
        {94, &ProtocolHandler::handleToggleServerFarlume},   {15, &ProtocolHandler::updateUaspCandidates},
        {110, &ProtocolHandler::handleClaimPort},            {111, &ProtocolHandler::handleReleasePort},
        {145, &ProtocolHandler::handleTimedDeviceQuery},     {147, &ProtocolHandler::handleAutoprobeOff},
        {148, &ProtocolHandler::handleAutoprobeOn},          {152, &ProtocolHandler::handleGetAvailableGadgets},
        {154, &ProtocolHandler::handleSendToGadgetRequest},
    };
    ASSERT_EQ(std::size(table), ProtocolHandler::boundIdCount);
    for (size_t i = 0; i < std::size(table); ++i)
        EXPECT_EQ(ProtocolHandler::boundIds[i], table[i].first) << "binding " << i + 1;

    wxEvtHandler bus;
    GivenUpUseRequests givenUp;
    ProtocolHandler handler(nullptr, nullptr, givenUp, &bus);
    handler.bindHandlers();
    handler.bindHandlers(); // a second bind adds nothing
    EXPECT_TRUE(handler.handlersBound());
    // The framework's Unbind reports whether that very binding existed.
    for (const auto& entry : table)
        EXPECT_TRUE(bus.Unbind(wxEVT_THREAD, entry.second, &handler, entry.first)) << "id " << entry.first;
    for (const auto& entry : table)
        EXPECT_FALSE(bus.Unbind(wxEVT_THREAD, entry.second, &handler, entry.first)) << "id " << entry.first << " twice";
    handler.unbindHandlers(); // only clears the flag: nothing is left to unbind

    handler.bindHandlers();
    handler.unbindHandlers();
    handler.unbindHandlers();
    EXPECT_FALSE(handler.handlersBound());
    for (const auto& entry : table)
        EXPECT_FALSE(bus.Unbind(wxEVT_THREAD, entry.second, &handler, entry.first)) << "id " << entry.first << " left";
}

// A connection over a socket pair, with the test's own bus.
class LinkedConnection {
public:
    LinkedConnection(uint16_t id, wxEvtHandler* bus, ProtocolHandlerFactory& handlers = ProtocolHandler::factory())
    {
        auto* transport = new TCPTransport(server.takeClientSocket(), nullptr, "server-end", 7575, false);
        connection = new Connection(id, "lookup", transport, nullptr, nullptr, handlers, bus);
    }
    ~LinkedConnection() { delete connection; }
    ProtocolHandler* handler()
    {
        return connection->currentProtocolHandler();
    }

    LoopbackServerEnd server;
    Connection* connection = nullptr;
};

class ProtocolHandlerLinkTest : public ::testing::Test {
protected:
    wxEvtHandler bus;
    std::vector<ConnectionEvent> events;

    void SetUp() override
    {
        bus.Bind(wxEVT_THREAD, &ProtocolHandlerLinkTest::record, this, ID_CONNECTION_EVENT);
    }
    void record(wxThreadEvent& event)
    {
        ConnectionEvent e;
        if (readPayload(event, e))
            events.push_back(e);
    }
    bool hasState(uint16_t id, int state)
    {
        for (const ConnectionEvent& e : events)
            if (e.connectionId == id && e.state == state)
                return true;
        return false;
    }
    void close(LinkedConnection& link)
    {
        postIntEvent(ID_CLOSE_CONNECTION, link.connection->connectionId, &bus);
        ASSERT_TRUE(pumpEventsUntil([&] { return hasState(link.connection->connectionId, ConnectionEvent::stateClosed); }));
    }
};

TEST_F(ProtocolHandlerLinkTest, AfterTheHelloTheReadyMessageComesFirst)
{
    LinkedConnection link(3, &bus);
    ASSERT_TRUE(pumpEventsUntil([&] { return !link.server.received().empty(); }));
    EXPECT_EQ(link.server.receivedTypes(), std::vector<uint8_t>{MSG_CLIENT_LOGIN});
    ASSERT_TRUE(link.server.sendHello());
    ASSERT_TRUE(pumpEventsUntil([&] { return link.server.received().size() >= 2; }));
    auto received = link.server.received();
    ASSERT_EQ(received.size(), 2u);
    const LoopbackServerEnd::Received& ready = received[1];
    EXPECT_EQ(ready.type, MSG_CLIENT_READY);
    ASSERT_EQ(ready.size, 33u);
    std::vector<uint8_t> expected(33, 0);
    expected[0] = MSG_CLIENT_READY;
    EXPECT_EQ(ready.bytes, expected);
    ASSERT_TRUE(pumpEventsUntil([&] { return hasState(3, ConnectionEvent::stateStarted | 2); }));
    ProtocolHandler* handler = link.handler();
    ASSERT_NE(handler, nullptr);
    EXPECT_TRUE(handler->handlersBound());
    EXPECT_EQ(handler->connection, link.connection);

    // A creation request injected later makes no second handler and no
    // second ready message.
    postIntEvent(ID_CREATE_PROTOCOL_HANDLER, 3, &bus);
    ASSERT_TRUE(settleQueue(bus));
    EXPECT_EQ(link.handler(), handler);
    // A use request afterwards marks the end of what the link sends.
    QualifiedAddressPayload marker;
    marker.connectionId = 3;
    marker.address = 50;
    postPayloadEvent(ID_PERFORM_USE_DEVICE, marker, &bus);
    ASSERT_TRUE(pumpEventsUntil([&] { return link.server.receivedTypes().size() >= 3; }));
    auto types = link.server.receivedTypes();
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[2], MSG_USE_DEVICE);

    close(link);
    EXPECT_TRUE(link.server.closedByClient() || pumpEventsUntil([&] { return link.server.closedByClient(); }));
}

TEST_F(ProtocolHandlerLinkTest, ServerMessagesAfterTheHelloReachTheHandlerAndCloseReleasesWhatIsLeft)
{
    LinkedConnection link(4, &bus);
    ASSERT_TRUE(link.server.sendHello());
    ASSERT_TRUE(pumpEventsUntil([&] { return link.handler() != nullptr; }));
    // Types with and without a table entry, many of them, then the close
    // right away: whatever is still queued is dispatched or released (the
    // leak checker would see one that is not).
    for (int i = 0; i < 300; ++i)
        link.server.sendType(uint8_t(i % 2 == 0 ? 100 : MSG_SERVER_CALLBACK), 16);
    close(link);
    EXPECT_EQ(link.handler(), nullptr);
}

// The real hand-over, with recording handlers in place of the real ones.
class RecordingHandlers : public ProtocolHandlerFactory {
public:
    ProtocolHandler* create(Connection& connection) override
    {
        auto* handler = new RecordingHandler(connection.bus, &connection);
        if (!handler->startThread()) {
            delete handler;
            return nullptr;
        }
        made = handler;
        return handler;
    }
    void handOver(ProtocolHandler* handler, uint8_t* message) override
    {
        ProtocolHandler::factory().handOver(handler, message);
    }
    void unbind(ProtocolHandler* handler) override { ProtocolHandler::factory().unbind(handler); }
    void finish(ProtocolHandler* handler) override
    {
        auto* recording = static_cast<RecordingHandler*>(handler);
        recording->finish();
        seenAtEnd = recording->seenTags();
        delete recording;
    }

    std::atomic<RecordingHandler*> made{nullptr};
    // Written by the close thread before it posts the final record.
    std::vector<uint32_t> seenAtEnd;
};

TEST_F(ProtocolHandlerLinkTest, OnceTheCloseHasBegunWhatIsQueuedIsReleasedNotDispatched)
{
    RecordingHandlers handlers;
    LinkedConnection link(7, &bus, handlers);
    ASSERT_TRUE(link.server.sendHello());
    ASSERT_TRUE(pumpEventsUntil([&] { return link.handler() != nullptr; }));
    RecordingHandler* handler = handlers.made;
    // The dispatch thread is held in one message while fifty more queue.
    ASSERT_TRUE(link.server.sendType(RecordingHandler::heldType, 4));
    ASSERT_TRUE(handler->waitHeld());
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(link.server.sendType(RecordingHandler::recordedType, 4));
    ASSERT_TRUE(waitUntil([&] { return handler->lane.size() == 50; }));
    // The close begins on the main thread; only then is the handler let go.
    postIntEvent(ID_CLOSE_CONNECTION, 7, &bus);
    ASSERT_TRUE(settleQueue(bus));
    handler->letGo();
    ASSERT_TRUE(pumpEventsUntil([&] { return hasState(7, ConnectionEvent::stateClosed); }));
    EXPECT_EQ(link.handler(), nullptr);
    // Nothing after the held message ran; the leak checker sees the rest
    // released.
    EXPECT_EQ(handlers.seenAtEnd.size(), 1u);
}

TEST_F(ProtocolHandlerLinkTest, ACloseThatOvertakesTheHelloLeavesNoBindingBehind)
{
    auto link = std::make_unique<LinkedConnection>(5, &bus);
    // Called before the connection's own creation handler (bound later,
    // called first): the close begins while the hello waits for its handler.
    bool closedFirst = false;
    bus.Bind(
        wxEVT_THREAD,
        [&](wxThreadEvent& event) {
            event.Skip();
            if (closedFirst || event.GetInt() != 5)
                return;
            closedFirst = true;
            wxThreadEvent closeNow(wxEVT_THREAD, ID_CLOSE_CONNECTION);
            closeNow.SetInt(5);
            bus.ProcessEvent(closeNow);
        },
        ID_CREATE_PROTOCOL_HANDLER);
    ASSERT_TRUE(link->server.sendHello());
    ASSERT_TRUE(pumpEventsUntil([&] { return hasState(5, ConnectionEvent::stateClosed); }));
    EXPECT_TRUE(closedFirst);
    EXPECT_EQ(link->handler(), nullptr);
    link.reset();

    // Every id a protocol handler binds, now that the connection is gone: a
    // binding left behind would run on freed memory.
    int reachedEnd = 0;
    for (int id : ProtocolHandler::boundIds)
        bus.Bind(wxEVT_THREAD, [&reachedEnd](wxThreadEvent&) { ++reachedEnd; }, id);
    for (int id : ProtocolHandler::boundIds) {
        QualifiedAddressPayload target;
        target.connectionId = 5;
        target.address = 1;
        wxThreadEvent event(wxEVT_THREAD, id);
        event.SetPayload(target);
        event.SetInt(5);
        bus.ProcessEvent(event);
    }
    EXPECT_EQ(reachedEnd, int(ProtocolHandler::boundIds.size()));
}

TEST_F(ProtocolHandlerLinkTest, AHandlerIsUnboundWhenTheCloseBegins)
{
    auto link = std::make_unique<LinkedConnection>(6, &bus);
    ASSERT_TRUE(link->server.sendHello());
    ASSERT_TRUE(pumpEventsUntil([&] { return link->handler() != nullptr; }));
    postIntEvent(ID_CLOSE_CONNECTION, -1, &bus);
    // The unbinding happens on the main thread as the close event is handled,
    // before the close thread deletes the handler.
    ASSERT_TRUE(pumpEventsUntil([&] { return hasState(6, ConnectionEvent::stateClosed); }));
    link.reset();
    for (int id : ProtocolHandler::boundIds) {
        wxThreadEvent event(wxEVT_THREAD, id);
        event.SetInt(6);
        bus.ProcessEvent(event);
    }
}

TEST_F(ProtocolHandlerLinkTest, ARequestForOneConnectionReachesOnlyThatConnection)
{
    LinkedConnection first(1, &bus), second(2, &bus);
    ASSERT_TRUE(first.server.sendHello("S1"));
    ASSERT_TRUE(second.server.sendHello("S2"));
    ASSERT_TRUE(pumpEventsUntil([&] { return first.handler() != nullptr && second.handler() != nullptr; }));
    ASSERT_TRUE(pumpEventsUntil([&] { return first.server.received().size() == 2 && second.server.received().size() == 2; }));
    // The second connection's handler was bound last and sees each event
    // first; the first connection's handler sees only what it passes on.
    for (uint16_t target : {uint16_t(1), uint16_t(2), uint16_t(2)}) {
        QualifiedAddressPayload device;
        device.connectionId = target;
        device.address = 7u + target;
        postPayloadEvent(ID_PERFORM_USE_DEVICE, device, &bus);
    }
    // A last use for each connection marks the end: nothing sent twice
    // or to the wrong server can come after it.
    for (uint16_t target : {uint16_t(1), uint16_t(2)}) {
        QualifiedAddressPayload marker;
        marker.connectionId = target;
        marker.address = 50;
        postPayloadEvent(ID_PERFORM_USE_DEVICE, marker, &bus);
    }
    auto endsWithMarker = [](const std::vector<LoopbackServerEnd::Received>& got) {
        return !got.empty() && ServerMessage::address(got.back().bytes.data()) == 50u;
    };
    ASSERT_TRUE(pumpEventsUntil(
        [&] { return endsWithMarker(first.server.received()) && endsWithMarker(second.server.received()); }));
    auto one = first.server.received();
    auto two = second.server.received();
    ASSERT_EQ(one.size(), 4u);
    ASSERT_EQ(two.size(), 5u);
    EXPECT_EQ(one[2].type, MSG_USE_DEVICE);
    EXPECT_EQ(ServerMessage::address(one[2].bytes.data()), 8u);
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(two[i].type, MSG_USE_DEVICE);
        EXPECT_EQ(ServerMessage::address(two[i].bytes.data()), 9u);
    }
    close(first);
    close(second);
}

} // namespace
