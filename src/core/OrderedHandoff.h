#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

// One lane of work between threads that keeps the order in which work was
// handed in: a stage submits items, and its own thread (the consumer) takes
// them one at a time. When the lane is idle (the consumer waits in take with
// nothing queued, and no submitter is running work) an item may be done at
// once on the submitting thread instead, which saves the wake-up of the
// consumer; meanwhile the lane counts as busy, so whatever is submitted then
// is queued and the consumer takes nothing until that work is over. Nothing
// ever overtakes what was handed in before it, and no two items are worked
// on at the same time.
//
// The lane is busy from the moment the consumer takes an item until it calls
// take again; before its first take and after its last, everything queues.
// An item that should end the consumer is an ordinary item (a null message,
// say) queued behind the rest. close() is the end of the lane itself: a
// waiting consumer wakes with nothing, later submits are refused, and what
// was still queued comes back to the caller.
//
// Items are small values (a pointer and an id); they are moved in and out of
// a ring that grows by doubling and never shrinks, so once warm the lane
// allocates nothing. Work runs outside the lane's lock and may submit to the
// same lane (that item queues); it must not close it.
//
// Every call is done with the lane once it lets go of the lane's lock (its
// wake-ups are signalled before that). So a push or submit whose item the
// consumer took or close() handed back touches the lane no more, and after
// close() the owner may destroy the lane as soon as no call can still come
// in.
template <class Item>
class OrderedHandoff {
public:
    enum class Outcome {
        ran,      // done on the submitting thread
        queued,   // left for the consumer
        refused,  // the lane is closed: the caller still owns the item
    };

    explicit OrderedHandoff(size_t initialCapacity = 16) : ring(roundUp(initialCapacity)) {}
    OrderedHandoff(const OrderedHandoff&) = delete;
    OrderedHandoff& operator=(const OrderedHandoff&) = delete;

    // Any thread: queues the item for the consumer.
    Outcome push(Item item)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return enqueue(lock, item);
    }

    // Any thread: runs work(item) here when the lane is idle, else queues the
    // item as push does. work returns true when it is done with the item;
    // false hands the item, as work left it (a write half done, say), to the
    // consumer ahead of anything submitted meanwhile.
    template <class Work>
    Outcome submit(Item item, Work&& work)
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (closed || !consumerWaiting || running || count != 0)
                return enqueue(lock, item);
            running = true;
        }
        const bool done = work(item);
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
        if (!done)
            pushFront(std::move(item));
        // A close waiting for this work to end, or the consumer for what was
        // queued behind it. Signalled under the lock: once a close has seen
        // the work end, the owner may destroy the lane.
        if (closed)
            ready.notify_all();
        else if (consumerWaiting && count != 0)
            ready.notify_one();
        return done ? Outcome::ran : Outcome::queued;
    }

    // The consumer (one thread): waits until an item may be taken and moves
    // the first one into out; left, when given, tells how many wait behind
    // it. False once the lane is closed, out untouched.
    bool take(Item& out, size_t* left = nullptr)
    {
        std::unique_lock<std::mutex> lock(mutex);
        consumerWaiting = true;
        ready.wait(lock, [this] { return mayTake(); });
        return takeLocked(out, left);
    }

    // As take, but waits no later than due: then false with timedOut set
    // (and out untouched), and the lane is busy, as with an item in hand,
    // until the consumer calls take again.
    template <class TimePoint>
    bool takeUntil(Item& out, const TimePoint& due, bool& timedOut, size_t* left = nullptr)
    {
        std::unique_lock<std::mutex> lock(mutex);
        consumerWaiting = true;
        timedOut = !ready.wait_until(lock, due, [this] { return mayTake(); });
        if (timedOut) {
            consumerWaiting = false;
            return false;
        }
        return takeLocked(out, left);
    }

    // Any thread but one running this lane's work: ends the lane. Waits for
    // work running on a submitter to end (an item it hands back is part of
    // what is left) and returns what was still queued, in order.
    std::vector<Item> close()
    {
        std::unique_lock<std::mutex> lock(mutex);
        closed = true;
        ready.notify_all();
        ready.wait(lock, [this] { return !running; });
        std::vector<Item> left;
        left.reserve(count);
        for (; count != 0; --count) {
            left.push_back(std::move(ring[head]));
            ring[head] = Item();
            head = (head + 1) & (ring.size() - 1);
        }
        return left;
    }

    // Snapshots, for tests and for owners that drain the lane themselves.
    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    // The next item submitted would run on its submitter.
    bool idle() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !closed && consumerWaiting && !running && count == 0;
    }

private:
    bool mayTake() const { return closed || (count != 0 && !running); }
    bool takeLocked(Item& out, size_t* left)
    {
        consumerWaiting = false;
        if (closed)
            return false;
        out = std::move(ring[head]);
        ring[head] = Item();
        head = (head + 1) & (ring.size() - 1);
        --count;
        if (left != nullptr)
            *left = count;
        return true;
    }
    static size_t roundUp(size_t n)
    {
        size_t capacity = 1;
        while (capacity < n)
            capacity <<= 1;
        return capacity;
    }

    // Under lock: queues the item; the consumer is woken only when it waits
    // and may take it (a running submitter wakes it when done). Signalled
    // under the lock, as submit does: a close that follows may be followed
    // by the lane's end at once.
    Outcome enqueue(std::unique_lock<std::mutex>&, Item& item)
    {
        if (closed)
            return Outcome::refused;
        pushBack(std::move(item));
        if (consumerWaiting && !running)
            ready.notify_one();
        return Outcome::queued;
    }
    void grow()
    {
        std::vector<Item> larger(ring.size() * 2);
        for (size_t i = 0; i < count; ++i)
            larger[i] = std::move(ring[(head + i) & (ring.size() - 1)]);
        ring.swap(larger);
        head = 0;
    }
    void pushBack(Item&& item)
    {
        if (count == ring.size())
            grow();
        ring[(head + count) & (ring.size() - 1)] = std::move(item);
        ++count;
    }
    void pushFront(Item&& item)
    {
        if (count == ring.size())
            grow();
        head = (head + ring.size() - 1) & (ring.size() - 1);
        ring[head] = std::move(item);
        ++count;
    }

    mutable std::mutex mutex;
    std::condition_variable ready;   // the consumer's wait and close's
    std::vector<Item> ring;          // capacity a power of two
    size_t head = 0;
    size_t count = 0;
    bool consumerWaiting = false;    // in take, with nothing in hand
    bool running = false;            // a submitter is running work
    bool closed = false;
};
