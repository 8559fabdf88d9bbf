// The application's records of live connections and their devices.

#include <algorithm>
#include <cstring>

#include "app/AutoUseRules.h"
#include "app/ConsoleApplication.h"
#include "app/LocalApplication.h"
#include "core/EventIds.h"
#include "core/OsDeviceBoundEventPayload.h"
#include "core/ThreadEvents.h"

namespace {

// Removes all entries with this connection id and keeps the rest in their order: ids 3, 5, 3 with
// 3 given leave just 5. A list without the id stays as it is. It takes no lock itself;
// handleConnectionEvent calls it with connectionStatesMutex held.
template <class Entry>
void eraseEntriesOf(std::vector<Entry>& list, uint16_t connectionId)
{
    list.erase(std::remove_if(list.begin(), list.end(),
                              [connectionId](const Entry& entry) { return entry.connectionId == connectionId; }),
               list.end());
}

} // namespace

// A test's handler wins over the program's own. Binding and unbinding each ask here afresh, so
// testBus must not change between the two, or the unbinding would look for the handlers on the
// wrong object.
wxEvtHandler* LocalApplication::bus()
{
    if (testBus != nullptr)
        return testBus;
    return eventBus;
}

void LocalApplication::bindDeviceHandlers()
{
    // A second call must do nothing: a handler bound twice would run twice for one event, and
    // handleOSDeviceBound would then append the same name two times. The flag has no lock of its
    // own.
    if (deviceHandlersBound)
        return;
    deviceHandlersBound = true;
    wxEvtHandler* target = bus();
    bindThreadEvent(ID_USE_DEVICE, &LocalApplication::handleUseDevice, this, target);
    bindThreadEvent(ID_SAVE_DEVICE_PASSWORD, &LocalApplication::handleSaveDevicePassword, this, target);
    bindThreadEvent(ID_CONNECTION_EVENT, &LocalApplication::handleConnectionEvent, this, target);
    bindThreadEvent(ID_DEVICE_EVENT, &LocalApplication::handleDeviceEvent, this, target);
    bindThreadEvent(ID_BIND_ACK, &LocalApplication::handleBindAck, this, target);
    bindThreadEvent(ID_UNBIND_ACK, &LocalApplication::handleUnbindAck, this, target);
    bindThreadEvent(ID_STOP_USING_DEVICE, &LocalApplication::handleStopUsingDevice, this, target);
    bindThreadEvent(ID_BIND_DEFERRED, &LocalApplication::handleBindDeferred, this, target);
    bindThreadEvent(ID_STOP_USING_ALL, &LocalApplication::handleStopUsingAll, this, target);
    bindThreadEvent(ID_STOP_USING_ALL_LOCAL, &LocalApplication::handleStopUsingAllLocal, this, target);
    bindThreadEvent(ID_OS_SERIAL_DEVICE_BOUND, &LocalApplication::handleOSDeviceBound, this, target);
    autoUseRules->bind(target);
}

// Mirrors bindDeviceHandlers entry by entry: a handler added there needs its line here too, or it
// stays bound to this object. Without a bind before it, the call does nothing, and afterwards the
// handlers can be bound again.
void LocalApplication::unbindDeviceHandlers()
{
    if (!deviceHandlersBound)
        return;
    deviceHandlersBound = false;
    wxEvtHandler* target = bus();
    unbindThreadEvent(ID_USE_DEVICE, &LocalApplication::handleUseDevice, this, target);
    unbindThreadEvent(ID_SAVE_DEVICE_PASSWORD, &LocalApplication::handleSaveDevicePassword, this, target);
    unbindThreadEvent(ID_CONNECTION_EVENT, &LocalApplication::handleConnectionEvent, this, target);
    unbindThreadEvent(ID_DEVICE_EVENT, &LocalApplication::handleDeviceEvent, this, target);
    unbindThreadEvent(ID_BIND_ACK, &LocalApplication::handleBindAck, this, target);
    unbindThreadEvent(ID_UNBIND_ACK, &LocalApplication::handleUnbindAck, this, target);
    unbindThreadEvent(ID_STOP_USING_DEVICE, &LocalApplication::handleStopUsingDevice, this, target);
    unbindThreadEvent(ID_BIND_DEFERRED, &LocalApplication::handleBindDeferred, this, target);
    unbindThreadEvent(ID_STOP_USING_ALL, &LocalApplication::handleStopUsingAll, this, target);
    unbindThreadEvent(ID_STOP_USING_ALL_LOCAL, &LocalApplication::handleStopUsingAllLocal, this, target);
    unbindThreadEvent(ID_OS_SERIAL_DEVICE_BOUND, &LocalApplication::handleOSDeviceBound, this, target);
    autoUseRules->unbind();
}

void LocalApplication::handleConnectionEvent(wxThreadEvent& event)
{
    // The connection manager and the driver see every connection event too.
    event.Skip();
    ConnectionEvent record;
    // An unreadable payload changes no record, but the event has already been skipped, so the
    // other handlers still get it.
    if (!readPayload(event, record))
        return;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto found = connectionStates.find(record.connectionId);
    if (record.isLive()) {
        // A repeated live event replaces just the connection's own data. The state object stays,
        // and with it the devices and local device names gathered so far.
        if (found != connectionStates.end())
            found->second->connection.reset(new ConnectionEvent(record));
        else
            connectionStates.emplace(record.connectionId, std::make_unique<ConnectionState>(record));
        return;
    }
    // An id without a record is no error here, and the three lists below are still cleared for it.
    if (found != connectionStates.end())
        connectionStates.erase(found);
    // A later connection may get the same id: nothing of this one may reach it.
    eraseEntriesOf(deferredBinds, record.connectionId);
    eraseEntriesOf(kickedOffDevices, record.connectionId);
    eraseEntriesOf(pendingDevicePasswords, record.connectionId);
}

void LocalApplication::handleDeviceEvent(wxThreadEvent& event)
{
    // The command channel's waiters and the protocol handlers see it too.
    event.Skip();
    DeviceEvent device;
    if (!readPayload(event, device))
        return;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    // Devices are recorded under a known connection only; an event that comes before the
    // connection is live, or after it has ended, leaves no trace here.
    auto found = connectionStates.find(device.connectionId);
    if (found == connectionStates.end())
        return;
    ConnectionState& state = *found->second;
    auto listed = std::find_if(state.devices.begin(), state.devices.end(), [&](const DeviceEvent& d) {
        return d.address == device.address && d.connectionId == device.connectionId;
    });
    // The list holds one entry per address. For address 7, a first event appends it, a second
    // overwrites it in place, and a gone event removes it along with its local names. A gone event
    // for an unlisted device adds nothing.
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
    // Runs after the records are updated, so the rules see the new state, and for gone devices
    // too. The mutex is still held and is not recursive: nothing called from here may use the
    // lookups below on this thread, and the state reference must not be kept past the call.
    autoUseRules->deviceEventSeen(state, device);
}

void LocalApplication::handleOSDeviceBound(wxThreadEvent& event)
{
    event.Skip();
    OsDeviceBoundEventPayload bound;
    if (!readPayload(event, bound))
        return;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto found = connectionStates.find(bound.connectionId);
    if (found == connectionStates.end())
        return;
    auto& names = found->second->osDevices;
    auto entry = names.find(bound.address);
    // One device can bring several local devices, whose names are joined in order of arrival:
    // "ttyUSB0" followed by "ttyUSB1" gives "ttyUSB0,ttyUSB1". The address need not be in the
    // device list yet.
    if (entry == names.end())
        names.emplace(bound.address, bound.osDevice);
    else
        entry->second << "," << bound.osDevice;
}

// Callers must test found: when it is false, idVendor and idProduct keep whatever they held
// before. The serial is returned by value, made while the lock is still held, so it stays valid if
// the device goes away afterwards.
wxString LocalApplication::lookupDeviceSerialAndIds(uint16_t connectionId, uint32_t address, uint16_t& idVendor,
                                                    uint16_t& idProduct, bool& found)
{
    found = false;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto state = connectionStates.find(connectionId);
    if (state == connectionStates.end())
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

// Works like lookupDeviceSerialAndIds: the values are copied out under the lock, and the outputs
// other than found are left untouched when the connection or the device is unknown.
void LocalApplication::lookupDeviceParentHub(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                                             uint8_t (&parentHubContainerID)[16], uint8_t& parentHubContainerIDPrefix,
                                             uint8_t& parentHubPort, bool& found)
{
    found = false;
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    auto state = connectionStates.find(connectionId);
    if (state == connectionStates.end())
        return;
    for (const DeviceEvent& device : state->second->devices) {
        if (device.address != address)
            continue;
        parentHubAddress = device.parentHubAddress;
        // The parameter is a reference to an array, so sizeof gives the full 16 bytes; with a
        // plain pointer parameter it would give the pointer's size and copy too little.
        std::memcpy(parentHubContainerID, device.parentHubContainerID, sizeof parentHubContainerID);
        parentHubContainerIDPrefix = device.parentHubContainerIDPrefix;
        parentHubPort = device.parentHubPort;
        found = true;
        return;
    }
}

wxString LocalApplication::getQualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                                  const wxString& interfaceName) const
{
    return qualifiedServerName(serverName, serverSerial, interfaceName, qualifyByName, qualifyByInterface);
}

// Searches the recorded connections and stops at the first match in the map's order, so with two
// connections to one host the other is not reported. On false, connectionId is unchanged.
bool LocalApplication::findConnectionByHostname(const wxString& hostname, uint16_t& connectionId)
{
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    for (const auto& entry : connectionStates) {
        const wxString& name = entry.second->connection->hostname;
        // The whole name must match, ignoring case: "Office" finds "OFFICE" but not "office.lan".
        // Comparing the lengths first spares the slower comparison for most other names.
        if (name.length() == hostname.length() && name.CmpNoCase(hostname) == 0) {
            connectionId = entry.second->connection->connectionId;
            return true;
        }
    }
    return false;
}
