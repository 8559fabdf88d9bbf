#include "discovery/SSLReverseLookupService.h"

SSLReverseLookupService::SSLReverseLookupService(Application* app, wxEvtHandler* eventBus)
    : LookupService(app, "SSLReverse", "SSL Reverse Lookup", eventBus)
{
}

void SSLReverseLookupService::start()
{
    std::lock_guard<std::mutex> hold(lock);
    runState = 0;
}

void SSLReverseLookupService::stop()
{
    std::lock_guard<std::mutex> hold(lock);
    runState = 1;
}

void SSLReverseLookupService::refresh() {}
