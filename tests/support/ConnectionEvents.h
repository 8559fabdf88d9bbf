#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <wx/event.h>

#include "core/ConnectionEvent.h"

// Records every ConnectionEvent posted on a bus (passing each one on), so a
// test can wait for a connection to reach a state.
class ConnectionEvents {
public:
    explicit ConnectionEvents(wxEvtHandler& bus);

    // Runs the bus until connection id has entered state.
    bool waitState(uint16_t id, int state, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Whether connection id has entered state, without running the bus.
    bool reached(uint16_t id, int state);
    std::vector<ConnectionEvent> of(uint16_t id);
    void clear();

private:
    std::mutex lock;
    std::vector<ConnectionEvent> events;
};
