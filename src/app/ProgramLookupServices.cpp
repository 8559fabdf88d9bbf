/*
 * Builds the program's set of lookup services in one vector and passes their ownership to the
 * caller. Application and event bus are taken from the manager once and handed to each service as
 * plain pointers. Two services also get a callback into the manager, so the manager has to outlive
 * them.
 */
#include "app/ProgramLookupServices.h"

#include "core/Application.h"
#include "discovery/FarlumeLookupService.h"
#include "discovery/LiteLookupService.h"
#include "discovery/ManualLookupService.h"
#include "discovery/ReverseLookupService.h"
#include "discovery/SSLReverseLookupService.h"
#include "server/ConnectionManager.h"

std::vector<std::unique_ptr<LookupService>> makeProgramLookupServices(ConnectionManager& manager)
{
    Application* application = manager.application;
    wxEvtHandler* bus = manager.bus;
    std::vector<std::unique_ptr<LookupService>> services;
    services.push_back(std::make_unique<LiteLookupService>(application, "Bonjour", "Bonjour", "_qbusb._tcp", bus));
    services.push_back(
        std::make_unique<LiteLookupService>(application, "Bonjour SSL", "Bonjour SSL", "_ssl_qbusb._tcp", bus));
    // The callback holds the manager by reference and asks it at call time, so the answer follows
    // the manager's current state.
    services.push_back(std::make_unique<ManualLookupService>(
        application, bus, [&manager](const wxString& host, int port, const wxString& lookupText) {
            return manager.takesServer(host, port, lookupText);
        }));
    services.push_back(std::make_unique<ReverseLookupService>(application, bus));
    // back() is the listener pushed just above, so this test has to stay directly behind its
    // push_back.
    if (application->readConfigBool("/General/ReverseLookup", false))
        services.back()->start();
    services.push_back(std::make_unique<SSLReverseLookupService>(application, bus));
    if (application->readConfigBool("/General/SSLReverseLookup", false))
        services.back()->start();
    services.push_back(std::make_unique<FarlumeLookupService>(
        application, bus, [&manager](const uint8_t (&id)[16]) { return manager.isFarlumePeerConnected(id); }));
    return services;
}
