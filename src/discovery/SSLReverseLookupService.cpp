/*
 * Sets up the reverse listener for TLS by handing the shared base class a fixed set of settings
 * and log texts.
 */
#include "discovery/SSLReverseLookupService.h"

namespace {
// Filled by position, in the order of the struct's members. The base class holds it by reference,
// so it lives at namespace scope.
const ReverseListenerKind secureKind = {
    "SSLReverse",
    "SSL Reverse Lookup",
    "/General/SSLReverseLookupPort",
    7572,
    true,
    "Error '%s' trying to getaddrinfo for SSL reverse socket server",
    "Failed to initialize the SSLReverseLookupService due to an error",
    "SSLReverseLookupService listening on port %s %s",
    "Error selecting SSL server socket, error",
    "Error %d for SSL reverse socket accept",
    "Error '%s' getting SSL bound port info",
    "Error %d setting TCP_NODELAY for SSL client, %s",
    "SSLReverseLookupService stopped",
};
}

SSLReverseLookupService::SSLReverseLookupService(Application* app, wxEvtHandler* eventBus)
    : ReverseLookupService(app, secureKind, eventBus)
{
}
