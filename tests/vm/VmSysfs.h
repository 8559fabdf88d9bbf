#pragma once

// Small sysfs helpers of the programs that run in the test VM.

#include <fstream>
#include <sstream>
#include <string>

// A sysfs attribute without its line end ("" when it cannot be read).
inline std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    std::string t = s.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    return t;
}
