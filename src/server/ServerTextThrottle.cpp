/*
 * Limits texts per window, which starts with the first text admitted after the last window ran
 * out, and carries the left-out count across windows until it is taken.
 */
#include "server/ServerTextThrottle.h"

bool ServerTextThrottle::admit(Clock::time_point now)
{
    if (!windowOpen || now - windowStart >= window) {
        windowOpen = true;
        windowStart = now;
        shown = 0;
    }
    if (shown < shownPerSecond) {
        ++shown;
        return true;
    }
    // With five shown, the sixth text lands here.
    ++leftOut;
    return false;
}

size_t ServerTextThrottle::takeLeftOut(Clock::time_point now)
{
    if (leftOut == 0 || now < windowStart + window)
        return 0;
    return takeAllLeftOut();
}

size_t ServerTextThrottle::takeAllLeftOut()
{
    size_t count = leftOut;
    leftOut = 0;
    return count;
}

ServerTextThrottle::Clock::time_point ServerTextThrottle::leftOutDue() const
{
    return leftOut == 0 ? Clock::time_point::max() : windowStart + window;
}
