#include "server/OutstandingUseRequests.h"

#include <algorithm>

bool OutstandingUseRequests::sent(uint32_t address)
{
    std::lock_guard<std::mutex> hold(lock);
    const bool room = waiting.size() < limit;
    if (!room) {
        waiting.pop_front();
        ++dropped;
    }
    waiting.push_back(address);
    return room;
}

bool OutstandingUseRequests::answered(uint32_t address)
{
    return takeOldest(address);
}

void OutstandingUseRequests::givenUp(uint32_t address)
{
    takeOldest(address);
}

size_t OutstandingUseRequests::forgotten() const
{
    std::lock_guard<std::mutex> hold(lock);
    return dropped;
}

size_t OutstandingUseRequests::size() const
{
    std::lock_guard<std::mutex> hold(lock);
    return waiting.size();
}

bool OutstandingUseRequests::takeOldest(uint32_t address)
{
    std::lock_guard<std::mutex> hold(lock);
    auto it = std::find(waiting.begin(), waiting.end(), address);
    if (it == waiting.end())
        return false;
    waiting.erase(it);
    return true;
}
