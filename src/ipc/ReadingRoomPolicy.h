#pragma once

#include <chrono>

// When every place for a request being read is taken, which connection
// gives up its place to a newcomer. A caller that writes its whole request
// in one go is read complete as soon as it arrives and holds no place. Of
// those that hold one, a connection that has sent part of a request and no
// end byte (a dribbler, a caller that hung midway) goes before one that has
// sent nothing yet (a caller that writes a moment after its connect), and
// the oldest of its kind goes first; one that has sent nothing goes only
// while no place holds a part-sent request. None goes before its grace is
// over: it was accepted in an earlier round of the acceptor and at least
// grace ago, so that newcomers read in the same round cannot push each
// other out.
class ReadingRoomPolicy {
public:
    using Time = std::chrono::steady_clock::time_point;
    struct Place {
        Time accepted;
        unsigned long round = 0; // the acceptor's round it was accepted in
        bool partSent = false;   // some bytes of its request came, not its end byte
    };

    explicit constexpr ReadingRoomPolicy(std::chrono::milliseconds grace) : grace(grace) {}

    // Of the places from first to last (in the order of acceptance; placeOf
    // gives an element's place), the one to give up its place next, whether
    // or not it may yet; last when there is none.
    template <typename It, typename PlaceOf>
    It next(It first, It last, PlaceOf placeOf) const
    {
        for (It it = first; it != last; ++it)
            if (placeOf(*it).partSent)
                return it;
        return first;
    }
    // Whether that one may give up its place now, in the acceptor's round.
    bool mayGo(const Place& place, Time now, unsigned long round) const
    {
        return place.round != round && now - place.accepted >= grace;
    }
    // When it may, in a later round.
    Time mayGoAt(const Place& place) const { return place.accepted + grace; }
    // The one to let go now; last when none may go.
    template <typename It, typename PlaceOf>
    It letGo(It first, It last, PlaceOf placeOf, Time now, unsigned long round) const
    {
        const It it = next(first, last, placeOf);
        return it != last && mayGo(placeOf(*it), now, round) ? it : last;
    }

private:
    std::chrono::milliseconds grace;
};
