/*
 * Keeps one record per live server connection, fed by three thread events, and answers lookups
 * with copies. A connection event adds, updates or removes a record; device and local-device
 * events whose connection id has no record are dropped, so the live connection event has to come
 * first. One mutex guards the records and the waiting lists, held by each handler and lookup while
 * it touches them.
 */
#include "app/ConnectionRecords.h"

#include <algorithm>
#include <cstring>

#include "core/EventIds.h"
#include "core/OsDeviceBoundEventPayload.h"
#include "core/ThreadEvents.h"
#include "core/AsciiCase.h"

namespace {

template <class Entry>
void eraseEntriesOf(std::vector<Entry>& list, uint16_t connectionId)
{
    list.erase(std::remove_if(list.begin(), list.end(),
                              [connectionId](const Entry& entry) { return entry.connectionId == connectionId; }),
               list.end());
}

} // namespace

ConnectionRecords::ConnectionRecords(DeviceSeen deviceSeen) : deviceSeen(std::move(deviceSeen)) {}

// The bus holds handlers that point to this object, so they are taken off before the members go; a
// bus still bound must therefore outlive this object.
ConnectionRecords::~ConnectionRecords()
{
    unbind();
}

void ConnectionRecords::bind(wxEvtHandler* target)
{
    // While bound, a second call is ignored even for another target: each handler is registered
    // once, and unbind knows which bus to use.
    if (bus != nullptr || target == nullptr)
        return;
    bus = target;
    bindThreadEvent(ID_CONNECTION_EVENT, &ConnectionRecords::handleConnectionEvent, this, bus);
    bindThreadEvent(ID_DEVICE_EVENT, &ConnectionRecords::handleDeviceEvent, this, bus);
    bindThreadEvent(ID_OS_SERIAL_DEVICE_BOUND, &ConnectionRecords::handleOSDeviceBound, this, bus);
}

void ConnectionRecords::unbind()
{
    if (bus == nullptr)
        return;
    unbindThreadEvent(ID_CONNECTION_EVENT, &ConnectionRecords::handleConnectionEvent, this, bus);
    unbindThreadEvent(ID_DEVICE_EVENT, &ConnectionRecords::handleDeviceEvent, this, bus);
    unbindThreadEvent(ID_OS_SERIAL_DEVICE_BOUND, &ConnectionRecords::handleOSDeviceBound, this, bus);
    bus = nullptr;
}

void ConnectionRecords::handleConnectionEvent(wxThreadEvent& event)
{
    // The connection manager and the driver see every connection event too.
    event.Skip();
    ConnectionEvent record;
    if (!readPayload(event, record))
        return;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = states.find(record.connectionId);
    if (record.isLive()) {
        // Only the connection part is replaced, so the devices and local device names gathered so
        // far survive an update.
        if (found != states.end())
            found->second->connection.reset(new ConnectionEvent(record));
        else
            states.emplace(record.connectionId, std::make_unique<ConnectionState>(record));
        return;
    }
    // The waiting lists below are cleared even when the id has no record.
    if (found != states.end())
        states.erase(found);
    // A later connection may get the same id: nothing of this one may reach it.
    eraseEntriesOf(deferredBinds, record.connectionId);
    eraseEntriesOf(kickedOffDevices, record.connectionId);
    eraseEntriesOf(pendingDevicePasswords, record.connectionId);
}

void ConnectionRecords::handleDeviceEvent(wxThreadEvent& event)
{
    // The command channel's waiters and the protocol handlers see it too.
    event.Skip();
    DeviceEvent device;
    if (!readPayload(event, device))
        return;
    // The mutex is not recursive, so the callback below must work through this view; calling lock
    // or a lookup from it would take the mutex twice.
    Locked locked(*this);
    auto found = states.find(device.connectionId);
    if (found == states.end())
        return;
    ConnectionState& state = *found->second;
    auto listed = std::find_if(state.devices.begin(), state.devices.end(), [&](const DeviceEvent& d) {
        return d.address == device.address && d.connectionId == device.connectionId;
    });
    // A listed device is overwritten in place, which keeps its position, or removed when gone; an
    // unlisted one is appended unless it is already gone.
    if (listed != state.devices.end()) {
        if (device.isGone()) {
            state.devices.erase(listed);
            state.osDevices.erase(device.address);
        } else {
            *listed = device;
        }
    } else if (!device.isGone()) {
        state.devices.push_back(device);
    }
    // A device that is free again has no local devices any more.
    if ((device.state & DeviceEvent::statePresent) != 0 && !device.isInUse())
        state.osDevices.erase(device.address);
    // Called for a gone device too: it is then no longer in the state's list, but the event's own
    // copy still describes it.
    if (deviceSeen)
        deviceSeen(locked, state, device);
}

void ConnectionRecords::handleOSDeviceBound(wxThreadEvent& event)
{
    event.Skip();
    OsDeviceBoundEventPayload bound;
    if (!readPayload(event, bound))
        return;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = states.find(bound.connectionId);
    if (found == states.end())
        return;
    auto& names = found->second->osDevices;
    // Names add up in order of arrival: "ttyUSB0" followed by "ttyUSB1" gives "ttyUSB0,ttyUSB1". A
    // repeated name is added again, and the address need not be in the device list.
    auto entry = names.find(bound.address);
    if (entry == names.end())
        names.emplace(bound.address, bound.osDevice);
    else
        entry->second << "," << bound.osDevice;
}

bool ConnectionRecords::findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& device,
                                   ConnectionEvent* connection)
{
    Locked locked(*this);
    const DeviceEvent* found = locked.deviceOf(connectionId, address);
    if (found == nullptr)
        return false;
    device = *found;
    if (connection != nullptr)
        *connection = *locked.stateOf(connectionId)->connection;
    return true;
}

// Check found, not the returned text: a listed device may have an empty serial. The two ids are
// written only on success.
wxString ConnectionRecords::lookupDeviceSerialAndIds(uint16_t connectionId, uint32_t address, uint16_t& idVendor,
                                                     uint16_t& idProduct, bool& found)
{
    found = false;
    std::lock_guard<std::mutex> lock(mutex);
    auto state = states.find(connectionId);
    if (state == states.end())
        return wxString();
    for (const DeviceEvent& device : state->second->devices) {
        if (device.address != address)
            continue;
        idVendor = device.idVendor;
        idProduct = device.idProduct;
        found = true;
        return device.deviceSerial;
    }
    return wxString();
}

void ConnectionRecords::lookupDeviceParentHub(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                                              uint8_t (&parentHubContainerID)[16],
                                              uint8_t& parentHubContainerIDPrefix, uint8_t& parentHubPort,
                                              bool& found)
{
    found = false;
    std::lock_guard<std::mutex> lock(mutex);
    auto state = states.find(connectionId);
    if (state == states.end())
        return;
    for (const DeviceEvent& device : state->second->devices) {
        if (device.address != address)
            continue;
        parentHubAddress = device.parentHubAddress;
        // The parameter is a reference to an array, so sizeof gives 16 bytes and not the size of a
        // pointer.
        std::memcpy(parentHubContainerID, device.parentHubContainerID, sizeof parentHubContainerID);
        parentHubContainerIDPrefix = device.parentHubContainerIDPrefix;
        parentHubPort = device.parentHubPort;
        found = true;
        return;
    }
}

bool ConnectionRecords::findConnectionByHostname(const wxString& hostname, uint16_t& connectionId)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The map has no fixed order, so when two connections share a host name either may be
    // returned; on no match connectionId stays untouched.
    for (const auto& entry : states) {
        const wxString& name = entry.second->connection->hostname;
        if (equalsIgnoringAsciiCase(name, hostname)) {
            connectionId = entry.second->connection->connectionId;
            return true;
        }
    }
    return false;
}
