// The system calls this process makes for I/O and waiting, counted in the
// process itself: the bench binary defines the libc entry points the client
// code calls (read, write, send, recv, poll, epoll and their kin), counts
// each call and passes it on to the C library's own function. Calls the C
// library makes internally (futex waits and wakes among them) are not seen;
// the context-switch figure covers those.
#pragma once

#include <cstdint>

namespace syscallCount {

// Calls counted since the program started, over every thread.
uint64_t total();

} // namespace syscallCount
