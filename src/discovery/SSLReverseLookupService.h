#pragma once

#include "discovery/ReverseLookupService.h"

// The reverse listener for servers that speak TLS: the same listener, its
// own name, port and texts, and TLS on every accepted socket (this client
// still the TLS client).
class SSLReverseLookupService : public ReverseLookupService {
public:
    explicit SSLReverseLookupService(Application* application, wxEvtHandler* bus = eventBus());
};
