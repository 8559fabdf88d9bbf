#pragma once

#include <wx/log.h>

// The framework holds records logged on worker threads in a buffer until the
// main thread next flushes it, so they reach the target after records the
// main thread made later, and wait there while the main thread has nothing
// to do. Routed here, a worker's record goes to the program's log target at
// once, on the worker's thread, in the order the records were made. The
// target must take records from any thread under a lock of its own.
namespace workerlog {

// Main thread: the target the workers' records go to from now on; null
// before that target goes away (the records then wait in the framework's
// buffer again, as without a route).
void route(wxLog* target);

// Called first on every worker thread (startThread does it): from then on
// the thread's records take the route, when there is one.
void attachThisThread();

} // namespace workerlog
