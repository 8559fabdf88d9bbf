// Threads started on demand and joined by their owner.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/ThreadGroup.h"

namespace {

TEST(ThreadGroupTest, JoinWaitsForRunningAndFinishedThreads)
{
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> ended{0};
    ThreadGroup group;
    // Finished threads are joined by later starts; the held ones by join.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(group.start("quick", [&] { ++ended; }));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(group.start("held", [&] {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return release; });
            ++ended;
        }));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    group.join();
    EXPECT_EQ(ended.load(), 53);
    // The group can be used again after a join.
    ASSERT_TRUE(group.start("again", [&] { ++ended; }));
    group.join();
    EXPECT_EQ(ended.load(), 54);
}

TEST(ThreadGroupTest, ARefusedStartRunsNothing)
{
    bool ran = false;
    ThreadGroup group;
    threadstart::injectFailures("refused", 1);
    EXPECT_FALSE(group.start("refused", [&] { ran = true; }));
    threadstart::injectFailures("", 0);
    group.join();
    EXPECT_FALSE(ran);
}

} // namespace
