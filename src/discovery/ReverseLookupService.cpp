#include "discovery/ReverseLookupService.h"

ReverseLookupService::ReverseLookupService(Application* app, wxEvtHandler* eventBus)
    : LookupService(app, "Reverse", "Reverse Lookup", eventBus)
{
}

void ReverseLookupService::start()
{
    std::lock_guard<std::mutex> hold(lock);
    runState = 0;
}

void ReverseLookupService::stop()
{
    std::lock_guard<std::mutex> hold(lock);
    runState = 1;
}

void ReverseLookupService::refresh() {}
