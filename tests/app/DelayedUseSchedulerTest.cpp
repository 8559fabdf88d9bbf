// Waiting use requests: due ones are posted in order from one thread, and
// stopping drops what still waits and joins the thread.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/DelayedUseScheduler.h"

namespace {

using namespace std::chrono_literals;

// Schedules one request an hour ahead and two already due, waits up to five seconds for the due
// ones, then stops the scheduler. The callback runs on another thread, so the posted list is
// touched under a mutex.
TEST(DelayedUseScheduler, DueRequestsArePostedAndStopDropsTheRest)
{
    std::mutex lock;
    std::vector<uint32_t> posted;
    DelayedUseScheduler scheduler([&](uint32_t address, uint16_t connectionId) {
        std::lock_guard<std::mutex> hold(lock);
        // Packs both arguments into one number: address 2 on connection 1 gives 1002, address 3 on
        // connection 2 gives 2003.
        posted.push_back(address + 1000u * connectionId);
    });
    scheduler.schedule(1, 1, 3600);
    scheduler.schedule(2, 1, 0);
    // A negative delay counts as already due, just like zero.
    scheduler.schedule(3, 2, -5);
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (posted.size() == 2)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(posted, (std::vector<uint32_t>{1002, 2003}));
    }
    auto waiting = scheduler.pending();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].address, 1u);
    EXPECT_EQ(waiting[0].seconds, 3600);

    scheduler.stop();
    EXPECT_TRUE(scheduler.pending().empty());
    scheduler.schedule(4, 1, 0);
    EXPECT_TRUE(scheduler.pending().empty()) << "a request after the stop was kept";
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(posted.size(), 2u);
}

} // namespace
