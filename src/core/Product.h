#pragma once

#include <cstdint>

// What the program calls itself and which version it is, wherever it says
// so: the console, the log, the command channel and the login it sends.
constexpr const char* productName = "Quillbridge Client";
constexpr const char* productVersionText = "6.0.2";
constexpr uint8_t productVersion[3] = {6, 0, 2};
