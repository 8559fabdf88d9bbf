#include "server/ReceiveBacklog.h"

bool ReceiveBacklog::waitForRoom()
{
    std::unique_lock<std::mutex> guard(lock);
    room.wait(guard, [this] { return stopped || queued <= limit; });
    return !stopped;
}

void ReceiveBacklog::add(size_t bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    queued += bytes;
}

void ReceiveBacklog::remove(size_t bytes)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        bool wasOver = queued > limit;
        queued = bytes < queued ? queued - bytes : 0;
        wake = wasOver && queued <= limit;
    }
    if (wake)
        room.notify_all();
}

std::shared_ptr<const void> ReceiveBacklog::hold(size_t bytes)
{
    std::shared_ptr<ReceiveBacklog> self = shared_from_this();
    return std::shared_ptr<const void>(nullptr, [self, bytes](const void*) { self->remove(bytes); });
}

void ReceiveBacklog::stop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
    }
    room.notify_all();
}

size_t ReceiveBacklog::bytes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return queued;
}
