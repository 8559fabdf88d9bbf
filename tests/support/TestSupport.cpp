#include "support/TestSupport.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include <wx/app.h>

#include <gtest/gtest.h>

std::atomic<int> assertionCount{0};

bool pumpEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (wxTheApp != nullptr)
            wxTheApp->ProcessPendingEvents();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void pumpEventsFor(std::chrono::milliseconds time)
{
    pumpEventsUntil([] { return false; }, time);
}

bool settleQueue(wxEvtHandler& handler, std::chrono::milliseconds limit)
{
    for (int round = 0; round < 2; ++round) {
        auto seen = std::make_shared<std::atomic<bool>>(false);
        handler.CallAfter([seen] { *seen = true; });
        if (!pumpEventsUntil([&] { return seen->load(); }, limit))
            return false;
    }
    return true;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TempDir::TempDir()
{
    char pattern[] = "/tmp/qbtest.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr)
        dir = made;
}

TempDir::~TempDir()
{
    if (!dir.empty()) {
        std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
}
