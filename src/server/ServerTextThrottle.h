#pragma once

#include <chrono>
#include <cstddef>

// Texts one server pushes for the person at the console: the first few of
// each second are shown, the rest are only counted, and the count is said in
// one line once the second is over. A server sending texts as fast as it can
// so costs the log a handful of lines a second. No threads, no clock of its
// own: the caller gives the time.
class ServerTextThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned shownPerSecond = 5;
    static constexpr Clock::duration window = std::chrono::seconds(1);

    // True when the text that arrived at now is to be shown; false when it
    // is left out (and counted). Take a due summary first, so that the
    // count of a past second is said before a text of the next.
    bool admit(Clock::time_point now);
    // The texts left out, once their second is over (0 before then or when
    // none were); the count starts again.
    size_t takeLeftOut(Clock::time_point now);
    // What is left out, whatever the time (the connection is ending).
    size_t takeAllLeftOut();
    // When takeLeftOut will have something; Clock::time_point::max() when
    // nothing is left out.
    Clock::time_point leftOutDue() const;

private:
    Clock::time_point windowStart{};
    bool windowOpen = false;
    unsigned shown = 0;
    size_t leftOut = 0;
};
