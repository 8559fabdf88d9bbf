#pragma once

#include "discovery/LookupService.h"

// Reaches servers anywhere through the Farlume rendezvous. The rendezvous is
// not there yet: the service takes its place among the others (the
// connection manager stops and shuts it down like the rest), but finds
// nothing.
class FarlumeLookupService : public LookupService {
public:
    explicit FarlumeLookupService(Application* application, wxEvtHandler* bus = eventBus());

    void start() override;
    void stop() override;
    void refresh() override;
};
