#pragma once

#include <cstdint>
#include <unordered_map>

#include "server/ConnectionManager.h"

// The manager's connection map itself, for tests that fill it with stand-ins
// (the id search and the bound only ask whether an id is taken). Main thread,
// while no connection thread reads the map.
struct ConnectionMapProbe {
    static std::unordered_map<uint16_t, Connection*>& map(ConnectionManager& manager) { return manager.connections; }
};
