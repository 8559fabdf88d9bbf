#pragma once

#include "discovery/LookupService.h"

// Finds servers on the local network by mDNS/DNS-SD. The search itself is
// not there yet: the service takes its place among the others and answers
// the control event, but finds nothing.
class LiteLookupService : public LookupService {
public:
    LiteLookupService(Application* application, const wxString& name, const wxString& description,
                      const wxString& serviceType, wxEvtHandler* bus = eventBus());

    void start() override;
    void stop() override;
    void refresh() override;

    // The DNS-SD service type searched for, such as "_qbusb._tcp".
    wxString serviceType;
};
