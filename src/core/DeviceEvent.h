#pragma once

#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

// One USB device of one server, as the server last reported it. The field
// names are also the attribute names of the client-state document.
class DeviceEvent : public wxObject {
public:
    // Bits of state; a state of 0 reports that the device is gone.
    static constexpr uint8_t statePresent = 1;
    static constexpr uint8_t stateInUse = 2;

    wxString vendor;
    wxString product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    wxString deviceSerial;
    uint8_t connectionUUID[16] = {};
    uint8_t boundConnectionUUID[16] = {};
    uint8_t boundConnectionIp[4] = {};
    uint8_t boundConnectionIp6[16] = {};
    wxString boundClientHostname;
    wxString nickname;
    wxString clientId;
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;
    bool badSerial = false;
    uint8_t parentHubPort = 0;
    uint32_t parentHubAddress = 0;
    uint8_t parentHubContainerID[16] = {};
    uint8_t parentHubContainerIDPrefix = 0;
    uint8_t containerID[16] = {};
    uint8_t containerIDPrefix = 0;
    uint8_t numPorts = 0;
    wxString boundTime;

    DeviceEvent() = default;
    DeviceEvent(const DeviceEvent& other);
    DeviceEvent& operator=(const DeviceEvent& other);

    bool isGone() const { return state == 0; }
    bool isInUse() const { return (state & stateInUse) != 0; }
    // The connection that uses the device is the one that reported it.
    bool boundToReportingConnection() const;
    bool isInUseByThisClient() const { return isInUse() && boundToReportingConnection(); }
    bool isInUseElsewhere() const { return isInUse() && !boundToReportingConnection(); }
    bool isFree() const { return !isInUse(); }
};
