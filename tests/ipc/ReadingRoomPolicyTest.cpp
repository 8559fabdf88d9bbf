// Which request being read gives up its place when every place is taken,
// without sockets: places as the acceptor keeps them, oldest first.

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ReadingRoomPolicy.h"

namespace {

using namespace std::chrono_literals;

TEST(ReadingRoomPolicy, PartSentRequestsGoFirstOldestFirstOnlyPastTheGrace)
{
    struct Held {
        std::chrono::milliseconds age; // since its accept
        bool partSent;
        bool thisRound = false; // accepted in the acceptor's current round
    };
    constexpr int none = -1;
    struct Case {
        const char* what;
        std::vector<Held> places;
        int letGo; // index, or none
    } cases[] = {
        {"no place held", {}, none},
        {"none sent anything: the oldest", {{900ms, false}, {400ms, false}}, 0},
        {"none sent anything, the oldest still in its grace", {{30ms, false}, {10ms, false}}, none},
        {"a part-sent one goes before older ones that sent nothing",
         {{1000ms, false}, {700ms, false}, {80ms, true}, {60ms, true}},
         2},
        {"the oldest part-sent one", {{300ms, true}, {200ms, true}, {100ms, true}}, 0},
        {"a part-sent one in its grace keeps those that sent nothing", {{4000ms, false}, {20ms, true}}, none},
        {"a part-sent one accepted in this round keeps its place", {{2000ms, false}, {60ms, true, true}}, none},
        {"exactly the grace old", {{50ms, true}}, 0},
    };
    const ReadingRoomPolicy policy(50ms);
    const auto now = std::chrono::steady_clock::now();
    const unsigned long round = 7;
    for (const Case& c : cases) {
        std::vector<ReadingRoomPolicy::Place> places;
        for (const Held& h : c.places)
            places.push_back({now - h.age, h.thisRound ? round : round - 1, h.partSent});
        const auto same = [](const ReadingRoomPolicy::Place& p) { return p; };
        const auto chosen = policy.letGo(places.begin(), places.end(), same, now, round);
        EXPECT_EQ(chosen == places.end() ? none : int(chosen - places.begin()), c.letGo) << c.what;
        // What waits for its grace is the one that goes once it is over.
        const auto next = policy.next(places.begin(), places.end(), same);
        if (c.letGo == none && next != places.end() && !c.places[size_t(next - places.begin())].thisRound) {
            const auto later = policy.mayGoAt(*next);
            EXPECT_GT(later, now) << c.what;
            EXPECT_EQ(policy.letGo(places.begin(), places.end(), same, later, round), next) << c.what;
        }
    }
}

} // namespace
