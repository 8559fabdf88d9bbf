// What the client knows of its servers and their devices, as the device tree
// text, the per-server text and the client-state XML document.

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <utility>

#include <tinyxml2.h>
#include <wx/base64.h>
#include <wx/datetime.h>
#include <wx/time.h>

#include "app/ClientReports.h"
#include "core/Application.h"
#include "discovery/FarlumeAddress.h"

namespace {

// Hubs carry a server's devices; they are never shown as devices themselves.
constexpr uint8_t hubInterfaceClass = 9;
// Longest host name, in bytes, that a device reference carries.
constexpr size_t maxHostnameBytes = 255;

// Only the first interface's class is looked at, so a device counts as a hub by that one value
// alone. The tree text and the XML both skip hubs through this test, which keeps the two reports
// listing the same devices.
bool isHub(const DeviceEvent& device)
{
    return device.firstInterfaceClass == hubInterfaceClass;
}

// The host name as UTF-8, cut to whole characters within the limit.
wxString limitedHostname(const wxString& hostname)
{
    // The limit counts UTF-8 bytes, not characters, so the length is measured again after each
    // removal. A name of 200 two-byte characters (400 bytes) loses 73 of them and ends at 127
    // characters, 254 bytes.
    wxString name = hostname;
    while (std::strlen(name.utf8_str().data()) > maxHostnameBytes)
        name.RemoveLast();
    return name;
}

// How the command channel names a device: "host.address", or one number
// (connection id times 2^32 plus the address) for a server without a host name.
wxString deviceReference(const ConnectionEvent& connection, uint32_t address)
{
    // The id is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. Connection 3 with address 17 gives 3 * 4294967296 + 17 = 12884901905.
    if (connection.hostname.empty())
        return wxString::Format("%llu", ((unsigned long long)connection.connectionId << 32) + address);
    return wxString::Format("%s.%u", limitedHostname(connection.hostname), unsigned(address));
}

// The IPv4 field wins whenever any of its bytes is set; otherwise the IPv6 field is printed, and
// if that is zero too the text is "::". The buffer has the IPv6 text size, which also holds any
// IPv4 text, and starts zeroed so that a failed conversion yields an empty string.
wxString boundAddressText(const DeviceEvent& device)
{
    char text[INET6_ADDRSTRLEN] = {};
    uint32_t ip4 = 0;
    std::memcpy(&ip4, device.boundConnectionIp, sizeof ip4);
    if (ip4 != 0)
        inet_ntop(AF_INET, device.boundConnectionIp, text, sizeof text);
    else
        inet_ntop(AF_INET6, device.boundConnectionIp6, text, sizeof text);
    return wxString(text);
}

// The order of the tests matters. An empty clientId means nobody holds the device, and the
// client's own use is recognised before hideClientInfo is looked at, so that flag only hides other
// users.
wxString useText(const DeviceEvent& device)
{
    if (device.clientId.empty())
        return wxString();
    if (device.boundToReportingConnection())
        return "(In-use by you)";
    if (!device.hideClientInfo)
        return "(In-use by:" + device.clientId + " at " + boundAddressText(device) + ")";
    return "(In-use by someone)";
}

// Texts from servers may hold characters that XML 1.0 does not allow (C0
// controls, stray surrogates); one such character would make the whole
// document unreadable, so each becomes U+FFFD.
std::string xmlText(const wxString& text)
{
    wxString clean;
    clean.reserve(text.length());
    for (wxUniChar c : text) {
        const wxUint32 v = c.GetValue();
        // Tab, line feed and carriage return are the only characters below 0x20 that pass. U+0007
        // or U+FFFE is replaced, while "&" and "<" pass unchanged because tinyxml2 escapes them
        // when printing.
        const bool allowed = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                             (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
        clean << (allowed ? c : wxUniChar(0xFFFD));
    }
    // The buffer from utf8_str() is a temporary, so its bytes are copied into the returned string
    // before it goes away.
    return std::string(clean.utf8_str().data());
}

std::string base64(const uint8_t* bytes, size_t size)
{
    return std::string(wxBase64Encode(bytes, size).utf8_str().data());
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// SetAttribute copies the text it is given, so the temporary string may die at the end of the
// statement. Text fields should go through here rather than straight to SetAttribute, or they miss
// the character filter of xmlText.
void setText(tinyxml2::XMLElement* element, const char* name, const wxString& value)
{
    element->SetAttribute(name, xmlText(value).c_str());
}

void setNumber(tinyxml2::XMLElement* element, const char* name, unsigned value)
{
    element->SetAttribute(name, wxString::Format("%u", value).utf8_str().data());
}

// For binary fields: base64 turns every 3 bytes into 4 characters, padded at the end, so 16 bytes
// become 24 characters.
void setBytes(tinyxml2::XMLElement* element, const char* name, const uint8_t* bytes, size_t size)
{
    element->SetAttribute(name, base64(bytes, size).c_str());
}

// Local date and time of a connection; -1 stands for a time that could not
// be taken and is written as the bare "T" of an empty date and time.
std::string connectedTimeText(int64_t connectedTime)
{
    if (connectedTime == -1)
        return "T";
    // The field counts seconds while wxDateTime takes milliseconds, hence the factor 1000. The
    // result carries no zone offset, so a reader has to know that it is local time.
    wxDateTime when(wxLongLong(connectedTime * 1000));
    return std::string((when.FormatISODate() + "T" + when.FormatISOTime()).utf8_str().data());
}

} // namespace

// Application and records are held by reference and must outlive this object. The callback is
// moved in from the parameter, which has the same name as the member.
ClientReports::ClientReports(Application& application, ConnectionRecords& records, ServerName serverName)
    : application(application), records(records), serverName(std::move(serverName))
{
}

// Both the tree text and the XML judge a rule through this one test, so they cannot disagree on
// what counts as on.
bool ClientReports::readsOn(const wxString& key)
{
    return autoUseRuleOn(application, key);
}

// Builds one line per server, followed by one indented line for each of its devices that is not a
// hub. With no servers the result is empty. The lock is held to the end because the loops work on
// references into the records; the settings are read inside it, which fits the order of records'
// lock first, configuration lock second.
wxString ClientReports::getDeviceListText()
{
    ConnectionRecords::Locked locked(records);
    wxString out;
    for (const auto& entry : locked.states()) {
        const ConnectionState& state = *entry.second;
        const ConnectionEvent& connection = *state.connection;
        const wxString server = serverName(connection);
        // There is no device at this point, so zeros fill the device arguments and only the server
        // key is used.
        const bool serverOn = readsOn(AutoUseKeys::forDevice(server, 0, 0, 0).server);
        // The host stands in when no host name is known. The space before the marker stays when
        // the rule is off, so such a line ends in a blank.
        out << wxString::Format("%s (%s:%d) %s\n", connection.serverName,
                                connection.hostname.empty() ? connection.host : connection.hostname,
                                int(connection.port), serverOn ? "*" : "");
        for (const DeviceEvent& device : state.devices) {
            if (isHub(device))
                continue;
            const AutoUseKeys keys = AutoUseKeys::forDevice(server, device.idProduct, device.idVendor, device.address);
            // One rule that is on is enough for the star; which one it was shows only in the XML's
            // autoUse attribute.
            const bool autoUsed = readsOn(keys.all) || readsOn(keys.server) || readsOn(keys.devicePort) ||
                                  readsOn(keys.device) || readsOn(keys.port);
            auto osDevice = state.osDevices.find(device.address);
            const wxString osText = osDevice != state.osDevices.end() ? "(" + osDevice->second + ") " : wxString();
            // A device with every part filled in reads "  *--> (ttyS0) Scanner (office.17) (In-use
            // by you)". The nickname replaces the product name when there is one, and a device not
            // in use ends in a blank after its reference.
            out << wxString::Format("  %s--> %s%s (%s) %s\n", autoUsed ? "*" : " ", osText,
                                    device.nickname.empty() ? device.product : device.nickname,
                                    deviceReference(connection, device.address), useText(device));
        }
    }
    return out;
}

// Searches the connections one by one and reports the first whose serverName matches; a second
// server of the same name is not reached. Without a match the result is empty, which is how a
// caller can tell an unknown name.
wxString ClientReports::getServerInfoText(const wxString& name)
{
    ConnectionRecords::Locked locked(records);
    for (const auto& entry : locked.states()) {
        const ConnectionEvent& c = *entry.second->connection;
        // The comparison is exact, including case, and uses the name in the record, not the one
        // the serverName callback gives for auto-use keys.
        if (c.serverName != name)
            continue;
        // -1 stands for a time that could not be taken: nothing to show.
        const bool connected = c.connectedTime > 0;
        const wxString errorText = c.error ? " (error)" : "";
        wxString stateText;
        if (c.state == ConnectionEvent::stateStarted)
            stateText = "Connected" + errorText;
        else if (c.state == ConnectionEvent::stateConnecting)
            stateText = "Connecting" + errorText;
        else
            stateText = "Logged in" + errorText;
        wxString out;
        out << wxString::Format("NAME: %s\n", c.serverName);
        out << wxString::Format("VERSION: %d.%d.%d\n", int(c.serverMajor), int(c.serverMinor), int(c.serverRevision));
        out << "STATE: " << stateText << "\n";
        // Peer information is asked for only on a secure link and then stands in its own
        // parentheses between the host and the connection's IP.
        out << wxString::Format("ADDRESS: %s%s (%s)\n", c.host,
                                c.secure ? " (" + application.getSSLPeerInfoString(c.connectionId) + ")" : wxString(),
                                application.getConnectionIpAsString(c.connectionId));
        out << wxString::Format("PORT: %d\n", int(c.port));
        out << wxString::Format(
            "CONNECTED FOR: %s\n",
            connected ? wxString::Format("%ld sec", long(int64_t(wxGetLocalTime()) - c.connectedTime)) : wxString());
        out << wxString::Format("CONNECTION ID: %u\n", unsigned(c.connectionId));
        out << wxString::Format("INTERFACE: %s\n", c.interfaceName);
        // Follows the same test as the connection time, so a time of 0 or -1 leaves the value
        // blank while the label stays.
        out << wxString::Format("SERIAL NUMBER: %s\n", connected ? c.serverSerial : wxString());
        // Availability is tested before the enabled flag, so the id and PIN, joined by "-", are
        // printed only when both flags are set.
        if (!c.farlumeAvailable)
            out << "FARLUME: not available\n";
        else if (c.farlumeEnabled)
            out << "FARLUME: " << wxString(FarlumeAddress::encode(c.farlumeId, sizeof c.farlumeId)) << "-"
                << wxString(FarlumeAddress::encode(c.farlumePin, sizeof c.farlumePin));
        else
            out << "FARLUME: not enabled\n";
        return out;
    }
    return wxString();
}

// The element belongs to the document but is not yet linked into it: the caller has to insert it,
// and may add attributes first, as getClientStateXml does.
tinyxml2::XMLElement* ClientReports::connectionEventToXml(const ConnectionEvent& c, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* e = document.NewElement("connection");
    setNumber(e, "connectionId", c.connectionId);
    e->SetAttribute("secure", boolText(c.secure));
    setNumber(e, "serverMajor", c.serverMajor);
    setNumber(e, "serverMinor", c.serverMinor);
    setNumber(e, "serverRevision", c.serverRevision);
    e->SetAttribute("remoteAdmin", boolText(c.remoteAdmin));
    setText(e, "serverName", c.serverName);
    setText(e, "interfaceName", c.interfaceName);
    setText(e, "hostname", c.hostname);
    setText(e, "serverSerial", c.serverSerial);
    // Formatted as signed, unlike the setNumber fields, so a negative value would keep its sign
    // instead of turning into a large number.
    e->SetAttribute("state", wxString::Format("%d", int(c.state)).utf8_str().data());
    e->SetAttribute("connectedTime", connectedTimeText(c.connectedTime).c_str());
    setText(e, "host", c.host);
    e->SetAttribute("port", wxString::Format("%d", int(c.port)).utf8_str().data());
    e->SetAttribute("error", boolText(c.error));
    // The size comes from sizeof, which is right only while these fields are arrays; for a pointer
    // it would give the pointer's own size.
    setBytes(e, "uuid", c.uuid, sizeof c.uuid);
    setBytes(e, "transportId", c.transportId, sizeof c.transportId);
    e->SetAttribute("farlumeEnabled", boolText(c.farlumeEnabled));
    e->SetAttribute("farlumeAvailable", boolText(c.farlumeAvailable));
    // Written whatever the two flags above say, and as base64 of the raw bytes, not in the
    // FarlumeAddress form that getServerInfoText prints.
    setBytes(e, "farlumeId", c.farlumeId, sizeof c.farlumeId);
    setBytes(e, "farlumePin", c.farlumePin, sizeof c.farlumePin);
    setNumber(e, "farlumeAuthorized", c.farlumeAuthorized);
    return e;
}

// Works like connectionEventToXml, from the record alone. What depends on settings or on the local
// system, autoUse and comPortName, is added by the caller.
tinyxml2::XMLElement* ClientReports::deviceEventToXml(const DeviceEvent& d, tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLElement* e = document.NewElement("device");
    setText(e, "vendor", d.vendor);
    setText(e, "product", d.product);
    setNumber(e, "idVendor", d.idVendor);
    setNumber(e, "idProduct", d.idProduct);
    setNumber(e, "address", d.address);
    setNumber(e, "connectionId", d.connectionId);
    setNumber(e, "state", d.state);
    setText(e, "serverSerial", d.serverSerial);
    setText(e, "serverName", d.serverName);
    setText(e, "serverInterfaceName", d.serverInterfaceName);
    setText(e, "deviceSerial", d.deviceSerial);
    setBytes(e, "connectionUUID", d.connectionUUID, sizeof d.connectionUUID);
    setBytes(e, "boundConnectionUUID", d.boundConnectionUUID, sizeof d.boundConnectionUUID);
    // Both address fields are written as raw bytes in base64, with no choice between them; a
    // reader has to pick the one in use, as boundAddressText does for the tree text.
    setBytes(e, "boundConnectionIp", d.boundConnectionIp, sizeof d.boundConnectionIp);
    setBytes(e, "boundConnectionIp6", d.boundConnectionIp6, sizeof d.boundConnectionIp6);
    setText(e, "boundClientHostname", d.boundClientHostname);
    setText(e, "nickname", d.nickname);
    setText(e, "clientId", d.clientId);
    setNumber(e, "numConfigurations", d.numConfigurations);
    setNumber(e, "numInterfacesInFirstConfiguration", d.numInterfacesInFirstConfiguration);
    setNumber(e, "firstInterfaceClass", d.firstInterfaceClass);
    setNumber(e, "firstInterfaceSubClass", d.firstInterfaceSubClass);
    setNumber(e, "firstInterfaceProtocol", d.firstInterfaceProtocol);
    e->SetAttribute("hideClientInfo", boolText(d.hideClientInfo));
    e->SetAttribute("badSerial", boolText(d.badSerial));
    setNumber(e, "parentHubPort", d.parentHubPort);
    setNumber(e, "parentHubAddress", d.parentHubAddress);
    setBytes(e, "parentHubContainerID", d.parentHubContainerID, sizeof d.parentHubContainerID);
    setNumber(e, "parentHubContainerIDPrefix", d.parentHubContainerIDPrefix);
    setBytes(e, "containerID", d.containerID, sizeof d.containerID);
    setNumber(e, "containerIDPrefix", d.containerIDPrefix);
    setNumber(e, "numPorts", d.numPorts);
    setText(e, "boundTime", d.boundTime);
    return e;
}

// The document is a "state" root with one "server" element per connection, holding its
// "connection" element first and then its "device" elements. With no connections only the empty
// root is written.
wxString ClientReports::getClientStateXml()
{
    ConnectionRecords::Locked locked(records);
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("state");
    document.InsertFirstChild(root);
    for (const auto& entry : locked.states()) {
        const ConnectionState& state = *entry.second;
        const ConnectionEvent& connection = *state.connection;
        tinyxml2::XMLElement* serverElement = document.NewElement("server");
        root->InsertEndChild(serverElement);
        tinyxml2::XMLElement* element = connectionEventToXml(connection, document);
        // Added here because connectionEventToXml is static and has no Application to ask for the
        // live link's address.
        setText(element, "ip", application.getConnectionIpAsString(connection.connectionId));
        serverElement->InsertEndChild(element);
        const wxString server = serverName(connection);
        for (const DeviceEvent& device : state.devices) {
            if (isHub(device))
                continue;
            tinyxml2::XMLElement* d = deviceEventToXml(device, document);
            auto osDevice = state.osDevices.find(device.address);
            // Without an entry for the address the attribute is left out altogether, not written
            // empty.
            if (osDevice != state.osDevices.end())
                setText(d, "comPortName", osDevice->second);
            const AutoUseKeys keys =
                AutoUseKeys::forDevice(server, device.idProduct, device.idVendor, device.address);
            // The first rule that is on names the value, checked in the order all, server,
            // devicePort, device, port. If both the server and the port rule are on, the result is
            // "server" and the port rule does not show.
            const char* autoUse = "not-set";
            if (readsOn(keys.all))
                autoUse = "all";
            else if (readsOn(keys.server))
                autoUse = "server";
            else if (readsOn(keys.devicePort))
                autoUse = "devicePort";
            else if (readsOn(keys.device))
                autoUse = "device";
            else if (readsOn(keys.port))
                autoUse = "port";
            d->SetAttribute("autoUse", autoUse);
            serverElement->InsertEndChild(d);
        }
    }
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // CStr() points into the printer's own buffer, so the text is copied into the wxString before
    // the printer is destroyed.
    return wxString::FromUTF8(printer.CStr());
}
