#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server/ReceiveBacklog.h"
#include "server/ServerTextThrottle.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = ServerTextThrottle::Clock;

// Five texts of a second are shown; the rest are counted, and the count is
// had once the second is over, not before, and only once.
TEST(ServerTextThrottleTest, AFewASecondAreShownTheRestCountedAndSaidOnce)
{
    ServerTextThrottle throttle;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(throttle.leftOutDue(), Clock::time_point::max());
    for (unsigned i = 0; i < ServerTextThrottle::shownPerSecond; ++i)
        EXPECT_TRUE(throttle.admit(t0 + i * 10ms)) << i;
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(throttle.admit(t0 + 100ms + i * 100us));
    EXPECT_EQ(throttle.leftOutDue(), t0 + 1s);
    EXPECT_EQ(throttle.takeLeftOut(t0 + 999ms), 0u);
    EXPECT_EQ(throttle.takeLeftOut(t0 + 1s), 1000u);
    EXPECT_EQ(throttle.takeLeftOut(t0 + 2s), 0u);
    EXPECT_EQ(throttle.leftOutDue(), Clock::time_point::max());

    // The next second shows texts again; a connection that ends says what
    // is left out at once.
    EXPECT_TRUE(throttle.admit(t0 + 1500ms));
    for (unsigned i = 1; i < ServerTextThrottle::shownPerSecond; ++i)
        EXPECT_TRUE(throttle.admit(t0 + 1500ms));
    EXPECT_FALSE(throttle.admit(t0 + 1600ms));
    EXPECT_FALSE(throttle.admit(t0 + 1700ms));
    EXPECT_EQ(throttle.leftOutDue(), t0 + 2500ms);
    EXPECT_EQ(throttle.takeAllLeftOut(), 2u);
    EXPECT_EQ(throttle.takeAllLeftOut(), 0u);
}

// The reader waits while either the bytes or the number of messages is over
// its limit, and goes on once what is held has been let go.
TEST(ReceiveBacklogTest, TheReaderWaitsWhileEitherLimitIsPassed)
{
    struct Case {
        const char* name;
        size_t bytesEach;
        size_t messages;
    };
    const Case cases[] = {
        {"many small messages", 1, 5},
        {"a few large ones", 600, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backlog = std::make_shared<ReceiveBacklog>(1000, 4);
        std::vector<std::shared_ptr<const void>> holds;
        for (size_t i = 0; i < c.messages; ++i) {
            backlog->add(c.bytesEach, 1);
            holds.push_back(backlog->hold(c.bytesEach, 1));
        }
        std::atomic<bool> room{false};
        std::thread reader([&] { room = backlog->waitForRoom(); });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(room.load()) << "the reader did not wait";
        holds.clear();
        EXPECT_TRUE(waitUntil([&] { return room.load(); }));
        reader.join();
        EXPECT_EQ(backlog->bytes(), 0u);
        EXPECT_EQ(backlog->messages(), 0u);
    }
}

} // namespace
