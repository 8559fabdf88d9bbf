#pragma once

#include <memory>

#include <wx/any.h>
#include <wx/event.h>
#include <wx/string.h>

// How components talk to each other: every thread queues wxEVT_THREAD events
// with an id (EventIds.h) on the event bus, and handlers bound on the bus run
// on the main thread, one at a time.

// The bus is the application object; tests may put a plain handler in its place.
wxEvtHandler* eventBus();
void setEventBus(wxEvtHandler* bus);

// GetPayload<T> on the wrong class only asserts and then reads the buffer as
// T anyway, and the event keeps its any-value to itself. A copy of the event
// may show its own any-value, so handlers test the class on that before
// reading (events that carry payloads are few and small next to their work).
class ThreadEventPayload : public wxThreadEvent {
public:
    explicit ThreadEventPayload(const wxThreadEvent& event) : wxThreadEvent(event) {}
    const wxAny& value() const { return m_payload; }
};

// Copies the event's payload into out when it is of class T; false (and out
// untouched) when the event carries another class or none. Every handler of a
// payload-carrying id reads its payload through this.
template <class T>
bool readPayload(const wxThreadEvent& event, T& out)
{
    const ThreadEventPayload copy(event);
    if (copy.value().IsNull() || !copy.value().CheckType<T>())
        return false;
    out = copy.value().As<T>();
    return true;
}

// Queue an event on the bus (any thread). Nothing is queued when there is no bus.
void postEvent(int id, wxEvtHandler* bus = eventBus());
void postStringEvent(int id, const wxString& text, wxEvtHandler* bus = eventBus());
void postIntEvent(int id, int value, wxEvtHandler* bus = eventBus());

// With a number beside the payload, as the event's int.
template <class T>
void postPayloadEvent(int id, const T& payload, int number, wxEvtHandler* bus)
{
    if (bus == nullptr)
        return;
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetPayload(payload);
    event->SetInt(number);
    wxQueueEvent(bus, event);
}

template <class T>
void postPayloadEvent(int id, const T& payload, wxEvtHandler* bus = eventBus())
{
    postPayloadEvent(id, payload, 0, bus);
}

// A thread event that keeps a hold (any shared object) alive until the main
// thread is done with it and every copy is gone: lets a producer count what
// it has posted but the main thread has not yet handled.
class HeldThreadEvent : public wxThreadEvent {
public:
    HeldThreadEvent(int id, std::shared_ptr<const void> hold) : wxThreadEvent(wxEVT_THREAD, id), hold(std::move(hold)) {}
    wxEvent* Clone() const override { return new HeldThreadEvent(*this); }

private:
    std::shared_ptr<const void> hold;
};

template <class T>
void postHeldPayloadEvent(int id, const T& payload, std::shared_ptr<const void> hold, wxEvtHandler* bus,
                          int number = 0)
{
    if (bus == nullptr)
        return;
    auto* event = new HeldThreadEvent(id, std::move(hold));
    event->SetPayload(payload);
    event->SetInt(number);
    wxQueueEvent(bus, event);
}
void postHeldStringEvent(int id, const wxString& text, std::shared_ptr<const void> hold, wxEvtHandler* bus);

// Bind and unbind one (id, handler, object) triple on the bus (main thread).
template <class Class, class Handler>
void bindThreadEvent(int id, void (Class::*method)(wxThreadEvent&), Handler* object, wxEvtHandler* bus = eventBus())
{
    if (bus != nullptr)
        bus->Bind(wxEVT_THREAD, method, object, id);
}

template <class Class, class Handler>
void unbindThreadEvent(int id, void (Class::*method)(wxThreadEvent&), Handler* object, wxEvtHandler* bus = eventBus())
{
    if (bus != nullptr)
        bus->Unbind(wxEVT_THREAD, method, object, id);
}
