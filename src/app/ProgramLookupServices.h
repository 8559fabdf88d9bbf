#pragma once

#include <memory>
#include <vector>

class ConnectionManager;
class LookupService;

// The lookup services the program runs, made for the connection manager that
// owns them (pass it as the manager's service maker): the plain and TLS mDNS
// searches, the manual list, the plain and TLS reverse listeners (each
// started at once when its setting is on) and the rendezvous, in the order
// the manager keeps them. They share the manager's application and bus, and
// the rendezvous asks the manager which servers are connected already.
std::vector<std::unique_ptr<LookupService>> makeProgramLookupServices(ConnectionManager& manager);
