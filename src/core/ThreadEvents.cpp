/*
 * Keeps the process-wide bus pointer and queues events on the handler each caller passes. A null
 * handler means nothing is allocated; otherwise wxQueueEvent takes ownership of the new event, so
 * nothing here deletes it.
 */
#include "core/ThreadEvents.h"

#include <atomic>

namespace {
std::atomic<wxEvtHandler*> currentBus{nullptr};
}

wxEvtHandler* eventBus()
{
    return currentBus.load();
}

void setEventBus(wxEvtHandler* bus)
{
    currentBus.store(bus);
}

void postEvent(int id, wxEvtHandler* bus)
{
    if (bus != nullptr)
        wxQueueEvent(bus, new wxThreadEvent(wxEVT_THREAD, id));
}

void postStringEvent(int id, const wxString& text, wxEvtHandler* bus)
{
    if (bus == nullptr)
        return;
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    // The event crosses threads: give it a text of its own.
    event->SetString(text.Clone());
    wxQueueEvent(bus, event);
}

void postHeldStringEvent(int id, const wxString& text, std::shared_ptr<const void> hold, wxEvtHandler* bus)
{
    // Without a bus the hold is dropped on return, so nothing stays counted as posted.
    if (bus == nullptr)
        return;
    auto* event = new HeldThreadEvent(id, std::move(hold));
    event->SetString(text.Clone());
    wxQueueEvent(bus, event);
}

void postIntEvent(int id, int value, wxEvtHandler* bus)
{
    if (bus == nullptr)
        return;
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetInt(value);
    wxQueueEvent(bus, event);
}
