// The ordered hand-off: work done on the submitting thread or by the lane's
// consumer, never overtaking, never two at once, and a close that leaves
// nothing behind. Each case is a script of the interleaving it needs, held
// in place by signals, never by sleeps.
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/OrderedHandoff.h"
#include "support/TestSupport.h"

namespace {

using Outcome = OrderedHandoff<int>::Outcome;
constexpr int endOfLane = -1;
constexpr auto budget = std::chrono::seconds(60);

// Named counters the threads of a case raise and wait for.
class Signals {
public:
    void raise(const std::string& name, int times = 1)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            counts[name] += times;
        }
        changed.notify_all();
    }
    // Waits until name has been raised at least times.
    bool reached(const std::string& name, int times = 1)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, budget, [&] { return counts[name] >= times; });
    }
    // Waits for one raise of name and uses it up (a permit).
    bool consume(const std::string& name)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, budget, [&] { return counts[name] > 0; }))
            return false;
        --counts[name];
        return true;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> counts;
};

struct Handled {
    int item;
    bool byConsumer;
    bool operator==(const Handled& other) const { return item == other.item && byConsumer == other.byConsumer; }
};

void PrintTo(const Handled& h, std::ostream* out)
{
    *out << h.item << (h.byConsumer ? " by the consumer" : " by its submitter");
}

// A lane, its consumer thread and the record of what was done where. The
// record has no lock of its own: the lane alone must order every access to
// it, which the ThreadSanitizer build checks.
class Lane {
public:
    OrderedHandoff<int> handoff;
    Signals signals;
    std::vector<Handled> done;
    // A slow consumer waits for one "go" per item it has taken.
    bool slowConsumer = false;

    ~Lane() { stopConsumer(); }

    void startConsumer()
    {
        consumer = std::thread([this] {
            int item = 0;
            while (handoff.take(item)) {
                if (item == endOfLane)
                    return;
                signals.raise("taken " + std::to_string(item));
                if (slowConsumer) {
                    EXPECT_TRUE(signals.consume("go"));
                }
                handle(item, true);
            }
            signals.raise("consumer saw the close");
        });
    }
    void stopConsumer()
    {
        if (!consumer.joinable())
            return;
        handoff.push(endOfLane);   // refused once closed: the close woke it
        consumer.join();
    }
    bool consumerWaits()
    {
        return waitUntil([this] { return handoff.idle(); }, budget);
    }

    void handle(int item, bool byConsumer)
    {
        EXPECT_EQ(++inside, 1) << "two items worked on at once";
        done.push_back(Handled{item, byConsumer});
        --inside;
    }
    Outcome submit(int item)
    {
        return handoff.submit(item, [this](int& i) {
            handle(i, false);
            return true;
        });
    }
    // Work that says it runs, waits for "finish", then does the item or
    // hands it back to the consumer.
    Outcome submitHeld(int item, bool handBack)
    {
        return handoff.submit(item, [this, handBack](int& i) {
            signals.raise("running");
            EXPECT_TRUE(signals.consume("finish"));
            if (handBack)
                return false;
            handle(i, false);
            return true;
        });
    }

    // With the consumer waiting, a thread submits item as held work and
    // this returns once that work runs; the thread checks its outcome, then
    // submits next at once (none when 0).
    std::thread holdLane(int item, bool handBack, int next = 0)
    {
        startConsumer();
        EXPECT_TRUE(consumerWaits());
        std::thread holder([this, item, handBack, next] {
            EXPECT_EQ(submitHeld(item, handBack), handBack ? Outcome::queued : Outcome::ran);
            if (next != 0) {
                EXPECT_NE(submit(next), Outcome::refused);
            }
        });
        EXPECT_TRUE(signals.reached("running"));
        return holder;
    }

private:
    std::thread consumer;
    std::atomic<int> inside{0};
};

using Check = std::function<void(const std::vector<Handled>&)>;

struct Case {
    const char* name;
    std::function<void(Lane&)> script;
    Check check;   // of what was done, once the consumer has ended
};

Check exactly(std::vector<Handled> expected)
{
    return [expected](const std::vector<Handled>& done) { EXPECT_EQ(done, expected); };
}

// 1, 2, ... last, all by the consumer.
std::vector<Handled> consumerDid(int first, int last)
{
    std::vector<Handled> all;
    for (int i = first; i <= last; ++i)
        all.push_back({i, true});
    return all;
}

constexpr int perSubmitter = 5000;

const Case cases[] = {
    {"an idle lane runs work on its submitter",
     [](Lane& lane) {
         lane.startConsumer();
         ASSERT_TRUE(lane.consumerWaits());
         EXPECT_EQ(lane.submit(1), Outcome::ran);
         EXPECT_EQ(lane.submit(2), Outcome::ran);
     },
     exactly({{1, false}, {2, false}})},

    {"before the consumer first waits everything queues",
     [](Lane& lane) {
         EXPECT_EQ(lane.submit(1), Outcome::queued);
         EXPECT_EQ(lane.handoff.push(2), Outcome::queued);
         lane.startConsumer();
         ASSERT_TRUE(lane.signals.reached("taken 2"));
         ASSERT_TRUE(lane.consumerWaits());
         EXPECT_EQ(lane.submit(3), Outcome::ran);
     },
     exactly({{1, true}, {2, true}, {3, false}})},

    {"submit while running queues behind the running work",
     [](Lane& lane) {
         std::thread first = lane.holdLane(1, false);
         EXPECT_EQ(lane.submit(2), Outcome::queued);
         EXPECT_EQ(lane.handoff.push(3), Outcome::queued);
         // The consumer takes nothing while the work runs.
         EXPECT_EQ(lane.handoff.size(), 2u);
         lane.signals.raise("finish");
         first.join();
         ASSERT_TRUE(lane.signals.reached("taken 3"));
     },
     exactly({{1, false}, {2, true}, {3, true}})},

    // What its submitter hands in right after may run there only once the
    // consumer has caught up.
    {"work handed back goes before what was queued meanwhile",
     [](Lane& lane) {
         std::thread first = lane.holdLane(1, true, 21);
         for (int i = 2; i <= 20; ++i)
             EXPECT_EQ(lane.submit(i), Outcome::queued);
         lane.signals.raise("finish");
         first.join();
         ASSERT_TRUE(lane.consumerWaits());
     },
     [](const std::vector<Handled>& done) {
         ASSERT_EQ(done.size(), 21u);
         EXPECT_EQ(std::vector<Handled>(done.begin(), done.begin() + 20), consumerDid(1, 20));
         EXPECT_EQ(done.back().item, 21);
     }},

    {"work that submits to its own lane queues that item",
     [](Lane& lane) {
         lane.startConsumer();
         ASSERT_TRUE(lane.consumerWaits());
         EXPECT_EQ(lane.handoff.submit(1,
                                       [&](int& i) {
                                           EXPECT_EQ(lane.submit(2), Outcome::queued);
                                           lane.handle(i, false);
                                           return true;
                                       }),
                   Outcome::ran);
         ASSERT_TRUE(lane.signals.reached("taken 2"));
     },
     exactly({{1, false}, {2, true}})},

    {"a slow consumer: what comes meanwhile queues, in order",
     [](Lane& lane) {
         lane.slowConsumer = true;
         lane.startConsumer();
         ASSERT_TRUE(lane.consumerWaits());
         EXPECT_EQ(lane.submit(1), Outcome::ran);
         EXPECT_EQ(lane.handoff.push(2), Outcome::queued);
         ASSERT_TRUE(lane.signals.reached("taken 2"));
         for (int i = 3; i <= 40; ++i)
             EXPECT_EQ(lane.submit(i), Outcome::queued);
         lane.signals.raise("go", 39);
         ASSERT_TRUE(lane.signals.reached("taken 40"));
         ASSERT_TRUE(lane.consumerWaits());
         EXPECT_EQ(lane.submit(41), Outcome::ran);
     },
     [](const std::vector<Handled>& done) {
         std::vector<Handled> expected{{1, false}};
         for (const Handled& h : consumerDid(2, 40))
             expected.push_back(h);
         expected.push_back({41, false});
         EXPECT_EQ(done, expected);
     }},

    {"close while running waits for the work and gets back what it handed back",
     [](Lane& lane) {
         std::thread first = lane.holdLane(1, true);
         EXPECT_EQ(lane.submit(2), Outcome::queued);
         std::vector<int> left;
         std::thread closer([&] { left = lane.handoff.close(); });
         // The close wakes the waiting consumer with nothing before the work ends.
         ASSERT_TRUE(lane.signals.reached("consumer saw the close"));
         EXPECT_EQ(lane.submit(3), Outcome::refused);
         lane.signals.raise("finish");
         first.join();
         closer.join();
         EXPECT_EQ(left, (std::vector<int>{1, 2}));
     },
     exactly({})},

    {"close while queued hands back the queue and leaves the consumer its item",
     [](Lane& lane) {
         lane.slowConsumer = true;
         lane.startConsumer();
         ASSERT_TRUE(lane.consumerWaits());
         EXPECT_EQ(lane.handoff.push(1), Outcome::queued);
         ASSERT_TRUE(lane.signals.reached("taken 1"));
         EXPECT_EQ(lane.submit(2), Outcome::queued);
         EXPECT_EQ(lane.handoff.push(3), Outcome::queued);
         EXPECT_EQ(lane.handoff.close(), (std::vector<int>{2, 3}));
         EXPECT_EQ(lane.handoff.push(4), Outcome::refused);
         EXPECT_EQ(lane.submit(5), Outcome::refused);
         lane.signals.raise("go");
         ASSERT_TRUE(lane.signals.reached("consumer saw the close"));
         EXPECT_FALSE(lane.handoff.idle());
     },
     exactly({{1, true}})},

    // The protocol handler's thread waits no longer than its next timed
    // duty; while it waits the lane is idle, and after it gave up, busy.
    {"a timed take gives up at its time and takes what comes before it",
     [](Lane& lane) {
         int item = 0;
         bool timedOut = false;
         EXPECT_FALSE(lane.handoff.takeUntil(item, std::chrono::steady_clock::now() + std::chrono::milliseconds(10),
                                             timedOut));
         EXPECT_TRUE(timedOut);
         EXPECT_FALSE(lane.handoff.idle());
         EXPECT_EQ(lane.submit(1), Outcome::queued);
         ASSERT_TRUE(lane.handoff.takeUntil(item, std::chrono::steady_clock::now() + budget, timedOut));
         EXPECT_FALSE(timedOut);
         lane.handle(item, true);
         std::thread submitter([&] {
             ASSERT_TRUE(lane.consumerWaits());
             EXPECT_EQ(lane.submit(2), Outcome::ran);
             EXPECT_EQ(lane.handoff.push(3), Outcome::queued);
         });
         const bool taken = lane.handoff.takeUntil(item, std::chrono::steady_clock::now() + budget, timedOut);
         // Joined before the check, so that a failed take fails this case
         // rather than the whole program.
         submitter.join();
         ASSERT_TRUE(taken);
         EXPECT_FALSE(timedOut);
         lane.handle(item, true);
     },
     exactly({{1, true}, {2, false}, {3, true}})},

    // Full speed beside the consumer: each submitter's items are done once,
    // in its order, and the idle lane ran at least the first on a submitter.
    {"submit from two threads",
     [](Lane& lane) {
         lane.startConsumer();
         ASSERT_TRUE(lane.consumerWaits());
         std::atomic<int> ran{0};
         auto submitter = [&](int first) {
             for (int i = first; i < 2 * perSubmitter; i += 2) {
                 const Outcome outcome = lane.submit(i);
                 EXPECT_NE(outcome, Outcome::refused);
                 ran += outcome == Outcome::ran ? 1 : 0;
             }
         };
         std::thread even(submitter, 0);
         std::thread odd(submitter, 1);
         even.join();
         odd.join();
         EXPECT_GE(ran.load(), 1);
     },
     [](const std::vector<Handled>& done) {
         ASSERT_EQ(done.size(), size_t(2 * perSubmitter));
         int next[2] = {0, 1};
         for (const Handled& h : done) {
             ASSERT_EQ(h.item, next[h.item % 2]) << "overtaken or lost";
             next[h.item % 2] += 2;
         }
     }},
};

class OrderedHandoffTest : public ::testing::TestWithParam<size_t> {};

TEST_P(OrderedHandoffTest, Interleaving)
{
    const Case& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    Lane lane;
    c.script(lane);
    lane.stopConsumer();
    c.check(lane.done);
}

std::string caseName(const ::testing::TestParamInfo<size_t>& info)
{
    std::string name;
    for (const char* c = cases[info.param].name; *c != '\0'; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
        else if (*c == ' ')
            name += '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, OrderedHandoffTest, ::testing::Range(size_t(0), sizeof cases / sizeof cases[0]),
                         caseName);

// A push that wakes the waiting consumer while the owner closes the lane: once
// the pushed item has come back from close, or reached the consumer, the
// owner takes the push to be over and destroys the lane, before the pusher
// has ended. A wake-up signalled after the pusher let go of the lock would
// touch the destroyed lane (the thread sanitiser sees it every time, other
// builds rarely).
TEST(OrderedHandoffEnd, APushIsDoneWithTheLaneOnceItsItemIsSeen)
{
    constexpr int rounds = 300;
    int seenBeforeDestroy = 0;
    for (int round = 0; round < rounds; ++round) {
        auto lane = std::make_unique<OrderedHandoff<int>>();
        OrderedHandoff<int>* const shared = lane.get();
        bool taken = false;
        std::thread consumer([&] {
            int item = 0;
            taken = shared->take(item);
        });
        ASSERT_TRUE(waitUntil([&] { return lane->idle(); }, budget));
        Outcome pushed = Outcome::refused;
        std::atomic<bool> pushing{false};
        std::thread pusher([&pushed, &pushing, shared, round] {
            pushing = true;
            pushed = shared->push(round);
        });
        // Close as the push begins, so that either may come first.
        while (!pushing)
            std::this_thread::yield();
        std::vector<int> left = lane->close();
        consumer.join();
        const bool seen = taken || left == std::vector<int>{round};
        if (seen) {
            lane.reset();
            ++seenBeforeDestroy;
        }
        pusher.join();
        EXPECT_EQ(pushed == Outcome::queued, seen);
    }
    std::printf("%d of %d pushes seen before the lane was destroyed\n", seenBeforeDestroy, rounds);
}

} // namespace
