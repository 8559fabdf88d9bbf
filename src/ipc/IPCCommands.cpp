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
#include "core/Product.h"
#include "core/ServerConnectionBound.h"
#include "core/Utf8Text.h"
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
#include "core/AsciiCase.h"

namespace {

// Port for a reverse client named without one: "ADD REVERSE,serial,pc" is sent with 7573, while
// "pc:8000" keeps 8000.
const int32_t defaultReverseClientPort = 7573;

// The stretches between commas; a comma at the very end adds no token and an
// empty text has none.
std::vector<wxString> splitTokens(const wxString& text)
{
    // For "A,,B," the loop stores "A", an empty token for the gap, then "B". After that begin is
    // 5, the length of the text, so it stops without a fourth token. Inner empty tokens must stay,
    // or later arguments would move up a place.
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
    // With n = 2, "CONFIG_WRITE_STRING,key,a,b" leaves this just past the second comma, and the
    // result is "a,b". Unlike a token, the result keeps its own commas, so a setting's value may
    // contain them.
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        size_t comma = text.find(',', at);
        if (comma == wxString::npos)
            return wxString();
        at = comma + 1;
    }
    return text.substr(at);
}

// Trim changes the string it is called on, hence the copy; true takes blanks from the right end,
// false from the left.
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
    // The buffer is held in a local so that its bytes are still there while strtol reads them.
    // "80abc" gives 80 and "abc" gives 0.
    wxScopedCharBuffer utf8 = text.utf8_str();
    return utf8.data() != nullptr ? std::strtol(utf8.data(), nullptr, 10) : 0;
}

// True for "TRUE" in any letter case and for exactly "1". Everything else is false, so an argument
// left out, which arrives as an empty text, counts as false.
bool trueText(const wxString& text)
{
    return equalsIgnoringAsciiCase(text, "TRUE") || text == "1";
}

const char* onOff(bool on)
{
    return on ? "on" : "off";
}

// "host:port" read at the last colon: the host before it (empty without one)
// and the number at the start of what follows (of the whole text without one).
void splitAtLastColon(const wxString& text, wxString& hostPart, int32_t& port)
{
    // Searching from the right leaves earlier colons in the host: "a:b:80" gives host "a:b" and
    // port 80. With nothing after the colon, as in "nas:", the port is 0.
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
    // The newline has to go first, because in a "\r\n" ending the "\r" is the last character only
    // once the "\n" is gone. At most one of each is removed; other blanks at the end stay.
    wxString copy = text;
    if (copy.EndsWith("\n"))
        copy.RemoveLast();
    if (copy.EndsWith("\r"))
        copy.RemoveLast();
    return copy;
}

// Prefers the IPv4 field and falls back to the IPv6 one when all four IPv4 bytes are zero. The
// buffer is larger than the 46 bytes the longest IPv6 text needs, and starts zeroed, so a failed
// conversion gives an empty text.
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

// Puts the number last, unlike postPayloadEvent, so that callers with no number to send can leave
// it out and get 0.
template <class Payload>
void post(int id, const Payload& payload, wxEvtHandler* bus, int number = 0)
{
    postPayloadEvent(id, payload, number, bus);
}

// A device is named by both numbers together; each device command without a text argument sends
// them in this payload.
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

// One request taken apart, with what its handler may use: the server (for
// waiters, addresses and injected events), the application's settings and
// reports, and the bus events are posted to.
struct Request {
    // interpretRequest fills these members by position, so the order from here to a2Present must
    // match its initializer list. The pointers are borrowed for the one request. The application,
    // host and sync may be null, and handlers test them before use.
    IPCServer& server;
    Application* application;
    IPCHost* host;
    wxEvtHandler* bus;
    SyncClass* sync;
    // As received, then trimmed; the command word upper-cased; the tokens
    // after it untrimmed (empty when absent).
    wxString received;
    wxString text;
    wxString command;
    wxString a1;
    wxString a2;
    wxString a3;
    // Set when the request split into at least three tokens. "X,key,," counts as present with an
    // empty a2, but "X,key," does not, because a comma at the very end adds no token.
    bool a2Present = false;
    // The device of an address argument, once parsed.
    uint32_t address = 0;
    // This and address stay 0 unless the command's row has an invalidAddress text, since only then
    // is a1 parsed before the handler runs.
    uint16_t connectionId = 0;

    // Without an application the caller's default stands in, so LIST and HELP can still give a
    // state for their toggles.
    bool configBool(const wxString& key, bool defaultValue) const
    {
        return application != nullptr ? application->readConfigBool(key, defaultValue) : defaultValue;
    }
    wxString configString(const wxString& key, const wxString& defaultValue) const
    {
        return application != nullptr ? application->readConfigString(key, defaultValue) : defaultValue;
    }
    // The value an unset auto-find setting reads as. The host decides it, and it is on when there
    // is no host to ask.
    bool autoFindDefault() const { return host != nullptr ? host->autoFindOnStart() : true; }

    // The "OK" tells the client that the event was posted, not that the action behind it
    // succeeded. A command that needs the outcome must register a waiter before it calls this.
    template <class Payload>
    wxString postOk(int id, const Payload& payload, int number = 0) const
    {
        post(id, payload, bus, number);
        return "OK";
    }
    wxString postOk(int id) const
    {
        postEvent(id, bus);
        return "OK";
    }
    wxString postDevice(int id) const { return postOk(id, qualified(address, connectionId)); }
    wxString postDeviceText(int id) const { return postOk(id, addressString(address, connectionId, a2)); }
    // A use request, with the ticket of the command's waiter (0: none).
    template <class Payload>
    wxString postUse(int id, const Payload& payload) const
    {
        // Read from the waiter that use() has just stored in sync, so the waiter must be
        // registered before this runs. The ticket travels as the event's number, which is an int,
        // hence the cast below.
        const uint32_t ticket = sync != nullptr && sync->waiter != nullptr ? sync->waiter->useTicket : 0;
        return postOk(id, payload, int(ticket));
    }
};

// The settings HELP's toggle lines depend on.
bool autoUseAllOn(const Request& r)
{
    return r.configBool("/AutoShare/All", false);
}

bool autoFindOn(const Request& r)
{
    return r.configBool("/General/AutoFind", r.autoFindDefault());
}

bool reverseLookupOn(const Request& r)
{
    return r.configBool("/General/ReverseLookup", false);
}

bool sslReverseLookupOn(const Request& r)
{
    return r.configBool("/General/SSLReverseLookup", false);
}

// Without a second argument the plain use event is posted, as for "USE,QNAP.114". With one,
// "USE,QNAP.114,pw", the password variant goes out with a2 as its text. Both paths go through
// postUse, so both carry the waiter's ticket.
wxString use(Request& r)
{
    // The waiter exists before the event that leads to the outcome.
    if (r.sync != nullptr)
        r.sync->waiter = r.server.registerWaiter(r.address, r.connectionId, ListenFor::waitForUse);
    if (r.a2.empty())
        return r.postUse(ID_USE_DEVICE, qualified(r.address, r.connectionId));
    // Done before the event is posted, so the host is prepared by the time the event is handled.
    if (r.host != nullptr)
        r.host->prepareUseWithPassword(r.address, r.connectionId);
    return r.postUse(ID_USE_DEVICE_WITH_PASSWORD, addressString(r.address, r.connectionId, r.a2));
}

wxString stopUsing(Request& r)
{
    // Registered before the event is posted, as in use(), so a release that follows at once finds
    // its waiter. It waits for the release, not the use, of the device, and no ticket is sent with
    // this event.
    if (r.sync != nullptr)
        r.sync->waiter = r.server.registerWaiter(r.address, r.connectionId, ListenFor::waitForRelease);
    return r.postDevice(ID_STOP_USING_DEVICE);
}

wxString exitClient(Request& r)
{
    AppExitRequestPayload request;
    // Set explicitly, so an exit requested over the channel does not depend on the payload's
    // default.
    request.warnIfInUse = false;
    return r.postOk(ID_APP_EXIT_REQUEST, request);
}

// Looks the device up by the pair that interpretRequest parsed from a1, then prints it line by
// line. With no host, or when the host does not find the device, the reply is an empty text.
wxString deviceInfo(Request& r)
{
    DeviceEvent device;
    ConnectionEvent connection;
    if (r.host == nullptr || !r.host->findDevice(r.connectionId, r.address, device, connection))
        return wxString();
    // With a hostname the address takes the form USE accepts, such as "QNAP.114". Without one it
    // is a single number with the connection ID in the upper 32 bits: connection 1 and address 114
    // print as 4294967296 + 114 = 4294967410. The cast to 64 bits must come before the shift, or
    // the ID would be lost.
    wxString printed;
    if (!connection.hostname.empty())
        printed = wxString::Format("%s.%u", utf8Limited(connection.hostname, 255), unsigned(device.address));
    else
        printed = wxString::Format("%llu", (unsigned long long)(uint64_t(r.connectionId) << 32 | device.address));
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
    // The order of these tests matters. An empty clientId means nobody holds the device. The UUID
    // comparison comes before hideClientInfo, so a device held by this client reads "YOU" even
    // when client details are hidden. Name, IP and hostname are printed only when neither case
    // applies.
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

// The host supplies the device lines; the state lines below them are read from the settings when
// the command runs. Without a host the heading and the states are still sent, with no devices
// between them.
wxString listDevices(Request& r)
{
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", productName);
    text += "(Value in brackets = address, * = Auto-Use)\n\n";
    if (r.host != nullptr)
        text += r.host->getDeviceListText();
    text += wxString::Format("\nAuto-Find currently %s\n", onOff(autoFindOn(r)));
    text += wxString::Format("Auto-Use All currently %s\n", onOff(autoUseAllOn(r)));
    text += wxString::Format("Reverse Lookup currently %s\n", onOff(reverseLookupOn(r)));
    text += wxString::Format("Reverse SSL Lookup currently %s\n", onOff(sslReverseLookupOn(r)));
    text += wxString::Format("%s %s running as a service", productName, r.server.isService ? "is" : "not");
    return text;
}

// Declared ahead because the command table holds a pointer to it while its body walks that table,
// so neither can be fully defined before the other.
wxString helpText(Request& r);

// The plain word always toggles; "... ON" and "... OFF" toggle only when the
// setting is not already what they ask for.
wxString reverseToggle(Request& r, bool (*isOn)(const Request&), int id)
{
    // With the setting on, "REVERSE ON" compares true with true and posts nothing. "REVERSE OFF"
    // compares true with false and goes on to the toggle. The space in " ON" and " OFF" keeps the
    // plain word out of this branch.
    if (r.command.EndsWith(" ON") || r.command.EndsWith(" OFF")) {
        if (isOn(r) == r.command.EndsWith(" ON"))
            return "OK";
    }
    return r.postOk(id);
}

wxString reverseLookup(Request& r)
{
    return reverseToggle(r, reverseLookupOn, ID_TOGGLE_REVERSE_LOOKUP);
}

wxString sslReverseLookup(Request& r)
{
    return reverseToggle(r, sslReverseLookupOn, ID_TOGGLE_SSL_REVERSE_LOOKUP);
}

wxString clearAutoUse(Request& r)
{
    ClearAutoUsePayload clear;
    clear.key = "*";
    return r.postOk(ID_CLEAR_AUTO_USE, clear);
}

// The list holds no more servers than there may be connections: an entry
// past that could never be connected, yet would be reported at every refresh.
bool manualListFull(const Request& r, const wxString& entry)
{
    // Only adding is limited. An entry already listed, in whatever letter case, is not counted as
    // a new one, so adding it again is let through even when the list is at its limit.
    const std::vector<wxString> listed = splitTokens(r.configString("/Settings/ManualHubs", ""));
    if (listed.size() < maxServerConnections)
        return false;
    for (const wxString& item : listed)
        if (equalsIgnoringAsciiCase(item, entry))
            return false;
    return true;
}

wxString manualListFullReply()
{
    return wxString::Format("ERROR: The manual server list already holds %u servers, the most the client connects to",
                            unsigned(maxServerConnections));
}

// Serves both MANUAL HUB ADD and MANUAL HUB REMOVE. A Farlume address is passed on whole as text;
// anything else is split into host and port. The two kinds have separate events, so the Farlume
// test has to come before the split.
wxString manualHub(Request& r, bool add)
{
    wxString entry = trimmed(r.a1);
    if (isFarlumeAddress(entry)) {
        if (add && manualListFull(r, entry))
            return manualListFullReply();
        return r.postOk(add ? ID_FARLUME_HUB_ADD : ID_FARLUME_HUB_REMOVE, stringPayload(entry));
    }
    wxString hostText;
    // Holds the default before the split, for an entry that names no port.
    int32_t port = defaultServerPort;
    splitHostPort(entry, hostText, port);
    // The entry is rebuilt as "host:port" before it is looked up, so "nas" and "nas" with the
    // default port written out are compared as the same entry.
    if (add && manualListFull(r, wxString::Format("%s:%d", hostText, int(port))))
        return manualListFullReply();
    return r.postOk(add ? ID_MANUAL_HUB_ADD : ID_MANUAL_HUB_REMOVE, hostPort(hostText, port));
}

wxString removeAllManualHubs(Request& r)
{
    // Each entry gets a removal event of its own, and the setting is not written here. The list is
    // read and split once before the loop, so events handled meanwhile cannot change what is being
    // walked.
    for (const wxString& entry : splitTokens(r.configString("/Settings/ManualHubs", ""))) {
        if (isFarlumeAddress(entry)) {
            post(ID_FARLUME_HUB_REMOVE, stringPayload(entry), r.bus);
            continue;
        }
        wxString hostText;
        int32_t port = 0;
        splitAtLastColon(entry, hostText, port);
        post(ID_MANUAL_HUB_REMOVE, hostPort(hostText, port), r.bus);
    }
    return "OK";
}

wxString listManualHubs(Request& r)
{
    // Entries are returned as the setting holds them, one to a line with a newline after each. An
    // empty setting gives an empty reply.
    wxString list;
    for (const wxString& entry : splitTokens(r.configString("/Settings/ManualHubs", "")))
        list += entry + "\n";
    return list;
}

// Both the serial and the client must be given; otherwise nothing is posted. The id chooses
// between adding and removing, and the payload is built the same way for both.
wxString reverseClient(Request& r, int id)
{
    if (r.a1.empty() || r.a2.empty())
        return "ERROR: Specify <server serial>,<client[:port]>";
    ReversePayload payload;
    payload.serverSerial = r.a1;
    // Tested first because splitAtLastColon would read a text without a colon as a port and leave
    // the host empty.
    if (r.a2.rfind(':') == wxString::npos) {
        payload.clientHost = r.a2;
        payload.clientPort = defaultReverseClientPort;
    } else {
        splitAtLastColon(r.a2, payload.clientHost, payload.clientPort);
    }
    return r.postOk(id, payload);
}

// The waiter is registered under the server serial in a1 before the request goes out, so an answer
// cannot come before there is something to receive it. The text returned here is empty, because
// the list is not known yet.
wxString listReverseClients(Request& r)
{
    if (r.sync != nullptr)
        r.sync->waiter = r.server.registerListWaiter(r.a1);
    post(ID_LIST_REVERSE_CLIENTS, stringPayload(r.a1), r.bus);
    return wxString();
}

// "SERVER RENAME,nas:80,Lab" becomes host "nas", port 80 and the new name "Lab". The server is
// named by host and port here, not by the address pair the device commands use.
wxString renameServer(Request& r)
{
    RenameServerByHostnamePortEvent rename;
    splitAtLastColon(r.a1, rename.host, rename.port);
    rename.serverName = r.a2;
    return r.postOk(ID_RENAME_SERVER_BY_HOST_PORT, rename);
}

wxString writeConfigString(Request& r)
{
    // The value is cut from the whole text and not taken from a2, so "CONFIG_WRITE_STRING,key,a,b"
    // stores "a,b". It comes from the trimmed text, so blanks at the end of the request are not
    // part of it.
    if (r.application != nullptr)
        r.application->writeConfigString(r.a1, afterComma(r.text, 2));
    return "OK";
}

// Stores true for "TRUE" or "1" and false for anything else, a missing value included.
wxString writeConfigBool(Request& r)
{
    if (r.application != nullptr)
        r.application->writeConfigBool(r.a1, trueText(r.a2));
    return "OK";
}

wxString writeConfigInt(Request& r)
{
    // A value that does not start with a number is written as 0. The third argument is a flag read
    // by trueText, so it is false when left out.
    if (r.application != nullptr)
        r.application->writeConfigInt(r.a1, int(leadingNumber(r.a2)), trueText(r.a3));
    return "OK";
}

wxString readConfigLong(Request& r)
{
    // The second argument is the default, 0 when it is missing or not a number. It is returned
    // both when the application falls back on it and when there is no application.
    long defaultValue = leadingNumber(r.a2);
    long value = r.application != nullptr ? r.application->readConfigLong(r.a1, defaultValue) : defaultValue;
    // A long in full: "%d" would cut a value above 2^31 to its low bits.
    return wxString::Format("%ld", value);
}

wxString deleteConfigOnExit(Request& r)
{
    if (r.host != nullptr)
        r.host->setDeleteConfigOnExit();
    return "OK";
}

using Handler = wxString (*)(Request&);

// One command of the language. A row with a description is listed by HELP,
// in the order of the table; the others are for scripts and the program's
// own tools.
struct Command {
    // Must be in upper case, without a comma or blanks at its ends, because the request's word is
    // upper-cased, trimmed and cut at the first comma before the two are compared.
    const char* word;
    // Not null when the first argument is a device address: the reply when it
    // does not parse (the handler then does not run).
    const char* invalidAddress;
    // A plain function pointer, so a lambda can be used only if it captures nothing and returns
    // exactly wxString.
    Handler handler;
    // Null keeps the command out of HELP, and then syntax may be null too, since it is printed
    // only together with a description.
    const char* description;
    const char* syntax;
    // For a toggle: whether its setting is on now. The description's "%s"
    // names what the toggle would do.
    bool (*toggleState)(const Request&);
};

const char* const badAddress = "ERROR: Invalid address";
// Two commands have always answered with a small "i"; scripts compare it.
const char* const badAddressLower = "ERROR: invalid address";

// A request runs the row whose word equals its command word exactly ("USE"
// is not "USER"). Captureless lambdas keep one-line commands beside their word.
const Command commands[] = {
    {"LIST", nullptr, listDevices, "List devices", "\"LIST\"", nullptr},
    {"GET CLIENT STATE", nullptr,
     [](Request& r) { return r.host != nullptr ? r.host->getClientStateXml() : wxString(); },
     "Get the detailed full client state as an XML Document", "GET CLIENT STATE", nullptr},
    {"USE", badAddress, use, "Use a device", "\"USE,<address>[,password]\"", nullptr},
    {"STOP USING", badAddressLower, stopUsing, "Stop using a device", "\"STOP USING,<address>\"", nullptr},
    {"STOP USING ALL", nullptr, [](Request& r) { return r.postOk(ID_STOP_USING_ALL, stringPayload(r.a1)); },
     "Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <Farlume address>]\"", nullptr},
    {"STOP USING ALL LOCAL", nullptr, [](Request& r) { return r.postOk(ID_STOP_USING_ALL_LOCAL); },
     "Stop using all devices just for this client", "\"STOP USING ALL LOCAL\"", nullptr},
    {"DEVICE INFO", badAddressLower, deviceInfo, "Device Information", "\"DEVICE INFO,<address>\"", nullptr},
    {"SERVER INFO", nullptr,
     [](Request& r) { return r.host != nullptr ? r.host->getServerInfoText(trimmed(r.a1)) : wxString(); },
     "Server Information", "\"SERVER INFO,<server name>\"", nullptr},
    {"DEVICE RENAME", badAddress, [](Request& r) { return r.postDeviceText(ID_RENAME_DEVICE); },
     "Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\"", nullptr},
    {"SERVER RENAME", nullptr, renameServer, "Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\"",
     nullptr},
    {"AUTO USE ALL", nullptr, [](Request& r) { return r.postOk(ID_TOGGLE_AUTO_USE_ALL); },
     "Turn auto-use all devices %s", "\"AUTO USE ALL\"", autoUseAllOn},
    {"AUTO USE HUB", nullptr,
     [](Request& r) {
         postStringEvent(ID_AUTO_USE_HUB, trimmed(r.a1), r.bus);
         // The wxString is spelled out because a bare "OK" would make the lambda return const
         // char*, and it would no longer convert to Handler.
         return wxString("OK");
     },
     "Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\"", nullptr},
    {"AUTO USE PORT", badAddress, [](Request& r) { return r.postDevice(ID_AUTO_USE_PORT); },
     "Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\"", nullptr},
    {"AUTO USE DEVICE", badAddress, [](Request& r) { return r.postDevice(ID_AUTO_USE_DEVICE); },
     "Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\"", nullptr},
    {"AUTO USE DEVICE PORT", badAddress, [](Request& r) { return r.postDevice(ID_AUTO_USE_DEVICE_PORT); },
     "Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\"", nullptr},
    {"AUTO USE CLEAR ALL", nullptr, clearAutoUse, "Clear all auto-use settings", "\"AUTO USE CLEAR ALL\"",
     nullptr},
    {"MANUAL HUB ADD", nullptr, [](Request& r) { return manualHub(r, true); }, "Specify server to connect to",
     "\"MANUAL HUB ADD,<address>[:port] | <Farlume address>\"", nullptr},
    {"MANUAL HUB REMOVE", nullptr, [](Request& r) { return manualHub(r, false); },
     "Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <Farlume address>\"", nullptr},
    {"MANUAL HUB REMOVE ALL", nullptr, removeAllManualHubs, "Remove all manually specified hubs",
     "\"MANUAL HUB REMOVE ALL\"", nullptr},
    {"ADD REVERSE", nullptr, [](Request& r) { return reverseClient(r, ID_ADD_REVERSE_CLIENT); },
     "Add a reverse client to the server", "\"ADD REVERSE,<server serial>,<client address[:port]>\"", nullptr},
    {"REMOVE REVERSE", nullptr, [](Request& r) { return reverseClient(r, ID_REMOVE_REVERSE_CLIENT); },
     "Remove a reverse client from the server", "\"REMOVE REVERSE,<server serial>,<client address[:port]>\"",
     nullptr},
    {"LIST REVERSE", nullptr, listReverseClients, "List all reverse clients", "\"LIST REVERSE,<server serial>\"",
     nullptr},
    {"MANUAL HUB LIST", nullptr, listManualHubs, "List manually specified hubs", "\"MANUAL HUB LIST\"", nullptr},
    {"GET LOG PATH", nullptr,
     [](Request& r) { return r.application != nullptr ? r.application->getLogPath() : wxString(); },
     "Get path of the client log", "\"GET LOG PATH\"", nullptr},
    {"CLEAR LOG", nullptr, [](Request& r) { return r.postOk(ID_CLEAR_LOG); }, "Clear client log",
     "\"CLEAR LOG\"", nullptr},
    {"CUSTOM EVENT", badAddress, [](Request& r) { return r.postDeviceText(ID_CUSTOM_DEVICE_EVENT); },
     "Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\"", nullptr},
    {"AUTOFIND", nullptr, [](Request& r) { return r.postOk(ID_TOGGLE_AUTO_FIND); }, "Turn auto-find %s",
     "\"AUTOFIND\"", autoFindOn},
    {"REVERSE", nullptr, reverseLookup, "Turn reverse lookup %s", "\"REVERSE\"", reverseLookupOn},
    {"REVERSE ON", nullptr, reverseLookup, nullptr, nullptr, nullptr},
    {"REVERSE OFF", nullptr, reverseLookup, nullptr, nullptr, nullptr},
    {"SSLREVERSE", nullptr, sslReverseLookup, "Turn reverse SSL lookup %s", "\"SSLREVERSE\"", sslReverseLookupOn},
    {"SSLREVERSE ON", nullptr, sslReverseLookup, nullptr, nullptr, nullptr},
    {"SSLREVERSE OFF", nullptr, sslReverseLookup, nullptr, nullptr, nullptr},
    {"EXIT", nullptr, exitClient, "Shutdown the client", "\"EXIT\"", nullptr},
    {"HELP", nullptr, helpText, "Help", "\"HELP\"", nullptr},

    // Not listed by HELP.
    {"IS SERVICE", nullptr, [](Request& r) { return wxString(r.server.isService ? "TRUE" : "FALSE"); }, nullptr,
     nullptr, nullptr},
    {"SHOW", nullptr, [](Request& r) { return r.postOk(ID_SHOW_UI); }, nullptr, nullptr, nullptr},
    {"CUSTOM COMMAND", nullptr,
     [](Request& r) { return r.postOk(ID_CUSTOM_COMMAND, stringPayload(afterComma(withoutLineEnd(r.received), 1))); },
     nullptr, nullptr, nullptr},
    {"VERSION", nullptr, [](Request&) { return wxString(productVersionText); }, nullptr, nullptr, nullptr},
    {"CONFIG_WRITE_STRING", nullptr, writeConfigString, nullptr, nullptr, nullptr},
    {"CONFIG_WRITE_BOOL", nullptr, writeConfigBool, nullptr, nullptr, nullptr},
    {"CONFIG_WRITE_INT", nullptr, writeConfigInt, nullptr, nullptr, nullptr},
    {"CONFIG_READ_STRING", nullptr,
     [](Request& r) { return r.configString(r.a1, r.a2Present ? afterComma(r.text, 2) : wxString()); }, nullptr,
     nullptr, nullptr},
    {"CONFIG_READ_LONG", nullptr, readConfigLong, nullptr, nullptr, nullptr},
    {"CONFIG_READ_INT", nullptr, readConfigLong, nullptr, nullptr, nullptr},
    {"CONFIG_READ_BOOL", nullptr,
     [](Request& r) { return wxString(r.configBool(r.a1, trueText(r.a2)) ? "TRUE" : "FALSE"); }, nullptr, nullptr,
     nullptr},
    {"EVT", nullptr, [](Request& r) { return r.server.injectEvent(afterComma(r.text, 1)); }, nullptr, nullptr,
     nullptr},
    {"GET_CONNECTION_IP_AS_STRING", nullptr,
     [](Request& r) {
         // The connection is picked by the decimal number at the start of the first argument;
         // without an application the reply is empty.
         return r.application != nullptr ? r.application->getConnectionIpAsString(uint16_t(leadingNumber(r.a1)))
                                         : wxString();
     },
     nullptr, nullptr, nullptr},
    {"GET_SSL_PEER_INFO_STRING", nullptr,
     [](Request& r) {
         return r.application != nullptr ? r.application->getSSLPeerInfoString(uint16_t(leadingNumber(r.a1)))
                                         : wxString();
     },
     nullptr, nullptr, nullptr},
    {"DELETE_CONFIG_ON_EXIT", nullptr, deleteConfigOnExit, nullptr, nullptr, nullptr},
    {"HAS CMDLINE ARG", nullptr,
     [](Request& r) {
         // The null test comes first and stops the evaluation, so without an application the
         // answer is "FALSE".
         return wxString(r.application != nullptr && r.application->hasCmdlineArg(r.a1) ? "TRUE" : "FALSE");
     },
     nullptr, nullptr, nullptr},
};

// Builds the list from the command table itself, so a new row with a description appears here
// without further change. Toggle states are read anew for each request.
wxString helpText(Request& r)
{
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     productName, productVersionText);
    for (const Command& command : commands) {
        if (command.description == nullptr)
            continue;
        wxString description = command.description;
        // Shows what the command would do and not the current state: with auto-find on, "Turn
        // auto-find %s" becomes "Turn auto-find off". Descriptions without a toggleState are
        // printed as they stand.
        if (command.toggleState != nullptr)
            description.Replace("%s", onOff(!command.toggleState(r)));
        text += wxString::Format("%s:\n    %s\n", description, command.syntax);
    }
    const wxString program = r.host != nullptr ? r.host->invocationName() : wxString();
    text += wxString::Format("\nE.g: To get a list of devices, %s -t \"LIST\"", program);
    text += wxString::Format("\nE.g: Use a device, %s -t \"USE,QNAP.114\"", program);
    return text;
}

} // namespace

// Turns one request into its reply: trim, split at commas, find the row for the first token, parse
// the device address if that row needs one, then run the handler. For "use,QNAP.114" the word
// becomes "USE" and a1 is "QNAP.114". sync may be null, and then no handler registers a waiter.
wxString IPCServer::interpretRequest(const wxString& received, SyncClass* sync)
{
    const wxString text = trimmed(received);
    const std::vector<wxString> tokens = splitTokens(text);
    // Gives an empty text for a missing argument, so a short request never reads past the end of
    // the tokens.
    auto token = [&tokens](size_t i) { return i < tokens.size() ? tokens[i] : wxString(); };
    Request request{*this,
                    application,
                    host,
                    bus,
                    sync,
                    received,
                    text,
                    tokens.empty() ? wxString() : asciiUpper(trimmed(tokens[0])),
                    token(1),
                    token(2),
                    token(3),
                    tokens.size() >= 3};

    for (const Command& command : commands) {
        if (request.command != command.word)
            continue;
        // A successful parse fills in the request's address and connectionId, which the device
        // handlers rely on. On failure the row's own text is returned before anything is posted or
        // any waiter registered.
        if (command.invalidAddress != nullptr &&
            !parseAddress(request.a1, request.address, request.connectionId))
            return command.invalidAddress;
        return command.handler(request);
    }
    // Quotes the request as it was received, before trimming and upper-casing, so the sender can
    // recognise it.
    return wxString::Format("ERROR: Unknown IPC request \"%s\"", received);
}

namespace {

// Gives the event a payload of the class the element names, read from the
// whole text; false (no payload) for a name scripts may not use.
template <class Payload>
bool attach(const wxString& xml, wxThreadEvent& event)
{
    // The payload reads its own fields from the full XML text, so the element found by injectEvent
    // need not be passed along. The payload type set here must be the one the event's handler asks
    // for.
    Payload payload;
    payload.deserialise(xml);
    event.SetPayload(payload);
    return true;
}

bool attachPayload(const char* name, const wxString& xml, wxThreadEvent& event)
{
    using Attach = bool (*)(const wxString&, wxThreadEvent&);
    // Ties each class name allowed in a request to the attach instance for that type. A payload
    // class missing from this table cannot be sent through EVT, so a new one needs a row here.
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
    // Names must match exactly, letter case included. The first match attaches the payload and
    // ends the search.
    for (const auto& c : classes)
        if (std::strcmp(name, c.name) == 0)
            return c.attach(xml, event);
    return false;
}

} // namespace

// Serves the EVT command. The root element's name picks the payload class and its eventId
// attribute the event's number; the payload is then read from the same text. Only XML that does
// not parse, or has no element, is answered with an error.
wxString IPCServer::injectEvent(const wxString& xml)
{
    // Kept in a local because both the null test and the parser use its bytes. The test has to
    // come before Parse, which is given the data and its length.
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
    // "29" gives 29, while "0x1D" stops at the x and gives 0. A missing attribute gives 0 as well.
    int id = idText != nullptr ? int(std::strtol(idText, nullptr, 10)) : 0;
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    // The payload has to be set before the event is queued, because from then on the event belongs
    // to the queue. With a root name outside the table, the event goes out without a payload.
    attachPayload(root->Name(), xml, *event);
    // wxQueueEvent takes ownership of the event and deletes it once handled. With no bus nobody
    // takes it over, so it is deleted here.
    if (bus != nullptr)
        wxQueueEvent(bus, event);
    else
        delete event;
    return "OK";
}
