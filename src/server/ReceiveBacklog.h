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
// growing the client's memory.
//
// Shared (std::shared_ptr) because the holds in posted events may outlive
// the connection.
class ReceiveBacklog : public std::enable_shared_from_this<ReceiveBacklog> {
public:
    static constexpr size_t defaultLimit = size_t(64) << 20;

    explicit ReceiveBacklog(size_t limit = defaultLimit) : limit(limit) {}

    // Reader: waits while the backlog is over the limit. False once stopped.
    bool waitForRoom();
    void add(size_t bytes);
    void remove(size_t bytes);
    // Counts the bytes until the last copy of the returned hold is gone.
    std::shared_ptr<const void> hold(size_t bytes);
    // Ends every wait for good (the connection is closing).
    void stop();

    size_t bytes() const;

private:
    const size_t limit;
    mutable std::mutex lock;
    std::condition_variable room;
    size_t queued = 0;
    bool stopped = false;
};
