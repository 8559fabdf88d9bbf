#include "discovery/LiteLookupService.h"

LiteLookupService::LiteLookupService(Application* app, const wxString& serviceName, const wxString& serviceDescription,
                                     const wxString& type, wxEvtHandler* eventBus)
    : LookupService(app, serviceName, serviceDescription, eventBus), serviceType(type)
{
}

void LiteLookupService::start()
{
    std::lock_guard<std::mutex> hold(lock);
    runState = 0;
}

void LiteLookupService::stop()
{
    std::lock_guard<std::mutex> hold(lock);
    runState = 1;
}

void LiteLookupService::refresh() {}
