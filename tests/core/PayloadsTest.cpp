/*
 * Checks who owns what when payloads are copied, queued as events and dropped. Payloads with
 * buffers must duplicate them, so the tests delete or leave the original before they look at a
 * copy. A handed-over object instead has a single shared holder, which passes it to a handler or
 * discards it. The password request carries only pointers to the waiting side's variables, so
 * completing a copy on another thread must still wake the asker.
 */
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/AvailableGadgetsPayload.h"
#include "core/EncryptedRequest.h"
#include "core/EventIds.h"
#include "core/GetPasswordPayload.h"
#include "core/HandedOver.h"
#include "core/RemoteExecResponse.h"
#include "core/StartServerAdminPayload.h"
#include "core/ThreadEvents.h"
#include "support/TestSupport.h"

namespace {

// Each byte is seed + 7 * index, cut to 8 bits. As 7 is odd, the values repeat only after 256
// bytes, so shifted or truncated data is noticed.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed + i * 7);
    return bytes;
}

TEST(Payloads, GadgetListCopiesOwnTheirRecords)
{
    // A count of 0 is the special case: the copies must then hold a null entries pointer, not an
    // empty buffer.
    for (uint32_t count : {0u, 1u, 3u}) {
        auto bytes = pattern(count * AvailableGadgetsPayload::recordSize, 5);
        auto* original = new AvailableGadgetsPayload();
        original->connectionId = 9;
        original->address = 0x01020304;
        original->setEntries(bytes.data(), count);
        AvailableGadgetsPayload copy(*original);
        AvailableGadgetsPayload assigned;
        assigned = copy;
        delete original; // the copies must not share its buffer
        for (const AvailableGadgetsPayload* p : {&copy, &assigned}) {
            EXPECT_EQ(p->count, count);
            EXPECT_EQ(p->connectionId, 9);
            EXPECT_EQ(p->address, 0x01020304u);
            if (count == 0) {
                EXPECT_EQ(p->entries, nullptr);
            } else {
                EXPECT_EQ(std::memcmp(p->entries, bytes.data(), bytes.size()), 0);
            }
        }
        assigned = assigned; // self-assignment keeps the data
        EXPECT_EQ(assigned.count, count);
    }
}

// Works for a payload type with setData, data and length that can be copied and assigned. The
// original is deleted before its copy is read, so the copy needs a buffer of its own.
template <class T>
void checkOwnedBuffer()
{
    // 300 does not fit in one byte, so a length cut to 8 bits would come out as 44.
    for (uint32_t size : {0u, 1u, 300u}) {
        auto bytes = pattern(size, 1);
        auto* original = new T();
        original->setData(bytes.data(), size);
        T copy(*original);
        delete original;
        ASSERT_EQ(copy.length, size);
        if (size > 0) {
            EXPECT_EQ(std::memcmp(copy.data, bytes.data(), size), 0);
        }
        T assigned;
        // Gives the target an earlier buffer of 0, 1 or 2 bytes, the smaller of size and 2. The
        // assignment that follows must replace it, and for size 300 the old buffer would be too
        // small to reuse.
        assigned.setData(bytes.data(), 2 > size ? size : 2);
        assigned = copy;
        EXPECT_EQ(assigned.length, size);
        if (size > 0) {
            // Equal pointers would mean that two live payloads share one buffer.
            EXPECT_NE(assigned.data, copy.data);
        }
    }
}

TEST(Payloads, ByteBufferPayloadsDuplicateTheirData)
{
    checkOwnedBuffer<EncryptedRequest>();
    checkOwnedBuffer<RemoteExecResponse>();
    checkOwnedBuffer<StartServerAdminPayload>();
    StartServerAdminPayload admin;
    // More than 16 bits can hold: cut to that width, 70000 would become 4464.
    admin.connectionId = 70000;
    admin.serverName = "hub";
    StartServerAdminPayload copy(admin);
    EXPECT_EQ(copy.connectionId, 70000u);
    EXPECT_EQ(copy.serverName, "hub");
}

TEST(Payloads, ABufferPayloadSurvivesTheEventRoundTrip)
{
    wxEvtHandler bus;
    struct Sink {
        EncryptedRequest got;
        bool done = false;
        // The flag records the result of readPayload, so the wait below ends only when the payload
        // was really read.
        void on(wxThreadEvent& e) { done = readPayload(e, got); }
    } sink;
    bindThreadEvent(ID_ENCRYPTED_REQUEST, &Sink::on, &sink, &bus);
    {
        // The request lives only in this block and is gone before events are pumped, so the queued
        // event needs its own copy of the 64 bytes.
        EncryptedRequest request;
        auto bytes = pattern(64, 3);
        request.setData(bytes.data(), 64);
        request.connectionId = 3;
        postPayloadEvent(ID_ENCRYPTED_REQUEST, request, &bus);
    }
    ASSERT_TRUE(pumpEventsUntil([&] { return sink.done; }));
    EXPECT_EQ(sink.got.length, 64u);
    // The last byte shows that the tail arrived: 3 + 63 * 7 = 444, which is 188 in 8 bits.
    EXPECT_EQ(sink.got.data[63], pattern(64, 3)[63]);
    unbindThreadEvent(ID_ENCRYPTED_REQUEST, &Sink::on, &sink, &bus);
}

// A stand-in for a handed-over object that counts its discards.
struct CountedTarget {
    static int discarded;
    static void discard(CountedTarget* target)
    {
        ++discarded;
        delete target;
    }
};
int CountedTarget::discarded = 0;

// A payload that owns an object (a found server's transport) hands it to the
// one handler that takes it; when none does (the handler is gone, the loop
// ended), the last copy of the event discards it, and only once.
TEST(Payloads, HandedOverObjectsAreDiscardedOnceWhenNobodyTakesThem)
{
    for (bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken" : "dropped unhandled");
        CountedTarget::discarded = 0;
        auto* target = new CountedTarget;
        CountedTarget* took = nullptr;
        {
            // The payload is the shared pointer, so copying it into events does not copy the
            // holder or its target.
            auto handed = std::make_shared<HandedOver<CountedTarget>>(target, &CountedTarget::discard);
            wxEvtHandler bus;
            if (taken)
                bus.Bind(wxEVT_THREAD, [&](wxThreadEvent& event) {
                    std::shared_ptr<HandedOver<CountedTarget>> held;
                    if (readPayload(event, held))
                        took = held->take();
                });
            // Two events refer to the same holder. When both are dropped, the target must still be
            // discarded once, not once per event.
            postPayloadEvent(ID_SERVER_FOUND, handed, &bus);
            postPayloadEvent(ID_SERVER_FOUND, handed, &bus);
            // Gives up the local reference, so that from here on only the queued events keep the
            // holder alive.
            handed.reset();
            if (taken)
                bus.ProcessPendingEvents();
            // bus dies with whatever is still queued
        }
        EXPECT_EQ(took, taken ? target : nullptr);
        EXPECT_EQ(CountedTarget::discarded, taken ? 0 : 1);
        // A taken target belongs to the taker and is deleted here; in the other pass the pointer
        // is null and nothing happens.
        delete took;
    }
}

TEST(Payloads, PasswordRequestReleasesTheAskerEvenWithoutAnswer)
{
    for (bool withAnswer : {false, true}) {
        // These locals are shared with the handler thread through raw pointers, so they must
        // outlive it.
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false;
        wxString answer = "unchanged";
        GetPasswordPayload request;
        request.mutex = &mutex;
        request.cond = &cond;
        request.done = &done;
        request.answer = &answer;
        // The copy points to the same mutex, condition, flag and answer, so complete on the copy
        // reaches the asker.
        GetPasswordPayload copy(request);
        std::thread handler([copy, withAnswer] {
            wxString reply = "secret";
            // A null reply leaves the answer alone but still sets done; otherwise the asker would
            // wait until its timeout.
            copy.complete(withAnswer ? &reply : nullptr);
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate covers a handler that finished before the wait began, as well as
            // spurious wake-ups.
            ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
        }
        // Joined before the answer is read and before the mutex and condition go out of scope.
        handler.join();
        EXPECT_EQ(answer, withAnswer ? "secret" : "unchanged");
    }
}

} // namespace
