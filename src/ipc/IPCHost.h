#pragma once

#include <cstdint>

#include <wx/string.h>

class ConnectionEvent;
class DeviceEvent;

// What the command interpreter needs of the application besides its
// settings: the reports, the records of the devices it knows and a few of its
// switches. Called on the main thread only.
class IPCHost {
public:
    virtual ~IPCHost() = default;

    // The device tree of "LIST", the server text of "SERVER INFO" and the
    // client-state document of "GET CLIENT STATE".
    virtual wxString getDeviceListText() = 0;
    virtual wxString getServerInfoText(const wxString& serverName) = 0;
    virtual wxString getClientStateXml() = 0;

    // Copies, under the application's connection-state lock, the first device
    // of the connection with the address and the connection's latest record.
    // False when the connection or the device is unknown.
    virtual bool findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& device,
                            ConnectionEvent& connection) = 0;

    // The connection whose server has this host name (compared without
    // regard to case); false when none has.
    virtual bool resolveHostName(const wxString& hostname, uint16_t& connectionId) = 0;

    // Auto-find's state when the configuration does not say (off only when
    // the command line switched it off).
    virtual bool autoFindOnStart() = 0;

    // Makes the exit delete the whole configuration.
    virtual void setDeleteConfigOnExit() = 0;

    // The name the program was started by (its first command-line argument).
    virtual wxString invocationName() = 0;

    // Called before a use with a password is sent straight to the server:
    // the device must find a driver when the server grants it.
    virtual void prepareUseWithPassword(uint32_t address, uint16_t connectionId) = 0;
};
