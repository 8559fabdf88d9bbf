/*
 * Keeps byte and message totals under one mutex and blocks the reader while either exceeds its
 * limit; removals, direct or by a hold's deleter, wake it again.
 */
#include "server/ReceiveBacklog.h"

bool ReceiveBacklog::waitForRoom()
{
    std::unique_lock<std::mutex> guard(lock);
    room.wait(guard, [this] { return stopped || !full(); });
    return !stopped;
}

void ReceiveBacklog::add(size_t bytes, size_t messages)
{
    std::lock_guard<std::mutex> guard(lock);
    queued += bytes;
    queuedMessages += messages;
}

void ReceiveBacklog::remove(size_t bytes, size_t messages)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        bool wasFull = full();
        // Stops at zero: the totals are unsigned, so 4 minus 10 would wrap to a huge count and
        // block the reader.
        queued = bytes < queued ? queued - bytes : 0;
        queuedMessages = messages < queuedMessages ? queuedMessages - messages : 0;
        wake = wasFull && !full();
    }
    if (wake)
        room.notify_all();
}

std::shared_ptr<const void> ReceiveBacklog::hold(size_t bytes, size_t messages)
{
    // Adds nothing, so the amounts must already be counted. The deleter runs although the pointer
    // is null, and self keeps the backlog alive until then.
    std::shared_ptr<ReceiveBacklog> self = shared_from_this();
    return std::shared_ptr<const void>(nullptr,
                                       [self, bytes, messages](const void*) { self->remove(bytes, messages); });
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

size_t ReceiveBacklog::messages() const
{
    std::lock_guard<std::mutex> guard(lock);
    return queuedMessages;
}
