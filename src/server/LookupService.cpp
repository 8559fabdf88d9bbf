/*
 * Turns control events from the bus into start, stop and refresh calls on a service, and posts
 * found transports to the bus as ID_SERVER_FOUND events. The constructor binds the control handler
 * and shutdown unbinds it, so a service answers control events only between the two. Posting is
 * static and works without a service as well.
 */
#include "server/LookupService.h"

#include "core/EventIds.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "server/Transport.h"

LookupService::LookupService(Application* app, const wxString& serviceName, const wxString& serviceDescription,
                             wxEvtHandler* eventBus)
    : name(serviceName), application(app), description(serviceDescription), bus(eventBus)
{
    bindThreadEvent(ID_LOOKUP_STATE_CONTROL, &LookupService::handleLookupStateControl, this, bus);
}

LookupService::~LookupService() = default;

void LookupService::shutdown()
{
    unbindThreadEvent(ID_LOOKUP_STATE_CONTROL, &LookupService::handleLookupStateControl, this, bus);
}

void LookupService::handleLookupStateControl(wxThreadEvent& event)
{
    // Every service must see the same event, whatever this one does with it.
    event.Skip();
    LookupStateControlEvent control;
    if (!readPayload(event, control))
        return;
    if (!control.serviceName.empty() && control.serviceName != name)
        return;
    switch (control.command) {
    case commandStart:
        start();
        break;
    case commandStop:
        stop();
        break;
    case commandRefresh:
        refresh();
        break;
    default:
        break;
    }
}

void LookupService::postServerFound(LookupService* service, Transport* transport, const wxString& lookupText)
{
    if (transport == nullptr)
        return;
    // A null service is allowed: the event then goes to the global bus and carries a null source.
    wxEvtHandler* target = service != nullptr ? service->bus : eventBus();
    if (target == nullptr) {
        // Nobody to hand it to: do not leave an accepted socket open.
        transport->close();
        transport->freeSSL();
        delete transport;
        return;
    }
    LookupStateChangePayload found;
    found.handOverTransport(transport);
    found.source = service;
    found.lookupText = lookupText;
    // Once this is posted the caller must not touch the transport again, since the event's handler
    // may already be using it.
    postPayloadEvent(ID_SERVER_FOUND, found, target);
}
