#pragma once

#include <cstdint>
#include <functional>

#include <wx/string.h>

#include "app/ConnectionRecords.h"

class Application;
namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}

// What the client knows of its servers and their devices, as the command
// channel shows it: the device tree text, the per-server text and the
// client-state XML document (main thread). Each report reads the connection
// records under their lock.
class ClientReports {
public:
    // The name a server's auto-use keys are built from.
    using ServerName = std::function<wxString(const ConnectionEvent& connection)>;

    // application gives the auto-use settings and the facts of live links.
    ClientReports(Application& application, ConnectionRecords& records, ServerName serverName);

    wxString getDeviceListText();
    wxString getServerInfoText(const wxString& serverName);
    wxString getClientStateXml();

    static tinyxml2::XMLElement* connectionEventToXml(const ConnectionEvent& record, tinyxml2::XMLDocument& document);
    static tinyxml2::XMLElement* deviceEventToXml(const DeviceEvent& record, tinyxml2::XMLDocument& document);

private:
    bool readsOn(const wxString& key);

    Application& application;
    ConnectionRecords& records;
    ServerName serverName;
};
