// The command language of the local channel: one upper-case command word,
// then arguments separated by commas. Each command posts an event to the
// application, reads or writes a setting, or builds a text; every one
// answers with a text ("OK", the text asked for, "ERROR: ..." for a bad
// request, "FAILED..." for an operation that did not succeed).

#include "ipc/IPCServer.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <tinyxml2.h>

#include "core/Application.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/AddressText.h"
#include "core/AppExitRequestPayload.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventIds.h"
#include "core/HostPortPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "ipc/IPCHost.h"
#include "ipc/ListenFor.h"
#include "ipc/SyncClass.h"

namespace {

const char* const productName = "Quillbridge Client";
const char* const versionText = "6.0.2";
const int32_t defaultReverseClientPort = 7573;

// The stretches between commas; a comma at the very end adds no token and an
// empty text has none.
std::vector<wxString> splitTokens(const wxString& text)
{
    std::vector<wxString> tokens;
    if (text.empty())
        return tokens;
    size_t begin = 0;
    for (;;) {
        size_t comma = text.find(',', begin);
        if (comma == wxString::npos) {
            tokens.push_back(text.substr(begin));
            break;
        }
        tokens.push_back(text.substr(begin, comma - begin));
        begin = comma + 1;
        if (begin == text.length())
            break;
    }
    return tokens;
}

// The text after the n-th comma; empty when there are fewer commas.
wxString afterComma(const wxString& text, int n)
{
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        size_t comma = text.find(',', at);
        if (comma == wxString::npos)
            return wxString();
        at = comma + 1;
    }
    return text.substr(at);
}

wxString trimmed(const wxString& text)
{
    wxString copy = text;
    copy.Trim(true).Trim(false);
    return copy;
}

// The decimal number at the start of a text (blanks and a sign allowed, as
// strtol takes them); 0 when there is none.
long leadingNumber(const wxString& text)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    return utf8.data() != nullptr ? std::strtol(utf8.data(), nullptr, 10) : 0;
}

bool trueText(const wxString& text)
{
    return text.IsSameAs("TRUE", false) || text == "1";
}

const char* onOff(bool on)
{
    return on ? "on" : "off";
}

// "host:port" read at the last colon: the host before it (empty without one)
// and the number at the start of what follows (of the whole text without one).
void splitAtLastColon(const wxString& text, wxString& hostPart, int32_t& port)
{
    size_t colon = text.rfind(':');
    if (colon == wxString::npos) {
        hostPart.clear();
        port = int32_t(leadingNumber(text));
        return;
    }
    hostPart = text.substr(0, colon);
    port = int32_t(leadingNumber(text.substr(colon + 1)));
}

// The request as received, without the line end a FIFO request keeps: the
// rest of a custom command is compared word for word by its handler.
wxString withoutLineEnd(const wxString& text)
{
    wxString copy = text;
    if (copy.EndsWith("\n"))
        copy.RemoveLast();
    if (copy.EndsWith("\r"))
        copy.RemoveLast();
    return copy;
}

wxString utf8Limited(const wxString& text, size_t maxBytes)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    size_t length = utf8.length();
    if (length > maxBytes) {
        length = maxBytes;
        // Never end inside a character.
        while (length > 0 && (static_cast<unsigned char>(utf8.data()[length]) & 0xC0) == 0x80)
            --length;
    }
    return wxString::FromUTF8(utf8.data(), length);
}

wxString boundClientIp(const DeviceEvent& device)
{
    char text[64] = {};
    static const uint8_t zero4[4] = {};
    if (std::memcmp(device.boundConnectionIp, zero4, sizeof zero4) != 0)
        inet_ntop(AF_INET, device.boundConnectionIp, text, sizeof text);
    else
        inet_ntop(AF_INET6, device.boundConnectionIp6, text, sizeof text);
    return wxString::FromUTF8(text);
}

template <class Payload>
void post(int id, const Payload& payload, wxEvtHandler* bus)
{
    postPayloadEvent(id, payload, bus);
}

QualifiedAddressPayload qualified(uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload payload;
    payload.address = address;
    payload.connectionId = connectionId;
    return payload;
}

AddressConnIdStringPayload addressString(uint32_t address, uint16_t connectionId, const wxString& text)
{
    AddressConnIdStringPayload payload;
    payload.address = address;
    payload.connectionId = connectionId;
    payload.string = text;
    return payload;
}

StringPayload stringPayload(const wxString& text)
{
    StringPayload payload;
    payload.string = text;
    return payload;
}

HostPortPayload hostPort(const wxString& hostText, int32_t port)
{
    HostPortPayload payload;
    payload.host = hostText;
    payload.port = port;
    return payload;
}

} // namespace

bool IPCServer::configBool(const wxString& key, bool defaultValue)
{
    return application != nullptr ? application->readConfigBool(key, defaultValue) : defaultValue;
}

wxString IPCServer::configString(const wxString& key, const wxString& defaultValue)
{
    return application != nullptr ? application->readConfigString(key, defaultValue) : defaultValue;
}

bool IPCServer::autoFindDefault()
{
    return host != nullptr ? host->autoFindOnStart() : true;
}

wxString IPCServer::interpretRequest(const wxString& received, SyncClass* sync)
{
    const wxString text = trimmed(received);
    const std::vector<wxString> tokens = splitTokens(text);
    const wxString command = tokens.empty() ? wxString() : trimmed(tokens[0]).Upper();
    const wxString a1 = tokens.size() > 1 ? tokens[1] : wxString();
    const wxString a2 = tokens.size() > 2 ? tokens[2] : wxString();
    const wxString a3 = tokens.size() > 3 ? tokens[3] : wxString();
    const bool a2Present = tokens.size() >= 3;
    uint32_t address = 0;
    uint16_t connectionId = 0;

    if (command == "USE") {
        if (!parseAddress(a1, address, connectionId))
            return "ERROR: Invalid address";
        // The waiter exists before the event that leads to the outcome.
        if (sync != nullptr)
            sync->waiter = registerWaiter(address, connectionId, ListenFor::waitForUse);
        if (!a2.empty()) {
            if (host != nullptr)
                host->prepareUseWithPassword(address, connectionId);
            post(ID_USE_DEVICE_WITH_PASSWORD, addressString(address, connectionId, a2), bus);
        } else {
            post(ID_USE_DEVICE, qualified(address, connectionId), bus);
        }
        return "OK";
    }
    if (command == "EXIT") {
        AppExitRequestPayload request;
        request.warnIfInUse = false;
        post(ID_APP_EXIT_REQUEST, request, bus);
        return "OK";
    }
    if (command == "STOP USING") {
        if (!parseAddress(a1, address, connectionId))
            return "ERROR: invalid address";
        if (sync != nullptr)
            sync->waiter = registerWaiter(address, connectionId, ListenFor::waitForRelease);
        post(ID_STOP_USING_DEVICE, qualified(address, connectionId), bus);
        return "OK";
    }
    if (command == "STOP USING ALL") {
        post(ID_STOP_USING_ALL, stringPayload(a1), bus);
        return "OK";
    }
    if (command == "STOP USING ALL LOCAL") {
        postEvent(ID_STOP_USING_ALL_LOCAL, bus);
        return "OK";
    }
    if (command == "DEVICE RENAME") {
        if (!parseAddress(a1, address, connectionId))
            return "ERROR: Invalid address";
        post(ID_RENAME_DEVICE, addressString(address, connectionId, a2), bus);
        return "OK";
    }
    if (command == "DEVICE INFO") {
        if (!parseAddress(a1, address, connectionId))
            return "ERROR: invalid address";
        return deviceInfoText(address, connectionId);
    }
    if (command == "LIST")
        return listText();
    if (command == "GET CLIENT STATE")
        return host != nullptr ? host->getClientStateXml() : wxString();
    if (command == "HELP")
        return helpText();
    if (command == "IS SERVICE")
        return isService ? "TRUE" : "FALSE";
    if (command == "SHOW") {
        postEvent(ID_SHOW_UI, bus);
        return "OK";
    }
    if (command == "AUTOFIND") {
        postEvent(ID_TOGGLE_AUTO_FIND, bus);
        return "OK";
    }
    if (command == "CLEAR LOG") {
        postEvent(ID_CLEAR_LOG, bus);
        return "OK";
    }
    if (command == "REVERSE" || command == "REVERSE ON" || command == "REVERSE OFF") {
        reverseToggle(command, "REVERSE", "/General/ReverseLookup", ID_TOGGLE_REVERSE_LOOKUP);
        return "OK";
    }
    if (command == "SSLREVERSE" || command == "SSLREVERSE ON" || command == "SSLREVERSE OFF") {
        reverseToggle(command, "SSLREVERSE", "/General/SSLReverseLookup", ID_TOGGLE_SSL_REVERSE_LOOKUP);
        return "OK";
    }
    if (command == "GET LOG PATH")
        return application != nullptr ? application->getLogPath() : wxString();
    if (command == "CUSTOM COMMAND") {
        post(ID_CUSTOM_COMMAND, stringPayload(afterComma(withoutLineEnd(received), 1)), bus);
        return "OK";
    }
    if (command == "AUTO USE ALL") {
        postEvent(ID_TOGGLE_AUTO_USE_ALL, bus);
        return "OK";
    }
    if (command == "AUTO USE HUB") {
        postStringEvent(ID_AUTO_USE_HUB, trimmed(a1), bus);
        return "OK";
    }
    if (command == "AUTO USE PORT" || command == "AUTO USE DEVICE" || command == "AUTO USE DEVICE PORT") {
        if (!parseAddress(a1, address, connectionId))
            return "ERROR: Invalid address";
        int id = command == "AUTO USE PORT" ? ID_AUTO_USE_PORT
                 : command == "AUTO USE DEVICE" ? ID_AUTO_USE_DEVICE
                                                : ID_AUTO_USE_DEVICE_PORT;
        post(id, qualified(address, connectionId), bus);
        return "OK";
    }
    if (command == "AUTO USE CLEAR ALL") {
        ClearAutoUsePayload clear;
        clear.key = "*";
        post(ID_CLEAR_AUTO_USE, clear, bus);
        return "OK";
    }
    if (command == "MANUAL HUB ADD" || command == "MANUAL HUB REMOVE") {
        postManualHub(command == "MANUAL HUB ADD", a1);
        return "OK";
    }
    if (command == "MANUAL HUB REMOVE ALL") {
        removeAllManualHubs();
        return "OK";
    }
    if (command == "MANUAL HUB LIST") {
        wxString list;
        for (const wxString& entry : splitTokens(configString("/Settings/ManualHubs", "")))
            list += entry + "\n";
        return list;
    }
    if (command == "ADD REVERSE")
        return postReverseClient(ID_ADD_REVERSE_CLIENT, a1, a2);
    if (command == "REMOVE REVERSE")
        return postReverseClient(ID_REMOVE_REVERSE_CLIENT, a1, a2);
    if (command == "LIST REVERSE") {
        if (sync != nullptr)
            sync->waiter = registerListWaiter(a1);
        post(ID_LIST_REVERSE_CLIENTS, stringPayload(a1), bus);
        return wxString();
    }
    if (command == "CUSTOM EVENT") {
        if (!parseAddress(a1, address, connectionId))
            return "ERROR: Invalid address";
        post(ID_CUSTOM_DEVICE_EVENT, addressString(address, connectionId, a2), bus);
        return "OK";
    }
    if (command == "SERVER INFO")
        return host != nullptr ? host->getServerInfoText(trimmed(a1)) : wxString();
    if (command == "SERVER RENAME") {
        RenameServerByHostnamePortEvent rename;
        splitAtLastColon(a1, rename.host, rename.port);
        rename.serverName = a2;
        post(ID_RENAME_SERVER_BY_HOST_PORT, rename, bus);
        return "OK";
    }
    if (command == "VERSION")
        return versionText;
    if (command == "CONFIG_WRITE_STRING") {
        if (application != nullptr)
            application->writeConfigString(a1, afterComma(text, 2));
        return "OK";
    }
    if (command == "CONFIG_WRITE_BOOL") {
        if (application != nullptr)
            application->writeConfigBool(a1, trueText(a2));
        return "OK";
    }
    if (command == "CONFIG_WRITE_INT") {
        if (application != nullptr)
            application->writeConfigInt(a1, int(leadingNumber(a2)), trueText(a3));
        return "OK";
    }
    if (command == "CONFIG_READ_STRING")
        return configString(a1, a2Present ? afterComma(text, 2) : wxString());
    if (command == "CONFIG_READ_LONG" || command == "CONFIG_READ_INT") {
        long defaultValue = leadingNumber(a2);
        long value = application != nullptr ? application->readConfigLong(a1, defaultValue) : defaultValue;
        // A long in full: "%d" would cut a value above 2^31 to its low bits.
        return wxString::Format("%ld", value);
    }
    if (command == "CONFIG_READ_BOOL")
        return configBool(a1, trueText(a2)) ? "TRUE" : "FALSE";
    if (command == "EVT")
        return injectEvent(afterComma(text, 1));
    if (command == "GET_CONNECTION_IP_AS_STRING")
        return application != nullptr ? application->getConnectionIpAsString(uint16_t(leadingNumber(a1)))
                                       : wxString();
    if (command == "GET_SSL_PEER_INFO_STRING")
        return application != nullptr ? application->getSSLPeerInfoString(uint16_t(leadingNumber(a1))) : wxString();
    if (command == "DELETE_CONFIG_ON_EXIT") {
        if (host != nullptr)
            host->setDeleteConfigOnExit();
        return "OK";
    }
    if (command == "HAS CMDLINE ARG")
        return application != nullptr && application->hasCmdlineArg(a1) ? "TRUE" : "FALSE";
    return wxString::Format("ERROR: Unknown IPC request \"%s\"", received);
}

void IPCServer::reverseToggle(const wxString& command, const wxString& plain, const char* key, int id)
{
    if (command != plain) {
        bool on = configBool(key, false);
        bool wantOn = command.EndsWith(" ON");
        if (on == wantOn)
            return;
    }
    postEvent(id, bus);
}

void IPCServer::postManualHub(bool add, const wxString& argument)
{
    wxString entry = trimmed(argument);
    if (isFarlumeAddress(entry)) {
        post(add ? ID_FARLUME_HUB_ADD : ID_FARLUME_HUB_REMOVE, stringPayload(entry), bus);
        return;
    }
    wxString hostText;
    int32_t port = defaultServerPort;
    splitHostPort(entry, hostText, port);
    post(add ? ID_MANUAL_HUB_ADD : ID_MANUAL_HUB_REMOVE, hostPort(hostText, port), bus);
}

void IPCServer::removeAllManualHubs()
{
    for (const wxString& entry : splitTokens(configString("/Settings/ManualHubs", ""))) {
        if (isFarlumeAddress(entry)) {
            post(ID_FARLUME_HUB_REMOVE, stringPayload(entry), bus);
            continue;
        }
        wxString hostText;
        int32_t port = 0;
        splitAtLastColon(entry, hostText, port);
        post(ID_MANUAL_HUB_REMOVE, hostPort(hostText, port), bus);
    }
}

wxString IPCServer::postReverseClient(int id, const wxString& serial, const wxString& client)
{
    if (serial.empty() || client.empty())
        return "ERROR: Specify <server serial>,<client[:port]>";
    ReversePayload payload;
    payload.serverSerial = serial;
    if (client.rfind(':') == wxString::npos) {
        payload.clientHost = client;
        payload.clientPort = defaultReverseClientPort;
    } else {
        splitAtLastColon(client, payload.clientHost, payload.clientPort);
    }
    post(id, payload, bus);
    return "OK";
}

wxString IPCServer::deviceInfoText(uint32_t address, uint16_t connectionId)
{
    DeviceEvent device;
    ConnectionEvent connection;
    if (host == nullptr || !host->findDevice(connectionId, address, device, connection))
        return wxString();
    wxString printed;
    if (!connection.hostname.empty())
        printed = wxString::Format("%s.%u", utf8Limited(connection.hostname, 255), unsigned(device.address));
    else
        printed = wxString::Format("%llu", (unsigned long long)(uint64_t(connectionId) << 32 | device.address));
    wxString text;
    text += wxString::Format("ADDRESS: %s\n", printed);
    text += wxString::Format("VENDOR: %s\n", device.vendor);
    text += wxString::Format("VENDOR ID: 0x%04x\n", unsigned(device.idVendor));
    text += wxString::Format("PRODUCT: %s\n", device.product);
    text += wxString::Format("PRODUCT ID: 0x%04x\n", unsigned(device.idProduct));
    if (!device.deviceSerial.empty())
        text += wxString::Format("SERIAL: %s\n", device.deviceSerial);
    if (!device.nickname.empty())
        text += wxString::Format("NICKNAME: %s\n", device.nickname);
    text += "IN USE BY: ";
    if (device.clientId.empty())
        text += "NO ONE\n";
    else if (std::memcmp(device.connectionUUID, device.boundConnectionUUID, sizeof device.connectionUUID) == 0)
        text += "YOU\n";
    else if (device.hideClientInfo)
        text += "SOMEONE";
    else
        text += wxString::Format("%s AT %s%s\n", device.clientId, boundClientIp(device),
                                 device.boundClientHostname.empty()
                                     ? wxString()
                                     : wxString::Format(" (%s)", device.boundClientHostname));
    return text;
}

wxString IPCServer::listText()
{
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", productName);
    text += "(Value in brackets = address, * = Auto-Use)\n\n";
    if (host != nullptr)
        text += host->getDeviceListText();
    text += wxString::Format("\nAuto-Find currently %s\n", onOff(configBool("/General/AutoFind", autoFindDefault())));
    text += wxString::Format("Auto-Use All currently %s\n", onOff(configBool("/AutoShare/All", false)));
    text += wxString::Format("Reverse Lookup currently %s\n", onOff(configBool("/General/ReverseLookup", false)));
    text += wxString::Format("Reverse SSL Lookup currently %s\n",
                             onOff(configBool("/General/SSLReverseLookup", false)));
    text += wxString::Format("%s %s running as a service", productName, isService ? "is" : "not");
    return text;
}

wxString IPCServer::helpText()
{
    // A toggle's line names what the toggle would do now.
    const wxString autoUseAll = onOff(!configBool("/AutoShare/All", false));
    const wxString autoFind = onOff(!configBool("/General/AutoFind", autoFindDefault()));
    const wxString reverse = onOff(!configBool("/General/ReverseLookup", false));
    const wxString sslReverse = onOff(!configBool("/General/SSLReverseLookup", false));
    const struct {
        wxString description;
        const char* syntax;
    } entries[] = {
        {"List devices", "\"LIST\""},
        {"Get the detailed full client state as an XML Document", "GET CLIENT STATE"},
        {"Use a device", "\"USE,<address>[,password]\""},
        {"Stop using a device", "\"STOP USING,<address>\""},
        {"Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <Farlume address>]\""},
        {"Stop using all devices just for this client", "\"STOP USING ALL LOCAL\""},
        {"Device Information", "\"DEVICE INFO,<address>\""},
        {"Server Information", "\"SERVER INFO,<server name>\""},
        {"Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\""},
        {"Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\""},
        {wxString::Format("Turn auto-use all devices %s", autoUseAll), "\"AUTO USE ALL\""},
        {"Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\""},
        {"Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\""},
        {"Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\""},
        {"Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\""},
        {"Clear all auto-use settings", "\"AUTO USE CLEAR ALL\""},
        {"Specify server to connect to", "\"MANUAL HUB ADD,<address>[:port] | <Farlume address>\""},
        {"Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <Farlume address>\""},
        {"Remove all manually specified hubs", "\"MANUAL HUB REMOVE ALL\""},
        {"Add a reverse client to the server", "\"ADD REVERSE,<server serial>,<client address[:port]>\""},
        {"Remove a reverse client from the server", "\"REMOVE REVERSE,<server serial>,<client address[:port]>\""},
        {"List all reverse clients", "\"LIST REVERSE,<server serial>\""},
        {"List manually specified hubs", "\"MANUAL HUB LIST\""},
        {"Get path of the client log", "\"GET LOG PATH\""},
        {"Clear client log", "\"CLEAR LOG\""},
        {"Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\""},
        {wxString::Format("Turn auto-find %s", autoFind), "\"AUTOFIND\""},
        {wxString::Format("Turn reverse lookup %s", reverse), "\"REVERSE\""},
        {wxString::Format("Turn reverse SSL lookup %s", sslReverse), "\"SSLREVERSE\""},
        {"Shutdown the client", "\"EXIT\""},
        {"Help", "\"HELP\""},
    };
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     productName, versionText);
    for (const auto& entry : entries)
        text += wxString::Format("%s:\n    %s\n", entry.description, entry.syntax);
    const wxString program = host != nullptr ? host->invocationName() : wxString();
    text += wxString::Format("\nE.g: To get a list of devices, %s -t \"LIST\"", program);
    text += wxString::Format("\nE.g: Use a device, %s -t \"USE,QNAP.114\"", program);
    return text;
}

namespace {

// Gives the event a payload of the class the element names, read from the
// whole text; false (no payload) for a name scripts may not use.
template <class Payload>
bool attach(const wxString& xml, wxThreadEvent& event)
{
    Payload payload;
    payload.deserialise(xml);
    event.SetPayload(payload);
    return true;
}

bool attachPayload(const char* name, const wxString& xml, wxThreadEvent& event)
{
    using Attach = bool (*)(const wxString&, wxThreadEvent&);
    static const struct {
        const char* name;
        Attach attach;
    } classes[] = {
        {"QualifiedAddressPayload", attach<QualifiedAddressPayload>},
        {"StringPayload", attach<StringPayload>},
        {"IgnoreDevicePayload", attach<IgnoreDevicePayload>},
        {"AddressConnIdStringPayload", attach<AddressConnIdStringPayload>},
        {"SetDeviceNicknamePayload", attach<SetDeviceNicknamePayload>},
        {"ToggleAutoUsePayload", attach<ToggleAutoUsePayload>},
        {"RenameServerPayload", attach<RenameServerPayload>},
        {"HostPortPayload", attach<HostPortPayload>},
        {"ReversePayload", attach<ReversePayload>},
    };
    for (const auto& c : classes)
        if (std::strcmp(name, c.name) == 0)
            return c.attach(xml, event);
    return false;
}

} // namespace

wxString IPCServer::injectEvent(const wxString& xml)
{
    wxScopedCharBuffer utf8 = xml.utf8_str();
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (utf8.data() == nullptr || document.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        return "ERROR:XML load failed";
    // A document of nothing but comments has no element to read.
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    if (root == nullptr)
        return "ERROR:XML load failed";
    // Decimal only: the parser's own number reading would also take "0x1D".
    const char* idText = root->Attribute("eventId");
    int id = idText != nullptr ? int(std::strtol(idText, nullptr, 10)) : 0;
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    attachPayload(root->Name(), xml, *event);
    if (bus != nullptr)
        wxQueueEvent(bus, event);
    else
        delete event;
    return "OK";
}
