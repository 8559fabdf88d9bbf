#include "discovery/FarlumeLookupService.h"

FarlumeLookupService::FarlumeLookupService(Application* app, wxEvtHandler* eventBus)
    : LookupService(app, "Farlume Lookup", "Easily finds USB servers wherever they are", eventBus)
{
}

void FarlumeLookupService::start()
{
    std::lock_guard<std::mutex> hold(lock);
    runState = 0;
}

void FarlumeLookupService::stop()
{
    std::lock_guard<std::mutex> hold(lock);
    runState = 1;
}

void FarlumeLookupService::refresh() {}
