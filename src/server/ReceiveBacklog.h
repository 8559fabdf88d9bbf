#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

// The bytes of server messages one connection has read but not yet finished
// with: in its receive queue, in its protocol handler's queue or dispatch,
// and in the events that dispatch posted until the main thread has handled
// them. The reader waits while they pass the limit, so a server that sends
// faster than the client can handle is slowed down by TCP instead of
// growing the client's memory. Both the bytes and the number of messages are
// bounded: a flood of tiny messages costs far more than its bytes once each
// has become an event.
//
// Shared (std::shared_ptr) because the holds in posted events may outlive
// the connection.
class ReceiveBacklog : public std::enable_shared_from_this<ReceiveBacklog> {
public:
    static constexpr size_t defaultLimit = size_t(64) << 20;
    // Far above what a server's device events come to, even while a slow
    // hook keeps the main thread.
    static constexpr size_t defaultMessageLimit = 8192;

    explicit ReceiveBacklog(size_t limit = defaultLimit, size_t messageLimit = defaultMessageLimit)
        : limit(limit), messageLimit(messageLimit)
    {
    }

    // Reader: waits while the backlog is over either limit. False once stopped.
    bool waitForRoom();
    // A message read (messages 1) or more bytes for one already counted.
    void add(size_t bytes, size_t messages = 0);
    void remove(size_t bytes, size_t messages = 0);
    // Counts the bytes and messages until the last copy of the returned hold
    // is gone.
    std::shared_ptr<const void> hold(size_t bytes, size_t messages = 0);
    // Ends every wait for good (the connection is closing).
    void stop();

    size_t bytes() const;
    size_t messages() const;

private:
    bool full() const { return queued > limit || queuedMessages > messageLimit; }

    const size_t limit;
    const size_t messageLimit;
    mutable std::mutex lock;
    std::condition_variable room;
    size_t queued = 0;
    size_t queuedMessages = 0;
    bool stopped = false;
};
