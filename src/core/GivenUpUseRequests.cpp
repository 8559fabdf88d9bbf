/*
 * Holds ticket numbers in a bounded queue under a mutex; taking a ticket also erases it, so it
 * matches once.
 */
#include "core/GivenUpUseRequests.h"

#include <algorithm>

void GivenUpUseRequests::givenUp(uint32_t ticket)
{
    if (ticket == 0)
        return;
    // Each command gives its request up once: no ticket comes twice.
    std::lock_guard<std::mutex> hold(lock);
    // Dropping the front before the append keeps the bound: with 1024 held, one goes and the count
    // ends at 1024 again.
    if (tickets.size() >= limit)
        tickets.pop_front();
    tickets.push_back(ticket);
}

bool GivenUpUseRequests::take(uint32_t ticket)
{
    if (ticket == 0)
        return false;
    std::lock_guard<std::mutex> hold(lock);
    auto it = std::find(tickets.begin(), tickets.end(), ticket);
    if (it == tickets.end())
        return false;
    tickets.erase(it);
    return true;
}

size_t GivenUpUseRequests::size() const
{
    std::lock_guard<std::mutex> hold(lock);
    return tickets.size();
}
