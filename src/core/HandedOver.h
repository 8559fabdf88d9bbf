#pragma once

#include <atomic>

// An object on its way from a worker thread to the main thread inside an
// event, shared by the event's copies. The handler that takes it owns it; an
// event destroyed unhandled (the handler unbound, the loop ended by an exit)
// lets the last copy discard it instead of leaking it. T may be incomplete
// here: the discard function comes from where T is known.
template <class T>
class HandedOver {
public:
    using Discard = void (*)(T*);
    HandedOver(T* object, Discard discard) : object(object), discard(discard) {}
    ~HandedOver()
    {
        if (T* left = object.exchange(nullptr))
            discard(left);
    }
    HandedOver(const HandedOver&) = delete;
    HandedOver& operator=(const HandedOver&) = delete;

    // The object for the first caller; null for every later one.
    T* take() { return object.exchange(nullptr); }
    // The object while nobody has taken it, for a look only.
    T* peek() const { return object.load(); }

private:
    std::atomic<T*> object;
    const Discard discard;
};
