/*
 * Records use requests at the back of a queue and takes out the oldest one for an address when its
 * answer arrives, under one mutex.
 */
#include "server/OutstandingUseRequests.h"

#include <algorithm>

bool OutstandingUseRequests::sent(uint32_t address, uint32_t ticket)
{
    std::lock_guard<std::mutex> hold(lock);
    const bool room = waiting.size() < limit;
    if (!room) {
        // With 256 waiting, the front one goes and the new one joins, so the size stays 256 and
        // sent returns false.
        waiting.pop_front();
        ++dropped;
    }
    waiting.push_back({address, ticket});
    return room;
}

bool OutstandingUseRequests::answered(uint32_t address, uint32_t* ticket)
{
    std::lock_guard<std::mutex> hold(lock);
    auto it = std::find_if(waiting.begin(), waiting.end(), [&](const Request& r) { return r.address == address; });
    if (it == waiting.end())
        return false;
    if (ticket != nullptr)
        *ticket = it->ticket;
    waiting.erase(it);
    return true;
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
