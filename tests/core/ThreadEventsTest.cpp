/*
 * Checks how events posted to a wxEvtHandler reach the methods bound to them by id. A Recorder
 * notes which handlers ran and which addresses arrived; each test binds it to the fixture's bus,
 * posts, pumps the event loop and then compares. Covered are handler order, posting from a worker
 * thread, ids without a handler and payloads of the wrong type. The last test pins the numeric
 * values of selected event ids.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/AddressConnIdStringPayload.h"
#include "core/EventIds.h"
#include "core/LookupStateChangePayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/StringPayload.h"
#include "core/ThreadEvents.h"
#include "support/TestSupport.h"

namespace {

// A component with two handlers that records what reached it.
struct Recorder {
    // Handler names in the order they ran.
    std::vector<std::string> calls;
    bool skipFirst = false;
    int received = 0;
    std::vector<uint32_t> addresses;

    void first(wxThreadEvent& event)
    {
        calls.push_back("first");
        // wxWidgets stops at the first handler that does not skip, so this decides whether second
        // is called as well.
        if (skipFirst)
            event.Skip();
    }
    void second(wxThreadEvent&) { calls.push_back("second"); }
    void onAddress(wxThreadEvent& event)
    {
        QualifiedAddressPayload payload;
        // A payload of another class, or none at all, leaves both the count and the list
        // untouched.
        if (!readPayload(event, payload))
            return;
        ++received;
        addresses.push_back(payload.address);
    }
};

class ThreadEventsTest : public ::testing::Test {
protected:
    wxEvtHandler bus;
    Recorder recorder;
};

TEST_F(ThreadEventsTest, HandlerBoundLastRunsFirstAndSkipPassesOn)
{
    for (bool skip : {false, true}) {
        recorder = Recorder();
        recorder.skipFirst = skip;
        // Bound first but expected to run last, because wxWidgets tries the most recently bound
        // handler first.
        bindThreadEvent(ID_DEVICE_EVENT, &Recorder::second, &recorder, &bus);
        bindThreadEvent(ID_DEVICE_EVENT, &Recorder::first, &recorder, &bus);
        postEvent(ID_DEVICE_EVENT, &bus);
        pumpEventsUntil([&] { return !recorder.calls.empty(); });
        // The wait above ends at the first call. Emptying the queue as well gives an unwanted
        // extra call the chance to be recorded.
        ASSERT_TRUE(settleQueue(bus));
        std::vector<std::string> expected = {"first"};
        if (skip)
            expected.push_back("second");
        EXPECT_EQ(recorder.calls, expected) << "skip=" << skip;
        // Both bindings are removed before the next pass, which would otherwise run each handler
        // twice.
        unbindThreadEvent(ID_DEVICE_EVENT, &Recorder::second, &recorder, &bus);
        unbindThreadEvent(ID_DEVICE_EVENT, &Recorder::first, &recorder, &bus);
    }
}

TEST_F(ThreadEventsTest, EventsFromWorkerThreadArriveInOrder)
{
    bindThreadEvent(ID_USE_DEVICE, &Recorder::onAddress, &recorder, &bus);
    std::thread worker([this] {
        for (uint32_t i = 0; i < 500; ++i) {
            QualifiedAddressPayload payload;
            payload.address = i;
            postPayloadEvent(ID_USE_DEVICE, payload, &bus);
        }
    });
    // The main thread pumps nothing until the worker has ended, so all 500 events wait in the
    // queue. The handler then runs on the main thread, and the recorder needs no lock.
    worker.join();
    ASSERT_TRUE(pumpEventsUntil([&] { return recorder.received == 500; }));
    for (uint32_t i = 0; i < 500; ++i)
        ASSERT_EQ(recorder.addresses[i], i);
    unbindThreadEvent(ID_USE_DEVICE, &Recorder::onAddress, &recorder, &bus);
}

TEST_F(ThreadEventsTest, UnboundAndUnknownIdsAreDiscarded)
{
    bindThreadEvent(ID_USE_DEVICE, &Recorder::onAddress, &recorder, &bus);
    QualifiedAddressPayload payload;
    postPayloadEvent(ID_USE_DEVICE, payload, &bus);
    // Unbound after posting but before delivery: handlers are looked up when the event is
    // processed, so the queued event finds none.
    unbindThreadEvent(ID_USE_DEVICE, &Recorder::onAddress, &recorder, &bus);
    postPayloadEvent(ID_LOG_ITEM_ADDED, payload, &bus);
    ASSERT_TRUE(settleQueue(bus));
    EXPECT_EQ(recorder.received, 0);
}

TEST_F(ThreadEventsTest, WrongOrMissingPayloadIsDroppedWithoutAssert)
{
    bindThreadEvent(ID_USE_DEVICE, &Recorder::onAddress, &recorder, &bus);
    int assertsBefore = assertionCount.load();

    AddressConnIdStringPayload otherClass;
    // If the class were not checked, this 7 would turn up in the recorded addresses.
    otherClass.address = 7;
    postPayloadEvent(ID_USE_DEVICE, otherClass, &bus);
    LookupStateChangePayload pointerClass;
    postPayloadEvent(ID_USE_DEVICE, pointerClass, &bus);
    postEvent(ID_USE_DEVICE, &bus);
    postStringEvent(ID_USE_DEVICE, "7", &bus);
    // Posted after the four unsuitable events, so its arrival shows that they were processed
    // without blocking the queue.
    QualifiedAddressPayload right;
    right.address = 42;
    postPayloadEvent(ID_USE_DEVICE, right, &bus);

    ASSERT_TRUE(pumpEventsUntil([&] { return recorder.received == 1; }));
    ASSERT_TRUE(settleQueue(bus));
    EXPECT_EQ(recorder.received, 1);
    EXPECT_EQ(recorder.addresses.at(0), 42u);
    // A mismatch must be a quiet refusal, not a wxWidgets assertion.
    EXPECT_EQ(assertionCount.load(), assertsBefore);
    unbindThreadEvent(ID_USE_DEVICE, &Recorder::onAddress, &recorder, &bus);
}

TEST(EventIdCatalogue, NumbersOfTheCatalogue)
{
    // Samples spread over the range. If an id added between two of them moved the later numbers,
    // the samples behind it would fail: one inserted after 45 could turn 57 into 58.
    struct Case {
        int id;
        int expected;
    } cases[] = {
        {ID_PORT_POWER_CONTROL, 1},         {ID_SEARCH_STATUS_TEXT, 8},  {ID_SERVER_FOUND, 12},
        {ID_CONNECTION_EVENT, 14},          {ID_DEVICE_EVENT, 15},       {ID_SHOW_MESSAGE, 28},
        {ID_APP_EXIT_REQUEST, 29},          {ID_CLOSE_CONNECTION, 31},   {ID_CLEAR_LOG, 42},
        {ID_BIND_ACK, 45},                  {ID_USE_DEVICE, 57},         {ID_IPC_REQUEST, 90},
        {ID_CREATE_PROTOCOL_HANDLER, 91},   {ID_MANUAL_LOOKUP_REFRESH, 95}, {ID_OS_AUDIO_DEVICE_BOUND, 132},
        {ID_APPLICATION_QUERY_REPLY, 143},  {ID_SEND_TO_GADGET, 154},    {ID_NOOP_EVENT, 155},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.id, c.expected);
}

} // namespace
