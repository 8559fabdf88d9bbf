#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/WorkerThread.h"

// Use requests that wait: retries of failed binds and rule-driven uses with a
// delay. One thread sleeps until the earliest one is due and then hands it to
// the post function (which queues the use event); it is started by the first
// request and stopped, with what still waits dropped, by stop or destruction.
class DelayedUseScheduler {
public:
    using Post = std::function<void(uint32_t address, uint16_t connectionId)>;

    struct Request {
        uint32_t address = 0;
        uint16_t connectionId = 0;
        int seconds = 0; // as asked for
    };

    explicit DelayedUseScheduler(Post post);
    ~DelayedUseScheduler();

    DelayedUseScheduler(const DelayedUseScheduler&) = delete;
    DelayedUseScheduler& operator=(const DelayedUseScheduler&) = delete;

    // A delay that is not positive posts at once (from the thread).
    void schedule(uint32_t address, uint16_t connectionId, int seconds);
    // The requests still waiting, earliest first.
    std::vector<Request> pending();
    // Drops the waiting requests and joins the thread; later requests are ignored.
    void stop();

private:
    void delayedUseThreadRoutine();

    Post post;
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<std::chrono::steady_clock::time_point, Request> waiting;
    bool stopping = false;
    WorkerThread worker;
};
