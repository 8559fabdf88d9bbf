/*
 * Keeps a history of the connection events delivered on a bus and answers questions from it. The
 * handler bound in the constructor appends under the lock, and waitState runs the bus until
 * reached finds a match. The handler refers to this object, which must therefore outlive delivery
 * on the bus.
 */
#include "support/ConnectionEvents.h"

#include <algorithm>

#include "core/EventIds.h"
#include "core/ThreadEvents.h"
#include "support/TestSupport.h"

ConnectionEvents::ConnectionEvents(wxEvtHandler& bus)
{
    bus.Bind(
        wxEVT_THREAD,
        [this](wxThreadEvent& event) {
            ConnectionEvent e;
            if (readPayload(event, e)) {
                std::lock_guard<std::mutex> hold(lock);
                events.push_back(e);
            }
            event.Skip();
        },
        ID_CONNECTION_EVENT);
}

bool ConnectionEvents::waitState(uint16_t id, int state, std::chrono::milliseconds limit)
{
    return pumpEventsUntil([&] { return reached(id, state); }, limit);
}

bool ConnectionEvents::reached(uint16_t id, int state)
{
    std::lock_guard<std::mutex> hold(lock);
    // The state must match exactly, but a state since left still counts.
    return std::any_of(events.begin(), events.end(),
                       [&](const ConnectionEvent& e) { return e.connectionId == id && e.state == state; });
}

std::vector<ConnectionEvent> ConnectionEvents::of(uint16_t id)
{
    std::lock_guard<std::mutex> hold(lock);
    std::vector<ConnectionEvent> out;
    for (const ConnectionEvent& e : events)
        if (e.connectionId == id)
            out.push_back(e);
    return out;
}

void ConnectionEvents::clear()
{
    // Afterwards waitState needs a new event, even for a state entered before.
    std::lock_guard<std::mutex> hold(lock);
    events.clear();
}
