#pragma once

#include "discovery/LookupService.h"

// Accepts servers that connect in over plain TCP. The listener is not there
// yet: the service takes its place among the others and keeps its run
// state, but accepts nothing.
class ReverseLookupService : public LookupService {
public:
    explicit ReverseLookupService(Application* application, wxEvtHandler* bus = eventBus());

    void start() override;
    void stop() override;
    void refresh() override;
};
