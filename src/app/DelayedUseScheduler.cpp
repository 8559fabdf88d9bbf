#include "app/DelayedUseScheduler.h"

#include "core/ThreadStart.h"

DelayedUseScheduler::DelayedUseScheduler(Post post_) : post(std::move(post_)) {}

DelayedUseScheduler::~DelayedUseScheduler()
{
    stop();
}

void DelayedUseScheduler::schedule(uint32_t address, uint16_t connectionId, int seconds)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping)
        return;
    auto due = std::chrono::steady_clock::now();
    if (seconds > 0)
        due += std::chrono::seconds(seconds);
    auto entry = waiting.emplace(due, Request{address, connectionId, seconds});
    // A use that nothing could wait for is dropped (the start logged why).
    if (!worker.joinable() && !startThread(worker, "delayed use", &DelayedUseScheduler::delayedUseThreadRoutine, this))
        waiting.erase(entry);
    wake.notify_all();
}

std::vector<DelayedUseScheduler::Request> DelayedUseScheduler::pending()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Request> out;
    for (const auto& entry : waiting)
        out.push_back(entry.second);
    return out;
}

void DelayedUseScheduler::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        waiting.clear();
        wake.notify_all();
    }
    if (worker.joinable())
        worker.join();
}

void DelayedUseScheduler::delayedUseThreadRoutine()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (waiting.empty()) {
            wake.wait(lock);
            continue;
        }
        auto first = waiting.begin();
        // A copy: the entry may be gone once the wait has let go of the lock.
        const auto due = first->first;
        if (std::chrono::steady_clock::now() < due) {
            wake.wait_until(lock, due);
            continue;
        }
        const Request request = first->second;
        waiting.erase(first);
        // Posting only queues an event; it needs no lock of ours.
        lock.unlock();
        post(request.address, request.connectionId);
        lock.lock();
    }
}
