/*
 * Searches one connection's device list and builds the configuration keys of the auto-use rules. A
 * server's qualified name must pass the key check before it goes into a key; when it is refused,
 * the keys that need it stay empty, and an empty key reads as off without a look at the settings.
 */
#include "app/ConnectionState.h"

#include <wx/tokenzr.h>

#include "core/Application.h"

// The pointer goes into the vector, so adding or removing a device can invalidate it.
DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId)
{
    for (DeviceEvent& device : devices)
        if (device.address == address && device.connectionId == connectionId)
            return &device;
    return nullptr;
}

const DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId) const
{
    return const_cast<ConnectionState*>(this)->findDevice(address, connectionId);
}

wxString qualifiedServerName(const wxString& serverName, const wxString& serverSerial, const wxString& interfaceName,
                             bool qualifyByName, bool qualifyByInterface)
{
    wxString name = qualifyByName ? serverName : serverSerial;
    if (qualifyByInterface && !interfaceName.empty())
        name << "|" << interfaceName;
    return name;
}

bool isSafeKeyPart(const wxString& part)
{
    if (part.empty())
        return false;
    for (wxUniChar c : part)
        if (c < 0x20 || c == 0x7f || c == '=')
            return false;
    // Whole components are compared: "a/../b" is refused for its middle one, while "a..b" passes.
    wxStringTokenizer components(part, "/", wxTOKEN_RET_EMPTY_ALL);
    while (components.HasMoreTokens()) {
        const wxString component = components.GetNextToken();
        if (component == "." || component == "..")
            return false;
    }
    return true;
}

AutoUseKeys AutoUseKeys::forDevice(const wxString& qualifiedServer, uint16_t idProduct, uint16_t idVendor,
                                   uint32_t address)
{
    AutoUseKeys keys;
    keys.all = "/AutoShare/All";
    keys.serverKeysUsable = isSafeKeyPart(qualifiedServer);
    if (!keys.serverKeysUsable)
        return keys;
    keys.server = wxString::Format("/AutoShare/%s", qualifiedServer);
    // Server "hub", product 24577, vendor 1027 and address 18 give "/AutoShare/hub.24577.1027.18"
    // here, then "/AutoShare/hub.24577.1027" and "/AutoShare/hub.18" for the next two.
    keys.devicePort = wxString::Format("/AutoShare/%s.%d.%d.%u", qualifiedServer, int(idProduct), int(idVendor),
                                       unsigned(address));
    keys.device = wxString::Format("/AutoShare/%s.%d.%d", qualifiedServer, int(idProduct), int(idVendor));
    keys.port = wxString::Format("/AutoShare/%s.%u", qualifiedServer, unsigned(address));
    return keys;
}

bool autoUseRuleOn(Application& settings, const wxString& key)
{
    wxString value;
    return !key.empty() && settings.readConfigString(key, &value) && value == "1";
}
