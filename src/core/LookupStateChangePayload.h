#pragma once

#include <memory>

#include <wx/object.h>
#include <wx/string.h>

#include "core/HandedOver.h"

class Transport;
class LookupService;

// A server found by a lookup service. The transport is handed over to the
// one handler that takes it (it either becomes a connection or is discarded
// there); when no handler takes it, the last copy of the payload discards
// it. The source is owned by the connection manager.
class LookupStateChangePayload : public wxObject {
public:
    // T is the transport's class (one with Transport::discard); the payload
    // and its copies share it from now on.
    template <class T>
    void handOverTransport(T* handed)
    {
        transport = std::make_shared<HandedOver<Transport>>(handed, &T::discard);
    }
    // The transport, to the first caller; null once taken or when none was
    // handed over.
    Transport* takeTransport() const { return transport ? transport->take() : nullptr; }
    // The transport while not taken, for a look only.
    Transport* peekTransport() const { return transport ? transport->peek() : nullptr; }

    LookupService* source = nullptr;
    wxString lookupText;

private:
    std::shared_ptr<HandedOver<Transport>> transport;
};
