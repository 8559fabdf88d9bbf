#pragma once

#include <cstddef>

// The most server connections the client keeps at once: each costs several
// threads and descriptors. The manual server list holds no more entries.
constexpr size_t maxServerConnections = 512;
