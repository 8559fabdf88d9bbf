#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <wx/app.h>

// What the whole-road benchmarks share: waiting while playing the main
// thread, and the process's resident memory.
namespace bench {

// Handles queued events until done() holds; false when the limit came first.
template <class Done>
bool pumpUntil(Done done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    wxTheApp->ProcessPendingEvents();
    return true;
}

inline double residentMiB()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

} // namespace bench
