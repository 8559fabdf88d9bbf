/*
 * Copies a device report field by field and tells whether the connection that reported the device
 * is also the one using it.
 */
#include "core/DeviceEvent.h"

#include <cstring>

// Members start from their defaults in the header, then the assignment fills them in.
DeviceEvent::DeviceEvent(const DeviceEvent& other) : wxObject()
{
    *this = other;
}

// Each field is listed by hand: one added to the class must be added here too, or copies keep
// their previous value for it.
DeviceEvent& DeviceEvent::operator=(const DeviceEvent& other)
{
    if (this == &other)
        return *this;
    vendor = other.vendor;
    product = other.product;
    idVendor = other.idVendor;
    idProduct = other.idProduct;
    address = other.address;
    connectionId = other.connectionId;
    state = other.state;
    serverSerial = other.serverSerial;
    serverName = other.serverName;
    serverInterfaceName = other.serverInterfaceName;
    deviceSerial = other.deviceSerial;
    // Arrays can't be assigned with =; sizeof the member covers the whole array.
    std::memcpy(connectionUUID, other.connectionUUID, sizeof connectionUUID);
    std::memcpy(boundConnectionUUID, other.boundConnectionUUID, sizeof boundConnectionUUID);
    std::memcpy(boundConnectionIp, other.boundConnectionIp, sizeof boundConnectionIp);
    std::memcpy(boundConnectionIp6, other.boundConnectionIp6, sizeof boundConnectionIp6);
    boundClientHostname = other.boundClientHostname;
    nickname = other.nickname;
    clientId = other.clientId;
    numConfigurations = other.numConfigurations;
    numInterfacesInFirstConfiguration = other.numInterfacesInFirstConfiguration;
    firstInterfaceClass = other.firstInterfaceClass;
    firstInterfaceSubClass = other.firstInterfaceSubClass;
    firstInterfaceProtocol = other.firstInterfaceProtocol;
    hideClientInfo = other.hideClientInfo;
    badSerial = other.badSerial;
    parentHubPort = other.parentHubPort;
    parentHubAddress = other.parentHubAddress;
    std::memcpy(parentHubContainerID, other.parentHubContainerID, sizeof parentHubContainerID);
    parentHubContainerIDPrefix = other.parentHubContainerIDPrefix;
    std::memcpy(containerID, other.containerID, sizeof containerID);
    containerIDPrefix = other.containerIDPrefix;
    numPorts = other.numPorts;
    boundTime = other.boundTime;
    return *this;
}

bool DeviceEvent::boundToReportingConnection() const
{
    // Compares all 16 bytes. Two UUIDs still at their zero defaults also match, so
    // isInUseByThisClient and isInUseElsewhere test isInUse first.
    return std::memcmp(boundConnectionUUID, connectionUUID, sizeof connectionUUID) == 0;
}
