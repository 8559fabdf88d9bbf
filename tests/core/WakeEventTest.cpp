// The wake-up descriptor that stops a thread waiting in poll.
#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/WakeEvent.h"

namespace {

bool readable(const WakeEvent& wake)
{
    pollfd entry{wake.descriptor(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

TEST(WakeEventTest, ASignalWakesAWaiterAndStaysUntilCleared)
{
    WakeEvent wake;
    ASSERT_TRUE(wake.valid());
    EXPECT_FALSE(readable(wake));

    // A waiter with no time limit of its own ends only through the signal.
    bool woken = false;
    std::thread waiter([&] { woken = wake.waitFor(600000); });
    wake.signal();
    waiter.join();
    EXPECT_TRUE(woken);

    // A signal given before the wait begins is not lost, however many came,
    // and a clear takes them all back.
    wake.signal();
    wake.signal();
    EXPECT_TRUE(wake.waitFor(0));
    EXPECT_TRUE(readable(wake));
    wake.clear();
    EXPECT_FALSE(readable(wake));
    EXPECT_FALSE(wake.waitFor(0));
}

} // namespace
