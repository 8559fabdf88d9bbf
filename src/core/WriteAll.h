#pragma once

#include <cstddef>

// Writes all of data to fd, going on after partial writes and interrupted
// calls. Returns false with errno set when a write failed.
bool writeAll(int fd, const char* data, size_t size);
