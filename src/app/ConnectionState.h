#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <wx/object.h>
#include <wx/string.h>

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"

// What the application knows of one live server connection: the latest
// connection record, the devices its server reported (in the order each was
// first reported, one record per device address) and, for devices used here,
// the names of the local devices (serial ports and the like) that appeared
// for them, joined by ",".
class ConnectionState : public wxObject {
public:
    explicit ConnectionState(const ConnectionEvent& latest) : connection(new ConnectionEvent(latest)) {}

    std::unique_ptr<ConnectionEvent> connection;
    std::vector<DeviceEvent> devices;
    std::unordered_map<uint32_t, wxString> osDevices;

    // The first listed device with this address and connection id, or null.
    DeviceEvent* findDevice(uint32_t address, uint16_t connectionId);
    const DeviceEvent* findDevice(uint32_t address, uint16_t connectionId) const;
};

// The name that stands for a server in the configuration keys and reports:
// its name or its serial, and "|" with the interface name when asked for and
// there is one.
wxString qualifiedServerName(const wxString& serverName, const wxString& serverSerial, const wxString& interfaceName,
                             bool qualifyByName, bool qualifyByInterface);

// True when a text chosen by a server may stand in a configuration key: the
// configuration treats "/" as a group separator and "." and ".." as groups
// of their own, and a line break would break the file, so a name with such a
// component or any control character could reach keys outside its group. An
// "=" is refused too: where a key and its value travel as one "key=value"
// text, it would move the split and let the name choose the value.
bool isSafeKeyPart(const wxString& part);

class Application;

// True when the auto-use rule key reads exactly "1"; a missing key, an empty
// key (one that cannot be built) and any other value count as off.
bool autoUseRuleOn(Application& settings, const wxString& key);

// The five configuration keys that switch the automatic use of one device on.
// Each counts as on only when it reads exactly "1".
struct AutoUseKeys {
    wxString all;          // every device of every server
    wxString server;       // every device of that server
    wxString devicePort;   // this device on this port
    wxString device;       // this device on any port
    wxString port;         // any device on this port
    // False when the server name cannot stand in a key: then only "all" is
    // meaningful, the others are empty and are neither read nor written.
    bool serverKeysUsable = false;

    // Product id before vendor id, both decimal; the address decimal.
    static AutoUseKeys forDevice(const wxString& qualifiedServer, uint16_t idProduct, uint16_t idVendor,
                                 uint32_t address);
};
