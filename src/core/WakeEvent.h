#pragma once

#include "core/UniqueFd.h"

// A descriptor that one thread makes readable to wake another out of poll:
// the owner of a thread that waits on descriptors puts it in the thread's
// poll set and signals it to stop the thread at once, instead of the thread
// waking on a timer to look at a flag. Signals add up until clear().
class WakeEvent {
public:
    // Holds no descriptor when the system refused one; valid() says so.
    WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    bool valid() const { return fd.valid(); }
    // For the poll set (POLLIN); -1 when not valid.
    int descriptor() const { return fd.get(); }

    // Any thread: makes the descriptor readable until clear().
    void signal();
    // Takes back every signal so far.
    void clear();
    // Waits up to timeoutMs for a signal (an interrupted poll goes on
    // waiting for the rest); true when one came. Without a descriptor it
    // sleeps the whole time.
    bool waitFor(int timeoutMs);

private:
    UniqueFd fd;
};
